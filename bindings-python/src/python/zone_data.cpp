#include "python/zone_data.hpp"

#include <filesystem>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "lumo/time.hpp"

namespace lumo::py {

namespace nb = nanobind;

void use_tzdata_package_zones() {
  // find_spec locates the package without importing it (nothing of it runs, no zone
  // file is read), which keeps the import of this module cheap.
  try {
    nb::object spec = nb::module_::import_("importlib.util").attr("find_spec")("tzdata");
    if (spec.is_none()) return;
    nb::object locations = spec.attr("submodule_search_locations");
    if (locations.is_none()) return;
    for (nb::handle location : locations) {
      if (!nb::isinstance<nb::str>(location)) continue;
      const std::filesystem::path dir = std::filesystem::path(nb::cast<std::string>(location)) / "zoneinfo";
      std::error_code ec;
      if (std::filesystem::is_directory(dir, ec)) {
        set_fallback_zone_dir(dir);
        return;
      }
    }
  } catch (const std::exception&) {
    // A broken tzdata installation leaves the system's database as the only one; the
    // module works as well as the system lets it, and the error is dropped here.
  }
}

}  // namespace lumo::py
