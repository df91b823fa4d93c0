/*
 * Reads and writes timesheets and their submission metadata as JSON, and signs and checks
 * timesheets with Ed25519 keys. A stored timesheet is read either as an object or as a fixed-order
 * array. Each field goes through TimesheetFields and then becomes a Timesheet. Signing and
 * verifying both use the compact text of unsigned_timesheet(), which leaves out the signatures and
 * the meta, so one signature never depends on another. canonical_form writes the same members plus
 * the signatures. TimesheetMeta has its own text, written by serialize and read by deserialize,
 * and Timesheet::deserialize always leaves it empty. The Timesheet methods that change something
 * return a modified copy and leave the original unchanged.
 */
#include "lumo/models/timesheet.hpp"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "lumo/base/signing_key.hpp"
#include "lumo/formats/json.hpp"
#include "lumo/time/datetime_reader.hpp"
#include "base/hashes.hpp"

namespace lumo {

namespace {

// The type names put into error messages when the top-level JSON value has the wrong shape.
constexpr std::string_view TIMESHEET_EXPECTED = "struct Timesheet";
constexpr std::string_view META_EXPECTED = "struct TimesheetMeta";
// The fields of a timesheet in their order, as the array form of a stored file holds them.
constexpr std::string_view TIMESHEET_FIELDS[] = {"actor", "version", "date", "compiled",
                                                 "timezone", "timeline", "signatures"};

// Members come out in std::map order, which sorts by key, whatever order the entries were inserted
// in.
JsonValue text_map(const std::map<std::string, std::string>& entries) {
  JsonValue::Object members;
  for (const auto& [key, value] : entries) members.emplace_back(key, value);
  return JsonValue(std::move(members));
}

// Each session is written as its own serialize() gives it, and the timeline order is kept.
JsonValue sessions_json(const std::vector<Session>& timeline) {
  JsonValue::Array items;
  items.reserve(timeline.size());
  for (const Session& session : timeline) items.push_back(session.serialize());
  return JsonValue(std::move(items));
}

// A non-object fails, and so does any value that is not text. If items() yields a key twice, the
// later value wins through insert_or_assign.
Result<std::map<std::string, std::string>> read_text_map(const JsonDocument& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : value.items()) out.insert_or_assign(key, LUMO_TRY(json_text(item)));
  return out;
}

// Two levels, identity to (key id to hex signature), the same shape that sign() writes.
Result<TimesheetSignatures> read_signatures(const JsonDocument& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, "a map"));
  TimesheetSignatures out;
  for (const auto& [key, item] : value.items()) out.insert_or_assign(key, LUMO_TRY(read_text_map(item)));
  return out;
}

// Only the "%Y-%m-%d" form is accepted. Any other string fails in the reader.
Result<Date> read_date(const JsonDocument& value) {
  if (!value.is_string()) return fail(json_invalid_type(value, "a formatted date string"));
  return datetime_reader::parse_date(value.get_ref<const std::string&>(), "%Y-%m-%d");
}

// The string is a zone name. A name that Zone::load cannot resolve fails with its error.
Result<Zone> read_zone(const JsonDocument& value) {
  if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
  return Zone::load(value.get_ref<const std::string&>());
}

Result<std::vector<Session>> read_timeline(const JsonDocument& value) {
  if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
  std::vector<Session> out;
  out.reserve(value.size());
  for (const JsonDocument& item : value) out.push_back(LUMO_TRY(Session::deserialize(item)));
  return out;
}

// The fields of a stored timesheet as they are read; missing ones stay empty.
struct TimesheetFields {
  std::optional<TimesheetActor> actor;
  std::optional<std::string> version;
  std::optional<Date> date;
  std::optional<ZonedInstant> compiled;
  std::optional<Zone> timezone;
  std::optional<std::vector<Session>> timeline;
  std::optional<TimesheetSignatures> signatures;

  // Unknown names return success and are ignored, so the object form accepts extra keys. A known
  // field that fails to read aborts the whole read.
  Status read(std::string_view name, const JsonDocument& value) {
    if (name == "actor") {
      actor = LUMO_TRY(read_text_map(value));
    } else if (name == "version") {
      version = LUMO_TRY(json_text(value));
    } else if (name == "date") {
      date = LUMO_TRY(read_date(value));
    } else if (name == "compiled") {
      compiled = LUMO_TRY(deserialize_datetime(value));
    } else if (name == "timezone") {
      timezone = LUMO_TRY(read_zone(value));
    } else if (name == "timeline") {
      timeline = LUMO_TRY(read_timeline(value));
    } else if (name == "signatures") {
      signatures = LUMO_TRY(read_signatures(value));
    }
    return {};
  }
};

