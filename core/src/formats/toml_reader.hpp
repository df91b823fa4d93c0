#pragma once
// Reading TOML documents into Results.

#include <string_view>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"

namespace lumo {

// Parses a whole TOML document, after refusing one that nests deeper than
// MAX_DOCUMENT_NESTING levels (see nesting_check.hpp). A syntax error gives the reader's description with its
// position, as in "Error while parsing key: expected '=' (line 3, column 7)".
Result<toml::table> parse_toml(std::string_view text);

}  // namespace lumo
