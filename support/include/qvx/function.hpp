// The package's function-like callable.
//
// Decorator results, abstract operations and functions with fixed annotations
// need what a Python function has and a builtin lacks: a writable __dict__,
// __name__/__qualname__/__module__/__doc__, __wrapped__, __annotations__,
// __isabstractmethod__, and binding as a method through __get__. One small
// type gives all of them; its behaviour is a C++ callable.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "qvx/core.hpp"

namespace qvx {

using Callable = std::function<py::object(py::args, py::kwargs)>;

struct FunctionSpec {
  std::string name;
  std::string qualname;        // defaults to name
  std::string module;          // defaults to unset
  py::object doc = py::none();
  py::object wrapped;          // sets __wrapped__ when not null
  py::object annotations;      // sets __annotations__ when not null
  bool abstract = false;       // __isabstractmethod__
  bool bind = true;            // binds as a method when read from an instance
  py::handle type;             // a subtype of function_type() to make (default: the type itself)
};

// Creates a function-like object. `call` receives the positional and keyword
// arguments as given (for a bound call, the instance first).
py::object make_function(FunctionSpec spec, Callable call);

// Copies __module__, __name__, __qualname__, __doc__ and __dict__ of
// `wrapped` onto `fn` and sets __wrapped__ (as functools.update_wrapper).
void update_wrapper(py::handle fn, py::handle wrapped);

// The type object of the function-like callable (registered once per process).
py::handle function_type();

}  // namespace qvx