// The actor entries in the order the stored text gives them, so that a verifier can
// rebuild the signed text from a stored file by keeping its order, and the signed text
// does not depend on the order in which the audience handed them over. (The map's own
// order differs: "a" < "a!" there, but the written "a!" stands first.)
JsonValue actor_json(const TimesheetActor& actor) {
  JsonValue::Object members;
  for (const auto& [key, value] : actor) members.emplace_back(key, value);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return canonical_key_less(a.first, b.first); });
  return JsonValue(std::move(members));
}

// The members a signature covers, in the order of the signed text: "actor" (only when
// not empty), "version", "date", "compiled", "timezone" and "timeline". The stored text
// adds the signatures and sorts it all.
JsonValue::Object signed_members(const TimesheetActor& actor, const std::string& version, const Date& date,
                                 const ZonedInstant& compiled, const Zone& timezone,
                                 const std::vector<Session>& timeline) {
  JsonValue::Object members;
  if (!actor.empty()) members.emplace_back("actor", actor_json(actor));
  members.emplace_back("version", version);
  members.emplace_back("date", format_date(date));
  members.emplace_back("compiled", serialize_datetime(compiled));
  members.emplace_back("timezone", timezone.name());
  members.emplace_back("timeline", sessions_json(timeline));
  return members;
}

}  // namespace

// The fallback covers values outside the three named enumerators.
std::string_view submission_status_text(SubmissionStatus status) {
  switch (status) {
    case SubmissionStatus::Success: return "success";
    case SubmissionStatus::Failed: return "failed";
    case SubmissionStatus::Partial: return "partial";
  }
  return "failed";
}

// The match is exact and case-sensitive. Any other text, including an empty one, gives nullopt.
std::optional<SubmissionStatus> submission_status_from_text(std::string_view text) {
  if (text == "success") return SubmissionStatus::Success;
  if (text == "failed") return SubmissionStatus::Failed;
  if (text == "partial") return SubmissionStatus::Partial;
  return std::nullopt;
}

// ---- TimesheetMeta ---------------------------------------------------------------------

Result<TimesheetMeta> TimesheetMeta::from_dict(Session::FieldDict fields) {
  // The lambda moves the string out of fields, so each key must be asked for only once. A value
  // that is not a string counts the same as a missing one.
  auto text = [&](const char* key) -> OptText {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&it->second)) return std::move(*s);
    return std::nullopt;
  };
  OptText audience_id = text("audience_id");
  if (!audience_id) return fail("Missing 'audience_id' field");
  TimesheetMeta meta;
  meta.audience_id = std::move(*audience_id);
  if (const OptText submitted = text("submitted_at")) {
    // A time that does not read leaves the field absent; it is held in UTC.
    if (auto instant = parse_rfc3339(*submitted)) meta.submitted_at = instant->with_written_offset(std::nullopt);
  }
  meta.log_hash = text("log_hash");
  // An unknown status text leaves the field absent here, whereas deserialize rejects it.
  if (const OptText status = text("submission_status")) meta.submission_status = submission_status_from_text(*status);
  meta.submission_error = text("submission_error");
  return meta;
}

// audience_id is always written. The other fields are written only when set, so a round trip
// through deserialize keeps absent fields absent.
Result<std::string> TimesheetMeta::serialize() const {
  JsonValue::Object members;
  members.emplace_back("audience_id", audience_id);
  if (submitted_at) members.emplace_back("submitted_at", serialize_datetime(*submitted_at));
  if (log_hash) members.emplace_back("log_hash", *log_hash);
  if (submission_status) members.emplace_back("submission_status", submission_status_text(*submission_status));
  if (submission_error) members.emplace_back("submission_error", *submission_error);
  return write_json(JsonValue(std::move(members)), JsonForm::Compact);
}

