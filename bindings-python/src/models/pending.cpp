// Temporary: the classes whose cores have not landed yet register nothing.
#include "models/models.hpp"
namespace lumo::py {
void register_config(nb::module_&) {}
void register_log(nb::module_&) {}
void register_toy(nb::module_&) {}
}  // namespace lumo::py
