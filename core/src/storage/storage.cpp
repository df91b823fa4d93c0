#include "lumo/storage/storage.hpp"

#include <fmt/format.h>

#include "lumo/models/config.hpp"

namespace lumo {

Path Storage::log_dir() const { return base_dir() / "logs"; }
Path Storage::plan_dir() const { return base_dir() / "plans"; }
Path Storage::identity_dir() const { return base_dir() / "keys"; }
Path Storage::timesheet_dir() const { return base_dir() / "timesheets"; }
Path Storage::remotes_dir() const { return base_dir() / "remotes"; }
Path Storage::plugin_state_dir() const { return base_dir() / "plugin_state"; }
Path Storage::plugins_dir() const { return base_dir() / "plugins"; }
Path Storage::config_file() const { return base_dir() / "config.toml"; }

Path Storage::log_file_path(const Date& date) const {
  // base_dir() / "logs" / "{date}.toml", joined as text: the path library then takes the
  // path apart once, not at each join (a year's read asks for a path per day).
  std::string path = base_dir().native();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append("logs/").append(format_date(date)).append(".toml");
  return Path(std::move(path));
}
Path Storage::plan_file_path(const Date& date) const {
  return base_dir() / "plans" / fmt::format("{}.json", format_date(date));
}
Path Storage::timesheet_file_path(std::string_view audience_id, const Date& date) const {
  return base_dir() / "timesheets" / fmt::format("{}.{}.json", audience_id, format_date(date));
}
Path Storage::timesheet_meta_file_path(std::string_view audience_id, const Date& date) const {
  return base_dir() / "timesheets" / fmt::format("{}.{}.meta.json", audience_id, format_date(date));
}
Path Storage::remote_file_path(std::string_view remote_id) const {
  return base_dir() / "remotes" / fmt::format("{}.toml", remote_id);
}

Status Storage::init() const {
  for (std::string_view name : LEDGER_DIRECTORIES) {
    // The identity directory holds private keys: only its owner may enter it.
    if (name == "keys") {
      LUMO_CHECK(create_private_dir(base_dir() / name));
    } else {
      LUMO_CHECK(create_dir_all(base_dir() / name));
    }
  }
  auto text = Config::with_system_timezone().to_toml();
  if (!text) return fail(fmt::format("Failed to serialize default config: {}", text.error().message()));
  return write_string(config_file(), *text);
}

}  // namespace lumo
