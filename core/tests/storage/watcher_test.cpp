#include "lumo/storage/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using namespace std::chrono_literals;
using lumo::testing::read_file;
using lumo::testing::ScratchDir;
using lumo::testing::write_file;

namespace {

using Kind = FsNotification::Kind;
constexpr auto LOG = StorageEvent::Kind::LogChanged;
constexpr auto PLAN = StorageEvent::Kind::PlanChanged;

std::string shown(const std::optional<StorageEvent>& e) {
  if (!e) return "none";
  return (e->kind == LOG ? "log " : "plan ") + e->path.string();
}

// ---- what a notification means -------------------------------------------------------

class ProcessEvent : public ::testing::Test {
 protected:
  ProcessEvent() {
    std::filesystem::create_directories(root / "logs" / "sub");
    std::filesystem::create_directories(root / "plans");
    std::filesystem::create_directory_symlink(root, scratch.path() / "link");
  }
  std::optional<StorageEvent> process(Kind kind, std::vector<Path> paths) {
    return process_event(FsNotification{kind, std::move(paths)}, root / "logs", root / "plans");
  }
  ScratchDir scratch;
  Path root = std::filesystem::canonical(scratch.path()) / "ledger";
};

TEST_F(ProcessEvent, TomlFilesDirectlyInLogsOrPlansForTheKindsThatCount) {
  const Path log = root / "logs" / "2025-03-07.toml";
  const Path plan = root / "plans" / "work.20250101.toml";
  struct Case {
    Kind kind;
    std::vector<Path> paths;
    std::optional<StorageEvent> expected;
  };
  const std::vector<Case> cases = {
      {Kind::Create, {log}, StorageEvent{LOG, log}},
      {Kind::Remove, {log}, StorageEvent{LOG, log}},
      {Kind::ModifyData, {plan}, StorageEvent{PLAN, plan}},
      {Kind::ModifyName, {plan}, StorageEvent{PLAN, plan}},
      // Kinds that never count.
      {Kind::ModifyMetadata, {log}, std::nullopt},
      {Kind::Access, {log}, std::nullopt},
      {Kind::Other, {plan}, std::nullopt},
      // Names that are not TOML files directly inside the two directories.
      {Kind::Create, {root / "logs" / "notes.txt"}, std::nullopt},
      {Kind::Create, {root / "logs" / ".toml"}, std::nullopt},
      {Kind::Create, {root / "logs" / "a.TOML"}, std::nullopt},
      {Kind::Create, {root / "logs" / "sub" / "a.toml"}, std::nullopt},
      {Kind::Create, {root / "config.toml"}, std::nullopt},
      {Kind::Create, {root / "remotes" / "work.toml"}, std::nullopt},
      // A rename: the first path that qualifies wins (a temporary name never does).
      {Kind::ModifyName, {root / "logs" / ".x.toml.1234.tmp", log}, StorageEvent{LOG, log}},
      {Kind::ModifyName, {plan, root / "plans" / "work.20250201.toml"}, StorageEvent{PLAN, plan}},
      // A log path that is not TOML is passed over without trying it as a plan.
      {Kind::ModifyName, {root / "logs" / "a.txt", plan}, StorageEvent{PLAN, plan}},
      // Through a symbolic link: the parent is canonicalised, the path kept as reported.
      {Kind::ModifyData, {scratch.path() / "link" / "logs" / "a.toml"},
       StorageEvent{LOG, scratch.path() / "link" / "logs" / "a.toml"}},
      {Kind::ModifyData, {root / "logs" / "." / "b.toml"}, StorageEvent{LOG, root / "logs" / "." / "b.toml"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process(c.kind, c.paths), c.expected) << shown(c.expected) << " for " << c.paths.front();
  }
}

// ---- routes: one event per path per window, every route apart --------------------------

class Routes : public ::testing::Test {
 protected:
  using Clock = RouteTable::Clock;
  Routes() {
    std::filesystem::create_directories(root / "logs");
    std::filesystem::create_directories(root / "plans");
  }
  void change(const Path& path, Clock::time_point at) {
    table.dispatch(FsNotification{Kind::ModifyData, {path}}, at);
  }
  static std::vector<Path> paths(EventReceiver& rx) {
    std::vector<Path> out;
    for (auto got = rx.try_recv(); got.status == EventRecv::Status::Value; got = rx.try_recv()) {
      out.push_back(got.value->path);
    }
    return out;
  }
  ScratchDir scratch;
  Path root = std::filesystem::canonical(scratch.path());
  RouteTable table;
  const Clock::time_point t0 = Clock::now();
};

TEST_F(Routes, RepeatsForOnePathWithinTheWindowOfTheLastSentAreHeldBack) {
  auto handle = table.add(root / "logs", root / "plans");
  auto rx = handle->subscribe();
  const Path a = root / "logs" / "a.toml";
  const Path b = root / "logs" / "b.toml";
  change(a, t0);                // sent
  change(a, t0 + 50ms);         // held
  change(b, t0 + 60ms);         // another path: sent
  change(a, t0 + 200ms);        // the window's end is inside it: held
  change(a, t0 + 201ms);        // sent, for the held ones too; a held repeat did not move the window
  change(a, t0 + 350ms);        // held (149 ms after the last sent)
  change(a, t0 + 450ms);        // sent
  EXPECT_EQ(paths(rx), (std::vector<Path>{a, b, a, a}));
}

TEST_F(Routes, EachRouteIsMatchedAndSentSeparately) {
  auto first = table.add(root / "logs", root / "plans");
  auto other = table.add(root / "elsewhere" / "logs", root / "elsewhere" / "plans");
  auto second = table.add(root / "logs", root / "plans");
  auto rx1 = first->subscribe();
  auto rx_other = other->subscribe();
  const Path a = root / "logs" / "a.toml";
  change(a, t0);
  auto rx2 = second->subscribe();  // subscribes late: sees later events only
  change(a, t0 + 10ms);            // dropped on both routes (window)
  change(a, t0 + 300ms);
  EXPECT_EQ(paths(rx1), (std::vector<Path>{a, a}));
  EXPECT_EQ(paths(rx2), (std::vector<Path>{a}));
  EXPECT_TRUE(paths(rx_other).empty());
}

TEST_F(Routes, ChangesHeldInTheWindowGiveOneTrailingEventOnceItHasPassed) {
  const Path a = root / "logs" / "a.toml";
  const Path b = root / "logs" / "b.toml";
  const Path c = root / "plans" / "c.toml";
  enum class Op { Change, Due };
  struct Step {
    Op op;
    Path path;                     // for a change
    std::chrono::nanoseconds at;   // after t0
    std::vector<Path> gives;       // what this step sends
    std::optional<std::chrono::milliseconds> next_due = std::nullopt;  // for Due: due just after t0 + this
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a lone change leaves nothing behind",
       {{Op::Change, a, 0ms, {a}}, {Op::Due, {}, 100ms, {}}, {Op::Due, {}, 250ms, {}}}},
      {"a stop and a start 50 ms apart: the second follows strictly after the window",
       {{Op::Change, a, 0ms, {a}},
        {Op::Change, a, 50ms, {}},
        {Op::Due, {}, 100ms, {}, 200ms},
        {Op::Due, {}, 200ms, {}, 200ms},  // the window's end is inside it
        {Op::Due, {}, 200ms + 1ns, {a}},
        // The trailing event counts as sent: it opens the next window.
        {Op::Change, a, 300ms, {}},
        {Op::Due, {}, 400ms, {}, 400ms},
        {Op::Due, {}, 401ms, {a}},
        {Op::Due, {}, 1000ms, {}}}},
      {"many held changes give one trailing event",
       {{Op::Change, a, 0ms, {a}},
        {Op::Change, a, 10ms, {}},
        {Op::Change, a, 20ms, {}},
        {Op::Change, a, 199ms, {}},
        {Op::Due, {}, 201ms, {a}},
        {Op::Due, {}, 1000ms, {}}}},
      {"a change after the window covers the held one",
       {{Op::Change, a, 0ms, {a}}, {Op::Change, a, 50ms, {}}, {Op::Change, a, 250ms, {a}}, {Op::Due, {}, 1000ms, {}}}},
      {"held changes of other paths go first, in the order of their windows",
       {{Op::Change, b, 0ms, {b}},
        {Op::Change, a, 10ms, {a}},
        {Op::Change, a, 20ms, {}},
        {Op::Change, b, 30ms, {}},
        {Op::Due, {}, 100ms, {}, 200ms},
        {Op::Change, c, 250ms, {b, a, c}},
        {Op::Due, {}, 1000ms, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteTable routes;
    auto handle = routes.add(root / "logs", root / "plans");
    auto rx = handle->subscribe();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i);
      if (step.op == Op::Change) {
        routes.dispatch(FsNotification{Kind::ModifyData, {step.path}}, t0 + step.at);
      } else {
        const auto next = routes.send_due(t0 + step.at);
        if (step.next_due) {
          ASSERT_TRUE(next);
          EXPECT_GT(*next, t0 + *step.next_due);
          EXPECT_LE(*next, t0 + *step.next_due + 1ms);
        } else if (step.gives.empty()) {
          EXPECT_EQ(next, std::nullopt);
        }
      }
      EXPECT_EQ(paths(rx), step.gives);
    }
  }
}

TEST_F(Routes, OnlyRoutesSomebodyCanReceiveFromAreKeptAndServeTheirDirectories) {
  // Registered before its plans directory existed: the joined path is kept.
  const Path late_plans = root / "late" / "plans";
  auto kept_by_handle = table.add(root / "logs", root / "plans");
  auto kept_by_receiver = std::make_optional(table.add(root / "late" / "logs", late_plans)->subscribe());
  table.add(root / "gone" / "logs", root / "gone" / "plans");  // handle dropped at once
  for (const Path& served : {root / "logs", root / "plans" / ".", late_plans}) {
    EXPECT_TRUE(table.serves(served)) << served;
  }
  for (const Path& unserved : {root / "gone" / "logs", root, root / "logs" / "sub"}) {
    EXPECT_FALSE(table.serves(unserved)) << unserved;
  }
  table.prune();
  EXPECT_EQ(table.size(), 2u);

  kept_by_handle.reset();
  EXPECT_FALSE(table.serves(root / "plans"));
  EXPECT_TRUE(table.serves(late_plans));
  kept_by_receiver.reset();
  EXPECT_FALSE(table.serves(late_plans));
  table.prune();
  EXPECT_EQ(table.size(), 0u);
}

// ---- the process's watcher, on real directories ---------------------------------------

constexpr auto WAIT = 10s;  // generous: a loaded machine stretches everything

// One subscribed stream and the events it has shown so far.
class Stream {
 public:
  explicit Stream(const std::shared_ptr<EventStreamHandle>& handle) : rx_(handle->subscribe()) {}

  // The next event, or none after `limit`.
  std::optional<StorageEvent> next(std::chrono::milliseconds limit = WAIT) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto got = rx_.recv_for(50ms);
      if (got.status == EventRecv::Status::Value) return std::move(got.value);
      EXPECT_NE(got.status, EventRecv::Status::Lagged);
    }
    return std::nullopt;
  }

