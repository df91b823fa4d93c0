// The extension module lumo_core: registers its functions, submodules, classes and
// exception in their published order. Import does nothing else (no thread, no file read)
// but note where the tzdata package lies, for zones the system lacks.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "lumo/base/version.hpp"
#include "boundary/conventions.hpp"
#include "boundary/exceptions.hpp"
#include "boundary/py_storage.hpp"
#include "boundary/registry.hpp"
#include "boundary/zone_data.hpp"
#include "managers/managers.hpp"
#include "models/models.hpp"
#include "package/events.hpp"
#include "package/query.hpp"
#include "package/storage_classes.hpp"
#include "package/workspace.hpp"

namespace nb = nanobind;
using namespace lumo::py;

namespace {

void register_functions(nb::module_& m) {
  m.def("hello_world", [] { return "Hello from lumo!"; }, nb::sig("def hello_world()"));
  add_to_module(m, "hello_world", m.attr("hello_world"));
  m.def("version", [] { return lumo::version(); }, nb::sig("def version()"));
  add_to_module(m, "version", m.attr("version"));
}

nb::module_ build_models() {
  nb::module_ models = new_submodule("models");
  register_config(models);   // Config, Role
  register_session(models);  // Session
  register_log(models);      // Log
  register_plan(models);     // Plan
  register_timesheet(models);  // TimesheetMeta, Timesheet, SubmittableTimesheet
  register_toy(models);      // Toy
  return models;
}

nb::module_ build_managers() {
  nb::module_ managers = new_submodule("managers");
  register_identity_manager(managers);  // IdentityManager
  register_log_manager(managers);       // LogManager
  register_plan_manager(managers);      // PlanManager
  register_plugin_manager(managers);    // PluginManager
  register_timesheet_manager(managers);  // TimesheetManager
  return managers;
}

// The module body: every registration in its published order.
void build_module(nb::module_& m) {
  // A storage object written in Python that fails in base_dir or exists abandons the
  // call in progress; this turns that into a RuntimeError at the binding boundary.
  register_storage_call_abort_translator();
  // The owner of a storage object written in Python that the collector sees through.
  register_storage_owner();
  // Waiting for the ledger's writer lock lets the other Python threads run.
  install_blocking_wait_hook();
  // Zones missing from the system (all of them, on a slim image) come from tzdata.
  use_tzdata_package_zones();
  register_functions(m);
  add_to_module(m, "models", build_models());
  add_to_module(m, "managers", build_managers());
  register_workspace(m);  // Workspace
  register_storage(m);    // FileSystemStorage, Storage
  register_query(m);      // Filter, query_sessions
  register_events(m);     // start_watching, LumoEvent, EventStream
  register_exceptions(m);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "lumo_core",
    "",
    0,  // no per-module state: the import system calls PyInit_lumo_core again on a re-import
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Initialised in a single phase, so a re-import after the module was dropped from
// sys.modules calls this again, and it hands back the one module object of the
// process with the classes it already holds. The objects belong to the interpreter
// that built them: another interpreter of the process cannot have them.
extern "C" NB_EXPORT PyObject* PyInit_lumo_core() {
  static PyObject* module = nullptr;
  static PyInterpreterState* owner = nullptr;
  if (module) {
    if (PyInterpreterState_Get() != owner) {
      PyErr_SetString(PyExc_ImportError, "lumo_core is already initialised in another interpreter of this process");
      return nullptr;
    }
    return Py_NewRef(module);
  }
  PyObject* created = PyModule_Create(&module_def);
  if (!created) return nullptr;
  nb::module_ m = nb::steal<nb::module_>(created);
  if (!nb::register_module(m)) return nullptr;
  try {
    build_module(m);
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  module = m.inc_ref().ptr();  // kept for the life of the process
  owner = PyInterpreterState_Get();
  return m.release().ptr();
}
