#include "lumo/managers/log_manager.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "lumo/managers/plan_manager.hpp"
#include "lumo/time/datetime_reader.hpp"
#include "lumo/workspace/workspace.hpp"
#include "base/blocking_wait.hpp"
#include "base/unicode.hpp"
#include "base/worker_pool.hpp"

namespace lumo {

namespace {

// The intent field a field name stands for; nullptr for names that are not one.
OptText Session::* intent_field(std::string_view field) {
  if (field == "role") return &Session::role;
  if (field == "mode") return &Session::mode;
  if (field == "impact") return &Session::impact;
  if (field == "subject") return &Session::subject;
  return nullptr;
}

std::unexpected<Error> unsupported_field(std::string_view field) {
  return fail(fmt::format("Unsupported field: {}", field));
}

// The context messages of a day's read and parse, formatted only for a failure.
std::unexpected<Error> read_failure(Error error, const Date& date) {
  return fail(std::move(error).context(fmt::format("Failed to read log file for {}", format_date(date))));
}
std::unexpected<Error> parse_failure(Error error, const Date& date) {
  return fail(std::move(error).context(fmt::format("Failed to parse log file for {}", format_date(date))));
}

// A log holding a time that its file would give back as another minute is refused before
// anything is written: stored, a session ending two days on would read back as ending
// before it started, and every later rewrite would keep the wrong instant.
Status every_time_held(const Log& log) {
  const auto unheld = log.first_unheld_time();
  if (!unheld) return {};
  return fail(fmt::format("Cannot write log for {}: session {} has time {} in {} that a log file cannot hold",
                          format_date(log.date), unheld->session_id, format_civil_second(unheld->time.local()),
                          unheld->time.zone().name()));
}

// A day's file whose date line names another day (a file copied from yesterday's and not
// yet edited) gives a log that write_log would put into that other day's file, over
// whatever that day holds. Such a log is never written back from where it was read.
Status names_its_own_day(const Log& log, const Date& day) {
  if (log.date == day) return {};
  return fail(fmt::format("Cannot write log for {}: its file's date line names {}; correct it to \"{}\"",
                          format_date(day), format_date(log.date), format_date(day)));
}

}  // namespace

struct LogManager::Today {
  std::shared_ptr<const Workspace> workspace;
  Date date;
  ZonedInstant now;
  TrackerNames known;
  Log log;
};

Result<std::shared_ptr<const Workspace>> LogManager::workspace() const {
  auto strong = workspace_.lock();
  if (!strong) return fail("Workspace no longer available");
  return strong;
}

Result<std::string> LogManager::read_log_raw(const Date& date) const {
  auto text = storage_->read_string(log_file_path(date));
  if (!text) return read_failure(std::move(text).error(), date);
  return text;
}

Status LogManager::write_log_raw(const Date& date, std::string_view contents) const {
  auto held = LUMO_TRY(storage_->lock());
  return with_context(storage_->write_string(log_file_path(date), contents),
                      fmt::format("Failed to write log for {}", format_date(date)));
}

Status LogManager::write_back(const Log& log, const Date& day, const TrackerNames& trackers) const {
  LUMO_CHECK(names_its_own_day(log, day));
  return write_log(log, trackers);
}

Status LogManager::write_log(const Log& log, const TrackerNames& trackers) const {
  LUMO_CHECK(every_time_held(log));
  auto held = LUMO_TRY(storage_->lock());
  return with_context(storage_->write_string(log_file_path(log.date), log.to_log_file(trackers)),
                      fmt::format("Failed to write log for {}", format_date(log.date)));
}

Result<std::vector<Date>> LogManager::list_logs() const {
  const auto paths = LUMO_TRY(with_context(storage_->list_files(storage_->log_dir(), "*.toml"), "Failed to list log files"));
  std::vector<Date> dates;
  dates.reserve(paths.size());
  for (const Path& path : paths) {
    if (!path.has_filename()) continue;
    // The stem, as Path::stem() gives it, read off the text (a year lists a path a day):
    // the name before its last dot, unless that dot begins the name or the name is "..".
    std::string_view name = path.native();
    name.remove_prefix(name.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    const std::string_view stem =
        dot == 0 || dot == std::string_view::npos || name == ".." ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    if (auto date = datetime_reader::parse_date(stem, "%Y-%m-%d")) dates.push_back(*date);
  }
  std::ranges::sort(dates);
  return dates;
}

Status LogManager::delete_log(const Date& date) const {
  auto held = LUMO_TRY(storage_->lock());
  const Path path = log_file_path(date);
  if (!storage_->exists(path)) return fail(fmt::format("Log for {} does not exist", format_date(date)));
  return with_context(storage_->delete_file(path), fmt::format("Failed to delete log for {}", format_date(date)));
}

std::optional<Result<Log>> LogManager::read_existing(const Date& date) const {
  const Path path = log_file_path(date);
  // The file is read straight away, as read_if_exists reads it; only a read that fails
  // asks whether it exists.
  auto bytes = storage_->read_bytes(path);
  if (!bytes) {
    if (!storage_->exists(path)) return std::nullopt;
    return read_failure(std::move(bytes).error(), date);
  }
  auto log = Log::from_log_file(*bytes);
  if (log) return log;
  // The TOML reader takes nothing but UTF-8, so the bytes of a log that it read are
  // known to be text and are not looked at a second time. A refused file is read again
  // as text, so that one that is not UTF-8 fails as reading it one by one fails, at the
  // read and with the storage's own message.
  if (auto text = storage_->read_string(path); !text) return read_failure(std::move(text).error(), date);
  return parse_failure(std::move(log).error(), date);
}

std::optional<LogManager::TodayFirst> LogManager::read_today_first(const std::vector<Date>& dates) const {
  const auto ws = workspace_.lock();
  if (!ws) return std::nullopt;
  const auto found = std::ranges::find(dates, ws->today());
  if (found == dates.end()) return std::nullopt;
  return TodayFirst{static_cast<std::size_t>(found - dates.begin()), get_log(*found)};
}

Result<std::vector<Log>> LogManager::get_logs(const std::vector<Date>& dates) const {
  // Today's entry is read first, so that yesterday's entry, read after it, agrees with
  // today's and with the files. Where two names give today's date, the first runs the
  // carry-over and the rest are read again at their own places.
  std::optional<TodayFirst> today = read_today_first(dates);
  auto is_first_today = [&](std::size_t i) { return today && i == today->at; };

  std::vector<Log> logs;
  logs.reserve(dates.size());
  if (!storage_->parallel_reads() || dates.size() < 2 || parallel_width() < 2) {
    for (std::size_t i = 0; i < dates.size(); ++i) {
      Result<Log> log = is_first_today(i) ? std::move(today->log) : get_log(dates[i]);
      logs.push_back(LUMO_TRY(std::move(log)));
    }
    return logs;
  }

  // Every other day whose file exists is read and parsed on the pool, while the calling
  // thread works along (through the long-wait hook: the Python module lets go of the
  // interpreter lock meanwhile; no code of another layer runs in these reads). Nothing is
  // taken from these results past the first failing day. A day without a file (deleted
  // meanwhile) and today's further entries go through get_log on the calling thread, in
  // date order, so that results and the first failure are those of reading the days one
  // by one.
  std::vector<std::optional<Result<Log>>> read(dates.size());
  std::vector<std::exception_ptr> thrown(dates.size());
  blocking_wait([&] {
    parallel_for(dates.size(), [&](std::size_t i) {
      if (today && dates[i] == dates[today->at]) return;
      try {
        read[i] = read_existing(dates[i]);
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    });
  });
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (is_first_today(i)) {
      logs.push_back(LUMO_TRY(std::move(today->log)));
      continue;
    }
    if (!read[i]) {
      logs.push_back(LUMO_TRY(get_log(dates[i])));
      continue;
    }
    if (!*read[i]) return fail(std::move(*read[i]).error());
    logs.push_back(std::move(**read[i]));
  }
  return logs;
}

std::optional<Result<std::string>> LogManager::read_text_if_exists(const Date& date) const {
  const Path path = log_file_path(date);
  if (!storage_->parallel_reads()) {
    if (!storage_->exists(path)) return std::nullopt;
    return storage_->read_string(path);
  }
  // A storage whose reads run no code of another layer is not asked first whether the
  // file exists (every start and stop reads its day): the read is tried, and only one
  // that fails asks, with the same results.
  auto text = storage_->read_string(path);
  if (!text && !storage_->exists(path)) return std::nullopt;
  return text;
}

std::optional<Result<Log>> LogManager::read_if_exists(const Date& date) const {
  auto text = read_text_if_exists(date);
  if (!text) return std::nullopt;
  if (!*text) return read_failure(std::move(*text).error(), date);
  auto log = Log::from_log_file(**text);
  if (!log) return parse_failure(std::move(log).error(), date);
  return log;
}

Result<bool> LogManager::open_sessions_left(const Date& yesterday) const {
  auto read = read_text_if_exists(yesterday);
  if (!read) return false;
  const std::string text = LUMO_TRY(std::move(*read));
  {
    std::lock_guard guard(ended_day_->mutex);
    if (ended_day_->date == yesterday && ended_day_->text == text) return false;
  }
  const Log log = LUMO_TRY(Log::from_log_file(text));
  if (std::ranges::any_of(log.timeline, &Session::is_active)) return true;
  std::lock_guard guard(ended_day_->mutex);
  ended_day_->date = yesterday;
  ended_day_->text = text;
  return false;
}

Result<Log> LogManager::get_log(const Date& date) const {
  if (auto found = read_if_exists(date)) {
    if (!*found) return fail(std::move(*found).error());
    // Only today's own file takes what yesterday left open. Once it exists, a yesterday
    // that cannot be read keeps no one from today: it is left as it is.
    const auto ws = workspace_.lock();
    if (!ws || date != ws->today() || (*found)->date != date) return std::move(**found);
    const auto open = open_sessions_left(date - 1);
    if (!open || !*open) return std::move(**found);
    return carry_over(date);
  }

  const auto ws = LUMO_TRY(workspace());
  Log empty{date, timezone_, {}};
  if (date != ws->today()) return empty;
  if (!LUMO_TRY(open_sessions_left(date - 1))) return empty;
  return carry_over(date);
}

namespace {

// Yesterday's log with its open sessions ended, and today's with a continuation of each
// that it does not hold yet.
struct CarriedOver {
  Log yesterday;
  Log today;
  bool today_changed = false;
};

// An open session of yesterday ends at the day's `end` and goes on from today's `start`,
// unless it began after that end: started in a zone behind the ledger's, or kept in a
// file whose zone is. Such a session belongs to today whole. Its part in yesterday's file
// ends at its own start, so that it counts no time there and never ends before it began,
// and it goes on from that start under the id it has (the one a stop by a prefix taken
// from yesterday's file looks for).
//
// Today's file may hold continuations already, from a carry-over cut off before it wrote
// yesterday's file. They are matched one for one by the id and the start instant that a
// continuation gets; a session of today with that id and another start (a block copied
// by hand) is no continuation. Each session of today counts for its id and start, less
// one for each session of yesterday that an earlier carry-over ended (whose continuation
// is among them); each count left stands for an open session of yesterday that is
// continued already, and is only ended now. Two sessions of one intent begun before the
// end share a continuation's id and start, and each keeps a continuation of its own.
CarriedOver carry_sessions_over(Log yesterday, Log today, absl::Time end, absl::Time start, const Zone& zone) {
  const ZonedInstant today_start(start, zone);
  auto begun_after_the_day = [&](const Session& s) { return s.start.time() > end; };
  using Continuation = std::pair<std::string, absl::Time>;  // its id and its start
  auto continuation = [&](const Session& s) -> Continuation {
    if (begun_after_the_day(s)) return {s.effective_id(), s.start.time()};
    return {Session::compute_id(today_start, s.title, s.role, s.impact, s.mode, s.subject), start};
  };
  auto carried_end = [&](const Session& s) { return begun_after_the_day(s) ? s.start.time() : end; };

  std::map<Continuation, int64_t> continued;
  for (const Session& s : today.timeline) ++continued[{s.effective_id(), s.start.time()}];
  for (const Session& s : yesterday.timeline) {
    if (s.end && s.end->time() == carried_end(s)) --continued[continuation(s)];
  }

  bool today_changed = false;
  for (Session& s : yesterday.timeline) {
    if (!s.is_active()) continue;
    Continuation key = continuation(s);
    s.end = begun_after_the_day(s) ? s.start : ZonedInstant(end, zone);
    if (int64_t& left = continued[key]; left > 0) {
      --left;
      continue;
    }
    Session next = Session::create(s.title, s.role, s.impact, s.mode, s.subject, s.trackers,
                                   ZonedInstant(key.second, zone), std::nullopt, s.note);
    next.id = std::move(key.first);
    today.timeline.push_back(std::move(next));
    today_changed = true;
  }
  return CarriedOver{std::move(yesterday), std::move(today), today_changed};
}

}  // namespace

Result<Log> LogManager::carry_over(const Date& today) const {
  // Both days are read again under one hold of the ledger's lock: another program may
  // have carried the sessions over meanwhile, or cut a carry-over off half-way.
  auto held = LUMO_TRY(storage_->lock());
  Log today_log{today, timezone_, {}};
  auto found = read_if_exists(today);
  const bool today_exists = found.has_value();
  if (today_exists) today_log = LUMO_TRY(std::move(*found));
  // While today's file is missing, what keeps yesterday from being carried over fails the
  // read of today; once it exists, yesterday is left as it is and today's file is given.
  auto unless_today = [&](Error error) -> Result<Log> {
    if (today_exists) return std::move(today_log);
    return fail(std::move(error));
  };
  const Date yesterday = today - 1;
  auto yesterday_text = read_text_if_exists(yesterday);
  if (!yesterday_text) return today_log;
  if (!*yesterday_text) return unless_today(std::move(*yesterday_text).error());
  auto yesterday_log = Log::from_log_file(**yesterday_text);
  if (!yesterday_log) return unless_today(std::move(yesterday_log).error());
  if (!std::ranges::any_of(yesterday_log->timeline, &Session::is_active)) return today_log;
  // Nothing is carried into a today's file that names another day.
  if (today_log.date != today) return today_log;
  // Yesterday's file goes back only where it came from.
  if (auto own = names_its_own_day(*yesterday_log, yesterday); !own) return unless_today(std::move(own).error());
  const auto end = resolve_unique(
      timezone_.tz(), absl::CivilSecond(yesterday.year(), yesterday.month(), yesterday.day(), 23, 59, 0));
  if (!end) return unless_today(Error("Failed to create end of day timestamp"));
  const auto start = resolve_unique(timezone_.tz(), absl::CivilSecond(today.year(), today.month(), today.day(), 0, 0, 0));
  if (!start) return unless_today(Error("Failed to create start of day timestamp"));

  const auto ws = LUMO_TRY(workspace());
  const TrackerNames yesterday_trackers = LUMO_TRY(ws->plans()->get_trackers(yesterday));
  const TrackerNames today_trackers = LUMO_TRY(ws->plans()->get_trackers(today));
  CarriedOver carried = carry_sessions_over(std::move(*yesterday_log), std::move(today_log), *end, *start, timezone_);

  // Today's file first, and only when it gains a continuation; nothing is undone. Cut off
  // or failing at any point, the carry-over leaves what the next operation on today
  // finishes: yesterday still open, today's continuations matched to it.
  if (carried.today_changed) LUMO_CHECK(write_log(carried.today, today_trackers));
  LUMO_CHECK(write_log(carried.yesterday, yesterday_trackers));
  if (!carried.today_changed) return std::move(carried.today);
  const std::string today_text = LUMO_TRY(storage_->read_string(log_file_path(today)));
  return Log::from_log_file(today_text);
}

Status LogManager::start_session(OptText title, OptText role, OptText impact, OptText mode, OptText subject,
                                 std::vector<std::string> trackers, const ZonedInstant& start, OptText note) const {
  const auto ws = LUMO_TRY(workspace());
  // One hold for the whole read-change-write (and the carry-over it may do first), so
  // that no other program's change of the day is lost in between.
  auto held = LUMO_TRY(storage_->lock());
  const Date date = start.local_date();
  const ZonedInstant now = ws->now();
  const TrackerNames known = LUMO_TRY(ws->plans()->get_trackers(date));
  const Log log = LUMO_TRY(get_log(date));

  if (start.time() > now.time()) {
    return fail(fmt::format("Cannot start session in the future: {} is after current time {}",
                            absl::FormatTime("%H:%M:%S", start.time(), start.zone().tz()),
                            absl::FormatTime("%H:%M:%S", now.time(), timezone_.tz())));
  }
  std::vector<std::string_view> missing;
  std::unordered_set<std::string_view> named;
  for (const std::string& id : trackers) {
    if (!known.contains(id) && named.insert(id).second) missing.push_back(id);
  }
  if (!missing.empty()) {
    return fail(fmt::format("Tracker {} not found in today's plan", fmt::join(missing, ", ")));
  }

  Session session = Session::create(std::move(title), std::move(role), std::move(impact), std::move(mode),
                                    std::move(subject), std::move(trackers), start, std::nullopt, std::move(note));
  return write_back(log.start_session(std::move(session)), date, known);
}

Result<LogManager::Today> LogManager::load_today() const {
  auto ws = LUMO_TRY(workspace());
  const Date today = ws->today();
  ZonedInstant now = ws->now();
  TrackerNames known = LUMO_TRY(ws->plans()->get_trackers(today));
  Log log = LUMO_TRY(get_log(today));
  return Today{std::move(ws), today, std::move(now), std::move(known), std::move(log)};
}

Status LogManager::stop_session(std::string_view id_prefix) const {
  auto held = LUMO_TRY(storage_->lock());
  const Today t = LUMO_TRY(load_today());
  auto stopped = t.log.stop_session(id_prefix, t.now);
  if (!stopped) return fail(stopped.error().to_error());
  return write_back(*stopped, t.date, t.known);
}

Status LogManager::stop_all_active_sessions() const {
  auto held = LUMO_TRY(storage_->lock());
  const Today t = LUMO_TRY(load_today());
  if (t.log.active_sessions().empty()) return fail("No active session to stop");
  auto stopped = t.log.stop_all_active_sessions(t.now);
  if (!stopped) return fail(stopped.error().to_error());
  return write_back(*stopped, t.date, t.known);
}

Result<LogManager::FieldUsage> LogManager::get_field_usage_stats(std::string_view field) const {
  const std::vector<Date> days = LUMO_TRY(list_logs());
  const auto member = intent_field(field);
  FieldUsage usage;
  auto count = [&](const std::string& value, const Date& day) {
    ++usage.counts[value];
    usage.days[value].insert(day);
  };
  for (const Date& day : days) {
    const Log log = LUMO_TRY(get_log(day));
    for (const Session& s : log.timeline) {
      // The name is tested at each session, so a ledger without sessions accepts any.
      if (member) {
        if (const OptText& value = s.*member) count(*value, day);
      } else if (field == "tracker") {
        for (const std::string& tracker : s.trackers) count(tracker, day);
      } else {
        return unsupported_field(field);
      }
    }
  }
  return usage;
}

Result<std::pair<uint64_t, uint64_t>> LogManager::replace_field_in_all_logs(std::string_view field,
                                                                            std::string_view old_value,
                                                                            std::string_view new_value,
                                                                            const TrackerNames& trackers) const {
  auto held = LUMO_TRY(storage_->lock());
  const std::vector<Date> days = LUMO_TRY(list_logs());
  // Today is read first, as a listing reads it. Its carry-over, run at today's place after
  // a session still open in yesterday's file was renamed there, would no longer know that
  // session's continuation in today's file and would continue it a second time.
  std::optional<TodayFirst> today = read_today_first(days);
  const auto member = intent_field(field);
  uint64_t logs_rewritten = 0;
  uint64_t sessions_changed = 0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    const Date& day = days[i];
    Log log = LUMO_TRY(today && i == today->at ? std::move(today->log) : get_log(day));
    bool changed = false;
    for (Session& s : log.timeline) {
      if (!member) return unsupported_field(field);
      OptText& value = s.*member;
      if (value && *value == old_value) {
        value = std::string(new_value);
        ++sessions_changed;
        changed = true;
      }
    }
    if (changed) {
      LUMO_CHECK(write_back(log, day, trackers));
      ++logs_rewritten;
    }
  }
  return std::pair{logs_rewritten, sessions_changed};
}

}  // namespace lumo
