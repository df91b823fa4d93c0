/*
 * Tests pin down how a Plan is read from TOML text and written back to it, how it becomes a
 * JSON-like record and how its id is derived. full_plan builds one plan that fills every field,
 * and several tests either compare its written text to an exact layout or read that text back and
 * require an equal plan. Parameterised refusal cases give broken texts to Plan::deserialize and
 * match only the start of the error message. Later tests check hint records on their own and the
 * slug that id produces from source.
 */
#include "lumo/models/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lumo;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Wraps the Date constructor so each test can give year, month and day in one short call.
Date day(int y, int m, int d) { return Date(y, m, d); }

// Builds the richest plan the tests use. Every list is non-empty, and impacts repeats "ship" to
// show that lists keep duplicates and order. The tracker keys are bare, dotted and spaced, so the
// writer must choose when to quote them. The two hints each leave different optional fields empty.
Plan full_plan() {
  Plan plan;
  plan.source = "work";
  plan.valid_from = day(2025, 3, 7);
  plan.valid_until = day(2025, 12, 31);
  plan.roles = {"dev", "lead"};
  plan.modes = {"focus"};
  plan.impacts = {"ship", "learn", "ship"};
  plan.subjects = {"core"};
  // ABC-1 can stay a bare TOML key, but "has.dot" must be quoted or TOML would read it as a nested
  // key, and "with blank" needs quotes because of its space; the value also holds quotes that must
  // be escaped.
  plan.trackers = {{"ABC-1", "Build"}, {"has.dot", "Dotted"}, {"with blank", "Blank \"quoted\""}};
  // Hint fields run title, role, impact, mode, subject, trackers. The first hint sets role and
  // mode and the second sets impact and subject, so each optional field is both present and absent
  // across the two.
  plan.hints = {SessionHint{"Standup", "dev", std::nullopt, "sync", std::nullopt, {"ABC-1"}},
                SessionHint{"Review", std::nullopt, "ship", std::nullopt, "core", {"ABC-1", "has.dot"}}};
  return plan;
}

}  // namespace

// Only the two required keys are given. Every list and table reads as empty, and both writers
// leave out empty lists, the missing valid_until and the empty trackers and hints sections rather
// than writing empty values.
TEST(PlanFile, MinimalPlanReadsEmptyAndWritesTwoLines) {
  const auto plan = Plan::deserialize("source = \"local\"\nvalid_from = \"2025-03-07\"\n");
  ASSERT_TRUE(plan) << plan.error().full();
  EXPECT_EQ(plan->source, "local");
  EXPECT_EQ(plan->valid_from, day(2025, 3, 7));
  EXPECT_FALSE(plan->valid_until);
  EXPECT_TRUE(plan->roles.empty() && plan->modes.empty() && plan->impacts.empty() && plan->subjects.empty());
  EXPECT_TRUE(plan->trackers.empty());
  EXPECT_TRUE(plan->hints.empty());
  EXPECT_EQ(*plan->to_toml(), "source = \"local\"\nvalid_from = \"2025-03-07\"\n");
  EXPECT_EQ(*plan->to_toml_compact(), "source = \"local\"\nvalid_from = \"2025-03-07\"\n");
}

// The pretty form writes a one-element array inline but spreads two or more elements over indented
// lines with a trailing comma. Plain keys come first, then a blank line and [trackers], then each
// hint as its own [[hints]] table after a blank line. Hint fields that are absent or empty are
// omitted.
TEST(PlanFile, FullPlanHasTheExactFileLayout) {
  const std::string expected =
      "source = \"work\"\n"
      "valid_from = \"2025-03-07\"\n"
      "valid_until = \"2025-12-31\"\n"
      "roles = [\n"
      "    \"dev\",\n"
      "    \"lead\",\n"
      "]\n"
      "modes = [\"focus\"]\n"
      "impacts = [\n"
      "    \"ship\",\n"
      "    \"learn\",\n"
      "    \"ship\",\n"
      "]\n"
      "subjects = [\"core\"]\n"
      "\n"
      "[trackers]\n"
      "ABC-1 = \"Build\"\n"
      "\"has.dot\" = \"Dotted\"\n"
      "\"with blank\" = \"Blank \\\"quoted\\\"\"\n"
      "\n"
      "[[hints]]\n"
      "title = \"Standup\"\n"
      "role = \"dev\"\n"
      "mode = \"sync\"\n"
      "trackers = [\"ABC-1\"]\n"
      "\n"
      "[[hints]]\n"
      "title = \"Review\"\n"
      "impact = \"ship\"\n"
      "subject = \"core\"\n"
      "trackers = [\n"
      "    \"ABC-1\",\n"
      "    \"has.dot\",\n"
      "]\n";
  EXPECT_EQ(*full_plan().to_toml(), expected);
}

