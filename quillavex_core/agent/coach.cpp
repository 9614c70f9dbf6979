// Coach: the hook class of concerted skills, whose member skills act
// together. A coach's JSON form is the class record of its class.
#include <qvx/signatures.hpp>
#include <qvx/agent_parts.hpp>
#include <qvx/support.hpp>

namespace {

// Handles to modules by dotted name. g_self names this module itself, so the functions below reach
// the registered Coach class through it at call time.
qvx::LazyModule g_self("quillavex_core.agent.coach");
qvx::LazyModule g_writer("quillavex_core.utils.json_writer");
qvx::LazyModule g_reader("quillavex_core.utils.json_reader");


// "Coach: " and the `name` a subclass set, else the name of its class.
py::str text(py::object self) {
  // A `name` set on the subclass or instance wins; otherwise the class name is used. For example,
  // a subclass MyCoach without a name prints as "Coach: MyCoach".
  py::object name = py::hasattr(self, "name") ? self.attr("name") : self.attr("__class__").attr("__name__");
  return py::str("Coach: {}").format(name);
}

py::object to_json(py::object self) {
  // Only the class is serialized: the form is JsonWriter's record of self.__class__. Attributes
  // set on an instance are therefore not kept.
  return g_writer.attr("JsonWriter").attr("serialize_cls")(self.attr("__class__"));
}

py::object from_json(py::object data) {
  // Anything that is not exactly a dict is refused before the reader runs.
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  py::dict ns;
  // The reader is handed a namespace in which the name Concerted_Skill is bound to the Coach class
  // looked up on this module.
  ns["Concerted_Skill"] = g_self.attr("Coach");
  return g_reader.attr("JsonReader").attr("deserialize_cls")(data, ns);
}

py::object from_proto(py::object proto_str) {
  py::object data = qvx::parts::decode_proto(proto_str);
  // The bytes are decoded into a mapping by the shared helper. The mapping then goes through
  // Coach.from_json, looked up on the module at call time.
  return g_self.attr("Coach").attr("from_json")(data);
}

}  // namespace

PYBIND11_MODULE(coach, m) {
  m.doc() = "The hook class of concerted skills.";

  // Borrowed references to the built-in str, dict and bytes types. They serve only as annotation
  // values for __str__, __repr__, from_json and from_proto.
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  py::object bytes_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBytes_Type));
  py::dict returns_text;
  returns_text["return"] = str_type;
  py::dict takes_mapping;
  takes_mapping["data"] = dict_type;
  py::dict takes_bytes;
  takes_bytes["proto_str"] = bytes_type;

  // Coach derives from abc.ABC, and its five hook attributes come from the shared parts factories.
  // __init__ takes nothing beyond self, and transform_obs accepts obs and action and answers None.
  qvx::ClassBuilder(m, "Coach")
      .base(qvx::import_attr("abc", "ABC"))
      .doc("Base class of a concerted skill's logic; subclass it and implement every hook.")
      .method("__init__", [](py::object) {})
      .attr("compute_reward", qvx::parts::reward_hook())
      .attr("compute_action_mask", qvx::parts::hook2("compute_action_mask"))
      .attr("compute_success_criteria", qvx::parts::hook2("compute_success_criteria"))
      .attr("compute_termination", qvx::parts::hook2("compute_termination"))
      .attr("transform_action", qvx::parts::hook2("transform_action"))
      .method("compute_done", &qvx::parts::compute_done, py::arg("transformed_obs"), py::arg("action"))
      .method("transform_obs", [](py::object, py::object, py::object) { return py::none(); },
              py::arg("obs"), py::arg("action"))
      .attr("__str__", qvx::annotated_method("__str__", qvx::function("__str__", &text), returns_text))
      .attr("__repr__", qvx::annotated_method("__repr__", qvx::function("__repr__", &text), returns_text))
      .method("to_json", &to_json)
      .attr("from_json", qvx::annotated_static("from_json", qvx::function("from_json", &from_json, py::arg("data")),
                                               takes_mapping))
      .method("to_proto", &qvx::parts::to_proto)
      .attr("from_proto", qvx::annotated_static("from_proto",
                                                qvx::function("from_proto", &from_proto, py::arg("proto_str")),
                                                takes_bytes))
      .method("__getstate__", [](py::object self) { return self.attr("__dict__").attr("copy")(); })
      .method("__setstate__", [](py::object self, py::object state) {
        // The pickled copy is merged into the existing __dict__ rather than replacing it.
        // Attributes present before unpickling and absent from state are kept.
        self.attr("__dict__").attr("update")(state);
      }, py::arg("state"))
      .finish();
}
