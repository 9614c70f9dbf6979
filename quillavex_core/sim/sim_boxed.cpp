// The backend of the docker target: the simulator image runs as a container
// of the local Docker Engine, serving on the port the pool chose, which the
// container publishes under the same number on the host's loopback address.
// A watcher follows each container it starts to its end, so a simulator that
// ends on its own while the pool awaits it is marked stopped, with its exit
// status and last output lines kept.
//
// The engine may answer late, lose an answer or hang: every call of the kept
// client has a bound (`engine_timeout`), a failure once the container's
// create was sent removes the container by its name (the sim id), and a
// container that could not be stopped or removed stays known, so a later
// stop tries again. A start cut short by an interrupt (KeyboardInterrupt,
// SystemExit) at any moment removes what it made before the interrupt goes
// on, and what it could not remove stays known in the same way; an
// interrupt that comes while the create is on its way waits for the
// engine's answer first, so the removal never comes before the container
// (a second interrupt stops that wait, and the container is named with the
// command that removes it). Its removal and stop are held the same way, and
// one that the engine did not answer is remembered, so that the rest of a
// shutdown does not ask again (backend_common.hpp). A stop from another
// thread while the start waits on the engine is carried out by the start
// once the engine has answered (backend_common.hpp), so no container
// outlives a stop.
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
// How far back the engine's record of the container's end is asked for: any
// event of that container counts, so the margin only has to cover the time
// from the request to the container's creation.
const long kEventsMargin = 60;

py::object logger() { return g_self.attr("logger"); }
py::object statuses() { return g_self.attr("SimStatus"); }
using qvx_backend::tag;
bool is_docker_error(py::handle err, const char* name) {
  return qvx::is_instance(err, g_self.attr("docker").attr("errors").attr(name).ptr());
}

// The general error "[sim id] what: cause", raised with the engine's error
// as its cause.
[[noreturn]] void raise_for(py::handle self, const std::string& what, py::handle cause) {
  py::object error = py::reinterpret_borrow<py::object>(PyExc_Exception)(tag(self) + what + ": " + qvx::str_of(cause));
  error.attr("__cause__") = cause;
  qvx::raise_instance(error);
}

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
  // Every call of this client gives up after `engine_timeout` seconds (a
  // container stop after the stop's own grace period on top).
  self.attr("docker_api") = g_self.attr("docker").attr("from_env")(py::arg("timeout") = self.attr("engine_timeout"));
  if (!py::bool_(self.attr("config").attr("image"))) qvx::raise_general(kNoImage);
  self.attr("container") = py::none();
  // True while a container of this simulator may exist that was not handed
  // over as started: from the moment its create is sent until its start has
  // gone through, and after a start that failed or was cut short whose
  // removal did not go through. `stop` removes it by its name.
  self.attr("container_left") = py::bool_(false);
  // Known once the container has ended: its exit status (none when the
  // engine could not tell) and the last lines of its output.
  self.attr("exit_status") = py::none();
  self.attr("last_output") = py::none();
  // The thread that follows the container's output and records its end.
  self.attr("_watcher") = py::none();
}

// Whether the container has ended on its own while the simulator was coming
// up; if so the simulator is marked stopped. Asked again on every address
// request, since a status the pool set may have come after the watcher's.
void note_end(py::handle self) {
  if (self.attr("last_output").is_none()) return;
  if (qvx_backend::coming_up(statuses(), self.attr("_status"))) self.attr("_status") = statuses().attr("SIM_STOPPED");
}

py::str get_address(py::object self) {
  note_end(self);
  return py::str(std::string(kLoopback) + ":" + qvx::str_of(self.attr("port")));
}

// Closes a streamed answer of the engine (the SDK's cancellable stream): its
// connection, then the answer that holds it, which the stream's own close
// leaves open.
void close_stream(py::handle stream) {
  qvx::catch_exception(
      [&] {
        stream.attr("close")();
        py::object response = py::getattr(stream, "_response", py::none());
        if (!response.is_none()) response.attr("close")();
        return 0;
      },
      [](py::object) { return 0; });
}

