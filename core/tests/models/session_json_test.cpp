/*
 * Tests fix the JSON form of a Session: which members are always written, how the compact and
 * canonical forms order them, that writing then reading gives an equal session, and which texts
 * the reader refuses with which exact message. The helpers build UTC instants on one fixed day.
 * They write through serialize and write_json, and read through parse_json then
 * Session::deserialize, passing a JSON parse failure on unchanged.
 */
#include <gtest/gtest.h>

#include "lumo/formats/json.hpp"
#include "lumo/models/session.hpp"

using namespace lumo;

namespace {

// Builds an instant on 2025-03-07 at h:m:00 UTC plus optional nanoseconds, using absl civil time
// in the UTC zone so the result never depends on the machine's local zone.
ZonedInstant utc(int h, int m, int64_t nanos = 0) {
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(2025, 3, 7, h, m, 0), absl::UTCTimeZone()) +
                          absl::Nanoseconds(nanos),
                      Zone::utc());
}

// Compact keeps members in writing order, while canonical sorts them by key, as the expected
// strings below show.
std::string compact(const Session& session) { return *write_json(session.serialize(), JsonForm::Compact); }
std::string canonical(const Session& session) { return *write_json(session.serialize(), JsonForm::Canonical); }

Result<Session> read(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return fail(doc.error());
  return Session::deserialize(*doc);
}

TEST(SessionJson, PresenceRulesOfBothForms) {
  // No id, score or reflection: exactly the nine members that are always written.
  Session bare{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, utc(9, 0),
               std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(compact(bare),
            R"({"title":null,"role":null,"impact":null,"mode":null,"subject":null,"trackers":[],)"
            R"("start":"2025-03-07T09:00:00Z","end":null,"note":null})");
  EXPECT_EQ(canonical(bare),
            R"({"end":null,"impact":null,"mode":null,"note":null,"role":null,)"
            R"("start":"2025-03-07T09:00:00Z","subject":null,"title":null,"trackers":[]})");

  // create assigns an id, which the expected text takes from the session itself. The negative
  // score shows that signed values are written.
  Session full = Session::create("T", "work:dev", "i", "m", "s", {"work:A"}, utc(9, 0), utc(10, 0), "n");
  full.reflection_score = -3;
  full.reflection = "r";
  EXPECT_EQ(compact(full),
            R"({"id":")" + *full.id +
                R"(","title":"T","role":"work:dev","impact":"i","mode":"m","subject":"s","trackers":["work:A"],)"
                R"("start":"2025-03-07T09:00:00Z","end":"2025-03-07T10:00:00Z","note":"n","reflection_score":-3,)"
                R"("reflection":"r"})");
  // "reflection" sorts before "reflection_score" (the closing quote is below "_").
  const std::string sorted = canonical(full);
  EXPECT_LT(sorted.find("\"reflection\":"), sorted.find("\"reflection_score\":"));
  EXPECT_LT(sorted.find("\"note\":"), sorted.find("\"reflection\":"));
}

// Round trip with escapes, a non-ASCII subject, a 0.25-second fraction and no end. The result must
// equal the original and write out the same text, and a session without an end counts as active.
TEST(SessionJson, ReadsBackWhatItWrites) {
  Session session = Session::create("Line\nbreak \"quoted\"", std::nullopt, "i", std::nullopt, "Straße", {"a", "b"},
                                    utc(9, 0, 250'000'000), std::nullopt, "tab\there");
  session.reflection_score = 5;
  auto back = read(compact(session));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, session);
  EXPECT_EQ(compact(*back), compact(session));
  EXPECT_TRUE(back->is_active());
}

TEST(SessionJson, ReaderDetails) {
  const std::string start_end = R"("start":"2025-03-07T10:00:00+01:00","end":null)";
  // An instant with an offset is the same moment as its "Z" form.
  auto offset = read("{" + start_end + "}");
  ASSERT_TRUE(offset);
  EXPECT_TRUE(offset->start.same_instant(utc(9, 0)));
  // The reader converts to UTC rather than keeping the written +01:00 offset.
  EXPECT_EQ(offset->start.zone().name(), "UTC");
  // A missing id stays missing; one tracker text is a list of one; unknown members are skipped.
  auto one = read(R"({"trackers":"work:A","extra":[1,{"x":2}],)" + start_end + "}");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->id);
  EXPECT_EQ(one->trackers, std::vector<std::string>{"work:A"});
}

// Owns its strings so that cases can be built by concatenating with kStart.
struct ReaderCase {
  std::string text;
  std::string message;
};

class SessionReaderRefusal : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SessionReaderRefusal, NamesTheProblem) {
  auto session = read(GetParam().text);
  ASSERT_FALSE(session) << GetParam().text;
  EXPECT_EQ(session.error().message(), GetParam().message);
}

const std::string kStart = R"("start":"2025-03-07T09:00:00Z")";

// start is checked as missing before end, and end must be present even when null. trackers takes a
// string or an array of strings but not null. reflection_score must be an integer fitting i32, so
// 3000000000, above 2147483647, is refused. A start written with "/" has invalid characters, and
// an end without a zone offset ends too early.
INSTANTIATE_TEST_SUITE_P(
    Texts, SessionReaderRefusal,
    ::testing::Values(
        ReaderCase{R"(["a"])", "invalid type: sequence, expected struct Session"},
        ReaderCase{"{}", "missing field `start`"},
        ReaderCase{"{" + kStart + "}", "missing field `end`"},
        ReaderCase{R"({"end":null})", "missing field `start`"},
        ReaderCase{"{" + kStart + R"(,"end":null,"end":null})", "duplicate field `end`"},
        ReaderCase{"{" + kStart + R"(,"end":null,"trackers":null})",
                   "invalid type: null, expected a string or array of strings"},
        ReaderCase{"{" + kStart + R"(,"end":null,"trackers":["a",1]})", "invalid type: integer `1`, expected a string"},
        ReaderCase{"{" + kStart + R"(,"end":null,"title":7})", "invalid type: integer `7`, expected a string"},
        ReaderCase{"{" + kStart + R"(,"end":null,"reflection_score":3000000000})",
                   "invalid value: integer `3000000000`, expected i32"},
        ReaderCase{"{" + kStart + R"(,"end":null,"reflection_score":1.5})",
                   "invalid type: floating point `1.5`, expected i32"},
        ReaderCase{R"({"start":"2025-03-07/09:00:00Z","end":null})", "input contains invalid characters"},
        ReaderCase{"{" + kStart + R"(,"end":"2025-03-07T09:00:00"})", "premature end of input"}));

}  // namespace
