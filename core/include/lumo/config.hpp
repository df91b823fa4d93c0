#pragma once
// The ledger's configuration, the contents of config.toml: its time zone and roles.

#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "lumo/error.hpp"
#include "lumo/time.hpp"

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

  // Reads config.toml; failures carry the record rule's message with the reader's position.
  static Result<Config> from_toml(std::string_view text);
  // "timezone = \"...\"" then the roles ("role = []" when there are none).
  Result<std::string> to_toml() const;
  // The system's zone (UTC with one warning line on standard error when it cannot be
  // found or read) and no roles.
  static Config with_system_timezone();

  friend bool operator==(const Config& a, const Config& b) {
    return a.timezone == b.timezone && a.roles == b.roles;
  }
};

}  // namespace lumo
