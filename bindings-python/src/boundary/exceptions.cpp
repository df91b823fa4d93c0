/*
 * Creates lumo_core.UninitializedLedgerError, a subclass of Exception, once per process. The
 * module attribute and every raise use that same class object, so Python code can catch it.
 */
#include "boundary/exceptions.hpp"

#include <string>

#include "boundary/conventions.hpp"
#include "boundary/registry.hpp"

namespace lumo::py {

nb::handle uninitialized_ledger_error() {
  // Never released: raising it later must always take this same class object.
  static PyObject* cls = nullptr;
  if (!cls) {
    cls = PyErr_NewExceptionWithDoc(
        "lumo_core.UninitializedLedgerError",
        "Raised when attempting to use a lumo ledger that has not been initialized.", PyExc_Exception,
        nullptr);
    // A failed creation leaves cls null, so the next call tries again.
    if (!cls) throw nb::python_error();
  }
  return cls;
}

void register_exceptions(nb::module_& m) {
  add_to_module(m, "UninitializedLedgerError", uninitialized_ledger_error());
}

void raise_uninitialized_ledger(std::string_view message) {
  raise_exception(uninitialized_ledger_error().ptr(), message);
}

}  // namespace lumo::py
