/*
 * Reads and writes a plan: a source, a date range, lists of roles, modes, impacts and subjects, a
 * tracker map and session hints. Reading goes through the TOML table's entries in text order, and
 * small reader helpers turn a wrong type or a bad value into an error located at the node. A hint
 * may be a table of named keys or a positional array of five or six texts. Plans and hints also
 * convert to and from Record values, with empty fields left out. Writing first checks that every
 * text is UTF-8, then PlanWriter appends the lines in a fixed order; the plan id is an ASCII slug
 * of its source, made with one shared ICU transliterator.
 */
#include "lumo/models/plan.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "lumo/time/datetime_reader.hpp"
#include "base/unicode.hpp"
#include "formats/toml_reader.hpp"
#include "formats/toml_record.hpp"
#include "formats/toml_string.hpp"

namespace lumo {

namespace {

// Phrases for the "expected ..." part of type errors, both for TOML nodes and for Record values.
constexpr std::string_view EXPECT_DATE = "a formatted date string";
constexpr std::string_view EXPECT_STRING = "a string";
constexpr std::string_view EXPECT_SEQUENCE = "a sequence";
constexpr std::string_view EXPECT_MAP = "a map";
constexpr std::string_view EXPECT_HINT = "struct SessionHint";
// Used when a positional hint has the wrong length; a five-element array is still accepted.
constexpr std::string_view EXPECT_HINT_LENGTH = "struct SessionHint with 6 elements";

// ---------------------------------------------------------------- reading TOML

Error located(std::string message, const toml::node& node) { return toml_located(std::move(message), node); }

Error invalid_type(const toml::node& node, std::string_view expected) { return toml_invalid_type(node, expected); }

Result<std::string> read_text(const toml::node& node) { return toml_read_text(node); }

Result<std::vector<std::string>> read_text_list(const toml::node& node) { return toml_read_text_list(node); }

// A non-string gets a type error; a string that is not "%Y-%m-%d" gets the parser's message,
// located at the node.
Result<Date> read_date(const toml::node& node) {
  const auto* s = node.as_string();
  if (!s) return fail(invalid_type(node, EXPECT_DATE));
  auto date = datetime_reader::parse_date(s->get(), "%Y-%m-%d");
  if (!date) return fail(located(date.error().message(), node));
  return *date;
}

// Every value must be text: the first one that is not fails the whole map.
Result<TrackerMap> read_trackers(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (!table) return fail(invalid_type(node, EXPECT_MAP));
  TrackerMap out;
  // The table gives its keys in order: each goes at the end.
  for (const auto& [key, value] : *table) out.emplace_hint(out.end(), std::string(key.str()), LUMO_TRY(read_text(value)));
  return out;
}

// Unknown keys are ignored and absent optional fields stay unset, so {title = "Deep work", mode =
// "focus"} gives a hint with no role, impact, subject or trackers.
Result<SessionHint> hint_from_table(const toml::table& table) {
  std::optional<std::string> title;
  SessionHint hint;
  for (const auto& [key, node] : toml_entries_in_text_order(table)) {
    if (key == "title") {
      title = LUMO_TRY(read_text(*node));
    } else if (key == "role") {
      hint.role = LUMO_TRY(read_text(*node));
    } else if (key == "impact") {
      hint.impact = LUMO_TRY(read_text(*node));
    } else if (key == "mode") {
      hint.mode = LUMO_TRY(read_text(*node));
    } else if (key == "subject") {
      hint.subject = LUMO_TRY(read_text(*node));
    } else if (key == "trackers") {
      hint.trackers = LUMO_TRY(read_text_list(*node));
    }
  }
  // Checked after the loop, so where the title sits in the table does not matter; the error points
  // at the whole table.
  if (!title) return fail(located("missing field `title`", table));
  hint.title = std::move(*title);
  return hint;
}

Result<SessionHint> hint_from_array(const toml::array& arr) {
  // Order is title, role, impact, mode, subject, then optional trackers. Four elements gives
  // "invalid length 4, expected struct SessionHint with 6 elements". In this form all four
  // optional fields end up set.
  if (arr.size() < 5 || arr.size() > 6) {
    return fail(located(fmt::format("invalid length {}, expected {}", arr.size(), EXPECT_HINT_LENGTH), arr));
  }
  SessionHint hint;
  hint.title = LUMO_TRY(read_text(arr[0]));
  hint.role = LUMO_TRY(read_text(arr[1]));
  hint.impact = LUMO_TRY(read_text(arr[2]));
  hint.mode = LUMO_TRY(read_text(arr[3]));
  hint.subject = LUMO_TRY(read_text(arr[4]));
  if (arr.size() == 6) hint.trackers = LUMO_TRY(read_text_list(arr[5]));
  return hint;
}

// ---------------------------------------------------------------- reading records

std::string describe(const Record& value) {
  // Strings are quoted as TOML basic strings; sequences and maps are named only by their kind.
  switch (value.type()) {
    case Record::value_t::null:
      return "null";
    case Record::value_t::string:
      return fmt::format("string {}", toml_basic_string(value.get_ref<const std::string&>()));
    case Record::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Record::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Record::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Record::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Record::value_t::array:
      return "sequence";
    case Record::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

// A number 3 where text is expected gives "invalid type: integer `3`, expected a string".
std::unexpected<Error> record_type_error(const Record& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Result<std::string> record_text(const Record& value) {
  if (!value.is_string()) return record_type_error(value, EXPECT_STRING);
  return value.get<std::string>();
}

// ---------------------------------------------------------------- writing

bool is_bare_key(std::string_view key) {
  // The empty key is not bare, so toml_key quotes it.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// "jira" stays as it is; "my tracker" is written as a quoted key.
std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_basic_string(key); }

// Keys are appended without quoting, so callers pass keys that are already valid TOML; values are
// always written as basic strings.
class PlanWriter {
 public:
  explicit PlanWriter(bool compact) : compact_(compact) {}

  void text(std::string_view key, std::string_view value) {
    out_ += fmt::format("{} = {}\n", key, toml_basic_string(value));
  }

  void array(std::string_view key, const std::vector<std::string>& items) {
    // One line when compact or with fewer than two items, e.g. roles = ["a"]; otherwise each item
    // goes on its own indented line with a trailing comma, which TOML arrays allow.
    if (compact_ || items.size() < 2) {
      std::string joined;
      for (const auto& item : items) {
        if (!joined.empty()) joined += ", ";
        joined += toml_basic_string(item);
      }
      out_ += fmt::format("{} = [{}]\n", key, joined);
      return;
    }
    out_ += fmt::format("{} = [\n", key);
    for (const auto& item : items) out_ += fmt::format("    {},\n", toml_basic_string(item));
    out_ += "]\n";
  }

  // The blank line before each header keeps tables apart in the text.
  void header(std::string_view header) { out_ += fmt::format("\n{}\n", header); }

  std::string take() { return std::move(out_); }

 private:
  bool compact_;
  std::string out_;
};

// Texts that are not UTF-8 would make a file that no TOML reader takes back.
Status check_utf8(const Plan& plan) {
  // The error shows a lossy rendering of the text, so the message itself is readable.
  auto check = [](std::string_view text, std::string_view what) -> Status {
    if (is_valid_utf8(text)) return {};
    return fail(fmt::format("plan {} is not valid UTF-8: {}", what, utf8_lossy(text)));
  };
  auto check_all = [&](const std::vector<std::string>& items, std::string_view what) -> Status {
    for (const auto& item : items) LUMO_CHECK(check(item, what));
    return {};
  };
  // Every text that will reach the output is checked before anything is written, so a failure
  // yields an error and no partial text.
  LUMO_CHECK(check(plan.source, "source"));
  LUMO_CHECK(check_all(plan.roles, "role"));
  LUMO_CHECK(check_all(plan.modes, "mode"));
  LUMO_CHECK(check_all(plan.impacts, "impact"));
  LUMO_CHECK(check_all(plan.subjects, "subject"));
  for (const auto& [key, name] : plan.trackers) {
    // Tracker keys become TOML keys and need the same check as values.
    LUMO_CHECK(check(key, "tracker key"));
    LUMO_CHECK(check(name, "tracker name"));
  }
  for (const auto& hint : plan.hints) {
    LUMO_CHECK(check(hint.title, "hint title"));
    for (const auto* opt : {&hint.role, &hint.impact, &hint.mode, &hint.subject}) {
      if (*opt) LUMO_CHECK(check(**opt, "hint value"));
    }
    LUMO_CHECK(check_all(hint.trackers, "hint tracker"));
  }
  return {};
}

// Top-level keys come before any header, because after a header each key line belongs to that
// table. valid_from is always written, while empty lists are left out.
Result<std::string> write_plan_text(const Plan& plan, bool compact) {
  LUMO_CHECK(check_utf8(plan));
  PlanWriter w(compact);
  w.text("source", plan.source);
  w.text("valid_from", format_plan_date(plan.valid_from));
  if (plan.valid_until) w.text("valid_until", format_plan_date(*plan.valid_until));
  if (!plan.roles.empty()) w.array("roles", plan.roles);
  if (!plan.modes.empty()) w.array("modes", plan.modes);
  if (!plan.impacts.empty()) w.array("impacts", plan.impacts);
  if (!plan.subjects.empty()) w.array("subjects", plan.subjects);
  if (!plan.trackers.empty()) {
    w.header("[trackers]");
    // Keys that are not bare are quoted.
    for (const auto& [key, name] : plan.trackers) w.text(toml_key(key), name);
  }
  for (const auto& hint : plan.hints) {
    w.header("[[hints]]");
    w.text("title", hint.title);
    if (hint.role) w.text("role", *hint.role);
    if (hint.impact) w.text("impact", *hint.impact);
    if (hint.mode) w.text("mode", *hint.mode);
    if (hint.subject) w.text("subject", *hint.subject);
    if (!hint.trackers.empty()) w.array("trackers", hint.trackers);
  }
  return w.take();
}

// ---------------------------------------------------------------- slugs

// The transliterator is costly to build, so one is shared; ICU does not promise that
// one instance may transliterate on several threads at once, hence the lock.
std::string to_ascii(std::string_view text) {
  // Static local initialisation happens once even with several threads; the mutex guards only the
  // transliterate call.
  static std::mutex mutex;
  static std::unique_ptr<icu::Transliterator> transliterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    // On failure the pointer is left null, and every later call returns its input unchanged.
    if (U_FAILURE(status)) t.reset();
    return t;
  }();
  // Without a transliterator, slugify then treats each non-ASCII byte as a separator.
  if (!transliterator) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  {
    std::lock_guard<std::mutex> lock(mutex);
    transliterator->transliterate(u);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- SessionHint

Result<SessionHint> SessionHint::from_toml(const toml::node& node) {
  // A table is read by key name and an array by position; any other node is a type error.
  if (const toml::table* table = node.as_table()) return hint_from_table(*table);
  if (const toml::array* arr = node.as_array()) return hint_from_array(*arr);
  return fail(invalid_type(node, EXPECT_HINT));
}

Result<SessionHint> SessionHint::from_record(const Record& record) {
  if (!record.is_object()) return record_type_error(record, EXPECT_HINT);
  std::optional<std::string> title;
  SessionHint hint;
  for (const auto& [key, value] : record.items()) {
    // Points at whichever of the four optional fields the key names, so that one branch handles
    // null and text for all of them.
    std::optional<std::string>* optional = nullptr;
    if (key == "title") {
      title = LUMO_TRY(record_text(value));
      continue;
    }
    if (key == "role") optional = &hint.role;
    if (key == "impact") optional = &hint.impact;
    if (key == "mode") optional = &hint.mode;
    if (key == "subject") optional = &hint.subject;
    if (optional) {
      // An explicit null clears the field instead of failing.
      if (value.is_null()) {
        optional->reset();
      } else {
        *optional = LUMO_TRY(record_text(value));
      }
    } else if (key == "trackers") {
      // Trackers must be a sequence of strings, and the first non-string item fails the hint.
      if (!value.is_array()) return record_type_error(value, EXPECT_SEQUENCE);
      hint.trackers.clear();
      for (const auto& item : value) hint.trackers.push_back(LUMO_TRY(record_text(item)));
    }
  }
  // As in the TOML form, the title is the only required field.
  if (!title) return fail("missing field `title`");
  hint.title = std::move(*title);
  return hint;
}

// Unset fields and empty trackers are left out, matching what from_record accepts back.
Record SessionHint::to_record() const {
  Record out = Record::object();
  out["title"] = title;
  if (role) out["role"] = *role;
  if (impact) out["impact"] = *impact;
  if (mode) out["mode"] = *mode;
  if (subject) out["subject"] = *subject;
  if (!trackers.empty()) out["trackers"] = trackers;
  return out;
}

// ---------------------------------------------------------------- Plan

Result<Plan> Plan::deserialize(std::string_view toml_text) {
  const toml::table table = LUMO_TRY(parse_toml(toml_text));
  return from_toml_table(table);
}

// Collects each field as an optional and builds the plan at the end, so key order in the file does
// not matter.
Result<Plan> Plan::from_toml_table(const toml::table& table) {
  std::optional<std::string> source;
  std::optional<Date> valid_from;
  std::optional<Date> valid_until;
  std::optional<std::vector<std::string>> roles, modes, impacts, subjects;
  std::optional<TrackerMap> trackers;
  std::optional<std::vector<SessionHint>> hints;

  // Each field may be met once; "actions" and "objectives" stand for modes and impacts.
  auto once = [](const auto& field, std::string_view name, const toml::node& node) -> Status {
    // Only the aliased fields can repeat, because a TOML table cannot hold the same key twice.
    // Having both "modes" and "actions" gives "duplicate field `modes`", pointing at the later
    // node.
    if (field.has_value()) return fail(located(fmt::format("duplicate field `{}`", name), node));
    return {};
  };

  // Unknown keys are skipped.
  for (const auto& [key, node] : toml_entries_in_text_order(table)) {
    if (key == "source") {
      source = LUMO_TRY(read_text(*node));
    } else if (key == "valid_from") {
      valid_from = LUMO_TRY(read_date(*node));
    } else if (key == "valid_until") {
      valid_until = LUMO_TRY(read_date(*node));
    } else if (key == "roles") {
      roles = LUMO_TRY(read_text_list(*node));
    } else if (key == "modes" || key == "actions") {
      LUMO_CHECK(once(modes, "modes", *node));
      modes = LUMO_TRY(read_text_list(*node));
    } else if (key == "impacts" || key == "objectives") {
      LUMO_CHECK(once(impacts, "impacts", *node));
      impacts = LUMO_TRY(read_text_list(*node));
    } else if (key == "subjects") {
      subjects = LUMO_TRY(read_text_list(*node));
    } else if (key == "trackers") {
      trackers = LUMO_TRY(read_trackers(*node));
    } else if (key == "hints") {
      const toml::array* arr = node->as_array();
      // Hints must be an array; each element is read by SessionHint::from_toml, and the first
      // failure aborts the whole plan.
      if (!arr) return fail(invalid_type(*node, EXPECT_SEQUENCE));
      std::vector<SessionHint> read;
      read.reserve(arr->size());
      for (const toml::node& item : *arr) read.push_back(LUMO_TRY(SessionHint::from_toml(item)));
      hints = std::move(read);
    }
  }

  // Only source and valid_from are required; missing lists and maps become empty, and valid_until
  // stays optional.
  if (!source) return fail("missing field `source`");
  if (!valid_from) return fail("missing field `valid_from`");

  Plan plan{std::move(*source),
            *valid_from,
            valid_until,
            std::move(roles).value_or(std::vector<std::string>{}),
            std::move(modes).value_or(std::vector<std::string>{}),
            std::move(impacts).value_or(std::vector<std::string>{}),
            std::move(subjects).value_or(std::vector<std::string>{}),
            std::move(trackers).value_or(TrackerMap{}),
            std::move(hints).value_or(std::vector<SessionHint>{})};
  return plan;
}

// Arrays of two or more items are spread over several lines; the compact form below keeps each
// array on one line.
Result<std::string> Plan::to_toml() const { return write_plan_text(*this, false); }

Result<std::string> Plan::to_toml_compact() const { return write_plan_text(*this, true); }

// Mirrors the TOML writer: dates go through format_plan_date and empty collections are left out.
Record Plan::to_record() const {
  Record out = Record::object();
  out["source"] = source;
  out["valid_from"] = format_plan_date(valid_from);
  if (valid_until) out["valid_until"] = format_plan_date(*valid_until);
  if (!roles.empty()) out["roles"] = roles;
  if (!modes.empty()) out["modes"] = modes;
  if (!impacts.empty()) out["impacts"] = impacts;
  if (!subjects.empty()) out["subjects"] = subjects;
  if (!trackers.empty()) {
    Record map = Record::object();
    for (const auto& [key, name] : trackers) map[key] = name;
    out["trackers"] = std::move(map);
  }
  if (!hints.empty()) {
    Record list = Record::array();
    for (const auto& hint : hints) list.push_back(hint.to_record());
    out["hints"] = std::move(list);
  }
  return out;
}

// Sources that differ only in case or punctuation share an id: "My Plan!" and "my-plan" both give
// "my-plan".
std::string Plan::id() const { return slugify(source); }

std::string slugify(std::string_view text) {
  // Pure ASCII skips the transliterator and its lock.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string latin = ascii ? std::string(text) : to_ascii(text);
  std::string slug;
  // Any run of other characters becomes one hyphen, and only between alphanumerics: "  Deep --
  // Work 2 " gives "deep-work-2". Text with no letters or digits gives an empty slug.
  bool pending_hyphen = false;
  for (char c : latin) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (digit || lower || upper) {
      if (pending_hyphen && !slug.empty()) slug += '-';
      pending_hyphen = false;
      slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      pending_hyphen = true;
    }
  }
  return slug;
}

std::string format_plan_date(const Date& date) {
  // Years 0 to 9999 are zero-padded to four digits, e.g. year 7 gives "0007-03-05"; other years
  // fall back to format_date.
  if (date.year() >= 0 && date.year() <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}", date.year(), date.month(), date.day());
  }
  return format_date(date);
}

}  // namespace lumo
