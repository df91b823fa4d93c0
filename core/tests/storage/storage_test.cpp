// The behaviour both storages share: the same results and the same messages, so tests of
// the managers over MemoryStorage say something about the ledger on disk.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using lumo::testing::EnvVar;
using lumo::testing::ScratchDir;

namespace {

// A storage under test: name becomes the suffix of each generated test name, and make builds a
// fresh storage on the ledger root it is given.
struct Kind {
  const char* name;
  std::function<std::shared_ptr<Storage>(const Path& root)> make;
};

// Every TEST_P in StorageContract runs once for each entry here, so an entry added here must meet
// the whole contract.
const Kind kinds[] = {
    {"FileSystem", [](const Path& root) { return std::make_shared<FileSystemStorage>(root); }},
    {"Memory", [](const Path& root) { return std::make_shared<MemoryStorage>(root); }},
};

// Members are initialised in declaration order: scratch before root, which is built from it, and
// root before storage, which receives it. tz is set before any storage exists.
class StorageContract : public ::testing::TestWithParam<Kind> {
 protected:
  // Wildcard characters in the ledger's own path must never act as wildcards.
  StorageContract() : root(scratch.path() / "le[dg]er*"), storage(GetParam().make(root)) {}

  // The outermost message of a failure, "(ok)" for a success.
  template <class T>
  std::string msg(const Result<T>& r) {
    // A Result converts to true on success; on failure, only the message of its error is compared.
    return r ? "(ok)" : r.error().message();
  }

  // Destroyed last, after storage, so the directory is removed only once the storage holding the
  // root is gone.
  ScratchDir scratch;
  // init's default config is expected to carry this zone; EnvVar puts the old TZ back when the
  // fixture ends.
  EnvVar tz{"TZ", "Europe/London"};
  Path root;
  std::shared_ptr<Storage> storage;
};

// The logs directory does not exist beforehand, so the first write must create it. The second,
// shorter write must leave no tail of the first.
TEST_P(StorageContract, WritesCreateParentsAndReplaceWholeFiles) {
  const Path file = root / "logs" / "2025-03-07.toml";
  ASSERT_TRUE(storage->write_string(file, "first version, long text"));
  EXPECT_TRUE(storage->exists(root / "logs"));
  EXPECT_TRUE(storage->exists(file));
  ASSERT_TRUE(storage->write_bytes(file, "second"));
  EXPECT_EQ(storage->read_string(file).value_or("?"), "second");
  EXPECT_EQ(storage->read_bytes(file).value_or("?"), "second");
  // Nothing but the file itself is left beside it.
  auto entries = storage->list_files(root / "logs", "*");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, std::vector<Path>{file});
}

// A failure's message is the operation plus the path concerned, and the two storages must agree on
// both word for word.
TEST_P(StorageContract, FailuresCarryTheOperationAndPath) {
  const Path file = root / "notes.txt";
  const Path dir = root / "logs";
  // 0xff is never valid UTF-8, so write_string takes the bytes as given, read_bytes returns them
  // and read_string refuses them.
  ASSERT_TRUE(storage->write_string(file, "bad \xff utf-8"));
  ASSERT_TRUE(storage->create_dir_all(dir));

  EXPECT_EQ(storage->read_bytes(file).value_or("?"), "bad \xff utf-8");
  EXPECT_EQ(msg(storage->read_string(file)), "Failed to read file: " + file.string());
  EXPECT_EQ(msg(storage->read_string(root / "missing")), "Failed to read file: " + (root / "missing").string());
  // A directory cannot be read as a file, and this fails as a read.
  EXPECT_EQ(msg(storage->read_bytes(dir)), "Failed to read file: " + dir.string());

  // The parent is a plain file; the target is a directory.
  EXPECT_EQ(msg(storage->write_string(file / "x.toml", "x")), "Failed to create directory: " + file.string());
  // Writing onto a directory fails as a write and must leave the directory in place.
  EXPECT_EQ(msg(storage->write_string(dir, "x")), "Failed to write file: " + dir.string());
  EXPECT_TRUE(storage->exists(dir));
  EXPECT_EQ(msg(storage->create_dir_all(file)), "Failed to create directory: " + file.string());
  // The message names the path that was asked for, not the file that blocks it.
  EXPECT_EQ(msg(storage->create_dir_all(file / "sub")), "Failed to create directory: " + (file / "sub").string());

  EXPECT_EQ(msg(storage->delete_file(root / "missing")), "Failed to delete file: " + (root / "missing").string());
  // delete_file refuses a directory and leaves it where it was.
  EXPECT_EQ(msg(storage->delete_file(dir)), "Failed to delete file: " + dir.string());
  EXPECT_TRUE(storage->exists(dir));
  EXPECT_TRUE(storage->delete_file(file));
  EXPECT_FALSE(storage->exists(file));
  // An existing directory is no error.
  EXPECT_TRUE(storage->create_dir_all(dir));
}

