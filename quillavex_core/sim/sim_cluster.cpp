// The backend of the kubernetes_job target: the simulator runs as a Pod of
// its own in the cluster that runs the training job, created, followed and
// deleted through the Kubernetes API with the in-cluster credentials.
//
// Every request to the API has a time limit, and a request that the server
// took but does not answer is not sent again: a hanging API server costs one
// limit per call. (A connection that cannot be made is tried again, up to
// four times in all.) The Pod's create and delete are never left halfway
// by one interrupt: it waits for their answer (backend_common.hpp); a second
// one stops that wait and names the Pod with the command that deletes it.
// The simulator's own state is read from its Pod:
// a Pod whose simulator has ended, whose container can never start (its
// image cannot be pulled, its configuration is wrong) or that is gone marks
// the simulator stopped, and `status_reason` says what the Pod showed.
#include <qvx/support.hpp>

#include "backend_common.hpp"

#include <memory>
#include <string>

namespace {

qvx::LazyModule g_self("quillavex_core.sim.sim_cluster");
qvx::LazyModule g_urllib3_errors("urllib3.exceptions");
qvx::LazyModule g_urllib3_retry("urllib3.util.retry");
// The class itself, for super() in its constructor (kept for the process).
PyObject* g_class = nullptr;

const char kRegistrySecret[] = "quillavex-registry";
const char kContainer[] = "simulator";
const char kLoopback[] = "127.0.0.1";
// Waiting reasons of a container that will not start however long it is
// waited for: its image cannot be pulled or named, or its configuration
// (a missing secret or config map) is refused. The Pod is never restarted.
const char* const kCannotStartReasons[] = {"ErrImagePull", "ImagePullBackOff", "InvalidImageName",
                                           "ErrImageNeverPull", "CreateContainerConfigError"};

py::object logger() { return g_self.attr("logger"); }
py::object status(const char* name) { return g_self.attr("SimStatus").attr(name); }
using qvx_backend::tag;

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
  // The in-cluster settings, except that a request the server took and did
  // not answer in time is not sent again (a failed connection still is).
  py::object k8s = g_self.attr("k8s_client");
  py::object settings = k8s.attr("Configuration").attr("get_default_copy")();
  settings.attr("retries") = g_urllib3_retry.attr("Retry")(py::arg("total") = 3, py::arg("read") = false);
  self.attr("kube_api") = k8s.attr("CoreV1Api")(k8s.attr("ApiClient")(settings));
  self.attr("kube_registry_secret") = py::str(kRegistrySecret);
  self.attr("kube_pod_manifest") = self.attr("_generate_kubernetes_manifest")(
      section.attr("namespace_sims"), id, port, self.attr("image"), self.attr("kube_registry_secret"));
  self.attr("kube_pod_address") = py::none();
  // Known once the Pod shows that the simulator has ended: its exit code
  // (none when the Pod does not tell) and the last lines of its output.
  self.attr("exit_status") = py::none();
  self.attr("last_output") = py::none();
  // What the Pod last showed of why the simulator is not ready or has
  // ended (its phase, the container's state, reason and message), or why
  // the Pod could not be read; none once it is ready.
  self.attr("status_reason") = py::none();
}

// The time limit of one request to the API (the object's `attr`, in
// seconds): the same for the connection and for the answer.
py::object request_timeout(py::handle self, const char* attr) {
  py::float_ seconds(self.attr(attr));
  return py::make_tuple(seconds, seconds);
}

