/*
 * Tests the Lumo log: writing a Log as commented TOML text byte for byte, reading it back with
 * Log::from_log_file, and the operations on a day's sessions (stopping, overlap detection,
 * summaries, recorded time, hashing). Small helpers build zones, zoned instants and sessions, so
 * each test states only the fields it cares about. Most writing tests read the text back and
 * compare instants with same_instant, so a time written without enough offset information shows up
 * as a failed round trip. Log operations return new logs, and one test checks that the original is
 * left as it was.
 */
#include "lumo/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lumo/text.hpp"

using namespace lumo;

namespace {

// Unwraps the zone lookup directly; every test passes a name from the time zone database.
Zone zone(const char* name) { return *Zone::load(name); }

// Reads the civil fields in zone z through absl::FromCivil, which settles on one conversion for a
// repeated or skipped local time without reporting it. The tests that need a particular pass of a
// repeated hour build it from UTC with in_zone instead.
ZonedInstant at(const char* z, int y, int mo, int d, int h, int mi, int s = 0) {
  const Zone zn = zone(z);
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), zn.tz()), zn);
}

// Only start, end and title vary between tests, and every other Session::create argument is left
// empty. The created session still carries an id, which the byte-for-byte test reads back.
Session session(const ZonedInstant& start, std::optional<ZonedInstant> end = std::nullopt, OptText title = {}) {
  return Session::create(std::move(title), {}, {}, {}, {}, {}, start, std::move(end), {});
}

// The first session is closed and has a role, two trackers and a reflection. The second is open,
// so its written form has no end line and no duration line.
Log london_log() {
  const char* z = "Europe/London";
  Session first = Session::create("Standup", "work:engineer", {}, {}, {}, {"work:PROJ-1", "work:PROJ-2"},
                                  at(z, 2025, 3, 7, 9, 0), at(z, 2025, 3, 7, 9, 15), {});
  first.reflection_score = 4;
  first.reflection = "Short and useful";
  Session second = session(at(z, 2025, 3, 7, 10, 0), std::nullopt, "Deep work");
  return Log{Date(2025, 3, 7), zone(z), {first, second}};
}

}  // namespace

// Keys are padded to the longest key present, "reflection_score" at 16 characters. The weekday and
// the duration are written as comment lines that reading ignores, and the text has no final line
// break.
TEST(LogFile, WritesTheDocumentedExampleByteForByte) {
  const Log log = london_log();
  const std::string expected = fmt::format(
      "# This is a Lumo-format log file - see {} for details.\n"
      "# It has been generated but can be edited manually.\n"
      "# Changes to rows starting with '#' will not be saved.\n"
      "version          = \"1.2\"\n"
      "date             = \"2025-03-07\" # Friday\n"
      "timezone         = \"Europe/London\"\n"
      "# date_format = \"HH:mm\"\n"
      "\n"
      "[[session]]\n"
      "id               = \"{}\"\n"
      "title            = \"Standup\"\n"
      "role             = \"work:engineer\"\n"
      "trackers         = [\n"
      "   \"work:PROJ-1\", # Project One\n"
      "   \"work:PROJ-2\",\n"
      "]\n"
      "start            = \"09:00\"\n"
      "end              = \"09:15\"\n"
      "# duration = \"15 minutes\"\n"
      "reflection_score = 4\n"
      "reflection       = \"Short and useful\"\n"
      "\n"
      "[[session]]\n"
      "id               = \"{}\"\n"
      "title            = \"Deep work\"\n"
      "start            = \"10:00\"",
      LOG_FORMAT_URL, *log.timeline[0].id, *log.timeline[1].id);
  // The map gives display names for trackers. Only PROJ-1 has one, so only its element line gets a
  // trailing comment.
  EXPECT_EQ(log.to_log_file({{"work:PROJ-1", "Project One"}}), expected);
}

// Eight line breaks make nine lines, because the last line has none. With no session keys the
// longest key is "timezone", so the width is 8 and "version" gets one padding space before its
// separating space.
TEST(LogFile, EmptyTimelineHasNineLinesAndWidthEight) {
  const Log log{Date(2025, 3, 7), zone("UTC"), {}};
  const std::string text = log.to_log_file({});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_TRUE(text.ends_with("timezone = \"UTC\"\n# date_format = \"HH:mm\"\n\n# Timeline is empty."));
  EXPECT_NE(text.find("\nversion  = \"1.2\"\n"), std::string::npos);
}

