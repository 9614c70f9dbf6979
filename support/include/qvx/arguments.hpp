// Argument binding as the interpreter does it for a Python `def`.
//
// Functions built in C++ that stand for a Python `def f(a, b=None)` (the
// function-like callable, vectorcall builtins) bind their arguments here, so
// every caller sees the interpreter's own TypeError texts ("f() missing 1
// required positional argument: 'a'", "f() takes 1 positional argument but
// 2 were given", ...). All parameters are positional-or-keyword.
//
//   auto v = qvx::bind_arguments("decorator", a, k, {{"func"}});
//   py::object func = v[0];
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

#include "qvx/core.hpp"

namespace qvx {

// Binds a vectorcall (`args[0..nargs)` positional, then one value per name
// in `kwnames`) to `params`, of which the first `required` have no default.
// On success out[i] is the argument for params[i] (borrowed), or nullptr for
// an omitted parameter that has a default. On failure sets TypeError and
// returns false.
bool bind_call(const char* fname, const char* const* params, int nparams, int required,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// bind_call for a call made with `args` and `kwargs`; raises the
// interpreter's TypeError (out[i] as bind_call gives it, borrowed from the
// call's arguments).
void bind_call(const char* fname, const char* const* params, int nparams, int required, const py::args& args,
               const py::kwargs& kwargs, PyObject** out);

// One parameter of bind_arguments; a null default means required. Parameters
// with defaults come after the required ones.
struct Param {
  const char* name;
  py::object default_value = py::object();
};

// The values of `params`, in order (defaults filled in), for a call with
// `args` and `kwargs`; raises the interpreter's TypeError otherwise.
std::vector<py::object> bind_arguments(const char* fname, const py::args& args, const py::kwargs& kwargs,
                                       std::initializer_list<Param> params);

}  // namespace qvx