bool is_instance(py::handle obj, py::handle type) {
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A failure to reach the API or to get its answer (time-outs included), as
// opposed to an answer of the API that refuses the call.
bool is_transport_error(py::handle err) { return is_instance(err, g_urllib3_errors.attr("HTTPError")); }

py::object pod_name(py::handle self) { return self.attr("kube_pod_manifest")["metadata"]["name"]; }
py::object pod_namespace(py::handle self) { return self.attr("kube_pod_manifest")["metadata"]["namespace"]; }

void stop_port_forward(py::object self);

// One forwarder per simulator: the first Ready Pod starts it, and it lasts
// until its kubectl child ends or `stop` ends it.
void port_forward_start(py::object self) {
  if (!py::bool_(self.attr("config").attr("port_forward"))) {
    logger().attr("debug")(tag(self) + "Port forwarding disabled, not forwarding");
    return;
  }
  if (py::hasattr(self, "thread_port_forward")) return;
  qvx::sleep(py::float_(g_self.attr("SimCluster").attr("port_forward_pause")).cast<double>());
  // A stop asked meanwhile finds no forwarder to stop: none is started.
  if (qvx_backend::stop_requested(self)) return;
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
  // A stop asked while it was made may have looked for it too early.
  if (qvx_backend::stop_requested(self)) stop_port_forward(self);
}

py::object member(py::handle obj, const char* name) {
  return obj.is_none() ? py::none() : py::getattr(obj, name, py::none());
}

bool text_is(py::handle value, const char* text) { return !value.is_none() && value.equal(py::str(text)); }

// ": " and the text when there is one.
std::string detail(py::handle text) {
  if (text.is_none()) return "";
  std::string s = qvx::str_of(text);
  return s.empty() ? "" : ": " + s;
}

// What one read of the Pod tells about the simulator.
struct PodView {
  bool ended = false;      // it has ended, or its container can never start
  bool never_ran = false;  // its container never started: no output to read
  py::object code = py::none();  // its exit code, when the Pod tells
  std::string reason;      // the Pod's phase and what holds or ended the container
};

// Whether the Pod shows that the simulator has ended: the Pod has failed or
// succeeded (its containers are not restarted), the simulator container has
// terminated, or it waits to be started again after a crash (should a
// restart policy other than the manifest's apply); or that it can never
// start (see kCannotStartReasons).
PodView view_of(py::handle pod) {
  PodView view;
  py::object status = pod.attr("status");
  py::object phase = member(status, "phase");
  view.ended = text_is(phase, "Failed") || text_is(phase, "Succeeded");
  view.reason = "Pod phase " + (phase.is_none() ? std::string("unknown") : qvx::str_of(phase));
  py::object pod_reason = member(status, "reason");  // "Evicted", ...
  if (!pod_reason.is_none()) view.reason += ", " + qvx::str_of(pod_reason) + detail(member(status, "message"));
  std::string container_text;
  py::object containers = member(status, "container_statuses");
  if (!containers.is_none()) {
    for (py::handle container : containers) {
      if (!text_is(member(container, "name"), kContainer)) continue;
      py::object state = member(container, "state");
      py::object terminated = member(state, "terminated");
      py::object waiting = member(state, "waiting");
      if (!terminated.is_none()) {
        view.ended = true;
        view.code = member(terminated, "exit_code");
        container_text = ", container terminated" + detail(member(terminated, "reason")) + ", exit code " +
                         (view.code.is_none() ? std::string("unknown") : qvx::str_of(view.code)) +
                         detail(member(terminated, "message"));
      } else if (!waiting.is_none()) {
        py::object why = member(waiting, "reason");
        container_text = ", container waiting" + detail(why) + detail(member(waiting, "message"));
        if (text_is(why, "CrashLoopBackOff")) {
          view.ended = true;
          view.code = member(member(member(container, "last_state"), "terminated"), "exit_code");
        }
        for (const char* reason : kCannotStartReasons) {
          if (text_is(why, reason)) view.ended = view.never_ran = true;
        }
      }
    }
  }
  if (container_text.empty()) {
    // No word from the container yet: why the Pod has no node, if it says.
    py::object conditions = member(status, "conditions");
    if (!conditions.is_none()) {
      for (py::handle condition : conditions) {
        if (!text_is(member(condition, "type"), "PodScheduled") || text_is(member(condition, "status"), "True")) {
          continue;
        }
        py::object why = member(condition, "reason");
        if (!why.is_none()) container_text = ", not scheduled" + detail(why) + detail(member(condition, "message"));
      }
    }
  }
  view.reason += container_text;
  return view;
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
            py::arg("_request_timeout") = request_timeout(self, "api_timeout"));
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

// Marks the simulator stopped on its own, with what it left behind.
void mark_ended(py::object self, py::object code, bool never_ran) {
  self.attr("_status") = status("SIM_STOPPED");
  if (!code.is_none()) self.attr("exit_status") = code;
  if (self.attr("last_output").is_none()) self.attr("last_output") = never_ran ? py::list() : last_output_of(self);
}

void process_pod_status(py::object self, py::object pod) {
  // Once a stop was asked the stop decides the status: a read of the Pod
  // made before it neither revives the simulator nor starts a forwarder.
  if (qvx_backend::stop_requested(self)) return;
  PodView view = view_of(pod);
  self.attr("status_reason") = py::str(view.reason);
  if (view.ended) {
    mark_ended(self, view.code, view.never_ran);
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
    self.attr("status_reason") = py::none();
    self.attr("_port_forward_start")();
  }
}

// Reads the Pod. A Pod that is gone marks the simulator stopped; a read
// that fails keeps why in `status_reason`. Either error is passed on.
py::object read_pod(py::object self) {
  py::object name = pod_name(self), ns = pod_namespace(self);
  return qvx::catch_exception(
      [&] {
        return self.attr("kube_api").attr("read_namespaced_pod")(
            py::arg("name") = name, py::arg("namespace") = ns,
            py::arg("_request_timeout") = request_timeout(self, "pod_read_timeout"));
      },
      [&](py::object err) -> py::object {
        std::string pod = qvx::str_of(ns) + "/" + qvx::str_of(name);
        if (is_transport_error(err)) {
          self.attr("status_reason") = py::str("Pod " + pod + " could not be read: " + qvx::str_of(err));
        } else if (py::getattr(err, "status", py::none()).equal(py::int_(404))) {
          self.attr("status_reason") = py::str("Pod " + pod + " is gone (404 Not Found)");
          mark_ended(self, py::none(), true);
        }
        qvx::raise_instance(err);
      });
}

py::object get_address(py::object self) {
  py::object known = self.attr("kube_pod_address");
  if (!known.is_none() && !qvx_backend::coming_up(g_self.attr("SimStatus"), self.attr("_status"))) return known;
  py::object pod = read_pod(self);
  self.attr("_process_pod_status")(pod);
  // A simulator being stopped gets no new address (nor a forwarder for one).
  if (qvx_backend::stop_requested(self)) return known;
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

// How long one request may take in all: a connection that cannot be made is
// tried four times, each within the limit, and the answer has the limit too.
double request_bound(py::handle self) { return 5 * py::float_(self.attr("api_timeout")).cast<double>(); }

// What a Pod of the simulator that nobody deleted leaves, and how to delete it.
std::string pod_left(py::handle self) {
  return "the Pod may be left; delete it with `kubectl delete pod " + qvx::str_of(pod_name(self)) + " -n " +
         qvx::str_of(pod_namespace(self)) + "`";
}

// What an interrupted wait for the answer to the Pod's `request` ("create",
// "delete") says.
qvx_backend::HeldWait held_wait(py::handle self, const char* request) {
  const std::string name = qvx::str_of(pod_name(self)), ns = qvx::str_of(pod_namespace(self));
  py::object owner = py::reinterpret_borrow<py::object>(self);
  return {logger(), tag(self),
          [request = std::string(request), pod = ns + "/" + name] {
            return "the Kubernetes API's answer to the " + request + " of Pod " + pod;
          },
          [owner, left = pod_left(self)] { return qvx_backend::name_left_once(owner, left); }};
}

// Creates the Pod. The API's refusals (a Pod of that name exists, access
// denied) reach the caller as they are; a request that could not be sent or
// was not answered in time becomes an error that names the simulator. (The
// Pod may exist all the same: the pool deletes it when `start` fails.) A stop
// asked while the request waits for its answer deletes the Pod once the
// answer (or the failure) is in. The request is never left halfway: an
// interrupt waits for its answer (backend_common.hpp), and a start cut short
// by one stops what it made (the Pod, and a port forwarder) before the
// interrupt goes on, as `stop` does.
py::object start(py::object self) {
  py::object ns = pod_namespace(self);
  py::object created;
  qvx_backend::cleanup_on_interrupt(
      [&] {
        qvx_backend::start_unless_stopped(self, logger(), [&] {
          created = qvx::catch_exception(
              [&] {
                py::object create = self.attr("kube_api").attr("create_namespaced_pod");
                py::object body = self.attr("kube_pod_manifest");
                py::object limit = request_timeout(self, "api_timeout");
                return qvx_backend::create_held(
                    self, request_bound(self), held_wait(self, "create"),
                    [create, body, ns, limit] {
                      return create(py::arg("body") = body, py::arg("namespace") = ns,
                                    py::arg("_request_timeout") = limit);
                    },
                    [](py::handle err) { return !is_transport_error(err); }, [](py::handle) {});
              },
              [&](py::object err) -> py::object {
                if (!is_transport_error(err) && !qvx::is_instance(err, PyExc_TimeoutError)) qvx::raise_instance(err);
                qvx::raise_general(tag(self) + "Failed to create pod " + qvx::str_of(ns) + "/" +
                                   qvx::str_of(pod_name(self)) + " : " + qvx::str_of(err));
              });
        });
        return 0;
      },
      [&] {
        // A stop that overtook the start has stopped it already.
        if (py::object(self.attr("_status")).equal(status("SIM_STOPPED"))) return;
        qvx::catch_exception([&] { self.attr("stop")(); return 0; },
                             [&](py::object err) {
                               logger().attr("error")(tag(self) + "Could not stop it after an interrupted start: " +
                                                      qvx::str_of(err));
                               return 0;
                             });
      });
  return created;
}

// Stops the port forwarder, if one was started: its kubectl child is killed
// and its thread awaited for a bounded time. A forwarder that could not be
// stopped stays in `thread_port_forward` and is named in the log.
void stop_port_forward(py::object self) {
  py::object forwarder = py::getattr(self, "thread_port_forward", py::none());
  if (forwarder.is_none()) return;
  qvx::catch_exception(
      [&] {
        forwarder.attr("stop")();
        py::object limit = self.attr("port_forward_stop_timeout");
        forwarder.attr("join")(limit);
        if (py::bool_(forwarder.attr("is_alive")())) {
          logger().attr("error")(tag(self) + "Port forwarder to local port " +
                                 qvx::str_of(py::getattr(self, "thread_port_forward_port_host", py::none())) +
                                 " did not end within " + qvx::str_of(limit) + " s");
        }
        return 0;
      },
      [&](py::object err) {
        logger().attr("error")(tag(self) + "Failed to stop port forwarding: " + qvx::str_of(err));
        return 0;
      });
}

// Logs a failed delete of the Pod. A Pod that is gone (404) has nothing
// left to stop: the simulator is stopped, so the pool does not keep it to be
// stopped again on every later stop_all; unless the API has not answered its
// create and may yet make it. A delete without the API's answer (its
// transport failed, or the wait for it ran out) names what may be left.
void delete_failed(py::object self, py::handle err) {
  const bool not_found = !is_transport_error(err) && py::getattr(err, "status", py::none()).equal(py::int_(404));
  std::string text = qvx::str_of(err);
  if (is_transport_error(err) || qvx::is_instance(err, PyExc_TimeoutError)) {
    const std::string left = qvx_backend::name_left_once(self, pod_left(self));
    if (!left.empty()) text += ": " + left;
  }
  bool gone = not_found;
  if (not_found && qvx_backend::create_unanswered(self)) {
    gone = qvx_backend::nothing_made(self, logger(), "Pod " + qvx::str_of(pod_namespace(self)) + "/" +
                                                         qvx::str_of(pod_name(self)));
    if (!gone) text += " (the API has not answered the Pod's create, so it may yet make the Pod)";
  }
  logger().attr("error")(tag(self) + "Failed to delete pod " + qvx::str_of(pod_namespace(self)) + "/" +
                         qvx::str_of(pod_name(self)) + " : " + text);
  if (gone) self.attr("_status") = status("SIM_STOPPED");
}

// Deletes the Pod, then stops the port forwarder. Neither request is left
// halfway by one interrupt (the delete's answer is awaited, as the create's
// is), and an interrupt anywhere still lets the forwarder be stopped before
// it goes on: the simulator then stays stopping, for a later stop, unless
// its Pod is known to be gone. The delete's outcome is told when its answer
// comes, also after a second interrupt stopped the wait for it.
void stop(py::object self) {
  self.attr("_status") = status("SIM_STOPPING");
  if (qvx_backend::stop_left_to_start(self, logger())) return;
  py::object name = pod_name(self), ns = pod_namespace(self);
  // Set once the request's own failure is logged.
  auto told = std::make_shared<bool>(false);
  qvx_backend::cleanup_on_interrupt(
      [&] {
        qvx::catch_exception(
            [&] {
              py::object remove = self.attr("kube_api").attr("delete_namespaced_pod");
              py::object limit = request_timeout(self, "api_timeout");
              // Marked as soon as the answer is in, before an interrupt held
              // meanwhile is raised.
              qvx_backend::remove_held(self, request_bound(self), held_wait(self, "delete"),
                                     [self, remove, name, ns, limit, told] {
                                       try {
                                         remove(py::arg("name") = name, py::arg("namespace") = ns,
                                                py::arg("_request_timeout") = limit);
                                       } catch (py::error_already_set& e) {
                                         if (e.matches(PyExc_Exception)) {
                                           *told = true;
                                           delete_failed(self, e.value());
                                         }
                                         throw;
                                       }
                                       // It was there, so the API has done the create.
                                       qvx_backend::set_flag_in(qvx_backend::instance_dict(self),
                                                                qvx_backend::kCreateUnanswered, false);
                                       self.attr("_status") = status("SIM_STOPPED");
                                       return py::object(py::none());
                                     },
                                     [](py::handle err) { return !is_transport_error(err); });
              return 0;
            },
            [&](py::object err) {
              // The wait ran out: told here.
              if (!*told) delete_failed(self, err);
              return 0;
            });
        return 0;
      },
      [&] { stop_port_forward(self); });
  stop_port_forward(self);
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
      py::arg("container") = container_name, py::arg("follow") = true, py::arg("_preload_content") = false,
      // A quiet simulator is no failure: only the connection has a limit.
      py::arg("_request_timeout") = py::make_tuple(py::float_(self.attr("api_timeout")), py::none()));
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

// The documentation of the public operations, in the words of the README.
constexpr const char* kStartDoc =
    R"(Creates the simulator's Pod (named after its sim id, in the section's
`namespace_sims`, serving on port 1337) and returns the API's answer. Every
request has a time limit (`api_timeout`, 30 s); one interrupt waits for the
answer to the create (151 s at most) and then deletes what it made. The
API's refusals reach the caller as they are; a request not sent or not
answered raises an error naming the sim id ("Failed to create pod
NAMESPACE/NAME : ..."). Raises Exception "[SIM_ID] Stopped before it was
started" when a stop came first.)";

constexpr const char* kStopDoc =
    R"(Deletes the Pod (10 seconds of grace for the simulator; 151 s at most for
the API's answer, which one interrupt waits for and a second stops waiting
for, naming `kubectl delete pod NAME -n NAMESPACE`), then stops its `kubectl
port-forward`, whatever the interrupt cut short. A failed delete is logged,
not raised, and leaves the status sim-stopping, to be stopped again; a
deleted or vanished Pod is sim-stopped. A stop that comes while the Pod's
create waits for the API is left to that start.)";

