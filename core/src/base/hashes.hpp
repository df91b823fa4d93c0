#pragma once
// SHA-256 digests and their hexadecimal form.

#include <string>
#include <string_view>

namespace lumo {

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lowercase hexadecimal digits of the bytes.
std::string to_hex(std::string_view bytes);

}  // namespace lumo
