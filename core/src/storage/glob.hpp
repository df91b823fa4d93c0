#pragma once
// Shell-style wildcards for one file name, shared by the storages' listings.
//
// `*` matches any run of characters (a leading dot included), `?` exactly one
// character, `[abc]` / `[a-z]` one character of the class and `[!...]` one character
// outside it; a `]` right after the opening `[` (or `[!`) belongs to the class. Every
// other character, `\` included, stands for itself. Matching is case-sensitive and
// works on Unicode characters of UTF-8 text; a name that is not valid UTF-8 never
// matches. A pattern names entries of one directory, so it may not hold `/`.

#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/error.hpp"

namespace lumo {

class GlobPattern {
 public:
  // Fails on a pattern that is not valid UTF-8, holds `/` or NUL, or leaves a `[`
  // unclosed; the message says which.
  static Result<GlobPattern> parse(std::string_view pattern);

  // Whether the whole name matches the whole pattern.
  bool matches(std::string_view name) const;

 private:
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Class };
    explicit Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
    Kind kind;
    char32_t ch;                // Literal
    bool negated = false;       // Class
    std::vector<Range> ranges;  // Class
    bool accepts(char32_t c) const;
  };

  std::vector<Token> tokens_;
};

}  // namespace lumo
