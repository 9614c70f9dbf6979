// ServerCommon: what both simulator server runners share. Construction makes
// the gRPC server (through the runner's `_init_server`), turns on reflection,
// registers a SimServicer around the user's simulator class and binds the
// insecure port; `start` and `stop` log and send the analytics events.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModule = "quillavex_core.grpc.server.server_common";

// The module: `telemetry`, `SimServicer`, `reflection`, `api_v1`,
// `api_service_v1`, `os`, `uuid` and `logger` are read from it at every call.
qvx::LazyModule g_self(kModule);

py::object collaborator(const char* name) { return g_self.attr(name); }

// "missing 2 required positional arguments: 'host' and 'port'", as the
// interpreter words it.
[[noreturn]] void raise_missing(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    list += "'" + names[i] + "'";
  }
  qvx::raise_type("__init__() missing " + std::to_string(names.size()) + " required positional argument" +
                  (names.size() == 1 ? "" : "s") + ": " + list);
}

constexpr long long kLastPort = 65535;

// gRPC binds a port number outside 0 to 65535 without complaint, wrapped to
// another port: the runner would announce one address and serve on another,
// and a client dialling the announced one waits for nothing. So such a number
// is refused before anything is sent, logged or bound.
void require_port_number(py::handle port) {
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0 && number >= 0 && number <= kLastPort) return;
  qvx::raise_value("Argument 'port' is out of range (expected 0 to " + std::to_string(kLastPort) + ", got " +
                   qvx::repr_of(port) + ")");
}

py::dict event_properties(py::handle self) {
  py::dict properties;
  properties["id"] = self.attr("id");
  properties["host"] = self.attr("host");
  properties["port"] = self.attr("port");
  return properties;
}

