/*
 * Converts between Python's datetime objects and the core's Date, ZonedInstant and durations, and
 * builds str, list and dict values from C++ texts. Each use of the datetime C API first goes
 * through ensure_datetime_api, which imports the capsule on first need. A date crosses as its
 * isoformat text read by the core's reader. An aware datetime crosses field by field, with its
 * zone looked up by the name its tzinfo gives, and comes back with a zoneinfo.ZoneInfo tzinfo and
 * fold set for the second pass of a repeated hour. Failures leave Python with a raised exception.
 */
#include "boundary/conversions.hpp"

// The datetime C API keeps its capsule in a static of each translation unit, so every
// use of it stays in this file.
#include <datetime.h>

#include <fmt/format.h>

#include "lumo/time/datetime_reader.hpp"
#include "boundary/conventions.hpp"

namespace lumo::py {

namespace {

void ensure_datetime_api() {
  // PyDateTimeAPI stays null until the first import, and later calls skip the import.
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    // A failed import leaves its error pending, and nb::python_error carries it.
    if (!PyDateTimeAPI) throw nb::python_error();
  }
}

// The zone name of a tzinfo: its `key` (zoneinfo), else its `zone` (other zone
// libraries), else str(tzinfo). The first attribute that can be read must be a text.
std::string zone_name_of(nb::handle tzinfo) {
  PyObject* name = PyObject_GetAttrString(tzinfo.ptr(), "key");
  // An error from one lookup is cleared before the next one is tried; str() is the last resort,
  // and its failure raises.
  if (!name) {
    PyErr_Clear();
    name = PyObject_GetAttrString(tzinfo.ptr(), "zone");
  }
  if (!name) {
    PyErr_Clear();
    name = PyObject_Str(tzinfo.ptr());
    if (!name) throw nb::python_error();
  }
  nb::object owned = nb::steal(name);
  // The first attribute found decides: a `key` that is not a str raises rather than falling back
  // to `zone`.
  if (!PyUnicode_Check(name)) {
    raise_exception(PyExc_TypeError, fmt::format("the time zone name of a tzinfo must be a str, not '{}'", py_type_name(owned)));
  }
  return str_utf8(owned);
}

}  // namespace

