// JsonFallback: an encoder class for the json module. NumPy integer and
// floating scalars become numbers, arrays nested lists, protocol messages
// their JSON text; any other object the base encoder refuses is written as
// its text form after one line on standard output.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule self_module("quillavex_core.utils.json_fallback");
qvx::LazyModule builtins("builtins");

py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

bool is_instance_of(py::handle obj, py::handle type) {
  int r = PyObject_IsInstance(obj.ptr(), type.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object fallback_default(py::object self, py::object obj) {
  py::object numpy = self_module.attr("numpy");
  if (is_instance_of(obj, numpy.attr("integer"))) {
    return checked(PyNumber_Long(obj.ptr()));
  }
  if (is_instance_of(obj, numpy.attr("floating"))) {
    return checked(PyNumber_Float(obj.ptr()));
  }
  if (is_instance_of(obj, numpy.attr("ndarray"))) return obj.attr("tolist")();
  if (is_instance_of(obj, self_module.attr("Message"))) {
    return self_module.attr("MessageToJson")(obj, py::arg("indent") = py::none());
  }
  try {
    return self_module.attr("JSONEncoder").attr("default")(self, obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    qvx::HandlingScope handling(e.value());
    py::object kind = py::reinterpret_borrow<py::object>(py::type::handle_of(obj));
    builtins.attr("print")(py::str("Unexpected {}: Object of type {} is not JSON serializable").format(kind, kind));
    return py::str(obj);
  }
}

}  // namespace

PYBIND11_MODULE(json_fallback, m) {
  m.doc() = "JSON encoder class that also writes NumPy values and protocol messages.";

  // Collaborators, looked up through the module at call time.
  py::object encoder = qvx::import_attr("json", "JSONEncoder");
  m.attr("JSONEncoder") = encoder;
  m.attr("numpy") = py::module_::import("numpy");
  m.attr("MessageToJson") = qvx::import_attr("google.protobuf.json_format", "MessageToJson");
  m.attr("Message") = qvx::import_attr("google.protobuf.message", "Message");

  qvx::ClassBuilder(m, "JsonFallback")
      .base(encoder)
      .method("default", &fallback_default, py::arg("obj"))
      .finish();
}