// The first event of the engine that `filters` (the events API's filters)
// match, from `since` (seconds since the epoch) on, waited for at most
// `seconds`: the request gives up when the engine does not answer within that
// time, and the engine ends the stream itself at that time. None when there
// is none by then, or the engine cannot be asked. Holds what it uses: it may
// run on a helper of a held wait.
py::object await_event(py::object api, py::dict filters, py::object since, double seconds) {
  return qvx::catch_exception(
      [&]() -> py::object {
        py::dict params;
        params["since"] = since;
        params["until"] =
            py::int_(static_cast<long>(qvx::import_attr("time", "time")().cast<double>() + seconds) + 1);
        params["filters"] = qvx::import_attr("docker.utils", "convert_filters")(filters);
        // The SDK's event stream, with a bound on every read of it.
        py::object request = qvx::import_attr("functools", "partial")(
            api.attr("_get"), api.attr("_url")("/events"), py::arg("params") = params, py::arg("stream") = true,
            py::arg("timeout") = py::float_(seconds));
        py::object response = qvx::call_blocking(request);
        py::object events = qvx::catch_exception(
            [&] { return py::object(api.attr("_stream_helper")(response, py::arg("decode") = true)); },
            [&](py::object err) -> py::object {
              response.attr("close")();
              qvx::raise_instance(err);
            });
        py::object end = qvx::import_attr("builtins", "object")();
        py::object got = qvx::catch_exception(
            [&] { return qvx::call_blocking(qvx::import_attr("builtins", "next"), {events, end}); },
            [&](py::object err) -> py::object {
              response.attr("close")();
              qvx::raise_instance(err);
            });
        response.attr("close")();
        return got.is(end) ? py::object(py::none()) : got;
      },
      [](py::object) -> py::object { return py::none(); });
}

// Waits for the engine's record of the container's end (the die event,
// which outlives the removed container), for at most `end_wait` seconds.
// False when the record cannot be had (the container may still run);
// otherwise `status` is its exit status, or none when the record does not
// tell.
bool await_end(py::object self, py::object container, py::object since, py::object& status) {
  py::dict filters;
  filters["container"] = container.attr("id");
  filters["event"] = "die";
  py::object event = await_event(self.attr("docker_api").attr("api"), filters, since,
                                 self.attr("end_wait").cast<double>());
  if (event.is_none()) return false;
  status = qvx::catch_exception([&]() -> py::object { return py::int_(event["Actor"]["Attributes"]["exitCode"]); },
                                [](py::object) -> py::object { return py::none(); });
  return true;
}

// The watcher's body (a background thread): keeps the last lines of the
// container's output while it runs, then its exit status. Both are kept on
// the object, and a container that ended while the simulator was coming up
// marks it stopped; one that the pool stopped is left to `stop`.
void watch_container(py::object self, py::object container, py::object output, py::object since) {
  qvx_backend::OutputTail tail(qvx_backend::output_lines_kept(self));
  qvx::catch_exception(
      [&] {
        qvx_backend::LineSplitter lines([&](std::string line) { tail.add(std::move(line)); });
        py::object next = qvx::import_attr("builtins", "next");
        py::object end = qvx::import_attr("builtins", "object")();
        for (;;) {
          py::object chunk = qvx::call_blocking(next, {output, end});
          if (chunk.is(end)) break;
          lines.feed(chunk);
        }
        std::string rest = lines.finish();
        if (!rest.empty()) tail.add(rest);
        return 0;
      },
      // A broken stream: what came before is kept.
      [](py::object) { return 0; });
  close_stream(output);
  py::object status;
  // Without the engine's record the container may still run: nothing is
  // marked.
  if (!await_end(self, container, since, status)) return;
  self.attr("exit_status") = status;
  self.attr("last_output") = tail.to_list();
  note_end(self);
}

// The seconds one call of the engine may take (`engine_timeout`).
double engine_seconds(py::handle self) { return py::float_(self.attr("engine_timeout")).cast<double>(); }

// The seconds the engine gives a container to end on its stop (the SDK's
// default) before it kills it.
constexpr double kStopGraceSeconds = 10.0;

// What a container of the simulator that nobody stopped leaves, and how to
// remove it.
std::string container_left(py::handle self) {
  return "the container may be left; remove it with `docker rm -f " + qvx::str_of(self.attr("id")) + "`";
}

// A held wait for the engine's answer to the `request` ("create", "removal",
// "stop") of the simulator's container.
qvx_backend::HeldWait engine_wait(py::handle self, const std::string& request) {
  const std::string name = qvx::str_of(self.attr("id"));
  py::object owner = py::reinterpret_borrow<py::object>(self);
  return {logger(), tag(self),
          [request, name] { return "the Docker Engine's answer to the " + request + " of container " + name; },
          [owner, left = container_left(self)] { return qvx_backend::name_left_once(owner, left); }};
}

