/*
 * Converts Records to Python objects and back. record_to_py walks a record recursively, mapping
 * each value kind to its Python counterpart. record_from_py hands off to from_py, which tests the
 * Python value's kind in a fixed order (None, bool, int, float, str, mapping, sequence) and
 * recurses into containers with a depth count. Problems with the content come back as a failed
 * Result, while errors raised by the Python objects themselves are rethrown as nb::python_error.
 */
#include "boundary/record_convert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/toml_convert.hpp"

namespace lumo::py {

namespace {

// Far beyond any hint or setting; keeps a self-containing list from recursing forever.
constexpr int MAX_DEPTH = 64;

// `keep`, when given, names the only entries of a top-level mapping that are converted.
Result<Record> from_py(nb::handle value, int depth, std::span<const std::string_view> keep = {}) {
  // Depth is 0 at the top and only values deeper than 64 are refused, so 65 levels of containers
  // (depths 0 through 64) convert; a list that contains itself stops here instead of exhausting
  // the stack.
  if (depth > MAX_DEPTH) return fail("nesting too deep");
  PyObject* p = value.ptr();
  if (p == Py_None) return Record(nullptr);
  // This comes before PyLong_Check because bool is a subclass of int; without this order True
  // would become the integer 1.
  if (PyBool_Check(p)) return Record(p == Py_True);
  if (PyLong_Check(p)) {
    int overflow = 0;
    // Values in the signed 64-bit range come out as int64. For larger ones overflow is 1 and the
    // unsigned read is tried, so 2**64-1 becomes a uint64, while 2**64, or anything below -2**63
    // (overflow -1), is refused.
    const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    // -1 is also a legitimate value, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow == 0) return Record(static_cast<int64_t>(v));
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(p);
      if (!PyErr_Occurred()) return Record(static_cast<uint64_t>(u));
      // This clears the OverflowError left by the unsigned read, so the failure is reported
      // through the Result and not left pending in the interpreter.
      PyErr_Clear();
    }
    return fail("integer out of range");
  }
  if (PyFloat_Check(p)) return Record(PyFloat_AS_DOUBLE(p));
  if (PyUnicode_Check(p)) return Record(str_utf8(value));
  if (is_py_mapping(value)) {
    Record out = Record::object();
    nb::object keys = nb::steal(PyMapping_Keys(p));
    if (!keys.is_valid()) throw nb::python_error();
    for (nb::handle key : keys) {
      if (!PyUnicode_Check(key.ptr())) return fail("dict keys must have type str");
      std::string name = str_utf8(key);
      // Entries outside keep are skipped before their value is fetched, so their content is never
      // read or checked; keep applies only at the top level, because the recursive calls pass
      // none.
      if (!keep.empty() && std::ranges::find(keep, name) == keep.end()) continue;
      nb::object item = nb::steal(PyObject_GetItem(p, key.ptr()));
      if (!item.is_valid()) throw nb::python_error();
      // LUMO_TRY returns a nested failure from this function at once, so the first bad entry ends
      // the whole conversion.
      out[std::move(name)] = LUMO_TRY(from_py(item, depth + 1));
    }
    return out;
  }
  // bytes and bytearray pass PySequence_Check but are excluded here, so they reach the
  // unsupported-type message; str was already taken above.
  if (PySequence_Check(p) && !PyBytes_Check(p) && !PyByteArray_Check(p)) {
    const Py_ssize_t size = PySequence_Size(p);
    if (size < 0) throw nb::python_error();
    Record out = Record::array();
    for (Py_ssize_t i = 0; i < size; ++i) {
      nb::object item = nb::steal(PySequence_GetItem(p, i));
      if (!item.is_valid()) throw nb::python_error();
      out.push_back(LUMO_TRY(from_py(item, depth + 1)));
    }
    return out;
  }
  return fail(fmt::format("unsupported type: {}", py_type_name(value)));
}

}  // namespace

nb::object record_to_py(const Record& record) {
  switch (record.type()) {
    case Record::value_t::null:
      return nb::none();
    case Record::value_t::boolean:
      return nb::bool_(record.get<bool>());
    case Record::value_t::number_integer:
      return nb::int_(record.get<int64_t>());
    case Record::value_t::number_unsigned:
      return nb::int_(record.get<uint64_t>());
    case Record::value_t::number_float:
      return nb::float_(record.get<double>());
    case Record::value_t::string:
      return py_str(record.get_ref<const std::string&>());
    case Record::value_t::array: {
      nb::list out;
      // Arrays and objects convert element by element; object entries go into the dict in the
      // record's own iteration order.
      for (const Record& item : record) out.append(record_to_py(item));
      return out;
    }
    case Record::value_t::object: {
      nb::dict out;
      for (const auto& [key, item] : record.items()) out[py_str(key)] = record_to_py(item);
      return out;
    }
    // Value types not handled above become None.
    default:
      return nb::none();
  }
}

Result<Record> record_from_py(nb::handle value) { return from_py(value, 0); }

Result<Record> record_from_py(nb::handle value, std::span<const std::string_view> keys) {
  return from_py(value, 0, keys);
}

}  // namespace lumo::py
