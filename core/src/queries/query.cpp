/*
 * Parses filter texts such as "role=dev" into a field, an operator and a value, reads a session's
 * text for each field, and sums session durations grouped by the values of the filtered fields.
 * Filter::from_str resolves the field name through FIELD_NAMES. query_sessions wraps each filter
 * in a Matcher, skips logs outside the date bounds and keeps only sessions that pass every
 * matcher. It then adds each kept session's length under a key built from the filters' fields in
 * filter order. The vector overload only collects the logs' addresses and hands them to the
 * pointer overload.
 */
#include "lumo/queries/query.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace lumo {

namespace {

struct FieldName {
  std::string_view name;
  FilterField field;
};

// Every name a filter text may use; the first of each field is the one it is shown by.
constexpr std::array<FieldName, 9> FIELD_NAMES{{
    {"title", FilterField::Title},
    {"alias", FilterField::Title},
    {"role", FilterField::Role},
    {"impact", FilterField::Impact},
    {"objective", FilterField::Impact},
    {"mode", FilterField::Mode},
    {"action", FilterField::Mode},
    {"subject", FilterField::Subject},
    {"note", FilterField::Note},
}};

// A filter with its value lowercased once, so a query lowercases each session text
// only once per filter.
struct Matcher {
  const Filter* filter;
  std::string lowered_value;

  // Only Contains reads lowered_value; for the other operators it stays empty.
  explicit Matcher(const Filter& f)
      : filter(&f), lowered_value(f.op == FilterOperator::Contains ? unicode_lower(f.value) : std::string()) {}

  bool matches(const Session& session) const {
    const OptText& text = session_field(session, filter->field);
    // A session without the field fails every filter, NotEquals included, so "note!=x" also drops
    // sessions that have no note.
    if (!text) return false;
    switch (filter->op) {
      // Equals and NotEquals compare exactly and are case-sensitive; only Contains ignores case.
      case FilterOperator::Equals: return *text == filter->value;
      case FilterOperator::NotEquals: return *text != filter->value;
      case FilterOperator::Contains:
        // An empty Contains value matches any present text, so "note~" keeps every session that
        // has a note.
        return lowered_value.empty() || unicode_lower(*text).find(lowered_value) != std::string::npos;
    }
    return false;
  }
};

}  // namespace

std::string FilterError::message() const {
  switch (kind_) {
    case Kind::InvalidFormat: return fmt::format("Invalid filter format: {}", detail_);
    case Kind::InvalidField: return fmt::format("Invalid field: {}", detail_);
  }
  return detail_;
}

// Lookup ignores case: "Objective" lowers to "objective" and gives Impact. The error keeps the
// name as it was written.
FilterResult<FilterField> filter_field_from_str(std::string_view name) {
  const std::string lowered = unicode_lower(name);
  for (const FieldName& entry : FIELD_NAMES) {
    if (entry.name == lowered) return entry.field;
  }
  return std::unexpected(FilterError::invalid_field(std::string(name)));
}

// The first entry listed for a field wins, so Impact is shown as "impact"; an unlisted field gives
// an empty view.
std::string_view filter_field_name(FilterField field) {
  for (const FieldName& entry : FIELD_NAMES) {
    if (entry.field == field) return entry.name;
  }
  return {};
}

const OptText& session_field(const Session& session, FilterField field) {
  switch (field) {
    case FilterField::Title: return session.title;
    case FilterField::Role: return session.role;
    case FilterField::Impact: return session.impact;
    case FilterField::Mode: return session.mode;
    case FilterField::Subject: return session.subject;
    case FilterField::Note: return session.note;
  }
  return session.note;  // not reached: every field is listed above
}

std::string_view filter_operator_text(FilterOperator op) {
  switch (op) {
    case FilterOperator::Equals: return "=";
    case FilterOperator::Contains: return "~";
    case FilterOperator::NotEquals: return "!=";
  }
  return "";
}

// Example: in "role != dev", "!=" is found at 5, giving field "role" and value "dev". In "a=b!=c",
// "!=" is found at 3, and the name "a=b" fails as an invalid field. Text with no operator gives
// InvalidFormat, and an empty value is accepted.
FilterResult<Filter> Filter::from_str(std::string_view text) {
  // "!=" is looked for before "=", and "=" before "~": the first operator found decides
  // where the field name ends, wherever the others stand.
  static constexpr std::array<std::pair<std::string_view, FilterOperator>, 3> OPERATORS{{
      {"!=", FilterOperator::NotEquals},
      {"=", FilterOperator::Equals},
      {"~", FilterOperator::Contains},
  }};
  for (const auto& [written, op] : OPERATORS) {
    const std::size_t at = text.find(written);
    if (at == std::string_view::npos) continue;
    const std::string_view name = trim(text.substr(0, at));
    auto field = filter_field_from_str(name);
    if (!field) return std::unexpected(field.error());
    return Filter{*field, op, std::string(trim(text.substr(at + written.size())))};
  }
  return std::unexpected(FilterError::invalid_format(std::string(text)));
}

// A Matcher is built on every call, so a Contains value is lowercased each time; query_sessions
// builds its matchers only once per query.
bool Filter::matches(const Session& session) const { return Matcher(*this).matches(session); }

QueryResult query_sessions(const std::vector<Log>& logs, const std::vector<Filter>& filters,
                           const std::optional<Date>& from_date, const std::optional<Date>& to_date) {
  std::vector<const Log*> in_place;
  in_place.reserve(logs.size());
  for (const Log& log : logs) in_place.push_back(&log);
  return query_sessions(in_place, filters, from_date, to_date);
}

QueryResult query_sessions(const std::vector<const Log*>& logs, const std::vector<Filter>& filters,
                           const std::optional<Date>& from_date, const std::optional<Date>& to_date) {
  std::vector<Matcher> matchers;
  matchers.reserve(filters.size());
  for (const Filter& f : filters) matchers.emplace_back(f);

  QueryResult totals;
  for (const Log* log_ptr : logs) {
    const Log& log = *log_ptr;
    // Both date bounds are inclusive; a missing bound leaves that side open.
    if (from_date && log.date < *from_date) continue;
    if (to_date && log.date > *to_date) continue;
    for (const Session& session : log.timeline) {
      bool passes = true;
      for (const Matcher& m : matchers) {
        if (!m.matches(session)) {
          passes = false;
          break;
        }
      }
      if (!passes) continue;
      // Only closed sessions that do not end before they start count; the others
      // create no key either.
      if (!session.end || session.end->time() < session.start.time()) continue;
      QueryKey key;
      key.reserve(filters.size());
      // A missing field becomes an empty string, so a missing text and an empty text share a key.
      // With no filters, every counted session adds to one empty key.
      for (const Filter& f : filters) key.push_back(session_field(session, f.field).value_or(std::string()));
      totals[std::move(key)] += session.end->time() - session.start.time();
    }
  }
  return totals;
}

}  // namespace lumo
