// ServerEventloop: serves one simulator on the asynchronous gRPC server of an
// event loop. `start` and `stop` are coroutines.
//
// An asynchronous gRPC server belongs to the event loop that is running when
// it is made, and a runner is usually built before its loop runs
// (`asyncio.run(runner.start())`). So `server` is a `_LoopServer`: an
// asynchronous server that keeps what is registered and bound on it, and
// makes the real server inside the running loop when it is started. A
// runner built inside a running loop makes it at once, so its port is bound
// when it is built, as the worker-pool runner's is: a client that dials it
// before its `start` has run waits in the port's queue instead of being
// refused (a refused client waits out gRPC's reconnect back-off, about 1 s).
#include <qvx/arguments.hpp>
#include <qvx/coroutine.hpp>
#include <qvx/support.hpp>

#include "runner_docs.hpp"
#include "runner_options.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModule = "quillavex_core.grpc.server.server_eventloop";

// The module: `aio` (gRPC's asynchronous API) is read from it at every call.
qvx::LazyModule g_self(kModule);
// The runners' base module (its call guard).
qvx::LazyModule g_common("quillavex_core.grpc.server.server_common");

constexpr int kMaxWorkers = 100;

// The runners' call guard around a method handler: the request is parsed by
// gRPC, and an interrupt or exit request out of the simulator ends the call
// with an error and is then handed to `on_stop_request` (the server's).
py::object guard(py::handle handler, py::handle on_stop_request, py::handle cache) {
  return g_common.attr("_guard_handler")(handler, false, on_stop_request, cache);
}

// The runner class, for super() in its operations (kept for the process).
PyObject* g_class = nullptr;

qvx::FunctionSpec method_spec(const char* cls, const char* name) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.qualname = std::string(cls) + "." + name;
  spec.module = kModule;
  return spec;
}

// An ordinary method: binds `params` (after "self") and runs `body`.
template <class Body>
py::object plain_method(const char* cls, const char* name, std::initializer_list<qvx::Param> params, Body body) {
  std::vector<qvx::Param> all{{"self"}};
  all.insert(all.end(), params.begin(), params.end());
  qvx::FunctionSpec spec = method_spec(cls, name);
  py::list defaults;
  std::vector<const char*> names;
  int required = 0;
  for (const qvx::Param& p : all) {
    if (!spec.params.empty()) spec.params += ", ";
    spec.params += p.name;
    names.push_back(p.name);
    if (p.default_value) defaults.append(p.default_value);
    else ++required;
  }
  spec.defaults = py::tuple(defaults);
  auto call = [name, all, names, required, body](py::args a, py::kwargs k) -> py::object {
    std::vector<PyObject*> out(all.size());
    qvx::bind_call(name, names.data(), static_cast<int>(names.size()), required, a, k, out.data());
    std::vector<py::object> v;
    for (size_t i = 0; i < all.size(); ++i) {
      v.push_back(out[i] ? py::reinterpret_borrow<py::object>(out[i]) : all[i].default_value);
    }
    return body(v);
  };
  return qvx::make_function(std::move(spec), std::move(call));
}

// ---------------------------------------------------------------------------
// _LoopServer
// ---------------------------------------------------------------------------

