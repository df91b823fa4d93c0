/*
 * Turns parsed TOML nodes into typed values and error messages worded alike for every record
 * reader. toml_position reads the node's recorded start, and toml_located and toml_invalid_type
 * append it to a message. toml_describe names the value that was found, quoting a string through
 * toml_basic_string only when show_text allows it. toml_read_text and toml_read_text_list build on
 * these, and toml_entries_in_text_order sorts a table's entries by where they start in the source.
 */
#include "formats/toml_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "formats/toml_string.hpp"

namespace lumo {

std::string toml_position(const toml::node& node) {
  const auto& where = node.source().begin;
  if (where.line == 0) return {};
  return fmt::format(" (line {}, column {})", where.line, where.column);
}

Error toml_located(std::string message, const toml::node& node) { return Error(message + toml_position(node)); }

std::string toml_describe(const toml::node& node, bool show_text) {
  switch (node.type()) {
    case toml::node_type::string:
      // With show_text false only the kind is named, so the misplaced text never reaches the
      // message.
      return show_text ? fmt::format("string {}", toml_basic_string(node.as_string()->get())) : "string";
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date: {
      const toml::date& d = node.as_date()->get();
      // Padding to four, two and two digits gives the YYYY-MM-DD layout whatever the field values
      // are.
      return fmt::format("date `{:04}-{:02}-{:02}`", d.year, d.month, d.day);
    }
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "unknown value";
  }
}

Error toml_invalid_type(const toml::node& node, std::string_view expected, bool show_text) {
  return toml_located(fmt::format("invalid type: {}, expected {}", toml_describe(node, show_text), expected), node);
}

Result<std::string> toml_read_text(const toml::node& node, bool show_text) {
  if (const auto* s = node.as_string()) return std::string(s->get());
  return fail(toml_invalid_type(node, "a string", show_text));
}

Result<std::vector<std::string>> toml_read_text_list(const toml::node& node, bool show_text) {
  const toml::array* arr = node.as_array();
  if (!arr) return fail(toml_invalid_type(node, "a sequence", show_text));
  std::vector<std::string> out;
  out.reserve(arr->size());
  // LUMO_TRY ends the read at the first item that is not a string, so the error carries that
  // item's own type and position.
  for (const toml::node& item : *arr) out.push_back(LUMO_TRY(toml_read_text(item, show_text)));
  return out;
}

std::vector<std::pair<std::string_view, const toml::node*>> toml_entries_in_text_order(const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(key.str(), &value);
  // stable_sort keeps toml++'s key order among equal positions, which is how a table built in
  // code, with no positions, comes back unchanged.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

}  // namespace lumo
