#pragma once
// What the fuzz targets share: the input as text, and a loud stop when a property fails.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace lumo::fuzz {

inline std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input: libFuzzer keeps the input that breaks it.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace lumo::fuzz
