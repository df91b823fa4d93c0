#include "ledger_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumo/blocking_wait.hpp"
#include "storage_support.hpp"

namespace lumo::storage_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;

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

double lock_timeout_seconds() {
  if (const char* text = std::getenv("LUMO_LOCK_TIMEOUT"); text && *text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end && *end == '\0' && std::isfinite(value) && value >= 0 && value <= 86400) return value;
  }
  return DEFAULT_TIMEOUT_SECONDS;
}

Result<LedgerLock> lock_ledger(const Path& base_dir) {
  const Path path = base_dir / LEDGER_LOCK_FILE;
  const auto context = [&] { return fmt::format("Failed to lock ledger {}", shown(base_dir)); };
  if (has_nul(path)) return fail_nul(context());
  const double timeout = lock_timeout_seconds();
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
