/*
 * Offers lumo storage to Python through two classes. FileSystemStorage owns a file-system storage
 * through a shared pointer and can create, read, write, delete and list files. Storage is a
 * narrower view over a workspace's storage handle that also keeps the owner of a Python storage
 * object visible to the garbage collector. The methods the two share are written once as templates
 * that take a getter returning the core storage from either wrapper. Arguments are converted
 * before any storage call, core errors go through unwrap with the Manager family, and paths return
 * as lossy UTF-8 text.
 */
#include "package/storage_classes.hpp"

#include <nanobind/stl/string.h>

#include "lumo/storage/file_system_storage.hpp"
#include "base/unicode.hpp"
#include "boundary/conventions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/registry.hpp"

namespace lumo::py {

namespace {

// Held as a pointer to const: no method here changes the storage object itself, only the files it
// points to.
struct PyFileSystemStorage {
  std::shared_ptr<const FileSystemStorage> storage;
};

// Pairs the workspace's storage handle with the owner of a Python storage object; traverse and
// clear forward to that owner, so a reference cycle through the Python storage can be seen and
// broken by the collector.
struct PyStorageWrapper {
  StorageHandle storage;
  StorageOwner owner;

  int traverse(visitproc visit, void* arg) const { return owner.traverse(visit, arg); }
  void clear() { owner.clear(); }
};

// Paths go back to Python as text, whatever bytes they hold.
std::string path_out(const Path& path) { return utf8_lossy(path.native()); }

// Keeps the order in which the storage listed the paths; each one goes through path_out.
nb::list paths_out(const std::vector<Path>& paths) {
  nb::list out;
  for (const Path& p : paths) out.append(path_out(p));
  return out;
}

// Builds a core Path from the argument's text; name labels the argument for text_arg.
Path path_arg(nb::handle value, const char* name) { return Path(text_arg(value, name)); }

// bytes, bytearray, or any other sequence of ints 0..255; never a str.
Bytes data_arg(nb::handle value) {
  PyObject* p = value.ptr();
  // bytes and bytearray are copied whole by pointer and size, so zero bytes inside the data are
  // kept.
  if (PyBytes_Check(p)) return Bytes(PyBytes_AS_STRING(p), static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
  if (PyByteArray_Check(p)) return Bytes(PyByteArray_AS_STRING(p), static_cast<std::size_t>(PyByteArray_GET_SIZE(p)));
  // A str is refused before the generic sequence path, because it is a sequence too but its items
  // are str, not int.
  if (PyUnicode_Check(p)) raise_argument_error("data", "a str cannot be taken as bytes");
  if (!PySequence_Check(p)) raise_argument_error("data", cannot_convert(value, "bytes"));
  // PySequence_Size returns -1 with an exception set on failure. The size is read once, so a
  // sequence that shrinks during the loop fails in PySequence_GetItem and raises that error.
  const Py_ssize_t size = PySequence_Size(p);
  if (size < 0) throw nb::python_error();
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(p, i));
    if (!item.is_valid()) throw nb::python_error();
    // PyLong_Check also accepts bool, so True and False are stored as 1 and 0.
    if (!PyLong_Check(item.ptr())) raise_argument_error("data", cannot_convert(item, "int"));
    int overflow = 0;
    // overflow is set when the int does not fit a long long; a result of -1 with an error set
    // means the conversion itself failed.
    const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Example: [0, 255] is accepted, while 256, -1 or 2**70 (which sets overflow) raise
    // OverflowError, and nothing is written.
    if (overflow != 0 || v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "argument 'data': every item must be an integer from 0 to 255");
      throw nb::python_error();
    }
    // Casting through unsigned char stores 255 as the byte 0xFF whether char is signed or not.
    out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  }
  return out;
}

// Returns the value of a successful Result, or raises the Python exception of the Manager family
// for the core error.
template <class T>
T storage_result(Result<T> result) {
  return unwrap(std::move(result), ErrorFamily::Manager);
}

constexpr const char* kFileSystemStorageDoc =
    "The file-system storage of lumo ledgers, made available to Python: find, open or\n"
    "initialise a ledger directory and read, write and list its files.";

constexpr const char* kStorageDoc =
    "The storage object of a workspace, exposed to Python.\n\n"
    "It works with any storage implementation through the storage interface (the file\n"
    "system, or a storage object written in Python). Obtain it from a workspace:\n\n"
    "    ws = Workspace()\n"
    "    storage = ws.storage()\n"
    "    plan_dir = storage.plan_dir()";

