/*
 * Tests natural-language date parsing at three levels. natural_date::parse reads a phrase against
 * a base ZonedInstant and a Dialect, and returns a ZonedInstant in the base's zone or an error
 * text. parse_natural_date turns a phrase into a Date, counting from the local midnight of a given
 * day in a zone. parse_natural_datetime counts from a given instant and accepts only results on
 * today's date. The two wrappers fail with DateParseError, whose kind separates a phrase the
 * parser refused (ParserFailure) from a date that cannot be used (InvalidDate). Expected results
 * are compared as local wall-clock text, so the zone rules decide every case.
 */
#include "lumo/time/date_parsing.hpp"

#include <gtest/gtest.h>

using namespace lumo;
using natural_date::Dialect;

namespace {

// Loads a zone by its database name and dereferences the result, so each name used in these tests
// must load.
Zone zone(const char* name) { return *Zone::load(name); }

// A unique local reading in the zone, with an optional fraction of a second.
ZonedInstant at_local(const char* zone_name, absl::CivilSecond local, absl::Duration fraction = {}) {
  // The local reading is resolved only when it maps to exactly one instant; a reading in a
  // clock-change gap or overlap fails the EXPECT below.
  const Zone z = zone(zone_name);
  const auto t = resolve_unique(z.tz(), local);
  EXPECT_TRUE(t.has_value()) << "test instant must be unique";
  // The fraction is added to the resolved instant, not to the civil reading, so the wall-clock
  // seconds stay as given.
  return ZonedInstant(*t + fraction, z);
}

// Wednesday 6 August 2025, 14:05:30.250 BST.
const Date TODAY(2025, 8, 6);
// The shared base for most tests. In August London is on BST, one hour ahead of UTC, so this is
// 13:05:30.250 UTC.
ZonedInstant london_now() {
  return at_local("Europe/London", absl::CivilSecond(2025, 8, 6, 14, 5, 30), absl::Milliseconds(250));
}

// Formats only whole seconds, so a result's fraction never shows in the compared text; the
// fraction test checks it separately.
std::string local_text(const ZonedInstant& i) { return format_civil_second(i.local()); }

// Used both for accepted phrases, where expected is a local reading, and for refusals, where it is
// the error text.
struct PhraseCase {
  const char* text;
  const char* expected;  // local reading in the base's zone
};

}  // namespace

