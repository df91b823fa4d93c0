// The extension module lumo_core: registers its functions, submodules, classes and
// exception in their published order. Import does nothing else: no thread, no file.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "lumo/version.hpp"
#include "models/models.hpp"
#include "python/exceptions.hpp"
#include "python/managers/managers.hpp"
#include "python/py_storage.hpp"
#include "python/registry.hpp"
#include "python/storage_classes.hpp"
#include "python/workspace.hpp"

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
  // Plan, TimesheetMeta, Timesheet, SubmittableTimesheet go here.
  register_toy(models);      // Toy
  return models;
}

nb::module_ build_managers() {
  nb::module_ managers = new_submodule("managers");
  // IdentityManager goes here.
  register_log_manager(managers);  // LogManager
  // PlanManager, PluginManager, TimesheetManager go here.
  return managers;
}

}  // namespace

NB_MODULE(lumo_core, m) {
  nb::setattr(m, "__doc__", nb::str(""));
  // nanobind initialises in phases, so importing again after the module was dropped from
  // sys.modules runs this body on a new module object. The classes exist once per
  // process: hand the new module the first one's names instead of registering again.
  static PyObject* first = nullptr;
  if (first) {
    nb::handle previous(first);
    nb::list names = nb::borrow<nb::list>(previous.attr("__all__"));
    for (nb::handle name : names) add_to_module(m, nb::str(name).c_str(), previous.attr(name));
    return;
  }
  first = m.inc_ref().ptr();
  // A storage object written in Python that fails in base_dir or exists abandons the
  // call in progress; this turns that into a RuntimeError at the binding boundary.
  register_storage_call_abort_translator();
  register_functions(m);
  add_to_module(m, "models", build_models());
  add_to_module(m, "managers", build_managers());
  register_workspace(m);  // Workspace
  register_storage(m);    // FileSystemStorage, Storage
  // Filter, query_sessions; start_watching, LumoEvent, EventStream go here, in this order.
  register_exceptions(m);
}
