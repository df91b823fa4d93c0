#pragma once
// Plans: the vocabulary one plan source offers for a stretch of days, and the sessions it
// suggests (hints).
//
// Plans and hints are immutable values; copying one copies every field. Values are kept
// as written, without the plan's source in front: the plan manager forms the qualified
// "source:value" ids.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

// Tracker key -> display name. Kept sorted by key so that writers are deterministic.
using TrackerMap = std::map<std::string, std::string>;

// The generic record form handed to the Python layer: an object whose keys keep the
// order in which they were written.
using Record = nlohmann::ordered_json;

struct SessionHint {
  std::string title;
  std::optional<std::string> role;
  std::optional<std::string> impact;
  std::optional<std::string> mode;
  std::optional<std::string> subject;
  std::vector<std::string> trackers;

  // One hint of a plan file: a table, or an array of the values in field order
  // (title, role, impact, mode, subject[, trackers]). Errors carry the position.
  static Result<SessionHint> from_toml(const toml::node& node);

  // One hint from a record (a Python mapping converted by the bindings): "title" is
  // required; "role", "impact", "mode", "subject" may be absent or null; "trackers" may
  // be absent; other keys are ignored.
  static Result<SessionHint> from_record(const Record& record);

  // "title", then "role", "impact", "mode", "subject" when set, then "trackers" when not
  // empty.
  Record to_record() const;

  friend bool operator==(const SessionHint&, const SessionHint&) = default;
};

struct Plan {
  std::string source;
  Date valid_from;
  std::optional<Date> valid_until;
  std::vector<std::string> roles;
  std::vector<std::string> modes;
  std::vector<std::string> impacts;
  std::vector<std::string> subjects;
  TrackerMap trackers;
  std::vector<SessionHint> hints;

  // A plan file's text. "actions" is read into modes and "objectives" into impacts;
  // unknown keys are skipped. A refusal names the spot in the text to blame (" (line L,
  // column C)") where there is one.
  static Result<Plan> deserialize(std::string_view toml_text);
  static Result<Plan> from_toml_table(const toml::table& table);

  // The plan-file text: arrays of two or more items one item a line. Fails only when a
  // text is not valid UTF-8 (it could not be read back).
  Result<std::string> to_toml() const;
  // The same document with every array on one line.
  Result<std::string> to_toml_compact() const;

  // The dictionary form: the keys of the plan file, in its order, with its omissions;
  // dates as "%Y-%m-%d" texts; hints as SessionHint::to_record.
  Record to_record() const;

  // The URL slug of the source (the plan's id); the source itself is unchanged.
  std::string id() const;

  friend bool operator==(const Plan&, const Plan&) = default;
};

// URL slug: transliterated to ASCII ("Any-Latin; Latin-ASCII"), ASCII letters lowered,
// letters and digits kept, each run of anything else a single "-", no "-" at either end.
std::string slugify(std::string_view text);

// A date as a plan file writes it: "%Y-%m-%d" with a four-digit year.
std::string format_plan_date(const Date& date);

}  // namespace lumo
