// The abstract simulator backend: one object per simulator, holding its
// status and the time of the last status change made through `set_status`.
// The local, Docker and Kubernetes backends derive from it.
#include <qvx/signatures.hpp>
#include <qvx/support.hpp>

namespace {

// The `time` module supplies the seconds-since-epoch stamps that `init` and `set_status` store in
// `_status_ts`.
qvx::LazyModule g_time("time");
qvx::LazyModule g_states("quillavex_core.sim.sim_state_enum");

// Sets NotImplementedError as the pending Python error and throws error_already_set, so pybind11
// raises that same exception to the caller; every abstract operation and the base
// `ensure_is_available` end here.
[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// A new backend starts at SIM_REQUESTED, stamped with the current time. The availability check
// comes last, after the fields are set, and is looked up on the object's own class, so a subclass
// without its own check fails with NotImplementedError.
void init(py::object self) {
  self.attr("_status") = g_states.attr("SimStatus").attr("SIM_REQUESTED");
  self.attr("_status_ts") = g_time.attr("time")();
  // The availability check of the object's own (most derived) class.
  py::type::of(self).attr("ensure_is_available")();
}

// Each abstract operation takes any arguments and always raises NotImplementedError.
py::object abstract_op(const char* name) {
  return qvx::abstract_method(name, [](py::args, py::kwargs) -> py::object { not_implemented(); });
}

// The documentation of the abstract operations, in the words of the README.
constexpr const char* kStartDoc =
    R"(Starts the simulator on the backend's platform (abstract). The pool calls it
once and then awaits the simulator's readiness; a failure raises an error
that names the sim id and the cause the platform gave, after removing what
it made.)";

constexpr const char* kStopDoc =
    R"(Stops the simulator (abstract): sets the status sim-stopping, and
sim-stopped once it is stopped; one whose stop failed stays sim-stopping, to
be stopped again. The pool waits for a backend's own stop at most
SimPool.stop_all_timeout seconds.)";

constexpr const char* kPrintLogsDoc =
    R"(Copies the simulator's output into the process log, line by line, from a
background thread (abstract).)";

}  // namespace

PYBIND11_MODULE(sim_backend, m) {
  m.doc() = "The abstract simulator backend.";
  py::object SimStatus = g_states.attr("SimStatus");
  // The built-in `float` class, borrowed, serves as the return annotation of `get_status_ts`.
  py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  m.attr("SimStatus") = SimStatus;

  // Keyed like Python annotations: "return" for the result, parameter names for the arguments.
  py::dict returns_status;
  returns_status["return"] = SimStatus;
  py::dict returns_float;
  returns_float["return"] = float_type;
  py::dict takes_status;
  takes_status["status"] = SimStatus;

  qvx::ClassBuilder(m, "SimBackend")
      .base(qvx::import_attr("abc", "ABC"))
      .doc("One simulator instance on some platform: its status, address, start, stop and logs.")
      .method("__init__", &init)
      .attr("get_status", qvx::annotated_method("get_status", qvx::function("get_status", [](py::object self) {
              return self.attr("_status");
            }, py::arg("self")), returns_status))
      .attr("get_status_ts", qvx::annotated_method("get_status_ts", qvx::function("get_status_ts", [](py::object self) {
              return self.attr("_status_ts");
            }, py::arg("self")), returns_float))
      .attr("set_status", qvx::annotated_method("set_status", qvx::function("set_status", [](py::object self, py::object status) {
              // Status and stamp change together here, but code that assigns `_status` directly
              // (as the docker backend does) leaves `_status_ts` at its old value.
              self.attr("_status") = status;
              self.attr("_status_ts") = g_time.attr("time")();
            }, py::arg("self"), py::arg("status")), takes_status))
      .staticmethod("ensure_is_available", []() -> py::object { not_implemented(); })
      .attr("get_id", abstract_op("get_id"))
      .attr("get_address", abstract_op("get_address"))
      .attr("start", qvx::documented(abstract_op("start"), kStartDoc))
      .attr("stop", qvx::documented(abstract_op("stop"), kStopDoc))
      .attr("print_logs", qvx::documented(abstract_op("print_logs"), kPrintLogsDoc))
      .finish();
}
