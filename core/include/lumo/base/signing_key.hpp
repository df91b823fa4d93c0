#pragma once
// Ed25519 signing keys (libsodium), and the key texts of identity files.
//
// A key is given by its 32-byte seed (RFC 8032's private key); the 32-byte public key is
// derived from it. The seed never appears in a message, and every copy of it that this
// code makes is wiped when it goes (sodium_memzero).

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "lumo/base/error.hpp"

namespace lumo {

inline constexpr std::size_t ED25519_SEED_BYTES = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Bytes that are wiped when they go: seeds and the texts that hold them.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::string_view view() const { return bytes_; }
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Keeps the first `size` bytes (the rest stays in the buffer until it is wiped).
  void truncate(std::size_t size) { bytes_.resize(std::min(size, bytes_.size())); }
  void wipe();

 private:
  std::string bytes_;
};

class SigningKey {
 public:
  // The key of a 32-byte seed; any other length fails with "Signing key must be exactly
  // 32 bytes".
  static Result<SigningKey> from_seed(std::string_view seed);
  // A new key from the operating system's random source.
  static Result<SigningKey> generate();

  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();

  std::string_view seed() const { return as_text(seed_); }
  std::string_view public_key() const { return as_text(public_key_); }
  // "ed25519:" and the lowercase hexadecimal SHA-256 of the public key (72 characters).
  std::string key_id() const;
  // The 64-byte Ed25519 signature of the message (plain Ed25519: no context, no hashing).
  std::string sign(std::string_view message) const;

 private:
  SigningKey() = default;
  template <std::size_t N>
  static std::string_view as_text(const std::array<unsigned char, N>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), N};
  }

  std::array<unsigned char, ED25519_SEED_BYTES> seed_{};
  std::array<unsigned char, ED25519_PUBLIC_KEY_BYTES> public_key_{};
};

// The key id of a 32-byte public key, as SigningKey::key_id gives it.
std::string key_id_of(std::string_view public_key);

// Whether `signature` (64 bytes) is the signature of `message` by `public_key` (32 bytes).
bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature);

// Base64 (standard alphabet, padded) of the bytes.
std::string to_base64(std::string_view bytes);
// Base64 read strictly: the standard alphabet, "=" padding required and canonical,
// nothing ignored (no white space, no line breaks), unused trailing bits zero. The
// refusal never quotes the text (it may be a key).
Result<SecretBytes> from_base64(std::string_view text);

}  // namespace lumo
