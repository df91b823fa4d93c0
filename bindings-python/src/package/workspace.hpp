#pragma once
// lumo_core.Workspace: the Python entry to a ledger.

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

void register_workspace(nb::module_& m);

}  // namespace lumo::py
