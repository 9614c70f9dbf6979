// ConcertedSkill: member skills that act together at every step under one
// Coach implementation class. Its observation space is shared out among the
// members by name and its action space is the Dict space of theirs. Its JSON
// form carries the members' own forms.
#include "skill_common.hpp"

namespace {

namespace sk = qvx::skills;
using sk::Values;

qvx::LazyModule g_self("quillavex_core.agent.skill.concerted_skill");

py::object attr(const char* name) { return g_self.attr(name); }
py::object concerted_cls() { return attr("ConcertedSkill"); }
py::object dict_space() { return attr("gym").attr("spaces").attr("Dict"); }

py::object init(Values& v) {
  py::object self = v[0], name = v[1], impl_cls = v[2], skills = v[3];
  // start_composite runs with the prefix "skill-coordinated-" before skills is stored.
  // start_selection runs after the warning loop below.
  sk::start_composite(self, concerted_cls(), name, impl_cls, skills, "skill-coordinated-");
  self.attr("skills") = skills;
  py::object skill_type = attr("Skill");
  for (py::handle member : skills) {
    // Only members that are Skill instances and carry at least one scenario are touched. Others,
    // such as names, pass unchanged.
    if (!sk::is_instance_of(member, skill_type) || py::len(member.attr("scenarios")) == 0) continue;
    attr("logger").attr("warn")(sk::concat({py::str("Warning: Skill '"), member.attr("get_name")(),
                                            py::str("' was defined with scenarios, but is part of a concerted "
                                                    "skill pair. These will be ignored.")}));
    // The member's scenarios attribute is replaced by an empty list. The member object keeps that
    // empty list wherever else it is used.
    member.attr("scenarios") = py::list();
  }
  sk::start_selection(self, g_self);
  return py::none();
}

// Every member is asked, then all answers must hold.
py::object is_trainable(Values& v) {
  // All members are asked before any answer is tested, so every is_trainable runs even after a
  // false one. An empty skill list gives True.
  py::list answers;
  for (py::handle member : v[0].attr("skills")) answers.append(member.attr("is_trainable")());
  for (py::handle answer : answers)
    if (!sk::truthy(answer)) return py::bool_(false);
  return py::bool_(true);
}

py::object set_sim_observation_space(Values& v) {
  py::object self = v[0], space = v[1];
  self.attr("sim_observation_space") = space;
  // With a Dict space, each member whose name is a key gets its own sub-space. A member with no
  // key, or any member when the space is not a Dict, gets the whole space. For example,
  // Dict(arm=A, leg=L) gives arm A and leg L, while a member named "eye" gets the whole Dict.
  bool is_dict = sk::is_instance_of(space, dict_space());
  for (py::handle member : self.attr("skills")) {
    if (is_dict && !space.attr("get")(member.attr("get_name")()).is_none()) {
      member.attr("set_sim_observation_space")(space[member.attr("get_name")()]);
    } else {
      member.attr("set_sim_observation_space")(space);
    }
  }
  return py::none();
}

py::object set_action_space(Values& v) {
  py::object self = v[0], space = v[1];
  for (py::handle member : self.attr("skills")) {
    // The Dict check sits inside the loop, so with no members any space is accepted. The space is
    // never stored on self.
    if (!sk::is_instance_of(space, dict_space()))
      qvx::raise_general("Action space must be a dictionary with keys for each skill");
    if (space.attr("get")(member.attr("get_name")()).is_none()) {
      qvx::raise_general(qvx::str_of(sk::concat({py::str("Action space for skill "), member.attr("get_name")(),
                                                 py::str(" not found in action space dictionary")})));
    }
    // Members before a missing one have already received their sub-spaces when the error is
    // raised.
    member.attr("set_action_space")(space[member.attr("get_name")()]);
  }
  return py::none();
}

py::object get_action_space(Values& v) {
  py::dict spaces;
  for (py::handle member : v[0].attr("skills")) {
    py::object action = member.attr("get_action_space")();
    // Members sharing a name collapse to one key, and the last member's space wins.
    spaces[member.attr("get_name")()] = action;
  }
  return dict_space()(spaces);
}

py::object to_json(Values& v) {
  py::object self = v[0];
  py::dict out = sk::json_head(self, g_self);
  py::list members;
  // Each member's full form is nested in member order, so from_json can rebuild it by shape.
  for (py::handle member : self.attr("skills")) members.append(member.attr("to_json")());
  out["concerted_skills"] = members;
  return std::move(out);
}

// Members are read by the shape of their forms, so chooser skills, concerted
// skills and skill pairs come back as what they were.
py::object from_json(Values& v) {
  py::object data = v[0];
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  py::object name = sk::get_or(data, "name", py::str(""));
  // The implementation class is resolved against Coach only.
  py::object impl_cls = sk::read_impl_cls(data, g_self, {"Coach"});
  py::object scenario_forms = sk::scenario_list(data);
  // A missing concerted_skills entry gives no members.
  py::object member_forms = qvx::parts::entry_list(data, "concerted_skills", py::list());
  py::list members;
  size_t index = 0;
  // index counts the forms so read_part is told each form's position under concerted_skills.
  for (py::handle form : member_forms) members.append(sk::read_part(form, "concerted_skills", index++));
  // Construction runs init again, so members rebuilt with scenarios have them cleared, with the
  // warning, once more.
  py::object concerted = concerted_cls()(name, impl_cls, members);
  sk::add_scenarios(concerted, scenario_forms, g_self);
  return concerted;
}

py::object load_from_dir(Values& v) {
  // The directory, the suffix "/concerted_skill.json" and ConcertedSkill.from_json are handed to
  // read_json_file.
  return sk::read_json_file(v[0], "/concerted_skill.json", concerted_cls().attr("from_json"));
}

py::object to_proto(Values& v) { return sk::proto_of(v[0], g_self); }

py::object from_proto(Values& v) { return concerted_cls().attr("from_json")(sk::decode_message(v[0], g_self)); }

py::object load_from_url(Values& v) {
  // The URL, load_from_dir and the error-message prefix are handed to load_archive.
  return sk::load_archive(v[0], concerted_cls().attr("load_from_dir"), g_self,
                          "Could not load the pretrained concerted skill from url ");
}

}  // namespace

