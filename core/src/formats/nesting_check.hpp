#pragma once
// A look at a document's nesting before a library reads it.
//
// The TOML and JSON readers build a document by recursing once per level of nesting: a
// key of 35,000 dotted parts in a 70 KB file runs a TOML reader out of stack and kills
// the process. Ledger files come from editors, sync tools and plugins fed by outside
// services, so every reader first runs one of these checks. They look only at the
// structure (brackets, braces, dotted keys) and skip strings and comments; whether the
// text is valid is left to the library that reads it after them.

#include <cstddef>
#include <string_view>

#include "lumo/base/error.hpp"

namespace lumo {

// Far above any real ledger file (a log nests three levels deep) and no deeper than the
// TOML reader's own limit for inline arrays and tables.
inline constexpr std::size_t MAX_DOCUMENT_NESTING = 256;

// Refuses a TOML text whose tables nest deeper than `limit` levels, counting table
// headers, dotted keys, inline tables and arrays together:
// "TOML document nests deeper than {limit} levels (line {n})".
Status check_toml_nesting(std::string_view text, std::size_t limit = MAX_DOCUMENT_NESTING);

// Refuses a JSON text whose arrays and objects nest deeper than `limit` levels:
// "JSON document nests deeper than {limit} levels (line {n})". Every JSON reader of a
// ledger file calls it before handing the text to the JSON library.
Status check_json_nesting(std::string_view text, std::size_t limit = MAX_DOCUMENT_NESTING);

}  // namespace lumo
