#include "lumo/managers/plan_manager.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lumo/managers/plugin_manager.hpp"
#include "base/names.hpp"
#include "base/unicode.hpp"

namespace lumo {

namespace {

// Compiled on first use (thread-safe static initialisation), then only read. RE2 runs in
// linear time, so no file name can stall a query.
const re2::RE2& plan_filename_regex() {
  static const re2::RE2 regex(R"(^(?P<source>.+?)\.(?P<datestr>\d{8})\.toml$)");
  return regex;
}

std::string path_text(const Path& path) { return utf8_lossy(path.string()); }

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

// Every tracker of the plans, "{source}:{key}" -> name.
std::map<std::string, std::string> qualified_trackers(const std::map<std::string, Plan>& plans) {
  std::map<std::string, std::string> trackers;
  for (const auto& [source, plan] : plans) {
    for (const auto& [key, name] : plan.trackers) {
      std::string id;
      id.reserve(plan.source.size() + 1 + key.size());
      id.append(plan.source).append(1, ':').append(key);
      // The ids of one plan come in order, so the end is mostly where each goes (any other
      // finds its place all the same). A colon inside a source or key can make two ids
      // collide; the later one wins.
      trackers.insert_or_assign(trackers.end(), std::move(id), name);
    }
  }
  return trackers;
}

// The list of a plan that a field text names; nullptr for any other text.
template <class P>
auto field_list(P& plan, std::string_view field) -> decltype(&plan.roles) {
  if (field == "role") return &plan.roles;
  if (field == "mode") return &plan.modes;
  if (field == "impact") return &plan.impacts;
  if (field == "subject") return &plan.subjects;
  return nullptr;
}

std::unexpected<Error> unsupported_field(std::string_view field) {
  return fail(fmt::format("Unsupported field: {}", field));
}

// The value without the plan's "{source}:" in front, if it has it.
std::string_view strip_source(std::string_view value, std::string_view prefix) {
  if (value.starts_with(prefix)) value.remove_prefix(prefix.size());
  return value;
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
  if (is_path_component(source)) return {};
  return fail(fmt::format(
      "Invalid plan source \"{}\": a plan source used in a file name must not be empty, \".\" or \"..\" "
      "and must not contain \"/\", \"\\\" or NUL",
      visible_controls(source)));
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
  // Every start and stop reads the day's plans: the messages are formatted only on failure.
  auto read_failure = [&](Error error, const Path& path) {
    return fail(std::move(error).context(fmt::format("Failed to read plan file: {}", path_text(path))));
  };
  // A storage whose reads run no code of another layer gives the bytes straight to the
  // TOML reader, which takes nothing but UTF-8: only a refused file is read again as
  // text, so that one that is not UTF-8 still fails at the read, with the storage's own
  // message. Any other storage is asked for text.
  const bool direct = storage_->parallel_reads();
  for (const Path& path : paths) {
    auto text = direct ? storage_->read_bytes(path) : storage_->read_string(path);
    if (!text) return read_failure(std::move(text).error(), path);
    auto parsed = Plan::deserialize(*text);
    if (!parsed) {
      if (direct) {
        if (auto again = storage_->read_string(path); !again) return read_failure(std::move(again).error(), path);
      }
      return fail(std::move(parsed).error().context(fmt::format("Failed to parse plan file: {}", path_text(path))));
    }
    Plan plan = std::move(*parsed);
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
  return qualified_trackers(LUMO_TRY(get_plans(date)));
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

Result<std::optional<Remote>> PlanManager::read_remote(const Plan& plan) const {
  // A source that cannot be a file name has no remote configuration: looking one up
  // would reach outside the remotes directory. Such a plan still reads fine and offers
  // its own vocabulary, so it must not fail the queries of its whole date either.
  if (!check_plan_source(plan.source)) return std::optional<Remote>();
  const Path path = storage_->remotes_dir() / fmt::format("{}.toml", plan.source);
  if (!storage_->exists(path)) return std::optional<Remote>();
  const std::string text =
      LUMO_TRY(with_context(storage_->read_string(path), fmt::format("Failed to read remote config: {}", path_text(path))));
  return std::optional<Remote>(
      LUMO_TRY(with_context(Remote::from_toml(text), fmt::format("Failed to parse remote config: {}", path_text(path)))));
}

Result<std::vector<TrackerMapping>> PlanManager::tracker_mappings_of(const Plan& plan, bool start_data) const {
  const auto remote = LUMO_TRY(read_remote(plan));
  if (!remote) return std::vector<TrackerMapping>();
  const std::string context = start_data
                                  ? fmt::format("Failed to generate tracker mappings for '{}'", remote->id)
                                  : fmt::format("Failed to generate tracker mappings for remote '{}'", remote->id);
  return with_context(remote->generate_tracker_mappings(plan), context);
}

Result<std::vector<TrackerMapping>> PlanManager::get_tracker_mappings(const Date& date) const {
  const auto plans = LUMO_TRY(get_plans(date));
  std::vector<TrackerMapping> mappings;
  for (const auto& [source, plan] : plans) {
    auto more = LUMO_TRY(tracker_mappings_of(plan, false));
    mappings.insert(mappings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return mappings;
}

Result<StartData> PlanManager::get_start_data(const Date& date) const {
  const auto plans = LUMO_TRY(get_plans(date));
  StartData data;
  for (const auto& [source, plan] : plans) {
    data.hints.insert(data.hints.end(), plan.hints.begin(), plan.hints.end());
    auto more = LUMO_TRY(tracker_mappings_of(plan, true));
    data.tracker_mappings.insert(data.tracker_mappings.end(), std::make_move_iterator(more.begin()),
                                 std::make_move_iterator(more.end()));
  }
  data.roles = qualified_sorted(plans, &Plan::roles);
  data.impacts = qualified_sorted(plans, &Plan::impacts);
  data.modes = qualified_sorted(plans, &Plan::modes);
  data.subjects = qualified_sorted(plans, &Plan::subjects);
  data.trackers = qualified_trackers(plans);
  return data;
}

Status PlanManager::write_plan(const Plan& plan) const {
  LUMO_CHECK(check_plan_source(plan.source));
  auto held = LUMO_TRY(storage_->lock());
  return write_plan_locked(plan);
}

Status PlanManager::write_plan_locked(const Plan& plan) const {
  // Refused here as well, before the remote is looked for, so that the refusal names the
  // source rather than passing for a plan without a remote.
  LUMO_CHECK(check_plan_source(plan.source));
  Plan to_write = plan;
  const auto remote = LUMO_TRY(read_remote(plan));
  if (remote && !remote->vocabulary_mapping.empty()) {
    to_write = LUMO_TRY(with_context(remote->apply_vocabulary_mappings(plan),
                                     fmt::format("Failed to apply vocabulary mappings for remote '{}'", remote->id)));
  }
  const Path dir = storage_->plan_dir();
  LUMO_CHECK(storage_->create_dir_all(dir));
  const std::string name = LUMO_TRY(plan_file_name(to_write.source, to_write.valid_from));
  const std::string text = LUMO_TRY(with_context(to_write.to_toml(), "Failed to serialize plan to TOML"));
  return with_context(storage_->write_string(dir / name, text), "Failed to write plan file");
}

Status PlanManager::for_each_plan_file(
    const std::function<Status(const Path&, const std::string&, Plan&)>& visit) const {
  const Path dir = storage_->plan_dir();
  const std::string context = fmt::format("Failed to read plan directory: {}", path_text(dir));
  // The storage lists a missing directory as empty; a missing plans directory is a
  // fault of the ledger, not a ledger without plans.
  if (!storage_->exists(dir)) return fail(Error("No such directory").context(context));
  std::vector<Path> paths = LUMO_TRY(with_context(storage_->list_files(dir, "*.toml"), context));
  // The work must not depend on the order a storage happens to list in.
  std::sort(paths.begin(), paths.end());
  for (const Path& path : paths) {
    // The pattern is only a hint to the storage (one written in Python may list every
    // entry): a file is a plan file when its last extension is exactly "toml". ".toml"
    // alone is a name without an extension.
    if (path.filename().extension() != ".toml") continue;
    // Each plan is looked at as soon as it is read, so a field the operation does not
    // support is reported at the first plan, before any later file is read.
    const std::string text = LUMO_TRY(storage_->read_string(path));
    Plan plan = LUMO_TRY(Plan::deserialize(text));
    LUMO_CHECK(visit(path, text, plan));
  }
  return {};
}

Result<std::map<std::string, uint64_t>> PlanManager::get_field_usage_stats(std::string_view field) const {
  std::map<std::string, uint64_t> counts;
  LUMO_CHECK(for_each_plan_file([&](const Path&, const std::string&, Plan& plan) -> Status {
    if (field == "tracker") {
      for (const auto& [key, name] : plan.trackers) ++counts[key];
      return {};
    }
    const auto* list = field_list(plan, field);
    if (!list) return unsupported_field(field);
    for (const auto& value : *list) ++counts[value];
    return {};
  }));
  return counts;
}

Result<uint64_t> PlanManager::replace_field_in_all_plans(std::string_view field, std::string_view old_value,
                                                         std::string_view new_value) const {
  auto held = LUMO_TRY(storage_->lock());

  struct Changed {
    Path path;         // the file it was read from
    std::string text;  // what that file held
    Plan plan;
  };
  std::vector<Changed> changed;
  LUMO_CHECK(for_each_plan_file([&](const Path& path, const std::string& text, Plan& plan) -> Status {
    const std::string prefix = fmt::format("{}:", plan.source);
    const std::string_view old_v = strip_source(old_value, prefix);
    const std::string_view new_v = strip_source(new_value, prefix);
    if (old_v == new_v) return {};
    auto* list = field_list(plan, field);
    if (!list) return unsupported_field(field);
    if (std::ranges::find(*list, old_v) == list->end()) return {};
    std::ranges::replace(*list, old_v, new_v);
    changed.push_back(Changed{path, text, std::move(plan)});
    return {};
  }));

  // A changed plan goes to the file named by its own source and valid_from. Where that
  // name is not the one it was read from, writing it must not overwrite another plan:
  // an existing plan file, or the file another changed plan goes to. A name that exists
  // need not be another file, though: a file system that folds case or normalises
  // Unicode (the default on some platforms) finds Work.20250101.toml under
  // work.20250101.toml. No storage can say whether two names are one file, so the
  // contents decide: the same file read through either name gives the same text, and a
  // copy with the same text loses nothing when it is replaced.
  const Path dir = storage_->plan_dir();
  std::map<Path, Path> targets;  // file written -> file read
  for (const auto& [path, text, plan] : changed) {
    const Path target = dir / LUMO_TRY(plan_file_name(plan.source, plan.valid_from));
    const bool moves = target.filename() != path.filename();
    if (moves && storage_->exists(target)) {
      auto held_there = storage_->read_string(target);
      if (!held_there) {
        return fail(std::move(held_there).error().context(fmt::format(
            "Cannot rewrite plan file {}: its contents name the file {}, which cannot be read; nothing was written",
            path_text(path), path_text(target))));
      }
      if (*held_there != text) {
        return fail(fmt::format(
            "Cannot rewrite plan file {}: its contents name the file {}, which holds another plan; nothing was written",
            path_text(path), path_text(target)));
      }
    }
    const auto [other, fresh] = targets.emplace(target, path);
    if (!fresh) {
      return fail(fmt::format(
          "Cannot rewrite plan file {}: its contents name the file {}, to which the plan of {} goes as well; "
          "nothing was written",
          path_text(path), path_text(target), path_text(other->second)));
    }
  }

  uint64_t written = 0;
  for (const auto& [path, text, plan] : changed) {
    LUMO_CHECK(write_plan_locked(plan));
    ++written;
  }
  return written;
}

Result<std::vector<PluginObjectHandle>> PlanManager::remotes(PluginManagerMutex& plugins) {
  const PluginManagerMutex::Guard manager = LUMO_TRY(plugins.lock());
  return manager->plan_remotes();
}

}  // namespace lumo
