#pragma once
// Where the core finds zone files that the system lacks.

namespace lumo::py {

// Points the core's fallback zone database at the zone files of the tzdata package, when
// Python can import it. Slim images have no /usr/share/zoneinfo; the package (a
// dependency of ours) carries the same files, and Python's zoneinfo falls back to it too,
// so both sides of the module know the same zones.
void use_tzdata_package_zones();

}  // namespace lumo::py
