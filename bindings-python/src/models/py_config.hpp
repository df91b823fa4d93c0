#pragma once
// lumo_core.models.Config and Role: read-only views of the ledger's configuration.

#include <nanobind/nanobind.h>

#include "lumo/models/config.hpp"

namespace lumo::py {

namespace nb = nanobind;

struct PyConfig {
  Config value;
};

struct PyRole {
  Role value;
};

// New Python objects owning the values (Workspace.config(), Config.roles).
nb::object config_into_pyobject(Config config);
nb::object role_into_pyobject(Role role);

// The configuration a Python mapping describes, read with the rules of config.toml; the
// failure is the refusal message alone.
Result<Config> config_from_py(nb::handle mapping);

}  // namespace lumo::py
