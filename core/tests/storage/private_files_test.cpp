// Private files of the file-system storage: key files and the keys directory.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using lumo::testing::read_file;
using lumo::testing::ScratchDir;
using lumo::testing::write_file;

namespace {

mode_t mode_of(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs with a umask that keeps nothing private, so only the storage's own care can.
class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }

  ScratchDir dir;
  FileSystemStorage storage{dir.path()};

 private:
  mode_t old_umask_ = 0;
};

TEST_F(PrivateFiles, WritePrivateCreatesAndReplacesFilesAs0600) {
  const Path fresh = dir.path() / "keys" / "id_new";
  ASSERT_TRUE(storage.write_private(fresh, "secret"));
  EXPECT_EQ(read_file(fresh), "secret");
  EXPECT_EQ(mode_of(fresh), 0600u);

  // A widened file is replaced by a private one: its old mode does not survive.
  const Path widened = dir.path() / "keys" / "id_old";
  write_file(widened, "old");
  ASSERT_EQ(::chmod(widened.c_str(), 0644), 0);
  ASSERT_TRUE(storage.write_private(widened, "new"));
  EXPECT_EQ(read_file(widened), "new");
  EXPECT_EQ(mode_of(widened), 0600u);

  // The shared write still creates under the umask.
  ASSERT_TRUE(storage.write_string(dir.path() / "keys" / "id_new.pub", "public"));
  EXPECT_EQ(mode_of(dir.path() / "keys" / "id_new.pub"), 0666u);

  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() / "keys")) ++entries;
  EXPECT_EQ(entries, 3u);  // no temporary file is left behind
}

TEST_F(PrivateFiles, PrivateDirectoryIs0700NewOrOld) {
  const Path keys = dir.path() / "a" / "keys";
  ASSERT_TRUE(storage.create_private_dir(keys));
  EXPECT_EQ(mode_of(keys), 0700u);
  ASSERT_EQ(::chmod(keys.c_str(), 0755), 0);
  ASSERT_TRUE(storage.create_private_dir(keys));
  EXPECT_EQ(mode_of(keys), 0700u);

  write_file(dir.path() / "plain", "x");
  auto refused = storage.create_private_dir(dir.path() / "plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to create directory: " + (dir.path() / "plain").string());
  auto blocked = storage.write_private(dir.path() / "plain" / "id_x", "secret");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Failed to create directory: " + (dir.path() / "plain").string());
}

TEST(PrivateFilesDefault, StoragesWithoutModesUseTheirPlainOperations) {
  MemoryStorage memory;
  ASSERT_TRUE(memory.write_private("/ledger/keys/id_x", "secret"));
  EXPECT_EQ(*memory.read_string("/ledger/keys/id_x"), "secret");
  memory.fail_writes_under("/ledger/other");
  EXPECT_EQ(memory.create_private_dir("/ledger/other").error().message(), "Failed to create directory: /ledger/other");
}

}  // namespace
