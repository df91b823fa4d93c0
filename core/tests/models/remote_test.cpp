/*
 * Tests fix how Remote::from_toml reads a remote's TOML file. id and plugin are required,
 * connection keeps arbitrary TOML values, and vocabulary and vocabulary_mapping accept either
 * tables or positional arrays, with alias names read into the current fields. Refusal cases
 * compare the whole message, including the line and column appended to it. One test checks that
 * messages never repeat string contents from the text. The read helper turns a failed read into an
 * exception, so success tests can work with a plain Remote.
 */
#include "lumo/models/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lumo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Throws with the full error text so that a failed read ends the test with the reason; gtest
// reports an uncaught exception as a failure.
Remote read(std::string_view text) {
  auto remote = Remote::from_toml(text);
  if (!remote) throw std::runtime_error(remote.error().full());
  return *remote;
}

}  // namespace

// With only the two required keys, connection is an empty table, the vocabulary equals a
// default-built one and there are no mappings.
TEST(RemoteFile, IdAndPluginAloneGiveEmptySettingsVocabularyAndMappings) {
  const Remote remote = read("id = \"acme\"\nplugin = \"jira\"\n");
  EXPECT_EQ(remote.id, "acme");
  EXPECT_EQ(remote.plugin, "jira");
  EXPECT_TRUE(remote.connection.empty());
  EXPECT_EQ(remote.vocabulary, RemoteVocabulary{});
  EXPECT_THAT(remote.vocabulary_mapping, IsEmpty());
}

// Key order in the text does not matter, and unknown keys at any level are skipped. connection
// keeps nested tables and date-times as they are. In a mapping, objective and action fill impact
// and mode, and the type words "objective" and "action" read as Impact and Mode.
TEST(RemoteFile, ReadsEveryTableWithAlternativeKeysAndSkipsUnknownOnes) {
  const Remote remote = read(R"(
plugin = "jira"
id = "acme"
whatever = { deep = [1, 2] }

[connection]
url = "https://example.test"
retries = 3
nested = { on = true, when = 1979-05-27T07:32:00Z }

[vocabulary]
roles = ["dev", "dev"]
objectives = ["ship"]
actions = ["focus"]
subjects = []
colour = 7

[[vocabulary_mapping]]
source_type = "tracker"
target_type = "objective"
pattern = '^(?<key>[A-Z]+)-\d+'
objective = "{key|lowercase}"
action = "review"
title = "{original}"
trackers = ["{source_id}"]
ignored = 1.5

[[vocabulary_mapping]]
source_type = "action"
target_type = "role"
pattern = "x"
role = "r"
)");
  EXPECT_EQ(remote.id, "acme");
  EXPECT_EQ(remote.plugin, "jira");
  // value_or returns the fallback when a key is missing or holds another type, so each of these
  // lookups also checks the stored type.
  EXPECT_EQ(remote.connection["url"].value_or(std::string()), "https://example.test");
  EXPECT_EQ(remote.connection["retries"].value_or(0), 3);
  EXPECT_TRUE(remote.connection["nested"]["on"].value_or(false));
  EXPECT_TRUE(remote.connection["nested"]["when"].is_date_time());
  // The vocabulary fields run roles, impacts, modes, subjects; objectives and actions fill the
  // second and third, and the duplicate role is kept.
  EXPECT_EQ(remote.vocabulary, (RemoteVocabulary{{"dev", "dev"}, {"ship"}, {"focus"}, {}}));
  ASSERT_EQ(remote.vocabulary_mapping.size(), 2u);
  const VocabularyMapping& first = remote.vocabulary_mapping[0];
  EXPECT_EQ(first.source_type, VocabularyType::Tracker);
  EXPECT_EQ(first.target_type, VocabularyType::Impact);
  // The single-quoted TOML literal string keeps the backslash as written, so the pattern arrives
  // without escape processing.
  EXPECT_EQ(first.pattern, R"(^(?<key>[A-Z]+)-\d+)");
  EXPECT_EQ(first.impact, "{key|lowercase}");
  EXPECT_EQ(first.mode, "review");
  EXPECT_EQ(first.title, "{original}");
  EXPECT_EQ(first.trackers, std::vector<std::string>{"{source_id}"});
  EXPECT_FALSE(first.role);
  EXPECT_FALSE(first.subject);
  EXPECT_EQ(remote.vocabulary_mapping[1].source_type, VocabularyType::Mode);
  EXPECT_EQ(remote.vocabulary_mapping[1].role, "r");
  // trackers is optional in a mapping, so an unset list stays absent instead of becoming an empty
  // one.
  EXPECT_FALSE(remote.vocabulary_mapping[1].trackers);
}

