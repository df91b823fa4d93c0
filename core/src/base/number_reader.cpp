/*
 * Parses an unsigned 32-bit decimal with an optional leading '+', and refuses empty input, any
 * non-digit (a '-' included) and overflow with fixed messages.
 */
#include "base/number_reader.hpp"

namespace lumo {

Result<uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  // A 64-bit accumulator cannot wrap here: it holds at most (2^32 - 1) * 10 + 9 before the check
  // below.
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The check runs after each digit, so "4294967296" fails at its last digit, while leading
    // zeros never trip it.
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace lumo
