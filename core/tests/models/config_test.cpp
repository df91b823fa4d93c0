/*
 * Tests the Config model's TOML round trip, its reader for in-code tables, and how the system
 * timezone is detected. Config::to_toml writes a timezone line and the role tables, and
 * Config::from_toml must read that text back to an equal value. from_toml and from_table are
 * checked on the shapes they accept and on their exact failure messages. The text reader adds the
 * key path and the line and column, while the table reader gives the rule message alone.
 * detect_system_timezone runs against scratch files named by a SystemZoneSources value, and
 * zone_or_utc and Config::with_system_timezone cover the fallback to UTC and the TZ variable.
 */
#include "lumo/models/config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "formats/toml_reader.hpp"

using namespace lumo;
namespace fs = std::filesystem;

namespace {

// Unwraps Zone::load without checking the result; every call site passes a zone name the tests
// expect to load.
Zone zone(const char* name) { return *Zone::load(name); }

TEST(ConfigToml, DefaultConfigIsExactlyTwoLinesAndReadsBack) {
  const Config config{zone("Europe/London"), {}};
  auto text = config.to_toml();
  ASSERT_TRUE(text);
  // An empty role list is still written, inline as `role = []`, so the default text is exactly
  // these two lines.
  EXPECT_EQ(*text, "timezone = \"Europe/London\"\nrole = []\n");
  auto back = Config::from_toml(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, config);
}

TEST(ConfigToml, RolesAreWrittenAsArrayOfTablesAndReadBack) {
  // The settings cover each TOML value kind, quoted and empty keys, escapes, nested tables and
  // nested arrays, so the role's config table must survive a write and a re-read unchanged.
  auto settings = parse_toml(R"(
plain = "a \"quoted\" text"
count = 5
ratio = 1.5
on = true
day = 2025-03-07
at = 2025-03-07T09:00:00+01:00
mixed = [1, "x", { a = 1 }]
"needs quotes" = { "c.d" = 1, "" = "empty" }
tricky = "line1\nline2 '''x"
[nested]
x = 1
[nested.deeper]
y = [[1, 2], [3]]
)");
  ASSERT_TRUE(settings) << settings.error().message();
  // The second role has a name that needs escaping and an empty config; it still gets its own
  // [role.config] header, as the find below shows.
  const Config config{zone("America/New_York"), {Role{"dev", *settings}, Role{"ops \"on call\"", {}}}};
  auto text = config.to_toml();
  ASSERT_TRUE(text);
  // Once there are roles, they are written as [[role]] tables after a blank line, with the name
  // first and the settings under a [role.config] sub-table.
  EXPECT_TRUE(text->starts_with("timezone = \"America/New_York\"\n\n[[role]]\nname = \"dev\"\n\n[role.config]\n"))
      << *text;
  EXPECT_NE(text->find("\n[[role]]\nname = \"ops \\\"on call\\\"\"\n\n[role.config]\n"), std::string::npos) << *text;
  auto back = Config::from_toml(*text);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
  EXPECT_EQ(*back, config) << *text;
}

TEST(ConfigToml, AcceptedForms) {
  const struct {
    const char* text;
    std::vector<std::string> role_names;
  } cases[] = {
      {"timezone = \"UTC\"\n", {}},
      // unknown keys are dropped, at the root and inside a role
      {"theme = \"dark\"\ntimezone = \"UTC\"\n[[role]]\nname = \"dev\"\ncolour = 3\n", {"dev"}},
      {"timezone = \"UTC\"\nrole = [{ name = \"dev\" }]\n", {"dev"}},
      {"timezone = \"UTC\"\n[[role]]\nname = \"dev\"\n[[role]]\nname = \"ops\"\n", {"dev", "ops"}},
      // a role given as a sequence: the name, then the settings; more is ignored
      {"timezone = \"UTC\"\nrole = [[\"dev\"], [\"ops\", { a = 1 }, 99]]\n", {"dev", "ops"}},
  };
  // Each accepted form must read as timezone UTC with its role names in document order.
  for (const auto& c : cases) {
    auto config = Config::from_toml(c.text);
    ASSERT_TRUE(config) << c.text << " -> " << config.error().message();
    EXPECT_EQ(config->timezone.name(), "UTC");
    std::vector<std::string> names;
    for (const auto& role : config->roles) names.push_back(role.name);
    EXPECT_EQ(names, c.role_names) << c.text;
  }
}

TEST(ConfigToml, InlineAndTableRolesReadTheSame) {
  auto a = Config::from_toml("timezone = \"UTC\"\nrole = [{ name = \"dev\", config = { team = \"core\" } }]\n");
  auto b = Config::from_toml("timezone = \"UTC\"\n[[role]]\nname = \"dev\"\n[role.config]\nteam = \"core\"\n");
  // The sequence form: the name first, the settings table second.
  auto c = Config::from_toml("timezone = \"UTC\"\nrole = [[\"dev\", { team = \"core\" }]]\n");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // value_or with a std::string default reads `team` as a string; a missing or non-string entry
  // would compare as the empty string.
  EXPECT_EQ(a->roles.at(0).config["team"].value_or(std::string()), "core");
  // A role without settings has an empty table.
  auto bare = Config::from_toml("timezone = \"UTC\"\n[[role]]\nname = \"dev\"\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->roles.at(0).config.empty());
}

// Text errors add the key path, with dotted fields and [index] for array elements, and the 1-based
// line and column of the offending value. For a missing field inside a role, the position is that
// of the [[role]] header. A missing root field has no position.
TEST(ConfigToml, RecordRuleFailuresNameTheKeyAndPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"timezone = \"Mars/Olympus\"\n", "'Mars/Olympus' is not a valid timezone for key `timezone` at line 1, column 12"},
      {"timezone = \"localtime\"\n", "'localtime' is not a valid timezone for key `timezone` at line 1, column 12"},
      {"timezone = 5\n",
       "invalid type: integer `5`, expected an IANA timezone string for key `timezone` at line 1, column 12"},
      {"timezone = [\"UTC\"]\n",
       "invalid type: sequence, expected an IANA timezone string for key `timezone` at line 1, column 12"},
      {"theme = \"dark\"\n", "missing field `timezone`"},
      {"", "missing field `timezone`"},
      {"timezone = \"UTC\"\n[[role]]\nconfig = { a = 1 }\n", "missing field `name` for key `role[0]` at line 2, column 1"},
      {"timezone = \"UTC\"\nrole = [[]]\n",
       "invalid length 0, expected struct Role with 2 elements for key `role[0]` at line 2, column 9"},
      {"timezone = \"UTC\"\nrole = [{ name = \"a\" }, \"dev\"]\n",
       "invalid type: string \"dev\", expected struct Role for key `role[1]` at line 2, column 25"},
      {"timezone = \"UTC\"\nrole = [true]\n",
       "invalid type: boolean `true`, expected struct Role for key `role[0]` at line 2, column 9"},
      {"timezone = \"UTC\"\nrole = [1.5]\n",
       "invalid type: floating point `1.5`, expected struct Role for key `role[0]` at line 2, column 9"},
      {"timezone = \"UTC\"\nrole = 5\n", "invalid type: integer `5`, expected a sequence for key `role` at line 2, column 8"},
      {"timezone = \"UTC\"\n[[role]]\nname = 5\n",
       "invalid type: integer `5`, expected a string for key `role[0].name` at line 3, column 8"},
      {"timezone = \"UTC\"\n[[role]]\nname = \"dev\"\nconfig = \"x\"\n",
       "invalid type: string \"x\", expected a map for key `role[0].config` at line 4, column 10"},
      {"timezone = \"UTC\"\nrole = [[5]]\n",
       "invalid type: integer `5`, expected a string for key `role[0][0]` at line 2, column 10"},
      // keys are taken in document order: the first wrong one is reported
      {"timezone = 7\nrole = 5\n",
       "invalid type: integer `7`, expected an IANA timezone string for key `timezone` at line 1, column 12"},
      {"role = 5\ntimezone = 7\n", "invalid type: integer `5`, expected a sequence for key `role` at line 1, column 8"},
  };
  // Each case must fail with exactly the expected message, so any change to the wording, the path
  // format or the position counting shows here.
  for (const auto& [text, message] : cases) {
    auto config = Config::from_toml(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error().message(), message) << text;
  }
}

