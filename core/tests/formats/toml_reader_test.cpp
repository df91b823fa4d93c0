// The TOML reader every ledger file goes through, on the characters the library's own
// white-space test once judged by reaching a branch it marks unreachable (our patch of
// its headers, third_party/patches/, mends that): to the parser they are ordinary
// characters, and its real white space stays white space.

#include "formats/toml_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <fmt/format.h>

using namespace lumo;

namespace {

// UTF-8 of a code point of the Basic Multilingual Plane.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// Latin, Greek, Cyrillic...; Glagolitic to the ideographic description characters; CJK
// punctuation and hiragana; Hebrew and Arabic presentation forms to the small forms.
constexpr std::pair<char32_t, char32_t> MISJUDGED_RANGES[] = {
    {0x00A1, 0x0499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};

TEST(ParseToml, CharactersOnceMisjudgedAsWhiteSpaceAreOrdinaryCharacters) {
  for (const auto& [first, last] : MISJUDGED_RANGES) {
    for (char32_t c = first; c <= last; ++c) {
      const std::string ch = utf8(c);
      SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c)));

      // Outside quotes: a syntax error at the character, as for any other stray one.
      auto bare = parse_toml(ch + " = 1\n");
      ASSERT_FALSE(bare);
      EXPECT_EQ(bare.error().message(),
                fmt::format("Error while parsing root table: expected keys, tables, whitespace or comments, "
                            "saw '{}' (line 1, column 1)", ch));
      auto trailing = parse_toml("a = 1 " + ch + "\n");
      ASSERT_FALSE(trailing);
      EXPECT_EQ(trailing.error().message(),
                fmt::format("Error while parsing key-value pair: expected a comment or whitespace, "
                            "saw '{}' (line 1, column 7)", ch));

      // After a line-ending backslash in a multi-line string, where the reader steps over
      // white space: the character ends the step and is kept.
      auto continued = parse_toml("t = \"\"\"a\\\n  " + ch + "b\"\"\"\n");
      ASSERT_TRUE(continued) << continued.error().message();
      EXPECT_EQ(continued->at("t").value<std::string>(), "a" + ch + "b");
    }
  }
}

TEST(ParseToml, NonAsciiWhiteSpaceIsStillWhiteSpace) {
  // Every non-ASCII horizontal blank the library knows, on both sides of the ranges above.
  const char32_t blanks[] = {0x00A0, 0x1680, 0x180E, 0x2000, 0x2005, 0x200B, 0x202F,
                             0x205F, 0x2060, 0x3000, 0xFEFF};
  for (const char32_t c : blanks) {
    const std::string ch = utf8(c);
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<unsigned>(c)));
    // Stepped over after a line-ending backslash...
    auto continued = parse_toml("t = \"\"\"a\\\n  " + ch + "b\"\"\"\n");
    ASSERT_TRUE(continued) << continued.error().message();
    EXPECT_EQ(continued->at("t").value<std::string>(), "ab");
    // ...and refused as indentation, where TOML allows only spaces and tabs.
    auto indented = parse_toml("a = 1\n" + ch + "b = 2\n");
    ASSERT_FALSE(indented);
    EXPECT_EQ(indented.error().message(),
              fmt::format("Error while parsing root table: expected space or tab, saw '\\u{:04X}' (line 2, column 1)",
                          static_cast<unsigned>(c)));
  }
}

}  // namespace