// Positional forms: vocabulary takes its lists in field order, here filling only roles and impacts
// and leaving the rest empty. A mapping array holds all nine values in the struct's field order,
// with the type names as lowercase words.
TEST(RemoteFile, VocabularyAndMappingsMayBeArraysOfTheirValues) {
  const Remote remote = read(R"(
id = "a"
plugin = "p"
vocabulary = [["r1", "r2"], ["i1"]]
vocabulary_mapping = [
  ["role", "subject", "^x", "R", "I", "M", "S", "T", ["t1", "t2"]],
]
)");
  EXPECT_EQ(remote.vocabulary, (RemoteVocabulary{{"r1", "r2"}, {"i1"}, {}, {}}));
  ASSERT_EQ(remote.vocabulary_mapping.size(), 1u);
  const VocabularyMapping expected{VocabularyType::Role, VocabularyType::Subject, "^x", "R", "I", "M", "S", "T",
                                   std::vector<std::string>{"t1", "t2"}};
  EXPECT_EQ(remote.vocabulary_mapping[0], expected);
}

// Each of the five types is written as its own lowercase word, and none of these is the alias
// objective or action.
TEST(RemoteFile, WrittenTypeNamesAreTheFiveLowerCaseWords) {
  EXPECT_EQ(vocabulary_type_name(VocabularyType::Tracker), "tracker");
  EXPECT_EQ(vocabulary_type_name(VocabularyType::Role), "role");
  EXPECT_EQ(vocabulary_type_name(VocabularyType::Impact), "impact");
  EXPECT_EQ(vocabulary_type_name(VocabularyType::Mode), "mode");
  EXPECT_EQ(vocabulary_type_name(VocabularyType::Subject), "subject");
}

// One refusal case, with its message compared in full so that the position suffix must match
// exactly.
struct BadRemote {
  const char* name;
  const char* text;
  const char* message;
};

class RemoteFileErrors : public ::testing::TestWithParam<BadRemote> {};

TEST_P(RemoteFileErrors, FailWithTheReadersMessageAndPosition) {
  const auto remote = Remote::from_toml(GetParam().text);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), GetParam().message);
}

// The seven names the type field accepts, in the order the reader lists them: the five written
// words plus objective after impact and action before mode.
constexpr const char* VARIANTS = "one of `tracker`, `role`, `impact`, `objective`, `action`, `mode`, `subject`";

