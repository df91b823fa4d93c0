/*
 * An in-memory storage: files_ maps normalized paths to their bytes, dirs_ holds directory paths,
 * and mutex_ guards both along with the failure prefixes. Each operation normalizes its path,
 * takes the lock, and checks the injected-failure prefixes set by fail_writes_under or
 * fail_reads_under (until clear_failures). Only then does it look at the maps, failing with errno
 * causes (ENOENT, EISDIR, ENOTDIR, EEXIST) under the same context messages through
 * storage_support. A write adds its missing parent directories, root paths count as directories
 * without being stored, and snapshot copies both maps.
 */
#include "lumo/storage/memory_storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "storage/glob.hpp"
#include "storage/storage_support.hpp"

namespace lumo {

namespace {

// The key form of every path: lexical only, so "a/./b/../c" and "a/c" are one entry.
Path normal(const Path& path) {
  Path p = path.lexically_normal();
  // "a/b/" names the same entry as "a/b".
  if (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Only an absolute path equal to its own root, such as "/"; a relative path has an empty root and
// never qualifies.
bool is_root(const Path& p) { return !p.empty() && p == p.root_path(); }

// Compares whole components, so "ab/x" is not under "a". Every path is under itself, and an empty
// prefix covers every path.
bool is_under(const Path& path, const Path& prefix) {
  auto [pi, qi] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  (void)pi;
  return qi == prefix.end();
}

bool any_under(const Path& path, const std::vector<Path>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const Path& prefix) { return is_under(path, prefix); });
}

using storage_support::fail_os;
using storage_support::shown;

std::unexpected<Error> fail_injected(std::string context) {
  return std::unexpected<Error>(Error("injected failure").context(std::move(context)));
}

}  // namespace

MemoryStorage::MemoryStorage(Path base_dir) : base_dir_(std::move(base_dir)) {}

MemoryStorage::Snapshot MemoryStorage::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{files_, dirs_};
}

// The prefix covers the path itself and everything beneath it.
void MemoryStorage::fail_writes_under(const Path& prefix) const {
  std::lock_guard lock(mutex_);
  failing_writes_.push_back(normal(prefix));
}

void MemoryStorage::fail_reads_under(const Path& prefix) const {
  std::lock_guard lock(mutex_);
  failing_reads_.push_back(normal(prefix));
}

void MemoryStorage::clear_failures() const {
  std::lock_guard lock(mutex_);
  failing_writes_.clear();
  failing_reads_.clear();
}

Result<Bytes> MemoryStorage::read_bytes(const Path& path) const {
  const Path p = normal(path);
  const std::string context = fmt::format("Failed to read file: {}", shown(path));
  std::lock_guard lock(mutex_);
  // Checked before existence, so an injected failure wins even for a missing file.
  if (any_under(p, failing_reads_)) return fail_injected(context);
  if (auto it = files_.find(p); it != files_.end()) return it->second;
  if (dirs_.contains(p) || is_root(p)) return fail_os(EISDIR, context);
  return fail_os(ENOENT, context);
}

Result<std::string> MemoryStorage::read_string(const Path& path) const {
  return storage_support::file_text(LUMO_TRY(read_bytes(path)), path);
}

Status MemoryStorage::write_bytes(const Path& path, std::string_view data) const {
  const Path p = normal(path);
  const std::string context = fmt::format("Failed to write file: {}", shown(path));
  std::lock_guard lock(mutex_);
  if (any_under(p, failing_writes_)) return fail_injected(context);
  // Every check comes before the first change, so a refused write changes nothing.
  std::vector<Path> parents;
  Path prefix;
  // Visits every component but the last. For "a/b/c.toml" it checks "a" and "a/b", and a file at
  // either gives ENOTDIR.
  for (auto it = p.begin(); it != p.end() && std::next(it) != p.end(); ++it) {
    prefix /= *it;
    if (files_.contains(prefix)) {
      return fail_os(ENOTDIR, fmt::format("Failed to create directory: {}", shown(path.parent_path())));
    }
    if (!is_root(prefix)) parents.push_back(prefix);
  }
  // Refuses to write over a directory, the root, an empty path or ".".
  if (dirs_.contains(p) || is_root(p) || p.empty() || p == ".") return fail_os(EISDIR, context);
  // Parents are added only after every check has passed.
  dirs_.insert(parents.begin(), parents.end());
  files_[p] = Bytes(data);
  return {};
}

Status MemoryStorage::write_string(const Path& path, std::string_view data) const { return write_bytes(path, data); }

Status MemoryStorage::delete_file(const Path& path) const {
  const Path p = normal(path);
  const std::string context = fmt::format("Failed to delete file: {}", shown(path));
  std::lock_guard lock(mutex_);
  if (any_under(p, failing_writes_)) return fail_injected(context);
  // Only files are erased. A directory is refused with EISDIR, and a missing path gets ENOENT.
  if (files_.erase(p)) return {};
  if (dirs_.contains(p) || is_root(p)) return fail_os(EISDIR, context);
  return fail_os(ENOENT, context);
}

bool MemoryStorage::exists(const Path& path) const {
  const Path p = normal(path);
  std::lock_guard lock(mutex_);
  return is_root(p) || files_.contains(p) || dirs_.contains(p);
}

Status MemoryStorage::create_dir_all(const Path& path) const {
  const Path p = normal(path);
  // An empty path succeeds at once, before the failure prefixes are checked.
  if (p.empty()) return {};
  const std::string context = fmt::format("Failed to create directory: {}", shown(path));
  std::lock_guard lock(mutex_);
  if (any_under(p, failing_writes_)) return fail_injected(context);
  std::vector<Path> made;
  Path prefix;
  for (auto it = p.begin(); it != p.end(); ++it) {
    prefix /= *it;
    // A file at the last component means the path already exists (EEXIST); a file earlier on
    // blocks the way (ENOTDIR).
    if (files_.contains(prefix)) return fail_os(std::next(it) == p.end() ? EEXIST : ENOTDIR, context);
    if (!is_root(prefix) && prefix != ".") made.push_back(prefix);
  }
  dirs_.insert(made.begin(), made.end());
  return {};
}

Result<std::vector<Path>> MemoryStorage::list_files(const Path& dir, std::string_view pattern) const {
  const Path d = normal(dir);
  std::lock_guard lock(mutex_);
  if (any_under(d, failing_reads_)) return fail_injected("Failed to list files");
  // A missing directory lists as empty rather than failing, before the pattern is even checked.
  if (!dirs_.contains(d) && !is_root(d)) return std::vector<Path>{};
  if (!is_valid_utf8(dir.native()) || !is_valid_utf8(pattern)) return fail("Invalid path pattern");
  auto glob = GlobPattern::parse(pattern);
  if (!glob) return fail(std::move(glob).error().context("Failed to parse glob pattern"));

  std::vector<std::string> names;
  // Only direct children count, whether files or directories. The names are sorted and then joined
  // onto `dir` exactly as the caller gave it, not in its normalized form.
  auto take = [&](const Path& entry) {
    if (entry.parent_path() != d) return;
    std::string name = entry.filename().native();
    if (glob->matches(name)) names.push_back(std::move(name));
  };
  for (const auto& [path, bytes] : files_) take(path);
  for (const auto& path : dirs_) take(path);
  std::sort(names.begin(), names.end());
  std::vector<Path> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(dir / name);
  return out;
}

}  // namespace lumo
