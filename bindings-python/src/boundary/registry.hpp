#pragma once
// Building the module's namespaces: every name added to a module is also appended to
// that module's __all__, in the order of adding.

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

// A plain module object named exactly `name`; it is not entered into sys.modules, so
// it is reached as an attribute of the module that it is added to.
nb::module_ new_submodule(const char* name);

// Sets `module.name = value` and appends `name` to `module.__all__` (created on first use).
void add_to_module(nb::handle module, const char* name, nb::handle value);

// Where classes are created before they are published: a module named "builtins", so
// that each class's __module__ reads "builtins", as for a type of no module of its own.
nb::handle class_scope();

// Gives a class created in class_scope() its bare name ("Session", not "builtins.Session"),
// which repr(cls) and CPython's messages show, as __name__ and __qualname__ do.
void show_bare_name(nb::handle cls, const char* name);

// A final class (no subclassing from Python; nanobind adds no instance dict and no
// weak-reference slot unless asked to) created in class_scope().
template <class T, class... Extra>
nb::class_<T> bare_class(const char* name, const char* doc, const Extra&... extra) {
  nb::class_<T> cls(class_scope(), name, nb::is_final(), doc, extra...);
  show_bare_name(cls, name);
  return cls;
}

// Adds `name` to the class as a class method: `f` receives the class object first.
// (def_static would make a static method, which shows no class in its signature.)
template <class Func, class... Extra>
void def_classmethod(nb::handle cls, const char* name, Func&& f, const Extra&... extra) {
  nb::object function = nb::cpp_function(std::forward<Func>(f), nb::scope(cls), nb::name(name), extra...);
  nb::object method = nb::steal(PyClassMethod_New(function.ptr()));
  if (!method.is_valid()) throw nb::python_error();
  nb::setattr(cls, name, method);
}

// Gives every property of the class an empty docstring (nanobind fills in the getter's
// signature otherwise).
void clear_property_docs(nb::handle cls);

// Moves a class built with bare_class into `module`.
void publish_class(nb::handle module, const char* name, nb::handle cls);

}  // namespace lumo::py
