#pragma once
// Remote configurations: one TOML file per plan source in the ledger's remotes
// directory (remotes/{source}.toml), tying that source to the plugin that serves it.
//
// A remote names its plugin, carries the connection settings handed to the plugin, a
// fixed vocabulary handed to it as defaults, and vocabulary mappings: rules that derive
// roles, impacts, modes and subjects (and, for trackers, suggested sessions) from the
// items of a plan of that source. Records are immutable values; nothing here touches
// a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "lumo/error.hpp"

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
  // values in field order. Messages, each with " (line L, column C)" where a spot in the
  // text is to blame: TOML syntax errors, "missing field `{}`", "duplicate field `{}`",
  // "unknown variant `{}`, expected one of ...", "invalid type: {}, expected {}",
  // "invalid length {}, expected {}". A text standing where it does not belong is
  // never quoted (the file may hold secrets). Nothing else is checked: mappings are
  // validated and patterns compiled only when used.
  static Result<Remote> from_toml(std::string_view text);
  static Result<Remote> from_toml_table(const toml::table& table);

  friend bool operator==(const Remote&, const Remote&) = default;
};

}  // namespace lumo
