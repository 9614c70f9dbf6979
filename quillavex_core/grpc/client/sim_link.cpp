// SimLink: the client of one served simulator. It opens an insecure channel
// to the simulator's server, makes the environment, and offers the calls of
// the simulator service as its own operations. Every calling operation runs
// inside `handle_grpc_errors`, which turns an aborted call back into the
// simulator's QuillavexGrpcException.
#include <qvx/channel_wait.hpp>
#include <qvx/fork.hpp>
#include <qvx/step_apis.hpp>
#include <qvx/support.hpp>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModule = "quillavex_core.grpc.client.sim_link";

// This module, kept for the life of the process. Collaborators are read from
// its namespace at call time, so replacing one (a test's monkeypatch, a
// user's override) takes effect at once.
PyObject* g_self = nullptr;

// Set by the module's exit hook: from then on a Close sent while a client is
// torn down waits at most CLOSE_TIMEOUT_AT_EXIT seconds, so a simulator that
// hangs or has vanished cannot hold up the end of the process.
bool g_exiting = false;

// Interned names of the hot path.
struct Names {
  PyObject* serialize;
  PyObject* deserialize;
  PyObject* client;
  PyObject* observation;
  PyObject* info;
  PyObject* reward;
  PyObject* terminated;
  PyObject* truncated;
  PyObject* action;
  PyObject* Step;
  PyObject* StepRequest;
  PyObject* StepResponse;
  PyObject* FromString;
  PyObject* SerializeToString;
  PyObject* Serializer;
  PyObject* Deserializer;
  PyObject* api_v1;
} n;

using qvx::intern;
using qvx::steal;

// A collaborator: a global name of this module, read at call time.
py::object global(PyObject* name) { return qvx::module_global(g_self, name); }
py::object global(const char* name) { return qvx::module_global(g_self, name); }

py::object get(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// Serializer.serialize(value).
py::object encode(py::handle value) {
  py::object fn = get(global(n.Serializer), n.serialize);
  return steal(PyObject_CallOneArg(fn.ptr(), value.ptr()));
}

// Deserializer.deserialize, read once for all the fields of one answer, and
// its call on one message.
py::object decoder() { return get(global(n.Deserializer), n.deserialize); }
py::object decode(py::handle fn, py::handle message) { return steal(PyObject_CallOneArg(fn.ptr(), message.ptr())); }

// A request message of the protocol module, built by naming its fields.
py::object request(const char* cls, py::kwargs fields = py::kwargs()) {
  return global(n.api_v1).attr(cls)(**fields);
}

// The stub's method `call` given the request as its one argument.
py::object send(py::handle self, const char* call, py::handle req) {
  py::object method = get(self, n.client).attr(call);
  return steal(PyObject_CallOneArg(method.ptr(), req.ptr()));
}

// Joins the parts as an f-string would show them.
py::str line(std::initializer_list<py::handle> parts) {
  py::list items;
  for (py::handle p : parts) {
    if (PyUnicode_CheckExact(p.ptr())) {
      items.append(p);
    } else {
      items.append(steal(PyObject_Format(p.ptr(), nullptr)));
    }
  }
  return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), items.ptr())).release());
}

void debug(py::str text) { global("logger").attr("debug")(text); }

// ---------------------------------------------------------------------------
// Function-like operations
// ---------------------------------------------------------------------------

// An operation of SimLink whose parameters after the instance are `params`
// (all required, by position or by name), as a Python `def` would bind them.
template <class Body>
py::object operation(const char* name, std::initializer_list<const char*> params, Body body,
                     const char* doc = nullptr) {
  qvx::FunctionSpec spec;
  spec.name = name;
  if (doc != nullptr) spec.doc = py::str(doc);
  spec.qualname = std::string("SimLink.") + name;
  spec.module = kModule;
  std::vector<const char*> names{"self"};
  names.insert(names.end(), params.begin(), params.end());
  for (const char* p : names) spec.params += spec.params.empty() ? p : std::string(", ") + p;
  std::string fname = name;
  return qvx::make_function(spec, [names, fname, body](py::args a, py::kwargs k) -> py::object {
    std::vector<PyObject*> out(names.size());
    const int n = static_cast<int>(names.size());
    qvx::bind_call(fname.c_str(), names.data(), n, n, a, k, out.data());
    std::vector<py::object> v;
    v.reserve(out.size());
    for (PyObject* o : out) v.push_back(py::reinterpret_borrow<py::object>(o));
    return body(v);
  });
}

// ---------------------------------------------------------------------------
// Error translation
// ---------------------------------------------------------------------------

[[noreturn]] void translate(py::error_already_set& e) {
  py::object err = e.value();
  qvx::HandlingScope handling(err);
  py::object code = err.attr("code")();
  py::object status = global("grpc").attr("StatusCode");
  if (code.equal(status.attr("ABORTED"))) {
    py::object details = err.attr("details")();
    py::object exc_type = global("QuillavexGrpcException");
    py::object rebuilt;
    try {
      rebuilt = exc_type.attr("from_json")(details);
    } catch (py::error_already_set& je) {
      // The details are not an error record (not JSON, JSON that is not an
      // object, JSON nested too deep to read): report them as an unknown
      // error, with the trace of the failure being handled.
      if (!je.matches(PyExc_Exception)) throw;
      py::object decode_error = je.value();
      qvx::HandlingScope decoding(decode_error);
      py::object trace = global("traceback").attr("format_exc")();
      py::str message = line({py::str("Unknown error occured on the simulator: "), py::str(details)});
      rebuilt = exc_type(py::str("UNKNOWN"), message, trace, global("grpc_util").attr("quillavex_version"));
      qvx::raise_instance(rebuilt);
    }
    qvx::raise_instance(rebuilt);
  }
  py::str report = line({py::str("Received a non-aborted gRPC error: "), code.attr("name"),
                         py::str(" with details: "), err.attr("details")()});
  py::print(report);
  throw e;  // the same RpcError object goes on
}