// Every accepted phrase against one base, read in Europe/London.
TEST(NaturalDateParser, AcceptedPhrases) {
  // The base is Wednesday 6 August. "monday" is five days ahead (11 August), while "last
  // wednesday" skips today and goes back a full week to 30 July. "3/8" is read day-first under
  // Dialect::British, giving 3 August.
  const PhraseCase cases[] = {
      // Named days keep the base's wall-clock time.
      {"now", "2025-08-06 14:05:30"},
      {"today", "2025-08-06 14:05:30"},
      {"Tomorrow", "2025-08-07 14:05:30"},
      {"yesterday", "2025-08-05 14:05:30"},
      {"   YESTERDAY  ", "2025-08-05 14:05:30"},
      // Weekdays: bare and "this" include today, "next"/"last" never do.
      {"monday", "2025-08-11 14:05:30"},
      {"wednesday", "2025-08-06 14:05:30"},
      {"this wed", "2025-08-06 14:05:30"},
      {"next friday", "2025-08-08 14:05:30"},
      {"next wednesday", "2025-08-13 14:05:30"},
      {"last monday", "2025-08-04 14:05:30"},
      {"last Friday", "2025-08-01 14:05:30"},
      {"last wednesday", "2025-07-30 14:05:30"},
      {"on tuesday", "2025-08-12 14:05:30"},
      // Day and week steps.
      {"2 days ago", "2025-08-04 14:05:30"},
      {"a week ago", "2025-07-30 14:05:30"},
      {"1 week ago", "2025-07-30 14:05:30"},
      {"two weeks ago", "2025-07-23 14:05:30"},
      {"in 3 days", "2025-08-09 14:05:30"},
      {"3 days from now", "2025-08-09 14:05:30"},
      {"30 days ago", "2025-07-07 14:05:30"},
      // Written dates: ISO, day-first numeric, month names; a missing year is the base's.
      {"2025-08-03", "2025-08-03 14:05:30"},
      {"2024-02-29", "2024-02-29 14:05:30"},
      {"2025/8/3", "2025-08-03 14:05:30"},
      {"03/08/2025", "2025-08-03 14:05:30"},
      {"3/8/2025", "2025-08-03 14:05:30"},
      {"3-8-2025", "2025-08-03 14:05:30"},
      {"03.08.2025", "2025-08-03 14:05:30"},
      {"3/8", "2025-08-03 14:05:30"},
      {"3 August 2025", "2025-08-03 14:05:30"},
      {"August 3", "2025-08-03 14:05:30"},
      {"Aug 3", "2025-08-03 14:05:30"},
      {"3 Aug", "2025-08-03 14:05:30"},
      {"aug 3rd, 2024", "2024-08-03 14:05:30"},
      {"3rd of August", "2025-08-03 14:05:30"},
      {"April 1", "2025-04-01 14:05:30"},
      {"1 jan 2026", "2026-01-01 14:05:30"},
      // Times of day: on the base's date, seconds zero unless written.
      {"09:30", "2025-08-06 09:30:00"},
      {"9:30", "2025-08-06 09:30:00"},
      {"14:30", "2025-08-06 14:30:00"},
      {"15:45:10", "2025-08-06 15:45:10"},
      {"3pm", "2025-08-06 15:00:00"},
      {"3 pm", "2025-08-06 15:00:00"},
      {"3:30pm", "2025-08-06 15:30:00"},
      {"3:30 PM", "2025-08-06 15:30:00"},
      {"11am", "2025-08-06 11:00:00"},
      {"12am", "2025-08-06 00:00:00"},
      {"12pm", "2025-08-06 12:00:00"},
      {"12:15am", "2025-08-06 00:15:00"},
      {"noon", "2025-08-06 12:00:00"},
      {"midday", "2025-08-06 12:00:00"},
      {"midnight", "2025-08-06 00:00:00"},
      {"at 14:30", "2025-08-06 14:30:00"},
      // Date and time together, either way round.
      {"yesterday 14:30", "2025-08-05 14:30:00"},
      {"yesterday at 3pm", "2025-08-05 15:00:00"},
      {"2025-08-03 09:30", "2025-08-03 09:30:00"},
      {"3 August 2025 at noon", "2025-08-03 12:00:00"},
      {"last monday 9am", "2025-08-04 09:00:00"},
      {"2 days ago at 08:15", "2025-08-04 08:15:00"},
      {"14:30 yesterday", "2025-08-05 14:30:00"},
      {"at 14:30 on monday", "2025-08-11 14:30:00"},
      {"yesterday midnight", "2025-08-05 00:00:00"},
      // Hour, minute and second steps are exact durations.
      {"2 hours ago", "2025-08-06 12:05:30"},
      {"30 minutes ago", "2025-08-06 13:35:30"},
      {"an hour ago", "2025-08-06 13:05:30"},
      {"in 2 hours", "2025-08-06 16:05:30"},
      {"90 seconds ago", "2025-08-06 14:04:00"},
      {"45 mins from now", "2025-08-06 14:50:30"},
      {"26 hours ago", "2025-08-05 12:05:30"},
  };
  // One base for every case, so a phrase's result depends only on its text.
  const ZonedInstant base = london_now();
  for (const auto& c : cases) {
    // Every phrase here must succeed; on failure the parser's error text is printed with the
    // phrase.
    const auto got = natural_date::parse(c.text, base, Dialect::British);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error();
    EXPECT_EQ(local_text(*got), c.expected) << "'" << c.text << "'";
    // The result always keeps the base's zone, whatever the phrase.
    EXPECT_EQ(got->zone().name(), "Europe/London") << "'" << c.text << "'";
  }
}

