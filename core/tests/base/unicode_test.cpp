#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace lumo;

namespace {

// ASCII texts take a shortcut past the Unicode tables; both roads must agree.
struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) { EXPECT_EQ(trim(GetParam().text), GetParam().trimmed); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(TrimCase{"AsciiSpaces", " \t\n\v\f\rx y\r\n ", "x y"},
                      // File and group separators are not white space, though some readers say so.
                      TrimCase{"SeparatorsStay", "\x1c\x1dx\x1e\x1f", "\x1c\x1dx\x1e\x1f"},
                      TrimCase{"ControlsStay", std::string("\0x\x7f", 3), std::string("\0x\x7f", 3)},
                      TrimCase{"OnlySpace", " \t ", ""}, TrimCase{"Empty", "", ""},
                      TrimCase{"UnicodeSpaces", "\u00a0\u2003 x\u3000\u0085", "x"},
                      TrimCase{"AsciiSpaceBesideUnicodeText", " caf\u00e9 ", "caf\u00e9"},
                      TrimCase{"BrokenUtf8IsNotSpace", " \xff x \xff ", "\xff x \xff"}),
    [](const auto& info) { return info.param.name; });

TEST(UnicodeLower, AsciiAndOtherTextsAlike) {
  EXPECT_EQ(unicode_lower("Weekly SYNC 42 [x]"), "weekly sync 42 [x]");
  EXPECT_EQ(unicode_lower("\u00c4RGER \u0130"), "\u00e4rger i\u0307");
  EXPECT_EQ(unicode_lower(""), "");
}

// The check passes ASCII eight bytes at a time: a bad byte must be found wherever it
// stands against those steps, and a sequence split across them must still be whole.
TEST(IsValidUtf8, FindsABadByteAtEveryPosition) {
  for (std::size_t at = 0; at < 20; ++at) {
    std::string text(20, 'a');
    EXPECT_TRUE(is_valid_utf8(text));
    text[at] = '\x80';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    text[at] = 'a';
    if (at + 2 <= text.size()) {
      text.replace(at, 2, "\xc3\xa4");
      EXPECT_TRUE(is_valid_utf8(text)) << at;
      text.replace(at, 2, "\xc3(");
      EXPECT_FALSE(is_valid_utf8(text)) << at;
    }
  }
  EXPECT_FALSE(is_valid_utf8("abcdefg\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("abcdefgh\xc0\xaf"));     // an overlong form
  EXPECT_FALSE(is_valid_utf8("abcdefgh\xe2\x82"));     // cut short at the end
}

}  // namespace
