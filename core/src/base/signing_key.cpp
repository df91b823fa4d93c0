/*
 * Wraps libsodium's Ed25519 signatures. A SigningKey stores only the 32-byte seed and its public
 * key. The expanded secret key is rebuilt for each signature, and the expanded keys and seeds made
 * along the way are zeroed. SecretBytes zeroes its whole buffer whenever it is wiped or
 * overwritten by a move. Free functions derive key ids, verify signatures and convert standard
 * padded Base64. from_seed, generate, verify_ed25519 and from_base64 make sure the library is
 * initialised first.
 */
#include "lumo/base/signing_key.hpp"

#include <sodium.h>

#include <cstring>

#include "base/hashes.hpp"

namespace lumo {

namespace {

// libsodium chooses its implementations once; every entry point here calls this first.
bool sodium_ready() {
  // The function-local static is initialised once, thread-safely by the language rules.
  // sodium_init returns 1 when it was already initialised, which also counts as ready; only a
  // negative result is failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this guard, a self-move would wipe the very content it is meant to keep.
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    // Wiping the source zeroes whatever buffer it still holds and leaves it empty.
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() {
  // The whole buffer, not just the size in use: an earlier, longer content may linger.
  bytes_.resize(bytes_.capacity());
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Result<SigningKey> SigningKey::from_seed(std::string_view seed) {
  // The length is checked before initialisation, so a wrong-sized seed is refused even when the
  // library is unusable.
  if (seed.size() != ED25519_SEED_BYTES) return fail("Signing key must be exactly 32 bytes");
  if (!sodium_ready()) return fail("The cryptography library could not be initialised");
  SigningKey key;
  std::memcpy(key.seed_.data(), seed.data(), ED25519_SEED_BYTES);
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
  // Derives the public key and the 64-byte expanded secret from the seed. Only the public key is
  // kept, and the expanded secret is zeroed at once.
  crypto_sign_seed_keypair(key.public_key_.data(), expanded.data(), key.seed_.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

Result<SigningKey> SigningKey::generate() {
  if (!sodium_ready()) return fail("The cryptography library could not be initialised");
  std::array<unsigned char, ED25519_SEED_BYTES> seed{};
  randombytes_buf(seed.data(), seed.size());
  // from_seed does the length check and derivation. The local seed is zeroed whether or not it
  // succeeded.
  auto key = from_seed(as_text(seed));
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey::SigningKey(const SigningKey& other) : seed_(other.seed_), public_key_(other.public_key_) {}

SigningKey& SigningKey::operator=(const SigningKey& other) {
  seed_ = other.seed_;
  public_key_ = other.public_key_;
  return *this;
}

// Zeroes the seed on destruction; the public key is left as it is.
SigningKey::~SigningKey() { sodium_memzero(seed_.data(), seed_.size()); }

std::string SigningKey::key_id() const { return key_id_of(public_key()); }

std::string SigningKey::sign(std::string_view message) const {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
  // The object holds only the seed, so each signature first expands it again; the derived public
  // key here is discarded.
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed_.data());
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // A detached 64-byte signature; nullptr skips reporting its length.
  crypto_sign_detached(signature.data(), nullptr, bytes_of(message), message.size(), expanded.data());
  sodium_memzero(expanded.data(), expanded.size());
  return std::string(as_text(signature));
}

// "ed25519:" followed by the 64 hex digits of the SHA-256 of the raw public key bytes.
std::string key_id_of(std::string_view public_key) { return "ed25519:" + sha256_hex(public_key); }

bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes give false instead of an error, just as a bad signature does.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(), bytes_of(public_key)) ==
         0;
}

std::string to_base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL; 32 bytes give 44 characters plus 1, and the NUL
  // is cut off below.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

Result<SecretBytes> from_base64(std::string_view text) {
  if (!sodium_ready()) return fail("The cryptography library could not be initialised");
  // Room for whatever the text decodes to, so a wrong length is told by its size.
  SecretBytes decoded(std::string(text.size() / 4 * 3 + 3, '\0'));
  std::size_t length = 0;
  const char* end = nullptr;
  // The buffer holds text.size() / 4 * 3 + 3 bytes: 44 characters give room for 36.
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(),
                                   text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // Decoding that stops early leaves end short of the text's end, and such trailing characters are
  // refused like a decoding error.
  if (rc != 0 || end != text.data() + text.size()) {
    return fail("Invalid Base64 text: the standard alphabet with \"=\" padding is expected");
  }
  // Keeps only the decoded bytes: 44 characters ending in one "=" give 32.
  decoded.truncate(length);
  return decoded;
}

}  // namespace lumo
