// ChooserSkill: a skill whose decision is which of its children acts. A child
// is the name of a skill the agent holds, or a skill or skill pair object.
// Its JSON form is the skill form with the children's names added.
#include "skill_common.hpp"

namespace {

namespace sk = qvx::skills;
using sk::Values;

qvx::LazyModule g_self("quillavex_core.agent.skill.chooser_skill");

// Every class these functions use is read from this module's attributes at call time. The objects
// stored by PYBIND11_MODULE are therefore what they see.
py::object attr(const char* name) { return g_self.attr(name); }
py::object chooser_cls() { return attr("ChooserSkill"); }

constexpr const char* kDoc =
    "\n"
    "    A ChooserSkill takes care of deciding which skill to call in which observation\n"
    "\n"
    "    Note: children can be passed either as a str (name reference) or as an actual Skill object.\n"
    "    the latter is mainly used when constructing a ChooserSkill in a tree form, where we use the\n"
    "    skill object which gets added to the agent skills list context. The ChooserSkill itself\n"
    "    does not have or will never have access to that context as it is the responsibility from the agent\n"
    "    ";

py::object init(Values& v) {
  // The argument vector holds self, then the declared parameters in order. config arrives as the
  // shared default object when the caller gives none.
  py::object self = v[0], name = v[1], impl_cls = v[2], children = v[3], config = v[4];
  // start_composite runs first, with the prefix "skill-selector-". start_selection runs last,
  // after config and children exist on self.
  sk::start_composite(self, chooser_cls(), name, impl_cls, children, "skill-selector-");
  self.attr("config") = config;
  // children are stored as given, and names and skill objects may be mixed. Nothing here checks
  // them.
  self.attr("children") = children;
  sk::start_selection(self, g_self);
  return py::none();
}

// left == right, as the interpreter gives it.
py::object equal(py::handle left, py::handle right) {
  // Returns the comparison's own result object rather than a C++ bool, so whatever an enum's
  // __eq__ answers is passed back unchanged.
  PyObject* r = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object children_names(Values& v) {
  // member_names is given the Skill and SkillPair classes along with the children, and derives one
  // name per child.
  return sk::member_names(v[0].attr("children"), attr("Skill"), attr("SkillPair"));
}

py::object text(Values& v) {
  py::object self = v[0];
  // The result reads "SkillSelectorOrder (order: X): (N)". X is the formatted order_type and N the
  // formatted name.
  py::object order = sk::formatted(self.attr("config").attr("order_type"));
  py::object name = sk::formatted(self.attr("get_name")());
  return sk::concat({py::str("SkillSelectorOrder (order: "), order, py::str("): ("), name, py::str(")")});
}

py::object to_json(Values& v) {
  py::object self = v[0];
  py::dict out = sk::json_head(self, g_self);
  // Children are written as names only, never as nested forms. A child given as a skill object
  // therefore comes back from from_json as its name.
  out["children"] = self.attr("get_children_names")();
  out["model"] = sk::model_mapping(self);
  return std::move(out);
}

py::object from_json(Values& v) {
  py::object data = v[0];
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  // A missing name becomes "" and missing children an empty list. No config is passed to the
  // constructor, so a rebuilt chooser takes the shared default settings.
  py::object name = sk::get_or(data, "name", py::str(""));
  // The implementation class is resolved against Teacher and Controller only.
  py::object impl_cls = sk::read_impl_cls(data, g_self, {"Teacher", "Controller"});
  py::object scenarios = sk::scenario_list(data);
  py::object children = sk::get_or(data, "children", py::list());
  py::object chooser = chooser_cls()(name, impl_cls, children);
  // Scenarios are attached after construction, through the module's classes.
  sk::add_scenarios(chooser, scenarios, g_self);
  py::object model = sk::get_or(data, "model", py::none());
  // A model entry that is absent, None or otherwise falsy leaves the model options untouched.
  // Anything else is validated into SkillModelOptions, then loaded.
  if (sk::truthy(model)) {
    chooser.attr("load_model_options")(attr("SkillModelOptions").attr("model_validate")(model));
  }
  return chooser;
}

py::object load_from_dir(Values& v) {
  // The directory, the suffix "/skill.json" and ChooserSkill.from_json are all handed to
  // read_json_file.
  return sk::read_json_file(v[0], "/skill.json", chooser_cls().attr("from_json"));
}

py::object to_proto(Values& v) { return sk::proto_of(v[0], g_self); }

// The bytes are decoded by the shared helper into a form, which from_json rebuilds.
py::object from_proto(Values& v) { return chooser_cls().attr("from_json")(sk::decode_message(v[0], g_self)); }

}  // namespace

PYBIND11_MODULE(chooser_skill, m) {
  m.doc() = "Chooser skills: skills that pick which of their children acts.";

  py::object abc = py::module_::import("abc");
  m.attr("abc") = abc;
  py::object typing = py::module_::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Union") = typing.attr("Union");
  // These modules and the classes below are stored on the module because the functions above look
  // them up there by name.
  for (const char* name : {"base64", "json", "pickle", "uuid"}) m.attr(name) = py::module_::import(name);
  m.attr("gym") = py::module_::import("gymnasium");
  m.attr("Controller") = qvx::import_attr("quillavex_core.agent.controller", "Controller");
  m.attr("Scenario") = qvx::import_attr("quillavex_core.agent.scenario.scenario", "Scenario");
  py::object skill = qvx::import_attr("quillavex_core.agent.skill", "Skill");
  m.attr("Skill") = skill;
  m.attr("SelectorOrderType") = qvx::import_attr("quillavex_core.agent.skill.skill_kind_enum", "SelectorOrderType");
  m.attr("SelectorRepeatType") = qvx::import_attr("quillavex_core.agent.skill.skill_kind_enum", "SelectorRepeatType");
  m.attr("SkillModelOptions") = qvx::import_attr("quillavex_core.agent.skill.skill_settings", "SkillModelOptions");
  py::object settings_cls =
      qvx::import_attr("quillavex_core.agent.skill.chooser_skill_settings", "ChooserSkillSettings");
  m.attr("ChooserSkillSettings") = settings_cls;
  m.attr("SkillPair") = qvx::import_attr("quillavex_core.agent.skill.skill_pair", "SkillPair");
  m.attr("Teacher") = qvx::import_attr("quillavex_core.agent.teaching", "Teacher");
  m.attr("Deserializer") = qvx::import_attr("quillavex_core.utils.deserializer", "Deserializer");
  m.attr("JsonReader") = qvx::import_attr("quillavex_core.utils.json_reader", "JsonReader");
  m.attr("telemetry") = qvx::import_attr("quillavex_core.singletons.telemetry", "telemetry");
  m.attr("Serializer") = qvx::import_attr("quillavex_core.utils.serializer", "Serializer");
  m.attr("JsonWriter") = qvx::import_attr("quillavex_core.utils.json_writer", "JsonWriter");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  qvx::module_logger(m);

  // The settings of every chooser skill built without its own: one object,
  // made once.
  py::object default_config = settings_cls();
  // The children annotation is kept as a string, not an evaluated typing object.
  py::str children_t("Union[List[str], List[Skill]]");

  auto plain = [](const char* name, py::object (*body)(Values&)) { return sk::method(name, {}, body); };

  qvx::ClassBuilder(m, "ChooserSkill")
      .base(abc.attr("ABC"))
      .base(skill)
      .doc(kDoc)
      .attr("__init__", sk::method("__init__",
                                   {{"name", py::str("str")},
                                    {"impl_cls", py::str("Union[Teacher, Controller]")},
                                    {"children", children_t},
                                    {"config", py::str("ChooserSkillSettings"), default_config}},
                                   &init))
      .attr("get_children", sk::field_getter("get_children", "children", children_t))
      .attr("get_children_names", plain("get_children_names", &children_names))
      .attr("is_fixed_order", sk::method("is_fixed_order", {}, [](Values& v) {
        // True when config.order_type equals SelectorOrderType.FIXED. The comparison's own result
        // is returned.
        py::object fixed = attr("SelectorOrderType").attr("FIXED");
        py::object order = v[0].attr("config").attr("order_type");
        return equal(fixed, order);
      }))
      .attr("is_repeat", sk::method("is_repeat", {}, [](Values& v) {
        // True when config.repeat_type equals SelectorRepeatType.REPEAT, compared in the same way.
        py::object repeat = attr("SelectorRepeatType").attr("REPEAT");
        py::object kind = v[0].attr("config").attr("repeat_type");
        return equal(repeat, kind);
      }))
      .attr("get_config", sk::field_getter("get_config", "config"))
      .attr("get_action_space", sk::method("get_action_space", {}, [](Values& v) {
        // There is one discrete choice per child, so three children give Discrete(3).
        return attr("gym").attr("spaces").attr("Discrete")(py::len(v[0].attr("children")));
      }))
      .attr("__str__", plain("__str__", &text))
      .attr("to_json", plain("to_json", &to_json))
      .attr("from_json", sk::static_op("from_json", {{"data"}}, &from_json))
      .attr("load_from_dir", sk::static_op("load_from_dir", {{"directory"}}, &load_from_dir))
      .attr("to_proto", plain("to_proto", &to_proto))
      .attr("from_proto", sk::static_op("from_proto", {{"proto_str"}}, &from_proto))
      .attr("__getstate__", plain("__getstate__", &sk::get_state))
      .attr("__setstate__", sk::method("__setstate__", {{"state"}}, &sk::set_state))
      .finish();
}