// On the day London's clocks go forward the offset changes within the day. The date_format hint
// therefore becomes "HH:mmZ" and the time carries its offset.
TEST(LogFile, ClockChangeDayWritesOffsets) {
  const char* z = "Europe/London";
  const Log log{Date(2025, 3, 30), zone(z), {session(at(z, 2025, 3, 30, 9, 30))}};
  const std::string text = log.to_log_file({});
  EXPECT_NE(text.find("# date_format = \"HH:mmZ\""), std::string::npos);
  EXPECT_NE(text.find("start    = \"09:30+0100\""), std::string::npos);
  auto back = Log::from_log_file(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->timeline[0].start.same_instant(log.timeline[0].start));
}

// Each case adds 900 ms, which must be dropped and not rounded up: 59.9 s stays "59 seconds". Zero
// units are left out, the last two parts are joined by "and" and earlier ones by commas. Hours
// never roll over into days, so 86400 s is "24 hours".
TEST(LogFile, DurationWording) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 seconds"},
      {59, "59 seconds"},
      {60, "1 minute"},
      {61, "1 minute and 1 second"},
      {3600, "1 hour"},
      {3601, "1 hour and 1 second"},
      {7500, "2 hours and 5 minutes"},
      {3661, "1 hour, 1 minute and 1 second"},
      {86400, "24 hours"},
      {125, "2 minutes and 5 seconds"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(format_log_duration(absl::Seconds(seconds) + absl::Milliseconds(900)), text) << seconds;
  }
}

// The title carries quotes and a backslash, and the last argument of create, the note, carries a
// line break. The empty reflection must not be written at all.
TEST(LogFile, EscapesValuesAndKeepsCommentsOnOneLine) {
  const char* z = "UTC";
  Session s = Session::create("say \"hi\" \\ there", {}, {}, {}, {}, {"a=1", "b"}, at(z, 2025, 3, 7, 9, 0), {},
                              "line one\nline two");
  s.reflection = "";
  const Log log{Date(2025, 3, 7), zone(z), {s}};
  const std::string text = log.to_log_file({{"b", "name = with\nbreak"}});
  EXPECT_NE(text.find("title    = \"say \\\"hi\\\" \\\\ there\""), std::string::npos);
  EXPECT_NE(text.find("note     = \"line one\\nline two\""), std::string::npos);
  // Element lines are left exactly as written, and a control character in a display
  // name cannot start a new line.
  EXPECT_NE(text.find("\n   \"a=1\",\n   \"b\", # name = with break\n]"), std::string::npos);
  // An empty reflection is left out rather than written as "", and it reads back as no reflection.
  EXPECT_EQ(text.find("reflection"), std::string::npos);

  auto back = Log::from_log_file(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->timeline.size(), 1u);
  EXPECT_EQ(back->timeline[0].title, s.title);
  EXPECT_EQ(back->timeline[0].note, s.note);
  EXPECT_EQ(back->timeline[0].trackers, (std::vector<std::string>{"a=1", "b"}));
  EXPECT_EQ(back->timeline[0].reflection, std::nullopt);
}

// Sessions written out of order come back sorted by start. Whole-session equality also covers ids,
// trackers and the reflection.
TEST(LogFile, ReadBackGivesTheSameSessionsSorted) {
  const Log original = london_log();
  Log reversed{original.date, original.timezone, {original.timeline[1], original.timeline[0]}};
  auto back = Log::from_log_file(reversed.to_log_file({}));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->timeline.size(), 2u);
  EXPECT_EQ(back->timeline[0], original.timeline[0]);
  EXPECT_EQ(back->timeline[1], original.timeline[1]);
  EXPECT_EQ(back->timezone, original.timezone);
}

