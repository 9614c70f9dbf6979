// JsonReader: rebuilds the class that a class record carries (see
// json_writer). The class is unpickled from cls_src; the names listed in
// cls_deps are imported into a namespace mapping, which also receives the
// class under cls_name.
//
// A class record is code: unpickling it runs whatever the writer put in it,
// so records are loaded only from sources the user trusts. The dependency
// list is data, though: every entry must be a dotted module name and a
// dotted attribute name, imported with importlib, so a malformed list is
// refused before anything is imported.
#include <qvx/support.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

qvx::LazyModule self_module("quillavex_core.utils.json_reader");
qvx::LazyModule importlib("importlib");
qvx::LazyModule keyword("keyword");
qvx::LazyModule sys("sys");

const char* kEmpty = "Could not deserialize the given class as it is empty.";

// text(x) as an f-string would put it: format(x, "").
py::object as_text(py::handle x) {
  py::str spec("");
  PyObject* r = PyObject_Format(x.ptr(), spec.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A dotted name: identifiers joined by single dots, none of them a keyword.
bool is_dotted_name(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return false;
  py::list parts = text.attr("split")(".");
  for (py::handle part : parts) {
    int ok = PyUnicode_IsIdentifier(part.ptr());
    if (ok < 0) throw py::error_already_set();
    if (!ok) return false;
    if (keyword.attr("iskeyword")(part).cast<bool>()) return false;
  }
  return true;
}

[[noreturn]] void raise_cannot_import(py::handle name, py::handle module_name, py::handle module) {
  py::object file = py::getattr(module, "__file__", py::none());
  py::object where = PyUnicode_Check(file.ptr()) ? file : py::object(py::str("unknown location"));
  py::str message = py::str("cannot import name {!r} from {!r} ({})").format(name, module_name, where);
  py::dict kwargs;
  kwargs["name"] = module_name;
  kwargs["path"] = PyUnicode_Check(file.ptr()) ? file : py::object(py::none());
  py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(message, **kwargs);
  qvx::raise_instance(err);
}

// getattr(obj, name), or a null object when the attribute is missing.
py::object attr_or_null(py::handle obj, py::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r != nullptr) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// What "from <module_name> import <name>" gives, with `name` possibly dotted
// (a nested class): the module is imported, the first part is its attribute
// or submodule, the other parts are attributes of that.
py::object import_dependency(py::handle module_name, py::handle name) {
  py::object module = importlib.attr("import_module")(module_name);
  py::list parts = name.attr("split")(".");
  py::object first = parts[0];
  py::object obj = attr_or_null(module, first);
  if (!obj) {
    // A submodule of a package is imported on demand, as an import statement does.
    py::object package = py::getattr(module, "__name__", module_name);
    py::object full = py::str("{}.{}").format(package, first);
    if (py::hasattr(module, "__path__")) {
      try {
        importlib.attr("import_module")(full);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (!missing.equal(full)) throw;
      }
      obj = attr_or_null(module, first);
    }
    if (!obj) {
      py::object modules = sys.attr("modules");
      py::object found = modules.attr("get")(full);
      if (found.is_none()) raise_cannot_import(first, module_name, module);
      obj = found;
    }
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    obj = attr_or_null(obj, parts[i]);
    if (!obj) raise_cannot_import(name, module_name, module);
  }
  return obj;
}

py::object deserialize_cls(py::object data, py::object ns, py::object shared) {
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  qvx::require_exact_or_none(ns, &PyDict_Type, "ns", "dict");
  if (ns.is_none()) ns = shared;

  py::dict record = py::reinterpret_borrow<py::dict>(data);
  py::object cls_name = record.contains("cls_name") ? py::object(record["cls_name"]) : py::object(py::str(""));
  py::object cls_src = record.contains("cls_src") ? py::object(record["cls_src"]) : py::object(py::str(""));
  py::object cls_deps = record.contains("cls_deps") ? py::object(record["cls_deps"]) : py::object(py::list());

  int truth = PyObject_IsTrue(cls_src.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth || cls_src.equal(py::str(""))) qvx::raise_value(kEmpty);

  py::object cls = qvx::catch_exception(
      [&]() -> py::object {
        py::object blob = self_module.attr("base64").attr("b64decode")(cls_src);
        return self_module.attr("dill").attr("loads")(blob);
      },
      [](py::object err) -> py::object {
        qvx::raise_value("Could not deserialize the given class: " + qvx::str_of(err) +
                         " as it was not pickled correctly.");
      });

  // Every entry is read and checked before the first import.
  std::vector<std::pair<py::object, py::object>> deps;
  for (py::handle entry : cls_deps) {
    py::object module_name = as_text(entry[py::int_(0)]);
    py::object name = as_text(entry[py::int_(1)]);
    deps.emplace_back(std::move(module_name), std::move(name));
  }
  for (auto& [module_name, name] : deps) {
    if (!is_dotted_name(module_name) || !is_dotted_name(name)) {
      qvx::raise_value("Could not deserialize the given class as its dependency " + qvx::repr_of(module_name) +
                       ", " + qvx::repr_of(name) + " is not a module and a name to import.");
    }
  }
  py::dict target = py::reinterpret_borrow<py::dict>(ns);
  for (auto& [module_name, name] : deps) target[name] = import_dependency(module_name, name);

  target[cls_name] = cls;
  return target[cls_name];
}

// Binds deserialize_cls(data, ns=<shared>) the way Python binds arguments.
py::object call_deserialize_cls(py::args args, py::kwargs kwargs, py::object shared) {
  auto v = qvx::bind_arguments("deserialize_cls", args, kwargs, {{"data"}, {"ns", shared}});
  return deserialize_cls(v[0], v[1], shared);
}

}  // namespace

PYBIND11_MODULE(json_reader, m) {
  m.doc() = "Rebuilds classes from class records.";

  // Collaborators, looked up through the module at call time.
  m.attr("base64") = py::module_::import("base64");
  m.attr("dill") = py::module_::import("dill");

  // The shared default namespace: every call without a namespace of its own
  // binds into it, for the life of the process.
  py::dict shared;
  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

  qvx::FunctionSpec spec;
  spec.name = "deserialize_cls";
  spec.bind = false;
  py::object fn = qvx::make_function(
      spec, [shared](py::args a, py::kwargs k) { return call_deserialize_cls(std::move(a), std::move(k), shared); });
  py::dict annotations;
  annotations["data"] = dict_type;
  annotations["ns"] = dict_type;
  fn.attr("__annotations__") = annotations;
  fn.attr("__defaults__") = py::make_tuple(shared);
  py::object inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  fn.attr("__signature__") = inspect.attr("Signature")(py::make_tuple(
      parameter("data", kind, py::arg("annotation") = dict_type),
      parameter("ns", kind, py::arg("default") = shared, py::arg("annotation") = dict_type)));

  qvx::ClassBuilder(m, "JsonReader")
      .attr("deserialize_cls", py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())))
      .finish();
}