py::object call_translated(PyObject* func, PyObject* args, PyObject* kwargs) {
  PyObject* result;
  {
    qvx::GrpcCall call;
    result = PyObject_Call(func, args, kwargs);
  }
  if (result != nullptr) return py::reinterpret_steal<py::object>(result);
  py::error_already_set e;
  if (!e.matches(global("grpc").attr("RpcError"))) throw e;
  translate(e);
}

// handle_grpc_errors(func): the wrapped operation passes every argument on
// and translates the errors of the RPC layer.
py::object handle_grpc_errors(py::object func) {
  qvx::FunctionSpec spec;
  spec.name = "wrapper";
  spec.qualname = "handle_grpc_errors.<locals>.wrapper";
  spec.module = kModule;
  spec.params = "*args, **kwargs";
  spec.captures = py::make_tuple(func);
  py::object wrapper = qvx::make_function(std::move(spec), [](const py::tuple& held, py::args a, py::kwargs k) {
    return call_translated(PyTuple_GET_ITEM(held.ptr(), 0), a.ptr(), k.size() ? k.ptr() : nullptr);
  });
  qvx::update_wrapper(wrapper, func);
  return wrapper;
}

py::object wrapped(const char* name, std::initializer_list<const char*> params,
                   std::function<py::object(std::vector<py::object>&)> body, const char* doc = nullptr) {
  py::object op = operation(name, params, std::move(body), doc);
  // The wrapper takes over the operation's names, documentation and signature.
  return handle_grpc_errors(op);
}

// ---------------------------------------------------------------------------
// The step path
// ---------------------------------------------------------------------------
//
// While the protocol modules and the codecs are the package's own, a step
// goes as wire bytes both ways: the action is written straight into the
// request's bytes, and the response's bytes are read in C++ as the
// simulator sent them, with no message object made on either side. The
// stub's Step stays the call of record: the wire call is made on the stub's
// channel only while `client` is the stub `init_client` made and its `Step`
// is the one it was made with. Bytes the reader leaves alone (see
// qvx::DecodeApi) are parsed as the stub parses them, with the same errors.

const qvx::EncodeApi* g_encode = nullptr;
const qvx::DecodeApi* g_decode = nullptr;
PyObject* g_api_v1 = nullptr;  // the protocol modules the calls come from
PyObject* g_api_service_v1 = nullptr;
PyObject* g_step_wire = nullptr;  // "_step_wire": the stub's (Step, wire call)
PyObject* g_open_channel = nullptr;  // "_open_channel": see open_channel_of

// Field numbers, read from the protocol's descriptors at module init.
struct StepNumbers {
  uint32_t action, observation, reward, terminated, truncated, info;
} g_numbers{};

// StepRequest(action=Serializer.serialize(action)) as wire bytes, or (when
// the action is not one the writer takes, or a codec or the protocol module
// was replaced) as a message.
struct StepRequestForm {
  py::object wire;
  py::object message;
};

StepRequestForm step_request(py::handle action, bool own_protocol) {
  if (own_protocol && get(global(n.Serializer), n.serialize).ptr() == g_encode->serialize) {
    std::string wire;
    if (qvx::put_encoded(*g_encode, wire, g_numbers.action, action.ptr())) return {py::bytes(wire), py::object()};
  }
  py::object encoded = encode(action);
  py::object kw = steal(PyDict_New());
  if (PyDict_SetItem(kw.ptr(), n.action, encoded.ptr()) < 0) throw py::error_already_set();
  py::object cls = get(global(n.api_v1), n.StepRequest);
  return {py::object(), steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()))};
}

PyObject* g_deserializer = nullptr;  // the decoder class this module was loaded with

// The five values of a StepResponse read from the bytes as the peer sent
// them; a null object when they are left to the message path (as they are
// while this module's `Deserializer` is another class: the step then decodes
// through it, as every other call does).
py::object step_values(py::handle data) {
  using namespace qvx::wire;
  if (!PyBytes_CheckExact(data.ptr()) || global(n.Deserializer).ptr() != g_deserializer) return py::object();
  const char* base = PyBytes_AS_STRING(data.ptr());
  Span observation, info;
  bool has_observation = false, has_info = false, terminated = false, truncated = false;
  double reward = 0.0;
  try {
    Cursor c(Span{base, base + PyBytes_GET_SIZE(data.ptr())});
    uint32_t field;
    int wire;
    while (c.tag(field, wire)) {
      // A message field given twice is merged by a parser: left to it.
      if (field == g_numbers.observation && wire == kLen) {
        if (std::exchange(has_observation, true)) return py::object();
        observation = c.bytes();
      } else if (field == g_numbers.info && wire == kLen) {
        if (std::exchange(has_info, true)) return py::object();
        info = c.bytes();
      } else if (field == g_numbers.reward && wire == kI64) {
        auto bits = c.fixed<uint64_t>();
        std::memcpy(&reward, &bits, sizeof reward);
      } else if (field == g_numbers.terminated && wire == kVarint) {
        terminated = c.varint() != 0;
      } else if (field == g_numbers.truncated && wire == kVarint) {
        truncated = c.varint() != 0;
      } else if (!c.skip_plain(field, wire)) {
        return py::object();
      }
    }
  } catch (py::error_already_set&) {
    PyErr_Clear();  // malformed: the parser raises its own error
    return py::object();
  }
  PyObject* first = g_decode->decode_wire(data.ptr(), observation.begin, observation.end);
  if (first == nullptr) return py::object();
  py::object decoded_observation = steal(first);
  PyObject* last = g_decode->decode_wire(data.ptr(), info.begin, info.end);
  if (last == nullptr) return py::object();
  py::object decoded_info = steal(last);
  return py::make_tuple(decoded_observation, steal(PyFloat_FromDouble(reward)), py::bool_(terminated),
                        py::bool_(truncated), decoded_info);
}

