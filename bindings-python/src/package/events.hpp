#pragma once
// lumo_core.start_watching, lumo_core.LumoEvent and lumo_core.EventStream: live change
// events of a ledger's log and plan files.

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

// Adds the function start_watching, then the classes LumoEvent and EventStream.
void register_events(nb::module_& m);

}  // namespace lumo::py
