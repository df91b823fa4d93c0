/*
 * Formats a zoned instant as local civil time with its zone abbreviation, and moves an instant by
 * whole days while refusing results out of range.
 */
#include "lumo/models/toy.hpp"

#include <fmt/format.h>

namespace lumo {

std::string Toy::do_a_datetime(const ZonedInstant& instant) {
  std::string text = format_civil_second(instant.local());
  if (const int64_t nanos = instant.subsecond_nanos(); nanos != 0) {
    // The fraction is cut to 3, 6 or 9 digits, whichever is exact. For example, 500000000 ns gives
    // ".500" and 250000 ns gives ".000250".
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += ' ';
  text += instant.zone().tz().At(instant.time()).zone_abbr;
  return text;
}

Result<ZonedInstant> Toy::add_days(const ZonedInstant& instant, int64_t days) {
  int64_t seconds = 0;
  // A day count times 86400 that does not fit in int64 fails before any absl arithmetic.
  if (__builtin_mul_overflow(days, int64_t{86400}, &seconds)) {
    return fail(fmt::format("{} days is beyond the range of durations", days));
  }
  // absl saturates at the infinite instants instead of wrapping; those mean overflow here.
  const absl::Time moved = instant.time() + absl::Seconds(seconds);
  if (moved == absl::InfiniteFuture() || moved == absl::InfinitePast()) {
    return fail(fmt::format("adding {} days goes beyond the range of instants", days));
  }
  return ZonedInstant(moved, instant.zone());
}

}  // namespace lumo
