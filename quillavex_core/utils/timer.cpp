// The call timer: `@timer()` / `@timer("name", logging.DEBUG)` times each call
// of the decorated function in wall-clock milliseconds and, when its level is
// at or above the root logger's level, sinks one "timing_benchmark" run
// event with the duration.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>
#include <qvx/unpack.hpp>

namespace {

constexpr const char* kModule = "quillavex_core.utils.timer";

// This module, kept for the life of the process.
PyObject* g_self = nullptr;

py::object self_attr(const char* name) { return py::reinterpret_borrow<py::object>(g_self).attr(name); }

// --------------------------------------------------------------------------
// The collector: receives (name, duration) pairs and sinks one event each.
// It keeps no state between sends, so it stays usable after a send whose
// sink call raised, and sends from several threads do not disturb it.
// --------------------------------------------------------------------------

py::object collector_send(py::object /*self*/, py::object value) {
  auto items = qvx::unpack(value, 2);
  py::dict data;
  data["time_ms"] = items[1];
  self_attr("telemetry_sink").attr("sink")(py::arg("category") = "timing_benchmark",
                                             py::arg("category_sub") = items[0], py::arg("data") = data);
  return py::none();
}

// --------------------------------------------------------------------------
// Timer
// --------------------------------------------------------------------------

void timer_init(py::object self) {
  py::object col = self.attr("_Timer__collector")();
  // Advanced once, so the collector is ready to receive.
  col.attr("__next__")();
  self.attr("col") = col;
}

py::object timed_call(py::object timer, py::object name, py::object log_level, py::object func, py::args args,
                      py::kwargs kwargs) {
  py::object time_module = self_attr("time");
  py::object t1 = time_module.attr("time")();
  py::dict kw_copy(kwargs);
  py::object res = func(*args, **kw_copy);
  py::object t2 = self_attr("time").attr("time")();
  py::object t = (t2 - t1) * py::float_(1000.0);

  py::object root_level = self_attr("logging").attr("root").attr("level");
  if (log_level >= root_level) {
    py::object label = name.equal(py::str("")) ? py::object(func.attr("__name__")) : name;
    // A failure to sink the timing must not cost the caller the result.
    qvx::catch_exception([&] { timer.attr("col").attr("send")(py::make_tuple(label, t)); },
                         [&](py::object err) {
                           self_attr("logger").attr("error")("Could not sink the timing of " + qvx::str_of(label) +
                                                             ": " + qvx::type_name(err) + ": " + qvx::str_of(err));
                         });
  }
  return res;
}

// The decorator and its wrappers keep the objects they use in their captures,
// where the garbage collector sees them: a timed method of a local class
// that calls super(), or a timed local recursive function, is collected
// with its class or function. Both pickle as the calls that make them, so a
// class with a timed method pickles by value.
py::object timer_call(py::object self, py::object name, py::object log_level) {
  qvx::FunctionSpec spec;
  spec.rebuild = py::make_tuple(self_attr("Timer").attr("__call__"), py::make_tuple(self, name, log_level));
  spec.name = "decorator";
  spec.qualname = "Timer.__call__.<locals>.decorator";
  spec.module = kModule;
  spec.doc = py::str("Turn the object into a decorator");
  spec.params = "func";
  spec.captures = py::make_tuple(self, name, log_level);
  return qvx::make_function(std::move(spec), [](const py::tuple& c, py::args args, py::kwargs kwargs) -> py::object {
    py::object func = qvx::bind_arguments("decorator", args, kwargs, {{"func"}})[0];
    qvx::FunctionSpec wspec;
    wspec.name = "wrapper";
    wspec.qualname = "Timer.__call__.<locals>.decorator.<locals>.wrapper";
    wspec.module = kModule;
    wspec.params = "*args, **kwargs";
    wspec.rebuild = py::make_tuple(timer_call(c[0], c[1], c[2]), py::make_tuple(func));
    wspec.captures = py::make_tuple(c[0], c[1], c[2], func);
    return qvx::make_function(std::move(wspec), [](const py::tuple& w, py::args a, py::kwargs k) -> py::object {
      return timed_call(w[0], w[1], w[2], w[3], std::move(a), std::move(k));
    });
  });
}

}  // namespace

PYBIND11_MODULE(timer, m) {
  m.doc() = "The call timer: times decorated calls and sinks their durations as run events.";
  g_self = m.ptr();
  Py_INCREF(g_self);  // the module lives as long as the process

  py::module_ logging = py::module_::import("logging");
  m.attr("logging") = logging;
  m.attr("time") = py::module_::import("time");
  m.attr("telemetry_sink") = py::module_::import("quillavex_core.singletons.telemetry_sink").attr("telemetry_sink");
  qvx::module_logger(m);

  py::object collector = qvx::ClassBuilder(m, "_Collector")
      .qualname("Timer._Collector")
      .doc("Receives (name, duration) pairs and sinks one timing event for each.")
      .method("__iter__", [](py::object self) { return self; })
      .method("__next__", [](py::object /*self*/) { return py::none(); })
      .method("send", &collector_send, py::arg("value"))
      .method("close", [](py::object /*self*/) { return py::none(); })
      .finish(false);

  py::object cls = qvx::ClassBuilder(m, "Timer")
      .doc("Decorator factory that times calls and sinks their durations as run events.")
      .method("__init__", &timer_init)
      // The collector's class, where its qualified name says: a timer (a
      // user's subclass too, with its own attributes) pickles as any Python
      // object does.
      .attr("_Collector", collector)
      .method("_Timer__collector", [collector](py::object /*self*/) { return collector(); })
      .method("__call__", &timer_call, py::arg_v("name", py::str(""), "''"),
              py::arg_v("log_level", logging.attr("INFO"), "logging.INFO"),
              "Returns a decorator whose calls are timed under `name` (default: the function's name) "
              "and sunk when `log_level` is at or above the root logger's level.")
      .finish();

  m.attr("timer") = cls();
}
