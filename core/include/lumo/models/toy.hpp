#pragma once
// The demonstration record: a word, and two date-time operations that show zoned instants
// crossing between Python and the core.

#include <cstdint>
#include <string>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

struct Toy {
  std::string word;

  // "%Y-%m-%d %H:%M:%S" in the instant's own zone; then, only when the fraction of the
  // second is not zero, a point and 3, 6 or 9 digits (the fewest that hold it exactly);
  // then a blank and the zone's abbreviation at that instant ("GMT", "BST", "CEST").
  static std::string do_a_datetime(const ZonedInstant& instant);

  // The instant moved by exactly days x 86400 seconds, in the same zone: across a clock
  // change the wall-clock time shifts by the size of the change. Fails when the step or
  // the resulting instant lies outside the range of durations and instants.
  static Result<ZonedInstant> add_days(const ZonedInstant& instant, int64_t days);
};

}  // namespace lumo
