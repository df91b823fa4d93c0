#pragma once
// lumo_core.models.TimesheetMeta, Timesheet and SubmittableTimesheet: each holds one
// value of the core and nothing else.

#include <nanobind/nanobind.h>

#include "lumo/models/timesheet.hpp"

namespace lumo::py {

namespace nb = nanobind;

struct PyTimesheetMeta {
  TimesheetMeta value;
};

struct PyTimesheet {
  Timesheet value;
};

struct PySubmittableTimesheet {
  SubmittableTimesheet value;
};

// A new Python Timesheet owning the value.
nb::object timesheet_into_pyobject(Timesheet timesheet);

// Whether `value` is a lumo_core.models.Timesheet, and the timesheet it wraps.
bool is_py_timesheet(nb::handle value);
const Timesheet& py_timesheet_value(nb::handle value);

}  // namespace lumo::py
