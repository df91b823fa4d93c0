#include <nanobind/nanobind.h>

#include "lumo/version.hpp"

namespace nb = nanobind;

NB_MODULE(lumo_core, m) {
  m.def("version", [] { return lumo::version(); });
}
