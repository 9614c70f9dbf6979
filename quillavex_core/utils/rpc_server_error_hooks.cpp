// Process exception hook for a simulator server process: once
// handle_global_exception is called, an error that nothing caught is reported
// in one short console line instead of the interpreter's traceback.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

namespace {

constexpr const char* kModule = "quillavex_core.utils.rpc_server_error_hooks";

qvx::LazyModule g_builtins("builtins");
qvx::LazyModule g_sys("sys");

// This module, kept for the life of the process (sys.modules holds it).
PyObject* g_self = nullptr;

qvx::FunctionSpec spec_of(const char* name, const char* params) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.params = params;
  spec.module = kModule;
  spec.bind = false;
  return spec;
}

// def handle_global_exception(grpc_client): prints "handle" and installs
// handle_exception as the process exception hook; the argument is not used.
py::object handle_global_exception(py::args a, py::kwargs k) {
  qvx::bind_arguments("handle_global_exception", a, k, {{"grpc_client"}});
  g_builtins.attr("print")("handle");
  g_sys.get().attr("excepthook") = py::reinterpret_borrow<py::object>(g_self).attr("handle_exception");
  return py::none();
}

// def handle_exception(exc_type, exc_value, exc_traceback): prints the error's
// class and message; the traceback is not shown.
py::object handle_exception(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("handle_exception", a, k, {{"exc_type"}, {"exc_value"}, {"exc_traceback"}});
  py::object print = g_builtins.attr("print");
  print("Handling exception");
  print("Unhandled exception occurred:", v[0], v[1]);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(rpc_server_error_hooks, m) {
  m.doc() = "An exception hook that reports uncaught errors of a simulator server process in one line.";
  g_self = m.ptr();
  m.attr("sys") = g_sys.get();
  m.attr("handle_global_exception") = qvx::make_function(spec_of("handle_global_exception", "grpc_client"), &handle_global_exception);
  m.attr("handle_exception") = qvx::make_function(spec_of("handle_exception", "exc_type, exc_value, exc_traceback"), &handle_exception);
}
