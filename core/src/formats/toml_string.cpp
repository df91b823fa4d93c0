#include "formats/toml_string.hpp"

#include <array>

namespace lumo {

void append_toml_basic_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Runs of bytes that stand for themselves are copied whole; only the few that need an
  // escape are looked at one by one.
  static constexpr auto escaped = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = c != '\t';
    // Tab, and every byte from 0x80 up, stays unflagged, so multi-byte UTF-8 sequences are copied
    // as they are.
    table['"'] = table['\\'] = table[0x7F] = true;
    return table;
  }();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!escaped[c]) continue;
    // Flushes the run of plain bytes since the last escape; plain then points just past the byte
    // being escaped.
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char digits[] = "0123456789ABCDEF";
        const char code[] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
        out.append(code, sizeof code);
      }
    }
  }
  // The last run after the final escape, or the whole text when no byte needed one.
  out.append(text.substr(plain));
  out.push_back('"');
}

std::string toml_basic_string(std::string_view text) {
  std::string out;
  append_toml_basic_string(out, text);
  return out;
}

}  // namespace lumo
