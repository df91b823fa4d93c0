// The date-time reader: dates, times and times with offsets, as the log and plan files
// give them.
#include "lumo/models/session.hpp"
#include "lumo/time/datetime_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = lumo::fuzz::text_of(data, size);
  namespace reader = lumo::datetime_reader;
  (void)reader::parse_date(text, "%Y-%m-%d");
  (void)reader::parse_date(text, "%Y%m%d");
  (void)reader::parse_time(text, "%H:%M");
  (void)reader::parse_instant_with_offset(text, "%Y-%m-%dT%H:%M%z");
  static const lumo::Zone zone = *lumo::Zone::load("Europe/London");
  (void)lumo::Session::parse_time_from_toml(text, lumo::Date(2025, 3, 30), zone);
  return 0;
}
