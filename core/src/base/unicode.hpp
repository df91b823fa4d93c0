#pragma once
// Unicode text: trimming, case mapping and UTF-8 checks, over the Unicode data of the
// installed ICU.

#include <string>
#include <string_view>

namespace lumo {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view text);

// ASCII lowercase; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Full Unicode lowercasing of UTF-8 text (one letter may become several, as "İ" does),
// without a language's special rules. Invalid sequences come back as U+FFFD.
std::string unicode_lower(std::string_view text);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace lumo