// The compact form differs only in keeping every array on one line, so the text must never contain
// "[" followed directly by a newline.
TEST(PlanFile, CompactFormPutsEveryArrayOnOneLine) {
  const std::string text = *full_plan().to_toml_compact();
  EXPECT_THAT(text, HasSubstr("roles = [\"dev\", \"lead\"]\n"));
  EXPECT_THAT(text, HasSubstr("impacts = [\"ship\", \"learn\", \"ship\"]\n"));
  EXPECT_THAT(text, HasSubstr("trackers = [\"ABC-1\", \"has.dot\"]\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("[\n")));
}

// Both writers must read back to a plan equal to the original, so any field that a writer drops or
// reorders makes this test fail.
TEST(PlanFile, BothFormsReadBackToAnEqualPlan) {
  const Plan plan = full_plan();
  // The braced list holds two std::string values, so each form is written once before the loop
  // begins.
  for (const auto& text : {*plan.to_toml(), *plan.to_toml_compact()}) {
    const auto back = Plan::deserialize(text);
    ASSERT_TRUE(back) << back.error().full() << "\n" << text;
    EXPECT_EQ(*back, plan);
  }
}

// Covers quotes, backslash, tab, newline, a control byte and non-ASCII letters in source, plus an
// empty role, an empty tracker key and a non-Latin key. A date in year 1 checks that the year is
// zero-padded to four digits.
TEST(PlanFile, TextsThatNeedEscapingSurviveARoundTrip) {
  Plan plan;
  plan.source = "wörk \"q\" \\ \t\n\x01";
  plan.valid_from = day(1, 1, 1);
  plan.roles = {"", "a=b", "[x]"};
  plan.trackers = {{"", "empty key"}, {"ключ", "line\nbreak"}};
  // std::string("") makes role present but empty; equality after the round trip shows this stays
  // distinct from an absent role. The title beginning with '#' must be quoted, not taken as a TOML
  // comment.
  plan.hints = {SessionHint{"#not a comment", std::string(""), {}, {}, {}, {}}};
  const auto text = plan.to_toml();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("valid_from = \"0001-01-01\"\n"));
  const auto back = Plan::deserialize(*text);
  ASSERT_TRUE(back) << back.error().full() << "\n" << *text;
  EXPECT_EQ(*back, plan);
}

// A role ending in byte 0xFF is not valid UTF-8, so to_toml returns an error naming the problem
// instead of returning text.
TEST(PlanFile, TextThatIsNotUtf8CannotBeWritten) {
  Plan plan = full_plan();
  plan.roles.push_back("bad\xff");
  const auto text = plan.to_toml();
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), HasSubstr("not valid UTF-8"));
}

