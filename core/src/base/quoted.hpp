#pragma once
// The quoted form of a text or path in messages, so that a name holding line breaks,
// invisible characters or bytes that are not UTF-8 still reads unambiguously.
//
// Enclosed in double quotes; a backslash before each backslash and double quote; NUL,
// tab, carriage return and line feed as \0, \t, \r and \n; characters that are not
// printable (controls, format characters, separators other than the blank, private-use
// and unassigned code points) and combining (grapheme-extending) characters as
// \u{...} in lower-case hexadecimal; each byte that is not part of valid UTF-8 as \x
// with two upper-case hexadecimal digits. A single quote stays as it is.

#include <string>
#include <string_view>

#include "lumo/base/path.hpp"

namespace lumo {

std::string quoted_text(std::string_view bytes);
std::string quoted_path(const Path& path);

}  // namespace lumo
