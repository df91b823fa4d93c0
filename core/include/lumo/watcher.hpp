#pragma once
// Change events of ledger files: one event each time a TOML file directly inside a
// registered ledger's "logs" or "plans" directory is created, removed, changed or
// renamed, so a display can follow edits made by other programs without polling.
//
// One watcher serves the whole process (Linux inotify, read by one background thread
// that is started on first use, never joined and never freed, so nothing of it runs at
// exit). Each registration gets a route with a broadcast channel of its own; its
// receivers get every event sent after they subscribed, and a receiver that falls more
// than the channel holds behind is told it lagged. Repeats for one file within 200 ms of
// the last event sent for it on a route are dropped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumo/broadcast.hpp"
#include "lumo/error.hpp"
#include "lumo/storage.hpp"

namespace lumo {

struct StorageEvent {
  enum class Kind { LogChanged, PlanChanged };
  Kind kind;
  // The changed file's path as the notifier reported it: the watched directory as it
  // was registered (canonical) joined with the file's name.
  Path path;

  friend bool operator==(const StorageEvent&, const StorageEvent&) = default;
};

// A broadcast channel of a registration asks for 100 places; the channel makes that 128.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 100;
// A further event for one path within this time of the last one sent is dropped.
inline constexpr std::chrono::milliseconds EVENT_REPEAT_WINDOW{200};

using EventReceiver = BroadcastReceiver<StorageEvent>;
using EventRecv = BroadcastRecv<StorageEvent>;

// The sending side of one registration's channel, from which receivers are made.
// Releasing the handle leaves the registration in place for the receivers it made.
class EventStreamHandle {
 public:
  explicit EventStreamHandle(BroadcastSender<StorageEvent> sender) : sender_(std::move(sender)) {}
  // A receiver of the events sent from now on.
  EventReceiver subscribe() const { return sender_.subscribe(); }

 private:
  BroadcastSender<StorageEvent> sender_;
};

// One change as the platform notifier reports it.
struct FsNotification {
  enum class Kind {
    Create,          // any kind of creation
    Remove,          // any kind of removal
    ModifyData,      // the contents changed
    ModifyName,      // a rename: the old and/or the new name
    ModifyMetadata,  // permissions, times, attributes
    Access,          // opened, read or closed
    Other,
  };
  Kind kind;
  std::vector<Path> paths;
};

// What a notification means for a route watching these two directories (both already
// canonical when that was possible): the event for its first path that is a ".toml"
// file directly inside either, or none. Only creations, removals, content changes and
// renames count. Each path's parent is canonicalised before it is compared.
std::optional<StorageEvent> process_event(const FsNotification& notification, const Path& logs_dir,
                                          const Path& plans_dir);

// The registrations of a watcher, each with its channel and the time each path was last
// sent on it. Safe for concurrent use.
class RouteTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers the two directories; `watches` are the notifier's watches this route keeps
  // alive (given back by prune once the route is gone). Gives the handle of the route's
  // new channel; until someone subscribes, its events find no receiver and are lost.
  std::shared_ptr<EventStreamHandle> add(Path logs_dir, Path plans_dir, std::vector<int> watches = {});

  // Sends what the notification means to every route, in registration order, unless an
  // event for the same path was sent on that route within the repeat window before
  // `now` (the window's end included). A repeat does not move the window.
  void dispatch(const FsNotification& notification, Clock::time_point now);

  // Drops the routes that nobody can receive from any more: no handle and no receiver of
  // their channel is left. Gives the watches those routes kept, one entry per route that
  // named it.
  std::vector<int> prune();

  std::size_t size() const;

 private:
  struct Route {
    Path logs_dir;
    Path plans_dir;
    BroadcastSender<StorageEvent> sender;
    std::unordered_map<std::string, Clock::time_point> last_sent;  // by path
    std::vector<int> watches;
  };

  mutable std::mutex mutex_;
  std::vector<Route> routes_;
};

// Registers a ledger directory with the process's watcher (started on first use) and
// gives the handle of the registration's channel. The ledger's "logs" and "plans"
// directories are watched, without recursion, when they exist now (in canonical form
// when that can be computed); one that does not exist yet is never watched on behalf of
// this registration. Nothing else is checked: a missing ledger gives a stream that never
// receives anything. Fails with "Failed to create watcher: {reason}" when the notifier
// or its thread cannot be started, "Failed to watch logs directory {dir}: {reason}" (or
// plans) when the system refuses a watch, the inotify watch limit among the reasons.
// Registrations whose handles and receivers are all gone are dropped here, so repeated
// registration does not pile up routes or watches.
Result<std::shared_ptr<EventStreamHandle>> spawn_filesystem_watcher(const Path& base_dir);

}  // namespace lumo
