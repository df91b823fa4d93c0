/*
 * Reads and writes the configuration, a timezone and a list of roles, as TOML, and finds the
 * system's timezone for a configuration that has none. The reader walks the root's entries in text
 * order and ignores unknown keys. When reading from text, its errors name the key path and the
 * position of the offending value; when reading from a table, they give the rule's message alone.
 * Writing puts the timezone first, then each role as an array-of-tables entry with its own config
 * table. System detection tries TZ, then a timezone file's first line, then the localtime link,
 * and falls back to UTC with a warning.
 */
#include "lumo/models/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "formats/toml_reader.hpp"
#include "formats/toml_record.hpp"
#include "formats/toml_string.hpp"

namespace lumo {

namespace {

// How a value that has the wrong type is named in "invalid type: {}, expected {}".
std::string describe(const toml::node& node) {
  // Strings are shown quoted as TOML basic strings, as in: invalid type: string "x", expected a
  // sequence.
  if (auto* s = node.as_string()) return "string " + toml_basic_string(s->get());
  if (auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto* f = node.as_floating_point()) {
    std::ostringstream out;
    out << toml::toml_formatter{*f};
    return fmt::format("floating point `{}`", out.str());
  }
  if (auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    std::ostringstream out;
    out << toml::toml_formatter{node};
    return fmt::format("datetime `{}`", out.str());
  }
  // Arrays are named "sequence"; anything left, a table, is named "map".
  if (node.is_array()) return "sequence";
  return "map";
}

// The record rules over a root table. The reader of a document points each failure at
// the key path and position of the offending value; the dictionary reader gives the
// rule's message alone.
class Reader {
 public:
  explicit Reader(bool locate) : locate_(locate) {}

  Result<Config> config(const toml::table& root) const {
    std::optional<Zone> timezone;
    std::optional<std::vector<Role>> roles;
    // In text order, so the first bad value in the document is the one reported.
    for (auto [key, node] : toml_entries_in_text_order(root)) {
      if (key == "timezone") {
        auto* name = node->as_string();
        if (!name) return wrong_type(*node, "an IANA timezone string", key);
        auto zone = Zone::load(name->get());
        // The zone loader's own message is reported, located at the value.
        if (!zone) return fail_at(zone.error().message(), *node, key);
        timezone = std::move(*zone);
      } else if (key == "role") {
        auto* array = node->as_array();
        if (!array) return wrong_type(*node, "a sequence", key);
        std::vector<Role> list;
        list.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
          // Each element gets its own key path, "role[0]", "role[1]" and so on; the first failure
          // ends the read.
          list.push_back(LUMO_TRY(role(*array->get(i), fmt::format("role[{}]", i))));
        }
        roles = std::move(list);
      }
    }
    // No node exists to point at, so this error carries no location.
    if (!timezone) return fail("missing field `timezone`");
    return Config{std::move(*timezone), roles ? std::move(*roles) : std::vector<Role>{}};
  }

 private:
  Result<Role> role(const toml::node& node, const std::string& key_path) const {
    if (auto* table = node.as_table()) {
      std::optional<std::string> name;
      std::optional<toml::table> config;
      for (auto [key, value] : toml_entries_in_text_order(*table)) {
        const std::string path = fmt::format("{}.{}", key_path, key);
        if (key == "name") {
          name = LUMO_TRY(role_name(*value, path));
        } else if (key == "config") {
          config = LUMO_TRY(role_config(*value, path));
        }
      }
      // Located at the role's table, whose key path is, for example, "role[2]".
      if (!name) return fail_at("missing field `name`", node, key_path);
      return Role{std::move(*name), config ? std::move(*config) : toml::table{}};
    }
    if (auto* array = node.as_array()) {
      // The sequence form: the name, then optionally the settings; more is ignored.
      if (array->empty()) return fail_at("invalid length 0, expected struct Role with 2 elements", node, key_path);
      Role out;
      out.name = LUMO_TRY(role_name(*array->get(0), key_path + "[0]"));
      // The second element is optional; without it the config stays empty.
      if (array->size() > 1) out.config = LUMO_TRY(role_config(*array->get(1), key_path + "[1]"));
      return out;
    }
    return wrong_type(node, "struct Role", key_path);
  }

  Result<std::string> role_name(const toml::node& node, std::string_view key_path) const {
    if (auto* s = node.as_string()) return s->get();
    return wrong_type(node, "a string", key_path);
  }

  Result<toml::table> role_config(const toml::node& node, std::string_view key_path) const {
    if (auto* t = node.as_table()) return *t;
    return wrong_type(node, "a map", key_path);
  }

  std::unexpected<Error> fail_at(std::string message, const toml::node& node, std::string_view key_path) const {
    if (!locate_) return fail(std::move(message));
    const auto& where = node.source().begin;
    if (where.line == 0) return fail(fmt::format("{} for key `{}`", message, key_path));
    return fail(fmt::format("{} for key `{}` at line {}, column {}", message, key_path, where.line, where.column));
  }

  std::unexpected<Error> wrong_type(const toml::node& node, std::string_view expected,
                                    std::string_view key_path) const {
    return fail_at(fmt::format("invalid type: {}, expected {}", describe(node), expected), node, key_path);
  }

