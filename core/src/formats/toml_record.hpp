#pragma once
// Reading records (plans, remote configurations) out of parsed TOML: typed values with
// the readers' usual messages ("invalid type: {found}, expected {wanted}") and the
// position of the offending spot, so every record reader words its faults alike.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"

namespace lumo {

// " (line L, column C)" of the node's start; empty for a node built in memory.
std::string toml_position(const toml::node& node);

// The message with the node's position appended.
Error toml_located(std::string message, const toml::node& node);

// What a value is, in the readers' words: "string \"x\"", "integer `3`", "sequence",
// "map", ... With `show_text` false a string is only "string": readers of files that
// may hold secrets never echo a text that stood in the wrong place.
std::string toml_describe(const toml::node& node, bool show_text = true);

// "invalid type: {found}, expected {expected}" at the node's position.
Error toml_invalid_type(const toml::node& node, std::string_view expected, bool show_text = true);

Result<std::string> toml_read_text(const toml::node& node, bool show_text = true);
// An array whose items are all strings ("a sequence"; each item "a string").
Result<std::vector<std::string>> toml_read_text_list(const toml::node& node, bool show_text = true);

// The entries of a table in the order they were written (toml++ keeps them sorted by
// key), so that the first fault in the text is the one reported. A table built in code
// has no positions and keeps its own key order.
std::vector<std::pair<std::string_view, const toml::node*>> toml_entries_in_text_order(const toml::table& table);

}  // namespace lumo
