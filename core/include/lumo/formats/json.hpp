#pragma once
// The JSON texts of the ledger: how they are written, how an instant is written in them,
// and how they are read.
//
// Writing. Records build a `JsonValue` tree and `write_json` turns it into bytes, in one
// of two forms. Compact: no whitespace, object members in the order the record gives
// them. Canonical: the same, with the members of every object ordered by the bytes of
// their written key (quotation marks and escapes included, compared as unsigned bytes),
// so a key followed by a blank stands before the bare key. Inside strings both forms
// escape the quotation mark, the reverse solidus and every character below U+0020 (\b,
// \f, \n, \r, \t, else \u00XX); all else is written as its own UTF-8 bytes. Escaping
// every control character means each text we write can be read back: a raw line feed
// inside a string is not JSON.
//
// Reading. nlohmann/json parses through its event interface into an ordered tree, which
// lets us refuse what the plain parser would accept: a member given twice ("duplicate
// field `x`"). Before that, the text is refused when it is larger than JSON_MAX_BYTES or
// nests deeper than the limit every ledger file keeps (check_json_nesting, the rule the
// TOML files follow too). The record readers walk the tree in
// document order, so the first bad member decides the error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumo/base/error.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

// ---- writing -------------------------------------------------------------------------

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  // Members in the order the record gives them.
  using Object = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(std::string text) : value_(std::move(text)) {}
  JsonValue(std::string_view text) : value_(std::string(text)) {}
  JsonValue(const char* text) : value_(std::string(text)) {}
  JsonValue(int64_t number) : value_(number) {}
  JsonValue(Array items) : value_(std::move(items)) {}
  JsonValue(Object members) : value_(std::move(members)) {}

  // The text, or null when absent.
  static JsonValue text_or_null(const std::optional<std::string>& text) {
    return text ? JsonValue(*text) : JsonValue();
  }

  const auto& variant() const { return value_; }

 private:
  std::variant<std::nullptr_t, int64_t, std::string, Array, Object> value_{nullptr};
};

enum class JsonForm { Compact, Canonical };

// The text of the value. Fails only on a string that is not UTF-8, which no JSON text
// may hold.
Result<std::string> write_json(const JsonValue& value, JsonForm form);

// The order of object members in the canonical form: by the bytes of the written keys
// (escapes and closing quotation mark included, compared as unsigned bytes), so "a b"
// and "a!" stand before "a", and "k#" before "k\"". A compact text whose members must
// stand as a stored text has them (a timesheet's signed actor entries) sorts by it too.
bool canonical_key_less(std::string_view a, std::string_view b);

// The text of an instant (without quotation marks):
// - an instant read from a JSON text with a numeric offset is written with that offset
//   again, in the form below;
// - otherwise, in the zone named exactly "UTC" or "Etc/UTC": "2025-03-07T09:00:00Z", with
//   six fraction digits (whole microseconds) when at least one microsecond is past the
//   second;
// - in any other zone: the wall-clock time with its offset, "+01:00" ("+00:00", never
//   "Z"), and a fraction of 3, 6 or 9 digits only when one is needed. An offset with
//   seconds (local mean time of old dates) is cut to whole minutes, and the wall clock
//   is read in that cut offset, so the text still names the instant exactly.
std::string serialize_datetime(const ZonedInstant& instant);

// ---- reading -------------------------------------------------------------------------

using JsonDocument = nlohmann::ordered_json;

// Far above any real timesheet file.
inline constexpr std::size_t JSON_MAX_BYTES = std::size_t{64} * 1024 * 1024;

// One JSON value with nothing but whitespace after it: a text the parser refuses, a
// member given twice, or a text too large or too deeply nested fails.
Result<JsonDocument> parse_json(std::string_view text);

// How a refusal names a value it did not expect: "null", "boolean `true`", "integer
// `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_unexpected(const JsonDocument& value);
// "invalid type: {unexpected}, expected {expected}".
Error json_invalid_type(const JsonDocument& value, std::string_view expected);
// "missing field `{}`".
Error json_missing_field(std::string_view name);

// A JSON string; otherwise the type refusal naming "a string".
Result<std::string> json_text(const JsonDocument& value);
// A JSON string or null (absent).
Result<std::optional<std::string>> json_optional_text(const JsonDocument& value);

// An RFC 3339 date-time ("2025-03-07T10:00:00.25+01:00", "...Z"), held as the same
// instant in the zone "UTC". A numeric offset stays with the instant (see
// serialize_datetime), so the text it was read from is written again byte for byte.
// Refusals use the date-time reader's messages.
Result<ZonedInstant> parse_rfc3339(std::string_view text);
// A JSON string read by parse_rfc3339.
Result<ZonedInstant> deserialize_datetime(const JsonDocument& value);
// Null (absent), or as deserialize_datetime.
Result<std::optional<ZonedInstant>> deserialize_optional_datetime(const JsonDocument& value);

}  // namespace lumo
