// lumo_core.managers.LogManager: the daily logs of a workspace, for Python.
//
// Each method reads its arguments (TypeError before any file is touched), runs the core
// operation and converts the result. Operations that read or write the ledger run under
// the nested-call guard, so a storage object written in Python cannot call back into
// them while they run.

#include <algorithm>

#include <nanobind/stl/string.h>

#include "base/unicode.hpp"
#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/gc_support.hpp"
#include "boundary/registry.hpp"
#include "managers/managers.hpp"
#include "models/py_log.hpp"

namespace lumo::py {

namespace {

// A dict (or subclass) from tracker id to tracker name, all texts.
TrackerNames trackers_arg(nb::handle value) {
  // Every key and every name must be text; the first that is not raises an argument error naming
  // trackers, before any file is touched.
  TrackerNames names;
  for (const auto& [key, name] : dict_arg(value, "trackers")) {
    std::string id = text_arg(key, "trackers");
    // insert_or_assign keeps the last name given for an id that occurs twice.
    names.insert_or_assign(std::move(id), text_arg(name, "trackers"));
  }
  return names;
}

// A non-negative Python integer (or anything with __index__); OverflowError when negative.
uint64_t count_arg(nb::handle value, const char* name) {
  // PyIndex_Check comes first, so a float or str becomes an argument error naming the parameter
  // instead of the error PyNumber_Index would raise.
  if (!PyIndex_Check(value.ptr())) raise_argument_error(name, cannot_convert(value, "int"));
  // steal takes over the new reference PyNumber_Index returns; an invalid handle means __index__
  // raised, and that error is re-raised.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  // PyLong_AsUnsignedLongLong fails with OverflowError for negative values and for values above
  // 2^64-1.
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.ptr());
  // Its error return, -1, equals the valid value 2^64-1 when read as unsigned, so PyErr_Occurred
  // tells a failure from a real maximum count.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return n;
}

// These helpers unwrap with the LogManager error family, so a failed read raises a Python
// exception instead of returning an empty value; they are called from inside run_blocking.
Log get_log(const LogManager& manager, const Date& date) {
  return unwrap(manager.get_log(date), ErrorFamily::LogManager);
}

std::vector<Date> list_dates(const LogManager& manager) {
  return unwrap(manager.list_logs(), ErrorFamily::LogManager);
}

// The logs of the dates, in their order: the file-system storage reads them in parallel
// with the interpreter lock let go (LogManager::get_logs).
std::vector<Log> get_logs(const LogManager& manager, const std::vector<Date>& dates) {
  return unwrap(manager.get_logs(dates), ErrorFamily::LogManager);
}

// Taking the vector by value lets each Log be moved into its Python object; the list keeps the
// input order.
nb::list logs_to_py(std::vector<Log> logs) {
  nb::list out;
  for (Log& log : logs) out.append(log_into_pyobject(std::move(log)));
  return out;
}

constexpr const char* kStartSessionDoc =
    "Start a new session in the log of its start day\n\n"
    "Args:\n"
    "    title: what the session is about (optional)\n"
    "    role: the role worked in, as a qualified id such as \"work:dev\" (optional)\n"
    "    impact: the impact aimed at (optional)\n"
    "    mode: the way of working (optional)\n"
    "    subject: the subject worked on (optional)\n"
    "    trackers: qualified tracker ids; each must be known to the plans valid on the\n"
    "        start day (default: none)\n"
    "    start_time: an aware datetime, not in the future (default: now)\n"
    "    note: a free note (optional)\n\n"
    "Open sessions are not ended and overlaps are not checked.";

constexpr const char* kStopAllDoc =
    "Stop all currently active sessions\n\n"
    "The date, the time and the tracker names come from the workspace: today's log is\n"
    "read, every open session is ended now, and the log is written back.";

constexpr const char* kStopSessionDoc =
    "Stop the open session identified by id_prefix\n\n"
    "The prefix is matched against the start of each open session's id in today's log,\n"
    "like a short commit hash; the first match is ended now. No match is an error.";

constexpr const char* kReplaceDoc =
    "Replace a field value across all log sessions\n\n"
    "field is one of role, mode, impact or subject; trackers maps tracker ids to the\n"
    "names written as comments in the rewritten files.\n\n"
    "Returns tuple of (logs_updated, sessions_updated)";

constexpr const char* kUsageDoc =
    "Get usage statistics for a field across all logs\n\n"
    "field is one of role, mode, impact, subject or tracker. Returns a tuple of two dicts:\n"
    "field value -> number of sessions using it, and field value -> list of the log dates\n"
    "on which it occurs.";

}  // namespace

