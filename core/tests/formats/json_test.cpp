#include "lumo/formats/json.hpp"
#include "formats/nesting_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lumo;
using ::testing::HasSubstr;

namespace {

ZonedInstant at(const char* zone_name, absl::CivilSecond utc, int64_t nanos = 0) {
  return ZonedInstant(absl::FromCivil(utc, absl::UTCTimeZone()) + absl::Nanoseconds(nanos), *Zone::load(zone_name));
}

struct InstantCase {
  const char* zone;
  absl::CivilSecond utc;
  int64_t nanos;
  const char* text;
};

class InstantText : public ::testing::TestWithParam<InstantCase> {};

TEST_P(InstantText, IsWrittenByTheZoneRule) {
  const InstantCase& c = GetParam();
  EXPECT_EQ(serialize_datetime(at(c.zone, c.utc, c.nanos)), c.text);
}

const absl::CivilSecond kNine(2025, 3, 7, 9, 0, 0);

INSTANTIATE_TEST_SUITE_P(
    Zones, InstantText,
    ::testing::Values(
        // UTC by its two names: "Z", and six digits only from a whole microsecond on.
        InstantCase{"UTC", kNine, 500, "2025-03-07T09:00:00Z"},
        InstantCase{"UTC", kNine, 1'500, "2025-03-07T09:00:00.000001Z"},
        InstantCase{"UTC", kNine, 250'000'000, "2025-03-07T09:00:00.250000Z"},
        InstantCase{"Etc/UTC", kNine, 0, "2025-03-07T09:00:00Z"},
        // Every other zone: its offset, never "Z", and the fewest of 3, 6 or 9 digits.
        InstantCase{"Europe/London", kNine, 250'000'000, "2025-03-07T09:00:00.250+00:00"},
        InstantCase{"Etc/GMT", kNine, 0, "2025-03-07T09:00:00+00:00"},
        InstantCase{"Europe/Berlin", kNine, 2'000, "2025-03-07T10:00:00.000002+01:00"},
        InstantCase{"Europe/Berlin", kNine, 1, "2025-03-07T10:00:00.000000001+01:00"},
        InstantCase{"America/St_Johns", kNine, 0, "2025-03-07T05:30:00-03:30"},
        InstantCase{"America/St_Johns", absl::CivilSecond(2025, 7, 1, 12, 0, 0), 0, "2025-07-01T09:30:00-02:30"},
        // Local mean time (+00:53:28) is cut to whole minutes and the wall clock read in
        // that offset, so the text still names the same instant.
        InstantCase{"Europe/Berlin", absl::CivilSecond(1890, 1, 1, 0, 0, 0), 0, "1890-01-01T00:53:00+00:53"}));

TEST(InstantText, ReadingKeepsTheWrittenOffsetAndFraction) {
  for (const char* text : {"2025-03-07T10:00:00.250+01:00", "2025-03-07T05:30:00.000000001-03:30",
                           "2025-03-07T09:00:00+00:00", "2025-03-07T09:00:00.000001Z", "1890-01-01T00:53:00+00:53"}) {
    auto read = parse_rfc3339(text);
    ASSERT_TRUE(read) << text << ": " << read.error().message();
    EXPECT_EQ(read->zone().name(), "UTC");
    EXPECT_EQ(serialize_datetime(*read), text);
  }
  // The instant is the one the text names, whatever its offset.
  EXPECT_TRUE(parse_rfc3339("2025-03-07T10:00:00+01:00")->same_instant(at("UTC", kNine)));
  EXPECT_TRUE(parse_rfc3339("1890-01-01T00:53:00+00:53")->same_instant(at("UTC", absl::CivilSecond(1890, 1, 1, 0, 0, 0))));
  // In another zone the instant is written by that zone's rule again.
  EXPECT_EQ(serialize_datetime(parse_rfc3339("2025-03-07T10:00:00+01:00")->in_zone(*Zone::load("UTC"))),
            "2025-03-07T09:00:00Z");
}

struct Rfc3339Case {
  const char* text;
  const char* error;  // empty: read
};

class Rfc3339Reading : public ::testing::TestWithParam<Rfc3339Case> {};

TEST_P(Rfc3339Reading, AcceptsOnlyRfc3339) {
  const Rfc3339Case& c = GetParam();
  auto read = parse_rfc3339(c.text);
  if (*c.error == '\0') {
    EXPECT_TRUE(read) << c.text << ": " << read.error().message();
  } else {
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Rfc3339Reading,
    ::testing::Values(Rfc3339Case{"2025-03-07T09:00:00Z", ""}, Rfc3339Case{"2025-03-07t09:00:00z", ""},
                      Rfc3339Case{"2025-03-07 09:00:00-00:00", ""},
                      Rfc3339Case{"2025-03-07T09:00:00.1234567891234Z", ""},
                      Rfc3339Case{"2025-03-07", "premature end of input"},
                      Rfc3339Case{"2025-03-07T09:00:00", "premature end of input"},
                      Rfc3339Case{"2025-03-07T09:00:00.Z", "input contains invalid characters"},
                      Rfc3339Case{"2025-03-07T09:00Z", "input contains invalid characters"},
                      Rfc3339Case{"2025-03-07T09:00:00+0100", "input contains invalid characters"},
                      Rfc3339Case{"2025-03-07T09:00:00Z ", "trailing input"},
                      Rfc3339Case{"2025-02-30T09:00:00Z", "input is out of range"},
                      Rfc3339Case{"2025-03-07T24:00:00Z", "input is out of range"},
                      Rfc3339Case{"2025-03-07T09:00:00+24:00", "input is out of range"},
                      Rfc3339Case{"not a date", "input contains invalid characters"}));

TEST(JsonWriter, EscapesEveryControlCharacterAndNothingElse) {
  const std::string text = std::string("q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9 \xe2\x82\xac ") + '\0';
  auto written = write_json(JsonValue(text), JsonForm::Canonical);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9 \xe2\x82\xac \\u0000\"");
  // Whatever we write reads back as the same text.
  auto read = parse_json(*written);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->get<std::string>(), text);
  EXPECT_EQ(*write_json(JsonValue(text), JsonForm::Compact), *written);
}

TEST(JsonWriter, CanonicalOrdersMembersByTheirWrittenKeysAtEveryLevel) {
  const JsonValue value(JsonValue::Object{
      {"b", JsonValue(JsonValue::Object{{"z", 1}, {"a", 2}})},
      {"a", JsonValue(JsonValue::Array{JsonValue(JsonValue::Object{{"y", nullptr}, {"x", "t"}}), JsonValue(3)})},
      // A key followed by a blank sorts before the bare key ("a b" < "a" as written:
      // the blank is below the closing quotation mark); one followed by a letter after it.
      {"a b", 4},
      {"ab", 5},
      // A quotation mark is written as \" and so sorts after a number sign.
      {"k\"", 6},
      {"k#", 7},
  });
  EXPECT_EQ(*write_json(value, JsonForm::Canonical),
            R"({"a b":4,"a":[{"x":"t","y":null},3],"ab":5,"b":{"a":2,"z":1},"k#":7,"k\"":6})");
  EXPECT_EQ(*write_json(value, JsonForm::Compact),
            R"({"b":{"z":1,"a":2},"a":[{"y":null,"x":"t"},3],"a b":4,"ab":5,"k\"":6,"k#":7})");
}

TEST(JsonWriter, TheCanonicalKeyOrderIsTheOrderOfTheWrittenKeys) {
  const std::vector<std::string> keys = {"",    "a",     "a ",   "a!",   "a\"",  "a#",   "a\\", "a]",  "a\x01", "a\n",
                                         "a\t", "a\x1f", "a\x7f", "ab",   "a\\\"", "\"",   "\\",   "\x1f", "\xc3\xa9", "~",
                                         std::string("a\0", 2), std::string("a\0b", 3)};
  const auto written = [](const std::string& key) { return *write_json(JsonValue(key), JsonForm::Compact); };
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      EXPECT_EQ(canonical_key_less(a, b), written(a) < written(b)) << written(a) << " " << written(b);
    }
  }
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  auto written = write_json(JsonValue(JsonValue::Object{{"note", "\xff"}}), JsonForm::Compact);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), HasSubstr("UTF-8"));
}

