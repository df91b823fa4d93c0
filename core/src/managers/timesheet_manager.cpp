/*
 * Stores, reads and lists timesheets as JSON files under the storage's timesheet directory, one
 * directory per audience, each file with an optional ".meta" sidecar holding its metadata. It also
 * drives a timesheet's life cycle through plugins: compiling one from a log, submitting it to an
 * audience and signing it with identities. The workspace is held weakly, so each
 * workspace-dependent call first checks that it still exists. Writes and deletes hold the storage
 * lock, and submit holds the plugin manager's lock across the plugin call and the write of its
 * outcome. A timesheet is stale when the log hash it records differs from a fresh hash of the
 * stored log.
 */
#include "lumo/managers/timesheet_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "lumo/managers/identity_manager.hpp"
#include "lumo/managers/log_manager.hpp"
#include "lumo/managers/plugin_manager.hpp"
#include "lumo/time/datetime_reader.hpp"
#include "lumo/workspace/workspace.hpp"
#include "base/names.hpp"
#include "base/unicode.hpp"

namespace lumo {

namespace {

// One diagnostic line on standard error, written whole so lines of two threads never mix.
void diagnostic_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed at once, so a warning shows up before any later output or failure.
  std::fflush(stderr);
}

// list_timesheets reads the stem back with "%Y-%m-%d", so format_date must produce that form for a
// stored file to be found again.
std::string timesheet_file_name(const Date& date) { return format_date(date) + ".json"; }

// The metadata file beside a timesheet file: the same name with ".meta" added.
Path meta_file(const Path& timesheet_file) {
  Path path = timesheet_file;
  // Appended to the whole name rather than replacing the extension: "x.json" becomes
  // "x.json.meta".
  path += ".meta";
  return path;
}

}  // namespace

// The id becomes a directory name, so it must be exactly one path component; control characters
// are made visible in the message.
Status TimesheetManager::check_audience_id(std::string_view audience_id) {
  if (is_path_component(audience_id)) return {};
  return fail(fmt::format(
      "Invalid audience id \"{}\": an audience id must not be empty, \".\" or \"..\" and must not contain "
      "\"/\", \"\\\" or NUL",
      visible_controls(audience_id)));
}

Result<std::shared_ptr<const Workspace>> TimesheetManager::workspace() const {
  // Fails once the workspace is gone; the shared pointer returned keeps it alive for the rest of
  // the caller's work.
  auto strong = workspace_.lock();
  if (!strong) return fail("Workspace no longer available");
  return strong;
}

Result<Path> TimesheetManager::audience_dir(std::string_view audience_id) const {
  // Checked first, so no id can name a directory outside the timesheet directory.
  LUMO_CHECK(check_audience_id(audience_id));
  return storage_->timesheet_dir() / std::string(audience_id);
}

// ---- storage ---------------------------------------------------------------------------

Status TimesheetManager::write_timesheet(const Timesheet& timesheet) const {
  const std::string& audience_id = timesheet.meta.audience_id;
  const Path dir = LUMO_TRY(audience_dir(audience_id));
  // Taken after the id is checked and held until return, covering the directory, timesheet and
  // metadata writes.
  auto held = LUMO_TRY(storage_->lock());
  LUMO_CHECK(with_context(storage_->create_dir_all(dir), "Failed to create audience timesheet directory"));
  const Path path = dir / timesheet_file_name(timesheet.date);
  // The file holds the canonical form of the submittable timesheet; the metadata goes only to the
  // sidecar.
  const std::string canonical =
      LUMO_TRY(with_context(timesheet.submittable_timesheet().canonical_form(), "Failed to create canonical form"));
  LUMO_CHECK(with_context(storage_->write_bytes(path, canonical),
                          fmt::format("Failed to write timesheet for {} on {}", audience_id, format_date(timesheet.date))));
  const std::string meta =
      LUMO_TRY(with_context(timesheet.meta.serialize(), "Failed to serialize timesheet metadata"));
  // Written after the timesheet, so if this step fails the new timesheet stays on disk beside any
  // earlier sidecar.
  LUMO_CHECK(with_context(storage_->write_bytes(meta_file(path), meta), "Failed to write timesheet metadata"));
  return {};
}

