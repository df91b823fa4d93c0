#pragma once
// The sessions of one calendar day, and the daily log file that stores them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumo/base/error.hpp"
#include "lumo/models/session.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

class LogError {
 public:
  enum class Kind { NoActiveSession, SessionNotFound, InvalidTime, AmbiguousDatetime };

  static LogError no_active_session() { return LogError(Kind::NoActiveSession, {}); }
  static LogError session_not_found(std::string prefix) { return LogError(Kind::SessionNotFound, std::move(prefix)); }
  static LogError invalid_time(std::string text) { return LogError(Kind::InvalidTime, std::move(text)); }
  static LogError ambiguous_datetime(std::string text) {
    return LogError(Kind::AmbiguousDatetime, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  Error to_error() const { return Error(message()); }

 private:
  LogError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using LogResult = std::expected<T, LogError>;

struct LogSummary {
  int64_t total_minutes = 0;
  std::unordered_map<std::string, int64_t> by_title;
  std::unordered_map<std::string, int64_t> by_tracker;
  std::unordered_map<std::string, int64_t> by_tracker_source;
  std::optional<double> mean_reflection_score;
  bool has_concurrent_sessions = false;
};

// Tracker id -> display name, used only for comments in the log file.
using TrackerNames = std::map<std::string, std::string>;

// The time text of one session time in the log file of `date` in `zone`, whose date
// format is `date_format`: what reading the file back turns into the same minute
// whenever an offset within the reader's range can put that minute on the log's date,
// so that a written log read and written again gives the same text.
std::string log_time_text(const ZonedInstant& t, const Date& date, const Zone& zone, std::string_view date_format);

struct Log {
  Date date;
  Zone timezone;
  std::vector<Session> timeline;

  // The session appended at the end; nothing is checked.
  Log start_session(Session session) const;
  // Ends the first active session whose id (stored or computed) starts with the prefix.
  LogResult<Log> stop_session(std::string_view id_prefix, const ZonedInstant& end) const;
  // Ends every active session.
  LogResult<Log> stop_all_active_sessions(const ZonedInstant& end) const;

  std::vector<Session> active_sessions() const;
  // Index pairs (i < j) of sessions that overlap; an active session never ends.
  std::vector<std::pair<std::size_t, std::size_t>> session_overlap_indices() const;
  std::vector<std::pair<Session, Session>> session_overlaps() const;

  // Sum of end minus start; an active session ends now when the log is of today (in the
  // process's local zone), else at 23:59:59 of the log's date in the log's zone.
  LogResult<absl::Duration> total_recorded_time() const;
  // The same, with the clock and the local today given.
  LogResult<absl::Duration> total_recorded_time_at(absl::Time now, const Date& local_today) const;

  LogSummary summary(const ZonedInstant& now) const;

  static std::string calculate_hash(std::string_view text);

  static Result<Log> from_log_file(std::string_view text);
  std::string to_log_file(const TrackerNames& trackers) const;

  // Whether the log's file holds `t`: the text to_log_file writes for it reads back as the
  // same minute (its seconds and fractions dropped). The reader puts every time on the
  // log's date at an offset of at most 23:59 either way, so a time further from that date
  // reads back as another instant.
  bool holds(const ZonedInstant& t) const;
  // A start or end that the log's file cannot hold, with the id the file gives its
  // session (the stored one, or the computed one when none is stored).
  struct UnheldTime {
    std::string session_id;
    ZonedInstant time;
  };
  // The first such time, sessions in timeline order and each start before its end; none
  // when the file holds every time of the log.
  std::optional<UnheldTime> first_unheld_time() const;
  static std::string format_datetime_for_log(const ZonedInstant& instant, std::string_view date_format);
};

// The project's web address named in the first line of every log file.
inline constexpr std::string_view LOG_FORMAT_URL = "https://lumo-ledger.org/log-format";

// The duration wording of the log file, as in "1 hour, 1 minute and 1 second".
std::string format_log_duration(absl::Duration duration);

}  // namespace lumo
