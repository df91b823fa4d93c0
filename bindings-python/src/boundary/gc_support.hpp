#pragma once
// Garbage-collector support for classes whose instances hold Python objects through C++
// values (a storage object written in Python inside a workspace, say).
//
// The collector finds a cycle only when every reference in it is visited by the object
// that holds it, exactly once. A class T that holds such references gives itself
//   int traverse(visitproc visit, void* arg) const;   // Py_VISIT each one
//   void clear();                                     // drop each one
// and passes nb::type_slots(gc_slots<T>) when it is created.

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

template <class T>
int traverse_slot(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // a heap type is referenced by its instances
  if (!nb::inst_ready(self)) return 0;  // still in (or failed in) its constructor
  return nb::inst_ptr<T>(self)->traverse(visit, arg);
}

template <class T>
int clear_slot(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->clear();
  return 0;
}

template <class T>
inline PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse_slot<T>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear_slot<T>)},
    {0, nullptr},
};

}  // namespace lumo::py