TEST(LogFile, SessionsInAnotherZoneKeepTheirMoments) {
  // 07:00 on 8 March in Tokyo is 23:00 on 7 March in Berlin; in the log of its own local
  // date it is written from Tokyo's reading.
  const ZonedInstant tokyo = at("Asia/Tokyo", 2025, 3, 8, 7, 0);
  // The session's own zone differs from the log's, and its Tokyo reading falls on the log's date.
  // It is therefore written as that reading, with the +0900 offset.
  const Log berlin_log{Date(2025, 3, 8), zone("Europe/Berlin"), {session(tokyo)}};
  const std::string berlin_text = berlin_log.to_log_file({});
  EXPECT_NE(berlin_text.find("start    = \"07:00+0900\""), std::string::npos) << berlin_text;
  auto berlin_back = Log::from_log_file(berlin_text);
  ASSERT_TRUE(berlin_back);
  EXPECT_TRUE(berlin_back->timeline[0].start.same_instant(tokyo));

  // 23:30 UTC on 7 March is 08:30 on 8 March in Tokyo; written in the log's zone with its
  // offset it reads back as the same moment on the log's date.

  // The other way round, the log zone's reading is the one on the log's date.
  const ZonedInstant start = at("UTC", 2025, 3, 7, 23, 30).in_zone(zone("Asia/Tokyo"));
  // Here the Tokyo reading falls on the next day, so the UTC reading is written instead. It still
  // carries an explicit offset, because the session's zone is not the log's.
  const Log log{Date(2025, 3, 7), zone("UTC"), {session(start)}};
  const std::string text = log.to_log_file({});
  EXPECT_NE(text.find("start    = \"23:30+0000\""), std::string::npos) << text;
  auto back = Log::from_log_file(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->timeline[0].start.same_instant(start));
}

TEST(LogFile, TimesInARepeatedHourReadBack) {
  // In Santiago 2025-04-06 00:00 -03 became 2025-04-05 23:00 -04, so 23:00 to 23:59 of
  // 5 April happened twice and 23:59 is not single: the day is written "HH:mm". A time in
  // that hour, either pass, needs its offset, or the file could not be read again.
  const char* z = "America/Santiago";
  const ZonedInstant nine_pm = at(z, 2025, 4, 5, 21, 0);
  // Going through UTC picks a definite pass, whereas at() with the local 23:30 would leave the
  // choice to absl.
  const ZonedInstant first_pass = at("UTC", 2025, 4, 6, 2, 30).in_zone(zone(z));   // 23:30 -03
  const ZonedInstant second_pass = at("UTC", 2025, 4, 6, 3, 30).in_zone(zone(z));  // 23:30 -04
  // 21:00 happened only once and is written without an offset. Both 23:30 times, one an end and
  // one a start, must carry theirs.
  const Log log{Date(2025, 4, 5), zone(z), {session(nine_pm, first_pass), session(second_pass)}};
  const std::string text = log.to_log_file({});
  EXPECT_NE(text.find("# date_format = \"HH:mm\""), std::string::npos);
  EXPECT_NE(text.find("start    = \"21:00\""), std::string::npos) << text;
  EXPECT_NE(text.find("end      = \"23:30-0300\""), std::string::npos) << text;
  EXPECT_NE(text.find("start    = \"23:30-0400\""), std::string::npos) << text;
  auto back = Log::from_log_file(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->timeline.size(), 2u);
  EXPECT_TRUE(back->timeline[0].end->same_instant(first_pass));
  EXPECT_TRUE(back->timeline[1].start.same_instant(second_pass));
}

// Date and start must be TOML strings: a bare TOML date or time counts as missing. Errors from
// parsing the date string itself are passed through as the message. Both "session" and the older
// "timeline" key must be arrays of tables.
TEST(LogFileRead, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"timezone = \"UTC\"", "Missing 'date' field"},
      {"date = 2025-03-07\ntimezone = \"UTC\"", "Missing 'date' field"},
      {"date = \"2025-02-30\"\ntimezone = \"UTC\"", "input is out of range"},
      {"date = \"2025/03/07\"\ntimezone = \"UTC\"", "input contains invalid characters"},
      {"date = \"2025-03-07\"", "Missing 'timezone' field"},
      {"date = \"2025-03-07\"\ntimezone = \"Mars/Olympus\"",
       "Invalid timezone 'Mars/Olympus': 'Mars/Olympus' is not a valid timezone"},
      {"date = \"2025-03-07\"\ntimezone = \"UTC\"\n[[session]]\nstart = 09:00:00", "Missing 'start' field in session"},
      {"date = \"2025-03-07\"\ntimezone = \"UTC\"\n[session]\nstart = \"09:00\"",
       "Invalid 'session' field: expected an array of tables"},
      {"date = \"2025-03-07\"\ntimezone = \"UTC\"\ntimeline = 5", "Invalid 'timeline' field: expected an array of tables"},
  };
  for (const auto& [text, message] : cases) {
    auto log = Log::from_log_file(text);
    ASSERT_FALSE(log) << text;
    EXPECT_EQ(log.error().message(), message) << text;
  }
  // Malformed TOML is refused too; its message comes from the reader and is not pinned here.
  EXPECT_FALSE(Log::from_log_file("date = = 1"));
}

