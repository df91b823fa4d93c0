/*
 * Tests Toy::do_a_datetime, which formats an instant as local date, time, an optional fraction and
 * the zone's abbreviation. Also tests Toy::add_days, which moves an instant by whole 86400-second
 * days, keeps its zone and reports overflow of the duration or the instant. Instants are built
 * from local wall times that must resolve uniquely.
 */
#include "lumo/models/toy.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace lumo;
using CS = absl::CivilSecond;

namespace {

// Reads a local wall time in the named zone and adds a sub-second fraction; the expectation flags
// times that do not map to exactly one instant.
ZonedInstant at_local(const char* zone_name, absl::CivilSecond local, absl::Duration fraction = {}) {
  const Zone z = *Zone::load(zone_name);
  const auto t = resolve_unique(z.tz(), local);
  EXPECT_TRUE(t.has_value()) << "test instant must be unique";
  return ZonedInstant(*t + fraction, z);
}

}  // namespace

TEST(ToyDoADatetime, LocalTimeFractionAndAbbreviation) {
  struct Case {
    ZonedInstant instant;
    const char* expected;
  };
  // The fraction uses the fewest of 3, 6 or 9 digits that hold it exactly. 500100 µs needs six
  // digits, ".500100", and 1000 ns gives ".000001". A whole second prints no fraction.
  const Case cases[] = {
      {at_local("Europe/London", CS{2025, 3, 7, 9, 30, 0}), "2025-03-07 09:30:00 GMT"},
      {at_local("Europe/London", CS{2025, 7, 1, 10, 0, 0}, absl::Milliseconds(250)), "2025-07-01 10:00:00.250 BST"},
      {at_local("Europe/Berlin", CS{2025, 7, 1, 10, 0, 0}, absl::Microseconds(123456)),
       "2025-07-01 10:00:00.123456 CEST"},
      {at_local("UTC", CS{2025, 1, 2, 3, 4, 5}, absl::Milliseconds(500)), "2025-01-02 03:04:05.500 UTC"},
      // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
      {at_local("UTC", CS{2025, 1, 2, 3, 4, 5}, absl::Microseconds(500'100)), "2025-01-02 03:04:05.500100 UTC"},
      {at_local("UTC", CS{2025, 1, 2, 3, 4, 5}, absl::Nanoseconds(123'456'789)), "2025-01-02 03:04:05.123456789 UTC"},
      {at_local("UTC", CS{2025, 1, 2, 3, 4, 5}, absl::Nanoseconds(1)), "2025-01-02 03:04:05.000000001 UTC"},
      {at_local("UTC", CS{2025, 1, 2, 3, 4, 5}, absl::Nanoseconds(1000)), "2025-01-02 03:04:05.000001 UTC"},
      // Before the epoch the fraction still counts up from the local second.
      {at_local("UTC", CS{1969, 12, 31, 23, 59, 59}, absl::Milliseconds(500)), "1969-12-31 23:59:59.500 UTC"},
      // Numeric abbreviations come from the zone database as they are.
      {at_local("America/Sao_Paulo", CS{2025, 7, 1, 10, 0, 0}), "2025-07-01 10:00:00 -03"},
  };
  for (const auto& c : cases) EXPECT_EQ(Toy::do_a_datetime(c.instant), c.expected);
}

// Europe/London springs forward at 01:00 GMT on 2025-03-30.
TEST(ToyAddDays, DaysAreFixedSpansOf86400Seconds) {
  struct Case {
    ZonedInstant start;
    int64_t days;
    const char* expected;  // local reading in the start's zone
  };
  // Days are added as 86400 s to the instant, not to the wall clock. Noon GMT plus 24 h is noon
  // UTC, which reads 13:00 in summer time. Two days back from noon summer time, 11:00 UTC, reads
  // 11:00 GMT. 366 days back crosses a leap year to the same calendar day.
  const Case cases[] = {
      {at_local("Europe/London", CS{2025, 3, 29, 12, 0, 0}), 1, "2025-03-30 13:00:00"},
      {at_local("Europe/London", CS{2025, 3, 31, 12, 0, 0}), -2, "2025-03-29 11:00:00"},
      {at_local("Europe/London", CS{2025, 7, 1, 12, 0, 0}), 0, "2025-07-01 12:00:00"},
      {at_local("UTC", CS{2025, 1, 1, 0, 0, 0}), 365, "2026-01-01 00:00:00"},
      {at_local("UTC", CS{2025, 1, 1, 0, 0, 0}), -366, "2024-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    const auto got = Toy::add_days(c.start, c.days);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(format_civil_second(got->local()), c.expected) << c.days;
    EXPECT_EQ(got->time() - c.start.time(), absl::Seconds(c.days * 86400));
    EXPECT_EQ(got->zone(), c.start.zone());
  }
  // The fraction of a second rides along.
  const auto half = Toy::add_days(at_local("UTC", CS{2025, 1, 1, 0, 0, 0}, absl::Milliseconds(500)), 3);
  ASSERT_TRUE(half);
  EXPECT_EQ(Toy::do_a_datetime(*half), "2025-01-04 00:00:00.500 UTC");
}

// Two checks are made. days × 86400 must fit a duration, and then the sum must fit an instant.
TEST(ToyAddDays, OverflowIsAnError) {
  const ZonedInstant start = at_local("UTC", CS{2025, 1, 1, 0, 0, 0});
  struct Case {
    int64_t days;
    const char* expected;
  };
  // 106'751'991'167'300 days still fit a duration (just under 2^63 seconds), but not
  // when added to an instant in 2025.
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), "9223372036854775807 days is beyond the range of durations"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 days is beyond the range of durations"},
      {106'751'991'167'301, "106751991167301 days is beyond the range of durations"},
      {106'751'991'167'300, "adding 106751991167300 days goes beyond the range of instants"},
  };
  for (const auto& c : cases) {
    const auto got = Toy::add_days(start, c.days);
    ASSERT_FALSE(got.has_value()) << c.days;
    EXPECT_EQ(got.error().message(), c.expected);
  }
  // Far but representable steps succeed.
  const auto far = Toy::add_days(start, 1'000'000'000);
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(far->time() - start.time(), absl::Seconds(int64_t{1'000'000'000} * 86400));
}
