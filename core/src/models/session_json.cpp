// The JSON forms of a session, as a timesheet carries its timeline.

#include <fmt/format.h>

#include "lumo/formats/json.hpp"
#include "lumo/models/session.hpp"

namespace lumo {

namespace {

constexpr std::string_view SESSION_EXPECTED = "struct Session";
constexpr std::string_view TRACKERS_EXPECTED = "a string or array of strings";

// A single string becomes a one-element list. Unlike the TOML reader, which skips non-strings, an
// array here fails at its first element that is not a string.
Result<std::vector<std::string>> deserialize_trackers(const JsonDocument& value) {
  if (value.is_string()) return std::vector<std::string>{value.get_ref<const std::string&>()};
  if (!value.is_array()) return fail(json_invalid_type(value, TRACKERS_EXPECTED));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const JsonDocument& item : value) {
    if (!item.is_string()) return fail(json_invalid_type(item, "a string"));
    out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

Result<std::optional<int32_t>> deserialize_score(const JsonDocument& value) {
  // Null means no score; any type other than an integer fails as an invalid i32.
  if (value.is_null()) return std::optional<int32_t>();
  if (value.is_number_integer()) {
    // Signed and unsigned integers alike; the range is that of a 32-bit integer.
    const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                                                 : value.get<int64_t>() >= INT32_MIN && value.get<int64_t>() <= INT32_MAX;
    if (!fits) return fail(fmt::format("invalid value: {}, expected i32", json_unexpected(value)));
    return std::optional<int32_t>(static_cast<int32_t>(value.get<int64_t>()));
  }
  return fail(json_invalid_type(value, "i32"));
}

}  // namespace

// id, reflection_score and reflection are left out when absent, while the other text fields and
// end are written as null. This keeps end present, which deserialize requires.
JsonValue Session::serialize() const {
  JsonValue::Object members;
  if (id) members.emplace_back("id", *id);
  members.emplace_back("title", JsonValue::text_or_null(title));
  members.emplace_back("role", JsonValue::text_or_null(role));
  members.emplace_back("impact", JsonValue::text_or_null(impact));
  members.emplace_back("mode", JsonValue::text_or_null(mode));
  members.emplace_back("subject", JsonValue::text_or_null(subject));
  JsonValue::Array tracker_items(trackers.begin(), trackers.end());
  members.emplace_back("trackers", std::move(tracker_items));
  members.emplace_back("start", serialize_datetime(start));
  members.emplace_back("end", end ? JsonValue(serialize_datetime(*end)) : JsonValue());
  members.emplace_back("note", JsonValue::text_or_null(note));
  if (reflection_score) members.emplace_back("reflection_score", static_cast<int64_t>(*reflection_score));
  if (reflection) members.emplace_back("reflection", *reflection);
  return JsonValue(std::move(members));
}

// start and the end member are required, though end may be null. Text fields, trackers and the
// score are optional.
Result<Session> Session::deserialize(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return fail(json_invalid_type(value, SESSION_EXPECTED));

  OptText id, title, role, impact, mode, subject, note, reflection;
  std::vector<std::string> trackers;
  std::optional<ZonedInstant> start;
  // The outer optional records whether the member was present at all, so a missing end fails while
  // a null end means the session has no end.
  std::optional<std::optional<ZonedInstant>> end;  // outer: the member was given
  std::optional<int32_t> score;

  const std::pair<std::string_view, OptText*> texts[] = {
      {"id", &id},         {"title", &title},     {"role", &role}, {"impact", &impact},
      {"mode", &mode},     {"subject", &subject}, {"note", &note}, {"reflection", &reflection},
  };
  // Members in document order: the first bad one decides the error. A member given twice
  // never gets here (the parser refuses it).
  for (const auto& [key, member] : value.items()) {
    bool matched = false;
    for (const auto& [name, field] : texts) {
      if (key == name) {
        *field = LUMO_TRY(json_optional_text(member));
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (key == "trackers") {
      trackers = LUMO_TRY(deserialize_trackers(member));
    } else if (key == "start") {
      start = LUMO_TRY(deserialize_datetime(member));
    } else if (key == "end") {
      end = LUMO_TRY(deserialize_optional_datetime(member));
    } else if (key == "reflection_score") {
      score = LUMO_TRY(deserialize_score(member));
    }
    // Other members are skipped.
  }
  // These checks run after the loop, so a bad member is reported before a missing start or end.
  if (!start) return fail(json_missing_field("start"));
  if (!end) return fail(json_missing_field("end"));
  return Session{std::move(id),   std::move(title), std::move(role),     std::move(impact),
                 std::move(mode), std::move(subject), std::move(trackers), std::move(*start),
                 std::move(*end), std::move(note),  score,               std::move(reflection)};
}

}  // namespace lumo
