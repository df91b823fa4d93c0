#include "lumo/plan_manager.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lumo/text.hpp"

namespace lumo {

namespace {

// Compiled on first use (thread-safe static initialisation), then only read. RE2 runs in
// linear time, so no file name can stall a query.
const re2::RE2& plan_filename_regex() {
  static const re2::RE2 regex(R"(^(?P<source>.+?)\.(?P<datestr>\d{8})\.toml$)");
  return regex;
}

std::string path_text(const Path& path) { return utf8_lossy(path.string()); }

// A value shown inside a message: control characters (NUL included) made visible.
std::string shown(std::string_view value) {
  std::string out;
  for (char c : utf8_lossy(value)) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\0";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> qualified_sorted(const std::map<std::string, Plan>& plans,
                                          std::vector<std::string> Plan::*list) {
  std::vector<std::string> out;
  for (const auto& [source, plan] : plans) {
    for (const auto& value : plan.*list) out.push_back(fmt::format("{}:{}", plan.source, value));
  }
  // std::string compares bytes as unsigned, so this is UTF-8 byte order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool valid_on(const Plan& plan, const Date& date) {
  return plan.valid_from <= date && (!plan.valid_until || *plan.valid_until >= date);
}

}  // namespace

PlanManager::PlanManager(StorageHandle storage) : storage_(std::move(storage)) {}

std::optional<PlanFileName> PlanManager::parse_plan_file_name(std::string_view file_name) {
  std::string source;
  std::string datestr;
  if (!re2::RE2::FullMatch(file_name, plan_filename_regex(), &source, &datestr)) return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) value = value * 10 + (datestr[i] - '0');
    return value;
  };
  const auto date = make_date(number(0, 4), number(4, 2), number(6, 2));
  if (!date) return std::nullopt;
  return PlanFileName{std::move(source), *date};
}

Status PlanManager::check_plan_source(std::string_view source) {
  const bool unsafe = source.empty() || source == "." || source == ".." ||
                      source.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!unsafe) return {};
  return fail(fmt::format(
      "Invalid plan source \"{}\": a plan source used in a file name must not be empty, \".\" or \"..\" "
      "and must not contain \"/\", \"\\\" or NUL",
      shown(source)));
}

Result<std::string> PlanManager::plan_file_name(std::string_view source, const Date& valid_from) {
  LUMO_CHECK(check_plan_source(source));
  return fmt::format("{}.{:04}{:02}{:02}.toml", source, valid_from.year(), valid_from.month(), valid_from.day());
}

Result<std::vector<Path>> PlanManager::find_plan_files_for_date(const Date& date) const {
  const auto listed = with_context(storage_->list_files(storage_->plan_dir(), "*.toml"), "Failed to list plan files");
  if (!listed) return fail(listed.error());

  // File-name source -> (file date, path). Keyed by the name's source only: it groups
  // the files, while the source inside a file decides where its plan is filed.
  std::map<std::string, std::pair<Date, Path>> chosen;
  for (const Path& path : *listed) {
    const std::string name = path.filename().string();
    // A path ending in ".." names no file of its own.
    if (name.empty() || name == ".." || !is_valid_utf8(name)) return fail("Invalid filename");
    auto parsed = parse_plan_file_name(name);
    if (!parsed || parsed->date > date) continue;
    auto it = chosen.find(parsed->source);
    if (it == chosen.end()) {
      chosen.emplace(std::move(parsed->source), std::pair(parsed->date, path));
    } else if (it->second.first < parsed->date) {
      it->second = std::pair(parsed->date, path);
    }
  }

  std::vector<Path> paths;
  paths.reserve(chosen.size());
  for (auto& [source, entry] : chosen) paths.push_back(std::move(entry.second));
  return paths;
}

Result<std::map<std::string, Plan>> PlanManager::load_plans_for_date(const Date& date) const {
  const std::vector<Path> paths = LUMO_TRY(find_plan_files_for_date(date));
  std::map<std::string, Plan> plans;
  for (const Path& path : paths) {
    const std::string text =
        LUMO_TRY(with_context(storage_->read_string(path), fmt::format("Failed to read plan file: {}", path_text(path))));
    Plan plan =
        LUMO_TRY(with_context(Plan::deserialize(text), fmt::format("Failed to parse plan file: {}", path_text(path))));
    if (!valid_on(plan, date)) continue;
    auto it = plans.find(plan.source);
    if (it == plans.end()) {
      std::string key = plan.source;
      plans.emplace(std::move(key), std::move(plan));
    } else if (it->second.valid_from < plan.valid_from) {
      it->second = std::move(plan);
    }
  }
  return plans;
}

Result<std::map<std::string, Plan>> PlanManager::get_plans(const Date& date) const {
  return load_plans_for_date(date);
}

Result<std::vector<std::string>> PlanManager::get_roles(const Date& date) const {
  return qualified_sorted(LUMO_TRY(get_plans(date)), &Plan::roles);
}

Result<std::vector<std::string>> PlanManager::get_impacts(const Date& date) const {
  return qualified_sorted(LUMO_TRY(get_plans(date)), &Plan::impacts);
}

Result<std::vector<std::string>> PlanManager::get_modes(const Date& date) const {
  return qualified_sorted(LUMO_TRY(get_plans(date)), &Plan::modes);
}

Result<std::vector<std::string>> PlanManager::get_subjects(const Date& date) const {
  return qualified_sorted(LUMO_TRY(get_plans(date)), &Plan::subjects);
}

Result<std::map<std::string, std::string>> PlanManager::get_trackers(const Date& date) const {
  const auto plans = LUMO_TRY(get_plans(date));
  std::map<std::string, std::string> trackers;
  for (const auto& [source, plan] : plans) {
    for (const auto& [key, name] : plan.trackers) {
      // A colon inside a source or key can make two ids collide; the later one wins.
      trackers.insert_or_assign(fmt::format("{}:{}", plan.source, key), name);
    }
  }
  return trackers;
}

Result<std::optional<Plan>> PlanManager::get_plan_by_tracker_id(std::string_view tracker_id, const Date& date) const {
  auto plans = LUMO_TRY(get_plans(date));
  for (auto& [source, plan] : plans) {
    if (plan.trackers.contains(std::string(tracker_id))) return std::optional<Plan>(std::move(plan));
  }
  return std::optional<Plan>();
}

Result<std::optional<Plan>> PlanManager::get_local_plan(const Date& date) const {
  auto plans = LUMO_TRY(get_plans(date));
  auto it = plans.find(std::string(LOCAL_PLAN_SOURCE));
  if (it == plans.end()) return std::optional<Plan>();
  return std::optional<Plan>(std::move(it->second));
}

Result<Plan> PlanManager::get_local_plan_or_create(const Date& date) const {
  auto local = LUMO_TRY(get_local_plan(date));
  if (local) return std::move(*local);
  Plan plan;
  plan.source = std::string(LOCAL_PLAN_SOURCE);
  plan.valid_from = date;
  return plan;
}

Result<std::vector<SessionHint>> PlanManager::get_session_hints(const Date& date) const {
  const auto plans = LUMO_TRY(get_plans(date));
  std::vector<SessionHint> hints;
  for (const auto& [source, plan] : plans) hints.insert(hints.end(), plan.hints.begin(), plan.hints.end());
  return hints;
}

}  // namespace lumo
