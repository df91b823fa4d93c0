#pragma once
// lumo_core.models.Plan: holds one Plan value and nothing else.

#include <vector>

#include <nanobind/nanobind.h>

#include "lumo/models/plan.hpp"

namespace lumo::py {

namespace nb = nanobind;

struct PyPlan {
  Plan value;
};

// A new Python Plan owning the value.
nb::object plan_into_pyobject(Plan plan);

bool is_py_plan(nb::handle value);

const Plan& py_plan_value(nb::handle value);

// Hints as Plan.hints and the plan manager hand them out: a list of dicts with all six
// keys, in the order title, role, subject, impact, mode, trackers; an absent value is None.
nb::list hints_to_py(const std::vector<SessionHint>& hints);

}  // namespace lumo::py
