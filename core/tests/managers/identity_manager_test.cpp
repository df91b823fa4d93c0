/*
 * Tests IdentityManager, which keeps each identity as a base64 seed in "id_<name>" and its base64
 * public key in "id_<name>.pub" under the storage's identity directory. Most tests run on a
 * MemoryStorage that can fail reads or writes under a path and can snapshot its contents, so a
 * test can check that a refused operation changed nothing. The fixture's path helpers mirror the
 * manager's naming, so files can be planted or read directly. One test swaps in a storage that
 * lists a foreign file name, and the last runs on the real file system to check permissions.
 */
#include "lumo/managers/identity_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using ::testing::HasSubstr;

namespace {

class IdentityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = std::make_shared<MemoryStorage>();
    manager = std::make_unique<IdentityManager>(storage);
  }

  // These build the same file names the manager uses, so tests can plant broken or stray files
  // without going through it.
  Path key_path(std::string_view name) const { return storage->identity_dir() / ("id_" + std::string(name)); }
  Path pub_path(std::string_view name) const { return storage->identity_dir() / ("id_" + std::string(name) + ".pub"); }
  std::string file(const Path& path) const { return *storage->read_string(path); }

  // The message of a result that must have failed; empty (and a test failure) otherwise.
  template <class T>
  static std::string refusal(const Result<T>& result) {
    EXPECT_FALSE(result);
    // On success the empty text fails any equality or prefix check, on top of the EXPECT_FALSE
    // above.
    return result ? std::string() : result.error().full();
  }
  // ASSERT_TRUE in a void member ends only this helper, not the calling test.
  void put(const Path& path, std::string_view text) const { ASSERT_TRUE(storage->write_string(path, text)); }

  std::shared_ptr<MemoryStorage> storage;
  std::unique_ptr<IdentityManager> manager;
};

TEST_F(IdentityManagerTest, CreateWritesBothKeyFilesAndFindsTheKeyAgain) {
  auto key = manager->create_identity("work", false);
  ASSERT_TRUE(key) << key.error().message();
  const std::string seed_text = file(key_path("work"));
  // 32 seed bytes are ten groups of three with two bytes left over. In base64 that is 11
  // four-character groups, 44 characters, with one '=' for the missing byte.
  EXPECT_EQ(seed_text.size(), 44u);
  EXPECT_EQ(seed_text.back(), '=');
  EXPECT_EQ(from_base64(seed_text)->view(), key->seed());
  EXPECT_EQ(file(pub_path("work")), to_base64(key->public_key()));

  EXPECT_TRUE(*manager->identity_exists("work"));
  auto found = manager->get_identity("work");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->seed(), key->seed());
  EXPECT_EQ((*found)->public_key(), key->public_key());
  auto all = manager->list_identities();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->begin()->first, "work");
  // An unknown name is a successful lookup that finds nothing, not an error.
  EXPECT_FALSE(*manager->get_identity("other"));
}

TEST_F(IdentityManagerTest, ExistingIdentityIsKeptUnlessOverwritten) {
  const SigningKey first = *manager->create_identity("work", false);
  auto again = manager->create_identity("work", false);
  ASSERT_FALSE(again);
  // Without overwrite, an existing identity is refused and its seed survives.
  EXPECT_EQ(refusal(again), "Identity 'work' already exists");
  EXPECT_EQ((*manager->get_identity("work"))->seed(), first.seed());

  const SigningKey second = *manager->create_identity("work", true);
  EXPECT_NE(second.seed(), first.seed());
  EXPECT_EQ((*manager->get_identity("work"))->seed(), second.seed());
  EXPECT_EQ(file(pub_path("work")), to_base64(second.public_key()));

  // A public key file alone neither makes an identity nor stops one being created.
  put(pub_path("lone"), "garbage");
  // Existence and lookup look only at the private key file, and creation replaces the garbage
  // public file.
  EXPECT_FALSE(*manager->identity_exists("lone"));
  EXPECT_FALSE(*manager->get_identity("lone"));
  const SigningKey lone = *manager->create_identity("lone", false);
  EXPECT_EQ(file(pub_path("lone")), to_base64(lone.public_key()));
}