// The wire call's response deserializer: the five values, or the parsed
// StepResponse (whose parse error ends the call as it does for the stub).
py::object read_step_response(py::handle data) {
  if (py::object values = step_values(data)) return values;
  py::object cls = get(global(n.api_v1), n.StepResponse);
  return steal(PyObject_CallMethodOneArg(cls.ptr(), n.FromString, data.ptr()));
}

PyObject* g_read_step_response = nullptr;  // its function object, kept for the process

// Keeps, on a stub made from the package's own service module, its Step and a
// call of the same method on `channel` that sends bytes and reads the
// response with read_step_response.
void attach_step_wire(py::handle stub, py::handle channel) {
  py::object path = py::str("/{}/Step").format(py::handle(g_api_v1)
                                                    .attr("DESCRIPTOR")
                                                    .attr("services_by_name")["Quillavex"]
                                                    .attr("full_name"));
  py::object wire_call = channel.attr("unary_unary")(path, py::arg("request_serializer") = py::none(),
                                                     py::arg("response_deserializer") = py::handle(g_read_step_response));
  if (PyObject_SetAttr(stub.ptr(), g_step_wire, py::make_tuple(get(stub, n.Step), wire_call).ptr()) < 0)
    throw py::error_already_set();
}

// An entry of an object's own dictionary (null when it has none), read
// without running any Python code.
py::object own_entry(py::handle obj, PyObject* key) {
  if (!obj) return py::object();
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();  // an object without a dictionary of its own
    return py::object();
  }
  PyObject* entry = PyDict_GetItemWithError(dict, key);  // borrowed
  py::object kept = py::reinterpret_borrow<py::object>(entry);
  Py_DECREF(dict);
  if (entry == nullptr) PyErr_Clear();
  return kept;
}

// The wire call of `client` when its `Step` (`stub_step`) is still the one
// attach_step_wire kept; a null object otherwise.
py::object wire_step_of(py::handle client, py::handle stub_step) {
  py::object pair = own_entry(client, g_step_wire);
  if (!pair) return py::object();
  if (!PyTuple_CheckExact(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2 ||
      PyTuple_GET_ITEM(pair.ptr(), 0) != stub_step.ptr())
    return py::object();
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 1));
}

// The step path: one encoding, one call, two decodings.
py::object step(std::vector<py::object>& v) {
  const bool own_protocol = global(n.api_v1).ptr() == g_api_v1;
  StepRequestForm req = step_request(v[1], own_protocol);
  py::object client = get(v[0], n.client);
  py::object stub_step = get(client, n.Step);
  py::object wire_call = own_protocol ? wire_step_of(client, stub_step) : py::object();
  py::object resp;
  if (wire_call) {
    if (!req.wire) req.wire = steal(PyObject_CallMethodNoArgs(req.message.ptr(), n.SerializeToString));
    resp = steal(PyObject_CallOneArg(wire_call.ptr(), req.wire.ptr()));
    if (PyTuple_CheckExact(resp.ptr())) return resp;
  } else {
    if (!req.message) {
      py::object cls = get(global(n.api_v1), n.StepRequest);
      req.message = steal(PyObject_CallMethodOneArg(cls.ptr(), n.FromString, req.wire.ptr()));
    }
    resp = steal(PyObject_CallOneArg(stub_step.ptr(), req.message.ptr()));
  }
  py::object fn = decoder();
  py::object observation = decode(fn, get(resp, n.observation));
  py::object info = decode(fn, get(resp, n.info));
  py::object reward = get(resp, n.reward);
  py::object terminated = get(resp, n.terminated);
  py::object truncated = get(resp, n.truncated);
  return py::make_tuple(observation, reward, terminated, truncated, info);
}

// ---------------------------------------------------------------------------
// Frame: construction, channel, close, disconnect, pickling
// ---------------------------------------------------------------------------

const char* const kInitParams[] = {"self", "runId", "simId", "envId", "address", "env_init"};

