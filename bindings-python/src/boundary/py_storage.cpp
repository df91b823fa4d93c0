#include "boundary/py_storage.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "boundary/conventions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/registry.hpp"

namespace lumo::py {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The path as the Python str the protocol passes, or none when it is not UTF-8.
std::optional<nb::str> path_text(const Path& path) {
  const std::string& bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return nb::str(bytes.data(), bytes.size());
}

// "Failed to call {method}" over the Python exception's text.
std::unexpected<Error> failed_call(const char* method, const nb::python_error& error) {
  return fail(Error(describe_python_exception(error)).context(fmt::format("Failed to call {}", method)));
}

// Calls `method` on the target with the arguments; the raised exception, if any, as the
// failure "Failed to call {method}". Anything else that Python raises while the
// arguments are made counts as the call's failure too.
template <class... Args>
Result<nb::object> call(nb::handle target, const char* method, Args&&... args) {
  try {
    return target.attr(method)(std::forward<Args>(args)...);
  } catch (const nb::python_error& error) {
    return failed_call(method, error);
  }
}

// Calls a method whose result is discarded: only an exception fails it.
template <class... Args>
Status call_discarding(nb::handle target, const char* method, Args&&... args) {
  LUMO_CHECK(call(target, method, std::forward<Args>(args)...));
  return {};
}

// Text of a str result, or the encoding error's text.
std::expected<std::string, std::string> str_result(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::unexpected(cannot_convert(value, "PyString"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    nb::python_error error;
    return std::unexpected(describe_python_exception(error));
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Drops a Python reference from C++ code that may run without the interpreter lock (the
// last owner of a storage handle). While the interpreter shuts down the reference is
// left alone: taking the lock then can hang, and the object goes with the interpreter.
void release_with_lock(nb::object& object) {
  if (!object.is_valid()) return;
  if (PyGILState_Check()) {
    object.reset();
    return;
  }
  if (!Py_IsInitialized() || interpreter_finalizing()) {
    object.release();
    return;
  }
  nb::gil_scoped_acquire lock;
  object.reset();
}

std::string describe_python_exception(const nb::python_error& error) {
  nb::handle value = error.value();
  if (!value.is_valid()) return "unknown Python error";
  std::string text;
  PyObject* str = PyObject_Str(value.ptr());
  if (str) {
    nb::object owned = nb::steal(str);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data) text.assign(data, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    text = "<exception str() failed>";
  }
  return fmt::format("{}: {}", py_type_name(value), text);
}

StorageCallAbort::StorageCallAbort(std::string message, nb::object cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

StorageCallAbort::StorageCallAbort(const StorageCallAbort& other) : std::exception(other), message_(other.message_) {
  if (other.cause_.is_valid()) {
    nb::gil_scoped_acquire lock;
    cause_ = other.cause_;
  }
}

StorageCallAbort::~StorageCallAbort() { release_with_lock(cause_); }

void register_storage_call_abort_translator() {
  nb::register_exception_translator([](const std::exception_ptr& pointer, void*) {
    try {
      std::rethrow_exception(pointer);
    } catch (const StorageCallAbort& abort) {
      // The whole message: a NUL in the storage object's text must not cut it short.
      const std::string& message = abort.message();
      nb::object text = nb::steal(
          PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      if (!text.is_valid()) return;
      PyObject* exception = PyObject_CallOneArg(PyExc_RuntimeError, text.ptr());
      if (!exception) return;  // the failure to build it is the pending error
      if (abort.cause().is_valid()) PyException_SetCause(exception, nb::borrow(abort.cause()).release().ptr());
      PyErr_SetObject(PyExc_RuntimeError, exception);
      Py_DECREF(exception);
    }
  });
}

PyStorage::PyStorage(nb::object target) : target_(std::move(target)) {}

PyStorage::~PyStorage() { release_with_lock(target_); }

namespace {

// The Python object that owns a PyStorage's Python object for the collector.
struct StorageOwnerObject {
  std::shared_ptr<PyStorage> storage;

  int traverse(visitproc visit, void* arg) const { return storage->traverse(visit, arg); }
  void clear() { storage->clear(); }
};

}  // namespace

void register_storage_owner() {
  bare_class<StorageOwnerObject>("StorageOwner", "", nb::type_slots(gc_slots<StorageOwnerObject>));
}

StorageOwner StorageOwner::wrap(nb::handle target) {
  return StorageOwner(nb::cast(StorageOwnerObject{std::make_shared<PyStorage>(nb::borrow(target))}));
}

std::shared_ptr<PyStorage> StorageOwner::storage() const {
  if (!owner_.is_valid()) return nullptr;
  return nb::inst_ptr<StorageOwnerObject>(owner_)->storage;
}

namespace {

constexpr const char* RELEASED = "Storage object is no longer available";

// The path as the argument of a call on the target, which must still be there.
Result<nb::str> path_argument(const nb::object& target, const Path& path) {
  if (!target.is_valid()) return fail(RELEASED);
  auto arg = path_text(path);
  if (!arg) return fail("Path contains invalid UTF-8");
  return std::move(*arg);
}

}  // namespace

Path PyStorage::base_dir() const {
  nb::gil_scoped_acquire lock;
  if (!target_.is_valid()) throw StorageCallAbort(RELEASED, nb::object());
  nb::object result;
  try {
    result = target_.attr("base_dir")();
  } catch (const nb::python_error& error) {
    throw StorageCallAbort(fmt::format("Failed to call base_dir: {}", describe_python_exception(error)),
                           nb::borrow(error.value()));
  }
  auto text = str_result(result);
  if (!text) throw StorageCallAbort(fmt::format("base_dir must return str: {}", text.error()), nb::object());
  return Path(std::move(*text));
}

bool PyStorage::exists(const Path& path) const {
  nb::gil_scoped_acquire lock;
  if (!target_.is_valid()) throw StorageCallAbort(RELEASED, nb::object());
  auto arg = path_text(path);
  if (!arg) throw StorageCallAbort("Path contains invalid UTF-8", nb::object());
  nb::object result;
  try {
    result = target_.attr("exists")(*arg);
  } catch (const nb::python_error& error) {
    throw StorageCallAbort(fmt::format("Failed to call exists: {}", describe_python_exception(error)),
                           nb::borrow(error.value()));
  }
  if (PyBool_Check(result.ptr())) return result.ptr() == Py_True;
  if (is_numpy_bool(result)) {
    const int truth = PyObject_IsTrue(result.ptr());
    if (truth < 0) {
      nb::python_error error;
      throw StorageCallAbort(fmt::format("exists must return bool: {}", describe_python_exception(error)),
                             nb::borrow(error.value()));
    }
    return truth == 1;
  }
  throw StorageCallAbort(fmt::format("exists must return bool: {}", cannot_convert(result, "PyBool")), nb::object());
}

Result<Bytes> PyStorage::read_bytes(const Path& path) const {
  nb::gil_scoped_acquire lock;
  const nb::str arg = LUMO_TRY(path_argument(target_, path));
  const nb::object result = LUMO_TRY(call(target_, "read_bytes", arg));
  if (!PyBytes_Check(result.ptr())) {
    return fail(fmt::format("read_bytes must return bytes: {}", cannot_convert(result, "PyBytes")));
  }
  return Bytes(PyBytes_AS_STRING(result.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(result.ptr())));
}

Result<std::string> PyStorage::read_string(const Path& path) const {
  nb::gil_scoped_acquire lock;
  const nb::str arg = LUMO_TRY(path_argument(target_, path));
  const nb::object result = LUMO_TRY(call(target_, "read_string", arg));
  auto text = str_result(result);
  if (!text) return fail(Error(text.error()).context("read_string must return str"));
  return std::move(*text);
}

Status PyStorage::write_bytes(const Path& path, std::string_view data) const {
  nb::gil_scoped_acquire lock;
  const nb::str arg = LUMO_TRY(path_argument(target_, path));
  return call_discarding(target_, "write_bytes", arg, nb::bytes(data.data(), data.size()));
}

Status PyStorage::write_string(const Path& path, std::string_view data) const {
  nb::gil_scoped_acquire lock;
  const nb::str arg = LUMO_TRY(path_argument(target_, path));
  // The core only writes UTF-8 texts; should one ever not be, decoding raises and the
  // write fails as a failed call, never passing Python a mangled text.
  PyObject* contents = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
  if (!contents) {
    nb::python_error error;
    return failed_call("write_string", error);
  }
  return call_discarding(target_, "write_string", arg, nb::steal(contents));
}

Status PyStorage::delete_file(const Path& path) const {
  nb::gil_scoped_acquire lock;
  const nb::str arg = LUMO_TRY(path_argument(target_, path));
  return call_discarding(target_, "delete", arg);
}

Status PyStorage::create_dir_all(const Path& path) const {
  nb::gil_scoped_acquire lock;
  const nb::str arg = LUMO_TRY(path_argument(target_, path));
  return call_discarding(target_, "create_dir_all", arg);
}

Result<std::vector<Path>> PyStorage::list_files(const Path& dir, std::string_view pattern) const {
  nb::gil_scoped_acquire lock;
  if (!target_.is_valid()) return fail(RELEASED);
  auto arg = path_text(dir);
  if (!arg) return fail("Directory path contains invalid UTF-8");
  PyObject* pattern_text = PyUnicode_DecodeUTF8(pattern.data(), static_cast<Py_ssize_t>(pattern.size()), "strict");
  if (!pattern_text) {
    nb::python_error error;
    return failed_call("list_files", error);
  }
  const nb::object result = LUMO_TRY(call(target_, "list_files", *arg, nb::steal(pattern_text)));

  auto refuse = [](std::string cause) {
    return fail(Error(std::move(cause)).context("list_files must return list of str"));
  };
  if (PyUnicode_Check(result.ptr())) return refuse("a str cannot be taken as a list of str");
  if (!PySequence_Check(result.ptr())) return refuse(cannot_convert(result, "PySequence"));
  const Py_ssize_t size = PySequence_Size(result.ptr());
  if (size < 0) {
    nb::python_error error;
    return refuse(describe_python_exception(error));
  }
  std::vector<Path> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(result.ptr(), i);
    if (!item) {
      nb::python_error error;
      return refuse(describe_python_exception(error));
    }
    const nb::object owned = nb::steal(item);
    auto text = str_result(owned);
    if (!text) return refuse(text.error());
    out.emplace_back(std::move(*text));
  }
  return out;
}

}  // namespace lumo::py