// Only direct children of the directory are listed, directories included, sorted by byte value. So
// ".c" (0x2E) comes before "A" (0x41), which comes before "a" (0x61).
TEST_P(StorageContract, ListingMatchesNamesSortedByBytes) {
  const Path plans = root / "plans";
  // Writing "sub/deep.toml" creates the directory sub, which matches "*" although its file never
  // matches.
  for (const char* name : {"b.toml", "a.toml", "A.toml", ".c.toml", "notes.txt", "sub/deep.toml"}) {
    ASSERT_TRUE(storage->write_string(plans / name, "x"));
  }
  // A directory whose name ends in .toml matches "*.toml" like a file would.
  ASSERT_TRUE(storage->create_dir_all(plans / "d.toml"));

  const struct {
    const char* pattern;
    std::vector<const char*> names;
  } cases[] = {
      {"*.toml", {".c.toml", "A.toml", "a.toml", "b.toml", "d.toml"}},
      {"*", {".c.toml", "A.toml", "a.toml", "b.toml", "d.toml", "notes.txt", "sub"}},
      {"[ab].toml", {"a.toml", "b.toml"}},
      {"a.toml", {"a.toml"}},
      {"z.toml", {}},
      {"*.json", {}},
  };
  for (const auto& c : cases) {
    std::vector<Path> expected;
    for (const char* name : c.names) expected.push_back(plans / name);
    auto listed = storage->list_files(plans, c.pattern);
    ASSERT_TRUE(listed) << c.pattern << ": " << msg(listed);
    EXPECT_EQ(*listed, expected) << c.pattern;
  }
}

// Listing a missing directory, or a plain file, gives an empty list rather than a failure.
TEST_P(StorageContract, ListingOfNoDirectoryIsEmptyAndBadPatternsFail) {
  ASSERT_TRUE(storage->write_string(root / "file", "x"));
  for (const Path& dir : {root / "missing", root / "file"}) {
    auto listed = storage->list_files(dir, "*");
    ASSERT_TRUE(listed) << msg(listed);
    EXPECT_TRUE(listed->empty()) << dir;
  }
  EXPECT_EQ(msg(storage->list_files(root, "[abc")), "Failed to parse glob pattern");
  EXPECT_EQ(msg(storage->list_files(root, "logs/*")), "Failed to parse glob pattern");
  // A pattern that is not valid UTF-8 fails with its own message, distinct from the glob syntax
  // errors above.
  EXPECT_EQ(msg(storage->list_files(root, "\xff")), "Invalid path pattern");
}

// init creates every entry of LEDGER_DIRECTORIES and writes a default config.toml; run again, it
// succeeds and overwrites the config.
TEST_P(StorageContract, InitCreatesTheLayoutAndDefaultConfig) {
  ASSERT_TRUE(storage->init());
  for (std::string_view name : LEDGER_DIRECTORIES) EXPECT_TRUE(storage->exists(root / name)) << name;
  EXPECT_EQ(storage->read_string(root / "config.toml").value_or("?"), "timezone = \"Europe/London\"\nrole = []\n");
  // Again over a complete ledger: success, config rewritten.
  ASSERT_TRUE(storage->write_string(root / "config.toml", "timezone = \"UTC\"\n"));
  ASSERT_TRUE(storage->init());
  EXPECT_EQ(storage->read_string(root / "config.toml").value_or("?"), "timezone = \"Europe/London\"\nrole = []\n");
}

TEST_P(StorageContract, InitStopsAtTheFirstDirectoryThatFails) {
  // A plain file stands where the plans directory should go.
  ASSERT_TRUE(storage->write_string(root / "plans", "not a directory"));
  auto status = storage->init();
  EXPECT_EQ(msg(status), "Failed to create directory: " + (root / "plans").string());
  // logs is created before the failure, so it precedes plans in the order of creation.
  EXPECT_TRUE(storage->exists(root / "logs"));
  // Nothing after plans is created, and the config is not written once a directory has failed.
  for (const char* later : {"timesheets", "remotes", "keys", "plugins", "plugin_state", "config.toml"}) {
    EXPECT_FALSE(storage->exists(root / later)) << later;
  }
}

// Test names end in "FileSystem" or "Memory", taken from the Kind's name.
INSTANTIATE_TEST_SUITE_P(Both, StorageContract, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Paths are computed from the root without touching storage. Logs are .toml, plans are .json, a
// timesheet is "<name>.<date>.json" with a ".meta.json" companion, and a remote is "<name>.toml".
TEST(StorageLayout, PathsUnderTheRoot) {
  const MemoryStorage storage("/l");
  const Date date(2025, 3, 7);
  const std::pair<Path, const char*> cases[] = {
      {storage.log_dir(), "/l/logs"},
      {storage.plan_dir(), "/l/plans"},
      {storage.identity_dir(), "/l/keys"},
      {storage.timesheet_dir(), "/l/timesheets"},
      {storage.remotes_dir(), "/l/remotes"},
      {storage.plugin_state_dir(), "/l/plugin_state"},
      {storage.plugins_dir(), "/l/plugins"},
      {storage.config_file(), "/l/config.toml"},
      {storage.log_file_path(date), "/l/logs/2025-03-07.toml"},
      {storage.plan_file_path(date), "/l/plans/2025-03-07.json"},
      {storage.timesheet_file_path("acme", date), "/l/timesheets/acme.2025-03-07.json"},
      {storage.timesheet_meta_file_path("acme", date), "/l/timesheets/acme.2025-03-07.meta.json"},
      {storage.remote_file_path("local"), "/l/remotes/local.toml"},
  };
  // Compared as Path values, not as strings.
  for (const auto& [path, expected] : cases) EXPECT_EQ(path, Path(expected));
}

}  // namespace
