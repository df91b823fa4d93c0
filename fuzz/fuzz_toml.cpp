// The bounded TOML reader that every ledger file goes through (remote configurations
// included), with the nesting check in front of the library.
#include "formats/nesting_check.hpp"
#include "formats/toml_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = lumo::fuzz::text_of(data, size);
  (void)lumo::parse_toml(text);
  (void)lumo::check_json_nesting(text);
  return 0;
}
