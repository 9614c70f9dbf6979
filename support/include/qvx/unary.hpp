// Static operations of exactly one parameter.
//
// The codec classes hold operations that take one argument, given by
// position or by its parameter name, with no default. Two forms:
//
//  - `unary_static`: the package's function-like callable (so it can carry
//    `__annotations__`, `__qualname__`, ...), wrapped in `staticmethod`.
//  - `fast_unary_static<Op>`: a builtin function with the vectorcall
//    convention, for entry points on a hot path; it has no attributes of its
//    own beyond a builtin's.
//
// Both refuse other calls with the interpreter's usual TypeError texts.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <functional>
#include <new>
#include <string>

#include "qvx/core.hpp"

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

// A one-parameter builtin whose body is a plain C++ function returning a new
// reference (or throwing py::error_already_set).
struct UnaryOp {
  const char* name;
  const char* param;
  const char* doc;
  PyObject* (*body)(PyObject* self, PyObject* arg);
};

namespace detail {
template <const UnaryOp& Op>
PyObject* unary_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg = bind_unary(Op.name, Op.param, args, PyVectorcall_NARGS(nargs), kwnames);
  if (arg == nullptr) return nullptr;
  return at_c_boundary([&] { return Op.body(self, arg); });
}
}  // namespace detail

// staticmethod(builtin running Op.body); `self` is passed to the body as its
// first argument. Given the class that holds the operation as `self`, the
// builtin's __qualname__ reads "Class.name" and it pickles as that class's
// attribute; `module` (a name) becomes its __module__.
template <const UnaryOp& Op>
py::object fast_unary_static(py::handle self, py::handle module = py::handle()) {
  // The method table entry must outlive the function; it is made once per
  // operation and kept for the life of the process.
  static PyMethodDef def = {
      Op.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::unary_trampoline<Op>)),
      METH_FASTCALL | METH_KEYWORDS, Op.doc};
  PyObject* fn = PyCFunction_NewEx(&def, self.ptr(), module.ptr());
  if (fn == nullptr) throw py::error_already_set();
  PyObject* sm = PyStaticMethod_New(fn);
  Py_DECREF(fn);
  if (sm == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sm);
}

}  // namespace qvx
