// What the simulator server and client error-hook modules share: the
// process exception hook that reports an error nothing caught in one short
// console line instead of the interpreter's traceback, and the function that
// installs it.
#pragma once

#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

namespace qvx::rpc_hooks {

inline LazyModule g_builtins("builtins");
inline LazyModule g_sys("sys");

// How a side's hooks talk: `installing` is printed when the hook is
// installed and `handling` before an error is reported (none when null).
struct Lines {
  const char* installing = nullptr;
  const char* handling = nullptr;
};

inline FunctionSpec spec_of(const char* module, const char* name, const char* params) {
  FunctionSpec spec;
  spec.name = name;
  spec.params = params;
  spec.module = module;
  spec.bind = false;
  return spec;
}

// Binds to `m` sys, handle_global_exception(grpc_client) (installs the
// module's handle_exception as the process exception hook; the argument is
// not used) and handle_exception(exc_type, exc_value, exc_traceback) (prints
// the error's class and message; the traceback is not shown).
inline void bind_error_hooks(py::module_& m, const char* module, Lines lines) {
  // The module, kept for the life of the process (sys.modules holds it).
  PyObject* self = m.ptr();
  m.attr("sys") = g_sys.get();
  m.attr("handle_global_exception") = make_function(
      spec_of(module, "handle_global_exception", "grpc_client"), [self, lines](py::args a, py::kwargs k) {
        bind_arguments("handle_global_exception", a, k, {{"grpc_client"}});
        if (lines.installing) g_builtins.attr("print")(lines.installing);
        g_sys.get().attr("excepthook") = py::reinterpret_borrow<py::object>(self).attr("handle_exception");
        return py::object(py::none());
      });
  m.attr("handle_exception") = make_function(
      spec_of(module, "handle_exception", "exc_type, exc_value, exc_traceback"), [lines](py::args a, py::kwargs k) {
        auto v = bind_arguments("handle_exception", a, k, {{"exc_type"}, {"exc_value"}, {"exc_traceback"}});
        py::object print = g_builtins.attr("print");
        if (lines.handling) print(lines.handling);
        print("Unhandled exception occurred:", v[0], v[1]);
        return py::object(py::none());
      });
}

}  // namespace qvx::rpc_hooks
