// The local historian stack: three containers on the local Docker Engine that
// record run events, always taken in this order: the time-series database
// (table `events`), the MQTT broker and the historian service.
//
// Containers are addressed by name only. Operations reach the container
// utilities (`docker_util`), the Docker SDK, Rich and the standard modules
// through the names this module binds, at the moment of the call.
#include <qvx/support.hpp>

#include <string>
#include <utility>

#include "console_lines.hpp"

namespace {

constexpr const char* kModule = "quillavex_core.utils.historian_stack";
constexpr const char* kLoopback = "127.0.0.1";

qvx::LazyModule g_self(kModule);

using qvx_console::error_line;
using qvx_console::escaped;

py::object self_attr(const char* name) { return g_self.attr(name); }
py::object docker_util() { return self_attr("docker_util"); }
void rich_print(py::handle text) { self_attr("print")(text); }
void pause(const char* constant) { self_attr("time").attr("sleep")(self_attr(constant)); }

// The three container names, read when an operation is called.
py::list container_names() {
  py::list names;
  for (const char* c : {"CONTAINER_TIMESCALEDB_NAME", "CONTAINER_EMQX_NAME", "CONTAINER_HISTORIAN_NAME"})
    names.append(self_attr(c));
  return names;
}

// docker.errors.NotFound, looked up through the module's `docker` binding.
py::object not_found() { return self_attr("docker").attr("errors").attr("NotFound"); }

// The handler of an operation that reports the error it took on one line and
// gives None.
py::object print_error(py::object err) {
  rich_print(error_line(err));
  return py::none();
}

// 10 characters from a-z, A-Z and 0-9, drawn with a cryptographically secure
// generator.
py::str new_password() {
  py::object string = self_attr("string");
  py::object alphabet = string.attr("ascii_lowercase") + string.attr("ascii_uppercase") + string.attr("digits");
  py::object choice = self_attr("secrets").attr("choice");
  py::list chars;
  for (int i = 0; i < 10; ++i) chars.append(choice(alphabet));
  return py::str("").attr("join")(chars);
}

// "127.0.0.1" and the same port number on the host, for the `ports` argument
// of a run: the stack serves this host only.
py::tuple on_loopback(int port) { return py::make_tuple(py::str(kLoopback), port); }

// True, after saying so, when the container `name` runs already: a start
// leaves it alone.
bool already_running(py::handle util, py::handle name) {
  if (!py::bool_(util.attr("is_container_running")(name))) return false;
  rich_print(py::str("A container with the name '") + escaped(name) + py::str("' already exists, skipping creation"));
  return true;
}

// Runs `image` detached, removed when it stops, as the container `name` with
// the given ports and environment; `extra` holds further run arguments.
py::object run_container(py::handle client, const char* image, py::handle name, py::dict ports, py::dict env,
                         py::dict extra = py::dict()) {
  py::dict kw;
  kw["name"] = name;
  kw["ports"] = ports;
  for (auto item : extra) kw[item.first] = item.second;
  kw["environment"] = env;
  kw["detach"] = py::bool_(true);
  kw["auto_remove"] = py::bool_(true);
  return client.attr("containers").attr("run")(py::str(image), **kw);
}

// Adds to `env` the entries a service's moniker is read from.
void add_moniker_env(py::dict env, py::handle user, py::handle password, py::handle host, int port,
                     const char* moniker_type) {
  env["QUILLAVEX_USER"] = user;
  env["QUILLAVEX_PASS"] = password;
  env["QUILLAVEX_HOST"] = host;
  env["QUILLAVEX_PORT"] = py::int_(port);
  env["QUILLAVEX_MONIKER_TYPE"] = py::str(moniker_type);
}

// (exit code, output) of a command run inside `container`.
std::pair<py::object, py::object> exec_in(py::handle container, const py::str& command) {
  py::object result = container.attr("exec_run")(command);
  return {result.attr("exit_code"), result.attr("output")};
}

// False once the engine no longer knows `container`.
bool still_there(py::handle container) {
  try {
    container.attr("reload")();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(not_found())) throw;
    return false;
  }
}

