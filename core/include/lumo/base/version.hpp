#pragma once
#include <string>

namespace lumo {

// "{package version} ({branch} {commit}-dirty, {build time})", fixed when the module is built.
const std::string& version();

}  // namespace lumo
