/*
 * Reads Python arguments into core values, raising TypeError "argument '{name}': ..." for a value
 * of the wrong type, and turns core errors into Python exceptions chosen by the caller's family.
 * Every raise goes through raise_exception, which sets the Python error and then throws
 * nb::python_error so that nanobind hands it back to the interpreter. The optional readers map
 * None to nullopt and otherwise call the required reader, so both give the same messages.
 * BlockingCallGuard keeps a thread-local flag that refuses a nested blocking call, and
 * is_nested_call_refusal recognizes that refusal by its exact type and text.
 */
#include "boundary/conventions.hpp"

#include <fmt/format.h>

#include "base/blocking_wait.hpp"

#include "boundary/conversions.hpp"
#include "boundary/exceptions.hpp"

namespace lumo::py {

std::string py_type_name(nb::handle value) {
  // The attribute is read generically from the type object, so a class nested in another reads as
  // "Outer.Inner"; a metaclass could still return a non-str here, which falls back to tp_name.
  const nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__qualname__");
  if (!PyUnicode_Check(name.ptr())) return reinterpret_cast<PyTypeObject*>(Py_TYPE(value.ptr()))->tp_name;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (!data) {
    PyErr_Clear();  // a name holding a lone surrogate: the C-level name does as well
    return reinterpret_cast<PyTypeObject*>(Py_TYPE(value.ptr()))->tp_name;
  }
  // The size is passed on, so a NUL inside the name does not cut it short.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cannot_convert(nb::handle value, std::string_view target) {
  return fmt::format("'{}' object cannot be converted to '{}'", py_type_name(value), target);
}

void raise_argument_error(std::string_view name, std::string_view reason) {
  raise_exception(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason));
}

std::string str_utf8(nb::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  // The UnicodeEncodeError that CPython left pending is what nb::python_error carries.
  if (!data) throw nb::python_error();  // lone surrogates cannot be UTF-8
  return std::string(data, static_cast<std::size_t>(size));
}

std::string text_arg(nb::handle value, const char* name, std::string_view target) {
  // raise_argument_error never returns, so str_utf8 only ever sees a str or a subclass of it.
  if (!PyUnicode_Check(value.ptr())) raise_argument_error(name, cannot_convert(value, target));
  return str_utf8(value);
}

std::optional<std::string> opt_text_arg(nb::handle value, const char* name, std::string_view target) {
  if (value.is_none()) return std::nullopt;
  return text_arg(value, name, target);
}

std::vector<std::string> text_list_arg(nb::handle value, const char* name) {
  return sequence_arg<std::string>(
      value, name, "texts", "str", [](nb::handle item) { return PyUnicode_Check(item.ptr()) != 0; },
      [name](nb::handle item) { return text_arg(item, name); });
}

nb::dict dict_arg(nb::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) raise_argument_error(name, cannot_convert(value, "dict"));
  return nb::borrow<nb::dict>(value);
}

// Example: numpy's bool_ type has __module__ "numpy" and tp_name "numpy.bool_"; rfind finds the
// dot, so short_name is "bool_". For a name without a dot, rfind gives npos, npos + 1 wraps to 0,
// and the whole name is compared.
bool is_numpy_bool(nb::handle value) {
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  PyObject* module = PyObject_GetAttrString(type.ptr(), "__module__");
  // A type without a readable __module__ answers false instead of raising, and the lookup error is
  // cleared.
  if (!module) {
    PyErr_Clear();
    return false;
  }
  nb::object owned = nb::steal(module);
  if (!PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "numpy") != 0) return false;
  const char* name = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  const std::string_view short_name = std::string_view(name).substr(std::string_view(name).rfind('.') + 1);
  return short_name == "bool_" || short_name == "bool";
}

int64_t int64_arg(nb::handle value, const char* name) {
  // PyLong_Check accepts bool as a subclass of int, so True reads as 1; a float is refused.
  if (!PyLong_Check(value.ptr())) raise_argument_error(name, cannot_convert(value, "int"));
  const long long v = PyLong_AsLongLong(value.ptr());
  // -1 is also a valid result, so only a pending error marks an overflow.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();  // OverflowError
  return v;
}

std::optional<int32_t> opt_int32_arg(nb::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  const int64_t v = int64_arg(value, name);
  // Example: 2**31 passes int64_arg but exceeds INT32_MAX (2147483647), so it raises
  // OverflowError, whose text names no argument.
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit integer");
    throw nb::python_error();
  }
  return static_cast<int32_t>(v);
}