Result<TimesheetMeta> TimesheetMeta::deserialize(std::string_view text) {
  const JsonDocument doc = LUMO_TRY(parse_json(text));
  if (!doc.is_object()) return fail(json_invalid_type(doc, META_EXPECTED));
  std::optional<std::string> audience_id;
  TimesheetMeta meta;
  // Key order does not matter, because audience_id is checked only after the loop. Unknown keys
  // are skipped.
  for (const auto& [key, value] : doc.items()) {
    if (key == "audience_id") {
      audience_id = LUMO_TRY(json_text(value));
    } else if (key == "submitted_at") {
      meta.submitted_at = LUMO_TRY(deserialize_optional_datetime(value));
    } else if (key == "log_hash") {
      meta.log_hash = LUMO_TRY(json_optional_text(value));
    } else if (key == "submission_status") {
      // A null clears the status, a string must name one of the three variants, and any other type
      // fails.
      if (value.is_null()) {
        meta.submission_status.reset();
      } else if (!value.is_string()) {
        return fail(json_invalid_type(value, "variant identifier"));
      } else {
        const std::string& name = value.get_ref<const std::string&>();
        meta.submission_status = submission_status_from_text(name);
        if (!meta.submission_status) {
          return fail(fmt::format("unknown variant `{}`, expected one of `success`, `failed`, `partial`", name));
        }
      }
    } else if (key == "submission_error") {
      meta.submission_error = LUMO_TRY(json_optional_text(value));
    }
  }
  if (!audience_id) return fail(json_missing_field("audience_id"));
  meta.audience_id = std::move(*audience_id);
  return meta;
}

// ---- texts -------------------------------------------------------------------------------

Result<std::string> UnsignedTimesheet::compact_form() const {
  // This text is the exact message that sign() signs and verify_signature() checks. Changing the
  // members, their order or the form breaks every stored signature.
  return write_json(JsonValue(signed_members(actor, version, date, compiled, timezone, timeline)), JsonForm::Compact);
}

Result<std::string> SubmittableTimesheet::canonical_form() const {
  JsonValue::Object members = signed_members(actor, version, date, compiled, timezone, timeline);
  // Signatures are written only when there are some, and identities come out in map order.
  if (!signatures.empty()) {
    JsonValue::Object by_identity;
    for (const auto& [identity, entries] : signatures) by_identity.emplace_back(identity, text_map(entries));
    members.emplace_back("signatures", JsonValue(std::move(by_identity)));
  }
  return write_json(JsonValue(std::move(members)), JsonForm::Canonical);
}

// ---- Timesheet -------------------------------------------------------------------------

Timesheet Timesheet::create(TimesheetActor actor, Date date, ZonedInstant compiled, Zone timezone,
                            std::vector<Session> timeline, TimesheetSignatures signatures, TimesheetMeta meta) {
  // A new timesheet always takes TIMESHEET_NOTICE as its version. deserialize instead keeps
  // whatever version was stored.
  return Timesheet{std::move(actor),    std::string(TIMESHEET_NOTICE), date,
                   std::move(compiled), std::move(timezone),           std::move(timeline),
                   std::move(signatures), std::move(meta)};
}

SubmittableTimesheet Timesheet::submittable_timesheet() const {
  return SubmittableTimesheet{actor, version, date, compiled, timezone, timeline, signatures};
}

UnsignedTimesheet Timesheet::unsigned_timesheet() const {
  return UnsignedTimesheet{actor, version, date, compiled, timezone, timeline};
}

Result<Timesheet> Timesheet::sign(std::string_view id, std::string_view signing_key) const {
  // "Signing key must be exactly 32 bytes" for any other length.
  const SigningKey key = LUMO_TRY(SigningKey::from_seed(signing_key));
  // The message leaves out the signatures, so signatures that are already present do not change
  // what is signed.
  const std::string message = LUMO_TRY(unsigned_timesheet().compact_form());
  Timesheet signed_copy = *this;
  // Any earlier entry for this id is replaced as a whole, so that id keeps only this key's
  // signature.
  signed_copy.signatures.insert_or_assign(std::string(id),
                                          std::map<std::string, std::string>{{key.key_id(), to_hex(key.sign(message))}});
  return signed_copy;
}

