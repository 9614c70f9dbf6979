// PerceptiveSkill: a skill processor serving where a perceptor would; its
// `perceive` answers with the processor's action for the observation.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_uuid("uuid");

// "Perceptor: " and the object's `name` when one was set on it; the class
// keeps no name of its own, so otherwise its id stands in.
py::str text(py::object self) {
  py::object shown = py::hasattr(self, "name") ? self.attr("name") : self.attr("id");
  return py::str("Perceptor: {!s}").format(shown);
}

}  // namespace

PYBIND11_MODULE(perceptive_skill, m) {
  m.doc() = "A skill processor used as a perceptor.";
  qvx::module_logger(m);

  qvx::ClassBuilder(m, "PerceptiveSkill")
      .method("__init__", [](py::object self, py::object skill_processor) {
        self.attr("id") = py::str(g_uuid.attr("uuid4")());
        self.attr("skill_processor") = skill_processor;
      }, py::arg("skill_processor"))
      .method("perceive", [](py::object self, py::object obs) {
        return self.attr("skill_processor").attr("compute_single_action")(obs);
      }, py::arg("obs"))
      .method("__str__", &text)
      .method("__repr__", &text)
      .finish();
}
