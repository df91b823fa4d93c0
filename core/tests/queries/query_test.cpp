/*
 * Tests filter parsing, filter matching and `query_sessions`, which sums closed session durations
 * over logs, grouped by the values of the filtered fields. `Filter::from_str` turns "field op
 * value" text into a field, an operator and a value, with field aliases and Unicode-aware trimming
 * and lowercasing. The `QuerySessions` fixture builds three dated logs holding edge cases: a
 * session crossing midnight, open, backward and zero-length sessions, a missing role and an end in
 * another zone. `readable` turns each result key into text such as "(work:dev|focus)" so expected
 * totals can be written as a map.
 */
#include "lumo/queries/query.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

using namespace lumo;

namespace {

// ---- parsing -------------------------------------------------------------------------

struct ParseCase {
  // A null `error` marks a case expected to parse; a null `field`, `op` and `value` go with an
  // expected failure.
  const char* text;
  // On success: field name, operator and value; on failure: the message.
  const char* field;
  const char* op;
  const char* value;
  const char* error;
};

// Lets gtest print a case as its quoted text when a parameterised test fails.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << '"' << c.text << '"'; }

class FilterParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FilterParse, ReadsFieldOperatorAndValueOrFails) {
  const ParseCase& c = GetParam();
  auto parsed = Filter::from_str(c.text);
  if (c.error) {
    // On an unexpected success, this shows which field the text was parsed as.
    ASSERT_FALSE(parsed) << "parsed as " << filter_field_name(parsed->field);
    EXPECT_EQ(parsed.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(filter_field_name(parsed->field), c.field);
  EXPECT_EQ(filter_operator_text(parsed->op), c.op);
  EXPECT_EQ(parsed->value, c.value);
}

// The rows show the aliases and the case rules. "Alias" reads as title, "objective" as impact and
// "ACTION" as mode, and field names match in any case once trimmed. The name is everything before
// the first operator found, so the value may hold further operator characters.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterParse,
    ::testing::Values(
        ParseCase{"role=engineer", "role", "=", "engineer", nullptr},
        // Blanks around name and value go (Unicode white space too); the value keeps its case.
        ParseCase{"  Alias ~ Weekly Sync ", "title", "~", "Weekly Sync", nullptr},
        ParseCase{"\u3000ROLE\u00a0=\u2003Lead\u2029", "role", "=", "Lead", nullptr},
        ParseCase{"objective!=x", "impact", "!=", "x", nullptr},
        ParseCase{"ACTION=deep", "mode", "=", "deep", nullptr},
        ParseCase{"Subject=s", "subject", "=", "s", nullptr},
        ParseCase{"note!=standup", "note", "!=", "standup", nullptr},
        // Unicode lowercasing: "İ" becomes "i" with a combining dot, so this is no "title".
        ParseCase{"TİTLE=x", nullptr, nullptr, nullptr, "Invalid field: TİTLE"},
        ParseCase{"ROLE=x", "role", "=", "x", nullptr},
        // Empty values, and further operator characters inside the value.
        ParseCase{"role=", "role", "=", "", nullptr},
        ParseCase{"title~", "title", "~", "", nullptr},
        ParseCase{"role=a=b", "role", "=", "a=b", nullptr},
        ParseCase{"title=a~b", "title", "=", "a~b", nullptr},
        ParseCase{"title!=a=b!=c", "title", "!=", "a=b!=c", nullptr},
        // "!=" is sought first, then "=", then "~": the first found ends the name.
        ParseCase{"title=a!=b", nullptr, nullptr, nullptr, "Invalid field: title=a"},
        ParseCase{"note~a=b", nullptr, nullptr, nullptr, "Invalid field: note~a"},
        // Failures: the whole text unchanged, or the trimmed name as written.
        ParseCase{"engineer", nullptr, nullptr, nullptr, "Invalid filter format: engineer"},
        ParseCase{"  no operator ", nullptr, nullptr, nullptr, "Invalid filter format:   no operator "},
        ParseCase{"", nullptr, nullptr, nullptr, "Invalid filter format: "},
        ParseCase{"=x", nullptr, nullptr, nullptr, "Invalid field: "},
        ParseCase{" Colour = red", nullptr, nullptr, nullptr, "Invalid field: Colour"},
        ParseCase{"role!", nullptr, nullptr, nullptr, "Invalid filter format: role!"}));

// ---- matching and summing ------------------------------------------------------------

const Zone& berlin() {
  // The zone is loaded once on first use and reused. Dereferencing assumes the zone database
  // provides it.
  static const Zone z = *Zone::load("Europe/Berlin");
  return z;
}

ZonedInstant at(Date d, int h, int m, int s = 0, const Zone& z = berlin()) {
  // Turns a wall-clock reading in zone `z` into an absolute instant paired with that zone.
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(d.year(), d.month(), d.day(), h, m, s), z.tz()), z);
}

struct Fields {
  // Each field defaults to empty, so designated initialisers such as `{.title = ...}` leave the
  // others absent.
  OptText title = {}, role = {}, impact = {}, mode = {}, subject = {}, note = {};
};

