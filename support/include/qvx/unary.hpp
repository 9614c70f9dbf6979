// Static operations of exactly one parameter.
//
// The codec classes hold operations that take one argument, given by
// position or by its parameter name, with no default. Both forms below are
// the package's function-like callable with a vectorcall body, wrapped in
// `staticmethod`; they differ only in how the body is written:
//
//  - `unary_static`: a C++ callable of the argument;
//  - `fast_unary_static<Op>`: a plain function of (holder, argument), for
//    entry points on a hot path.
//
// Both refuse other calls with the interpreter's usual TypeError texts, carry
// `Class.name` as __qualname__ once the class is built, and pickle by
// reference.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <functional>
#include <new>
#include <string>

#include "qvx/core.hpp"
#include "qvx/function.hpp"

namespace qvx {

using UnaryBody = std::function<py::object(py::handle)>;

// staticmethod(function-like callable named `name` whose one parameter is
// `param`). `annotations`, when given, becomes its __annotations__ (an
// empty mapping otherwise, as for a Python function without any). Its
// __qualname__ and __module__ are set by ClassBuilder::finish.
py::object unary_static(const char* name, const char* param, UnaryBody body,
                        py::object annotations = py::object());

// Raises the interpreter's TypeError for a call of `name(param)` that does
// not bind exactly one argument; returns the argument otherwise (borrowed).
PyObject* bind_unary(const char* name, const char* param, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

// A one-parameter operation whose body is a plain C++ function returning a
// new reference (or throwing py::error_already_set).
struct UnaryOp {
  const char* name;
  const char* param;
  const char* doc;
  PyObject* (*body)(PyObject* self, PyObject* arg);
};

namespace detail {
template <const UnaryOp& Op>
PyObject* unary_trampoline(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* arg = bind_unary(Op.name, Op.param, args, PyVectorcall_NARGS(nargsf), kwnames);
  if (arg == nullptr) return nullptr;
  PyObject* self = PyTuple_GET_ITEM(captures(fn).ptr(), 0);
  return at_c_boundary([&] { return Op.body(self, arg); });
}

py::object unary_function(const UnaryOp& op, VectorBody body, py::handle self, py::handle module);
}  // namespace detail

// staticmethod(function-like callable running Op.body); `self` (usually the
// class that holds the operation) is passed to the body as its first
// argument. `module` (a name) becomes its __module__.
template <const UnaryOp& Op>
py::object fast_unary_static(py::handle self, py::handle module = py::handle()) {
  return detail::unary_function(Op, &detail::unary_trampoline<Op>, self, module);
}

}  // namespace qvx
