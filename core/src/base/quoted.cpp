/*
 * Builds the quoted message form of a text by walking it one UTF-8 code point at a time with ICU's
 * U8_NEXT. Each well-formed code point is escaped or copied as its original bytes, and each
 * ill-formed sequence is written as \xNN per byte. A path is quoted through its native bytes.
 */
#include "base/quoted.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace lumo {

namespace {

bool is_printable(UChar32 c) {
  // The blank is a space separator but is kept as printable; every other space separator is
  // escaped.
  if (c == U' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_char(std::string& out, UChar32 c, std::string_view bytes) {
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
  }
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    // The code point's own bytes are copied, not re-encoded.
    out += bytes;
  }
}

}  // namespace

std::string quoted_text(std::string_view bytes) {
  std::string out = "\"";
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence and sets c negative when the bytes are ill-formed, leaving
    // start..i as the bytes to escape.
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      // The whole ill-formed sequence, byte by byte.
      for (int32_t j = start; j < i; ++j) out += fmt::format("\\x{:02X}", data[j]);
    } else {
      append_char(out, c, bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string quoted_path(const Path& path) { return quoted_text(path.native()); }

}  // namespace lumo