Timesheet Timesheet::update_meta(std::string audience_id, std::optional<ZonedInstant> submitted_at) const {
  // Only audience_id and submitted_at change. The status, error and log hash carry over.
  Timesheet copy = *this;
  copy.meta.audience_id = std::move(audience_id);
  copy.meta.submitted_at = std::move(submitted_at);
  return copy;
}

Timesheet Timesheet::with_submission_result(SubmissionStatus status, OptText error, ZonedInstant submitted_at) const {
  // The submission fields are all overwritten together, and a missing error clears any earlier
  // one.
  Timesheet copy = *this;
  copy.meta.submission_status = status;
  copy.meta.submission_error = std::move(error);
  copy.meta.submitted_at = std::move(submitted_at);
  return copy;
}

Result<Timesheet> Timesheet::deserialize(std::string_view text) {
  const JsonDocument doc = LUMO_TRY(parse_json(text));
  TimesheetFields fields;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) LUMO_CHECK(fields.read(key, value));
  } else if (doc.is_array()) {
    // The array must hold exactly seven entries, each read as the field named at its position. In
    // this form, unlike the object form, actor and signatures must also be present and valid.
    const std::size_t expected = std::size(TIMESHEET_FIELDS);
    if (doc.size() != expected) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", doc.size(), TIMESHEET_EXPECTED,
                              expected));
    }
    for (std::size_t i = 0; i < expected; ++i) LUMO_CHECK(fields.read(TIMESHEET_FIELDS[i], doc[i]));
  } else {
    return fail(json_invalid_type(doc, TIMESHEET_EXPECTED));
  }
  // actor and signatures may be missing and default to empty. Each of the other five must be
  // present.
  if (!fields.version) return fail(json_missing_field("version"));
  if (!fields.date) return fail(json_missing_field("date"));
  if (!fields.compiled) return fail(json_missing_field("compiled"));
  if (!fields.timezone) return fail(json_missing_field("timezone"));
  if (!fields.timeline) return fail(json_missing_field("timeline"));
  return Timesheet{fields.actor.value_or(TimesheetActor{}),
                   std::move(*fields.version),
                   *fields.date,
                   std::move(*fields.compiled),
                   std::move(*fields.timezone),
                   std::move(*fields.timeline),
                   fields.signatures.value_or(TimesheetSignatures{}),
                   TimesheetMeta{}};
}

Status Timesheet::verify_signature(std::string_view identity, std::string_view public_key) const {
  // The checks run in order (key length, identity, key id, hex form, signature), and the first
  // failure decides the message.
  if (public_key.size() != ED25519_PUBLIC_KEY_BYTES) return fail("A public key must be exactly 32 bytes");
  const auto entry = signatures.find(std::string(identity));
  if (entry == signatures.end()) return fail(fmt::format("No signature by '{}'", identity));
  // Only the signature stored under this key's id is tried. Signatures under other key ids for the
  // same identity are not.
  const std::string key_id = key_id_of(public_key);
  const auto found = entry->second.find(key_id);
  if (found == entry->second.end()) {
    return fail(fmt::format("The signature by '{}' was made with another key than {}", identity, key_id));
  }
  const std::string& hex = found->second;
  std::string signature(ED25519_SIGNATURE_BYTES, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The decode must fill exactly 64 bytes and use up the whole hex text. No separator characters
  // are allowed, so "ab cd" fails.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(signature.data()), signature.size(), hex.data(), hex.size(),
                     nullptr, &length, &end) != 0 ||
      length != ED25519_SIGNATURE_BYTES || end != hex.data() + hex.size()) {
    return fail(fmt::format("The signature by '{}' is not a 64-byte signature in hexadecimal", identity));
  }
  // The message is rebuilt from the current fields, so any change to a signed field after signing
  // makes this check fail.
  const std::string message = LUMO_TRY(unsigned_timesheet().compact_form());
  if (!verify_ed25519(public_key, message, signature)) {
    return fail(fmt::format("The signature by '{}' does not match the timesheet", identity));
  }
  return {};
}

Status Timesheet::verify_signatures(const std::map<std::string, std::string>& public_keys) const {
  // Only the identities named in public_keys are checked, and the first failure is returned. An
  // empty map succeeds, and signatures by identities not named are never looked at.
  for (const auto& [identity, public_key] : public_keys) LUMO_CHECK(verify_signature(identity, public_key));
  return {};
}

}  // namespace lumo