// "yesterday" carries the base's .250 fraction over and lies exactly 24 hours earlier, because
// London has no clock change between 5 and 6 August. A written time of day resets the fraction to
// zero.
TEST(NaturalDateParser, FractionFollowsTheBaseOnlyWhenNoTimeIsWritten) {
  const ZonedInstant base = london_now();
  const auto yesterday = natural_date::parse("yesterday", base, Dialect::British);
  ASSERT_TRUE(yesterday);
  EXPECT_EQ(yesterday->subsecond_nanos(), 250'000'000);
  EXPECT_EQ(base.time() - yesterday->time(), absl::Hours(24));
  const auto step = natural_date::parse("2 hours ago", base, Dialect::British);
  ASSERT_TRUE(step);
  EXPECT_EQ(base.time() - step->time(), absl::Hours(2));
  const auto written = natural_date::parse("yesterday 14:30", base, Dialect::British);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->subsecond_nanos(), 0);
}

// The same digits give 3 August under British and 8 March under American, because the dialect only
// decides which number is the day.
TEST(NaturalDateParser, DialectDecidesTheOrderOfNumericDates) {
  const ZonedInstant base = london_now();
  EXPECT_EQ(local_text(*natural_date::parse("3/8/2025", base, Dialect::British)), "2025-08-03 14:05:30");
  EXPECT_EQ(local_text(*natural_date::parse("3/8/2025", base, Dialect::American)), "2025-03-08 14:05:30");
  // Year-first and month-name forms do not depend on it.
  EXPECT_EQ(local_text(*natural_date::parse("2025-08-03", base, Dialect::American)), "2025-08-03 14:05:30");
  EXPECT_EQ(local_text(*natural_date::parse("3 Aug", base, Dialect::American)), "2025-08-03 14:05:30");
}

// The base is 00:30 UTC, so "2 hours ago" crosses midnight into 5 August 22:30. "last monday" from
// Wednesday the 6th is the 4th, at the base's 00:30.
TEST(NaturalDateParser, UtcBase) {
  const ZonedInstant base = at_local("UTC", absl::CivilSecond(2025, 8, 6, 0, 30, 0));
  const PhraseCase cases[] = {
      {"2 hours ago", "2025-08-05 22:30:00"},
      {"yesterday", "2025-08-05 00:30:00"},
      {"09:30", "2025-08-06 09:30:00"},
      {"last monday", "2025-08-04 00:30:00"},
  };
  for (const auto& c : cases) {
    const auto got = natural_date::parse(c.text, base, Dialect::British);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(local_text(*got), c.expected) << c.text;
    EXPECT_EQ(got->zone().name(), "UTC");
  }
}

// Europe/London springs forward at 01:00 GMT on 2025-03-30 and falls back at 02:00 BST on
// 2025-10-26.
TEST(NaturalDateParser, ClockChanges) {
  // Exact steps cross the change as durations; day steps keep the wall-clock time.
  const ZonedInstant after_spring = at_local("Europe/London", absl::CivilSecond(2025, 3, 30, 3, 30, 0));
  // 03:30 BST is 02:30 UTC. Two hours earlier is 00:30 UTC, which reads 00:30 GMT, before the
  // change.
  EXPECT_EQ(local_text(*natural_date::parse("2 hours ago", after_spring, Dialect::British)),
            "2025-03-30 00:30:00");
  // Noon BST on the change day is 11:00 UTC, and noon GMT the day before is 12:00 UTC, so the day
  // step spans only 23 hours.
  const ZonedInstant spring_noon = at_local("Europe/London", absl::CivilSecond(2025, 3, 30, 12, 0, 0));
  const auto day_before = natural_date::parse("yesterday", spring_noon, Dialect::British);
  ASSERT_TRUE(day_before);
  EXPECT_EQ(local_text(*day_before), "2025-03-29 12:00:00");
  EXPECT_EQ(spring_noon.time() - day_before->time(), absl::Hours(23));

  // A written time in the gap or the overlap is refused, never shifted or picked.
  const ZonedInstant before = at_local("Europe/London", absl::CivilSecond(2025, 3, 29, 10, 0, 0));
  // From 29 March, "tomorrow 01:30" lands in the skipped hour 01:00 to 02:00 and is refused with
  // the reading, the zone and the reason.
  EXPECT_EQ(natural_date::parse("tomorrow 01:30", before, Dialect::British).error(),
            "2025-03-30 01:30:00 does not exist in Europe/London: the clock change skips it");
  // 01:30 on 26 October occurs once in BST and once in GMT, so it is refused rather than picking
  // one of the two.
  EXPECT_EQ(natural_date::parse("2025-10-26 01:30", before, Dialect::British).error(),
            "2025-10-26 01:30:00 is ambiguous in Europe/London: the clock change repeats it");

  // A carried-over time of day keeps the date: the first instant after a gap, the
  // earlier of two readings.
  const ZonedInstant gap_base = at_local("Europe/London", absl::CivilSecond(2025, 3, 29, 1, 30, 0));
  // 01:30 carried onto 30 March falls in the gap. The result is the first instant after it, 01:00
  // UTC, which reads 02:00 BST.
  const auto into_gap = natural_date::parse("tomorrow", gap_base, Dialect::British);
  ASSERT_TRUE(into_gap);
  EXPECT_EQ(local_text(*into_gap), "2025-03-30 02:00:00");
  EXPECT_EQ(into_gap->unix_seconds(), absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2025, 3, 30, 1, 0, 0), absl::UTCTimeZone())));
  const ZonedInstant overlap_base = at_local("Europe/London", absl::CivilSecond(2025, 10, 25, 1, 30, 0));
  // 01:30 carried onto 26 October has two readings. The earlier one, 01:30 BST, is 00:30 UTC.
  const auto into_overlap = natural_date::parse("tomorrow", overlap_base, Dialect::British);
  ASSERT_TRUE(into_overlap);
  EXPECT_EQ(local_text(*into_overlap), "2025-10-26 01:30:00");
  EXPECT_EQ(into_overlap->unix_seconds(),
            absl::ToUnixSeconds(absl::FromCivil(absl::CivilSecond(2025, 10, 26, 0, 30, 0), absl::UTCTimeZone())));
}

