/*
 * Exposes the core Plan as the Python class Plan with two ways in: a strict constructor and a
 * lenient from_dict. The constructor checks every argument's type in signature order before
 * converting any, and folds the extra lists actions and objectives into modes and impacts.
 * from_dict raises for a bad source or date but replaces any list or trackers value it cannot read
 * with an empty one. Properties are read-only, and with_hints copies the value and returns a new
 * Plan with the hints converted through the record layer.
 */
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/time/datetime_reader.hpp"
#include "base/quoted.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/record_convert.hpp"
#include "boundary/registry.hpp"
#include "boundary/text_forms.hpp"
#include "models/models.hpp"
#include "models/py_plan.hpp"

namespace lumo::py {

namespace {

// A dict of str to str, as the constructor takes `trackers`.
TrackerMap trackers_arg(nb::handle value) {
  // A non-dict, or any non-str key or value, is an argument error for "trackers", whereas
  // from_dict drops such a map without raising.
  if (!PyDict_Check(value.ptr())) raise_argument_error("trackers", cannot_convert(value, "PyDict"));
  TrackerMap out;
  PyObject* key = nullptr;
  PyObject* name = nullptr;
  Py_ssize_t pos = 0;
  // Walks in insertion order; should two keys give the same text, insert_or_assign keeps the later
  // name.
  while (PyDict_Next(value.ptr(), &pos, &key, &name)) {
    for (PyObject* item : {key, name}) {
      if (!PyUnicode_Check(item)) raise_argument_error("trackers", cannot_convert(item, "PyString"));
    }
    out.insert_or_assign(str_utf8(key), str_utf8(name));
  }
  return out;
}

// ---- Plan.from_dict: lenient about the lists, strict about source and dates --------

Date dict_date(const std::string& text) {
  // The text must match "%Y-%m-%d"; a parse failure is raised as ValueError with the reader's own
  // message.
  auto date = datetime_reader::parse_date(text, "%Y-%m-%d");
  if (!date) raise_exception(PyExc_ValueError, date.error().message());
  return *date;
}

// A sequence of str (never a single str), or nothing.
std::optional<std::vector<std::string>> text_list_or_none(nb::handle value) {
  // Absence, a str (which is itself a sequence) and any non-sequence all give nullopt rather than
  // an error, so the caller can fall back.
  if (!value.is_valid() || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) return std::nullopt;
  const Py_ssize_t size = PySequence_Size(value.ptr());
  // A failing size query is cleared instead of raised, keeping from_dict lenient; a failing item
  // fetch further down is still raised.
  if (size < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    // One non-str item discards the whole list: ["a", 1] gives nullopt, not ["a"].
    if (!PyUnicode_Check(item.ptr())) return std::nullopt;
    out.push_back(str_utf8(item));
  }
  return out;
}

std::vector<std::string> dict_list(nb::handle data, const char* key, const char* alternative = nullptr) {
  // The alternative key is consulted only when the first gives nothing usable: {"actions": ["x"]}
  // yields ["x"], {"modes": ["m"], "actions": ["x"]} yields just ["m"], and an unreadable "modes"
  // also falls back to "actions".
  if (auto list = text_list_or_none(dict_item(data, key))) return std::move(*list);
  if (alternative) {
    if (auto list = text_list_or_none(dict_item(data, alternative))) return std::move(*list);
  }
  return {};
}

TrackerMap dict_trackers(nb::handle data) {
  const nb::handle value = dict_item(data, "trackers");
  // Absent or non-dict trackers give an empty map.
  if (!value.is_valid() || !PyDict_Check(value.ptr())) return {};
  TrackerMap out;
  PyObject* key = nullptr;
  PyObject* name = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &name)) {
    // A single non-str key or name empties the whole map, dropping entries already read.
    if (!PyUnicode_Check(key) || !PyUnicode_Check(name)) return {};
    out.insert_or_assign(str_utf8(key), str_utf8(name));
  }
  return out;
}