TEST(JsonReader, RefusesRepeatedMembersAtAnyLevel) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {R"([{"b":1},{"c":2,"c":3}])", "duplicate field `c`"},
  };
  for (const auto& [text, message] : cases) {
    auto read = parse_json(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), message);
  }
  // The same key in two objects is no repeat.
  EXPECT_TRUE(parse_json(R"([{"b":1},{"b":2}])"));
}

TEST(JsonReader, RefusesDeepNestingBeforeBuildingIt) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(MAX_DOCUMENT_NESTING)));
  auto deeper = parse_json(nested(MAX_DOCUMENT_NESTING + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "JSON document nests deeper than 256 levels (line 1)");
  // A hostile text far deeper than that fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(5'000'000, '[')));
}

TEST(JsonReader, KeepsDocumentOrderAndRefusesWhatIsNotOneJsonValue) {
  auto read = parse_json(R"( {"z":1,"a":[true,null,-2,3.5]} )");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->begin().key(), "z");
  EXPECT_EQ(json_unexpected((*read)["a"]), "sequence");
  EXPECT_EQ(json_unexpected((*read)["a"][0]), "boolean `true`");
  EXPECT_EQ(json_unexpected((*read)["a"][2]), "integer `-2`");
  EXPECT_EQ(json_unexpected((*read)["a"][3]), "floating point `3.5`");
  EXPECT_EQ(json_invalid_type(JsonDocument("x\n"), "a map").message(), "invalid type: string \"x\\n\", expected a map");
  // A text is shown in the core's quoted form (quoted.hpp).
  EXPECT_EQ(json_unexpected(JsonDocument(std::string("a\0b\x7f", 4))), "string \"a\\0b\\u{7f}\"");

  for (const char* text : {"{} {}", "{\"a\":\"raw\nline\"}", "", "{\"a\":1,}", "\"\xff\""}) {
    auto refused = parse_json(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_THAT(refused.error().message(), HasSubstr("parse error")) << text;
    EXPECT_THAT(refused.error().message(), ::testing::Not(HasSubstr("[json.exception")));
  }
}

}  // namespace
