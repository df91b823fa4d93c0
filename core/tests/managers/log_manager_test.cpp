#include "lumo/managers/log_manager.hpp"

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <filesystem>
#include <type_traits>

#include "lumo/managers/plan_manager.hpp"
#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "lumo/time/datetime_reader.hpp"
#include "lumo/workspace/workspace.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;

namespace {

const Date kToday(2025, 3, 7);
const Date kYesterday(2025, 3, 6);

// A ledger in memory with a fixed clock, so "today" and "now" are known.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { open("Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0)); }

  // A fresh ledger; over `wrapper` when given (a test double around the storage in
  // memory, which `storage` then names).
  void open(const char* zone_name, absl::CivilSecond local_now,
            std::shared_ptr<lumo::testing::ForwardingStorage<MemoryStorage>> wrapper = nullptr) {
    storage = wrapper ? std::shared_ptr<MemoryStorage>(wrapper, &wrapper->inner) : std::make_shared<MemoryStorage>();
    const StorageHandle used = wrapper ? StorageHandle(wrapper) : StorageHandle(storage);
    ASSERT_TRUE(storage->init());
    ASSERT_TRUE(storage->write_string(storage->config_file(), fmt::format("timezone = \"{}\"\nrole = []\n", zone_name)));
    zone = *Zone::load(zone_name);
    now = absl::FromCivil(local_now, zone.tz());
    auto ws = Workspace::with_storage(used, [this] { return now; });
    ASSERT_TRUE(ws) << ws.error().message();
    workspace = *ws;
    logs = workspace->logs();
  }

  void write_plan(std::string_view text, std::string_view name = "work.20250101.toml") {
    ASSERT_TRUE(storage->write_string(storage->plan_dir() / name, text));
  }

  ZonedInstant local(int y, int mo, int d, int h, int mi, int s = 0) const {
    return ZonedInstant(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), zone.tz()), zone);
  }

  Log read_back(const Date& date) const {
    auto text = storage->read_string(storage->log_file_path(date));
    EXPECT_TRUE(text) << format_date(date);
    auto log = Log::from_log_file(text ? *text : "");
    EXPECT_TRUE(log) << (log ? "" : log.error().message());
    return log ? *log : Log{date, zone, {}};
  }

  // Carries yesterday's open sessions over, then puts yesterday's file back as it was: what
  // a kill between the carry-over's two writes leaves.
  void cut_off_carry_over() const {
    const auto before = logs->read_log_raw(kYesterday);
    ASSERT_TRUE(before) << before.error().message();
    ASSERT_TRUE(logs->get_log(kToday));
    ASSERT_TRUE(logs->write_log_raw(kYesterday, *before));
  }

  Status start(const ZonedInstant& at, OptText title = "Work", std::vector<std::string> trackers = {}) const {
    return logs->start_session(std::move(title), "work:dev", {}, {}, {}, std::move(trackers), at, "a note");
  }

  std::shared_ptr<MemoryStorage> storage;
  Zone zone = Zone::utc();
  absl::Time now;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<LogManager> logs;
};

// An instant of March 2025 given in Honolulu (UTC-10), a day behind Kiritimati (UTC+14).
ZonedInstant in_honolulu(int d, int h, int mi) {
  const Zone honolulu = *Zone::load("Pacific/Honolulu");
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(2025, 3, d, h, mi, 0), honolulu.tz()), honolulu);
}

// A storage in memory whose write of one file (`failing`, when set) lands and then fails,
// as a write that a signal interrupts just as it returns.
class WritesThenFails : public lumo::testing::ForwardingStorage<MemoryStorage> {
 public:
  Status write_string(const Path& path, std::string_view data) const override {
    LUMO_CHECK(inner.write_string(path, data));
    if (path == failing) return fail("interrupted");
    return {};
  }
  std::optional<Path> failing;
};

}  // namespace

TEST_F(LogManagerTest, StartThenStopWritesTheDaysFile) {
  write_plan("source = \"work\"\nvalid_from = \"2025-01-01\"\n\n[trackers]\nPROJ-1 = \"Project One\"\n");
  ASSERT_TRUE(start(local(2025, 3, 7, 9, 0), "Standup", {"work:PROJ-1"}));
  const std::string text = *logs->read_log_raw(kToday);
  EXPECT_NE(text.find("trackers = \"work:PROJ-1\" # Project One"), std::string::npos) << text;

  Log log = read_back(kToday);
  ASSERT_EQ(log.timeline.size(), 1u);
  EXPECT_TRUE(log.timeline[0].is_active());
  EXPECT_EQ(log.timeline[0].title, "Standup");

  ASSERT_TRUE(logs->stop_session(log.timeline[0].id->substr(0, 6)));
  log = read_back(kToday);
  ASSERT_TRUE(log.timeline[0].end);
  EXPECT_TRUE(log.timeline[0].end->same_instant(local(2025, 3, 7, 12, 0)));
  EXPECT_EQ(logs->stop_all_active_sessions().error().message(), "No active session to stop");
  EXPECT_EQ(logs->stop_session("").error().message(), "Session not found: no open session with id starting ''");
}