// Made within the running loop: the real server, with everything that was
// registered and bound on the stand-in before.
py::object materialise(py::handle self) {
  py::object server = self.attr("_server");
  if (!server.is_none()) {
    // Made in another loop (one built inside a running loop), the server
    // cannot serve in this one, and it keeps its port.
    if (self.attr("_loop").ptr() != g_self.attr("asyncio").attr("get_running_loop")().ptr()) {
      qvx::raise(PyExc_RuntimeError,
                 "this ServerEventloop was built in another event loop: build it in the loop that starts it, "
                 "or outside any event loop");
    }
    return server;
  }
  // The simulator's calls are ordinary functions that block; they run on a
  // pool of the worker-pool runner's size, not on the loop's default
  // executor, which a few hung calls would fill.
  py::object workers = g_self.attr("futures").attr("ThreadPoolExecutor")(py::arg("max_workers") = kMaxWorkers);
  server = g_self.attr("aio").attr("server")(py::arg("migration_thread_pool") = workers,
                                             py::arg("options") = runner_options());
  for (py::handle handlers : py::list(self.attr("_generic_handlers"))) {
    server.attr("add_generic_rpc_handlers")(handlers);
  }
  for (py::handle entry : py::list(self.attr("_method_handlers"))) {
    server.attr("add_registered_method_handlers")(*py::reinterpret_borrow<py::tuple>(entry));
  }
  for (py::handle entry : py::list(self.attr("_ports"))) {
    py::tuple port = py::reinterpret_borrow<py::tuple>(entry);
    if (port[1].is_none()) {
      server.attr("add_insecure_port")(port[0]);
    } else {
      server.attr("add_secure_port")(port[0], port[1]);
    }
  }
  py::object loop = g_self.attr("asyncio").attr("get_running_loop")();
  self.attr("_loop") = loop;
  self.attr("_stop_request") = loop.attr("create_future")();
  self.attr("_server") = server;
  return server;
}

// On the loop: records the first interrupt or exit request of a call.
void note_stop_request(py::handle request, py::handle error) {
  if (!py::bool_(request.attr("done")())) request.attr("set_result")(error);
}

// From a call's worker thread: hands the call's interrupt or exit request to
// the loop, where the termination wait takes it.
void stop_requested(py::handle self, py::handle error) {
  py::object loop = self.attr("_loop");
  if (loop.is_none() || py::bool_(loop.attr("is_closed")())) return;
  loop.attr("call_soon_threadsafe")(g_self.attr("_note_stop_request"), self.attr("_stop_request"), error);
}

// Records `entry` in the list `pending` while the real server does not exist;
// otherwise calls `method` of the real server with `args`.
py::object pass_on(py::handle self, const char* pending, py::object entry, const char* method, py::tuple args) {
  py::object server = self.attr("_server");
  if (server.is_none()) {
    self.attr(pending).attr("append")(entry);
    return py::none();
  }
  return server.attr(method)(*args);
}

// gRPC below 1.80 on CPython 3.9 (1.78 is what that interpreter's range
// admits) can crash in one of its own threads, reading through a null pointer
// in the listener's shutdown, when an asynchronous server is stopped within a
// few milliseconds of a connection being set up on it; the same happens
// without this package. A connection setting up 10 ms or more before the stop
// never did: there, every stop of the real server waits 50 ms first. Nothing
// the runner can see tells when the last connection came (a client need make
// no call), so the wait is taken on every stop. Decided when the module loads.
constexpr double kSettleSeconds = 0.05;
bool g_settle_before_stop = false;

bool needs_settle_before_stop(py::handle grpc) {
  if (PY_VERSION_HEX >= 0x030A0000) return false;
  // "1.78.2", "1.80.0rc1": the leading major and minor numbers.
  std::string version = py::str(grpc.attr("__version__"));
  int major = 0;
  int minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return false;
  return major == 1 && minor < 80;
}

// Stops the real server with `grace`, after the settling wait where gRPC
// needs it. A stop cancelled in that wait still stops the server, at once,
// and is then cancelled.
qvx::Coroutine stop_real_server(py::object server, py::object grace) {
  std::optional<py::error_already_set> cancelled;
  if (g_settle_before_stop) {
    try {
      co_await g_self.attr("asyncio").attr("sleep")(kSettleSeconds);
    } catch (py::error_already_set& e) {
      if (!e.matches(g_self.attr("asyncio").attr("CancelledError"))) throw;
      cancelled = std::move(e);
    }
  }
  co_await server.attr("stop")(grace);
  if (cancelled) throw std::move(*cancelled);
  co_return py::none();
}

