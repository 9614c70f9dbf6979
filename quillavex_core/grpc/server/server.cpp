// Server: serves one simulator on a synchronous gRPC server whose calls run on
// a pool of 100 worker threads. `start` holds the calling thread until the
// server has terminated; `stop`, from another thread or a signal handler,
// ends it at once. A stop that comes before the server serves (a SIGTERM
// just after the program called `start`, say) is kept: `start` then returns
// without serving.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include "runner_docs.hpp"
#include "runner_options.hpp"

#include <atomic>
#include <string>
#include <utility>

namespace {

constexpr const char* kModule = "quillavex_core.grpc.server.server";
constexpr int kMaxWorkers = 100;
// How long gRPC's start may take (it binds nothing, the constructor did).
constexpr double kStartSeconds = 30.0;

// The module: `grpc`, `futures` are read from it at every call.
qvx::LazyModule g_self(kModule);
// The runners' base module (its call guard).
qvx::LazyModule g_common("quillavex_core.grpc.server.server_common");

// The class, for super() in its operations (kept for the process).
PyObject* g_class = nullptr;

// super(Server, self)
py::object base_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(py::handle(g_class), self);
}

// _CallGuard: the interceptor that puts the call guard of the runners' base
// around each unary call: the request is parsed inside the call, and an
// interrupt or exit request out of the simulator ends the call with an error.
py::object intercept_service(py::handle self, py::handle continuation, py::handle details) {
  return g_common.attr("_guard_handler")(continuation(details), true, py::none(), self.attr("_guarded"));
}

py::object init_server(py::handle self) {
  py::object executor = g_self.attr("futures").attr("ThreadPoolExecutor")(py::arg("max_workers") = kMaxWorkers);
  py::list interceptors;
  interceptors.append(g_self.attr("_CallGuard")());
  self.attr("server") = g_self.attr("grpc").attr("server")(executor, py::arg("interceptors") = interceptors,
                                                           py::arg("options") = runner_options());
  return py::none();
}

// The instance's record of a stop that no serving start has taken yet. gRPC's
// server forgets a stop that comes before its start (it then serves, and its
// termination wait never ends), so the runner keeps it.
constexpr const char* kStopRequested = "_stop_requested";

bool stop_requested(py::handle self) {
  return py::bool_(py::getattr(self, kStopRequested, py::bool_(false)));
}

py::object stop(py::handle self) {
  base_of(self).attr("stop")();
  self.attr(kStopRequested) = py::bool_(true);
  self.attr("server").attr("stop")(0);  // the completion event is not waited for
  return py::none();
}

py::object start(py::handle self) {
  // A stop before this start: nothing is served, logged or sent.
  if (stop_requested(self)) {
    self.attr(kStopRequested) = py::bool_(false);
    return py::none();
  }
  base_of(self).attr("start")();
  py::object server = self.attr("server");
  if (!stop_requested(self)) {
    // gRPC's start runs where no signal handler lands in it: a handler's
    // stop then waits for it (gRPC's server lock) and stops a started
    // server, instead of landing between its steps (a stop before its
    // start is lost, one after its first step makes its next step fail).
    qvx::UnsignalledLimit limit{kStartSeconds, [](double) {
                                  return py::handle(PyExc_TimeoutError)("the gRPC server did not start in time");
                                }};
    qvx::call_unsignalled(
        [server](const std::atomic<bool>&) {
          server.attr("start")();
          return py::object(py::none());
        },
        std::move(limit));
    // A stop that came meanwhile found nothing to stop: it stops it now.
    if (stop_requested(self)) server.attr("stop")(0);
    // A rest point: a daemon thread serving here when the interpreter exits
    // is parked, not unwound.
    qvx::call_blocking(server.attr("wait_for_termination"));
  }
  // The stop that ended this start is taken: the runner can start again.
  self.attr(kStopRequested) = py::bool_(false);
  return py::none();
}

