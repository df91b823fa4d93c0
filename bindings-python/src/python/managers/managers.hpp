#pragma once
// The manager classes of lumo_core.managers. Each register_* call creates its class and
// adds it to the submodule; the module start-up calls them in the published order.

#include <memory>

#include <nanobind/nanobind.h>

#include "lumo/log_manager.hpp"
#include "lumo/workspace.hpp"

namespace lumo::py {

namespace nb = nanobind;

// lumo_core.managers.LogManager: a copy of a workspace's LogManager and a strong
// reference to that workspace (which keeps it alive while Python holds the object).
// `owner` is the Python object that owns the storage object the workspace may read
// through (see PyStorage), which the collector sees through this one.
struct PyLogManager {
  std::shared_ptr<const Workspace> workspace;
  LogManager manager;
  nb::object owner;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(owner.ptr());
    return 0;
  }
  void clear() { nb::object dropped = std::move(owner); }
};

nb::object log_manager_into_pyobject(PyLogManager manager);

void register_log_manager(nb::module_& managers);

}  // namespace lumo::py
