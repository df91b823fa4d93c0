#pragma once
// Dates, instants and IANA zones.
//
// A `Date` is a proleptic Gregorian calendar day. A `ZonedInstant` is a point in time
// with nanosecond precision together with the zone it is read in; the zone is always
// one of the IANA database, known by the exact name it was given ("UTC" included).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "lumo/base/error.hpp"

namespace lumo {

using Date = absl::CivilDay;

class Zone {
 public:
  // Looks a zone up by its exact, case-sensitive IANA name. Names that are not zones of
  // the database ("localtime", fixed offsets, paths) are refused with
  // "'{name}' is not a valid timezone".
  static Result<Zone> load(std::string_view name);
  static const Zone& utc();

  const std::string& name() const { return *name_; }
  const absl::TimeZone& tz() const { return tz_; }

  friend bool operator==(const Zone& a, const Zone& b) { return a.name_ == b.name_ || *a.name_ == *b.name_; }

 private:
  Zone(std::string name, absl::TimeZone tz) : name_(std::make_shared<const std::string>(std::move(name))), tz_(tz) {}
  // Shared by every copy: each instant of a log carries its zone, and a copy of a zone
  // must not cost an allocation (names such as America/Los_Angeles are too long to be
  // kept inside a string).
  std::shared_ptr<const std::string> name_;
  absl::TimeZone tz_;
};

// A second zone database (a directory of zone files by IANA name), read for a zone that
// the system's database lacks: slim images have no /usr/share/zoneinfo at all, and an old
// one may miss a newer zone. An empty path turns it off. Set it before zones are loaded
// on other threads.
void set_fallback_zone_dir(const std::filesystem::path& dir);
std::filesystem::path fallback_zone_dir();

// Whether a local reading occurs exactly once in a zone.
std::optional<absl::Time> resolve_unique(const absl::TimeZone& tz, absl::CivilSecond local);

// Builds a civil second from fields without absl's normalisation; nullopt when a field
// is out of its range or the day does not exist in that month.
std::optional<absl::CivilSecond> make_civil_second(int64_t year, int month, int day, int hour,
                                                   int minute, int second);
std::optional<Date> make_date(int64_t year, int month, int day);

class ZonedInstant {
 public:
  ZonedInstant(absl::Time time, Zone zone) : time_(time), zone_(std::move(zone)) {}

  absl::Time time() const { return time_; }
  const Zone& zone() const { return zone_; }

  // The wall-clock reading in the instant's own zone.
  absl::CivilSecond local() const { return absl::ToCivilSecond(time_, zone_.tz()); }
  Date local_date() const { return Date(local()); }
  // Nanoseconds past the local second, 0..999'999'999.
  int64_t subsecond_nanos() const;
  // Whole seconds since the Unix epoch, rounded toward the past.
  int64_t unix_seconds() const;

  ZonedInstant in_zone(const Zone& zone) const { return ZonedInstant(time_, zone); }

  // The UTC offset (in seconds) with which a JSON text wrote this instant, when it was
  // read from one in that form. A signed timesheet's text is rebuilt from its values, so
  // an instant read back keeps the offset it was written with and the JSON writer
  // writes it so again; nothing else looks at it. A copy keeps it, in_zone drops it.
  std::optional<int32_t> written_offset() const { return written_offset_; }
  ZonedInstant with_written_offset(std::optional<int32_t> offset_seconds) const {
    ZonedInstant copy = *this;
    copy.written_offset_ = offset_seconds;
    return copy;
  }

  // The same moment, whatever the zones.
  bool same_instant(const ZonedInstant& other) const { return time_ == other.time_; }

 private:
  absl::Time time_;
  Zone zone_;
  std::optional<int32_t> written_offset_;
};

// The current instant from the system clock, in the given zone.
ZonedInstant now_in(const Zone& zone);

// "%Y-%m-%d", as in 2025-03-07.
std::string format_date(const Date& date);
// "%Y-%m-%d %H:%M:%S", as in 2025-03-30 01:30:00.
std::string format_civil_second(const absl::CivilSecond& cs);
// The English weekday name, Monday to Sunday.
std::string_view weekday_name(const Date& date);

}  // namespace lumo
