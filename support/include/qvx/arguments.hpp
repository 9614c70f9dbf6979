// Argument binding for the function-like callable.
//
// A callable made with `make_function` receives its arguments as given. For
// one that stands for a Python `def f(a, b=None)`, `bind_arguments` binds them
// to the parameters the way Python does, raising TypeError with Python's own
// messages ("f() missing 1 required positional argument: 'a'", ...).
//
//   auto v = qvx::bind_arguments("decorator", a, k, {{"func"}});
//   py::object func = v[0];
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

#include "qvx/core.hpp"

namespace qvx {

// One positional-or-keyword parameter; a null default means required.
struct Param {
  const char* name;
  py::object default_value = py::object();
};

// The values of `params`, in order, for a call with `args` and `kwargs`.
std::vector<py::object> bind_arguments(const char* fname, const py::args& args, const py::kwargs& kwargs,
                                       std::initializer_list<Param> params);

}  // namespace qvx