  bool locate_;
};

bool is_bare_key(std::string_view key) {
  // An empty key cannot be bare and is quoted.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// For example, "max_hours" stays bare, while "my key" is written as a quoted basic string.
std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_basic_string(key); }

// One value on one line: tables nested in it are written inline, and texts as basic
// strings (the formatter's literal and multi-line forms can produce text that does not
// read back, e.g. for a value holding three quotes).
std::string toml_value(const toml::node& node) {
  constexpr auto flags = toml::format_flags::allow_unicode_strings;
  std::ostringstream out;
  if (auto* t = node.as_table()) {
    // Copied because the inline flag must be set on a table of its own, not on the role's const
    // config.
    toml::table copy = *t;
    copy.is_inline(true);
    out << toml::toml_formatter{copy, flags};
  } else {
    out << toml::toml_formatter{node, flags};
  }
  return out.str();
}

std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::string_view trimmed = trim(line);
  // A blank first line counts as no answer, so detection moves on to the next source.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The zone name inside a path into a zone database directory, as in
// /usr/share/zoneinfo/Europe/London; nullopt when the path is not one.
std::optional<std::string> zone_from_zoneinfo_path(std::string_view path) {
  constexpr std::string_view marker = "zoneinfo/";
  // The last "zoneinfo/" in the path is used, so "/usr/share/zoneinfo/posix/Europe/London" yields
  // "Europe/London" after the prefix is stripped.
  const auto at = path.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + marker.size());
  // The posix/ tree holds the same zones under the same names.
  if (name.starts_with("posix/")) name.remove_prefix(6);
  // A path that ends right after "zoneinfo/" names no zone.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Follows a chain of symbolic links until a target names a zoneinfo file.
std::optional<std::string> zone_from_link(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path current = link;
  // At most 8 hops, so a loop of links ends without an answer.
  for (int hop = 0; hop < 8; ++hop) {
    // A plain file, or a path whose status cannot be read, ends the search; a copy of zone data
    // gives no name.
    if (!std::filesystem::is_symlink(current, ec)) return std::nullopt;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) return std::nullopt;
    if (auto name = zone_from_zoneinfo_path(target.native())) return name;
    // A relative target is resolved against the directory of the link that holds it.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return std::nullopt;
}

}  // namespace

Result<Config> Config::from_table(const toml::table& root) { return Reader(false).config(root); }

Result<Config> Config::from_toml(std::string_view text) {
  const toml::table root = LUMO_TRY(parse_toml(text));
  return Reader(true).config(root);
}

Result<std::string> Config::to_toml() const {
  std::string out = fmt::format("timezone = {}\n", toml_basic_string(timezone.name()));
  if (roles.empty()) {
    // No [[role]] header can express an empty list, so it is written as an empty array, which the
    // reader accepts as a sequence.
    out += "role = []\n";
    return out;
  }
  for (const Role& role : roles) {
    out += "\n[[role]]\n";
    out += fmt::format("name = {}\n", toml_basic_string(role.name));
    // Each role gets a config table header, even when its config is empty.
    out += "\n[role.config]\n";
    for (auto&& [key, value] : role.config) {
      out += fmt::format("{} = {}\n", toml_key(key.str()), toml_value(value));
    }
  }
  return out;
}

SystemZoneSources SystemZoneSources::current() {
  SystemZoneSources sources;
  // Only TZ is read from the environment; the file and link sources keep their defaults.
  if (const char* tz = std::getenv("TZ")) sources.tz_env = tz;
  return sources;
}

std::optional<std::string> detect_system_timezone(const SystemZoneSources& sources) {
  if (sources.tz_env) {
    std::string_view value = *sources.tz_env;
    // A leading ':' is dropped, so ":Europe/London" is read as "Europe/London".
    if (value.starts_with(':')) value.remove_prefix(1);
    if (!value.empty()) {
      if (auto name = zone_from_zoneinfo_path(value)) return name;
      // A path such as /etc/localtime may itself be a link into the database.
      if (value.starts_with('/')) {
        if (auto name = zone_from_link(std::string(value))) return name;
      }
      // Otherwise the value is taken as a zone name as it stands, such as "UTC"; zone_or_utc
      // checks whether it loads. An empty TZ falls through to the other sources.
      return std::string(value);
    }
  }
  if (auto line = read_first_line(sources.timezone_file)) return line;
  return zone_from_link(sources.localtime_link);
}

Zone zone_or_utc(const std::optional<std::string>& detected, std::ostream& warnings) {
  if (!detected) {
    warnings << "Warning: Could not detect system timezone, defaulting to UTC\n";
    return Zone::utc();
  }
  auto zone = Zone::load(*detected);
  // A name that does not load falls back to UTC, with a warning that names it.
  if (!zone) {
    warnings << fmt::format("Warning: Could not parse detected timezone '{}', defaulting to UTC\n", *detected);
    return Zone::utc();
  }
  return std::move(*zone);
}

Config Config::with_system_timezone() {
  // Warnings go to standard error, and the configuration starts with no roles.
  return Config{zone_or_utc(detect_system_timezone(SystemZoneSources::current()), std::cerr), {}};
}

}  // namespace lumo
