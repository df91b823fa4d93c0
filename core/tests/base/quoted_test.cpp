// The quoted form that messages give to paths and names from the ledger.

#include "base/quoted.hpp"

#include <gtest/gtest.h>

using namespace lumo;

namespace {

struct QuotedCase {
  std::string input;
  std::string expected;
};

class Quoted : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(Quoted, EscapesWhatCannotBeReadAsItStands) { EXPECT_EQ(quoted_text(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quoted,
    ::testing::Values(QuotedCase{"/ledger/remotes/work.toml", "\"/ledger/remotes/work.toml\""},
                      QuotedCase{"it's \"x\" \\ y", "\"it's \\\"x\\\" \\\\ y\""},
                      QuotedCase{std::string("a\0b\tc\rd\ne", 9), "\"a\\0b\\tc\\rd\\ne\""},
                      QuotedCase{"bell\x07 del\x7f", "\"bell\\u{7} del\\u{7f}\""},
                      // Letters of any script stay; a combining accent on its own is escaped.
                      QuotedCase{"Café Straße 東京", "\"Café Straße 東京\""},
                      QuotedCase{"e\xcc\x81", "\"e\\u{301}\""},
                      // Separators other than the blank, format characters, private use.
                      QuotedCase{"a\xc2\xa0" "b\xe2\x80\xa8" "c\xe2\x80\x8b" "d\xee\x80\x80", "\"a\\u{a0}b\\u{2028}c\\u{200b}d\\u{e000}\""},
                      // Bytes that are not UTF-8, one escape per byte; decoding resumes after them.
                      QuotedCase{"x\xff\xfey", "\"x\\xFF\\xFEy\""},
                      QuotedCase{"\xe6\x9d" "a", "\"\\xE6\\x9Da\""},
                      QuotedCase{"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""}));

TEST(QuotedPath, QuotesThePathsBytes) { EXPECT_EQ(quoted_path(Path("/l/r\xff.toml")), "\"/l/r\\xFF.toml\""); }

}  // namespace
