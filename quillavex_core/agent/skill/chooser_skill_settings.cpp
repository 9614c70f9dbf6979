// ChooserSkillSettings: whether a chooser skill takes its children in a fixed
// order and whether a selection repeats.
#include <qvx/support.hpp>

PYBIND11_MODULE(chooser_skill_settings, m) {
  m.doc() = "The options of a chooser skill.";
  py::object order = qvx::import_attr("quillavex_core.agent.skill.skill_kind_enum", "SelectorOrderType");
  py::object repeat = qvx::import_attr("quillavex_core.agent.skill.skill_kind_enum", "SelectorRepeatType");
  m.attr("SelectorOrderType") = order;
  m.attr("SelectorRepeatType") = repeat;
  m.attr("BaseModel") = qvx::import_attr("pydantic", "BaseModel");

  qvx::ModelBuilder(m, "ChooserSkillSettings")
      .field("order_type", order, order.attr("FIXED"))
      .field("repeat_type", repeat, repeat.attr("ONCE"))
      .finish();
}