TEST_F(LogManagerTest, StartRefusesFutureStartsAndUnknownTrackers) {
  write_plan("source = \"work\"\nvalid_from = \"2025-01-01\"\n\n[trackers]\nA = \"a\"\n");
  EXPECT_TRUE(start(local(2025, 3, 7, 12, 0)));  // exactly now is allowed
  auto future = start(local(2025, 3, 7, 12, 0, 1));
  ASSERT_FALSE(future);
  EXPECT_EQ(future.error().message(), "Cannot start session in the future: 12:00:01 is after current time 12:00:00");

  auto unknown = start(local(2025, 3, 7, 9, 0), "x", {"work:B", "work:A", "work:C", "work:B"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Tracker work:B, work:C not found in today's plan");

  ASSERT_TRUE(start(local(2025, 3, 7, 9, 0), "twice", {"work:A", "work:A"}));
  const Log log = read_back(kToday);
  ASSERT_EQ(log.timeline.size(), 2u);
  EXPECT_EQ(log.timeline[0].trackers, (std::vector<std::string>{"work:A", "work:A"}));  // written sorted by start
  EXPECT_EQ(log.active_sessions().size(), 2u);  // starting never ends another session
}

TEST_F(LogManagerTest, StartInAnotherZoneGoesToThatZonesLocalDate) {
  // 00:30 on 7 March in Tokyo is 15:30 on 6 March in London.
  const Zone tokyo = *Zone::load("Asia/Tokyo");
  const ZonedInstant start_at(absl::FromCivil(absl::CivilSecond(2025, 3, 7, 0, 30, 0), tokyo.tz()), tokyo);
  ASSERT_TRUE(start(start_at));
  EXPECT_TRUE(logs->log_exists(kToday));
  EXPECT_FALSE(logs->log_exists(kYesterday));
}

TEST_F(LogManagerTest, OpenSessionsOfYesterdayContinueToday) {
  now = absl::FromCivil(absl::CivilSecond(2025, 3, 6, 15, 0, 0), zone.tz());
  ASSERT_TRUE(start(local(2025, 3, 6, 9, 0), "Morning"));
  ASSERT_TRUE(start(local(2025, 3, 6, 10, 0), "Done"));
  ASSERT_TRUE(start(local(2025, 3, 6, 14, 0), "Afternoon"));
  Log yesterday = read_back(kYesterday);
  ASSERT_TRUE(logs->stop_session(yesterday.timeline[1].id->substr(0, 10)));

  now = absl::FromCivil(absl::CivilSecond(2025, 3, 7, 8, 0, 0), zone.tz());
  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();

  yesterday = read_back(kYesterday);
  for (const Session& s : yesterday.timeline) ASSERT_TRUE(s.end);
  EXPECT_TRUE(yesterday.timeline[0].end->same_instant(local(2025, 3, 6, 23, 59)));
  EXPECT_TRUE(yesterday.timeline[2].end->same_instant(local(2025, 3, 6, 23, 59)));

  ASSERT_EQ(today->timeline.size(), 2u);
  EXPECT_EQ(today->timeline[0].title, "Morning");
  EXPECT_EQ(today->timeline[1].title, "Afternoon");
  for (const Session& s : today->timeline) {
    EXPECT_TRUE(s.is_active());
    EXPECT_TRUE(s.start.same_instant(local(2025, 3, 7, 0, 0)));
    EXPECT_EQ(s.role, "work:dev");
    EXPECT_EQ(s.note, "a note");
  }
  EXPECT_NE(today->timeline[0].id, yesterday.timeline[0].id);
  EXPECT_EQ(read_back(kToday).timeline.size(), 2u);

  // A second look reads today's file and writes nothing.
  const auto before = storage->snapshot();
  ASSERT_TRUE(logs->get_log(kToday));
  EXPECT_EQ(storage->snapshot(), before);
}

TEST_F(LogManagerTest, NothingIsWrittenWithoutOpenSessionsOrForOtherDays) {
  const auto empty_ledger = storage->snapshot();
  auto past = logs->get_log(Date(2025, 1, 1));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->timeline.empty());
  EXPECT_EQ(past->timezone, zone);
  EXPECT_TRUE(logs->get_log(kToday)->timeline.empty());
  EXPECT_EQ(storage->snapshot(), empty_ledger);

  const Log ended{kYesterday, zone, {Session::create("x", {}, {}, {}, {}, {}, local(2025, 3, 6, 9, 0),
                                                     local(2025, 3, 6, 10, 0), {})}};
  ASSERT_TRUE(logs->write_log(ended, {}));
  const auto with_ended = storage->snapshot();
  EXPECT_TRUE(logs->get_log(kToday)->timeline.empty());
  EXPECT_EQ(storage->snapshot(), with_ended);
}

TEST_F(LogManagerTest, CarryOverFailsWhenTodaysMidnightDoesNotExist) {
  // Havana skips from 00:00 to 01:00 on 9 March 2025.
  open("America/Havana", absl::CivilSecond(2025, 3, 9, 10, 0, 0));
  const Log open_yesterday{Date(2025, 3, 8), zone, {Session::create("x", {}, {}, {}, {}, {}, local(2025, 3, 8, 9, 0), {}, {})}};
  ASSERT_TRUE(logs->write_log(open_yesterday, {}));
  const auto before = storage->snapshot();
  auto today = logs->get_log(Date(2025, 3, 9));
  ASSERT_FALSE(today);
  EXPECT_EQ(today.error().message(), "Failed to create start of day timestamp");
  EXPECT_EQ(storage->snapshot(), before);
}

TEST_F(LogManagerTest, FailedWriteLeavesTheLedgerAsItWas) {
  ASSERT_TRUE(start(local(2025, 3, 7, 9, 0)));
  const auto before = storage->snapshot();
  storage->fail_writes_under(storage->log_dir());
  auto failed = start(local(2025, 3, 7, 10, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to write log for 2025-03-07");
  EXPECT_EQ(storage->snapshot(), before);
}

// The ledger in Kiritimati (UTC+14); yesterday's sessions kept in Honolulu (UTC-10), a
// day behind: what is 00:30 on Honolulu's 6 March is 00:30 on Kiritimati's 7 March,
// after yesterday's 23:59 in the ledger's zone.
TEST_F(LogManagerTest, ASessionBegunAfterYesterdaysEndMovesToTodayWhole) {
  const auto moved_whole = [&](const Log& yesterday, const Log& today, const ZonedInstant& begun,
                               const std::string& id) {
    SCOPED_TRACE(id);
    const auto part = std::ranges::find(yesterday.timeline, id, &Session::effective_id);
    ASSERT_NE(part, yesterday.timeline.end());
    ASSERT_TRUE(part->end);
    EXPECT_TRUE(part->end->same_instant(part->start));  // no time counted, never ending before it began
    const auto continued = std::ranges::find(today.timeline, id, &Session::effective_id);
    ASSERT_NE(continued, today.timeline.end());
    EXPECT_TRUE(continued->is_active());
    EXPECT_TRUE(continued->start.same_instant(begun));
    EXPECT_EQ(continued->title, part->title);
  };

  // Started by this module with the current minute given in Honolulu: filed under
  // Honolulu's date, yesterday's. Beside it a session begun yesterday in the ledger's own
  // zone, which goes on from midnight as ever.
  open("Pacific/Kiritimati", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(start(local(2025, 3, 6, 20, 0), "evening"));
  ASSERT_TRUE(start(in_honolulu(6, 12, 0), "abroad"));
  const Log before = read_back(kYesterday);
  ASSERT_EQ(before.timeline.size(), 2u);
  const std::string abroad_id = *before.timeline[1].id;

  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  const Log yesterday = read_back(kYesterday);
  moved_whole(yesterday, *today, local(2025, 3, 7, 12, 0), abroad_id);
  EXPECT_TRUE(yesterday.timeline[0].end->same_instant(local(2025, 3, 6, 23, 59)));
  ASSERT_EQ(today->timeline.size(), 2u);
  EXPECT_EQ(today->timeline[0].title, "evening");
  EXPECT_TRUE(today->timeline[0].start.same_instant(local(2025, 3, 7, 0, 0)));
  // A prefix taken from yesterday's file stops the continuation.
  ASSERT_TRUE(logs->stop_session(abroad_id.substr(0, 8)));
  EXPECT_EQ(read_back(kToday).active_sessions().size(), 1u);

  // By hand: yesterday's file in Honolulu's zone, one session open from 00:30 of its day
  // and one from 23:00 (after now, 12:00 in Kiritimati), neither with a stored id.
  open("Pacific/Kiritimati", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(logs->write_log_raw(kYesterday, "date = \"2025-03-06\"\ntimezone = \"Pacific/Honolulu\"\n\n"
                                              "[[session]]\ntitle = \"early\"\nstart = \"00:30\"\n\n"
                                              "[[session]]\ntitle = \"late\"\nstart = \"23:00\"\n"));
  const Log by_hand = read_back(kYesterday);
  today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->timeline.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Session& s = by_hand.timeline[i];
    moved_whole(read_back(kYesterday), *today, s.start, s.effective_id());
  }
  EXPECT_TRUE(today->timeline[0].start.same_instant(in_honolulu(6, 0, 30)));
  EXPECT_TRUE(today->timeline[1].start.same_instant(local(2025, 3, 7, 23, 0)));
  auto counted = read_back(kYesterday).total_recorded_time();
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, absl::ZeroDuration());
}

// A carry-over cut off after today's file is written, by a kill between the two writes or
// by a write of today's file that lands and then fails: the next read of today ends
// yesterday's session and keeps its one continuation.
TEST_F(LogManagerTest, ACarryOverCutOffAfterTodaysWriteIsFinishedByTheNextRead) {
  const auto finished = [&] {
    auto today = logs->get_log(kToday);
    ASSERT_TRUE(today) << today.error().message();
    ASSERT_EQ(today->timeline.size(), 1u);
    EXPECT_TRUE(today->timeline[0].is_active());
    EXPECT_TRUE(today->timeline[0].start.same_instant(local(2025, 3, 7, 0, 0)));
    EXPECT_EQ(read_back(kToday).timeline.size(), 1u);
    const Log yesterday = read_back(kYesterday);
    ASSERT_TRUE(yesterday.timeline[0].end);
    EXPECT_TRUE(yesterday.timeline[0].end->same_instant(local(2025, 3, 6, 23, 59)));
  };

  ASSERT_TRUE(start(local(2025, 3, 6, 20, 0), "running"));
  cut_off_carry_over();
  finished();

  auto interrupting = std::make_shared<WritesThenFails>();
  open("Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0), interrupting);
  ASSERT_TRUE(start(local(2025, 3, 6, 20, 0), "running"));
  interrupting->failing = logs->log_file_path(kToday);
  auto interrupted = logs->get_log(kToday);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(), "Failed to write log for 2025-03-07");
  EXPECT_EQ(read_back(kToday).timeline.size(), 1u);
  EXPECT_TRUE(read_back(kYesterday).timeline[0].is_active());
  interrupting->failing.reset();
  finished();
}

TEST_F(LogManagerTest, ContinuationsInTodaysFileAreMatchedOneForOne) {
  const auto all_ended = [&] { EXPECT_TRUE(read_back(kYesterday).active_sessions().empty()); };

  // Two sessions of one intent share a continuation id, yet each has its continuation.
  ASSERT_TRUE(start(local(2025, 3, 6, 9, 0), "same"));
  ASSERT_TRUE(start(local(2025, 3, 6, 14, 0), "same"));
  cut_off_carry_over();
  const Log whole = read_back(kToday);
  ASSERT_EQ(whole.active_sessions().size(), 2u);
  EXPECT_EQ(whole.timeline[0].id, whole.timeline[1].id);
  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  EXPECT_EQ(today->active_sessions().size(), 2u);
  EXPECT_EQ(read_back(kToday).timeline.size(), 2u);
  all_ended();

  // A continuation stopped since still stands for its session.
  open("Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(start(local(2025, 3, 6, 20, 0), "running"));
  cut_off_carry_over();
  Log stopped = read_back(kToday);
  stopped.timeline[0].end = local(2025, 3, 7, 8, 0);
  ASSERT_TRUE(logs->write_log(stopped, {}));
  today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->timeline.size(), 1u);
  EXPECT_FALSE(today->timeline[0].is_active());
  all_ended();

  // After a finished carry-over, a session of the same intent started yesterday evening
  // is continued beside the first one's continuation.
  open("Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(start(local(2025, 3, 6, 9, 0), "same"));
  ASSERT_EQ(logs->get_log(kToday)->timeline.size(), 1u);
  ASSERT_TRUE(start(local(2025, 3, 6, 21, 0), "same"));
  today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  EXPECT_EQ(today->active_sessions().size(), 2u);
  all_ended();
  for (const Session& s : read_back(kYesterday).timeline) {
    ASSERT_TRUE(s.end);
    EXPECT_TRUE(s.end->same_instant(local(2025, 3, 6, 23, 59)));
  }
}

// Yesterday in UTC+14, with a session begun after the day's end: 00:30 of today.
constexpr std::string_view kLateFile =
    "date = \"2025-03-06\"\ntimezone = \"Etc/GMT-14\"\n\n"
    "[[session]]\nid = \"4f2a9c07\"\ntitle = \"late\"\nstart = \"10:30+00:00\"\n";

// A continuation is known by its id and its start. A session of today that carries a
// continuation's id with another start, a block copied by hand, stands for no session of
// yesterday, which is continued all the same.
TEST_F(LogManagerTest, ASessionOfTodayWithAMovedSessionsIdButAnotherStartIsNoContinuation) {
  // "late" moves to today whole, under its id, beside the copy of that id.
  open("Etc/GMT-14", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(logs->write_log_raw(kYesterday, kLateFile));
  ASSERT_TRUE(logs->write_log_raw(kToday, "date = \"2025-03-07\"\ntimezone = \"Etc/GMT-14\"\n\n"
                                          "[[session]]\nid = \"4f2a9c07\"\ntitle = \"other\"\n"
                                          "start = \"05:00\"\nend = \"06:00\"\n"));
  const Session other = read_back(kToday).timeline.at(0);
  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->timeline.size(), 2u);
  EXPECT_EQ(today->timeline[1], other);
  const Session& late = today->timeline[0];
  EXPECT_EQ(late.title, "late");
  EXPECT_EQ(late.id, "4f2a9c07");
  EXPECT_TRUE(late.is_active());
  EXPECT_TRUE(late.start.same_instant(local(2025, 3, 7, 0, 30)));
  const Session part = read_back(kYesterday).timeline.at(0);
  ASSERT_TRUE(part.end);
  EXPECT_TRUE(part.end->same_instant(part.start));
}

// Its own continuation, left by a carry-over cut off between its writes, is matched.
TEST_F(LogManagerTest, AMovedSessionsOwnContinuationIsMatched) {
  open("Etc/GMT-14", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(logs->write_log_raw(kYesterday, kLateFile));
  cut_off_carry_over();
  const auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->timeline.size(), 1u);
  EXPECT_EQ(today->timeline[0].id, "4f2a9c07");
  EXPECT_TRUE(today->timeline[0].is_active());
  EXPECT_TRUE(today->timeline[0].start.same_instant(local(2025, 3, 7, 0, 30)));
  EXPECT_EQ(read_back(kToday).timeline.size(), 1u);
  EXPECT_TRUE(read_back(kYesterday).active_sessions().empty());
}

// The same with a session begun before yesterday's end: the first standup was carried over
// and its continuation stopped since; "review" is a copy of that continuation's block with
// another title and times. A second standup of the same intent, open since 22:00, is
// continued from 00:00.
TEST_F(LogManagerTest, ACopyOfAContinuationStandsForNoSessionOfYesterday) {
  ASSERT_TRUE(start(local(2025, 3, 6, 9, 0), "standup"));
  ASSERT_TRUE(logs->get_log(kToday));
  Log copied = read_back(kToday);
  ASSERT_EQ(copied.timeline.size(), 1u);
  Session& continuation = copied.timeline[0];
  continuation.end = local(2025, 3, 7, 0, 30);
  Session review = continuation;
  review.title = "review";
  review.start = local(2025, 3, 7, 10, 0);
  review.end = local(2025, 3, 7, 11, 0);
  copied.timeline.push_back(review);
  ASSERT_TRUE(logs->write_log(copied, {}));
  copied = read_back(kToday);
  ASSERT_TRUE(start(local(2025, 3, 6, 22, 0), "standup"));
  const auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  const auto active = today->active_sessions();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].title, "standup");
  EXPECT_TRUE(active[0].start.same_instant(local(2025, 3, 7, 0, 0)));
  std::vector<Session> kept = today->timeline;
  std::erase_if(kept, &Session::is_active);
  EXPECT_EQ(kept, copied.timeline);
  EXPECT_TRUE(read_back(kYesterday).active_sessions().empty());
}

// The text of a yesterday found all ended is kept to spare its parse; any change to it,
// even one of the same length, is read again.
TEST_F(LogManagerTest, AYesterdayChangedSinceItWasFoundAllEndedIsCarriedOver) {
  const Log ended{kYesterday, zone, {Session::create("done", {}, {}, {}, {}, {}, local(2025, 3, 6, 10, 0),
                                                     local(2025, 3, 6, 11, 0), {})}};
  ASSERT_TRUE(logs->write_log(ended, {}));
  ASSERT_TRUE(start(local(2025, 3, 7, 9, 0), "today"));
  ASSERT_EQ(logs->get_log(kToday)->timeline.size(), 1u);

  std::string text = *logs->read_log_raw(kYesterday);
  const std::size_t end_line = text.find("\nend ");
  ASSERT_NE(end_line, std::string::npos) << text;
  text.replace(end_line, 2, "\n#");
  ASSERT_TRUE(logs->write_log_raw(kYesterday, text));
  ASSERT_TRUE(read_back(kYesterday).timeline[0].is_active());

  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->timeline.size(), 2u);
  EXPECT_EQ(today->timeline[0].title, "done");
  EXPECT_TRUE(today->timeline[0].start.same_instant(local(2025, 3, 7, 0, 0)));
  const Log yesterday = read_back(kYesterday);
  ASSERT_TRUE(yesterday.timeline[0].end);
  EXPECT_TRUE(yesterday.timeline[0].end->same_instant(local(2025, 3, 6, 23, 59)));

  // Done, the reads of today write nothing more.
  const auto done = storage->snapshot();
  ASSERT_TRUE(logs->get_log(kToday));
  ASSERT_TRUE(logs->get_log(kToday));
  EXPECT_EQ(storage->snapshot(), done);
}

// Today's file is written first and never removed: a failed write of today leaves both
// days as they were; one of yesterday fails every read of today, which makes no second
// continuation, until the next read after it succeeds finishes the carry-over.
TEST_F(LogManagerTest, AFailedWriteOfEitherDayIsFinishedByTheNextReadOfToday) {
  ASSERT_TRUE(start(local(2025, 3, 6, 9, 0), "running"));
  const auto before = storage->snapshot();
  storage->fail_writes_under(logs->log_file_path(kToday));
  auto refused = logs->get_log(kToday);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to write log for 2025-03-07");
  EXPECT_EQ(storage->snapshot(), before);

  storage->clear_failures();
  storage->fail_writes_under(logs->log_file_path(kYesterday));
  std::optional<MemoryStorage::Snapshot> after_first;
  for (int read = 0; read < 3; ++read) {
    refused = logs->get_log(kToday);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to write log for 2025-03-06");
    if (!after_first) after_first = storage->snapshot();
    EXPECT_EQ(storage->snapshot(), *after_first);
  }
  EXPECT_EQ(read_back(kToday).timeline.size(), 1u);
  EXPECT_EQ(read_back(kYesterday).active_sessions().size(), 1u);

  storage->clear_failures();
  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->timeline.size(), 1u);
  EXPECT_TRUE(today->timeline[0].is_active());
  EXPECT_TRUE(read_back(kYesterday).active_sessions().empty());
}

