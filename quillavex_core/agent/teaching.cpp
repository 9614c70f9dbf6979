// Teacher: the hook class of trainable skills. User code subclasses it and
// implements the reward, mask, success, termination and transform hooks.
#include <qvx/signatures.hpp>
#include <qvx/support.hpp>

namespace {

py::object noop2(py::object, py::object, py::object) { return py::none(); }
py::object noop3(py::object, py::object, py::object, py::object) { return py::none(); }
py::object noop0(py::object) { return py::none(); }

// An abstract hook taking (self, transformed_obs, action).
py::object hook2(const char* name, const char* first = "transformed_obs") {
  return qvx::abstract_hook(name, qvx::function(name, &noop2, py::arg("self"), py::arg(first), py::arg("action")));
}

// The done test: the success test first; only when it holds, the
// termination test. Either hook's own result is returned.
py::object compute_done(py::object self, py::object transformed_obs, py::object action) {
  py::object success = self.attr("compute_success_criteria")(transformed_obs, action);
  int holds = PyObject_IsTrue(success.ptr());
  if (holds < 0) throw py::error_already_set();
  if (!holds) return success;
  return self.attr("compute_termination")(transformed_obs, action);
}

// format(value, ""), as an f-string shows a value.
std::string formatted(py::handle value) {
  PyObject* r = PyObject_Format(value.ptr(), nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

py::str text(py::object self) { return py::str("Teacher: " + formatted(self.attr("name"))); }

}  // namespace

PYBIND11_MODULE(teaching, m) {
  m.doc() = "The hook class of trainable skills.";

  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::dict returns_text;
  returns_text["return"] = str_type;

  qvx::ClassBuilder(m, "Teacher")
      .base(qvx::import_attr("abc", "ABC"))
      .doc("Base class of a trainable skill's logic; subclass it and implement every hook.")
      .method("__init__", [](py::object) {})
      .attr("compute_reward", qvx::abstract_hook("compute_reward",
            qvx::function("compute_reward", &noop3, py::arg("self"), py::arg("transformed_obs"),
                          py::arg("action"), py::arg("sim_reward"))))
      .attr("compute_action_mask", hook2("compute_action_mask"))
      .attr("compute_success_criteria", hook2("compute_success_criteria"))
      .attr("compute_termination", hook2("compute_termination"))
      .attr("transform_obs", hook2("transform_obs", "obs"))
      .attr("transform_action", hook2("transform_action"))
      .attr("filtered_observation_space", qvx::abstract_hook("filtered_observation_space",
            qvx::function("filtered_observation_space", &noop0, py::arg("self"))))
      .method("compute_done", &compute_done, py::arg("transformed_obs"), py::arg("action"))
      .attr("__str__", qvx::annotated_method("__str__", qvx::function("__str__", &text), returns_text))
      .attr("__repr__", qvx::annotated_method("__repr__", qvx::function("__repr__", &text), returns_text))
      .method("__getstate__", [](py::object self) { return self.attr("__dict__").attr("copy")(); })
      .method("__setstate__", [](py::object self, py::object state) {
        self.attr("__dict__").attr("update")(state);
      }, py::arg("state"))
      .finish();
}