// A failure while a request of the container's is without the engine's
// answer (a removal or stop that was not answered, a create whose container
// the engine may yet make) names what may be left (once in a shutdown).
std::string with_left(py::handle self, std::string failure) {
  if (!qvx_backend::left_unanswered(self) && !qvx_backend::create_unanswered(self)) return failure;
  const std::string left = qvx_backend::name_left_once(self, container_left(self));
  return left.empty() ? failure : failure + ": " + left;
}

bool is_engine_answer(py::handle err) { return is_docker_error(err, "APIError"); }

// Removes the container named after the simulator, in whatever state the
// engine left it. True when it is gone (or never came to be, or the engine
// is removing it already); otherwise `failure` says why not. While the
// engine has not answered its create, a container that is not there yet may
// still be made: not finding it does not count as gone. The removal is held
// (backend_common.hpp): an interrupt waits for its answer, a second one stops
// the wait.
bool remove_by_name(py::handle self, std::string& failure) {
  // What a line named already stays named when the removal finds nothing
  // while the create has no answer: that answer settles nothing.
  const bool named = qvx_backend::create_unanswered(self) && qvx_backend::flag_of(self, qvx_backend::kLeftNamed);
  return qvx::catch_exception(
      [&] {
        py::object owner = py::reinterpret_borrow<py::object>(self);
        py::object remove = self.attr("docker_api").attr("api").attr("remove_container");
        py::object id = self.attr("id");
        qvx_backend::remove_held(
            self, engine_seconds(self), engine_wait(self, "removal"),
            [owner, remove, id] {
              py::object answer = remove(id, py::arg("force") = true);
              // It was there, so the engine has done the create.
              qvx_backend::set_flag_in(qvx_backend::instance_dict(owner), qvx_backend::kCreateUnanswered, false);
              return answer;
            },
            is_engine_answer);
        return true;
      },
      [&](py::object err) {
        if (is_docker_error(err, "NotFound")) {
          if (!qvx_backend::create_unanswered(self)) return true;
          if (qvx_backend::nothing_made(self, logger(), "container " + qvx::str_of(self.attr("id")))) return true;
          if (named) qvx_backend::set_flag_of(self, qvx_backend::kLeftNamed, true);
          failure = "the engine has not answered the container's create, so it may yet make the container (" +
                    qvx::str_of(err) + ")";
          return false;
        }
        if (is_docker_error(err, "APIError") && py::getattr(err, "status_code", py::none()).equal(py::int_(409))) {
          return true;
        }
        failure = qvx::str_of(err);
        return false;
      });
}

// When the last create was sent (seconds since the epoch, with the margin
// of the engine's records), until a failed start has watched for what it
// may still make.
constexpr char kCreateSince[] = "_create_since";