constexpr const char* kNewDoc =
    "Create a new FileSystemStorage using LUMO_DIR or ~/.lumo\n\n"
    "Uses $LUMO_DIR directly if set, otherwise uses ~/.lumo (hidden directory in home)";
constexpr const char* kAtPathDoc =
    "Create a FileSystemStorage at a specific path (doesn't check if directory exists)\n\n"
    "This is useful for initialization where the directory doesn't exist yet.";
constexpr const char* kInitAtDoc =
    "Initialize a new lumo repository at the given path\n\n"
    "Creates a FileSystemStorage at the path and initializes it with\n"
    "the standard lumo structure and default config.\n\n"
    "Args:\n"
    "    path: The directory to use as the lumo ledger.\n"
    "          If None, uses LUMO_DIR environment variable or ~/.lumo.\n\n"
    "Returns:\n"
    "    A new FileSystemStorage instance for the initialized repository";
constexpr const char* kBaseDirDoc =
    "Get the base directory (the lumo ledger directory)\n\n"
    "This is either ~/.lumo (default) or the directory specified by LUMO_DIR.";

// The path getters, exists and list_files, shared by both classes: each asks the held
// storage (for a storage object written in Python, its base_dir() every time).
template <class Cls, class Get>
void def_view_methods(Cls& cls, Get get) {
  using Self = typename Cls::Type;
  cls.def(
      "base_dir", [get](const Self& self) { return path_out(get(self).base_dir()); }, nb::sig("def base_dir(self)"),
      kBaseDirDoc);
  cls.def(
      "log_dir", [get](const Self& self) { return path_out(get(self).log_dir()); }, nb::sig("def log_dir(self)"),
      "Get the log directory");
  cls.def(
      "plan_dir", [get](const Self& self) { return path_out(get(self).plan_dir()); }, nb::sig("def plan_dir(self)"),
      "Get the plan directory");
  cls.def(
      "identity_dir", [get](const Self& self) { return path_out(get(self).identity_dir()); },
      nb::sig("def identity_dir(self)"), "Get the identity directory");
  cls.def(
      "timesheet_dir", [get](const Self& self) { return path_out(get(self).timesheet_dir()); },
      nb::sig("def timesheet_dir(self)"), "Get the timesheet directory");
  cls.def(
      "remotes_dir", [get](const Self& self) { return path_out(get(self).remotes_dir()); },
      nb::sig("def remotes_dir(self)"), "Get the remotes directory");
  cls.def(
      "config_file", [get](const Self& self) { return path_out(get(self).config_file()); },
      nb::sig("def config_file(self)"), "Get the config file path");
}

template <class Cls, class Get>
void def_exists(Cls& cls, Get get) {
  using Self = typename Cls::Type;
  // exists asks the storage directly, outside run_blocking, unlike the other file operations here.
  cls.def(
      "exists", [get](const Self& self, nb::handle path) { return get(self).exists(path_arg(path, "path")); },
      nb::arg("path").none(), nb::sig("def exists(self, path)"), "Check if a file exists");
}

template <class Cls, class Get>
void def_list_files(Cls& cls, Get get) {
  using Self = typename Cls::Type;
  cls.def(
      "list_files",
      [get](const Self& self, nb::handle dir, nb::handle pattern) {
        const Path dir_v = path_arg(dir, "dir");
        const std::string pattern_v = text_arg(pattern, "pattern");
        // Both arguments are already C++ values, so the blocking part works only on plain data and
        // the storage's result.
        const auto paths = run_blocking([&] { return storage_result(get(self).list_files(dir_v, pattern_v)); });
        return paths_out(paths);
      },
      nb::arg("dir").none(), nb::arg("pattern").none(), nb::sig("def list_files(self, dir, pattern)"),
      "List files matching a pattern");
}