Session make(const Fields& f, ZonedInstant start, std::optional<ZonedInstant> end) {
  return Session::create(f.title, f.role, f.impact, f.mode, f.subject, {}, std::move(start), std::move(end), f.note);
}

// `value()` on a failed parse does not return a filter, so only texts known to parse are passed
// here.
Filter parse(const char* text) { return Filter::from_str(text).value(); }

// A session lacking the field fails every operator, including "!=" and an empty "~". The
// `without_fields` column is therefore false throughout.
TEST(FilterMatches, OperatorsAndMissingFields) {
  const Date d(2025, 3, 7);
  const Session with = make({.title = "Weekly sync", .role = "work:dev", .note = "standup"}, at(d, 9, 0), {});
  const Session without = make({}, at(d, 9, 0), {});
  struct Case {
    const char* filter;
    bool with_fields;
    bool without_fields;
  };
  // Equality is exact and case-sensitive. "~" is a case-insensitive substring test, and an empty
  // substring matches any present text.
  const Case cases[] = {
      {"title=Weekly sync", true, false},
      {"title=weekly sync", false, false},  // equals is exact
      {"title~SYNC", true, false},          // contains ignores case
      {"title~eekly s", true, false},
      {"title~", true, false},              // an empty value matches every present text
      {"title~async", false, false},
      {"role!=x", true, false},             // not-equals needs the field present
      {"role!=work:dev", false, false},
      {"note!=standup", false, false},
      {"mode~", false, false},
  };
  for (const Case& c : cases) {
    const Filter f = parse(c.filter);
    EXPECT_EQ(f.matches(with), c.with_fields) << c.filter;
    EXPECT_EQ(f.matches(without), c.without_fields) << c.filter;
  }
}

TEST(FilterMatches, ContainsUsesFullUnicodeLowercasing) {
  const Date d(2025, 3, 7);
  // Greek capitals, and a capital whose lowercase is two code points (İ -> i + U+0307).
  const Session greek = make({.title = "ΣΥΝΑΝΤΗΣΗ Ομάδας"}, at(d, 9, 0), {});
  const Session dotted = make({.title = "İstanbul trip"}, at(d, 9, 0), {});
  EXPECT_TRUE(parse("title~συνάντ").matches(make({.title = "Συνάντηση"}, at(d, 9, 0), {})));
  EXPECT_TRUE(parse("title~ομάδας").matches(greek));
  EXPECT_TRUE(parse("title~ΟΜΆΔΑΣ").matches(greek));
  EXPECT_TRUE(parse("title~i\u0307stanbul").matches(dotted));
  EXPECT_TRUE(parse("title~İSTANBUL").matches(dotted));
  // Plain "istanbul" is not contained: the dot above stays after lowercasing.
  EXPECT_FALSE(parse("title~istanbul").matches(dotted));
}

// Joins a key's values with "|" inside parentheses; the empty key prints as "()".
std::string key_text(const QueryKey& key) { return fmt::format("({})", fmt::join(key, "|")); }

// A sorted map makes comparison independent of the order in which `query_sessions` yields its
// entries.
std::map<std::string, absl::Duration> readable(const QueryResult& result) {
  std::map<std::string, absl::Duration> out;
  for (const auto& [key, total] : result) out[key_text(key)] = total;
  return out;
}

class QuerySessions : public ::testing::Test {
 protected:
  const Date d1{2025, 3, 6};
  const Date d2{2025, 3, 7};
  const Date d3{2025, 3, 8};

  // Log totals: the d1 log gives 30, 15 and 75 minutes, the last crossing midnight. The d2 log
  // gives 90.5 s, an open session, a backward one, a zero one, 60 minutes without a role, and the
  // cross-zone call. The d3 log gives 120 minutes.
  std::vector<Log> logs() const {
    const Zone& z = berlin();
    Log first{d1, z, {
        make({.title = "Review PR", .role = "work:dev", .mode = "focus"}, at(d1, 9, 0), at(d1, 9, 30)),
        make({.title = "Standup", .role = "work:lead", .mode = "meeting"}, at(d1, 10, 0), at(d1, 10, 15)),
        // Across midnight: counted in full, under the log it belongs to.
        make({.title = "Late fix", .role = "work:dev", .mode = "focus"}, at(d1, 23, 30), at(d2, 0, 45)),
    }};
    Log second{d2, z, {
        make({.title = "review notes", .role = "work:dev", .mode = "meeting"}, at(d2, 9, 0, 0),
             ZonedInstant(at(d2, 9, 0).time() + absl::Seconds(90) + absl::Milliseconds(500), z)),
        make({.title = "Open work", .role = "work:dev", .mode = "focus"}, at(d2, 11, 0), {}),       // open
        make({.title = "Backwards", .role = "work:dev", .mode = "focus"}, at(d2, 12, 0), at(d2, 11, 0)),  // ends before start
        make({.title = "Blink", .role = "home:chores", .mode = "focus"}, at(d2, 13, 0), at(d2, 13, 0)),  // zero
        make({.title = "No role", .mode = "focus"}, at(d2, 14, 0), at(d2, 15, 0)),
        // Another zone: instants are subtracted, not wall-clock readings.
        make({.title = "Call", .role = "work:lead", .mode = "meeting"}, at(d2, 16, 0),
             at(d2, 16, 20, 0, *Zone::load("America/New_York"))),
    }};
    Log third{d3, z, {make({.title = "Weekend", .role = "work:dev", .mode = "focus"}, at(d3, 10, 0), at(d3, 12, 0))}};
    return {first, second, third};
  }
};