// Watches a container that has just started for START_PAUSE seconds,
// reading its state every READY_PAUSE, and fails when it stops running
// meanwhile (a container removed on exit is no longer there at all).
void await_staying_up(py::handle container, const std::string& what) {
  py::object time = self_attr("time");
  auto seconds = [](py::object v) { return static_cast<double>(py::float_(v)); };
  double step = seconds(self_attr("READY_PAUSE"));
  double deadline = seconds(time.attr("monotonic")()) + seconds(self_attr("START_PAUSE"));
  for (;;) {
    if (!still_there(container) || !py::object(container.attr("status")).equal(py::str("running")))
      qvx::raise_general(what + " stopped right after it started");
    double left = deadline - seconds(time.attr("monotonic")());
    if (left <= 0) return;
    time.attr("sleep")(left < step ? left : step);
  }
}

bool succeeded(py::handle code) { return !code.is_none() && code.equal(py::int_(0)); }

// Removes a container that this start made and that failed to come up, and
// says so only when it cannot: a container that is gone already, or that
// the engine is removing by itself, is what was wanted.
void remove_container(py::handle container) {
  py::object removal_error;
  try {
    py::dict kw;
    kw["force"] = py::bool_(true);
    container.attr("remove")(**kw);
    return;
  } catch (py::error_already_set& e) {
    if (e.matches(not_found())) return;
    if (!e.matches(PyExc_Exception)) throw;
    removal_error = e.value();
  }
  long attempts = py::int_(self_attr("READY_ATTEMPTS"));
  for (long i = 0; i < attempts; ++i) {
    if (!still_there(container)) return;
    pause("READY_PAUSE");
  }
  rich_print(error_line(removal_error));
}

// ---------------------------------------------------------------------------
// Database
// ---------------------------------------------------------------------------

constexpr const char* kCreateEvents = R"(
CREATE TABLE events (
    time         TIMESTAMPTZ NOT NULL,
    run_id       TEXT        NOT NULL,
    source       TEXT        NOT NULL,

    category     TEXT ,
    category_sub TEXT ,
    data         JSONB       NOT NULL DEFAULT '{}'::JSONB
);
    )";

constexpr const char* kStatements[] = {
    kCreateEvents,
    "CREATE INDEX idx_run_id ON events (run_id);",
    "CREATE INDEX idx_source ON events (source);",
    "CREATE INDEX idx_category ON events (category);",
    "CREATE INDEX idx_category_sub ON events (category_sub);",
};

// Waits until the database server in `container` accepts connections on its
// network port. The image's first start runs its set-up on a temporary
// server that listens on no network port, so a server that answers here is
// the one that stays.
void await_database(py::handle container, const py::str& user, const py::str& database) {
  py::str probe = py::str("pg_isready -q -h 127.0.0.1 -p 5432 -U ") + user + py::str(" -d ") + database;
  long attempts = py::int_(self_attr("READY_ATTEMPTS"));
  for (long i = 0; i < attempts; ++i) {
    if (succeeded(exec_in(container, probe).first)) return;
    pause("READY_PAUSE");
  }
  qvx::raise_general("The historian database did not accept connections in time");
}

// Steps of a database start that come after its container was run: the
// wait for the server, the database and its schema; gives the moniker.
py::object set_up_database(py::handle util, py::handle container, py::handle name, const py::str& user,
                           const py::str& password, const py::str& database) {
  util.attr("await_container_started")(name);
  await_database(container, user, database);

  // The image may have made the database already; a failure here is expected
  // then and not looked at.
  exec_in(container, py::str("psql -U ") + user + py::str(" -c 'CREATE DATABASE ") + database + py::str(";'"));

  for (const char* statement : kStatements) {
    // Inside the single-quoted word, each quote closes the quoted part, adds
    // one escaped quote and opens a new part: psql receives the statement as is.
    py::object quoted = py::str(statement).attr("replace")("'", "'\\''");
    py::str command = py::str("psql -U ") + user + py::str(" -c '") + quoted + py::str("' -d ") + database;
    auto [code, output] = exec_in(container, command);
    py::object text = output.attr("decode")("utf-8");
    self_attr("print")(py::str("    - "), escaped(text));
    if (!succeeded(code))
      qvx::raise_general("Creating the historian database schema failed: " +
                         qvx::utf8_of(text.attr("strip")()));
  }

  py::object moniker = util.attr("construct_moniker")(py::str("timescaledb"), name, user, password, py::str("5432"));
  return moniker + py::str("/") + database;
}

