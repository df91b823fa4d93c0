/*
 * Tests for the Session model. The id is the SHA-256 hex of a newline-joined text that starts with
 * the start's whole Unix seconds, and an empty role hashes like an absent one. Clock readings from
 * log text are resolved on a given day in a given zone. TOML tables and field dictionaries are
 * read into sessions, each with its own leniency and messages. Equality compares moments, not
 * zones.
 */
#include "lumo/models/session.hpp"

#include <gtest/gtest.h>

#include "base/hashes.hpp"
#include "formats/toml_reader.hpp"

using namespace lumo;

namespace {

// Dereferences the loaded zone without a check, so every name passed here must be one the zone
// database knows.
Zone zone(const char* name) { return *Zone::load(name); }

// Builds an instant from whole Unix seconds, shown in zone z, which defaults to UTC.
ZonedInstant utc_at(int64_t unix_seconds, const char* z = "UTC") {
  return ZonedInstant(absl::FromUnixSeconds(unix_seconds), zone(z));
}

}  // namespace

TEST(SessionId, StandupExample) {
  const auto start = utc_at(1741338000);  // 2025-03-07T09:00:00Z
  // The hashed text has six parts joined by newlines: the Unix seconds, the title, and four empty
  // parts for the absent optionals, giving five newline characters in all.
  const std::string id = Session::compute_id(start, "Standup", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(id, sha256_hex("1741338000\nStandup\n\n\n\n"));
  // 64 hex characters hold the 32-byte SHA-256 digest.
  EXPECT_EQ(id.size(), 64u);
  // An empty role hashes like an absent one; a fraction of a second changes nothing.
  EXPECT_EQ(id, Session::compute_id(start, "Standup", "", std::nullopt, std::nullopt, std::nullopt));
  // 999 ms later still falls in the same whole second, so the id does not change.
  const ZonedInstant later(start.time() + absl::Milliseconds(999), zone("UTC"));
  EXPECT_EQ(id, Session::compute_id(later, "Standup", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The zone plays no part.
  const Session a = Session::create("Standup", {}, {}, {}, {}, {}, utc_at(1741338000, "Europe/Berlin"), {}, {});
  // create fills the id through the same hashing, and the Berlin zone leaves the Unix seconds as
  // they are.
  EXPECT_EQ(a.id, id);
}

// -1500 ms is -1.5 s; flooring gives -2, where truncation toward zero would give -1.
TEST(SessionId, NegativeUnixTimeRoundsTowardThePast) {
  const ZonedInstant start(absl::FromUnixMillis(-1500), zone("UTC"));
  EXPECT_EQ(Session::compute_id(start, {}, {}, {}, {}, {}), sha256_hex("-2\n\n\n\n\n"));
}

namespace {

// Reads an "HH:MM" clock text, optionally with an offset, on the given day in the named zone.
Result<ZonedInstant> read_time(std::string_view text, Date date, const char* z) {
  return Session::parse_time_from_toml(text, date, zone(z));
}

// Shows the local wall time in the instant's own zone with a numeric offset such as +01:00, so
// each case checks both the local reading and the offset.
std::string local_text(const ZonedInstant& t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S%Ez", t.time(), t.zone().tz());
}

}  // namespace

// Text without an offset is a local time on the date, and text with an offset names an absolute
// moment shown in the zone. Local times in a gap or a repeated hour are refused. The message shows
// hour and minute as parsed, unpadded, so "24:00" reports "24:0". Non-numeric or oversized parts
// pass on the integer parser's message.
TEST(SessionTime, LogFileReadings) {
  struct Case {
    const char* text;
    Date date;
    const char* zone;
    const char* expected;  // local reading, or the failure message
    // Chooses whether expected is read as a local reading or as an error message.
    bool ok;
  };
  const Case cases[] = {
      {" 09:05 ", Date(2025, 3, 7), "UTC", "2025-03-07 09:05:00+00:00", true},
      {"9:5", Date(2025, 3, 7), "UTC", "2025-03-07 09:05:00+00:00", true},
      {"09:00", Date(2025, 3, 30), "Europe/London", "2025-03-30 09:00:00+01:00", true},
      {"09:05+0100", Date(2025, 3, 7), "UTC", "2025-03-07 08:05:00+00:00", true},
      {"09:05-05:00", Date(2025, 3, 7), "UTC", "2025-03-07 14:05:00+00:00", true},
      // Winter Berlin: 23:00 UTC is midnight of the next day there.
      {"23:00+0000", Date(2025, 1, 15), "Europe/Berlin", "2025-01-16 00:00:00+01:00", true},
      {"01:30", Date(2025, 3, 30), "Europe/London", "Invalid datetime: 2025-03-30 1:30", false},
      {"01:30", Date(2025, 10, 26), "Europe/London", "Invalid datetime: 2025-10-26 1:30", false},
      {"24:00", Date(2025, 3, 7), "UTC", "Invalid datetime: 2025-03-07 24:0", false},
      {"09:05:30", Date(2025, 3, 7), "UTC", "Invalid time format: 09:05:30", false},
      {"9-05", Date(2025, 3, 7), "UTC", "Invalid time format: 9-05", false},
      {"aa:05", Date(2025, 3, 7), "UTC", "invalid digit found in string", false},
      {":05", Date(2025, 3, 7), "UTC", "cannot parse integer from empty string", false},
      {"99999999999:05", Date(2025, 3, 7), "UTC", "number too large to fit in target type", false},
      {"09:05+01", Date(2025, 3, 7), "UTC", "premature end of input", false},
      {"09:05+01:00 x", Date(2025, 3, 7), "UTC", "trailing input", false},
  };
  for (const Case& c : cases) {
    auto t = read_time(c.text, c.date, c.zone);
    if (c.ok) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().message();
      EXPECT_EQ(local_text(*t), c.expected) << c.text;
      // A successful reading also keeps the zone it was resolved in.
      EXPECT_EQ(t->zone().name(), c.zone);
    } else {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), c.expected) << c.text;
    }
  }
}

