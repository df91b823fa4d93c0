/*
 * Writes JsonValue trees as JSON text, either in the objects' own member order or in a canonical
 * order that sorts keys by their written, escaped bytes. Reads JSON text into a JsonDocument
 * through a SAX builder that refuses repeated keys; the text's size and nesting are bounded before
 * the parse, and any NUL byte is refused after it. Also writes and reads RFC 3339 date-times for
 * ZonedInstant, and words type-mismatch and missing-field errors in a fixed form.
 */
#include "lumo/formats/json.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "lumo/time/datetime_reader.hpp"
#include "base/quoted.hpp"
#include "base/unicode.hpp"
#include "formats/nesting_check.hpp"

namespace lumo {

namespace {

// ---- writing -------------------------------------------------------------------------

// How a byte stands inside a written JSON string: itself, or its escape. Writing and the
// canonical order both go through here, so the order is that of the written bytes.
std::string_view escaped_byte(unsigned char c, char (&buffer)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
      if (c < 0x20) {
        constexpr std::string_view HEX = "0123456789abcdef";
        buffer[0] = '\\';
        buffer[1] = 'u';
        buffer[2] = buffer[3] = '0';
        buffer[4] = HEX[c >> 4];
        buffer[5] = HEX[c & 0xf];
        // The returned view points into the caller's buffer, so it is only good until the next
        // call that uses the same buffer.
        return std::string_view(buffer, 6);
      }
      buffer[0] = static_cast<char>(c);
      return std::string_view(buffer, 1);
  }
}

Status append_string(std::string& out, std::string_view text) {
  // Checked before anything is appended, so a refused string leaves no partial text of itself.
  if (!is_valid_utf8(text)) return fail("a JSON string must be valid UTF-8");
  out.push_back('"');
  char buffer[6];
  // Each escape is copied into out before the buffer is reused for the next byte.
  for (char ch : text) out += escaped_byte(static_cast<unsigned char>(ch), buffer);
  out.push_back('"');
  return {};
}

// The bytes of a key as written, without its opening quotation mark (the same for every
// key): the escaped text, then the closing quotation mark.
class WrittenKeyBytes {
 public:
  // Holds only a view, so the key's text must outlive the reader.
  explicit WrittenKeyBytes(std::string_view key) : key_(key) {}

  // The next byte, or -1 past the closing quotation mark.
  int next() {
    while (pending_.empty()) {
      // pos_ runs one past the key's size to mark the closing quotation mark as already given.
      if (pos_ > key_.size()) return -1;
      if (pos_ == key_.size()) {
        ++pos_;
        // The closing mark (0x22) is compared like any byte. So "a" sorts before "ab" (0x22 <
        // 'b'), but after "a!" (0x21 < 0x22), exactly as the written keys compare.
        return '"';
      }
      pending_ = escaped_byte(static_cast<unsigned char>(key_[pos_++]), buffer_);
    }
    const auto c = static_cast<unsigned char>(pending_.front());
    pending_.remove_prefix(1);
    return c;
  }

 private:
  std::string_view key_;
  std::size_t pos_ = 0;
  // Holds a six-byte escape that pending_ may point into.
  char buffer_[6];
  std::string_view pending_;
};

// Declared ahead because objects and values write each other recursively.
Status append_value(std::string& out, const JsonValue& value, JsonForm form);

Status append_object(std::string& out, const JsonValue::Object& members, JsonForm form) {
  // Pointers order the members without copying them.
  std::vector<const JsonValue::Object::value_type*> ordered;
  ordered.reserve(members.size());
  for (const auto& member : members) ordered.push_back(&member);
  // The sort is stable, so members whose keys compare equal keep their given order; other forms
  // keep the object's own order.
  if (form == JsonForm::Canonical) {
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return canonical_key_less(a->first, b->first); });
  }
  out.push_back('{');
  bool first = true;
  for (const auto* member : ordered) {
    if (!first) out.push_back(',');
    first = false;
    // Keys go through the same UTF-8 check as values, so a key that is not UTF-8 fails the whole
    // write.
    LUMO_CHECK(append_string(out, member->first));
    out.push_back(':');
    LUMO_CHECK(append_value(out, member->second, form));
  }
  out.push_back('}');
  return {};
}