// A session given a start in a zone behind the ledger's is filed under yesterday, also
// once today's file exists; the next operation on today takes it over whole, so either
// stop ends it, and yesterday keeps a part of it that counts no time.
TEST_F(LogManagerTest, ASessionFiledUnderYesterdayAfterTodaysFileExistsStopsFromToday) {
  for (const bool by_prefix : {true, false}) {
    SCOPED_TRACE(by_prefix ? "stop_session" : "stop_all_active_sessions");
    open("Pacific/Kiritimati", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
    ASSERT_TRUE(start(local(2025, 3, 7, 9, 0), "abroad"));
    ASSERT_TRUE(logs->stop_all_active_sessions());
    ASSERT_TRUE(start(in_honolulu(6, 12, 0), "abroad"));  // now, given in Honolulu
    const std::string id = *read_back(kYesterday).timeline.at(0).id;

    const Status stopped = by_prefix ? logs->stop_session(id.substr(0, 8)) : logs->stop_all_active_sessions();
    ASSERT_TRUE(stopped) << stopped.error().message();
    const Log yesterday = read_back(kYesterday);
    EXPECT_TRUE(yesterday.active_sessions().empty());
    EXPECT_EQ(*yesterday.total_recorded_time(), absl::ZeroDuration());
    const Log today = read_back(kToday);
    ASSERT_EQ(today.timeline.size(), 2u);
    EXPECT_TRUE(today.active_sessions().empty());
    EXPECT_EQ(std::ranges::count(today.timeline, id, &Session::effective_id), 1);
  }
}

// ---------------------------------------------------------------------------------------
// Times a log file cannot hold: the reader puts every time on the log's date, at an offset
// of at most 23:59 either way, so a time further away would read back as another instant.

namespace {

// An instant given in UTC, held in `zone_name`.
ZonedInstant utc_in(const char* zone_name, int y, int mo, int d, int h, int mi, int s = 0) {
  return ZonedInstant(absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()),
                      *Zone::load(zone_name));
}

absl::Time minute_of(absl::Time t) { return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Minutes(1)); }