py::object sim_link_init(py::args a, py::kwargs k) {
  // def __init__(self, runId, simId, envId, address, env_init, **kwargs)
  py::dict named;
  py::dict extra;
  for (auto item : k) {
    bool is_param = false;
    for (const char* p : kInitParams) is_param = is_param || py::str(item.first).equal(py::str(p));
    (is_param ? named : extra)[item.first] = item.second;
  }
  auto v = qvx::bind_arguments("__init__", a, py::kwargs(named),
                               {{"self"}, {"runId"}, {"simId"}, {"envId"}, {"address"}, {"env_init"}});
  py::object self = v[0];
  self.attr("client") = py::none();
  self.attr("runId") = v[1];
  self.attr("simId") = v[2];
  self.attr("envId") = v[3];
  self.attr("address") = v[4];
  self.attr("render_mode") = extra.contains("render_mode") ? py::object(extra["render_mode"]) : py::str("human");
  self.attr("stop") = py::bool_(false);
  self.attr("observation_space") = py::none();
  self.attr("action_space") = py::none();
  self.attr("env_init") = v[5];
  // Only the true value itself opens the channel; 1 or "yes" do not.
  if (!extra.contains("init_client") || extra["init_client"].ptr() == Py_True) self.attr("init_client")();
  return py::none();
}

// Said once by the first client a process makes when it was forked while
// another thread of its parent was inside a gRPC call.
constexpr const char* kForkedAmidCall =
    "This process was forked while another thread of its parent was inside a gRPC call: gRPC cannot "
    "be used safely here, and this client's channel may never get ready. Start processes that drive "
    "simulators with multiprocessing's 'spawn' or 'forkserver' start method instead of 'fork' "
    "(Gymnasium: AsyncVectorEnv(..., context=\"spawn\")).";

