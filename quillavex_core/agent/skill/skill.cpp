// Skill: the basic unit of an agent. A skill names its implementation class
// (a Teacher subclass makes it trainable, any other class a scripted
// controller), its observation and action spaces and its scenario
// curriculum. It is written to and read from its JSON form, its protocol
// form and a skill directory, and a pretrained skill can be fetched from a
// URL.
//
// Skill is a plain Python class whose state lives in the instance __dict__,
// so composite skills can derive from it together with ABC.
#include "skill_common.hpp"

namespace {

namespace sk = qvx::skills;
using sk::field_getter;
using sk::field_setter;
using sk::Values;

// The module's own attributes (standard modules, imported classes, logger, telemetry and download
// limits) are all read through this handle when an operation runs, not captured when the module is
// set up.
qvx::LazyModule g_self("quillavex_core.agent.skill.skill");

py::object attr(const char* name) { return g_self.attr(name); }
py::object skill_cls() { return attr("Skill"); }

// pickle.loads(base64.b64decode(text))
py::object decode_space(py::handle text) {
  // Reverses the encoding that the model mapping of to_json uses for each space: base64 text in,
  // the unpickled object out.
  return attr("pickle").attr("loads")(attr("base64").attr("b64decode")(text));
}

// ---- construction, identity and implementation class ------------------------

py::object init(Values& v) {
  // v holds the bound arguments in declaration order, with self first.
  py::object self = v[0], skill_name = v[1], impl_cls = v[2];
  qvx::require_exact(skill_name, &PyUnicode_Type, "skill_name", "str");
  py::list init_params;
  init_params.append(skill_name);
  init_params.append(impl_cls);
  // The constructor's arguments are kept in call order, name first.
  self.attr("init_params") = init_params;
  self.attr("id") = sk::new_id("skill-");
  self.attr("name") = skill_name;
  self.attr("impl_cls") = impl_cls;
  self.attr("scenarios") = py::list();
  self.attr("current_scenario_idx") = py::int_(0);
  self.attr("test_scenarios") = py::list();
  // The scenario list was just emptied, so this call appends no samples; test samples only appear
  // when create_test_scenarios is called again after scenarios are added.
  self.attr("create_test_scenarios")();
  self.attr("current_scenario_idx") = py::int_(0);
  self.attr("done_training") = py::bool_(false);
  self.attr("sim_observation_space") = py::none();
  self.attr("action_space") = py::none();
  self.attr("policy_checkpoint_dir") = py::none();
  py::dict properties;
  // The id is passed through str() for the event; the "teacher" property needs impl_cls to have a
  // __name__, so an object without one fails construction here, after the fields are set.
  properties["id"] = py::str(self.attr("id"));
  properties["skill_name"] = skill_name;
  properties["teacher"] = impl_cls.attr("__name__");
  attr("telemetry").attr("track")("skill_created", properties);
  return py::none();
}

bool has_teacher(py::handle self) {
  py::object impl = self.attr("impl_cls");
  py::object teacher = attr("Teacher");
  // PyObject_IsSubclass returns -1 with an exception set, for instance when impl_cls is not a
  // class, and that error is raised to the caller.
  int r = PyObject_IsSubclass(impl.ptr(), teacher.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// is_trainable() and has_teacher(): the implementation class is a Teacher.
py::object teacher_test(Values& v) { return py::bool_(has_teacher(v[0])); }

// ---- scenario curriculum ------------------------------------------------------

py::object add_scenario(Values& v) {
  py::object self = v[0], scenario = v[1];
  py::object scenario_type = attr("Scenario");
  // A Scenario is appended as given, a dict is wrapped in a new Scenario, and a list is walked
  // item by item; for example [{"a": 1}, [s]] appends Scenario({"a": 1}) and then s.
  if (sk::is_instance_of(scenario, scenario_type)) {
    self.attr("scenarios").attr("append")(scenario);
  } else if (PyDict_Check(scenario.ptr())) {
    self.attr("scenarios").attr("append")(scenario_type(scenario));
  } else if (PyList_Check(scenario.ptr())) {
    // Recursion goes through the attribute rather than this function, so nested lists are
    // flattened and an add_scenario override on a subclass handles each item.
    for (py::handle item : scenario) self.attr("add_scenario")(item);
  } else {
    qvx::raise_general("Invalid scenario type: " + qvx::str_of(py::type::handle_of(scenario)));
  }
  return py::none();
}

// Appends five samples per scenario to the existing list without clearing it, so each call with
// three scenarios adds fifteen more samples.
py::object create_test_scenarios(Values& v) {
  py::object self = v[0];
  py::object samples = self.attr("test_scenarios");
  for (py::handle scenario : self.attr("scenarios")) {
    for (int i = 0; i < 5; ++i) samples.attr("append")(scenario.attr("sample")());
  }
  return py::none();
}

py::object move_to_next_scenario(Values& v) {
  py::object self = v[0];
  // Once training is done the index stays where it stopped, one past the last scenario.
  if (sk::truthy(self.attr("done_training"))) return py::none();
  // Example with three scenarios: index 0 becomes 1 and the log shows "2 out of 3"; index 2
  // becomes 3, which is not below 3, so the skill is marked done. With no scenarios, the first
  // call finishes at once.
  py::object idx = py::object(self.attr("current_scenario_idx")) + py::int_(1);
  self.attr("current_scenario_idx") = idx;
  py::object count = py::int_(py::len(self.attr("scenarios")));
  py::object logger = attr("logger");
  if (idx < count) {
    logger.attr("info")(sk::concat({self.attr("id"), py::str(": Moving to next scenario! "),
                                    idx + py::int_(1), py::str(" out of "), count}));
  } else {
    logger.attr("info")(sk::concat({self.attr("id"), py::str(": Passed all scenarios!")}));
    self.attr("done_training") = py::bool_(true);
  }
  return py::none();
}

py::object get_current_scenario(Values& v) {
  py::object self = v[0];
  py::object scenarios = self.attr("scenarios");
  if (py::len(scenarios) == 0) return py::none();
  // After training the index equals the scenario count and is out of range, so the last scenario
  // is returned instead.
  if (sk::truthy(self.attr("done_training"))) return scenarios[py::int_(-1)];
  return scenarios[self.attr("current_scenario_idx")];
}

// ---- dictionary form -----------------------------------------------------------

// A scenario entry's dictionary form: a parameter as its value, a nested
// scenario as its mapping.
py::object entry_form(py::handle entry) {
  // A nested Scenario is written through its own to_json, and any other entry through its value
  // attribute.
  if (sk::is_instance_of(entry, attr("Scenario"))) return entry.attr("to_json")();
  return entry.attr("value");
}

py::object to_dict(Values& v) {
  py::object self = v[0];
  py::dict out;
  out["id"] = self.attr("id");
  // reward_func and trainable are not set by __init__; until they are, the __getattr__ hook makes
  // these reads give None.
  out["reward_func"] = self.attr("reward_func");
  py::dict scenarios;
  out["scenario"] = scenarios;
  Py_ssize_t position = 0;
  for (py::handle scenario : self.attr("scenarios")) {
    py::dict entries;
    // Scenarios are keyed by their integer position, starting at 0.
    scenarios[py::int_(position++)] = entries;
    // The items are copied into a list first, so the state mapping is not iterated live while the
    // entries are built.
    for (py::handle item : py::list(scenario.attr("state").attr("items")())) {
      entries[item[py::int_(0)]] = entry_form(item[py::int_(1)]);
    }
  }
  out["trainable"] = self.attr("trainable");
  return std::move(out);
}

// Each position of "scenario" gets a new Scenario of its entries, in place of
// the one held there; a position at or past the end is appended.
py::object from_dict(Values& v) {
  py::object self = v[0], skill_dict = v[1];
  // The "id" entry becomes the skill's name; the skill's own id is left unchanged.
  self.attr("name") = skill_dict[py::str("id")];
  self.attr("reward_func") = skill_dict[py::str("reward_func")];
  py::object forms = skill_dict[py::str("scenario")];
  // A missing "scenario" key raises here, while an empty or false value stops after the name and
  // reward function.
  if (!sk::truthy(forms)) return py::none();
  py::object scenario_type = attr("Scenario");
  py::object scenarios = self.attr("scenarios");
  for (py::handle item : py::list(forms.attr("items")())) {
    py::object position = item[py::int_(0)];
    // The entries are copied into a fresh dict before the Scenario is built.
    py::object scenario = scenario_type(py::dict(item[py::int_(1)]));
    // The length is read again on every item, so appends count. With one scenario held and
    // positions {0, 5}, position 0 replaces it and position 5 is appended at index 1.
    if (position >= py::int_(py::len(scenarios))) scenarios.attr("append")(scenario);
    else scenarios[position] = scenario;
  }
  return py::none();
}

// ---- model options, directories and archives -----------------------------------

py::object load(Values& v) {
  py::object self = v[0], options = v[1];
  py::object url = options.attr("url");
  // A URL takes precedence over a directory. Either way the result is a newly read Skill that is
  // returned, and self is not modified.
  if (!url.is_none()) return self.attr("load_from_url")(url);
  py::object directory = options.attr("directory");
  if (!directory.is_none()) return self.attr("load_from_dir")(directory);
  attr("logger").attr("warn")(sk::concat({py::str("Could not load the pretrained skill '"), self.attr("name"),
                                          py::str("' as no URL or directory was provided")}));
  return py::none();
}

py::object load_from_url(Values& v) {
  // The loader is Skill.load_from_dir as the module holds it at call time. Download, unpacking and
  // loading failures are logged and give None.
  return sk::load_archive(v[0], skill_cls().attr("load_from_dir"), g_self,
                          "Could not load the pretrained skill from url ");
}

py::object load_from_dir(Values& v) {
  // The file read is directory + "/skill.json", so the directory is given without a trailing
  // slash.
  return sk::read_json_file(v[0], "/skill.json", skill_cls().attr("from_json"));
}

// The URL way only starts the download (a failure is logged there); the
// skill it yields is not kept. Otherwise the directory and the spaces that
// the record carries are set; a space text that is none is not set.
py::object load_model_options(Values& v) {
  py::object self = v[0], options = v[1];
  py::object url = options.attr("url");
  if (!url.is_none()) {
    self.attr("load_from_url")(url);
    return py::none();
  }
  // The directory is set even when it is None, which clears any earlier checkpoint directory.
  self.attr("set_checkpoint_directory")(options.attr("directory"));
  py::object observation = options.attr("sim_observation_space");
  if (!observation.is_none()) self.attr("set_sim_observation_space")(decode_space(observation));
  // The observation space is set for controllers as well, but only a skill whose implementation
  // class is a Teacher gets an action space.
  if (sk::truthy(self.attr("is_controller")())) return py::none();
  py::object action = options.attr("action_space");
  if (!action.is_none()) self.attr("set_action_space")(decode_space(action));
  return py::none();
}

py::object restore_from_checkpoint(Values& v) {
  qvx::require_exact(v[1], &PyUnicode_Type, "checkpoint_dir", "str");
  v[0].attr("set_checkpoint_directory")(v[1]);
  return py::none();
}

// ---- JSON and protocol forms -------------------------------------------------

py::object to_json(Values& v) {
  py::object self = v[0];
  // Holds name, class record and scenario forms. Both spaces are encoded even when they are None.
  py::dict out = sk::json_head(self, g_self);
  out["model"] = sk::model_mapping(self);
  return std::move(out);
}

py::object from_json(Values& v) {
  py::object data = v[0];
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  // A missing name gives an empty name.
  py::object name = sk::get_or(data, "name", py::str(""));
  py::object impl_cls = sk::read_impl_cls(data, g_self, {"Teacher", "Controller"});
  // Building through the constructor gives the skill a fresh id, fires the creation event and
  // resets the curriculum; none of these come from the JSON form.
  py::object skill = skill_cls()(name, impl_cls);
  if (sk::has_key(data, "model")) {
    // The "model" mapping is validated into SkillModelOptions first, so loading only sees a
    // checked record.
    py::object options = attr("SkillModelOptions").attr("model_validate")(data[py::str("model")]);
    skill.attr("load_model_options")(options);
  }
  // Scenarios are added after the model options, in list order, each through add_scenario.
  sk::add_scenarios(skill, sk::scenario_list(data), g_self);
  return skill;
}

py::object to_proto(Values& v) { return sk::proto_of(v[0], g_self); }

// The bytes are parsed as a DataType message, deserialized, and the resulting value is read as a
// JSON form.
py::object from_proto(Values& v) { return skill_cls().attr("from_json")(sk::decode_message(v[0], g_self)); }

// ---- object hooks ------------------------------------------------------------

py::object get_missing(Values& v) {
  // Python calls __getattr__ only after normal lookup fails. The name is then looked up directly
  // in the instance dict, and a missing name gives None rather than AttributeError.
  py::object d = v[0].attr("__dict__");
  PyObject* found = PyDict_Check(d.ptr()) ? PyDict_GetItemWithError(d.ptr(), v[1].ptr()) : nullptr;
  // A NULL result with no exception set only means the key is absent; a lookup error, such as an
  // unhashable key, is raised.
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return found ? py::reinterpret_borrow<py::object>(found) : py::none();
}

// Copies both spaces and the curriculum position through the other skill's getters; name, id,
// implementation class and scenarios stay as they were.
py::object update(Values& v) {
  py::object self = v[0], other = v[1];
  self.attr("set_sim_observation_space")(other.attr("get_sim_observation_space")());
  self.attr("set_action_space")(other.attr("get_action_space")());
  self.attr("current_scenario_idx") = other.attr("get_current_scenario_idx")();
  self.attr("done_training") = other.attr("is_done_training")();
  return py::none();
}

}  // namespace

PYBIND11_MODULE(skill, m) {
  m.doc() = "Skills: the basic unit of an agent, with their curriculum, forms and pretrained models.";

  // Standard facilities, read through the module at call time.
  for (const char* name : {"base64", "json", "os", "pickle", "tempfile", "tarfile", "uuid"})
    m.attr(name) = py::module_::import(name);
  // Importing a package does not by itself load its submodules, so request and parse are imported
  // first to make urllib.request and urllib.parse reachable from the bound package.
  py::module_::import("urllib.request");
  py::module_::import("urllib.parse");
  m.attr("urllib") = py::module_::import("urllib");
  m.attr("np") = py::module_::import("numpy");
  py::object typing = py::module_::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Union") = typing.attr("Union");

  // The shared helpers find these names through the owning module (JsonWriter, Serializer,
  // Deserializer, proto, Scenario, telemetry), so each must be bound here.
  m.attr("SkillModelOptions") = qvx::import_attr("quillavex_core.agent.skill.skill_settings", "SkillModelOptions");
  m.attr("proto") = py::module_::import("quillavex_core.proto.quillavex.v1.main_pb2");
  py::object controller = qvx::import_attr("quillavex_core.agent.controller", "Controller");
  m.attr("Controller") = controller;
  py::object scenario = qvx::import_attr("quillavex_core.agent.scenario.scenario", "Scenario");
  m.attr("Scenario") = scenario;
  py::object teacher = qvx::import_attr("quillavex_core.agent.teaching", "Teacher");
  m.attr("Teacher") = teacher;
  m.attr("telemetry") = qvx::import_attr("quillavex_core.singletons.telemetry", "telemetry");
  py::object warning_filters = py::module_::import("quillavex_core.utils.warning_filters");
  m.attr("warning_filters") = warning_filters;
  m.attr("Deserializer") = qvx::import_attr("quillavex_core.utils.deserializer", "Deserializer");
  m.attr("JsonReader") = qvx::import_attr("quillavex_core.utils.json_reader", "JsonReader");
  m.attr("Serializer") = qvx::import_attr("quillavex_core.utils.serializer", "Serializer");
  py::object json_writer = qvx::import_attr("quillavex_core.utils.json_writer", "JsonWriter");
  m.attr("JsonWriter") = json_writer;
  qvx::module_logger(m);
  // The filters are applied once the logger exists, when the module is first imported.
  warning_filters.attr("apply")();

  // Limits of a pretrained archive's download: the socket time-out in
  // seconds, the size of the download and the total size of its files.
  m.attr("DOWNLOAD_TIMEOUT") = py::float_(60.0);
  // 4 << 30 is 4,294,967,296 bytes, 4 GiB; the download's running total is checked against it
  // chunk by chunk.
  m.attr("MAX_DOWNLOAD_BYTES") = py::int_(4LL << 30);
  // 16 << 30 is 17,179,869,184 bytes, 16 GiB, compared with the summed sizes of the archive's
  // regular files before any member is extracted.
  m.attr("MAX_EXTRACTED_BYTES") = py::int_(16LL << 30);

  py::object str_t = sk::type_object(&PyUnicode_Type), dict_t = sk::type_object(&PyDict_Type),
             list_t = sk::type_object(&PyList_Type), bytes_t = sk::type_object(&PyBytes_Type);
  py::object union_ = typing.attr("Union");
  // Union[Teacher, Controller] is the annotation shared by __init__, set_impl_cls and
  // get_impl_cls.
  py::object impl_union = union_[py::make_tuple(teacher, controller)];
  py::object scenario_union = union_[py::make_tuple(scenario, dict_t, list_t)];
  // Union[None, Scenario] is the return annotation of get_current_scenario, which gives None when
  // no scenarios are held.
  py::object maybe_scenario = union_[py::make_tuple(py::none(), scenario)];
  py::object options_t = m.attr("SkillModelOptions");

  // Builds a method whose only parameter is self, with an optional return annotation.
  auto noarg = [](const char* name, py::object (*body)(Values&), py::object returns = py::object()) {
    return sk::method(name, {}, body, std::move(returns));
  };

  // Skill is built as an ordinary Python class from these functions. is_trainable and has_teacher
  // share one body; set_checkpoint_directory takes "directory" and writes policy_checkpoint_dir.
  // Pickling copies the instance dict and updates it back, while copy and deepcopy both return the
  // same object.
  qvx::ClassBuilder(m, "Skill")
      .doc("A named unit of decision-making whose behaviour lives in a user implementation class.")
      .attr("__init__", sk::method("__init__", {{"skill_name", str_t}, {"impl_cls", impl_union}}, &init))
      .attr("add_scenario", sk::method("add_scenario", {{"scenario", scenario_union}}, &add_scenario))
      .attr("set_impl_cls", field_setter("set_impl_cls", "impl_cls", "impl_cls", impl_union))
      .attr("get_impl_cls", field_getter("get_impl_cls", "impl_cls", impl_union))
      .attr("set_trainable", field_setter("set_trainable", "trainable", "trainable"))
      .attr("create_test_scenarios", noarg("create_test_scenarios", &create_test_scenarios))
      .attr("to_dict", noarg("to_dict", &to_dict))
      .attr("from_dict", sk::method("from_dict", {{"skill_dict"}}, &from_dict))
      .attr("move_to_next_scenario", noarg("move_to_next_scenario", &move_to_next_scenario))
      .attr("get_current_scenario", noarg("get_current_scenario", &get_current_scenario, maybe_scenario))
      .attr("get_current_scenario_idx", field_getter("get_current_scenario_idx", "current_scenario_idx"))
      .attr("is_trainable", noarg("is_trainable", &teacher_test))
      .attr("load", sk::method("load", {{"options", options_t}}, &load))
      .attr("load_from_url", sk::static_op("load_from_url", {{"url", str_t}}, &load_from_url))
      .attr("load_from_dir", sk::static_op("load_from_dir", {{"directory", str_t}}, &load_from_dir))
      .attr("has_teacher", noarg("has_teacher", &teacher_test))
      .attr("is_controller", sk::method("is_controller", {}, [](Values& v) {
        // Negates the has_teacher attribute rather than calling the helper, so a subclass that
        // overrides has_teacher changes this result too.
        return py::bool_(!sk::truthy(v[0].attr("has_teacher")()));
      }))
      .attr("set_id", field_setter("set_id", "id", "id"))
      .attr("get_id", field_getter("get_id", "id"))
      .attr("set_name", field_setter("set_name", "name", "name"))
      .attr("get_name", field_getter("get_name", "name"))
      .attr("is_done_training", field_getter("is_done_training", "done_training"))
      .attr("set_checkpoint_directory", field_setter("set_checkpoint_directory", "directory", "policy_checkpoint_dir"))
      .attr("get_checkpoint_dir", field_getter("get_checkpoint_dir", "policy_checkpoint_dir"))
      .attr("set_action_space", field_setter("set_action_space", "action_space", "action_space"))
      .attr("set_sim_observation_space",
            field_setter("set_sim_observation_space", "sim_observation_space", "sim_observation_space"))
      .attr("get_action_space", field_getter("get_action_space", "action_space"))
      .attr("get_sim_observation_space", field_getter("get_sim_observation_space", "sim_observation_space"))
      .attr("__getattr__", sk::method("__getattr__", {{"item"}}, &get_missing))
      .attr("__str__", sk::method("__str__", {}, [](Values& v) {
        // The name passes through str(), so a name that is not text is still shown.
        return py::object(py::str("Skill: ") + py::str(v[0].attr("name")));
      }))
      .attr("to_json", noarg("to_json", &to_json))
      .attr("from_json", sk::static_op("from_json", {{"data", dict_t}}, &from_json))
      .attr("load_model_options", sk::method("load_model_options", {{"model_options", options_t}},
                                             &load_model_options))
      .attr("restore_from_checkpoint", sk::method("restore_from_checkpoint", {{"checkpoint_dir", str_t}},
                                                  &restore_from_checkpoint))
      .attr("to_proto", noarg("to_proto", &to_proto))
      .attr("update", sk::method("update", {{"other_skill"}}, &update))
      .attr("from_proto", sk::static_op("from_proto", {{"proto_str", bytes_t}}, &from_proto))
      .attr("__getstate__", noarg("__getstate__", &sk::get_state))
      .attr("__setstate__", sk::method("__setstate__", {{"state"}}, &sk::set_state))
      .attr("__deepcopy__", sk::method("__deepcopy__", {{"memo"}}, [](Values& v) { return v[0]; }))
      .attr("__copy__", sk::method("__copy__", {}, [](Values& v) { return v[0]; }))
      .finish();
}
