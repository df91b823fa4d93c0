/*
 * Turns TOML text or a parsed table into a Remote, which holds an id, a plugin name, a connection
 * table, a vocabulary of four text lists and a sequence of vocabulary mappings. Remote::from_toml
 * parses the text and passes the table to from_toml_table. That method walks the entries in text
 * order, gives each known key to a reader in the anonymous namespace and skips unknown keys. The
 * vocabulary and each mapping can be written as a table with named keys or as a positional array,
 * and read_vocabulary and read_mapping choose the reader by the node's type. Every reader stops at
 * its first failure through LUMO_TRY.
 */
#include "lumo/models/remote.hpp"

#include <fmt/format.h>

#include "formats/toml_reader.hpp"
#include "formats/toml_record.hpp"

namespace lumo {

namespace {

// A remote file may hold credentials: its messages name types, never the texts found.
constexpr bool SHOW_TEXT = false;

// These phrases follow "expected" in error messages, after the type or length that was found.
constexpr std::string_view EXPECT_MAP = "a map";
constexpr std::string_view EXPECT_SEQUENCE = "a sequence";
constexpr std::string_view EXPECT_VOCABULARY = "struct RemoteVocabulary";
// Used by the length check: a five-element vocabulary array gives "invalid length 5, expected
// struct RemoteVocabulary with 4 elements".
constexpr std::string_view EXPECT_VOCABULARY_LENGTH = "struct RemoteVocabulary with 4 elements";
constexpr std::string_view EXPECT_MAPPING = "struct VocabularyMapping";
constexpr std::string_view EXPECT_MAPPING_LENGTH = "struct VocabularyMapping with 9 elements";
// Lists every name that vocabulary_type accepts, including the alternates `objective` and
// `action`.
constexpr std::string_view EXPECT_VARIANT =
    "one of `tracker`, `role`, `impact`, `objective`, `action`, `mode`, `subject`";

// Every text read in this file goes through these two wrappers, so each such error is built with
// SHOW_TEXT off.
Result<std::string> text(const toml::node& node) { return toml_read_text(node, SHOW_TEXT); }
Result<std::vector<std::string>> text_list(const toml::node& node) { return toml_read_text_list(node, SHOW_TEXT); }

// A field may be met once; an alternative key ("objectives" beside "impacts") counts as
// the same field, named by its own key.
template <class T>
Status once(const std::optional<T>& field, std::string_view name, const toml::node& node) {
  // Called before the field is assigned, so the second key of an alias pair fails. For example,
  // `impacts` followed by `objectives` reports duplicate field `impacts`, located at the
  // `objectives` node.
  if (field.has_value()) return fail(toml_located(fmt::format("duplicate field `{}`", name), node));
  return {};
}

// Two names map to each of two values: `objective` reads as Impact and `action` reads as Mode. A
// node that is not a string fails as an invalid type, and an unknown string fails as an unknown
// variant.
Result<VocabularyType> vocabulary_type(const toml::node& node) {
  const auto* s = node.as_string();
  if (!s) return fail(toml_invalid_type(node, "a string", SHOW_TEXT));
  const std::string_view name = s->get();
  if (name == "tracker") return VocabularyType::Tracker;
  if (name == "role") return VocabularyType::Role;
  if (name == "impact" || name == "objective") return VocabularyType::Impact;
  if (name == "mode" || name == "action") return VocabularyType::Mode;
  if (name == "subject") return VocabularyType::Subject;
  return fail(toml_located(fmt::format("unknown variant `{}`, expected {}", name, EXPECT_VARIANT), node));
}

// A TOML table holds each key once, so only the alias pairs need once(). Entries are visited in
// text order, so the first entry that fails decides the error.
Result<RemoteVocabulary> vocabulary_from_table(const toml::table& table) {
  std::optional<std::vector<std::string>> roles, impacts, modes, subjects;
  for (const auto& [key, node] : toml_entries_in_text_order(table)) {
    if (key == "roles") {
      roles = LUMO_TRY(text_list(*node));
    } else if (key == "impacts" || key == "objectives") {
      LUMO_CHECK(once(impacts, "impacts", *node));
      impacts = LUMO_TRY(text_list(*node));
    } else if (key == "modes" || key == "actions") {
      LUMO_CHECK(once(modes, "modes", *node));
      modes = LUMO_TRY(text_list(*node));
    } else if (key == "subjects") {
      subjects = LUMO_TRY(text_list(*node));
    }
  }
  // An absent key gives an empty list, so the table form never fails for a missing field.
  return RemoteVocabulary{std::move(roles).value_or(std::vector<std::string>{}),
                          std::move(impacts).value_or(std::vector<std::string>{}),
                          std::move(modes).value_or(std::vector<std::string>{}),
                          std::move(subjects).value_or(std::vector<std::string>{})};
}

// Any leading part of the four lists, in field order; the rest stay empty.
Result<RemoteVocabulary> vocabulary_from_array(const toml::array& arr) {
  // Only an array that is too long fails; a shorter array leaves the trailing lists empty.
  if (arr.size() > 4) {
    return fail(toml_located(fmt::format("invalid length {}, expected {}", arr.size(), EXPECT_VOCABULARY_LENGTH), arr));
  }
  RemoteVocabulary vocabulary;
  // The pointers fix which list each position fills. For example, [["a"], ["b"]] sets roles to {a}
  // and impacts to {b}, and leaves modes and subjects empty.
  std::vector<std::string>* fields[] = {&vocabulary.roles, &vocabulary.impacts, &vocabulary.modes,
                                        &vocabulary.subjects};
  // Element i fills fields[i], and the first element that text_list rejects ends the read.
  for (std::size_t i = 0; i < arr.size(); ++i) *fields[i] = LUMO_TRY(text_list(arr[i]));
  return vocabulary;
}

// The table or array form is chosen by node type; any other type fails with EXPECT_VOCABULARY.
Result<RemoteVocabulary> read_vocabulary(const toml::node& node) {
  if (const auto* table = node.as_table()) return vocabulary_from_table(*table);
  if (const auto* arr = node.as_array()) return vocabulary_from_array(*arr);
  return fail(toml_invalid_type(node, EXPECT_VOCABULARY, SHOW_TEXT));
}

// source_type, target_type and pattern are required. Every other field keeps the value of a fresh
// VocabularyMapping when its key is absent.
Result<VocabularyMapping> mapping_from_table(const toml::table& table) {
  std::optional<VocabularyType> source_type, target_type;
  std::optional<std::string> pattern;
  // The three required values are held in optionals outside the mapping, so their absence can
  // still be seen after the loop.
  VocabularyMapping mapping;
  for (const auto& [key, node] : toml_entries_in_text_order(table)) {
    if (key == "source_type") {
      source_type = LUMO_TRY(vocabulary_type(*node));
    } else if (key == "target_type") {
      target_type = LUMO_TRY(vocabulary_type(*node));
    } else if (key == "pattern") {
      pattern = LUMO_TRY(text(*node));
    } else if (key == "role") {
      mapping.role = LUMO_TRY(text(*node));
    } else if (key == "impact" || key == "objective") {
      LUMO_CHECK(once(mapping.impact, "impact", *node));
      mapping.impact = LUMO_TRY(text(*node));
    } else if (key == "mode" || key == "action") {
      LUMO_CHECK(once(mapping.mode, "mode", *node));
      mapping.mode = LUMO_TRY(text(*node));
    } else if (key == "subject") {
      mapping.subject = LUMO_TRY(text(*node));
    } else if (key == "title") {
      mapping.title = LUMO_TRY(text(*node));
    } else if (key == "trackers") {
      mapping.trackers = LUMO_TRY(text_list(*node));
    }
  }
  // These checks run after the loop in a fixed order, so an error inside an entry is reported
  // first, and a table that lacks all three fields reports only source_type.
  if (!source_type) return fail(toml_located("missing field `source_type`", table));
  if (!target_type) return fail(toml_located("missing field `target_type`", table));
  if (!pattern) return fail(toml_located("missing field `pattern`", table));
  mapping.source_type = *source_type;
  mapping.target_type = *target_type;
  mapping.pattern = std::move(*pattern);
  return mapping;
}

// All nine values in field order: source type, target type, pattern, role, impact,
// mode, subject, title, trackers.
Result<VocabularyMapping> mapping_from_array(const toml::array& arr) {
  // The array form has no optional positions: it must have exactly nine elements.
  if (arr.size() != 9) {
    return fail(toml_located(fmt::format("invalid length {}, expected {}", arr.size(), EXPECT_MAPPING_LENGTH), arr));
  }
  VocabularyMapping mapping;
  // Elements are read in position order, and the first one that fails stops the read.
  mapping.source_type = LUMO_TRY(vocabulary_type(arr[0]));
  mapping.target_type = LUMO_TRY(vocabulary_type(arr[1]));
  mapping.pattern = LUMO_TRY(text(arr[2]));
  mapping.role = LUMO_TRY(text(arr[3]));
  mapping.impact = LUMO_TRY(text(arr[4]));
  mapping.mode = LUMO_TRY(text(arr[5]));
  mapping.subject = LUMO_TRY(text(arr[6]));
  mapping.title = LUMO_TRY(text(arr[7]));
  mapping.trackers = LUMO_TRY(text_list(arr[8]));
  return mapping;
}

Result<VocabularyMapping> read_mapping(const toml::node& node) {
  if (const auto* table = node.as_table()) return mapping_from_table(*table);
  if (const auto* arr = node.as_array()) return mapping_from_array(*arr);
  return fail(toml_invalid_type(node, EXPECT_MAPPING, SHOW_TEXT));
}

// A single bad element fails the whole sequence. Capacity is reserved once because the result has
// one mapping per element.
Result<std::vector<VocabularyMapping>> read_mappings(const toml::node& node) {
  const auto* arr = node.as_array();
  if (!arr) return fail(toml_invalid_type(node, EXPECT_SEQUENCE, SHOW_TEXT));
  std::vector<VocabularyMapping> out;
  out.reserve(arr->size());
  for (const toml::node& item : *arr) out.push_back(LUMO_TRY(read_mapping(item)));
  return out;
}

}  // namespace

// Gives the primary name of each type, so an Impact read from `objective` is written back as
// `impact`. The return after the switch covers values outside the listed cases.
std::string_view vocabulary_type_name(VocabularyType type) {
  switch (type) {
    case VocabularyType::Tracker: return "tracker";
    case VocabularyType::Role: return "role";
    case VocabularyType::Impact: return "impact";
    case VocabularyType::Mode: return "mode";
    case VocabularyType::Subject: return "subject";
  }
  return "tracker";
}

// A parse failure is passed on unchanged; otherwise the table goes to from_toml_table.
Result<Remote> Remote::from_toml(std::string_view toml_text) {
  const toml::table table = LUMO_TRY(parse_toml(toml_text));
  return from_toml_table(table);
}

// Keys are taken in text order and unknown keys are skipped. id and plugin are checked only after
// the loop, so an error in a later entry is reported before a missing id. These two missing-field
// messages carry no location.
Result<Remote> Remote::from_toml_table(const toml::table& table) {
  std::optional<std::string> id, plugin;
  Remote remote;
  for (const auto& [key, node] : toml_entries_in_text_order(table)) {
    if (key == "id") {
      id = LUMO_TRY(text(*node));
    } else if (key == "plugin") {
      plugin = LUMO_TRY(text(*node));
    } else if (key == "connection") {
      const auto* settings = node->as_table();
      // The connection must be a table, which is copied whole without looking at the settings
      // inside it.
      if (!settings) return fail(toml_invalid_type(*node, EXPECT_MAP, SHOW_TEXT));
      remote.connection = *settings;
    } else if (key == "vocabulary") {
      remote.vocabulary = LUMO_TRY(read_vocabulary(*node));
    } else if (key == "vocabulary_mapping") {
      remote.vocabulary_mapping = LUMO_TRY(read_mappings(*node));
    }
  }
  if (!id) return fail("missing field `id`");
  if (!plugin) return fail("missing field `plugin`");
  remote.id = std::move(*id);
  remote.plugin = std::move(*plugin);
  return remote;
}

}  // namespace lumo
