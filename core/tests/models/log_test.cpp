/*
 * Tests the Log model: writing the log file text, reading it back with Log::from_log_file, and the
 * operations on a day's timeline. Helpers build ZonedInstants from a zone's wall clock (at) or
 * from UTC held in a zone (utc), and build Sessions through Session::create with only the start,
 * end and title set. Most tests compare exact written text, then read it back and compare instants
 * with same_instant. The writer chooses between a bare HH:mm and HH:mm with an offset, depending
 * on whether a time reads back as the same moment on the log's date. Parameterised suites pin
 * single session blocks and round trips across clock changes.
 */
#include "lumo/models/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>


using namespace lumo;

namespace {

Zone zone(const char* name) { return *Zone::load(name); }

// Resolves the civil time in zone z; for a skipped or repeated wall time, the instant is whichever
// one absl::FromCivil picks.
ZonedInstant at(const char* z, int y, int mo, int d, int h, int mi, int s = 0) {
  const Zone zn = zone(z);
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), zn.tz()), zn);
}

// Only the title, start and end are set; the other Session::create arguments stay empty.
Session session(const ZonedInstant& start, std::optional<ZonedInstant> end = std::nullopt, OptText title = {}) {
  return Session::create(std::move(title), {}, {}, {}, {}, {}, start, std::move(end), {});
}

// A closed session with a role, two trackers and a reflection, and an open session with only a
// title, both in London on one day.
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

// Keys are padded to the longest key present, here reflection_score. Derived values such as the
// weekday, date_format and duration are written as '#' lines, which the reader ignores. Only a
// tracker with a display name gets a trailing comment. The last line has no newline.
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
  // The map gives display names by tracker key; PROJ-2 has none and so gets no comment.
  EXPECT_EQ(log.to_log_file({{"work:PROJ-1", "Project One"}}), expected);
}

// With no sessions, the widest key is `timezone` at 8 characters, so `version` gets two spaces
// before '='. Nine lines with no final newline give 8 newline characters.
TEST(LogFile, EmptyTimelineHasNineLinesAndWidthEight) {
  const Log log{Date(2025, 3, 7), zone("UTC"), {}};
  const std::string text = log.to_log_file({});
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_TRUE(text.ends_with("timezone = \"UTC\"\n# date_format = \"HH:mm\"\n\n# Timeline is empty."));
  EXPECT_NE(text.find("\nversion  = \"1.2\"\n"), std::string::npos);
}

// On a day when the zone's offset changes, date_format becomes HH:mmZ and times carry their
// offset; the read-back start is the same instant.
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

// Each case adds 900 ms, and the wording drops it, so fractions are truncated. Zero parts are left
// out, parts join with commas and a final "and", and hours are never folded into days. For
// example, 7500 s is 2 h 5 min 0 s, giving "2 hours and 5 minutes".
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

// The title holds quotes and a backslash, the note holds a newline, and one tracker contains '=',
// so escaping in values, list elements and comments is all exercised.
TEST(LogFile, EscapesValuesAndKeepsCommentsOnOneLine) {
  const char* z = "UTC";
  Session s = Session::create("say \"hi\" \\ there", {}, {}, {}, {}, {"a=1", "b"}, at(z, 2025, 3, 7, 9, 0), {},
                              "line one\nline two");
  // An empty reflection is not written at all and reads back as absent, as the last check shows.
  s.reflection = "";
  const Log log{Date(2025, 3, 7), zone(z), {s}};
  // The display name contains a newline, which must not end the comment early.
  const std::string text = log.to_log_file({{"b", "name = with\nbreak"}});
  EXPECT_NE(text.find("title    = \"say \\\"hi\\\" \\\\ there\""), std::string::npos);
  EXPECT_NE(text.find("note     = \"line one\\nline two\""), std::string::npos);
  // Element lines are left exactly as written, and a control character in a display
  // name cannot start a new line.
  EXPECT_NE(text.find("\n   \"a=1\",\n   \"b\", # name = with break\n]"), std::string::npos);
  EXPECT_EQ(text.find("reflection"), std::string::npos);

  auto back = Log::from_log_file(text);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->timeline.size(), 1u);
  EXPECT_EQ(back->timeline[0].title, s.title);
  EXPECT_EQ(back->timeline[0].note, s.note);
  EXPECT_EQ(back->timeline[0].trackers, (std::vector<std::string>{"a=1", "b"}));
  EXPECT_EQ(back->timeline[0].reflection, std::nullopt);
}

