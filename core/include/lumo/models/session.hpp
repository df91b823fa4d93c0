#pragma once
// One stretch of work: its intent, trackers, start and end, note and reflection.
//
// A Session is an immutable value; changing it means building a copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <toml++/toml.h>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

using OptText = std::optional<std::string>;
class JsonValue;  // lumo/formats/json.hpp

struct Session {
  // One value of a field dictionary: a text, a list of texts or a 32-bit integer.
  using ValueType = std::variant<std::string, std::vector<std::string>, int32_t>;
  using FieldDict = std::map<std::string, ValueType>;

  OptText id;
  OptText title;
  OptText role;
  OptText impact;
  OptText mode;
  OptText subject;
  std::vector<std::string> trackers;
  ZonedInstant start;
  std::optional<ZonedInstant> end;
  OptText note;
  std::optional<int32_t> reflection_score;
  OptText reflection;

  // A new session (the record's `new`): its id is computed from start and intent.
  static Session create(OptText title, OptText role, OptText impact, OptText mode, OptText subject,
                        std::vector<std::string> trackers, ZonedInstant start,
                        std::optional<ZonedInstant> end, OptText note);

  // SHA-256 (hex) of the start's Unix seconds and the five intent texts, joined by line
  // feeds; an absent text counts as empty.
  static std::string compute_id(const ZonedInstant& start, const OptText& title, const OptText& role,
                                const OptText& impact, const OptText& mode, const OptText& subject);

  // The stored id, or the computed one when none is stored.
  std::string effective_id() const;

  bool is_active() const { return !end.has_value(); }

  // One [[session]] table of a daily log file. A table given away has its texts moved
  // out instead of copied.
  static Result<Session> from_toml_table(const toml::table& table, const Date& date, const Zone& zone);
  static Result<Session> from_toml_table(toml::table&& table, const Date& date, const Zone& zone);

  // A time of a log file: "HH:MM" on the log's date, or "HH:MM+HHMM" with an offset.
  static Result<ZonedInstant> parse_time_from_toml(std::string_view text, const Date& date, const Zone& zone);

  // A field dictionary (as handed over from Python); the failure is a message text.
  static std::expected<Session, std::string> from_dict_with_tz(FieldDict fields, const Date& date,
                                                               const Zone& zone);

  // The session's JSON object inside a timesheet (session_json.cpp): "id" when present,
  // the five intent texts, "trackers", "start", "end" and "note" always (null when
  // absent), "reflection_score" and "reflection" when present. The compact and the
  // canonical text are both written from it.
  JsonValue serialize() const;
  // Reads a session's JSON object. Refusals: "missing field `start`" (then `end`, which
  // must be given although it may be null), the type refusals naming "struct Session" and
  // "a string or array of strings". Instants are held in "UTC" with their written offset.
  static Result<Session> deserialize(const nlohmann::ordered_json& value);

  // All twelve fields equal; instants compared as moments, whatever their zones.
  bool eq(const Session& other) const;
  friend bool operator==(const Session& a, const Session& b) { return a.eq(b); }
};

// A wall-clock "HH:MM" on a date in a zone; offsets are refused.
Result<ZonedInstant> combine_date_time(const Date& date, const Zone& zone, std::string_view time_text);

}  // namespace lumo
