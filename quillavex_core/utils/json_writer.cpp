// JsonWriter: writes class records, the JSON-compatible mappings by which a
// user class (teacher, controller, coach, perceptor) travels inside an agent
// part's JSON form, and the adjacency-data form of a graph.
//
// A record holds, in this order:
//   cls_name  the class's __name__
//   cls_deps  [__module__, __qualname__] of every class of its MRO after itself
//   cls_src   the class pickled by value with cloudpickle, as Base64 text
//
// Bases that are local classes of a function cannot be imported by any
// reader; they travel inside the pickled class and are left out of cls_deps.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule self_module("quillavex_core.utils.json_writer");

// True for a qualified name that lies inside a function's body.
bool is_local_qualname(const std::string& qualname) {
  return qualname.find("<locals>") != std::string::npos;
}

py::object serialize_cls(py::object cls) {
  py::dict record;
  if (!PyType_Check(cls.ptr())) return std::move(record);

  py::list deps;
  py::list bases;
  bool first = true;
  for (py::handle klass : self_module.attr("inspect").attr("getmro")(cls)) {
    if (!first) bases.append(klass);  // the class itself is not listed
    first = false;
  }

  // The instance serves only to find the class's module; the constructor's
  // own error ends the call before anything is registered.
  py::object instance = cls();

  for (py::handle base : bases) {
    py::object module = base.attr("__module__");
    py::object qualname = base.attr("__qualname__");
    if (PyUnicode_Check(qualname.ptr()) && is_local_qualname(qvx::str_of(qualname))) continue;
    py::list pair;
    pair.append(module);
    pair.append(qualname);
    deps.append(pair);
  }

  py::object cloudpickle = self_module.attr("cloudpickle");
  py::object module = self_module.attr("inspect").attr("getmodule")(instance);
  if (!module.is_none()) cloudpickle.attr("register_pickle_by_value")(module);
  instance = py::object();

  py::object blob = cloudpickle.attr("dumps")(cls);
  py::object text = self_module.attr("base64").attr("b64encode")(blob).attr("decode")("utf-8");

  record["cls_name"] = cls.attr("__name__");
  record["cls_deps"] = deps;
  record["cls_src"] = text;
  return std::move(record);
}

}  // namespace

PYBIND11_MODULE(json_writer, m) {
  m.doc() = "Class records and graph forms for agent parts' JSON.";

  // Collaborators, looked up through the module at call time.
  m.attr("base64") = py::module_::import("base64");
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("cloudpickle") = py::module_::import("cloudpickle");
  m.attr("dill") = py::module_::import("dill");
  py::module_::import("dill.source");
  m.attr("DiGraph") = qvx::import_attr("networkx", "DiGraph");
  m.attr("json_graph") = py::module_::import("networkx.readwrite.json_graph");

  qvx::ClassBuilder(m, "JsonWriter")
      .staticmethod(
          "serialize_graph",
          [](py::object g) { return self_module.attr("json_graph").attr("adjacency_data")(g); },
          py::arg("g"))
      .staticmethod("serialize_cls", &serialize_cls, py::arg("cls"))
      .finish();
}
