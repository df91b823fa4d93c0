#pragma once
// lumo_core.models.Log: holds one day's Log value and nothing else.

#include <nanobind/nanobind.h>

#include "lumo/models/log.hpp"

namespace lumo::py {

namespace nb = nanobind;

struct PyLog {
  Log value;
};

// A new Python Log owning the value.
nb::object log_into_pyobject(Log log);

bool is_py_log(nb::handle value);
const Log& py_log_value(nb::handle value);

}  // namespace lumo::py