TEST(ConfigToml, SyntaxErrorsAreTheReadersOwn) {
  // A duplicated key is rejected by the TOML parser before any Config rule runs; only the position
  // is checked, because the wording belongs to the reader.
  auto config = Config::from_toml("timezone = \"UTC\"\ntimezone = \"UTC\"\n");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message().find("line 2"), std::string::npos) << config.error().message();
}

TEST(ConfigTable, FailuresAreTheRuleMessageAlone) {
  // Tables built in code carry no source positions, and from_table reports the rule message
  // without the key path or location the text reader appends.
  const std::pair<toml::table, const char*> cases[] = {
      {toml::table{}, "missing field `timezone`"},
      {toml::table{{"timezone", "Mars/Olympus"}}, "'Mars/Olympus' is not a valid timezone"},
      {toml::table{{"timezone", 5}}, "invalid type: integer `5`, expected an IANA timezone string"},
      {toml::table{{"timezone", "UTC"}, {"role", toml::array{toml::table{{"config", toml::table{}}}}}},
       "missing field `name`"},
  };
  for (const auto& [root, message] : cases) {
    auto config = Config::from_table(root);
    ASSERT_FALSE(config) << message;
    EXPECT_EQ(config.error().message(), message);
  }
}

TEST(ConfigTable, ReadsTablesBuiltInCode) {
  toml::table good{{"timezone", "Europe/Berlin"},
                   {"role", toml::array{toml::table{{"name", "dev"}, {"config", toml::table{{"x", 1}}}}}}};
  auto ok = Config::from_table(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->timezone.name(), "Europe/Berlin");
  ASSERT_EQ(ok->roles.size(), 1u);
  // The config entry is read as an integer through value_or(0).
  EXPECT_EQ(ok->roles[0].config["x"].value_or(0), 1);
}