Result<std::optional<Timesheet>> TimesheetManager::get_timesheet(std::string_view audience_id,
                                                                 const Date& date) const {
  const Path path = LUMO_TRY(audience_dir(audience_id)) / timesheet_file_name(date);
  // A missing file is not an error: the caller gets an empty result. No storage lock is taken for
  // reading.
  if (!storage_->exists(path)) return std::optional<Timesheet>();
  const std::string day = format_date(date);
  const std::string text = LUMO_TRY(
      with_context(storage_->read_string(path), fmt::format("Failed to read timesheet for {} on {}", audience_id, day)));
  Timesheet timesheet = LUMO_TRY(
      with_context(Timesheet::deserialize(text), fmt::format("Failed to parse timesheet for {} on {}", audience_id, day)));
  if (const Path meta_path = meta_file(path); storage_->exists(meta_path)) {
    const std::string meta_text =
        LUMO_TRY(with_context(storage_->read_string(meta_path), "Failed to read timesheet metadata"));
    // The stored audience id is kept, whatever directory the file lies in.
    timesheet.meta =
        LUMO_TRY(with_context(TimesheetMeta::deserialize(meta_text), "Failed to parse timesheet metadata"));
  } else {
    // Without a sidecar, only the audience id is filled in, from the argument; every other
    // metadata field keeps its default.
    timesheet.meta.audience_id = std::string(audience_id);
  }
  return std::optional<Timesheet>(std::move(timesheet));
}

Status TimesheetManager::delete_timesheet(std::string_view audience_id, const Date& date) const {
  const Path path = LUMO_TRY(audience_dir(audience_id)) / timesheet_file_name(date);
  auto held = LUMO_TRY(storage_->lock());
  const std::string day = format_date(date);
  // Unlike get_timesheet, a missing file is an error here, checked under the lock.
  if (!storage_->exists(path)) {
    return fail(fmt::format("Timesheet for audience '{}' on {} does not exist", audience_id, day));
  }
  LUMO_CHECK(with_context(storage_->delete_file(path),
                          fmt::format("Failed to delete timesheet for audience '{}' on {}", audience_id, day)));
  // The sidecar is removed after the timesheet; a missing sidecar is not an error.
  if (const Path meta_path = meta_file(path); storage_->exists(meta_path)) {
    LUMO_CHECK(with_context(storage_->delete_file(meta_path), "Failed to delete timesheet metadata"));
  }
  return {};
}

