/*
 * Creates Python enum classes at run time through enum.Enum's functional call, with the defining
 * module's name and the given qualname, so each resolves as that module's attribute, where it is
 * also stored. make_str_enum mixes in str and formats members by their value; make_enum builds a
 * plain Enum from (name, value) pairs.
 */
#include "qvx/enums.hpp"

#include "qvx/classes.hpp"

namespace qvx {
namespace {

LazyModule g_enum("enum");

py::object build(py::module_& module, const char* name, py::list members, py::object mixin,
                 const char* doc) {
  py::object modname = module.attr("__name__");
  py::dict kw;
  kw["module"] = modname;
  kw["qualname"] = name;
  // An empty py::object is false, so make_enum's default leaves Enum with no mixed-in type.
  if (mixin) kw["type"] = mixin;
  py::object cls = g_enum.attr("Enum")(name, members, **kw);
  if (doc) cls.attr("__doc__") = doc;
  module.attr(name) = cls;
  return cls;
}

}  // namespace

py::object make_str_enum(py::module_ module, const char* name, const StrMembers& members,
                         const char* doc) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object cls = build(module, name, items, str_type, doc);
  // format() gives the value on every version (as 3.9 does for mixed-in enums).
  py::object fmt = method("__format__", [](py::object self, py::object spec) {
    // For a member whose value is "a", format(m, ">3") gives "  a".
    return py::str(self.attr("_value_")).attr("__format__")(spec);
  }, py::arg("format_spec"));
  PyObject_SetAttrString(cls.ptr(), "__format__", fmt.ptr()) == 0 ? void() : throw py::error_already_set();
  return cls;
}

py::object make_enum(py::module_ module, const char* name, const Members& members, const char* doc) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
  return build(module, name, items, py::object(), doc);
}

}  // namespace qvx
