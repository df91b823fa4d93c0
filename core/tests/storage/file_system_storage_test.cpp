/*
 * Tests `FileSystemStorage`: locating the ledger directory from the environment, laying out and
 * refusing to re-initialise a ledger, and error messages that name the path with the OS cause
 * underneath. It also covers existence checks, paths holding NUL, writes that replace a file
 * whole, and reads limited to regular files of at most 64 MiB. The remaining tests cover the
 * writer lock: held across processes and threads, reentrant on its own thread, and bounded by
 * `LUMO_LOCK_TIMEOUT`, which is taken before anything is made. `ScratchDir` and `EnvVar` give each
 * test its own directory and scoped environment values.
 */
#include "lumo/storage/file_system_storage.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/blocking_wait.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using lumo::testing::EnvVar;
using lumo::testing::read_file;
using lumo::testing::ScratchDir;
using lumo::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The outermost message of a failure, "(ok)" for a success.
template <class T>
std::string msg(const Result<T>& r) {
  return r ? "(ok)" : r.error().message();
}

// The whole chain of a failure, outermost first; "(ok)" for a success.
template <class T>
std::string chain(const Result<T>& r) {
  return r ? "(ok)" : r.error().full();
}

// Sorted so expectations do not depend on the order the directory lists its entries.
std::vector<std::string> names_in(const Path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LumoDir, FromEnvironmentOrHome) {
  // This home directory from the password database is the fallback when HOME is empty or unset.
  const std::string passwd_home = getpwuid(getuid())->pw_dir;
  const struct {
    std::optional<std::string> lumo_dir;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/tmp/x", "/Users/a", "/tmp/x"},
      {"", "/Users/a", ""},                     // taken literally, even empty
      {"~/ledger", "/Users/a", "~/ledger"},     // no tilde expansion
      {std::nullopt, "/Users/a", "/Users/a/.lumo"},
      {"bad\xff", "/Users/a", "/Users/a/.lumo"},  // not UTF-8: ignored
      {std::nullopt, "", passwd_home + "/.lumo"},
      {std::nullopt, std::nullopt, passwd_home + "/.lumo"},
  };
  for (const auto& c : cases) {
    // The values are scoped to one loop pass, so each case starts from its own pair of variables.
    EnvVar lumo_dir("LUMO_DIR", c.lumo_dir);
    EnvVar home("HOME", c.home);
    auto dir = FileSystemStorage::get_lumo_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(dir->native(), c.expected);
  }
}

// `create` requires an existing directory. A missing path, and the empty path, both fail with a
// single-level message pointing to `lumo init`.
TEST(LumoDir, CreateNeedsSomethingAtTheLedgerPath) {
  ScratchDir scratch;
  const Path missing = scratch.path() / "x";
  {
    EnvVar lumo_dir("LUMO_DIR", missing.string());
    auto storage = FileSystemStorage::create();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().message(),
              "No lumo directory found at " + missing.string() + ". Run 'lumo init' to create one.");
    EXPECT_EQ(storage.error().chain().size(), 1u);
  }
  {
    EnvVar lumo_dir("LUMO_DIR", "");
    auto storage = FileSystemStorage::create();
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().message(), "No lumo directory found at . Run 'lumo init' to create one.");
  }
  {
    EnvVar lumo_dir("LUMO_DIR", scratch.path().string());
    auto storage = FileSystemStorage::create();
    ASSERT_TRUE(storage) << storage.error().message();
    EXPECT_EQ(storage->base_dir(), scratch.path());
  }
}

// TZ is fixed so `init_at` writes a known timezone into config.toml.
class Ledger : public ::testing::Test {
 protected:
  ScratchDir scratch;
  EnvVar tz{"TZ", "Europe/London"};
};

TEST_F(Ledger, InitAtCreatesLayoutAndRefusesASecondTime) {
  const Path root = scratch.path() / "nested" / "ledger";
  auto storage = FileSystemStorage::init_at(root);
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_EQ(storage->base_dir(), root);
  // The writer-lock file comes with the first write (config.toml).
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".lock", "config.toml", "keys", "logs", "plans",
                                                      "plugin_state", "plugins", "remotes", "timesheets"}));
  // The timezone comes from TZ, and the role list starts empty.
  EXPECT_EQ(read_file(root / "config.toml"), "timezone = \"Europe/London\"\nrole = []\n");

  write_file(root / "config.toml", "timezone = \"UTC\"\n");
  fs::remove(root / "keys");
  // A second init is refused outright, without repairing the removed "keys" directory or resetting
  // config.toml.
  auto again = FileSystemStorage::init_at(root);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Lumo ledger already initialized at " + root.string());
  // Nothing was touched.
  EXPECT_EQ(read_file(root / "config.toml"), "timezone = \"UTC\"\n");
  EXPECT_FALSE(fs::exists(root / "keys"));
}