Result<std::vector<Timesheet>> TimesheetManager::list_timesheets(std::optional<Date> date) const {
  const auto entries =
      LUMO_TRY(with_context(storage_->list_files(storage_->timesheet_dir(), "*"), "Failed to list audience directories"));
  // A given date narrows each directory's listing to that one day's file.
  const std::string pattern = date ? timesheet_file_name(*date) : std::string("*.json");
  std::vector<Timesheet> out;
  for (const Path& entry : entries) {
    const std::string audience_id = entry.filename().native();
    // An entry that cannot be an audience directory (a name that is not UTF-8, or one a
    // storage made up such as "..") is passed over: it is never read as one.
    if (!is_valid_utf8(audience_id) || !check_audience_id(audience_id)) {
      diagnostic_line(fmt::format("[WARN] Skipping directory with invalid name: {}", utf8_lossy(entry.native())));
      continue;
    }
    const auto files = LUMO_TRY(with_context(storage_->list_files(entry, pattern), "Failed to list timesheet files"));
    for (const Path& file : files) {
      const std::string stem = file.stem().native();
      // One unusable file name ends the whole listing, unlike a bad directory name or date, which
      // is only skipped.
      if (stem.empty() || !is_valid_utf8(stem)) return fail("Invalid filename");
      // A stem ending in ".meta" is taken as metadata and passed over, not parsed as a date.
      if (stem.ends_with(".meta")) continue;
      const auto day = datetime_reader::parse_date(stem, "%Y-%m-%d");
      if (!day) {
        diagnostic_line(fmt::format("[WARN] Skipping file with invalid date format '{}': {}", stem, day.error().message()));
        continue;
      }
      // A read or parse failure ends the whole listing after it is logged.
      auto timesheet = get_timesheet(audience_id, *day);
      if (!timesheet) {
        diagnostic_line(
            fmt::format("[ERROR] Failed to load timesheet {}/{}: {}", audience_id, stem, timesheet.error().message()));
        return fail(std::move(timesheet).error());
      }
      // The file was listed but was gone by the time it was read.
      if (!*timesheet) {
        diagnostic_line(fmt::format("[WARN] Timesheet file exists but couldn't be loaded: {}/{}", audience_id, stem));
        continue;
      }
      out.push_back(std::move(**timesheet));
    }
  }
  // Stable, so timesheets of the same day keep their listing order across audiences.
  std::stable_sort(out.begin(), out.end(), [](const Timesheet& a, const Timesheet& b) { return a.date < b.date; });
  return out;
}

// ---- life cycle ------------------------------------------------------------------------

Result<Timesheet> TimesheetManager::compile(const Log& log, const PluginObject& plugin) const {
  const auto ws = LUMO_TRY(workspace());
  // The hash describes the stored file as it is now, whatever the given log holds.
  const std::string raw = LUMO_TRY(ws->logs()->read_log_raw(log.date));
  const std::string hash = Log::calculate_hash(raw);
  PluginHost* host = ws->plugin_host().get();
  if (!host) return fail(std::string(PLUGINS_UNAVAILABLE));
  auto compiled = host->compile_time_sheet(plugin, log);
  if (!compiled) {
    // An aborting error passes its text on unchanged; any other gets the compile prefix.
    if (compiled.error().abort) return fail(compiled.error().text);
    return fail(fmt::format("Failed to compile timesheet: {}", compiled.error().text));
  }
  Timesheet timesheet = std::move(*compiled);
  // Overwrites any hash the plugin set.
  timesheet.meta.log_hash = hash;
  return timesheet;
}

Status TimesheetManager::submit(const Timesheet& timesheet) const {
  const auto ws = LUMO_TRY(workspace());
  const std::string& audience_id = timesheet.meta.audience_id;
  // Refused before the audience sees anything: its outcome could not be recorded.
  LUMO_CHECK(check_audience_id(audience_id));

  // Held until the outcome is written, so no other submission's plugin call or write
  // comes in between. The ledger lock is taken only by that write.
  const PluginManagerMutex::Guard plugins = LUMO_TRY(ws->plugins()->lock());
  // Taken in UTC under the lock, so it is stored as the attempt time for both outcomes.
  const ZonedInstant attempted = ws->now().in_zone(Zone::utc());
  // Builds every configured remote's instance and picks the one whose "id" attribute matches.
  const std::optional<PluginObjectHandle> audience = LUMO_TRY(plugins->get_audience_by_id(audience_id));
  if (!audience) return fail(fmt::format("No audience found for {}", audience_id));
  PluginHost* host = plugins->host().get();
  if (!host) return fail(std::string(PLUGINS_UNAVAILABLE));

  auto submitted = host->submit_timesheet(**audience, timesheet);
  if (!submitted) {
    // An aborting error records nothing and leaves any stored timesheet as it is.
    if (submitted.error().abort) return fail(submitted.error().text);
    const std::string text = submitted.error().text;
    // The failure is stored with its text and time before it is returned; if storing fails, that
    // error is returned instead.
    LUMO_CHECK(write_timesheet(timesheet.with_submission_result(SubmissionStatus::Failed, text, attempted)));
    return fail(fmt::format("Failed to submit timesheet: {}", text));
  }
  // The result of storing the success is the result of the submission.
  return write_timesheet(timesheet.with_submission_result(SubmissionStatus::Success, std::nullopt, attempted));
}