// The lines of one session, as the file holds them after its id line.
struct SessionLinesCase {
  const char* name;
  Session session;
  TrackerNames names;
  // The expected text runs from the line after the id line to the end of the file.
  const char* lines;
};

class LogFileSessionLines : public ::testing::TestWithParam<SessionLinesCase> {};

TEST_P(LogFileSessionLines, AreWrittenExactly) {
  const SessionLinesCase& c = GetParam();
  const std::string text = Log{Date(2025, 3, 7), zone("UTC"), {c.session}}.to_log_file(c.names);
  // Comparison starts after the id line, so the expected text does not depend on the id
  // Session::create produced.
  const std::size_t id_line = text.find("\nid ");
  ASSERT_NE(id_line, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find('\n', id_line + 1) + 1), c.lines);
}

// Builds a session starting at 09:00 in start_zone on the fixed test day, with the given title,
// trackers, end and reflection.
SessionLinesCase lines_case(const char* name, OptText title, std::vector<std::string> trackers, TrackerNames names,
                            const char* lines, std::optional<ZonedInstant> end = std::nullopt,
                            OptText reflection = {}, const char* start_zone = "UTC") {
  Session s = Session::create(std::move(title), {}, {}, {}, {}, std::move(trackers), at(start_zone, 2025, 3, 7, 9, 0),
                              std::move(end), {});
  s.reflection = std::move(reflection);
  return {name, std::move(s), std::move(names), lines};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileSessionLines,
    ::testing::Values(
        // A name that ends a "key = value" line loses its trailing white space (Unicode
        // white space too); one inside a list keeps it.
        lines_case("single_tracker_name_trimmed", {}, {"a"}, {{"a", "Name \t\u3000 "}},
                   "trackers = \"a\" # Name\nstart    = \"09:00\""),
        lines_case("control_characters_in_a_name_become_blanks", {}, {"a"}, {{"a", "one\ntwo\rthree\x7f"}},
                   "trackers = \"a\" # one two three\nstart    = \"09:00\""),
        lines_case("list_names_keep_their_blanks", {}, {"a", "b"}, {{"a", "x  "}, {"b", " \u3000"}},
                   "trackers = [\n   \"a\", # x  \n   \"b\", #  \u3000\n]\nstart    = \"09:00\""),
        lines_case("control_characters_in_values_are_escaped", "\x01\x7f\b\f\t\"\\", {"\x1f"}, {{"\x1f", "n"}},
                   "title    = \"\\u0001\\u007F\\b\\f\t\\\"\\\\\"\ntrackers = \"\\u001F\" # n\n"
                   "start    = \"09:00\""),
        // "reflection" alone widens the keys to its length.
        lines_case("reflection_widens_the_keys", "t", {}, {},
                   "title      = \"t\"\nstart      = \"09:00\"\nend        = \"09:05\"\n"
                   "# duration = \"5 minutes\"\nreflection = \"r\"",
                   at("UTC", 2025, 3, 7, 9, 5), "r"),
        // A start held in another zone carries its (negative, half-hour) offset.
        lines_case("another_zone_writes_its_offset", {}, {}, {}, "start    = \"09:00-0330\"", std::nullopt, {},
                   "America/St_Johns")),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever order the sessions are written in, the read-back timeline is in start order, and each
// session compares equal to its original, id included.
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
  const Log berlin_log{Date(2025, 3, 8), zone("Europe/Berlin"), {session(tokyo)}};
  const std::string berlin_text = berlin_log.to_log_file({});
  // The Tokyo reading falls on the log's date, so it is written as it stands with Tokyo's offset
  // rather than converted to Berlin.
  EXPECT_NE(berlin_text.find("start    = \"07:00+0900\""), std::string::npos) << berlin_text;
  auto berlin_back = Log::from_log_file(berlin_text);
  ASSERT_TRUE(berlin_back);
  EXPECT_TRUE(berlin_back->timeline[0].start.same_instant(tokyo));

  // 23:30 UTC on 7 March is 08:30 on 8 March in Tokyo; written in the log's zone with its
  // offset it reads back as the same moment on the log's date.

  // The other way round, the log zone's reading is the one on the log's date.
  const ZonedInstant start = at("UTC", 2025, 3, 7, 23, 30).in_zone(zone("Asia/Tokyo"));
  const Log log{Date(2025, 3, 7), zone("UTC"), {session(start)}};
  const std::string text = log.to_log_file({});
  // Here the Tokyo reading falls on the next day, so the log zone's reading is written, with its
  // +0000 offset.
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
  const ZonedInstant first_pass = at("UTC", 2025, 4, 6, 2, 30).in_zone(zone(z));   // 23:30 -03
  const ZonedInstant second_pass = at("UTC", 2025, 4, 6, 3, 30).in_zone(zone(z));  // 23:30 -04
  const Log log{Date(2025, 4, 5), zone(z), {session(nine_pm, first_pass), session(second_pass)}};
  const std::string text = log.to_log_file({});
  // The day stays HH:mm, and only the times in the repeated hour carry an offset; 21:00 is single
  // and stays bare.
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

// A date given as a TOML date value counts as missing, and so does a start given as a TOML time. A
// single [session] table or a scalar timeline is rejected. Parse errors from the TOML library pass
// through with their line and column.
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
      // A letter outside quotes, which the TOML library first asks whether it is white space.
      {"é = 1", "Error while parsing root table: expected keys, tables, whitespace or comments, saw 'é' (line 1, column 1)"},
      {"ti 、", "Error while parsing key-value pair: expected '=', saw '、' (line 1, column 4)"},
      {"date = \"2025-03-07\"\ntimezone = \"UTC\"\n[[session]]\ntitle = \"Ревью\" Ж\nstart = \"09:00\"",
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'Ж' (line 4, column 17)"},
  };
  for (const auto& [text, message] : cases) {
    auto log = Log::from_log_file(text);
    ASSERT_FALSE(log) << text;
    EXPECT_EQ(log.error().message(), message) << text;
  }
  // Only the failure is checked here, not its wording.
  EXPECT_FALSE(Log::from_log_file("date = = 1"));
}