TEST_F(IdentityManagerTest, ListingReadsEveryPrivateKeyFile) {
  const SigningKey key = *SigningKey::from_seed(std::string(32, 'k'));
  const std::string text = to_base64(key.seed());
  // Surrounding Unicode white space is trimmed; the public key file never matters.
  put(key_path("padded"), " \t" + text + "\r\n");
  put(key_path("wide"), "\xc2\xa0" + text + "\xe2\x80\x83");
  put(pub_path("padded"), "not even base64");
  put(key_path(""), text);  // "id_" is the identity with the empty name
  put(key_path("a.pub"), text);  // ends in ".pub", in any case: never listed
  put(key_path("y.PUB"), text);
  // A file without the "id_" prefix is not an identity.
  put(storage->identity_dir() / "other", text);

  auto all = manager->list_identities();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const auto& [name, found] : *all) {
    names.push_back(name);
    EXPECT_EQ(found.public_key(), key.public_key()) << name;
  }
  // Only the three private key files are listed, ordered by name with the empty name first. Each
  // decodes to the same key despite padding or a bad public file.
  EXPECT_EQ(names, (std::vector<std::string>{"", "padded", "wide"}));
}

// A private key file's content and the start of the error it must cause.
struct BadKeyCase {
  std::string text;
  std::string message;
};

class BadKeyFile : public IdentityManagerTest, public ::testing::WithParamInterface<BadKeyCase> {};

// One bad file fails listing, and also the lookup of the good identity beside it. No error quotes
// the file's content, which is checked by its first 12 characters.
TEST_P(BadKeyFile, FailsEveryListingAndLookup) {
  put(key_path("good"), to_base64(std::string(32, 'g')));
  put(key_path("bad"), GetParam().text);
  for (const std::string& chain : {refusal(manager->list_identities()), refusal(manager->get_identity("good"))}) {
    EXPECT_TRUE(chain.starts_with(GetParam().message)) << chain;
    EXPECT_THAT(chain, ::testing::Not(HasSubstr(GetParam().text.substr(0, 12))));
  }
}

// 43 characters cannot be whole base64, and inner spaces are not trimmed, so they fail decoding.
// 64 valid bytes, and a lone line break trimmed to nothing, fail on length instead.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadKeyFile,
    ::testing::Values(BadKeyCase{std::string(43, 'A'), "Failed to decode base64 key for identity 'bad'"},
                      BadKeyCase{"AAAA AAAA" + std::string(35, 'A') + "=", "Failed to decode base64 key for identity 'bad'"},
                      BadKeyCase{to_base64(std::string(64, 'x')),
                                 "Invalid key length for identity 'bad': expected 32 bytes, got 64"},
                      BadKeyCase{"\n", "Invalid key length for identity 'bad': expected 32 bytes, got 0"}));

TEST_F(IdentityManagerTest, ListingFailuresNameTheirCause) {
  // A missing identity directory lists as empty, not as a failure.
  EXPECT_TRUE(manager->list_identities()->empty());  // no identity directory yet
  put(key_path("x"), to_base64(std::string(32, 'x')));
  storage->fail_reads_under(key_path("x"));
  // A read failure on one key file names that identity, while a failure on the directory itself
  // fails the listing step.
  EXPECT_TRUE(refusal(manager->list_identities()).starts_with("Failed to read identity file 'x': "));
  storage->clear_failures();
  storage->fail_reads_under(storage->identity_dir());
  EXPECT_TRUE(refusal(manager->list_identities()).starts_with("Failed to list identity files: "));
}