// actions and objectives are read into modes and impacts, and unknown keys and tables are skipped.
// Writing uses only the current names, so neither the aliases nor the unknown data appear in the
// output. The two modes spread over lines, while the single impact stays inline.
TEST(PlanFile, AlternativeKeysReadIntoModesAndImpacts) {
  const auto plan = Plan::deserialize(
      "source = \"s\"\nvalid_from = \"2025-01-01\"\nactions = [\"a1\", \"a2\"]\nobjectives = [\"o\"]\n"
      "extra = 5\n[unknown]\nx = [1, 2]\n");
  ASSERT_TRUE(plan) << plan.error().full();
  EXPECT_EQ(plan->modes, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(plan->impacts, (std::vector<std::string>{"o"}));
  const std::string text = *plan->to_toml();
  EXPECT_THAT(text, HasSubstr("modes = [\n"));
  EXPECT_THAT(text, HasSubstr("impacts = [\"o\"]\n"));
  for (const char* gone : {"actions", "objectives", "extra", "unknown"}) EXPECT_THAT(text, ::testing::Not(HasSubstr(gone)));
}

// A hint may be a positional array or an inline table. Five elements are accepted, leaving
// trackers empty when the sixth is missing. Inside a table the names action and objective are not
// taken for mode and impact, so T3 keeps both absent.
TEST(PlanFile, HintsReadFromArraysAndInlineTables) {
  const auto plan = Plan::deserialize(
      "source = \"s\"\nvalid_from = \"2025-01-01\"\n"
      "hints = [\n"
      "  [\"T1\", \"r\", \"i\", \"m\", \"s\"],\n"
      "  [\"T2\", \"r\", \"i\", \"m\", \"s\", [\"X-1\"]],\n"
      "  { title = \"T3\", action = \"ignored\", objective = \"ignored\", trackers = [\"Y\"] },\n"
      "]\n");
  ASSERT_TRUE(plan) << plan.error().full();
  ASSERT_EQ(plan->hints.size(), 3u);
  EXPECT_EQ(plan->hints[0], (SessionHint{"T1", "r", "i", "m", "s", {}}));
  EXPECT_EQ(plan->hints[1], (SessionHint{"T2", "r", "i", "m", "s", {"X-1"}}));
  EXPECT_EQ(plan->hints[2], (SessionHint{"T3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"Y"}}));
}

// One refusal case: name becomes the generated test's suffix, and text is what the reader is
// given.
struct ReadError {
  const char* name;
  const char* text;
  const char* message;  // the start of the error's message
};

class PlanFileErrors : public ::testing::TestWithParam<ReadError> {};

TEST_P(PlanFileErrors, FailWithTheReadersMessage) {
  const auto plan = Plan::deserialize(GetParam().text);
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(), StartsWith(GetParam().message));
}

// Missing required fields are reported source first, then valid_from. An alias clash fails
// whichever of the two names appears first. A date must be a quoted string, so a TOML date literal
// or an integer is refused, and 30 February is out of range. The syntax case has an empty prefix,
// so it checks only that reading fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanFileErrors,
    ::testing::Values(
        ReadError{"BothRequiredMissingNamesSource", "roles = []\n", "missing field `source`"},
        ReadError{"ValidFromMissing", "source = \"s\"\n", "missing field `valid_from`"},
        ReadError{"ModesAndActions", "source = \"s\"\nvalid_from = \"2025-01-01\"\nmodes = []\nactions = []\n",
                  "duplicate field `modes`"},
        ReadError{"ActionsThenModes", "source = \"s\"\nvalid_from = \"2025-01-01\"\nactions = []\nmodes = []\n",
                  "duplicate field `modes`"},
        ReadError{"ImpactsAndObjectives",
                  "source = \"s\"\nvalid_from = \"2025-01-01\"\nobjectives = []\nimpacts = []\n",
                  "duplicate field `impacts`"},
        ReadError{"DateLiteral", "source = \"s\"\nvalid_from = 2025-01-01\n",
                  "invalid type: date `2025-01-01`, expected a formatted date string"},
        ReadError{"DateAsNumber", "source = \"s\"\nvalid_from = 20250101\n",
                  "invalid type: integer `20250101`, expected a formatted date string"},
        ReadError{"DateNotReal", "source = \"s\"\nvalid_from = \"2025-02-30\"\n", "input is out of range"},
        ReadError{"SourceNotText", "source = 1\nvalid_from = \"2025-01-01\"\n",
                  "invalid type: integer `1`, expected a string"},
        ReadError{"RolesNotArray", "source = \"s\"\nvalid_from = \"2025-01-01\"\nroles = \"dev\"\n",
                  "invalid type: string \"dev\", expected a sequence"},
        ReadError{"RoleNotText", "source = \"s\"\nvalid_from = \"2025-01-01\"\nroles = [\"a\", true]\n",
                  "invalid type: boolean `true`, expected a string"},
        ReadError{"TrackersNotTable", "source = \"s\"\nvalid_from = \"2025-01-01\"\ntrackers = [\"A\"]\n",
                  "invalid type: sequence, expected a map"},
        ReadError{"TrackerNameNotText", "source = \"s\"\nvalid_from = \"2025-01-01\"\n[trackers]\nA = 1\n",
                  "invalid type: integer `1`, expected a string"},
        ReadError{"HintWithoutTitle", "source = \"s\"\nvalid_from = \"2025-01-01\"\n[[hints]]\nrole = \"r\"\n",
                  "missing field `title`"},
        ReadError{"HintTooShort", "source = \"s\"\nvalid_from = \"2025-01-01\"\nhints = [[\"t\", \"r\"]]\n",
                  "invalid length 2, expected struct SessionHint with 6 elements"},
        ReadError{"HintNotTable", "source = \"s\"\nvalid_from = \"2025-01-01\"\nhints = [\"t\"]\n",
                  "invalid type: string \"t\", expected struct SessionHint"},
        ReadError{"TomlSyntax", "source = \"s\nvalid_from = \"2025-01-01\"\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanFile, ErrorsTellWhereInTheText) {
  const auto plan = Plan::deserialize("source = \"s\"\nvalid_from = 2025-01-01\n");
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(), HasSubstr("(line 2, column 14)"));
  const auto syntax = Plan::deserialize("source = \"s\"\nvalid_from = \n");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message(), HasSubstr("line 2"));
}

TEST(PlanFile, FirstFaultInTheTextIsReported) {
  // The reader goes through the keys as written, not in the table's sorted order.
  const auto plan = Plan::deserialize("valid_from = 7\nsource = 8\n");
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(), StartsWith("invalid type: integer `7`, expected a formatted date string"));
}

// to_record keeps the same key order as the file rather than sorting. It leaves out empty lists,
// absent optionals and empty tables, and writes trackers as an object keyed by tracker name. A
// plan with only the required fields gives two keys.
TEST(PlanRecord, KeysInFileOrderWithOmissions) {
  EXPECT_EQ(full_plan().to_record().dump(),
            R"({"source":"work","valid_from":"2025-03-07","valid_until":"2025-12-31","roles":["dev","lead"],)"
            R"("modes":["focus"],"impacts":["ship","learn","ship"],"subjects":["core"],)"
            R"("trackers":{"ABC-1":"Build","has.dot":"Dotted","with blank":"Blank \"quoted\""},)"
            R"("hints":[{"title":"Standup","role":"dev","mode":"sync","trackers":["ABC-1"]},)"
            R"({"title":"Review","impact":"ship","subject":"core","trackers":["ABC-1","has.dot"]}]})");
  Plan minimal;
  minimal.source = "local";
  minimal.valid_from = day(2025, 3, 7);
  EXPECT_EQ(minimal.to_record().dump(), R"({"source":"local","valid_from":"2025-03-07"})");
}

