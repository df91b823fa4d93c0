/*
 * Builds Session values and their ids, and reads sessions from TOML tables and from field
 * dictionaries, turning their start and end times of day into zoned instants on a given date. When
 * no id is stored, the id is the SHA-256 hex of the start second and five text fields. create and
 * from_dict_with_tz fill it in, from_toml_table keeps whatever was read, and effective_id computes
 * it on demand. Both from_toml_table overloads share session_from_table, which moves strings out
 * of a table passed as an rvalue. TOML times go through parse_time_from_toml, which also accepts
 * an offset form, while dictionary times go through combine_date_time, which refuses offsets.
 */
#include "lumo/models/session.hpp"

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "lumo/time/datetime_reader.hpp"
#include "base/hashes.hpp"
#include "base/number_reader.hpp"
#include "base/unicode.hpp"

namespace lumo {

Session Session::create(OptText title, OptText role, OptText impact, OptText mode, OptText subject,
                        std::vector<std::string> trackers, ZonedInstant start, std::optional<ZonedInstant> end,
                        OptText note) {
  // The id is computed before the Session is built because the fields it reads are moved into the
  // Session afterwards.
  std::string id = compute_id(start, title, role, impact, mode, subject);
  // The last two values are the reflection score and the reflection, both left empty.
  return Session{std::move(id),    std::move(title),    std::move(role),  std::move(impact),
                 std::move(mode),  std::move(subject),  std::move(trackers), std::move(start),
                 std::move(end),   std::move(note),     std::nullopt,     std::nullopt};
}

std::string Session::compute_id(const ZonedInstant& start, const OptText& title, const OptText& role,
                                const OptText& impact, const OptText& mode, const OptText& subject) {
  // An absent text becomes empty, so absent and empty fields give the same id.
  auto part = [](const OptText& t) -> std::string_view { return t ? std::string_view(*t) : std::string_view(); };
  // Six values joined by newlines; for example, start second 1700000000 with only title "Deep
  // work" gives "1700000000\nDeep work\n\n\n\n". Zone, end, trackers and note do not affect the
  // id, and neither does any part of the start below a second.
  const std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", start.unix_seconds(), part(title), part(role),
                                       part(impact), part(mode), part(subject));
  return sha256_hex(text);
}

std::string Session::effective_id() const {
  // A stored id wins, even if it no longer matches the fields.
  return id ? *id : compute_id(start, title, role, impact, mode, subject);
}

namespace {

// The nodes of the keys a session reads, found in one pass over the table's entries
// (a year's read converts some three thousand sessions).
template <class Node>
struct SessionNodes {
  // A pointer stays null when its key is absent.
  Node* id = nullptr;
  Node* title = nullptr;
  Node* alias = nullptr;
  Node* role = nullptr;
  Node* impact = nullptr;
  Node* objective = nullptr;
  Node* mode = nullptr;
  Node* action = nullptr;
  Node* subject = nullptr;
  Node* trackers = nullptr;
  Node* start = nullptr;
  Node* end = nullptr;
  Node* note = nullptr;
  Node* reflection_score = nullptr;
  Node* reflection = nullptr;

