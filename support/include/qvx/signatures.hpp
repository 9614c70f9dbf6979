// Operations with a fixed parameter list that also need function attributes.
//
// A pybind11 function checks the argument list (count, names, keywords); the
// package's function-like callable around it carries what a builtin cannot:
// the abstract marker of a hook, fixed annotations. The hook classes of the
// agent parts (`Teacher`, `Coach`) are built from these.
//
//   .attr("compute_reward", qvx::abstract_hook("compute_reward",
//        qvx::function("compute_reward", [](py::object, py::object, py::object, py::object) {
//          return py::none(); }, py::arg("self"), py::arg("transformed_obs"), py::arg("action"),
//          py::arg("sim_reward"))))
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "qvx/classes.hpp"
#include "qvx/function.hpp"

namespace qvx {

// The function-like callable described by `spec`, forwarding every call to
// `impl` unchanged (its signature is impl's).
inline py::object wrap_function(FunctionSpec spec, py::object impl) {
  return make_forwarder(std::move(spec), std::move(impl));
}

// An abstract operation (`__isabstractmethod__` true) whose calls, through
// super() from a subclass, run `impl` with its own argument checks.
inline py::object abstract_hook(const char* name, py::object impl) {
  FunctionSpec spec;
  spec.name = name;
  spec.abstract = true;
  return wrap_function(std::move(spec), std::move(impl));
}

// A method (binds to the instance) with fixed `__annotations__`.
inline py::object annotated_method(const char* name, py::object impl, py::dict annotations) {
  FunctionSpec spec;
  spec.name = name;
  spec.annotations = std::move(annotations);
  return wrap_function(std::move(spec), std::move(impl));
}

// A static operation with fixed `__annotations__` (a staticmethod around a
// callable that does not bind).
inline py::object annotated_static(const char* name, py::object impl, py::dict annotations) {
  FunctionSpec spec;
  spec.name = name;
  spec.annotations = std::move(annotations);
  spec.bind = false;
  return py::reinterpret_steal<py::object>(PyStaticMethod_New(wrap_function(std::move(spec), std::move(impl)).ptr()));
}

}  // namespace qvx
