#pragma once
// The plan manager: which plans apply on a date, and the vocabulary, trackers and hints
// they offer, for every plan source at once.
//
// Plan files live directly in the ledger's plans directory, named after the plan source
// and the first day they apply: local.20250307.toml. For each file-name source the
// latest file dated on or before the query date is read; the plan it holds counts only
// when the date lies within its own valid_from..valid_until, and it is keyed by the
// source written inside it. Nothing is cached: every call lists and reads afresh.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/error.hpp"
#include "lumo/plan.hpp"
#include "lumo/storage.hpp"
#include "lumo/time.hpp"

namespace lumo {

// The source of the local plan, the one a user edits by hand.
inline constexpr std::string_view LOCAL_PLAN_SOURCE = "local";

// A plan file's name taken apart: "client.acme.20250101.toml" is source "client.acme",
// date 2025-01-01.
struct PlanFileName {
  std::string source;
  Date date;
  friend bool operator==(const PlanFileName&, const PlanFileName&) = default;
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

  StorageHandle storage_;
};

}  // namespace lumo
