// The natural-language date and time parser.
#include <absl/time/time.h>

#include "lumo/time/date_parsing.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = lumo::fuzz::text_of(data, size);
  // The zone loads once per process, and the dereference takes for granted that the system
  // database holds America/New_York.
  static const lumo::Zone zone = *lumo::Zone::load("America/New_York");
  // This is the day New York's clocks go forward in 2025, so relative dates and times meet the
  // skipped hour.
  const lumo::Date today(2025, 3, 9);
  const lumo::ZonedInstant now(absl::FromCivil(absl::CivilSecond(2025, 3, 9, 12, 0, 0), zone.tz()), zone);
  (void)lumo::parse_natural_date(text, today, zone);
  (void)lumo::parse_natural_datetime(text, today, now);
  return 0;
}