// Without an argument, `init_at` uses LUMO_DIR. A directory that already has some layout is
// completed, and files already in it are kept.
TEST_F(Ledger, InitAtDefaultsToLumoDirAndFillsAPartialLedger) {
  const Path root = scratch.path() / "ledger";
  fs::create_directories(root / "logs");
  write_file(root / "logs" / "2025-03-07.toml", "kept");
  EnvVar lumo_dir("LUMO_DIR", root.string());
  auto storage = FileSystemStorage::init_at();
  ASSERT_TRUE(storage) << storage.error().message();
  for (std::string_view name : LEDGER_DIRECTORIES) EXPECT_TRUE(fs::is_directory(root / name)) << name;
  EXPECT_EQ(read_file(root / "logs" / "2025-03-07.toml"), "kept");
  EXPECT_TRUE(FileSystemStorage::create());
}

// "plans" exists as a plain file, so making that directory fails.
TEST_F(Ledger, InitAtWherePlansIsAPlainFile) {
  const Path root = scratch.path();
  write_file(root / "plans", "");
  auto storage = FileSystemStorage::init_at(root);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().message(), "Failed to create directory: " + (root / "plans").string());
  // The lock file, taken before the layout is begun, and what the layout made before it failed.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".lock", "logs", "plans"}));
}

// The file name holds a byte that is not UTF-8. The message shows it replaced by lossy conversion,
// while the path used for the read is unchanged.
TEST_F(Ledger, MessagesShowPathsAsLossyText) {
  FileSystemStorage storage(scratch.path());
  auto read = storage.read_bytes(scratch.path() / "bad\xff.toml");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Failed to read file: " + scratch.path().string() + "/bad\xEF\xBF\xBD.toml");
  // The operating system's error stays underneath.
  EXPECT_EQ(read.error().root(), "No such file or directory (os error 2)");
}

// A dangling link counts as absent, a link to a file as present, and a path through a regular file
// as absent rather than an error.
TEST_F(Ledger, ExistsFollowsLinksAndNeverFails) {
  FileSystemStorage storage(scratch.path());
  fs::create_symlink(scratch.path() / "nowhere", scratch.path() / "dangling");
  write_file(scratch.path() / "file", "");
  fs::create_symlink(scratch.path() / "file", scratch.path() / "link");
  EXPECT_FALSE(storage.exists(scratch.path() / "dangling"));
  EXPECT_TRUE(storage.exists(scratch.path() / "link"));
  EXPECT_TRUE(storage.exists(scratch.path()));
  EXPECT_FALSE(storage.exists(scratch.path() / "file" / "below"));
}

