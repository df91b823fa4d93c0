#pragma once
// The one interface through which the workspace and the managers reach a ledger.
//
// Whole-file reads and writes, deletion, existence tests, directory creation and
// wildcard listing, plus the ledger's layout as path operations on the root. Every
// operation runs on the caller's thread. Implementations must be safe for concurrent
// calls; they keep no cache.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumo/base/error.hpp"
#include "lumo/base/path.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

// File contents as raw bytes.
using Bytes = std::string;

class EventStreamHandle;  // a stream of change events of a ledger directory

// A hold on a ledger's writer lock, released when the guard goes. Move-only; an empty
// guard holds nothing.
class LedgerLock {
 public:
  LedgerLock() = default;
  explicit LedgerLock(std::function<void()> release) : release_(std::move(release)) {}
  LedgerLock(LedgerLock&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  LedgerLock& operator=(LedgerLock&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;
  ~LedgerLock() { reset(); }

  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::function<void()> release_;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // --- required operations ---
  virtual Path base_dir() const = 0;
  virtual Result<Bytes> read_bytes(const Path& path) const = 0;
  virtual Result<std::string> read_string(const Path& path) const = 0;
  virtual Status write_bytes(const Path& path, std::string_view data) const = 0;
  virtual Status write_string(const Path& path, std::string_view data) const = 0;
  // Removes one file (the interface's `delete`).
  virtual Status delete_file(const Path& path) const = 0;
  // True when anything exists at the path; false when that cannot be told.
  virtual bool exists(const Path& path) const = 0;
  virtual Status create_dir_all(const Path& path) const = 0;
  // Entries directly inside `dir` whose names match the shell-style wildcard `pattern`,
  // each as `dir / name`, in ascending order of name; empty when `dir` does not exist.
  virtual Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const = 0;

  // --- layout: each asks base_dir() afresh and joins fixed names ---
  virtual Path log_dir() const;
  virtual Path plan_dir() const;
  virtual Path identity_dir() const;
  virtual Path timesheet_dir() const;
  virtual Path remotes_dir() const;
  virtual Path plugin_state_dir() const;
  virtual Path plugins_dir() const;
  virtual Path config_file() const;
  virtual Path log_file_path(const Date& date) const;
  virtual Path plan_file_path(const Date& date) const;
  virtual Path timesheet_file_path(std::string_view audience_id, const Date& date) const;
  virtual Path timesheet_meta_file_path(std::string_view audience_id, const Date& date) const;
  virtual Path remote_file_path(std::string_view remote_id) const;

  // --- private files ---
  // Writes a file that only its owner may read or write (key files): on the file system
  // it is created 0600 before its first byte is written, whatever the umask, and replaces
  // the target whole, so no other user ever sees a byte of it. The default is
  // write_string: a storage that keeps no file modes (one written in Python) has nothing
  // more to offer.
  virtual Status write_private(const Path& path, std::string_view data) const { return write_string(path, data); }
  // Creates a directory (with its parents) that only its owner may enter: 0700 on the file
  // system, also when it already existed. The default is create_dir_all.
  virtual Status create_private_dir(const Path& path) const { return create_dir_all(path); }

  // --- writers ---
  // Takes the ledger's writer lock for one top-level operation that writes (or reads,
  // changes and writes) ledger files, so two programs never interleave their changes.
  // Re-entrant on its thread. The default holds nothing: a storage that no other program
  // shares needs no lock.
  virtual Result<LedgerLock> lock() const { return LedgerLock{}; }

  // --- reading many files ---
  // Whether exists, read_bytes and the layout paths may be called from several threads
  // at once with nothing of the caller held: they run no code of another layer (no
  // Python) and take no lock of the caller's. Then many files (a year of logs) may be
  // read in parallel. The default is false: a storage object written in Python is always
  // called on the calling thread, one file at a time.
  virtual bool parallel_reads() const { return false; }

  // --- events ---
  virtual bool supports_events() const { return false; }
  // A new stream of change events of the ledger's log and plan files; a null handle
  // when the storage offers none. Fails when the system refuses to watch the ledger.
  virtual Result<std::shared_ptr<EventStreamHandle>> spawn_event_stream() const {
    return std::shared_ptr<EventStreamHandle>();
  }

  // Creates the seven layout directories in order ("keys" as a private directory), then
  // writes the default configuration (system zone, no roles) to config.toml.
  virtual Status init() const;
};

using StorageHandle = std::shared_ptr<const Storage>;

// The seven directories of a ledger, in the order `init` creates them.
inline constexpr std::string_view LEDGER_DIRECTORIES[] = {"logs",    "plans",   "timesheets",  "remotes",
                                                          "keys",    "plugins", "plugin_state"};

}  // namespace lumo
