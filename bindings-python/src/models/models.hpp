#pragma once
// The record classes of lumo_core.models. Each register_* call creates its classes and
// adds them to the submodule; the module start-up calls them in the published order.

#include <nanobind/nanobind.h>

namespace lumo::py {

namespace nb = nanobind;

void register_config(nb::module_& models);  // Config, Role
void register_session(nb::module_& models);
void register_log(nb::module_& models);
void register_plan(nb::module_& models);
void register_timesheet(nb::module_& models);  // TimesheetMeta, Timesheet, SubmittableTimesheet
void register_toy(nb::module_& models);

}  // namespace lumo::py