// A storage object may list a name that is not UTF-8 (the file system storage never does).
class ListsAForeignKeyFile : public Storage {
 public:
  explicit ListsAForeignKeyFile(Path extra) : extra_(std::move(extra)) {}
  Path base_dir() const override { return inner_.base_dir(); }
  Result<Bytes> read_bytes(const Path& p) const override { return inner_.read_bytes(p); }
  Result<std::string> read_string(const Path& p) const override { return inner_.read_string(p); }
  Status write_bytes(const Path& p, std::string_view d) const override { return inner_.write_bytes(p, d); }
  Status write_string(const Path& p, std::string_view d) const override { return inner_.write_string(p, d); }
  Status delete_file(const Path& p) const override { return inner_.delete_file(p); }
  bool exists(const Path& p) const override { return inner_.exists(p); }
  Status create_dir_all(const Path& p) const override { return inner_.create_dir_all(p); }
  Result<std::vector<Path>> list_files(const Path&, std::string_view) const override { return std::vector{extra_}; }

 private:
  MemoryStorage inner_;
  Path extra_;
};

TEST(IdentityListing, AFileNameThatIsNotUtf8IsShownQuoted) {
  // The name holds a byte that is not UTF-8, a line break and quotation marks, and the error
  // quotes the whole path.
  const auto storage = std::make_shared<ListsAForeignKeyFile>("/ledger/keys/id_\xff\n\"q\"");
  const auto listed = IdentityManager(storage).list_identities();
  ASSERT_FALSE(listed);
  // Each stray byte as \xNN, the line break and the quotation marks escaped.
  EXPECT_EQ(listed.error().full(), "Invalid filename in identity directory: \"/ledger/keys/id_\\xFF\\n\\\"q\\\"\"");
}

// Creation makes the directory, then writes the private key, then the public one. A failed private
// write leaves no public file. A failed public write leaves the private file behind, so the
// identity already exists.
TEST_F(IdentityManagerTest, WriteFailuresKeepWhatWasWritten) {
  storage->fail_writes_under(storage->identity_dir());
  EXPECT_TRUE(refusal(manager->create_identity("x", false)).starts_with("Failed to create identity directory: "));
  storage->clear_failures();
  storage->fail_writes_under(key_path("x"));
  EXPECT_TRUE(refusal(manager->create_identity("x", false)).starts_with("Failed to write private key for identity 'x': "));
  EXPECT_FALSE(storage->exists(pub_path("x")));
  storage->clear_failures();
  storage->fail_writes_under(pub_path("x"));
  EXPECT_TRUE(refusal(manager->create_identity("x", false)).starts_with("Failed to write public key for identity 'x': "));
  EXPECT_TRUE(*manager->identity_exists("x"));
}

// Deleting b succeeds even though its public file is already gone. Deleting c, which has only a
// public file, is refused and touches nothing.
TEST_F(IdentityManagerTest, DeleteRemovesBothFiles) {
  ASSERT_TRUE(manager->create_identity("a", false));
  ASSERT_TRUE(manager->create_identity("b", false));
  ASSERT_TRUE(storage->delete_file(pub_path("b")));
  ASSERT_TRUE(manager->delete_identity("a"));
  ASSERT_TRUE(manager->delete_identity("b"));
  EXPECT_FALSE(storage->exists(key_path("a")));
  EXPECT_FALSE(storage->exists(pub_path("a")));
  EXPECT_FALSE(*manager->identity_exists("b"));

  put(pub_path("c"), "x");
  const auto before = storage->snapshot();
  EXPECT_EQ(refusal(manager->delete_identity("c")), "Identity 'c' does not exist");
  EXPECT_EQ(storage->snapshot(), before);
}

class HostileIdentityName : public IdentityManagerTest, public ::testing::WithParamInterface<std::string> {};

// Every operation, reading ones included, must refuse the name before touching storage. The
// planted "id_x" beside the keys directory is where "../x" would lead.
TEST_P(HostileIdentityName, IsRefusedBeforeAnyPathIsUsed) {
  const std::string& name = GetParam();
  ASSERT_TRUE(storage->create_dir_all(storage->base_dir()));
  put(storage->base_dir() / "id_x", "outside the keys directory");
  const auto before = storage->snapshot();
  for (const std::string& chain : {refusal(manager->create_identity(name, true)), refusal(manager->get_identity(name)),
                                    refusal(manager->delete_identity(name)), refusal(manager->identity_exists(name)),
                                    refusal(manager->get_key_path(name)), refusal(manager->get_pub_path(name))}) {
    EXPECT_TRUE(chain.starts_with("Invalid identity name")) << chain;
  }
  EXPECT_EQ(storage->snapshot(), before);
}

