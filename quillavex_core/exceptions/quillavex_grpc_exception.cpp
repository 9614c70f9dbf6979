// QuillavexGrpcException: the error that carries a failure inside a simulator
// call to the process that drives the simulator. It travels as a JSON error
// record (keys "quillavex_version", "error_type", "error_message",
// "stack_trace", in this order) in the status details of the failed call.
//
// This module and the channel utilities (`quillavex_core.utils.grpc`, bound
// here as `grpc_util`) load each other. Each registers itself in sys.modules
// and defines its public names before it imports the other, so whichever of
// the two is imported first, both end up complete.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>
#include <qvx/unpack.hpp>

namespace {

constexpr const char* kClass = "QuillavexGrpcException";

// This module, kept for the life of the process (sys.modules holds it).
PyObject* g_self = nullptr;

// A module global, read at call time so that replacing it takes effect.
py::object global(const char* name) { return qvx::module_global(g_self, name); }

// The four record keys, in record order, and the attributes they come from.
constexpr const char* kRecordKeys[] = {"quillavex_version", "error_type", "error_message", "stack_trace"};

qvx::FunctionSpec spec_of(const char* name, const char* params, py::object annotations = py::object()) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.params = params;
  spec.annotations = std::move(annotations);
  return spec;
}

// def __init__(self, error_type, error_message, stack_trace, quillavex_version)
// Nothing is handed to Exception.__init__: the error keeps the positional
// arguments of its construction as its args and renders from them.
py::object init(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("__init__", a, k,
                               {{"self"}, {"error_type"}, {"error_message"}, {"stack_trace"}, {"quillavex_version"}});
  v[0].attr("error_type") = v[1];
  v[0].attr("error_message") = v[2];
  v[0].attr("stack_trace") = v[3];
  v[0].attr("quillavex_version") = v[4];
  return py::none();
}

// def to_json(self) -> dict: the record as a new mapping, values unchanged.
py::object to_json(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("to_json", a, k, {{"self"}});
  py::dict record;
  for (const char* key : kRecordKeys) record[key] = v[0].attr(key);
  return std::move(record);
}

// Calls the class (read from the module at call time) by position, in
// constructor order.
py::object build(py::object error_type, py::object error_message, py::object stack_trace,
                 py::object quillavex_version) {
  return global(kClass)(error_type, error_message, stack_trace, quillavex_version);
}

// @staticmethod def from_exception(exception: Exception)
// Reads the error being handled through grpc_util.get_exception_details, so
// it is called from inside the handler of the very error it is given.
py::object from_exception(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("from_exception", a, k, {{"exception"}});
  if (!qvx::is_instance(v[0], PyExc_Exception)) qvx::raise_arg_type(v[0], "exception", "Exception");
  auto d = qvx::unpack(global("grpc_util").attr("get_exception_details")(v[0]), 4);
  return build(d[0], d[1], d[2], d[3]);
}

// @staticmethod def from_json(data: Union[dict, str])
// Text is parsed first; anything with a `get` will do. A missing member reads
// as "", a JSON null as None.
py::object from_json(py::args a, py::kwargs k) {
  auto v = qvx::bind_arguments("from_json", a, k, {{"data"}});
  py::object data = v[0];
  if (PyUnicode_Check(data.ptr())) data = global("json").attr("loads")(data);
  py::object get = data.attr("get");
  py::str empty("");
  py::object version = get("quillavex_version", empty);
  py::object error_type = get("error_type", empty);
  py::object error_message = get("error_message", empty);
  py::object stack_trace = get("stack_trace", empty);
  return build(error_type, error_message, stack_trace, version);
}

py::object static_of(qvx::FunctionSpec spec, qvx::Callable call) {
  spec.bind = false;
  return py::reinterpret_steal<py::object>(PyStaticMethod_New(qvx::make_function(std::move(spec), std::move(call)).ptr()));
}

// The documentation of the class, in the words of the README.
constexpr const char* kClassDoc =
    R"(A failure inside a simulator call, as the client raises it.

QuillavexGrpcException(error_type, error_message, stack_trace,
quillavex_version): the simulator's error record. A simulator call that
raises an Exception ends with status ABORTED carrying the record as JSON in
its status details (`to_json`); the client (SimLink) rebuilds it
(`from_json`) and raises it: `error_type` is the simulator's error type,
`error_message` "An error occured on the simulator: " and its text,
`stack_trace` its trace. A record longer than gRPC carries is shortened in
the middle of its trace (marked), and the whole record goes to the
simulator's log. Details that are no record are raised with error_type
"UNKNOWN".)";

void define_class(py::module_& m) {
  py::object typing = py::module_::import("typing");
  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object exception_type = py::reinterpret_borrow<py::object>(PyExc_Exception);

  py::dict returns_dict;
  returns_dict["return"] = dict_type;
  py::dict takes_exception;
  takes_exception["exception"] = exception_type;
  py::dict takes_data;
  takes_data["data"] = typing.attr("Union")[py::make_tuple(dict_type, str_type)];

  qvx::ClassBuilder(m, kClass)
      .base(exception_type)
      .doc(kClassDoc)
      .attr("__init__", qvx::make_function(spec_of("__init__", "self, error_type, error_message, stack_trace, quillavex_version"), &init))
      .attr("to_json", qvx::make_function(spec_of("to_json", "self", returns_dict), &to_json))
      .attr("from_exception", static_of(spec_of("from_exception", "exception", takes_exception), &from_exception))
      .attr("from_json", static_of(spec_of("from_json", "data", takes_data), &from_json))
      .finish();
}

}  // namespace

PYBIND11_MODULE(quillavex_grpc_exception, m) {
  m.doc() = "The error that crosses the simulator protocol as a JSON error record.";
  g_self = m.ptr();
  qvx::bind_registered(m, [](py::module_& m) {
    m.attr("json") = py::module_::import("json");
    define_class(m);
    // Last: the utilities take the class by name when they load.
    m.attr("grpc_util") = py::module_::import("quillavex_core.utils.grpc");
  });
}
