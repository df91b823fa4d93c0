/*
 * Loads named time zones, keeps a process-wide fallback directory for zone files, and supplies
 * small date and time helpers. `Zone::load` checks the name against the zone database's naming
 * rules, tries absl's own database, then the fallback directory if one is set. The fallback path
 * is shared state under a mutex, written by `set_fallback_zone_dir` and read on every fallback
 * load. The remaining functions validate date and time fields before building them, resolve local
 * times that have exactly one instant, and format dates and weekdays.
 */
#include "lumo/time/time.hpp"

#include <mutex>

#include <fmt/format.h>

#include <absl/time/clock.h>

namespace lumo {

namespace {

// A name of the zone database: relative path components of letters, digits and
// "_", "-", "+". absl also takes "localtime", "Fixed/UTC+hh:mm" and file paths, which
// name no zone of the database and are refused here.
bool looks_like_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "localtime" || name.starts_with("Fixed/") || name.starts_with("libc:")) return false;
  std::size_t start = 0;
  // The `<=` lets the loop check the last component after the final "/"; a leading, doubled or
  // trailing "/" yields an empty component and is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '-' || c == '+';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

std::mutex fallback_mutex;
std::filesystem::path fallback_dir;

// absl reads a name with the prefix "file:" followed by an absolute path from that file
// instead of from its own database directory ($TZDIR, else /usr/share/zoneinfo). Only a
// checked zone name is ever joined to the directory, so this stays inside it.
bool load_from_fallback(std::string_view name, absl::TimeZone* tz) {
  const std::filesystem::path dir = fallback_zone_dir();
  if (dir.empty()) return false;
  return absl::LoadTimeZone("file:" + (dir / std::string(name)).string(), tz);
}

}  // namespace

void set_fallback_zone_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A relative path is made absolute against the current directory at the time of the call; if
  // that fails the setting is cleared, and an empty path turns the fallback off.
  std::filesystem::path absolute = dir.empty() ? dir : std::filesystem::absolute(dir, ec);
  if (ec) absolute.clear();
  std::lock_guard lock(fallback_mutex);
  fallback_dir = std::move(absolute);
}

std::filesystem::path fallback_zone_dir() {
  std::lock_guard lock(fallback_mutex);
  return fallback_dir;
}

Result<Zone> Zone::load(std::string_view name) {
  absl::TimeZone tz;
  if (!looks_like_zone_name(name) ||
      !(absl::LoadTimeZone(std::string(name), &tz) || load_from_fallback(name, &tz))) {
    return fail(fmt::format("'{}' is not a valid timezone", name));
  }
  return Zone(std::string(name), tz);
}

const Zone& Zone::utc() {
  // A function-local static, built once on first use, with thread-safe initialisation by the
  // language.
  static const Zone utc("UTC", absl::UTCTimeZone());
  return utc;
}

std::optional<absl::Time> resolve_unique(const absl::TimeZone& tz, absl::CivilSecond local) {
  const auto info = tz.At(local);
  // Times a clock change skips or repeats give nullopt instead of picking one reading.
  if (info.kind != absl::TimeZone::TimeInfo::UNIQUE) return std::nullopt;
  return info.pre;
}

std::optional<Date> make_date(int64_t year, int month, int day) {
  // Out-of-range months and days are rejected before construction; the round trip below then
  // refuses any triple that construction changes.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  Date d(year, month, day);
  if (d.year() != year || d.month() != month || d.day() != day) return std::nullopt;
  return d;
}

std::optional<absl::CivilSecond> make_civil_second(int64_t year, int month, int day, int hour,
                                                   int minute, int second) {
  auto d = make_date(year, month, day);
  // Seconds stop at 59, so a leap second is refused.
  if (!d || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  return absl::CivilSecond(year, month, day, hour, minute, second);
}

int64_t ZonedInstant::subsecond_nanos() const {
  // Subtracts the whole Unix seconds from the instant; since absl's ToUnixSeconds rounds down, the
  // remainder lies in [0, 1e9) even before 1970.
  const absl::Duration since = time_ - absl::FromUnixSeconds(unix_seconds());
  return absl::ToInt64Nanoseconds(since);
}

int64_t ZonedInstant::unix_seconds() const { return absl::ToUnixSeconds(time_); }

ZonedInstant now_in(const Zone& zone) { return ZonedInstant(absl::Now(), zone); }

std::string format_date(const Date& date) {
  return fmt::format("{:04}-{:02}-{:02}", date.year(), date.month(), date.day());
}

std::string format_civil_second(const absl::CivilSecond& cs) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", cs.year(), cs.month(), cs.day(), cs.hour(),
                     cs.minute(), cs.second());
}

std::string_view weekday_name(const Date& date) {
  switch (absl::GetWeekday(date)) {
    case absl::Weekday::monday: return "Monday";
    case absl::Weekday::tuesday: return "Tuesday";
    case absl::Weekday::wednesday: return "Wednesday";
    case absl::Weekday::thursday: return "Thursday";
    case absl::Weekday::friday: return "Friday";
    case absl::Weekday::saturday: return "Saturday";
    case absl::Weekday::sunday: return "Sunday";
  }
  return "";
}

}  // namespace lumo