// Whether gRPC's own fork handlers are on (GRPC_ENABLE_FORK_SUPPORT).
bool grpc_fork_support_on() {
  PyObject* cygrpc = PyImport_GetModule(py::str("grpc._cython.cygrpc").ptr());
  if (cygrpc == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object module = steal(cygrpc);
  return qvx::catch_exception(
      [&] { return py::bool_(module.attr("is_fork_support_enabled")()).cast<bool>(); },
      [](py::object) { return false; });
}

// In a child forked amid a gRPC call, gRPC's own handler for the child (run
// after this one, when its fork support is on) can wait for good: the
// warning is said before it, not left to the first client.
void warn_after_fork_amid_call() {
  if (grpc_fork_support_on() && qvx::take_fork_warning()) global("logger").attr("warning")(kForkedAmidCall);
}

// The stub that init_client made keeps the channel it was made on while
// the client has not closed it ("_open_channel"): what the finalizer closes.
// A stub put in its place by a user or a test carries none.
py::object open_channel_of(py::handle stub) {
  py::object channel = own_entry(stub, g_open_channel);
  return channel && !channel.is_none() ? channel : py::object();
}

// Records `channel` (or, when null, that it was closed) on the stub.
void set_open_channel(py::handle stub, py::handle channel) {
  if (!stub || stub.is_none()) return;
  if (!channel && !open_channel_of(stub)) return;
  if (PyObject_SetAttr(stub.ptr(), g_open_channel, channel ? channel.ptr() : Py_None) < 0)
    throw py::error_already_set();
}

py::object init_client(std::vector<py::object>& v) {
  py::object self = v[0];
  py::object sim_id = self.attr("simId");
  py::object address = self.attr("address");
  if (qvx::take_fork_warning()) global("logger").attr("warning")(kForkedAmidCall);
  debug(line({py::str("["), sim_id, py::str("] Opening gRPC channel on "), address}));
  // A channel that does not get ready in time says what it waited for.
  py::object bound = global("CHANNEL_READY_TIMEOUT");
  self.attr("channel") = qvx::catch_exception(
      [&] { return global("grpc_util").attr("open_channel")(address, bound); },
      [&](py::object err) -> py::object {
        if (!qvx::is_instance(err, global("grpc").attr("FutureTimeoutError").ptr())) qvx::raise_instance(err);
        // One that says already what it waited for (the thread making the
        // channel had not returned, say) goes on as it is.
        if (py::len(err.attr("args")) > 0) qvx::raise_instance(err);
        qvx::raise_instance(py::type::of(err)(qvx::channel_wait_timed_out(bound, address)));
      });
  py::object service = global("api_service_v1");
  py::object stub = service.attr("QuillavexStub")(self.attr("channel"));
  if (service.ptr() == g_api_service_v1) attach_step_wire(stub, self.attr("channel"));
  set_open_channel(stub, self.attr("channel"));
  self.attr("client") = stub;
  debug(line({py::str("["), sim_id, py::str("] gRPC channel opened on "), address}));
  return py::none();
}

py::object close_env(std::vector<py::object>& v) {
  py::object req = request("CloseRequest");
  if (!g_exiting) {
    send(v[0], "Close", req);
  } else {
    get(v[0], n.client).attr("Close")(req, py::arg("timeout") = global("CLOSE_TIMEOUT_AT_EXIT"));
  }
  return py::none();
}

// The module's logger, or nothing once the module's namespace has been torn
// down at the end of the process.
py::object logger_if_alive() {
  PyObject* dict = PyModule_GetDict(g_self);
  PyObject* logger = dict ? PyDict_GetItemString(dict, "logger") : nullptr;  // borrowed
  if (logger == nullptr || logger == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(logger);
}

py::object disconnect(std::vector<py::object>& v) {
  py::object self = v[0];
  qvx::catch_exception(
      [&] {
        self.attr("close")();
        // At the end of the process the channel is left to the process: its
        // close waits for gRPC's connectivity thread, which can no longer run.
        if (!g_exiting) qvx::close_channel(self.attr("channel"));
        set_open_channel(self.attr("client"), py::handle());
        debug(line({py::str("["), self.attr("simId"), py::str("] Client closed gRPC Channel")}));
      },
      [&](py::object) {
        // The channel is closed all the same: an open one would go on trying
        // to reach a simulator that is gone.
        qvx::catch_exception(
            [&] {
              py::object channel = py::getattr(self, "channel", py::none());
              if (!channel.is_none() && !g_exiting) qvx::close_channel(channel);
              set_open_channel(py::getattr(self, "client", py::none()), py::handle());
            },
            [](py::object) {});
        py::object logger = logger_if_alive();
        if (logger) {
          logger.attr("debug")(line({py::str("["), self.attr("simId"),
                                     py::str("] Could not disconnect the client as the sim closed the channel "
                                             "already (due to the sim stopping)")}));
        }
      });
  return py::none();
}

// Closes the channel of a client that was dropped; an error of the close is
// let go of (the client is gone).
void close_dropped_channel(py::handle channel) {
  qvx::catch_exception([&] { qvx::close_channel(channel); }, [](py::object) {});
}

// The finalizer. It runs wherever the client's last reference goes, the
// thread that takes signals included, between any two lines of the program:
// a signal handler's error raised in it would be reported and dropped, and a
// wait in it would hold up the program and its Ctrl-C. So a client that is
// not connected (never was, or was disconnected) is left alone, and a
// connected one only closes its channel, on this thread (a call of the
// channel interrupted on this thread may have left gRPC's channel lock held
// by it, which no other thread could take), without sending Close: closing
// a channel waits for no answer. An error of a handler that lands in it is
// raised to the program after the finalizer. On any other thread the close
// is handed to the thread that takes signals, which can always take the
// channel's lock: this thread might wait for good for a lock an interrupted
// call left held there. At the end of the process the client still sends
// Close, bounded by CLOSE_TIMEOUT_AT_EXIT, as disconnect does then.
py::object del(std::vector<py::object>& v) {
  py::handle self = v[0];
  py::object channel = open_channel_of(own_entry(self, n.client));
  if (!channel) return py::none();
  qvx::run_finalizer([&] {
    if (g_exiting) {
      self.attr("disconnect")();
      return;
    }
    if (!qvx::on_signal_thread()) {
      qvx::call_on_signal_thread([channel] { close_dropped_channel(channel); });
      return;
    }
    close_dropped_channel(channel);
  });
  return py::none();
}

const char* const kStateKeys[] = {"runId", "simId", "envId", "address", "env_init",
                                  "render_mode", "stop", "observation_space", "action_space"};

py::object get_state(std::vector<py::object>& v) {
  py::object self = v[0];
  debug(line({py::str("["), self.attr("simId"), py::str("] Closing gRPC channel (pickling)")}));
  self.attr("disconnect")();
  py::dict state;
  for (const char* key : kStateKeys) state[key] = self.attr(key);
  return std::move(state);
}

py::object set_state(std::vector<py::object>& v) {
  py::object self = v[0];
  py::object state = v[1];
  self.attr("simId") = state["simId"];
  debug(line({py::str("["), self.attr("simId"), py::str("] Restoring the gRPC Channel (depickling)")}));
  for (const char* key : {"envId", "runId", "address", "env_init", "render_mode", "stop", "observation_space",
                          "action_space"})
    self.attr(key) = state[key];
  self.attr("init_client")();
  return py::none();
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

py::object init(std::vector<py::object>& v) {
  py::object self = v[0];
  debug(line({py::str("["), self.attr("simId"), py::str("] Initializing the gRPC client")}));
  py::object env_init = encode(self.attr("env_init"));
  py::kwargs fields;
  fields["runId"] = self.attr("runId");
  fields["envId"] = self.attr("envId");
  fields["envInit"] = env_init;
  send(self, "Make", request("MakeRequest", fields));
  py::dict spec;
  spec["id"] = self.attr("envId");
  spec["max_episode_steps"] = py::int_(1000);
  self.attr("spec") = global("AttributeMap")(spec);
  self.attr("action_space") = self.attr("_action_space_info")();
  self.attr("observation_space") = self.attr("_observation_space_info")();
  debug(line({py::str("["), self.attr("envId"), py::str("] Initialization Done (obs space: "),
              py::str(self.attr("observation_space")), py::str(", action space: "), py::str(self.attr("action_space")),
              py::str(")")}));
  return py::none();
}

// A call without request fields whose answer is one decoded field.
std::function<py::object(std::vector<py::object>&)> query(const char* call, const char* req, const char* field) {
  return [call, req, field](std::vector<py::object>& v) {
    return decode(decoder(), send(v[0], call, request(req)).attr(field));
  };
}

py::object observation_space_info(std::vector<py::object>& v) { return v[0].attr("observation_space"); }
py::object action_space_info(std::vector<py::object>& v) { return v[0].attr("action_space"); }

py::object reset(std::vector<py::object>& v) {
  py::object resp = send(v[0], "Reset", request("ResetRequest"));
  py::object fn = decoder();
  py::object observation = decode(fn, get(resp, n.observation));
  py::object info = decode(fn, get(resp, n.info));
  return py::make_tuple(observation, info);
}

py::object state(std::vector<py::object>& v) {
  py::object resp = send(v[0], "State", request("StateRequest"));
  py::object fn = decoder();
  py::object s = decode(fn, resp.attr("s"));
  py::object a = decode(fn, resp.attr("a"));
  py::object r = decode(fn, resp.attr("r"));
  py::object s_next = decode(fn, resp.attr("s_next"));
  py::object a_next = decode(fn, resp.attr("a_next"));
  return global("Transition")(s, a, r, s_next, a_next);
}

py::object action_space_sample(std::vector<py::object>& v) {
  py::object resp = send(v[0], "ActionSpaceSample", request("ActionSpaceSampleRequest"));
  py::object fn = decoder();
  py::list sample;
  for (py::handle entry : get(resp, n.action)) sample.append(decode(fn, entry));
  return std::move(sample);
}

py::object set_scenario(std::vector<py::object>& v) {
  py::object encoded = encode(v[1]);
  py::object data_type = global(n.api_v1).attr("DataType");
  py::object value = qvx::catch_exception(
      [&] { return data_type(py::arg("map") = encoded.attr("map")); },
      // Not a value message: the encoded form itself goes where the map goes.
      [&](py::object) { return data_type(py::arg("map") = encoded); });
  py::kwargs fields;
  fields["scenario"] = value;
  send(v[0], "SetScenario", request("SetScenarioRequest", fields));
  return py::none();
}

py::object set_render_mode(std::vector<py::object>& v) {
  v[0].attr("render_mode") = v[1];
  py::kwargs fields;
  fields["mode"] = v[1];
  return send(v[0], "SetRenderMode", request("SetRenderModeRequest", fields));
}

// The documentation of the public operations, in the words of the README.
constexpr const char* kSimLinkDoc =
    R"(The synchronous client of one remote simulator.

SimLink(runId, simId, envId, address, env_init, **kwargs): the client of the
simulator served at `address` (host:port) for the run `runId`; `envId` names
the environment and `env_init` is sent with Make by `init`. It opens its
channel at once (`init_client=False` leaves it closed) and waits for it to
get ready at most CHANNEL_READY_TIMEOUT seconds (10), or raises
grpc.FutureTimeoutError "timed out after 10 s waiting for ADDRESS". Its
channels never inflate a compressed response.

A call that the simulator failed (status ABORTED) raises the simulator's
QuillavexGrpcException, rebuilt from the call's error record (`error_type`,
`error_message`, `stack_trace`); any other status is printed and its
grpc.RpcError raised again. Simulator calls carry no deadline: a simulator
that never answers holds the caller. A client dropped while connected only
closes its channel (it sends no Close and waits for nothing); call
`disconnect()` to have the simulator close its environment.)";

constexpr const char* kInitDoc =
    R"(Makes the environment on the simulator: sends Make with the run id, `envId`
and `env_init`, then asks for the action and observation spaces and keeps
them (`action_space`, `observation_space`). `spec` says max_episode_steps
1000 whatever limit the simulator's Make gave. An answer larger than gRPC's
4 MiB message limit (a large image space) fails with status
RESOURCE_EXHAUSTED.)";