qvx::Coroutine loop_server_start(py::object self) {
  py::object server = materialise(self);
  co_await server.attr("start")();
  co_return py::none();
}

qvx::Coroutine loop_server_stop(py::object self, py::object grace) {
  py::object server = self.attr("_server");
  if (!server.is_none()) co_await stop_real_server(server, grace);
  co_return py::none();
}

// Waits for the server to terminate, or for a call's interrupt or exit
// request: the server is then stopped at once and the request raised here,
// where the runner's `start` meets it, as if it had come during the wait.
qvx::Coroutine loop_server_wait(py::object self, py::object timeout) {
  py::object server = self.attr("_server");
  if (server.is_none()) co_return py::bool_(true);  // never started: nothing to wait for
  py::object asyncio = g_self.attr("asyncio");
  py::object request = self.attr("_stop_request");
  py::object waiter = asyncio.attr("ensure_future")(server.attr("wait_for_termination")(timeout));
  try {
    co_await asyncio.attr("wait")(py::make_tuple(waiter, request),
                                  py::arg("return_when") = asyncio.attr("FIRST_COMPLETED"));
  } catch (py::error_already_set&) {
    waiter.attr("cancel")();
    throw;
  }
  if (!py::bool_(request.attr("done")())) co_return waiter.attr("result")();
  // The termination wait ends with the stop (cancelling it would cancel the
  // server's own record of its shutdown).
  co_await stop_real_server(server, py::int_(0));
  co_await waiter;
  qvx::raise_instance(request.attr("result")());
}

// _GuardedHandlers: a generic handler whose handlers carry the call guard.
py::object make_guarded_handlers_class(py::module_& m) {
  constexpr const char* cls = "_GuardedHandlers";
  return qvx::ClassBuilder(m, cls)
      .base(g_self.attr("grpc").attr("GenericRpcHandler"))
      .doc("The handlers of a generic handler, each with the runners' call guard.")
      .attr("__init__", plain_method(cls, "__init__", {{"handlers"}, {"on_stop_request"}}, [](std::vector<py::object>& v) {
              v[0].attr("_handlers") = v[1];
              v[0].attr("_on_stop_request") = v[2];
              v[0].attr("_guarded") = py::dict();
              return py::object(py::none());
            }))
      .attr("service", plain_method(cls, "service", {{"handler_call_details"}}, [](std::vector<py::object>& v) {
              return guard(v[0].attr("_handlers").attr("service")(v[1]), v[0].attr("_on_stop_request"),
                           v[0].attr("_guarded"));
            }))
      .finish();
}

