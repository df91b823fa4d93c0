#pragma once
// TOML basic strings, as the system's own file layouts write their values.

#include <string>
#include <string_view>

namespace lumo {

// The text as a TOML basic string, quotes included: quotation mark, backslash and every
// control character other than tab are escaped.
std::string toml_basic_string(std::string_view text);
// The same, appended to `out`.
void append_toml_basic_string(std::string& out, std::string_view text);

}  // namespace lumo
