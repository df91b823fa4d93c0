// lumo_core.managers.TimesheetManager: storing, reading, listing and deleting
// timesheets, compiling them through audience plugins, signing and submitting them, and
// finding stale ones and failed submissions, for Python.
//
// Obtained only from Workspace.timesheets. It shares the workspace's manager but does not
// keep the workspace alive: once it is gone, the operations that need it (compiling,
// signing, submitting, the audiences, finding stale timesheets) raise RuntimeError
// "Workspace no longer available", while the storage operations and
// find_failed_submissions keep working.
//
// Plugin code runs on the calling thread inside the call. submit, audiences and
// get_audience wait for the workspace's plugin lock with the interpreter lock let go,
// so a plugin on another thread that sleeps or does I/O can finish meanwhile.

#include <nanobind/stl/string.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/registry.hpp"
#include "managers/managers.hpp"
#include "managers/plugin_host.hpp"
#include "models/py_log.hpp"
#include "models/py_timesheet.hpp"

namespace lumo::py {

namespace {

// Python-side state of a TimesheetManager: the shared core manager and the storage owner. The
// manager pointer is to const, so these bindings only call its const operations; traverse and
// clear hand the garbage collector only the owner, the sole holder of Python references here.
struct PyTimesheetManager {
  std::shared_ptr<const TimesheetManager> manager;
  StorageOwner owner;

