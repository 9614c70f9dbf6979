// The package's function-like callable: the one way the package makes a
// public callable (methods, statics, class methods, module functions,
// decorator results, abstract operations, hot codec entry points).
//
// It behaves like a Python function wherever users and tools look:
//  - __name__, __qualname__, __module__, __doc__, __annotations__,
//    __defaults__, __kwdefaults__, __code__ (an empty code object, so probes
//    of the code flags answer), __globals__ (the namespace of the module
//    named by __module__, so string annotations resolve) and a writable
//    __dict__ (__wrapped__, __isabstractmethod__, user attributes);
//  - its call is one level under the interpreter's recursion check (bodies
//    other than VectorBody), so deep chains end in RecursionError;
//  - __signature__ for inspect.signature: from `FunctionSpec::params`, from
//    the pybind11 function it forwards to, or (*args, **kwargs); a wrapper
//    with __wrapped__ leaves it to the wrapped function, as functools.wraps;
//  - it binds as a method when read from an instance (unless `bind` is false);
//  - it pickles by reference through __module__ and __qualname__, so a class
//    or model holding one is cloudpickled by value;
//  - the garbage collector sees every Python object it holds: its attributes,
//    the function it forwards to and its `captures`.
//
// Bodies. A body must not keep Python objects of its own in a C++ closure:
// the collector cannot see them, and a cycle through them (a decorated method
// of a local class that calls super(), a recursive decorated function) is
// never freed. Put them in `FunctionSpec::captures` and read them back from
// the tuple the body receives. The bodies, fastest first:
//  - VectorBody: the vectorcall convention, a plain function;
//  - make_forwarder: calls a Python callable (usually a pybind11 function
//    that converts the arguments) unchanged;
//  - CapturedBody: args and kwargs, with the captures;
//  - Callable: args and kwargs (kept for existing code; a closure capturing
//    Python objects is invisible to the collector, so prefer CapturedBody).
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "qvx/core.hpp"

namespace qvx {

using Callable = std::function<py::object(py::args, py::kwargs)>;
using CapturedBody = std::function<py::object(const py::tuple& captures, py::args, py::kwargs)>;
// `fn` is the function object itself (qvx::captures(fn) gives its captures);
// returns a new reference, or nullptr with a Python error set.
using VectorBody = PyObject* (*)(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames);

struct FunctionSpec {
  std::string name;
  std::string qualname;        // defaults to name
  std::string module;          // defaults to the forwarded function's module, else None
  py::object doc = py::none();
  py::object wrapped;          // sets __wrapped__ when not null
  py::object annotations;      // __annotations__ (an empty dict when null)
  bool abstract = false;       // __isabstractmethod__
  bool bind = true;            // binds as a method when read from an instance
  // The parameter list inspect.signature shows, written as in a `def`
  // without defaults: "self, data, *args, key, **kwargs" ("/" and "*" as
  // separators work too). Defaults are `defaults` (for the last positional
  // parameters, as __defaults__) and `kwdefaults` (as __kwdefaults__).
  std::string params;
  py::tuple defaults;          // __defaults__ (None when null)
  py::dict kwdefaults;         // __kwdefaults__ (None when null)
  py::tuple captures;          // Python objects the body uses, held by the function
  // For a function made by a decorator (it has no module-level name to be
  // pickled by): (callable, args) such that callable(*args) makes it again,
  // e.g. (decorator, (func,)). Pickling then pickles that call.
  py::object rebuild;
  py::handle type;             // a subtype of function_type() to make (default: the type itself)
};

// `spec` with `doc` as the function's __doc__.
inline FunctionSpec documented(FunctionSpec spec, const char* doc) {
  spec.doc = py::str(doc);
  return spec;
}
// `fn`, a function made already, with `doc` as its __doc__.
inline py::object documented(py::object fn, const char* doc) {
  fn.attr("__doc__") = doc;
  return fn;
}

// A function whose body receives the arguments as given (for a bound call,
// the instance first).
py::object make_function(FunctionSpec spec, Callable call);
py::object make_function(FunctionSpec spec, CapturedBody body);
// The fast form: the body is called with the vectorcall arguments as given.
// `data` is handed back by function_data(fn) (never freed).
py::object make_vector_function(FunctionSpec spec, VectorBody body, const void* data = nullptr);
// A function that calls `impl(*args, **kwargs)` and returns its result; its
// signature is impl's (pybind11 functions included).
py::object make_forwarder(FunctionSpec spec, py::object impl);

// The captures of a function-like callable (borrowed; an empty tuple when it
// has none), and the data of a vector function.
py::handle captures(PyObject* fn);
const void* function_data(PyObject* fn);

// True for a function-like callable of the package (of a subtype too).
bool is_function(py::handle obj);

// Copies __module__, __name__, __qualname__, __doc__ and __dict__ of
// `wrapped` onto `fn` and sets __wrapped__ (as functools.update_wrapper).
void update_wrapper(py::handle fn, py::handle wrapped);

// The type object of the function-like callable (one for the process, shared
// by every extension module of the package).
py::handle function_type();

}  // namespace qvx
