#pragma once
// The plan manager: which plans apply on a date, and the vocabulary, trackers and hints
// they offer, for every plan source at once.
//
// Plan files live directly in the ledger's plans directory, named after the plan source
// and the first day they apply: local.20250307.toml. For each file-name source the
// latest file dated on or before the query date is read; the plan it holds counts only
// when the date lies within its own valid_from..valid_until, and it is keyed by the
// source written inside it. Nothing is cached: every call lists and reads afresh.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/error.hpp"
#include "lumo/managers/plugin_host.hpp"
#include "lumo/models/plan.hpp"
#include "lumo/models/remote.hpp"
#include "lumo/storage/storage.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

// The source of the local plan, the one a user edits by hand.
inline constexpr std::string_view LOCAL_PLAN_SOURCE = "local";

class PluginManagerMutex;

// A plan file's name taken apart: "client.acme.20250101.toml" is source "client.acme",
// date 2025-01-01.
struct PlanFileName {
  std::string source;
  Date date;
  friend bool operator==(const PlanFileName&, const PlanFileName&) = default;
};

// Everything a new session needs from the plans of one date, gathered in one pass.
struct StartData {
  std::vector<std::string> roles;     // qualified, sorted, repeats removed
  std::vector<std::string> impacts;   // the same
  std::vector<std::string> modes;     // the same
  std::vector<std::string> subjects;  // the same
  std::map<std::string, std::string> trackers;  // qualified tracker id -> name
  std::vector<SessionHint> hints;
  std::vector<TrackerMapping> tracker_mappings;

  friend bool operator==(const StartData&, const StartData&) = default;
};

class PlanManager {
 public:
  explicit PlanManager(StorageHandle storage);

  const StorageHandle& storage() const { return storage_; }

  // Plans valid on the date, keyed by their own source (visited in ascending source
  // order by every query below). Errors: "Failed to list plan files", "Invalid
  // filename", "Failed to read plan file: {path}", "Failed to parse plan file: {path}".
  Result<std::map<std::string, Plan>> get_plans(const Date& date) const;

  // "source:value" of every plan valid on the date, sorted by byte order, repeats removed.
  Result<std::vector<std::string>> get_roles(const Date& date) const;
  Result<std::vector<std::string>> get_impacts(const Date& date) const;
  Result<std::vector<std::string>> get_modes(const Date& date) const;
  Result<std::vector<std::string>> get_subjects(const Date& date) const;

  // Qualified tracker id ("source:key") -> tracker name.
  Result<std::map<std::string, std::string>> get_trackers(const Date& date) const;

  // A valid plan whose trackers table holds the key exactly as given (unqualified).
  Result<std::optional<Plan>> get_plan_by_tracker_id(std::string_view tracker_id, const Date& date) const;

  // The valid plan of source "local", if any.
  Result<std::optional<Plan>> get_local_plan(const Date& date) const;

  // The local plan, or a new empty one of source "local" valid from the date. The new
  // plan is not written.
  Result<Plan> get_local_plan_or_create(const Date& date) const;

  // The hints of every valid plan, plan after plan, each plan's in stored order.
  Result<std::vector<SessionHint>> get_session_hints(const Date& date) const;

  // The tracker mappings of every valid plan whose source has a remote configuration (a
  // source that cannot be a file name has none). Errors: those of get_plans, "Failed to
  // read remote config: {path}", "Failed to parse remote config: {path}", "Failed to
  // generate tracker mappings for remote '{id}'".
  Result<std::vector<TrackerMapping>> get_tracker_mappings(const Date& date) const;

  // The four vocabulary lists, the trackers, the hints and the tracker mappings, from
  // one listing and one reading of each chosen plan file. The same errors as
  // get_tracker_mappings, but "Failed to generate tracker mappings for '{id}'".
  Result<StartData> get_start_data(const Date& date) const;

  // Writes the plan, through its source's remote mappings when it has any, to
  // plans/{source}.{valid_from %Y%m%d}.toml, replacing a file of that name. Errors:
  // the source check, "Failed to read remote config: {path}", "Failed to parse remote
  // config: {path}", "Failed to apply vocabulary mappings for remote '{id}'", the
  // storage's error creating the plans directory, "Failed to serialize plan to TOML",
  // "Failed to write plan file".
  Status write_plan(const Plan& plan) const;

  // How often each value of the field ("role", "mode", "impact", "subject"; "tracker"
  // counts tracker keys) occurs across every plan file (every file whose last extension
  // is exactly "toml", whatever the storage lists), superseded ones included.
  // Errors: "Failed to read plan directory: {path}" (missing or unlistable), a plan
  // file's read or parse error as it comes, "Unsupported field: {}" once a plan is read.
  Result<std::map<std::string, uint64_t>> get_field_usage_stats(std::string_view field) const;

  // Replaces old_value by new_value in the field's list of every plan file (each value
  // stripped of a leading "{source}:" of the plan at hand) and writes each changed plan
  // with write_plan; returns the number written. A changed plan whose contents name
  // another file than the one it came from is refused before anything is written when
  // that file exists and holds other text than the plan's own file (it holds another
  // plan, which writing would overwrite), when that file cannot be read, or when another
  // changed plan goes to it as well. Errors: those of get_field_usage_stats ("tracker"
  // is unsupported here), those refusals, and those of write_plan; plans written before
  // a failed write stay written.
  Result<uint64_t> replace_field_in_all_plans(std::string_view field, std::string_view old_value,
                                              std::string_view new_value) const;

  // The plan-source plugin instances of the remote configurations (the plugin
  // manager's plan_remotes), built with the given plugin manager locked for the whole
  // call: the workspace's, which the timesheet operations that reach audiences share.
  // Errors: the lock's refusal (a call from inside a plugin that the lock's holder runs
  // on this thread), those of plan_remotes unchanged.
  static Result<std::vector<PluginObjectHandle>> remotes(PluginManagerMutex& plugins);

  // Reads a plan file name; nullopt when it does not follow the naming (skipped files).
  static std::optional<PlanFileName> parse_plan_file_name(std::string_view file_name);

  // Refuses a plan source that cannot safely become part of a file name: empty, ".",
  // "..", or holding "/", "\" or NUL. The message names the value.
  static Status check_plan_source(std::string_view source);

  // "{source}.{%Y%m%d}.toml", after check_plan_source.
  static Result<std::string> plan_file_name(std::string_view source, const Date& valid_from);

 private:
  // One chosen plan file per file-name source: its latest file dated on or before the date.
  Result<std::vector<Path>> find_plan_files_for_date(const Date& date) const;
  Result<std::map<std::string, Plan>> load_plans_for_date(const Date& date) const;

  // The remote configuration of the plan's source, if its file exists; none for a
  // source that cannot be a file name (no file is looked up for it).
  Result<std::optional<Remote>> read_remote(const Plan& plan) const;
  // The plan's tracker mappings; a generation error is worded for get_start_data when
  // `start_data` is set, for get_tracker_mappings otherwise.
  Result<std::vector<TrackerMapping>> tracker_mappings_of(const Plan& plan, bool start_data) const;
  // write_plan with the ledger lock already held.
  Status write_plan_locked(const Plan& plan) const;
  // Every file directly in the plans directory whose last extension is exactly "toml",
  // in name order: read, parsed and handed to `visit` with the text it held; the first
  // failure (of reading, parsing or `visit`) ends the walk.
  Status for_each_plan_file(const std::function<Status(const Path&, const std::string&, Plan&)>& visit) const;

  StorageHandle storage_;
};

}  // namespace lumo
