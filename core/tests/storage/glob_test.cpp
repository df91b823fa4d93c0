/*
 * Tests GlobPattern parsing and whole-name matching. A parameterised suite runs each pattern and
 * name pair through parse and then matches. Two plain tests check that names which are not UTF-8
 * never match and that malformed patterns are refused with exact messages. Every parameterised
 * case must parse, and a failed parse prints its error message.
 */
#include "storage/glob.hpp"

#include <gtest/gtest.h>

using namespace lumo;

namespace {

// One table row: a pattern, a name, and whether the whole name is expected to match the whole
// pattern.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

class GlobMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GlobMatch, WholeNameAgainstWholePattern) {
  const auto& c = GetParam();
  auto glob = GlobPattern::parse(c.pattern);
  // The assertion ends the case when parsing fails, so the dereference below only runs on a parsed
  // pattern.
  ASSERT_TRUE(glob) << glob.error().message();
  EXPECT_EQ(glob->matches(c.name), c.matches) << "pattern " << c.pattern << " name " << c.name;
}

// The star cases include "*a*a*a*a*a*b" against 32 `a` characters, which must come out false
// because no `b` is present. The class cases show that a `]` right after `[` or `[!` is taken as a
// member.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    ::testing::Values(
        // stars: any run, the empty one included; a leading dot needs no literal dot
        MatchCase{"*.toml", "2025-03-07.toml", true}, MatchCase{"*.toml", ".toml", true},
        MatchCase{"*.toml", ".hidden.toml", true}, MatchCase{"*.toml", "a.toml.tmp", false},
        MatchCase{"*.toml", "a.TOML", false}, MatchCase{"*", "", true}, MatchCase{"*", ".hidden", true},
        MatchCase{"id_*", "id_work.pub", true}, MatchCase{"id_*", "xid_work", false},
        MatchCase{"a*b*c", "aXXbYYbZc", true}, MatchCase{"a*b*c", "aXXbYYbZ", false},
        MatchCase{"**x", "abx", true}, MatchCase{"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // question mark: exactly one character, a multi-byte one included
        MatchCase{"?.toml", "a.toml", true}, MatchCase{"?.toml", "ab.toml", false},
        MatchCase{"?.toml", ".toml", false}, MatchCase{"caf?", "café", true},
        // classes, ranges and negation
        MatchCase{"[ab].toml", "b.toml", true}, MatchCase{"[ab].toml", "c.toml", false},
        MatchCase{"[a-c]x", "bx", true}, MatchCase{"[a-c]x", "dx", false}, MatchCase{"[!a-c]x", "dx", true},
        MatchCase{"[!a-c]x", "ax", false}, MatchCase{"[]]", "]", true}, MatchCase{"[!]]", "]", false},
        MatchCase{"[!]]", "a", true}, MatchCase{"[a-]", "-", true}, MatchCase{"[*]", "*", true},
        MatchCase{"[*]", "a", false}, MatchCase{"[é]", "é", true},
        // everything else is literal, a backslash included; matching is case-sensitive
        MatchCase{"config.toml", "config.toml", true}, MatchCase{"config.toml", "Config.toml", false},
        MatchCase{"a\\*", "a\\b", true}, MatchCase{"", "", true}, MatchCase{"", "a", false}));

// Only a trailing 0xff byte separates the two names, and the same `*` pattern accepts the valid
// one.
TEST(Glob, NamesThatAreNotUtf8NeverMatch) {
  auto glob = GlobPattern::parse("*");
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob->matches("bad\xff"));
  EXPECT_TRUE(glob->matches("good"));
}

TEST(Glob, MalformedPatternsAreRefused) {
  // Positions are 0-based byte offsets, so `a[` reports 1. `[]` and `[!]` count as unclosed
  // because their `]` is read as a member. A slash is refused even inside a class.
  const std::pair<const char*, const char*> cases[] = {
      {"[abc", "unclosed character class `[` at position 0 in `[abc`"},
      {"a[", "unclosed character class `[` at position 1 in `a[`"},
      {"[]", "unclosed character class `[` at position 0 in `[]`"},
      {"[!]", "unclosed character class `[` at position 0 in `[!]`"},
      {"logs/*.toml", "pattern `logs/*.toml` holds a path separator at position 4"},
      {"/etc/*", "pattern `/etc/*` holds a path separator at position 0"},
      {"[a/b]", "pattern `[a/b]` holds a path separator at position 2"},
      {"\xff*", "pattern is not valid UTF-8"},
  };
  for (const auto& [pattern, message] : cases) {
    auto glob = GlobPattern::parse(pattern);
    ASSERT_FALSE(glob) << pattern;
    EXPECT_EQ(glob.error().message(), message);
  }
  // The view is built with an explicit length of 3 so the embedded NUL is kept. Only the refusal
  // is checked, not its message.
  EXPECT_FALSE(GlobPattern::parse(std::string_view("a\0b", 3)));
}

}  // namespace
