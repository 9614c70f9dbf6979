// Teacher: the hook class of trainable skills. User code subclasses it and
// implements the reward, mask, success, termination and transform hooks.
#include <qvx/agent_parts.hpp>
#include <qvx/signatures.hpp>
#include <qvx/support.hpp>

namespace {

py::object noop0(py::object) { return py::none(); }

// Both __str__ and __repr__ use this, formatting the instance's name attribute after "Teacher: ".
py::str text(py::object self) { return py::str("Teacher: {}").format(self.attr("name")); }

}  // namespace

PYBIND11_MODULE(teaching, m) {
  m.doc() = "The hook class of trainable skills.";

  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::dict returns_text;
  returns_text["return"] = str_type;

  // __getstate__ pickles a copy of the instance dict, so later changes to the object do not alter
  // a state already taken.
  qvx::ClassBuilder(m, "Teacher")
      .base(qvx::import_attr("abc", "ABC"))
      .doc("Base class of a trainable skill's logic; subclass it and implement every hook.")
      .method("__init__", [](py::object) {})
      .attr("compute_reward", qvx::parts::reward_hook())
      .attr("compute_action_mask", qvx::parts::hook2("compute_action_mask"))
      .attr("compute_success_criteria", qvx::parts::hook2("compute_success_criteria"))
      .attr("compute_termination", qvx::parts::hook2("compute_termination"))
      .attr("transform_obs", qvx::parts::hook2("transform_obs", "obs"))
      .attr("transform_action", qvx::parts::hook2("transform_action"))
      .attr("filtered_observation_space", qvx::abstract_hook("filtered_observation_space",
            qvx::function("filtered_observation_space", &noop0, py::arg("self"))))
      .method("compute_done", &qvx::parts::compute_done, py::arg("transformed_obs"), py::arg("action"))
      .attr("__str__", qvx::annotated_method("__str__", qvx::function("__str__", &text), returns_text))
      .attr("__repr__", qvx::annotated_method("__repr__", qvx::function("__repr__", &text), returns_text))
      .method("__getstate__", [](py::object self) { return self.attr("__dict__").attr("copy")(); })
      .method("__setstate__", [](py::object self, py::object state) {
        // update merges the saved state into the existing dict instead of replacing it, so
        // attributes absent from the state are kept.
        self.attr("__dict__").attr("update")(state);
      }, py::arg("state"))
      .finish();
}