  // The expected events in order. A repeat of an event already shown is passed over: a
  // file written in several steps gives a trailing event after the window, and a loaded
  // machine may stretch one change past the window, neither of which is a fault.
  void expect(const std::vector<StorageEvent>& expected) {
    for (const StorageEvent& want : expected) {
      std::optional<StorageEvent> got;
      do {
        got = next();
        ASSERT_TRUE(got) << "no event; waited for " << shown(want);
      } while (!(*got == want) && std::find(seen_.begin(), seen_.end(), *got) != seen_.end());
      ASSERT_EQ(*got, want) << "got " << shown(got) << ", expected " << shown(want);
      seen_.push_back(*got);
    }
  }

 private:
  EventReceiver rx_;
  std::vector<StorageEvent> seen_;
};

class LiveWatcher : public ::testing::Test {
 protected:
  LiveWatcher() {
    std::filesystem::create_directories(root / "logs" / "sub");
    std::filesystem::create_directories(root / "plans");
  }

  static std::shared_ptr<EventStreamHandle> watch(const Path& base) {
    auto handle = spawn_filesystem_watcher(base);
    EXPECT_TRUE(handle) << handle.error().message();
    return handle.value_or(nullptr);
  }

  // Lets the window of every path seen so far pass, with the trailing event of changes
  // held in it and the window that event opens.
  static void settle() { std::this_thread::sleep_for(500ms); }