// The older layout uses "timeline" tables, with alias, objective and action standing for title,
// impact and mode. It also accepts a start with a single-digit hour and minute, such as "9:5".
TEST(LogFileRead, AcceptsOlderKeys) {
  const char* text =
      "date = \"2025-03-07\"\ntimezone = \"UTC\"\n"
      "[[timeline]]\nalias = \"A\"\nobjective = \"o\"\naction = \"m\"\nstart = \"9:5\"\n";
  auto log = Log::from_log_file(text);
  ASSERT_TRUE(log) << log.error().message();
  const Session& s = log->timeline.at(0);
  EXPECT_EQ(s.title, "A");
  EXPECT_EQ(s.impact, "o");
  EXPECT_EQ(s.mode, "m");
  // Without an id key the session keeps none; reading does not make one up.
  EXPECT_EQ(s.id, std::nullopt);
  EXPECT_TRUE(s.start.same_instant(at("UTC", 2025, 3, 7, 9, 5)));
}

// The prefix "abc" matches both a and b, yet only a, the first in the timeline, is stopped.
// Matching looks only at open sessions, so a second stop by a's full id fails. A session without a
// stored id is matched through effective_id, and stopping it does not store that id.
TEST(LogOps, StopSessionMatchesByPrefixAndComputedIds) {
  const char* z = "UTC";
  Session a = session(at(z, 2025, 3, 7, 9, 0), std::nullopt, "a");
  Session b = session(at(z, 2025, 3, 7, 10, 0), std::nullopt, "b");
  a.id = "abc1";
  b.id = "abc2";
  Session c = session(at(z, 2025, 3, 7, 11, 0), std::nullopt, "c");
  c.id.reset();
  const Log log{Date(2025, 3, 7), zone(z), {a, b, c}};
  const auto end = at(z, 2025, 3, 7, 12, 0);

  auto once = log.stop_session("abc", end);
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->timeline[0].end && !once->timeline[1].end);
  auto twice = once->stop_session("abc1", end);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Session not found: no open session with id starting 'abc1'");

  const std::string computed = c.effective_id();
  auto third = log.stop_session(computed.substr(0, 8), end);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->timeline[2].end);
  EXPECT_FALSE(third->timeline[2].id);

  auto all = log.stop_all_active_sessions(end);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->active_sessions().empty());
  EXPECT_EQ(all->stop_all_active_sessions(end).error().message(), "No active session to stop");
  // Each operation returns a new Log, so all three sessions of the original are still open.
  EXPECT_EQ(log.active_sessions().size(), 3u);  // the original is unchanged
}

// Sessions that only touch, one ending as the next starts, do not overlap. In the second log the
// open session 0 from 12:00 runs on and overlaps 1 (13 to 14) and 2 (8 to 13). Session 2 also
// overlaps 3 (8 to 12). Session 3 ends as 0 starts and 2 ends as 1 starts, so those pairs are
// absent. Pairs come as (lower, higher) index, in order.
TEST(LogOps, Overlaps) {
  const char* z = "UTC";
  auto t = [&](int h) { return at(z, 2025, 3, 7, h, 0); };
  const Log touching{Date(2025, 3, 7), zone(z), {session(t(9), t(10)), session(t(10), t(11))}};
  EXPECT_TRUE(touching.session_overlaps().empty());
  const Log open{Date(2025, 3, 7), zone(z),
                 {session(t(12)), session(t(13), t(14)), session(t(8), t(13)), session(t(8), t(12))}};
  using P = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(open.session_overlap_indices(), (std::vector<P>{{0, 1}, {0, 2}, {2, 3}}));
}