// After a create that had no answer and whose container a removal did not
// find: the engine may still make it. The engine's record of its create (by
// the container's name, from the moment the create was sent on) is watched
// for at most `late_create_wait` seconds, and no longer than the create's
// time limit (after which a removal that finds nothing shows that none was
// made), and the container is removed as soon as it is made. Once for each
// create. The wait is held (backend_common.hpp): an interrupt waits for its
// end, a second one stops it and names the container with the command that
// removes it. True when the container was made and removed, or the watch
// ran to the create's time limit and none was made; otherwise `failure`
// says why not.
bool remove_made_late(py::handle self, std::string& failure) {
  py::object dict = qvx_backend::instance_dict(self);
  PyObject* since = PyDict_GetItemString(dict.ptr(), kCreateSince);  // borrowed
  if (!qvx_backend::create_unanswered(self) || since == nullptr || since == Py_None) return false;
  py::object from = py::reinterpret_borrow<py::object>(since);
  if (PyDict_SetItemString(dict.ptr(), kCreateSince, Py_None) < 0) throw py::error_already_set();
  double seconds = py::float_(self.attr("late_create_wait")).cast<double>();
  PyObject* ends = PyDict_GetItemString(dict.ptr(), qvx_backend::kCreateEnds);  // borrowed
  if (ends != nullptr && PyFloat_Check(ends)) {
    seconds = std::min(seconds, PyFloat_AS_DOUBLE(ends) - qvx_backend::monotonic_now());
  }
  if (!(seconds > 0)) return false;
  const std::string name = qvx::str_of(self.attr("id"));
  py::object owner = py::reinterpret_borrow<py::object>(self);
  py::object api = self.attr("docker_api").attr("api");
  qvx_backend::HeldWait wait{
      logger(), tag(self),
      [name] { return "the container " + name + " that the Docker Engine may yet make (its create had no answer)"; },
      [owner, left = container_left(self)] { return qvx_backend::name_left_once(owner, left); }};
  return qvx::catch_exception(
      [&] {
        py::object made = qvx_backend::call_held(
            seconds + engine_seconds(self), std::move(wait), [owner, api, name, from, seconds]() -> py::object {
              py::dict filters;
              filters["type"] = "container";
              filters["event"] = "create";
              filters["container"] = name;
              if (await_event(api, filters, from, seconds).is_none()) return py::bool_(false);
              qvx::catch_exception(
                  [&] { api.attr("remove_container")(name, py::arg("force") = true); return 0; },
                  [](py::object err) -> int {
                    // Gone already, or the engine is removing it.
                    if (is_docker_error(err, "NotFound")) return 0;
                    if (is_docker_error(err, "APIError") &&
                        py::getattr(err, "status_code", py::none()).equal(py::int_(409))) {
                      return 0;
                    }
                    qvx::raise_instance(err);
                  });
              qvx_backend::set_flag_in(qvx_backend::instance_dict(owner), qvx_backend::kCreateUnanswered, false);
              return py::bool_(true);
            });
        if (py::bool_(made)) {
          logger().attr("info")(tag(self) + "The engine made the container after its create had no answer; it "
                                "was removed");
          return true;
        }
        // Once the create's time limit has passed, this finds that none was made.
        std::string again;
        if (remove_by_name(self, again)) return true;
        failure = "the engine has not answered the container's create, and made no container within " +
                  qvx_backend::whole_seconds(seconds) + " s after; it may yet make it";
        return false;
      },
      [&](py::object err) {
        failure = "the engine has not answered the container's create, so it may yet make the container (" +
                  qvx::str_of(err) + ")";
        return false;
      });
}

// Removes what a start that was cut short may have left (a container
// created, or started, whose answer was lost, came too late or was never
// taken in), by its name, and, with `watch` (a failed start, not one an
// interrupt ends), what the engine makes of a create that had no answer,
// when it makes it within `late_create_wait`. True when it is gone:
// the object then holds nothing of it. Otherwise the container stays known
// (`container_left`) for `stop`, and why it could not be removed is logged,
// with the command that removes it when the engine has not answered.
bool remove_left(py::handle self, bool watch) {
  std::string failure;
  if (remove_by_name(self, failure) || (watch && remove_made_late(self, failure))) {
    self.attr("container") = py::none();
    self.attr("container_left") = py::bool_(false);
    return true;
  }
  self.attr("container_left") = py::bool_(true);
  logger().attr("error")(tag(self) + "Could not remove the container after a failed start: " +
                         with_left(self, failure));
  return false;
}

// A failure once the container's create was sent: whatever the engine made
// of it is removed by its name, and the error names the simulator. A
// container that cannot be removed now stays known for `stop`.
[[noreturn]] void fail_start(py::handle self, const std::string& what, py::handle cause) {
  if (remove_left(self, true)) raise_for(self, what, cause);
  raise_for(self, what + " (its container is left; a stop removes it)", cause);
}

