#include "managers/plugin_host.hpp"

#include <fmt/format.h>

#include "lumo/managers/plugin_manager.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/py_storage.hpp"
#include "boundary/toml_convert.hpp"
#include "models/py_log.hpp"
#include "models/py_timesheet.hpp"

namespace lumo::py {

namespace {

class PyPluginObject final : public PluginObject {
 public:
  explicit PyPluginObject(nb::object object) : object_(std::move(object)) {}
  // The last handle may go on a thread without the interpreter lock.
  ~PyPluginObject() override { release_with_lock(object_); }
  PyPluginObject(const PyPluginObject&) = delete;
  PyPluginObject& operator=(const PyPluginObject&) = delete;

  const nb::object& object() const { return object_; }

 private:
  nb::object object_;
};

[[noreturn]] void raise_type_error(const std::string& message) { raise_exception(PyExc_TypeError, message); }

// A result that must be a bool, as a C++ bool; TypeError otherwise.
bool bool_result(nb::handle value) {
  if (!PyBool_Check(value.ptr())) raise_type_error(cannot_convert(value, "PyBool"));
  return value.ptr() == Py_True;
}

// Modules are imported where the steps use them, the first time they are needed.
class LazyImport {
 public:
  explicit LazyImport(const char* name) : name_(name) {}
  nb::handle operator()() {
    if (!module_.is_valid()) module_ = nb::module_::import_(name_);
    return module_;
  }

 private:
  const char* name_;
  nb::object module_;
};

// Runs the plugin file as a fresh module and gives its namespace's values: a list of
// strong references, so plugin code run while they are tested (by __bases__,
// issubclass or isabstract) cannot pull a value from under the walk by changing the
// namespace; such a change simply does not affect the walk.
std::optional<nb::list> run_plugin_file(std::string_view plugin_name, std::optional<std::string_view> file,
                                            bool none_spec_is_skipped) {
  nb::object util = nb::module_::import_("importlib.util");
  nb::object path = file ? py_str(*file) : nb::none();
  nb::object spec = util.attr("spec_from_file_location")(py_str(plugin_name), path);
  if (none_spec_is_skipped && spec.is_none()) return std::nullopt;
  // Never entered in sys.modules: a plugin named "json" must not replace the standard
  // json module, and a second run of the file must not find the first one's module.
  nb::object module = util.attr("module_from_spec")(spec);
  spec.attr("loader").attr("exec_module")(module);
  nb::object ns = module.attr("__dict__");
  if (!PyDict_Check(ns.ptr())) raise_type_error(cannot_convert(ns, "PyDict"));
  nb::object values = nb::steal(PyDict_Values(ns.ptr()));
  if (!values.is_valid()) throw nb::python_error();
  return nb::borrow<nb::list>(values);
}

// A Python exception that left an audience's method: the plugin's failure, or the refusal
// of a call it made back into a manager, which ends the operation as it stands.
AudienceFailure audience_failure(const nb::python_error& error) {
  if (is_nested_call_refusal(error.value())) {
    return AudienceFailure{.text = std::string(NESTED_BLOCKING_CALL_MESSAGE), .abort = true};
  }
  return AudienceFailure{.text = describe_python_exception(error), .abort = false};
}

// Whether the value is a class, by its "__bases__": a missing attribute says no; any
// other error of the look-up is raised.
bool has_bases(nb::handle value) {
  try {
    nb::object bases = value.attr("__bases__");
    return true;
  } catch (nb::python_error& error) {
    if (error.matches(PyExc_AttributeError)) return false;
    throw;
  }
}

class PythonPluginHost final : public PluginHost {
 public:
  PythonResult<PluginObjectHandle> import_plugin_bases() override {
    nb::gil_scoped_acquire gil;
    try {
      nb::object plugins = nb::module_::import_("lumo_core.plugins");
      nb::object bases = nb::make_tuple(plugins.attr("PlanSource"), plugins.attr("Audience"));
      return plugin_object(std::move(bases));
    } catch (nb::python_error& error) {
      return std::unexpected(PythonFailure{describe_python_exception(error)});
    }
  }

  PythonResult<PluginClassSearch> find_plugin_class(const PluginObject* bases, std::string_view plugin_name,
                                                    std::optional<std::string_view> file,
                                                    ClassChoice choice) override {
    nb::gil_scoped_acquire gil;
    try {
      const bool discovery = choice == ClassChoice::LastQualifying;
      std::optional<nb::list> values = run_plugin_file(plugin_name, file, discovery);
      if (!values) return PluginClassSearch{.no_spec = true, .plugin_class = {}};

      nb::object plan_source;
      nb::object audience;
      if (bases) {
        nb::object pair = py_object(*bases);
        plan_source = pair[0];
        audience = pair[1];
      } else {
        nb::object plugins = nb::module_::import_("lumo_core.plugins");
        plan_source = plugins.attr("PlanSource");
        audience = plugins.attr("Audience");
      }
      nb::object chosen = discovery ? last_qualifying(*values, plan_source, audience)
                                    : first_qualifying(*values, plan_source, audience);
      PluginClassSearch search;
      if (chosen.is_valid()) search.plugin_class = plugin_object(std::move(chosen));
      return search;
    } catch (nb::python_error& error) {
      return std::unexpected(PythonFailure{describe_python_exception(error)});
    }
  }

