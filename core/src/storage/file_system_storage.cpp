#include "lumo/storage/file_system_storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lumo/storage/watcher.hpp"
#include "base/unicode.hpp"
#include "storage/glob.hpp"
#include "storage/ledger_file_lock.hpp"
#include "storage/storage_support.hpp"

namespace lumo {

namespace {

using storage_support::fail_nul;
using storage_support::fail_os;
using storage_support::has_nul;
using storage_support::shown;

// Whether the file system gives the path's metadata (links followed).
bool has_metadata(const Path& path, struct stat& st) { return !has_nul(path) && ::stat(path.c_str(), &st) == 0; }

// Closes a descriptor on every path out of a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int out = fd;
    fd = -1;
    return out;
  }
};

constexpr std::size_t MAX_READ_BYTES = FileSystemStorage::MAX_READ_BYTES;

Error too_large_error() { return Error(fmt::format("file is larger than {} MiB", MAX_READ_BYTES >> 20)); }

// What a file must be before its first byte is read: a regular file (a FIFO would block
// a reader for good, a device may never end) no larger than the bound.
Status readable_kind(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_READ_BYTES) return fail(too_large_error());
  return {};
}

// Reads the whole of a regular file. A FIFO, a device or a socket is refused at once: it
// is opened without blocking (a FIFO without a writer would wait forever) and its type
// checked before any read.
Result<Bytes> read_all(const Path& path) {
  const auto context = [&] { return fmt::format("Failed to read file: {}", shown(path)); };
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail_os(errno, context());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail_os(errno, context());
  LUMO_CHECK(with_context(readable_kind(st), context()));
  const auto too_large = [&] { return fail(too_large_error().context(context())); };
  // Read straight into the result (its room is not cleared first), sized by what the
  // file system reports and grown when the file turns out longer (one more byte of room
  // tells the end at once).
  Bytes out;
  std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
  for (;;) {
    if (out.size() == room) {
      if (room > MAX_READ_BYTES) return too_large();
      room = std::min(room * 2, MAX_READ_BYTES + 1);
    }
    const std::size_t used = out.size();
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(room, [&](char* data, std::size_t) {
      n = ::read(file.fd, data + used, room - used);
      if (n < 0) err = errno;
      return n > 0 ? used + static_cast<std::size_t>(n) : used;
    });
    if (n < 0) {
      if (err == EINTR) continue;
      return fail_os(err, context());
    }
    if (n == 0) break;
    if (out.size() > MAX_READ_BYTES) return too_large();
  }
  return out;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Replaces `target` whole: a temporary file in the same directory is written, flushed
// to disk and renamed over the target. Every write holds the ledger's lock, so each
// target has one fixed temporary name (".{name}.tmp", never ending in ".toml", so
// watchers of ledger files pass it by): a temporary file left by a writer that was
// killed is simply replaced by the next writer of that file, and never piles up. The
// temporary file never outlives a failure.
// With `private_mode`, the temporary file is created with that mode and set to it before
// its first byte (the umask could only narrow it, an earlier target's mode never widens
// it); otherwise it is created under the umask and takes an existing target's mode.
// Returns 0 or the errno of the failure.
int replace_file(const Path& requested, std::string_view data, std::optional<mode_t> private_mode = std::nullopt) {
  Path target = requested;
  // A link is written through to the file it names, as an in-place write would.
  struct stat lst {};
  const bool found = ::lstat(target.c_str(), &lst) == 0;
  const bool link = found && S_ISLNK(lst.st_mode);
  if (link) {
    std::error_code ec;
    Path resolved = std::filesystem::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  const Path dir = target.has_parent_path() ? target.parent_path() : Path(".");
  std::string stem = target.filename().native();
  if (stem.size() > 200) stem.resize(200);  // stays inside the file-name limit
  const Path temp = dir / fmt::format(".{}.tmp", stem);

  // The new file is created fresh, never opened through a link; whatever a crashed
  // writer left in its place (even a link or a directory entry of another kind) is
  // removed, and the file created again. 0666 under the umask (what a plain create
  // would give), or the private mode.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  const mode_t create_mode = private_mode.value_or(0666);
  Fd file{::open(temp.c_str(), flags, create_mode)};
  if (file.fd < 0 && errno == EEXIST) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    file.fd = ::open(temp.c_str(), flags, create_mode);
  }
  if (file.fd < 0) return errno;

  auto abandon = [&](int err) {
    ::close(file.release());
    ::unlink(temp.c_str());
    return err;
  };
  if (private_mode) {
    if (::fchmod(file.fd, *private_mode) != 0) return abandon(errno);
  } else {
    // An existing file keeps its permission bits (a private file stays private). A
    // target that is no link has been looked at by lstat already. The bits are set only
    // where the new file did not get them from its creation (a change of mode is a
    // change of the inode that the fsync below would have to write).
    struct stat st = lst;
    const bool exists = link ? ::stat(target.c_str(), &st) == 0 : found;
    if (exists && S_ISREG(st.st_mode)) {
      struct stat created {};
      if (::fstat(file.fd, &created) != 0) return abandon(errno);
      if ((created.st_mode & 07777) != (st.st_mode & 07777) && ::fchmod(file.fd, st.st_mode & 07777) != 0) {
        return abandon(errno);
      }
    }
  }
  if (int err = write_all(file.fd, data)) return abandon(err);
  if (::fsync(file.fd) != 0) return abandon(errno);
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  Fd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd >= 0) ::fsync(dir_fd.fd);
  return 0;
}