struct HeldTimeCase {
  const char* name;
  const char* zone;  // the log's
  Date date;
  ZonedInstant start;
  std::optional<ZonedInstant> end;
  // The time the refusal names, as the message writes it; nullptr when the file holds
  // every time of the session.
  const char* refused;
};

void PrintTo(const HeldTimeCase& c, std::ostream* os) { *os << c.name; }

class HeldTimeTest : public LogManagerTest, public ::testing::WithParamInterface<HeldTimeCase> {};

}  // namespace

TEST_P(HeldTimeTest, WriteLogKeepsEveryMinuteOrRefusesAndWritesNothing) {
  const HeldTimeCase& c = GetParam();
  const Zone log_zone = *Zone::load(c.zone);
  // The day already has a file, which a refused write must leave as it is.
  const ZonedInstant noon(absl::FromCivil(absl::CivilSecond(c.date.year(), c.date.month(), c.date.day(), 12, 0, 0),
                                          log_zone.tz()),
                          log_zone);
  ASSERT_TRUE(logs->write_log({c.date, log_zone, {Session::create("before", {}, {}, {}, {}, {}, noon, {}, {})}}, {}));
  const auto before = storage->snapshot();

  const Session session = Session::create("far", {}, {}, {}, {}, {}, c.start, c.end, {});
  auto written = logs->write_log({c.date, log_zone, {session}}, {});
  if (c.refused) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              fmt::format("Cannot write log for {}: session {} has time {} that a log file cannot hold",
                          format_date(c.date), session.effective_id(), c.refused));
    EXPECT_EQ(storage->snapshot(), before);
    return;
  }
  ASSERT_TRUE(written) << written.error().message();
  const Log back = read_back(c.date);
  ASSERT_EQ(back.timeline.size(), 1u);
  EXPECT_EQ(back.timeline[0].start.time(), minute_of(c.start.time())) << *logs->read_log_raw(c.date);
  ASSERT_EQ(back.timeline[0].end.has_value(), c.end.has_value());
  if (c.end) {
    EXPECT_EQ(back.timeline[0].end->time(), minute_of(c.end->time())) << *logs->read_log_raw(c.date);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FarStartsAndEnds, HeldTimeTest,
    ::testing::Values(
        HeldTimeCase{"utc_47_hours", "Etc/UTC", Date(2024, 6, 3), utc_in("Etc/UTC", 2024, 6, 3, 9, 0),
                     utc_in("Etc/UTC", 2024, 6, 5, 8, 0), "2024-06-05 08:00:00 in Etc/UTC"},
        // 20:00 to 20:38 the next evening, New York time.
        HeldTimeCase{"new_york_next_evening", "America/New_York", Date(2024, 6, 3),
                     utc_in("America/New_York", 2024, 6, 4, 0, 0), utc_in("America/New_York", 2024, 6, 5, 0, 38),
                     "2024-06-04 20:38:00 in America/New_York"},
        HeldTimeCase{"berlin_week", "Europe/Berlin", Date(2024, 6, 3), utc_in("Europe/Berlin", 2024, 6, 3, 7, 0),
                     utc_in("Europe/Berlin", 2024, 6, 10, 7, 0), "2024-06-10 09:00:00 in Europe/Berlin"},
        // A start held in another zone, two days before the log's date.
        HeldTimeCase{"tokyo_start_in_a_berlin_log", "Europe/Berlin", Date(2024, 6, 3),
                     utc_in("Asia/Tokyo", 2024, 6, 1, 10, 0), utc_in("Europe/Berlin", 2024, 6, 3, 9, 0),
                     "2024-06-01 19:00:00 in Asia/Tokyo"},
        HeldTimeCase{"open_session_started_long_before", "Europe/Berlin", Date(2024, 6, 3),
                     utc_in("Europe/Berlin", 2024, 5, 31, 7, 0), std::nullopt, "2024-05-31 09:00:00 in Europe/Berlin"},
        // The reach of the offsets: from 00:00 of the date at +23:59 to 23:59 at -23:59.
        HeldTimeCase{"first_and_last_minute", "Etc/UTC", Date(2024, 6, 3), utc_in("Etc/UTC", 2024, 6, 2, 0, 1),
                     utc_in("Etc/UTC", 2024, 6, 4, 23, 58, 59), nullptr},
        HeldTimeCase{"past_the_last_minute", "Etc/UTC", Date(2024, 6, 3), utc_in("Etc/UTC", 2024, 6, 3, 9, 0),
                     utc_in("Etc/UTC", 2024, 6, 4, 23, 59), "2024-06-04 23:59:00 in Etc/UTC"},
        HeldTimeCase{"before_the_first_minute", "Etc/UTC", Date(2024, 6, 3), utc_in("Etc/UTC", 2024, 6, 2, 0, 0, 59),
                     utc_in("Etc/UTC", 2024, 6, 3, 9, 0), "2024-06-02 00:00:59 in Etc/UTC"},
        // 22:00 BST to 00:34 BST the next morning, and the same from New York.
        HeldTimeCase{"london_00_34_next_morning", "Europe/London", Date(2025, 3, 30),
                     utc_in("Europe/London", 2025, 3, 30, 21, 0), utc_in("Europe/London", 2025, 3, 30, 23, 34), nullptr},
        HeldTimeCase{"new_york_00_34_next_morning", "America/New_York", Date(2024, 6, 3),
                     utc_in("America/New_York", 2024, 6, 4, 0, 0), utc_in("America/New_York", 2024, 6, 4, 4, 34), nullptr},
        // Before standard time London kept local mean time, 75 seconds behind UTC: no
        // reading of its own is a whole minute, yet within reach each time is held.
        HeldTimeCase{"london_local_mean_time_held", "Europe/London", Date(1800, 1, 1),
                     utc_in("Europe/London", 1800, 1, 1, 9, 0, 30), utc_in("Europe/London", 1800, 1, 2, 12, 0), nullptr},
        HeldTimeCase{"london_local_mean_time_refused", "Europe/London", Date(1800, 1, 1),
                     utc_in("Europe/London", 1800, 1, 1, 9, 0), utc_in("Europe/London", 1800, 1, 3, 8, 0),
                     "1800-01-03 07:58:45 in Europe/London"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// A log file edited by hand so that its `date` names another day than its file name.
std::string open_session_file(std::string_view date) {
  return fmt::format("date = \"{}\"\ntimezone = \"Europe/London\"\n\n[[session]]\nid = \"open\"\ntitle = \"x\"\n"
                     "start = \"09:00\"\n",
                     date);
}

// The file of `date` as its own day's, with one ended session.
std::string closed_session_file(std::string_view date) {
  return fmt::format("date = \"{}\"\ntimezone = \"Europe/London\"\n\n[[session]]\nid = \"its-own\"\nstart = \"08:00\"\n"
                     "end = \"09:00\"\n",
                     date);
}

// What a refusal of a log whose file names another day says.
std::string names_another_day(std::string_view day, std::string_view named) {
  return fmt::format("Cannot write log for {}: its file's date line names {}; correct it to \"{}\"", day, named, day);
}

}  // namespace

// Today's file copied from another day's and not edited: each change of today is refused,
// and neither file changes. The day it names keeps its own sessions.
TEST_F(LogManagerTest, ChangesOfADayWhoseFileNamesAnotherDayAreRefused) {
  for (const char* named : {"2025-03-06", "2025-03-01", "2019-11-30"}) {
    SCOPED_TRACE(named);
    open("Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
    const Date other = *datetime_reader::parse_date(named, "%Y-%m-%d");
    ASSERT_TRUE(logs->write_log_raw(other, closed_session_file(named)));
    ASSERT_TRUE(logs->write_log_raw(kToday, open_session_file(named)));
    const auto before = storage->snapshot();

    // Reading it gives the log as written, with the day it names.
    auto read = logs->get_log(kToday);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->date, other);

    const std::string refusal = names_another_day("2025-03-07", named);
    for (const Status& status : {logs->stop_all_active_sessions(), logs->stop_session("op"), start(local(2025, 3, 7, 9, 0))}) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), refusal);
    }
    EXPECT_EQ(storage->snapshot(), before);
  }
}

