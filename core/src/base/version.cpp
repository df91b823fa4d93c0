/*
 * Builds the version text once, from the build information: the package version, then, in
 * parentheses, the branch, the commit id with "-dirty" and the build time.
 */
#include "lumo/base/version.hpp"

#include <fmt/format.h>

#include "base/version_info.hpp"

namespace lumo {

const std::string& version() {
  static const std::string text = fmt::format("{} ({} {}-dirty, {})", build_info::PACKAGE_VERSION,
                                              build_info::BRANCH, build_info::COMMIT_ID, build_info::BUILD_TIME);
  return text;
}

}  // namespace lumo
