#include "boundary/zone_data.hpp"

#include <filesystem>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "lumo/time/time.hpp"

namespace lumo::py {

namespace nb = nanobind;

namespace {

// The import system's spec of the package, found as importlib.util.find_spec finds a
// top-level one (a module already in sys.modules first, then the finders of
// sys.meta_path), without importing it or importlib.util: both would cost the import of
// this module milliseconds.
nb::object tzdata_spec() {
  nb::module_ sys = nb::module_::import_("sys");
  nb::dict modules = nb::borrow<nb::dict>(sys.attr("modules"));
  if (modules.contains("tzdata")) {
    nb::object module = modules["tzdata"];
    return module.is_none() ? nb::none() : nb::getattr(module, "__spec__", nb::none());
  }
  for (nb::handle finder : sys.attr("meta_path")) {
    nb::object find_spec = nb::getattr(finder, "find_spec", nb::none());
    if (find_spec.is_none()) continue;
    nb::object spec = find_spec("tzdata", nb::none());
    if (!spec.is_none()) return spec;
  }
  return nb::none();
}

}  // namespace

void use_tzdata_package_zones() {
  try {
    nb::object spec = tzdata_spec();
    if (spec.is_none()) return;
    nb::object locations = nb::getattr(spec, "submodule_search_locations", nb::none());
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
