#include "lumo/storage/watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "storage/storage_support.hpp"

namespace lumo {

namespace {

using storage_support::has_nul;
using storage_support::shown;

// The canonical form of a path when it can be computed, else the path unchanged.
Path canonical_or_same(const Path& path) {
  if (has_nul(path)) return path;
  std::error_code ec;
  Path canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

// Compares component by component, so "a/b/" and "a/./b" name the same directory as "a/b".
bool same_directory(const Path& a, const Path& b) {
  auto skip = [](const Path& component) { return component.empty() || component == "."; };
  auto ia = a.begin(), ea = a.end();
  auto ib = b.begin(), eb = b.end();
  for (;;) {
    while (ia != ea && skip(*ia)) ++ia;
    while (ib != eb && skip(*ib)) ++ib;
    if (ia == ea || ib == eb) return ia == ea && ib == eb;
    if (*ia != *ib) return false;
    ++ia, ++ib;
  }
}

// "a.toml" has the extension, ".toml" (a hidden file with no other dot) and "a.TOML" do not.
bool is_toml_file(const Path& path) { return path.extension() == ".toml"; }

}  // namespace

std::optional<StorageEvent> process_event(const FsNotification& notification, const Path& logs_dir,
                                          const Path& plans_dir) {
  switch (notification.kind) {
    case FsNotification::Kind::Create:
    case FsNotification::Kind::Remove:
    case FsNotification::Kind::ModifyData:
    case FsNotification::Kind::ModifyName:
      break;
    default:
      return std::nullopt;
  }
  for (const Path& path : notification.paths) {
    if (!path.has_parent_path()) continue;
    const Path parent = canonical_or_same(path.parent_path());
    if (same_directory(parent, logs_dir)) {
      if (is_toml_file(path)) return StorageEvent{StorageEvent::Kind::LogChanged, path};
      continue;
    }
    if (same_directory(parent, plans_dir) && is_toml_file(path)) {
      return StorageEvent{StorageEvent::Kind::PlanChanged, path};
    }
  }
  return std::nullopt;
}

// ---- routes ----------------------------------------------------------------------

std::shared_ptr<EventStreamHandle> RouteTable::add(Path logs_dir, Path plans_dir) {
  auto sender = BroadcastSender<StorageEvent>::create(EVENT_CHANNEL_CAPACITY);
  auto handle = std::make_shared<EventStreamHandle>(sender);
  std::lock_guard lock(mutex_);
  routes_.push_back(Route{std::move(logs_dir), std::move(plans_dir), std::move(sender), {}, {}});
  return handle;
}

namespace {

// Only the route's own sender is left: no handle to subscribe from, no receiver to take.
template <class R>
bool unreachable(const R& route) {
  return route.sender.receiver_count() == 0 && route.sender.sender_count() == 1;
}

// An event for a path last sent at `last` may go again (the window's end is inside it).
bool window_passed(RouteTable::Clock::time_point last, RouteTable::Clock::time_point now) {
  return now - last > EVENT_REPEAT_WINDOW;
}

}  // namespace

void RouteTable::send_due_locked(Route& route, Clock::time_point now, const std::string* except) {
  if (route.held.empty()) return;
  // Due ones go in the order their windows end, so they follow the order of the changes
  // that opened those windows.
  std::vector<std::pair<Clock::time_point, std::string>> due;
  for (const auto& [key, event] : route.held) {
    if (except && key == *except) continue;
    const Clock::time_point last = route.last_sent.at(key);
    if (window_passed(last, now)) due.emplace_back(last, key);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [last, key] : due) {
    auto held = route.held.extract(key);
    route.last_sent[key] = now;
    route.sender.send(std::move(held.mapped()));
  }
}

void RouteTable::dispatch(const FsNotification& notification, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (Route& route : routes_) {
    if (unreachable(route)) continue;  // nobody could ever see what it is sent
    auto event = process_event(notification, route.logs_dir, route.plans_dir);
    if (!event) continue;
    std::string key = event->path.native();
    // A held change of this very path that is due now is covered by this event.
    send_due_locked(route, now, &key);
    auto last = route.last_sent.find(key);
    if (last != route.last_sent.end() && !window_passed(last->second, now)) {
      route.held.insert_or_assign(std::move(key), std::move(*event));
      continue;
    }
    route.held.erase(key);
    route.last_sent[std::move(key)] = now;
    route.sender.send(std::move(*event));  // no receiver yet: the event is dropped
  }
}

std::optional<RouteTable::Clock::time_point> RouteTable::send_due(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  std::lock_guard lock(mutex_);
  for (Route& route : routes_) {
    if (unreachable(route)) {
      route.held.clear();
      continue;
    }
    send_due_locked(route, now, nullptr);
    for (const auto& [key, event] : route.held) {
      // The first instant strictly after the window's end.
      const Clock::time_point due = route.last_sent.at(key) + EVENT_REPEAT_WINDOW + Clock::duration(1);
      if (!next || due < *next) next = due;
    }
  }
  return next;
}

void RouteTable::prune() {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [](const Route& r) { return unreachable(r); });
}

bool RouteTable::serves(const Path& dir) const {
  std::lock_guard lock(mutex_);
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
    return !unreachable(r) && (same_directory(r.logs_dir, dir) || same_directory(r.plans_dir, dir));
  });
}

