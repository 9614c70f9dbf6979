// The backend of the local target: a simulator the user started by hand at
// the configured address. It launches, stops and copies nothing.
#include <qvx/support.hpp>

#include "backend_common.hpp"

namespace {

qvx::LazyModule g_self("quillavex_core.sim.sim_onhost");
// The class itself, for super() in its constructor (kept for the process).
PyObject* g_class = nullptr;

void init(py::object self, py::object id, py::object config, py::object port) {
  qvx_backend::begin_backend(g_class, self, id, config, "local", port);
  self.attr("_status") = g_self.attr("SimStatus").attr("SIM_STARTED");
}

void log_info(const char* line) { g_self.attr("logger").attr("info")(line); }

// The documentation of the public operations, in the words of the README.
constexpr const char* kStartDoc =
    R"(Starts nothing: on the local target the user starts the simulator program
and gives its address (host:port); the pool then awaits it there. Logs that
it is not started.)";

constexpr const char* kStopDoc =
    R"(Stops nothing (the user's program goes on serving): marks the simulator
sim-stopped and logs it. Waits for nothing.)";

constexpr const char* kPrintLogsDoc =
    R"(Copies nothing: the user's program has the output. Logs that logs are not
available.)";

}  // namespace

PYBIND11_MODULE(sim_onhost, m) {
  m.doc() = "The simulator backend of the local target.";
  qvx::module_logger(m);
  m.attr("SimStatus") = qvx::import_attr("quillavex_core.sim.sim_state_enum", "SimStatus");
  m.attr("SimBackend") = qvx::import_attr("quillavex_core.sim.sim_backend", "SimBackend");

  py::object cls = qvx::ClassBuilder(m, "SimOnhost")
      .base(m.attr("SimBackend"))
      .doc("A simulator started by the user at the address of the local target.")
      .method("__init__", &init, py::arg("id"), py::arg("config"), py::arg("port"))
      .method("get_id", [](py::object self) { return self.attr("id"); })
      .method("get_address", [](py::object self) { return self.attr("config").attr("address"); })
      .method("start", [](py::object) { log_info("Local environment - not starting the simulator, start it manually"); },
              kStartDoc)
      .method("stop", [](py::object self) {
        log_info("Local environment - not stopping the simulator");
        self.attr("_status") = g_self.attr("SimStatus").attr("SIM_STOPPED");
      }, kStopDoc)
      .method("print_logs", [](py::object) { log_info("Local environment - logs are not available"); },
              kPrintLogsDoc)
      .staticmethod("ensure_is_available", []() { return true; })
      .finish();
  g_class = cls.release().ptr();
}
