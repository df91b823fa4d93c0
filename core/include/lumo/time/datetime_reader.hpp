#pragma once
// The date-time text reader: reads a text against a strftime-like format.
//
// Supported directives: %Y (year: up to four digits, or a sign and any number of
// digits), %m, %d, %H, %M, %S (one or two digits), %z (offset +HHMM, +HH:MM or -HHMM)
// and %% ; any other character must match itself. Numeric fields may be preceded by
// white space. A failure carries one fixed message per kind of fault, which the log and
// timesheet readers pass on as they are.

#include <cstdint>
#include <optional>
#include <string_view>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo::datetime_reader {

inline constexpr std::string_view OUT_OF_RANGE = "input is out of range";
inline constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";
inline constexpr std::string_view NOT_ENOUGH = "input is not enough for unique date and time";
inline constexpr std::string_view INVALID = "input contains invalid characters";
inline constexpr std::string_view TOO_SHORT = "premature end of input";
inline constexpr std::string_view TOO_LONG = "trailing input";
inline constexpr std::string_view BAD_FORMAT = "bad or unsupported format string";

struct Fields {
  std::optional<int64_t> year;
  std::optional<int> month, day, hour, minute, second;
  std::optional<int> offset_seconds;
};

// Scans the whole text; every field seen is range-checked as it is read.
Result<Fields> scan(std::string_view text, std::string_view format);

// A calendar date, as with "%Y-%m-%d".
Result<Date> parse_date(std::string_view text, std::string_view format = "%Y-%m-%d");

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};
// A time of day, as with "%H:%M" (seconds default to 0).
Result<TimeOfDay> parse_time(std::string_view text, std::string_view format = "%H:%M");

// An instant from a text that carries a full date, a time and an offset.
Result<absl::Time> parse_instant_with_offset(std::string_view text, std::string_view format);

}  // namespace lumo::datetime_reader
