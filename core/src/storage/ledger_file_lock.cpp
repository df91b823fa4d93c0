#include "storage/ledger_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/blocking_wait.hpp"
#include "base/names.hpp"
#include "storage/storage_support.hpp"

namespace lumo::storage_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;
// A day: a longer wait is no bound at all.
constexpr int MAX_TIMEOUT_SECONDS = 86400;

// One per lock file in this process; never removed (a process opens few ledgers).
struct Holder {
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;
  std::size_t holds = 0;
  int fd = -1;
};

std::mutex registry_mutex;
std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Holder>>& registry() {
  static auto* map = new std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Holder>>();
  return *map;
}

std::shared_ptr<Holder> holder_for(const struct stat& st) {
  std::lock_guard guard(registry_mutex);
  auto& slot = registry()[{st.st_dev, st.st_ino}];
  if (!slot) slot = std::make_shared<Holder>();
  return slot;
}

// Opens (creating) the lock file: a regular file, never through a link.
std::expected<int, int> open_lock_file(const Path& base_dir, const Path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd >= 0) return fd;
    if (errno != ENOENT || attempt > 0) return std::unexpected(errno);
    // A ledger directory that does not exist yet is created, as the write that follows
    // the lock would create it.
    std::error_code ec;
    std::filesystem::create_directories(base_dir, ec);
    if (ec) return std::unexpected(ec.value());
  }
  return std::unexpected(ENOENT);
}

// The locks this thread holds, by lock file path. A nested take (the write inside an
// operation that holds the lock, several times per operation) finds its record here and
// only counts, without opening the lock file to tell which lock it is.
struct HeldLock {
  std::string path;
  std::shared_ptr<Holder> holder;
};
std::vector<HeldLock>& held_by_this_thread() {
  thread_local std::vector<HeldLock> held;
  return held;
}

void give_back(Holder& holder) {
  std::lock_guard guard(holder.mutex);
  if (--holder.holds > 0) return;
  std::erase_if(held_by_this_thread(), [&](const HeldLock& h) { return h.holder.get() == &holder; });
  if (holder.fd >= 0) {
    ::flock(holder.fd, LOCK_UN);
    ::close(holder.fd);
    holder.fd = -1;
  }
  holder.owner = std::thread::id();
  holder.released.notify_one();
}

// Leaves the claim of this thread on a holder whose flock was not taken.
void abandon_claim(Holder& holder) {
  std::lock_guard guard(holder.mutex);
  holder.holds = 0;
  holder.owner = std::thread::id();
  holder.released.notify_one();
}

}  // namespace

Result<double> lock_timeout_seconds() {
  const char* text = std::getenv("LUMO_LOCK_TIMEOUT");
  if (!text || !*text) return DEFAULT_TIMEOUT_SECONDS;
  const std::string_view value(text);
  const auto refused = [&] {
    return fail(fmt::format("Invalid LUMO_LOCK_TIMEOUT '{}': expected seconds from 0 to {}", visible_controls(value),
                            MAX_TIMEOUT_SECONDS));
  };
  // Plain decimal seconds only: what strtod would also take (a sign, blanks, "inf",
  // "nan", hexadecimal, exponents, a locale's decimal comma) is more likely a slip than
  // a wish, and a slip must not quietly become the default wait.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t point = value.find('.');
  const std::string_view whole = value.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
  if (whole.empty() || !std::ranges::all_of(whole, is_digit)) return refused();
  if (point != std::string_view::npos && (fraction.empty() || !std::ranges::all_of(fraction, is_digit))) {
    return refused();
  }
  // The bound is tested on the digits, so that no rounding lets 86400.0000000001 through.
  const std::string_view significant = whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() > 5) return refused();  // six digits are past a day
  int whole_seconds = 0;
  for (const char c : significant) whole_seconds = whole_seconds * 10 + (c - '0');
  const bool has_fraction = fraction.find_first_not_of('0') != std::string_view::npos;
  if (whole_seconds > MAX_TIMEOUT_SECONDS || (whole_seconds == MAX_TIMEOUT_SECONDS && has_fraction)) return refused();
  double seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc() || end != value.data() + value.size()) return refused();
  return seconds;
}

