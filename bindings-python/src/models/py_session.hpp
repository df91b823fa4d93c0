#pragma once
// lumo_core.models.Session: holds one Session value and nothing else.

#include <vector>

#include <nanobind/nanobind.h>

#include "lumo/models/session.hpp"

namespace lumo::py {

namespace nb = nanobind;

struct PySession {
  Session value;
};

// A new Python Session owning the value.
nb::object session_into_pyobject(Session session);

// Whether `value` is a lumo_core.models.Session, and the session it wraps.
bool is_py_session(nb::handle value);
const Session& py_session_value(nb::handle value);

// One timeline dictionary of a record (a log, a timesheet) with that record's date and
// zone. Values of a type other than str, list and int are skipped (their key counts as
// absent); non-str keys and list items and ints beyond 32 bits still raise.
Session session_from_dict_internal(nb::handle dict, const Date& date, const Zone& zone);

// The timeline of a record's dictionary: under "timeline" a list (or subclass) whose every
// item is a dict (else TypeError, target "PyDict"), each read by session_from_dict_internal.
// No "timeline", or a value there that is not a list, is an empty timeline.
std::vector<Session> timeline_from_dict(nb::handle dict, const Date& date, const Zone& zone);

}  // namespace lumo::py
