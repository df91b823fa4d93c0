#pragma once
// lumo_core.FileSystemStorage (the ledger on the local file system) and lumo_core.Storage
// (a view of whatever storage a workspace uses).

#include <nanobind/nanobind.h>

#include "lumo/storage/storage.hpp"
#include "boundary/py_storage.hpp"

namespace lumo::py {

namespace nb = nanobind;

// A new lumo_core.Storage sharing the handle; it keeps `owner` (the owner of a storage
// object written in Python, see PyStorage) alive and visible to the garbage collector.
nb::object storage_wrapper_into_pyobject(StorageHandle storage, StorageOwner owner = {});

// Adds FileSystemStorage, then Storage, to the module.
void register_storage(nb::module_& m);

}  // namespace lumo::py
