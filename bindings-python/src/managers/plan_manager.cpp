// lumo_core.managers.PlanManager: the plans of a ledger, for Python.
//
// Each method reads its arguments (TypeError before any file is touched), runs the core
// operation under the nested-call guard (a storage object written in Python is called
// back on this thread and must not re-enter a manager) and converts the result.

#include <nanobind/stl/string.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/py_storage.hpp"
#include "boundary/registry.hpp"
#include "managers/managers.hpp"
#include "managers/plugin_host.hpp"
#include "models/py_plan.hpp"

namespace lumo::py {

namespace {

// Seven keys, always all present: tracker_id, tracker_name, hint_title, role, subject,
// impact, mode.
nb::list tracker_mappings_to_py(const std::vector<TrackerMapping>& mappings) {
  // py_opt_str gives None for an unconstrained role, subject, impact or mode, while the first
  // three keys are always str.
  nb::list out;
  for (const auto& m : mappings) {
    nb::dict d;
    d["tracker_id"] = py_str(m.tracker_id);
    d["tracker_name"] = py_str(m.tracker_name);
    d["hint_title"] = py_str(m.hint_title);
    d["role"] = py_opt_str(m.role);
    d["subject"] = py_opt_str(m.subject);
    d["impact"] = py_opt_str(m.impact);
    d["mode"] = py_opt_str(m.mode);
    out.append(d);
  }
  return out;
}

// An empty optional becomes None; a present plan is moved into a new Plan object.
nb::object opt_plan_to_py(std::optional<Plan> plan) {
  return plan ? plan_into_pyobject(std::move(*plan)) : nb::none();
}

// A method that takes only a date.
template <class Op, class Convert>
void def_date_query(nb::class_<PyPlanManager>& cls, const char* name, Op op, Convert convert, const char* sig,
                    const char* doc) {
  // One binding per core method that takes only a Date: op is a member-function pointer such as
  // &PlanManager::get_roles, called through .* on the shared manager, and convert, such as
  // py_str_list, builds the Python result after the guarded call has ended.
  cls.def(
      name,
      [op, convert](const PyPlanManager& self, nb::handle date) {
        // The date is checked first; a bad one is reported with the expected type PyDate.
        const Date day = date_arg(date, "date", "PyDate");
        return convert(run_manager_call([&] { return ((*self.manager).*op)(day); }));
      },
      nb::arg("date").none(), nb::sig(sig), doc);
}

}  // namespace

// The struct, with its shared manager, workspace reference and owner, is moved into the Python
// object.
nb::object plan_manager_into_pyobject(PyPlanManager manager) { return nb::cast(std::move(manager)); }

void register_plan_manager(nb::module_& managers) {
  auto cls = bare_class<PyPlanManager>("PlanManager", "PlanManager(storage)\n--\n\nPython wrapper for PlanManager",
                                       nb::type_slots(gc_slots<PyPlanManager>));

  cls.def(
      "__init__",
      [](PyPlanManager* self, nb::handle storage) {
        StorageOwner owner = StorageOwner::wrap(storage);
        // A manager built from a storage object has no workspace, so remotes on it raises
        // RuntimeError.
        new (self) PyPlanManager{std::make_shared<const PlanManager>(owner.storage()), nullptr, std::move(owner)};
      },
      nb::arg("storage").none(), nb::sig("def __init__(self, storage)"));

  def_date_query(
      cls, "get_plans", &PlanManager::get_plans,
      [](std::map<std::string, Plan> plans) {
        nb::dict out;
        for (auto& [source, plan] : plans) out[py_str(source)] = plan_into_pyobject(std::move(plan));
        return out;
      },
      "def get_plans(self, date)",
      "Get all plans valid for a given date\n\nReturns: dict[str, Plan] - mapping of source names to Plans");
  def_date_query(cls, "get_roles", &PlanManager::get_roles, py_str_list, "def get_roles(self, date)",
                 "Get all roles from plans valid for a given date\n\nReturns: list[str]");
  def_date_query(cls, "get_impacts", &PlanManager::get_impacts, py_str_list, "def get_impacts(self, date)",
                 "Get all impacts from plans valid for a given date\n\nReturns: list[str]");
  def_date_query(cls, "get_modes", &PlanManager::get_modes, py_str_list, "def get_modes(self, date)",
                 "Get all modes from plans valid for a given date\n\nReturns: list[str]");
  def_date_query(cls, "get_subjects", &PlanManager::get_subjects, py_str_list, "def get_subjects(self, date)",
                 "Get all subjects from plans valid for a given date\n\nReturns: list[str]");
  def_date_query(cls, "get_trackers", &PlanManager::get_trackers, py_str_map, "def get_trackers(self, date)",
                 "Get all trackers from plans valid for a given date\n\n"
                 "Returns: dict[str, str] - mapping of tracker IDs to names");

  cls.def(
      "get_plan_by_tracker_id",
      [](const PyPlanManager& self, nb::handle tracker_id, nb::handle date) {
        // tracker_id is checked before date, so a bad id is reported first.
        const std::string id = text_arg(tracker_id, "tracker_id");
        const Date day = date_arg(date, "date", "PyDate");
        // A tracker id that no valid plan contains gives None rather than an error.
        return opt_plan_to_py(run_manager_call([&] { return self.manager->get_plan_by_tracker_id(id, day); }));
      },
      nb::arg("tracker_id").none(), nb::arg("date").none(), nb::sig("def get_plan_by_tracker_id(self, tracker_id, date)"),
      "Get the plan containing a specific tracker ID\n\nReturns: Plan or None if tracker not found");

  def_date_query(cls, "get_local_plan", &PlanManager::get_local_plan, opt_plan_to_py,
                 "def get_local_plan(self, date)",
                 "Get the local plan for a given date (returns None if it doesn't exist)\n\nReturns: Plan or None");
  def_date_query(
      cls, "get_local_plan_or_create", &PlanManager::get_local_plan_or_create,
      [](Plan plan) { return plan_into_pyobject(std::move(plan)); }, "def get_local_plan_or_create(self, date)",
      "Get the local plan for a given date (creates empty one if it doesn't exist)\n\nReturns: Plan");

  cls.def(
      "write_plan",
      [](const PyPlanManager& self, nb::handle plan) {
        // The Python plan is type-checked and converted to a core Plan before the guard, so only
        // the core value is used while storage runs.
        if (!is_py_plan(plan)) raise_argument_error("plan", cannot_convert(plan, "Plan"));
        const Plan value = py_plan_value(plan);
        run_manager_call([&] { return self.manager->write_plan(value); });
      },
      nb::arg("plan").none(), nb::sig("def write_plan(self, plan)"), "Write a plan to storage");

  cls.def(
      "remotes",
      [](const PyPlanManager& self) {
        // A workspace is required because the remote configurations and the plugin lock come from
        // it.
        if (!self.workspace) {
          raise_exception(PyExc_RuntimeError, "PlanManager has no workspace reference. This should not happen.");
        }
        // Under the workspace's own plugin lock, which the timesheet operations share.
        return py_objects(run_manager_call([&] { return PlanManager::remotes(*self.workspace->plugins()); }));
      },
      nb::sig("def remotes(self)"),
      "Get plan remote plugin instances\n\n"
      "The call is handed on to the core plan manager's remotes operation, which builds one\n"
      "plugin instance per remote configuration while it holds the workspace's plugin lock.");

  cls.def(
      "replace_field_in_all_plans",
      [](const PyPlanManager& self, nb::handle field, nb::handle old_value, nb::handle new_value) {
        const std::string field_v = text_arg(field, "field");
        const std::string old_v = text_arg(old_value, "old_value");
        const std::string new_v = text_arg(new_value, "new_value");
        // The core count of updated plans is returned as a Python int.
        return nb::int_(
            run_manager_call([&] { return self.manager->replace_field_in_all_plans(field_v, old_v, new_v); }));
      },
      nb::arg("field").none(), nb::arg("old_value").none(), nb::arg("new_value").none(),
      nb::sig("def replace_field_in_all_plans(self, field, old_value, new_value)"),
      "Replace a field value across all plans\n\nReturns number of plans updated");

  // The same hints_to_py converter serves get_start_data, so both return identical dict shapes.
  def_date_query(cls, "get_session_hints", &PlanManager::get_session_hints, hints_to_py,
                 "def get_session_hints(self, date)",
                 "Get session hints from plans valid for a given date\n\n"
                 "Returns: list[dict] with keys: title, role, subject, impact, mode (Optional[str]),\n"
                 "trackers (list[str])");
  def_date_query(cls, "get_tracker_mappings", &PlanManager::get_tracker_mappings, tracker_mappings_to_py,
                 "def get_tracker_mappings(self, date)",
                 "Get tracker mappings for plans valid for a given date\n\n"
                 "Returns: list[dict] with keys: tracker_id, tracker_name, hint_title, role, subject, impact, mode\n"
                 "Fields role/subject/impact/mode are None when not constrained by the mapping.");
  // One guarded call gathers everything a session start needs, each part converted with the same
  // helper as its single-purpose method, so the values match those methods' results.
  def_date_query(
      cls, "get_start_data", &PlanManager::get_start_data,
      [](const StartData& data) {
        nb::dict out;
        out["roles"] = py_str_list(data.roles);
        out["impacts"] = py_str_list(data.impacts);
        out["modes"] = py_str_list(data.modes);
        out["subjects"] = py_str_list(data.subjects);
        out["trackers"] = py_str_map(data.trackers);
        out["hints"] = hints_to_py(data.hints);
        out["tracker_mappings"] = tracker_mappings_to_py(data.tracker_mappings);
        return out;
      },
      "def get_start_data(self, date)",
      "Get all plan-derived data needed at session start time in a single call.\n\n"
      "Returns a dict with keys: roles, impacts, modes, subjects, trackers,\n"
      "hints (list[dict]), tracker_mappings (list[dict])");

  cls.def(
      "get_field_usage_stats",
      [](const PyPlanManager& self, nb::handle field) {
        const std::string field_v = text_arg(field, "field");
        // Only counts are returned here, a single dict, where LogManager's method of the same name
        // also returns dates.
        const auto counts = run_manager_call([&] { return self.manager->get_field_usage_stats(field_v); });
        nb::dict out;
        for (const auto& [value, count] : counts) out[py_str(value)] = nb::int_(count);
        return out;
      },
      nb::arg("field").none(), nb::sig("def get_field_usage_stats(self, field)"),
      "Get usage statistics for a field across all plans\n\nReturns dict of field value -> count");

  // The type is published only after all its methods are defined.
  publish_class(managers, "PlanManager", cls);
}

}  // namespace lumo::py
