// SimServicer: serves one user simulator behind the thirteen calls of the
// simulator service. Every request and every response is recorded as a run
// event; a failing call ends with status ABORTED and the error record.
#include <qvx/arguments.hpp>
#include <qvx/step_apis.hpp>
#include <qvx/support.hpp>
#include <qvx/unpack.hpp>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModule = "quillavex_core.grpc.server.sim_servicer";
constexpr const char* kFailure = "An error occured on the simulator";

// The module: its collaborators (`proto`, `Serializer`, `Deserializer`,
// `Scenario`, `State`, `telemetry_sink`, `grpc_util`, `grpc`, `logger`, `os`,
// `traceback`) are read from it at every call, so users and tests can
// replace them.
qvx::LazyModule g_self(kModule);

py::object collaborator(const char* name) { return g_self.attr(name); }

// Texts used on every call, interned once and kept for the process.
struct Texts {
  PyObject* req;
  PyObject* res;
  PyObject* handle_log;
  PyObject* serialize;
  PyObject* deserialize;
  PyObject* sink_kwnames;  // ("category", "category_sub", "data")
  // The keyword names of the responses and of State (made here, when the
  // module is initialized: made on first use, under a static's guard, they
  // could leave two of the server's threads waiting for each other for good).
  PyObject* make_names;            // ("spec",)
  PyObject* state_response_names;  // ("s", "a", "r", "s_next", "a_next")
  PyObject* result_names;          // ("result",)
  PyObject* sample_names;          // ("action",)
  PyObject* state_names;           // ("state", "action", "reward")
  PyObject* reset_names;           // ("observation", "info")
  PyObject* step_names;            // ("observation", "reward", "terminated", "truncated", "info")
  PyObject* scenario_names;        // ("scenario",)
  PyObject* render_mode_names;     // ("render_mode",)
  PyObject* image_names;           // ("image",)
  // Names read on the step path.
  PyObject* Serializer;
  PyObject* Deserializer;
  PyObject* proto;
  PyObject* telemetry_sink;
  PyObject* sink;
  PyObject* server_impl;  // "_server_impl"
  PyObject* state;        // "_state"
  PyObject* update;
  PyObject* action;
  PyObject* Step;
  PyObject* Reset;
  PyObject* StepResponse;
  PyObject* ResetResponse;
};
Texts* g_texts = nullptr;

py::object get(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object collaborator(PyObject* name) { return get(g_self.get(), name); }

using qvx::intern;

PyObject* kwnames(std::initializer_list<const char*> names) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (t == nullptr) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t, i++, intern(n));
  return t;
}

