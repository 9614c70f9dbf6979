// The backend of the kubernetes_job target: the simulator runs as a Pod of
// its own in the cluster that runs the training job, created, followed and
// deleted through the Kubernetes API with the in-cluster credentials.
#include <qvx/support.hpp>

#include "backend_common.hpp"

#include <string>

namespace {

qvx::LazyModule g_self("quillavex_core.sim.sim_cluster");
// The class itself, for super() in its constructor (kept for the process).
PyObject* g_class = nullptr;

const char kRegistrySecret[] = "quillavex-registry";
const char kContainer[] = "simulator";
const char kLoopback[] = "127.0.0.1";
// Seconds the read of an ended simulator's last output may take.
const double kLogReadTimeout = 10.0;

py::object logger() { return g_self.attr("logger"); }
py::object status(const char* name) { return g_self.attr("SimStatus").attr(name); }
std::string tag(py::handle self) { return "[" + qvx::str_of(self.attr("id")) + "] "; }

bool ensure_is_available() {
  return qvx::catch_exception(
      [] {
        logger().attr("debug")("Loading Kubernetes configuration");
        g_self.attr("k8s_config").attr("load_incluster_config")();
        logger().attr("debug")("Kubernetes configuration loaded successfully");
        return true;
      },
      [](py::object err) -> bool {
        logger().attr("error")("Failed to load in-cluster config: " + qvx::str_of(err));
        qvx::raise_general("Kubernetes is not available, " + qvx::str_of(err));
      });
}

py::dict manifest(py::object /*self*/, py::object ns, py::object id, py::object port, py::object image,
                  py::object registry_secret) {
  auto map = [](std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
  };
  auto list = [](std::initializer_list<py::object> items) {
    py::list l;
    for (const auto& v : items) l.append(v);
    return l;
  };
  py::object port_int = py::int_(port);
  py::object resources = map({{"cpu", py::str("500m")}, {"memory", py::str("256Mi")}});
  py::dict container = map({
      {"image", image},
      {"name", py::str(kContainer)},
      {"ports", list({map({{"containerPort", port_int}, {"protocol", py::str("TCP")}})})},
      {"env", list({map({{"name", py::str("HOST")}, {"value", py::str("0.0.0.0")}}),
                    map({{"name", py::str("PORT")}, {"value", py::str(port_int)}})})},
      {"resources", map({{"requests", resources}, {"limits", resources.attr("copy")()}})},
      {"terminationMessagePolicy", py::str("FallbackToLogsOnError")},
  });
  return map({
      {"apiVersion", py::str("v1")},
      {"kind", py::str("Pod")},
      {"metadata", map({{"name", id}, {"namespace", ns}})},
      {"spec", map({
                   {"nodeSelector", map({{"agentpool", py::str("sims")}})},
                   {"containers", list({container})},
                   {"terminationGracePeriodSeconds", py::int_(10)},
                   {"imagePullSecrets", list({map({{"name", registry_secret}})})},
                   {"tolerations", list({map({{"key", g_self.attr("SimCluster").attr("spot_pool_label_key")},
                                              {"operator", py::str("Equal")},
                                              {"value", py::str("spot")},
                                              {"effect", py::str("NoSchedule")}})})},
                   {"restartPolicy", py::str("Never")},
               })},
  });
}

void init(py::object self, py::object id, py::object config, py::object port) {
  py::object section = qvx_backend::begin_backend(g_class, self, id, config, "kubernetes_job", port);
  self.attr("image") = section.attr("image");
  g_self.attr("k8s_config").attr("load_incluster_config")();
  self.attr("kube_api") = g_self.attr("k8s_client").attr("CoreV1Api")();
  self.attr("kube_registry_secret") = py::str(kRegistrySecret);
  self.attr("kube_pod_manifest") = self.attr("_generate_kubernetes_manifest")(
      section.attr("namespace_sims"), id, port, self.attr("image"), self.attr("kube_registry_secret"));
  self.attr("kube_pod_address") = py::none();
  // Known once the Pod shows that the simulator has ended: its exit code
  // (none when the Pod does not tell) and the last lines of its output.
  self.attr("exit_status") = py::none();
  self.attr("last_output") = py::none();
}

py::object pod_name(py::handle self) { return self.attr("kube_pod_manifest")["metadata"]["name"]; }
py::object pod_namespace(py::handle self) { return self.attr("kube_pod_manifest")["metadata"]["namespace"]; }

// One forwarder per simulator: the first Ready Pod starts it, and it lasts
// as long as its kubectl child does.
void port_forward_start(py::object self) {
  if (!py::bool_(self.attr("config").attr("port_forward"))) {
    logger().attr("debug")(tag(self) + "Port forwarding disabled, not forwarding");
    return;
  }
  if (py::hasattr(self, "thread_port_forward")) return;
  qvx::sleep(py::float_(g_self.attr("SimCluster").attr("port_forward_pause")).cast<double>());
  self.attr("thread_port_forward_port_host") = g_self.attr("get_free_port")();
  logger().attr("debug")(tag(self) +
                         "Port forwarding enabled. note: this is meant for development, testing and debugging "
                         "only and unstable by nature");
  py::object forwarder = g_self.attr("cluster_tools").attr("PortForwarder")(
      py::arg("service_name") = self.attr("id"), py::arg("remote_port") = self.attr("port"),
      py::arg("local_port") = self.attr("thread_port_forward_port_host"),
      py::arg("namespace") = self.attr("config").attr("namespace_sims"));
  self.attr("thread_port_forward") = forwarder;
  forwarder.attr("start")();
}

// The terminated state within a container state (`state` or `last_state`
// of a container status), or none.
py::object terminated_of(py::handle state) {
  if (state.is_none()) return py::none();
  return py::getattr(state, "terminated", py::none());
}

// Whether the Pod shows that the simulator has ended: the Pod has failed or
// succeeded (its containers are not restarted), the simulator container has
// terminated, or it waits to be started again after a crash (should a
// restart policy other than the manifest's apply). `code` is then the exit
// code, none when the Pod does not tell.
bool pod_ended(py::handle pod, py::object& code) {
  code = py::none();
  py::object status = pod.attr("status");
  py::object phase = py::getattr(status, "phase", py::none());
  bool ended = !phase.is_none() && (phase.equal(py::str("Failed")) || phase.equal(py::str("Succeeded")));
  py::object containers = py::getattr(status, "container_statuses", py::none());
  if (containers.is_none()) return ended;
  for (py::handle container : containers) {
    if (!py::getattr(container, "name", py::none()).equal(py::str(kContainer))) continue;
    py::object state = py::getattr(container, "state", py::none());
    py::object terminated = terminated_of(state);
    if (terminated.is_none()) {
      py::object waiting = state.is_none() ? py::none() : py::getattr(state, "waiting", py::none());
      if (waiting.is_none() || !py::getattr(waiting, "reason", py::none()).equal(py::str("CrashLoopBackOff"))) continue;
      terminated = terminated_of(py::getattr(container, "last_state", py::none()));
      ended = true;
    }
    if (!terminated.is_none()) {
      code = py::getattr(terminated, "exit_code", py::none());
      ended = true;
    }
  }
  return ended;
}

// The last lines of the simulator container's log, read once it has ended.
// Best effort: a failed read is logged and gives no lines.
py::list last_output_of(py::object self) {
  std::size_t keep = qvx_backend::output_lines_kept(self);
  if (keep == 0) return py::list();
  return qvx::catch_exception(
      [&] {
        // Read raw: the client would take a log that happens to be JSON for
        // a value.
        py::object response = self.attr("kube_api").attr("read_namespaced_pod_log")(
            py::arg("name") = pod_name(self), py::arg("namespace") = pod_namespace(self),
            py::arg("container") = kContainer, py::arg("tail_lines") = keep, py::arg("_preload_content") = false,
            py::arg("_request_timeout") = kLogReadTimeout);
        py::object data = response.attr("data");
        response.attr("release_conn")();
        qvx_backend::OutputTail tail(keep);
        qvx_backend::LineSplitter lines([&](std::string line) { tail.add(std::move(line)); });
        lines.feed(data);
        std::string rest = lines.finish();
        if (!rest.empty()) tail.add(rest);
        return tail.to_list();
      },
      [&](py::object err) {
        logger().attr("info")(tag(self) + "Could not read the simulator's last output: " + qvx::str_of(err));
        return py::list();
      });
}

void process_pod_status(py::object self, py::object pod) {
  py::object code;
  if (pod_ended(pod, code)) {
    self.attr("_status") = status("SIM_STOPPED");
    if (!code.is_none()) self.attr("exit_status") = code;
    if (self.attr("last_output").is_none()) self.attr("last_output") = last_output_of(self);
    return;
  }
  bool scheduled = false, initialized = false, ready = false;
  for (py::handle condition : pod.attr("status").attr("conditions")) {
    py::object state = condition.attr("status");
    if (!PyUnicode_Check(state.ptr()) || qvx::utf8_of(state) != "True") continue;
    std::string type = qvx::str_of(condition.attr("type"));
    if (type == "Initialized") initialized = true;
    else if (type == "PodScheduled") scheduled = true;
    else if (type == "Ready") ready = true;
  }
  self.attr("_status") = status(scheduled ? "SIM_SCHEDULED" : "SIM_AWAIT_SCALE_OUT");
  if (initialized) self.attr("_status") = status("SIM_CREATING");
  if (ready) {
    self.attr("_status") = status("SIM_STARTED");
    self.attr("_port_forward_start")();
  }
}

py::object get_address(py::object self) {
  py::object known = self.attr("kube_pod_address");
  if (!known.is_none() && !qvx_backend::coming_up(g_self.attr("SimStatus"), self.attr("_status"))) return known;
  py::object pod = self.attr("kube_api").attr("read_namespaced_pod")(py::arg("name") = pod_name(self),
                                                                      py::arg("namespace") = pod_namespace(self));
  self.attr("_process_pod_status")(pod);
  py::object ip = pod.attr("status").attr("pod_ip");
  if (ip.is_none()) {
    logger().attr("debug")(tag(self) + "Awaiting Pod IP (status: '" + qvx::format_of(self.attr("_status")) + "')");
    return py::none();
  }
  std::string address;
  if (py::bool_(self.attr("config").attr("port_forward"))) {
    address = std::string(kLoopback) + ":" + qvx::str_of(self.attr("thread_port_forward_port_host"));
  } else {
    address = qvx::str_of(ip) + ":" + qvx::str_of(self.attr("port"));
  }
  self.attr("kube_pod_address") = py::str(address);
  return self.attr("kube_pod_address");
}

py::object start(py::object self) {
  return self.attr("kube_api").attr("create_namespaced_pod")(py::arg("body") = self.attr("kube_pod_manifest"),
                                                              py::arg("namespace") = pod_namespace(self));
}

void stop(py::object self) {
  self.attr("_status") = status("SIM_STOPPING");
  py::object name = pod_name(self), ns = pod_namespace(self);
  qvx::catch_exception(
      [&] {
        self.attr("kube_api").attr("delete_namespaced_pod")(py::arg("name") = name, py::arg("namespace") = ns);
        self.attr("_status") = status("SIM_STOPPED");
        return 0;
      },
      [&](py::object err) {
        logger().attr("error")(tag(self) + "Failed to delete pod " + qvx::str_of(ns) + "/" + qvx::str_of(name) +
                               " : " + qvx::str_of(err));
        return 0;
      });
}

void print_logs(py::object self) {
  qvx_backend::start_log_copy(self, "thread_container_sim_logs", py::make_tuple(kContainer));
}

// Follows the container's log and copies each whole line as it arrives.
// Bytes are decoded incrementally with replacement, so a character split
// across two chunks is joined and no output ends the stream.
void print_container_logs(py::object self, py::object container_name) {
  logger().attr("info")(tag(self) + "Opening logs for container '" + qvx::str_of(container_name) + "'");
  py::object response = self.attr("kube_api").attr("read_namespaced_pod_log")(
      py::arg("name") = pod_name(self), py::arg("namespace") = pod_namespace(self),
      py::arg("container") = container_name, py::arg("follow") = true, py::arg("_preload_content") = false);
  try {
    std::string rest = qvx_backend::for_each_line(
        response.attr("stream")(py::arg("amt") = 4096, py::arg("decode_content") = true), [&](std::string line) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          logger().attr("info")(tag(self) + line);
        });
    if (!rest.empty()) logger().attr("info")(tag(self) + rest);
  } QVX_RETHROW_UNWIND catch (...) {
    response.attr("release_conn")();
    throw;
  }
  response.attr("release_conn")();
}

}  // namespace

