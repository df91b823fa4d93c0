// The configuration reader, and its own writer's text read back.
#include "lumo/models/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = lumo::Config::from_toml(lumo::fuzz::text_of(data, size));
  if (!config) return 0;
  if (auto text = config->to_toml()) {
    lumo::fuzz::require(lumo::Config::from_toml(*text).has_value(), "a written configuration reads back");
  }
  return 0;
}
