#pragma once
// The writer lock of a ledger on the local file system.
//
// An advisory lock (flock) on the file ".lock" in the ledger directory, so two programs
// never interleave a read-change-write of the same files. flock belongs to an open file
// description: a second open and flock in the same process would wait for the first,
// even on the same thread. So each process keeps one record per ledger (per lock file,
// told by device and inode) that counts the holds of the owning thread: a nested take on
// that thread only counts, other threads of the process wait for the count to drop to
// zero, and only the first hold takes the flock.
//
// Waiting is bounded (LUMO_LOCK_TIMEOUT seconds, default 10; a value that is not a plain
// number of seconds up to a day fails every take) and runs through blocking_wait, so the
// Python module lets other threads run meanwhile.

#include "lumo/base/error.hpp"
#include "lumo/storage/storage.hpp"

namespace lumo::storage_support {

// The name of the lock file; it does not end in ".toml", so watchers and listings of
// ledger files pass it by.
inline constexpr const char* LEDGER_LOCK_FILE = ".lock";

// Takes the lock of the ledger at `base_dir` (created when missing, as a write would).
// Fails with "Ledger {} is locked by another process" when the wait runs out, and with
// the refusal of lock_timeout_seconds before anything is touched.
Result<LedgerLock> lock_ledger(const Path& base_dir);

// How long a take waits: 10 seconds when LUMO_LOCK_TIMEOUT is unset or empty, else its
// value: ASCII digits, optionally "." and more digits (no sign, blanks or exponent), from
// 0 to 86400. Any other value fails with "Invalid LUMO_LOCK_TIMEOUT '{}': expected seconds
// from 0 to 86400", which every take of the lock then returns.
Result<double> lock_timeout_seconds();

}  // namespace lumo::storage_support
