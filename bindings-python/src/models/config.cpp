#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "boundary/conventions.hpp"
#include "boundary/conversions.hpp"
#include "boundary/registry.hpp"
#include "boundary/toml_convert.hpp"
#include "models/models.hpp"
#include "models/py_config.hpp"

namespace lumo::py {

namespace {

// A refusal of the dictionary reader; turned into the Result's error at the boundary.
struct Refusal {
  std::string message;
};

// The (key, value) pairs of a mapping, in its own order; keys must be str.
std::vector<std::pair<std::string, nb::object>> mapping_items(nb::handle mapping) {
  nb::object items = nb::steal(PyMapping_Items(mapping.ptr()));
  if (!items.is_valid()) throw nb::python_error();
  std::vector<std::pair<std::string, nb::object>> out;
  for (nb::handle item : items) {
    nb::object key = item[0];
    if (!PyUnicode_Check(key.ptr())) throw Refusal{"dict keys must have type str"};
    out.emplace_back(str_utf8(key), item[1]);
  }
  return out;
}

// "role": a sequence (not a text) or a set of role mappings, in iteration order.
std::vector<nb::object> role_items(nb::handle value) {
  PyObject* p = value.ptr();
  const bool sequence = !is_py_mapping(value) && PySequence_Check(p) && !PyUnicode_Check(p) && !PyBytes_Check(p);
  if (!sequence && !PyAnySet_Check(p)) throw Refusal{cannot_convert(value, "PySequence")};
  std::vector<nb::object> out;
  for (nb::handle item : value) out.push_back(nb::borrow(item));
  return out;
}

// A mapping can list a key twice (a dict subclass's own items(), or str subclasses that
// are equal as texts but not as keys): the second one is refused, never silently taken.
void first_time(bool& seen, std::string_view field) {
  if (seen) throw Refusal{fmt::format("duplicate field `{}`", field)};
  seen = true;
}

toml::table read_role(nb::handle value) {
  if (!is_py_mapping(value)) throw Refusal{cannot_convert(value, "PyMapping")};
  std::optional<std::string> name;
  toml::table config;
  bool has_name = false;
  bool has_config = false;
  for (auto& [key, item] : mapping_items(value)) {
    if (key == "name") {
      first_time(has_name, key);
      if (!PyUnicode_Check(item.ptr())) throw Refusal{cannot_convert(item, "PyString")};
      name = str_utf8(item);
    } else if (key == "config") {
      first_time(has_config, key);
      if (!is_py_mapping(item)) throw Refusal{cannot_convert(item, "PyMapping")};
      try {
        config = py_to_toml_table(item);
      } catch (const TomlConvertError& e) {
        throw Refusal{e.message};
      }
    }
  }
  if (!name) throw Refusal{"missing field `name`"};
  toml::table role;
  role.insert("name", *name);
  role.insert("config", std::move(config));
  return role;
}

// Walks the mapping in its own order and refuses with the reader's exact texts, so the
// messages carry no key path; the table it builds is then read by the core.
toml::table read_root(nb::handle mapping) {
  toml::table root;
  bool has_timezone = false;
  bool has_role = false;
  for (auto& [key, value] : mapping_items(mapping)) {
    if (key == "timezone") {
      first_time(has_timezone, key);
      if (!PyUnicode_Check(value.ptr())) throw Refusal{cannot_convert(value, "PyString")};
      const std::string name = str_utf8(value);
      if (auto zone = Zone::load(name); !zone) throw Refusal{zone.error().message()};
      root.insert_or_assign("timezone", name);
    } else if (key == "role") {
      first_time(has_role, key);
      toml::array roles;
      for (const nb::object& item : role_items(value)) roles.push_back(read_role(item));
      root.insert_or_assign("role", std::move(roles));
    }
  }
  if (!has_timezone) throw Refusal{"missing field `timezone`"};
  return root;
}

std::string repr(const Config& c) { return fmt::format("Config(timezone={}, roles={})", c.timezone.name(), c.roles.size()); }

}  // namespace

nb::object config_into_pyobject(Config config) { return nb::cast(PyConfig{std::move(config)}); }

nb::object role_into_pyobject(Role role) { return nb::cast(PyRole{std::move(role)}); }

Result<Config> config_from_py(nb::handle mapping) {
  toml::table root;
  try {
    root = read_root(mapping);
  } catch (const Refusal& r) {
    return fail(r.message);
  }
  return Config::from_table(root);
}

void register_config(nb::module_& models) {
  auto config = bare_class<PyConfig>("Config", "");
  def_classmethod(
      config, "from_dict",
      [](nb::handle, nb::handle dict) {
        dict_arg(dict, "dict");
        return PyConfig{unwrap(config_from_py(dict), ErrorFamily::Record)};
      },
      nb::arg("cls"), nb::arg("dict").none(), nb::sig("def from_dict(cls, dict)"));
  config.def_prop_ro("timezone", [](const PyConfig& c) { return zone_info(c.value.timezone.name()); });
  config.def_prop_ro("roles", [](const PyConfig& c) {
    nb::list roles;
    for (const Role& role : c.value.roles) roles.append(role_into_pyobject(role));
    return roles;
  });
  config.def("__repr__", [](const PyConfig& c) { return repr(c.value); });
  clear_property_docs(config);
  publish_class(models, "Config", config);

  auto role = bare_class<PyRole>("Role", "");
  role.def_prop_ro("name", [](const PyRole& r) { return r.value.name; });
  role.def_prop_ro("config", [](const PyRole& r) { return toml_table_to_py(r.value.config); });
  role.def("__repr__", [](const PyRole& r) { return fmt::format("Role(name={})", r.value.name); });
  clear_property_docs(role);
  publish_class(models, "Role", role);
}

}  // namespace lumo::py
