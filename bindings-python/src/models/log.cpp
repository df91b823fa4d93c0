/*
 * Exposes the core's one-day Log as the Python class Log, turning Python arguments into core
 * values on the way in and core results into Python objects on the way out. Each argument reader
 * checks the Python type before converting and raises the Python error itself, so the core sees
 * only well-formed values. Methods that change a log (start_session, stop_session,
 * stop_all_active_sessions) return a new Log built from the core's result and leave the receiver's
 * value as it was. Failures the core reports as LogError become ValueError through
 * raise_log_error.
 */
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/time/datetime_reader.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/registry.hpp"
#include "models/models.hpp"
#include "models/py_log.hpp"
#include "models/py_session.hpp"

namespace lumo::py {

namespace {

// The Python text of a failed log operation.
[[noreturn]] void raise_log_error(const LogError& error) {
  // Every case ends in the same ValueError; only NoActiveSession leaves out the error's detail
  // text.
  std::string text;
  switch (error.kind()) {
    case LogError::Kind::NoActiveSession: text = "No active session to stop."; break;
    case LogError::Kind::SessionNotFound: text = fmt::format("Session not found: {}", error.detail()); break;
    case LogError::Kind::InvalidTime: text = fmt::format("Invalid time: {}", error.detail()); break;
    case LogError::Kind::AmbiguousDatetime: text = fmt::format("Ambiguous datetime: {}", error.detail()); break;
  }
  raise_exception(PyExc_ValueError, text);
}

// Shared by the constructor and from_dict, so an unknown zone name raises ValueError prefixed with
// "Invalid timezone:" from either path.
Zone log_zone(const std::string& name) {
  auto zone = Zone::load(name);
  if (!zone) raise_exception(PyExc_ValueError, fmt::format("Invalid timezone: {}", zone.error().message()));
  return *zone;
}

// A timeline argument: a sequence (never one str) of Session objects, copied.
std::vector<Session> timeline_arg(nb::handle value) {
  // A str is itself a Python sequence, so it must be refused before the sequence check, or its
  // characters would be read one by one as sessions.
  if (PyUnicode_Check(value.ptr())) raise_argument_error("timeline", "a str cannot be taken as a list of sessions");
  if (!PySequence_Check(value.ptr())) raise_argument_error("timeline", cannot_convert(value, "Sequence"));
  // Size and items go through the sequence protocol, so tuples, lists and custom sequences are all
  // accepted; a negative size or a null item means Python already set an error, which python_error
  // carries on.
  const Py_ssize_t size = PySequence_Size(value.ptr());
  if (size < 0) throw nb::python_error();
  std::vector<Session> out;
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PySequence_GetItem returns a new reference, so the handle steals it rather than adding
    // another.
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (!is_py_session(item)) raise_argument_error("timeline", cannot_convert(item, "Session"));
    // The wrapped Session is copied into the vector, so the new Log never shares state with the
    // Python Session objects it was given.
    out.push_back(py_session_value(item));
  }
  return out;
}

TrackerNames trackers_arg(nb::handle value) {
  // Only a non-dict is reported as an argument error; a non-str key or name inside the dict raises
  // a plain ValueError with an "Invalid trackers dict" text.
  if (!PyDict_Check(value.ptr())) raise_argument_error("trackers", cannot_convert(value, "PyDict"));
  TrackerNames names;
  PyObject* key = nullptr;
  PyObject* name = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next walks the dict in insertion order with borrowed references; pos is its cursor and
  // must start at zero.
  while (PyDict_Next(value.ptr(), &pos, &key, &name)) {
    // The key is checked before its value, so a dict like {1: 2} is refused for its key.
    for (PyObject* item : {key, name}) {
      if (!PyUnicode_Check(item)) {
        raise_exception(PyExc_ValueError, fmt::format("Invalid trackers dict: unexpected type: {}", cannot_convert(item, "PyString")));
      }
    }
    names.insert_or_assign(str_utf8(key), str_utf8(name));
  }
  return names;
}

// Keeps timeline order, each Session wrapped as a new Python object.
nb::list sessions_to_py(const std::vector<Session>& sessions) {
  nb::list out;
  for (const Session& s : sessions) out.append(session_into_pyobject(s));
  return out;
}

// The resulting dict's key order follows the unordered_map's iteration, so it carries no meaning.
nb::dict minutes_dict(const std::unordered_map<std::string, int64_t>& minutes) {
  nb::dict out;
  for (const auto& [key, value] : minutes) out[py_str(key)] = nb::int_(value);
  return out;
}

std::string repr(const Log& log) {
  return fmt::format("Log(date={}, timezone={}, timeline=[{} sessions])", format_date(log.date),
                     log.timezone.name(), log.timeline.size());
}

constexpr const char* kSummaryDoc =
    "Calculate summary statistics for this log\n\n"
    "Args:\n"
    "    now: the current datetime; an open session of the log's own day counts up to it\n\n"
    "Returns a dict with the keys total_minutes (int), by_title, by_tracker and\n"
    "by_tracker_source (dicts of minutes), mean_reflection_score (float or None) and\n"
    "has_concurrent_sessions (bool).";

}  // namespace

