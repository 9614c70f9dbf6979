// The backend of the docker target: the simulator image runs as a container
// of the local Docker Engine, serving on the port the pool chose, which the
// container publishes under the same number on the host's loopback address.
#include <qvx/support.hpp>

#include "backend_common.hpp"

#include <string>

namespace {

qvx::LazyModule g_self("quillavex_core.sim.sim_boxed");
// The class itself, for super() in its constructor (kept for the process).
PyObject* g_class = nullptr;

const char kUnavailable[] = "Docker strategy is not available, please install docker and ensure it is running.";
const char kNoImage[] = "Docker strategy requires an 'image' to be provided in the config.";
// The simulator is reached from this host only.
const char kLoopback[] = "127.0.0.1";

py::object logger() { return g_self.attr("logger"); }
py::object statuses() { return g_self.attr("SimStatus"); }

void ensure_is_available() {
  qvx::catch_exception([] { g_self.attr("docker").attr("from_env")(); return 0; },
                       [](py::object err) -> int {
                         py::object error = py::reinterpret_borrow<py::object>(PyExc_Exception)(kUnavailable);
                         error.attr("__cause__") = err;
                         qvx::raise_instance(error);
                       });
}

void init(py::object self, py::object id, py::object config, py::object port) {
  qvx_backend::begin_backend(g_class, self, id, config, "docker", port);
  self.attr("docker_api") = g_self.attr("docker").attr("from_env")();
  if (!py::bool_(self.attr("config").attr("image"))) qvx::raise_general(kNoImage);
  self.attr("container") = py::none();
}

py::str get_address(py::object self) {
  return py::str(std::string(kLoopback) + ":" + qvx::str_of(self.attr("port")));
}

void start(py::object self) {
  py::object port = self.attr("port");
  py::str port_text = py::str(port);
  py::dict ports;
  // Published on the loopback interface only: the pool dials 127.0.0.1.
  ports[port_text] = py::make_tuple(kLoopback, port);
  py::dict environment;
  environment["HOST"] = "0.0.0.0";
  environment["PORT"] = port_text;
  py::dict restart;
  restart["Name"] = "no";
  self.attr("container") = self.attr("docker_api").attr("containers").attr("run")(
      self.attr("config").attr("image"), py::arg("name") = self.attr("id"), py::arg("detach") = true,
      py::arg("auto_remove") = true, py::arg("tty") = true, py::arg("ports") = ports,
      py::arg("environment") = environment, py::arg("restart_policy") = restart);
}

void stop(py::object self) {
  self.attr("_status") = statuses().attr("SIM_STOPPING");
  py::object container = self.attr("container");
  bool stopped = qvx::catch_exception(
      [&] {
        if (container.is_none()) {
          // Nothing was started, so nothing runs.
          logger().attr("info")("Exception caught while stopping container: 'NoneType' object has no attribute 'stop'");
          return true;
        }
        container.attr("stop")();
        return true;
      },
      [&](py::object err) {
        // A container that is gone already (it removes itself once it stops)
        // is stopped; any other failure leaves it running.
        if (qvx::is_instance(err, g_self.attr("docker").attr("errors").attr("NotFound").ptr())) {
          logger().attr("info")("Exception caught while stopping container: " + qvx::str_of(err));
          return true;
        }
        logger().attr("error")("Exception caught while stopping container: " + qvx::str_of(err));
        return false;
      });
  if (stopped) self.attr("_status") = statuses().attr("SIM_STOPPED");
}

void print_logs(py::object self) { qvx_backend::start_log_copy(self, "container_logs_thread"); }

// Copies the container's terminal output into the log, a line at a time.
// Bytes are decoded incrementally (a character split across two chunks is
// joined; undecodable bytes are replaced), so no output ends the stream.
void print_container_logs(py::object self) {
  py::object container = self.attr("container");
  if (container.is_none()) return;
  // Text after the last newline is not copied.
  qvx_backend::for_each_line(container.attr("logs")(py::arg("stream") = true), [&](std::string line) {
    py::str text(line);
    logger().attr("info")("[" + qvx::str_of(self.attr("id")) + "]" + qvx::utf8_of(text.attr("strip")()));
  });
}

}  // namespace

PYBIND11_MODULE(sim_boxed, m) {
  m.doc() = "The simulator backend of the docker target.";
  qvx::module_logger(m);
  m.attr("docker") = py::module_::import("docker");
  m.attr("SimStatus") = qvx::import_attr("quillavex_core.sim.sim_state_enum", "SimStatus");
  m.attr("SimBackend") = qvx::import_attr("quillavex_core.sim.sim_backend", "SimBackend");
  m.attr("RuntimeTargetConfig") = qvx::import_attr("quillavex_core.config.runtime_settings", "RuntimeTargetConfig");

  py::object cls = qvx::ClassBuilder(m, "SimBoxed")
      .base(m.attr("SimBackend"))
      .doc("A simulator run as a container of the local Docker Engine.")
      .method("__init__", &init, py::arg("id"), py::arg("config"), py::arg("port"))
      .staticmethod("ensure_is_available", &ensure_is_available)
      .method("get_id", [](py::object self) { return self.attr("id"); })
      .method("get_address", &get_address)
      .method("start", &start)
      .method("stop", &stop)
      .method("print_logs", &print_logs)
      .method("_print_container_logs", &print_container_logs)
      .finish();
  g_class = cls.release().ptr();
}