// from_record matches members by name in any order. A null optional reads as absent, while alias
// keys such as action and unknown members, even nested ones, are ignored. Writing the hint back
// leaves out the absent fields.
TEST(HintRecord, ReadsOptionalAndNullValuesAndIgnoresOthers) {
  const auto hint = SessionHint::from_record(Record::parse(
      R"({"mode":"m","title":"T","role":null,"action":"x","trackers":["A","B"],"other":{"deep":1}})"));
  ASSERT_TRUE(hint) << hint.error().full();
  EXPECT_EQ(*hint, (SessionHint{"T", std::nullopt, std::nullopt, "m", std::nullopt, {"A", "B"}}));
  EXPECT_EQ(hint->to_record().dump(), R"({"title":"T","mode":"m","trackers":["A","B"]})");
}

// Messages are compared whole, so record errors carry no position. title is required and may not
// be null, trackers must be an array of strings, and optional fields must be strings. An array is
// refused as a hint in record form, although TOML accepts one.
TEST(HintRecord, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role":"r"})", "missing field `title`"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"title":"T","trackers":"A"})", "invalid type: string \"A\", expected a sequence"},
      {R"({"title":"T","trackers":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"title":"T","subject":2.5})", "invalid type: floating point `2.5`, expected a string"},
      {R"(["T"])", "invalid type: sequence, expected struct SessionHint"},
  };
  for (const auto& [json, message] : cases) {
    const auto hint = SessionHint::from_record(Record::parse(json));
    ASSERT_FALSE(hint) << json;
    EXPECT_EQ(hint.error().message(), message) << json;
  }
}

// id lowercases the source, folds accented letters to ASCII ("ß" to "ss") and turns each run of
// other characters into one hyphen, trimming hyphens at both ends. For example "  A--B  " gives
// "a-b", and "!!!" gives an empty id.
TEST(PlanId, IsTheSlugOfTheSource) {
  const std::pair<const char*, const char*> cases[] = {
      {"local", "local"},         {"Work Plan", "work-plan"}, {"  A--B  ", "a-b"},
      {"!!!", ""},                {"Café Straße", "cafe-strasse"}, {"client.acme_2025", "client-acme-2025"},
      {"Łódź/Kraków", "lodz-krakow"},
  };
  for (const auto& [source, slug] : cases) {
    Plan plan;
    plan.source = source;
    plan.valid_from = day(2025, 1, 1);
    EXPECT_EQ(plan.id(), slug) << source;
    // Checked after id() to show that deriving the slug leaves source unchanged.
    EXPECT_EQ(plan.source, source);
  }
}
