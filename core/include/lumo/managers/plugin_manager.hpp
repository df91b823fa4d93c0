#pragma once
// The plugin manager: finds the Python plugins kept in the ledger, builds their
// instances, and builds one instance per remote configuration.
//
// A plugin is a directory that the storage lists for the plugins directory and whose
// name (the listed entry's last component) does not begin with "."; its code is
// <entry>/plugin/plugin.py, which defines a class derived from
// lumo_core.plugins.PlanSource or lumo_core.plugins.Audience. Discovery runs every
// plugin file once and remembers, per plugin name, the file and its class; it happens
// once per registry, and the registry is never emptied or scanned again. Every instance
// is built from a fresh run of the plugin file, with its own state directory
// plugin_state/<instance name>.
//
// The manager reaches the ledger through the Storage, except for the tests made on the
// local file system (whether a listed entry is a directory, whether its plugin file
// exists and is a regular file of at most 64 MiB, which Python is then asked to run),
// and Python through the PluginHost. Names that become path components (instance names,
// remote ids, plugin names) are checked before any path is built.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <unordered_map>
#include <vector>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"
#include "lumo/managers/plugin_host.hpp"
#include "lumo/models/remote.hpp"
#include "lumo/storage/storage.hpp"

namespace lumo {

// One discovered plugin: its plugin.py and the class that discovery chose.
struct PluginEntry {
  Path file;
  PluginObjectHandle plugin_class;
};

// Which plugins a ledger has: absent until a load succeeds, then present for good.
// Its mutex is held only for short steps that never run Python or touch the storage.
class PluginRegistry {
 public:
  using Map = std::unordered_map<std::string, PluginEntry>;

  // A copy of the map, or nullopt while not loaded.
  std::optional<Map> snapshot() const;
  bool loaded() const;
  // Stores the map of a successful load, replacing one another load stored meanwhile.
  void store(Map map);

 private:
  mutable std::mutex mutex_;
  std::optional<Map> plugins_;
};

class PluginManager {
 public:
  // A manager with a fresh registry (the `new` of the interface). Without a host every
  // step that needs Python fails.
  PluginManager(StorageHandle storage, std::shared_ptr<PluginHost> host);

  // A copy shares the storage, the host and the registry.
  PluginManager(const PluginManager&) = default;
  PluginManager& operator=(const PluginManager&) = default;

  const StorageHandle& storage() const { return storage_; }
  const std::shared_ptr<PluginHost>& host() const { return host_; }
  const std::shared_ptr<PluginRegistry>& registry() const { return registry_; }

  // The storage's plugins directory.
  Path plugin_dir() const;

  // Discovers the plugins, unless the registry is loaded already. No plugins directory:
  // loaded and empty. Errors: "Failed to list plugin directories" (over the storage's
  // error), "Failed to load plugin file {quoted path}: {reason}" (a plugin file that is
  // not a regular file or is larger than 64 MiB), "Python error: {exception}" (any
  // Python failure, a plugin file raising included, and a listed directory without a
  // last component or whose name cannot be a plugin name); the registry then stays not
  // loaded, so the next call scans again.
  Status load_plugins() const;

  // Builds one instance of a registered plugin: loads the plugins, creates
  // plugin_state/<instance_name>, runs the plugin file afresh and calls the first
  // qualifying class of its namespace with the five constructor arguments.
  // Errors: the refusal of an unsafe plugin or instance name, those of load_plugins,
  // "Plugin '{}' not found", "Failed to create plugin state directory", "Invalid plugin
  // file path", "Invalid plugin state directory path", "Failed to instantiate plugin:
  // plugin file {quoted path}: {reason}" (the file, checked again before it runs, is no
  // longer a regular file of at most 64 MiB, or is gone), "Failed to instantiate plugin:
  // {exception}" (among them "ValueError: No concrete plugin class found in {name}").
  Result<PluginObjectHandle> instantiate_plugin(std::string_view plugin_name, std::string_view instance_name,
                                                const toml::table& config, const toml::table& defaults) const;

