/*
 * Builds Python classes and functions from C++ so that they carry the names and documentation a
 * class body written in Python would give them. ClassBuilder gathers bases, a metaclass, namespace
 * entries and class keywords through chained calls; finish then names the namespace's functions
 * after the class and calls the metaclass, as a class statement does. forwarder and property wrap
 * other callables as function-like objects that keep the wrapped callable's own documentation.
 */
#include "qvx/classes.hpp"

#include "qvx/function.hpp"

#include <pybind11/detail/function_record_pyobject.h>

#include <vector>

namespace qvx {

namespace {

// The user documentation of a pybind11 function (without the signature
// lines pybind11 puts in front of it), or None.
py::object user_doc(py::handle fn) {
  // For a pybind11 function the record's doc is read directly, so the signature lines in `__doc__`
  // are left out; an empty doc gives None. Any other callable gives its `__doc__`.
  if (PyCFunction_Check(fn.ptr())) {
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    if (self != nullptr) {
      if (const auto* rec = py::detail::function_record_ptr_from_PyObject(self)) {
        if (rec->doc && rec->doc[0]) return py::str(rec->doc);
        return py::none();
      }
    }
  }
  return py::getattr(fn, "__doc__", py::none());
}

// The function-like callable held by a namespace entry (directly, or in a
// staticmethod or classmethod), or an empty handle.
py::handle held_function(py::handle v) {
  py::handle target = v;
  if (Py_TYPE(v.ptr()) == &PyStaticMethod_Type || Py_TYPE(v.ptr()) == &PyClassMethod_Type) {
    PyObject* f = PyObject_GetAttrString(v.ptr(), "__func__");
    if (f == nullptr) throw py::error_already_set();
    target = f;
    // The returned handle stays valid after this release because the wrapper still holds
    // `__func__`.
    Py_DECREF(f);  // still held by the wrapper
  }
  return is_function(target) ? target : py::handle();
}

void name_functions(py::dict ns, const std::string& qualname, py::handle module) {
  static LazyModule builtins("builtins");
  py::handle property_type = builtins.attr("property");
  for (auto item : ns) {
    std::string name = qualname + "." + py::str(item.first).cast<std::string>();
    std::vector<py::object> targets;
    if (py::handle f = held_function(item.second)) targets.push_back(py::reinterpret_borrow<py::object>(f));
    // Only objects whose type is exactly the builtin property have their getter, setter and
    // deleter renamed.
    if (Py_TYPE(item.second.ptr()) == reinterpret_cast<PyTypeObject*>(property_type.ptr())) {
      // A property's functions carry its name, as in a class body.
      for (const char* part : {"fget", "fset", "fdel"}) {
        py::object f = item.second.attr(part);
        if (is_function(f)) targets.push_back(f);
      }
    }
    for (auto& target : targets) {
      target.attr("__qualname__") = name;
      target.attr("__module__") = module;
    }
  }
}

}  // namespace

py::object forwarder(const char* name, py::object fn, bool bind) {
  FunctionSpec spec;
  spec.name = name;
  spec.bind = bind;
  spec.doc = user_doc(fn);
  return make_forwarder(std::move(spec), std::move(fn));
}

py::object bind_as_method(const char* name, py::object fn) { return forwarder(name, std::move(fn), true); }

// The function is named as a top-level function of `module` and set as its attribute.
py::object export_function(py::module_& module, const char* name, py::object fn) {
  fn.attr("__qualname__") = name;
  fn.attr("__module__") = module.attr("__name__");
  module.attr(name) = fn;
  return fn;
}

py::object property(py::object fget, py::object fset) {
  static LazyModule builtins("builtins");
  // Its functions are function-like callables, as a property's in Python.
  auto wrap = [](py::object f) -> py::object {
    if (f.is_none() || is_function(f)) return f;
    // A callable without `__name__` is named "fget", whichever slot it fills.
    std::string name = py::str(py::getattr(f, "__name__", py::str("fget")));
    return forwarder(name.c_str(), std::move(f), true);
  };
  return builtins.attr("property")(wrap(std::move(fget)), wrap(std::move(fset)));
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
  // Without an explicit metaclass, the type of the first base is used, or `type` when there are no
  // bases.
  if (!meta) {
    meta = bases.empty() ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                         : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  }
  ns_["__module__"] = module_.attr("__name__");
  ns_["__qualname__"] = qualname_;
  // A class given no doc gets `__doc__` None, as a class body without a docstring.
  if (!ns_.contains("__doc__")) ns_["__doc__"] = py::none();
  // Functions defined in a class body carry the class's qualified name.
  name_functions(ns_, qualname_, module_.attr("__name__"));
  // Called as a class statement calls its metaclass: name, bases tuple, namespace, and the class
  // keywords.
  py::object cls = meta(py::str(name_), bases, ns_, **kwargs_);
  if (export_to_module) module_.attr(name_.c_str()) = cls;
  return cls;
}

py::object abstract_method(const char* name, std::function<py::object(py::args, py::kwargs)> body) {
  FunctionSpec spec;
  spec.name = name;
  spec.abstract = true;
  return make_function(std::move(spec), std::move(body));
}

py::object abstract_noop(const char* name) {
  // The body ignores its arguments and returns None.
  return abstract_method(name, [](py::args, py::kwargs) { return py::object(py::none()); });
}

}  // namespace qvx
