// lumo_core.models.TimesheetMeta, Timesheet and SubmittableTimesheet.
//
// Value objects: no setters; every property builds new Python objects from the held
// value, and every changing operation returns a new object. A timesheet read back from
// storage holds its instants in "UTC", which is how Python sees them; the core value
// keeps the offset each instant was written with, so a timesheet handed back (to sign,
// write or submit it) still rebuilds the text its signatures cover.

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/formats/json.hpp"
#include "lumo/time/datetime_reader.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/registry.hpp"
#include "models/models.hpp"
#include "models/py_session.hpp"
#include "models/py_timesheet.hpp"

namespace lumo::py {

namespace {

// Shorthand for a TypeError carrying the given message.
[[noreturn]] void raise_type(const std::string& message) { raise_exception(PyExc_TypeError, message); }

// ---- reading Python values ---------------------------------------------------------------

// How a wrong type is reported: as an argument ("argument 'actor': ...") or, inside a
// dictionary, by the conversion's text alone.
struct Where {
  // Null means the value came from inside a dictionary. Set, it names the keyword argument being
  // read.
  const char* argument = nullptr;
  // Both branches throw: an argument error when a name is set, a plain TypeError otherwise.
  [[noreturn]] void refuse(nb::handle value, std::string_view target) const {
    if (argument) raise_argument_error(argument, cannot_convert(value, target));
    raise_type(cannot_convert(value, target));
  }
};

std::string text_of(nb::handle value, Where where) {
  // Only str and its subclasses pass; numbers and bytes are refused, not converted.
  if (!PyUnicode_Check(value.ptr())) where.refuse(value, "PyString");
  return str_utf8(value);
}

// A dict (or subclass) of str to str.
std::map<std::string, std::string> text_map_of(nb::handle value, Where where) {
  // A non-dict is refused before anything is iterated.
  if (!PyDict_Check(value.ptr())) where.refuse(value, "PyDict");
  std::map<std::string, std::string> out;
  // Iterate over a reference of our own: reading a str subclass may run Python code.
  nb::dict dict = nb::borrow<nb::dict>(value);
  for (auto [key, item] : dict) {
    std::string k = text_of(key, where);
    // The result is a std::map, so keys come back sorted by byte value rather than in the dict's
    // order: {'b': 'x', 'a': 'y'} reads as a, then b.
    out.insert_or_assign(std::move(k), text_of(item, where));
  }
  return out;
}

TimesheetSignatures signatures_of(nb::handle value, Where where) {
  // Inner maps are read with the same Where, so a bad inner key or value is reported against the
  // 'signatures' argument as well.
  if (!PyDict_Check(value.ptr())) where.refuse(value, "PyDict");
  TimesheetSignatures out;
  nb::dict dict = nb::borrow<nb::dict>(value);
  for (auto [key, item] : dict) {
    std::string k = text_of(key, where);
    out.insert_or_assign(std::move(k), text_map_of(item, where));
  }
  return out;
}

// A sequence (never a str) of Session objects, each copied.
std::vector<Session> sessions_of(nb::handle value) {
  // Items must be Python Session objects. Each one is copied out of its wrapper into the vector.
  return sequence_arg<Session>(value, "timeline", "sessions", "Session", is_py_session,
                               [](nb::handle item) { return py_session_value(item); });
}

// str(value), looked up as an IANA zone name.
Zone zone_of_text(const std::string& name) {
  auto zone = Zone::load(name);
  // An unknown name becomes ValueError quoting the name exactly as given.
  if (!zone) raise_exception(PyExc_ValueError, fmt::format("Invalid timezone: {}", name));
  return *zone;
}

Zone zone_of(nb::handle value) {
  // Calls the object's own __str__ and requires the result to be a str. Both a plain str and a
  // zoneinfo.ZoneInfo, whose str is its key, yield a zone name.
  nb::object text = value.attr("__str__")();
  if (!PyUnicode_Check(text.ptr())) raise_type(cannot_convert(text, "PyString"));
  return zone_of_text(str_utf8(text));
}

bool is_py_meta(nb::handle value) { return nb::isinstance<PyTimesheetMeta>(value); }

// The metadata of a Python dict: every value must be a str (checked for all items before
// any key is read), then the core reads what it can.
TimesheetMeta meta_from_dict(nb::handle value) {
  // Precondition: value is a dict, and both callers check this. Items are checked in dict order. A
  // non-str key raises TypeError; a non-str value raises ValueError naming its key. Only after
  // that does the core validate the fields.
  Session::FieldDict fields;
  nb::dict dict = nb::borrow<nb::dict>(value);
  for (auto [key, item] : dict) {
    if (!PyUnicode_Check(key.ptr())) raise_type(cannot_convert(key, "PyString"));
    std::string name = str_utf8(key);
    if (!PyUnicode_Check(item.ptr())) {
      raise_exception(PyExc_ValueError, fmt::format("Unsupported type for key '{}'", name));
    }
    fields.insert_or_assign(std::move(name), str_utf8(item));
  }
  // Core validation failures are raised as Record-family errors.
  return unwrap(TimesheetMeta::from_dict(std::move(fields)), ErrorFamily::Record);
}

// ---- building Python values --------------------------------------------------------------

nb::dict signatures_to_py(const TimesheetSignatures& signatures) {
  nb::dict out;
  // Each identity maps to a new dict of its entries.
  for (const auto& [identity, entries] : signatures) out[py_str(identity)] = py_str_map(entries);
  return out;
}

nb::list timeline_to_py(const std::vector<Session>& timeline) {
  nb::list out;
  // Each session is copied into its own new Python Session, so the returned list shares nothing
  // with the timesheet.
  for (const Session& session : timeline) out.append(session_into_pyobject(session));
  return out;
}

nb::object meta_submitted_at(const TimesheetMeta& meta) {
  // Returns None when submitted_at is absent, otherwise a new datetime.
  return meta.submitted_at ? datetime_core_to_py(*meta.submitted_at) : nb::none();
}

nb::object meta_status(const TimesheetMeta& meta) {
  // Returns None when there is no status, otherwise the status's text form.
  return meta.submission_status ? py_str(submission_status_text(*meta.submission_status)) : nb::none();
}

// The properties a Timesheet and a SubmittableTimesheet share.
template <class Holder>
void def_timesheet_properties(nb::class_<Holder>& cls) {
  // Every access builds fresh Python objects, so t.timeline is t.timeline is False, and changing a
  // returned list or dict leaves the timesheet unchanged.
  cls.def_prop_ro("actor", [](const Holder& t) { return py_str_map(t.value.actor); });
  cls.def_prop_ro("date", [](const Holder& t) { return date_core_to_py(t.value.date); });
  cls.def_prop_ro("compiled", [](const Holder& t) { return datetime_core_to_py(t.value.compiled); });
  // The zone is handed back as a zone_info built from the stored zone's name.
  cls.def_prop_ro("timezone", [](const Holder& t) { return zone_info(t.value.timezone.name()); });
  cls.def_prop_ro("timeline", [](const Holder& t) { return timeline_to_py(t.value.timeline); });
  cls.def_prop_ro("signatures", [](const Holder& t) { return signatures_to_py(t.value.signatures); });
}

// ---- the Timesheet constructor -----------------------------------------------------------

constexpr const char* TIMESHEET_PARAMETERS[] = {"actor", "date", "compiled", "timezone", "timeline", "signatures",
                                                "meta"};
// The subset of TIMESHEET_PARAMETERS that has no default, in the order missing names are reported.
constexpr const char* TIMESHEET_REQUIRED[] = {"date", "compiled", "timezone", "meta"};

// Binds the keyword-only arguments as Python would, with Python's wording.
std::map<std::string, nb::handle> bind_keywords(const nb::args& args, const nb::kwargs& kwargs) {
  // Mirrors Python's wording: one positional argument gives "takes 0 positional arguments but 1
  // was given", and two give "but 2 were given".
  if (args.size() != 0) {
    raise_type(fmt::format("Timesheet() takes 0 positional arguments but {} {} given", args.size(),
                           args.size() == 1 ? "was" : "were"));
  }
  std::map<std::string, nb::handle> bound;
  // Keywords are checked in the order given. The first unknown name raises before missing ones are
  // looked for.
  for (auto [key, value] : kwargs) {
    const std::string name = str_utf8(key);
    if (std::find_if(std::begin(TIMESHEET_PARAMETERS), std::end(TIMESHEET_PARAMETERS),
                     [&](const char* p) { return name == p; }) == std::end(TIMESHEET_PARAMETERS)) {
      raise_type(fmt::format("Timesheet() got an unexpected keyword argument '{}'", name));
    }
    bound.emplace(name, value);
  }
  std::vector<std::string> missing;
  for (const char* name : TIMESHEET_REQUIRED) {
    if (!bound.contains(name)) missing.push_back(fmt::format("'{}'", name));
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Joins the names as Python does: one name alone, two with " and ", three or more with
      // commas and ", and" before the last. For example, missing date, compiled and meta gives
      // 'date', 'compiled', and 'meta'.
      if (i > 0) list += i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += missing[i];
    }
    // For example, with only timezone missing the message reads "missing 1 required keyword-only
    // argument: 'timezone'".
    raise_type(fmt::format("Timesheet() missing {} required keyword-only argument{}: {}", missing.size(),
                           missing.size() == 1 ? "" : "s", list));
  }
  return bound;
}

Timesheet timesheet_from_arguments(const nb::args& args, const nb::kwargs& kwargs) {
  const auto bound = bind_keywords(args, kwargs);
  // An absent argument comes back as an invalid handle, tested with is_valid(). Required ones are
  // always present once bind_keywords has returned.
  auto given = [&](const char* name) -> nb::handle {
    auto it = bound.find(name);
    return it == bound.end() ? nb::handle() : it->second;
  };
  // Every type first, in parameter order; then the conversions.
  TimesheetActor actor;
  // An omitted actor and an explicit None both leave actor empty.
  if (nb::handle a = given("actor"); a.is_valid() && !a.is_none()) actor = text_map_of(a, Where{"actor"});
  const nb::handle date = given("date");
  if (!is_date(date)) raise_argument_error("date", cannot_convert(date, "PyDate"));
  const nb::handle compiled = given("compiled");
  if (!is_datetime(compiled)) raise_argument_error("compiled", cannot_convert(compiled, "PyDateTime"));
  // timezone is not type-checked here. zone_of checks it after date and compiled are converted, so
  // its errors come after every other argument's type errors.
  const nb::handle timezone = given("timezone");
  std::vector<Session> timeline;
  // An omitted timeline or None gives an empty timeline, and likewise signatures below.
  if (nb::handle t = given("timeline"); t.is_valid() && !t.is_none()) timeline = sessions_of(t);
  TimesheetSignatures signatures;
  if (nb::handle s = given("signatures"); s.is_valid() && !s.is_none()) {
    signatures = signatures_of(s, Where{"signatures"});
  }
  const nb::handle meta = given("meta");
  // meta must be a TimesheetMeta object; its core value is copied into the new timesheet.
  if (!is_py_meta(meta)) raise_argument_error("meta", cannot_convert(meta, "TimesheetMeta"));

  // Conversions begin only after every type check above has passed.
  const Date date_v = date_py_to_core(date);
  ZonedInstant compiled_v = datetime_py_to_core(compiled);
  Zone zone = zone_of(timezone);
  return Timesheet::create(std::move(actor), date_v, std::move(compiled_v), std::move(zone), std::move(timeline),
                           std::move(signatures), nb::cast<const PyTimesheetMeta&>(meta).value);
}

// ---- Timesheet.from_dict -----------------------------------------------------------------

Timesheet timesheet_from_dict(nb::handle dict) {
  // Keep the dict alive while Python code (str subclasses, dict views) may run.
  nb::object held = nb::borrow(dict);
  TimesheetActor actor;
  // An absent actor is empty, but a present None is refused as not being a dict, unlike in the
  // constructor.
  if (nb::handle a = dict_item(dict, "actor"); a.is_valid()) actor = text_map_of(a, Where{});

  const std::string date_text = required_dict_text(dict, "date");
  // The date must match the %Y-%m-%d pattern; a parse failure becomes ValueError carrying the
  // parser's message.
  auto date = datetime_reader::parse_date(date_text, "%Y-%m-%d");
  if (!date) raise_exception(PyExc_ValueError, fmt::format("Invalid date format: {}", date.error().message()));

  const std::string compiled_text = required_dict_text(dict, "compiled");
  // compiled must be RFC 3339 text; a parse failure becomes ValueError.
  auto compiled = parse_rfc3339(compiled_text);
  if (!compiled) {
    raise_exception(PyExc_ValueError, fmt::format("Invalid compiled datetime: {}", compiled.error().message()));
  }

  // The timezone text is looked up directly, without the __str__ call the constructor makes.
  const Zone zone = zone_of_text(required_dict_text(dict, "timezone"));

  // Sessions are read after date and zone because both are used to interpret them. A missing or
  // non-list timeline gives no sessions.
  std::vector<Session> timeline = timeline_from_dict(dict, *date, zone);

  TimesheetSignatures signatures;
  // Signatures are optional. When present, they are read with the same checks as the
  // constructor's, reported as plain TypeErrors.
  if (nb::handle s = dict_item(dict, "signatures"); s.is_valid()) signatures = signatures_of(s, Where{});

  nb::handle meta = dict_item(dict, "meta");
  // meta is checked last, so errors in the earlier keys are reported first. A missing meta raises
  // ValueError; a non-dict meta raises TypeError.
  if (!meta.is_valid()) raise_exception(PyExc_ValueError, "Missing 'meta' field");
  if (!PyDict_Check(meta.ptr())) raise_type(cannot_convert(meta, "PyDict"));
  TimesheetMeta meta_v = meta_from_dict(meta);

  // A dictionary describes a new timesheet: its time is held in UTC like any read time,
  // and no written offset is carried over.
  return Timesheet::create(std::move(actor), *date, compiled->with_written_offset(std::nullopt), zone,
                           std::move(timeline), std::move(signatures), std::move(meta_v));
}

constexpr const char* kTimesheetDoc =
    "Timesheet(*, actor=None, date, compiled, timezone, timeline=None, signatures=None, meta)\n--\n\n"
    "The Python-visible Timesheet class";
constexpr const char* kMetaDoc =
    "TimesheetMeta(audience_id, log_hash=..., submitted_at=None)\n--\n\nThe Python-visible TimesheetMeta class";

// The default of log_hash that tells "not given" from any value a caller can pass.
nb::handle not_given() {
  // A fresh plain object, created on the first call and kept for the life of the process. Because
  // log_hash is compared with it by identity, None counts as a passed value. The first call
  // happens at registration, when it becomes the default.
  static PyObject* sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  // If creating the object failed, the pending Python error is raised.
  if (!sentinel) throw nb::python_error();
  return sentinel;
}

void register_meta(nb::module_& models) {
  auto cls = bare_class<PyTimesheetMeta>("TimesheetMeta", kMetaDoc);
  cls.def(
      "__init__",
      [](PyTimesheetMeta* self, nb::handle audience_id, nb::handle log_hash, nb::handle submitted_at) {
        TimesheetMeta meta;
        // audience_id is required and must be a str.
        meta.audience_id = text_arg(audience_id, "audience_id", "PyString");
        // Left out, the log hash is the empty text (present), never None.
        meta.log_hash =
            log_hash.ptr() == not_given().ptr() ? std::string() : text_arg(log_hash, "log_hash", "PyString");
        // submitted_at may be None, which leaves it absent.
        meta.submitted_at = opt_datetime_arg(submitted_at, "submitted_at", "PyDateTime");
        new (self) PyTimesheetMeta{std::move(meta)};
      },
      nb::arg("audience_id").none(), nb::arg("log_hash").none() = not_given(),
      nb::arg("submitted_at").none() = nb::none(),
      nb::sig("def __init__(self, audience_id, log_hash=..., submitted_at=None)"));

  cls.def_prop_ro("audience_id", [](const PyTimesheetMeta& m) { return py_str(m.value.audience_id); });
  cls.def_prop_ro("submitted_at", [](const PyTimesheetMeta& m) { return meta_submitted_at(m.value); });
  cls.def_prop_ro("log_hash", [](const PyTimesheetMeta& m) { return py_opt_str(m.value.log_hash); });
  cls.def_prop_ro("submission_status", [](const PyTimesheetMeta& m) { return meta_status(m.value); });
  cls.def_prop_ro("submission_error", [](const PyTimesheetMeta& m) { return py_opt_str(m.value.submission_error); });

  def_classmethod(
      cls, "from_dict",
      [](nb::handle, nb::handle dict) {
        // Checked here because meta_from_dict reads the handle as a dict without checking it.
        if (!PyDict_Check(dict.ptr())) raise_argument_error("dict", cannot_convert(dict, "PyDict"));
        return PyTimesheetMeta{meta_from_dict(dict)};
      },
      nb::arg("cls"), nb::arg("dict").none(), nb::sig("def from_dict(cls, dict)"));

  cls.def(
      "as_dict",
      [](const PyTimesheetMeta& m) {
        // audience_id is always written; the other keys appear only when set. A meta built with
        // log_hash left out still emits log_hash '' because that value is present.
        const TimesheetMeta& meta = m.value;
        nb::dict out;
        out["audience_id"] = py_str(meta.audience_id);
        if (meta.submitted_at) out["submitted_at"] = meta_submitted_at(meta);
        if (meta.log_hash) out["log_hash"] = py_str(*meta.log_hash);
        if (meta.submission_status) out["submission_status"] = meta_status(meta);
        if (meta.submission_error) out["submission_error"] = py_str(*meta.submission_error);
        return out;
      },
      nb::sig("def as_dict(self)"));

  clear_property_docs(cls);
  publish_class(models, "TimesheetMeta", cls);
}

void register_timesheet_class(nb::module_& models) {
  auto cls = bare_class<PyTimesheet>("Timesheet", kTimesheetDoc);
  cls.def(
      "__init__",
      [](PyTimesheet* self, nb::args args, nb::kwargs kwargs) {
        new (self) PyTimesheet{timesheet_from_arguments(args, kwargs)};
      },
      nb::sig("def __init__(self, *, actor=None, date, compiled, timezone, timeline=None, signatures=None, meta)"));

  def_timesheet_properties(cls);
  // Returns a new TimesheetMeta holding a copy of this timesheet's meta on each access.
  cls.def_prop_ro("meta", [](const PyTimesheet& t) { return PyTimesheetMeta{t.value.meta}; });

  cls.def(
      "sign",
      [](const PyTimesheet& t, nb::handle id, nb::handle signing_key) {
        const std::string id_v = text_arg(id, "id", "PyString");
        // Only bytes and its subclasses pass; bytearray and memoryview are refused.
        if (!PyBytes_Check(signing_key.ptr())) raise_argument_error("signing_key", cannot_convert(signing_key, "PyBytes"));
        // The key view points into the bytes object's buffer, which the caller's argument keeps
        // alive for the length of this call.
        const std::string_view key(PyBytes_AS_STRING(signing_key.ptr()),
                                   static_cast<std::size_t>(PyBytes_GET_SIZE(signing_key.ptr())));
        // Signing yields a new timesheet and leaves this one unchanged. A core failure is raised
        // as a Record-family error.
        return PyTimesheet{unwrap(t.value.sign(id_v, key), ErrorFamily::Record)};
      },
      nb::arg("id").none(), nb::arg("signing_key").none(), nb::sig("def sign(self, id, signing_key)"));

  cls.def(
      "update_meta",
      [](const PyTimesheet& t, nb::handle audience_id, nb::handle submitted_at) {
        std::string audience = text_arg(audience_id, "audience_id", "PyString");
        std::optional<ZonedInstant> at = opt_datetime_arg(submitted_at, "submitted_at", "PyDateTime");
        // Returns a new timesheet with the updated meta; the original keeps its meta.
        return PyTimesheet{t.value.update_meta(std::move(audience), std::move(at))};
      },
      nb::arg("audience_id").none(), nb::arg("submitted_at").none() = nb::none(),
      nb::sig("def update_meta(self, audience_id, submitted_at=None)"));

  // The result exposes the shared read-only properties plus canonical_form.
  cls.def(
      "submittable_timesheet",
      [](const PyTimesheet& t) { return PySubmittableTimesheet{t.value.submittable_timesheet()}; },
      nb::sig("def submittable_timesheet(self)"));

  def_classmethod(
      cls, "from_dict",
      [](nb::handle, nb::handle dict) {
        // The dict type is checked here; the keys are checked inside timesheet_from_dict.
        if (!PyDict_Check(dict.ptr())) raise_argument_error("dict", cannot_convert(dict, "PyDict"));
        return PyTimesheet{timesheet_from_dict(dict)};
      },
      nb::arg("cls"), nb::arg("dict").none(), nb::sig("def from_dict(cls, dict)"));

  clear_property_docs(cls);
  publish_class(models, "Timesheet", cls);
}

void register_submittable(nb::module_& models) {
  // Exposes only the shared properties and canonical_form; no __init__ is defined here.
  auto cls = bare_class<PySubmittableTimesheet>("SubmittableTimesheet", "The Python-visible SubmittableTimesheet class");
  def_timesheet_properties(cls);
  cls.def(
      "canonical_form",
      [](const PySubmittableTimesheet& t) {
        // canonical_form can fail in the core. The text is copied into a bytes object with its
        // length, so NUL bytes inside it survive.
        const std::string bytes = unwrap(t.value.canonical_form(), ErrorFamily::Record);
        return nb::bytes(bytes.data(), bytes.size());
      },
      nb::sig("def canonical_form(self)"));
  clear_property_docs(cls);
  publish_class(models, "SubmittableTimesheet", cls);
}

}  // namespace

// Wraps a core Timesheet, taken by value, in a new Python Timesheet object.
nb::object timesheet_into_pyobject(Timesheet timesheet) { return nb::cast(PyTimesheet{std::move(timesheet)}); }

bool is_py_timesheet(nb::handle value) { return nb::isinstance<PyTimesheet>(value); }

// Precondition: value is a Python Timesheet, so check it with is_py_timesheet first. The reference
// lives only as long as that object.
const Timesheet& py_timesheet_value(nb::handle value) { return nb::cast<const PyTimesheet&>(value).value; }

void register_timesheet(nb::module_& models) {
  // Registers TimesheetMeta first, then Timesheet, then SubmittableTimesheet.
  register_meta(models);
  register_timesheet_class(models);
  register_submittable(models);
}

}  // namespace lumo::py