Plan plan_from_dict(nb::handle data) {
  if (!PyDict_Check(data.ptr())) raise_argument_error("data", cannot_convert(data, "PyDict"));
  Plan plan;
  // source and valid_from are required texts; valid_until is optional but, if present, must be a
  // str that parses as a date, else TypeError or ValueError.
  plan.source = required_dict_text(data, "source");
  plan.valid_from = dict_date(required_dict_text(data, "valid_from"));
  if (const nb::handle until = dict_item(data, "valid_until"); until.is_valid()) {
    if (!PyUnicode_Check(until.ptr())) raise_exception(PyExc_TypeError, cannot_convert(until, "PyString"));
    plan.valid_until = dict_date(str_utf8(until));
  }
  // From here nothing raises for bad data: unreadable lists and trackers become empty. Hints are
  // not read from the dict, so they stay at the Plan's default.
  plan.roles = dict_list(data, "roles");
  plan.modes = dict_list(data, "modes", "actions");
  plan.impacts = dict_list(data, "impacts", "objectives");
  plan.subjects = dict_list(data, "subjects");
  plan.trackers = dict_trackers(data);
  return plan;
}

// The only keys record_from_py reads from a hint item.
constexpr std::string_view HINT_KEYS[] = {"title", "role", "impact", "mode", "subject", "trackers"};

// Every item goes on to the record conversion, which words its own refusal.
std::vector<SessionHint> hints_arg(nb::handle hints) {
  // The predicate accepts every item, so each refusal comes from record_from_py or
  // SessionHint::from_record and is raised with the Record error family.
  return sequence_arg<SessionHint>(
      hints, "hints", "hints", "", [](nb::handle) { return true; },
      [](nb::handle item) {
        // Keys a hint does not have are ignored, so they are not converted either.
        const Record record = unwrap(record_from_py(item, HINT_KEYS), ErrorFamily::Record);
        return unwrap(SessionHint::from_record(record), ErrorFamily::Record);
      });
}

std::string repr(const Plan& plan) {
  // Shows the source quoted and the date in the plan's own date format.
  return fmt::format("Plan(source={}, valid_from={})", quoted_text(plan.source), format_plan_date(plan.valid_from));
}

constexpr const char* kWithHintsDoc =
    "Return a new Plan with the given hints attached.\n\n"
    "Each hint is a dict with keys: title (str), role, subject, impact, mode\n"
    "(all Optional[str]), trackers (list[str]).";

}  // namespace

nb::object plan_into_pyobject(Plan plan) { return nb::cast(PyPlan{std::move(plan)}); }

bool is_py_plan(nb::handle value) { return nb::isinstance<PyPlan>(value); }

const Plan& py_plan_value(nb::handle value) { return nb::cast<const PyPlan&>(value).value; }

// Each hint becomes a fresh dict; None stands for an absent optional field, and trackers is always
// a list.
nb::list hints_to_py(const std::vector<SessionHint>& hints) {
  nb::list out;
  for (const SessionHint& hint : hints) {
    nb::dict d;
    d["title"] = py_str(hint.title);
    d["role"] = py_opt_str(hint.role);
    d["subject"] = py_opt_str(hint.subject);
    d["impact"] = py_opt_str(hint.impact);
    d["mode"] = py_opt_str(hint.mode);
    d["trackers"] = py_str_list(hint.trackers);
    out.append(d);
  }
  return out;
}

