#pragma once
// Remote configurations: one TOML file per plan source in the ledger's remotes
// directory (remotes/{source}.toml), tying that source to the plugin that serves it.
//
// A remote names its plugin, carries the connection settings handed to the plugin, a
// fixed vocabulary handed to it as defaults, and vocabulary mappings: rules that derive
// roles, impacts, modes and subjects (and, for trackers, suggested sessions) from the
// items of a plan of that source. Records are immutable values; nothing here touches
// a file.
//
// The mapping engine (vocabulary_mapping.cpp)
// -------------------------------------------
// A mapping searches its pattern in each item of its source type: the entries of one of
// the plan's lists, or the display names of its trackers. Each item has a source id,
// "{plan source}:{entry}" or "{plan source}:{tracker key}". Where the pattern matches,
// the mapping's templates are rendered from the match.
//
// Patterns are RE2 (linear time: a pattern from a remote file cannot stall the
// process). Named groups may be written (?<name>...) as well as (?P<name>...). The
// search is unanchored; the first match counts.
//
// Templates: text with placeholders "{name}" or "{name|filter|filter...}", found by
// the pattern \{([^}|]+)(\|[^}]+)?\} from left to right. Anything else, "{}", "{x|}" and
// a lone "{" included, is copied as it stands. The name is taken exactly as written:
// "source_id" gives the item's source id, "original" the whole item, any other name the
// text of the pattern's group of that name ("Capture group '{}' not found" when there
// is none or it took no part in the match). Filters apply in order, after the name is
// resolved; leading "|" are dropped, every other "|" separates two filter names, and
// each name is trimmed of white space (Unicode White_Space, no-break spaces included):
//   trim       white space removed from both ends
//   lowercase  Unicode full lower-case mapping, root locale ("İ" gives "i̇")
//   uppercase  Unicode full upper-case mapping, root locale ("straße" gives "STRASSE")
//   slugify    the slug of `slugify` in plan.hpp: ICU "Any-Latin; Latin-ASCII"
//              transliteration, ASCII letters lowered, letters and digits kept, every
//              run of anything else (a character without transliteration included)
//              one "-", no "-" at either end ("Café au lait" gives "cafe-au-lait")
// Any other name, an empty one included, fails with "Unknown filter: {}".
//
// A derived value is qualified for tracker mappings and tracker hints only: a value
// holding ":" stays as it is, any other becomes "{plan source}:{value}".

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"
#include "lumo/models/plan.hpp"

namespace re2 {
class RE2;
}

namespace lumo {

// Which items of a plan a mapping tests, or which list receives what it derives:
// `tracker` the display names of the plan's trackers, the others its lists.
enum class VocabularyType { Tracker, Role, Impact, Mode, Subject };

// "tracker", "role", "impact", "mode", "subject".
std::string_view vocabulary_type_name(VocabularyType type);

struct RemoteVocabulary {
  std::vector<std::string> roles;
  std::vector<std::string> impacts;
  std::vector<std::string> modes;
  std::vector<std::string> subjects;

  friend bool operator==(const RemoteVocabulary&, const RemoteVocabulary&) = default;
};

// What one match of a mapping yields: the rendered templates the mapping has.
struct MappingResult {
  std::optional<std::string> role;
  std::optional<std::string> impact;
  std::optional<std::string> mode;
  std::optional<std::string> subject;
  std::optional<std::vector<std::string>> trackers;
  VocabularyType target_type = VocabularyType::Role;

  friend bool operator==(const MappingResult&, const MappingResult&) = default;
};

// What a session on one tracker gets from a tracker-sourced mapping.
struct TrackerMapping {
  std::string tracker_id;    // "{plan source}:{tracker key}"
  std::string tracker_name;  // the display name
  std::string hint_title;    // the rendered title template, else the display name
  std::optional<std::string> role;  // rendered and qualified
  std::optional<std::string> impact;
  std::optional<std::string> mode;
  std::optional<std::string> subject;

  friend bool operator==(const TrackerMapping&, const TrackerMapping&) = default;
};

// The named groups of one match: name -> the text the group took, or nullopt when the
// group took no part in the match.
using NamedGroups = std::map<std::string, std::optional<std::string>>;

// A mapping's pattern, compiled.
class MappingPattern {
 public:
  // The first match anywhere in the text, or nullopt.
  std::optional<NamedGroups> search(std::string_view text) const;

 private:
  friend struct VocabularyMapping;
  explicit MappingPattern(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}
  std::shared_ptr<const re2::RE2> regex_;
};

struct VocabularyMapping {
  VocabularyType source_type = VocabularyType::Tracker;
  VocabularyType target_type = VocabularyType::Role;
  // Searched (unanchored) in each tested item; compiled only when used.
  std::string pattern;
  // Templates of the derived values; "{name|filter|...}" placeholders.
  std::optional<std::string> role;
  std::optional<std::string> impact;
  std::optional<std::string> mode;
  std::optional<std::string> subject;
  // Template of the title of a tracker's suggested session.
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> trackers;

  // Refuses a target of `tracker` and a target without its template: "Cannot map to
  // tracker (trackers are source data only)", "Role mapping requires 'role' field", ...
  Status validate() const;

  // The pattern compiled, or "Invalid regex pattern '{pattern}': {RE2's message}".
  Result<MappingPattern> regex() const;

  // Searches the pattern in the value (compiled anew on every call). No match: nullopt.
  // A match: the templates the mapping has, rendered (role, impact, mode, subject, then
  // trackers); `title` is not rendered here.
  Result<std::optional<MappingResult>> try_match(std::string_view value, std::string_view source_id) const;

  // Renders a template from a match of the pattern in `value` (the item tested).
  static Result<std::string> apply_template(std::string_view template_text, const NamedGroups& match,
                                            std::string_view value, std::string_view source_id);

  friend bool operator==(const VocabularyMapping&, const VocabularyMapping&) = default;
};

struct Remote {
  std::string id;
  std::string plugin;
  // Settings for the plugin, any TOML values. May hold credentials: never put a value
  // of it into a message.
  toml::table connection;
  RemoteVocabulary vocabulary;
  std::vector<VocabularyMapping> vocabulary_mapping;

  // The text of a remote file. "objectives"/"actions" (vocabulary) and "objective"/
  // "action" (mappings, as keys and as type names) stand for impacts and modes; other
  // keys are skipped. `vocabulary` and each mapping may also be an array of their
  // values in field order. A refusal names the spot in the text to blame (" (line L,
  // column C)") where there is one, but never quotes a text standing where it does not
  // belong (the file may hold secrets). Nothing else is checked: mappings are validated
  // and patterns compiled only when used.
  static Result<Remote> from_toml(std::string_view text);
  static Result<Remote> from_toml_table(const toml::table& table);

  // The plan with the mappings applied: every mapping validated first; then, mapping by
  // mapping and item by item of the plan passed in, each derived value appended to its
  // list unless the list holds it already, and for a tracker that no hint lists yet, a
  // hint with the qualified values. The plan passed in is not changed.
  Result<Plan> apply_vocabulary_mappings(const Plan& plan) const;

  // For each tracker-sourced mapping (not validated), in file order, and each tracker of
  // the plan whose name it matches: what a session on that tracker gets. A mapping with
  // none of the role, impact, mode and subject templates yields nothing.
  Result<std::vector<TrackerMapping>> generate_tracker_mappings(const Plan& plan) const;

  friend bool operator==(const Remote&, const Remote&) = default;
};

}  // namespace lumo