// Older files use [[timeline]] and alias, objective and action in place of session, title, impact
// and mode. The start may drop leading zeros, and a session with no id line has no stored id.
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
  EXPECT_EQ(s.id, std::nullopt);
  EXPECT_TRUE(s.start.same_instant(at("UTC", 2025, 3, 7, 9, 5)));
}

// stop_session closes the first open session whose stored id starts with the prefix; a session
// with no stored id is matched by its computed effective_id. "abc" fits both a and b, but only a
// is closed. Each call returns a new Log.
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
  // a is now closed, so even its full id finds no open session.
  EXPECT_EQ(twice.error().message(), "Session not found: no open session with id starting 'abc1'");

  const std::string computed = c.effective_id();
  auto third = log.stop_session(computed.substr(0, 8), end);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->timeline[2].end);
  // Matching by the computed id closes the session without storing that id.
  EXPECT_FALSE(third->timeline[2].id);

  auto all = log.stop_all_active_sessions(end);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->active_sessions().empty());
  // Once no session is open, stopping all of them is an error rather than a no-op.
  EXPECT_EQ(all->stop_all_active_sessions(end).error().message(), "No active session to stop");
  EXPECT_EQ(log.active_sessions().size(), 3u);  // the original is unchanged
}

TEST(LogOps, Overlaps) {
  const char* z = "UTC";
  auto t = [&](int h) { return at(z, 2025, 3, 7, h, 0); };
  // Touching sessions, where one ends exactly when the next starts, do not overlap.
  const Log touching{Date(2025, 3, 7), zone(z), {session(t(9), t(10)), session(t(10), t(11))}};
  EXPECT_TRUE(touching.session_overlaps().empty());
  const Log open{Date(2025, 3, 7), zone(z),
                 {session(t(12)), session(t(13), t(14)), session(t(8), t(13)), session(t(8), t(12))}};
  using P = std::pair<std::size_t, std::size_t>;
  // Pairs are (lower index, higher index). The open session at 12 overlaps 13-14 and 8-13, but
  // only touches 8-12, and 13-14 only touches 8-13.
  EXPECT_EQ(open.session_overlap_indices(), (std::vector<P>{{0, 1}, {0, 2}, {2, 3}}));
}