Date date_arg(nb::handle value, const char* name, std::string_view target) {
  if (!is_date(value)) raise_argument_error(name, cannot_convert(value, target));
  return date_py_to_core(value);
}

std::optional<Date> opt_date_arg(nb::handle value, const char* name, std::string_view target) {
  if (value.is_none()) return std::nullopt;
  return date_arg(value, name, target);
}

ZonedInstant datetime_arg(nb::handle value, const char* name, std::string_view target) {
  if (!is_datetime(value)) raise_argument_error(name, cannot_convert(value, target));
  return datetime_py_to_core(value);
}

std::optional<ZonedInstant> opt_datetime_arg(nb::handle value, const char* name, std::string_view target) {
  if (value.is_none()) return std::nullopt;
  return datetime_arg(value, name, target);
}

nb::handle dict_item(nb::handle dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict.ptr(), key);  // borrowed
  // A null result with no pending error means the key is absent, and it comes back as an invalid
  // handle.
  if (!value && PyErr_Occurred()) throw nb::python_error();
  return value;
}

std::string required_dict_text(nb::handle dict, const char* key) {
  const nb::handle value = dict_item(dict, key);
  // An absent key and a wrong type raise different exception classes: ValueError for the first,
  // TypeError for the second.
  if (!value.is_valid()) raise_exception(PyExc_ValueError, fmt::format("Missing '{}' field", key));
  if (!PyUnicode_Check(value.ptr())) raise_exception(PyExc_TypeError, cannot_convert(value, "PyString"));
  return str_utf8(value);
}

void raise_exception(PyObject* type, std::string_view message) {
  // With "replace", bytes that are not UTF-8 become U+FFFD instead of making the decode fail.
  nb::object text = nb::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text.is_valid()) throw nb::python_error();
  // The nb::python_error thrown next takes up this pending error and carries it through the C++
  // unwind to the binding boundary.
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

void raise_error(ErrorFamily family, const Error& error) {
  const std::string& message = error.message();
  // Every branch calls a function that does not return, so no case falls into the next; the call
  // after the switch covers a value outside the listed enumerators.
  switch (family) {
    case ErrorFamily::Record:
    case ErrorFamily::LogManager:
    case ErrorFamily::PluginSettings:
    case ErrorFamily::Filter:
      raise_exception(PyExc_ValueError, message);
    case ErrorFamily::LogManagerFile:
      raise_exception(PyExc_FileNotFoundError, message);
    case ErrorFamily::Manager:
      raise_exception(PyExc_RuntimeError, message);
    case ErrorFamily::WorkspaceOpen:
      // The choice is made by substring: only a WorkspaceOpen message containing that text becomes
      // UninitializedLedgerError.
      if (message.find("No lumo directory found") != std::string::npos) raise_uninitialized_ledger(message);
      raise_exception(PyExc_RuntimeError, message);
  }
  raise_exception(PyExc_RuntimeError, message);
}

namespace {

void release_interpreter_while(const std::function<void()>& wait) {
  // No Python object is touched by the wait, and the thread may not hold the lock at all
  // (a worker thread of the core).
  if (PyGILState_Check()) {
    nb::gil_scoped_release released;
    wait();
  } else {
    wait();
  }
}

}  // namespace

void install_blocking_wait_hook() { set_blocking_wait_hook(&release_interpreter_while); }

// Being thread_local, each thread has its own flag, so blocking calls on different threads do not
// refuse each other.
thread_local bool BlockingCallGuard::active_ = false;

BlockingCallGuard::BlockingCallGuard() {
  // The raise comes before the flag is set, and a constructor that throws runs no destructor, so
  // the outer guard still owns the flag and clears it itself.
  if (active_) raise_exception(PyExc_RuntimeError, std::string(NESTED_BLOCKING_CALL_MESSAGE));
  active_ = true;
}

BlockingCallGuard::~BlockingCallGuard() { active_ = false; }

bool BlockingCallGuard::active() { return active_; }

bool is_nested_call_refusal(nb::handle exception) {
  // Only the exact RuntimeError type matches; a subclass carrying the same text is not taken as
  // the refusal.
  if (!exception.is_valid() || Py_TYPE(exception.ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) {
    return false;
  }
  nb::object text = nb::steal(PyObject_Str(exception.ptr()));
  // A failing str() is cleared and answers false, so this check itself never leaves an error
  // pending.
  if (!text.is_valid()) {
    PyErr_Clear();
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(data, static_cast<std::size_t>(size)) == NESTED_BLOCKING_CALL_MESSAGE;
}

}  // namespace lumo::py
