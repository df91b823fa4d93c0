/*
 * Checks whether a name can stand as one path component, and renders a name for messages with its
 * control bytes escaped.
 */
#include "base/names.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace lumo {

bool is_path_component(std::string_view name) {
  // The explicit length 3 keeps the NUL inside the searched set; a plain literal would end before
  // it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string visible_controls(std::string_view name) {
  std::string out;
  // Converting first turns invalid bytes into U+FFFD, whose bytes are all 0x80 or above, so they
  // pass through unescaped along with other non-ASCII bytes.
  for (char c : utf8_lossy(name)) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\0";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace lumo
