#pragma once
// The keeper of the daily logs: one TOML file per calendar day under `logs`.
//
// Every change reads the day's whole file, lets a pure operation of `Log` return a
// changed copy, and writes the whole file again, holding the ledger's writer lock
// (Storage::lock) from before the read until after the write, once per operation, so
// two programs never lose each other's changes, and only back into the file it was read
// from. Every call reads the files it needs again.
//
// After every operation that reads today's log (get_log of today, the start and stop
// operations, a listing or a replacement that holds today), yesterday's file holds no
// open session: each is ended at 23:59 and continued from midnight in today's file, or,
// when it began after yesterday's 23:59 (in a zone behind the ledger's), ended at its
// own start and continued from there whole.
// Continuations already in today's file are matched one for one by their id and start,
// so a carry-over cut off between its two writes (today's first) is finished by the next
// operation on today.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "lumo/base/error.hpp"
#include "lumo/models/log.hpp"
#include "lumo/storage/storage.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

class Workspace;

class LogManager {
 public:
  LogManager(StorageHandle storage, std::weak_ptr<const Workspace> workspace, Zone timezone)
      : storage_(std::move(storage)), workspace_(std::move(workspace)), timezone_(std::move(timezone)) {}

  Result<std::string> read_log_raw(const Date& date) const;
  Status write_log_raw(const Date& date, std::string_view contents) const;
  Result<Log> get_log(const Date& date) const;
  // The logs of `dates`, in that order: what get_log gives for today first (its carry-over
  // done), then for each other day one after another, and on a failure the earliest
  // failing day's error. A storage that allows it (Storage::parallel_reads) has the other
  // days' files read and parsed in parallel on the process's worker pool; the results are
  // the same.
  Result<std::vector<Log>> get_logs(const std::vector<Date>& dates) const;
  Status write_log(const Log& log, const TrackerNames& trackers) const;
  Result<std::vector<Date>> list_logs() const;
  Status delete_log(const Date& date) const;

  Status start_session(OptText title, OptText role, OptText impact, OptText mode, OptText subject,
                       std::vector<std::string> trackers, const ZonedInstant& start, OptText note) const;
  Status stop_session(std::string_view id_prefix) const;
  Status stop_all_active_sessions() const;

  // Per value of "role", "mode", "impact", "subject" or "tracker" over every session of
  // every log: how many uses, and on which days.
  struct FieldUsage {
    std::unordered_map<std::string, uint64_t> counts;
    std::unordered_map<std::string, std::set<Date>> days;
  };
  Result<FieldUsage> get_field_usage_stats(std::string_view field) const;
  // Replaces a whole "role", "mode", "impact" or "subject" value in every session and
  // rewrites the changed logs; gives (logs rewritten, sessions changed).
  Result<std::pair<uint64_t, uint64_t>> replace_field_in_all_logs(std::string_view field, std::string_view old_value,
                                                                  std::string_view new_value,
                                                                  const TrackerNames& trackers) const;

  Path log_file_path(const Date& date) const { return storage_->log_file_path(date); }
  bool log_exists(const Date& date) const { return storage_->exists(log_file_path(date)); }

  const StorageHandle& storage() const { return storage_; }
  const Zone& timezone() const { return timezone_; }

 private:
  Result<std::shared_ptr<const Workspace>> workspace() const;
  // The text of a day's file, the storage's error as it comes; nullopt when it has none.
  std::optional<Result<std::string>> read_text_if_exists(const Date& date) const;
  // The parsed log of a day whose file exists, a failure under the context "Failed to
  // read log file for {}" or "Failed to parse log file for {}"; nullopt when it has none.
  std::optional<Result<Log>> read_if_exists(const Date& date) const;
  // read_if_exists, safe on any thread for a storage with parallel reads.
  std::optional<Result<Log>> read_existing(const Date& date) const;
  // Whether yesterday's file holds an open session, read without the lock; a failure to
  // read or parse it as it comes.
  Result<bool> open_sessions_left(const Date& yesterday) const;
  // Ends yesterday's open sessions and continues in today's file those it does not
  // continue yet, under the ledger's lock; gives today's log.
  Result<Log> carry_over(const Date& today) const;
  // get_log of today, run before any other day of `dates` is read, when they hold today:
  // the carry-over it may run changes yesterday's file. `at` is today's first entry; its
  // result waits for that place, so that the first failing day in date order stays the
  // failure.
  struct TodayFirst {
    std::size_t at;
    Result<Log> log;
  };
  std::optional<TodayFirst> read_today_first(const std::vector<Date>& dates) const;
  // write_log of a log read from `day`'s file, refused when the file's date line names
  // another day: the changed log goes back only to the file it came from.
  Status write_back(const Log& log, const Date& day, const TrackerNames& trackers) const;
  // The shared first steps of both stop operations: today's trackers and log.
  struct Today;
  Result<Today> load_today() const;

  StorageHandle storage_;
  std::weak_ptr<const Workspace> workspace_;
  Zone timezone_;

  // The text of a yesterday's file last parsed and found with every session ended, shared
  // by the copies of this manager: while a read gives the same text, nothing there is to
  // be carried over and the parse is spared. A failed read or parse is never kept.
  struct EndedDay {
    std::mutex mutex;
    std::optional<Date> date;
    std::string text;
  };
  std::shared_ptr<EndedDay> ended_day_ = std::make_shared<EndedDay>();
};

}  // namespace lumo
