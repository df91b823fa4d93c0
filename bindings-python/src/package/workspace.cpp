/*
 * Binds the core workspace as the Python class Workspace. The constructor opens the workspace,
 * either the default one or one built on a storage object written in Python. It builds the log
 * manager once and copies the plugin manager behind a new mutex that every plugins object shares.
 * Each manager or storage object handed out receives the same storage owner, so the Python storage
 * stays alive as long as any of them, and the workspace reports that owner to the collector
 * through traverse and clear. Date and time parsing work relative to the workspace's current day
 * and time, and parse errors become ValueError.
 */
#include "package/workspace.hpp"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/managers/plugin_manager.hpp"
#include "lumo/time/date_parsing.hpp"
#include "lumo/workspace/workspace.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/py_storage.hpp"
#include "boundary/registry.hpp"
#include "managers/managers.hpp"
#include "managers/plugin_host.hpp"
#include "models/py_config.hpp"
#include "package/storage_classes.hpp"

namespace lumo::py {

namespace {

// Built only in __init__; the workspace pointer is shared with every manager handed out.
struct PyWorkspace {
  std::shared_ptr<const Workspace> workspace;
  // A template: each access to logs copies it and sets the copy's owner.
  PyLogManager logs;
  // The lock that every Workspace.plugins object shares, around a copy of the
  // workspace's plugin manager (the same registry); the workspace's own lock stays with
  // the core operations.
  std::shared_ptr<PluginManagerMutex> plugins;
  // The owner of the storage object written in Python that this workspace wrapped, if
  // any; every object the workspace hands out holds it too (see PyStorage).
  StorageOwner storage_owner;