// The text form of a value as an f-string shows it.
py::str text(py::handle value) {
  PyObject* formatted = PyObject_Format(value.ptr(), nullptr);
  if (formatted == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(formatted);
}

// def __init__(self, server_impl: T, host: str, port: int, timeout: Union[int, None] = 60,
//              enable_historian: bool = False, enable_reflection: bool = True, *args, **kwargs)
py::object init(py::args a, py::kwargs k) {
  static const char* const names[] = {"self", "server_impl", "host", "port", "timeout", "enable_historian",
                                      "enable_reflection"};
  constexpr size_t kParams = 7;
  constexpr size_t kRequired = 4;
  py::object values[kParams];
  const size_t given = a.size();
  for (size_t i = 0; i < kParams && i < given; ++i) values[i] = a[i];
  py::dict rest;
  for (auto item : k) {
    std::string key = py::str(item.first);
    size_t slot = kParams;
    for (size_t i = 0; i < kParams; ++i) {
      if (key == names[i]) slot = i;
    }
    if (slot == kParams) {
      rest[item.first] = item.second;
      continue;
    }
    if (values[slot]) qvx::raise_type("__init__() got multiple values for argument '" + key + "'");
    values[slot] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < kRequired; ++i) {
    if (!values[i]) missing.emplace_back(names[i]);
  }
  if (!missing.empty()) raise_missing(missing);
  if (!values[4]) values[4] = py::int_(60);
  if (!values[5]) values[5] = py::bool_(false);
  if (!values[6]) values[6] = py::bool_(true);
  py::object self = values[0];
  py::object server_impl = values[1];
  py::object host = values[2];
  py::object port = values[3];
  qvx::require_exact(host, &PyUnicode_Type, "host", "str");
  qvx::require_exact(port, &PyLong_Type, "port", "int");
  require_port_number(port);
  py::tuple extra(given > kParams ? given - kParams : 0);
  for (size_t i = kParams; i < given; ++i) extra[i - kParams] = a[i];

  self.attr("id") = py::str(collaborator("uuid").attr("uuid4")());
  self.attr("host") = host;
  self.attr("port") = port;
  self.attr("server_impl") = server_impl;
  self.attr("server") = py::none();
  self.attr("timeout") = values[4];
  self.attr("is_ready") = py::bool_(false);

  py::object environ = collaborator("os").attr("environ");
  self.attr("historian_moniker_mqtt") = environ.attr("get")("HISTORIAN_MONIKER_MQTT");
  py::object enable_reflection = values[6];
  if (py::bool_(enable_reflection)) {
    self.attr("enable_reflection") = enable_reflection;
  } else {
    self.attr("enable_reflection") = py::bool_(py::bool_(environ.attr("get")("IS_REFLECTION_ENABLED", "")));
  }

  bool historian = !self.attr("historian_moniker_mqtt").is_none();
  py::dict created;
  created["id"] = self.attr("id");
  created["host"] = host;
  created["port"] = port;
  created["is_reflection_enabled"] = self.attr("enable_reflection");
  created["is_historian_enabled"] = py::bool_(historian);
  collaborator("telemetry").attr("track")("sim_server_created", created);

  self.attr("_init_server")();

  if (py::bool_(self.attr("enable_reflection"))) {
    py::object reflection = collaborator("reflection");
    py::object service = collaborator("api_v1").attr("DESCRIPTOR").attr("services_by_name")["Quillavex"];
    py::tuple service_names = py::make_tuple(service.attr("full_name"), reflection.attr("SERVICE_NAME"));
    reflection.attr("enable_server_reflection")(service_names, self.attr("server"));
  }

  // The servicer takes the broker address and the run-event topic after the
  // simulator class. Extra positional arguments are meant for the simulator
  // class: they follow the servicer's own two, so they reach it.
  py::object servicer_class = collaborator("SimServicer");
  py::object moniker = self.attr("historian_moniker_mqtt");
  py::object servicer;
  if (extra.empty()) {
    py::dict keywords;
    keywords["historian_moniker_mqtt"] = moniker;
    for (auto item : rest) {
      if (keywords.contains(item.first)) {
        // As the interpreter reports a keyword given twice in one call.
        py::object name = py::getattr(servicer_class, "__qualname__", py::str(qvx::type_name(servicer_class)));
        py::object module = py::getattr(servicer_class, "__module__", py::none());
        std::string shown = module.is_none() || py::str(module).cast<std::string>() == "builtins"
                                ? qvx::str_of(name)
                                : qvx::str_of(module) + "." + qvx::str_of(name);
        qvx::raise_type(shown + "() got multiple values for keyword argument '" + qvx::str_of(item.first) + "'");
      }
      keywords[item.first] = item.second;
    }
    servicer = servicer_class(server_impl, **keywords);
  } else {
    py::object topic = rest.contains("historian_topic") ? rest.attr("pop")("historian_topic") : py::str("events");
    py::tuple leading = py::make_tuple(server_impl, moniker, topic);
    servicer = servicer_class(*(leading + extra), **rest);
  }
  collaborator("api_service_v1").attr("add_QuillavexServicer_to_server")(servicer, self.attr("server"));
  self.attr("server").attr("add_insecure_port")(py::str(self.attr("host")) + py::str(":") + py::str(self.attr("port")));
  self.attr("is_ready") = py::bool_(true);

  py::object logger = collaborator("logger");
  logger.attr("info")(py::str("Starting server on ") + text(self.attr("host")) + py::str(":") + text(self.attr("port")));
  logger.attr("info")(historian ? "- Historian Enabled? True" : "- Historian Enabled? False (set HISTORIAN_MONIKER_MQTT)");
  logger.attr("info")(py::str("- Reflection Enabled? ") + text(self.attr("enable_reflection")));
  return py::none();
}

py::object start(py::object self) {
  if (!py::bool_(self.attr("is_ready"))) qvx::raise_general("Server is not ready to start");
  collaborator("logger").attr("info")(py::str("Listening on ") + text(self.attr("host")) + py::str(":") +
                                      text(self.attr("port")) + py::str("."));
  collaborator("telemetry").attr("track")("sim_server_started", event_properties(self));
  return py::none();
}

py::object stop(py::object self) {
  collaborator("telemetry").attr("track")("sim_server_stopped", event_properties(self));
  return py::none();
}

// ---------------------------------------------------------------------------
// The call guard both runners put around the servicer's unary calls
// ---------------------------------------------------------------------------

// Handlers made by the guard are kept per handler object, up to this many:
// the servicer's and reflection's handlers are made once, so the cache only
// saves the wrapping on every call; a handler source that made a new object
// per call still gets its guard, uncached.
constexpr size_t kGuardCache = 64;

constexpr const char* kUnreadable = "Exception deserializing request!";

bool is_stop_request(const py::error_already_set& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || e.matches(PyExc_GeneratorExit);
}

py::object status_code(const char* name) { return collaborator("grpc").attr("StatusCode").attr(name); }

// The guarded behaviour of a unary call: (request, context). Captures:
// (behaviour, request parser or None, on_stop_request or None).
//  - With a parser, the request arrives as the bytes received and is parsed
//    here; bytes that do not parse end the call with the status gRPC gives
//    them (INTERNAL, "Exception deserializing request!"). The worker-pool
//    server keeps memory for every request its own parser refuses.
//  - A KeyboardInterrupt, SystemExit or GeneratorExit out of the call ends
//    the call with status UNKNOWN, so its caller is not left waiting (gRPC
//    answers Exception only). Then `on_stop_request`, when given, receives
//    an interrupt or exit request (the server it serves decides what
//    follows). The worker-pool server's abort ends the call by raising, and
//    so does the event loop's from gRPC 1.85 on (before, it returned): the
//    request is handed on either way, and abort's error is raised after it.
py::object guarded_call(const py::tuple& held, py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("guarded_call", a, k, {{"request"}, {"context"}});
  py::object request = v[0];
  py::object context = v[1];
  py::handle parser = held[1];
  if (!parser.is_none()) {
    try {
      request = parser(request);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      context.attr("abort")(status_code("INTERNAL"), kUnreadable);
      return py::none();
    }
  }
  try {
    return held[0](request, context);
  } catch (py::error_already_set& e) {
    if (!is_stop_request(e)) throw;
    std::string details = "Exception calling application: " + qvx::repr_of(e.value());
    std::optional<py::error_already_set> aborted;
    try {
      context.attr("abort")(status_code("UNKNOWN"), details);
    } catch (py::error_already_set& a) {
      aborted = std::move(a);
    }
    if (!held[2].is_none() && !e.matches(PyExc_GeneratorExit)) held[2](e.value());
    if (aborted) throw std::move(*aborted);
    return py::none();
  }
}

// The guarded form of a gRPC method handler; other than unary calls are
// returned unchanged. `cache` (a dict, or None) keeps the forms made.
py::object guard_handler(py::object handler, bool parse_in_call, py::object on_stop_request, py::object cache) {
  if (handler.is_none() || py::bool_(handler.attr("request_streaming")) ||
      py::bool_(handler.attr("response_streaming"))) {
    return handler;
  }
  py::object key;
  if (!cache.is_none()) {
    key = py::int_(reinterpret_cast<uintptr_t>(handler.ptr()));
    py::object found = cache.attr("get")(key);
    // The entry holds the handler itself, so its id stays its own.
    if (!found.is_none() && found[py::int_(0)].ptr() == handler.ptr()) return found[py::int_(1)];
  }
  py::object parser = handler.attr("request_deserializer");
  qvx::FunctionSpec spec;
  spec.name = "guarded_call";
  spec.qualname = "guarded_call";
  spec.module = kModule;
  spec.params = "request, context";
  spec.bind = false;
  spec.captures = py::make_tuple(handler.attr("unary_unary"), parse_in_call ? parser : py::none(), on_stop_request);
  py::object behaviour = qvx::make_function(std::move(spec), &guarded_call);
  py::object guarded = collaborator("grpc").attr("unary_unary_rpc_method_handler")(
      behaviour, py::arg("request_deserializer") = parse_in_call ? py::none() : parser,
      py::arg("response_serializer") = handler.attr("response_serializer"));
  if (!cache.is_none() && py::len(cache) < kGuardCache) cache[key] = py::make_tuple(handler, guarded);
  return guarded;
}

qvx::FunctionSpec method_spec(const char* name, const char* params = "self") {
  qvx::FunctionSpec spec;
  spec.params = params;
  spec.name = name;
  spec.qualname = std::string("ServerCommon.") + name;
  spec.module = kModule;
  return spec;
}

// The documentation of the runners' common parts of start and stop.
constexpr const char* kStartDoc =
    R"(The runners' common part of `start`: raises Exception "Server is not ready
to start" when the construction did not finish, else logs "Listening on
HOST:PORT." and sends the analytics event. Serves nothing: the runner's own
`start` serves.)";

