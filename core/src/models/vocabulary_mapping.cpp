// The vocabulary-mapping engine: templates, validation, matching, and the two
// operations that run a remote's mappings over a plan. See remote.hpp for the rules.

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lumo/models/remote.hpp"
#include "base/unicode.hpp"

namespace lumo {

namespace {

// Compiled once, on first use (thread-safe static initialisation), then only read.
const re2::RE2& placeholder_regex() {
  // Matches "{name}" or "{name|filters}". In "{team|trim}", group 1 is "team" and group 2 is
  // "|trim". A "{" that does not fit this form stays literal text.
  static const re2::RE2 regex(R"(\{([^}|]+)(\|[^}]+)?\})");
  return regex;
}

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }
std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// RE2 spells a named group (?P<name>...); patterns may also use (?<name>...). Only a
// "(?<" that opens a group is rewritten: not an escaped "\(", not one inside a
// character class or a \Q...\E literal, and not a look-behind "(?<=" / "(?<!" (which
// RE2 refuses with its own message).
std::string rewrite_named_groups(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  const std::size_t n = pattern.size();
  bool in_class = false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // A \Q with no \E is copied as it stands up to the end of the pattern.
      if (i + 1 < n && pattern[i + 1] == 'Q') {
        const std::size_t end = pattern.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? n : end + 2;
        out.append(pattern.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      // The backslash is copied together with the next character, so "\[" or "\(" never opens a
      // class or a group.
      out += c;
      if (i + 1 < n) out += pattern[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" belongs to the class.
      if (i + 1 < n && pattern[i + 1] == '^') out += pattern[++i];
      // For example, in "[]a]" or "[^]a]" the first "]" is copied here and the class stays open.
      if (i + 1 < n && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    // "(?<name>" becomes "(?P<name>". Skipping two characters leaves "name>" to be copied as
    // ordinary text. A "(?<" at the very end is kept as it is.
    if (pattern.substr(i, 3) == "(?<" && i + 3 < n && pattern[i + 3] != '=' && pattern[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Full Unicode upper-casing in the root locale; unicode_lower (base/unicode.hpp) is its mirror.
std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

Result<std::string> apply_filter(std::string_view name, std::string value) {
  // Filter names are compared exactly, after apply_filters trims them.
  if (name == "trim") return std::string(trim(value));
  if (name == "lowercase") return unicode_lower(value);
  if (name == "uppercase") return unicode_upper(value);
  if (name == "slugify") return slugify(value);
  return fail(fmt::format("Unknown filter: {}", name));
}

// "|a|b" (group 2 of a placeholder): every leading "|" dropped, the rest split at each
// "|"; an empty rest is one empty piece.
Result<std::string> apply_filters(std::string_view filters, std::string value) {
  while (!filters.empty() && filters.front() == '|') filters.remove_prefix(1);
  // For example, "|trim|lowercase" on " AB " gives "ab". An empty piece, as in "a||b", reaches
  // apply_filter as "" and fails as an unknown filter.
  for (;;) {
    const std::size_t bar = filters.find('|');
    const std::string_view piece_text = filters.substr(0, bar);
    value = LUMO_TRY(apply_filter(trim(piece_text), std::move(value)));
    if (bar == std::string_view::npos) break;
    filters.remove_prefix(bar + 1);
  }
  return value;
}

std::optional<std::string> qualified(const std::optional<std::string>& value, std::string_view source) {
  if (!value) return std::nullopt;
  // A value that already holds ':' is taken as qualified. Otherwise it gains the source, so for
  // source "gh", "dev" becomes "gh:dev".
  if (value->find(':') != std::string::npos) return value;
  return fmt::format("{}:{}", source, *value);
}

// The items a mapping of this source type tests: (value tested, source id).
std::vector<std::pair<std::string, std::string>> source_items(const Plan& plan, VocabularyType type) {
  std::vector<std::pair<std::string, std::string>> items;
  auto from_list = [&](const std::vector<std::string>& list) {
    for (const auto& entry : list) items.emplace_back(entry, fmt::format("{}:{}", plan.source, entry));
  };
  switch (type) {
    case VocabularyType::Tracker:
      // Trackers are tested by their name but identified by their key. List entries serve as both
      // the tested value and the id.
      for (const auto& [key, name] : plan.trackers) items.emplace_back(name, fmt::format("{}:{}", plan.source, key));
      break;
    case VocabularyType::Role: from_list(plan.roles); break;
    case VocabularyType::Impact: from_list(plan.impacts); break;
    case VocabularyType::Mode: from_list(plan.modes); break;
    case VocabularyType::Subject: from_list(plan.subjects); break;
  }
  return items;
}

std::vector<std::string>* target_list(Plan& plan, VocabularyType type) {
  switch (type) {
    case VocabularyType::Role: return &plan.roles;
    case VocabularyType::Impact: return &plan.impacts;
    case VocabularyType::Mode: return &plan.modes;
    case VocabularyType::Subject: return &plan.subjects;
    case VocabularyType::Tracker: return nullptr;
  }
  return nullptr;
}

const std::optional<std::string>& target_value(const MappingResult& result, VocabularyType type) {
  // The static lets the Tracker case return a reference that stays valid after the call.
  static const std::optional<std::string> none;
  switch (type) {
    case VocabularyType::Role: return result.role;
    case VocabularyType::Impact: return result.impact;
    case VocabularyType::Mode: return result.mode;
    case VocabularyType::Subject: return result.subject;
    case VocabularyType::Tracker: return none;
  }
  return none;
}

using OptText = std::optional<std::string>;

// The template rendered, or none without a template.
Result<OptText> render(const OptText& template_text, const NamedGroups& match, std::string_view value,
                       std::string_view source_id) {
  if (!template_text) return OptText();
  return OptText(LUMO_TRY(VocabularyMapping::apply_template(*template_text, match, value, source_id)));
}

Result<MappingResult> result_of(const VocabularyMapping& mapping, const NamedGroups& match, std::string_view value,
                                std::string_view source_id) {
  // Every template present is rendered, including those not of the target type. Any failure, such
  // as a missing group, fails the whole result.
  MappingResult result;
  result.target_type = mapping.target_type;
  result.role = LUMO_TRY(render(mapping.role, match, value, source_id));
  result.impact = LUMO_TRY(render(mapping.impact, match, value, source_id));
  result.mode = LUMO_TRY(render(mapping.mode, match, value, source_id));
  result.subject = LUMO_TRY(render(mapping.subject, match, value, source_id));
  if (mapping.trackers) {
    std::vector<std::string> rendered;
    rendered.reserve(mapping.trackers->size());
    for (const auto& t : *mapping.trackers) {
      rendered.push_back(LUMO_TRY(VocabularyMapping::apply_template(t, match, value, source_id)));
    }
    result.trackers = std::move(rendered);
  }
  return result;
}

Result<std::string> title_of(const VocabularyMapping& mapping, const NamedGroups& match, std::string_view name,
                             std::string_view source_id) {
  // Without a title template the tested value itself becomes the title.
  if (!mapping.title) return std::string(name);
  return VocabularyMapping::apply_template(*mapping.title, match, name, source_id);
}

}  // namespace

// ---------------------------------------------------------------- MappingPattern

std::optional<NamedGroups> MappingPattern::search(std::string_view text) const {
  const re2::RE2& re = *regex_;
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> submatch(static_cast<std::size_t>(groups) + 1);
  // The search is unanchored and only the first match counts.
  if (!re.Match(piece(text), 0, text.size(), re2::RE2::UNANCHORED, submatch.data(), groups + 1)) {
    return std::nullopt;
  }
  NamedGroups named;
  // Only named groups are collected, so templates can reach them plus source_id and original, but
  // not numbered groups. A group that did not take part maps to nullopt, and one that matched
  // empty maps to "".
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    const re2::StringPiece& taken = submatch[static_cast<std::size_t>(index)];
    named.emplace(name, taken.data() ? std::optional<std::string>(std::string(view(taken))) : std::nullopt);
  }
  return named;
}

// ---------------------------------------------------------------- VocabularyMapping

Status VocabularyMapping::validate() const {
  // Each target needs its own template field to be present. Tracker is refused as a target
  // outright.
  switch (target_type) {
    case VocabularyType::Tracker: return fail("Cannot map to tracker (trackers are source data only)");
    case VocabularyType::Role:
      if (!role) return fail("Role mapping requires 'role' field");
      break;
    case VocabularyType::Impact:
      if (!impact) return fail("Impact mapping requires 'impact' field");
      break;
    case VocabularyType::Mode:
      if (!mode) return fail("Mode mapping requires 'mode' field");
      break;
    case VocabularyType::Subject:
      if (!subject) return fail("Subject mapping requires 'subject' field");
      break;
  }
  return {};
}

Result<MappingPattern> VocabularyMapping::regex() const {
  re2::RE2::Options options;
  // Pattern errors are only returned, never logged. The pattern is compiled anew on each call, and
  // copies of the MappingPattern share the compiled regex.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(rewrite_named_groups(pattern), options);
  if (!compiled->ok()) return fail(fmt::format("Invalid regex pattern '{}': {}", pattern, compiled->error()));
  return MappingPattern(std::move(compiled));
}

Result<std::optional<MappingResult>> VocabularyMapping::try_match(std::string_view value,
                                                                  std::string_view source_id) const {
  // try_match recompiles the pattern on every call.
  const MappingPattern compiled = LUMO_TRY(regex());
  const auto match = compiled.search(value);
  if (!match) return std::optional<MappingResult>();
  return std::optional<MappingResult>(LUMO_TRY(result_of(*this, *match, value, source_id)));
}

Result<std::string> VocabularyMapping::apply_template(std::string_view template_text, const NamedGroups& match,
                                                      std::string_view value, std::string_view source_id) {
  const re2::RE2& placeholder = placeholder_regex();
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece found[3];
  while (pos < template_text.size() &&
         placeholder.Match(piece(template_text), pos, template_text.size(), re2::RE2::UNANCHORED, found, 3)) {
    const std::size_t start = static_cast<std::size_t>(found[0].data() - template_text.data());
    out.append(template_text.substr(pos, start - pos));

    const std::string_view name = view(found[1]);
    std::string resolved;
    // The reserved names source_id and original take precedence over capture groups of the same
    // name.
    if (name == "source_id") {
      resolved = std::string(source_id);
    } else if (name == "original") {
      resolved = std::string(value);
    } else {
      const auto group = match.find(std::string(name));
      if (group == match.end() || !group->second) return fail(fmt::format("Capture group '{}' not found", name));
      resolved = *group->second;
    }
    if (found[2].data()) resolved = LUMO_TRY(apply_filters(view(found[2]), std::move(resolved)));
    out += resolved;
    // For example, "{source_id}/{team|lowercase}" with source id "gh:7" and group team "Core"
    // gives "gh:7/core", and text after the last placeholder is appended below.
    pos = start + found[0].size();
  }
  if (pos < template_text.size()) out.append(template_text.substr(pos));
  return out;
}

// ---------------------------------------------------------------- Remote

Result<Plan> Remote::apply_vocabulary_mappings(const Plan& plan) const {
  Plan out = plan;
  // All mappings are validated before any runs, so an invalid one leaves no partial plan.
  for (const auto& mapping : vocabulary_mapping) LUMO_CHECK(mapping.validate());

  for (const auto& mapping : vocabulary_mapping) {
    // Compiled at the first item, so a mapping with nothing to test never fails on its
    // pattern.
    std::optional<MappingPattern> compiled;
    // Items come from the input plan, not from out, so values added by earlier mappings are never
    // tested by later ones.
    for (const auto& [value, source_id] : source_items(plan, mapping.source_type)) {
      if (!compiled) compiled = LUMO_TRY(mapping.regex());
      const auto match = compiled->search(value);
      if (!match) continue;
      const MappingResult result = LUMO_TRY(result_of(mapping, *match, value, source_id));

      if (mapping.source_type == VocabularyType::Tracker) {
        // At most one hint is added per tracker id, counting hints already in the plan. The first
        // mapping to match that tracker supplies it.
        const bool hinted = std::ranges::any_of(out.hints, [&](const SessionHint& hint) {
          return std::ranges::find(hint.trackers, source_id) != hint.trackers.end();
        });
        if (!hinted) {
          SessionHint hint;
          hint.title = LUMO_TRY(title_of(mapping, *match, value, source_id));
          hint.role = qualified(result.role, plan.source);
          hint.impact = qualified(result.impact, plan.source);
          hint.mode = qualified(result.mode, plan.source);
          hint.subject = qualified(result.subject, plan.source);
          hint.trackers = {source_id};
          out.hints.push_back(std::move(hint));
        }
      }

      // validate() made sure the target is a list and its template is present.
      std::vector<std::string>* list = target_list(out, mapping.target_type);
      const OptText& derived = target_value(result, mapping.target_type);
      // Derived list values go in unqualified and without duplicates, whereas hint fields are
      // qualified with the source.
      if (list && derived && std::ranges::find(*list, *derived) == list->end()) list->push_back(*derived);
    }
  }
  return out;
}

Result<std::vector<TrackerMapping>> Remote::generate_tracker_mappings(const Plan& plan) const {
  std::vector<TrackerMapping> out;
  for (const auto& mapping : vocabulary_mapping) {
    // These mappings are not validated here. Their patterns are compiled even when the plan has no
    // trackers.
    if (mapping.source_type != VocabularyType::Tracker) continue;
    const MappingPattern compiled = LUMO_TRY(mapping.regex());
    for (const auto& [key, name] : plan.trackers) {
      const std::string source_id = fmt::format("{}:{}", plan.source, key);
      const auto match = compiled.search(name);
      if (!match) continue;
      const OptText role = LUMO_TRY(render(mapping.role, *match, name, source_id));
      const OptText impact = LUMO_TRY(render(mapping.impact, *match, name, source_id));
      const OptText mode = LUMO_TRY(render(mapping.mode, *match, name, source_id));
      const OptText subject = LUMO_TRY(render(mapping.subject, *match, name, source_id));
      // A tracker is listed once for each mapping that matches it and renders at least one
      // template.
      if (!role && !impact && !mode && !subject) continue;
      // Rendered before the entry is built: returning from inside its initialiser would
      // leave the members built so far undestroyed.
      std::string title = LUMO_TRY(title_of(mapping, *match, name, source_id));
      out.push_back(TrackerMapping{source_id, name, std::move(title),
                                   qualified(role, plan.source), qualified(impact, plan.source),
                                   qualified(mode, plan.source), qualified(subject, plan.source)});
    }
  }
  return out;
}

}  // namespace lumo