// Each session counts whole minutes truncated toward zero: 89 s gives 1, 59 s gives 0, and an end
// 90 s before the start gives -1. Untitled sessions group under "". Each tracker gets the
// session's minutes, and a source sums its trackers by the part before ':'.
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
  // A tracker with nothing before its colon adds no source, so only work and ops appear; a tracker
  // with no colon is its own source.
  EXPECT_EQ(sum.by_tracker_source.size(), 2u);
  ASSERT_TRUE(sum.mean_reflection_score);
  EXPECT_DOUBLE_EQ(*sum.mean_reflection_score, 3.0);
  // a, b and c all start at the same moment, so they run concurrently.
  EXPECT_TRUE(sum.has_concurrent_sessions);

  Session short_scored = session(nine, plus(30));
  short_scored.reflection_score = 4;
  // A scored session of 30 seconds, zero whole minutes, leaves no mean score.
  EXPECT_FALSE(Log({Date(2025, 3, 7), zone(z), {short_scored}}).summary(plus(3600)).mean_reflection_score);
}

TEST(LogOps, OpenSessionOnAPastDay) {
  const char* z = "UTC";
  const Log log{Date(2025, 3, 7), zone(z), {session(at(z, 2025, 3, 7, 9, 0))}};
  // On a later day the open session is cut at 23:59:59 of the log's date: 14 h 59 min 59 s,
  // counted as 899 whole minutes.
  EXPECT_EQ(log.summary(at(z, 2025, 3, 9, 12, 0)).total_minutes, 899);
  // The arguments are the current instant and today's date; a date after the log's uses the
  // day-end cut, seconds included.
  auto total = log.total_recorded_time_at(absl::FromUnixSeconds(1800000000), Date(2027, 1, 15));
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, absl::Minutes(899) + absl::Seconds(59));
  // Today: the open session runs until now.
  const auto now = at(z, 2025, 3, 7, 10, 30);
  // When today is the log's date, the open session runs until the given now: 09:00 to 10:30 gives
  // 90 minutes.
  EXPECT_EQ(*log.total_recorded_time_at(now.time(), Date(2025, 3, 7)), absl::Minutes(90));
  EXPECT_EQ(log.summary(now).total_minutes, 90);
}

TEST(LogOps, TotalRecordedTimeFailsWhenTheDayEndIsNotSingle) {
  // In 2011 Samoa skipped 30 December entirely, so 23:59:59 of that day never happened.
  const char* z = "Pacific/Apia";
  // The day end is resolved in the log's zone; if that wall time does not occur exactly once, an
  // error names the civil time and the zone.
  const Log log{Date(2011, 12, 30), zone(z), {session(at("UTC", 2011, 12, 29, 9, 0))}};
  auto total = log.total_recorded_time_at(absl::FromUnixSeconds(1800000000), Date(2026, 1, 1));
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message(),
            "Ambiguous datetime during DST transition: 2011-12-30 23:59:59 in Pacific/Apia");
}

