// The vocabulary of skill kinds: a chooser skill's order and repeat options,
// whether a skill is trained or a plain function, and the plain record of a
// chooser's three options.
#include "skill_common.hpp"

namespace {

namespace sk = qvx::skills;

py::object init_config(sk::Values& v) {
  py::object self = v[0];
  self.attr("repeat_type") = v[2];
  self.attr("order_type") = v[1];
  self.attr("trainable") = v[3];
  return py::none();
}

}  // namespace

PYBIND11_MODULE(skill_kind_enum, m) {
  m.doc() = "Skill kinds: chooser order and repeat options and trainable kinds.";

  py::object order = qvx::make_str_enum(m, "SelectorOrderType", {{"FIXED", "fixed"}, {"VARIABLE", "variable"}});
  py::object repeat = qvx::make_str_enum(m, "SelectorRepeatType", {{"REPEAT", "repeat"}, {"ONCE", "once"}});
  py::object trainable =
      qvx::make_str_enum(m, "SkillTrainableType", {{"Trainable", "trainable"}, {"Function", "function"}});

  qvx::ClassBuilder(m, "ChooserSkillConfig")
      .doc("A chooser skill's order, repeat and trainable options, stored as given.")
      .attr("__init__", sk::method("__init__",
                                   {{"order_type", order}, {"repeat_type", repeat}, {"trainable_type", trainable}},
                                   &init_config))
      .finish();
}
