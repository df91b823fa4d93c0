#include "formats/toml_reader.hpp"

#include <fmt/format.h>

#include "formats/nesting_check.hpp"

namespace lumo {

Result<toml::table> parse_toml(std::string_view text) {
  // The reader recurses once per level: a hostile file must not reach it.
  LUMO_CHECK(check_toml_nesting(text));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& where = err.source().begin;
    return fail(fmt::format("{} (line {}, column {})", err.description(), where.line, where.column));
  }
}

}  // namespace lumo
