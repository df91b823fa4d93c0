#pragma once
// The plugin host over the interpreter that loaded the module: runs plugin files,
// chooses their plugin classes, calls them, reads attributes of their instances and
// calls an audience's compile_time_sheet and submit_timesheet, on the calling thread
// with the interpreter lock held.

#include <memory>
#include <vector>

#include <nanobind/nanobind.h>

#include "lumo/managers/plugin_host.hpp"

namespace lumo::py {

namespace nb = nanobind;

// The one host of the process. Making it runs no Python.
std::shared_ptr<PluginHost> python_plugin_host();

// A Python object held by the core.
PluginObjectHandle plugin_object(nb::object object);
// The Python object behind a handle that the Python host made.
nb::object py_object(const PluginObject& object);
// A new list of the Python objects behind the handles, in their order.
nb::list py_objects(const std::vector<PluginObjectHandle>& objects);

}  // namespace lumo::py