// A present key decides the field even when its value has the wrong type. Here title is an
// integer, so title stays empty and alias is ignored. objective fills impact, non-string tracker
// elements are dropped, and an integer end leaves the session active. 4294967296 is 2^32, too
// large for a 32-bit score, so the score is dropped.
TEST(SessionTable, ReadsFieldsByTheFirstKeyPresent) {
  auto table = parse_toml(R"(
    title = 5
    alias = "ignored"
    objective = "obj"
    trackers = ["a", 3, "b"]
    start = "09:00"
    end = 17
    reflection_score = 4294967296
  )");
  ASSERT_TRUE(table);
  auto s = Session::from_toml_table(*table, Date(2025, 3, 7), zone("UTC"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->title, std::nullopt);
  EXPECT_EQ(s->impact, "obj");
  EXPECT_EQ(s->trackers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s->is_active());
  EXPECT_EQ(s->reflection_score, std::nullopt);
  EXPECT_EQ(s->id, std::nullopt);

  // Without title, alias is used. A single string for trackers becomes a one-element list, a
  // negative score is kept, and a given id is taken as written.
  auto other = parse_toml("alias = \"A\"\ntrackers = \"one\"\nstart = \"09:00\"\nreflection_score = -7\nid = \"x\"");
  auto t = Session::from_toml_table(*other, Date(2025, 3, 7), zone("UTC"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "A");
  EXPECT_EQ(t->trackers, std::vector<std::string>{"one"});
  EXPECT_EQ(t->reflection_score, -7);
  EXPECT_EQ(t->id, "x");

  // A float score and an integer trackers value are both dropped rather than refused.
  auto scored = parse_toml("start = \"09:00\"\nreflection_score = 4.5\ntrackers = 3");
  auto u = Session::from_toml_table(*scored, Date(2025, 3, 7), zone("UTC"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->reflection_score, std::nullopt);
  EXPECT_TRUE(u->trackers.empty());

  // Start is read before end, so both bad reports the start.
  auto both_bad = parse_toml("start = \"25:00\"\nend = \"xx\"");
  // Hour 25 passes the format check and fails only when the date-time is built.
  EXPECT_EQ(Session::from_toml_table(*both_bad, Date(2025, 3, 7), zone("UTC")).error().message(),
            "Invalid datetime: 2025-03-07 25:0");
}

// Dictionary reading is stricter than TOML reading. Offsets are refused, and a start that is not a
// string counts as missing. Its errors are plain strings rather than error objects. A missing or
// non-string id is replaced by the hash of the start and title.
TEST(SessionDict, ReadsFieldDictionaries) {
  using FD = Session::FieldDict;
  const Date day(2025, 3, 30);
  const Zone london = zone("Europe/London");

  auto s = Session::from_dict_with_tz(FD{{"alias", std::string("T")}, {"start", std::string("09:00")},
                                         {"end", std::string("10:30")}, {"trackers", std::string("x")},
                                         {"reflection_score", int32_t{3}}},
                                      day, london);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->title, "T");
  EXPECT_EQ(s->trackers, std::vector<std::string>{"x"});
  EXPECT_EQ(s->id, Session::compute_id(s->start, "T", {}, {}, {}, {}));
  // The end is resolved in London after the clocks moved forward, so it carries +01:00.
  EXPECT_EQ(local_text(*s->end), "2025-03-30 10:30:00+01:00");

  auto with_id = Session::from_dict_with_tz(FD{{"id", std::string("mine")}, {"start", std::string("09:00")}}, day, london);
  EXPECT_EQ(with_id->id, "mine");
  auto int_id = Session::from_dict_with_tz(FD{{"id", int32_t{5}}, {"start", std::string("09:00")}}, day, london);
  // An integer id is not taken; the 64-character hash is computed in its place.
  EXPECT_EQ(int_id->id->size(), 64u);

  // An integer start reports the same message as a missing one. A local time in the London gap is
  // worded differently from the TOML reader's "Invalid datetime".
  const std::pair<FD, const char*> failures[] = {
      {FD{}, "Missing 'start' field in session dict"},
      {FD{{"start", int32_t{9}}}, "Missing 'start' field in session dict"},
      {FD{{"start", std::string("09:00+01:00")}},
       "Fixed-offset time strings like '09:00+01:00' are not allowed. Use HH:MM format."},
      {FD{{"start", std::string("09:00:00")}}, "Invalid time format: 09:00:00"},
      {FD{{"start", std::string("01:30")}}, "Ambiguous or nonexistent time for 2025-03-30 01:30:00 in Europe/London"},
      {FD{{"start", std::string("09:00")}, {"end", std::string("nine")}}, "Invalid time format: nine"},
  };
  for (const auto& [fields, message] : failures) {
    auto r = Session::from_dict_with_tz(fields, day, london);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
}

// 10:00 in winter Berlin and 09:00 UTC are the same moment, so the sessions compare equal. An
// empty note differs from an absent one, and a set end differs from none.
TEST(SessionEq, ComparesMomentsNotZones) {
  const Zone berlin = zone("Europe/Berlin");
  const ZonedInstant in_berlin(absl::FromCivil(absl::CivilSecond(2025, 3, 7, 10, 0, 0), berlin.tz()), berlin);
  const ZonedInstant in_utc(absl::FromCivil(absl::CivilSecond(2025, 3, 7, 9, 0, 0), absl::UTCTimeZone()), zone("UTC"));
  const Session a = Session::create("x", {}, {}, {}, {}, {"t"}, in_berlin, {}, {});
  Session b = Session::create("x", {}, {}, {}, {}, {"t"}, in_utc, {}, {});
  EXPECT_EQ(a, b);
  b.note = "";
  EXPECT_NE(a, b);
  b.note.reset();
  b.end = in_utc;
  EXPECT_NE(a, b);
}
