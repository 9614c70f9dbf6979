#include "qvx/classes.hpp"

#include "qvx/function.hpp"

namespace qvx {

py::object as_method(py::object fn) {
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
}

py::object bind_as_method(const char* name, py::object fn) {
  std::string n = name;
  if (n != "__init__" && n != "__setstate__") return as_method(std::move(fn));
  FunctionSpec spec;
  spec.name = n;
  return make_function(std::move(spec), [fn](py::args a, py::kwargs k) { return fn(*a, **k); });
}

py::object property(py::object fget, py::object fset) {
  static LazyModule builtins("builtins");
  return builtins.attr("property")(fget, fset);
}

ClassBuilder::ClassBuilder(py::module_ module, const char* name)
    : module_(std::move(module)), name_(name), qualname_(name) {}

ClassBuilder& ClassBuilder::base(py::handle b) {
  bases_.append(b);
  return *this;
}
ClassBuilder& ClassBuilder::meta(py::handle m) {
  meta_ = py::reinterpret_borrow<py::object>(m);
  return *this;
}
ClassBuilder& ClassBuilder::qualname(std::string q) {
  qualname_ = std::move(q);
  return *this;
}
ClassBuilder& ClassBuilder::doc(const char* d) {
  ns_["__doc__"] = d ? py::object(py::str(d)) : py::object(py::none());
  return *this;
}
ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}
ClassBuilder& ClassBuilder::kwarg(const char* name, py::object value) {
  kwargs_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::finish(bool export_to_module) {
  py::tuple bases(bases_);
  py::object meta = meta_;
  if (!meta) {
    meta = bases.empty() ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                         : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  }
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = qualname_;
  if (!ns_.contains("__doc__")) ns_["__doc__"] = py::none();
  // Functions defined in a class body carry the class's qualified name.
  for (auto item : ns_) {
    py::handle v = item.second;
    py::handle target = v;
    if (PyInstanceMethod_Check(v.ptr())) target = PyInstanceMethod_GET_FUNCTION(v.ptr());
    else if (Py_TYPE(v.ptr()) == &PyStaticMethod_Type || Py_TYPE(v.ptr()) == &PyClassMethod_Type)
      target = py::handle(v).attr("__func__");
    if (PyObject_TypeCheck(target.ptr(), reinterpret_cast<PyTypeObject*>(function_type().ptr()))) {
      target.attr("__qualname__") = qualname_ + "." + py::str(item.first).cast<std::string>();
      target.attr("__module__") = module_.attr("__name__");
    }
  }
  py::object cls = meta(py::str(name_), bases, ns_, **kwargs_);
  if (export_to_module) module_.attr(name_.c_str()) = cls;
  return cls;
}

void fix_function_names(py::handle cls) {
  std::string q = cls.attr("__qualname__").cast<std::string>();
  py::object mod = cls.attr("__module__");
  py::dict d = py::reinterpret_borrow<py::dict>(cls.attr("__dict__").attr("copy")());
  for (auto item : d) {
    py::handle v = item.second;
    if (PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(function_type().ptr()))) {
      v.attr("__qualname__") = q + "." + py::str(item.first).cast<std::string>();
      v.attr("__module__") = mod;
    }
  }
}

py::object abstract_method(const char* name, std::function<py::object(py::args, py::kwargs)> body) {
  FunctionSpec spec;
  spec.name = name;
  spec.abstract = true;
  return make_function(std::move(spec), std::move(body));
}

py::object abstract_noop(const char* name) {
  return abstract_method(name, [](py::args, py::kwargs) { return py::object(py::none()); });
}

}  // namespace qvx
