// The abstract simulator backend: one object per simulator, holding its
// status and the time of the last status change made through `set_status`.
// The local, Docker and Kubernetes backends derive from it.
#include <qvx/signatures.hpp>
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_time("time");
qvx::LazyModule g_states("quillavex_core.sim.sim_state_enum");

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

void init(py::object self) {
  self.attr("_status") = g_states.attr("SimStatus").attr("SIM_REQUESTED");
  self.attr("_status_ts") = g_time.attr("time")();
  // The availability check of the object's own (most derived) class.
  py::type::of(self).attr("ensure_is_available")();
}

py::object abstract_op(const char* name) {
  return qvx::abstract_method(name, [](py::args, py::kwargs) -> py::object { not_implemented(); });
}

}  // namespace

PYBIND11_MODULE(sim_backend, m) {
  m.doc() = "The abstract simulator backend.";
  py::object SimStatus = g_states.attr("SimStatus");
  py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  m.attr("SimStatus") = SimStatus;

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
              self.attr("_status") = status;
              self.attr("_status_ts") = g_time.attr("time")();
            }, py::arg("self"), py::arg("status")), takes_status))
      .staticmethod("ensure_is_available", []() -> py::object { not_implemented(); })
      .attr("get_id", abstract_op("get_id"))
      .attr("get_address", abstract_op("get_address"))
      .attr("start", abstract_op("start"))
      .attr("stop", abstract_op("stop"))
      .attr("print_logs", abstract_op("print_logs"))
      .finish();
}