  int traverse(visitproc visit, void* arg) const { return storage_owner.traverse(visit, arg); }
  void clear() { storage_owner.clear(); }
};

// Turns a core date-parse failure into ValueError carrying the core's message.
[[noreturn]] void raise_parse_error(const DateParseError& error) {
  raise_exception(PyExc_ValueError, error.message());
}

constexpr const char* kParseDateDoc =
    "Parse a natural-language date relative to today (in the configured timezone)\n\n"
    "Accepted forms include ISO dates (2025-03-07, 2025/03/07), relative dates (today,\n"
    "yesterday, tomorrow, last friday, next monday), month names (March 7, 7 March 2025,\n"
    "3rd of Aug), intervals (3 days ago, in 2 weeks, 1 week from now) and day-first\n"
    "numeric dates (7/3/2025).\n"
    "None returns today.";

constexpr const char* kParseDatetimeDoc =
    "Parse a natural-language time on today's date (in the configured timezone)\n\n"
    "Accepted forms include clock times (9:30, 14:05:10, 3pm, noon), relative times\n"
    "(2 hours ago, in 15 minutes, 30 mins ago) and \"now\". None returns now.\n"
    "A result that does not fall on today's date raises ValueError.";

}  // namespace

void register_workspace(nb::module_& m) {
  // The docstring opens with a text signature in CPython's form, name(args) and then a -- line, so
  // tools can read the constructor's parameters.
  auto cls = bare_class<PyWorkspace>("Workspace", "Workspace(storage=None)\n--\n\n", nb::type_slots(gc_slots<PyWorkspace>));

  cls.def(
      "__init__",
      [](PyWorkspace* self, nb::handle storage) {
        // Opening reads config.toml, through a storage object written in Python when one
        // is given: that is a blocking call like any manager operation.
        StorageOwner owner = storage.is_none() ? StorageOwner() : StorageOwner::wrap(storage);
        // An empty owner yields no storage, which selects Workspace::open below; otherwise the
        // wrapped object becomes the workspace's storage.
        const std::shared_ptr<PyStorage> python_storage = owner.storage();
        std::shared_ptr<const Workspace> workspace = run_blocking([&] {
          auto opened = python_storage ? Workspace::with_storage(python_storage, {}, python_plugin_host())
                                       : Workspace::open(python_plugin_host());
          return unwrap(std::move(opened), ErrorFamily::WorkspaceOpen);
        });
        // The owner field is left empty here; the logs property fills it in on each copy it hands
        // out.
        PyLogManager logs{workspace, *workspace->logs(), {}};
        // Nobody else can hold the new workspace's lock yet.
        auto plugins = std::make_shared<PluginManagerMutex>(
            unwrap(workspace->plugins()->copy_manager(), ErrorFamily::WorkspaceOpen));
        // nanobind hands __init__ uninitialised memory; the object is built in place only after
        // every step that can raise, so a failed open leaves no half-built Workspace.
        new (self) PyWorkspace{std::move(workspace), std::move(logs), std::move(plugins), std::move(owner)};
      },
      nb::arg("storage").none() = nb::none(), nb::sig("def __init__(self, storage=None)"));

  cls.def(
      "now", [](const PyWorkspace& self) { return datetime_core_to_py(self.workspace->now()); },
      nb::sig("def now(self)"), "Get the current time in the configured timezone");
  cls.def(
      "today", [](const PyWorkspace& self) { return date_core_to_py(self.workspace->today()); },
      nb::sig("def today(self)"), "Get today's date");
  // The configured zone is looked up by name and returned as a Python zone object.
  cls.def(
      "timezone", [](const PyWorkspace& self) { return zone_info(self.workspace->config().timezone.name()); },
      nb::sig("def timezone(self)"), "Get the configured timezone");
  cls.def(
      "config", [](const PyWorkspace& self) { return config_into_pyobject(self.workspace->config()); },
      nb::sig("def config(self)"), "Get the config");
  // The storage view gets the workspace's owner, so it keeps a Python storage object alive even if
  // the workspace is dropped.
  cls.def(
      "storage", [](const PyWorkspace& self) { return storage_wrapper_into_pyobject(self.workspace->storage(), self.storage_owner); },
      nb::sig("def storage(self)"), "Get the storage object");

  cls.def(
      "parse_natural_date",
      [](const PyWorkspace& self, nb::handle date_str) {
        const std::optional<std::string> text = opt_text_arg(date_str, "date_str");
        const Workspace& ws = *self.workspace;
        // None becomes an empty optional, which the docstring says yields today; the current day
        // and the configured timezone anchor relative forms like "yesterday".
        auto date = parse_natural_date(text ? std::optional<std::string_view>(*text) : std::nullopt, ws.today(),
                                       ws.config().timezone);
        if (!date) raise_parse_error(date.error());
        return date_core_to_py(*date);
      },
      nb::arg("date_str").none(), nb::sig("def parse_natural_date(self, date_str)"), kParseDateDoc);
  cls.def(
      "parse_natural_datetime",
      [](const PyWorkspace& self, nb::handle datetime_str) {
        const std::optional<std::string> text = opt_text_arg(datetime_str, "datetime_str");
        const Workspace& ws = *self.workspace;
        // now is read once, so the date the text is placed on and the instant it is relative to
        // cannot fall on different days around midnight.
        const ZonedInstant now = ws.now();
        auto instant = parse_natural_datetime(text ? std::optional<std::string_view>(*text) : std::nullopt,
                                              now.local_date(), now);
        if (!instant) raise_parse_error(instant.error());
        return datetime_core_to_py(*instant);
      },
      nb::arg("datetime_str").none(), nb::sig("def parse_natural_datetime(self, datetime_str)"), kParseDatetimeDoc);

  cls.def_prop_ro(
      "plans",
      [](const PyWorkspace& self) {
        // A new PlanManager wrapper is built on every access; all of them share the same core plan
        // manager and workspace.
        return plan_manager_into_pyobject(PyPlanManager{self.workspace->plans(), self.workspace, self.storage_owner});
      },
      "Get the PlanManager");
  cls.def_prop_ro(
      "logs",
      [](const PyWorkspace& self) {
        // Copied so the stored template keeps its empty owner; only the copy carries the storage
        // owner.
        PyLogManager manager = self.logs;
        manager.owner = self.storage_owner;
        return log_manager_into_pyobject(std::move(manager));
      },
      "Get the LogManager");
  cls.def_prop_ro(
      "timesheets",
      [](const PyWorkspace& self) {
        return timesheet_manager_into_pyobject(self.workspace->timesheets(), self.storage_owner);
      },
      "Get the TimesheetManager");
  cls.def_prop_ro(
      "identities",
      [](const PyWorkspace& self) {
        return identity_manager_into_pyobject(self.workspace->identities(), self.storage_owner);
      },
      "Get the IdentityManager");
  // Every plugins object receives the same mutex pointer, so calls through any of them are
  // serialised on the one copied manager.
  cls.def_prop_ro(
      "plugins", [](const PyWorkspace& self) { return plugin_manager_into_pyobject(self.plugins, self.storage_owner); },
      "Get the PluginManager");

  cls.def("__repr__", [](const PyWorkspace& self) {
    return fmt::format("Workspace(timezone={})", self.workspace->config().timezone.name());
  });

  publish_class(m, "Workspace", cls);
}

}  // namespace lumo::py