// Each refusal quotes the word or phrase at fault and, where there is a usual mistake, says how to
// write it instead.
TEST(NaturalDateParser, RefusalsNameTheProblem) {
  const PhraseCase cases[] = {
      {"", "no date or time given"},
      {" \t ", "no date or time given"},
      {"someday", "unknown date or time 'someday'"},
      {"Soon please", "unknown date or time 'Soon'"},
      {"14", "'14' is ambiguous: write a time as 14:00 or 2pm, or a date in full"},
      {"9.30", "'9.30' is ambiguous: write a time with a colon (9:30) or a date with its year (3.8.2025)"},
      {"31/02/2025", "no such date: '31/02/2025'"},
      {"2025-13-01", "no such date: '2025-13-01'"},
      {"April 31", "no such date: 'April 31'"},
      {"29 Feb 2025", "no such date: '29 Feb 2025'"},
      {"3/8/25", "'3/8/25' does not have a four-digit year: write the year in full"},
      {"25:00", "no such time of day: '25:00'"},
      {"13pm", "no such time of day: '13pm'"},
      {"0 am", "no such time of day: '0 am'"},
      {"9:5", "no such time of day: '9:5'"},
      {"12:60", "no such time of day: '12:60'"},
      {"3 days", "'3 days' needs 'ago' or 'from now' after it, or 'in' before it"},
      {"2 months ago", "steps of months or years are not supported: name the date instead"},
      {"a year ago", "steps of months or years are not supported: name the date instead"},
      {"1000000 hours ago", "'1000000' is too large a count"},
      {"next week", "expected a weekday after 'next', found 'week'"},
      {"last", "expected a weekday after 'last'"},
      {"Aug 3,", "expected a year after 'Aug 3,'"},
      {"at", "expected a time of day after 'at'"},
      {"yesterday at", "expected a time of day after 'at'"},
      {"on 14:30", "expected a date after 'on', found '14:30'"},
      {"noon on", "expected a date after 'on'"},
      {"yesterday today", "unexpected 'today'"},
      {"14:30 15:00", "unexpected '15:00'"},
      {"2 hours ago 14:30", "unexpected '14:30'"},
      {"august", "expected a day of the month after 'august'"},
      {"August the 3rd", "expected a day of the month after 'August', found 'the'"},
      {"14:30 2 hours ago", "a step of hours, minutes or seconds cannot be combined with a date or a time of day"},
      {"yesterday 2 hours ago", "unexpected '2'"},
      {"now 14:30", "unknown date or time 'now'"},
      {"in 3 days ago", "unexpected 'ago'"},
  };
  const ZonedInstant base = london_now();
  for (const auto& c : cases) {
    const auto got = natural_date::parse(c.text, base, Dialect::British);
    // If a phrase is accepted by mistake, its result is printed to show what the parser made of
    // it.
    ASSERT_FALSE(got.has_value()) << "'" << c.text << "' gave " << local_text(*got);
    EXPECT_EQ(got.error(), c.expected) << "'" << c.text << "'";
  }
}