constexpr const char* kDisconnectDoc =
    R"(Sends Close, so that the simulator closes its environment, and closes the
client's channel. The channel is closed even when Close fails (the simulator
has gone): that failure is logged at debug level, not raised. At the end of
the process Close is awaited at most CLOSE_TIMEOUT_AT_EXIT seconds (2).)";

constexpr const char* kCloseDoc =
    R"(Sends Close: the simulator closes its environment. The channel stays open
(`disconnect` closes both). At the end of the process the call waits at most
CLOSE_TIMEOUT_AT_EXIT seconds (2).)";

constexpr const char* kResetDoc =
    R"(Resets the simulator's episode; returns (observation, info). It takes no
arguments (a seed goes to the simulator in `env_init` or in a scenario). A
list comes back as a NumPy array, and a dict in no fixed order.)";

constexpr const char* kStepDoc =
    R"(Sends `action` to the simulator and returns (observation, reward,
terminated, truncated, info). The action is written as wire bytes and the
response's values read straight from the bytes received; a response the
protocol parser would refuse fails with the parser's error. A value the
client cannot read raises the decoder's error, which says why after its
fixed text; one the simulator cannot read raises QuillavexGrpcException
(status ABORTED) saying the same.)";

constexpr const char* kActionSpaceSampleDoc =
    R"(Asks the simulator for a sample of its action space; returns a list that
holds one sample ([3], not 3): take its first element, or sample on the
client with `action_space_info().sample()`.)";

constexpr const char* kSetScenarioDoc =
    R"(Sends `scenario` (a mapping of names to values) to the simulator's
SetScenario. A value the simulator refuses (a scenario parameter whose
elements are arrays of different shapes, say) raises QuillavexGrpcException
with its error.)";

constexpr const char* kActionSpaceInfoDoc =
    R"(The simulator's action space as `init` received it (a Box arrives as a
float32 Box with the same bounds and shape, a MultiDiscrete with dtype
int64); None before `init`. Sends no call.)";

constexpr const char* kObservationSpaceInfoDoc =
    R"(The simulator's observation space as `init` received it (a Box arrives as a
float32 Box with the same bounds and shape); None before `init`, or when
`init` failed (an answer beyond gRPC's 4 MiB, say): check it. Sends no call.)";

constexpr const char* kInitClientDoc =
    R"(Opens the client's gRPC channel to `address` and makes the stub the calls
go through (`client`). The constructor runs it (unless given
`init_client=False`), and so does unpickling a client. Waits for the channel
to get ready at most CHANNEL_READY_TIMEOUT seconds (10), or raises
grpc.FutureTimeoutError "timed out after 10 s waiting for ADDRESS". Sends no
call.)";

