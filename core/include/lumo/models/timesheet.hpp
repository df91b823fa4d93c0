#pragma once
// Timesheets: one day of work compiled for one audience, signed with Ed25519 identities,
// stored as canonical JSON beside a metadata file.
//
// Three JSON texts are made from a timesheet (lumo/formats/json.hpp gives their rules):
// - the canonical text of its `SubmittableTimesheet` (everything but the metadata): the
//   stored timesheet file;
// - the compact text of its `UnsignedTimesheet` (everything but the metadata and the
//   signatures): what a signature covers;
// - the compact text of its `TimesheetMeta`: the metadata file.
// A timesheet read back from its file keeps each instant's written offset and fraction
// (lumo/formats/json.hpp), so its signed text is rebuilt byte for byte and its signatures
// still verify after any number of reads and writes.
//
// Every operation works on values: none changes its input.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/error.hpp"
#include "lumo/models/session.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

// The notice every new timesheet carries as its version.
inline constexpr std::string_view TIMESHEET_NOTICE =
    "Morvane-generated timesheet v1.0 please see https://morvane.example/timesheets for details";

enum class SubmissionStatus { Success, Failed, Partial };

// "success", "failed", "partial".
std::string_view submission_status_text(SubmissionStatus status);
// Exactly one of the three texts (case counts); nullopt otherwise.
std::optional<SubmissionStatus> submission_status_from_text(std::string_view text);

// The entries the audience puts into a timesheet, ordered by key.
using TimesheetActor = std::map<std::string, std::string>;
// Identity name -> key id ("ed25519:" + hex SHA-256 of the public key) -> signature (hex).
using TimesheetSignatures = std::map<std::string, std::map<std::string, std::string>>;

struct TimesheetMeta {
  std::string audience_id;
  std::optional<ZonedInstant> submitted_at;
  OptText log_hash;
  std::optional<SubmissionStatus> submission_status;
  OptText submission_error;

  // From a field dictionary (as handed over from Python): "audience_id" must hold a text
  // ("Missing 'audience_id' field"); "submitted_at" an RFC 3339 text (held in "UTC");
  // "log_hash" and "submission_error" texts; "submission_status" one of the three status
  // texts. Any other unusable entry leaves its field absent; other keys are ignored.
  static Result<TimesheetMeta> from_dict(Session::FieldDict fields);

  // The metadata file: "audience_id", then each of "submitted_at", "log_hash",
  // "submission_status", "submission_error" only when present (never null).
  Result<std::string> serialize() const;
  // Reads a metadata file: a JSON object with "audience_id" (required) and the optional
  // members (null or missing leaves them absent); refusals name "struct TimesheetMeta"
  // and "variant identifier", or list the status texts for an unknown one.
  static Result<TimesheetMeta> deserialize(std::string_view text);
};

// What a signature covers: the timesheet without its signatures and metadata.
struct UnsignedTimesheet {
  TimesheetActor actor;
  std::string version;
  Date date;
  ZonedInstant compiled;
  Zone timezone;
  std::vector<Session> timeline;

  // "actor" (only when not empty, entries in the stored text's order: canonical_key_less
  // of lumo/formats/json.hpp), "version", "date", "compiled", "timezone" and "timeline"
  // (each session's compact form), compact. These bytes are what every signature of the
  // timesheet signs.
  Result<std::string> compact_form() const;
};

// The timesheet without its metadata: what is stored and submitted.
struct SubmittableTimesheet {
  TimesheetActor actor;
  std::string version;
  Date date;
  ZonedInstant compiled;
  Zone timezone;
  std::vector<Session> timeline;
  TimesheetSignatures signatures;

  // The canonical text: "actor" and "signatures" only when not empty, the rest always,
  // members sorted at every level. The bytes of the stored timesheet file.
  Result<std::string> canonical_form() const;
};

struct Timesheet {
  TimesheetActor actor;
  std::string version;
  Date date;
  ZonedInstant compiled;
  Zone timezone;
  std::vector<Session> timeline;
  TimesheetSignatures signatures;
  TimesheetMeta meta;

  // A new timesheet (the record's `new`): the version is the notice; nothing is checked.
  static Timesheet create(TimesheetActor actor, Date date, ZonedInstant compiled, Zone timezone,
                          std::vector<Session> timeline, TimesheetSignatures signatures, TimesheetMeta meta);

  SubmittableTimesheet submittable_timesheet() const;
  UnsignedTimesheet unsigned_timesheet() const;

  // A copy signed by `id` with the 32-byte seed `signing_key`: the signatures of `id`
  // become exactly one entry, this key's id and signature; other identities keep theirs.
  // "Signing key must be exactly 32 bytes" for another length.
  Result<Timesheet> sign(std::string_view id, std::string_view signing_key) const;

  // A copy whose meta has this audience and submission time (none clears it); the log
  // hash and the submission result stay.
  Timesheet update_meta(std::string audience_id, std::optional<ZonedInstant> submitted_at) const;
  // A copy recording a submission attempt: status, error (none clears an earlier one)
  // and time; the audience and the log hash stay.
  Timesheet with_submission_result(SubmissionStatus status, OptText error, ZonedInstant submitted_at) const;

  // Reads a stored timesheet file: a JSON object (or an array of the seven values in
  // field order) with "version", "date", "compiled", "timezone" and "timeline" required
  // and "actor" and "signatures" empty when missing. The meta is the default one.
  static Result<Timesheet> deserialize(std::string_view text);

  // Checks the signature that `identity` made with `public_key` (32 bytes) over the
  // signed text. Refusals: "No signature by '{}'", "The signature by '{}' was made with
  // another key than {key id}", "The signature by '{}' is not a 64-byte signature in
  // hexadecimal", "The signature by '{}' does not match the timesheet".
  Status verify_signature(std::string_view identity, std::string_view public_key) const;
  // verify_signature for every entry of `public_keys` (identity name -> public key).
  Status verify_signatures(const std::map<std::string, std::string>& public_keys) const;
};

}  // namespace lumo