INSTANTIATE_TEST_SUITE_P(
    Texts, RemoteFileErrors,
    ::testing::Values(
        BadRemote{"NeitherIdNorPlugin", "connection = {}\n", "missing field `id`"},
        BadRemote{"NoPlugin", "id = \"a\"\n", "missing field `plugin`"},
        BadRemote{"IdNotText", "id = 5\nplugin = \"p\"\n", "invalid type: integer `5`, expected a string (line 1, column 6)"},
        BadRemote{"ConnectionNotTable", "id = \"a\"\nplugin = \"p\"\nconnection = [1]\n",
                  "invalid type: sequence, expected a map (line 3, column 14)"},
        BadRemote{"VocabularyNotTable", "id = \"a\"\nplugin = \"p\"\nvocabulary = 3\n",
                  "invalid type: integer `3`, expected struct RemoteVocabulary (line 3, column 14)"},
        BadRemote{"VocabularyTooLong", "id = \"a\"\nplugin = \"p\"\nvocabulary = [[], [], [], [], []]\n",
                  "invalid length 5, expected struct RemoteVocabulary with 4 elements (line 3, column 14)"},
        BadRemote{"VocabularyListNotArray", "id = \"a\"\nplugin = \"p\"\n[vocabulary]\nroles = true\n",
                  "invalid type: boolean `true`, expected a sequence (line 4, column 9)"},
        BadRemote{"VocabularyItemNotText", "id = \"a\"\nplugin = \"p\"\n[vocabulary]\nroles = [\"a\", 2]\n",
                  "invalid type: integer `2`, expected a string (line 4, column 15)"},
        BadRemote{"ImpactsBesideObjectives",
                  "id = \"a\"\nplugin = \"p\"\n[vocabulary]\nobjectives = []\nimpacts = []\n",
                  "duplicate field `impacts` (line 5, column 11)"},
        BadRemote{"ModesBesideActions", "id = \"a\"\nplugin = \"p\"\n[vocabulary]\nmodes = []\nactions = []\n",
                  "duplicate field `modes` (line 5, column 11)"},
        BadRemote{"MappingsNotArray", "id = \"a\"\nplugin = \"p\"\n[vocabulary_mapping]\n",
                  "invalid type: map, expected a sequence (line 3, column 1)"},
        BadRemote{"MappingNotTable", "id = \"a\"\nplugin = \"p\"\nvocabulary_mapping = [1.5]\n",
                  "invalid type: floating point `1.5`, expected struct VocabularyMapping (line 3, column 23)"},
        BadRemote{"MappingArrayTooShort", "id = \"a\"\nplugin = \"p\"\nvocabulary_mapping = [[\"role\", \"role\", \"x\"]]\n",
                  "invalid length 3, expected struct VocabularyMapping with 9 elements (line 3, column 23)"},
        BadRemote{"MappingWithoutAnything", "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\npattern = \"x\"\n",
                  "missing field `source_type` (line 3, column 1)"},
        BadRemote{"MappingWithoutTarget",
                  "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\nsource_type = \"role\"\npattern = \"x\"\n",
                  "missing field `target_type` (line 3, column 1)"},
        BadRemote{"MappingWithoutPattern",
                  "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\nsource_type = \"role\"\ntarget_type = \"mode\"\n",
                  "missing field `pattern` (line 3, column 1)"},
        BadRemote{"UnknownVariant",
                  "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\nsource_type = \"objectives\"\n",
                  "unknown variant `objectives`, expected one of `tracker`, `role`, `impact`, `objective`, `action`, "
                  "`mode`, `subject` (line 4, column 15)"},
        BadRemote{"TypeNameNotText", "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\ntarget_type = 1\n",
                  "invalid type: integer `1`, expected a string (line 4, column 15)"},
        BadRemote{"ImpactBesideObjective",
                  "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\nimpact = \"x\"\nobjective = \"y\"\n",
                  "duplicate field `impact` (line 5, column 13)"},
        BadRemote{"ModeBesideAction",
                  "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\naction = \"x\"\nmode = \"y\"\n",
                  "duplicate field `mode` (line 5, column 8)"},
        BadRemote{"MappingTrackersNotArray",
                  "id = \"a\"\nplugin = \"p\"\n[[vocabulary_mapping]]\ntrackers = {}\n",
                  "invalid type: map, expected a sequence (line 4, column 12)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Type names are case-sensitive, so "Role" is unknown, and the message lists all seven accepted
// names in order.
TEST(RemoteFile, TheUnknownVariantMessageListsTheSevenAcceptedNamesInOrder) {
  const auto remote = Remote::from_toml("id = \"a\"\nplugin = \"p\"\nvocabulary_mapping = [{source_type = \"Role\"}]\n");
  ASSERT_FALSE(remote);
  EXPECT_THAT(remote.error().message(), HasSubstr(std::string("unknown variant `Role`, expected ") + VARIANTS));
}

// Each text either puts a string where a table is expected or breaks TOML syntax inside or after a
// string. The message must still give a position, but unlike plan errors it must not quote the
// string's content.
TEST(RemoteFile, FaultsNeverEchoTextsThatMayBeSecrets) {
  for (const char* text : {
           "id = \"a\"\nplugin = \"p\"\nconnection = \"hunter2-secret\"\n",
           "id = \"a\"\nplugin = \"p\"\nvocabulary = \"hunter2-secret\"\n",
           "id = \"a\"\nplugin = \"p\"\n[connection]\ntoken = \"hunter2-secret\nx = 1\n",
           "id = \"a\"\nplugin = \"p\"\n[connection]\ntoken = \"hunter2-secret\" trailing\n",
       }) {
    const auto remote = Remote::from_toml(text);
    ASSERT_FALSE(remote) << text;
    EXPECT_THAT(remote.error().message(), Not(HasSubstr("hunter2"))) << text;
    EXPECT_THAT(remote.error().message(), HasSubstr("(line ")) << text;
  }
}

TEST(RemoteFile, TheFirstFaultInTheTextIsReported) {
  // toml++ keeps keys sorted; the reader still walks them in the order they were written.
  const auto remote = Remote::from_toml("plugin = 1\nid = 2\n");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "invalid type: integer `1`, expected a string (line 1, column 10)");
}
