/*
 * Builds a workspace from storage. with_storage reads the config file's text through the storage,
 * parses it as TOML, and then creates the workspace together with its managers, all sharing that
 * one storage. open does the same over a newly created file-system storage and the system clock.
 * now() pairs the clock's instant with the configured timezone, and today() takes that pair's
 * local date, so both depend on the config parsed at build time.
 */
#include "lumo/workspace/workspace.hpp"

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "lumo/managers/identity_manager.hpp"
#include "lumo/managers/log_manager.hpp"
#include "lumo/managers/plan_manager.hpp"
#include "lumo/managers/plugin_manager.hpp"
#include "lumo/managers/timesheet_manager.hpp"
#include "lumo/storage/file_system_storage.hpp"

namespace lumo {

Workspace::Workspace(Key, StorageHandle storage, Config config, Clock clock)
    : storage_(std::move(storage)), config_(std::move(config)), clock_(std::move(clock)) {
  // An empty clock is replaced by the system time, so now() always has something to call;
  // with_storage passes an empty clock when the caller gives none.
  if (!clock_) clock_ = [] { return absl::Now(); };
}

Result<std::shared_ptr<Workspace>> Workspace::open(std::shared_ptr<PluginHost> plugin_host) {
  // A failure to create the storage returns at once with its own error; no config is read.
  auto storage = LUMO_TRY(FileSystemStorage::create());
  return with_storage(std::make_shared<FileSystemStorage>(std::move(storage)), {}, std::move(plugin_host));
}

Result<std::shared_ptr<Workspace>> Workspace::with_storage(StorageHandle storage, Clock clock,
                                                           std::shared_ptr<PluginHost> plugin_host) {
  // A read error is passed on unchanged, while a parse error below is wrapped with a prefix naming
  // the config.
  const std::string text = LUMO_TRY(storage->read_string(storage->config_file()));
  auto config = Config::from_toml(text);
  if (!config) return fail(fmt::format("Failed to parse config: {}", config.error().message()));

  // The managers get a weak reference to a workspace that nobody can reach until it is
  // returned, so none of them can see it half built.
  auto workspace = std::make_shared<Workspace>(Key(), storage, std::move(*config), std::move(clock));
  // The managers are held by shared pointers from the workspace, so a shared pointer back would
  // form a cycle; a weak one lets the workspace be freed.
  const std::weak_ptr<const Workspace> self = workspace;
  workspace->plans_ = std::make_shared<PlanManager>(storage);
  workspace->logs_ = std::make_shared<LogManager>(storage, self, workspace->config_.timezone);
  workspace->timesheets_ = std::make_shared<TimesheetManager>(storage, self);
  workspace->identities_ = std::make_shared<IdentityManager>(storage);
  // This copies plugin_host before the next line moves it into the plugin manager; swapping the
  // two lines would store an empty pointer here.
  workspace->plugin_host_ = plugin_host;
  workspace->plugins_ = std::make_shared<PluginManagerMutex>(PluginManager(storage, std::move(plugin_host)));
  return workspace;
}

ZonedInstant Workspace::now() const { return ZonedInstant(clock_(), config_.timezone); }

// The date is local to the configured zone: at 23:30 UTC in a zone of +01:00, today() is already
// the next day.
Date Workspace::today() const { return now().local_date(); }

}  // namespace lumo