int make_dirs(const Path& path) {
  if (path.empty()) return 0;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.value();
  return 0;
}

std::optional<Path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return Path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return Path(found->pw_dir);
}

}  // namespace

Result<Path> FileSystemStorage::get_lumo_dir() {
  if (const char* dir = std::getenv("LUMO_DIR"); dir && is_valid_utf8(dir)) return Path(dir);
  auto home = home_dir();
  if (!home) return fail("Could not determine home directory");
  return *home / ".lumo";
}

Path FileSystemStorage::expand_home(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return Path(path);
  auto home = home_dir();
  if (!home) return Path(path);
  if (path == "~") return *home;
  // What follows "~/" is taken relative to home even when it starts with another "/".
  return *home / Path(path.substr(2)).relative_path();
}

Result<FileSystemStorage> FileSystemStorage::create() {
  Path dir = LUMO_TRY(get_lumo_dir());
  struct stat st {};
  if (!has_metadata(dir, st)) {
    return fail(fmt::format("No lumo directory found at {}. Run 'lumo init' to create one.", shown(dir)));
  }
  return FileSystemStorage(std::move(dir));
}

Result<FileSystemStorage> FileSystemStorage::init_at(std::optional<Path> path) {
  FileSystemStorage storage(path ? std::move(*path) : LUMO_TRY(get_lumo_dir()));
  const auto not_initialized = [&]() -> Status {
    struct stat st {};
    if (!has_metadata(storage.config_file(), st)) return {};
    return fail(fmt::format("Lumo ledger already initialized at {}", shown(storage.base_dir())));
  };
  // A ledger that exists is refused before its lock is touched. The layout is then made
  // under one hold of the lock: a setting of its wait that is not understood, or another
  // program holding it, fails before any folder is made, and a ledger that another program
  // made meanwhile is not written over.
  LUMO_CHECK(not_initialized());
  auto held = LUMO_TRY(storage.lock());
  LUMO_CHECK(not_initialized());
  LUMO_CHECK(storage.init());
  return storage;
}

Result<Bytes> FileSystemStorage::read_bytes(const Path& path) const {
  if (has_nul(path)) return fail_nul(fmt::format("Failed to read file: {}", shown(path)));
  return read_all(path);
}

Result<std::string> FileSystemStorage::read_string(const Path& path) const {
  return storage_support::file_text(LUMO_TRY(read_bytes(path)), path);
}