Result<LedgerLock> lock_ledger(const Path& base_dir) {
  // Read first, so that a bound that is not understood fails every take, even of a free
  // lock, before the lock file or the ledger directory is created.
  const double timeout = LUMO_TRY(lock_timeout_seconds());
  const Path path = base_dir / LEDGER_LOCK_FILE;
  const auto context = [&] { return fmt::format("Failed to lock ledger {}", shown(base_dir)); };
  if (has_nul(path)) return fail_nul(context());
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  const auto locked_elsewhere = [&] {
    return fail(fmt::format("Ledger {} is locked by another process (waited {} seconds)", shown(base_dir), timeout));
  };
  const std::thread::id me = std::this_thread::get_id();
  auto& held = held_by_this_thread();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->path != path.native()) continue;
    const std::shared_ptr<Holder> holder = it->holder;
    std::unique_lock lock(holder->mutex);
    if (holder->owner == me && holder->holds > 0) {
      ++holder->holds;
      return LedgerLock([holder] { give_back(*holder); });
    }
    // Left behind by a guard released on another thread: no longer this thread's.
    lock.unlock();
    held.erase(it);
    break;
  }

  for (;;) {
    auto opened = open_lock_file(base_dir, path);
    if (!opened) return fail_os(opened.error(), context());
    int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail_os(err, context());
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(Error(fmt::format("{} is not a regular file", shown(path))).context(context()));
    }
    const std::shared_ptr<Holder> holder = holder_for(st);
    auto guard = [holder] { give_back(*holder); };

    // This thread, or another thread of this process, may hold it already.
    bool claimed = false;
    {
      std::unique_lock lock(holder->mutex);
      if (holder->owner == me) {
        ++holder->holds;
        lock.unlock();
        ::close(fd);
        return LedgerLock(guard);
      }
      if (holder->holds == 0) {
        holder->owner = me;
        holder->holds = 1;
        claimed = true;
      }
    }
    if (!claimed) {
      blocking_wait([&] {
        std::unique_lock lock(holder->mutex);
        if (holder->released.wait_until(lock, deadline, [&] { return holder->holds == 0; })) {
          holder->owner = me;
          holder->holds = 1;
          claimed = true;
        }
      });
      if (!claimed) {
        ::close(fd);
        return locked_elsewhere();
      }
    }

    // Then other processes.
    int err = 0;
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!taken && errno == EWOULDBLOCK) {
      blocking_wait([&] {
        auto pause = std::chrono::milliseconds(1);
        while (!taken) {
          const auto now = Clock::now();
          if (now >= deadline) {
            err = EWOULDBLOCK;
            return;
          }
          std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
          pause = std::min(pause * 2, std::chrono::milliseconds(20));
          taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          if (!taken && errno != EWOULDBLOCK) {
            err = errno;
            return;
          }
        }
      });
    } else if (!taken) {
      err = errno;
    }
    if (!taken) {
      ::close(fd);
      abandon_claim(*holder);
      if (err == EWOULDBLOCK) return locked_elsewhere();
      return fail_os(err, context());
    }

    // The file may have been removed or replaced while this process waited; a lock on
    // a file no longer in the ledger would exclude nobody.
    struct stat now_st {};
    if (::stat(path.c_str(), &now_st) != 0 || now_st.st_dev != st.st_dev || now_st.st_ino != st.st_ino) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      abandon_claim(*holder);
      if (Clock::now() >= deadline) return locked_elsewhere();
      continue;
    }
    {
      std::lock_guard lock(holder->mutex);
      holder->fd = fd;
    }
    held.push_back({path.native(), holder});
    return LedgerLock(guard);
  }
}

}  // namespace lumo::storage_support
