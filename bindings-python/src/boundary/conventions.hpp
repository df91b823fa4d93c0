#pragma once
// Conventions every Python class of the module follows: reading arguments (with the
// "argument '{name}': {reason}" TypeError), turning core errors into Python exceptions
// by class family, and refusing a nested blocking manager call on the same thread.
//
// Functions take their arguments as nb::handle and convert them here, so the messages
// are ours and the checks happen before any file is touched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo::py {

namespace nb = nanobind;

// ---- argument reading ------------------------------------------------------------

// The qualified name of the value's type ("int", "datetime").
std::string py_type_name(nb::handle value);
// "'{type}' object cannot be converted to '{target}'".
std::string cannot_convert(nb::handle value, std::string_view target);

// TypeError "argument '{name}': {reason}".
[[noreturn]] void raise_argument_error(std::string_view name, std::string_view reason);

// The UTF-8 bytes of a str (or subclass), NULs included; raises for lone surrogates.
std::string str_utf8(nb::handle str);

// The readers below refuse a value of another type with "argument '{name}': '{type}' object
// cannot be converted to '{target}'". `target` is the type's name as the calling class
// words it: Python's own ("str", "date", "datetime") unless given, or the one some
// classes use ("PyString", "PyDate", "PyDateTime").
std::string text_arg(nb::handle value, const char* name, std::string_view target = "str");
std::optional<std::string> opt_text_arg(nb::handle value, const char* name, std::string_view target = "str");
// Any sequence (list, tuple, ...), but never a single str (nor None), whose every item
// passes `accept`; each is converted by `take`. A refused item is named by `item_type`;
// a str is refused as "a str cannot be taken as a list of {items}".
template <class T, class Accept, class Take>
std::vector<T> sequence_arg(nb::handle value, const char* name, std::string_view items, std::string_view item_type,
                            Accept accept, Take take) {
  if (PyUnicode_Check(value.ptr())) raise_argument_error(name, "a str cannot be taken as a list of " + std::string(items));
  if (!PySequence_Check(value.ptr())) raise_argument_error(name, cannot_convert(value, "Sequence"));
  const Py_ssize_t size = PySequence_Size(value.ptr());
  if (size < 0) throw nb::python_error();
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (!accept(item)) raise_argument_error(name, cannot_convert(item, item_type));
    out.push_back(take(item));
  }
  return out;
}

// Any sequence of str (list, tuple, ...), but never a single str (nor None).
std::vector<std::string> text_list_arg(nb::handle value, const char* name);
// A dict or a subclass of it.
nb::dict dict_arg(nb::handle value, const char* name);
// numpy's boolean scalar, told by its type's name so numpy need not be imported.
bool is_numpy_bool(nb::handle value);
// A Python int (bool included) that fits the C++ type; OverflowError when it does not.
int64_t int64_arg(nb::handle value, const char* name);
std::optional<int32_t> opt_int32_arg(nb::handle value, const char* name);

// A datetime.date instance (a datetime passes this check), then date_py_to_core.
Date date_arg(nb::handle value, const char* name, std::string_view target = "date");
std::optional<Date> opt_date_arg(nb::handle value, const char* name, std::string_view target = "date");
// A datetime.datetime instance, then datetime_py_to_core.
ZonedInstant datetime_arg(nb::handle value, const char* name, std::string_view target = "datetime");
std::optional<ZonedInstant> opt_datetime_arg(nb::handle value, const char* name,
                                             std::string_view target = "datetime");

// ---- the dictionary a record's from_dict reads ------------------------------------

// The value under `key` of a dict, or an invalid handle when there is none (borrowed).
nb::handle dict_item(nb::handle dict, const char* key);
// The str under `key`: ValueError "Missing '{key}' field" when there is none, TypeError
// "'{type}' object cannot be converted to 'PyString'" when it is not a str.
std::string required_dict_text(nb::handle dict, const char* key);

// ---- errors to exceptions ----------------------------------------------------------

// Which exception a failed core operation raises depends on the family of the class
// that called it. Only the error's outermost message reaches Python.
enum class ErrorFamily {
  Record,          // record classes of lumo_core.models and the conversions: ValueError
  LogManager,      // ValueError
  LogManagerFile,  // LogManager.delete_log and read_log_raw: FileNotFoundError
  Manager,         // plan, timesheet, identity and plugin managers, storage classes,
                   // query_sessions, start_watching, a manager without workspace: RuntimeError
  PluginSettings,  // plugin settings that cannot be converted: ValueError
  Filter,          // a filter text that does not parse: ValueError
  WorkspaceOpen,   // Workspace(): UninitializedLedgerError for a missing ledger, else RuntimeError
};

[[noreturn]] void raise_error(ErrorFamily family, const Error& error);

// Raises `type` with the whole message: a NUL inside it does not cut it short, and bytes
// that are not UTF-8 (a path from the disk) show as U+FFFD instead of losing the text.
[[noreturn]] void raise_exception(PyObject* type, std::string_view message);

template <class T>
T unwrap(Result<T> result, ErrorFamily family) {
  if (!result) raise_error(family, result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// ---- long waits of the core -------------------------------------------------------

// Makes every long wait of the core (the ledger's writer lock) let go of the interpreter
// lock while it sleeps, so the program's other threads run meanwhile. Called once, when
// the module is built.
void install_blocking_wait_hook();

// ---- nested blocking calls ---------------------------------------------------------

// Held for the whole of a blocking manager call. Python code that such a call runs (a
// plugin, a storage object written in Python) runs on the same thread; if it calls a
// manager again, the guard refuses at once with RuntimeError instead of letting the
// inner call dead-lock on locks the outer call holds.
class BlockingCallGuard {
 public:
  BlockingCallGuard();
  ~BlockingCallGuard();
  BlockingCallGuard(const BlockingCallGuard&) = delete;
  BlockingCallGuard& operator=(const BlockingCallGuard&) = delete;

  // Whether this thread is inside a blocking manager call.
  static bool active();

 private:
  static thread_local bool active_;
};

inline constexpr std::string_view NESTED_BLOCKING_CALL_MESSAGE =
    "Cannot block on the runtime from inside the runtime: a lumo_core manager call was made from "
    "Python code that another lumo_core call is running on this thread";

// Whether a Python exception is the guard's refusal of a nested call (a RuntimeError with
// that very text), as it comes out of plugin code that let it through. Such an exception
// is not the plugin's own failure: the operation that ran the plugin ends with it.
bool is_nested_call_refusal(nb::handle exception);

// Runs f() under a BlockingCallGuard.
template <class F>
decltype(auto) run_blocking(F&& f) {
  BlockingCallGuard guard;
  return std::forward<F>(f)();
}

}  // namespace lumo::py
