#pragma once
// Records (the core's ordered JSON-like values) crossing to and from Python objects:
// object <-> dict (keys in order), array <-> list, string <-> str, null <-> None,
// booleans, integers and floats as they are.

#include <span>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "lumo/base/error.hpp"
#include "lumo/models/plan.hpp"

namespace lumo::py {

namespace nb = nanobind;

nb::object record_to_py(const Record& record);

// A Python value as a record: None, bool, int, float, str, any Mapping with str keys
// ("dict keys must have type str"), and any sequence but str and bytes. Other objects,
// integers beyond 64 bits and nesting deeper than a generous limit are refused with a
// message; exceptions raised by the objects themselves propagate.
Result<Record> record_from_py(nb::handle value);
// The same, but of a mapping only the entries under `keys` are converted: the others are
// skipped unread, whatever they hold (their keys must still be str). For records whose
// unknown keys are ignored.
Result<Record> record_from_py(nb::handle value, std::span<const std::string_view> keys);

}  // namespace lumo::py
