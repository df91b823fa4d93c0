#pragma once
// Where the time went: session filters written as short texts ("role=dev",
// "title~review", "mode!=meeting") and the sum of the picked sessions' time, grouped by
// the values of the filtered fields.
//
// Everything here is pure: no file is read and nothing survives a call.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "lumo/models/log.hpp"
#include "lumo/models/session.hpp"
#include "lumo/time/time.hpp"

namespace lumo {

// Why a filter text does not parse; message() is the text shown to the user.
class FilterError {
 public:
  enum class Kind { InvalidFormat, InvalidField };

  static FilterError invalid_format(std::string text) { return FilterError(Kind::InvalidFormat, std::move(text)); }
  static FilterError invalid_field(std::string name) { return FilterError(Kind::InvalidField, std::move(name)); }

  Kind kind() const { return kind_; }
  // The filter text (invalid format) or the field name as written (invalid field).
  const std::string& detail() const { return detail_; }
  // "Invalid filter format: {}" or "Invalid field: {}".
  std::string message() const;

  friend bool operator==(const FilterError&, const FilterError&) = default;

 private:
  FilterError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using FilterResult = std::expected<T, FilterError>;

// The session field a filter tests.
enum class FilterField { Title, Role, Impact, Mode, Subject, Note };

// Reads a field name, in any letter case: "title" or "alias", "role", "impact" or
// "objective", "mode" or "action", "subject", "note". Anything else is an invalid field
// carrying the name unchanged.
FilterResult<FilterField> filter_field_from_str(std::string_view name);
// The field's first name ("title", "role", ...), the one it is shown by.
std::string_view filter_field_name(FilterField field);
// The session's text of the field; nullopt when the session has none.
const OptText& session_field(const Session& session, FilterField field);

enum class FilterOperator { Equals, Contains, NotEquals };

// "=", "~" or "!=".
std::string_view filter_operator_text(FilterOperator op);

struct Filter {
  FilterField field;
  FilterOperator op;
  std::string value;

  // "{field}{op}{value}". The operator is the first "!=" of the text, else its first "=",
  // else its first "~"; the field name before it and the value after it are trimmed of
  // Unicode white space. The value may be empty and may hold further operator characters.
  static FilterResult<Filter> from_str(std::string_view text);

  // False when the session lacks the field, whatever the operator. Equals and not-equals
  // compare bytes; contains compares the Unicode-lowercased texts, and an empty value
  // occurs in every text.
  bool matches(const Session& session) const;

  friend bool operator==(const Filter&, const Filter&) = default;
};

// One text per filter, in filter order: the session's own values of the filtered fields.
using QueryKey = std::vector<std::string>;
using QueryResult = std::map<QueryKey, absl::Duration>;

// Sums end minus start of every closed session of the logs dated within the bounds (both
// inclusive; an absent bound does not limit) that passes every filter, per key. An open
// session, or one that ends before it starts, adds nothing and creates no key; one that
// ends as it starts creates its key with a zero total. Sums are exact (sub-second parts
// included); the caller rounds. Never fails.
QueryResult query_sessions(const std::vector<Log>& logs, const std::vector<Filter>& filters,
                           const std::optional<Date>& from_date, const std::optional<Date>& to_date);
// The same over logs held elsewhere, which must stay unchanged during the call.
QueryResult query_sessions(const std::vector<const Log*>& logs, const std::vector<Filter>& filters,
                           const std::optional<Date>& from_date, const std::optional<Date>& to_date);

}  // namespace lumo
