#pragma once
// The keeper of the ledger's signing identities: one pair of key files per name in the
// identity directory ("keys"), reached only through the storage.
//
//   id_{name}       Base64 of the 32-byte Ed25519 seed (44 characters, no line break),
//                   written privately (0600 from its first byte on the file system)
//   id_{name}.pub   Base64 of the public key, for readers outside the ledger
//
// The private key file alone makes an identity; the public key is always derived again
// from the seed. Nothing is cached: every operation reads the key files afresh, and one
// malformed key file fails every listing and lookup. An identity name becomes part of a
// file name, so it must be one path component: empty, ".", "..", and names holding "/",
// "\" or NUL are refused before any path is built. So is a name ending in ".pub", whose
// private key file would be the public key file of another identity.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/base/error.hpp"
#include "lumo/base/signing_key.hpp"
#include "lumo/storage/storage.hpp"

namespace lumo {

class IdentityManager {
 public:
  explicit IdentityManager(StorageHandle storage) : storage_(std::move(storage)) {}
  const StorageHandle& storage() const { return storage_; }

  // Refuses a name that cannot safely become part of a file name; the message names it.
  static Status check_identity_name(std::string_view name);

  // identity directory / "id_{name}" and the same with ".pub" added.
  Result<Path> get_key_path(std::string_view name) const;
  Result<Path> get_pub_path(std::string_view name) const;

  // Whether the private key file exists.
  Result<bool> identity_exists(std::string_view name) const;

  // A new key from the random source, written to both key files under the ledger lock
  // (held across the existence test and both writes). "Identity '{}' already exists"
  // unless `overwrite`; "Failed to create identity directory", "Failed to write private
  // key for identity '{}'", "Failed to write public key for identity '{}'".
  Result<SigningKey> create_identity(std::string_view name, bool overwrite) const;

  // Every identity (file names "id_*" without the ".pub" extension), read and decoded.
  // "Failed to list identity files", "Invalid filename in identity directory: {}",
  // "Failed to read identity file '{}'", "Failed to decode base64 key for identity '{}'",
  // "Invalid key length for identity '{}': expected 32 bytes, got {}".
  Result<std::map<std::string, SigningKey>> list_identities() const;

  // The identity of that name from a full listing (so any bad key file fails it), or none.
  Result<std::optional<SigningKey>> get_identity(std::string_view name) const;

  // Removes both key files. "Identity '{}' does not exist", "Failed to delete private key
  // for identity '{}'", "Failed to delete public key for identity '{}'".
  Status delete_identity(std::string_view name) const;

 private:
  StorageHandle storage_;
};

}  // namespace lumo
