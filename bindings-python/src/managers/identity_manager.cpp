// lumo_core.managers.IdentityManager: the ledger's Ed25519 signing identities, for Python.
//
// Keys cross as bytes: the 32-byte seed (what Timesheet.sign takes) and, from
// create_identity, the 32-byte public key. Over a storage object written in Python the
// key files are written with its write_string: such a storage keeps no file modes, so
// the private key file is as private as that storage makes it.

#include <nanobind/stl/string.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/py_storage.hpp"
#include "boundary/registry.hpp"
#include "managers/managers.hpp"

namespace lumo::py {

namespace {

// The Python object's state: the core manager is held through a shared pointer, so an object made
// from a workspace shares that workspace's manager rather than a copy, and owner keeps the Python
// storage object alive for as long as the manager reads through it.
struct PyIdentityManager {
  std::shared_ptr<const IdentityManager> manager;
  StorageOwner owner;

  // traverse reports the owner's Python references to the cycle collector and clear releases them
  // when the collector breaks a cycle that runs through this object.
  int traverse(visitproc visit, void* arg) const { return owner.traverse(visit, arg); }
  void clear() { owner.clear(); }
};

// Builds a Python bytes object of exactly data.size() bytes from the view, so a zero byte inside a
// seed or public key does not cut it short.
nb::bytes bytes_of(std::string_view data) { return nb::bytes(data.data(), data.size()); }

// A bool; a NumPy boolean counts by its truth value. Integers (0 and 1 too) do not.
bool overwrite_arg(nb::handle value) {
  // PyBool_Check matches only True and False, so comparing the pointer with Py_True is the whole
  // test; the ints 0 and 1 fall through to the error below.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (is_numpy_bool(value)) {
    // PyObject_IsTrue returns -1 with a Python error set when the truth test fails; that error is
    // raised as it stands instead of being read as false.
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
  }
  // Anything else, None included, is an argument error naming overwrite and the expected PyBool.
  raise_argument_error("overwrite", cannot_convert(value, "PyBool"));
}

// Docstrings passed as the last argument of the cls.def calls below.
constexpr const char* kCreateDoc =
    "Create a new Ed25519 identity keypair\n\n"
    "Args:\n"
    "    name: Identity name\n"
    "    overwrite: Whether to overwrite if identity already exists\n\n"
    "Returns:\n"
    "    Dictionary with 'signing_key' and 'verifying_key' as bytes";
constexpr const char* kGetDoc =
    "Get a specific identity by name\n\n"
    "Args:\n"
    "    name: Identity name\n\n"
    "Returns:\n"
    "    The private signing key as bytes, or None if not found";
constexpr const char* kListDoc =
    "List all identities\n\n"
    "Returns:\n"
    "    Dictionary mapping identity names to signing keys (as bytes)";
constexpr const char* kExistsDoc =
    "Check if an identity exists\n\n"
    "Args:\n"
    "    name: Identity name\n\n"
    "Returns:\n"
    "    True if the identity exists, False otherwise";
constexpr const char* kDeleteDoc =
    "Delete an identity\n\n"
    "Args:\n"
    "    name: Identity name";

}  // namespace

// The new Python object takes both moved-in parts: the shared pointer, so the core manager itself
// is shared with whoever handed it over, and the storage owner.
nb::object identity_manager_into_pyobject(std::shared_ptr<const IdentityManager> manager, StorageOwner owner) {
  return nb::cast(PyIdentityManager{std::move(manager), std::move(owner)});
}

void register_identity_manager(nb::module_& managers) {
  auto cls = bare_class<PyIdentityManager>("IdentityManager",
                                           "IdentityManager(storage)\n--\n\nPython wrapper for IdentityManager",
                                           nb::type_slots(gc_slots<PyIdentityManager>));

  cls.def(
      "__init__",
      [](PyIdentityManager* self, nb::handle storage) {
        // storage may be any object, None included, as .none() lets it through; StorageOwner::wrap
        // decides what is accepted, and it runs first because the core manager is built over
        // owner.storage().
        StorageOwner owner = StorageOwner::wrap(storage);
        // Placement new constructs the struct in the instance memory nanobind has already
        // allocated for self.
        new (self) PyIdentityManager{std::make_shared<const IdentityManager>(owner.storage()), std::move(owner)};
      },
      nb::arg("storage").none(), nb::sig("def __init__(self, storage)"));

  cls.def(
      "create_identity",
      [](const PyIdentityManager& self, nb::handle name, nb::handle overwrite) {
        // Both arguments are converted before the core call, so a wrongly typed name or overwrite
        // raises before any key is created or written.
        const std::string name_v = text_arg(name, "name", "PyString");
        const bool overwrite_v = overwrite_arg(overwrite);
        const SigningKey key = run_manager_call([&] { return self.manager->create_identity(name_v, overwrite_v); });
        nb::dict out;
        out["signing_key"] = bytes_of(key.seed());
        out["verifying_key"] = bytes_of(key.public_key());
        return out;
      },
      nb::arg("name").none(), nb::arg("overwrite").none() = false,
      nb::sig("def create_identity(self, name, overwrite=False)"), kCreateDoc);

  cls.def(
      "get_identity",
      [](const PyIdentityManager& self, nb::handle name) -> nb::object {
        const std::string name_v = text_arg(name, "name", "PyString");
        const auto key = run_manager_call([&] { return self.manager->get_identity(name_v); });
        // An unknown name gives None; only a failed core call raises, through run_manager_call.
        if (!key) return nb::none();
        return bytes_of(key->seed());
      },
      nb::arg("name").none(), nb::sig("def get_identity(self, name)"), kGetDoc);

  cls.def(
      "list_identities",
      [](const PyIdentityManager& self) {
        const auto identities = run_manager_call([&] { return self.manager->list_identities(); });
        nb::dict out;
        // Each entry maps a name to its 32-byte seed, in the order the core returns them.
        for (const auto& [name, key] : identities) out[py_str(name)] = bytes_of(key.seed());
        return out;
      },
      nb::sig("def list_identities(self)"), kListDoc);

  cls.def(
      "identity_exists",
      [](const PyIdentityManager& self, nb::handle name) {
        const std::string name_v = text_arg(name, "name", "PyString");
        // Unlike the other methods this call is unwrapped directly, outside run_manager_call and
        // so outside the nested-call guard, with the same Manager error family.
        return unwrap(self.manager->identity_exists(name_v), ErrorFamily::Manager);
      },
      nb::arg("name").none(), nb::sig("def identity_exists(self, name)"), kExistsDoc);

  cls.def(
      "delete_identity",
      [](const PyIdentityManager& self, nb::handle name) {
        const std::string name_v = text_arg(name, "name", "PyString");
        // The core result is dropped; Python gets None on success and an exception on failure.
        run_manager_call([&] { return self.manager->delete_identity(name_v); });
      },
      nb::arg("name").none(), nb::sig("def delete_identity(self, name)"), kDeleteDoc);

  // The type is added to the submodule only after all its methods are defined.
  publish_class(managers, "IdentityManager", cls);
}

}  // namespace lumo::py
