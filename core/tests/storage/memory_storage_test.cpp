/*
 * Tests MemoryStorage: write and read failures injected under a path prefix, path normalisation,
 * the order of a default init, and concurrent writers. fail_writes_under and fail_reads_under mark
 * a prefix, and clear_failures lifts both kinds of failure. snapshot returns the files and
 * directories, so whole states can be compared for equality.
 */
#include "lumo/storage/memory_storage.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/storage_test_support.hpp"

using namespace lumo;
using lumo::testing::EnvVar;

namespace {

TEST(MemoryStorage, InjectedWriteFailuresChangeNothing) {
  MemoryStorage storage;
  // init writes the time zone into the config, as the StorageInit test shows, so TZ is fixed here.
  EnvVar tz("TZ", "UTC");
  ASSERT_TRUE(storage.init());
  const Path log = storage.log_file_path(Date(2025, 3, 7));
  ASSERT_TRUE(storage.write_string(log, "old"));
  // Taken before any failure is injected, so the later equality check shows that none of the four
  // failing calls left any trace.
  const auto before = storage.snapshot();

  storage.fail_writes_under(storage.log_dir());
  // Each message names the normalised path, and every root is "injected failure". The write into
  // the new subdirectory and the create_dir_all are refused as well.
  const std::pair<Status, std::string> failures[] = {
      {storage.write_string(log, "new"), "Failed to write file: /ledger/logs/2025-03-07.toml"},
      {storage.write_bytes(storage.log_dir() / "new" / "x.toml", "new"),
       "Failed to write file: /ledger/logs/new/x.toml"},
      {storage.delete_file(log), "Failed to delete file: /ledger/logs/2025-03-07.toml"},
      {storage.create_dir_all(storage.log_dir() / "sub"), "Failed to create directory: /ledger/logs/sub"},
  };
  for (const auto& [status, message] : failures) {
    ASSERT_FALSE(status) << message;
    EXPECT_EQ(status.error().message(), message);
    EXPECT_EQ(status.error().root(), "injected failure");
  }
  EXPECT_EQ(storage.snapshot(), before);

  // Elsewhere, and in a sibling whose name merely starts the same, writes go on.
  ASSERT_TRUE(storage.write_string(storage.plan_dir() / "p.toml", "plan"));
  // The prefix is matched by whole path components, so /ledger/logs2 is not under /ledger/logs.
  ASSERT_TRUE(storage.write_string("/ledger/logs2/x", "x"));
  // Reads are not affected by write failures.
  EXPECT_EQ(storage.read_string(log).value_or("?"), "old");

  storage.clear_failures();
  ASSERT_TRUE(storage.write_string(log, "new"));
  EXPECT_EQ(storage.read_string(log).value_or("?"), "new");
}

TEST(MemoryStorage, InjectedReadFailures) {
  MemoryStorage storage;
  const Path plan = storage.plan_dir() / "local.20250307.toml";
  ASSERT_TRUE(storage.write_string(plan, "p"));
  // Only reads under the plans directory fail from here on.
  storage.fail_reads_under(storage.plan_dir());
  auto read = storage.read_string(plan);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Failed to read file: /ledger/plans/local.20250307.toml");
  auto listed = storage.list_files(storage.plan_dir(), "*.toml");
  ASSERT_FALSE(listed);
  // Unlike the read error, the listing error carries no path.
  EXPECT_EQ(listed.error().message(), "Failed to list files");
  // exists is not refused by an injected read failure.
  EXPECT_TRUE(storage.exists(plan));
  // Writes still go through.
  EXPECT_TRUE(storage.write_string(plan, "q"));
  storage.clear_failures();
  EXPECT_EQ(storage.read_string(plan).value_or("?"), "q");
}

// Here `.` and `..` collapse and a trailing slash is dropped before paths are stored or looked up.
// The snapshot holds /ledger and /ledger/logs, but not /ledger/plans, so walking through `..`
// creates nothing.
TEST(MemoryStorage, PathsAreComparedAfterNormalising) {
  MemoryStorage storage;
  ASSERT_TRUE(storage.write_string("/ledger/logs/./a.toml", "x"));
  EXPECT_EQ(storage.read_string("/ledger/plans/../logs/a.toml").value_or("?"), "x");
  EXPECT_TRUE(storage.exists("/ledger/logs/"));
  auto listed = storage.list_files("/ledger/logs/", "*");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  const auto snap = storage.snapshot();
  EXPECT_EQ(snap.files, (std::map<Path, Bytes>{{"/ledger/logs/a.toml", "x"}}));
  EXPECT_EQ(snap.dirs, (std::set<Path>{"/ledger", "/ledger/logs"}));
}

// Records the directories a default `init` asks for, over a MemoryStorage.
class RecordingStorage final : public lumo::testing::ForwardingStorage<MemoryStorage> {
 public:
  RecordingStorage() : ForwardingStorage(Path("/l")) {}
  // The overrides are const, which is why calls is mutable.
  Status write_string(const Path& p, std::string_view d) const override {
    calls.push_back("write " + p.string());
    return inner.write_string(p, d);
  }
  Status create_dir_all(const Path& p) const override {
    calls.push_back("mkdir " + p.string());
    return inner.create_dir_all(p);
  }
  mutable std::vector<std::string> calls;
};

// Seven directories are made in this fixed order before the config is written. The config records
// TZ and an empty role list.
TEST(StorageInit, DirectoriesInOrderThenTheConfig) {
  RecordingStorage storage;
  EnvVar tz("TZ", "Europe/London");
  ASSERT_TRUE(storage.init());
  EXPECT_EQ(storage.calls, (std::vector<std::string>{"mkdir /l/logs", "mkdir /l/plans", "mkdir /l/timesheets",
                                                     "mkdir /l/remotes", "mkdir /l/keys", "mkdir /l/plugins",
                                                     "mkdir /l/plugin_state", "write /l/config.toml"}));
  EXPECT_EQ(storage.read_string("/l/config.toml").value_or("?"), "timezone = \"Europe/London\"\nrole = []\n");
}

// Four threads each write 100 distinct names while listing the same directory, so all 400 names
// must be present afterwards.
TEST(MemoryStorage, ConcurrentWritersAllLand) {
  MemoryStorage storage;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&storage, t] {
      for (int i = 0; i < 100; ++i) {
        (void)storage.write_string(storage.log_dir() / ("t" + std::to_string(t) + "-" + std::to_string(i)), "x");
        (void)storage.list_files(storage.log_dir(), "*");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The `t*` pattern counts only the names the threads wrote.
  auto listed = storage.list_files(storage.log_dir(), "t*");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 400u);
}

}  // namespace