  ScratchDir scratch;
  Path root = std::filesystem::canonical(scratch.path()) / "ledger";
};

TEST_F(LiveWatcher, FileChangesArriveAsEventsInOrder) {
  auto handle = watch(root);
  Stream events(handle);
  handle.reset();  // the receiver keeps the registration alive

  const Path log = root / "logs" / "2025-03-07.toml";
  const Path renamed = root / "logs" / "2025-03-08.toml";
  const Path plan = root / "plans" / "work.20250101.toml";
  write_file(log, "date = \"2025-03-07\"\n");
  write_file(root / "logs" / "notes.txt", "not a log");
  write_file(root / "logs" / "sub" / "deep.toml", "not watched");
  write_file(root / "config.toml", "not watched");
  write_file(plan, "source = \"work\"\n");
  events.expect({{LOG, log}, {PLAN, plan}});
  settle();

  // A rename is one event, for the old name; the new name gives none of its own.
  std::filesystem::rename(log, renamed);
  write_file(root / "plans" / "marker.toml", "");
  events.expect({{LOG, log}, {PLAN, root / "plans" / "marker.toml"}});
  settle();

  // A file moved in from outside, a file moved out, a removal: in the order they happened.
  write_file(scratch.path() / "outside.toml", "");
  std::filesystem::rename(scratch.path() / "outside.toml", root / "logs" / "moved-in.toml");
  std::filesystem::rename(plan, scratch.path() / "moved-out.toml");
  std::filesystem::remove(renamed);
  events.expect({{LOG, root / "logs" / "moved-in.toml"}, {PLAN, plan}, {LOG, renamed}});
}

