#pragma once
// The ledger's configuration, the contents of config.toml: its time zone and roles.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

struct Role {
  std::string name;
  // Free settings; any TOML value. Key order is not kept.
  toml::table config;

  friend bool operator==(const Role& a, const Role& b) { return a.name == b.name && a.config == b.config; }
};

struct Config {
  Zone timezone;
  std::vector<Role> roles;

  // Reads config.toml. A failure of the record rules names the key path and position
  // of the offending value, as in "'Mars/Olympus' is not a valid timezone for key
  // `timezone` at line 1, column 12"; syntax errors are the TOML reader's.
  static Result<Config> from_toml(std::string_view text);
  // The same record rules over a table built from a Python dictionary: a failure is the
  // rule's message alone ("missing field `name`").
  static Result<Config> from_table(const toml::table& root);
  // "timezone = \"...\"" then the roles ("role = []" when there are none).
  Result<std::string> to_toml() const;
  // The system's zone (UTC with one warning line on standard error when it cannot be
  // found or read) and no roles.
  static Config with_system_timezone();

  friend bool operator==(const Config& a, const Config& b) {
    return a.timezone == b.timezone && a.roles == b.roles;
  }
};

// Where the system's zone name is looked for, so tests can point elsewhere.
struct SystemZoneSources {
  std::optional<std::string> tz_env;  // the value of TZ, when set
  std::filesystem::path timezone_file = "/etc/timezone";
  std::filesystem::path localtime_link = "/etc/localtime";

  // TZ from the process environment and the system's own files.
  static SystemZoneSources current();
};

// The system zone's name: TZ (a leading ':' dropped; a path into a zoneinfo directory
// gives the part after "zoneinfo/"), else the first line of the timezone file, else the
// target of the localtime link after "zoneinfo/". Nothing is checked against the
// database here; nullopt when no source gives a name.
std::optional<std::string> detect_system_timezone(const SystemZoneSources& sources);

// The zone for a detected name: UTC after one warning line on `warnings` when there is
// no name or the database does not know it.
Zone zone_or_utc(const std::optional<std::string>& detected, std::ostream& warnings);

}  // namespace lumo