void register_file_system_storage(nb::module_& m) {
  auto cls = bare_class<PyFileSystemStorage>("FileSystemStorage", kFileSystemStorageDoc);
  // The one getter passed to the shared templates, so they reach the FileSystemStorage behind the
  // shared pointer.
  auto get = [](const PyFileSystemStorage& self) -> const FileSystemStorage& { return *self.storage; };
  auto wrap = [](FileSystemStorage storage) {
    return PyFileSystemStorage{std::make_shared<const FileSystemStorage>(std::move(storage))};
  };

  cls.def_static(
      "new", [wrap] { return wrap(storage_result(FileSystemStorage::create())); }, nb::sig("def new()"), kNewDoc);
  cls.def_static(
      "at_path", [wrap](nb::handle path) { return wrap(FileSystemStorage(path_arg(path, "path"))); },
      nb::arg("path").none(), nb::sig("def at_path(path)"), kAtPathDoc);
  cls.def_static(
      "init_at",
      [wrap](nb::handle path) {
        std::optional<Path> dir;
        // None leaves dir empty; the docstring says init_at then falls back to LUMO_DIR or
        // ~/.lumo.
        if (!path.is_none()) dir = path_arg(path, "path");
        return wrap(run_blocking([&] { return storage_result(FileSystemStorage::init_at(std::move(dir))); }));
      },
      nb::arg("path").none() = nb::none(), nb::sig("def init_at(path=None)"), kInitAtDoc);

  def_view_methods(cls, get);

  cls.def(
      "read_bytes",
      [get](const PyFileSystemStorage& self, nb::handle path) {
        const Path p = path_arg(path, "path");
        const Bytes data = run_blocking([&] { return storage_result(get(self).read_bytes(p)); });
        // The data is copied into a new Python bytes object; the Bytes buffer goes when the call
        // returns.
        return nb::bytes(data.data(), data.size());
      },
      nb::arg("path").none(), nb::sig("def read_bytes(self, path)"), "Read file as bytes");
  cls.def(
      "read_string",
      [get](const PyFileSystemStorage& self, nb::handle path) {
        const Path p = path_arg(path, "path");
        return run_blocking([&] { return storage_result(get(self).read_string(p)); });
      },
      nb::arg("path").none(), nb::sig("def read_string(self, path)"), "Read file as string");
  cls.def(
      "write_bytes",
      [get](const PyFileSystemStorage& self, nb::handle path, nb::handle data) {
        const Path p = path_arg(path, "path");
        // The path is converted before the data, so a bad path is reported first, and both fail
        // before any file is touched.
        const Bytes bytes = data_arg(data);
        run_blocking([&] { storage_result(get(self).write_bytes(p, bytes)); });
      },
      nb::arg("path").none(), nb::arg("data").none(), nb::sig("def write_bytes(self, path, data)"),
      "Write bytes to file");
  cls.def(
      "write_string",
      [get](const PyFileSystemStorage& self, nb::handle path, nb::handle data) {
        const Path p = path_arg(path, "path");
        // Unlike write_bytes, data must be text here; text_arg does the conversion.
        const std::string text = text_arg(data, "data");
        run_blocking([&] { storage_result(get(self).write_string(p, text)); });
      },
      nb::arg("path").none(), nb::arg("data").none(), nb::sig("def write_string(self, path, data)"),
      "Write string to file");
  cls.def(
      "delete",
      [get](const PyFileSystemStorage& self, nb::handle path) {
        const Path p = path_arg(path, "path");
        run_blocking([&] { storage_result(get(self).delete_file(p)); });
      },
      nb::arg("path").none(), nb::sig("def delete(self, path)"), "Delete a file");
  def_exists(cls, get);
  cls.def(
      "create_dir_all",
      [get](const PyFileSystemStorage& self, nb::handle path) {
        const Path p = path_arg(path, "path");
        run_blocking([&] { storage_result(get(self).create_dir_all(p)); });
      },
      nb::arg("path").none(), nb::sig("def create_dir_all(self, path)"), "Create directory and all parent directories");
  def_list_files(cls, get);

  publish_class(m, "FileSystemStorage", cls);
}

void register_storage_wrapper(nb::module_& m) {
  // gc_slots makes the collector call the wrapper's traverse and clear, reaching the Python
  // storage object through owner.
  auto cls = bare_class<PyStorageWrapper>("Storage", kStorageDoc, nb::type_slots(gc_slots<PyStorageWrapper>));
  // Storage gets only the shared view, exists and list_files methods; it has no read, write or
  // delete methods.
  auto get = [](const PyStorageWrapper& self) -> const Storage& { return *self.storage; };
  def_view_methods(cls, get);
  def_exists(cls, get);
  def_list_files(cls, get);
  publish_class(m, "Storage", cls);
}

}  // namespace

// The wrapper is moved into a new Python object that holds both the handle and the owner, so the
// Python storage object lives at least as long as the view.
nb::object storage_wrapper_into_pyobject(StorageHandle storage, StorageOwner owner) {
  return nb::cast(PyStorageWrapper{std::move(storage), std::move(owner)});
}

void register_storage(nb::module_& m) {
  register_file_system_storage(m);
  register_storage_wrapper(m);
}

}  // namespace lumo::py