// The empty name is refused here, although listing reports a file named "id_" as the identity with
// the empty name.
INSTANTIATE_TEST_SUITE_P(Names, HostileIdentityName,
                         ::testing::Values(std::string(""), std::string("."), std::string(".."),
                                           std::string("../x"), std::string("a/b"), std::string("a\\b"),
                                           std::string("a\0b", 3), std::string("x.pub"), std::string(".pub")));

// The private key file of "x.pub" would be the public key file of "x" (of any case, on a
// storage that folds case): creating "x.pub" would overwrite it, deleting it would remove
// it. Such a name is refused by every operation, and its namesake keeps its files.
TEST_F(IdentityManagerTest, ANameEndingInPubIsRefusedAndLeavesItsNamesakeAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.pub", "x"}, {"x.PUB", "x"}, {"x.Pub", "x"}, {"a.b.pUB", "a.b"}};
  for (const auto& [name, namesake] : cases) {
    SCOPED_TRACE(name);
    // The namesake is created again with overwrite on each pass, because "x" is the namesake of
    // three cases.
    const SigningKey kept = *manager->create_identity(namesake, true);
    const auto before = storage->snapshot();
    const std::string expected =
        fmt::format("Invalid identity name \"{}\": an identity name must not end in \".pub\"", name);
    EXPECT_EQ(refusal(manager->create_identity(name, false)), expected);
    EXPECT_EQ(refusal(manager->create_identity(name, true)), expected);
    EXPECT_EQ(refusal(manager->get_identity(name)), expected);
    EXPECT_EQ(refusal(manager->identity_exists(name)), expected);
    EXPECT_EQ(refusal(manager->delete_identity(name)), expected);
    EXPECT_EQ(refusal(manager->get_key_path(name)), expected);
    EXPECT_EQ(refusal(manager->get_pub_path(name)), expected);
    EXPECT_EQ(storage->snapshot(), before);
    const auto public_text = storage->read_string(pub_path(namesake));
    ASSERT_TRUE(public_text);
    EXPECT_EQ(*public_text, to_base64(kept.public_key()));
    const auto found = manager->get_identity(namesake);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->seed(), kept.seed());
  }

  // Only the exact ending counts; other names with "pub" in them are ordinary.
  for (const char* name : {"pub", "x.pubs", "x.pub.key", "x_pub"}) {
    EXPECT_TRUE(manager->create_identity(name, false)) << name;
    EXPECT_TRUE(*manager->identity_exists(name)) << name;
  }
}

// The file system: the seed is private from its first byte, whatever the umask.
TEST(IdentityFiles, PrivateKeyIs0600AndKeysDirectory0700) {
  lumo::testing::ScratchDir dir;
  // With umask 0 nothing is masked, so the 0600 and 0700 modes checked below must be set by the
  // code itself.
  const mode_t old_umask = ::umask(0);
  auto storage = std::make_shared<FileSystemStorage>(dir.path());
  ASSERT_TRUE(storage->init());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Loosening the directory checks that creating an identity narrows it back to 0700.
  ASSERT_EQ(::chmod((dir.path() / "keys").c_str(), 0755), 0);

  IdentityManager manager(storage);
  ASSERT_TRUE(manager.create_identity("work", false));
  ASSERT_TRUE(manager.create_identity("work", true));  // an overwrite stays private too
  ::umask(old_umask);
  ASSERT_EQ(::stat((dir.path() / "keys" / "id_work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing but the two key files is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "keys")) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"id_work", "id_work.pub"}));
}

}  // namespace
