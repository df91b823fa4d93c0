#pragma once
// Small text helpers shared by the records and their file forms.

#include <cstdint>
#include <string>
#include <string_view>

#include "lumo/error.hpp"

namespace lumo {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// ASCII lowercase; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Full Unicode lowercasing of UTF-8 text (one letter may become several, as "İ" does),
// without a language's special rules. Invalid sequences come back as U+FFFD.
std::string unicode_lower(std::string_view text);

// Reads an unsigned 32-bit decimal number (an optional leading "+" is allowed).
// Messages: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<uint32_t> parse_u32(std::string_view text);

// The text as a TOML basic string, quotes included: quotation mark, backslash and every
// control character other than tab are escaped.
std::string toml_basic_string(std::string_view text);
// The same, appended to `out`.
void append_toml_basic_string(std::string& out, std::string_view text);

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lowercase hexadecimal digits of the bytes.
std::string to_hex(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Whether a name can be one path component of its own and nothing else: not empty, not
// "." or "..", and free of "/", "\\" and NUL. Names that come from a file, a plugin or a
// caller pass this test before they are joined to a ledger directory.
bool is_path_component(std::string_view name);

// A name as shown inside a refusal of it: as UTF-8 text (invalid sequences as U+FFFD),
// with NUL written \0 and every other control character \xNN, so the message shows what
// the name really held.
std::string visible_controls(std::string_view name);

}  // namespace lumo
