#pragma once
// The dictionary form of a remote configuration, as PluginManager.get_remote_configs
// hands it to Python.

#include <nanobind/nanobind.h>

#include "lumo/models/remote.hpp"

namespace lumo::py {

namespace nb = nanobind;

// {"id", "plugin", "connection" (TOML values as Role.config gives them), "vocabulary"
// (the four lists, all present), "vocabulary_mapping" (one dict per mapping: source_type,
// target_type, pattern, then those of role, impact, mode, subject, title and trackers
// that are set)}.
nb::dict remote_to_py(const Remote& remote);

}  // namespace lumo::py