nb::object log_into_pyobject(Log log) { return nb::cast(PyLog{std::move(log)}); }

bool is_py_log(nb::handle value) { return nb::isinstance<PyLog>(value); }

const Log& py_log_value(nb::handle value) { return nb::cast<const PyLog&>(value).value; }

void register_log(nb::module_& models) {
  auto cls = bare_class<PyLog>("Log", "Log(date, timezone, timeline=...)\n--\n\n");

  cls.def(
      "__init__",
      [](PyLog* self, nb::handle date, nb::handle timezone, nb::handle timeline) {
        // The date's type is checked first and the timeline read before the timezone, so with
        // several bad arguments the date is reported first, then the timeline, then the zone.
        if (!is_date(date)) raise_argument_error("date", cannot_convert(date, "PyDate"));
        std::vector<Session> sessions = timeline_arg(timeline);
        const Date date_v = date_py_to_core(date);
        // The timezone goes through str(), so any object whose str() is a zone name, such as a
        // zoneinfo.ZoneInfo, works as well as a plain name.
        Zone zone = log_zone(str_utf8(nb::str(timezone)));
        // nanobind hands __init__ uninitialized storage, so the PyLog is built in place with
        // placement new rather than assigned.
        new (self) PyLog{Log{date_v, std::move(zone), std::move(sessions)}};
      },
      nb::arg("date").none(), nb::arg("timezone").none(), nb::arg("timeline").none() = nb::tuple(),
      nb::sig("def __init__(self, date, timezone, timeline=...)"));

  cls.def_prop_ro("date", [](const PyLog& l) { return date_core_to_py(l.value.date); });
  cls.def_prop_ro("timezone", [](const PyLog& l) { return zone_info(l.value.timezone.name()); });
  cls.def_prop_ro("timeline", [](const PyLog& l) { return sessions_to_py(l.value.timeline); });

  cls.def(
      "hash",
      [](const PyLog& l, nb::handle trackers) {
        // Serializes exactly as to_log_file does and hashes that text, so log.hash(t) equals
        // Log.calculate_hash(log.to_log_file(t)).
        return Log::calculate_hash(l.value.to_log_file(trackers_arg(trackers)));
      },
      nb::arg("trackers").none(), nb::sig("def hash(self, trackers)"));
  cls.def_static(
      "calculate_hash",
      [](nb::handle toml_content) { return Log::calculate_hash(text_arg(toml_content, "toml_content")); },
      nb::arg("toml_content").none(), nb::sig("def calculate_hash(toml_content)"));

  def_classmethod(
      cls, "from_dict",
      [](nb::handle, nb::handle data) {
        // The date is parsed before the zone is loaded; both are then needed by
        // timeline_from_dict, which reads each session's times against that day and zone.
        if (!PyDict_Check(data.ptr())) raise_argument_error("data", cannot_convert(data, "PyDict"));
        auto date = datetime_reader::parse_date(required_dict_text(data, "date"), "%Y-%m-%d");
        if (!date) raise_exception(PyExc_ValueError, date.error().message());
        const Zone zone = log_zone(required_dict_text(data, "timezone"));
        std::vector<Session> timeline = timeline_from_dict(data, *date, zone);
        return PyLog{Log{*date, zone, std::move(timeline)}};
      },
      nb::arg("cls"), nb::arg("data").none(), nb::sig("def from_dict(cls, data)"));

  cls.def(
      "active_sessions", [](const PyLog& l) { return sessions_to_py(l.value.active_sessions()); },
      nb::sig("def active_sessions(self)"));
  cls.def(
      "start_session",
      [](const PyLog& l, nb::handle session) {
        if (!is_py_session(session)) raise_argument_error("session", cannot_convert(session, "Session"));
        // Returns a new Log from the core's result; the receiver keeps its timeline.
        return PyLog{l.value.start_session(py_session_value(session))};
      },
      nb::arg("session").none(), nb::sig("def start_session(self, session)"));
  cls.def(
      "stop_session",
      [](const PyLog& l, nb::handle id_prefix, nb::handle stop_time) {
        // Both arguments are converted before the core is called, so a wrong type raises before
        // any lookup; a core failure is raised through raise_log_error.
        const std::string prefix = text_arg(id_prefix, "id_prefix");
        const ZonedInstant end = datetime_arg(stop_time, "stop_time");
        auto next = l.value.stop_session(prefix, end);
        if (!next) raise_log_error(next.error());
        return PyLog{std::move(*next)};
      },
      nb::arg("id_prefix").none(), nb::arg("stop_time").none(), nb::sig("def stop_session(self, id_prefix, stop_time)"));
  cls.def(
      "stop_all_active_sessions",
      [](const PyLog& l, nb::handle stop_time) {
        const ZonedInstant end = datetime_arg(stop_time, "stop_time");
        // If the core refuses, the whole call raises and no new Log is made.
        auto next = l.value.stop_all_active_sessions(end);
        if (!next) raise_log_error(next.error());
        return PyLog{std::move(*next)};
      },
      nb::arg("stop_time").none(), nb::sig("def stop_all_active_sessions(self, stop_time)"));
  cls.def(
      "has_concurrent_sessions", [](const PyLog& l) { return !l.value.session_overlap_indices().empty(); },
      nb::sig("def has_concurrent_sessions(self)"));
  cls.def(
      "is_closed",
      [](const PyLog& l) {
        // An empty timeline counts as closed; one active session anywhere makes the log open.
        for (const Session& s : l.value.timeline) {
          if (s.is_active()) return false;
        }
        return true;
      },
      nb::sig("def is_closed(self)"));
  cls.def(
      "total_recorded_time",
      [](const PyLog& l) {
        auto total = l.value.total_recorded_time();
        if (!total) {
          raise_exception(PyExc_ValueError, fmt::format("Failed to calculate total time: {}", total.error().message()));
        }
        // The core's duration comes back to Python as a timedelta.
        return timedelta_from(*total);
      },
      nb::sig("def total_recorded_time(self)"));
  cls.def(
      "to_log_file", [](const PyLog& l, nb::handle trackers) { return l.value.to_log_file(trackers_arg(trackers)); },
      nb::arg("trackers").none(), nb::sig("def to_log_file(self, trackers)"));
  cls.def(
      "summary",
      [](const PyLog& l, nb::handle now) {
        // now is passed through so an open session of the log's own day counts up to that instant.
        const LogSummary s = l.value.summary(datetime_arg(now, "now"));
        nb::dict out;
        out["total_minutes"] = nb::int_(s.total_minutes);
        out["by_title"] = minutes_dict(s.by_title);
        out["by_tracker"] = minutes_dict(s.by_tracker);
        out["by_tracker_source"] = minutes_dict(s.by_tracker_source);
        // None when the core has no mean to give, rather than a float such as 0.0.
        out["mean_reflection_score"] =
            s.mean_reflection_score ? nb::object(nb::float_(*s.mean_reflection_score)) : nb::none();
        out["has_concurrent_sessions"] = nb::bool_(s.has_concurrent_sessions);
        return out;
      },
      nb::arg("now").none(), nb::sig("def summary(self, now)"), kSummaryDoc);

  cls.def("__repr__", [](const PyLog& l) { return repr(l.value); });
  // str() and repr() give the same text.
  cls.def("__str__", [](const PyLog& l) { return repr(l.value); });

  clear_property_docs(cls);
  publish_class(models, "Log", cls);
}

}  // namespace lumo::py
