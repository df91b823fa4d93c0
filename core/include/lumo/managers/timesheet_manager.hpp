#pragma once
// The keeper of timesheets: where they are stored, and their life cycle from a day's log
// to a signed, stored and submitted timesheet.
//
// A timesheet is stored under the timesheet directory, per audience and date:
//   timesheets/{audience_id}/{date}.json        the canonical text (no metadata)
//   timesheets/{audience_id}/{date}.json.meta   the metadata as compact JSON
// An audience id becomes a directory name, so it must be one path component: empty,
// ".", "..", and ids holding "/", "\" or NUL are refused before any path is built (a
// ".." would otherwise reach the ledger's root).
//
// Writes take the ledger lock; nothing is cached. The storage operations work without
// the workspace; the life-cycle operations reach its log and identity managers, its
// plugin manager and its plugin host through the weak back-reference ("Workspace no
// longer available" once it is gone).
//
// Audiences are plugin instances, called through the workspace's PluginHost. submit,
// audiences and get_audience hold the workspace's plugin-manager lock for their whole
// run (so at most one of them, or the plan manager's remotes, runs at a time); the
// ledger lock is taken only by the write at the end of a submission, never while plugin
// code runs. Lines on standard error: "[WARN] " for skipped listing entries, "[ERROR] "
// before a listing fails, "Warning: " for a signing id without an identity.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/error.hpp"
#include "lumo/managers/plugin_host.hpp"
#include "lumo/models/log.hpp"
#include "lumo/models/timesheet.hpp"
#include "lumo/storage/storage.hpp"

namespace lumo {

class Workspace;

class TimesheetManager {
 public:
  TimesheetManager(StorageHandle storage, std::weak_ptr<const Workspace> workspace)
      : storage_(std::move(storage)), workspace_(std::move(workspace)) {}
  const StorageHandle& storage() const { return storage_; }

  // Refuses an audience id that cannot safely become a directory name; the message
  // names it.
  static Status check_audience_id(std::string_view audience_id);

  // --- storage ---

  // Writes the timesheet file, then the metadata file, of the meta's audience and the
  // timesheet's date. "Failed to create audience timesheet directory", "Failed to create
  // canonical form", "Failed to write timesheet for {} on {}", "Failed to serialize
  // timesheet metadata", "Failed to write timesheet metadata".
  Status write_timesheet(const Timesheet& timesheet) const;
  // The stored timesheet, or none without a timesheet file. Its meta is the metadata
  // file's, else only the audience id given. "Failed to read timesheet for {} on {}",
  // "Failed to parse timesheet for {} on {}", "Failed to read timesheet metadata",
  // "Failed to parse timesheet metadata".
  Result<std::optional<Timesheet>> get_timesheet(std::string_view audience_id, const Date& date) const;
  // Removes the timesheet file and its metadata file. "Timesheet for audience '{}' on {}
  // does not exist", "Failed to delete timesheet for audience '{}' on {}", "Failed to
  // delete timesheet metadata".
  Status delete_timesheet(std::string_view audience_id, const Date& date) const;
  // Every audience's timesheets (of one date, when given), ascending by date; within a
  // date in the order the storage lists the audiences. "Failed to list audience
  // directories", "Failed to list timesheet files", "Invalid filename", or a timesheet's
  // reading error (after an "[ERROR] " line).
  Result<std::vector<Timesheet>> list_timesheets(std::optional<Date> date) const;

  // --- life cycle ---

  // The timesheet that the audience plugin instance compiles from the log, its meta's
  // log hash set to the hash of the stored log file as it is now. Nothing is written.
  // "Failed to read log file for {}" (the plugin is then not called), "Failed to compile
  // timesheet: {exception}", or the refusal of a call the plugin made back into a
  // manager, as it stands.
  Result<Timesheet> compile(const Log& log, const PluginObject& plugin) const;
  // Hands the timesheet to the audience whose `id` is its meta's audience id and writes
  // it back with the outcome (status, error text, attempt time in UTC). "No audience
  // found for {}" and the plugin manager's errors (nothing written), "Failed to submit
  // timesheet: {exception}" (after the failure was recorded), a refused call back into a
  // manager (nothing written), or the write's error.
  Status submit(const Timesheet& timesheet) const;
  // Listed timesheets whose recorded log hash differs from the hash of their day's log
  // file now (a missing or unreadable log file makes none stale).
  Result<std::vector<Timesheet>> find_stale_timesheets(std::optional<Date> date) const;
  // Listed timesheets whose last submission failed.
  Result<std::vector<Timesheet>> find_failed_submissions(std::optional<Date> date) const;
  // A copy signed by every named identity that exists (a "Warning: " line for each name
  // without one). Nothing is written. "Failed to get identity '{}'", "Failed to sign with
  // identity '{}'", "No valid signing keys found for any of the {} signing IDs".
  Result<Timesheet> sign_timesheet(const Timesheet& timesheet, const std::vector<std::string>& signing_ids) const;
  // The plugin instances of every remote configuration, plan sources included, built
  // afresh. The plugin manager's errors.
  Result<std::vector<PluginObjectHandle>> audiences() const;
  // The first of those whose `id` is the given text, or none. The plugin manager's
  // errors.
  Result<std::optional<PluginObjectHandle>> get_audience(std::string_view audience_id) const;

 private:
  Result<std::shared_ptr<const Workspace>> workspace() const;
  Result<Path> audience_dir(std::string_view audience_id) const;

  StorageHandle storage_;
  std::weak_ptr<const Workspace> workspace_;
};

}  // namespace lumo
