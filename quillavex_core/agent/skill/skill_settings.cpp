// SkillModelOptions: where a skill's trained model lies (a download address
// or a directory) and its pickled spaces.
#include <qvx/support.hpp>

PYBIND11_MODULE(skill_settings, m) {
  m.doc() = "Where a skill's trained model lies.";
  py::object optional_text =
      qvx::typing("Optional", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)));

  // `url` is optional like the others: a dumped record without an address
  // validates again.
  qvx::ModelBuilder(m, "SkillModelOptions")
      .field("url", optional_text, py::none())
      .field("directory", optional_text, py::none())
      .field("sim_observation_space", optional_text, py::none())
      .field("action_space", optional_text, py::none())
      .finish();
}
