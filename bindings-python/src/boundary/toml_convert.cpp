/*
 * Converts between toml++ tables and Python values. Towards Python, toml_to_py maps each node type
 * to the matching Python object, and dates and times travel as one-entry marker dicts that hold
 * their TOML text. Towards TOML, py_to_toml_table and insert_py_value both go through
 * convert_value. It picks the node kind by testing the Python value and hands the node to a sink
 * that inserts it into a table or pushes it onto an array; a marker dict is parsed back into a
 * date, time or date-time. Content errors throw TomlConvertError, which py_to_toml_table_result
 * turns into a failed Result, while errors from Python objects propagate as nb::python_error.
 */
#include "boundary/toml_convert.hpp"

#include <fmt/format.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "formats/toml_reader.hpp"

namespace lumo::py {

namespace {

std::string fraction(uint32_t nanos) {
  if (nanos == 0) return {};
  std::string digits = fmt::format("{:09}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  return fmt::format("{:02}:{:02}:{:02}{}", t.hour, t.minute, t.second, fraction(t.nanosecond));
}

std::string offset_text(const toml::time_offset& o) {
  // A zero offset is written Z; -330 minutes gives magnitude 330 and so -05:30.
  if (o.minutes == 0) return "Z";
  const int total = o.minutes;
  const int magnitude = total < 0 ? -total : total;
  return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

nb::object datetime_marker(const toml::node& node) {
  nb::dict d;
  // The marker is a dict of one entry, so is_datetime_marker can recognise it by its first key
  // when it comes back from Python.
  d[TOML_DATETIME_KEY] = py_str(toml_datetime_text(node));
  return d;
}

// Reads the text of a datetime marker back into a TOML date, time or date-time. Only
// the characters of those forms are allowed, so the text cannot smuggle in more TOML.
void insert_datetime(toml::table& table, std::string_view key, nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    throw TomlConvertError{fmt::format("{} must hold a str, not '{}'", TOML_DATETIME_KEY, py_type_name(text))};
  }
  // The whole text: a NUL must not cut off a tail that would then go unchecked.
  const std::string value = str_utf8(text);
  // Only digits, the separators, T, Z (either case) and space are allowed, so a quoted string,
  // array or inline table cannot pass; an empty text is refused up front.
  const bool allowed = !value.empty() && value.find_first_not_of("0123456789-:.+TtZz ") == std::string::npos;
  if (allowed) {
    // Parsing the text as a one-key document reuses the TOML reader's own date and time grammar;
    // the size check then insists that exactly that key came out.
    if (auto parsed_or_not = parse_toml("v = " + value)) {
      const toml::table& parsed = *parsed_or_not;
      if (parsed.size() == 1) {
        if (const toml::node* node = parsed.get("v")) {
          // The kinds are tried from the most complete form down; any other parsed kind, such as a
          // plain integer like 123, falls through to the error.
          if (const auto* dt = node->as_date_time()) {
            table.insert_or_assign(key, **dt);
            return;
          }
          if (const auto* d = node->as_date()) {
            table.insert_or_assign(key, **d);
            return;
          }
          if (const auto* t = node->as_time()) {
            table.insert_or_assign(key, **t);
            return;
          }
        }
      }
    }
  }
  throw TomlConvertError{fmt::format("invalid TOML datetime: '{}'", value)};
}

void push_py_value(toml::array& array, nb::handle value);

toml::array py_to_toml_array(nb::handle sequence) {
  toml::array array;
  // PySequence_Fast yields a list or tuple, so the items are read through its array of borrowed
  // references, kept alive by items for the loop.
  nb::object items = nb::steal(PySequence_Fast(sequence.ptr(), "expected a sequence"));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** raw = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < size; ++i) push_py_value(array, raw[i]);
  return array;
}

// str is excluded because it is a sequence of characters, and bytes so that it reaches the
// unsupported-type error instead of becoming an array of integers.
bool is_toml_sequence(nb::handle value) {
  PyObject* p = value.ptr();
  return !PyUnicode_Check(p) && !PyBytes_Check(p) && PySequence_Check(p);
}


// The first key of a mapping, or an invalid handle for an empty one.
nb::object first_key(nb::handle mapping) {
  nb::object keys = nb::steal(PyMapping_Keys(mapping.ptr()));
  if (!keys.is_valid()) throw nb::python_error();
  nb::object iter = nb::steal(PyObject_GetIter(keys.ptr()));
  if (!iter.is_valid()) throw nb::python_error();
  nb::object key = nb::steal(PyIter_Next(iter.ptr()));
  // PyIter_Next returns null both at the end and on error; only a pending error makes it an error,
  // so an empty mapping yields an invalid handle.
  if (!key.is_valid() && PyErr_Occurred()) throw nb::python_error();
  return key;
}

bool is_datetime_marker(nb::handle mapping) {
  nb::object key = first_key(mapping);
  // Only the first key is looked at: a dict whose first key is the marker key is treated as a
  // marker whatever else it holds, and the marker key in any other position leaves it an ordinary
  // table.
  return key.is_valid() && PyUnicode_Check(key.ptr()) && str_utf8(key) == TOML_DATETIME_KEY;
}

// Nesting deeper than the TOML reader accepts is refused; it also stops a list or dict
// that contains itself from recursing until the stack runs out.
constexpr int MAX_NESTING = 256;
// thread_local, so conversions running on different threads each count their own depth; one
// counter covers all tables and arrays nested within a top-level call.
thread_local int nesting = 0;

// The constructor increments on entry to convert_value and the destructor restores the count, so
// it stays right when an exception unwinds. The throw comes before the increment, so a refused
// level leaves nothing to undo.
struct NestingLevel {
  NestingLevel() {
    if (nesting >= MAX_NESTING) {
      throw TomlConvertError{fmt::format("value nested more than {} levels deep", MAX_NESTING)};
    }
    ++nesting;
  }
  ~NestingLevel() { --nesting; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;
};

// Converts one value and hands the node to `sink` (which inserts it into a table or
// pushes it onto an array).
template <class Sink>
void convert_value(nb::handle value, Sink&& sink) {
  const NestingLevel level;
  PyObject* p = value.ptr();
  // bool comes before int because Python's bool is an int subclass; True must become a TOML
  // boolean, not 1.
  if (PyBool_Check(p)) {
    sink(p == Py_True);
  } else if (PyLong_Check(p)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // Unlike records, integers outside the signed 64-bit range are refused rather than stored as
    // unsigned.
    if (overflow != 0) {
      throw TomlConvertError{fmt::format("integer {} does not fit in a 64-bit TOML integer", str_utf8(nb::str(value)))};
    }
    sink(static_cast<int64_t>(v));
  } else if (PyFloat_Check(p)) {
    sink(PyFloat_AsDouble(p));
  } else if (PyUnicode_Check(p)) {
    sink(str_utf8(value));
  } else if (is_py_mapping(value)) {
    // Before the sequence test: a Mapping class written in Python passes that test too.
    if (is_datetime_marker(value)) {
      // The marker text is parsed into a scratch table under a fixed key. The node is then taken
      // out with visit, so the sink receives it with its concrete date, time or date-time type.
      toml::table holder;
      nb::object text = nb::steal(PyObject_GetItem(p, nb::str(TOML_DATETIME_KEY).ptr()));
      if (!text.is_valid()) throw nb::python_error();
      insert_datetime(holder, "v", text);
      holder.get("v")->visit([&](auto&& node) { sink(std::move(node)); });
    } else {
      sink(py_to_toml_table(value));
    }
  } else if (is_toml_sequence(value)) {
    sink(py_to_toml_array(value));
  } else {
    throw TomlConvertError{fmt::format("unsupported type: '{}' cannot be a TOML value", py_type_name(value))};
  }
}

void push_py_value(toml::array& array, nb::handle value) {
  convert_value(value, [&](auto&& node) { array.push_back(std::move(node)); });
}

}  // namespace

// The exact-dict check skips the isinstance call in the common case; any class derived from or
// registered with collections.abc.Mapping also counts.
bool is_py_mapping(nb::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  // Kept for the life of the process, like the module that holds it.
  static PyObject* mapping_abc =
      nb::object(nb::module_::import_("collections.abc").attr("Mapping")).release().ptr();
  const int is = PyObject_IsInstance(value.ptr(), mapping_abc);
  if (is < 0) throw nb::python_error();
  return is == 1;
}

std::string toml_datetime_text(const toml::node& node) {
  if (const auto* dt = node.as_date_time()) {
    const toml::date_time& v = dt->get();
    std::string out = date_text(v.date) + "T" + time_text(v.time);
    if (v.offset) out += offset_text(*v.offset);
    return out;
  }
  if (const auto* d = node.as_date()) return date_text(d->get());
  if (const auto* t = node.as_time()) return time_text(t->get());
  // Any other node gives an empty string; datetime_marker calls this only for date, time and
  // date-time nodes.
  return {};
}

nb::object toml_to_py(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return py_str(node.as_string()->get());
    case toml::node_type::integer: return nb::int_(node.as_integer()->get());
    case toml::node_type::floating_point: return nb::float_(node.as_floating_point()->get());
    case toml::node_type::boolean: return nb::bool_(node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return datetime_marker(node);
    case toml::node_type::array: {
      nb::list list;
      for (const toml::node& element : *node.as_array()) list.append(toml_to_py(element));
      return list;
    }
    case toml::node_type::table: return toml_table_to_py(*node.as_table());
    // A node without a type falls through to None.
    case toml::node_type::none: break;
  }
  return nb::none();
}

nb::dict toml_table_to_py(const toml::table& table) {
  // toml++ keeps keys in a sorted map, so iteration is already in ascending order.
  nb::dict out;
  for (const auto& [key, value] : table) {
    out[py_str(key.str())] = toml_to_py(value);
  }
  return out;
}

toml::table py_to_toml_table(nb::handle mapping) {
  toml::table table;
  // Keys are checked as they are reached, so a non-str key throws after earlier entries were
  // already converted; the partly filled table is discarded with the exception.
  nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  for (nb::handle item : items) {
    nb::object key = item[0];
    nb::object value = item[1];
    if (!PyUnicode_Check(key.ptr())) throw TomlConvertError{"dict keys must have type str"};
    insert_py_value(table, str_utf8(key), value);
  }
  return table;
}

void insert_py_value(toml::table& table, std::string_view key, nb::handle value) {
  // insert_or_assign replaces any entry already under key, so inserting into a table that holds
  // that key overwrites it.
  convert_value(value, [&](auto&& node) { table.insert_or_assign(key, std::move(node)); });
}

Result<toml::table> py_to_toml_table_result(nb::handle mapping) {
  try {
    return py_to_toml_table(mapping);
  } catch (const TomlConvertError& e) {
    return fail(e.message);
  }
}

}  // namespace lumo::py