std::size_t RouteTable::size() const {
  std::lock_guard lock(mutex_);
  return routes_.size();
}

// ---- the process's inotify watcher -------------------------------------------------

namespace {

constexpr uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// How long the first half of a rename waits for its second half before it is taken as
// a file moved out of the watched directories.
constexpr auto RENAME_PAIRING_WAIT = std::chrono::milliseconds(20);

std::string os_error_text(int err) { return std::system_category().message(err); }

// One line on standard error, written at once so lines of other threads never mix in.
void report_error(std::string_view kind) {
  const std::string line = fmt::format("[lumo-core] Filesystem watcher error: Error {{ kind: {}, paths: [] }}\n", kind);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string watch_failure(int err) {
  if (err == ENOSPC) {
    return "the inotify watch limit of this user is reached (raise fs.inotify.max_user_watches)";
  }
  return os_error_text(err);
}

class InotifyWatcher {
 public:
  // Creates the notifier and starts its thread; the object is never freed.
  static Result<InotifyWatcher*> start() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      const std::string reason =
          err == EMFILE ? "the inotify instance limit of this user is reached (raise fs.inotify.max_user_instances)"
                        : os_error_text(err);
      return fail(fmt::format("Failed to create watcher: {}", reason));
    }
    auto* watcher = new InotifyWatcher(fd);
    // The thread takes no signal: the interpreter's handlers run on the main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::string thread_error;
    try {
      std::thread([watcher] { watcher->run(); }).detach();
    } catch (const std::system_error& e) {
      thread_error = e.what();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!thread_error.empty()) {
      ::close(fd);
      delete watcher;
      return fail(fmt::format("Failed to create watcher: {}", thread_error));
    }
    return watcher;
  }

  // In a forked child: the reading thread stayed behind in the parent, so this watcher
  // can never deliver here. Its descriptor is the parent's notifier too; only the
  // child's reference to it goes.
  void abandon_in_child() { ::close(fd_); }

  // Called with the registration mutex held, so registrations never interleave.
  Result<std::shared_ptr<EventStreamHandle>> register_ledger(Path logs_dir, Path plans_dir) {
    routes_.prune();
    const std::pair<const Path*, std::string_view> dirs[] = {{&logs_dir, "logs"}, {&plans_dir, "plans"}};
    for (const auto& [dir, name] : dirs) {
      std::error_code ec;
      if (has_nul(*dir) || !std::filesystem::is_directory(*dir, ec)) continue;  // never watched for it
      const int err = add_watch(*dir);
      if (err != 0) {
        release_unserved_watches();
        return fail(
            fmt::format("Failed to watch {} directory {}: {}", name, shown(*dir), watch_failure(err)));
      }
    }
    auto handle = routes_.add(std::move(logs_dir), std::move(plans_dir));
    // Only now, so a directory that the new route shares with gone ones keeps its watch.
    release_unserved_watches();
    return handle;
  }