Result<std::vector<Timesheet>> TimesheetManager::find_stale_timesheets(std::optional<Date> date) const {
  const auto ws = LUMO_TRY(workspace());
  std::vector<Timesheet> listed = LUMO_TRY(list_timesheets(date));
  std::vector<Timesheet> stale;
  // The hash of each day's log as it is now, read once however many audiences have a
  // timesheet of that day; none when the log cannot be read, which makes nothing stale.
  std::map<Date, std::optional<std::string>> hashes;
  for (Timesheet& timesheet : listed) {
    // A timesheet without a recorded hash is never stale.
    if (!timesheet.meta.log_hash) continue;
    // Only the first timesheet of a day reads the log; for example, three audiences on one day
    // cost one read.
    auto [day, fresh] = hashes.try_emplace(timesheet.date);
    if (fresh) {
      // If the read fails, the entry stays empty, and every timesheet of that day counts as not
      // stale.
      if (const auto raw = ws->logs()->read_log_raw(timesheet.date)) day->second = Log::calculate_hash(*raw);
    }
    if (day->second && *day->second != *timesheet.meta.log_hash) stale.push_back(std::move(timesheet));
  }
  return stale;
}

Result<std::vector<Timesheet>> TimesheetManager::find_failed_submissions(std::optional<Date> date) const {
  std::vector<Timesheet> listed = LUMO_TRY(list_timesheets(date));
  std::vector<Timesheet> failed;
  for (Timesheet& timesheet : listed) {
    // Only the Failed status counts; timesheets never submitted are left out.
    if (timesheet.meta.submission_status == SubmissionStatus::Failed) failed.push_back(std::move(timesheet));
  }
  return failed;
}

Result<Timesheet> TimesheetManager::sign_timesheet(const Timesheet& timesheet,
                                                   const std::vector<std::string>& signing_ids) const {
  const auto ws = LUMO_TRY(workspace());
  Timesheet working = timesheet;
  bool signed_any = false;
  // Signatures build up on the working copy, one per identity found, in the order given.
  for (const std::string& id : signing_ids) {
    // A lookup error stops the signing; an identity that simply does not exist is only warned
    // about.
    const auto identity = LUMO_TRY(
        with_context(ws->identities()->get_identity(id), fmt::format("Failed to get identity '{}'", id)));
    if (!identity) {
      diagnostic_line(fmt::format("Warning: No identity key found for '{}'", id));
      continue;
    }
    working = LUMO_TRY(with_context(working.sign(id, identity->seed()), fmt::format("Failed to sign with identity '{}'", id)));
    signed_any = true;
  }
  // An empty id list returns an unchanged copy. A non-empty list with no identity found fails, for
  // example naming "any of the 2 signing IDs".
  if (!signed_any && !signing_ids.empty()) {
    return fail(fmt::format("No valid signing keys found for any of the {} signing IDs", signing_ids.size()));
  }
  return working;
}

Result<std::vector<PluginObjectHandle>> TimesheetManager::audiences() const {
  const auto ws = LUMO_TRY(workspace());
  // The plugin lock is held while every remote's instance is built.
  const PluginManagerMutex::Guard plugins = LUMO_TRY(ws->plugins()->lock());
  return plugins->audiences();
}

Result<std::optional<PluginObjectHandle>> TimesheetManager::get_audience(std::string_view audience_id) const {
  const auto ws = LUMO_TRY(workspace());
  const PluginManagerMutex::Guard plugins = LUMO_TRY(ws->plugins()->lock());
  return plugins->get_audience_by_id(audience_id);
}

}  // namespace lumo