TEST_F(LiveWatcher, AWriteOfTheStorageIsOneChangeOfTheTomlFile) {
  const FileSystemStorage storage(root);
  EXPECT_TRUE(storage.supports_events());
  auto handle = storage.spawn_event_stream();
  ASSERT_TRUE(handle && *handle);
  Stream events(*handle);
  const Path log = root / "logs" / "2025-03-07.toml";
  ASSERT_TRUE(storage.write_string(log, "first"));
  events.expect({{LOG, log}});
  settle();
  ASSERT_TRUE(storage.write_string(log, "second"));
  ASSERT_TRUE(storage.write_string(root / "plans" / "marker.toml", ""));
  events.expect({{LOG, log}, {PLAN, root / "plans" / "marker.toml"}});
}

TEST_F(LiveWatcher, StreamsOfOneDirectoryShareItsWatchAndLiveApart) {
  auto first = watch(root);
  Stream events1(first);
  {
    auto second = watch(root);
    Stream events2(second);
    write_file(root / "logs" / "a.toml", "");
    events1.expect({{LOG, root / "logs" / "a.toml"}});
    events2.expect({{LOG, root / "logs" / "a.toml"}});
  }
  // The second stream is gone; the next registration prunes it, and the directory
  // watch that both used stays for the first.
  ScratchDir other;
  auto unrelated = watch(other.path());
  write_file(root / "logs" / "b.toml", "");
  events1.expect({{LOG, root / "logs" / "b.toml"}});
}

TEST_F(LiveWatcher, AFollowerEndsOnTheLastStateOfAFileChangedTwiceWithinTheWindow) {
  const FileSystemStorage storage(root);
  auto handle = watch(root);
  Stream events(handle);
  const Path log = root / "logs" / "2025-03-07.toml";
  // Switching tasks: the stop and the start are written 50 ms apart. The follower reads
  // the file again on each event, as a display of the ledger does.
  ASSERT_TRUE(storage.write_string(log, "stopped"));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(events.next(), (StorageEvent{LOG, log}));
  ASSERT_EQ(read_file(log), "stopped");
  std::this_thread::sleep_until(stopped + 50ms);
  ASSERT_TRUE(storage.write_string(log, "started"));
  std::string shown_last = "stopped";
  while (shown_last != "started") {
    auto event = events.next();
    ASSERT_TRUE(event) << "the follower was left showing \"" << shown_last << '"';
    EXPECT_EQ(*event, (StorageEvent{LOG, log}));
    shown_last = read_file(log);
  }
}

TEST_F(LiveWatcher, AStreamKeepsHearingADirectoryItSharedWithADroppedStream) {
  std::filesystem::remove(root / "plans");
  auto early = watch(root);  // no plans directory yet
  Stream early_events(early);
  std::filesystem::create_directory(root / "plans");
  {
    auto later = watch(root);  // watches the plans directory
    Stream later_events(later);
    write_file(root / "plans" / "a.toml", "");
    early_events.expect({{PLAN, root / "plans" / "a.toml"}});
    later_events.expect({{PLAN, root / "plans" / "a.toml"}});
  }
  // The later stream is gone and the next registration, of another ledger, prunes it;
  // the earlier stream still receives the directory's notifications.
  ScratchDir other;
  auto unrelated = watch(other.path());
  write_file(root / "plans" / "b.toml", "");
  early_events.expect({{PLAN, root / "plans" / "b.toml"}});
}

TEST_F(LiveWatcher, DirectoriesMissingAtRegistrationAreNeverWatchedForIt) {
  const Path late = scratch.path() / "late";
  auto handle = watch(late);  // nothing there yet: no failure
  Stream events(handle);
  std::filesystem::create_directories(late / "logs");
  write_file(late / "logs" / "a.toml", "");
  EXPECT_EQ(events.next(500ms), std::nullopt);
}

TEST_F(LiveWatcher, APathHoldingNulNamesNoDirectory) {
  // Cut at the NUL, "…/ledger/logs\0/x/logs" would be the ledger's real logs directory.
  const Path base(root.native() + "/logs" + std::string("\0/x", 3));
  auto handle = watch(base);
  Stream events(handle);
  write_file(root / "logs" / "a.toml", "");
  EXPECT_EQ(events.next(500ms), std::nullopt);
}

TEST(StorageEvents, OnlyTheFileSystemStorageOffersThem) {
  const MemoryStorage memory;
  EXPECT_FALSE(memory.supports_events());
  auto none = memory.spawn_event_stream();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