constexpr const char* kStopDoc =
    R"(The runners' common part of `stop`: sends the analytics event. Stops
nothing: the runner's own `stop` stops the server.)";

}  // namespace

PYBIND11_MODULE(server_common, m) {
  m.doc() = "The common base of the simulator server runners.";

  m.attr("os") = py::module_::import("os");
  m.attr("uuid") = py::module_::import("uuid");
  m.attr("grpc") = py::module_::import("grpc");
  m.attr("api_v1") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  m.attr("api_service_v1") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2_grpc");
  m.attr("reflection") = py::module_::import("grpc_reflection.v1alpha.reflection");
  m.attr("SimServicer") = qvx::import_attr("quillavex_core.grpc.server.sim_servicer", "SimServicer");
  m.attr("telemetry") = qvx::import_attr("quillavex_core.singletons.telemetry", "telemetry");

  qvx::module_logger(m);
  py::object T = qvx::import_attr("typing", "TypeVar")("T");
  m.attr("T") = T;

  py::object union_type = qvx::import_attr("typing", "Union");
  py::dict init_annotations;
  init_annotations["server_impl"] = T;
  init_annotations["host"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  init_annotations["port"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  init_annotations["timeout"] =
      union_type[py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                py::none())];
  init_annotations["enable_historian"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
  init_annotations["enable_reflection"] = init_annotations["enable_historian"];
  qvx::FunctionSpec init_spec = method_spec(
      "__init__", "self, server_impl, host, port, timeout, enable_historian, enable_reflection, *args, **kwargs");
  init_spec.defaults = py::make_tuple(60, false, true);
  init_spec.annotations = init_annotations;

  qvx::FunctionSpec hook = method_spec("_init_server");
  hook.abstract = true;
  py::dict hook_annotations;
  hook_annotations["return"] = m.attr("grpc").attr("Server");
  hook.annotations = hook_annotations;

  // What both runners' `start` and `stop` do first (through super()).
  qvx::FunctionSpec start_spec = method_spec("start");
  start_spec.doc = py::str(kStartDoc);
  qvx::FunctionSpec stop_spec = method_spec("stop");
  stop_spec.doc = py::str(kStopDoc);

  // _guard_handler(handler, parse_in_call, on_stop_request, cache): the runners' call guard.
  qvx::FunctionSpec guard_spec;
  guard_spec.name = "_guard_handler";
  guard_spec.module = kModule;
  guard_spec.bind = false;
  guard_spec.params = "handler, parse_in_call, on_stop_request, cache";
  m.attr("_guard_handler") = qvx::make_function(std::move(guard_spec), [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("_guard_handler", a, k, {{"handler"}, {"parse_in_call"}, {"on_stop_request"}, {"cache"}});
    return guard_handler(v[0], py::bool_(v[1]), v[2], v[3]);
  });

  qvx::ClassBuilder(m, "ServerCommon")
      .attr("__init__", qvx::make_function(std::move(init_spec), &init))
      .attr("_init_server", qvx::make_function(std::move(hook),
                                               [](py::args a, py::kwargs k) -> py::object {
                                                 qvx::bind_arguments("_init_server", a, k, {{"self"}});
                                                 qvx::raise(PyExc_NotImplementedError,
                                                            "_init_server not implemented but is required");
                                               }))
      .attr("start", qvx::make_function(std::move(start_spec),
                                        [](py::args a, py::kwargs k) {
                                          return start(qvx::bind_arguments("start", a, k, {{"self"}})[0]);
                                        }))
      .attr("stop", qvx::make_function(std::move(stop_spec),
                                       [](py::args a, py::kwargs k) {
                                         return stop(qvx::bind_arguments("stop", a, k, {{"self"}})[0]);
                                       }))
      .finish();
}
