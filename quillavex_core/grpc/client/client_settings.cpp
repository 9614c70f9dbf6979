// ClientSettings: the settings of one simulator client's run (which agent or
// skill runs, how the environment starts, a step limit, rendering,
// recording, monitoring and validation switches, where run events go). A
// typed model offered to the code that drives simulators; nothing in the
// package reads it.
#include <qvx/support.hpp>

namespace {

py::object type_object(PyTypeObject* t) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

}  // namespace

PYBIND11_MODULE(client_settings, m) {
  m.doc() = "The settings model of a simulator client's run.";

  // The skill classes are field types; agents, scenarios and skill pairs are
  // loaded with them.
  py::object skill = py::module_::import("quillavex_core.agent.skill.skill").attr("Skill");
  py::object chooser = py::module_::import("quillavex_core.agent.skill.chooser_skill").attr("ChooserSkill");
  py::object concerted = py::module_::import("quillavex_core.agent.skill.concerted_skill").attr("ConcertedSkill");
  py::object agent = py::module_::import("quillavex_core.agent.agent").attr("Agent");
  m.attr("Skill") = skill;
  m.attr("ChooserSkill") = chooser;
  m.attr("ConcertedSkill") = concerted;
  m.attr("Agent") = agent;
  m.attr("Scenario") = py::module_::import("quillavex_core.agent.scenario.scenario").attr("Scenario");
  m.attr("SkillPair") = py::module_::import("quillavex_core.agent.skill.skill_pair").attr("SkillPair");

  py::object text = type_object(&PyUnicode_Type);
  py::object integer = type_object(&PyLong_Type);
  py::object boolean = type_object(&PyBool_Type);
  py::object optional_text = qvx::typing("Optional", text);
  py::object optional_bool = qvx::typing("Optional", boolean);
  py::object any_skill = qvx::typing("Union")[py::make_tuple(skill, chooser, concerted)];
  // Every instance gets a mapping of its own.
  py::object empty_mapping = py::module_::import("pydantic").attr("Field")(
      py::arg("default_factory") = type_object(&PyDict_Type));

  qvx::ModelBuilder(m, "ClientSettings")
      .field("id", optional_text, py::none())
      .field("max_steps", integer, py::int_(300))
      .field("is_render_enabled", optional_bool, py::bool_(false))
      .field("record_env", optional_text, py::none())
      .field("monitor", boolean, py::bool_(true))
      .field("agent", agent, py::none())
      .field("env_init", qvx::typing("Dict"), empty_mapping)
      .field("skill", any_skill, py::none())
      .field("skill_name", text, py::str(""))
      .field("historian_moniker", optional_text, py::none())
      .field("historian_topic", optional_text, py::none())
      .field("validate_env", optional_bool, py::bool_(false))
      // Agents and skills are plain classes: checked by an instance test and
      // stored as given.
      .config("arbitrary_types_allowed", py::bool_(true))
      .finish();
}