constexpr const char* kPrintLogsDoc =
    R"(Copies the output of the Pod's `simulator` container into the process log
line by line, from a background thread.)";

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
      // Seconds one request to the Kubernetes API may take (to connect, and
      // again for the answer): the Pod's creation and deletion and the read
      // of the last output.
      .attr("api_timeout", py::float_(30.0))
      // The same for one read of the Pod's state. The pool reads it up to
      // three times per readiness attempt, so a hanging API server costs at
      // most three of these per attempt.
      .attr("pod_read_timeout", py::float_(10.0))
      // Seconds `stop` waits for the port forwarder's thread once its
      // kubectl child was killed.
      .attr("port_forward_stop_timeout", py::float_(5.0))
      // How many of the last output lines are kept once the simulator ends.
      .attr("last_output_lines", py::int_(20))
      .method("__init__", &init, py::arg("id"), py::arg("config"), py::arg("port"))
      .staticmethod("ensure_is_available", &ensure_is_available)
      .method("get_id", [](py::object self) { return self.attr("id"); })
      .method("_port_forward_start", &port_forward_start)
      .method("_process_pod_status", &process_pod_status, py::arg("pod"))
      .method("get_address", &get_address)
      .method("start", &start, kStartDoc)
      .method("stop", &stop, kStopDoc)
      .method("print_logs", &print_logs, kPrintLogsDoc)
      .method("_generate_kubernetes_manifest", &manifest, py::arg("ns"), py::arg("id"), py::arg("port"),
              py::arg("image"), py::arg("registry_secret"))
      .method("_print_container_logs", &print_container_logs, py::arg("container_name"))
      // What may be left when a stop of it has not ended, and how to delete it.
      .method("_left_behind", [](py::object self) { return py::str(pod_left(self)); })
      .finish();
  g_class = cls.release().ptr();
}