// A scratch directory with the files the zone detection looks at.
class SystemZone : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX suffix in place, so tmpl holds the created directory afterwards;
  // the two source paths point inside it at files that do not exist yet.
  void SetUp() override {
    char tmpl[] = "/tmp/lumo-zone-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sources.timezone_file = dir / "timezone";
    sources.localtime_link = dir / "localtime";
  }
  // Removes the whole scratch tree, including any symlinks a test created.
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream writes, flushes and closes at the end of the statement, replacing any
  // earlier content.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir;
  // Only the two file paths are set in SetUp; tests assign tz_env themselves when they need it.
  SystemZoneSources sources;
};

// Each step adds a source that outranks the ones before it: the localtime link, then the timezone
// file, then TZ.
TEST_F(SystemZone, SourcesInOrderOfPreference) {
  // Nothing at all.
  EXPECT_EQ(detect_system_timezone(sources), std::nullopt);
  // The localtime link, relative or absolute, and through a chain of links.
  fs::create_symlink("../usr/share/zoneinfo/Europe/Paris", sources.localtime_link);
  EXPECT_EQ(detect_system_timezone(sources), "Europe/Paris");
  fs::remove(sources.localtime_link);
  // localtime points at `middle`, which points at a posix/ path; the chain is followed to its last
  // link, and the posix/ component is dropped as well.
  fs::create_symlink(dir / "middle", sources.localtime_link);
  fs::create_symlink("/usr/share/zoneinfo/posix/Asia/Tokyo", dir / "middle");
  EXPECT_EQ(detect_system_timezone(sources), "Asia/Tokyo");
  // The timezone file wins over the link: its first line, trimmed.
  write(sources.timezone_file, "  America/Chicago \nsecond line\n");
  EXPECT_EQ(detect_system_timezone(sources), "America/Chicago");
  // TZ wins over both; a leading colon and a zoneinfo directory are dropped.
  const std::pair<const char*, const char*> tz_cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Europe/Berlin", "Europe/Berlin"},
      {":/usr/share/zoneinfo/Australia/Sydney", "Australia/Sydney"},
      {"/usr/share/zoneinfo/Etc/UTC", "Etc/UTC"},
      {"CET-1CEST", "CET-1CEST"},
  };
  // The value is not checked against the zone database here: a POSIX rule such as CET-1CEST is
  // passed through as it stands.
  for (const auto& [tz, expected] : tz_cases) {
    sources.tz_env = tz;
    EXPECT_EQ(detect_system_timezone(sources), expected) << tz;
  }
  // An empty TZ says nothing.
  sources.tz_env = ":";
  EXPECT_EQ(detect_system_timezone(sources), "America/Chicago");
}

TEST_F(SystemZone, PlainLocaltimeFileGivesNoName) {
  // localtime is a regular file, not a link, and the timezone file's first line is empty, so
  // neither source yields a name.
  write(sources.localtime_link, "TZif");
  write(sources.timezone_file, "\n");
  EXPECT_EQ(detect_system_timezone(sources), std::nullopt);
}

TEST(SystemZoneFallback, WarnsOnceAndFallsBackToUtc) {
  std::ostringstream warnings;
  // One warning line per fallback goes to the given stream, not to a global one.
  EXPECT_EQ(zone_or_utc(std::nullopt, warnings).name(), "UTC");
  EXPECT_EQ(warnings.str(), "Warning: Could not detect system timezone, defaulting to UTC\n");

  // Clears the captured text so each check sees only its own warning.
  warnings.str("");
  // A detected name that Zone cannot load also falls back to UTC, and its warning quotes the name.
  EXPECT_EQ(zone_or_utc("CET-1CEST", warnings).name(), "UTC");
  EXPECT_EQ(warnings.str(), "Warning: Could not parse detected timezone 'CET-1CEST', defaulting to UTC\n");

  warnings.str("");
  EXPECT_EQ(zone_or_utc("Pacific/Auckland", warnings).name(), "Pacific/Auckland");
  EXPECT_EQ(warnings.str(), "");
}

TEST(SystemZoneFallback, WithSystemTimezoneFollowsTz) {
  // TZ is saved before the call and restored right after it, before any check, so later tests see
  // the process environment unchanged.
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", ":Europe/Lisbon", 1);
  const Config config = Config::with_system_timezone();
  if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
  EXPECT_EQ(config.timezone.name(), "Europe/Lisbon");
  // with_system_timezone gives a config with no roles.
  EXPECT_TRUE(config.roles.empty());
}

}  // namespace