  int traverse(visitproc visit, void* arg) const { return owner.traverse(visit, arg); }
  void clear() { owner.clear(); }
};

// Checked before any manager call, so a wrong type raises an argument error naming "timesheet"
// without any storage or plugin work having started.
const Timesheet& timesheet_arg(nb::handle value) {
  if (!is_py_timesheet(value)) raise_argument_error("timesheet", cannot_convert(value, "Timesheet"));
  return py_timesheet_value(value);
}

// A sequence of str (a list, a tuple; not a set or a dict), never one str.
std::vector<std::string> signing_ids_arg(nb::handle value) {
  // Each item must pass PyUnicode_Check before str_utf8 converts it; the strings keep the
  // sequence's order, which is the order the identities sign in.
  return sequence_arg<std::string>(
      value, "signing_ids", "signing ids", "PyString", [](nb::handle item) { return PyUnicode_Check(item.ptr()) != 0; },
      [](nb::handle item) { return str_utf8(item); });
}

// Same pattern as timesheet_arg: the type is tested first, then the core Log behind the Python
// object is handed out by reference for use within the call.
const Log& log_arg(nb::handle value) {
  if (!is_py_log(value)) raise_argument_error("log", cannot_convert(value, "Log"));
  return py_log_value(value);
}

// Taken by value so each Timesheet is moved into its new Python object rather than copied; the
// list keeps the manager's order, and an empty vector gives an empty list.
nb::list timesheets_to_py(std::vector<Timesheet> timesheets) {
  nb::list out;
  for (Timesheet& timesheet : timesheets) out.append(timesheet_into_pyobject(std::move(timesheet)));
  return out;
}

constexpr const char* kSignDoc =
    "Sign a timesheet with the given signing identities\n\n"
    "Signs the timesheet with each of the specified signing IDs in turn, retrieving each\n"
    "signing key from the identity manager. A name without an identity is reported on\n"
    "standard error and skipped.\n\n"
    "# Arguments\n"
    "* `timesheet` - The timesheet to sign (it is not changed)\n"
    "* `signing_ids` - The identity names to sign with, in order\n\n"
    "# Returns\n"
    "A new Timesheet carrying the signatures\n\n"
    "# Errors\n"
    "RuntimeError when an identity cannot be read or used, or when no name of a non-empty\n"
    "list has an identity\n\n"
    "Gets workspace context internally.";

constexpr const char* kCompileDoc =
    "Compile a timesheet from a log using an audience plugin\n\n"
    "This automatically calculates and stores the log hash in the timesheet metadata.\n\n"
    "Gets workspace context internally.";

}  // namespace

// nb::cast moves the pair into a new Python TimesheetManager; the owner travels with it so the
// collector can reach the storage object through traverse.
nb::object timesheet_manager_into_pyobject(std::shared_ptr<const TimesheetManager> manager, StorageOwner owner) {
  return nb::cast(PyTimesheetManager{std::move(manager), std::move(owner)});
}

// gc_slots wires traverse and clear into the type, so a cycle through the storage object can be
// collected.
void register_timesheet_manager(nb::module_& managers) {
  auto cls = bare_class<PyTimesheetManager>("TimesheetManager", "Python wrapper for TimesheetManager",
                                            nb::type_slots(gc_slots<PyTimesheetManager>));

  cls.def(
      "write_timesheet",
      [](const PyTimesheetManager& self, nb::handle timesheet) {
        // Converted outside run_manager_call, so a TypeError comes before the manager is reached.
        const Timesheet& value = timesheet_arg(timesheet);
        run_manager_call([&] { return self.manager->write_timesheet(value); });
      },
      nb::arg("timesheet").none(), nb::sig("def write_timesheet(self, timesheet)"), "Write a timesheet to storage");

  cls.def(
      "get_timesheet",
      [](const PyTimesheetManager& self, nb::handle audience_id, nb::handle date) -> nb::object {
        const std::string audience = text_arg(audience_id, "audience_id", "PyString");
        const Date day = date_arg(date, "date", "PyDate");
        auto found = run_manager_call([&] { return self.manager->get_timesheet(audience, day); });
        // An empty optional from the manager, meaning no timesheet for that audience and day,
        // becomes None rather than an error.
        if (!found) return nb::none();
        return timesheet_into_pyobject(std::move(*found));
      },
      nb::arg("audience_id").none(), nb::arg("date").none(), nb::sig("def get_timesheet(self, audience_id, date)"),
      "Get a timesheet for a specific audience and date");

  cls.def(
      "list_timesheets",
      [](const PyTimesheetManager& self, nb::handle date) {
        // A date of None, which is also the default, becomes an empty optional and lists
        // timesheets of every date.
        const std::optional<Date> day = opt_date_arg(date, "date", "PyDate");
        return timesheets_to_py(run_manager_call([&] { return self.manager->list_timesheets(day); }));
      },
      nb::arg("date").none() = nb::none(), nb::sig("def list_timesheets(self, date=None)"),
      "List all timesheets, optionally filtered by date");

  cls.def(
      "delete_timesheet",
      [](const PyTimesheetManager& self, nb::handle audience_id, nb::handle date) {
        const std::string audience = text_arg(audience_id, "audience_id", "PyString");
        const Date day = date_arg(date, "date", "PyDate");
        run_manager_call([&] { return self.manager->delete_timesheet(audience, day); });
      },
      nb::arg("audience_id").none(), nb::arg("date").none(), nb::sig("def delete_timesheet(self, audience_id, date)"),
      "Delete a timesheet for a specific audience and date");

  cls.def(
      "audiences",
      [](const PyTimesheetManager& self) {
        // Each handle from the manager is unwrapped into the plugin's Python instance, in the
        // manager's order.
        return py_objects(run_manager_call([&] { return self.manager->audiences(); }));
      },
      nb::sig("def audiences(self)"), "Get all audience plugin instances\n\nGets workspace context internally.");

  cls.def(
      "get_audience",
      [](const PyTimesheetManager& self, nb::handle audience_id) -> nb::object {
        // The id is read as text before the call, so a non-str id raises TypeError before any
        // plugin lock is waited for.
        const std::string audience = text_arg(audience_id, "audience_id", "PyString");
        const std::optional<PluginObjectHandle> found =
            run_manager_call([&] { return self.manager->get_audience(audience); });
        // found is an optional handle: one dereference opens the optional, the second the handle;
        // no audience with that id gives None.
        return found ? py_object(**found) : nb::none();
      },
      nb::arg("audience_id").none(), nb::sig("def get_audience(self, audience_id)"),
      "Get a specific audience plugin by ID\n\nGets workspace context internally.");

  cls.def(
      "compile",
      [](const PyTimesheetManager& self, nb::handle log, nb::handle plugin) {
        const Log& value = log_arg(log);
        // The plugin is not type-checked here: any object is wrapped in a handle holding its own
        // reference so the core can pass it to the host, and the reference goes when the handle
        // does at the end of the call.
        const PluginObjectHandle audience = plugin_object(nb::borrow(plugin));
        // The compiled Timesheet comes back by value and is moved into a new Python Timesheet.
        return timesheet_into_pyobject(run_manager_call([&] { return self.manager->compile(value, *audience); }));
      },
      nb::arg("log").none(), nb::arg("plugin").none(), nb::sig("def compile(self, log, plugin)"), kCompileDoc);

  cls.def(
      "find_stale_timesheets",
      [](const PyTimesheetManager& self, nb::handle date) {
        // As in list_timesheets, None means no date filter.
        const std::optional<Date> day = opt_date_arg(date, "date", "PyDate");
        return timesheets_to_py(run_manager_call([&] { return self.manager->find_stale_timesheets(day); }));
      },
      nb::arg("date").none() = nb::none(), nb::sig("def find_stale_timesheets(self, date=None)"),
      "Find timesheets that are stale (log has changed since compilation)\n\nGets workspace context internally.");

  cls.def(
      "find_failed_submissions",
      [](const PyTimesheetManager& self, nb::handle date) {
        const std::optional<Date> day = opt_date_arg(date, "date", "PyDate");
        // Shares the date handling of find_stale_timesheets but needs no workspace, so it keeps
        // working after the workspace is gone.
        return timesheets_to_py(run_manager_call([&] { return self.manager->find_failed_submissions(day); }));
      },
      nb::arg("date").none() = nb::none(), nb::sig("def find_failed_submissions(self, date=None)"),
      "Find timesheets with failed submissions");

  cls.def(
      "sign_timesheet",
      [](const PyTimesheetManager& self, nb::handle timesheet, nb::handle signing_ids) {
        const Timesheet& value = timesheet_arg(timesheet);
        // Both arguments are read before the manager runs, so a bad signing_ids raises TypeError
        // before any identity is looked up.
        const std::vector<std::string> ids = signing_ids_arg(signing_ids);
        // The input timesheet is only read; the signed result is a separate Timesheet wrapped for
        // Python.
        return timesheet_into_pyobject(run_manager_call([&] { return self.manager->sign_timesheet(value, ids); }));
      },
      nb::arg("timesheet").none(), nb::arg("signing_ids").none(),
      nb::sig("def sign_timesheet(self, timesheet, signing_ids)"), kSignDoc);

  cls.def(
      "submit",
      [](const PyTimesheetManager& self, nb::handle timesheet) {
        const Timesheet& value = timesheet_arg(timesheet);
        // The result is dropped: a failed submission reaches Python only as the exception
        // run_manager_call raises.
        run_manager_call([&] { return self.manager->submit(value); });
      },
      nb::arg("timesheet").none(), nb::sig("def submit(self, timesheet)"),
      "Submit a timesheet via its audience plugin\n\nGets workspace context internally.");

  // Until publish_class runs, the class is not visible on the managers module.
  publish_class(managers, "TimesheetManager", cls);
}

}  // namespace lumo::py