TEST(LogOps, HashOfText) {
  EXPECT_EQ(Log::calculate_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The hash covers the whole text, comment lines included, so changing only a comment changes it.
  EXPECT_NE(Log::calculate_hash("a = 1\n# x"), Log::calculate_hash("a = 1\n# y"));
}

namespace {

// An instant given in UTC, held in `zone_name`.
ZonedInstant utc(const char* zone_name, int y, int mo, int d, int h, int mi) {
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, 0), absl::UTCTimeZone()), zone(zone_name));
}

// Whether some offset the reader takes (up to 23:59 either way) writes the instant with a
// wall clock on `date`.
bool expressible_on(const ZonedInstant& t, const Date& date) {
  // Midnight of the date is taken in UTC. An offset up to 23:59 either way puts a wall clock on
  // the date at any instant from midnight minus 23:59 up to, but not including, the next midnight
  // plus 23:59. For example, 00:00 at +2330 is the previous day's 00:30.
  const absl::Time midnight = absl::FromCivil(absl::CivilDay(date.year(), date.month(), date.day()), absl::UTCTimeZone());
  const absl::Duration reach = absl::Hours(23) + absl::Minutes(59);
  return t.time() >= midnight - reach && t.time() < midnight + absl::Hours(24) + reach;
}

struct RoundTripCase {
  const char* name;
  const char* zone;
  Date date;
  // Each pair is a start and an optional end; all are given in UTC and may be held in zones other
  // than the log's.
  std::vector<std::pair<ZonedInstant, std::optional<ZonedInstant>>> sessions;
};

class LogRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Writes the log, reads it back and looks for every expressible instant as some session's start or
// end. A second write must then reproduce itself after another read. When every instant was
// expressible and held in the log's own zone, the first text is already that stable text.
TEST_P(LogRoundTrip, WrittenTextSettlesAndKeepsEveryExpressibleInstant) {
  const RoundTripCase& c = GetParam();
  Log log{c.date, zone(c.zone), {}};
  std::vector<ZonedInstant> instants;
  for (const auto& [start, end] : c.sessions) {
    log.timeline.push_back(session(start, end));
    instants.push_back(start);
    if (end) instants.push_back(*end);
  }
  const std::string first = log.to_log_file({});
  auto read = Log::from_log_file(first);
  ASSERT_TRUE(read) << read.error().message() << "\n" << first;

  // Every instant that some offset can put on the log's date reads back unchanged.
  // A first write from the log zone's own instants is already settled.
  bool settled_at_once = true;
  bool all_expressible = true;
  for (const ZonedInstant& t : instants) {
    // settled_at_once stays true only while each instant is held in the log's zone.
    settled_at_once = settled_at_once && t.zone() == log.timezone;
    const bool expressible = expressible_on(t, c.date);
    all_expressible = all_expressible && expressible;
    // What the log manager refuses to write is exactly what no offset can place.
    EXPECT_EQ(log.holds(t), expressible) << absl::FormatTime(t.time());
    // An instant no offset can place on the date is not looked for in the read-back timeline.
    if (!expressible) continue;
    bool found = false;
    for (const Session& s : read->timeline) {
      // All sessions are searched, because reading can reorder them.
      found = found || s.start.same_instant(t) || (s.end && s.end->same_instant(t));
    }
    EXPECT_TRUE(found) << absl::FormatTime(t.time()) << " moved in\n" << first;
  }

  const std::string second = read->to_log_file({});
  auto read_again = Log::from_log_file(second);
  ASSERT_TRUE(read_again) << read_again.error().message() << "\n" << second;
  // After one read the text is stable: writing what was read again gives identical text.
  EXPECT_EQ(read_again->to_log_file({}), second);
  if (all_expressible && settled_at_once) {
    EXPECT_EQ(second, first);
  }
}

