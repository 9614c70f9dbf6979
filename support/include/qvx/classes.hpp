// Building real Python classes from C++.
//
// Every public class of the package is created by calling its metaclass
// (`type`, `abc.ABCMeta`, pydantic's model metaclass, ...) with a namespace
// whose functions are C++ callables. No pybind11 type ever appears in a
// public class's MRO.
//
//   auto cls = qvx::ClassBuilder(m, "Sensor")
//                  .method("to_json", [](py::object self) { ... })
//                  .staticmethod("from_json", [](py::object data) { ... })
//                  .finish();            // also sets m.Sensor
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvx/core.hpp"

namespace qvx {

// pybind11 treats functions named __init__ or __setstate__ as constructors of
// its own classes; ours are given another internal name.
inline const char* internal_name(const char* name) {
  std::string_view n(name);
  if (n == "__init__") return "__init__impl";
  if (n == "__setstate__") return "__setstate__impl";
  return name;
}

// A pybind11 function with a Python name: converts and checks the arguments
// of a C++ function. The public callables below forward to one.
template <class F, class... Extra>
py::object function(const char* name, F&& f, Extra&&... extra) {
  return py::cpp_function(std::forward<F>(f), py::name(internal_name(name)), std::forward<Extra>(extra)...);
}

// The package's function-like callable named `name` forwarding to `fn`
// (binds as a method when `bind`). Its __qualname__ and __module__ are set by
// ClassBuilder::finish, or by `def` for module functions.
py::object forwarder(const char* name, py::object fn, bool bind);

// A function-like callable named `name` that binds as a method and forwards
// to `fn`.
py::object bind_as_method(const char* name, py::object fn);

template <class... Extra>
constexpr bool has_named_args() {
  return (... || (std::is_same_v<std::decay_t<Extra>, py::arg> || std::is_same_v<std::decay_t<Extra>, py::arg_v>));
}

// A C++ function that binds as a method; the first argument is the instance.
// When the other arguments are named (py::arg), the instance is named "self".
template <class F, class... Extra>
py::object method(const char* name, F&& f, Extra&&... extra) {
  py::object fn;
  if constexpr (has_named_args<Extra...>()) {
    fn = function(name, std::forward<F>(f), py::arg("self"), std::forward<Extra>(extra)...);
  } else {
    fn = function(name, std::forward<F>(f), std::forward<Extra>(extra)...);
  }
  return bind_as_method(name, std::move(fn));
}

// staticmethod / classmethod wrappers of a C++ function.
template <class F, class... Extra>
py::object static_method(const char* name, F&& f, Extra&&... extra) {
  return py::reinterpret_steal<py::object>(PyStaticMethod_New(
      forwarder(name, function(name, std::forward<F>(f), std::forward<Extra>(extra)...), false).ptr()));
}
template <class F, class... Extra>
py::object class_method(const char* name, F&& f, Extra&&... extra) {
  return py::reinterpret_steal<py::object>(PyClassMethod_New(
      forwarder(name, function(name, std::forward<F>(f), std::forward<Extra>(extra)...), true).ptr()));
}

// A module function: the function-like callable named `name`, with the
// module's dotted name as __module__, set as module.<name>. Use it instead
// of module.def(), whose functions neither pickle nor carry their names.
template <class F, class... Extra>
py::object def(py::module_& module, const char* name, F&& f, Extra&&... extra);

// property(fget[, fset]) from C++ callables.
py::object property(py::object fget, py::object fset = py::none());

// Builds one class: collects bases, namespace entries and attributes, then
// calls the metaclass once in finish().
class ClassBuilder {
 public:
  // `name` is the class name; the qualified name defaults to it and the
  // module name to module.__name__.
  ClassBuilder(py::module_ module, const char* name);

  ClassBuilder& base(py::handle b);
  // Metaclass; by default the metaclass Python would pick for the bases.
  ClassBuilder& meta(py::handle m);
  ClassBuilder& qualname(std::string q);
  ClassBuilder& doc(const char* d);
  // Any namespace entry (value as is).
  ClassBuilder& attr(const char* name, py::object value);
  // Keyword arguments of the class statement (passed to the metaclass).
  ClassBuilder& kwarg(const char* name, py::object value);

  template <class F, class... Extra>
  ClassBuilder& method(const char* name, F&& f, Extra&&... extra) {
    return attr(name, qvx::method(name, std::forward<F>(f), std::forward<Extra>(extra)...));
  }
  template <class F, class... Extra>
  ClassBuilder& staticmethod(const char* name, F&& f, Extra&&... extra) {
    return attr(name, qvx::static_method(name, std::forward<F>(f), std::forward<Extra>(extra)...));
  }
  template <class F, class... Extra>
  ClassBuilder& classmethod(const char* name, F&& f, Extra&&... extra) {
    return attr(name, qvx::class_method(name, std::forward<F>(f), std::forward<Extra>(extra)...));
  }

  // The namespace being built (for entries that need special treatment).
  py::dict& ns() { return ns_; }

  // Creates the class, fixes the qualified names of its functions and sets
  // it on the module (unless `export_to_module` is false).
  py::object finish(bool export_to_module = true);

 private:
  py::module_ module_;
  std::string name_;
  std::string qualname_;
  py::list bases_;
  py::object meta_;
  py::dict ns_;
  py::dict kwargs_;
};

// Abstract operation: a Function whose __isabstractmethod__ is true. `body`
// is what runs when a subclass calls it through super() (often nothing).
py::object abstract_method(const char* name, std::function<py::object(py::args, py::kwargs)> body);
// An abstract operation whose body does nothing and returns None.
py::object abstract_noop(const char* name);

// Sets the module-level names of a function-like callable and binds it as
// module.<name>.
py::object export_function(py::module_& module, const char* name, py::object fn);

template <class F, class... Extra>
py::object def(py::module_& module, const char* name, F&& f, Extra&&... extra) {
  return export_function(module, name,
                         forwarder(name, function(name, std::forward<F>(f), std::forward<Extra>(extra)...), false));
}

}  // namespace qvx
