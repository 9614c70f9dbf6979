// Sensor: one named entry of an agent's observation. Building one sends the
// analytics event "sensor_created".
#include <qvx/agent_parts.hpp>
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_self("quillavex_core.agent.sensor");
qvx::LazyModule g_uuid("uuid");

void init(py::object self, py::object sensor_name, py::object description) {
  // A fresh uuid4 text id is made at each construction, from_json included. to_json leaves it out,
  // so the id never survives a round trip.
  self.attr("id") = py::str(g_uuid.attr("uuid4")());
  self.attr("name") = sensor_name;
  self.attr("description") = description;
  py::dict properties;
  properties["id"] = py::str(self.attr("id"));
  // Here the property key is sensor_name, whereas the Perceptor event uses name.
  properties["sensor_name"] = sensor_name;
  properties["description"] = description;
  // telemetry is read from the module attribute at every construction, so replacing it redirects
  // the event. The event is sent after all attributes are set.
  g_self.attr("telemetry").attr("track")("sensor_created", properties);
}

py::str text(py::object self) { return py::str("Sensor: {}").format(self.attr("name")); }

py::object to_json(py::object self) {
  py::dict out;
  // Only name and description are written.
  out["name"] = self.attr("name");
  out["description"] = self.attr("description");
  return std::move(out);
}

py::object from_json(py::object data) {
  // Anything that is not exactly a dict is refused. Name and description are then fetched through
  // entry_or_empty and passed positionally.
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  py::dict d = py::reinterpret_borrow<py::dict>(data);
  return g_self.attr("Sensor")(qvx::parts::entry_or_empty(d, "name"), qvx::parts::entry_or_empty(d, "description"));
}

py::object from_proto(py::object proto_str) {
  py::object data = qvx::parts::decode_proto(proto_str);
  // Sensor and its from_json are looked up on the module at call time.
  return g_self.attr("Sensor").attr("from_json")(data);
}

}  // namespace

PYBIND11_MODULE(sensor, m) {
  m.doc() = "Sensors: named entries of an agent's observation.";
  // The analytics singleton, read from this module at every construction.
  m.attr("telemetry") = py::module_::import("quillavex_core.singletons.telemetry").attr("telemetry");

  qvx::ClassBuilder(m, "Sensor")
      .doc("A named entry of the observation, with a description and a random id.")
      .method("__init__", &init, py::arg("sensor_name"), py::arg("description") = "")
      .method("__str__", &text)
      .method("__repr__", &text)
      .method("to_dict", [](py::object self) { return self.attr("to_json")(); })
      .method("to_json", &to_json)
      .staticmethod("from_json", &from_json, py::arg("data"))
      .method("to_proto", &qvx::parts::to_proto)
      .staticmethod("from_proto", &from_proto, py::arg("proto_str"))
      .finish();
}
