#pragma once
// lumo_core.Filter and lumo_core.query_sessions: where the time of a list of logs went,
// picked and grouped by filter texts.

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

// Adds the class Filter, then the function query_sessions, to the module.
void register_query(nb::module_& m);

}  // namespace lumo::py