// The no-break, ideographic and em spaces must separate and trim words just as ASCII blanks do.
TEST(NaturalDateParser, UnicodeBlanksSeparateWords) {
  // No-break space and ideographic space between and around words.
  const auto got = natural_date::parse("\u00a0yesterday\u3000at\u00a03pm\u2003", london_now(), Dialect::British);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(local_text(*got), "2025-08-05 15:00:00");
}

// An absent, blank or "today" text, in any case and with surrounding blanks, returns the given day
// without computing its midnight. That is why these inputs still succeed on a day whose midnight
// cannot be resolved.
TEST(ParseNaturalDate, BlankTodayAndAbsentNeverReachTheParser) {
  // In Havana local midnight of 2025-03-09 is skipped, so the parser could not run.
  const Zone havana = zone("America/Havana");
  const Date gap_day(2025, 3, 9);
  for (std::optional<std::string_view> text : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                               std::optional<std::string_view>{" \t\u00a0"},
                                               std::optional<std::string_view>{"today"},
                                               std::optional<std::string_view>{"  ToDaY  "}}) {
    // The same Havana day serves every input, so any attempt to resolve its midnight would show up
    // as a failure.
    const auto got = parse_natural_date(text, gap_day, havana);
    ASSERT_TRUE(got.has_value()) << (text ? *text : "<none>") << ": " << got.error().message();
    EXPECT_EQ(*got, gap_day);
  }
}

// The base is 00:00 on today, so a time of day such as 09:30 or 23:59 stays on today, while "2
// hours ago" lands at 22:00 on 5 August. The result counts in local terms, so it is the same in
// zones far east and far west of UTC.
TEST(ParseNaturalDate, PhrasesCountFromTodaysMidnight) {
  struct Case {
    const char* text;
    Date expected;
  };
  const Case cases[] = {
      {"yesterday", Date(2025, 8, 5)},   {"2025-08-03", Date(2025, 8, 3)}, {"last monday", Date(2025, 8, 4)},
      {"April 1", Date(2025, 4, 1)},     {"2 days ago", Date(2025, 8, 4)}, {"tomorrow", Date(2025, 8, 7)},
      {"NOW", TODAY},                    {"09:30", TODAY},                  {"23:59", TODAY},
      {"03/08/2025", Date(2025, 8, 3)},  {"next friday", Date(2025, 8, 8)},
      // An exact step goes back from 00:00, into yesterday.
      {"2 hours ago", Date(2025, 8, 5)},
  };
  for (const char* zone_name : {"Europe/London", "UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    for (const auto& c : cases) {
      // Each case runs once per zone, always against the fixed TODAY of 6 August.
      const auto got = parse_natural_date(c.text, TODAY, zone(zone_name));
      ASSERT_TRUE(got.has_value()) << zone_name << " " << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.expected) << zone_name << " " << c.text;
    }
  }
}

// The parser's own text is kept as detail, and message() adds a fixed prefix to it.
TEST(ParseNaturalDate, ParserFailureCarriesItsMessage) {
  const auto got = parse_natural_date("someday", TODAY, zone("Europe/London"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), DateParseError::Kind::ParserFailure);
  EXPECT_EQ(got.error().detail(), "unknown date or time 'someday'");
  EXPECT_EQ(got.error().message(), "natural-date parse error: unknown date or time 'someday'");
}