Status FileSystemStorage::check_readable_file(const Path& path) {
  if (has_nul(path)) return fail("path contains a NUL byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(storage_support::os_error(errno));
  return readable_kind(st);
}

Status FileSystemStorage::write_bytes(const Path& path, std::string_view data) const {
  return write_file(path, data, std::nullopt);
}

// Every write, private or not, holds the ledger's lock: the temporary file's name is
// fixed per target, so two writers of one file must never overlap. The lock is taken
// first, for this write alone or nested in the hold of the operation that writes, so that
// a refusal of it (a wait setting not understood, another program holding it) makes
// nothing; its error is given as it is, not as a failed write, so that the cause is the
// message a caller sees.
Status FileSystemStorage::write_file(const Path& path, std::string_view data, std::optional<mode_t> private_mode) const {
  const auto context = [&] { return fmt::format("Failed to write file: {}", shown(path)); };
  const Path parent = path.parent_path();  // empty for a bare name, which make_dirs passes by
  if (has_nul(parent)) return fail_nul(fmt::format("Failed to create directory: {}", shown(parent)));
  if (has_nul(path)) return fail_nul(context());
  auto held = LUMO_TRY(lock());
  if (int err = make_dirs(parent)) return fail_os(err, fmt::format("Failed to create directory: {}", shown(parent)));
  if (int err = replace_file(path, data, private_mode)) return fail_os(err, context());
  return {};
}

Result<LedgerLock> FileSystemStorage::lock() const { return storage_support::lock_ledger(base_dir_); }

Status FileSystemStorage::write_string(const Path& path, std::string_view data) const {
  return write_bytes(path, data);
}

Status FileSystemStorage::write_private(const Path& path, std::string_view data) const {
  return write_file(path, data, S_IRUSR | S_IWUSR);
}

Status FileSystemStorage::create_private_dir(const Path& path) const {
  const std::string context = fmt::format("Failed to create directory: {}", shown(path));
  if (has_nul(path)) return fail_nul(context);
  if (path.has_parent_path()) {
    if (int err = make_dirs(path.parent_path())) return fail_os(err, context);
  }
  // Created 0700 (the umask may only narrow that), then set to exactly 0700: also an
  // existing directory whose mode was widened is closed again.
  if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) return fail_os(errno, context);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_os(errno, context);
  if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR, context);
  if ((st.st_mode & 07777) != S_IRWXU && ::chmod(path.c_str(), S_IRWXU) != 0) return fail_os(errno, context);
  return {};
}

// A removal is a change of the ledger like a write, and holds its lock the same way. Where
// the ledger's directory does not exist there is nothing of it to remove, and the lock,
// whose file would make that directory, is not taken (a wait setting that is not
// understood is refused all the same): the removal fails as it would, and leaves no
// folder that would pass for a ledger.
Status FileSystemStorage::delete_file(const Path& path) const {
  if (has_nul(path)) return fail_nul(fmt::format("Failed to delete file: {}", shown(path)));
  std::optional<LedgerLock> held;
  if (struct stat st {}; has_metadata(base_dir_, st)) {
    held = LUMO_TRY(lock());
  } else {
    LUMO_CHECK(storage_support::lock_timeout_seconds());
  }
  if (::unlink(path.c_str()) != 0) return fail_os(errno, fmt::format("Failed to delete file: {}", shown(path)));
  return {};
}

bool FileSystemStorage::exists(const Path& path) const {
  struct stat st {};
  return has_metadata(path, st);
}

Status FileSystemStorage::create_dir_all(const Path& path) const {
  if (has_nul(path)) return fail_nul(fmt::format("Failed to create directory: {}", shown(path)));
  if (int err = make_dirs(path)) return fail_os(err, fmt::format("Failed to create directory: {}", shown(path)));
  return {};
}

Result<std::vector<Path>> FileSystemStorage::list_files(const Path& dir, std::string_view pattern) const {
  struct stat st {};
  if (!has_metadata(dir, st) || !S_ISDIR(st.st_mode)) return std::vector<Path>{};
  if (!is_valid_utf8(dir.native()) || !is_valid_utf8(pattern)) return fail("Invalid path pattern");
  auto glob = GlobPattern::parse(pattern);
  if (!glob) return fail(std::move(glob).error().context("Failed to parse glob pattern"));

  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return fail_os(errno, "Failed to list files");
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) return fail_os(errno, "Failed to list files");
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (glob->matches(name)) names.emplace_back(name);
  }
  // std::string orders bytes as unsigned values, which is byte order.
  std::sort(names.begin(), names.end());
  // dir / name for each, joined as text (an entry name holds no "/"): the path library
  // takes each path apart once, not the directory again at every join.
  std::string prefix = dir.native();
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  std::vector<Path> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::string path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    out.emplace_back(std::move(path));
  }
  return out;
}

Result<std::shared_ptr<EventStreamHandle>> FileSystemStorage::spawn_event_stream() const {
  return spawn_filesystem_watcher(base_dir_);
}

}  // namespace lumo