TEST_F(LogManagerTest, CarryOverFromAYesterdayNamingAnotherDayIsRefused) {
  for (const char* named : {"2025-03-05", "2025-03-07", "2024-01-01"}) {
    SCOPED_TRACE(named);
    open("Europe/London", absl::CivilSecond(2025, 3, 7, 8, 0, 0));
    const Date other = *datetime_reader::parse_date(named, "%Y-%m-%d");
    if (other != kToday) {
      ASSERT_TRUE(logs->write_log_raw(other, closed_session_file(named)));
    }
    ASSERT_TRUE(logs->write_log_raw(kYesterday, open_session_file(named)));
    const auto before = storage->snapshot();
    auto today = logs->get_log(kToday);
    ASSERT_FALSE(today);
    EXPECT_EQ(today.error().message(), names_another_day("2025-03-06", named));
    EXPECT_EQ(storage->snapshot(), before);  // today's file not made either
  }

  // Without open sessions there is nothing to carry over, and nothing to refuse.
  ASSERT_TRUE(logs->write_log_raw(kYesterday, "date = \"2024-01-01\"\ntimezone = \"Europe/London\"\n"));
  const auto before = storage->snapshot();
  auto today = logs->get_log(kToday);
  ASSERT_TRUE(today) << today.error().message();
  EXPECT_TRUE(today->timeline.empty());
  EXPECT_EQ(storage->snapshot(), before);
}

