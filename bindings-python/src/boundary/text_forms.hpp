#pragma once
// Text forms the Python classes show: quoted texts of representations, instants as
// RFC 3339 and as "local time + zone abbreviation".

#include <cstdint>
#include <optional>
#include <string>

#include "lumo/time/time.hpp"

namespace lumo::py {

// None, or Some("text") with the text in the quoted form of the core's messages
// (quoted_text of base/quoted.hpp).
std::string optional_quoted(const std::optional<std::string>& text);

// A fraction of a second: empty for zero, else a point and 3, 6 or 9 digits (the fewest
// that hold it exactly).
std::string fraction_of_second(int64_t nanos);

// YYYY-MM-DDTHH:MM:SS[.fff]+HH:MM in the offset the zone has at that instant (a zero
// offset is "+00:00", never Z).
std::string rfc3339(const ZonedInstant& instant);

// YYYY-MM-DDTHH:MM:SS[.fff] followed directly by the zone's abbreviation at that instant.
std::string local_with_abbreviation(const ZonedInstant& instant);

}  // namespace lumo::py
