#pragma once
// PyStorage: a Storage served by any Python object with the methods base_dir,
// read_bytes, read_string, write_bytes, write_string, delete, exists, create_dir_all and
// list_files. The layout operations and init are the interface's defaults, built on
// base_dir, which is asked afresh every time.
//
// Every call runs the Python method on the calling thread with the interpreter lock
// taken (a no-op when the caller already holds it, which is always the case here: the
// module never lets go of the lock while it drives the core).
//
// base_dir and exists have no failure result in the Storage interface. When the Python
// side makes them fail, the adapter throws StorageCallAbort. The core is exception-safe
// (every resource it holds is owned by an RAII value and it has no noexcept frames), so
// the exception unwinds through it untouched and the module's exception translator
// turns it into a RuntimeError at the binding boundary. What the operation wrote before
// stays written. The alternative, answering with a made-up path or "false", would let
// the core act on a wrong answer (write a log at the wrong place, or think a file is
// missing and overwrite it), so the call is abandoned instead.

#include <exception>
#include <string>

#include <nanobind/nanobind.h>

#include "lumo/storage/storage.hpp"

namespace lumo::py {

namespace nb = nanobind;

// Thrown by PyStorage::base_dir and PyStorage::exists; becomes a RuntimeError whose
// text is message() and whose __cause__ is the Python exception, when there was one.
class StorageCallAbort : public std::exception {
 public:
  StorageCallAbort(std::string message, nb::object cause);
  StorageCallAbort(const StorageCallAbort& other);
  StorageCallAbort& operator=(const StorageCallAbort&) = delete;
  ~StorageCallAbort() override;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  nb::handle cause() const { return cause_; }

 private:
  std::string message_;
  nb::object cause_;
};

// Installs the translator of StorageCallAbort for every function of the module.
void register_storage_call_abort_translator();

// The Python object has exactly one owner that the garbage collector sees through: a
// small Python object of its own (an unpublished class, see StorageOwner below) that
// holds the PyStorage, visits the object (traverse) and drops it (clear). Every Python
// object of this module that shares the storage (the workspace or manager that wrapped
// it, the managers and Storage views a workspace hands out) holds a reference to that
// owner and visits the owner, never the storage object itself. So a storage object that
// refers back to any of them is collected with it, a storage object still reachable
// through any of them is never cleared, and no manager has to keep its workspace alive
// for the storage's sake. After a clear, which only the collector does to objects nobody
// can reach, every operation fails cleanly.
class PyStorage final : public Storage {
 public:
  explicit PyStorage(nb::object target);
  ~PyStorage() override;
  PyStorage(const PyStorage&) = delete;
  PyStorage& operator=(const PyStorage&) = delete;

  Path base_dir() const override;
  Result<Bytes> read_bytes(const Path& path) const override;
  Result<std::string> read_string(const Path& path) const override;
  Status write_bytes(const Path& path, std::string_view data) const override;
  Status write_string(const Path& path, std::string_view data) const override;
  Status delete_file(const Path& path) const override;
  bool exists(const Path& path) const override;
  Status create_dir_all(const Path& path) const override;
  Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const override;

  // For the owner's tp_traverse and tp_clear (interpreter lock held).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(target_.ptr());
    return 0;
  }
  void clear() { nb::object dropped = std::move(target_); }

 private:
  nb::object target_;
};

// A reference to the owner of a storage object written in Python, held by every Python
// object of the module that shares that storage; empty for any other storage. The holder
// visits it from its tp_traverse and drops it from its tp_clear.
class StorageOwner {
 public:
  StorageOwner() = default;
  // A new PyStorage over the Python object (nothing about it is checked), in a new owner.
  static StorageOwner wrap(nb::handle target);

  // The shared Storage handle; null for an empty reference, and after a clear.
  std::shared_ptr<PyStorage> storage() const;

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(owner_.ptr());
    return 0;
  }
  void clear() { nb::object dropped = std::move(owner_); }

 private:
  explicit StorageOwner(nb::object owner) : owner_(std::move(owner)) {}
  nb::object owner_;
};

// Creates the owner's class (never published); called once, when the module is built.
void register_storage_owner();

// Drops a Python reference from C++ code that may run without the interpreter lock (the
// last owner of a shared handle); left alone while the interpreter shuts down.
void release_with_lock(nb::object& object);

// "{TypeQualName}: {str(exception)}" of a Python exception.
std::string describe_python_exception(const nb::python_error& error);

}  // namespace lumo::py
