#pragma once
// A Storage held in memory, for tests of the managers and the workspace.
//
// It behaves like FileSystemStorage where callers can tell: writes create the missing
// parent directories, a file and a directory cannot share a path, listings match entry
// names with the same wildcards and come sorted by name, and every failure carries the
// same context message ("Failed to write file: {}", ...). Paths are compared after
// lexical normalisation ("a/./b/" is "a/b"); nothing touches the disk. Safe for
// concurrent calls.
//
// Failures can be injected per path prefix, so a test can show that a failed write
// leaves the ledger as it was:
//
//   auto storage = std::make_shared<MemoryStorage>();
//   storage->init();
//   const auto before = storage->snapshot();
//   storage->fail_writes_under(storage->log_dir());
//   EXPECT_FALSE(manager.start_session(...));
//   EXPECT_EQ(storage->snapshot(), before);

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "lumo/storage/storage.hpp"

namespace lumo {

class MemoryStorage final : public Storage {
 public:
  explicit MemoryStorage(Path base_dir = "/ledger");

  Path base_dir() const override { return base_dir_; }
  Result<Bytes> read_bytes(const Path& path) const override;
  Result<std::string> read_string(const Path& path) const override;
  Status write_bytes(const Path& path, std::string_view data) const override;
  Status write_string(const Path& path, std::string_view data) const override;
  Status delete_file(const Path& path) const override;
  bool exists(const Path& path) const override;
  Status create_dir_all(const Path& path) const override;
  Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const override;

  // --- for tests ---

  // Everything stored: file contents by path, and the directories.
  struct Snapshot {
    std::map<Path, Bytes> files;
    std::set<Path> dirs;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot snapshot() const;

  // From now on, write_bytes, write_string, delete_file and create_dir_all of any path at
  // or below `prefix` fail (under their usual context message) and change nothing.
  void fail_writes_under(const Path& prefix) const;
  // The same for read_bytes, read_string and list_files (a listing of a directory at or
  // below `prefix`).
  void fail_reads_under(const Path& prefix) const;
  // Ends every injected failure.
  void clear_failures() const;

 private:
  // The storage is shared as `const Storage`; its contents are the mutable state behind
  // that interface, guarded by the mutex.
  Path base_dir_;
  mutable std::mutex mutex_;
  mutable std::map<Path, Bytes> files_;
  mutable std::set<Path> dirs_;
  mutable std::vector<Path> failing_writes_;
  mutable std::vector<Path> failing_reads_;
};

}  // namespace lumo
