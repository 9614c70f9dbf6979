// Direct mode: a run configured for the kubernetes target is submitted to
// the in-cluster job controller as a kubernetes_job document, over a port
// forwarded to the controller for the length of the request.
#include <qvx/support.hpp>

#include <string>

namespace {

qvx::LazyModule g_self("quillavex_core.utils.cluster_direct_jobs");
qvx::LazyModule g_cluster_tools("quillavex_core.utils.cluster_tools");
qvx::LazyModule g_host_tools("quillavex_core.utils.host_tools");
qvx::LazyModule g_runtime_settings("quillavex_core.config.runtime_settings");
qvx::LazyModule g_requests("requests");
qvx::LazyModule g_socket("socket");
qvx::LazyModule g_time("time");

constexpr const char* kControllerService = "deployment/quillavex-k8s-controller";
constexpr int kControllerPort = 8080;
constexpr const char* kLoopback = "127.0.0.1";

py::object logger() { return g_self.attr("logger"); }

py::object generate_job_config(py::object config, py::object agent) {
  py::object kubernetes = config.attr("target").attr("kubernetes");
  py::object job_target = g_runtime_settings.attr("DeployTargetKubernetesJobConfig")(
      py::arg("image") = kubernetes.attr("image"), py::arg("namespace") = kubernetes.attr("namespace"),
      py::arg("namespace_sims") = kubernetes.attr("namespace_sims"));
  // Every field is given, so none is taken from the environment.
  return g_runtime_settings.attr("RuntimeJobConfig")(
      py::arg("env") = config.attr("env"),
      py::arg("target") = g_runtime_settings.attr("RuntimeTargetConfig")(py::arg("kubernetes_job") = job_target),
      py::arg("flags") = config.attr("flags"), py::arg("runtime") = config.attr("runtime"),
      py::arg("meta") = config.attr("meta"), py::arg("agent") = agent.attr("to_json")());
}

bool forwarder_ended(const py::object& forwarder) {
  py::object event = py::getattr(forwarder, "stop_event", py::none());
  return !event.is_none() && py::bool_(event.attr("is_set")());
}

// Waits until the forwarded port accepts a connection, the forwarder has
// ended (kubectl failed) or FORWARD_READY_TIMEOUT seconds have passed; the
// request that follows reports whatever is still wrong.
void await_forward(const py::object& forwarder, const py::object& port) {
  double bound = g_self.attr("FORWARD_READY_TIMEOUT").cast<double>();
  double deadline = g_time.attr("monotonic")().cast<double>() + bound;
  py::tuple address = py::make_tuple(kLoopback, port);
  for (;;) {
    double poll = g_self.attr("FORWARD_POLL_INTERVAL").cast<double>();
    bool open = qvx::catch_exception(
        [&] {
          g_socket.attr("create_connection")(address, py::arg("timeout") = poll).attr("close")();
          return true;
        },
        [](py::object err) {
          if (!qvx::is_instance(err, PyExc_OSError)) qvx::raise_instance(err);
          return false;
        });
    if (open || forwarder_ended(forwarder)) return;
    if (g_time.attr("monotonic")().cast<double>() >= deadline) return;
    qvx::sleep(poll);
  }
}

py::object submit_job(py::object config, py::object agent, py::object training_iters, py::object namespace_) {
  qvx::require_exact(training_iters, &PyLong_Type, "training_iters", "int");
  qvx::require_exact(namespace_, &PyUnicode_Type, "namespace", "str");

  py::object forwarder;
  bool submitted = qvx::catch_exception(
      [&] {
        config.attr("runtime").attr("training_iters") = training_iters;
        py::object job = g_self.attr("_generate_job_config")(config, agent);
        py::dict body;
        py::object job_id = g_cluster_tools.attr("random_id")();
        body["id"] = job_id;
        body["json"] = job.attr("model_dump_json")();
        logger().attr("info")(py::str("Submitting job with ID ") + py::str(job_id));

        logger().attr("info")("Opening port-forward to controller");
        // A port nobody holds: the controller's own 8080 is often taken on
        // the user's machine (the historian broker publishes it).
        py::object port = g_host_tools.attr("get_free_port")();
        forwarder = g_cluster_tools.attr("PortForwarder")(
            py::arg("service_name") = kControllerService, py::arg("remote_port") = kControllerPort,
            py::arg("local_port") = port, py::arg("namespace") = namespace_);
        forwarder.attr("start")();
        await_forward(forwarder, port);

        logger().attr("info")("Submitting job to controller");
        std::string url = std::string("http://") + kLoopback + ":" + qvx::str_of(port) + "/jobs";
        py::object response = g_requests.attr("post")(url, py::arg("json") = body,
                                                      py::arg("timeout") = g_self.attr("SUBMIT_TIMEOUT"));
        py::object status = response.attr("status_code");
        if (!status.equal(py::int_(204)))
          qvx::raise_general("Error submitting job: (" + qvx::str_of(status) + ")" +
                             qvx::str_of(response.attr("text")));
        logger().attr("info")("Job submitted successfully");
        return true;
      },
      [](py::object err) {
        logger().attr("error")(py::str("Unable to submit job: ") + py::str(err));
        return false;
      });
  if (forwarder) {
    forwarder.attr("stop")();
    logger().attr("info")("Stopping the port forwarding");
  }
  return py::bool_(submitted);
}

}  // namespace

PYBIND11_MODULE(cluster_direct_jobs, m) {
  m.doc() = "Direct-mode submission of a run to the in-cluster job controller.";
  qvx::module_logger(m);

  // Seconds to wait for the forwarded port to accept connections, and
  // between two tries.
  m.attr("FORWARD_READY_TIMEOUT") = 30;
  m.attr("FORWARD_POLL_INTERVAL") = 0.1;
  // Seconds to wait for the controller's answer to a submission.
  m.attr("SUBMIT_TIMEOUT") = 30;

  qvx::def(m, "_generate_job_config", &generate_job_config, py::arg("config"), py::arg("agent"),
           "The kubernetes_job document of a run configured for the kubernetes target.");
  qvx::def(m, "submit_job", &submit_job, py::arg("config"), py::arg("agent"), py::arg("training_iters") = 100,
           py::arg("namespace") = "quillavex-train",
           "Submits the run to the in-cluster job controller as a job of `training_iters`\n"
           "iterations. Failures are logged, not raised; returns whether the job was accepted.");
}