  template <class Table>
  explicit SessionNodes(Table& table) {
    // Each key is matched against the fixed list in the chain below, and unknown keys are ignored.
    for (auto&& [key, node] : table) {
      const std::string_view k = key.str();
      Node** slot = k == "id"                 ? &id
                    : k == "title"            ? &title
                    : k == "alias"            ? &alias
                    : k == "role"             ? &role
                    : k == "impact"           ? &impact
                    : k == "objective"        ? &objective
                    : k == "mode"             ? &mode
                    : k == "action"           ? &action
                    : k == "subject"          ? &subject
                    : k == "trackers"         ? &trackers
                    : k == "start"            ? &start
                    : k == "end"              ? &end
                    : k == "note"             ? &note
                    : k == "reflection_score" ? &reflection_score
                    : k == "reflection"       ? &reflection
                                              : nullptr;
      if (slot) *slot = &node;
    }
  }
};

// The text of a node (for a key pair the first key decides whenever it is present).
// From a table that is given away (`Node` not const) the text is moved out, not copied.
template <class Node>
OptText toml_text(Node* node, Node* fallback = nullptr) {
  // The fallback is used only when the primary node is absent. A present primary that is not a
  // string gives nullopt; for example, title = 5 with alias = "x" gives no title.
  if (!node) node = fallback;
  if (node && node->is_string()) return std::move(node->as_string()->get());
  return std::nullopt;
}

template <class Table>
Result<Session> session_from_table(Table& table, const Date& date, const Zone& zone) {
  using Node = std::conditional_t<std::is_const_v<Table>, const toml::node, toml::node>;
  // Node takes on the table's constness, so strings are moved out only when the table is mutable.
  const SessionNodes<Node> nodes(table);

  std::vector<std::string> trackers;
  // Trackers may be a single string or an array. Elements that are not strings are skipped, and
  // any other type leaves the list empty.
  if (Node* node = nodes.trackers) {
    if (node->is_string()) {
      trackers.push_back(std::move(node->as_string()->get()));
    } else if (auto* arr = node->as_array()) {
      trackers.reserve(arr->size());
      for (auto& element : *arr) {
        if (element.is_string()) trackers.push_back(std::move(element.as_string()->get()));
      }
    }
  }

  const Node* start_node = nodes.start;
  // start is the only required key, and it must be a string.
  if (!start_node || !start_node->is_string()) return fail("Missing 'start' field in session");
  ZonedInstant start = LUMO_TRY(Session::parse_time_from_toml(start_node->as_string()->get(), date, zone));

  std::optional<ZonedInstant> end;
  // An end that is not a string is ignored, but an end string that fails to parse fails the whole
  // session.
  if (const Node* node = nodes.end; node && node->is_string()) {
    end = LUMO_TRY(Session::parse_time_from_toml(node->as_string()->get(), date, zone));
  }

  std::optional<int32_t> score;
  // A score is kept only if it is an integer in the int32 range; 3000000000 is above 2147483647,
  // so it gives no score.
  if (const Node* node = nodes.reflection_score; node && node->is_integer()) {
    const int64_t v = node->as_integer()->get();
    if (v >= INT32_MIN && v <= INT32_MAX) score = static_cast<int32_t>(v);
  }

  // The id is kept as read, and may be absent; from_dict_with_tz fills it in instead.
  return Session{toml_text(nodes.id),
                 toml_text(nodes.title, nodes.alias),
                 toml_text(nodes.role),
                 toml_text(nodes.impact, nodes.objective),
                 toml_text(nodes.mode, nodes.action),
                 toml_text(nodes.subject),
                 std::move(trackers),
                 std::move(start),
                 std::move(end),
                 toml_text(nodes.note),
                 score,
                 toml_text(nodes.reflection)};
}

}  // namespace

Result<Session> Session::from_toml_table(const toml::table& table, const Date& date, const Zone& zone) {
  return session_from_table(table, date, zone);
}

// Inside this overload the named parameter is an lvalue, so Table is deduced as a mutable
// toml::table and strings are moved out of the caller's table.
Result<Session> Session::from_toml_table(toml::table&& table, const Date& date, const Zone& zone) {
  return session_from_table(table, date, zone);
}

Result<ZonedInstant> Session::parse_time_from_toml(std::string_view text, const Date& date, const Zone& zone) {
  const std::string_view trimmed = trim(text);
  // Treated as an offset form if the text contains any '+', or contains a '-' and is at least six
  // characters long. "09:30-05:00" counts as an offset form, while "9-30" does not and then fails
  // the colon check.
  const bool has_offset = trimmed.find('+') != std::string_view::npos ||
                          (trimmed.find('-') != std::string_view::npos && trimmed.size() >= 6);
  if (has_offset) {
    // The trimmed text is appended to the formatted date after a 'T' and parsed with the %z
    // pattern. The resulting instant is carried in `zone`, not in the offset written in the text.
    const std::string full = fmt::format("{}T{}", format_date(date), trimmed);
    const absl::Time t = LUMO_TRY(datetime_reader::parse_instant_with_offset(full, "%Y-%m-%dT%H:%M%z"));
    return ZonedInstant(t, zone);
  }

  // Exactly two parts around one colon. Messages are formatted only on failure: this
  // runs twice for every session of every log read.
  const std::size_t colon = trimmed.find(':');
  // "9:30" passes this check, while "930" and "9:30:00" fail it.
  if (colon == std::string_view::npos || trimmed.find(':', colon + 1) != std::string_view::npos) {
    return fail(fmt::format("Invalid time format: {}", trimmed));
  }
  // Each side is trimmed again, so " 9 : 05 " gives hour 9 and minute 5.
  const uint32_t hour = LUMO_TRY(parse_u32(trim(trimmed.substr(0, colon))));
  const uint32_t minute = LUMO_TRY(parse_u32(trim(trimmed.substr(colon + 1))));

  auto invalid = [&] { return fail(fmt::format("Invalid datetime: {} {}:{}", format_date(date), hour, minute)); };
  // The hour must be 0 to 23 and the minute 0 to 59; a value out of range fails with the same
  // message as an unresolvable time.
  if (hour > 23 || minute > 59) return invalid();
  const absl::CivilSecond local(date.year(), date.month(), date.day(), static_cast<int>(hour),
                                static_cast<int>(minute), 0);
  // When resolve_unique returns nothing for the local time, the call fails; combine_date_time
  // reports that case as ambiguous or nonexistent.
  const auto t = resolve_unique(zone.tz(), local);
  if (!t) return invalid();
  return ZonedInstant(*t, zone);
}

