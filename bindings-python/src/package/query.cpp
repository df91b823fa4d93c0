/*
 * Exposes the core session Filter to Python as the class Filter, and the function query_sessions,
 * which totals session time over a list of Log objects. Filter.parse builds a Filter from text
 * through Filter::from_str, and its accessors hand the parts back as str. query_sessions converts
 * and checks every argument first. It then passes pointers to the logs' own values to the core
 * query and turns each result key into a tuple of str that maps to whole seconds.
 */
#include "package/query.hpp"

#include <vector>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/queries/query.hpp"
#include "boundary/conventions.hpp"
#include "boundary/registry.hpp"
#include "models/py_log.hpp"

namespace lumo::py {

namespace {

struct PyFilter {
  Filter value;
};

// The "replace" handler turns any invalid UTF-8 into U+FFFD instead of raising, so stray bytes in
// a log or filter value still come out as text; only a failure inside the decoder reaches the
// throw.
nb::str to_py(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!str) throw nb::python_error();
  return nb::steal<nb::str>(str);
}

constexpr const char* kFilterDoc = "Python wrapper for the core session Filter";

constexpr const char* kParseDoc =
    "Parse a filter from a string\n\n"
    "Format: key=value, key~value, or key!=value\n\n"
    "Supported keys: title, role, impact, mode, subject, note\n"
    "Operators:\n"
    "  - = : equals\n"
    "  - ~ : contains (case-insensitive)\n"
    "  - != : not equals\n\n"
    "Examples:\n"
    "  - \"role=engineer\"\n"
    "  - \"impact~planning\"\n"
    "  - \"note!=standup\"";

constexpr const char* kQueryDoc =
    "Query sessions across multiple logs\n\n"
    "Args:\n"
    "    logs: List of Log objects to query\n"
    "    filters: List of Filter objects to apply\n"
    "    from_date: Optional start date (inclusive)\n"
    "    to_date: Optional end date (inclusive)\n\n"
    "Returns:\n"
    "    Dictionary where keys are tuples of filter field values and values are durations in seconds";

void register_filter(nb::module_& m) {
  auto cls = bare_class<PyFilter>("Filter", kFilterDoc);
  cls.def_static(
      "parse",
      [](nb::handle filter_str) {
        const std::string text = text_arg(filter_str, "filter_str");
        auto filter = Filter::from_str(text);
        // A text the core rejects raises through the Filter error family with the core's own
        // message, and no Filter object is made.
        if (!filter) raise_error(ErrorFamily::Filter, Error(filter.error().message()));
        return PyFilter{std::move(*filter)};
      },
      nb::arg("filter_str").none(), nb::sig("def parse(filter_str)"), kParseDoc);
  // field and operator are rendered by the core's name functions, so their text matches what parse
  // accepts for the key and operator.
  cls.def(
      "field", [](const PyFilter& f) { return to_py(filter_field_name(f.value.field)); }, nb::sig("def field(self)"),
      "Get the field name");
  cls.def(
      "operator", [](const PyFilter& f) { return to_py(filter_operator_text(f.value.op)); },
      nb::sig("def operator(self)"), "Get the operator");
  cls.def(
      "value", [](const PyFilter& f) { return to_py(f.value.value); }, nb::sig("def value(self)"),
      "Get the filter value");
  cls.def("__repr__", [](const PyFilter& f) {
    return to_py(fmt::format("Filter(field='{}', operator='{}', value='{}')", filter_field_name(f.value.field),
                             filter_operator_text(f.value.op), f.value.value));
  });
  publish_class(m, "Filter", cls);
}

void register_query_sessions(nb::module_& m) {
  m.def(
      "query_sessions",
      [](nb::handle logs, nb::handle filters, nb::handle from_date, nb::handle to_date) {
        // Every argument is read before anything is summed.
        const std::vector<nb::object> log_items = sequence_arg<nb::object>(
            logs, "logs", "logs", "Log", [](nb::handle h) { return is_py_log(h); },
            [](nb::handle h) { return nb::borrow(h); });
        // Filters are copied out of their Python wrappers into plain core values before the query
        // runs.
        const std::vector<Filter> filters_v = sequence_arg<Filter>(
            filters, "filters", "filters", "Filter", [](nb::handle h) { return nb::isinstance<PyFilter>(h); },
            [](nb::handle h) { return nb::cast<const PyFilter&>(h).value; });
        const std::optional<Date> from = opt_date_arg(from_date, "from_date");
        const std::optional<Date> to = opt_date_arg(to_date, "to_date");

        // The logs are read where they are, not copied (a year's copy would cost more
        // than the query): the items are held until the end, and from here on no Python
        // code runs and the interpreter lock stays taken, so nothing can change them.
        std::vector<const Log*> logs_v;
        logs_v.reserve(log_items.size());
        // py_log_value hands back the Log held inside the Python object, so each pointer is valid
        // only while log_items keeps that item.
        for (const nb::object& item : log_items) logs_v.push_back(&py_log_value(item));

        // The result pairs each key (one text per filter) with a summed duration.
        const QueryResult totals = query_sessions(logs_v, filters_v, from, to);
        nb::dict out;
        for (const auto& [key, total] : totals) {
          // PyTuple_New returns a new reference or null; steal takes it over, and the validity
          // check turns a failed allocation into the pending Python error.
          nb::object tuple = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(key.size())));
          if (!tuple.is_valid()) throw nb::python_error();
          for (std::size_t i = 0; i < key.size(); ++i) {
            // PyTuple_SET_ITEM takes over the reference, so the str is released rather than
            // dropped. Every slot is filled before the tuple is hashed as a dict key. Example:
            // filters role=engineer and impact~planning could give the key ("engineer",
            // "planning") mapped to 5400.
            PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), to_py(key[i]).release().ptr());
          }
          // Sub-second parts were summed exactly; the total is cut to whole seconds once.
          out[tuple] = nb::int_(absl::ToInt64Seconds(total));
        }
        return out;
      },
      nb::arg("logs").none(), nb::arg("filters").none(), nb::arg("from_date").none(), nb::arg("to_date").none(),
      nb::sig("def query_sessions(logs, filters, from_date, to_date)"), kQueryDoc);
  add_to_module(m, "query_sessions", m.attr("query_sessions"));
}

}  // namespace

void register_query(nb::module_& m) {
  register_filter(m);
  register_query_sessions(m);
}

}  // namespace lumo::py