py::object make_loop_server_class(py::module_& m) {
  constexpr const char* cls = "_LoopServer";
  py::object none = py::none();
  qvx::FunctionSpec start_spec = method_spec(cls, "start");
  qvx::FunctionSpec stop_spec = method_spec(cls, "stop");
  qvx::FunctionSpec wait_spec = method_spec(cls, "wait_for_termination");
  return qvx::ClassBuilder(m, cls)
      .base(g_self.attr("aio").attr("Server"))
      .doc("An asynchronous gRPC server made in the event loop that starts it. Until then it keeps\n"
           "the handlers and ports given to it; from then on it passes everything to that server.")
      .attr("__init__", plain_method(cls, "__init__", {}, [](std::vector<py::object>& v) {
              v[0].attr("_server") = py::none();
              v[0].attr("_loop") = py::none();
              v[0].attr("_stop_request") = py::none();
              v[0].attr("_generic_handlers") = py::list();
              v[0].attr("_method_handlers") = py::list();
              v[0].attr("_ports") = py::list();
              // Inside a running loop the real server is made now (its
              // ports are then bound as they are given).
              if (!g_self.attr("asyncio").attr("_get_running_loop")().is_none()) materialise(v[0]);
              return py::object(py::none());
            }))
      .attr("add_generic_rpc_handlers",
            plain_method(cls, "add_generic_rpc_handlers", {{"generic_rpc_handlers"}}, [](std::vector<py::object>& v) {
              py::list guarded;
              py::object on_stop_request = v[0].attr("_stop_requested");
              for (py::handle h : v[1]) guarded.append(g_self.attr("_GuardedHandlers")(h, on_stop_request));
              py::tuple handlers(guarded);
              return pass_on(v[0], "_generic_handlers", handlers, "add_generic_rpc_handlers",
                             py::make_tuple(handlers));
            }))
      .attr("add_registered_method_handlers",
            plain_method(cls, "add_registered_method_handlers", {{"service_name"}, {"method_handlers"}},
                         [](std::vector<py::object>& v) {
                           py::dict guarded;
                           py::object on_stop_request = v[0].attr("_stop_requested");
                           for (auto item : py::dict(v[2])) {
                             guarded[item.first] = guard(item.second, on_stop_request, py::none());
                           }
                           py::tuple args = py::make_tuple(v[1], guarded);
                           return pass_on(v[0], "_method_handlers", args, "add_registered_method_handlers", args);
                         }))
      .attr("_stop_requested", plain_method(cls, "_stop_requested", {{"error"}}, [](std::vector<py::object>& v) {
              stop_requested(v[0], v[1]);
              return py::object(py::none());
            }))
      .attr("_prepare", plain_method(cls, "_prepare", {}, [](std::vector<py::object>& v) {
              // Makes the server in the running loop and binds its ports
              // (outside a running loop, `start` does it).
              if (!g_self.attr("asyncio").attr("_get_running_loop")().is_none()) materialise(v[0]);
              return py::object(py::none());
            }))
      .attr("add_insecure_port", plain_method(cls, "add_insecure_port", {{"address"}}, [](std::vector<py::object>& v) {
              // Bound now inside a running loop, else when the server starts;
              // the port is then the server's.
              return pass_on(v[0], "_ports", py::make_tuple(v[1], py::none()), "add_insecure_port",
                             py::make_tuple(v[1]));
            }))
      .attr("add_secure_port",
            plain_method(cls, "add_secure_port", {{"address"}, {"server_credentials"}}, [](std::vector<py::object>& v) {
              return pass_on(v[0], "_ports", py::make_tuple(v[1], v[2]), "add_secure_port", py::make_tuple(v[1], v[2]));
            }))
      .attr("start", qvx::coroutine_function(start_spec, {{"self"}},
                                             [](std::vector<py::object> v) { return loop_server_start(v[0]); }))
      .attr("stop", qvx::coroutine_function(stop_spec, {{"self"}, {"grace"}},
                                            [](std::vector<py::object> v) { return loop_server_stop(v[0], v[1]); }))
      .attr("wait_for_termination",
            qvx::coroutine_function(wait_spec, {{"self"}, {"timeout", none}},
                                    [](std::vector<py::object> v) { return loop_server_wait(v[0], v[1]); }))
      .finish();
}

// ---------------------------------------------------------------------------
// ServerEventloop
// ---------------------------------------------------------------------------

// super(ServerEventloop, self)
py::object base_of(py::handle self) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(py::handle(g_class), self);
}

qvx::Coroutine start(py::object self) {
  // The port is bound before the server is announced: a port that cannot be
  // bound fails `start` with nothing logged or sent.
  if (py::bool_(self.attr("is_ready"))) {
    py::object server = self.attr("server");
    if (py::hasattr(server, "_prepare")) server.attr("_prepare")();
  }
  base_of(self).attr("start")();
  co_await self.attr("server").attr("start")();
  bool interrupted = false;
  try {
    co_await self.attr("server").attr("wait_for_termination")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    interrupted = true;
  }
  if (interrupted) co_await self.attr("server").attr("stop")(0);
  co_return py::none();
}

