#include "formats/nesting_check.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumo {

namespace {

std::unexpected<Error> too_deep(std::string_view kind, std::size_t limit, std::size_t line) {
  return fail(fmt::format("{} document nests deeper than {} levels (line {})", kind, limit, line));
}

// The bytes at which a table says yes.
constexpr std::array<bool, 256> byte_table(std::string_view bytes) {
  std::array<bool, 256> table{};
  for (const char c : bytes) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// The bytes that may end a run inside a basic ("...") and a literal ('...') string.
constexpr auto basic_string_stops = byte_table("\"\\\n");
constexpr auto literal_string_stops = byte_table("'\n");

// Walks a text, stepping over strings and comments as the TOML and JSON grammars
// define them, and counting lines.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  std::size_t line() const { return line_; }
  void advance() {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // At a quote: steps over the whole string. A TOML string ends at its line break unless
  // it is a multi-line one; an unterminated string runs to the end, as it does for the
  // reader.
  void skip_string(bool toml) {
    const char quote = peek();
    if (toml && (starts_with("\"\"\"") || starts_with("'''"))) {
      const std::string_view delimiter = quote == '"' ? "\"\"\"" : "'''";
      pos_ += 3;
      while (!done() && !starts_with(delimiter)) {
        if (quote == '"' && peek() == '\\' && pos_ + 1 < text_.size()) advance();
        advance();
      }
      pos_ = std::min(text_.size(), pos_ + 3);
      // Up to two more quotes right before the delimiter belong to the string.
      for (int i = 0; i < 2 && peek() == quote; ++i) ++pos_;
      return;
    }
    ++pos_;
    // Only the closing quote, a line break and (in a basic string) a backslash matter:
    // the bytes between them are passed over by a table look-up each.
    const auto& stops = quote == '"' ? basic_string_stops : literal_string_stops;
    for (;;) {
      while (pos_ < text_.size() && !stops[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (done()) return;
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return;
      }
      if (c == '\n') {
        if (toml) return;
        advance();
        continue;
      }
      // A backslash escapes the next byte.
      if (pos_ + 1 < text_.size()) {
        if (text_[pos_ + 1] == '\n' && toml) return;
        advance();
      }
      advance();
    }
  }

  void skip_comment() { pos_ = std::min(text_.find('\n', pos_), text_.size()); }

  // Steps over blanks other than line breaks (the padding before and after "=").
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r')) ++pos_;
  }

  // Steps over bytes that change nothing for a TOML nesting count (key and value
  // characters, blanks) up to the next one that may: a line break or one of # " ' . = [ ] { } ,
  void skip_plain_toml() {
    static constexpr auto significant = byte_table("\n#\"'.=[]{},");
    while (pos_ < text_.size() && !significant[static_cast<unsigned char>(text_[pos_])]) ++pos_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

Status check_toml_nesting(std::string_view text, std::size_t limit) {
  Scanner s(text);
  std::size_t section = 0;          // levels of the table that the last header opened
  std::vector<std::size_t> frames;  // levels of the open inline tables and arrays
  std::size_t dots = 0;             // dots of the key being read
  std::size_t pending = 0;          // levels of the entry whose value follows '=' (0: none)
  bool line_start = true;
  auto base = [&] { return frames.empty() ? section : frames.back(); };

  while (!s.done()) {
    const char c = s.peek();
    if (c == '\n') {
      s.advance();
      dots = 0;
      pending = 0;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      s.skip_blanks();
      continue;
    }
    const bool at_line_start = std::exchange(line_start, false);
    switch (c) {
      case '#': s.skip_comment(); break;
      case '"':
      case '\'': s.skip_string(true); break;
      case '.': ++dots; s.advance(); break;
      case '=': {
        const std::size_t level = base() + dots + 1;
        if (level > limit) return too_deep("TOML", limit, s.line());
        pending = level;
        dots = 0;
        s.advance();
        break;
      }
      case '[':
        if (frames.empty() && at_line_start) {
          // A table header: "[a.b.c]" or "[[a.b.c]]", one level per part.
          std::size_t parts = 1;
          s.advance();
          while (!s.done() && s.peek() != ']' && s.peek() != '\n') {
            if (s.peek() == '"' || s.peek() == '\'') {
              s.skip_string(true);
            } else {
              if (s.peek() == '.') ++parts;
              s.advance();
            }
          }
          while (!s.done() && s.peek() == ']') s.advance();
          if (parts > limit) return too_deep("TOML", limit, s.line());
          section = parts;
          dots = 0;
          pending = 0;
          break;
        }
        [[fallthrough]];
      case '{': {
        const std::size_t level = pending ? pending : base() + 1;
        if (level > limit) return too_deep("TOML", limit, s.line());
        frames.push_back(level);
        pending = 0;
        dots = 0;
        s.advance();
        break;
      }
      case ']':
      case '}':
        if (!frames.empty()) frames.pop_back();
        pending = 0;
        dots = 0;
        s.advance();
        break;
      case ',':
        pending = 0;
        dots = 0;
        s.advance();
        break;
      default:
        // The rest of a key or a value: line_start is already false, so any blank in it
        // changes nothing either.
        s.advance();
        s.skip_plain_toml();
        break;
    }
  }
  return {};
}

Status check_json_nesting(std::string_view text, std::size_t limit) {
  Scanner s(text);
  std::size_t depth = 0;
  while (!s.done()) {
    switch (s.peek()) {
      case '"': s.skip_string(false); break;
      case '[':
      case '{':
        if (++depth > limit) return too_deep("JSON", limit, s.line());
        s.advance();
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        s.advance();
        break;
      default: s.advance(); break;
    }
  }
  return {};
}

}  // namespace lumo