PYBIND11_MODULE(concerted_skill, m) {
  m.doc() = "Concerted skills: member skills acting together under a coach.";

  py::object abc = py::module_::import("abc");
  m.attr("abc") = abc;
  py::object typing = py::module_::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Union") = typing.attr("Union");
  for (const char* name : {"json", "os", "tarfile", "tempfile", "uuid"}) m.attr(name) = py::module_::import(name);
  // Importing urllib.request makes it reachable as an attribute of the urllib object stored below.
  py::module_::import("urllib.request");
  m.attr("urllib") = py::module_::import("urllib");
  py::object gym = py::module_::import("gymnasium");
  m.attr("gym") = gym;
  m.attr("Controller") = qvx::import_attr("quillavex_core.agent.controller", "Controller");
  m.attr("Scenario") = qvx::import_attr("quillavex_core.agent.scenario.scenario", "Scenario");
  py::object skill = qvx::import_attr("quillavex_core.agent.skill", "Skill");
  m.attr("Skill") = skill;
  m.attr("ChooserSkill") = qvx::import_attr("quillavex_core.agent.skill", "ChooserSkill");
  m.attr("SkillPair") = qvx::import_attr("quillavex_core.agent.skill.skill_pair", "SkillPair");
  m.attr("Teacher") = qvx::import_attr("quillavex_core.agent.teaching", "Teacher");
  py::object coach = qvx::import_attr("quillavex_core.agent.coach", "Coach");
  m.attr("Coach") = coach;
  m.attr("Deserializer") = qvx::import_attr("quillavex_core.utils.deserializer", "Deserializer");
  m.attr("JsonReader") = qvx::import_attr("quillavex_core.utils.json_reader", "JsonReader");
  m.attr("telemetry") = qvx::import_attr("quillavex_core.singletons.telemetry", "telemetry");
  m.attr("Serializer") = qvx::import_attr("quillavex_core.utils.serializer", "Serializer");
  m.attr("JsonWriter") = qvx::import_attr("quillavex_core.utils.json_writer", "JsonWriter");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  qvx::module_logger(m);

  py::object str_t = sk::type_object(&PyUnicode_Type), dict_t = sk::type_object(&PyDict_Type),
             bytes_t = sk::type_object(&PyBytes_Type);
  py::object list_of = typing.attr("List");
  // members_t is Union[List[str], List[Skill]], built from real typing objects rather than a
  // string.
  py::object members_t = typing.attr("Union")[py::make_tuple(list_of[str_t], list_of[skill])];
  py::object space_t = gym.attr("Space");

  auto plain = [](const char* name, py::object (*body)(Values&)) { return sk::method(name, {}, body); };

  // ConcertedSkill derives from abc.ABC and Skill. is_controller always answers False.
  qvx::ClassBuilder(m, "ConcertedSkill")
      .base(abc.attr("ABC"))
      .base(skill)
      .doc("A skill whose member skills act together at every step under one Coach implementation class.")
      .attr("__init__", sk::method("__init__", {{"name", str_t}, {"impl_cls", coach}, {"skills", members_t}}, &init))
      .attr("get_skills", sk::field_getter("get_skills", "skills", members_t))
      .attr("get_skill_names", sk::method("get_skill_names", {}, [](Values& v) {
        return py::object(sk::member_names(v[0].attr("skills"), attr("Skill"), attr("SkillPair")));
      }))
      .attr("is_trainable", plain("is_trainable", &is_trainable))
      .attr("is_controller", sk::method("is_controller", {}, [](Values&) { return py::object(py::bool_(false)); }))
      .attr("set_sim_observation_space", sk::method("set_sim_observation_space",
                                                    {{"sim_observation_space", space_t}}, &set_sim_observation_space))
      .attr("set_action_space", sk::method("set_action_space", {{"action_space"}}, &set_action_space))
      .attr("get_action_space", plain("get_action_space", &get_action_space))
      .attr("__str__", sk::method("__str__", {}, [](Values& v) {
        // Gives the literal prefix "Cordinated Skill " followed by the skill's name.
        return py::object(sk::concat({py::str("Cordinated Skill "), v[0].attr("get_name")()}));
      }))
      .attr("to_json", plain("to_json", &to_json))
      .attr("from_json", sk::static_op("from_json", {{"data", dict_t}}, &from_json))
      .attr("load_from_dir", sk::static_op("load_from_dir", {{"directory", str_t}}, &load_from_dir))
      .attr("to_proto", plain("to_proto", &to_proto))
      .attr("from_proto", sk::static_op("from_proto", {{"proto_str", bytes_t}}, &from_proto))
      .attr("load_from_url", sk::static_op("load_from_url", {{"url", str_t}}, &load_from_url))
      .attr("__getstate__", plain("__getstate__", &sk::get_state))
      .attr("__setstate__", sk::method("__setstate__", {{"state"}}, &sk::set_state))
      .finish();
}
