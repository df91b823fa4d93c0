/*
 * Exposes the core Session value to Python as a read-only class, and converts between it and
 * Python dictionaries. Python arguments are type-checked, converted to core values and wrapped in
 * PySession. Properties and the with_* methods build fresh Python objects or new PySession copies
 * and never change the held value. Dictionaries reach the core through read_field_dict, which is
 * strict for the public from_dict_with_tz and lenient for session_from_dict_internal and
 * timeline_from_dict, which timesheet reading uses. as_dict and __getstate__ share one dictionary
 * builder and differ only in how start and end are rendered.
 */
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/registry.hpp"
#include "boundary/text_forms.hpp"
#include "models/models.hpp"
#include "models/py_session.hpp"

namespace lumo::py {

namespace {

// Shorthand for a TypeError carrying the given message; it is used for a wrong key type, a wrong
// list item type and a wrong dictionary type.
[[noreturn]] void raise_type(const std::string& message) { raise_exception(PyExc_TypeError, message); }

// The field map of a session dictionary. `strict` refuses values of other types (the
// public from_dict_with_tz); otherwise they are skipped.
Session::FieldDict read_field_dict(nb::handle dict, bool strict) {
  Session::FieldDict fields;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed key and value pointers and walks the dict in insertion order,
  // without copying it.
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    // A non-str key aborts the whole read with TypeError even in lenient mode, because strictness
    // only governs value types.
    if (!PyUnicode_Check(key)) raise_type(cannot_convert(key, "PyString"));
    std::string name = str_utf8(key);
    if (PyUnicode_Check(value)) {
      fields.insert_or_assign(name, str_utf8(value));
    } else if (PyList_Check(value)) {
      std::vector<std::string> items;
      const Py_ssize_t size = PyList_GET_SIZE(value);
      for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GET_ITEM(value, i);
        if (!PyUnicode_Check(item)) raise_type(cannot_convert(item, "PyString"));
        items.push_back(str_utf8(item));
      }
      fields.insert_or_assign(name, std::move(items));
    } else if (PyLong_Check(value)) {
      const long long v = PyLong_AsLongLong(value);
      // There are two ways to overflow. A value beyond long long, such as 2**70, makes
      // PyLong_AsLongLong raise OverflowError itself, and that error is rethrown here. A value
      // that fits long long but not int32, such as 2**40, is caught by the range check below.
      if (v == -1 && PyErr_Occurred()) throw nb::python_error();
      if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit integer");
        throw nb::python_error();
      }
      fields.insert_or_assign(name, static_cast<int32_t>(v));
    } else if (strict) {
      raise_exception(PyExc_ValueError, fmt::format("Unsupported type for key '{}'", name));
    }
  }
  return fields;
}

// The core interprets the fields against the given date and zone. A core failure becomes
// ValueError carrying the core's message; otherwise the built session is moved out.
Session from_fields(Session::FieldDict fields, const Date& date, const Zone& zone) {
  auto session = Session::from_dict_with_tz(std::move(fields), date, zone);
  if (!session) raise_exception(PyExc_ValueError, session.error());
  return std::move(*session);
}

// The dictionary form; `instant` renders start and end (datetime or RFC 3339 text).
template <class InstantForm>
nb::dict dict_form(const Session& s, InstantForm instant) {
  // Only set fields appear: unset optionals and an empty trackers list are left out, while start
  // is always written. For example, an open session with only a title gives the keys title and
  // start.
  nb::dict d;
  if (s.title) d["title"] = py_opt_str(s.title);
  if (s.role) d["role"] = py_opt_str(s.role);
  if (s.impact) d["impact"] = py_opt_str(s.impact);
  if (s.mode) d["mode"] = py_opt_str(s.mode);
  if (s.subject) d["subject"] = py_opt_str(s.subject);
  if (!s.trackers.empty()) d["trackers"] = py_str_list(s.trackers);
  // The instant renderer is applied to start and end only; every other field has a fixed Python
  // form.
  d["start"] = instant(s.start);
  if (s.end) d["end"] = instant(*s.end);
  if (s.note) d["note"] = py_opt_str(s.note);
  if (s.reflection_score) d["reflection_score"] = nb::int_(*s.reflection_score);
  if (s.reflection) d["reflection"] = py_opt_str(s.reflection);
  return d;
}