// A path holding NUL (from Python, say) must not quietly stand for the file named by the
// part before the NUL.
TEST_F(Ledger, APathHoldingNulNamesNoFile) {
  FileSystemStorage storage(scratch.path());
  const Path config = scratch.path() / "config.toml";
  write_file(config, "precious\n");
  fs::create_directory(scratch.path() / "logs");
  // The explicit lengths keep the NUL inside the string, where a C-string constructor would stop
  // at it. "config.toml" (11) + NUL + ".bak" (4) = 16 bytes.
  const Path beyond_config = scratch.path() / std::string("config.toml\0.bak", 16);
  const Path beyond_logs = scratch.path() / std::string("logs\0x", 6);
  const auto shown = [](const Path& p) { return p.string(); };

  const struct {
    const char* what;
    std::function<std::string()> message;
    std::string expected;
  } cases[] = {
      {"write", [&] { return msg(storage.write_string(beyond_config, "gone\n")); },
       "Failed to write file: " + shown(beyond_config)},
      {"write below", [&] { return msg(storage.write_bytes(beyond_logs / "a.toml", "x")); },
       "Failed to create directory: " + shown(beyond_logs)},
      {"delete", [&] { return msg(storage.delete_file(beyond_config)); },
       "Failed to delete file: " + shown(beyond_config)},
      {"read", [&] { return msg(storage.read_string(beyond_config)); },
       "Failed to read file: " + shown(beyond_config)},
      {"create_dir_all", [&] { return msg(storage.create_dir_all(beyond_logs / "sub")); },
       "Failed to create directory: " + shown(beyond_logs / "sub")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message(), c.expected) << c.what;
  EXPECT_FALSE(storage.exists(beyond_config));
  // Listing under such a path yields an empty list, not a failure.
  EXPECT_TRUE(storage.list_files(beyond_logs, "*")->empty());
  // A new ledger is made under its lock, which is the first to meet the path.
  EXPECT_EQ(msg(FileSystemStorage::init_at(beyond_logs)), "Failed to lock ledger " + shown(beyond_logs));

  EXPECT_EQ(read_file(config), "precious\n");
  // Nothing was made anywhere, not even a lock file, and the real config.toml is intact.
  EXPECT_EQ(names_in(scratch.path()), (std::vector<std::string>{"config.toml", "logs"}));
  EXPECT_TRUE(names_in(scratch.path() / "logs").empty());
}

// Lowers the largest file this process may write, so a write fails half-way.
class FileSizeLimit {
 public:
  // With SIGXFSZ ignored, going past the limit makes the write fail with an error instead of
  // killing the process. Only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Restores the previous limit and handler, in the reverse role of the constructor.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(Ledger, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  FileSystemStorage storage(scratch.path());
  const Path file = scratch.path() / "logs" / "2025-03-07.toml";
  ASSERT_TRUE(storage.write_string(file, "old content\n"));
  {
    FileSizeLimit limit(1024);
    // 64 KiB against a 1 KiB limit fails part-way, after some bytes could already be on disk.
    auto status = storage.write_string(file, std::string(64 * 1024, 'n'));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Failed to write file: " + file.string());
  }
  // The old content survives whole, and no temporary file is left beside it.
  EXPECT_EQ(read_file(file), "old content\n");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"2025-03-07.toml"});

  // A target that is a directory: refused, and again nothing left behind.
  fs::create_directory(scratch.path() / "logs" / "dir.toml");
  ASSERT_FALSE(storage.write_string(scratch.path() / "logs" / "dir.toml", "x"));
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"2025-03-07.toml", "dir.toml"}));
}

TEST_F(Ledger, RewriteKeepsPermissionsAndWritesThroughLinks) {
  FileSystemStorage storage(scratch.path());
  // A umask of 022 makes a brand-new file's mode predictable, 0644. Rewriting an existing 0600
  // file then shows its mode is kept rather than reset to the default.
  const mode_t old_umask = umask(022);
  const Path fresh = scratch.path() / "fresh";
  ASSERT_TRUE(storage.write_string(fresh, "x"));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0644));

  const Path secret = scratch.path() / "secret";
  write_file(secret, "old");
  fs::permissions(secret, fs::perms(0600));
  ASSERT_TRUE(storage.write_string(secret, "new"));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms(0600));
  EXPECT_EQ(read_file(secret), "new");
  umask(old_umask);

  const Path link = scratch.path() / "link";
  fs::create_symlink("secret", link);
  // Writing through a link changes the link's target and leaves the link itself a link.
  ASSERT_TRUE(storage.write_string(link, "through the link"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(secret), "through the link");
}

TEST_F(Ledger, ReadersNeverSeeAHalfWrittenFile) {
  FileSystemStorage storage(scratch.path());
  const Path file = scratch.path() / "logs" / "busy.toml";
  const std::size_t size = 256 * 1024;
  ASSERT_TRUE(storage.write_string(file, std::string(size, 'a')));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // The reader counts any read that fails, has the wrong size or mixes fill characters. Each of
  // those would mean a write was seen half-done.
  std::thread reader([&] {
    while (!done) {
      auto text = storage.read_string(file);
      if (!text || text->size() != size || text->find_first_not_of(text->front()) != std::string::npos) ++bad;
    }
  });
  std::vector<std::thread> writers;
  // Three writers race, each writing a file of a single fill character 20 times; a failed write
  // also counts as bad.
  for (char fill : {'b', 'c', 'd'}) {
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 20; ++i) {
        if (!storage.write_string(file, std::string(size, fill))) ++bad;
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // After all the writes, no temporary file remains in the directory.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"busy.toml"});
}

}  // namespace