py::object start_timescaledb() {
  py::object util = docker_util();
  py::object client = util.attr("get_client")();
  py::object name = self_attr("CONTAINER_TIMESCALEDB_NAME");
  if (already_running(util, name)) return py::none();
  py::str user("postgres");
  py::str password = new_password();
  py::str database("historian");

  py::dict ports;
  ports["5432/tcp"] = on_loopback(5432);
  py::dict env;
  env["POSTGRES_PASSWORD"] = password;
  env["POSTGRES_DB"] = database;
  env["POSTGRES_USER"] = user;
  add_moniker_env(env, user, password, name, 5432, "timescaledb");
  py::object container = run_container(client, "timescale/timescaledb:latest-pg15", name, ports, env);

  // From here on a failed start takes its container down again before the
  // error goes on to the caller: a database left running would hold a
  // password nobody was given, and the next start would find it and hand out
  // no moniker.
  try {
    return set_up_database(util, container, name, user, password, database);
  } catch (py::error_already_set&) {
    remove_container(container);
    throw;
  } catch (py::builtin_exception&) {
    remove_container(container);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Broker and historian service
// ---------------------------------------------------------------------------

// Sets the broker's administrator password, trying again while the broker is
// still starting. Raises when the broker never takes it: a broker left with
// its image's default login is a failed start.
void set_broker_password(py::handle container, const py::str& password) {
  py::str command = py::str("emqx_ctl admins passwd admin ") + password;
  long attempts = py::int_(self_attr("READY_ATTEMPTS"));
  py::object code = py::none();
  for (long i = 0; i < attempts; ++i) {
    if (i > 0) pause("READY_PAUSE");
    code = exec_in(container, command).first;
    if (succeeded(code)) return;
  }
  qvx::raise_general("Setting the broker's admin password failed (exit code " + qvx::str_of(code) + ")");
}

py::object start_emqx() {
  py::object util = docker_util();
  py::object client = util.attr("get_client")();
  return qvx::catch_exception(
      [&]() -> py::object {
        py::object name = self_attr("CONTAINER_EMQX_NAME");
        if (already_running(util, name)) return py::none();
        py::str user("admin");
        py::str password = py::str(new_password() + py::str("!"));

        py::dict ports;
        for (int port : {1883, 8083, 8080, 18083}) ports[py::str(std::to_string(port) + "/tcp")] = on_loopback(port);
        py::dict env;
        add_moniker_env(env, user, password, name, 1883, "emqx");
        py::object container = run_container(client, "emqx/emqx", name, ports, env);

        // Until its password is set the broker takes the image's default
        // login: a start that fails from here on takes the container down
        // again, so nothing answers with that login and a retry starts clean.
        return qvx::catch_exception(
            [&]() -> py::object {
              util.attr("await_container_started")(name);
              pause("START_PAUSE");
              set_broker_password(container, password);
              return util.attr("construct_moniker")(py::str("emqx"), name, user, password, py::str("1883"));
            },
            [&](py::object err) -> py::object {
              print_error(err);
              remove_container(container);
              return py::none();
            });
      },
      print_error);
}

py::object start_historian(py::object postgres_moniker, py::object mqtt_url) {
  py::object util = docker_util();
  py::object client = util.attr("get_client")();
  return qvx::catch_exception(
      [&]() -> py::object {
        py::object name = self_attr("CONTAINER_HISTORIAN_NAME");
        if (already_running(util, name)) return py::none();
        py::object broker = self_attr("CONTAINER_EMQX_NAME");
        py::object database = self_attr("CONTAINER_TIMESCALEDB_NAME");
        py::dict ports;
        ports["3500/tcp"] = on_loopback(3500);
        py::dict links;
        links[broker] = broker;
        links[database] = database;
        py::dict env;
        env["POSTGRES_MONIKER"] = postgres_moniker;
        env["MQTT_URL"] = mqtt_url;
        env["MODE"] = py::str("standalone");
        env["QUILLAVEX_MONIKER_TYPE"] = py::str("historian");
        py::dict extra;
        extra["links"] = links;
        py::object container = run_container(client, "quillavex/historian", name, ports, env, extra);

        util.attr("await_container_started")(name);
        await_staying_up(container, "The historian service");
        return py::none();
      },
      print_error);
}

// ---------------------------------------------------------------------------
// Checks and teardown
// ---------------------------------------------------------------------------

py::object is_running() {
  return qvx::catch_exception(
      []() -> py::object {
        py::object client = self_attr("docker").attr("from_env")();
        py::object containers = client.attr("containers");
        for (py::handle name : container_names()) containers.attr("get")(name);
        return py::bool_(true);
      },
      [](py::object) -> py::object { return py::bool_(false); });
}

py::str name_line(const char* lead, py::handle name, const char* verdict) {
  return py::str(lead) + escaped(name) + py::str(verdict);
}

py::object clean() {
  py::object client = docker_util().attr("get_client")();
  qvx::catch_exception(
      [&]() -> py::object {
        rich_print(py::str("Cleaning up the containers:"));
        py::object containers = client.attr("containers");
        for (py::handle name : container_names()) {
          qvx::catch_exception(
              [&]() -> py::object {
                py::dict kw;
                kw["force"] = py::bool_(true);
                containers.attr("get")(name).attr("remove")(**kw);
                rich_print(name_line("- '", name, "': [green]Success[/green]"));
                return py::none();
              },
              [&](py::object) -> py::object {
                rich_print(name_line("- '", name, "': [yellow]Not Found[/yellow]"));
                return py::none();
              });
        }
        return py::none();
      },
      print_error);
  return py::none();
}

py::object stop() {
  py::object client = docker_util().attr("get_client")();
  qvx::catch_exception(
      [&]() -> py::object {
        py::object console = self_attr("console");
        py::object status = console.attr("status")("Stopping the historian");
        status.attr("__enter__")();
        try {
          py::object containers = client.attr("containers");
          py::object log = console.attr("log");
          for (py::handle name : container_names()) {
            qvx::catch_exception(
                [&]() -> py::object {
                  containers.attr("get")(name).attr("stop")();
                  log(name_line("'", name, "': [green]Success[/green]"));
                  return py::none();
                },
                [&](py::object) -> py::object {
                  log(name_line("'", name, "': [yellow]Not Found[/yellow]"));
                  return py::none();
                });
          }
        } catch (...) {
          // The spinner comes down however the loop is left.
          status.attr("__exit__")(py::none(), py::none(), py::none());
          throw;
        }
        status.attr("__exit__")(py::none(), py::none(), py::none());
        return py::none();
      },
      print_error);
  return py::none();
}

[[noreturn]] void exit_failed() {
  self_attr("sys").attr("exit")(1);
  // sys.exit always raises; should a replacement return, fail all the same.
  throw py::error_already_set();
}

// Runs a check of the containers, which says whether it failed; an engine
// that cannot answer proves nothing, so its error fails the check too. A
// failed check ends the process with status 1.
template <typename Check>
void run_check(Check&& check) {
  bool failed = qvx::catch_exception(std::forward<Check>(check), [](py::object err) -> bool {
    rich_print(error_line(err));
    return true;
  });
  if (failed) exit_failed();
}

py::object ensure_containers_exist() {
  py::object client = docker_util().attr("get_client")();
  py::list missing;
  run_check([&]() -> bool {
    py::object containers = client.attr("containers");
    for (py::handle name : container_names()) {
      try {
        containers.attr("get")(name);
      } catch (py::error_already_set& e) {
        if (!e.matches(not_found())) throw;
        missing.append(name);
      }
    }
    if (py::len(missing) == 0) return false;
    py::list names;
    for (py::handle name : missing) names.append(escaped(name));
    rich_print(py::str("[red]:boom: The containers ") + py::str(", ").attr("join")(names) +
               py::str(" are not running. Please start them before continuing.[/red]"));
    return true;
  });
  return py::none();
}

py::object ensure_containers_do_not_exist() {
  py::object client = docker_util().attr("get_client")();
  run_check([&]() -> bool {
    rich_print(py::str("Checking if the containers already exist:"));
    py::object containers = client.attr("containers");
    py::list present;
    for (py::handle name : container_names()) {
      try {
        containers.attr("get")(name);
      } catch (py::error_already_set& e) {
        if (!e.matches(not_found())) throw;
        rich_print(name_line("- '", name, "': [yellow]Not Found[/yellow]"));
        continue;
      }
      rich_print(name_line("- '", name, "': [red]Yes[/red]"));
      present.append(name);
    }
    if (py::len(present) == 0) return false;
    rich_print(py::str("[red]:boom: There are containers with the same name as the ones that will be created. "
                       "Please stop and remove them before continuing.[/red]"));
    for (py::handle name : present)
      rich_print(py::str("[red]- docker stop ") + escaped(name) + py::str("; docker rm ") + escaped(name) +
                 py::str("[/red]"));
    return true;
  });
  return py::none();
}

void bind_module(py::module_& m) {
  m.attr("secrets") = py::module_::import("secrets");
  m.attr("string") = py::module_::import("string");
  m.attr("sys") = py::module_::import("sys");
  m.attr("time") = py::module_::import("time");
  m.attr("docker") = py::module_::import("docker");
  m.attr("print") = py::module_::import("rich").attr("print");
  m.attr("Console") = py::module_::import("rich.console").attr("Console");
  m.attr("docker_util") = py::module_::import("quillavex_core.utils.docker");
  m.attr("console") = m.attr("Console")();

  m.attr("CONTAINER_TIMESCALEDB_NAME") = py::str("quillavex-timescaledb");
  m.attr("CONTAINER_EMQX_NAME") = py::str("quillavex-emqx");
  m.attr("CONTAINER_HISTORIAN_NAME") = py::str("quillavex-historian");

  // Waiting: the pause after the broker has started and the time the
  // service must keep running after its start, and how often (and how far
  // apart) the database, the broker and the service are asked whether they
  // are ready.
  m.attr("START_PAUSE") = py::int_(3);
  m.attr("READY_ATTEMPTS") = py::int_(60);
  m.attr("READY_PAUSE") = py::float_(1.0);

  qvx::def(m, "is_running", &is_running, "True when the three historian containers exist, whatever their state.");
  qvx::def(m, "clean", &clean, "Removes the three historian containers by force.");
  qvx::def(m, "stop", &stop, "Stops the three historian containers.");
  qvx::def(m, "ensure_containers_exist", &ensure_containers_exist,
           "Ends the process with status 1 unless the three historian containers exist.");
  qvx::def(m, "ensure_containers_do_not_exist", &ensure_containers_do_not_exist,
           "Ends the process with status 1 when a historian container already exists.");
  qvx::def(m, "start_timescaledb", &start_timescaledb,
           "Starts the historian database with its `events` table; returns its moniker, or None\n"
           "when it already runs.");
  qvx::def(m, "start_emqx", &start_emqx, "Starts the historian broker; returns its moniker, or None.");
  qvx::def(m, "start_historian", &start_historian, py::arg("postgres_moniker"), py::arg("mqtt_url"),
           "Starts the historian service, linked to the database and the broker.");
}

}  // namespace

PYBIND11_MODULE(historian_stack, m) {
  m.doc() = "The local historian stack: database, broker and historian service containers.";
  // The container utilities import this module while it is being set up.
  qvx::bind_registered(m, &bind_module);
}
