/*
 * Reads dates, times and instants from text against a small strptime-like format supporting %Y,
 * %m, %d, %H, %M, %S, %z and %%. `scan` walks the format once, matching literal characters exactly
 * and filling one optional slot of Fields per directive; numeric directives and %z skip leading
 * white space first. `parse_date`, `parse_time` and `parse_instant_with_offset` each scan and then
 * demand the fields they need, reporting NOT_ENOUGH when one is missing. Every failure comes back
 * as a Result carrying an error code; nothing is thrown.
 */
#include "lumo/time/datetime_reader.hpp"

#include <cctype>
#include <limits>
#include <string>

namespace lumo::datetime_reader {

namespace {

std::unexpected<Error> failure(std::string_view message) { return fail(std::string(message)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void skip_space(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
}

// Reads between `min` and `max` digits.
Result<int64_t> number(std::string_view& s, std::size_t min, std::size_t max) {
  // Reads greedily up to `max` digits and stops at the first non-digit once `min` are read: with
  // (1, 4), "2025-08" gives 2025 and leaves "-08".
  if (s.size() < min) return failure(TOO_SHORT);
  int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') {
      // Fewer than `min` digits before a non-digit is INVALID; input shorter than `min` was
      // already TOO_SHORT.
      if (i < min) return failure(INVALID);
      break;
    }
    // Checked before multiplying, so an unbounded signed %Y reports OUT_OF_RANGE instead of
    // overflowing.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return failure(OUT_OF_RANGE);
    n = n * 10 + (c - '0');
  }
  s.remove_prefix(i);
  return n;
}

// Reads a sign and two-digit hours and minutes with an optional colon, giving seconds east of UTC:
// "+05:30" and "+0530" are 19800, "-0800" is -28800.
Result<int> offset(std::string_view& s) {
  skip_space(s);
  if (s.empty()) return failure(TOO_SHORT);
  const char sign = s.front();
  if (sign != '+' && sign != '-') return failure(INVALID);
  s.remove_prefix(1);
  auto two_digits = [&]() -> Result<int> {
    if (s.size() < 2) return failure(TOO_SHORT);
    if (!std::isdigit(static_cast<unsigned char>(s[0])) || !std::isdigit(static_cast<unsigned char>(s[1])))
      return failure(INVALID);
    const int v = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return v;
  };
  const int hours = LUMO_TRY(two_digits());
  if (!s.empty() && s.front() == ':') s.remove_prefix(1);
  const int minutes = LUMO_TRY(two_digits());
  if (minutes > 59 || hours > 23) return failure(OUT_OF_RANGE);
  const int total = hours * 3600 + minutes * 60;
  return sign == '-' ? -total : total;
}

// A directive that repeats must give the same value: "%d %d" on "3 4" is IMPOSSIBLE, while "3 3"
// is accepted.
Status set_once(std::optional<int>& slot, int64_t value, int64_t lo, int64_t hi) {
  if (value < lo || value > hi) return failure(OUT_OF_RANGE);
  if (slot && *slot != value) return failure(IMPOSSIBLE);
  slot = static_cast<int>(value);
  return {};
}

}  // namespace

Result<Fields> scan(std::string_view text, std::string_view format) {
  Fields f;
  std::string_view s = text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char fc = format[i];
    if (fc != '%') {
      if (s.empty()) return failure(TOO_SHORT);
      if (s.front() != fc) return failure(INVALID);
      s.remove_prefix(1);
      continue;
    }
    // A "%" at the very end of the format is BAD_FORMAT.
    if (++i >= format.size()) return failure(BAD_FORMAT);
    const char spec = format[i];
    switch (spec) {
      case '%':
        if (s.empty()) return failure(TOO_SHORT);
        if (s.front() != '%') return failure(INVALID);
        s.remove_prefix(1);
        break;
      case 'Y': {
        skip_space(s);
        int64_t year = 0;
        // A signed year may take any number of digits; an unsigned one at most four, so "%Y%m"
        // reads "202508" as 2025 and 08.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
          const bool negative = s.front() == '-';
          s.remove_prefix(1);
          year = LUMO_TRY(number(s, 1, std::numeric_limits<std::size_t>::max()));
          if (negative) year = -year;
        } else {
          year = LUMO_TRY(number(s, 1, 4));
        }
        if (year < std::numeric_limits<int32_t>::min() || year > std::numeric_limits<int32_t>::max())
          return failure(OUT_OF_RANGE);
        if (f.year && *f.year != year) return failure(IMPOSSIBLE);
        f.year = year;
        break;
      }
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S': {
        skip_space(s);
        const int64_t v = LUMO_TRY(number(s, 1, 2));
        switch (spec) {
          case 'm': LUMO_CHECK(set_once(f.month, v, 1, 12)); break;
          case 'd': LUMO_CHECK(set_once(f.day, v, 1, 31)); break;
          case 'H': LUMO_CHECK(set_once(f.hour, v, 0, 23)); break;
          case 'M': LUMO_CHECK(set_once(f.minute, v, 0, 59)); break;
          // Seconds up to 60 pass the scan; `time_of` then refuses anything above 59.
          default: LUMO_CHECK(set_once(f.second, v, 0, 60)); break;
        }
        break;
      }
      case 'z': {
        const int off = LUMO_TRY(offset(s));
        if (f.offset_seconds && *f.offset_seconds != off) return failure(IMPOSSIBLE);
        f.offset_seconds = off;
        break;
      }
      default:
        return failure(BAD_FORMAT);
    }
  }
  // The whole text must be consumed; trailing characters give TOO_LONG.
  if (!s.empty()) return failure(TOO_LONG);
  return f;
}

namespace {

Result<Date> date_of(const Fields& f) {
  if (!f.year || !f.month || !f.day) return failure(NOT_ENOUGH);
  auto d = make_date(*f.year, *f.month, *f.day);
  if (!d) return failure(OUT_OF_RANGE);
  return *d;
}

Result<TimeOfDay> time_of(const Fields& f) {
  if (!f.hour || !f.minute) return failure(NOT_ENOUGH);
  // Seconds are optional and default to 0.
  const int second = f.second.value_or(0);
  if (second > 59) return failure(OUT_OF_RANGE);
  return TimeOfDay{*f.hour, *f.minute, second};
}

}  // namespace

Result<Date> parse_date(std::string_view text, std::string_view format) {
  const Fields f = LUMO_TRY(scan(text, format));
  return date_of(f);
}

Result<TimeOfDay> parse_time(std::string_view text, std::string_view format) {
  const Fields f = LUMO_TRY(scan(text, format));
  return time_of(f);
}

Result<absl::Time> parse_instant_with_offset(std::string_view text, std::string_view format) {
  const Fields f = LUMO_TRY(scan(text, format));
  const Date d = LUMO_TRY(date_of(f));
  const TimeOfDay t = LUMO_TRY(time_of(f));
  if (!f.offset_seconds) return failure(NOT_ENOUGH);
  const absl::CivilSecond cs(d.year(), d.month(), d.day(), t.hour, t.minute, t.second);
  // Reads the fields as UTC wall time and subtracts the offset: "12:00 +02:00" becomes 10:00 UTC.
  return absl::FromCivil(cs, absl::UTCTimeZone()) - absl::Seconds(*f.offset_seconds);
}

}  // namespace lumo::datetime_reader