// Makes and starts the container, keeping it on the object as soon as the
// engine has made it, and starts its watcher.
void make_container(py::object self) {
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
  py::object api = self.attr("docker_api");
  py::object image = self.attr("config").attr("image");
  py::object since = py::int_(static_cast<long>(qvx::import_attr("time", "time")().cast<double>()) - kEventsMargin);
  // The SDK's run (create, pulling the image when the engine lacks it, then
  // start), with the output attached in between: the container removes
  // itself when it ends, and a program that ends at once would otherwise take
  // its output with it before anybody could ask for it.
  py::dict settings;
  settings["name"] = self.attr("id");
  settings["detach"] = true;
  settings["auto_remove"] = true;
  settings["tty"] = true;
  settings["ports"] = ports;
  settings["environment"] = environment;
  settings["restart_policy"] = restart;
  // The create is never left halfway (backend_common.hpp): an interrupt
  // waits for the engine's answer (the create and the read of what it made,
  // each within `engine_timeout`), and the container is kept on the object
  // as soon as it is there.
  qvx_backend::HeldWait wait = engine_wait(self, "create");
  auto create = [&] {
    py::object create_call = api.attr("containers").attr("create");
    return qvx_backend::create_held(
        self, 2 * engine_seconds(self), wait,
        [create_call, image, settings] { return create_call(image, **settings); },
        [](py::handle err) { return is_docker_error(err, "APIError"); },
        [self](py::handle made) { self.attr("container") = made; });
  };
  const char kCreate[] = "Could not create the simulator container";
  // From the moment the create is sent a container of this name may exist,
  // so the object says so before it is sent: a start cut short at any point
  // (an interrupt between the engine's answer and the next line included)
  // leaves it known to `stop`, which removes it by its name. Only a start
  // that went through hands it over as a plain started container.
  self.attr("container_left") = py::bool_(true);
  if (PyDict_SetItemString(qvx_backend::instance_dict(self).ptr(), kCreateSince, since.ptr()) < 0) {
    throw py::error_already_set();
  }
  py::object output = py::none();
  qvx_backend::cleanup_on_interrupt(
      [&] {
        py::object container = qvx::catch_exception(create, [&](py::object err) -> py::object {
          if (!is_docker_error(err, "ImageNotFound")) fail_start(self, kCreate, err);
          qvx::catch_exception([&] { api.attr("images").attr("pull")(image); return 0; },
                               [&](py::object pull_error) -> int {
                                 fail_start(self,
                                            "Image '" + qvx::str_of(image) +
                                                "' was not found locally and could not be pulled",
                                            pull_error);
                               });
          return qvx::catch_exception(create,
                                      [&](py::object again) -> py::object { fail_start(self, kCreate, again); });
        });
        self.attr("container") = container;
        // The stream only, not the log so far: the engine joins the stream to
        // the container's output before it answers, and the container starts
        // after that, so nothing comes before it. A log read as well would
        // repeat what the program writes while the engine reads it.
        output = qvx::catch_exception(
            [&] {
              return container.attr("attach")(py::arg("stdout") = true, py::arg("stderr") = true,
                                              py::arg("stream") = true, py::arg("logs") = false);
            },
            [&](py::object err) -> py::object {
              fail_start(self, "Could not attach to the simulator container", err);
            });
        qvx::catch_exception([&] { container.attr("start")(); return 0; },
                             [&](py::object err) -> int {
                               close_stream(output);
                               fail_start(self, "Could not start the simulator container", err);
                             });
        self.attr("_watcher") =
            qvx::start_thread([self, container, output, since] { watch_container(self, container, output, since); },
                              true, qvx::str_of(self.attr("id")) + "-watch");
        self.attr("container_left") = py::bool_(false);
      },
      [&] {
        // Interrupted: nothing of this start is kept running. (A watcher
        // already started sees its stream end and waits for the end's record.)
        if (!output.is_none()) close_stream(output);
        remove_left(self, false);
      });
}

// Whether the engine says the container runs. Asked by the pool once its
// probes pass: the port answers whoever holds it, and once the container has
// ended (and removed itself) another program may. A container that has
// ended marks the simulator stopped, with the exit status and output the
// watcher records (waited for at most `end_wait` seconds more). When the
// engine does not answer it is not taken as running: the pool asks again on
// its next attempt.
bool still_runs(py::object self) {
  py::object container = self.attr("container");
  if (container.is_none()) return false;
  bool ended = false;
  const bool known = qvx::catch_exception(
      [&] {
        py::object state = self.attr("docker_api").attr("api").attr("inspect_container")(container.attr("id"))["State"];
        ended = !py::bool_(state.attr("get")("Running", false));
        return true;
      },
      [&](py::object err) {
        if (is_docker_error(err, "NotFound")) {
          ended = true;
          return true;
        }
        logger().attr("debug")(tag(self) + "Could not ask the engine whether the container runs: " + qvx::str_of(err));
        return false;
      });
  if (!known) return false;
  if (!ended) return true;
  py::object watcher = self.attr("_watcher");
  if (!watcher.is_none()) watcher.attr("join")(self.attr("end_wait"));
  // Stopped, whether or not the watcher has recorded the end by now.
  if (qvx_backend::coming_up(statuses(), self.attr("_status"))) self.attr("_status") = statuses().attr("SIM_STOPPED");
  return false;
}

void start(py::object self) {
  qvx_backend::start_unless_stopped(self, logger(), [&] { make_container(self); });
}

