#pragma once
// The manager classes of lumo_core.managers. Each register_* call creates its class and
// adds it to the submodule; the module start-up calls them in the published order.

#include <memory>

#include <nanobind/nanobind.h>

#include "lumo/managers/identity_manager.hpp"
#include "lumo/managers/log_manager.hpp"
#include "lumo/managers/plan_manager.hpp"
#include "lumo/managers/plugin_manager.hpp"
#include "lumo/managers/timesheet_manager.hpp"
#include "lumo/workspace/workspace.hpp"
#include "boundary/conventions.hpp"
#include "boundary/py_storage.hpp"

namespace lumo::py {

namespace nb = nanobind;

// Runs one core operation of the plan, timesheet or identity manager under the nested-call
// guard and unwraps its result as those managers do.
template <class F>
auto run_manager_call(F&& operation) {
  return run_blocking([&] { return unwrap(std::forward<F>(operation)(), ErrorFamily::Manager); });
}

// Every manager object holds `owner`, the owner of the storage object written in Python
// that its manager reads through (empty for a ledger on the file system), and shows it to
// the collector (see PyStorage): a manager object is created with
// nb::type_slots(gc_slots<T>).

// lumo_core.managers.LogManager: a copy of a workspace's LogManager and a strong
// reference to that workspace (which keeps it alive while Python holds the object).
struct PyLogManager {
  std::shared_ptr<const Workspace> workspace;
  LogManager manager;
  StorageOwner owner;

  int traverse(visitproc visit, void* arg) const { return owner.traverse(visit, arg); }
  void clear() { owner.clear(); }
};

nb::object log_manager_into_pyobject(PyLogManager manager);

void register_log_manager(nb::module_& managers);

// lumo_core.managers.PlanManager: a shared core PlanManager and, when it came from
// Workspace.plans, a strong reference to that workspace (none when built over a
// storage object).
struct PyPlanManager {
  std::shared_ptr<const PlanManager> manager;
  std::shared_ptr<const Workspace> workspace;
  StorageOwner owner;

  int traverse(visitproc visit, void* arg) const { return owner.traverse(visit, arg); }
  void clear() { owner.clear(); }
};

nb::object plan_manager_into_pyobject(PyPlanManager manager);

void register_plan_manager(nb::module_& managers);

// lumo_core.managers.PluginManager: a shared reference to a locked PluginManager. The
// objects that one Workspace hands out share one lock (and, through the manager's copy,
// the workspace's registry).
struct PyPluginManager {
  std::shared_ptr<PluginManagerMutex> shared;
  StorageOwner owner;

  int traverse(visitproc visit, void* arg) const { return owner.traverse(visit, arg); }
  void clear() { owner.clear(); }
};

nb::object plugin_manager_into_pyobject(std::shared_ptr<PluginManagerMutex> shared, StorageOwner owner);

void register_plugin_manager(nb::module_& managers);

// lumo_core.managers.IdentityManager: a shared identity manager (the workspace's own, or
// one over a storage object written in Python).
nb::object identity_manager_into_pyobject(std::shared_ptr<const IdentityManager> manager, StorageOwner owner);
void register_identity_manager(nb::module_& managers);

// lumo_core.managers.TimesheetManager: the workspace's shared timesheet manager. It does
// not keep the workspace alive.
nb::object timesheet_manager_into_pyobject(std::shared_ptr<const TimesheetManager> manager, StorageOwner owner);
void register_timesheet_manager(nb::module_& managers);

}  // namespace lumo::py
