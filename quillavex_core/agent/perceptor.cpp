// Perceptor: a named user computation that derives a new observation entry.
// It owns one instance of the user's class and runs its `compute`; the class
// travels inside the JSON form as a class record. Building one sends the
// analytics event "perceptor_created".
#include <qvx/agent_parts.hpp>
#include <qvx/support.hpp>

namespace {

// This module itself, reached by name, so that Perceptor and telemetry are read from its
// attributes at each call.
qvx::LazyModule g_self("quillavex_core.agent.perceptor");
qvx::LazyModule g_writer("quillavex_core.utils.json_writer");
qvx::LazyModule g_reader("quillavex_core.utils.json_reader");
qvx::LazyModule g_uuid("uuid");

void init(py::object self, py::object perceptor_name, py::object perceptor_cls, py::object description) {
  // Name and description must be exact str instances. perceptor_cls is not checked; it is only
  // called with no arguments below.
  qvx::require_exact(perceptor_name, &PyUnicode_Type, "perceptor_name", "str");
  qvx::require_exact(description, &PyUnicode_Type, "description", "str");
  // Each construction, including one made by from_json, gets a fresh uuid4 text id. The id is also
  // left out of to_json, so it never survives a round trip.
  self.attr("id") = py::str(g_uuid.attr("uuid4")());
  self.attr("name") = perceptor_name;
  self.attr("description") = description;
  // The user's class is instantiated once, here. perceive then calls compute on this single
  // instance, so any state it keeps carries over between observations.
  self.attr("cls") = perceptor_cls();
  py::dict properties;
  properties["id"] = py::str(self.attr("id"));
  properties["name"] = perceptor_name;
  properties["description"] = description;
  // The event is sent only after every attribute is set. telemetry is read from the module
  // attribute on each call, so replacing that attribute redirects the event.
  g_self.attr("telemetry").attr("track")("perceptor_created", properties);
}

py::str text(py::object self) { return py::str("Perceptor: {!s}").format(self.attr("name")); }

py::object to_json(py::object self) {
  py::dict out;
  out["name"] = self.attr("name");
  out["description"] = self.attr("description");
  // The class of the held instance is recorded, not the instance. Anything the instance
  // accumulated is not saved.
  out["cls"] = g_writer.attr("JsonWriter").attr("serialize_cls")(self.attr("cls").attr("__class__"));
  return std::move(out);
}

py::object from_json(py::object data) {
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  py::object name = qvx::parts::entry_or_empty(d, "name");
  py::object description = qvx::parts::entry_or_empty(d, "description");
  // The class record under "cls" is turned back into a class, which the constructor then
  // instantiates afresh.
  py::object cls = g_reader.attr("JsonReader").attr("deserialize_cls")(qvx::parts::class_record(d, "cls"));
  // Arguments go positionally in constructor order: name, class, description. The rebuilt
  // perceptor therefore sends perceptor_created again.
  return g_self.attr("Perceptor")(name, cls, description);
}

py::object from_proto(py::object proto_str) {
  py::object data = qvx::parts::decode_proto(proto_str);
  return g_self.attr("Perceptor").attr("from_json")(data);
}

}  // namespace

PYBIND11_MODULE(perceptor, m) {
  m.doc() = "Perceptors: named user computations that derive observation entries.";
  qvx::module_logger(m);
  // The analytics singleton, read from this module at every construction.
  m.attr("telemetry") = py::module_::import("quillavex_core.singletons.telemetry").attr("telemetry");

  qvx::ClassBuilder(m, "Perceptor")
      .doc("A named user computation (a class offering `compute`) that derives a new observation entry.")
      .method("__init__", &init, py::arg("perceptor_name"), py::arg("perceptor_cls"), py::arg("description"))
      .method("perceive", [](py::object self, py::object obs) { return self.attr("cls").attr("compute")(obs); },
              py::arg("obs"))
      .method("get_name", [](py::object self) { return self.attr("name"); })
      .method("__str__", &text)
      .method("__repr__", &text)
      .method("to_json", &to_json)
      .staticmethod("from_json", &from_json, py::arg("data"))
      .method("to_proto", &qvx::parts::to_proto)
      .staticmethod("from_proto", &from_proto, py::arg("proto_str"))
      .finish();
}
