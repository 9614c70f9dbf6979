// SkillPair: two skills joined under one combined name. Its JSON form is the
// two-entry list of its skills' forms.
#include "skill_common.hpp"

namespace {

namespace sk = qvx::skills;
using sk::Values;

// Lookups through g_self read this module when called, so from_json and from_proto get the
// SkillPair class that the module init below registers.
qvx::LazyModule g_self("quillavex_core.agent.skill.skill_pair");

py::object attr(const char* name) { return g_self.attr(name); }

// Each pair gets a fresh uuid4 text id, and its name is built from both skills' get_name results
// passed through formatted; skills named a and b give sg-[a,b].
py::object init(Values& v) {
  py::object self = v[0], first = v[1], second = v[2];
  self.attr("id") = py::str(sk::g_uuid.attr("uuid4")());
  py::object a = sk::formatted(first.attr("get_name")());
  py::object b = sk::formatted(second.attr("get_name")());
  self.attr("name") = sk::concat({py::str("sg-["), a, py::str(","), b, py::str("]")});
  self.attr("first_skill") = first;
  self.attr("second_skill") = second;
  return py::none();
}

// Returns a new two-entry list [first_skill, second_skill]; to_list and get_skills share it, so
// editing the returned list leaves the pair unchanged.
py::object both(Values& v) {
  py::list out;
  out.append(v[0].attr("first_skill"));
  out.append(v[0].attr("second_skill"));
  return std::move(out);
}

// The stored name, which must be a text or none.
py::object name_of(Values& v) {
  // Only an exact str or None passes, so a str subclass is refused too; the error names the type,
  // cut to its first 200 characters.
  py::object name = v[0].attr("name");
  if (!PyUnicode_CheckExact(name.ptr()) && !name.is_none())
    qvx::raise_type("Expected unicode, got " + qvx::type_name(name).substr(0, 200));
  return name;
}

// The entries go first, then second, which are the indexes 0 and 1 that from_json reads back.
py::object to_json(Values& v) {
  py::list out;
  out.append(v[0].attr("first_skill").attr("to_json")());
  out.append(v[0].attr("second_skill").attr("to_json")());
  return std::move(out);
}

// Each entry is read by the shape of its form, so a pair, a chooser skill or
// a concerted skill inside the pair comes back as what it was.
py::object from_json(Values& v) {
  py::object data = v[0];
  // The input must be exactly a list; fewer than two entries raise, and entries past the second
  // are ignored.
  qvx::require_exact(data, &PyList_Type, "data", "list");
  if (PyList_GET_SIZE(data.ptr()) < 2) qvx::raise_general("SkillPair Json needs at least 2 skills");
  // PyList_GET_ITEM borrows its items, so each is wrapped as an owned reference before read_part
  // uses it.
  py::object first_form = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), 0));
  py::object second_form = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), 1));
  py::object first = sk::read_part(first_form, "data", 0);
  py::object second = sk::read_part(second_form, "data", 1);
  // The pair is rebuilt through the class, so it gets a new id and a recomputed name; none are
  // taken from the form.
  return attr("SkillPair")(first, second);
}

py::object to_proto(Values& v) { return sk::proto_of(v[0], g_self); }

py::object from_proto(Values& v) {
  // The bytes are decoded into a message and turned into a list, then passed through from_json, so
  // the same list checks apply to proto input.
  py::object form = sk::decode_message(v[0], g_self);
  return attr("SkillPair").attr("from_json")(qvx::parts::bounded_tolist(form, "SkillPair"));
}

}  // namespace

PYBIND11_MODULE(skill_pair, m) {
  m.doc() = "Skill pairs: two skills joined under one combined name.";

  m.attr("List") = py::module_::import("typing").attr("List");
  m.attr("uuid") = py::module_::import("uuid");
  py::object skill = qvx::import_attr("quillavex_core.agent.skill.skill", "Skill");
  m.attr("Skill") = skill;
  m.attr("Deserializer") = qvx::import_attr("quillavex_core.utils.deserializer", "Deserializer");
  m.attr("Serializer") = qvx::import_attr("quillavex_core.utils.serializer", "Serializer");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  qvx::module_logger(m);

  // These type objects serve as the parameter and return annotations of the methods declared
  // below.
  py::object str_t = sk::type_object(&PyUnicode_Type), list_t = sk::type_object(&PyList_Type),
             bytes_t = sk::type_object(&PyBytes_Type);
  py::object skills_t = py::module_::import("typing").attr("List")[skill];

  qvx::ClassBuilder(m, "SkillPair")
      .doc("Two skills joined under the combined name sg-[first,second].")
      .attr("__init__", sk::method("__init__", {{"first_skill", skill}, {"second_skill", skill}}, &init))
      .attr("to_list", sk::method("to_list", {}, &both))
      .attr("get_first_skill", sk::field_getter("get_first_skill", "first_skill", skill))
      .attr("get_second_skill", sk::field_getter("get_second_skill", "second_skill", skill))
      .attr("set_first_skill", sk::field_setter("set_first_skill", "first_skill", "first_skill", skill))
      .attr("get_skills", sk::method("get_skills", {}, &both, skills_t))
      .attr("get_name", sk::method("get_name", {}, &name_of, str_t))
      .attr("__str__", sk::method("__str__", {}, &name_of, str_t))
      .attr("__repr__", sk::method("__repr__", {}, &name_of, str_t))
      .attr("to_json", sk::method("to_json", {}, &to_json, list_t))
      .attr("from_json", sk::static_op("from_json", {{"data", list_t}}, &from_json))
      .attr("to_proto", sk::method("to_proto", {}, &to_proto))
      .attr("from_proto", sk::static_op("from_proto", {{"proto_str", bytes_t}}, &from_proto))
      .finish();
}
