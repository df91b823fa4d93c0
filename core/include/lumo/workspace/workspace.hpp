#pragma once
// The root object of an opened ledger: its storage, its configuration and its managers,
// and the current instant and date in the ledger's zone.

#include <functional>
#include <memory>

#include "lumo/base/error.hpp"
#include "lumo/managers/plugin_host.hpp"
#include "lumo/models/config.hpp"
#include "lumo/storage/storage.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

class PlanManager;
class LogManager;
class TimesheetManager;
class IdentityManager;
class PluginManagerMutex;

class Workspace {
 public:
  // Reads the system clock; tests may hand in another.
  using Clock = std::function<absl::Time()>;

  // Opens the default ledger (LUMO_DIR, else ~/.lumo) on the file system (the `new` of
  // the interface). `plugin_host` runs the ledger's plugins; without one, nothing that
  // needs a plugin can run.
  static Result<std::shared_ptr<Workspace>> open(std::shared_ptr<PluginHost> plugin_host = {});
  // Opens a ledger through the given storage: reads and parses its config.toml.
  static Result<std::shared_ptr<Workspace>> with_storage(StorageHandle storage, Clock clock = {},
                                                         std::shared_ptr<PluginHost> plugin_host = {});

  const StorageHandle& storage() const { return storage_; }
  const Config& config() const { return config_; }
  const std::shared_ptr<PlanManager>& plans() const { return plans_; }
  const std::shared_ptr<LogManager>& logs() const { return logs_; }
  const std::shared_ptr<TimesheetManager>& timesheets() const { return timesheets_; }
  const std::shared_ptr<IdentityManager>& identities() const { return identities_; }
  // The workspace's plugin manager behind its lock; operations that call plugins (the
  // plan manager's remotes, the timesheet operations that reach audiences) hold it for
  // their whole run.
  const std::shared_ptr<PluginManagerMutex>& plugins() const { return plugins_; }
  // What runs the ledger's plugins (the same host as the plugin manager's); null when
  // no interpreter is attached.
  const std::shared_ptr<PluginHost>& plugin_host() const { return plugin_host_; }

  // The current instant in the ledger's zone, read afresh on every call.
  ZonedInstant now() const;
  // The local date of `now()` in the ledger's zone.
  Date today() const;

  // Only with_storage builds a workspace (its managers come with it); the key keeps
  // everyone else from making one without them, while make_shared may still call this.
  class Key {
    Key() = default;
    friend class Workspace;
  };
  Workspace(Key, StorageHandle storage, Config config, Clock clock);

 private:
  StorageHandle storage_;
  Config config_;
  Clock clock_;
  std::shared_ptr<PlanManager> plans_;
  std::shared_ptr<LogManager> logs_;
  std::shared_ptr<TimesheetManager> timesheets_;
  std::shared_ptr<IdentityManager> identities_;
  std::shared_ptr<PluginManagerMutex> plugins_;
  std::shared_ptr<PluginHost> plugin_host_;
};

}  // namespace lumo