 private:
  explicit InotifyWatcher(int fd) : fd_(fd) {}

  // 0, or the errno. inotify gives one descriptor per directory however often it is
  // watched; which routes need it is decided by release_unserved_watches alone.
  int add_watch(const Path& dir) {
    std::lock_guard lock(watches_mutex_);
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), WATCH_MASK);
    if (wd < 0) return errno;
    watches_.try_emplace(wd, dir);
    return 0;
  }

  // A watch goes only when no live route takes its notifications. Counting the routes
  // that asked for it would not do: a route registered before its directory existed
  // never asks, yet hears it through a later route's watch, and must go on hearing it
  // when that route is gone.
  void release_unserved_watches() {
    std::vector<std::pair<int, Path>> watched;
    {
      std::lock_guard lock(watches_mutex_);
      watched.assign(watches_.begin(), watches_.end());
    }
    for (const auto& [wd, dir] : watched) {
      if (routes_.serves(dir)) continue;
      std::lock_guard lock(watches_mutex_);
      // Gone already when its directory went away and took the watch along.
      if (watches_.erase(wd) > 0) ::inotify_rm_watch(fd_, wd);
    }
  }

  std::optional<Path> watched_dir(int wd) {
    std::lock_guard lock(watches_mutex_);
    auto it = watches_.find(wd);
    if (it == watches_.end()) return std::nullopt;
    return it->second;
  }

  void forget_watch(int wd) {
    std::lock_guard lock(watches_mutex_);
    watches_.erase(wd);
  }

  // Notifications wait here in the order they happened; the first half of a rename
  // holds back what came after it until its second half is found.
  struct Queued {
    FsNotification notification;
    uint32_t cookie = 0;
    bool awaiting_new_name = false;
    RouteTable::Clock::time_point seen;
  };

  void enqueue(FsNotification::Kind kind, std::vector<Path> paths) {
    queue_.push_back(Queued{FsNotification{kind, std::move(paths)}, 0, false, {}});
  }

  // A rename shows as two records with one cookie: the old name, then the new. They are
  // joined into one notification of both names, whatever came between them. A first
  // half left alone past the pairing wait is a file moved out of the watched
  // directories; a second half without a first is a file moved in.
  void moved_from(uint32_t cookie, Path path) {
    queue_.push_back(Queued{FsNotification{FsNotification::Kind::ModifyName, {std::move(path)}}, cookie, true,
                            RouteTable::Clock::now()});
  }

  void moved_to(uint32_t cookie, Path path) {
    for (Queued& q : queue_) {
      if (q.awaiting_new_name && q.cookie == cookie) {
        q.notification.paths.push_back(std::move(path));
        q.awaiting_new_name = false;
        return;
      }
    }
    enqueue(FsNotification::Kind::ModifyName, {std::move(path)});
  }

  // Sends what is ready, in order, then the trailing events that have fallen due, and
  // notes when the thread must wake next without a notification.
  void flush() {
    const auto now = RouteTable::Clock::now();
    for (Queued& q : queue_) {
      if (q.awaiting_new_name && now - q.seen >= RENAME_PAIRING_WAIT) q.awaiting_new_name = false;
    }
    while (!queue_.empty() && !queue_.front().awaiting_new_name) {
      routes_.dispatch(queue_.front().notification, RouteTable::Clock::now());
      queue_.pop_front();
    }
    wake_at_ = routes_.send_due(RouteTable::Clock::now());
    for (const Queued& q : queue_) {
      if (!q.awaiting_new_name) continue;
      const auto paired_by = q.seen + RENAME_PAIRING_WAIT;
      if (!wake_at_ || paired_by < *wake_at_) wake_at_ = paired_by;
    }
  }

  // The poll time limit until `wake_at_`, rounded up so the thread never wakes early:
  // -1 (none) when nothing waits for a time.
  int poll_timeout() const {
    if (!wake_at_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at_ - RouteTable::Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      report_error("Generic(\"inotify event queue overflowed: some changes were not seen\")");
      return;
    }
    if (ev.mask & IN_IGNORED) {  // the directory is gone, or its watch was removed
      forget_watch(ev.wd);
      return;
    }
    auto dir = watched_dir(ev.wd);
    if (!dir) return;
    Path path = ev.len > 0 ? *dir / std::string(ev.name, ::strnlen(ev.name, ev.len)) : *dir;
    if (ev.mask & IN_MOVED_FROM) {
      moved_from(ev.cookie, std::move(path));
    } else if (ev.mask & IN_MOVED_TO) {
      moved_to(ev.cookie, std::move(path));
    } else if (ev.mask & IN_CREATE) {
      enqueue(FsNotification::Kind::Create, {std::move(path)});
    } else if (ev.mask & IN_DELETE) {
      enqueue(FsNotification::Kind::Remove, {std::move(path)});
    } else if (ev.mask & IN_MODIFY) {
      enqueue(FsNotification::Kind::ModifyData, {std::move(path)});
    }
  }

  // The thread's loop: it lives as long as the process. It waits for notifications, but
  // no longer than until a held-back change or a lone half of a rename falls due.
  [[noreturn]] void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, poll_timeout());
      if (ready < 0) {
        if (errno != EINTR) io_failure(errno);
        continue;
      }
      if (ready == 0) {
        flush();
        continue;
      }
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) io_failure(errno);
        continue;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      flush();
    }
  }

  // Reported, then a pause, so a descriptor that keeps failing does not spin.
  void io_failure(int err) {
    report_error(fmt::format("Io(\"{}\")", os_error_text(err)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  const int fd_;
  RouteTable routes_;
  std::mutex watches_mutex_;  // taken alone, never around another lock
  std::unordered_map<int, Path> watches_;  // by watch descriptor: the directory as watched
  // The thread's own:
  std::deque<Queued> queue_;
  std::optional<RouteTable::Clock::time_point> wake_at_;
};

// Registrations one at a time; the watcher itself, made on first use and kept until the
// process ends (both deliberately never destroyed, so nothing runs for them at exit).
std::mutex& registration_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
InotifyWatcher* the_watcher = nullptr;  // guarded by registration_mutex()

// A forked child (Python's multiprocessing forks by default) has only the thread that
// forked: the watcher's reader is missing there, and a stream registered with it would
// wait forever. The fork is made with no registration half done, and the child starts a
// watcher of its own on its first registration.
void before_fork() { registration_mutex().lock(); }
void after_fork_in_parent() { registration_mutex().unlock(); }
void after_fork_in_child() {
  if (the_watcher) the_watcher->abandon_in_child();
  the_watcher = nullptr;  // the old one is left as it is: it is never freed anyway
  registration_mutex().unlock();
}

}  // namespace

Result<std::shared_ptr<EventStreamHandle>> spawn_filesystem_watcher(const Path& base_dir) {
  static const int fork_handlers = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  (void)fork_handlers;
  Path logs_dir = canonical_or_same(base_dir / "logs");
  Path plans_dir = canonical_or_same(base_dir / "plans");
  std::lock_guard lock(registration_mutex());
  if (!the_watcher) the_watcher = LUMO_TRY(InotifyWatcher::start());
  return the_watcher->register_ledger(std::move(logs_dir), std::move(plans_dir));
}

}  // namespace lumo
