/*
 * Hashes bytes with libsodium's SHA-256 and writes any bytes as lowercase hexadecimal, two digits
 * per byte with the high nibble first.
 */
#include "base/hashes.hpp"

#include <sodium.h>

#include <array>

namespace lumo {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Byte 0xA7 gives 'a' (high nibble 10) and then '7'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The digest is 32 bytes, so the result is always 64 characters.
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace lumo
