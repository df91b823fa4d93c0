#pragma once
// The Storage over the local file system, rooted at one ledger directory.
//
// Every failure carries one context message naming the operation and the path
// ("Failed to read file: {}" and its siblings) over the operating system's error.
// Files are replaced whole and atomically: a temporary file beside the target is
// written, flushed to disk and renamed over it, so no reader or crash ever sees half a
// file. Reads take regular files only (a FIFO or a device is refused at once) and end
// with an error past 64 MiB.
//
// The ledger's writer lock is an advisory lock (flock) on the file ".lock" in the base
// directory, shared with every other program that uses this module on the same ledger.
// Every write and removal takes it (nested in the hold of the operation that writes, when
// there is one), which lets each target have one fixed temporary file name; a removal
// under a base directory that does not exist takes none, and so makes nothing. A take
// waits at most LUMO_LOCK_TIMEOUT seconds (default 10), then fails with "Ledger {} is
// locked by another process".

#include <cstddef>
#include <optional>

#include <sys/types.h>

#include "lumo/storage/storage.hpp"

namespace lumo {

class FileSystemStorage final : public Storage {
 public:
  // A storage over any directory, used exactly as given (never made absolute or
  // expanded), without looking at the disk.
  explicit FileSystemStorage(Path base_dir) : base_dir_(std::move(base_dir)) {}

  // The default ledger directory: LUMO_DIR when set and valid UTF-8 (taken literally),
  // else the home directory ($HOME, else the user database) joined with ".lumo".
  // Fails with "Could not determine home directory". Nothing on disk is looked at.
  static Result<Path> get_lumo_dir();

  // A leading "~/" (or a bare "~") stands for the home directory, once; every other
  // path, and every path when there is no home directory, comes back unchanged.
  static Path expand_home(std::string_view path);

  // The storage over get_lumo_dir(), which must exist: otherwise "No lumo directory
  // found at {}. Run 'lumo init' to create one."
  static Result<FileSystemStorage> create();

  // Creates a ledger at `path` (or get_lumo_dir()) and gives the storage over it. Refuses
  // with "Lumo ledger already initialized at {}" when config.toml is already there; a
  // failure part-way leaves what was created.
  static Result<FileSystemStorage> init_at(std::optional<Path> path = std::nullopt);

  // No ledger file comes near this; a read that gets here is a runaway (a link to a
  // device, a file that keeps growing) and is ended.
  static constexpr std::size_t MAX_READ_BYTES = std::size_t{64} << 20;

  // The test every read makes before its first byte, for a file that some other reader
  // opens (Python runs a plugin's file itself): a regular file, links followed, of at
  // most MAX_READ_BYTES. Errors, without context so that the caller names the file:
  // "not a regular file", "file is larger than 64 MiB", or the system's error when the
  // file's metadata cannot be read. Whatever changes between this test and the other
  // reader's open is that reader's to meet.
  static Status check_readable_file(const Path& path);

  Path base_dir() const override { return base_dir_; }
  Result<Bytes> read_bytes(const Path& path) const override;
  Result<std::string> read_string(const Path& path) const override;
  Status write_bytes(const Path& path, std::string_view data) const override;
  Status write_string(const Path& path, std::string_view data) const override;
  // Key files: see Storage::write_private. The temporary file is opened with O_EXCL and
  // mode 0600, set to 0600 before any byte, flushed to disk and renamed over the target.
  Status write_private(const Path& path, std::string_view data) const override;
  Status create_private_dir(const Path& path) const override;
  Result<LedgerLock> lock() const override;
  Status delete_file(const Path& path) const override;
  bool exists(const Path& path) const override;
  Status create_dir_all(const Path& path) const override;
  // Matches `pattern` against the entry names inside `dir` only: wildcard characters in
  // `dir` itself are plain characters. Sorted by name in byte order; empty when `dir` is
  // missing or not a directory.
  Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const override;

  // Plain system calls on the calling thread: safe from any number of threads.
  bool parallel_reads() const override { return true; }

  bool supports_events() const override { return true; }
  // Registers the base directory with the process's change-event watcher (see
  // watcher.hpp); the registration outlives the storage. Always a stream, unless the
  // system refuses the watch.
  Result<std::shared_ptr<EventStreamHandle>> spawn_event_stream() const override;

 private:
  // The atomic replacement behind write_bytes (under the umask, keeping an existing
  // target's mode) and write_private (exactly `private_mode` from the first byte).
  Status write_file(const Path& path, std::string_view data, std::optional<mode_t> private_mode) const;

  Path base_dir_;
};

}  // namespace lumo