  // Every remote configuration (remotes/*.toml, as the storage lists them), read
  // afresh; loads no plugin. Errors: "Failed to list remote config files", "Failed to
  // read remote file: {quoted path}", "Failed to parse remote config: {quoted path}";
  // the first one ends the call.
  Result<std::vector<Remote>> get_remote_configs() const;

  // One new instance per remote configuration, in listing order: the remote's plugin,
  // its id as the instance name, its connection as the configuration and its vocabulary
  // as the defaults. Each file is read and its instance built before the next file is
  // read. Errors: those of load_plugins and get_remote_configs, and "Failed to
  // instantiate plan remote plugin '{id}'" over the refusal of an unsafe remote id or
  // the error of instantiate_plugin.
  Result<std::vector<PluginObjectHandle>> plan_remotes() const;

  // Exactly plan_remotes: every instance, plan sources included.
  Result<std::vector<PluginObjectHandle>> audiences() const;

  // The first instance of audiences() whose attribute `id` is a str equal to the given
  // text; instances without such an id are passed over. Errors: those of audiences().
  Result<std::optional<PluginObjectHandle>> get_audience_by_id(std::string_view audience_id) const;

  // The defaults handed to a remote's plugin: "roles", "impacts", "modes" and
  // "subjects", each as an array of its texts, those whose list is not empty.
  static toml::table remote_defaults(const RemoteVocabulary& vocabulary);

  // Refuses a name that is to become one path component: empty, ".", "..", or holding
  // "/", "\" or NUL. `what` names the kind of name ("plugin instance name"); the
  // message shows the value.
  static Status check_name(std::string_view what, std::string_view value);

 private:
  Result<PluginHost*> python() const;
  Result<std::vector<Path>> list_remote_files() const;
  Result<Remote> read_remote_file(const Path& path) const;

  StorageHandle storage_;
  std::shared_ptr<PluginHost> host_;
  std::shared_ptr<PluginRegistry> registry_;
};

// A PluginManager behind a lock, shared by everyone who uses that manager: the
// workspace's own (held by the plan manager's remotes and the timesheet operations for
// their whole run) and the one that the Python PluginManager objects of a workspace
// share.
//
// The lock is waited for through the host, so the interpreter lock is let go while a
// plugin on another thread finishes. Taking it again on the thread that holds it (plugin
// code calling back into the plugin manager) is refused at once instead of waiting for
// ever. A holder that meets an internal fault poisons it: from then on every lock()
// fails.
class PluginManagerMutex {
 public:
  explicit PluginManagerMutex(PluginManager manager);
  PluginManagerMutex(const PluginManagerMutex&) = delete;
  PluginManagerMutex& operator=(const PluginManagerMutex&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

    PluginManager& operator*() const { return owner_->manager_; }
    PluginManager* operator->() const { return &owner_->manager_; }
    // Marks the lock poisoned; it stays held until the guard goes.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class PluginManagerMutex;
    Guard(PluginManagerMutex* owner, std::unique_lock<std::timed_mutex> lock);
    PluginManagerMutex* owner_;
    std::unique_lock<std::timed_mutex> lock_;
  };

  // Waits for the lock (through the manager's host). Errors: PLUGIN_MANAGER_REENTERED
  // when this thread holds it already, PLUGIN_MANAGER_POISONED once poisoned.
  Result<Guard> lock();

  // A copy of the manager, taken under the lock: it shares the storage, the host and
  // the registry.
  Result<PluginManager> copy_manager();

  bool poisoned() const { return poisoned_; }

 private:
  PluginManager manager_;
  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> poisoned_{false};
};

inline constexpr std::string_view PLUGIN_MANAGER_POISONED = "poisoned lock: another task failed inside";
inline constexpr std::string_view PLUGIN_MANAGER_REENTERED =
    "The plugin manager is already in use on this thread: code that a plugin manager call runs (a "
    "plugin) cannot call the plugin manager again";

// How long one wait for a plugin-manager lock blocks before the host may look at
// signals.
inline constexpr std::chrono::milliseconds PLUGIN_LOCK_WAIT_SLICE{100};

}  // namespace lumo