// Only five fields are shown. Texts go through optional_quoted, start is shown in local time with
// its zone abbreviation, and end appears as Some(...) or None, so an open session shows end=None.
std::string repr(const Session& s) {
  return fmt::format("Session(title={}, role={}, start={}, end={}, note={})", optional_quoted(s.title),
                     optional_quoted(s.role), local_with_abbreviation(s.start),
                     s.end ? fmt::format("Some({})", local_with_abbreviation(*s.end)) : std::string("None"),
                     optional_quoted(s.note));
}

// This checks only the type and names the argument in the error, such as 'start'. Conversion
// happens later, once every argument has passed its check.
void check_datetime_type(nb::handle value, const char* name) {
  if (!is_datetime(value)) raise_argument_error(name, cannot_convert(value, "datetime"));
}

// The part before the "\n--\n\n" line is the signature that Python exposes as __text_signature__;
// the rest is the docstring.
constexpr const char* kClassDoc =
    "Session(start, title=None, role=None, impact=None, mode=None, subject=None, trackers=..., end=None, "
    "note=None)\n--\n\nThe Python-visible Session class";

constexpr const char* kElapsedDoc =
    "Get elapsed time for an open session\n\nFor open sessions, returns time elapsed since start.\n"
    "Raises ValueError if session is already closed (use duration property instead).";

}  // namespace

// Wraps a core Session, taken by value, in a new Python Session object. timeline_to_py uses it to
// build timesheet timelines.
nb::object session_into_pyobject(Session session) { return nb::cast(PySession{std::move(session)}); }

bool is_py_session(nb::handle value) { return nb::isinstance<PySession>(value); }

// Precondition: value is a Python Session, so check it with is_py_session first. The returned
// reference is valid only while that Python object lives.
const Session& py_session_value(nb::handle value) { return nb::cast<const PySession&>(value).value; }

// Always reads leniently, so value types it does not support are dropped rather than reported.
Session session_from_dict_internal(nb::handle dict, const Date& date, const Zone& zone) {
  return from_fields(read_field_dict(dict, /*strict=*/false), date, zone);
}

std::vector<Session> timeline_from_dict(nb::handle dict, const Date& date, const Zone& zone) {
  std::vector<Session> timeline;
  const nb::handle items = dict_item(dict, "timeline");
  // A missing 'timeline' key, or a value that is not a list, yields an empty timeline rather than
  // an error.
  if (!items.is_valid() || !PyList_Check(items.ptr())) return timeline;
  // Iterate over a reference of our own: session reading runs Python code.
  const nb::object list = nb::borrow(items);
  for (nb::handle item : list) {
    // Each element must be a dict. The first non-dict aborts the whole read with TypeError, and
    // sessions already read are discarded.
    if (!PyDict_Check(item.ptr())) raise_type(cannot_convert(item, "PyDict"));
    // Every session is read against the timesheet's date and zone.
    timeline.push_back(session_from_dict_internal(item, date, zone));
  }
  return timeline;
}

