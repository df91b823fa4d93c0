/*
 * Turns a Remote into plain Python dicts, lists and str for the binding layer. remote_to_py builds
 * the top-level dict, hands the connection table to toml_table_to_py, and flattens each vocabulary
 * list and each mapping through the two helpers above it. Optional mapping fields are left out of
 * the dict rather than set to None.
 */
#include "python/remote_dict.hpp"

#include "python/toml_convert.hpp"

namespace lumo::py {

namespace {

// Built from pointer and length, so the string_view needs no terminator and embedded NUL bytes are
// kept.
nb::str text(std::string_view value) { return nb::str(value.data(), value.size()); }

nb::list texts(const std::vector<std::string>& values) {
  nb::list out;
  for (const std::string& value : values) out.append(text(value));
  return out;
}

nb::dict mapping_to_py(const VocabularyMapping& mapping) {
  nb::dict out;
  out["source_type"] = text(vocabulary_type_name(mapping.source_type));
  out["target_type"] = text(vocabulary_type_name(mapping.target_type));
  out["pattern"] = text(mapping.pattern);
  // An empty optional adds no key at all, so Python callers must test membership rather than
  // compare with None; trackers below follows the same rule.
  const auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = text(*value);
  };
  optional("role", mapping.role);
  optional("impact", mapping.impact);
  optional("mode", mapping.mode);
  optional("subject", mapping.subject);
  optional("title", mapping.title);
  if (mapping.trackers) out["trackers"] = texts(*mapping.trackers);
  return out;
}

}  // namespace

nb::dict remote_to_py(const Remote& remote) {
  nb::dict out;
  out["id"] = text(remote.id);
  out["plugin"] = text(remote.plugin);
  out["connection"] = toml_table_to_py(remote.connection);
  nb::dict vocabulary;
  vocabulary["roles"] = texts(remote.vocabulary.roles);
  vocabulary["impacts"] = texts(remote.vocabulary.impacts);
  vocabulary["modes"] = texts(remote.vocabulary.modes);
  vocabulary["subjects"] = texts(remote.vocabulary.subjects);
  out["vocabulary"] = vocabulary;
  nb::list mappings;
  for (const VocabularyMapping& mapping : remote.vocabulary_mapping) mappings.append(mapping_to_py(mapping));
  out["vocabulary_mapping"] = mappings;
  return out;
}

}  // namespace lumo::py