namespace {

// Reads that cannot end or would never stop are refused before they start.
TEST_F(Ledger, ReadsTakeRegularFilesOnlyAndStopAtTheSizeBound) {
  FileSystemStorage storage(scratch.path());
  const Path fifo = scratch.path() / "fifo.toml";
  // Reading a FIFO would block and /dev/zero never ends. The sparse file is one byte over 64 MiB,
  // and `at_bound` is exactly 64 MiB, so the bound is inclusive.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Path zero = scratch.path() / "zero.toml";
  fs::create_symlink("/dev/zero", zero);
  const Path huge = scratch.path() / "huge.toml";
  { std::ofstream(huge).put('x'); }
  fs::resize_file(huge, (std::uintmax_t{64} << 20) + 1);  // sparse: nothing is written
  const Path at_bound = scratch.path() / "bound.toml";
  { std::ofstream(at_bound).put('x'); }
  fs::resize_file(at_bound, std::uintmax_t{64} << 20);

  const struct {
    Path path;
    std::string cause;
  } refused[] = {{fifo, "not a regular file"}, {zero, "not a regular file"}, {huge, "file is larger than 64 MiB"}};
  for (const auto& c : refused) {
    auto text = storage.read_string(c.path);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().message(), "Failed to read file: " + c.path.string());
    EXPECT_EQ(text.error().root(), c.cause);
    EXPECT_FALSE(storage.read_bytes(c.path));
    // The same test, for files that another reader opens.
    const Status checked = FileSystemStorage::check_readable_file(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().message(), c.cause);
  }
  EXPECT_TRUE(FileSystemStorage::check_readable_file(at_bound));
  // A missing file reports the OS error as the message.
  EXPECT_EQ(FileSystemStorage::check_readable_file(scratch.path() / "missing.toml").error().message(),
            "No such file or directory (os error 2)");
  auto bytes = storage.read_bytes(at_bound);
  ASSERT_TRUE(bytes) << bytes.error().full();
  EXPECT_EQ(bytes->size(), std::size_t{64} << 20);
}

TEST_F(Ledger, ATemporaryFileLeftByAKilledWriterIsReplacedByTheNextWrite) {
  FileSystemStorage storage(scratch.path());
  const Path logs = scratch.path() / "logs";
  fs::create_directories(logs);
  // A stale temporary file uses the ".<name>.tmp" name next to the target. Both the half-written
  // one and the one that is a link get replaced.
  write_file(logs / ".2025-03-07.toml.tmp", "half a fi");
  fs::create_symlink("/dev/null", logs / ".2025-03-08.toml.tmp");  // never written through
  ASSERT_TRUE(storage.write_string(logs / "2025-03-07.toml", "whole"));
  ASSERT_TRUE(storage.write_string(logs / "2025-03-08.toml", "whole too"));
  EXPECT_EQ(names_in(logs), (std::vector<std::string>{"2025-03-07.toml", "2025-03-08.toml"}));
  // The link to /dev/null was replaced rather than followed, so the target holds the whole new
  // text.
  EXPECT_EQ(read_file(logs / "2025-03-08.toml"), "whole too");
}

// Runs `body` in a child process that holds the ledger's lock until the returned guard
// is destroyed (which kills it).
class LockingChild {
 public:
  // The pipe reports whether the child took the lock. If the child dies before writing, `ok` stays
  // '0' and `locked()` is false. The child never returns from the constructor; it pauses until
  // killed.
  explicit LockingChild(const Path& ledger) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      FileSystemStorage storage(ledger);
      auto held = storage.lock();
      const char ok = held ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    locked_ = ok == '1';
  }
  ~LockingChild() { release(); }
  // SIGKILL, then `waitpid` to reap the child, so its lock is gone before the caller continues.
  // Setting `pid_` to -1 makes a later call, such as from the destructor, do nothing.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// Counts waits routed through the blocking-wait hook and still performs each wait.
std::atomic<int> hooked_waits{0};
void counting_hook(const std::function<void()>& wait) {
  ++hooked_waits;
  wait();
}