nb::object py_str(std::string_view text) {
  // The explicit size keeps NULs; bytes that are not UTF-8 leave a UnicodeDecodeError pending.
  nb::object out = nb::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

nb::object py_opt_str(const std::optional<std::string>& text) { return text ? py_str(*text) : nb::none(); }

nb::list py_str_list(const std::vector<std::string>& texts) {
  nb::list out;
  for (const auto& text : texts) out.append(py_str(text));
  return out;
}

nb::dict py_str_map(const std::map<std::string, std::string>& entries) {
  nb::dict out;
  // std::map iterates in key order, so the dict's insertion order is the sorted key order.
  for (const auto& [key, value] : entries) out[py_str(key)] = py_str(value);
  return out;
}

bool is_date(nb::handle value) {
  ensure_datetime_api();
  return PyDate_Check(value.ptr());
}

bool is_datetime(nb::handle value) {
  ensure_datetime_api();
  return PyDateTime_Check(value.ptr());
}

Date date_py_to_core(nb::handle value) {
  // For a date of 5 March 2024 the text is "2024-03-05". A datetime's isoformat adds a time part
  // after the date, which "%Y-%m-%d" leaves over.
  nb::object text = value.attr("isoformat")();
  if (!PyUnicode_Check(text.ptr())) {
    raise_exception(PyExc_TypeError, fmt::format("isoformat() returned '{}', expected 'str'", py_type_name(text)));
  }
  auto date = datetime_reader::parse_date(str_utf8(text), "%Y-%m-%d");
  if (!date) raise_exception(PyExc_ValueError, date.error().message());
  return *date;
}

nb::object date_core_to_py(const Date& date) {
  ensure_datetime_api();
  // The core year is wider than int, so it is checked before the cast; PyDate_FromDate then
  // applies datetime's own 1..9999 year range.
  if (date.year() < INT32_MIN || date.year() > INT32_MAX) {
    raise_exception(PyExc_ValueError, fmt::format("year {} is out of range", date.year()));
  }
  PyObject* result = PyDate_FromDate(static_cast<int>(date.year()), date.month(), date.day());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

ZonedInstant datetime_py_to_core(nb::handle value) {
  ensure_datetime_api();
  if (!PyDateTime_Check(value.ptr())) {
    raise_exception(PyExc_TypeError, fmt::format("expected a datetime.datetime, not '{}'", py_type_name(value)));
  }
  PyObject* dt = value.ptr();
  const int year = PyDateTime_GET_YEAR(dt);
  const int month = PyDateTime_GET_MONTH(dt);
  const int day = PyDateTime_GET_DAY(dt);
  const int hour = PyDateTime_DATE_GET_HOUR(dt);
  const int minute = PyDateTime_DATE_GET_MINUTE(dt);
  const int second = PyDateTime_DATE_GET_SECOND(dt);
  const int micro = PyDateTime_DATE_GET_MICROSECOND(dt);

  // A naive datetime has no tzinfo slot at all, so the field is read only when hastzinfo says it
  // is there.
  nb::handle tzinfo(reinterpret_cast<PyDateTime_DateTime*>(dt)->hastzinfo
                        ? reinterpret_cast<PyDateTime_DateTime*>(dt)->tzinfo
                        : Py_None);
  if (tzinfo.is_none()) throw nb::value_error("Expected timezone-aware datetime");

  const std::string name = zone_name_of(tzinfo);
  auto zone = Zone::load(name);
  if (!zone) raise_exception(PyExc_ValueError, fmt::format("Unrecognized timezone '{}'", name));

  const auto local = make_civil_second(year, month, day, hour, minute, second);
  if (!local) throw nb::value_error("Ambiguous or invalid datetime");
  const auto whole = resolve_unique(zone->tz(), *local);
  if (!whole) throw nb::value_error("Ambiguous or invalid datetime");
  // Seconds are resolved first and the microseconds added afterwards; the check that follows
  // requires the result, read back in the zone, to be the same civil second as the given fields.
  const absl::Time instant = *whole + absl::Microseconds(micro);
  if (absl::ToCivilSecond(instant, zone->tz()) != *local) throw nb::value_error("Invalid microseconds");
  return ZonedInstant(instant, *zone);
}

nb::object zone_info(const std::string& name) {
  // The import runs on every call; Python serves repeated imports from sys.modules.
  return nb::module_::import_("zoneinfo").attr("ZoneInfo")(py_str(name));
}

nb::object datetime_core_to_py(const ZonedInstant& instant) {
  ensure_datetime_api();
  nb::object tz = zone_info(instant.zone().name());
  if (!PyTZInfo_Check(tz.ptr())) {
    raise_exception(PyExc_TypeError, fmt::format("zoneinfo.ZoneInfo returned '{}', not a datetime.tzinfo", py_type_name(tz)));
  }

  const absl::TimeZone& zone = instant.zone().tz();
  const absl::TimeZone::CivilInfo info = zone.At(instant.time());
  const absl::CivilSecond& cs = info.cs;
  const int micro = static_cast<int>(absl::ToInt64Microseconds(info.subsecond));

  // A reading that occurs twice: the later instant is the second pass of the hour.
  const absl::TimeZone::TimeInfo reading = zone.At(cs);
  // Example: where clocks fall back from 02:00 to 01:00, 01:30 occurs twice and At(cs) is
  // REPEATED. Subtracting the subsecond makes 01:30:00.25 on the second pass equal reading.post,
  // so fold is 1.
  const int fold = reading.kind == absl::TimeZone::TimeInfo::REPEATED &&
                           instant.time() - info.subsecond == reading.post
                       ? 1
                       : 0;

  // Checked before narrowing to int; the datetime constructor applies its own year range after
  // that.
  if (cs.year() < INT32_MIN || cs.year() > INT32_MAX) {
    raise_exception(PyExc_ValueError, fmt::format("year {} is out of range", cs.year()));
  }
  PyObject* result = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
      static_cast<int>(cs.year()), cs.month(), cs.day(), cs.hour(), cs.minute(), cs.second(), micro, tz.ptr(),
      fold, PyDateTimeAPI->DateTimeType);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

nb::object timedelta_from(absl::Duration duration) {
  ensure_datetime_api();
  constexpr int64_t kMicrosPerDay = 86'400'000'000;
  // Example: -1 microsecond gives micros -1, days 0 and rest -1. The correction makes that rest
  // 86399999999 and days -1, which is timedelta(days=-1, seconds=86399, microseconds=999999),
  // Python's normalized form.
  const int64_t micros = absl::ToInt64Microseconds(duration);  // truncates toward zero
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    days -= 1;
  }
  // This only keeps the int cast exact; timedelta's own limit of 999999999 days raises
  // OverflowError in Delta_FromDelta.
  if (days < INT32_MIN || days > INT32_MAX) throw nb::value_error("duration is out of range for timedelta");
  PyObject* result = PyDateTimeAPI->Delta_FromDelta(static_cast<int>(days), static_cast<int>(rest / 1'000'000),
                                                    static_cast<int>(rest % 1'000'000), 1,
                                                    PyDateTimeAPI->DeltaType);
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

}  // namespace lumo::py