constexpr const char* kStateDoc =
    R"(Asks the simulator for its record of the last transition (State, which
reaches no simulator operation); returns a Transition, a named tuple
(s, a, r, s_next, a_next) that unpacks as a plain 5-tuple:

  s_next: the observation of the last Step (after a Reset, None);
  a_next: the action of the last Step, as the simulator received it;
  r: the reward of the last Step, as the simulator returned it;
  s, a: the s_next and a_next of the Step before (None after the first
    Step of an episode); right after a Reset, s is its observation and
    the others are None.

All five are None before the simulator's first Reset. Each is decoded as
the other answers are (a list comes back as a NumPy array).)";

constexpr const char* kGetScenarioDoc =
    R"(Asks the simulator for the scenario in use (GetScenario); returns what the
simulator's GetScenario returned, decoded (a dict for a Scenario or a
mapping, its entries in no fixed order).)";

constexpr const char* kSetRenderModeDoc =
    R"(Keeps `render_mode` (a str) as the client's `render_mode`, then sends it
to the simulator's SetRenderMode; returns the call's answer, an empty
SetRenderModeResponse message. The kept mode stays when the call fails.)";

constexpr const char* kGetRenderModeDoc =
    R"(Asks the simulator for its render mode (GetRenderMode); returns what the
simulator's GetRenderMode returned, decoded.)";

constexpr const char* kGetRenderDoc =
    R"(Asks the simulator for a rendered frame (GetRender); returns what the
simulator's GetRender returned, decoded (an RGB frame as a NumPy array). A
frame larger than gRPC's 4 MiB message limit fails with status
RESOURCE_EXHAUSTED (grpc.RpcError).)";

// What `state` returns.
constexpr const char* kTransitionDoc =
    R"(The simulator's record of its last transition, as SimLink.state returns
it: Transition(s, a, r, s_next, a_next), a tuple whose fields also have
names. s_next, a_next and r are the observation, the action and the reward
of the last Step; s and a are those of the Step before (after a Reset, s is
its observation).)";

}  // namespace

