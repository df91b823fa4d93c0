/*
 * Manages signing identities kept as key files in the storage's identity directory: the base64
 * seed in id_<name> and the base64 public key in id_<name>.pub. Every name passes
 * check_identity_name before a path is built from it. That keeps a name from leaving the directory
 * or landing on another identity's public key file. create_identity and delete_identity test for
 * an existing key and change files under a single hold of the storage lock. list_identities
 * decodes every private key file, and get_identity finds a name in that full listing.
 */
#include "lumo/managers/identity_manager.hpp"

#include <fmt/format.h>

#include "base/names.hpp"
#include "base/quoted.hpp"
#include "base/unicode.hpp"

namespace lumo {

namespace {

constexpr std::string_view PRIVATE_PREFIX = "id_";
constexpr std::string_view PUBLIC_SUFFIX = ".pub";

// Whether a name ends in ".pub" in any case of its letters: on a storage that folds case
// (the usual one on a Mac), id_x.PUB is the file id_x.pub. No other character folds to
// "p", "u" or "b", so the ASCII letters are all there is to compare.
bool ends_in_public_suffix(std::string_view name) {
  // The size test comes first so the substr never starts before the name. "id_a.Pub" lowercases
  // its last four bytes to ".pub" and matches, while "ab" is too short to.
  return name.size() >= PUBLIC_SUFFIX.size() &&
         ascii_lower(name.substr(name.size() - PUBLIC_SUFFIX.size())) == PUBLIC_SUFFIX;
}

}  // namespace

Status IdentityManager::check_identity_name(std::string_view name) {
  if (!is_path_component(name)) {
    return fail(fmt::format(
        "Invalid identity name \"{}\": an identity name must not be empty, \".\" or \"..\" and must not contain "
        "\"/\", \"\\\" or NUL",
        visible_controls(name)));
  }
  // "x.pub" (or "x.PUB") would make id_x.pub its private key file: the public key file
  // of the identity "x", which creating or deleting "x.pub" then overwrites or removes.
  if (ends_in_public_suffix(name)) {
    return fail(fmt::format("Invalid identity name \"{}\": an identity name must not end in \"{}\"",
                            visible_controls(name), PUBLIC_SUFFIX));
  }
  return {};
}

Result<Path> IdentityManager::get_key_path(std::string_view name) const {
  LUMO_CHECK(check_identity_name(name));
  // A name "work" gives <identity_dir>/id_work.
  return storage_->identity_dir() / fmt::format("{}{}", PRIVATE_PREFIX, name);
}

Result<Path> IdentityManager::get_pub_path(std::string_view name) const {
  LUMO_CHECK(check_identity_name(name));
  // A name "work" gives id_work.pub. The suffix rule keeps this path from ever being another
  // identity's private key file.
  return storage_->identity_dir() / fmt::format("{}{}{}", PRIVATE_PREFIX, name, PUBLIC_SUFFIX);
}

Result<bool> IdentityManager::identity_exists(std::string_view name) const {
  // An invalid name returns the check's error rather than false.
  return storage_->exists(LUMO_TRY(get_key_path(name)));
}

Result<SigningKey> IdentityManager::create_identity(std::string_view name, bool overwrite) const {
  const Path key_path = LUMO_TRY(get_key_path(name));
  const Path pub_path = LUMO_TRY(get_pub_path(name));
  // Another writer must not create the same identity between the test and the writes.
  auto held = LUMO_TRY(storage_->lock());
  // With overwrite set, an existing identity's key is replaced by a newly generated one.
  if (!overwrite && storage_->exists(key_path)) return fail(fmt::format("Identity '{}' already exists", name));
  LUMO_CHECK(with_context(storage_->create_private_dir(storage_->identity_dir()), "Failed to create identity directory"));

  SigningKey key = LUMO_TRY(SigningKey::generate());
  {
    // The seed's base64 text lives in its own block, so it is released once the private file is
    // written and before the public key is written.
    const SecretBytes seed_text(to_base64(key.seed()));
    LUMO_CHECK(with_context(storage_->write_private(key_path, seed_text.view()),
                            fmt::format("Failed to write private key for identity '{}'", name)));
  }
  // The public file is written only after the private one. A failure here returns with the private
  // key file already in place.
  LUMO_CHECK(with_context(storage_->write_string(pub_path, to_base64(key.public_key())),
                          fmt::format("Failed to write public key for identity '{}'", name)));
  return key;
}

Result<std::map<std::string, SigningKey>> IdentityManager::list_identities() const {
  const auto paths =
      LUMO_TRY(with_context(storage_->list_files(storage_->identity_dir(), "id_*"), "Failed to list identity files"));
  std::map<std::string, SigningKey> identities;
  for (const Path& path : paths) {
    // Public key files also match "id_*", so they are passed over by their suffix, in any letter
    // case.
    if (ends_in_public_suffix(path.native())) continue;
    const std::string file_name = path.filename().native();
    // A name that is empty, a dot entry or not UTF-8 fails the whole listing instead of being
    // skipped.
    if (file_name.empty() || file_name == "." || file_name == ".." || !is_valid_utf8(file_name)) {
      return fail(fmt::format("Invalid filename in identity directory: {}", quoted_path(path)));
    }
    // A name that does not begin with exactly "id_" is passed over.
    if (file_name.size() < PRIVATE_PREFIX.size() || !file_name.starts_with(PRIVATE_PREFIX)) continue;
    const std::string name = file_name.substr(PRIVATE_PREFIX.size());

    const SecretBytes text(LUMO_TRY(with_context(storage_->read_string(path),
                                                 fmt::format("Failed to read identity file '{}'", name))));
    const SecretBytes seed = LUMO_TRY(
        with_context(from_base64(trim(text.view())), fmt::format("Failed to decode base64 key for identity '{}'", name)));
    if (seed.size() != ED25519_SEED_BYTES) {
      return fail(fmt::format("Invalid key length for identity '{}': expected 32 bytes, got {}", name, seed.size()));
    }
    // Should two files give one name, the one listed later replaces the earlier one.
    identities.insert_or_assign(name, LUMO_TRY(SigningKey::from_seed(seed.view())));
  }
  return identities;
}

Result<std::optional<SigningKey>> IdentityManager::get_identity(std::string_view name) const {
  LUMO_CHECK(check_identity_name(name));
  // A lookup decodes every identity, so one unreadable or malformed key file fails the lookup of
  // any name.
  auto identities = LUMO_TRY(list_identities());
  const auto found = identities.find(std::string(name));
  // An unknown name is an empty optional, not an error.
  if (found == identities.end()) return std::optional<SigningKey>();
  return std::optional<SigningKey>(found->second);
}

Status IdentityManager::delete_identity(std::string_view name) const {
  const Path key_path = LUMO_TRY(get_key_path(name));
  const Path pub_path = LUMO_TRY(get_pub_path(name));
  auto held = LUMO_TRY(storage_->lock());
  // Only the private key file decides whether the identity exists.
  if (!storage_->exists(key_path)) return fail(fmt::format("Identity '{}' does not exist", name));
  LUMO_CHECK(with_context(storage_->delete_file(key_path),
                          fmt::format("Failed to delete private key for identity '{}'", name)));
  // The public file is removed only if it is present, so an identity without one still deletes
  // without an error.
  if (storage_->exists(pub_path)) {
    LUMO_CHECK(with_context(storage_->delete_file(pub_path),
                            fmt::format("Failed to delete public key for identity '{}'", name)));
  }
  return {};
}

}  // namespace lumo