Status append_value(std::string& out, const JsonValue& value, JsonForm form) {
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        // Any alternative not matched by the branches below is handed to append_object.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          LUMO_CHECK(append_string(out, v));
        } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            LUMO_CHECK(append_value(out, v[i], form));
          }
          out.push_back(']');
        } else {
          LUMO_CHECK(append_object(out, v, form));
        }
        return {};
      },
      value.variant());
}

// Each field is zero-padded to its width, so any four-digit year gives a text of 19 characters.
std::string date_time_text(const absl::CivilSecond& cs) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", cs.year(), cs.month(), cs.day(), cs.hour(), cs.minute(),
                     cs.second());
}

// The shortest of 3, 6 or 9 digits that holds the nanoseconds exactly; empty for none.
std::string exact_fraction(int64_t nanos) {
  // Assumes nanoseconds within one second. For example, 120'000'000 gives ".120", 1'500'000 gives
  // ".001500" and 1'500 gives ".000001500".
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// ---- reading -------------------------------------------------------------------------

// Builds the document from the parser's events, refusing repeated members as they
// arrive (the nesting was bounded before the parser started). Members are appended without a search: the key sets already
// tell a repeat, and a search per member would make a text of many members slow.
class StrictBuilder {
 public:
  // Fills the referenced document in place as events arrive. A handler that returns false makes
  // the library stop the parse.
  explicit StrictBuilder(JsonDocument& root) : root_(root) {}

  bool null() { return add(JsonDocument(nullptr)) != nullptr; }
  bool boolean(bool v) { return add(JsonDocument(v)) != nullptr; }
  bool number_integer(JsonDocument::number_integer_t v) { return add(JsonDocument(v)) != nullptr; }
  bool number_unsigned(JsonDocument::number_unsigned_t v) { return add(JsonDocument(v)) != nullptr; }
  bool number_float(JsonDocument::number_float_t v, const std::string&) { return add(JsonDocument(v)) != nullptr; }
  // The parser hands over its own string, so it is moved rather than copied.
  bool string(std::string& v) { return add(JsonDocument(std::move(v))) != nullptr; }
  bool binary(JsonDocument::binary_t& v) { return add(JsonDocument(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(JsonDocument::object()); }
  bool key(std::string& k) {
    // Keys are tracked per open object, so the same key in two sibling objects is allowed.
    // {"a":1,"a":2} stops with "duplicate field `a`", the key shown unquoted.
    if (!frames_.back().keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // Kept until the value event that follows uses it in add.
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Closing drops the innermost frame with its key set; later values go to the enclosing
    // container.
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonDocument::array()); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  // Returning false ends the parse, and error_ keeps the message that parse_json then reports.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string_view what = ex.what();
    if (what.starts_with('[')) {
      const std::size_t close = what.find("] ");
      // Cuts everything up to and including the first "] ".
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // An open container, and for objects the keys it has received so far.
  struct Frame {
    JsonDocument* container;
    std::unordered_set<std::string> keys;
  };

  // Adds the empty container as a value of its parent, then makes it the target of the values that
  // follow.
  bool open(JsonDocument container) {
    JsonDocument* added = add(std::move(container));
    if (!added) return false;
    frames_.push_back(Frame{added, {}});
    return true;
  }

  // A pointer into a container stays valid while it is open: only the innermost open
  // container grows.
  JsonDocument* add(JsonDocument value) {
    // With nothing open, the value is the whole document and replaces the root.
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonDocument& parent = *frames_.back().container;
    if (parent.is_object()) {
      // The member is appended to the object's storage, reached as its Container type, in arrival
      // order. No key search is made, since key() has already refused repeats.
      auto& members = static_cast<JsonDocument::object_t::Container&>(parent.get_ref<JsonDocument::object_t&>());
      members.emplace_back(std::move(key_), std::move(value));
      return &members.back().second;
    }
    auto& items = parent.get_ref<JsonDocument::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }

  JsonDocument& root_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string error_;
};

// Wraps a fixed datetime_reader message as a failed result.
std::unexpected<Error> reader_error(std::string_view message) { return fail(std::string(message)); }

// Reads an RFC 3339 text field by field.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Every field has a fixed width: a four-digit year and two digits for the rest. The date uses
  // '-', 'T', 't' or a blank separates date and time, and the time uses ':'.
  Result<ZonedInstant> read() {
    const int64_t year = LUMO_TRY(digits(4));
    LUMO_CHECK(literal("-"));
    // Month and day are not range-checked here; make_civil_second handles that below.
    const int month = static_cast<int>(LUMO_TRY(digits(2)));
    LUMO_CHECK(literal("-"));
    const int day = static_cast<int>(LUMO_TRY(digits(2)));
    LUMO_CHECK(literal("Tt "));
    const int hour = static_cast<int>(LUMO_TRY(digits(2)));
    LUMO_CHECK(literal(":"));
    const int minute = static_cast<int>(LUMO_TRY(digits(2)));
    LUMO_CHECK(literal(":"));
    const int second = static_cast<int>(LUMO_TRY(digits(2)));

    int64_t nanos = 0;
    // A fraction is optional, but a '.' must be followed by at least one digit.
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      int count = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        // Digits past the ninth are below a nanosecond: read and dropped.
        if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
        ++count;
        ++pos_;
      }
      // A '.' at the very end reads as too short; a '.' followed by a non-digit reads as invalid.
      if (count == 0) return at_end() ? reader_error(datetime_reader::TOO_SHORT) : reader_error(datetime_reader::INVALID);
      // Scales to nanoseconds: ".5" has count 1 and nanos 5, which becomes 500'000'000.
      for (int i = count; i < 9; ++i) nanos *= 10;
    }

    // A "Z" or an offset is required, so a text that stops after the time is too short.
    if (at_end()) return reader_error(datetime_reader::TOO_SHORT);
    std::optional<int32_t> offset;
    const char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
    } else if (sign == '+' || sign == '-') {
      ++pos_;
      const int oh = static_cast<int>(LUMO_TRY(digits(2)));
      LUMO_CHECK(literal(":"));
      const int om = static_cast<int>(LUMO_TRY(digits(2)));
      if (oh > 23 || om > 59) return reader_error(datetime_reader::OUT_OF_RANGE);
      // The offset in seconds: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
      offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
      return reader_error(datetime_reader::INVALID);
    }
    // Anything after the offset is refused as too long.
    if (!at_end()) return reader_error(datetime_reader::TOO_LONG);

    const auto local = make_civil_second(year, month, day, hour, minute, second);
    // When make_civil_second gives no value, the fields are refused as out of range.
    if (!local) return reader_error(datetime_reader::OUT_OF_RANGE);
    // The fields are read as UTC wall time and the offset is then subtracted: 10:00 at +02:00 is
    // 08:00 UTC.
    const absl::Time instant =
        absl::FromCivil(*local, absl::UTCTimeZone()) - absl::Seconds(offset.value_or(0)) + absl::Nanoseconds(nanos);
    // The zone is UTC. The written offset, absent for "Z", is kept so that serialize_datetime can
    // write that same offset back.
    return ZonedInstant(instant, Zone::utc()).with_written_offset(offset);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  // Reads exactly count digits; anything shorter is too short, a non-digit invalid.
  Result<int64_t> digits(int count) {
    int64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end()) return reader_error(datetime_reader::TOO_SHORT);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return reader_error(datetime_reader::INVALID);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // One of the given characters.
  Status literal(std::string_view accepted) {
    if (at_end()) return reader_error(datetime_reader::TOO_SHORT);
    if (accepted.find(text_[pos_]) == std::string_view::npos) return reader_error(datetime_reader::INVALID);
    ++pos_;
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool canonical_key_less(std::string_view a, std::string_view b) {
  // Compares the written bytes of both keys one at a time, the opening quotation mark left out.
  WrittenKeyBytes left(a), right(b);
  for (;;) {
    const int l = left.next();
    const int r = right.next();
    if (l != r) return l < r;
    // Each side gives its closing mark before -1, so both reach -1 at once only after equal bytes;
    // the keys are then equal and neither is less.
    if (l < 0) return false;
  }
}

Result<std::string> write_json(const JsonValue& value, JsonForm form) {
  std::string out;
  // On failure, the partly written text is dropped.
  LUMO_CHECK(append_value(out, value, form));
  return out;
}

std::string serialize_datetime(const ZonedInstant& instant) {
  const absl::Time t = instant.time();
  const int64_t nanos = instant.subsecond_nanos();
  std::optional<int32_t> offset = instant.written_offset();
  const std::string& zone = instant.zone().name();
  // A UTC zone with no written offset is written with "Z" and microseconds, truncated: under 1'000
  // ns gives no fraction, and 1'234'567 ns gives ".001234".
  if (!offset && (zone == "UTC" || zone == "Etc/UTC")) {
    const std::string fraction = nanos < 1'000 ? std::string() : fmt::format(".{:06}", nanos / 1'000);
    return date_time_text(absl::ToCivilSecond(t, absl::UTCTimeZone())) + fraction + "Z";
  }
  // Whole minutes, cut toward zero: RFC 3339 offsets have no seconds.
  const int32_t seconds = offset ? *offset : static_cast<int32_t>(instant.zone().tz().At(t).offset);
  const int32_t minutes = seconds / 60;
  // The local time comes from shifting the instant by the offset and reading it as UTC.
  const absl::CivilSecond local = absl::ToCivilSecond(t + absl::Minutes(minutes), absl::UTCTimeZone());
  const int32_t magnitude = minutes < 0 ? -minutes : minutes;
  // This form writes the exact fraction. 19800 seconds give "+05:30", -19800 give "-05:30", and
  // zero gives "+00:00".
  return fmt::format("{}{}{}{:02}:{:02}", date_time_text(local), exact_fraction(nanos), minutes < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

Result<JsonDocument> parse_json(std::string_view text) {
  // The size is checked before nesting or parsing, so an oversized text is never scanned.
  if (text.size() > JSON_MAX_BYTES) {
    return fail(fmt::format("JSON text of {} bytes is larger than the {} bytes a ledger file may hold", text.size(),
                            JSON_MAX_BYTES));
  }
  LUMO_CHECK(check_json_nesting(text));
  JsonDocument root;
  StrictBuilder builder(root);
  const bool ok = JsonDocument::sax_parse(text.begin(), text.end(), &builder);
  // The generic text is used when the parse failed without the builder recording a message.
  if (!ok) return fail(builder.error().empty() ? std::string("invalid JSON text") : builder.error());
  // The library's reader takes a NUL byte for the end of the input, so whatever follows
  // one would pass unread. Inside the value a NUL has already failed the parse (raw in a
  // string, or cutting the value short), so one found now stands after the value.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::size_t line_start = text.rfind('\n', nul);
    const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + nul, '\n')) + 1;
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fail(fmt::format(
        "parse error at line {}, column {}: syntax error while parsing value - unexpected '<U+0000>'; expected end of "
        "input",
        line, column));
  }
  return root;
}

std::string json_unexpected(const JsonDocument& value) {
  switch (value.type()) {
    case JsonDocument::value_t::null: return "null";
    case JsonDocument::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case JsonDocument::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    // Unsigned and signed stored integers are both shown as "integer".
    case JsonDocument::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case JsonDocument::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case JsonDocument::value_t::string: return "string " + quoted_text(value.get_ref<const std::string&>());
    case JsonDocument::value_t::array: return "sequence";
    case JsonDocument::value_t::object: return "map";
    // Any other stored type falls back to the word "value".
    default: return "value";
  }
}

Error json_invalid_type(const JsonDocument& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", json_unexpected(value), expected));
}

Error json_missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Result<std::string> json_text(const JsonDocument& value) {
  if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
  // Returns a copy of the string.
  return value.get_ref<const std::string&>();
}

Result<std::optional<std::string>> json_optional_text(const JsonDocument& value) {
  // Null gives an empty optional; any other non-string fails with "expected a string".
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(LUMO_TRY(json_text(value)));
}

Result<ZonedInstant> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

Result<ZonedInstant> deserialize_datetime(const JsonDocument& value) {
  // Non-strings are refused with the expected form named; strings go through the RFC 3339 reader.
  if (!value.is_string()) return fail(json_invalid_type(value, "an RFC 3339 date and time string"));
  return parse_rfc3339(value.get_ref<const std::string&>());
}

Result<std::optional<ZonedInstant>> deserialize_optional_datetime(const JsonDocument& value) {
  // Null gives no instant; anything else must be a valid date-time string.
  if (value.is_null()) return std::optional<ZonedInstant>();
  return std::optional<ZonedInstant>(LUMO_TRY(deserialize_datetime(value)));
}

}  // namespace lumo