qvx::FunctionSpec method_spec(const char* name) {
  qvx::FunctionSpec spec;
  spec.params = "self";
  spec.name = name;
  spec.qualname = std::string("Server.") + name;
  spec.module = kModule;
  return spec;
}

// A method taking only the instance.
template <py::object (*Body)(py::handle)>
py::object instance_method(const char* name, const char* doc = nullptr) {
  qvx::FunctionSpec spec = method_spec(name);
  if (doc != nullptr) spec.doc = py::str(doc);
  return qvx::make_function(std::move(spec), [name](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments(name, a, k, {{"self"}});
    return Body(v[0]);
  });
}

// The documentation of the class and its public operations, in the words of
// the README: what the class text says of this runner beside what it shares
// with the event-loop runner (runner_docs.hpp), then the operations.
constexpr const char* kServingDoc =
    R"(Serves one simulator over gRPC on a pool of 100 worker threads. `start`
binds nothing (the port is bound when the runner is built) and holds the
calling thread until `stop` ends the server.)";

constexpr const char* kStartDoc =
    R"(Serves until the server is stopped: logs "Listening on HOST:PORT.", sends
the analytics event and holds the calling thread until `stop` (from another
thread or a signal handler) ends the server. A `stop` that came before (a
SIGTERM just after the program called `start`) is kept: `start` then returns
without serving. gRPC's own start is given 30 s (TimeoutError "the gRPC
server did not start in time"). Raises Exception "Server is not ready to
start" when its construction did not finish.)";

constexpr const char* kStopDoc =
    R"(Stops the server at once (calls under way are cancelled) and sends the
analytics event; `start` then returns. It waits for nothing, so it serves as
a signal handler (SIGTERM, SIGINT). A stop before `start` serves is kept,
and that `start` returns without serving. The simulator's own code is not
interrupted: a call under way (its client's call cancelled at once) runs on
to its end on its worker thread, and the process ends only when it returns
(a 20 s step stopped 1 s in keeps the process 19 s more).)";

}  // namespace

PYBIND11_MODULE(server, m) {
  m.doc() = "The worker-pool simulator server runner.";

  m.attr("grpc") = py::module_::import("grpc");
  m.attr("futures") = py::module_::import("concurrent.futures");
  py::object base = qvx::import_attr("quillavex_core.grpc.server.server_common", "ServerCommon");
  m.attr("ServerCommon") = base;
  py::object override_marker = qvx::import_attr("typing_extensions", "override");

  {
    qvx::FunctionSpec init_spec = method_spec("__init__");
    init_spec.qualname = "_CallGuard.__init__";
    qvx::FunctionSpec intercept_spec = method_spec("intercept_service");
    intercept_spec.qualname = "_CallGuard.intercept_service";
    intercept_spec.params = "self, continuation, handler_call_details";
    qvx::ClassBuilder(m, "_CallGuard")
        .base(m.attr("grpc").attr("ServerInterceptor"))
        .doc("Puts the runners' call guard around each unary call of the server.")
        .attr("__init__", qvx::make_function(std::move(init_spec),
                                             [](py::args a, py::kwargs k) {
                                               auto v = qvx::bind_arguments("__init__", a, k, {{"self"}});
                                               v[0].attr("_guarded") = py::dict();
                                               return py::object(py::none());
                                             }))
        .attr("intercept_service",
              qvx::make_function(std::move(intercept_spec), [](py::args a, py::kwargs k) {
                auto v = qvx::bind_arguments("intercept_service", a, k,
                                             {{"self"}, {"continuation"}, {"handler_call_details"}});
                return intercept_service(v[0], v[1], v[2]);
              }))
        .finish();
  }

  py::object cls = qvx::ClassBuilder(m, "Server")
                       .base(base)
                       .doc(runner_doc("Server", kServingDoc, "").c_str())
                       .attr("_init_server", override_marker(instance_method<&init_server>("_init_server")))
                       .attr("stop", instance_method<&stop>("stop", kStopDoc))
                       .attr("start", instance_method<&start>("start", kStartDoc))
                       .finish();
  g_class = cls.inc_ref().ptr();
}