// With no filters, the session without a role still counts, and everything sums under the one
// empty key.
TEST_F(QuerySessions, NoFiltersSumsEveryClosedSessionUnderTheEmptyKey) {
  const auto result = readable(query_sessions(logs(), {}, std::nullopt, std::nullopt));
  // 30 + 15 + 75 min; 90.5 s + 0 + 60 min + (16:00 Berlin to 16:20 New York = 6 h 20 min); 120 min.
  const absl::Duration total = absl::Minutes(30 + 15 + 75) + absl::Seconds(90) + absl::Milliseconds(500) +
                               absl::Minutes(60) + absl::Minutes(380) + absl::Minutes(120);
  EXPECT_EQ(result, (std::map<std::string, absl::Duration>{{"()", total}}));
}

// "role~WORK:" drops "home:chores" and the session without a role. "mode~" keeps every mode. The
// key lists the role, then the mode, in filter order. Example: work:dev|focus = 30 + 75 + 120; the
// open and backward sessions add nothing.
TEST_F(QuerySessions, GroupsByTheSessionsOwnValuesInFilterOrder) {
  const auto result = readable(query_sessions(logs(), {parse("role~WORK:"), parse("mode~")}, std::nullopt, std::nullopt));
  EXPECT_EQ(result, (std::map<std::string, absl::Duration>{
                        {"(work:dev|focus)", absl::Minutes(30 + 75 + 120)},
                        {"(work:dev|meeting)", absl::Seconds(90) + absl::Milliseconds(500)},
                        {"(work:lead|meeting)", absl::Minutes(15 + 380)},
                    }));
}

// Only "review notes" passes all three. "Review PR" has mode focus, and "~" on title is
// case-insensitive.
TEST_F(QuerySessions, SeveralFiltersMustAllPass) {
  const auto result = readable(
      query_sessions(logs(), {parse("title~review"), parse("role=work:dev"), parse("mode!=focus")}, std::nullopt,
                     std::nullopt));
  EXPECT_EQ(result, (std::map<std::string, absl::Duration>{
                        {"(review notes|work:dev|meeting)", absl::Seconds(90) + absl::Milliseconds(500)}}));
  // Two filters on one field give the value twice.
  const auto twice = readable(query_sessions(logs(), {parse("role=work:lead"), parse("role~lead")}, d1, d1));
  EXPECT_EQ(twice, (std::map<std::string, absl::Duration>{{"(work:lead|work:lead)", absl::Minutes(15)}}));
}

// Each log is taken or dropped whole by its own date, within inclusive bounds. `role~` excludes
// the session without a role. The zero-length "home:chores" session still makes a key with zero
// duration.
TEST_F(QuerySessions, DateBoundsAreInclusiveAndUseTheLogsDate) {
  auto totals = [&](std::optional<Date> from, std::optional<Date> to) {
    return readable(query_sessions(logs(), {parse("role~")}, from, to));
  };
  // Only the log of d2: the session across midnight stays with d1's log.
  EXPECT_EQ(totals(d2, d2), (std::map<std::string, absl::Duration>{
                                {"(work:dev)", absl::Seconds(90) + absl::Milliseconds(500)},
                                {"(home:chores)", absl::ZeroDuration()},
                                {"(work:lead)", absl::Minutes(380)},
                            }));
  EXPECT_EQ(totals(d3, std::nullopt), (std::map<std::string, absl::Duration>{{"(work:dev)", absl::Minutes(120)}}));
  EXPECT_EQ(totals(std::nullopt, d1), (std::map<std::string, absl::Duration>{
                                          {"(work:dev)", absl::Minutes(30 + 75)}, {"(work:lead)", absl::Minutes(15)}}));
  // A range after every log, or a from-date after the to-date, gives an empty result rather than a
  // failure.
  EXPECT_TRUE(totals(Date(2025, 3, 9), std::nullopt).empty());
  EXPECT_TRUE(totals(d3, d1).empty());
}

// Open and backward sessions are skipped before a key is made. A zero-length session still makes a
// key with zero total.
TEST_F(QuerySessions, OpenAndBackwardSessionsCreateNoKey) {
  const auto result = readable(query_sessions(logs(), {parse("title~")}, d2, d2));
  EXPECT_FALSE(result.contains("(Open work)"));
  EXPECT_FALSE(result.contains("(Backwards)"));
  EXPECT_EQ(result.at("(Blink)"), absl::ZeroDuration());
  // A log that appears twice counts twice.
  std::vector<Log> twice = logs();
  // Appending a copy of the d3 log doubles its total: 120 + 120 = 240 minutes.
  twice.push_back(twice[2]);
  EXPECT_EQ(readable(query_sessions(twice, {}, d3, d3)).at("()"), absl::Minutes(240));
}

}  // namespace
