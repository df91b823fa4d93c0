#include "boundary/registry.hpp"

namespace lumo::py {

nb::module_ new_submodule(const char* name) {
  PyObject* module = PyModule_New(name);
  if (!module) throw nb::python_error();
  return nb::steal<nb::module_>(module);
}

void add_to_module(nb::handle module, const char* name, nb::handle value) {
  nb::setattr(module, name, value);
  nb::object all = nb::getattr(module, "__all__", nb::none());
  if (all.is_none()) {
    all = nb::list();
    nb::setattr(module, "__all__", all);
  }
  nb::borrow<nb::list>(all).append(nb::str(name));
}

nb::handle class_scope() {
  // Created once and kept for the life of the process, like the classes themselves. Its
  // name makes nanobind call each class "builtins.X", the name of a type of no module of
  // its own: from 3.12 on, CPython warns at type creation for a name without a module
  // part, and with warnings turned into errors the import would fail.
  static PyObject* scope = [] {
    PyObject* module = PyModule_New("builtins");
    if (!module) throw nb::python_error();
    return module;
  }();
  return scope;
}

void show_bare_name(nb::handle cls, const char* name) {
  // Sets the type's own name too, which CPython's messages about the class and its
  // instances use ("'Session' object has no attribute ...").
  nb::setattr(cls, "__name__", nb::str(name));
}

void clear_property_docs(nb::handle cls) {
  nb::handle property_type(reinterpret_cast<PyObject*>(&PyProperty_Type));
  nb::object members = nb::getattr(cls, "__dict__").attr("values")();
  for (nb::handle value : members) {
    if (nb::isinstance(value, property_type)) nb::setattr(value, "__doc__", nb::str(""));
  }
}

void publish_class(nb::handle module, const char* name, nb::handle cls) {
  if (nb::hasattr(class_scope(), name)) nb::delattr(class_scope(), name);
  add_to_module(module, name, cls);
}

}  // namespace lumo::py