// Any '+' or '-' anywhere in the text is refused, so this path has no offset form. The remaining
// text is parsed as %H:%M through datetime_reader.
Result<ZonedInstant> combine_date_time(const Date& date, const Zone& zone, std::string_view time_text) {
  if (time_text.find_first_of("+-") != std::string_view::npos) {
    return fail(fmt::format("Fixed-offset time strings like '{}' are not allowed. Use HH:MM format.", time_text));
  }
  auto tod = datetime_reader::parse_time(time_text, "%H:%M");
  if (!tod) return fail(fmt::format("Invalid time format: {}", time_text));
  const absl::CivilSecond local(date.year(), date.month(), date.day(), tod->hour, tod->minute, 0);
  const auto t = resolve_unique(zone.tz(), local);
  if (!t) {
    return fail(fmt::format("Ambiguous or nonexistent time for {} in {}", format_civil_second(local), zone.name()));
  }
  return ZonedInstant(*t, zone);
}

std::expected<Session, std::string> Session::from_dict_with_tz(FieldDict fields, const Date& date,
                                                               const Zone& zone) {
  // The fallback key is looked up only when the primary key is absent, and a primary value that is
  // not a string gives nullopt. The string is moved out of `fields`, which is why each key is read
  // only once below.
  auto text = [&](std::string_view key, std::string_view fallback = {}) -> OptText {
    auto it = fields.find(std::string(key));
    if (it == fields.end() && !fallback.empty()) it = fields.find(std::string(fallback));
    if (it != fields.end()) {
      if (auto* s = std::get_if<std::string>(&it->second)) return std::move(*s);
    }
    return std::nullopt;
  };

  std::vector<std::string> trackers;
  // The trackers value may be a list or a single string; any other alternative leaves the list
  // empty.
  if (auto it = fields.find("trackers"); it != fields.end()) {
    if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
      trackers = std::move(*list);
    } else if (auto* one = std::get_if<std::string>(&it->second)) {
      trackers.push_back(std::move(*one));
    }
  }

  const OptText start_text = text("start");
  if (!start_text) return std::unexpected<std::string>("Missing 'start' field in session dict");
  auto start = combine_date_time(date, zone, *start_text);
  // A failure's message text is turned into the string error type this method returns.
  if (!start) return std::unexpected<std::string>(start.error().message());

  std::optional<ZonedInstant> end;
  if (const OptText end_text = text("end")) {
    auto e = combine_date_time(date, zone, *end_text);
    if (!e) return std::unexpected<std::string>(e.error().message());
    end = std::move(*e);
  }

  std::optional<int32_t> score;
  if (auto it = fields.find("reflection_score"); it != fields.end()) {
    // Only an int32_t alternative is taken as the score; any other alternative is ignored.
    if (auto* v = std::get_if<int32_t>(&it->second)) score = *v;
  }

  Session session{text("id"),
                  text("title", "alias"),
                  text("role"),
                  text("impact", "objective"),
                  text("mode", "action"),
                  text("subject"),
                  std::move(trackers),
                  std::move(*start),
                  std::move(end),
                  text("note"),
                  score,
                  text("reflection")};
  // Unlike the TOML path, this path always leaves the session with an id.
  if (!session.id) {
    session.id = compute_id(session.start, session.title, session.role, session.impact, session.mode,
                            session.subject);
  }
  return session;
}

bool Session::eq(const Session& o) const {
  // Two absent ends are equal. Times are compared through same_instant rather than ==.
  const bool ends_equal = (!end && !o.end) || (end && o.end && end->same_instant(*o.end));
  return id == o.id && title == o.title && role == o.role && impact == o.impact && mode == o.mode &&
         subject == o.subject && trackers == o.trackers && start.same_instant(o.start) && ends_equal &&
         note == o.note && reflection_score == o.reflection_score && reflection == o.reflection;
}

}  // namespace lumo