// fn(*args, **dict(zip(names, kwvalues))) through vectorcall.
py::object vcall(py::handle fn, std::initializer_list<py::handle> args, PyObject* names = nullptr) {
  std::vector<PyObject*> flat;
  flat.reserve(args.size());
  for (py::handle a : args) flat.push_back(a.ptr());
  Py_ssize_t nkw = names ? PyTuple_GET_SIZE(names) : 0;
  PyObject* r = PyObject_Vectorcall(fn.ptr(), flat.data(), static_cast<size_t>(flat.size()) - nkw, names);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Serializer.serialize / Deserializer.deserialize, read at call time.
py::object codec(PyObject* cls, PyObject* operation) { return get(collaborator(cls), operation); }

py::object serialize(py::handle value) { return vcall(codec(g_texts->Serializer, g_texts->serialize), {value}); }

// The encoder's writer of wire bytes (set at module init).
const qvx::EncodeApi* g_encode = nullptr;
PyObject* g_proto = nullptr;  // the protocol module the responses come from

// One field of a response: a value to encode into the DataType field
// `number`, or (number 0) one given as it is.
struct Field {
  PyObject* name;
  py::handle value;
  uint32_t number;
};

// The response parsed from the wire bytes of its encoded values, the other
// fields then set as the keyword construction sets them (in order, a None
// left unset); a null object when a value is not one the writer takes.
py::object from_wire(PyObject* name, std::initializer_list<Field> fields) {
  std::string wire;
  wire.reserve(512);
  for (const Field& f : fields) {
    if (f.number != 0 && !qvx::put_encoded(*g_encode, wire, f.number, f.value.ptr())) return py::object();
  }
  py::object cls = py::reinterpret_steal<py::object>(PyObject_GetAttr(g_proto, name));
  if (!cls) {
    PyErr_Clear();  // the keyword construction raises it where it always did
    return py::object();
  }
  py::object res = qvx::parse_message(cls, wire);
  for (const Field& f : fields) {
    if (f.number != 0 || f.value.is_none()) continue;
    if (PyObject_SetAttr(res.ptr(), f.name, f.value.ptr()) < 0) throw py::error_already_set();
  }
  return res;
}

// The response class `name` with `fields` (in the order given; `names` are
// their keyword names): response(name, {serialize(v) or v, ...}, names).
// While the encoder and the protocol module are the package's own, the
// encoded values are written as wire bytes and the response is parsed from
// them, with no message made per value.
py::object encoded_response(PyObject* name, std::initializer_list<Field> fields, PyObject* names) {
  // Serializer.serialize, read once for every field of the response.
  py::object encode = codec(g_texts->Serializer, g_texts->serialize);
  if (collaborator(g_texts->proto).ptr() == g_proto && encode.ptr() == g_encode->serialize) {
    if (py::object res = from_wire(name, fields)) return res;
  }
  std::vector<PyObject*> args;
  std::vector<py::object> held;
  for (const Field& f : fields) {
    held.push_back(f.number != 0 ? vcall(encode, {f.value}) : py::reinterpret_borrow<py::object>(f.value));
    args.push_back(held.back().ptr());
  }
  py::object cls = get(collaborator(g_texts->proto), name);
  PyObject* r = PyObject_Vectorcall(cls.ptr(), args.data(), 0, names);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object deserialize(py::handle message) {
  return vcall(codec(g_texts->Deserializer, g_texts->deserialize), {message});
}

// ---------------------------------------------------------------------------
// The error decorator
// ---------------------------------------------------------------------------

// The call context of a served call. The worker-pool server hands handlers a
// grpc.RpcContext; the asynchronous server hands its ordinary (not coroutine)
// handlers a context of its own that is not one, and ends the call from its
// `abort` as well.
bool is_call_context(py::handle obj) {
  py::object grpc = collaborator("grpc");
  if (qvx::is_instance(obj, grpc.attr("RpcContext").ptr())) return true;
  py::object aio = py::getattr(grpc, "aio", py::none());
  if (!aio.is_none() && qvx::is_instance(obj, aio.attr("ServicerContext").ptr())) return true;
  py::object cygrpc = py::getattr(py::getattr(grpc, "_cython", py::none()), "cygrpc", py::none());
  py::object sync_context = py::getattr(cygrpc, "_SyncServicerContext", py::none());
  return !sync_context.is_none() && PyType_Check(sync_context.ptr()) && qvx::is_instance(obj, sync_context.ptr());
}

// What the decorator does when the wrapped call failed with `err` (being
// handled): end the call (and return None) or log it (and have it raised
// again). `a` is the call's positional arguments; null for a call whose third
// positional argument is known not to be a call context.
bool on_failure(const py::args* a, py::handle err) {
  if (a != nullptr && a->size() >= 3 && is_call_context((*a)[2])) {
    collaborator("grpc_util").attr("abort_with_exception")((*a)[2], kFailure, err);
    return true;
  }
  py::object logger = collaborator("logger");
  logger.attr("error")(kFailure);
  logger.attr("error")(collaborator("traceback").attr("format_exc")());
  return false;
}

// Runs `body`; an Exception it raises ends the call or is logged and raised
// again (the same error object, with its traceback).
template <class Body>
py::object guarded(const py::args* a, Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = e.value();
    if (e.trace()) PyException_SetTraceback(err.ptr(), e.trace().ptr());
    bool ended;
    {
      qvx::HandlingScope scope(err);
      ended = on_failure(a, err);
    }
    if (ended) return py::none();
    throw;
  }
}

// functools.wraps: the wrapper takes the wrapped function's names,
// documentation, annotations, module and attributes, and refers back to it.
void take_identity(py::handle wrapper, py::handle func) {
  qvx::update_wrapper(wrapper, func);
  if (py::hasattr(func, "__annotations__")) wrapper.attr("__annotations__") = func.attr("__annotations__");
}

py::object make_wrapper(py::object func) {
  qvx::FunctionSpec spec;
  spec.name = "wrapper";
  spec.qualname = "grpc_exception_handler.<locals>.wrapper";
  spec.module = kModule;
  spec.params = "*args, **kwargs";
  spec.captures = py::make_tuple(func);
  py::object wrapper = qvx::make_function(std::move(spec), [](const py::tuple& held, py::args a, py::kwargs k) {
    return guarded(&a, [&] {
      PyObject* r = PyObject_Call(PyTuple_GET_ITEM(held.ptr(), 0), a.ptr(), k.size() ? k.ptr() : nullptr);
      if (r == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    });
  });
  take_identity(wrapper, func);
  return wrapper;
}

// ---------------------------------------------------------------------------
// Run events
// ---------------------------------------------------------------------------

// The run-event sink's own test of whether sinking would do nothing (set at
// module init).
const qvx::SinkApi* g_sink_api = nullptr;

void handle_log(py::handle category, py::handle category_sub, py::handle obj) {
  qvx::require_exact(category, &PyUnicode_Type, "category", "str");
  qvx::require_exact(category_sub, &PyUnicode_Type, "category_sub", "str");
  py::object sink_obj = collaborator(g_texts->telemetry_sink);
  if (g_sink_api->idle(sink_obj.ptr())) return;  // the call would only return
  py::object sink = get(sink_obj, g_texts->sink);
  vcall(sink, {category, category_sub, obj}, g_texts->sink_kwnames);
}

// The class's own `_handle_log` (the decorated one), set at module init.
PyObject* g_handle_log = nullptr;

// Whether `self._handle_log` is the class's own, read without binding it:
// found on the class, not set on the instance.
bool own_recorder(py::handle self) {
  if (_PyType_Lookup(Py_TYPE(self.ptr()), g_texts->handle_log) != g_handle_log) return false;
  PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
  if (dict == nullptr) throw py::error_already_set();
  PyObject* set = PyDict_GetItemWithError(dict, g_texts->handle_log);  // borrowed
  Py_DECREF(dict);
  if (set == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return set == nullptr;
}

// self._handle_log(category, category_sub, obj). When the instance's
// recorder is the class's own, it runs here directly, with the decorator's
// handling (its third argument is never a call context): the same steps
// without the detour through the two function objects.
void record(py::handle self, PyObject* category, py::handle category_sub, py::handle obj) {
  if (own_recorder(self)) {
    // Its arguments are (self, category, category_sub, obj): the third is text.
    guarded(nullptr, [&] {
      handle_log(category, category_sub, obj);
      return py::object(py::none());
    });
    return;
  }
  py::object bound = py::reinterpret_steal<py::object>(PyObject_GetAttr(self.ptr(), g_texts->handle_log));
  if (!bound) throw py::error_already_set();
  vcall(bound, {category, category_sub, obj});
}

// ---------------------------------------------------------------------------
// The call handlers
// ---------------------------------------------------------------------------

// The response class `name` of the protocol module, built with keywords.
py::object response(const char* name, std::initializer_list<py::handle> values = {}, PyObject* names = nullptr) {
  py::object cls = collaborator("proto").attr(name);
  return vcall(cls, values, names);
}

py::object simulator(py::handle self) { return get(self, g_texts->server_impl); }

struct Call {
  const char* name;
  const char* sub;  // the run events' sub-category
  py::object (*body)(py::handle self, py::handle req);
  PyObject* sub_text = nullptr;
  PyObject* names = nullptr;  // keyword names of the response's fields
};

py::object on_make(py::handle self, py::handle req) {
  collaborator("logger").attr("debug")(py::reinterpret_steal<py::object>(
      PyUnicode_FromFormat("[%S] Creating an environment (run: '%S')", self.attr("sim_id").ptr(),
                           req.attr("runId").ptr())));
  py::object run_id = req.attr("runId");
  self.attr("run_id") = run_id;
  py::object env_id = req.attr("envId");
  // One simulator serves every client of the server: a Make of another run
  // takes over the environment that the first run still steps on.
  py::object made = py::getattr(self, "_made_by", py::none());
  if (!made.is_none()) {
    py::object made_run = made[py::int_(0)];
    int same = PyObject_RichCompareBool(made_run.ptr(), run_id.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) {
      collaborator("logger").attr("warning")(py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
          "[%S] Run '%S' makes environment '%S' in place of environment '%S' that run '%S' made: a server "
          "serves one training run at a time, and the calls of run '%S' now reach the new environment",
          self.attr("sim_id").ptr(), run_id.ptr(), env_id.ptr(), made[py::int_(1)].ptr(), made_run.ptr(),
          made_run.ptr())));
    }
  }
  py::object env_init = deserialize(req.attr("envInit"));
  py::object spec = simulator(self).attr("Make")(env_id, env_init);
  self.attr("_made_by") = py::make_tuple(run_id, env_id);
  return response("MakeResponse", {serialize(spec)}, g_texts->make_names);
}

py::object on_state(py::handle self, py::handle) {
  py::object state = self.attr("_state");
  py::object s = serialize(state.attr("state"));
  py::object a = serialize(state.attr("action"));
  py::object r = serialize(state.attr("reward"));
  py::object s_next = serialize(state.attr("state_next"));
  py::object a_next = serialize(state.attr("action_next"));
  return response("StateResponse", {s, a, r, s_next, a_next}, g_texts->state_response_names);
}

py::object space_info(py::handle self, const char* operation, const char* response_name) {
  py::object space = simulator(self).attr(operation)();
  py::object encoded = serialize(space);
  py::object wrapped = collaborator("Serializer").attr("serialize_space_wrap_in_space")(encoded);
  return response(response_name, {wrapped}, g_texts->result_names);
}

py::object on_observation_space_info(py::handle self, py::handle) {
  return space_info(self, "ObservationSpaceInfo", "ObservationSpaceInfoResponse");
}

py::object on_action_space_info(py::handle self, py::handle) {
  return space_info(self, "ActionSpaceInfo", "ActionSpaceInfoResponse");
}

py::object on_action_space_sample(py::handle self, py::handle) {
  py::object sample = simulator(self).attr("ActionSpaceSample")();
  py::object encoded = serialize(sample);
  py::object entries = PyList_Check(encoded.ptr()) ? encoded : py::object(py::list());
  if (!PyList_Check(encoded.ptr())) py::reinterpret_borrow<py::list>(entries).append(encoded);
  return response("ActionSpaceSampleResponse", {entries}, g_texts->sample_names);
}

// The field numbers of the responses' encoded values, read from the
// protocol's descriptors when the module is loaded.
struct ResponseNumbers {
  uint32_t reset_observation, reset_info, step_observation, step_info;
};
ResponseNumbers g_numbers{};

uint32_t field_number(py::handle proto, const char* message, const char* field) {
  return proto.attr(message).attr("DESCRIPTOR").attr("fields_by_name")[field].attr("number").cast<uint32_t>();
}

py::object on_reset(py::handle self, py::handle) {
  auto items = qvx::unpack(vcall(get(simulator(self), g_texts->Reset), {}), 2);
  self.attr("_state") = vcall(collaborator("State"), {items[0], py::none(), py::none()}, g_texts->state_names);
  PyObject* names = g_texts->reset_names;
  return encoded_response(g_texts->ResetResponse,
                          {{PyTuple_GET_ITEM(names, 0), items[0], g_numbers.reset_observation},
                           {PyTuple_GET_ITEM(names, 1), items[1], g_numbers.reset_info}},
                          names);
}

py::object on_step(py::handle self, py::handle req) {
  py::object action = deserialize(get(req, g_texts->action));
  auto items = qvx::unpack(vcall(get(simulator(self), g_texts->Step), {action}), 5);
  vcall(get(get(self, g_texts->state), g_texts->update), {items[0], action, items[1]});
  PyObject* names = g_texts->step_names;
  auto name = [names](int i) { return PyTuple_GET_ITEM(names, i); };
  return encoded_response(g_texts->StepResponse,
                          {{name(0), items[0], g_numbers.step_observation},
                           {name(1), items[1], 0},
                           {name(2), items[2], 0},
                           {name(3), items[3], 0},
                           {name(4), items[4], g_numbers.step_info}},
                          names);
}

py::object on_close(py::handle self, py::handle) {
  simulator(self).attr("Close")();
  self.attr("_made_by") = py::none();
  return response("CloseResponse");
}

py::object on_set_scenario(py::handle self, py::handle req) {
  py::object decoded = deserialize(req.attr("scenario"));
  py::object scenario = collaborator("Scenario").attr("from_json")(decoded);
  simulator(self).attr("SetScenario")(scenario);
  return response("SetScenarioResponse");
}

py::object on_get_scenario(py::handle self, py::handle) {
  py::object scenario = simulator(self).attr("GetScenario")();
  return response("GetScenarioResponse", {serialize(scenario)}, g_texts->scenario_names);
}

py::object on_set_render_mode(py::handle self, py::handle req) {
  simulator(self).attr("SetRenderMode")(req.attr("mode"));
  return response("SetRenderModeResponse");
}

py::object on_get_render_mode(py::handle self, py::handle) {
  py::object mode = simulator(self).attr("GetRenderMode")();
  return response("GetRenderModeResponse", {serialize(mode)}, g_texts->render_mode_names);
}

py::object on_get_render(py::handle self, py::handle) {
  py::object image = simulator(self).attr("GetRender")();
  return response("GetRenderResponse", {serialize(image)}, g_texts->image_names);
}

Call g_calls[] = {
    {"Make", "make", &on_make},
    {"State", "state", &on_state},
    {"ObservationSpaceInfo", "observation-space-info", &on_observation_space_info},
    {"ActionSpaceInfo", "action-space-info", &on_action_space_info},
    {"ActionSpaceSample", "action-space-sample", &on_action_space_sample},
    {"Reset", "reset", &on_reset},
    {"Step", "step", &on_step},
    {"Close", "close", &on_close},
    {"SetScenario", "set-scenario", &on_set_scenario},
    {"GetScenario", "get-scenario", &on_get_scenario},
    {"SetRenderMode", "set-render-mode", &on_set_render_mode},
    {"GetRenderMode", "get-render-mode", &on_get_render_mode},
    {"GetRender", "get-render", &on_get_render},
};

// The frame of every handler: request event, the call's own steps, response
// event, response.
py::object handle(const Call& call, py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments(call.name, a, k, {{"self"}, {"req"}, {"ctx"}});
  py::handle self = v[0];
  py::handle req = v[1];
  py::handle sub = call.sub_text;
  record(self, g_texts->req, sub, req);
  py::object res = call.body(self, req);
  record(self, g_texts->res, sub, res);
  return res;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

// def __init__(self, server_impl: T, historian_moniker_mqtt=None,
//              historian_topic="events", *args, **kwargs)
py::object init(py::args a, py::kwargs k) {
  constexpr const char* names[] = {"self", "server_impl", "historian_moniker_mqtt", "historian_topic"};
  py::object values[4];
  const size_t given = a.size();
  for (size_t i = 0; i < 4 && i < given; ++i) values[i] = a[i];
  py::dict rest;
  for (auto item : k) {
    std::string key = py::str(item.first);
    int slot = -1;
    for (int i = 0; i < 4; ++i) {
      if (key == names[i]) slot = i;
    }
    if (slot < 0) {
      rest[item.first] = item.second;
      continue;
    }
    if (values[slot]) qvx::raise_type(std::string("__init__() got multiple values for argument '") + key + "'");
    values[slot] = py::reinterpret_borrow<py::object>(item.second);
  }
  if (!values[0]) qvx::raise_type("__init__() missing 1 required positional argument: 'self'");
  if (!values[1]) qvx::raise_type("__init__() missing 1 required positional argument: 'server_impl'");
  if (!values[2]) values[2] = py::none();
  if (!values[3]) values[3] = py::str("events");
  py::object self = values[0];
  py::object moniker = values[2];
  py::object topic = values[3];
  qvx::require_exact_or_none(moniker, &PyUnicode_Type, "historian_moniker_mqtt", "str");
  qvx::require_exact(topic, &PyUnicode_Type, "historian_topic", "str");

  py::tuple extra(given > 4 ? given - 4 : 0);
  for (size_t i = 4; i < given; ++i) extra[i - 4] = a[i];

  self.attr("_server_impl") = values[1](*extra, **rest);
  self.attr("_state") = collaborator("State")();
  py::object sim_id = collaborator("os").attr("environ").attr("get")("QUILLAVEX_SIM_ID", "sim-unknown");
  self.attr("sim_id") = sim_id;
  self.attr("run_id") = py::str("unknown");
  // (run id, environment id) of the environment the simulator holds, set by
  // a Make that returned and cleared by a Close that returned.
  self.attr("_made_by") = py::none();
  if (moniker.is_none()) return py::none();
  collaborator("telemetry_sink")
      .attr("enable")(py::arg("run_id") = self.attr("run_id"), py::arg("moniker_mqtt") = moniker,
                      py::arg("topic") = topic, py::arg("source") = self.attr("sim_id"));
  return py::none();
}

qvx::FunctionSpec method_spec(const char* name, const char* params, py::object annotations = py::object()) {
  qvx::FunctionSpec spec;
  spec.params = params;
  spec.name = name;
  spec.qualname = std::string("SimServicer.") + name;
  spec.module = kModule;
  spec.annotations = std::move(annotations);
  return spec;
}

}  // namespace

PYBIND11_MODULE(sim_servicer, m) {
  m.doc() = "The servicer of the simulator service: one user simulator behind the thirteen calls.";

  g_texts = new Texts{intern("sim-grpc-req"), intern("sim-grpc-res"), intern("_handle_log"), intern("serialize"),
                      intern("deserialize"), kwnames({"category", "category_sub", "data"}),
                      kwnames({"spec"}), kwnames({"s", "a", "r", "s_next", "a_next"}), kwnames({"result"}),
                      kwnames({"action"}), kwnames({"state", "action", "reward"}), kwnames({"observation", "info"}),
                      kwnames({"observation", "reward", "terminated", "truncated", "info"}),
                      kwnames({"scenario"}), kwnames({"render_mode"}), kwnames({"image"}),
                      intern("Serializer"), intern("Deserializer"), intern("proto"), intern("telemetry_sink"),
                      intern("sink"), intern("_server_impl"), intern("_state"), intern("update"), intern("action"),
                      intern("Step"), intern("Reset"), intern("StepResponse"), intern("ResetResponse")};
  for (Call& call : g_calls) call.sub_text = intern(call.sub);

  m.attr("os") = py::module_::import("os");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("grpc") = py::module_::import("grpc");
  py::module_::import("grpc.aio");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  g_proto = py::object(m.attr("proto")).release().ptr();  // kept for the process
  g_encode = qvx::import_api<qvx::EncodeApi>("quillavex_core.utils.serializer", "_encode_api");
  g_numbers = {field_number(g_proto, "ResetResponse", "observation"), field_number(g_proto, "ResetResponse", "info"),
               field_number(g_proto, "StepResponse", "observation"), field_number(g_proto, "StepResponse", "info")};
  m.attr("grpc_util") = py::module_::import("quillavex_core.utils.grpc");
  m.attr("Serializer") = qvx::import_attr("quillavex_core.utils.serializer", "Serializer");
  m.attr("Deserializer") = qvx::import_attr("quillavex_core.utils.deserializer", "Deserializer");
  m.attr("Scenario") = qvx::import_attr("quillavex_core.agent.scenario.scenario", "Scenario");
  m.attr("State") = qvx::import_attr("quillavex_core.grpc.server.server_phase", "State");
  m.attr("telemetry_sink") = qvx::import_attr("quillavex_core.singletons.telemetry_sink", "telemetry_sink");
  g_sink_api = qvx::import_api<qvx::SinkApi>("quillavex_core.singletons.telemetry_sink", "_sink_api");

  qvx::module_logger(m);
  py::object T = qvx::import_attr("typing", "TypeVar")("T");
  m.attr("T") = T;

  qvx::FunctionSpec decorator;
  decorator.name = "grpc_exception_handler";
  decorator.module = kModule;
  decorator.bind = false;
  decorator.params = "func";
  decorator.doc = py::str(
      "Error decorator of the call handlers: an Exception raised by the wrapped call ends the\n"
      "call with status ABORTED and the error record when the third positional argument is the\n"
      "call context; otherwise it is logged and raised again.");
  py::object handler_decorator = qvx::make_function(std::move(decorator), [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("grpc_exception_handler", a, k, {{"func"}});
    return make_wrapper(v[0]);
  });
  m.attr("grpc_exception_handler") = handler_decorator;

  qvx::FunctionSpec init_spec =
      method_spec("__init__", "self, server_impl, historian_moniker_mqtt, historian_topic, *args, **kwargs");
  init_spec.defaults = py::make_tuple(py::none(), "events");
  py::dict init_annotations;
  init_annotations["server_impl"] = T;
  init_spec.annotations = init_annotations;

  qvx::ClassBuilder builder(m, "SimServicer");
  builder.attr("__init__", qvx::make_function(std::move(init_spec), &init));

  py::object proto = m.attr("proto");
  py::object context_type = m.attr("grpc").attr("ServicerContext");
  for (const Call& call : g_calls) {
    py::dict annotations;
    annotations["req"] = proto.attr((std::string(call.name) + "Request").c_str());
    annotations["ctx"] = context_type;
    const Call* c = &call;
    py::object func = qvx::make_function(method_spec(call.name, "self, req, ctx", annotations),
                                         [c](py::args a, py::kwargs k) { return handle(*c, std::move(a), std::move(k)); });
    builder.attr(call.name, handler_decorator(func));
  }

  py::object log_func = qvx::make_function(method_spec("_handle_log", "self, category, category_sub, obj"), [](py::args a, py::kwargs k) {
    auto v = qvx::bind_arguments("_handle_log", a, k, {{"self"}, {"category"}, {"category_sub"}, {"obj"}});
    handle_log(v[1], v[2], v[3]);
    return py::object(py::none());
  });
  py::object log_wrapper = handler_decorator(log_func);
  g_handle_log = log_wrapper.inc_ref().ptr();  // kept for the process
  builder.attr("_handle_log", log_wrapper);
  builder.finish();
}
