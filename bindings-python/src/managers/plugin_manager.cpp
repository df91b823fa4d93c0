// lumo_core.managers.PluginManager: the ledger's plugins, for Python.
//
// Every method reads its arguments first (TypeError), then takes the lock that the
// objects of one manager share and runs the core operation under it. The lock is waited
// for with the interpreter lock let go, so a plugin that lets go of it on another thread
// can finish; a plugin calling back into a manager from the call that runs it is refused
// at once (the nested-call guard). Only an internal fault while the lock is held
// poisons it: a refused argument, a plugin's Python exception or a KeyboardInterrupt
// leave it usable.

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/py_storage.hpp"
#include "boundary/registry.hpp"
#include "boundary/remote_dict.hpp"
#include "boundary/toml_convert.hpp"
#include "managers/managers.hpp"
#include "managers/plugin_host.hpp"

namespace lumo::py {

namespace {

// Runs f(manager) under the shared lock, inside the nested-call guard.
template <class F>
decltype(auto) with_manager(const PyPluginManager& self, F&& f) {
  return run_blocking([&]() -> decltype(auto) {
    PluginManagerMutex::Guard guard = unwrap(self.shared->lock(), ErrorFamily::Manager);
    try {
      return f(*guard);
    } catch (const nb::python_error&) {
      throw;  // a Python exception (an interrupt included), raised on purpose
    } catch (const nb::builtin_exception&) {
      throw;
    } catch (const StorageCallAbort&) {
      throw;  // a storage object written in Python failed; the manager is intact
    } catch (...) {
      guard.poison();
      throw;
    }
  });
}

// A settings dict as a TOML table; ValueError "Invalid {what}: {reason}" when a value
// cannot be one.
toml::table settings_table(nb::handle dict, const char* what) {
  Result<toml::table> table = py_to_toml_table_result(dict);
  if (!table) raise_error(ErrorFamily::PluginSettings, Error(fmt::format("Invalid {}: {}", what, table.error().message())));
  return std::move(*table);
}

constexpr const char* kLoadPluginsDoc =
    "Load all available plugins from the plugins directory\n\n"
    "Returns:\n"
    "    Dictionary of plugin_name -> plugin_class";

constexpr const char* kInstantiatePluginDoc =
    "Instantiate a plugin with the given config\n\n"
    "Args:\n"
    "    plugin_name: Name of the plugin to instantiate\n"
    "    instance_name: Name for this instance\n"
    "    config: Plugin-specific configuration\n"
    "    defaults: Default configuration values\n\n"
    "Returns:\n"
    "    The instantiated plugin object";

constexpr const char* kGetRemoteConfigsDoc =
    "Get remote configurations\n\n"
    "Returns the raw Remote configuration objects for all configured remotes.\n"
    "Use this to access remote metadata like connection settings, vocabulary, etc.\n\n"
    "Returns:\n"
    "    List of remote configuration dictionaries";

constexpr const char* kPlanRemotesDoc =
    "Get instantiated plan remote plugins based on config\n\n"
    "Returns:\n"
    "    List of plan remote plugin instances";

constexpr const char* kAudiencesDoc =
    "Get instantiated audience plugins based on config\n\n"
    "Returns:\n"
    "    List of audience plugin instances";

constexpr const char* kGetAudienceByIdDoc =
    "Get a specific audience plugin by ID\n\n"
    "Args:\n"
    "    audience_id: The ID of the audience to find\n\n"
    "Returns:\n"
    "    The audience plugin instance, or None if not found";

}  // namespace

nb::object plugin_manager_into_pyobject(std::shared_ptr<PluginManagerMutex> shared, StorageOwner owner) {
  return nb::cast(PyPluginManager{std::move(shared), std::move(owner)});
}

void register_plugin_manager(nb::module_& managers) {
  auto cls = bare_class<PyPluginManager>("PluginManager",
                                         "PluginManager(storage)\n--\n\nPython wrapper for PluginManager",
                                         nb::type_slots(gc_slots<PyPluginManager>));

  cls.def(
      "__init__",
      [](PyPluginManager* self, nb::handle storage) {
        StorageOwner owner = StorageOwner::wrap(storage);
        PluginManager manager(owner.storage(), python_plugin_host());
        new (self) PyPluginManager{std::make_shared<PluginManagerMutex>(std::move(manager)), std::move(owner)};
      },
      nb::arg("storage").none(), nb::sig("def __init__(self, storage)"));

  cls.def(
      "load_plugins",
      [](const PyPluginManager& self) {
        return with_manager(self, [](PluginManager& manager) {
          unwrap(manager.load_plugins(), ErrorFamily::Manager);
          const std::optional<PluginRegistry::Map> plugins = manager.registry()->snapshot();
          if (!plugins) raise_exception(PyExc_RuntimeError, "Plugins not loaded");
          nb::dict out;
          for (const auto& [name, entry] : *plugins) {
            out[py_str(name)] = py_object(*entry.plugin_class);
          }
          return out;
        });
      },
      nb::sig("def load_plugins(self)"), kLoadPluginsDoc);

  cls.def(
      "instantiate_plugin",
      [](const PyPluginManager& self, nb::handle plugin_name, nb::handle instance_name, nb::handle config,
         nb::handle defaults) {
        const std::string plugin = text_arg(plugin_name, "plugin_name");
        const std::string instance = text_arg(instance_name, "instance_name");
        const nb::dict config_dict = dict_arg(config, "config");
        const nb::dict defaults_dict = dict_arg(defaults, "defaults");
        PluginObjectHandle made = with_manager(self, [&](PluginManager& manager) {
          const toml::table config_table = settings_table(config_dict, "config");
          const toml::table defaults_table = settings_table(defaults_dict, "defaults");
          return unwrap(manager.instantiate_plugin(plugin, instance, config_table, defaults_table),
                        ErrorFamily::Manager);
        });
        return py_object(*made);
      },
      nb::arg("plugin_name").none(), nb::arg("instance_name").none(), nb::arg("config").none(),
      nb::arg("defaults").none(), nb::sig("def instantiate_plugin(self, plugin_name, instance_name, config, defaults)"),
      kInstantiatePluginDoc);

  cls.def(
      "get_remote_configs",
      [](const PyPluginManager& self) {
        return with_manager(self, [](PluginManager& manager) {
          nb::list out;
          for (const Remote& remote : unwrap(manager.get_remote_configs(), ErrorFamily::Manager)) {
            out.append(remote_to_py(remote));
          }
          return out;
        });
      },
      nb::sig("def get_remote_configs(self)"), kGetRemoteConfigsDoc);

  cls.def(
      "plan_remotes",
      [](const PyPluginManager& self) {
        const std::vector<PluginObjectHandle> instances = with_manager(
            self, [](PluginManager& manager) { return unwrap(manager.plan_remotes(), ErrorFamily::Manager); });
        return py_objects(instances);
      },
      nb::sig("def plan_remotes(self)"), kPlanRemotesDoc);

  cls.def(
      "audiences",
      [](const PyPluginManager& self) {
        const std::vector<PluginObjectHandle> instances = with_manager(
            self, [](PluginManager& manager) { return unwrap(manager.audiences(), ErrorFamily::Manager); });
        return py_objects(instances);
      },
      nb::sig("def audiences(self)"), kAudiencesDoc);

  cls.def(
      "get_audience_by_id",
      [](const PyPluginManager& self, nb::handle audience_id) -> nb::object {
        const std::string id = text_arg(audience_id, "audience_id");
        const std::optional<PluginObjectHandle> found = with_manager(self, [&](PluginManager& manager) {
          return unwrap(manager.get_audience_by_id(id), ErrorFamily::Manager);
        });
        return found ? py_object(**found) : nb::none();
      },
      nb::arg("audience_id").none(), nb::sig("def get_audience_by_id(self, audience_id)"), kGetAudienceByIdDoc);

  publish_class(managers, "PluginManager", cls);
}

}  // namespace lumo::py
