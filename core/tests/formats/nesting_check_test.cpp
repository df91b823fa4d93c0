/*
 * Tests the depth checks that guard the TOML and JSON readers. check_toml_nesting and
 * check_json_nesting must refuse text nesting past 256 levels with a message naming the line. They
 * must also accept text that only looks deep, such as brackets or dots inside strings and
 * comments, or many sibling tables. parse_toml, and each model reader built on either format, must
 * return that same depth error instead of recursing into the text.
 */
#include "formats/nesting_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lumo/models/config.hpp"
#include "lumo/models/log.hpp"
#include "lumo/models/plan.hpp"
#include "lumo/models/remote.hpp"
#include "lumo/models/timesheet.hpp"
#include "formats/toml_reader.hpp"

using namespace lumo;

namespace {

// Joins n copies with the separator between them; a count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t n, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += separator;
    out += piece;
  }
  return out;
}

// For example, dotted(3) gives "a.a.a", a key three levels deep.
std::string dotted(std::size_t parts) { return repeat("a", parts, "."); }

// Five hundred sibling tables, each a few levels deep: deep only if levels were summed
// across siblings.
std::string many_shallow_tables() {
  std::string out;
  // The doubled braces are fmt escapes that write literal braces; each pass adds a few levels
  // under a new top-level name.
  for (int i = 0; i < 500; ++i) out += fmt::format("[t{0}.a.b]\nk.l = 1\n[[u.v]]\nw{0} = {{a = [1]}}\n", i);
  return out;
}

const std::string LOG_HEAD = "date = \"2025-03-07\"\ntimezone = \"UTC\"\n";

struct NestingCase {
  const char* name;
  std::string text;
  bool refused;
};

class TomlNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(TomlNesting, DeepDocumentsAreRefusedBeforeTheReaderRecurses) {
  const NestingCase& c = GetParam();
  const auto checked = check_toml_nesting(c.text);
  // The message is streamed only on failure, to show what the check said or that it accepted.
  EXPECT_EQ(!checked, c.refused) << (checked ? "(accepted)" : checked.error().message());
  // The parser must refuse the same texts, which shows it runs the check before it builds the
  // document.
  const auto parsed = parse_toml(c.text);
  if (c.refused) {
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find("TOML document nests deeper than 256 levels (line "), std::string::npos)
        << parsed.error().message();
  } else {
    EXPECT_TRUE(parsed) << parsed.error().message();
  }
}

