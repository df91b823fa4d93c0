#pragma once
// Change events of ledger files: one event each time a TOML file directly inside a
// registered ledger's "logs" or "plans" directory is created, removed, changed or
// renamed, so a display can follow edits made by other programs without polling.
//
// One watcher serves the whole process (Linux inotify, read by one background thread
// that is started on first use, never joined and never freed, so nothing of it runs at
// exit). Each registration gets a route with a broadcast channel of its own; its
// receivers get every event sent after they subscribed, and a receiver that falls more
// than the channel holds behind is told it lagged. On each route, the first change of a
// file is sent at once; further changes of it within 200 ms of the last event sent for it
// are held back and give one more event as soon as those 200 ms have passed, so a reader
// that reads the file again on each event always ends on its last state.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumo/base/broadcast.hpp"
#include "lumo/base/error.hpp"
#include "lumo/storage/storage.hpp"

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
// Changes of one path within this time of the last event sent for it (its end included)
// are held back until it has passed.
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

// The registrations of a watcher, each with its channel and, per path, when an event for
// it was last sent and whether a change of it has been held back since. Safe for
// concurrent use.
class RouteTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers the two directories. Gives the handle of the route's new channel; until
  // someone subscribes, its events find no receiver and are lost.
  std::shared_ptr<EventStreamHandle> add(Path logs_dir, Path plans_dir);

  // Sends what the notification means to every route, in registration order. A change
  // of a path within the repeat window after the last event sent for it on that route
  // (the window's end included) is held back instead: it gives one trailing event once
  // the window has passed, however many changes were held. Trailing events of the route
  // that are due by `now` go first, so a route's events keep the order of the changes.
  void dispatch(const FsNotification& notification, Clock::time_point now);

  // Sends every trailing event whose window has passed by `now` (strictly after its
  // end). Each counts as sent at `now` and opens its path's next window. Gives the
  // instant at which the next held change falls due, if any is held.
  std::optional<Clock::time_point> send_due(Clock::time_point now);

  // Drops the routes that nobody can receive from any more: no handle and no receiver of
  // their channel is left.
  void prune();

  // Whether a route that somebody can still receive from takes the notifications of
  // `dir`: its logs or plans directory is `dir`, compared as notifications are matched.
  // A directory's watch must stay while this holds.
  bool serves(const Path& dir) const;

  std::size_t size() const;

 private:
  struct Route {
    Path logs_dir;
    Path plans_dir;
    BroadcastSender<StorageEvent> sender;
    std::unordered_map<std::string, Clock::time_point> last_sent;  // by path
    std::unordered_map<std::string, StorageEvent> held;            // by path: held back, not sent yet
  };

  static void send_due_locked(Route& route, Clock::time_point now, const std::string* except);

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
// Registrations whose handles and receivers are all gone are dropped here, and with them
// every watch that no remaining registration takes notifications from, so repeated
// registration does not pile up routes or watches. A watch stays while any live
// registration matches its directory, also one that did not ask for it (a ledger
// registered before its "plans" directory existed hears of it once another registration
// watches it).
Result<std::shared_ptr<EventStreamHandle>> spawn_filesystem_watcher(const Path& base_dir);

}  // namespace lumo
