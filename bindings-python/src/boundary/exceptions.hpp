#pragma once
// The module's own exception class.

#include <string_view>

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

// lumo_core.UninitializedLedgerError, created once per process on first use.
nb::handle uninitialized_ledger_error();

// Adds the exception class to the module under its name.
void register_exceptions(nb::module_& m);

// Raises lumo_core.UninitializedLedgerError with the given text.
[[noreturn]] void raise_uninitialized_ledger(std::string_view message);

}  // namespace lumo::py
