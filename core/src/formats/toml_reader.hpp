#pragma once
// The bounded reader of TOML documents, which every ledger file of TOML goes through.

#include <string_view>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"

namespace lumo {

// Parses a whole TOML document, after refusing one that nests deeper than
// MAX_DOCUMENT_NESTING levels (see formats/nesting_check.hpp). A syntax error gives the
// reader's description with its position, as in "Error while parsing key: expected '='
// (line 3, column 7)".
Result<toml::table> parse_toml(std::string_view text);

}  // namespace lumo