PYBIND11_MODULE(sim_cluster, m) {
  m.doc() = "The simulator backend of the kubernetes_job target.";
  qvx::module_logger(m);
  m.attr("SimStatus") = qvx::import_attr("quillavex_core.sim.sim_state_enum", "SimStatus");
  m.attr("SimBackend") = qvx::import_attr("quillavex_core.sim.sim_backend", "SimBackend");
  m.attr("RuntimeTargetConfig") = qvx::import_attr("quillavex_core.config.runtime_settings", "RuntimeTargetConfig");
  m.attr("get_free_port") = qvx::import_attr("quillavex_core.utils.host_tools", "get_free_port");
  m.attr("cluster_tools") = py::module_::import("quillavex_core.utils.cluster_tools");
  m.attr("k8s_client") = py::module_::import("kubernetes.client");
  m.attr("k8s_config") = py::module_::import("kubernetes.config");

  py::object cls = qvx::ClassBuilder(m, "SimCluster")
      .base(m.attr("SimBackend"))
      .doc("A simulator run as a Pod of the cluster that runs the training job.")
      // Seconds to wait before a port forward starts (tests lower it).
      .attr("port_forward_pause", py::float_(1.0))
      // The node-label key under which the cluster marks (and taints with
      // "spot") its spot node pools; part of the cluster's set-up.
      .attr("spot_pool_label_key", py::str("quillavex.io/spot-node-pool"))
      // How many of the last output lines are kept once the simulator ends.
      .attr("last_output_lines", py::int_(20))
      .method("__init__", &init, py::arg("id"), py::arg("config"), py::arg("port"))
      .staticmethod("ensure_is_available", &ensure_is_available)
      .method("get_id", [](py::object self) { return self.attr("id"); })
      .method("_port_forward_start", &port_forward_start)
      .method("_process_pod_status", &process_pod_status, py::arg("pod"))
      .method("get_address", &get_address)
      .method("start", &start)
      .method("stop", &stop)
      .method("print_logs", &print_logs)
      .method("_generate_kubernetes_manifest", &manifest, py::arg("ns"), py::arg("id"), py::arg("port"),
              py::arg("image"), py::arg("registry_secret"))
      .method("_print_container_logs", &print_container_logs, py::arg("container_name"))
      .finish();
  g_class = cls.release().ptr();
}
