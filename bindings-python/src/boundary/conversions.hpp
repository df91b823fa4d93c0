#pragma once
// Texts, dates, instants, durations and zones crossing between Python and the core.
//
// A Python date is a datetime.date; an instant is an aware datetime.datetime whose
// tzinfo names an IANA zone. The refusals are ValueError with fixed texts; nothing here
// adds an argument name (callers do that for type checks, see conventions.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>
#include <nanobind/nanobind.h>

#include "lumo/time/time.hpp"

namespace lumo::py {

namespace nb = nanobind;

// Texts handed to Python as str, whole (NULs included): a new str, None for an absent
// text, a new list of str, a new dict of str to str. Bytes that are not UTF-8 raise the
// interpreter's UnicodeDecodeError.
nb::object py_str(std::string_view text);
nb::object py_opt_str(const std::optional<std::string>& text);
nb::list py_str_list(const std::vector<std::string>& texts);
nb::dict py_str_map(const std::map<std::string, std::string>& entries);

// isinstance checks against datetime.date / datetime.datetime (subclasses included).
bool is_date(nb::handle value);
bool is_datetime(nb::handle value);

// value.isoformat() read as "%Y-%m-%d" with nothing left over; the reader's message
// ("trailing input", "input is out of range", ...) is the ValueError text.
Date date_py_to_core(nb::handle value);
nb::object date_core_to_py(const Date& date);

// The wall-clock fields and the tzinfo's zone name of an aware datetime; the reading
// must occur exactly once in that zone ("Ambiguous or invalid datetime"). Python's
// fold is not consulted.
ZonedInstant datetime_py_to_core(nb::handle value);
// An aware datetime with zoneinfo.ZoneInfo(zone name) as tzinfo. An instant in the
// second pass of a repeated local hour gets fold=1, so Python reads the same moment.
nb::object datetime_core_to_py(const ZonedInstant& instant);

// zoneinfo.ZoneInfo(name), imported and called afresh.
nb::object zone_info(const std::string& name);

// A datetime.timedelta of the duration's whole microseconds (remainder dropped toward zero).
nb::object timedelta_from(absl::Duration duration);

}  // namespace lumo::py
