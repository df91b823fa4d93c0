/*
 * Compiles a wildcard pattern once into tokens and matches whole file names against them. parse
 * decodes the pattern to code points and turns each run of stars, each `?`, each literal and each
 * bracket class into one token. matches decodes the name the same way and walks both, keeping one
 * star to fall back to. Both check for valid UTF-8 first, because decode trusts its input.
 */
#include "storage/glob.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace lumo {

namespace {

// Decodes text already known to be valid UTF-8.
std::u32string decode(std::string_view text) {
  std::u32string out;
  // Byte count is an upper bound, since every code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length. For 0xC3 0xA9, len is 2 and cp = (0x03 << 6) | 0x29 = 0xE9.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

bool GlobPattern::Token::accepts(char32_t c) const {
  switch (kind) {
    case Literal:
      return c == ch;
    case AnyOne:
    case AnyRun:
      return true;
    case Class:
      break;
  }
  bool in = false;
  for (const Range& r : ranges) {
    if (c >= r.lo && c <= r.hi) {
      in = true;
      break;
    }
  }
  // A negated class flips the result: "[!a-c]" rejects 'b', since in and negated are both true.
  return in != negated;
}

Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  if (!is_valid_utf8(pattern)) return fail("pattern is not valid UTF-8");
  const std::u32string p = decode(pattern);
  GlobPattern out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'/') return fail(fmt::format("pattern `{}` holds a path separator at position {}", pattern, i));
    if (c == 0) return fail(fmt::format("pattern holds a NUL character at position {}", i));
    if (c == U'*') {
      // A run of stars means the same as one star.
      if (out.tokens_.empty() || out.tokens_.back().kind != Token::AnyRun) out.tokens_.emplace_back(Token::AnyRun);
      continue;
    }
    if (c == U'?') {
      out.tokens_.emplace_back(Token::AnyOne);
      continue;
    }
    if (c != U'[') {
      out.tokens_.emplace_back(Token::Literal, c);
      continue;
    }
    // A character class: `[`, an optional `!`, then members up to the first `]` that is
    // not the first member.
    const std::size_t open = i;
    Token t(Token::Class);
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == U'!') {
      t.negated = true;
      ++j;
    }
    const std::size_t first = j;
    bool closed = false;
    while (j < p.size()) {
      // A `]` in first place is a member, so "[]a]" holds ']' and 'a'.
      if (p[j] == U']' && j != first) {
        closed = true;
        break;
      }
      if (p[j] == U'/') {
        return fail(fmt::format("pattern `{}` holds a path separator at position {}", pattern, j));
      }
      if (p[j] == 0) return fail(fmt::format("pattern holds a NUL character at position {}", j));
      // A `-` makes a range only between two members and never before the closing `]`: "[a-]"
      // holds 'a' and '-'. A reversed range such as "[z-a]" accepts nothing.
      if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
        t.ranges.push_back({p[j], p[j + 2]});
        j += 3;
      } else {
        t.ranges.push_back({p[j], p[j]});
        j += 1;
      }
    }
    if (!closed) return fail(fmt::format("unclosed character class `[` at position {} in `{}`", open, pattern));
    out.tokens_.push_back(std::move(t));
    // j rests on the closing `]`, and the loop's ++i steps past it.
    i = j;
  }
  return out;
}

bool GlobPattern::matches(std::string_view name) const {
  if (!is_valid_utf8(name)) return false;
  const std::u32string s = decode(name);
  // Every token but a star takes exactly one character, so keeping only the latest star
  // to fall back to is enough; the walk is linear in practice and never exponential.
  std::size_t ti = 0, si = 0;
  // npos means no star has been seen yet, so a mismatch fails at once.
  std::size_t star_t = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::AnyRun) {
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && tokens_[ti].accepts(s[si])) {
      ++ti;
      ++si;
    } else if (star_t != std::string::npos) {
      // Backtracking lets the latest star take one more character. For "*.toml" against "a.toml",
      // the star first takes nothing, fails on 'a', then takes "a".
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::AnyRun) ++ti;
  return ti == tokens_.size();
}

}  // namespace lumo
