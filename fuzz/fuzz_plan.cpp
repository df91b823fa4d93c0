// The plan file reader.
#include "lumo/models/plan.hpp"
#include "formats/toml_reader.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only text the TOML reader accepts reaches the plan reader, which takes a parsed table.
  auto table = lumo::parse_toml(lumo::fuzz::text_of(data, size));
  if (!table) return 0;
  (void)lumo::Plan::from_toml_table(*table);
  return 0;
}