void register_plan(nb::module_& models) {
  auto cls = bare_class<PyPlan>(
      "Plan",
      "Plan(source, valid_from, valid_until=None, roles=..., modes=..., impacts=..., subjects=..., trackers=None, "
      "actions=..., objectives=...)\n--\n\n");

  cls.def(
      "__init__",
      [](PyPlan* self, nb::handle source, nb::handle valid_from, nb::handle valid_until, nb::handle roles,
         nb::handle modes, nb::handle impacts, nb::handle subjects, nb::handle trackers, nb::handle actions,
         nb::handle objectives) {
        // Every type first, in the order of the signature; then the conversions.
        std::string source_v = text_arg(source, "source");
        // Every type is checked before any conversion, so the first wrong argument in signature
        // order is the one reported and no partial Plan is built.
        if (!is_date(valid_from)) raise_argument_error("valid_from", cannot_convert(valid_from, "PyDate"));
        if (!valid_until.is_none() && !is_date(valid_until)) {
          raise_argument_error("valid_until", cannot_convert(valid_until, "PyDate"));
        }
        std::vector<std::string> roles_v = text_list_arg(roles, "roles");
        std::vector<std::string> modes_v = text_list_arg(modes, "modes");
        std::vector<std::string> impacts_v = text_list_arg(impacts, "impacts");
        std::vector<std::string> subjects_v = text_list_arg(subjects, "subjects");
        // trackers=None is an empty map; any other value must be a dict of str to str.
        TrackerMap trackers_v = trackers.is_none() ? TrackerMap{} : trackers_arg(trackers);
        const std::vector<std::string> actions_v = text_list_arg(actions, "actions");
        const std::vector<std::string> objectives_v = text_list_arg(objectives, "objectives");

        Plan plan;
        plan.source = std::move(source_v);
        plan.valid_from = date_py_to_core(valid_from);
        if (!valid_until.is_none()) plan.valid_until = date_py_to_core(valid_until);
        plan.roles = std::move(roles_v);
        plan.modes = std::move(modes_v);
        // actions are appended after modes, so modes=["a"], actions=["b"] gives modes ["a", "b"];
        // objectives join impacts the same way.
        plan.modes.insert(plan.modes.end(), actions_v.begin(), actions_v.end());
        plan.impacts = std::move(impacts_v);
        plan.impacts.insert(plan.impacts.end(), objectives_v.begin(), objectives_v.end());
        plan.subjects = std::move(subjects_v);
        plan.trackers = std::move(trackers_v);
        // Built in place because nanobind passes uninitialized storage to __init__.
        new (self) PyPlan{std::move(plan)};
      },
      nb::arg("source").none(), nb::arg("valid_from").none(), nb::arg("valid_until").none() = nb::none(),
      nb::arg("roles").none() = nb::tuple(), nb::arg("modes").none() = nb::tuple(),
      nb::arg("impacts").none() = nb::tuple(), nb::arg("subjects").none() = nb::tuple(),
      nb::arg("trackers").none() = nb::none(), nb::arg("actions").none() = nb::tuple(),
      nb::arg("objectives").none() = nb::tuple(),
      nb::sig("def __init__(self, source, valid_from, valid_until=None, roles=..., modes=..., impacts=..., "
              "subjects=..., trackers=None, actions=..., objectives=...)"));

  cls.def_prop_ro("source", [](const PyPlan& p) { return py_str(p.value.source); });
  cls.def_prop_ro("valid_from", [](const PyPlan& p) { return date_core_to_py(p.value.valid_from); });
  cls.def_prop_ro("valid_until", [](const PyPlan& p) {
    // None when the plan has no end date.
    return p.value.valid_until ? date_core_to_py(*p.value.valid_until) : nb::none();
  });
  cls.def_prop_ro("roles", [](const PyPlan& p) { return py_str_list(p.value.roles); });
  cls.def_prop_ro("modes", [](const PyPlan& p) { return py_str_list(p.value.modes); });
  cls.def_prop_ro("impacts", [](const PyPlan& p) { return py_str_list(p.value.impacts); });
  cls.def_prop_ro("subjects", [](const PyPlan& p) { return py_str_list(p.value.subjects); });
  cls.def_prop_ro("trackers", [](const PyPlan& p) { return py_str_map(p.value.trackers); });
  cls.def_prop_ro("hints", [](const PyPlan& p) { return hints_to_py(p.value.hints); });

  cls.def(
      "with_hints",
      [](const PyPlan& p, nb::handle hints) {
        // Copies the plan and replaces, rather than appends to, its hints; the receiver is
        // unchanged.
        Plan plan = p.value;
        plan.hints = hints_arg(hints);
        return PyPlan{std::move(plan)};
      },
      nb::arg("hints").none(), nb::sig("def with_hints(self, hints)"), kWithHintsDoc);

  def_classmethod(
      cls, "from_dict", [](nb::handle, nb::handle data) { return PyPlan{plan_from_dict(data)}; }, nb::arg("cls"),
      nb::arg("data").none(), nb::sig("def from_dict(cls, data)"));

  cls.def(
      "id", [](const PyPlan& p) { return py_str(p.value.id()); }, nb::sig("def id(self)"));
  cls.def(
      "to_toml", [](const PyPlan& p) { return py_str(unwrap(p.value.to_toml(), ErrorFamily::Record)); },
      nb::sig("def to_toml(self)"));
  cls.def(
      "as_dict", [](const PyPlan& p) { return record_to_py(p.value.to_record()); }, nb::sig("def as_dict(self)"));

  cls.def("__repr__", [](const PyPlan& p) { return repr(p.value); });
  // str() and repr() give the same text.
  cls.def("__str__", [](const PyPlan& p) { return repr(p.value); });

  clear_property_docs(cls);
  publish_class(models, "Plan", cls);
}

}  // namespace lumo::py