TEST_F(Ledger, TheWriterLockExcludesOtherProcessesForABoundedTime) {
  const Path ledger = scratch.path() / "ledger";
  fs::create_directories(ledger);
  FileSystemStorage storage(ledger);
  // A 0.3 s timeout keeps the failing wait short. The 290 ms check below leaves slack for clock
  // granularity.
  EnvVar timeout("LUMO_LOCK_TIMEOUT", "0.3");
  set_blocking_wait_hook(&counting_hook);
  hooked_waits = 0;
  {
    LockingChild child(ledger);
    ASSERT_TRUE(child.locked());
    const auto began = std::chrono::steady_clock::now();
    auto held = storage.lock();
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(),
              "Ledger " + ledger.string() + " is locked by another process (waited 0.3 seconds)");
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_GE(hooked_waits.load(), 1);  // the wait ran through the hook
    // Every change waits the same way, fails with that very message, and changes nothing:
    // a write, a removal and the making of a ledger, which would make folders first.
    const std::string locked = "Ledger " + ledger.string() + " is locked by another process (waited 0.3 seconds)";
    // Each change fails with the lock message alone as its whole chain, with no "Failed to write"
    // wrapper around it.
    for (const std::string& failure :
         {chain(storage.write_string(ledger / "logs" / "a.toml", "x")), chain(storage.write_bytes(ledger / "b", "x")),
          chain(storage.delete_file(ledger / ".lock")), chain(FileSystemStorage::init_at(ledger))}) {
      EXPECT_EQ(failure, locked);
    }
    std::vector<Path> left;
    for (const auto& entry : fs::directory_iterator(ledger)) left.push_back(entry.path());
    // The only entry is the lock file; no logs folder or other layout was made.
    EXPECT_EQ(left, std::vector<Path>{ledger / ".lock"});
  }
  set_blocking_wait_hook(nullptr);
  // The child is gone, and with it its lock.
  auto held = storage.lock();
  ASSERT_TRUE(held) << held.error().full();
  EXPECT_TRUE(fs::is_regular_file(ledger / ".lock"));
}

// A removal where no ledger exists fails as it always did and makes nothing: a folder
// holding only ".lock" would no longer read as a missing ledger. Where the folder exists
// the removal holds the lock, as a write does.
TEST_F(Ledger, ARemovalWhereNoLedgerExistsMakesNothing) {
  const Path ledger = scratch.path() / "ledger";
  FileSystemStorage storage(ledger);
  const Path file = ledger / "logs" / "x.toml";
  // With no ledger directory, the removal fails with the OS error and creates nothing, not even a
  // lock file.
  EXPECT_EQ(chain(storage.delete_file(file)),
            "Failed to delete file: " + file.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(ledger));

  fs::create_directories(ledger);
  EXPECT_FALSE(storage.delete_file(file));
  // Once the directory exists, the removal takes the lock and so makes ".lock", even though the
  // file to delete is missing.
  EXPECT_TRUE(fs::is_regular_file(ledger / ".lock"));
}

// LUMO_LOCK_TIMEOUT is plain decimal seconds from 0 to 86400; unset or empty is the
// default. Anything else fails every take of the lock, free or not, before the ledger
// directory or its lock file is made.
struct LockTimeoutCase {
  // An empty `value` means the variable is unset; `accepted` says whether taking the lock should
  // succeed.
  std::optional<std::string> value;
  bool accepted;
};

// Gives gtest a readable name for each case, such as "'abc' refused".
void PrintTo(const LockTimeoutCase& c, std::ostream* os) {
  *os << (c.value ? "'" + *c.value + "'" : std::string("unset")) << (c.accepted ? " taken" : " refused");
}

class LockTimeoutValue : public Ledger, public ::testing::WithParamInterface<LockTimeoutCase> {};

TEST_P(LockTimeoutValue, IsTakenOrFailsEveryTakeBeforeAnythingIsMade) {
  const LockTimeoutCase& c = GetParam();
  const Path ledger = scratch.path() / "ledger";
  FileSystemStorage storage(ledger);
  EnvVar timeout("LUMO_LOCK_TIMEOUT", c.value);
  auto held = storage.lock();
  if (c.accepted) {
    ASSERT_TRUE(held) << held.error().full();
    // Taking the lock creates the ledger directory and its lock file.
    EXPECT_TRUE(fs::is_regular_file(ledger / ".lock"));
    return;
  }
  const std::string refusal = "Invalid LUMO_LOCK_TIMEOUT '" + *c.value + "': expected seconds from 0 to 86400";
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().full(), refusal);
  // Every change fails with the refusal itself, not as a failed write, and makes nothing.
  for (const std::string& failure :
       {chain(storage.write_string(ledger / "logs" / "a.toml", "x")), chain(storage.write_bytes(ledger / "b", "x")),
        chain(storage.delete_file(ledger / "c")), chain(FileSystemStorage::init_at(ledger))}) {
    EXPECT_EQ(failure, refusal);
  }
  // A refused value leaves no ledger directory behind.
  EXPECT_FALSE(fs::exists(ledger));
}

