#include "lumo/managers/plugin_manager.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lumo/storage/file_system_storage.hpp"
#include "base/names.hpp"
#include "base/quoted.hpp"
#include "base/unicode.hpp"

namespace lumo {

namespace {

constexpr std::string_view PLUGIN_SUBDIR = "plugin";
constexpr std::string_view PLUGIN_FILE = "plugin.py";

std::unexpected<Error> python_error(std::string_view text) { return fail(fmt::format("Python error: {}", text)); }

std::unexpected<Error> instantiate_error(std::string_view text) {
  return fail(fmt::format("Failed to instantiate plugin: {}", text));
}

// A listed entry's last component, which names its plugin. Trailing separators and "."
// steps are not components ("plugins/a/" and "plugins/a/." both end in "a"); a path
// that ends in "..", or holds nothing but a root and such steps, has none. The path is
// taken as listed, never resolved: a storage may list its entries through another
// spelling of the plugins directory (a real path where the base runs through a link).
std::optional<std::string> last_component(const Path& path) {
  std::optional<std::string> last;
  for (const Path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part.native();
  }
  if (last == "..") return std::nullopt;
  return last;
}

// The test made on the local file system: a directory, symbolic links followed.
bool is_directory_on_disk(const Path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Whether the file system can tell anything about the path (links followed).
bool exists_on_disk(const Path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// A plugin file is read like a ledger file before Python is asked to run it: Python's
// import would wait for good on a FIFO and read a link to a device until memory runs
// out. `action` words the failure ("Failed to load plugin file"); the message names the
// file and the reason.
Status check_plugin_file(const Path& file, std::string_view action) {
  Status readable = FileSystemStorage::check_readable_file(file);
  if (readable) return {};
  std::string message = fmt::format("{} {}: {}", action, quoted_path(file), readable.error().message());
  return fail(std::move(readable).error().context(std::move(message)));
}

std::optional<std::string_view> utf8_text(const Path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string_view(bytes);
}

}  // namespace

// ---- registry ----------------------------------------------------------------------

std::optional<PluginRegistry::Map> PluginRegistry::snapshot() const {
  const std::lock_guard lock(mutex_);
  return plugins_;
}

bool PluginRegistry::loaded() const {
  const std::lock_guard lock(mutex_);
  return plugins_.has_value();
}

void PluginRegistry::store(Map map) {
  std::optional<Map> previous(std::move(map));
  {
    const std::lock_guard lock(mutex_);
    plugins_.swap(previous);
  }
  // A map that another load stored meanwhile is released here, outside the lock: dropping
  // its classes may run Python code.
}

// ---- manager -----------------------------------------------------------------------

PluginManager::PluginManager(StorageHandle storage, std::shared_ptr<PluginHost> host)
    : storage_(std::move(storage)), host_(std::move(host)), registry_(std::make_shared<PluginRegistry>()) {}

Path PluginManager::plugin_dir() const { return storage_->plugins_dir(); }

Status PluginManager::check_name(std::string_view what, std::string_view value) {
  if (is_path_component(value)) return {};
  return fail(fmt::format(
      "Invalid {} {}: a name that becomes a path component must not be empty, \".\" or \"..\" and must not "
      "contain \"/\", \"\\\" or NUL",
      what, quoted_text(value)));
}

Result<PluginHost*> PluginManager::python() const {
  if (!host_) return fail(std::string(PLUGINS_UNAVAILABLE));
  return host_.get();
}

Status PluginManager::load_plugins() const {
  if (registry_->loaded()) return {};

  const Path dir = storage_->plugins_dir();
  if (!storage_->exists(dir)) {
    registry_->store({});
    return {};
  }
  const std::vector<Path> entries =
      LUMO_TRY(with_context(storage_->list_files(dir, "*"), "Failed to list plugin directories"));

  PluginHost* host = LUMO_TRY(python());
  const PythonResult<PluginObjectHandle> bases = host->import_plugin_bases();
  if (!bases) return python_error(bases.error().text);

  PluginRegistry::Map found;
  for (const Path& entry : entries) {
    if (!is_directory_on_disk(entry)) continue;

    const std::optional<std::string> last = last_component(entry);
    if (!last || !is_valid_utf8(*last)) return python_error("ValueError: Invalid plugin directory name");
    const std::string& name = *last;
    if (name.starts_with('.')) continue;
    // A name that could not be a path component of its own is refused outright.
    if (!check_name("plugin name", name)) {
      return python_error(fmt::format("ValueError: Invalid plugin directory name {}", quoted_text(name)));
    }

    Path file = entry / PLUGIN_SUBDIR / PLUGIN_FILE;
    if (!exists_on_disk(file)) continue;
    LUMO_CHECK(check_plugin_file(file, "Failed to load plugin file"));

    const PythonResult<PluginClassSearch> search =
        host->find_plugin_class(bases->get(), name, utf8_text(file), ClassChoice::LastQualifying);
    if (!search) return python_error(search.error().text);
    if (search->no_spec || !search->plugin_class) continue;
    found.insert_or_assign(name, PluginEntry{std::move(file), search->plugin_class});
  }

  registry_->store(std::move(found));
  return {};
}

Result<PluginObjectHandle> PluginManager::instantiate_plugin(std::string_view plugin_name,
                                                             std::string_view instance_name,
                                                             const toml::table& config,
                                                             const toml::table& defaults) const {
  LUMO_CHECK(check_name("plugin name", plugin_name));
  LUMO_CHECK(check_name("plugin instance name", instance_name));
  LUMO_CHECK(load_plugins());

  Path file;
  {
    const std::optional<PluginRegistry::Map> plugins = registry_->snapshot();
    if (!plugins) return fail("Plugins not loaded");
    const auto found = plugins->find(std::string(plugin_name));
    if (found == plugins->end()) return fail(fmt::format("Plugin '{}' not found", plugin_name));
    file = found->second.file;
  }

  const Path state_dir = storage_->plugin_state_dir() / Path(std::string(instance_name));
  LUMO_CHECK(with_context(storage_->create_dir_all(state_dir), "Failed to create plugin state directory"));

  const std::optional<std::string_view> file_text = utf8_text(file);
  if (!file_text) return fail("Invalid plugin file path");
  const std::optional<std::string_view> state_text = utf8_text(state_dir);
  if (!state_text) return fail("Invalid plugin state directory path");

  // The file runs again, and may have been replaced since discovery. One removed since
  // then is left to Python, whose FileNotFoundError names it.
  if (exists_on_disk(file)) LUMO_CHECK(check_plugin_file(file, "Failed to instantiate plugin: plugin file"));
  PluginHost* host = LUMO_TRY(python());
  const PythonResult<PluginClassSearch> search =
      host->find_plugin_class(nullptr, plugin_name, *file_text, ClassChoice::FirstQualifying);
  if (!search) return instantiate_error(search.error().text);
  if (!search->plugin_class) {
    return instantiate_error(fmt::format("ValueError: No concrete plugin class found in {}", plugin_name));
  }
  PythonResult<PluginObjectHandle> instance =
      host->construct(*search->plugin_class, plugin_name, instance_name, config, defaults, *state_text);
  if (!instance) return instantiate_error(instance.error().text);
  return std::move(*instance);
}

// ---- remote configurations ---------------------------------------------------------

Result<std::vector<Path>> PluginManager::list_remote_files() const {
  return with_context(storage_->list_files(storage_->remotes_dir(), "*.toml"), "Failed to list remote config files");
}

Result<Remote> PluginManager::read_remote_file(const Path& path) const {
  const std::string text = LUMO_TRY(
      with_context(storage_->read_string(path), fmt::format("Failed to read remote file: {}", quoted_path(path))));
  return with_context(Remote::from_toml(text), fmt::format("Failed to parse remote config: {}", quoted_path(path)));
}

Result<std::vector<Remote>> PluginManager::get_remote_configs() const {
  std::vector<Remote> remotes;
  for (const Path& path : LUMO_TRY(list_remote_files())) remotes.push_back(LUMO_TRY(read_remote_file(path)));
  return remotes;
}

toml::table PluginManager::remote_defaults(const RemoteVocabulary& vocabulary) {
  toml::table defaults;
  const auto add = [&](std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    toml::array array;
    for (const std::string& value : values) array.push_back(value);
    defaults.insert_or_assign(key, std::move(array));
  };
  add("roles", vocabulary.roles);
  add("impacts", vocabulary.impacts);
  add("modes", vocabulary.modes);
  add("subjects", vocabulary.subjects);
  return defaults;
}

Result<std::vector<PluginObjectHandle>> PluginManager::plan_remotes() const {
  LUMO_CHECK(load_plugins());
  std::vector<PluginObjectHandle> instances;
  for (const Path& path : LUMO_TRY(list_remote_files())) {
    const Remote remote = LUMO_TRY(read_remote_file(path));
    const std::string context = fmt::format("Failed to instantiate plan remote plugin '{}'", remote.id);
    // The id names the instance's state directory.
    LUMO_CHECK(with_context(check_name("remote id", remote.id), context));
    instances.push_back(LUMO_TRY(with_context(
        instantiate_plugin(remote.plugin, remote.id, remote.connection, remote_defaults(remote.vocabulary)), context)));
  }
  return instances;
}

Result<std::vector<PluginObjectHandle>> PluginManager::audiences() const { return plan_remotes(); }

Result<std::optional<PluginObjectHandle>> PluginManager::get_audience_by_id(std::string_view audience_id) const {
  std::vector<PluginObjectHandle> instances = LUMO_TRY(audiences());
  for (PluginObjectHandle& instance : instances) {
    PluginHost* host = LUMO_TRY(python());
    if (host->text_attribute(*instance, "id") == audience_id) return std::move(instance);
  }
  return std::nullopt;
}

// ---- the shared, locked manager ------------------------------------------------------

PluginManagerMutex::PluginManagerMutex(PluginManager manager) : manager_(std::move(manager)) {}

PluginManagerMutex::Guard::Guard(PluginManagerMutex* owner, std::unique_lock<std::timed_mutex> lock)
    : owner_(owner), lock_(std::move(lock)) {
  owner_->owner_ = std::this_thread::get_id();
}

PluginManagerMutex::Guard::Guard(Guard&& other) noexcept : owner_(other.owner_), lock_(std::move(other.lock_)) {}

PluginManagerMutex::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  owner_->owner_ = std::thread::id();
  lock_.unlock();
}

Result<PluginManagerMutex::Guard> PluginManagerMutex::lock() {
  if (owner_.load() == std::this_thread::get_id()) return fail(std::string(PLUGIN_MANAGER_REENTERED));
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    auto try_acquire = [&](std::chrono::milliseconds slice) { return lock.try_lock_for(slice); };
    if (manager_.host()) {
      manager_.host()->wait_for_lock(try_acquire);
    } else {
      lock.lock();
    }
  }
  if (poisoned_) return fail(std::string(PLUGIN_MANAGER_POISONED));
  return Guard(this, std::move(lock));
}

Result<PluginManager> PluginManagerMutex::copy_manager() {
  const Guard guard = LUMO_TRY(lock());
  return *guard;
}

void PluginHost::wait_for_lock(const std::function<bool(std::chrono::milliseconds)>& try_acquire) {
  while (!try_acquire(PLUGIN_LOCK_WAIT_SLICE)) {
  }
}

}  // namespace lumo
