// DeadlineInterceptor: a gRPC server interceptor that counts every incoming
// call in the module's `call_counter`; given a window, a background thread
// ends the whole process (exit status 1) as soon as one window passes
// without a counted call, so a simulator nobody calls any more does not run
// on.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <cmath>
#include <string>

namespace {

qvx::LazyModule g_builtins("builtins");
qvx::LazyModule g_os("os");
qvx::LazyModule g_time("time");

// Kept for the life of the process (never released): the module, its
// namespace (borrowed from the module), the class, and a few constants.
PyObject* g_module = nullptr;
PyObject* g_globals = nullptr;
PyObject* g_class = nullptr;
PyObject* g_default_timeout = nullptr;  // 15
PyObject* g_zero = nullptr;
PyObject* g_one = nullptr;
PyObject* g_check_calls = nullptr;  // "check_calls"

constexpr const char* kCounter = "call_counter";

py::object logger() { return py::reinterpret_borrow<py::object>(g_module).attr("logger"); }

void debug(const std::string& line) { logger().attr("debug")(line); }

std::string text_of(PyObject* value) { return qvx::str_of(py::handle(value)); }

// The counter as the module holds it now (borrowed).
PyObject* counter() {
  PyObject* value = PyDict_GetItemString(g_globals, kCounter);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", kCounter);
    throw py::error_already_set();
  }
  return value;
}

void set_counter(PyObject* value) {
  if (PyDict_SetItemString(g_globals, kCounter, value) < 0) throw py::error_already_set();
}

// The window in seconds, as the host's sleep reads it (a float, or an
// integer); false for anything the host's sleep would refuse.
bool window_seconds(PyObject* timeout, double* seconds) {
  if (PyFloat_Check(timeout)) {
    *seconds = PyFloat_AS_DOUBLE(timeout);
  } else if (PyLong_Check(timeout)) {
    *seconds = PyLong_AsDouble(timeout);
    if (*seconds == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  return std::isfinite(*seconds) && *seconds >= 0;
}

// Sleeps one window. Only borrowed pointers live in this frame across the
// wait. A window the host's sleep refuses is handed to it, so the thread
// ends with the host's own error.
void sleep_window(PyObject* timeout) {
  double seconds = 0;
  if (window_seconds(timeout, &seconds)) {
    qvx::sleep(seconds);
    return;
  }
  PyObject* sleep = PyObject_GetAttrString(g_time.get().ptr(), "sleep");
  if (sleep == nullptr) throw py::error_already_set();
  PyObject* result = PyObject_CallFunctionObjArgs(sleep, timeout, nullptr);
  Py_DECREF(sleep);
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

// After one window: ends the process when no call was counted, else logs the
// count.
void judge_window(PyObject* timeout) {
  PyObject* calls = counter();
  int idle = PyObject_RichCompareBool(calls, g_zero, Py_EQ);
  if (idle < 0) throw py::error_already_set();
  if (idle) {
    debug("No activity in the last " + text_of(timeout) + " seconds, forcefully shutting down...");
    g_os.attr("_exit")(1);
    return;
  }
  debug("Received " + text_of(calls) + " calls in the last " + text_of(timeout) + " seconds");
}

// def check_calls(self, timeout=15): the watchdog loop; never returns.
py::object check_calls(py::args a, py::kwargs k) {
  const char* params[] = {"self", "timeout"};
  PyObject* out[2];
  qvx::bind_call("check_calls", params, 2, 1, a, k, out);
  PyObject* timeout = out[1] ? out[1] : g_default_timeout;
  // The loop runs for the life of the process and ends in the middle of a
  // sleep. The arguments stay alive with the caller, so this frame lets go
  // of its own references now and keeps only borrowed pointers.
  a.release().dec_ref();
  k.release().dec_ref();
  for (;;) {
    set_counter(g_zero);
    sleep_window(timeout);
    judge_window(timeout);
  }
}

// def __init__(self, timeout=15)
py::object init(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("__init__", a, k,
                               {{"self"}, {"timeout", py::reinterpret_borrow<py::object>(g_default_timeout)}});
  py::object self = v[0];
  py::object timeout = v[1];
  g_builtins.attr("super")(py::handle(g_class), self).attr("__init__")();
  debug("DeadlineInterceptor initialized with timeout " + qvx::str_of(timeout));
  if (timeout.is_none()) {
    debug("DeadlineInterceptor disabled as timeout was not set, set it with --timeout or the TIMEOUT env variable");
    return py::none();
  }
  // The thread runs this instance's check_calls(timeout); it holds both in
  // its target, never in a frame of its own.
  self.attr("thread") = qvx::start_thread(
      [self, timeout]() {
        PyObject* result = PyObject_CallMethodObjArgs(self.ptr(), g_check_calls, timeout.ptr(), nullptr);
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
      },
      /*daemon=*/true);
  return py::none();
}

// def intercept_service(self, continuation, handler_call_details)
py::object intercept_service(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("intercept_service", a, k, {{"self"}, {"continuation"}, {"handler_call_details"}});
  PyObject* next = PyNumber_Add(counter(), g_one);
  if (next == nullptr) throw py::error_already_set();
  py::object counted = py::reinterpret_steal<py::object>(next);
  set_counter(counted.ptr());
  return v[1](v[2]);
}

qvx::FunctionSpec spec_of(const char* name, const char* params, py::tuple defaults = py::tuple()) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.params = params;
  spec.defaults = std::move(defaults);
  return spec;
}

}  // namespace

PYBIND11_MODULE(deadline_interceptor, m) {
  m.doc() = "A server interceptor that ends an idle simulator process.";
  g_module = m.inc_ref().ptr();
  g_globals = PyModule_GetDict(g_module);
  g_default_timeout = PyLong_FromLong(15);
  g_zero = PyLong_FromLong(0);
  g_one = PyLong_FromLong(1);
  g_check_calls = PyUnicode_InternFromString("check_calls");
  if (!g_default_timeout || !g_zero || !g_one || !g_check_calls) throw py::error_already_set();

  m.attr("os") = py::module_::import("os");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  py::module_ grpc = py::module_::import("grpc");
  m.attr("grpc") = grpc;
  qvx::module_logger(m);
  m.attr(kCounter) = py::int_(0);

  py::object cls = qvx::ClassBuilder(m, "DeadlineInterceptor")
                       .base(grpc.attr("ServerInterceptor"))
                       .attr("__init__", qvx::make_function(spec_of("__init__", "self, timeout", py::make_tuple(15)), &init))
                       .attr("check_calls", qvx::make_function(spec_of("check_calls", "self, timeout", py::make_tuple(15)), &check_calls))
                       .attr("intercept_service", qvx::make_function(spec_of("intercept_service", "self, continuation, handler_call_details"), &intercept_service))
                       .finish();
  g_class = cls.inc_ref().ptr();
}
