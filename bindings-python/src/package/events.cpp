#include "package/events.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/watcher.hpp"
#include "base/unicode.hpp"
#include "boundary/conventions.hpp"
#include "boundary/registry.hpp"

namespace lumo::py {

namespace {

// One wait for the next event lasts at most this long; signals are checked in between.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);

struct PyLumoEvent {
  std::string event_type;
  std::string path;
};

struct PyEventStream {
  explicit PyEventStream(EventReceiver r) : receiver(std::move(r)) {}

  EventReceiver receiver;
  // Set while a call has the stream to itself (a waiting next, a close), so a second
  // thread is refused instead of sharing the receiver.
  std::atomic<bool> in_use{false};
};

// Calls of next() under way in the process, waiting or about to.
std::atomic<int> streams_waiting{0};

struct CountedWait {
  CountedWait() { ++streams_waiting; }
  ~CountedWait() { --streams_waiting; }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
};

// A daemon thread still waiting for an event when the interpreter exits keeps its stream
// for good (see wait_one_slice). That is no leak of ours: nanobind is told not to report
// it as one.
void quiet_exit_with_waiting_streams() {
  static bool registered = false;
  if (registered) return;
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
    if (streams_waiting.load() > 0) nb::set_leak_warnings(false);
  }));
  registered = true;
}

// Takes the stream for the length of a call; released on every way out.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    if (!flag_.compare_exchange_strong(expected, true)) raise_exception(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveUse() { flag_.store(false); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  std::atomic<bool>& flag_;
};

PyLumoEvent event_to_py(const StorageEvent& event) {
  return PyLumoEvent{event.kind == StorageEvent::Kind::LogChanged ? "log_changed" : "plan_changed",
                     utf8_lossy(event.path.native())};
}

// One slice of waiting with the interpreter lock released. When the interpreter exits
// while a daemon thread waits here, Python ends that thread as it asks for the lock back,
// by unwinding its stack; the binding layer above cannot let that unwinding through, and
// the process would abort. Such a thread is parked instead until the process is gone.
EventRecv wait_one_slice(EventReceiver& receiver) {
  PyThreadState* saved = PyEval_SaveThread();
  EventRecv received = receiver.recv_for(WAIT_SLICE);
  try {
    PyEval_RestoreThread(saved);
  } catch (abi::__forced_unwind&) {
    for (;;) ::pause();
  }
  return received;
}

nb::object next_event(PyEventStream& self) {
  ExclusiveUse use(self.in_use);
  CountedWait counted;
  // Python code run by a manager call (a plugin, a storage object) must not sit waiting
  // here while that call holds the ledger and its locks.
  if (BlockingCallGuard::active()) raise_exception(PyExc_RuntimeError, NESTED_BLOCKING_CALL_MESSAGE);
  for (;;) {
    EventRecv received = wait_one_slice(self.receiver);
    switch (received.status) {
      case EventRecv::Status::Value: return nb::cast(event_to_py(*received.value));
      case EventRecv::Status::Closed: raise_exception(PyExc_StopIteration, "Event stream closed");
      case EventRecv::Status::Lagged:
        raise_exception(PyExc_StopIteration, "Event stream lagged (too slow consuming events)");
      case EventRecv::Status::Empty:
        if (PyErr_CheckSignals() != 0) throw nb::python_error();  // Ctrl-C: KeyboardInterrupt
        break;
    }
  }
}

constexpr const char* kStartWatchingDoc =
    "Start watching a lumo repository for changes.\n\n"
    "Args:\n"
    "    path: Path to the lumo repository root (e.g., \"~/.lumo\")\n\n"
    "Returns:\n"
    "    EventStream: An iterator that yields LumoEvent objects\n\n"
    "Example:\n"
    "    >>> from lumo_core import start_watching\n"
    "    >>> stream = start_watching(\"~/.lumo\")\n"
    "    >>> for event in stream:\n"
    "    ...     print(f\"Got event: {event}\")";

constexpr const char* kEventStreamDoc =
    "Python-facing event stream iterator.\n\n"
    "This type implements Python's iterator protocol and yields LumoEvent objects\n"
    "when log or plan files change in the watched directory.";

void register_start_watching(nb::module_& m) {
  m.def(
      "start_watching",
      [](nb::handle path) {
        const FileSystemStorage storage(FileSystemStorage::expand_home(text_arg(path, "path")));
        auto handle = unwrap(storage.spawn_event_stream(), ErrorFamily::Manager);
        if (!handle) raise_exception(PyExc_RuntimeError, "Event streams not supported");
        quiet_exit_with_waiting_streams();
        // The watcher keeps its own sender; the handle goes once the receiver exists.
        return nb::cast(new PyEventStream(handle->subscribe()), nb::rv_policy::take_ownership);
      },
      nb::arg("path").none(), nb::sig("def start_watching(path)"), kStartWatchingDoc);
  add_to_module(m, "start_watching", m.attr("start_watching"));
}

void register_lumo_event(nb::module_& m) {
  auto cls = bare_class<PyLumoEvent>("LumoEvent", "Python-facing event type.");
  cls.def_prop_ro("event_type", [](const PyLumoEvent& e) { return e.event_type; });
  cls.def_prop_ro("path", [](const PyLumoEvent& e) { return e.path; });
  auto text = [](const PyLumoEvent& e) { return fmt::format("LumoEvent(type='{}', path='{}')", e.event_type, e.path); };
  cls.def("__str__", text);
  cls.def("__repr__", text);
  clear_property_docs(cls);
  publish_class(m, "LumoEvent", cls);
}

void register_event_stream(nb::module_& m) {
  auto cls = bare_class<PyEventStream>("EventStream", kEventStreamDoc);
  cls.def("__iter__", [](nb::handle self) {
    if (nb::cast<PyEventStream&>(self).in_use.load()) raise_exception(PyExc_RuntimeError, "Already mutably borrowed");
    return nb::borrow(self);
  });
  cls.def("__next__", &next_event);
  cls.def(
      "close", [](PyEventStream& self) { ExclusiveUse use(self.in_use); }, nb::sig("def close(self)"),
      "Close the event stream.");
  publish_class(m, "EventStream", cls);
}

}  // namespace

void register_events(nb::module_& m) {
  register_start_watching(m);
  register_lumo_event(m);
  register_event_stream(m);
}

}  // namespace lumo::py