// The whole struct moves into the Python object: workspace reference, manager copy and storage
// owner.
nb::object log_manager_into_pyobject(PyLogManager manager) { return nb::cast(std::move(manager)); }

void register_log_manager(nb::module_& managers) {
  // No __init__ is defined here; objects come from log_manager_into_pyobject.
  auto cls = bare_class<PyLogManager>("LogManager", "", nb::type_slots(gc_slots<PyLogManager>));

  cls.def(
      "log_exists",
      [](const PyLogManager& self, nb::handle date) { return self.manager.log_exists(date_arg(date, "date")); },
      nb::arg("date").none(), nb::sig("def log_exists(self, date)"), "Check if a log exists for the given date");

  cls.def(
      "read_log_raw",
      [](const PyLogManager& self, nb::handle date) {
        const Date day = date_arg(date, "date");
        // Raw reads use the LogManagerFile error family, while write_log_raw below uses
        // LogManager, so the two can raise different exception types.
        return run_blocking([&] { return unwrap(self.manager.read_log_raw(day), ErrorFamily::LogManagerFile); });
      },
      nb::arg("date").none(), nb::sig("def read_log_raw(self, date)"), "Read raw log file contents");

  cls.def(
      "write_log_raw",
      [](const PyLogManager& self, nb::handle date, nb::handle contents) {
        // The date is type-checked and the contents read as text before the date is converted, so
        // both type errors come before any write.
        if (!is_date(date)) raise_argument_error("date", cannot_convert(date, "date"));
        const std::string text = text_arg(contents, "contents");
        const Date day = date_py_to_core(date);
        run_blocking([&] { unwrap(self.manager.write_log_raw(day, text), ErrorFamily::LogManager); });
      },
      nb::arg("date").none(), nb::arg("contents").none(), nb::sig("def write_log_raw(self, date, contents)"),
      "Write raw log file contents");

  cls.def(
      "log_file_path",
      [](const PyLogManager& self, nb::handle date) {
        // utf8_lossy turns the native path into a str even when it is not valid UTF-8, so the
        // returned text may not name the file byte for byte.
        return utf8_lossy(self.manager.log_file_path(date_arg(date, "date")).native());
      },
      nb::arg("date").none(), nb::sig("def log_file_path(self, date)"), "Get the file path for a log");

  cls.def(
      "list_log_dates",
      [](const PyLogManager& self) {
        // Dates are turned into Python objects only after run_blocking returns, in the order the
        // core lists them.
        const std::vector<Date> dates = run_blocking([&] { return list_dates(self.manager); });
        nb::list out;
        for (const Date& d : dates) out.append(date_core_to_py(d));
        return out;
      },
      nb::sig("def list_log_dates(self)"), "List all log dates");

  cls.def(
      "list_logs",
      [](const PyLogManager& self) {
        // One guarded call does both steps: list the dates, then read all those logs through
        // get_logs.
        std::vector<Log> logs = run_blocking([&] { return get_logs(self.manager, list_dates(self.manager)); });
        return logs_to_py(std::move(logs));
      },
      nb::sig("def list_logs(self)"), "List all logs (returns Log objects)");

  cls.def(
      "list_logs_recent",
      [](const PyLogManager& self, nb::handle n) {
        // n is read before run_blocking, so a bad or negative n raises before storage is read.
        const uint64_t count = count_arg(n, "n");
        std::vector<Log> logs = run_blocking([&] {
          std::vector<Date> dates = list_dates(self.manager);
          // Sorting ascending puts the newest dates at the end; with five dates d1..d5 and n=3,
          // take is 3, the first two are erased and d3, d4, d5 are read oldest-first; n=0 reads
          // none and an n above the count reads all.
          std::ranges::stable_sort(dates);
          // The minimum is taken in uint64_t before narrowing, so a huge n cannot wrap when cast
          // to size_t.
          const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(count, dates.size()));
          dates.erase(dates.begin(), dates.end() - static_cast<std::ptrdiff_t>(take));
          return get_logs(self.manager, dates);
        });
        return logs_to_py(std::move(logs));
      },
      nb::arg("n").none(), nb::sig("def list_logs_recent(self, n)"),
      "List the N most recent logs (returns Log objects, sorted oldest-first)");

  cls.def(
      "delete_log",
      [](const PyLogManager& self, nb::handle date) {
        const Date day = date_arg(date, "date");
        // Deletion, like raw reads, is unwrapped with the LogManagerFile family.
        run_blocking([&] { unwrap(self.manager.delete_log(day), ErrorFamily::LogManagerFile); });
      },
      nb::arg("date").none(), nb::sig("def delete_log(self, date)"), "Delete a log for a given date");

  cls.def(
      "timezone", [](const PyLogManager& self) { return zone_info(self.manager.timezone().name()); },
      nb::sig("def timezone(self)"), "Get the timezone");

  cls.def(
      "get_log",
      [](const PyLogManager& self, nb::handle date) {
        const Date day = date_arg(date, "date");
        // The log is converted to Python after the guarded read has returned.
        return log_into_pyobject(run_blocking([&] { return get_log(self.manager, day); }));
      },
      nb::arg("date").none(), nb::sig("def get_log(self, date)"),
      "Get a log for a given date (returns empty log if file doesn't exist)");

  cls.def(
      "write_log",
      [](const PyLogManager& self, nb::handle log, nb::handle trackers) {
        // The log's type and then trackers are checked before the guarded write; py_log_value
        // reads the core Log out of the Python object inside it.
        if (!is_py_log(log)) raise_argument_error("log", cannot_convert(log, "Log"));
        const TrackerNames names = trackers_arg(trackers);
        run_blocking([&] { unwrap(self.manager.write_log(py_log_value(log), names), ErrorFamily::LogManager); });
      },
      nb::arg("log").none(), nb::arg("trackers").none(), nb::sig("def write_log(self, log, trackers)"),
      "Write a log to storage");

  cls.def(
      "start_session",
      [](const PyLogManager& self, nb::handle title, nb::handle role, nb::handle impact, nb::handle mode,
         nb::handle subject, nb::handle trackers, nb::handle start_time, nb::handle note) {
        // Arguments are read in the order of the signature, so the first bad one raises; trackers
        // defaults to an empty tuple and goes through text_list_arg like any other sequence.
        OptText title_v = opt_text_arg(title, "title");
        OptText role_v = opt_text_arg(role, "role");
        OptText impact_v = opt_text_arg(impact, "impact");
        OptText mode_v = opt_text_arg(mode, "mode");
        OptText subject_v = opt_text_arg(subject, "subject");
        std::vector<std::string> trackers_v = text_list_arg(trackers, "trackers");
        if (!start_time.is_none() && !is_datetime(start_time)) {
          raise_argument_error("start_time", cannot_convert(start_time, "datetime"));
        }
        OptText note_v = opt_text_arg(note, "note");

        // The workspace check runs even when start_time is given, although the workspace is used
        // only to read the current time.
        if (!self.workspace) {
          PyErr_SetString(PyExc_RuntimeError, "LogManager has no workspace reference. This should not happen.");
          throw nb::python_error();
        }
        // When start_time is None the time is read once from the workspace's now() before the
        // guard is taken; otherwise the datetime is converted.
        const ZonedInstant start = start_time.is_none() ? self.workspace->now() : datetime_py_to_core(start_time);
        run_blocking([&] {
          // The optional texts and tracker list are moved into the core call, as nothing reads
          // them afterwards.
          unwrap(self.manager.start_session(std::move(title_v), std::move(role_v), std::move(impact_v),
                                            std::move(mode_v), std::move(subject_v), std::move(trackers_v), start,
                                            std::move(note_v)),
                 ErrorFamily::LogManager);
        });
      },
      nb::arg("title").none() = nb::none(), nb::arg("role").none() = nb::none(),
      nb::arg("impact").none() = nb::none(), nb::arg("mode").none() = nb::none(),
      nb::arg("subject").none() = nb::none(), nb::arg("trackers").none() = nb::tuple(),
      nb::arg("start_time").none() = nb::none(), nb::arg("note").none() = nb::none(),
      nb::sig("def start_session(self, title=None, role=None, impact=None, mode=None, subject=None, trackers=..., "
              "start_time=None, note=None)"),
      kStartSessionDoc);

  cls.def(
      "stop_all_active_sessions",
      [](const PyLogManager& self) {
        // Takes no arguments; the core operation reads today's log, ends every open session and
        // writes it back in one guarded call.
        run_blocking([&] { unwrap(self.manager.stop_all_active_sessions(), ErrorFamily::LogManager); });
      },
      nb::sig("def stop_all_active_sessions(self)"), kStopAllDoc);

  cls.def(
      "stop_session",
      [](const PyLogManager& self, nb::handle id_prefix) {
        // The prefix is read before the guard; matching it is left entirely to the core.
        const std::string prefix = text_arg(id_prefix, "id_prefix");
        run_blocking([&] { unwrap(self.manager.stop_session(prefix), ErrorFamily::LogManager); });
      },
      nb::arg("id_prefix").none(), nb::sig("def stop_session(self, id_prefix)"), kStopSessionDoc);

  cls.def(
      "replace_field_in_all_logs",
      [](const PyLogManager& self, nb::handle field, nb::handle old_value, nb::handle new_value, nb::handle trackers) {
        const std::string field_v = text_arg(field, "field");
        const std::string old_v = text_arg(old_value, "old_value");
        const std::string new_v = text_arg(new_value, "new_value");
        const TrackerNames names = trackers_arg(trackers);
        // The two counts come back as a pair and become Python ints only after the guard is
        // released.
        const auto [logs, sessions] = run_blocking([&] {
          return unwrap(self.manager.replace_field_in_all_logs(field_v, old_v, new_v, names), ErrorFamily::LogManager);
        });
        return nb::make_tuple(nb::int_(logs), nb::int_(sessions));
      },
      nb::arg("field").none(), nb::arg("old_value").none(), nb::arg("new_value").none(), nb::arg("trackers").none(),
      nb::sig("def replace_field_in_all_logs(self, field, old_value, new_value, trackers)"), kReplaceDoc);

  cls.def(
      "get_field_usage_stats",
      [](const PyLogManager& self, nb::handle field) {
        const std::string field_v = text_arg(field, "field");
        // usage.counts and usage.days are converted after the guarded call; each date list keeps
        // the order the core gives it.
        const LogManager::FieldUsage usage = run_blocking(
            [&] { return unwrap(self.manager.get_field_usage_stats(field_v), ErrorFamily::LogManager); });
        nb::dict counts;
        for (const auto& [value, count] : usage.counts) counts[py_str(value)] = nb::int_(count);
        nb::dict days;
        for (const auto& [value, dates] : usage.days) {
          nb::list list;
          for (const Date& d : dates) list.append(date_core_to_py(d));
          days[py_str(value)] = list;
        }
        return nb::make_tuple(counts, days);
      },
      nb::arg("field").none(), nb::sig("def get_field_usage_stats(self, field)"), kUsageDoc);

  // The type is published only after all its methods are defined.
  publish_class(managers, "LogManager", cls);
}

}  // namespace lumo::py
