/*
 * Builds the nested dict form of a Remote: the identity fields, the connection table converted
 * through the TOML conversion, the four vocabulary lists and one dict per vocabulary mapping, in
 * their stored order.
 */
#include "boundary/remote_dict.hpp"

#include "boundary/conversions.hpp"
#include "boundary/toml_convert.hpp"

namespace lumo::py {

namespace {

nb::dict mapping_to_py(const VocabularyMapping& mapping) {
  nb::dict out;
  out["source_type"] = py_str(vocabulary_type_name(mapping.source_type));
  out["target_type"] = py_str(vocabulary_type_name(mapping.target_type));
  out["pattern"] = py_str(mapping.pattern);
  // Optional fields are added only when set, so an unset role leaves no "role" key at all rather
  // than a None value.
  const auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = py_str(*value);
  };
  optional("role", mapping.role);
  optional("impact", mapping.impact);
  optional("mode", mapping.mode);
  optional("subject", mapping.subject);
  optional("title", mapping.title);
  // trackers is tested on its own because it holds a list of strings, not a single string.
  if (mapping.trackers) out["trackers"] = py_str_list(*mapping.trackers);
  return out;
}

}  // namespace

nb::dict remote_to_py(const Remote& remote) {
  nb::dict out;
  out["id"] = py_str(remote.id);
  out["plugin"] = py_str(remote.plugin);
  out["connection"] = toml_table_to_py(remote.connection);
  nb::dict vocabulary;
  vocabulary["roles"] = py_str_list(remote.vocabulary.roles);
  vocabulary["impacts"] = py_str_list(remote.vocabulary.impacts);
  vocabulary["modes"] = py_str_list(remote.vocabulary.modes);
  vocabulary["subjects"] = py_str_list(remote.vocabulary.subjects);
  out["vocabulary"] = vocabulary;
  nb::list mappings;
  for (const VocabularyMapping& mapping : remote.vocabulary_mapping) mappings.append(mapping_to_py(mapping));
  out["vocabulary_mapping"] = mappings;
  return out;
}

}  // namespace lumo::py