// Each case gives a zone, a date and instants near its transitions or midnights, including some
// held in other zones and some no offset can reach.
INSTANTIATE_TEST_SUITE_P(
    ZonesAndDays, LogRoundTrip,
    ::testing::Values(
        // London springs forward at 01:00 GMT on 30 March 2025.
        RoundTripCase{"london_spring",
                      "Europe/London",
                      Date(2025, 3, 30),
                      {{utc("Europe/London", 2025, 3, 30, 0, 0), utc("Europe/London", 2025, 3, 30, 0, 30)},
                       {utc("Europe/London", 2025, 3, 30, 0, 59), utc("Europe/London", 2025, 3, 30, 1, 0)},
                       {utc("Europe/London", 2025, 3, 30, 21, 0), utc("Europe/London", 2025, 3, 30, 23, 34)},
                       {utc("Europe/London", 2025, 3, 29, 23, 50), utc("Europe/London", 2025, 3, 30, 0, 10)},
                       {utc("Europe/London", 2025, 4, 2, 9, 0), std::nullopt}}},
        // London falls back at 01:00 GMT on 26 October 2025: 01:00-01:59 happens twice.
        RoundTripCase{"london_autumn",
                      "Europe/London",
                      Date(2025, 10, 26),
                      {{utc("Europe/London", 2025, 10, 25, 23, 30), utc("Europe/London", 2025, 10, 26, 0, 30)},
                       {utc("Europe/London", 2025, 10, 26, 1, 30), utc("Europe/London", 2025, 10, 26, 23, 59)},
                       {utc("Europe/London", 2025, 10, 26, 23, 30), utc("Europe/London", 2025, 10, 27, 0, 34)}}},
        RoundTripCase{"new_york_spring",
                      "America/New_York",
                      Date(2025, 3, 9),
                      {{utc("America/New_York", 2025, 3, 9, 4, 45), utc("America/New_York", 2025, 3, 9, 6, 30)},
                       {utc("America/New_York", 2025, 3, 10, 3, 0), utc("America/New_York", 2025, 3, 10, 4, 34)},
                       {utc("America/New_York", 2025, 3, 9, 4, 59), utc("America/New_York", 2025, 3, 9, 5, 1)}}},
        RoundTripCase{"new_york_autumn",
                      "America/New_York",
                      Date(2025, 11, 2),
                      {{utc("America/New_York", 2025, 11, 2, 5, 30), utc("America/New_York", 2025, 11, 2, 6, 30)},
                       {utc("America/New_York", 2025, 11, 3, 4, 30), utc("America/New_York", 2025, 11, 3, 5, 20)},
                       {utc("America/New_York", 2025, 11, 2, 3, 55), utc("America/New_York", 2025, 11, 2, 4, 5)}}},
        // Lord Howe moves by half an hour: back at 02:00 +11 on 6 April, forward at
        // 02:00 +1030 on 5 October 2025.
        RoundTripCase{"lord_howe_autumn",
                      "Australia/Lord_Howe",
                      Date(2025, 4, 6),
                      {{utc("Australia/Lord_Howe", 2025, 4, 5, 14, 45), utc("Australia/Lord_Howe", 2025, 4, 5, 15, 15)},
                       {utc("Australia/Lord_Howe", 2025, 4, 6, 13, 20), utc("Australia/Lord_Howe", 2025, 4, 6, 14, 4)},
                       {utc("Australia/Lord_Howe", 2025, 4, 5, 12, 55), utc("Australia/Lord_Howe", 2025, 4, 5, 13, 5)}}},
        RoundTripCase{"lord_howe_spring",
                      "Australia/Lord_Howe",
                      Date(2025, 10, 5),
                      {{utc("Australia/Lord_Howe", 2025, 10, 4, 15, 20), utc("Australia/Lord_Howe", 2025, 10, 4, 15, 40)},
                       {utc("Australia/Lord_Howe", 2025, 10, 5, 12, 0), utc("Australia/Lord_Howe", 2025, 10, 5, 13, 30)}}},
        // Samoa skipped 30 December 2011: 23:59:59 -10 on the 29th was followed by
        // 00:00 +14 on the 31st. No wall clock of the zone falls on the log's date.
        RoundTripCase{"apia_skipped_day",
                      "Pacific/Apia",
                      Date(2011, 12, 30),
                      {{utc("Pacific/Apia", 2011, 12, 30, 9, 30), utc("Pacific/Apia", 2011, 12, 30, 10, 30)},
                       {utc("Pacific/Apia", 2011, 12, 30, 9, 59), std::nullopt}}},
        // Near both midnights in a zone without changes, and times held in other zones.
        RoundTripCase{"utc_midnights",
                      "UTC",
                      Date(2025, 3, 7),
                      {{utc("UTC", 2025, 3, 7, 0, 0), utc("UTC", 2025, 3, 7, 23, 59)},
                       {utc("UTC", 2025, 3, 6, 23, 59), utc("UTC", 2025, 3, 8, 0, 1)},
                       {utc("Asia/Tokyo", 2025, 3, 6, 15, 30), utc("America/Los_Angeles", 2025, 3, 8, 6, 0)},
                       {utc("UTC", 2025, 3, 5, 12, 0), utc("UTC", 2025, 3, 9, 12, 0)}}},
        // Before standard time London kept local mean time, 75 seconds behind UTC.
        RoundTripCase{"london_local_mean_time",
                      "Europe/London",
                      Date(1800, 1, 1),
                      {{utc("Europe/London", 1800, 1, 1, 9, 0), utc("Europe/London", 1800, 1, 1, 17, 30)},
                       {utc("Europe/London", 1800, 1, 1, 23, 0), utc("Europe/London", 1800, 1, 2, 0, 30)}}},
        RoundTripCase{"berlin_log_tokyo_sessions",
                      "Europe/Berlin",
                      Date(2025, 3, 8),
                      {{utc("Asia/Tokyo", 2025, 3, 7, 22, 0), utc("Asia/Tokyo", 2025, 3, 8, 1, 0)},
                       {utc("Asia/Tokyo", 2025, 3, 8, 22, 0), utc("Asia/Tokyo", 2025, 3, 9, 0, 30)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFile, AnEndAfterMidnightOnAClockChangeDayKeepsItsInstantAndDuration) {
  // 22:00 BST on 30 March to 00:34 BST on 31 March: 2 h 34 min. Written "00:34+0100" the
  // reader put it on the 30th, 24 hours earlier; written at the offset the day began
  // with, it is on the 30th and the same instant.
  const char* z = "Europe/London";
  const Log log{Date(2025, 3, 30), zone(z), {session(at(z, 2025, 3, 30, 22, 0), at(z, 2025, 3, 31, 0, 34))}};
  const std::string text = log.to_log_file({});
  // The end is written at the day's starting offset, which puts its wall clock on the log's date
  // as the same instant.
  EXPECT_NE(text.find("end      = \"23:34+0000\""), std::string::npos) << text;
  // The duration comment comes from the two instants, 2 h 34 min, not from the difference of the
  // wall clocks.
  EXPECT_NE(text.find("# duration = \"2 hours and 34 minutes\""), std::string::npos) << text;
  auto back = Log::from_log_file(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->timeline[0].end->same_instant(at(z, 2025, 3, 31, 0, 34)));
  // Reading and writing again gives identical text.
  EXPECT_EQ(back->to_log_file({}), text);
}

}  // namespace