void register_session(nb::module_& models) {
  auto cls = bare_class<PySession>("Session", kClassDoc);

  // nanobind passes uninitialised storage as self, so PySession is built into it with placement
  // new only after every check and conversion has succeeded. Every argument is declared .none() so
  // that None reaches the lambda and the checks below word the error themselves. trackers defaults
  // to an empty tuple.
  cls.def(
      "__init__",
      [](PySession* self, nb::handle start, nb::handle title, nb::handle role, nb::handle impact, nb::handle mode,
         nb::handle subject, nb::handle trackers, nb::handle end, nb::handle note) {
        // Every type is checked, in signature order, before any value is converted.
        check_datetime_type(start, "start");
        OptText title_v = opt_text_arg(title, "title");
        OptText role_v = opt_text_arg(role, "role");
        OptText impact_v = opt_text_arg(impact, "impact");
        OptText mode_v = opt_text_arg(mode, "mode");
        OptText subject_v = opt_text_arg(subject, "subject");
        std::vector<std::string> trackers_v = text_list_arg(trackers, "trackers");
        // end is optional: None skips both the check and the later conversion, leaving end_v
        // empty, which makes an open session.
        if (!end.is_none()) check_datetime_type(end, "end");
        OptText note_v = opt_text_arg(note, "note");

        // Conversions start only here, after every argument's type has passed.
        ZonedInstant start_v = datetime_py_to_core(start);
        std::optional<ZonedInstant> end_v;
        if (!end.is_none()) end_v = datetime_py_to_core(end);
        new (self) PySession{Session::create(std::move(title_v), std::move(role_v), std::move(impact_v),
                                             std::move(mode_v), std::move(subject_v), std::move(trackers_v),
                                             std::move(start_v), std::move(end_v), std::move(note_v))};
      },
      nb::arg("start").none(), nb::arg("title").none() = nb::none(), nb::arg("role").none() = nb::none(),
      nb::arg("impact").none() = nb::none(), nb::arg("mode").none() = nb::none(),
      nb::arg("subject").none() = nb::none(), nb::arg("trackers").none() = nb::tuple(),
      nb::arg("end").none() = nb::none(), nb::arg("note").none() = nb::none(),
      nb::sig("def __init__(self, start, title=None, role=None, impact=None, mode=None, subject=None, "
              "trackers=..., end=None, note=None)"));

  // Computed by the core's effective_id on each access.
  cls.def_prop_ro("id", [](const PySession& s) { return s.value.effective_id(); }, "");
  cls.def_prop_ro("title", [](const PySession& s) { return py_opt_str(s.value.title); }, "");
  cls.def_prop_ro("role", [](const PySession& s) { return py_opt_str(s.value.role); }, "");
  cls.def_prop_ro("impact", [](const PySession& s) { return py_opt_str(s.value.impact); }, "");
  cls.def_prop_ro("mode", [](const PySession& s) { return py_opt_str(s.value.mode); }, "");
  cls.def_prop_ro("subject", [](const PySession& s) { return py_opt_str(s.value.subject); }, "");
  cls.def_prop_ro("trackers", [](const PySession& s) { return py_str_list(s.value.trackers); }, "");
  // Each access builds a new datetime from the core instant. start is always set, so this never
  // returns None.
  cls.def_prop_ro("start", [](const PySession& s) { return datetime_core_to_py(s.value.start); }, "");
  cls.def_prop_ro(
      "end",
      [](const PySession& s) -> nb::object {
        // An open session has no end, so the property returns None.
        if (!s.value.end) return nb::none();
        return datetime_core_to_py(*s.value.end);
      },
      "");
  cls.def_prop_ro("note", [](const PySession& s) { return py_opt_str(s.value.note); }, "");
  cls.def_prop_ro(
      "reflection_score",
      [](const PySession& s) -> nb::object {
        if (!s.value.reflection_score) return nb::none();
        return nb::int_(*s.value.reflection_score);
      },
      "");
  cls.def_prop_ro("reflection", [](const PySession& s) { return py_opt_str(s.value.reflection); }, "");
  cls.def_prop_ro(
      "duration",
      [](const PySession& s) {
        // A duration exists only for a closed session whose end is not earlier than its start.
        // Equal times give a zero timedelta.
        if (!s.value.end) throw nb::value_error("Cannot compute duration: session has no end time");
        // The comparison uses time() on both sides, so the sessions' zones play no part in it.
        if (s.value.end->time() < s.value.start.time()) {
          throw nb::value_error("Cannot compute duration: end time is before start time");
        }
        // For example, a start at 09:00 and an end at 10:30 in the same zone give
        // timedelta(hours=1, minutes=30).
        return timedelta_from(s.value.end->time() - s.value.start.time());
      },
      "");

  cls.def(
      "elapsed",
      [](const PySession& s, nb::handle now) {
        // The type of now is checked before the closed-session test. On a closed session, a wrong
        // now therefore reports the argument error, not ValueError.
        check_datetime_type(now, "now");
        if (s.value.end) throw nb::value_error("elapsed() called on closed session - use duration property instead");
        const ZonedInstant now_v = datetime_py_to_core(now);
        // Nothing checks that now is after start, so a now before start gives a negative
        // timedelta.
        return timedelta_from(now_v.time() - s.value.start.time());
      },
      nb::arg("now").none(), nb::sig("def elapsed(self, now)"), kElapsedDoc);

  cls.def(
      "with_end",
      [](const PySession& s, nb::handle end) {
        // Works on a copy, so the original Python object keeps its value and a new Session is
        // returned.
        Session copy = s.value;
        // Replaces any existing end, so this also moves the end of an already closed session.
        copy.end = datetime_arg(end, "end");
        return PySession{std::move(copy)};
      },
      nb::arg("end").none(), nb::sig("def with_end(self, end)"));

  cls.def(
      "with_reflection",
      [](const PySession& s, nb::handle score, nb::handle reflection) {
        // Both arguments are converted before the copy is made, so a bad score or text raises
        // without building anything.
        std::optional<int32_t> score_v = opt_int32_arg(score, "score");
        OptText reflection_v = opt_text_arg(reflection, "reflection");
        Session copy = s.value;
        // Both fields are overwritten with the converted values, so earlier reflection data is
        // never kept.
        copy.reflection_score = score_v;
        copy.reflection = std::move(reflection_v);
        return PySession{std::move(copy)};
      },
      nb::arg("score").none(), nb::arg("reflection").none(), nb::sig("def with_reflection(self, score, reflection)"));

  cls.def(
      "as_dict", [](const PySession& s) { return dict_form(s.value, datetime_core_to_py); },
      nb::sig("def as_dict(self)"));
  cls.def(
      "__getstate__",
      [](const PySession& s) {
        // Uses the same keys as as_dict, but start and end become RFC 3339 strings, so the state
        // holds only str, int and list values.
        return dict_form(s.value, [](const ZonedInstant& i) { return py_str(rfc3339(i)); });
      },
      nb::sig("def __getstate__(self)"));

  def_classmethod(
      cls, "from_dict_with_tz",
      [](nb::handle, nb::handle dict, nb::handle date, nb::handle tz) {
        // The dict type is checked first. Fields are then read strictly, so an unsupported value
        // raises ValueError before date or tz is looked at.
        if (!PyDict_Check(dict.ptr())) raise_type(cannot_convert(dict, "PyDict"));
        Session::FieldDict fields = read_field_dict(dict, /*strict=*/true);
        const Date date_v = date_py_to_core(date);
        // The whole text is the name: a NUL inside must not cut it short.
        auto zone = Zone::load(str_utf8(nb::str(tz)));
        // A zone that fails to load becomes ValueError carrying the loader's message.
        if (!zone) raise_exception(PyExc_ValueError, zone.error().message());
        return PySession{from_fields(std::move(fields), date_v, *zone)};
      },
      nb::arg("cls"), nb::arg("dict").none(), nb::arg("date").none(), nb::arg("tz").none(),
      nb::sig("def from_dict_with_tz(cls, dict, date, tz)"));

  cls.def(
      "__eq__",
      [](const PySession& s, nb::handle other) -> nb::object {
        // Returning NotImplemented lets Python try the other operand and then fall back to
        // identity, so Session == non-Session is False rather than an error.
        if (!is_py_session(other)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(s.value.eq(py_session_value(other)));
      },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [](const PySession& s, nb::handle other) -> nb::object {
        if (!is_py_session(other)) return nb::borrow(Py_NotImplemented);
        return nb::bool_(!s.value.eq(py_session_value(other)));
      },
      nb::arg("other").none());
  // With __eq__ defined, setting __hash__ to None makes Session unhashable, so it cannot be used
  // as a dict key or put in a set.
  cls.attr("__hash__") = nb::none();

  cls.def("__repr__", [](const PySession& s) { return repr(s.value); });
  // str() and repr() give the same text.
  cls.def("__str__", [](const PySession& s) { return repr(s.value); });

  clear_property_docs(cls);
  publish_class(models, "Session", cls);
}

}  // namespace lumo::py