// The limit counts key parts: 256 is accepted and 257 refused. A 200-part header followed by a
// 57-part key adds up to 257. In the inline case, thirteen tables each with a 20-part key give 260
// levels, though no single key reaches the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlNesting,
    ::testing::Values(
        // The files that crashed the reader.
        NestingCase{"dotted_key", LOG_HEAD + dotted(35000) + " = 1\n", true},
        NestingCase{"table_header", "[" + dotted(100000) + "]\n", true},
        NestingCase{"array_table_header", "[[" + dotted(100000) + "]]\n", true},
        // The limit itself, and one past it, along each way of nesting.
        NestingCase{"dotted_key_at_limit", dotted(256) + " = 1\n", false},
        NestingCase{"dotted_key_past_limit", dotted(257) + " = 1\n", true},
        NestingCase{"header_at_limit", "[" + dotted(256) + "]\n", false},
        NestingCase{"header_plus_key_past_limit", "[" + dotted(200) + "]\n" + dotted(57) + " = 1\n", true},
        NestingCase{"inline_tables_past_limit", "x = " + repeat("{a = ", 256) + "1" + repeat("}", 256) + "\n", true},
        NestingCase{"arrays_past_limit", "x = " + repeat("[", 300) + repeat("]", 300) + "\n", true},
        NestingCase{"inline_keys_add_up",
                    "x = " + repeat("{" + dotted(20) + " = ", 13) + "1" + repeat("}", 13) + "\n", true},
        // What only looks deep: strings, comments, numbers, dates, sibling tables.
        NestingCase{"quoted_key_dots", "\"" + dotted(1000) + "\" = 1\n", false},
        NestingCase{"string_brackets", "x = \"" + repeat("[{", 1000) + "\"\n", false},
        NestingCase{"literal_string", "x = '" + repeat("[.", 1000) + "'\n", false},
        NestingCase{"multiline_string", "x = \"\"\"\n" + repeat("[a.b.c]\n", 1000) + "\"\"\"\ny = 1\n", false},
        NestingCase{"comment", "# " + dotted(1000) + "\nx = 1 # " + repeat("[", 1000) + "\n", false},
        NestingCase{"values", "x = 1.5\ny = 1979-05-27T07:32:00.999Z\nz = [1.5, 2.5, [3.5]]\n", false},
        NestingCase{"many_shallow_tables", many_shallow_tables(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every reader of a ledger file, given the text of a file that nests too deep.
struct ReaderCase {
  const char* name;
  std::function<Status(const std::string&)> read;
  std::string head;  // what comes before the deep part
};

class DeepFiles : public ::testing::TestWithParam<ReaderCase> {};

// Turns any reader that returns a Result into a Status-returning function; the value is dropped
// and an error passes through LUMO_CHECK.
template <class T>
std::function<Status(const std::string&)> reader(Result<T> (*read)(std::string_view)) {
  return [read](const std::string& text) -> Status {
    LUMO_CHECK(read(text));
    return {};
  };
}

TEST_P(DeepFiles, EveryReaderRefusesThemCleanly) {
  const ReaderCase& c = GetParam();
  // Only the two JSON readers have heads that start with a brace; every other reader gets TOML
  // tails.
  const bool json = c.head.starts_with('{');
  // The JSON tails are never closed, so a plain syntax error would fail them too; the message
  // check below requires the depth error to come first.
  const std::vector<std::string> deep =
      json ? std::vector<std::string>{repeat("[", 100000), repeat("{\"a\":", 100000)}
           : std::vector<std::string>{dotted(35000) + " = 1\n", "[" + dotted(100000) + "]\n"};
  for (const std::string& tail : deep) {
    const auto read = c.read(c.head + tail);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(json ? "JSON document nests deeper" : "TOML document nests deeper"),
              std::string::npos)
        << read.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, DeepFiles,
    ::testing::Values(ReaderCase{"log", reader(&Log::from_log_file), LOG_HEAD},
                      ReaderCase{"config", reader(&Config::from_toml), "timezone = \"UTC\"\n"},
                      ReaderCase{"plan", reader(&Plan::deserialize), "source = \"work\"\nvalid_from = \"2025-01-01\"\n"},
                      ReaderCase{"remote", reader(&Remote::from_toml), "id = \"work\"\nplugin = \"p\"\n"},
                      ReaderCase{"timesheet", reader(&Timesheet::deserialize), "{\"version\":\"1\",\"timeline\":"},
                      ReaderCase{"timesheet_meta", reader(&TimesheetMeta::deserialize), "{\"audience_id\":"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TomlNesting, TheLineOfTheDeepPartIsNamed) {
  const auto checked = check_toml_nesting("a = 1\n\n[b]\n" + dotted(300) + " = 2\n");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "TOML document nests deeper than 256 levels (line 4)");
}

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {repeat("[", 256) + repeat("]", 256), false},
      {repeat("[", 257) + repeat("]", 257), true},
      {repeat("{\"a\":", 300) + "1" + repeat("}", 300), true},
      {"{\"a\": \"" + repeat("[{", 1000) + "\", \"b\": \"\\\"[[[\"}", false},
      {repeat("[1],", 10000), false},
  };
  // The cases are 256 levels accepted and 257 refused; brackets inside strings are skipped,
  // escaped quotes included; and ten thousand sibling arrays stay one level deep.
  for (const auto& c : cases) {
    const auto checked = check_json_nesting(c.text);
    EXPECT_EQ(!checked, c.refused) << c.text.substr(0, 40);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "JSON document nests deeper than 256 levels (line 1)");
    }
  }
}

}  // namespace