  PythonResult<PluginObjectHandle> construct(const PluginObject& plugin_class, std::string_view plugin_name,
                                             std::string_view instance_name, const toml::table& config,
                                             const toml::table& defaults, std::string_view state_dir) override {
    nb::gil_scoped_acquire gil;
    try {
      nb::object config_dict = toml_table_to_py(config);
      nb::object defaults_dict = toml_table_to_py(defaults);
      nb::object state_path = nb::module_::import_("pathlib").attr("Path")(py_str(state_dir));
      nb::object instance =
          py_object(plugin_class)(py_str(plugin_name), py_str(instance_name), config_dict, defaults_dict, state_path);
      return plugin_object(std::move(instance));
    } catch (nb::python_error& error) {
      return std::unexpected(PythonFailure{describe_python_exception(error)});
    }
  }

  std::optional<std::string> text_attribute(const PluginObject& instance, std::string_view name) override {
    nb::gil_scoped_acquire gil;
    nb::object value = nb::steal(PyObject_GetAttr(py_object(instance).ptr(), py_str(name).ptr()));
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) {
      PyErr_Clear();
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) {  // a lone surrogate has no UTF-8 form: no text that could match
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  }

  // The holder may be a plugin on another thread that let go of the interpreter lock
  // (network I/O, time.sleep) and needs it back to finish: so the lock is let go while
  // waiting, in slices, with a look at signals (Ctrl-C) between them.
  void wait_for_lock(const std::function<bool(std::chrono::milliseconds)>& try_acquire) override {
    if (!PyGILState_Check()) {
      PluginHost::wait_for_lock(try_acquire);
      return;
    }
    for (;;) {
      bool acquired = false;
      {
        nb::gil_scoped_release released;
        acquired = try_acquire(PLUGIN_LOCK_WAIT_SLICE);
      }
      if (acquired) return;
      if (PyErr_CheckSignals() != 0) throw nb::python_error();
    }
  }

  AudienceResult<Timesheet> compile_time_sheet(const PluginObject& audience, const Log& log) override {
    nb::gil_scoped_acquire gil;
    try {
      // The plugin gets a Log of its own: nothing it does to it reaches the caller's.
      nb::object result = py_object(audience).attr("compile_time_sheet")(log_into_pyobject(log));
      if (!is_py_timesheet(result)) {
        return std::unexpected(AudienceFailure{.text = "TypeError: " + cannot_convert(result, "Timesheet")});
      }
      return py_timesheet_value(result);
    } catch (nb::python_error& error) {
      return std::unexpected(audience_failure(error));
    }
  }

  AudienceResult<void> submit_timesheet(const PluginObject& audience, const Timesheet& timesheet) override {
    nb::gil_scoped_acquire gil;
    try {
      // What the plugin returns means nothing: only an exception is a failed submission.
      py_object(audience).attr("submit_timesheet")(timesheet_into_pyobject(timesheet));
      return {};
    } catch (nb::python_error& error) {
      return std::unexpected(audience_failure(error));
    }
  }

 private:
  // Discovery: the last value that qualifies. An issubclass() that raises passes the value
  // over (the Audience test then counts as false); isabstract() must answer a bool.
  nb::object last_qualifying(const nb::list& values, nb::handle plan_source, nb::handle audience) {
    LazyImport builtins("builtins");
    LazyImport inspect("inspect");
    nb::object chosen;
    for (nb::handle value : values) {
      if (!has_bases(value)) continue;
      bool is_plugin = false;
      try {
        nb::object answer = builtins().attr("issubclass")(value, plan_source);
        is_plugin = PyBool_Check(answer.ptr()) && answer.ptr() == Py_True;
      } catch (nb::python_error&) {
        continue;
      }
      try {
        nb::object answer = builtins().attr("issubclass")(value, audience);
        is_plugin = is_plugin || (PyBool_Check(answer.ptr()) && answer.ptr() == Py_True);
      } catch (nb::python_error&) {
      }
      if (!is_plugin) continue;
      if (bool_result(inspect().attr("isabstract")(value))) continue;
      chosen = nb::borrow(value);
    }
    return chosen;
  }

  // Instantiation: the first value that qualifies; every Python error fails the search.
  nb::object first_qualifying(const nb::list& values, nb::handle plan_source, nb::handle audience) {
    LazyImport builtins("builtins");
    LazyImport inspect("inspect");
    for (nb::handle value : values) {
      if (!has_bases(value)) continue;
      const bool under_plan_source = bool_result(builtins().attr("issubclass")(value, plan_source));
      const bool under_audience = bool_result(builtins().attr("issubclass")(value, audience));
      if (!under_plan_source && !under_audience) continue;
      if (!bool_result(inspect().attr("isabstract")(value))) return nb::borrow(value);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<PluginHost> python_plugin_host() {
  static const std::shared_ptr<PluginHost> host = std::make_shared<PythonPluginHost>();
  return host;
}

PluginObjectHandle plugin_object(nb::object object) { return std::make_shared<PyPluginObject>(std::move(object)); }

nb::object py_object(const PluginObject& object) {
  const auto* python = dynamic_cast<const PyPluginObject*>(&object);
  if (!python) throw std::logic_error("a plugin object that the Python host did not make");
  return python->object();
}

nb::list py_objects(const std::vector<PluginObjectHandle>& objects) {
  nb::list out;
  for (const PluginObjectHandle& object : objects) out.append(py_object(*object));
  return out;
}

}  // namespace lumo::py