// Minutes are whole minutes cut toward zero: 89 s gives 1 and 59 s gives 0, and d, ending 90 s
// before it starts, gives -1 rather than -2. A tracker's source is the text before its colon, or
// the whole name when there is no colon. So "work" gets a's minute twice and "ops" gets 1, while
// ":x", with an empty source, adds no source entry.
TEST(LogOps, SummaryMinutesScoresAndSources) {
  const char* z = "UTC";
  const auto nine = at(z, 2025, 3, 7, 9, 0);
  auto plus = [&](int64_t s) { return ZonedInstant(nine.time() + absl::Seconds(s), zone(z)); };
  Session a = session(nine, plus(89), "a");
  a.trackers = {"work:a", "work:b", "ops", ":x"};
  Session b = session(nine, plus(59));
  Session c = session(nine, plus(59));
  Session d = session(plus(90), nine, "neg");
  Session e = session(nine, plus(30 * 60), "scored");
  e.reflection_score = 5;
  Session f = session(nine, plus(60 * 60), "scored");
  f.reflection_score = 2;
  const Log log{Date(2025, 3, 7), zone(z), {a, b, c, d, e, f}};
  const LogSummary sum = log.summary(at(z, 2025, 3, 7, 18, 0));
  EXPECT_EQ(sum.total_minutes, 1 + 0 + 0 - 1 + 30 + 60);
  EXPECT_EQ(sum.by_title.at(""), 0);
  EXPECT_EQ(sum.by_title.at("neg"), -1);
  EXPECT_EQ(sum.by_title.at("scored"), 90);
  EXPECT_EQ(sum.by_tracker.at(":x"), 1);
  EXPECT_EQ(sum.by_tracker_source.at("work"), 2);
  EXPECT_EQ(sum.by_tracker_source.at("ops"), 1);
  EXPECT_EQ(sum.by_tracker_source.size(), 2u);
  ASSERT_TRUE(sum.mean_reflection_score);
  // e scores 5 over 30 minutes and f scores 2 over 60 minutes, and the mean is 3.0.
  EXPECT_DOUBLE_EQ(*sum.mean_reflection_score, 3.0);
  // All six sessions start at nine, so several run at once.
  EXPECT_TRUE(sum.has_concurrent_sessions);

  Session short_scored = session(nine, plus(30));
  short_scored.reflection_score = 4;
  // A scored session of 30 s counts as 0 minutes. Its score does not enter the mean, which leaves
  // no mean at all.
  EXPECT_FALSE(Log({Date(2025, 3, 7), zone(z), {short_scored}}).summary(plus(3600)).mean_reflection_score);
}

// An open session on a day before today runs to the last second of its day: 09:00 to 23:59:59 is
// 899 min 59 s. summary cuts that to 899 minutes, however late now is.
TEST(LogOps, OpenSessionOnAPastDay) {
  const char* z = "UTC";
  const Log log{Date(2025, 3, 7), zone(z), {session(at(z, 2025, 3, 7, 9, 0))}};
  EXPECT_EQ(log.summary(at(z, 2025, 3, 9, 12, 0)).total_minutes, 899);
  auto total = log.total_recorded_time_at(absl::FromUnixSeconds(1800000000), Date(2027, 1, 15));
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, absl::Minutes(899) + absl::Seconds(59));
  // Today: the open session runs until now.
  const auto now = at(z, 2025, 3, 7, 10, 30);
  // On the log's own date the open session runs until now instead: 09:00 to 10:30 is 90 minutes.
  EXPECT_EQ(*log.total_recorded_time_at(now.time(), Date(2025, 3, 7)), absl::Minutes(90));
  EXPECT_EQ(log.summary(now).total_minutes, 90);
}

TEST(LogOps, TotalRecordedTimeFailsWhenTheDayEndIsNotSingle) {
  // In 2011 Samoa skipped 30 December entirely, so 23:59:59 of that day never happened.
  const char* z = "Pacific/Apia";
  // The session starts in UTC on the day before, so only the day's end lacks a single local
  // reading. The failure comes from resolving that end.
  const Log log{Date(2011, 12, 30), zone(z), {session(at("UTC", 2011, 12, 29, 9, 0))}};
  auto total = log.total_recorded_time_at(absl::FromUnixSeconds(1800000000), Date(2026, 1, 1));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message(),
            "Ambiguous datetime during DST transition: 2011-12-30 23:59:59 in Pacific/Apia");
}

// The digest of empty text is pinned. Texts that differ only in a comment line hash differently,
// so comment lines are part of the hashed text.
TEST(LogOps, HashOfText) {
  EXPECT_EQ(Log::calculate_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(Log::calculate_hash("a = 1\n# x"), Log::calculate_hash("a = 1\n# y"));
}