// Once today's file exists, a yesterday that cannot be carried over keeps no operation on
// today from running, and is left as it is; nothing is carried into a today's file that
// names another day.
TEST_F(LogManagerTest, OnceTodaysFileExistsAYesterdayThatCannotBeCarriedOverIsLeftAlone) {
  struct Case {
    const char* name;
    const char* zone;
    absl::CivilSecond now;
    std::string yesterday;
  };
  const Case cases[] = {
      {"not TOML", "Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0), "[[[ not toml"},
      {"naming another day", "Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0), open_session_file("2025-03-01")},
      // Havana skips from 00:00 to 01:00 on 9 March 2025.
      {"before a midnight that does not exist", "America/Havana", absl::CivilSecond(2025, 3, 9, 12, 0, 0),
       "date = \"2025-03-08\"\ntimezone = \"America/Havana\"\n\n[[session]]\ntitle = \"x\"\nstart = \"09:00\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.zone, c.now);
    const Date today(c.now.year(), c.now.month(), c.now.day());
    ASSERT_TRUE(logs->write_log(Log{today, zone, {}}, {}));
    ASSERT_TRUE(logs->write_log_raw(today - 1, c.yesterday));

    ASSERT_TRUE(logs->get_log(today));
    ASSERT_TRUE(start(local(c.now.year(), c.now.month(), c.now.day(), 9, 0), "a"));
    ASSERT_TRUE(start(local(c.now.year(), c.now.month(), c.now.day(), 10, 0), "b"));
    ASSERT_TRUE(logs->stop_session(*read_back(today).timeline.at(0).id));
    ASSERT_TRUE(logs->stop_all_active_sessions());
    EXPECT_EQ(*logs->read_log_raw(today - 1), c.yesterday);
  }

  open("Europe/London", absl::CivilSecond(2025, 3, 7, 12, 0, 0));
  ASSERT_TRUE(logs->write_log_raw(kToday, open_session_file("2025-03-01")));
  ASSERT_TRUE(logs->write_log_raw(kYesterday, open_session_file("2025-03-06")));
  const auto before = storage->snapshot();
  auto read = logs->get_log(kToday);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->date, Date(2025, 3, 1));
  EXPECT_EQ(storage->snapshot(), before);
}

TEST_F(LogManagerTest, FileOperations) {
  EXPECT_EQ(logs->log_file_path(kToday), Path("/ledger/logs/2025-03-07.toml"));
  EXPECT_FALSE(logs->log_exists(kToday));
  EXPECT_EQ(logs->read_log_raw(kToday).error().message(), "Failed to read log file for 2025-03-07");
  EXPECT_EQ(logs->delete_log(kToday).error().message(), "Log for 2025-03-07 does not exist");

  ASSERT_TRUE(logs->write_log_raw(Date(2025, 3, 5), "not toml ["));
  ASSERT_TRUE(logs->write_log_raw(kToday, "anything"));
  ASSERT_TRUE(storage->write_string(storage->log_dir() / "notes.toml", ""));
  ASSERT_TRUE(storage->write_string(storage->log_dir() / "2025-03-01.bak.toml", ""));
  ASSERT_TRUE(storage->write_string(storage->log_dir() / "2025-03-02.txt", ""));
  EXPECT_EQ(*logs->list_logs(), (std::vector<Date>{Date(2025, 3, 5), kToday}));
  EXPECT_EQ(*logs->read_log_raw(kToday), "anything");
  EXPECT_EQ(logs->get_log(Date(2025, 3, 5)).error().message(), "Failed to parse log file for 2025-03-05");

  ASSERT_TRUE(logs->delete_log(kToday));
  EXPECT_FALSE(logs->log_exists(kToday));
}

TEST_F(LogManagerTest, FieldStatisticsAndReplacement) {
  auto session = [&](int day, int hour, OptText role, std::vector<std::string> trackers = {}) {
    return Session::create("s", std::move(role), {}, {}, {}, std::move(trackers), local(2025, 3, day, hour, 0),
                           local(2025, 3, day, hour, 30), {});
  };
  ASSERT_TRUE(logs->write_log({Date(2025, 3, 3), zone, {session(3, 9, "dev", {"t", "t"}), session(3, 10, "dev")}}, {}));
  ASSERT_TRUE(logs->write_log({Date(2025, 3, 4), zone, {session(4, 9, "dev"), session(4, 10, std::nullopt)}}, {}));
  ASSERT_TRUE(logs->write_log({Date(2025, 3, 5), zone, {session(5, 9, "ops")}}, {}));

  auto roles = logs->get_field_usage_stats("role");
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->counts.at("dev"), 3u);
  EXPECT_EQ(roles->days.at("dev"), (std::set<Date>{Date(2025, 3, 3), Date(2025, 3, 4)}));
  EXPECT_EQ(logs->get_field_usage_stats("tracker")->counts.at("t"), 2u);
  EXPECT_EQ(logs->get_field_usage_stats("title").error().message(), "Unsupported field: title");
  EXPECT_EQ(logs->get_field_usage_stats("Role").error().message(), "Unsupported field: Role");

  const Bytes untouched = *storage->read_bytes(storage->log_file_path(Date(2025, 3, 5)));
  const std::string id_before = *read_back(Date(2025, 3, 3)).timeline[0].id;
  auto replaced = logs->replace_field_in_all_logs("role", "dev", "eng", {});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (std::pair<uint64_t, uint64_t>{2, 3}));
  EXPECT_EQ(read_back(Date(2025, 3, 3)).timeline[0].role, "eng");
  EXPECT_EQ(*read_back(Date(2025, 3, 3)).timeline[0].id, id_before);
  EXPECT_EQ(*storage->read_bytes(storage->log_file_path(Date(2025, 3, 5))), untouched);
  EXPECT_EQ(*logs->replace_field_in_all_logs("role", "nobody", "x", {}), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(logs->replace_field_in_all_logs("tracker", "t", "u", {}).error().message(), "Unsupported field: tracker");
}

// A session open in yesterday's file whose continuation a cut-off carry-over left in
// today's keeps that one continuation when a replacement renames its role in both.
TEST_F(LogManagerTest, AReplacementContinuesNoSessionTwice) {
  ASSERT_TRUE(start(local(2025, 3, 6, 20, 0), "evening"));
  cut_off_carry_over();
  auto replaced = logs->replace_field_in_all_logs("role", "work:dev", "work:ops", {});
  ASSERT_TRUE(replaced) << replaced.error().message();
  const Log today = read_back(kToday);
  ASSERT_EQ(today.timeline.size(), 1u);
  EXPECT_EQ(today.timeline[0].role, "work:ops");
  EXPECT_TRUE(today.timeline[0].is_active());
  const Log yesterday = read_back(kYesterday);
  EXPECT_TRUE(yesterday.active_sessions().empty());
  EXPECT_EQ(yesterday.timeline.at(0).role, "work:ops");
  EXPECT_EQ(*replaced, (std::pair<uint64_t, uint64_t>{2, 2}));
}

TEST_F(LogManagerTest, ReplacementRefusesToRewriteALogWhoseFileNamesAnotherDay) {
  auto file = [](std::string_view role) {
    return fmt::format("date = \"2025-03-01\"\ntimezone = \"Europe/London\"\n\n[[session]]\nid = \"a\"\nrole = \"{}\"\n"
                       "start = \"09:00\"\nend = \"10:00\"\n",
                       role);
  };
  // 5 March's file was copied from 1 March's, its date line left as it was.
  ASSERT_TRUE(logs->write_log_raw(Date(2025, 3, 1), file("dev")));
  ASSERT_TRUE(logs->write_log_raw(Date(2025, 3, 5), file("ops")));
  const auto before = storage->snapshot();

  // Reading counts it under the day its file name gives.
  auto roles = logs->get_field_usage_stats("role");
  ASSERT_TRUE(roles);
  EXPECT_EQ(roles->days.at("ops"), std::set<Date>{Date(2025, 3, 5)});

  for (const char* new_value : {"eng", "ops"}) {
    auto replaced = logs->replace_field_in_all_logs("role", "ops", new_value, {});
    ASSERT_FALSE(replaced) << new_value;
    EXPECT_EQ(replaced.error().message(), names_another_day("2025-03-05", "2025-03-01"));
    EXPECT_EQ(storage->snapshot(), before);
  }
  // A replacement that changes nothing there does not fail.
  EXPECT_EQ(*logs->replace_field_in_all_logs("role", "nobody", "x", {}), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(storage->snapshot(), before);
}

TEST_F(LogManagerTest, OperationsNeedingTheWorkspaceFailOnceItIsGone) {
  ASSERT_TRUE(start(local(2025, 3, 7, 9, 0)));
  auto orphan = logs;
  workspace.reset();
  EXPECT_EQ(orphan->stop_all_active_sessions().error().message(), "Workspace no longer available");
  EXPECT_EQ(orphan->get_log(Date(2025, 3, 8)).error().message(), "Workspace no longer available");
  EXPECT_EQ(orphan->get_log(kToday)->timeline.size(), 1u);  // files by date still work
}

TEST(WorkspaceTest, OnlyWithStorageBuildsOne) {
  // A workspace made any other way would lack its managers.
  EXPECT_FALSE((std::is_constructible_v<Workspace, StorageHandle, Config, Workspace::Clock>));
  EXPECT_FALSE(std::is_default_constructible_v<Workspace::Key>);
}

TEST(WorkspaceTest, OpensAndReportsItsClock) {
  auto storage = std::make_shared<MemoryStorage>();
  EXPECT_EQ(Workspace::with_storage(storage).error().message(), "Failed to read file: /ledger/config.toml");

  ASSERT_TRUE(storage->write_string(storage->config_file(), "role = []\n"));
  auto bad = Workspace::with_storage(storage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse config: ")) << bad.error().message();
  EXPECT_NE(bad.error().message().find("missing field `timezone`"), std::string::npos);

  ASSERT_TRUE(storage->write_string(storage->config_file(), "timezone = \"Pacific/Auckland\"\n"));
  const absl::Time fixed = absl::FromCivil(absl::CivilSecond(2025, 3, 7, 23, 30, 0), absl::UTCTimeZone());
  auto ws = Workspace::with_storage(storage, [&] { return fixed; });
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->today(), Date(2025, 3, 8));
  EXPECT_EQ((*ws)->now().local(), absl::CivilSecond(2025, 3, 8, 12, 30, 0));
  EXPECT_EQ((*ws)->now().zone().name(), "Pacific/Auckland");
}

// ---------------------------------------------------------------------------------------
// Reading many days: the file-system storage reads them in parallel, and must give what
// reading them one by one gives, first failure included.

namespace {

using lumo::testing::ScratchDir;

// The same ledger directory, read one file at a time: a file-system storage that does
// not offer parallel reads.
using OneByOneStorage = lumo::testing::ForwardingStorage<FileSystemStorage>;

// A year of daily logs of four sessions each in a ledger on disk, with a fixed clock.
class ManyDaysTest : public ::testing::Test {
 protected:
  static constexpr int DAYS = 366;

  void SetUp() override {
    base = scratch.path() / "ledger";
    auto fs = FileSystemStorage::init_at(base);
    ASSERT_TRUE(fs) << fs.error().message();
    parallel = std::make_shared<FileSystemStorage>(base);
    one_by_one = std::make_shared<OneByOneStorage>(base);
    ASSERT_TRUE(parallel->write_string(parallel->config_file(), "timezone = \"America/Los_Angeles\"\n"));
    zone = *Zone::load("America/Los_Angeles");
    const absl::Time now = absl::FromCivil(absl::CivilSecond(2025, 12, 31, 20, 0, 0), zone.tz());
    for (const StorageHandle& storage : {StorageHandle(parallel), StorageHandle(one_by_one)}) {
      auto ws = Workspace::with_storage(storage, [now] { return now; });
      ASSERT_TRUE(ws) << ws.error().message();
      workspaces.push_back(*ws);
    }
    for (int i = 0; i < DAYS; ++i) {
      const Date day = first + i;
      Log log{day, zone, {}};
      for (int h = 0; h < 4; ++h) {
        const ZonedInstant start(absl::FromCivil(absl::CivilSecond(day.year(), day.month(), day.day(), 8 + 2 * h, 0, 0), zone.tz()), zone);
        const ZonedInstant end(start.time() + absl::Minutes(50 + h), zone);
        log.timeline.push_back(Session::create(fmt::format("Task {}", h), "work:dev", {}, {}, {},
                                               {"work:T-1", "work:T-2"}, start, end, "a note"));
      }
      ASSERT_TRUE(logs(0).write_log(log, {{"work:T-1", "One"}}));
      dates.push_back(day);
    }
  }

  const LogManager& logs(std::size_t which) const { return *workspaces[which]->logs(); }
  Path day_file(int i) const { return parallel->log_file_path(first + i); }

  // Both ways must agree; gives the parallel result.
  Result<std::vector<Log>> read_both_ways() const {
    auto in_parallel = logs(0).get_logs(dates);
    auto one_at_a_time = logs(1).get_logs(dates);
    EXPECT_EQ(in_parallel.has_value(), one_at_a_time.has_value());
    if (in_parallel && one_at_a_time) {
      EXPECT_EQ(in_parallel->size(), one_at_a_time->size());
      for (std::size_t i = 0; i < std::min(in_parallel->size(), one_at_a_time->size()); ++i) {
        const Log& a = (*in_parallel)[i];
        const Log& b = (*one_at_a_time)[i];
        EXPECT_EQ(a.date, b.date);
        EXPECT_EQ(a.timezone, b.timezone);
        EXPECT_EQ(a.timeline, b.timeline) << format_date(a.date);
      }
    } else if (!in_parallel && !one_at_a_time) {
      EXPECT_EQ(in_parallel.error().chain(), one_at_a_time.error().chain());
    }
    return in_parallel;
  }

  ScratchDir scratch;
  Path base;
  std::shared_ptr<FileSystemStorage> parallel;
  std::shared_ptr<OneByOneStorage> one_by_one;
  std::vector<std::shared_ptr<Workspace>> workspaces;
  Zone zone = Zone::utc();
  const Date first = Date(2025, 1, 1);
  std::vector<Date> dates;
};

TEST_F(ManyDaysTest, AYearReadsTheSameInParallelAsOneByOne) {
  ASSERT_TRUE(parallel->parallel_reads());
  // A day in the list whose file is gone reads as get_log reads it: its empty log.
  ASSERT_TRUE(parallel->delete_file(day_file(200)));
  const auto read = read_both_ways();
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), static_cast<std::size_t>(DAYS));
  EXPECT_EQ((*read)[0].timeline.size(), 4u);
  EXPECT_EQ((*read)[0].timeline[3].title, "Task 3");
  EXPECT_EQ((*read)[DAYS - 1].date, first + (DAYS - 1));
  EXPECT_TRUE((*read)[200].timeline.empty());
  EXPECT_EQ((*read)[200].date, first + 200);
}

// A listing that holds today's entry gives yesterday as the carry-over that today's entry
// runs leaves it, whether the days are read in parallel or one by one.
TEST_F(ManyDaysTest, AListingGivesYesterdayAsTodaysCarryOverLeavesIt) {
  const int yesterday = 363;  // the clock reads 2025-12-31, the 365th day
  ASSERT_EQ(workspaces[0]->today(), first + (yesterday + 1));
  const auto yesterday_text = logs(0).read_log_raw(first + yesterday);
  const auto today_text = logs(0).read_log_raw(first + (yesterday + 1));
  ASSERT_TRUE(yesterday_text && today_text);
  const auto local = [&](int i, int h, int mi) {
    const Date day = first + i;
    return ZonedInstant(absl::FromCivil(absl::CivilSecond(day.year(), day.month(), day.day(), h, mi, 0), zone.tz()), zone);
  };

  const auto check = [&](std::size_t which) {
    SCOPED_TRACE(which == 0 ? "in parallel" : "one by one");
    ASSERT_TRUE(logs(0).write_log_raw(first + yesterday, *yesterday_text));
    ASSERT_TRUE(logs(0).write_log_raw(first + (yesterday + 1), *today_text));
    ASSERT_TRUE(logs(0).start_session("evening", {}, {}, {}, {}, {}, local(yesterday, 20, 0), {}));

    const auto read = logs(which).get_logs(dates);
    ASSERT_TRUE(read) << read.error().message();
    const Log& listed = (*read)[yesterday];
    ASSERT_EQ(listed.timeline.size(), 5u);
    ASSERT_TRUE(listed.timeline[4].end);
    EXPECT_TRUE(listed.timeline[4].end->same_instant(local(yesterday, 23, 59)));
    EXPECT_EQ(listed.timeline, logs(which).get_log(first + yesterday)->timeline);
    const Log& today = (*read)[yesterday + 1];
    ASSERT_EQ(today.timeline.size(), 5u);
    const auto active = today.active_sessions();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_TRUE(active[0].start.same_instant(local(yesterday + 1, 0, 0)));
    EXPECT_EQ(today.timeline, logs(which).get_log(first + (yesterday + 1))->timeline);
  };
  check(0);
  check(1);
}

TEST_F(ManyDaysTest, AListingWhoseEntryForTodayFailsNamesAnEarlierFailingDay) {
  ASSERT_EQ(workspaces[0]->today(), first + 364);
  ASSERT_TRUE(logs(0).write_log_raw(first + 364, "date = \"2025-12-31\"\ntimezone = = \"UTC\"\n"));
  auto read = read_both_ways();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Failed to parse log file for 2025-12-31");
  ASSERT_TRUE(logs(0).write_log_raw(first + 130, "date = \"2025-05-11\"\ntimezone = = \"UTC\"\n"));
  read = read_both_ways();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Failed to parse log file for 2025-05-11");
}

// How a day's file is broken, and the message of reading it.
struct Breakage {
  const char* name;
  std::string contents;  // empty: a directory in place of the file
  const char* message;
};

class BrokenDaysTest : public ManyDaysTest, public ::testing::WithParamInterface<std::pair<Breakage, Breakage>> {
 protected:
  void break_day(int i, const Breakage& how) {
    std::filesystem::remove(day_file(i));
    if (how.contents.empty()) {
      std::filesystem::create_directory(day_file(i));
    } else {
      lumo::testing::write_file(day_file(i), how.contents);
    }
  }
};

TEST_P(BrokenDaysTest, TheEarlierOfTwoBrokenDaysIsTheFailure) {
  const auto& [earlier, later] = GetParam();
  break_day(290, later);
  break_day(130, earlier);
  const auto read = read_both_ways();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), fmt::format(fmt::runtime(earlier.message), format_date(first + 130)));
}

const Breakage NOT_TOML{"not_toml", "date = \"2025-05-11\"\ntimezone = = \"UTC\"\n", "Failed to parse log file for {}"};
const Breakage BAD_TIME{"bad_time", "date = \"2025-05-11\"\ntimezone = \"UTC\"\n[[session]]\nstart = \"25:00\"\n",
                        "Failed to parse log file for {}"};
const Breakage NOT_UTF8{"not_utf8", "date = \"2025-05-11\" # \xC3\x28\ntimezone = \"UTC\"\n", "Failed to read log file for {}"};
const Breakage DIRECTORY{"directory", "", "Failed to read log file for {}"};

INSTANTIATE_TEST_SUITE_P(
    Breakages, BrokenDaysTest,
    ::testing::Values(std::pair{NOT_TOML, BAD_TIME}, std::pair{BAD_TIME, NOT_TOML}, std::pair{NOT_UTF8, NOT_TOML},
                      std::pair{NOT_TOML, NOT_UTF8}, std::pair{DIRECTORY, BAD_TIME}, std::pair{BAD_TIME, DIRECTORY}),
    [](const auto& info) { return std::string(info.param.first.name) + "_before_" + info.param.second.name; });

// The parallel reader leaves the UTF-8 check to the TOML reader and looks again only when
// that refuses a file: every kind of broken UTF-8, in a comment or in a string, must still
// fail at the read, as reading the text one by one does.
class BrokenUtf8Test : public ManyDaysTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BrokenUtf8Test, FailsAtTheReadWhereverItStands) {
  const std::string bad = GetParam();
  for (const std::string& text :
       {"date = \"2025-01-02\" # " + bad + "\ntimezone = \"UTC\"\n",
        "date = \"2025-01-02\"\ntimezone = \"UTC\"\n[[session]]\nstart = \"09:00\"\ntitle = \"a" + bad + "b\"\n",
        "date = \"2025-01-02\"\ntimezone = \"UTC\"\n[[session]]\nstart = \"09:00\"\nnote = '" + bad + "'\n"}) {
    lumo::testing::write_file(day_file(1), text);
    const auto read = read_both_ways();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Failed to read log file for 2025-01-02");
    EXPECT_EQ(read.error().root(), "stream did not contain valid UTF-8");
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, BrokenUtf8Test,
                         ::testing::Values("\x80", "\xC3\x28", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFF", "\xE2\x82"));

}  // namespace
