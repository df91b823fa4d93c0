/*
 * Tests how vocabulary mappings turn plan values and tracker titles into roles, impacts, modes,
 * subjects and session hints. The `render` helper compiles a pattern through
 * `VocabularyMapping::regex()`, searches a value and calls `apply_template` with the fixed source
 * id "work:T-1". The parameterised tables cover template placeholders, filters and their error
 * messages. Further tests check pattern compilation failures, linear-time matching, per-target
 * validation and `try_match`. The last group checks `Remote::apply_vocabulary_mappings` and
 * `generate_tracker_mappings` over a plan whose source is "work".
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumo/models/remote.hpp"

using namespace lumo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Sets only the two types and the pattern and leaves every template field at its default.
// `validate()` therefore refuses the mapping until a test fills the field its target needs.
VocabularyMapping mapping(VocabularyType from, VocabularyType to, std::string pattern) {
  VocabularyMapping m;
  m.source_type = from;
  m.target_type = to;
  m.pattern = std::move(pattern);
  return m;
}

// The qualified values expected below start with the plan's source ("work:"), not with this id.
Remote remote_with(std::vector<VocabularyMapping> mappings) {
  Remote remote;
  remote.id = "acme";
  remote.plugin = "jira";
  remote.vocabulary_mapping = std::move(mappings);
  return remote;
}

// `plan.source` supplies the "work:" prefix seen in qualified ids such as "work:T-1" and
// "work:review" in the expectations below.
Plan work_plan() {
  Plan plan;
  plan.source = "work";
  plan.valid_from = Date(2025, 3, 7);
  return plan;
}

// Renders a template against the first match of `pattern` in `value` (source id work:T-1).
Result<std::string> render(std::string_view pattern, std::string_view tmpl, std::string_view value) {
  // Both types are Role only because a mapping is needed to reach `regex()`; the types play no
  // part in rendering. A compile failure is passed through with its own error.
  const auto compiled = mapping(VocabularyType::Role, VocabularyType::Role, std::string(pattern)).regex();
  if (!compiled) return std::unexpected(compiled.error());
  const auto match = compiled->search(value);
  // A value the pattern does not match fails here before any template is rendered, so every
  // success case must pick a matching value.
  if (!match) return fail("no match");
  // The whole value is passed as the original, so `{original}` is the full text and not just the
  // match. With pattern "." and value "Fix login", the result is "Fix login", not "F".
  return VocabularyMapping::apply_template(tmpl, *match, value, "work:T-1");
}

// `name` becomes the test-name suffix through the lambda given to `INSTANTIATE_TEST_SUITE_P`.
// `expected` holds the rendered text in `Templates` and the outermost error message in
// `TemplateErrors`.
struct TemplateCase {
  const char* name;
  const char* pattern;
  const char* tmpl;
  const char* value;
  const char* expected;
};

class Templates : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(Templates, RenderWithFilters) {
  const auto& c = GetParam();
  const auto rendered = render(c.pattern, c.tmpl, c.value);
  // On an unexpected failure, this prints the full error chain and not just the outermost message.
  ASSERT_TRUE(rendered) << rendered.error().full();
  EXPECT_EQ(*rendered, c.expected);
}

// Several cases pin down edge rules. Empty braces, a trailing empty filter and an unpaired brace
// stay literal text. The names `original` and `source_id` beat capture groups of the same name.
// Both `(?<name>)` and `(?P<name>)` spellings name a group. An escaped parenthesis, or one inside
// a character class, opens no group.
INSTANTIATE_TEST_SUITE_P(
    Table, Templates,
    ::testing::Values(
        TemplateCase{"Original", ".", "{original}", "Fix login", "Fix login"},
        TemplateCase{"SourceId", ".", "id={source_id}", "Fix login", "id=work:T-1"},
        TemplateCase{"NoPlaceholder", ".", "plain text", "x", "plain text"},
        TemplateCase{"EmptyBracesAndEmptyFilterStayLiteral", ".", "{} {x|} a { b", "x", "{} {x|} a { b"},
        TemplateCase{"TrimThenSlugify", ".", "{original|trim|slugify}", "  Big Report!  ", "big-report"},
        TemplateCase{"SlugifyTransliterates", ".", "{original|slugify}", "Café au lait", "cafe-au-lait"},
        TemplateCase{"UppercaseIsFull", ".", "{original|uppercase}", "straße", "STRASSE"},
        TemplateCase{"LowercaseIsFull", ".", "{original|lowercase}", "İX", "i\xCC\x87x"},
        TemplateCase{"TrimTakesUnicodeWhiteSpace", ".", "[{original|trim}]", "\u00A0\u2003x y\u3000\t", "[x y]"},
        TemplateCase{"DoubleBarStartsLikeOne", ".", "{original||lowercase}", "ABC", "abc"},
        TemplateCase{"FilterNamesAreTrimmedAndChained", ".", "{original| lowercase |\u00A0uppercase}", "aB", "AB"},
        TemplateCase{"NamedGroupAngleSpelling", R"((?<key>[A-Z]+)-(?P<num>\d+))", "{key|lowercase}/{num}",
                     "see ABC-12 now", "abc/12"},
        TemplateCase{"SourceIdAndOriginalWinOverGroups", "(?<original>x)(?<source_id>y)", "{original}|{source_id}",
                     "xy", "xy|work:T-1"},
        TemplateCase{"EscapedParenIsNotAGroup", R"(\(?<x>)", "{original}", "(<x>", "(<x>"},
        TemplateCase{"ClassHoldingParenIsNotAGroup", R"([(?<]+(?<rest>\w+))", "{rest}", "(?<abc", "abc"},
        TemplateCase{"SeveralPlaceholders", R"((?P<a>\w)(?P<b>\w))", "<{b}{a}>-<{a}>", "xy", "<yx>-<x>"},
        // As the README says: \w is ASCII; the Unicode classes take every script.
        TemplateCase{"WordClassIsAscii", R"((?<w>\w+))", "{w}", "Überarbeitung", "berarbeitung"},
        TemplateCase{"LetterClassIsUnicode", R"((?<w>[\p{L}\p{Nd}_]+))", "{w}", "(Überarbeitung_٣)", "Überarbeitung_٣"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same case layout is used, but `expected` is compared with `message()` only, the outermost
// part of the error.
class TemplateErrors : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateErrors, FailWithTheirMessage) {
  const auto& c = GetParam();
  const auto rendered = render(c.pattern, c.tmpl, c.value);
  // If rendering unexpectedly succeeds, the rendered text is printed.
  ASSERT_FALSE(rendered) << *rendered;
  EXPECT_EQ(rendered.error().message(), c.expected);
}

// Placeholder names are matched exactly as written, blanks and extra braces included. Numbered
// groups cannot be reached by name. A group that took no part in the match counts as not found.
// The group is looked up before any filter, so an unknown group is reported even when a filter is
// also bad. An empty filter name leaves nothing after "Unknown filter: ".
INSTANTIATE_TEST_SUITE_P(
    Table, TemplateErrors,
    ::testing::Values(
        TemplateCase{"MissingGroup", "x", "{key}", "x", "Capture group 'key' not found"},
        TemplateCase{"GroupsAreFoundByNameOnly", "(x)", "{1}", "x", "Capture group '1' not found"},
        TemplateCase{"BlanksArePartOfTheName", "x", "{ original }", "x", "Capture group ' original ' not found"},
        TemplateCase{"BraceIsPartOfTheName", "x", "{{original}", "x", "Capture group '{original' not found"},
        TemplateCase{"GroupOutsideTheMatch", "(?<a>x)|(?<b>y)", "{a}", "y", "Capture group 'a' not found"},
        TemplateCase{"TrailingBarIsAnEmptyFilter", "x", "{original|lowercase|}", "x", "Unknown filter: "},
        TemplateCase{"OnlyBarsAreAnEmptyFilter", "x", "{original|||}", "x", "Unknown filter: "},
        TemplateCase{"FilterNamesAreCaseSensitive", "x", "{original| Lowercase }", "x", "Unknown filter: Lowercase"},
        TemplateCase{"NameBeforeFilters", "x", "{nope|bogus}", "x", "Capture group 'nope' not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MappingPattern, InvalidPatternsNameThePatternAndWhatRe2Refuses) {
  // The three patterns are an unclosed named group, a lookbehind and a repetition whose bounds are
  // reversed. RE2 refuses each one.
  for (const char* pattern : {"(?<name>x", "(?<=a)b", "a{2,1}"}) {
    const auto compiled = mapping(VocabularyType::Role, VocabularyType::Role, pattern).regex();
    ASSERT_FALSE(compiled) << pattern;
    const std::string prefix = std::string("Invalid regex pattern '") + pattern + "': ";
    EXPECT_THAT(compiled.error().message(), StartsWith(prefix));
    // Only the presence of RE2's own text after the quoted pattern is checked, not its wording.
    EXPECT_GT(compiled.error().message().size(), prefix.size()) << "RE2's own message is missing";
  }
}

TEST(MappingPattern, APatternThatStallsABacktrackingEngineFinishesAtOnce) {
  // Nested quantifiers over a text that almost matches: exponential for a backtracking
  // engine, linear for RE2.
  const std::string text = std::string(100000, 'a') + "!";
  const auto started = std::chrono::steady_clock::now();
  // Each pattern must compile, including the named-group one. None may match, because the text
  // ends in '!' or lacks the 'b' the pattern requires.
  for (const char* pattern : {"^(a+)+$", "^(a|aa)*$", "^(?<x>a*)*b$", "(a+a+)+b"}) {
    const auto compiled = mapping(VocabularyType::Role, VocabularyType::Role, pattern).regex();
    ASSERT_TRUE(compiled) << compiled.error().full();
    EXPECT_FALSE(compiled->search(text)) << pattern;
  }
  // Not a timing assertion on a busy machine: a backtracking engine would not get here.
  std::cout << "pathological patterns took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
}

// In `message`, an empty entry would mean the target is accepted; every row below gives a refusal
// message.
struct ValidationCase {
  VocabularyType target;
  const char* message;  // empty: accepted
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, TargetNeedsItsTemplate) {
  // The Tracker source type is arbitrary; only the target decides which template field is
  // required.
  VocabularyMapping without = mapping(VocabularyType::Tracker, GetParam().target, "x");
  const Status refused = without.validate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), GetParam().message);

  VocabularyMapping with = without;
  // Chained assignment fills all four template fields at once, so any non-Tracker target finds the
  // field it needs.
  with.role = with.impact = with.mode = with.subject = "v";
  // Filling every field still leaves a Tracker target refused, so the expected result is true
  // exactly when the target is not Tracker.
  EXPECT_EQ(static_cast<bool>(with.validate()), GetParam().target != VocabularyType::Tracker);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(ValidationCase{VocabularyType::Tracker, "Cannot map to tracker (trackers are source data only)"},
                      ValidationCase{VocabularyType::Role, "Role mapping requires 'role' field"},
                      ValidationCase{VocabularyType::Impact, "Impact mapping requires 'impact' field"},
                      ValidationCase{VocabularyType::Mode, "Mode mapping requires 'mode' field"},
                      ValidationCase{VocabularyType::Subject, "Subject mapping requires 'subject' field"}));

TEST(TryMatch, RendersTheTemplatesItHasButNotTheTitle) {
  // The `key` group captures the capital letters before the dash. With "ABC-1 Fix", `key` is
  // "ABC".
  VocabularyMapping m = mapping(VocabularyType::Tracker, VocabularyType::Subject, R"((?<key>[A-Z]+)-\d+)");
  m.subject = "{key|lowercase}";
  m.mode = "{original}";
  m.title = "{nope}";  // not rendered here, so its missing group does no harm
  m.trackers = std::vector<std::string>{"{source_id}", "x"};
  // The result is a Result holding an optional. The outer layer fails on a render error; the inner
  // one is empty when the pattern does not match.
  const auto result = m.try_match("ABC-1 Fix", "work:ABC-1");
  ASSERT_TRUE(result) << result.error().full();
  ASSERT_TRUE(*result);
  // Unset templates come out as nullopt. The mode `{original}` gives the whole title "ABC-1 Fix"
  // and `{key|lowercase}` gives "abc". `{source_id}` in the trackers list is the id given to
  // `try_match`, kept unqualified.
  EXPECT_EQ(**result, (MappingResult{std::nullopt, std::nullopt, "ABC-1 Fix", "abc",
                                     std::vector<std::string>{"work:ABC-1", "x"}, VocabularyType::Subject}));
  // A title with no match yields an empty optional, not a failure. The outer Result is
  // dereferenced directly on that assumption.
  EXPECT_FALSE(*m.try_match("no key here", "work:x"));
}

// With no mappings, the plan comes back equal to the input and no tracker mappings are generated.
TEST(ApplyMappings, NoMappingsGiveTheSamePlanAndNoTrackerMappings) {
  Plan plan = work_plan();
  plan.roles = {"dev"};
  plan.trackers = {{"T-1", "Fix login"}};
  const Remote remote = remote_with({});
  EXPECT_EQ(*remote.apply_vocabulary_mappings(plan), plan);
  EXPECT_THAT(*remote.generate_tracker_mappings(plan), IsEmpty());
}

// `good` is listed first and would render. `bad` targets Role without a role template, and its
// refusal fails the whole call as a one-level error, so validation runs over all mappings before
// any value is derived.
TEST(ApplyMappings, EveryMappingIsValidatedBeforeAnyValueIsDerived) {
  Plan plan = work_plan();
  plan.roles = {"dev"};
  VocabularyMapping good = mapping(VocabularyType::Role, VocabularyType::Impact, "dev");
  good.impact = "{original|uppercase}";
  const VocabularyMapping bad = mapping(VocabularyType::Role, VocabularyType::Role, "dev");
  const auto applied = remote_with({good, bad}).apply_vocabulary_mappings(plan);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Role mapping requires 'role' field");
  EXPECT_EQ(applied.error().chain().size(), 1u);

  // The source type Tracker is allowed, but the target Tracker is refused by the same validation.
  const VocabularyMapping to_tracker = mapping(VocabularyType::Tracker, VocabularyType::Tracker, ".");
  EXPECT_EQ(remote_with({to_tracker}).apply_vocabulary_mappings(plan).error().message(),
            "Cannot map to tracker (trackers are source data only)");
}

// "dev" is unanchored, so it matches "dev" and "devops" but not "design", rendering "DEV" and
// "DEVOPS". "DEVOPS" is already present, so only "DEV" is appended. "^de" matches all three roles,
// but its constant "Review" is appended once. New values follow the existing ones, unqualified,
// because the source is a plain list.
TEST(ApplyMappings, ListSourcedMappingAppendsItsValuesUnqualifiedWithoutRepeats) {
  Plan plan = work_plan();
  plan.roles = {"dev", "devops", "design"};
  plan.impacts = {"DEVOPS", "review"};
  VocabularyMapping unanchored = mapping(VocabularyType::Role, VocabularyType::Impact, "dev");
  unanchored.impact = "{original|uppercase}";
  VocabularyMapping anchored = mapping(VocabularyType::Role, VocabularyType::Impact, "^de");
  anchored.impact = "Review";  // differs from "review" by case, so it is added, once
  const auto applied = remote_with({unanchored, anchored}).apply_vocabulary_mappings(plan);
  ASSERT_TRUE(applied) << applied.error().full();
  EXPECT_THAT(applied->impacts, ElementsAre("DEVOPS", "review", "DEV", "Review"));
  EXPECT_THAT(applied->roles, ElementsAre("dev", "devops", "design"));
  EXPECT_THAT(applied->hints, IsEmpty());
  // The call returns a new plan and leaves the input unchanged.
  EXPECT_THAT(plan.impacts, ElementsAre("DEVOPS", "review")) << "the plan passed in is not changed";
}

// "^Fix" matches T-1 and T-3, and "login" matches T-1 only. T-3 already appears in an existing
// hint's trackers, so it gets no new one. T-1 takes its hint from the first matching mapping, so
// the mode "focus" from `second` reaches the modes list but not the hint.
TEST(ApplyMappings, TrackerSourcedMappingsAddOneQualifiedHintPerTracker) {
  Plan plan = work_plan();
  plan.trackers = {{"T-1", "Fix login"}, {"T-2", "Write docs"}, {"T-3", "Fix crash"}};
  plan.hints = {SessionHint{"Existing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"work:T-3"}}};
  VocabularyMapping review = mapping(VocabularyType::Tracker, VocabularyType::Role, "^Fix");
  review.role = "review";
  review.subject = "team:{original|slugify}";
  review.title = "Fix: {source_id}";
  VocabularyMapping second = mapping(VocabularyType::Tracker, VocabularyType::Mode, "login");
  second.mode = "focus";
  const auto applied = remote_with({review, second}).apply_vocabulary_mappings(plan);
  ASSERT_TRUE(applied) << applied.error().full();

  EXPECT_THAT(applied->roles, ElementsAre("review"));
  EXPECT_THAT(applied->modes, ElementsAre("focus"));
  // T-1 gets its hint from the first mapping only; T-3 already had one; T-2 matched nothing.
  ASSERT_EQ(applied->hints.size(), 2u);
  EXPECT_EQ(applied->hints[0], plan.hints[0]);
  // The hint's role is qualified as "work:review", while the subject already written as "team:..."
  // is kept as rendered, "team:fix-login". The tracker is the qualified source id.
  EXPECT_EQ(applied->hints[1], (SessionHint{"Fix: work:T-1", "work:review", std::nullopt, std::nullopt,
                                            "team:fix-login", {"work:T-1"}}));
  // The subject template has no target here, so the lists only receive the role.
  EXPECT_THAT(applied->subjects, IsEmpty());
}

// The pattern "(" is compiled only when there is a value to match it against. With no roles the
// call succeeds, and once a role exists it fails with the compile error.
TEST(ApplyMappings, PatternsAndTemplatesFailOnlyWhenUsed) {
  Plan plan = work_plan();
  VocabularyMapping broken = mapping(VocabularyType::Role, VocabularyType::Mode, "(");
  broken.mode = "m";
  EXPECT_TRUE(remote_with({broken}).apply_vocabulary_mappings(plan)) << "no roles, nothing to compile";
  plan.roles = {"dev"};
  EXPECT_THAT(remote_with({broken}).apply_vocabulary_mappings(plan).error().message(),
              StartsWith("Invalid regex pattern '(': "));

  // The `trackers` templates are rendered even though the target is Mode. The missing `ticket`
  // group fails the call.
  VocabularyMapping unused_trackers = mapping(VocabularyType::Role, VocabularyType::Mode, "dev");
  unused_trackers.mode = "m";
  unused_trackers.trackers = std::vector<std::string>{"{ticket}"};
  const auto applied = remote_with({unused_trackers}).apply_vocabulary_mappings(plan);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Capture group 'ticket' not found");
}

// Entries are ordered by mapping, then by tracker. `fix` matches both two-word names, `login`
// matches T-1 only, and `title_only` adds none, since a title alone makes no entry. `list_sourced`
// has a Role source and is skipped without its bad pattern being compiled. A Tracker target passes
// here, unlike in `apply_vocabulary_mappings`.
TEST(GenerateTrackerMappings, OneEntryPerMatchingTrackerAndMappingWithQualifiedValues) {
  Plan plan = work_plan();
  plan.trackers = {{"T-1", "Fix login"}, {"T-2", "Write docs"}};
  VocabularyMapping fix = mapping(VocabularyType::Tracker, VocabularyType::Tracker, "(?<verb>\\w+) (?<what>\\w+)");
  fix.role = "{verb|lowercase}";
  fix.subject = "other:{what}";
  fix.title = "{what|uppercase}";
  fix.trackers = std::vector<std::string>{"{missing}"};  // never rendered here
  VocabularyMapping login = mapping(VocabularyType::Tracker, VocabularyType::Role, "login");
  login.mode = "focus";
  VocabularyMapping title_only = mapping(VocabularyType::Tracker, VocabularyType::Role, ".");
  title_only.title = "x";
  const VocabularyMapping list_sourced = mapping(VocabularyType::Role, VocabularyType::Role, "(");

  const auto generated = remote_with({fix, login, title_only, list_sourced}).generate_tracker_mappings(plan);
  ASSERT_TRUE(generated) << generated.error().full();
  // Entry fields run: qualified id, name, title, role, impact, mode, subject. Without a title
  // template the title is the tracker's name, and "fix" is qualified as "work:fix" while
  // "other:login" is kept as written.
  EXPECT_THAT(*generated,
              ElementsAre(TrackerMapping{"work:T-1", "Fix login", "LOGIN", "work:fix", std::nullopt, std::nullopt,
                                         "other:login"},
                          TrackerMapping{"work:T-2", "Write docs", "DOCS", "work:write", std::nullopt, std::nullopt,
                                         "other:docs"},
                          TrackerMapping{"work:T-1", "Fix login", "Fix login", std::nullopt, std::nullopt,
                                         "work:focus", std::nullopt}));
}

// The failing title comes after the tracker's id and name were taken for the entry: a
// failure there must leave nothing behind (the leak checker of the sanitizer build).
TEST(GenerateTrackerMappings, ATitleThatCannotBeRenderedFailsTheCall) {
  Plan plan = work_plan();
  // The key and name are longer than a small-string buffer holds, so their copies are heap
  // allocations that the leak checker would report if the failing path dropped them.
  plan.trackers = {{"A-TRACKER-KEY-LONGER-THAN-A-SHORT-STRING", "A tracker name longer than a short string"}};
  VocabularyMapping titled = mapping(VocabularyType::Tracker, VocabularyType::Role, "tracker");
  titled.role = "r";
  titled.title = "{missing}";
  const auto generated = remote_with({titled}).generate_tracker_mappings(plan);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "Capture group 'missing' not found");
}

// Unlike list-sourced patterns in `apply_vocabulary_mappings`, a tracker-sourced pattern is
// compiled even when the plan has no trackers.
TEST(GenerateTrackerMappings, ABrokenTrackerPatternFailsEvenWithoutTrackers) {
  VocabularyMapping broken = mapping(VocabularyType::Tracker, VocabularyType::Role, "(?<x");
  broken.role = "r";
  const auto generated = remote_with({broken}).generate_tracker_mappings(work_plan());
  ASSERT_FALSE(generated);
  EXPECT_THAT(generated.error().message(), StartsWith("Invalid regex pattern '(?<x': "));
}

}  // namespace