// A failed stop leaves the status at SIM_STOPPING, and what is to be stopped
// stays known: a later stop tries again. A stop that comes while the start
// waits on the engine is left to that start, which stops the container once
// the engine has answered. Every line names the simulator.
void stop(py::object self) {
  self.attr("_status") = statuses().attr("SIM_STOPPING");
  if (qvx_backend::stop_left_to_start(self, logger())) return;
  const std::string failed = tag(self) + "Exception caught while stopping container: ";
  py::object container = self.attr("container");
  bool stopped;
  if (py::bool_(self.attr("container_left"))) {
    // A start that was cut short or failed left a container (or may have:
    // its create was sent) that it could not remove; in whatever state the
    // engine left it (created, started), it is removed by its name.
    std::string failure;
    stopped = remove_by_name(self, failure);
    if (stopped) {
      self.attr("container_left") = py::bool_(false);
    } else {
      logger().attr("error")(failed + with_left(self, failure));
    }
  } else if (!container.is_none()) {
    stopped = qvx::catch_exception(
        [&] {
          py::object stop_call = container.attr("stop");
          qvx_backend::remove_held(self, engine_seconds(self) + kStopGraceSeconds, engine_wait(self, "stop"),
                                   [stop_call] { return stop_call(); }, is_engine_answer);
          return true;
        },
        [&](py::object err) {
          // A container that is gone already (it removes itself once it
          // stops) is stopped; any other failure leaves it running.
          if (is_docker_error(err, "NotFound")) {
            logger().attr("info")(failed + qvx::str_of(err));
            return true;
          }
          logger().attr("error")(failed + with_left(self, qvx::str_of(err)));
          return false;
        });
  } else {
    // Nothing runs: nothing was started, or the start removed what it made
    // (only a stop before any start has no container to ask).
    if (!qvx_backend::start_began(self)) logger().attr("info")(failed + "'NoneType' object has no attribute 'stop'");
    stopped = true;
  }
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

// The documentation of the public operations, in the words of the README.
constexpr const char* kStartDoc =
    R"(Starts the simulator as a container of the configured image, named after its
sim id, with HOST=0.0.0.0 and PORT set and the port published on 127.0.0.1
only; the container removes itself when it ends, and its output is followed
from before its start. An image the engine lacks is pulled ("Image '...' was
not found locally and could not be pulled" when it cannot be). Every engine
call gives up after `engine_timeout` seconds (60); one interrupt waits for
the engine's answer to the create (121 s at most) and then removes what it
made. A failure removes the container and raises an error naming the sim id
and the engine's message; after a create that had no answer, the container
the engine may still make is watched for (`late_create_wait`, 60 s, never
past the create's time limit) and removed when it is made. A container that could not be removed is kept for
`stop`, which names it with `docker rm -f NAME` when it does not find it.
Raises Exception "[SIM_ID] Stopped before it was started" when a stop came
first.)";

constexpr const char* kStopDoc =
    R"(Stops the container with the engine's stop (SIGTERM, then SIGKILL after 10
seconds; 71 s at most for the answer, which one interrupt waits for and a
second stops waiting for, naming `docker rm -f NAME`). A container a failed
start left is removed by its name. A stop that comes while the start waits
on the engine is left to that start. A failed stop is logged, not raised,
and leaves the status sim-stopping, to be stopped again; a stopped one is
sim-stopped.)";

constexpr const char* kPrintLogsDoc =
    R"(Copies the container's output into the process log line by line, from a
background thread (unbuffered output, PYTHONUNBUFFERED=1, arrives as it is
written).)";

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
      // How many of the last output lines are kept once the container ends.
      .attr("last_output_lines", py::int_(20))
      // Seconds that a call of the engine may take before it is given up
      // (the SDK's own default), and that the watcher waits for the engine's
      // record of a container's end once its output has ended.
      .attr("engine_timeout", py::int_(60))
      .attr("end_wait", py::float_(30.0))
      // Seconds that a failed start watches for the container of a create
      // that had no answer, which the engine may still make, to remove it.
      .attr("late_create_wait", py::float_(60.0))
      .method("__init__", &init, py::arg("id"), py::arg("config"), py::arg("port"))
      .staticmethod("ensure_is_available", &ensure_is_available)
      .method("get_id", [](py::object self) { return self.attr("id"); })
      .method("get_address", &get_address)
      .method("start", &start, kStartDoc)
      .method("stop", &stop, kStopDoc)
      .method("print_logs", &print_logs, kPrintLogsDoc)
      .method("_print_container_logs", &print_container_logs)
      // What may be left when a stop of it has not ended, and how to remove it.
      .method("_still_runs", &still_runs)
      .method("_left_behind", [](py::object self) { return py::str(container_left(self)); })
      .finish();
  g_class = cls.release().ptr();
}
