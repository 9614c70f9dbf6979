// Container utilities: the local Docker Engine for simulator images and
// containers, and the monikers and information of the historian's service
// containers.
//
// Every function that talks to the engine makes its own client through
// `get_client` at each call. The module reaches its own functions and its
// collaborators through the names it binds (`docker_util`,
// `historian_stack_util`, `host_tools`, `docker`, `requests`, `print`,
// `console`, ...) at the moment of the call, so they can be replaced.
//
// This module and the historian stack load each other; neither uses the
// other's names while loading, so either may be imported first.
#include <qvx/support.hpp>

#include <climits>
#include <memory>
#include <string>

#include "console_lines.hpp"
#include "../sim/backend_common.hpp"

namespace {

constexpr const char* kModule = "quillavex_core.utils.docker";
// How the local host reaches a published port (published on loopback only).
constexpr const char* kLoopback = "127.0.0.1";

qvx::LazyModule g_self(kModule);
qvx::LazyModule g_settings("quillavex_core.settings");

using qvx_console::error_line;
using qvx_console::escaped;

py::object self_attr(const char* name) { return g_self.attr(name); }
py::object docker_util() { return self_attr("docker_util"); }

void rich_print(py::handle text) { self_attr("print")(text); }

// docker.errors.<name>, looked up through the module's `docker` binding when
// an error is tested.
py::object docker_error(const char* name) { return self_attr("docker").attr("errors").attr(name); }

bool is_error(py::handle err, const char* name) { return qvx::is_instance(err, docker_error(name).ptr()); }

// ---------------------------------------------------------------------------
// Client and wait
// ---------------------------------------------------------------------------

py::object get_client() {
  py::object client = self_attr("docker").attr("from_env")();
  client.attr("ping")();
  return client;
}

long long as_count(py::handle n) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object await_container_started(py::object container_name, py::object timeout) {
  qvx::require_exact(container_name, &PyUnicode_Type, "container_name", "str");
  qvx::require_exact(timeout, &PyLong_Type, "timeout", "int");
  py::object client = docker_util().attr("get_client")();
  py::object containers = client.attr("containers");
  for (long long left = as_count(timeout); left > 0; --left) {
    try {
      py::object container = containers.attr("get")(container_name);
      py::object status = container.attr("status");
      if (qvx::is_exact_str(status) && status.equal(py::str("running"))) return py::none();
    } catch (py::error_already_set& e) {
      // A container that does not exist yet is waited for; any other error
      // of the engine ends the wait.
      if (!e.matches(docker_error("NotFound"))) throw;
    }
    self_attr("time").attr("sleep")(1);
  }
  qvx::raise_general("Container '" + qvx::utf8_of(container_name) + "' did not start within timeout period");
}

// ---------------------------------------------------------------------------
// Monikers and container information
// ---------------------------------------------------------------------------

const char* scheme_of(py::handle type) {
  if (type.is_none()) return nullptr;
  std::string t = qvx::utf8_of(type);
  if (t == "mqtt" || t == "tcp" || t == "emqx") return "tcp";
  if (t == "timescaledb" || t == "postgresql") return "postgresql";
  return nullptr;
}

bool nonempty(py::handle text) { return PyUnicode_GET_LENGTH(text.ptr()) > 0; }

py::str build_moniker(py::handle type, py::handle host, py::handle user, py::handle password, py::handle port) {
  py::list parts;
  if (const char* scheme = scheme_of(type)) parts.append(py::str(std::string(scheme) + "://"));
  if (nonempty(user) && nonempty(password)) {
    parts.append(user);
    parts.append(py::str(":"));
    parts.append(password);
    parts.append(py::str("@"));
  }
  parts.append(host);
  if (nonempty(port)) {
    parts.append(py::str(":"));
    parts.append(port);
  }
  return py::str("").attr("join")(parts);
}

py::object construct_moniker(py::object type, py::object host, py::object user, py::object password,
                             py::object port) {
  qvx::require_exact_or_none(type, &PyUnicode_Type, "type", "str");
  qvx::require_exact(host, &PyUnicode_Type, "host", "str");
  qvx::require_exact(user, &PyUnicode_Type, "user", "str");
  qvx::require_exact(password, &PyUnicode_Type, "password", "str");
  qvx::require_exact(port, &PyUnicode_Type, "port", "str");
  return build_moniker(type, host, user, password, port);
}

py::dict not_installed() {
  py::dict d;
  d["status"] = py::str("Not installed");
  d["moniker"] = py::str("run `quillavex historian start`");
  return d;
}

// The six self-description entries of a service container, in the order in
// which an entry is tested against them.
enum Field { kUser, kPass, kHost, kPort, kDb, kType, kFields };
constexpr const char* kEntryNames[kFields] = {"QUILLAVEX_USER", "QUILLAVEX_PASS", "QUILLAVEX_HOST",
                                              "QUILLAVEX_PORT", "POSTGRES_DB",    "QUILLAVEX_MONIKER_TYPE"};

py::dict describe_container(py::handle client, py::handle container_name, bool docker_host) {
  py::object container = client.attr("containers").attr("get")(container_name);
  py::object attrs = container.attr("attrs");
  py::object config = attrs[py::str("Config")];
  py::object env = config[py::str("Env")];

  py::object fields[kFields] = {py::str(""), py::str(""), py::str(kLoopback), py::str(""), py::str(""), py::none()};
  for (py::handle entry : env) {
    for (int f = 0; f < kFields; ++f) {
      if (py::bool_(entry.attr("startswith")(kEntryNames[f]))) {
        // The text between the first "=" and the next one (or the end).
        fields[f] = entry.attr("split")("=")[py::int_(1)];
        break;
      }
    }
  }

  py::object ports = attrs[py::str("NetworkSettings")][py::str("Ports")];
  if (!py::bool_(ports)) ports = py::dict();
  py::str ports_text = py::str(",").attr("join")(ports);
  py::object port = fields[kPort];
  if (!py::bool_(port)) {
    py::object first = py::list(ports)[py::int_(0)];
    port = ports[first][py::int_(0)][py::str("HostPort")];
  }

  py::object host = docker_host ? fields[kHost] : py::object(py::str(kLoopback));
  py::object moniker = construct_moniker(fields[kType], host, fields[kUser], fields[kPass], port);
  if (py::bool_(fields[kDb])) moniker = moniker + py::str("/") + fields[kDb];

  py::object image_id = attrs[py::str("Image")];
  py::object version = image_id.attr("split")(":")[py::int_(1)][py::slice(0, 12, 1)];

  py::dict credentials;
  credentials["user"] = fields[kUser];
  credentials["pass"] = fields[kPass];

  py::dict info;
  info["name"] = container_name;
  info["image"] = config[py::str("Image")];
  info["version"] = version;
  info["host"] = py::str(kLoopback);
  info["ports"] = ports_text;
  info["moniker"] = moniker;
  info["status"] = container.attr("status");
  info["logs"] = py::str("docker logs -f ") + container_name;
  info["credentials"] = credentials;
  info["env"] = env;
  return info;
}

py::object get_info_container(py::object container_name, py::object is_docker_host) {
  qvx::require_exact(container_name, &PyUnicode_Type, "container_name", "str");
  py::object client = docker_util().attr("get_client")();
  bool docker_host = py::bool_(is_docker_host);
  return qvx::catch_exception(
      [&]() -> py::object { return describe_container(client, container_name, docker_host); },
      [&](py::object err) -> py::object {
        if (!is_error(err, "NotFound")) rich_print(error_line(err));
        return not_installed();
      });
}

// ---------------------------------------------------------------------------
// Simulator images and containers
// ---------------------------------------------------------------------------

py::object sim_list_images() {
  docker_util().attr("get_client")();
  return qvx::catch_exception(
      [&]() -> py::object {
        py::object settings = g_settings.attr("settings");
        py::str base = py::str(settings.attr("DOCKER_REGISTRY_URL")).attr("rstrip")("/");
        py::object url = base + py::str("/v2/repositories/quillavex?page_size=100&ordering=last_updated");
        py::dict kw;
        kw["timeout"] = settings.attr("DOCKER_REGISTRY_TIMEOUT");
        py::object answer = self_attr("requests").attr("get")(url, **kw);
        if (!py::object(answer.attr("status_code")).equal(py::int_(200)))
          qvx::raise_general("Error getting the images from the Docker Hub");
        py::object body = answer.attr("json")();
        py::list kept;
        for (py::handle record : body[py::str("results")]) {
          py::object name = record[py::str("name")];
          if (py::bool_(name.attr("startswith")("sim-"))) kept.append(record);
        }
        return kept;
      },
      [&](py::object err) -> py::object {
        rich_print(error_line(err));
        return py::none();
      });
}

// Pulls `reference` to bring the local copy up to date. When the pull fails
// (no registry can be reached, or it refuses) the engine's own copy is used;
// without one, the image is not found (ImageNotFound). So simulators built or
// loaded locally start offline too.
void pull_image(py::handle client, py::handle reference) {
  py::object images = client.attr("images");
  try {
    images.attr("pull")(reference);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    images.attr("get")(reference);
  }
}

// A container whose program ends at once has started all the same: after a
// short pause, its state is read once, and a container that no longer runs
// (or that the engine has removed already) is a failed start.
void require_still_running(py::handle container, py::handle sim_name) {
  self_attr("time").attr("sleep")(self_attr("SIM_START_PAUSE"));
  bool running = false;
  try {
    container.attr("reload")();
    running = py::object(container.attr("status")).equal(py::str("running"));
  } catch (py::error_already_set& e) {
    if (!e.matches(docker_error("NotFound"))) throw;
  }
  if (!running) qvx::raise_general("Sim '" + qvx::utf8_of(sim_name) + "' stopped right after it started");
}

// Removes the container `name` after a failed start, whatever state the
// engine left it in; one that cannot be removed is named on the console. So
// is one not found while the engine has not answered its create (`answered`
// false): the engine may yet make it. The removal is held as the run is
// (an interrupt waits for its answer, a second one stops the wait).
void remove_left_container(py::handle client, py::handle name, bool answered) {
  qvx::catch_exception(
      [&] {
        py::object remove = client.attr("api").attr("remove_container");
        py::object container = py::reinterpret_borrow<py::object>(name);
        const std::string shown = qvx::utf8_of(name);
        qvx_backend::HeldWait wait{
            self_attr("logger"), "",
            [shown] { return "the Docker Engine's answer to the removal of container " + shown; },
            qvx_backend::always("the container may be left; remove it with `docker rm -f " + shown + "`")};
        qvx_backend::call_held(py::float_(client.attr("api").attr("timeout")).cast<double>(), std::move(wait),
                               [remove, container] { return remove(container, py::arg("force") = true); });
        return 0;
      },
      [&](py::object err) {
        if (is_error(err, "NotFound") && !answered) {
          rich_print(py::str("[red]Error: the engine did not answer the create of container ") + escaped(name) +
                     py::str(", so it may yet make it: if it appears, remove it with `docker rm -f ") + escaped(name) +
                     py::str("`[/red]"));
          return 0;
        }
        // Gone already, or the engine is removing it (it ran with auto_remove).
        const bool going = is_error(err, "NotFound") ||
                           (is_error(err, "APIError") && py::getattr(err, "status_code", py::none()).equal(py::int_(409)));
        if (!going)
          rich_print(py::str("[red]Error: container ") + escaped(name) +
                     py::str(" could not be removed, remove it by hand: ") + escaped(py::str(err)) +
                     py::str("[/red]"));
        return 0;
      });
}

py::object sim_start(py::object sim_container, py::object /*enable_historian*/, py::object port,
                     py::object show_output) {
  qvx::require_exact(sim_container, &PyUnicode_Type, "sim_container", "str");
  qvx::require_exact_or_none(port, &PyLong_Type, "port", "int");

  py::object client = docker_util().attr("get_client")();
  bool historian = py::bool_(self_attr("historian_stack_util").attr("is_running")());
  py::object free_port = py::bool_(port) ? port : self_attr("host_tools").attr("get_free_port")();
  py::object suffix = self_attr("uuid").attr("uuid4")().attr("hex")[py::slice(0, 8, 1)];
  py::object sim_name = sim_container + py::str("-") + suffix;
  bool verbose = py::bool_(show_output);
  // Once the run call is sent, a failure may leave a container behind (one
  // created but not started, or one whose answer was lost): it is removed.
  // So is the container of a start that an interrupt (KeyboardInterrupt,
  // SystemExit) cuts short at any moment, before the interrupt goes on: its
  // name was never given to the caller. The run call itself (the create and
  // the start) is never left halfway: an interrupt waits for the engine's
  // answers (each within the client's time limit), so the removal comes after
  // the engine has made the container.
  bool run_sent = false;
  auto answered = std::make_shared<bool>(false);

  return qvx_backend::cleanup_on_interrupt(
      [&]() -> py::object {
        return qvx::catch_exception(
            [&]() -> py::object {
              py::object util = docker_util();
              if (py::bool_(util.attr("is_container_running")(sim_name))) {
                rich_print(py::str("[red]Error: sim '") + escaped(sim_name) + py::str("' is already running[/red]"));
                return py::none();
              }
              py::object images = util.attr("sim_list_images")();
              bool listed = false;
              for (py::handle record : images) {  // a failed listing (none) fails here
                if (py::object(record[py::str("name")]).equal(sim_container)) {
                  listed = true;
                  break;
                }
              }
              if (!listed) qvx::raise_general("Sim '" + qvx::utf8_of(sim_container) + "' not found");

              py::object reference = py::str("quillavex/") + sim_container;
              pull_image(client, reference);

              py::object broker = self_attr("historian_stack_util").attr("CONTAINER_EMQX_NAME");
              py::object console = self_attr("console");
              py::object moniker;
              if (historian) {
                py::dict kw;
                kw["is_docker_host"] = py::bool_(true);
                py::object info = util.attr("get_info_container")(broker, **kw);
                // The not-installed result carries a hint, not an address: such a
                // text is never handed to a simulator.
                if (py::isinstance<py::dict>(info) && info.contains("name") && info.contains("moniker")) {
                  moniker = info[py::str("moniker")];
                } else {
                  historian = false;
                  if (verbose)
                    console.attr("log")("[yellow]Cannot read the historian broker's address, so cannot enable the "
                                        "historian, continuing...[/yellow]");
                }
              } else if (verbose) {
                console.attr("log")(
                    "[yellow]Historian is not running, so cannot enable it (you can enable it with 'quillavex "
                    "historian start'), continuing...[/yellow]");
              }
              if (verbose)
                console.attr("log")(py::str("Starting Container (historian enabled? ") +
                                    py::str(historian ? "True" : "False") + py::str(")"));

              py::dict env;
              env["SIM_ID"] = sim_name;
              env["IS_HISTORIAN_ENABLED"] = py::str("1");
              py::dict links;
              if (historian) {
                links[broker] = broker;
                env["HISTORIAN_MONIKER_MQTT"] = moniker;
              }
              py::dict ports;
              // Published on loopback only: the simulator is for this host.
              ports["1337/tcp"] = py::make_tuple(py::str(kLoopback), free_port);
              py::dict kw;
              kw["detach"] = py::bool_(true);
              kw["auto_remove"] = py::bool_(true);
              kw["name"] = sim_name;
              kw["ports"] = ports;
              kw["links"] = links;
              kw["environment"] = env;
              run_sent = true;
              py::object run = client.attr("containers").attr("run");
              // The SDK's client gives each request up after its `timeout`.
              double bound = 2 * py::float_(client.attr("api").attr("timeout")).cast<double>();
              // What may be left when a second interrupt stops the wait is
              // named by the clean-up, which looks for it first.
              const std::string name = qvx::utf8_of(sim_name);
              qvx_backend::HeldWait wait{
                  self_attr("logger"), "",
                  [name] { return "the Docker Engine's answer to the run of container " + name; }, {}};
              py::object container = qvx_backend::call_held(
                  bound, std::move(wait), [run, reference, kw, answered] {
                    try {
                      py::object made = run(reference, **kw);
                      *answered = true;
                      return made;
                    } catch (py::error_already_set& e) {
                      if (e.matches(docker_error("APIError"))) *answered = true;
                      throw;
                    }
                  });
              require_still_running(container, sim_name);
              return sim_name;
            },
            [&](py::object err) -> py::object {
              if (run_sent) remove_left_container(client, sim_name, *answered);
              if (is_error(err, "ImageNotFound"))
                rich_print(py::str("[red]Error: sim ") + escaped(sim_name) +
                           py::str(" not found. It might not exist or it is not available for your "
                                   "architecture[/red]"));
              else
                rich_print(error_line(err));
              return py::none();
            });
      },
      [&] {
        if (run_sent) remove_left_container(client, sim_name, *answered);
      });
}

// ---------------------------------------------------------------------------
// Container state, logs and stop
// ---------------------------------------------------------------------------

py::object is_container_running(py::object name) {
  qvx::require_exact(name, &PyUnicode_Type, "name", "str");
  py::object client = docker_util().attr("get_client")();
  return qvx::catch_exception(
      [&]() -> py::object {
        py::object status = client.attr("containers").attr("get")(name).attr("status");
        return py::bool_(status.equal(py::str("running")));
      },
      [](py::object) -> py::object { return py::bool_(false); });
}

void report_sim_error(py::handle err, py::handle sim_id) {
  if (is_error(err, "NotFound"))
    rich_print(py::str("[red]Error: sim ") + escaped(sim_id) + py::str(" not found, is it running?[/red]"));
  else
    rich_print(error_line(err));
}

py::object sim_stop(py::object sim_id) {
  qvx::require_exact(sim_id, &PyUnicode_Type, "sim_id", "str");
  py::object client = docker_util().attr("get_client")();
  qvx::catch_exception(
      [&]() -> py::object {
        client.attr("containers").attr("get")(sim_id).attr("stop")();
        return py::none();
      },
      [&](py::object err) -> py::object {
        report_sim_error(err, sim_id);
        return py::none();
      });
  return py::none();
}

void print_log_text(py::handle text) { rich_print(escaped(text.attr("strip")())); }

py::object sim_logs(py::object sim_id, py::object stream) {
  qvx::require_exact(sim_id, &PyUnicode_Type, "sim_id", "str");
  py::object client = docker_util().attr("get_client")();
  qvx::catch_exception(
      [&]() -> py::object {
        py::object container = client.attr("containers").attr("get")(sim_id);
        if (py::bool_(stream)) {
          py::dict kw;
          kw["stream"] = py::bool_(true);
          py::object pieces = container.attr("logs")(**kw);
          // Decoded incrementally: a character split across two pieces is
          // joined again, and bytes that are not UTF-8 become replacement
          // characters instead of ending the stream.
          py::object decoder =
              py::module_::import("codecs").attr("getincrementaldecoder")("utf-8")(py::str("replace"));
          for (py::handle piece : pieces) {
            py::object text = decoder.attr("decode")(piece);
            if (!py::bool_(text) && PyObject_IsTrue(piece.ptr()) == 1) continue;  // only the start of a character so far
            print_log_text(text);
          }
          py::object rest = decoder.attr("decode")(py::bytes(""), py::bool_(true));
          if (py::bool_(rest)) print_log_text(rest);
        } else {
          py::dict kw;
          kw["stream"] = py::bool_(false);
          py::object whole = container.attr("logs")(**kw);
          print_log_text(whole.attr("decode")("utf-8", "replace"));
        }
        return py::none();
      },
      [&](py::object err) -> py::object {
        report_sim_error(err, sim_id);
        return py::none();
      });
  return py::none();
}

py::object sim_list_running() {
  py::object client = docker_util().attr("get_client")();
  py::object listed = client.attr("containers").attr("list")();
  py::list running;
  for (py::handle container : listed) {
    qvx::catch_exception(
        [&]() -> py::object {
          py::object tag = container.attr("image").attr("tags")[py::int_(0)];
          if (py::bool_(tag.attr("startswith")("quillavex/sim-"))) {
            py::object info = docker_util().attr("get_info_container")(container.attr("name"));
            // A container that ended (and removed itself) since the listing
            // is not running any more: left out.
            if (!info.attr("get")("status").equal(py::str("Not installed"))) running.append(info);
          }
          return py::none();
        },
        [](py::object) -> py::object { return py::none(); });  // left out silently
  }
  return running;
}

void bind_module(py::module_& m) {
  qvx::module_logger(m);
  m.attr("time") = py::module_::import("time");
  m.attr("uuid") = py::module_::import("uuid");
  m.attr("Optional") = py::module_::import("typing").attr("Optional");
  m.attr("docker") = py::module_::import("docker");
  m.attr("requests") = py::module_::import("requests");
  m.attr("print") = py::module_::import("rich").attr("print");
  m.attr("Console") = py::module_::import("rich.console").attr("Console");
  m.attr("docker_util") = m;
  m.attr("historian_stack_util") = py::module_::import("quillavex_core.utils.historian_stack");
  m.attr("host_tools") = py::module_::import("quillavex_core.utils.host_tools");
  m.attr("console") = m.attr("Console")();
  // Seconds between a simulator container's start and the one look at its
  // state that tells whether it kept running.
  m.attr("SIM_START_PAUSE") = py::float_(1.0);

  qvx::def(m, "get_client", &get_client, "Returns a Docker client of the local engine that has just answered a ping.");
  qvx::def(m, "await_container_started", &await_container_started, py::arg("container_name"),
           py::arg("timeout") = 10,
           "Returns once the container named `container_name` runs; raises after `timeout`\n"
           "lookups a second apart.");
  qvx::def(m, "construct_moniker", &construct_moniker, py::arg("type") = py::none(), py::arg("host") = "",
           py::arg("user") = "", py::arg("password") = "", py::arg("port") = "",
           "Builds the connection text of a service: scheme, credentials, host and port.");
  qvx::def(m, "get_info_container", &get_info_container, py::arg("container_name"), py::arg("is_docker_host") = false,
           "Describes a container (name, image, ports, moniker, status, credentials, environment),\n"
           "or gives the not-installed mapping.");
  qvx::def(m, "sim_list_images", &sim_list_images, "Lists the simulator images of the image registry.");
  qvx::def(m, "sim_start", &sim_start, py::arg("sim_container"), py::arg("enable_historian") = true,
           py::arg("port") = py::none(), py::arg("show_output") = true,
           "Starts a simulator container on a loopback port; returns its name, or None when it\n"
           "did not start.");
  qvx::def(m, "sim_stop", &sim_stop, py::arg("sim_id"), "Stops a simulator container.");
  qvx::def(m, "sim_logs", &sim_logs, py::arg("sim_id"), py::arg("stream") = false,
           "Prints a simulator container's log, once or as it grows.");
  qvx::def(m, "sim_list_running", &sim_list_running, "The information of every running simulator container.");
  qvx::def(m, "is_container_running", &is_container_running, py::arg("name"),
           "True when a container of that name runs.");
}

}  // namespace

PYBIND11_MODULE(docker, m) {
  m.doc() = "Docker utilities: simulator images and containers, service monikers.";
  // The historian stack imports this module while it is being set up.
  qvx::bind_registered(m, &bind_module);
}
