/*
 * Formats times and optional texts for display. Both instant forms resolve the zone's civil time
 * and offset at the instant through absl. They then share local_text for the date and time with
 * its shortest exact fraction, and differ only in the suffix.
 */
#include "boundary/text_forms.hpp"

#include <fmt/format.h>

#include "base/quoted.hpp"

namespace lumo::py {

namespace {

std::string two_digit_offset(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int magnitude = seconds < 0 ? -seconds : seconds;
  // Leftover seconds below a minute are dropped: 19800 gives +05:30 and -3600 gives -01:00.
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude / 60) % 60);
}

std::string local_text(const absl::TimeZone::CivilInfo& info) {
  const absl::CivilSecond& cs = info.cs;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", cs.year(), cs.month(), cs.day(), cs.hour(),
                     cs.minute(), cs.second(), fraction_of_second(absl::ToInt64Nanoseconds(info.subsecond)));
}

}  // namespace

std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", quoted_text(*text)) : std::string("None");
}

std::string fraction_of_second(int64_t nanos) {
  if (nanos == 0) return {};
  // Each test picks the shortest exact width: 500000000 gives .500, 1500000 gives .001500 and 123
  // gives .000000123.
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string rfc3339(const ZonedInstant& instant) {
  const absl::TimeZone::CivilInfo info = instant.zone().tz().At(instant.time());
  return local_text(info) + two_digit_offset(info.offset);
}

std::string local_with_abbreviation(const ZonedInstant& instant) {
  const absl::TimeZone::CivilInfo info = instant.zone().tz().At(instant.time());
  return local_text(info) + info.zone_abbr;
}

}  // namespace lumo::py