qvx::Coroutine stop(py::object self) {
  base_of(self).attr("stop")();
  co_await self.attr("server").attr("stop")(0);
  co_return py::none();
}

// The documentation of the class and its public operations, in the words of
// the README: what the class text says of this runner beside what it shares
// with the worker-pool runner (runner_docs.hpp), then the operations.
constexpr const char* kServingDoc =
    R"(Serves one simulator over gRPC on the asynchronous server of an event loop;
`start` and `stop` are coroutines. The simulator's calls, ordinary functions
that block, run on a pool of 100 worker threads, not on the loop.)";

constexpr const char* kEndingDoc =
    R"(Under this runner a SystemExit or KeyboardInterrupt out of a simulator call
also stops the server and reaches `start`.)";

constexpr const char* kStartDoc =
    R"(Serves until the server is stopped (a coroutine:
`asyncio.run(runner.start())`). The gRPC server is made in the event loop
that runs it and binds its port first: a port that cannot be bound fails
`start` with nothing logged or sent. (A runner built inside a running event
loop makes its server and binds its port when it is built, as `Server`
does; it is started in that loop, or RuntimeError.) It then logs "Listening
on HOST:PORT.", sends the analytics event and waits until `stop` ends the
server. A KeyboardInterrupt in the wait, or one out of a simulator call,
stops the server at once and `start` returns; a SystemExit out of a call
stops it too and is raised here. Raises Exception "Server is not ready to
start" when its construction did not finish.)";

constexpr const char* kStopDoc =
    R"(Stops the server at once (calls under way are cancelled) and sends the
analytics event (a coroutine); `start` then returns. On CPython 3.9 with a
gRPC below 1.80 it waits 50 ms before it stops the server: there gRPC can
crash stopping a server just after a client connected to it.)";

}  // namespace

PYBIND11_MODULE(server_eventloop, m) {
  m.doc() = "The event-loop simulator server runner.";

  m.attr("grpc") = py::module_::import("grpc");
  m.attr("aio") = py::module_::import("grpc.aio");
  py::object base = qvx::import_attr("quillavex_core.grpc.server.server_common", "ServerCommon");
  m.attr("ServerCommon") = base;
  py::object override_marker = qvx::import_attr("typing_extensions", "override");

  m.attr("futures") = py::module_::import("concurrent.futures");
  m.attr("asyncio") = py::module_::import("asyncio");
  g_settle_before_stop = needs_settle_before_stop(m.attr("grpc"));
  {
    qvx::FunctionSpec note;
    note.name = "_note_stop_request";
    note.module = kModule;
    note.bind = false;
    note.params = "request, error";
    m.attr("_note_stop_request") = qvx::make_function(std::move(note), [](py::args a, py::kwargs k) {
      auto v = qvx::bind_arguments("_note_stop_request", a, k, {{"request"}, {"error"}});
      note_stop_request(v[0], v[1]);
      return py::object(py::none());
    });
  }
  make_guarded_handlers_class(m);
  make_loop_server_class(m);

  constexpr const char* cls = "ServerEventloop";
  py::object init_server = plain_method(cls, "_init_server", {}, [](std::vector<py::object>& v) {
    v[0].attr("server") = g_self.attr("_LoopServer")();
    return py::object(py::none());
  });
  py::object runner =
      qvx::ClassBuilder(m, cls)
          .base(base)
          .doc(runner_doc(cls, kServingDoc, kEndingDoc).c_str())
          .attr("_init_server", override_marker(init_server))
          .attr("stop", qvx::coroutine_function(qvx::documented(method_spec(cls, "stop"), kStopDoc), {{"self"}},
                                                [](std::vector<py::object> v) { return stop(v[0]); }))
          .attr("start", qvx::coroutine_function(qvx::documented(method_spec(cls, "start"), kStartDoc), {{"self"}},
                                                 [](std::vector<py::object> v) { return start(v[0]); }))
          .finish();
  g_class = runner.inc_ref().ptr();
}