// Accepted: digits, optionally followed by a dot and more digits, with leading zeros allowed, up
// to 86400 inclusive, even written "86400.000". Refused: signs, blanks, exponents, hex, a dot
// without digits on both sides, commas, several dots, anything above 86400 by however little, and
// values too long to fit a number.
INSTANTIATE_TEST_SUITE_P(
    Values, LockTimeoutValue,
    ::testing::Values(LockTimeoutCase{std::nullopt, true}, LockTimeoutCase{"", true}, LockTimeoutCase{"0", true},
                      LockTimeoutCase{"10", true}, LockTimeoutCase{"0.25", true}, LockTimeoutCase{"007.50", true},
                      LockTimeoutCase{"86400", true}, LockTimeoutCase{"86400.000", true},
                      LockTimeoutCase{"abc", false}, LockTimeoutCase{"-1", false}, LockTimeoutCase{"+1", false},
                      LockTimeoutCase{"inf", false}, LockTimeoutCase{"nan", false}, LockTimeoutCase{"2 ", false},
                      LockTimeoutCase{" 2", false}, LockTimeoutCase{"0x10", false}, LockTimeoutCase{"1e3", false},
                      LockTimeoutCase{"1.", false}, LockTimeoutCase{".5", false}, LockTimeoutCase{"1,5", false},
                      LockTimeoutCase{"1.2.3", false}, LockTimeoutCase{"86401", false},
                      LockTimeoutCase{"86400.0000000000001", false}, LockTimeoutCase{"100000", false},
                      LockTimeoutCase{"99999999999999999999", false}));

TEST_F(Ledger, ALockTimeoutWithAFractionBoundsTheWait) {
  const Path ledger = scratch.path() / "ledger";
  fs::create_directories(ledger);
  FileSystemStorage storage(ledger);
  LockingChild child(ledger);
  ASSERT_TRUE(child.locked());
  // The reported wait is written in its shortest form. "000.05" appears as "0.05" and "0.0" as
  // "0". A zero timeout fails at once.
  const std::pair<const char*, const char*> cases[] = {{"0", "0"}, {"000.05", "0.05"}, {"0.0", "0"}};
  for (const auto& [value, waited] : cases) {
    EnvVar timeout("LUMO_LOCK_TIMEOUT", value);
    auto held = storage.lock();
    ASSERT_FALSE(held) << value;
    EXPECT_EQ(held.error().message(),
              fmt::format("Ledger {} is locked by another process (waited {} seconds)", ledger.string(), waited));
  }
}

TEST_F(Ledger, TheWriterLockIsReentrantOnItsThreadAndExcludesOtherThreads) {
  FileSystemStorage storage(scratch.path());
  // Another storage over the same directory, spelt differently, is the same ledger.
  FileSystemStorage same(scratch.path() / "." / "");
  auto outer = storage.lock();
  ASSERT_TRUE(outer) << outer.error().full();
  auto inner = same.lock();
  ASSERT_TRUE(inner) << inner.error().full();
  // A write while the lock is held takes the lock again on the same thread and succeeds.
  ASSERT_TRUE(storage.write_string(scratch.path() / "a", "1"));  // nested in the hold

  std::atomic<bool> other_has_it{false};
  std::thread other([&] {
    auto held = storage.lock();
    other_has_it = static_cast<bool>(held);
  });
  // The sleeps give the other thread time to try. Releasing the inner hold must leave the lock
  // taken, and only releasing the outer one lets the other thread in.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  inner->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_has_it) << "an inner release let the other thread in";
  outer->reset();
  other.join();
  EXPECT_TRUE(other_has_it);

  // A thread that waits too long gets the same clear failure.
  EnvVar timeout("LUMO_LOCK_TIMEOUT", "0.1");
  auto mine = storage.lock();
  ASSERT_TRUE(mine);
  std::string refused;
  std::thread late([&] {
    // Reentry is per thread, so this thread waits out the timeout while the test's thread still
    // holds the lock.
    auto held = storage.lock();
    refused = held ? "(ok)" : held.error().message();
  });
  late.join();
  EXPECT_NE(refused.find("is locked by another process"), std::string::npos) << refused;
}

}  // namespace
