#pragma once
// How the core reaches the Python interpreter that runs plugins, without ever seeing a
// Python header.
//
// The plugin manager and the timesheet manager decide what happens and in which order,
// and word every failure; the host performs the individual Python steps (run a plugin
// file as a module, pick its plugin class, call that class, read an attribute of an
// instance, call an audience's two methods). The Python bindings implement the host over
// the interpreter that loaded the module; core tests use a fake. Python objects cross the
// core only as opaque PluginObject handles, which the host made and which only the host
// looks into.
//
// Every host call is made on the thread that drives the operation and may run plugin
// code. A Python exception raised by that code comes back as a PythonFailure (an
// AudienceFailure for the audience calls) carrying its rendered text, "{qualified type
// name}: {str(exception)}" ("<exception str() failed>" standing in when str() itself
// raises), never as a C++ exception.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"
#include "lumo/models/log.hpp"
#include "lumo/models/timesheet.hpp"

namespace lumo {

// A Python object held by the core (a plugin class, a plugin instance). Dropping the
// last handle releases the object; the host's implementation takes whatever lock that
// needs.
class PluginObject {
 public:
  virtual ~PluginObject() = default;
};

using PluginObjectHandle = std::shared_ptr<PluginObject>;

// A Python exception, rendered as "{qualified type name}: {str(exception)}".
struct PythonFailure {
  std::string text;
};

template <class T>
using PythonResult = std::expected<T, PythonFailure>;

// A failed call of an audience plugin.
struct AudienceFailure {
  // The plugin's exception, rendered as a PythonFailure is: a compile fails with it, a
  // submission records it.
  std::string text;
  // Set when the exception is not the plugin's own failure but this module refusing a
  // call that the plugin made back into a manager: the operation then ends at once with
  // `text` as its message and records nothing.
  bool abort = false;
};

template <class T>
using AudienceResult = std::expected<T, AudienceFailure>;

// The message of every step that needs Python when no interpreter is attached.
inline constexpr std::string_view PLUGINS_UNAVAILABLE =
    "Plugins cannot run: no Python interpreter is attached to this ledger";

// How a module's namespace is searched for its plugin class. A value qualifies when it
// has "__bases__", issubclass() puts it under PlanSource or Audience, and
// inspect.isabstract() says it is not abstract.
enum class ClassChoice {
  // Discovery: the last qualifying value wins. A value whose issubclass() raises is
  // passed over; an error of the "__bases__" look-up (other than AttributeError) or of
  // isabstract() fails the search. A module spec that comes back None is reported, not
  // used.
  LastQualifying,
  // Instantiation: the first qualifying value wins, and every Python error fails the
  // search. The module spec is used as it comes back.
  FirstQualifying,
};

// The outcome of running one plugin file.
struct PluginClassSearch {
  // importlib gave no module spec for the file (discovery only); nothing was run.
  bool no_spec = false;
  // The chosen class; empty when no value of the namespace qualifies.
  PluginObjectHandle plugin_class;
};

class PluginHost {
 public:
  virtual ~PluginHost() = default;

  // Imports lumo_core.plugins and takes its PlanSource and Audience: the two bases that
  // make a class a plugin class.
  virtual PythonResult<PluginObjectHandle> import_plugin_bases() = 0;

  // Runs the plugin file as a new module named `plugin_name` (through importlib's
  // spec_from_file_location, module_from_spec and the loader's exec_module; the module
  // is never entered in sys.modules) and searches its namespace as `choice` says.
  // `file` is the file's path as text, or nullopt when the path is not UTF-8 (importlib
  // then gets None). `bases` are those of import_plugin_bases; when null, the host
  // imports them itself after the file has run.
  virtual PythonResult<PluginClassSearch> find_plugin_class(const PluginObject* bases, std::string_view plugin_name,
                                                            std::optional<std::string_view> file,
                                                            ClassChoice choice) = 0;

  // Calls the plugin class with the five constructor arguments: the plugin name, the
  // instance name, the configuration and the defaults as new dicts (TOML date-times as
  // {"$__toml_private_datetime": text}) and the state directory as a pathlib.Path.
  virtual PythonResult<PluginObjectHandle> construct(const PluginObject& plugin_class, std::string_view plugin_name,
                                                     std::string_view instance_name, const toml::table& config,
                                                     const toml::table& defaults, std::string_view state_dir) = 0;

  // The instance's attribute `name` when it can be read and is a str; nullopt otherwise
  // (the Python error of the look-up is dropped).
  virtual std::optional<std::string> text_attribute(const PluginObject& instance, std::string_view name) = 0;

  // Waits for a lock that another thread holds: calls `try_acquire` until it returns
  // true; each call blocks for at most `slice`. The bindings let go of the interpreter
  // lock around each call (a plugin running on the holder's thread may need it to
  // finish) and check for signals in between; a KeyboardInterrupt there leaves as the
  // Python exception, through the core, with nothing acquired. The default just waits.
  virtual void wait_for_lock(const std::function<bool(std::chrono::milliseconds slice)>& try_acquire);

  // ---- the timesheet life cycle's calls of an audience plugin instance ----

  // Calls the instance's compile_time_sheet with a new lumo_core.models.Log holding a
  // copy of `log` as its one positional argument. What it returns must be a
  // lumo_core.models.Timesheet, whose value is copied out; anything else fails like the
  // conversion's TypeError ("TypeError: 'NoneType' object cannot be converted to
  // 'Timesheet'").
  virtual AudienceResult<Timesheet> compile_time_sheet(const PluginObject& audience, const Log& log) = 0;

  // Calls the instance's submit_timesheet with a new lumo_core.models.Timesheet holding a
  // copy of `timesheet`; whatever it returns is dropped unread, so only an exception is a
  // failure.
  virtual AudienceResult<void> submit_timesheet(const PluginObject& audience, const Timesheet& timesheet) = 0;
};

}  // namespace lumo
