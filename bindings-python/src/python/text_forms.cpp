/*
 * Display texts for the binding layer: quoted escapes a string for printing, optional_quoted wraps
 * it as Some(...) or None, and rfc3339 and local_with_abbreviation render an instant as wall-clock
 * time in its own zone. Both instant forms resolve the zone through absl and share local_text and
 * fraction_of_second, differing only in the suffix.
 */
#include "python/text_forms.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lumo::py {

namespace {

// Plain space is the one separator kept; every other separator, control, format, surrogate,
// private-use or unassigned character counts as unprintable.
bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Minutes are kept and leftover seconds dropped: -19800 gives magnitude 19800, 19800/3600 = 5 and
// (19800/60)%60 = 30, so "-05:30".
std::string two_digit_offset(int seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int magnitude = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude / 60) % 60);
}

std::string local_text(const absl::TimeZone::CivilInfo& info) {
  const absl::CivilSecond& cs = info.cs;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", cs.year(), cs.month(), cs.day(), cs.hour(),
                     cs.minute(), cs.second(), fraction_of_second(absl::ToInt64Nanoseconds(info.subsecond)));
}

}  // namespace

std::string quoted(std::string_view utf8) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  const int32_t length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one code point and sets c negative on a malformed sequence; begin keeps
    // the start so the original bytes can be copied unchanged.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0) {
      out += "\\u{fffd}";  // not UTF-8; texts from Python always are
    } else if (!printable(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
  }
  out += "\"";
  return out;
}

std::string optional_quoted(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", quoted(*text)) : std::string("None");
}

// Uses the shortest of 3, 6 or 9 digits that is exact: 250'000'000 gives ".250", 1'500 gives
// ".000001500", zero gives nothing.
std::string fraction_of_second(int64_t nanos) {
  if (nanos == 0) return {};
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
  // The abbreviation follows the seconds directly, with no space between them.
  return local_text(info) + info.zone_abbr;
}

}  // namespace lumo::py
