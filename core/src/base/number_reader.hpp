#pragma once
// The reader of plain decimal numbers in ledger texts, with fixed messages.

#include <cstdint>
#include <string_view>

#include "lumo/base/error.hpp"

namespace lumo {

// Reads an unsigned 32-bit decimal number (an optional leading "+" is allowed).
Result<uint32_t> parse_u32(std::string_view text);

}  // namespace lumo