PYBIND11_MODULE(sim_link, m) {
  m.doc() =
      "The client of one served simulator.\n"
      "\n"
      "A client that is torn down at the end of the process still sends Close, but\n"
      "waits for it at most CLOSE_TIMEOUT_AT_EXIT seconds (a module value) and\n"
      "leaves its channel to the end of the process, so that a simulator that\n"
      "hangs or has gone cannot hold the process up.\n"
      "\n"
      "A connected client that is dropped before then closes its channel without\n"
      "sending Close (a finalizer waits for nothing); call disconnect() to have the\n"
      "simulator close its environment. A dropped client that is not connected\n"
      "does nothing.";
  g_self = m.ptr();
  Py_INCREF(g_self);  // the module lives as long as the process

  n.serialize = intern("serialize");
  n.deserialize = intern("deserialize");
  n.client = intern("client");
  n.observation = intern("observation");
  n.info = intern("info");
  n.reward = intern("reward");
  n.terminated = intern("terminated");
  n.truncated = intern("truncated");
  n.action = intern("action");
  n.Step = intern("Step");
  n.StepRequest = intern("StepRequest");
  n.StepResponse = intern("StepResponse");
  n.FromString = intern("FromString");
  n.SerializeToString = intern("SerializeToString");
  n.Serializer = intern("Serializer");
  n.Deserializer = intern("Deserializer");
  n.api_v1 = intern("api_v1");

  m.attr("json") = py::module_::import("json");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("grpc") = py::module_::import("grpc");
  // The error record's module loads the channel utilities itself.
  m.attr("QuillavexGrpcException") =
      py::module_::import("quillavex_core.exceptions.quillavex_grpc_exception").attr("QuillavexGrpcException");
  m.attr("grpc_util") = py::module_::import("quillavex_core.utils.grpc");
  m.attr("api_v1") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  g_api_v1 = py::object(m.attr("api_v1")).release().ptr();  // kept for the process
  g_encode = qvx::import_api<qvx::EncodeApi>("quillavex_core.utils.serializer", "_encode_api");
  g_decode = qvx::import_api<qvx::DecodeApi>("quillavex_core.utils.deserializer", "_decode_api");
  auto number = [](const char* message, const char* field) {
    return py::handle(g_api_v1).attr(message).attr("DESCRIPTOR").attr("fields_by_name")[field].attr("number").cast<uint32_t>();
  };
  g_numbers = {number("StepRequest", "action"),     number("StepResponse", "observation"),
               number("StepResponse", "reward"),    number("StepResponse", "terminated"),
               number("StepResponse", "truncated"), number("StepResponse", "info")};
  m.attr("api_service_v1") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2_grpc");
  g_api_service_v1 = py::object(m.attr("api_service_v1")).release().ptr();  // kept for the process
  g_step_wire = intern("_step_wire");
  g_open_channel = intern("_open_channel");
  g_read_step_response = qvx::make_function(
      [] {
        qvx::FunctionSpec spec;
        spec.name = "read_step_response";
        spec.module = kModule;
        spec.params = "data";
        spec.bind = false;
        return spec;
      }(),
      [](py::args a, py::kwargs k) {
        auto v = qvx::bind_arguments("read_step_response", a, k, {{"data"}});
        return read_step_response(v[0]);
      }).release().ptr();
  m.attr("Serializer") = py::module_::import("quillavex_core.utils.serializer").attr("Serializer");
  m.attr("Deserializer") = py::module_::import("quillavex_core.utils.deserializer").attr("Deserializer");
  g_deserializer = py::object(m.attr("Deserializer")).release().ptr();  // kept for the process
  m.attr("AttributeMap") = py::module_::import("quillavex_core.utils.attribute_map").attr("AttributeMap");
  m.attr("timer") = py::module_::import("quillavex_core.utils.timer").attr("timer");
  {
    py::object transition = py::module_::import("collections")
                                .attr("namedtuple")("Transition", py::make_tuple("s", "a", "r", "s_next", "a_next"),
                                                    py::arg("module") = kModule);
    transition.attr("__qualname__") = "Transition";
    transition.attr("__doc__") = kTransitionDoc;
    const char* const fields[][2] = {
        {"s", "The observation of the Step before the last one (after a Reset: its observation)."},
        {"a", "The action of the Step before the last one."},
        {"r", "The reward of the last Step, as the simulator returned it."},
        {"s_next", "The observation of the last Step."},
        {"a_next", "The action of the last Step, as the simulator received it."}};
    for (const auto& field : fields) transition.attr(field[0]).attr("__doc__") = field[1];
    m.attr("Transition") = transition;
  }
  qvx::module_logger(m);
  // Seconds that a client torn down at the end of the process waits for its
  // Close call.
  m.attr("CLOSE_TIMEOUT_AT_EXIT") = py::float_(2.0);
  // Seconds that a new client waits for its channel to get ready (the
  // channel utilities' own default).
  m.attr("CHANNEL_READY_TIMEOUT") = py::int_(10);

  qvx::FunctionSpec hspec;
  hspec.name = "handle_grpc_errors";
  hspec.module = kModule;
  hspec.doc = py::str(
      "Wraps a client operation: a call that ends with status ABORTED raises the\n"
      "simulator's QuillavexGrpcException rebuilt from the status details; any\n"
      "other status is printed and raised again.");
  hspec.bind = false;
  hspec.params = "func";
  m.attr("handle_grpc_errors") = qvx::make_function(hspec, [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("handle_grpc_errors", a, k, {{"func"}});
    return handle_grpc_errors(v[0]);
  });

  qvx::FunctionSpec ispec;
  ispec.name = "__init__";
  ispec.module = kModule;
  ispec.params = "self, runId, simId, envId, address, env_init, **kwargs";
  py::object init_fn = qvx::make_function(ispec, &sim_link_init);

  py::dict metadata;
  py::list modes;
  modes.append("human");
  metadata["render.modes"] = modes;

  qvx::ClassBuilder(m, "SimLink")
      .doc(kSimLinkDoc)
      .attr("metadata", metadata)
      .attr("__init__", init_fn)
      .attr("init_client", wrapped("init_client", {}, &init_client, kInitClientDoc))
      .attr("init", wrapped("init", {}, &init, kInitDoc))
      .attr("disconnect", operation("disconnect", {}, &disconnect, kDisconnectDoc))
      .attr("__del__", operation("__del__", {}, &del))
      .attr("_observation_space_info",
            wrapped("_observation_space_info", {}, query("ObservationSpaceInfo", "ObservationSpaceInfoRequest", "result")))
      .attr("observation_space_info",
            wrapped("observation_space_info", {}, &observation_space_info, kObservationSpaceInfoDoc))
      .attr("_action_space_info",
            wrapped("_action_space_info", {}, query("ActionSpaceInfo", "ActionSpaceInfoRequest", "result")))
      .attr("action_space_info", wrapped("action_space_info", {}, &action_space_info, kActionSpaceInfoDoc))
      .attr("reset", wrapped("reset", {}, &reset, kResetDoc))
      .attr("state", wrapped("state", {}, &state, kStateDoc))
      .attr("action_space_sample",
            wrapped("action_space_sample", {}, &action_space_sample, kActionSpaceSampleDoc))
      .attr("step", wrapped("step", {"action"}, &step, kStepDoc))
      .attr("close", wrapped("close", {}, &close_env, kCloseDoc))
      .attr("set_scenario", wrapped("set_scenario", {"scenario"}, &set_scenario, kSetScenarioDoc))
      .attr("get_scenario",
            wrapped("get_scenario", {}, query("GetScenario", "GetScenarioRequest", "scenario"), kGetScenarioDoc))
      .attr("set_render_mode", wrapped("set_render_mode", {"render_mode"}, &set_render_mode, kSetRenderModeDoc))
      .attr("get_render_mode",
            wrapped("get_render_mode", {}, query("GetRenderMode", "GetRenderModeRequest", "render_mode"),
                    kGetRenderModeDoc))
      .attr("get_render", wrapped("get_render", {}, query("GetRender", "GetRenderRequest", "image"), kGetRenderDoc))
      .attr("__getstate__", operation("__getstate__", {}, &get_state))
      .attr("__setstate__", operation("__setstate__", {"state"}, &set_state))
      .finish();

  qvx::track_grpc_forks();
  qvx::at_fork_in_child(kModule, "_warn_after_fork_amid_call", [] { warn_after_fork_amid_call(); });

  // From the end of the process on, a client's Close waits only a bounded time.
  py::module_::import("atexit").attr("register")(qvx::function("_mark_exiting", [] { g_exiting = true; }));
}