// When today's midnight is skipped or repeated, every text apart from blank and "today" fails as
// InvalidDate, even text the parser would refuse. This shows midnight is resolved before the
// phrase is parsed.
TEST(ParseNaturalDate, MidnightThatIsNotOneInstantFailsEveryOtherText) {
  struct Case {
    Date today;
    const char* expected;
  };
  // Havana skips 00:00-01:00 on 2025-03-09 and repeats 00:00-01:00 on 2025-11-02.
  const Case cases[] = {
      {Date(2025, 3, 9), "Invalid date string: Could not convert date 2025-03-09 to timezone America/Havana"},
      {Date(2025, 11, 2), "Invalid date string: Could not convert date 2025-11-02 to timezone America/Havana"},
  };
  const Zone havana = zone("America/Havana");
  for (const auto& c : cases) {
    // "garbage" fails with the midnight message, not a parser error, because parsing is never
    // reached.
    for (const char* text : {"yesterday", "2025-08-03", "now", "today at noon", "garbage"}) {
      const auto got = parse_natural_date(text, c.today, havana);
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().kind(), DateParseError::Kind::InvalidDate);
      EXPECT_EQ(got.error().message(), c.expected) << text;
    }
  }
  // The day after the gap is fine, and its "yesterday" is the gap day itself.
  const auto after = parse_natural_date("yesterday", Date(2025, 3, 10), havana);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, Date(2025, 3, 9));
}

// An absent, blank or "now" text, in any case and with surrounding whitespace, returns the given
// instant unchanged, zone included.
TEST(ParseNaturalDatetime, BlankAndNowGiveNowUnchanged) {
  const ZonedInstant now = london_now();
  for (std::optional<std::string_view> text : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                               std::optional<std::string_view>{"   "},
                                               std::optional<std::string_view>{"now"},
                                               std::optional<std::string_view>{" NoW\n"}}) {
    const auto got = parse_natural_datetime(text, TODAY, now);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->time(), now.time());
    EXPECT_EQ(got->zone().name(), "Europe/London");
  }
}

// Steps count from the given instant and not from midnight, so "2 hours ago" is 12:05:30. In
// parse_natural_date the same phrase falls on the previous day.
TEST(ParseNaturalDatetime, TimesOnTodayAreAccepted) {
  const ZonedInstant now = london_now();
  const PhraseCase cases[] = {
      {"09:30", "2025-08-06 09:30:00"},       {"14:30", "2025-08-06 14:30:00"},
      {"3pm", "2025-08-06 15:00:00"},         {"midnight", "2025-08-06 00:00:00"},
      {"2 hours ago", "2025-08-06 12:05:30"}, {"30 minutes ago", "2025-08-06 13:35:30"},
      {"today 8am", "2025-08-06 08:00:00"},
  };
  for (const auto& c : cases) {
    const auto got = parse_natural_datetime(c.text, TODAY, now);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(local_text(*got), c.expected) << c.text;
    EXPECT_EQ(got->zone().name(), "Europe/London");
  }
}

// The phrase is parsed first, then the result's local date is compared with today. A mismatch is
// InvalidDate, naming both dates and quoting the text exactly as received.
TEST(ParseNaturalDatetime, OtherDaysAreRefusedWithTheSinceMessage) {
  struct Case {
    const char* text;
    ZonedInstant now;
    const char* expected;
  };
  // The third case uses a UTC base at 00:30: an exact two-hour step moves it into 5 August, so
  // even a step of hours can be refused.
  const Case cases[] = {
      {"yesterday", london_now(),
       "Invalid date string: Parsed time 'yesterday' resulted in date 2025-08-05 but expected 2025-08-06. "
       "The --since flag only accepts times on today's date."},
      // The text is quoted exactly as received.
      {" Last Monday ", london_now(),
       "Invalid date string: Parsed time ' Last Monday ' resulted in date 2025-08-04 but expected 2025-08-06. "
       "The --since flag only accepts times on today's date."},
      {"2 hours ago", at_local("UTC", absl::CivilSecond(2025, 8, 6, 0, 30, 0)),
       "Invalid date string: Parsed time '2 hours ago' resulted in date 2025-08-05 but expected 2025-08-06. "
       "The --since flag only accepts times on today's date."},
  };
  for (const auto& c : cases) {
    const auto got = parse_natural_datetime(c.text, TODAY, c.now);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), DateParseError::Kind::InvalidDate);
    EXPECT_EQ(got.error().message(), c.expected);
  }
  // A parser failure is reported with the parser's message, before any check of the date.
  const auto bad = parse_natural_datetime("soonish", TODAY, london_now());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "natural-date parse error: unknown date or time 'soonish'");
}
