#pragma once
// The one converter between TOML values and Python objects, used wherever free TOML
// settings cross into Python and back (role configurations, remote connections,
// plugin settings).
//
// TOML -> Python: string str, integer int, float float, boolean bool, array list,
// table dict (keys ascending), any date/time form {"$__toml_private_datetime": text}.
// Python -> TOML: the reverse; None, bytes, ints beyond 64 bits and other objects are
// refused, so are mapping keys that are not str ("dict keys must have type str").

#include <string>

#include <nanobind/nanobind.h>
#include <toml++/toml.h>

#include "lumo/base/error.hpp"

namespace lumo::py {

namespace nb = nanobind;

inline constexpr const char* TOML_DATETIME_KEY = "$__toml_private_datetime";

// A dict or any collections.abc.Mapping.
bool is_py_mapping(nb::handle value);

nb::object toml_to_py(const toml::node& node);
nb::dict toml_table_to_py(const toml::table& table);

// The TOML text of a date, time or date-time value, as in 1979-05-27T07:32:00Z.
std::string toml_datetime_text(const toml::node& node);

// Thrown by the Python -> TOML direction with the converter's message; callers turn it
// into the exception (and prefix) their API gives.
struct TomlConvertError {
  std::string message;
};

// A Python mapping with str keys as a TOML table.
toml::table py_to_toml_table(nb::handle mapping);
// Any convertible Python value as a TOML node, inserted into `table` under `key`.
void insert_py_value(toml::table& table, std::string_view key, nb::handle value);

// The same, reporting the converter's message as an Error instead of throwing it.
// Python exceptions raised by the objects themselves (a mapping whose keys() fails)
// still propagate.
Result<toml::table> py_to_toml_table_result(nb::handle mapping);

}  // namespace lumo::py
