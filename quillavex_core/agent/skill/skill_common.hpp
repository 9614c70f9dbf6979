// What the skill modules (skill, chooser_skill, concerted_skill, skill_pair)
// share: operations with a Python-style parameter list, the model mapping of
// a JSON form, reading a part back by the shape of its form, and the safe
// download of a pretrained archive.
#pragma once

#include <qvx/agent_parts.hpp>
#include <qvx/support.hpp>

#include <cxxabi.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qvx::skills {

inline LazyModule g_skill_module("quillavex_core.agent.skill.skill");
inline LazyModule g_chooser_module("quillavex_core.agent.skill.chooser_skill");
inline LazyModule g_concerted_module("quillavex_core.agent.skill.concerted_skill");
inline LazyModule g_pair_module("quillavex_core.agent.skill.skill_pair");
inline LazyModule g_inspect("inspect");
inline LazyModule g_builtins("builtins");
inline LazyModule g_tempfile("tempfile");
inline LazyModule g_shutil("shutil");
inline LazyModule g_tarfile("tarfile");
inline LazyModule g_urlrequest("urllib.request");
inline LazyModule g_uuid("uuid");

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// One parameter: its name, its annotation (none when null) and its default
// (required when null).
struct Param {
  const char* name;
  py::object annotation = py::object();
  py::object default_value = py::object();
};

using Values = std::vector<py::object>;
using Body = std::function<py::object(Values&)>;

enum class Kind { method, static_op };

// A built-in type as an annotation.
inline py::object type_object(PyTypeObject* t) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
}

// A class operation as a Python `def` would make it: the interpreter's own
// argument errors, `__annotations__`, `__defaults__` and a signature. A method
// binds to its instance, which the body receives first (as `self`).
inline py::object operation(Kind kind, const char* name, std::vector<Param> params, Body body,
                            py::object returns = py::object()) {
  if (kind == Kind::method) params.insert(params.begin(), Param{"self"});
  auto names = std::make_shared<std::vector<const char*>>();
  // One entry per parameter (None for a required one), held by the function
  // as its captures so that the garbage collector sees the default values.
  py::tuple defaults(params.size());
  int required = 0;
  py::dict annotations;
  py::list signature_params;
  py::object parameter = g_inspect.attr("Parameter");
  py::object kind_pk = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::object empty = parameter.attr("empty");
  py::list default_values;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    names->push_back(p.name);
    defaults[i] = p.default_value ? p.default_value : py::none();
    if (!p.default_value) ++required;
    else default_values.append(p.default_value);
    if (p.annotation) annotations[p.name] = p.annotation;
    signature_params.append(parameter(p.name, kind_pk,
                                      py::arg("default") = p.default_value ? p.default_value : empty,
                                      py::arg("annotation") = p.annotation ? p.annotation : empty));
  }
  if (returns) annotations["return"] = returns;

  FunctionSpec spec;
  spec.name = name;
  spec.bind = kind == Kind::method;
  spec.annotations = annotations;
  spec.captures = std::move(defaults);
  std::string fname = name;
  CapturedBody call = [names, required, fname, body = std::move(body)](const py::tuple& defaults, py::args a,
                                                                       py::kwargs k) -> py::object {
    std::vector<PyObject*> out(names->size());
    bind_call(fname.c_str(), names->data(), static_cast<int>(names->size()), required, a, k, out.data());
    Values v;
    v.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i)
      v.push_back(out[i] ? py::reinterpret_borrow<py::object>(out[i])
                         : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), i)));
    return body(v);
  };
  py::object fn = make_function(std::move(spec), std::move(call));
  if (!default_values.empty()) fn.attr("__defaults__") = py::tuple(default_values);
  py::dict sig_kw;
  if (returns) sig_kw["return_annotation"] = returns;
  fn.attr("__signature__") = g_inspect.attr("Signature")(signature_params, **sig_kw);
  if (kind == Kind::static_op) return py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  return fn;
}

inline py::object method(const char* name, std::vector<Param> params, Body body,
                         py::object returns = py::object()) {
  return operation(Kind::method, name, std::move(params), std::move(body), std::move(returns));
}

inline py::object static_op(const char* name, std::vector<Param> params, Body body,
                            py::object returns = py::object()) {
  return operation(Kind::static_op, name, std::move(params), std::move(body), std::move(returns));
}

// A method that reads one field, with the return annotation when given.
inline py::object field_getter(const char* name, const char* field, py::object returns = py::object()) {
  std::string f = field;
  return method(name, {}, [f](Values& v) { return v[0].attr(f.c_str()); }, std::move(returns));
}

// A method that writes one field from its one parameter, with the
// parameter's annotation when given.
inline py::object field_setter(const char* name, const char* param, const char* field,
                               py::object annotation = py::object()) {
  std::string f = field;
  return method(name, {{param, std::move(annotation)}}, [f](Values& v) {
    v[0].attr(f.c_str()) = v[1];
    return py::none();
  });
}

// ---------------------------------------------------------------------------
// Small Python helpers
// ---------------------------------------------------------------------------

inline bool truthy(py::handle o) {
  int t = PyObject_IsTrue(o.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

inline bool is_instance_of(py::handle o, py::handle cls) {
  int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// data[key] of a mapping, or `fallback` when the key is missing.
inline py::object get_or(py::handle data, const char* key, py::object fallback) {
  PyObject* v = PyDict_GetItemString(data.ptr(), key);  // borrowed
  return v ? py::reinterpret_borrow<py::object>(v) : std::move(fallback);
}

inline bool has_key(py::handle data, const char* key) {
  return PyDict_GetItemString(data.ptr(), key) != nullptr;
}

// str(a) + str(b) + ... as a Python text.
inline py::str concat(std::initializer_list<py::object> parts) {
  py::list items;
  for (const py::object& p : parts) items.append(py::str(p));
  return py::str("").attr("join")(items);
}

// format(value, "") as an f-string shows it.
inline py::object formatted(py::handle value) {
  py::str spec("");
  PyObject* r = PyObject_Format(value.ptr(), spec.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The "Invalid child type: " error for a member that is neither a text, a
// skill nor a skill pair.
[[noreturn]] inline void invalid_child(py::handle child) {
  raise_general("Invalid child type: " + str_of(py::type::handle_of(child)));
}

// The names of a chooser skill's children or a concerted skill's members:
// a text itself, a skill's or a skill pair's get_name().
inline py::list member_names(py::handle members, py::handle skill_cls, py::handle pair_cls) {
  py::list names;
  for (py::handle child : members) {
    if (PyUnicode_Check(child.ptr()))
      names.append(child);
    else if (is_instance_of(child, skill_cls) || is_instance_of(child, pair_cls))
      names.append(child.attr("get_name")());
    else
      invalid_child(child);
  }
  return names;
}

// Closes `resource` while an error is on its way: a failure to close is
// dropped, so the first error is the one raised.
inline void close_keeping_error(py::handle resource) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethod(resource.ptr(), "close", nullptr);
  Py_XDECREF(r);
  if (r == nullptr) PyErr_Clear();
  PyErr_Restore(t, v, tb);
}

// ---------------------------------------------------------------------------
// JSON forms
// ---------------------------------------------------------------------------

// base64 text of a value pickled at the default protocol.
inline py::object encode_space(py::handle value) {
  py::object blob = g_skill_module.attr("pickle").attr("dumps")(value);
  return g_skill_module.attr("base64").attr("b64encode")(blob).attr("decode")("utf-8");
}

// The "model" mapping of a skill's or a chooser skill's JSON form.
inline py::dict model_mapping(py::handle self) {
  py::dict model;
  model["directory"] = self.attr("policy_checkpoint_dir");
  model["sim_observation_space"] = encode_space(self.attr("sim_observation_space"));
  model["action_space"] = encode_space(self.attr("action_space"));
  return model;
}

// The JSON forms of a skill's scenarios, in order.
inline py::list scenario_forms(py::handle self) {
  py::list out;
  for (py::handle scenario : self.attr("scenarios")) out.append(scenario.attr("to_json")());
  return out;
}

// The class record of a JSON form's "impl_cls" entry (a missing or ill-typed
// entry is reported under its own name), read with a namespace binding each
// given name to the owning module's attribute of that name.
inline py::object read_impl_cls(py::handle data, LazyModule& owner, std::initializer_list<const char*> names) {
  py::object record = parts::class_record(data, "impl_cls");
  py::dict ns;
  for (const char* name : names) ns[name] = owner.attr(name);
  return g_skill_module.attr("JsonReader").attr("deserialize_cls")(record, ns);
}

// The entries every part's JSON form starts with: its name, its class record
// (written by the owning module's JsonWriter) and its scenarios' forms.
inline py::dict json_head(py::handle self, LazyModule& owner) {
  py::dict out;
  out["name"] = self.attr("name");
  out["impl_cls"] = owner.attr("JsonWriter").attr("serialize_cls")(self.attr("impl_cls"));
  out["scenarios"] = scenario_forms(self);
  return out;
}

// The "scenarios" list of a JSON form (an empty list when missing).
inline py::object scenario_list(py::handle data) { return parts::entry_list(data, "scenarios", py::list()); }

// Adds to `part` the scenarios of their JSON forms, in order, read by the
// owning module's Scenario. A form that is no plain mapping is reported as
// its item of "scenarios".
inline void add_scenarios(py::handle part, py::handle forms, LazyModule& owner) {
  py::object scenario_type = owner.attr("Scenario");
  size_t index = 0;
  for (py::handle form : forms) {
    if (!PyDict_CheckExact(form.ptr())) parts::raise_item_type(form, "scenarios", index, "dict");
    part.attr("add_scenario")(scenario_type.attr("from_json")(form));
    ++index;
  }
}

// ---------------------------------------------------------------------------
// Protocol forms, pickling and selection state
// ---------------------------------------------------------------------------

// to_proto(): the part's JSON form serialized by the owning module's Serializer.
inline py::object proto_of(py::handle self, LazyModule& owner) {
  return owner.attr("Serializer").attr("serialize")(self.attr("to_json")());
}

// The decoded value of a serialized DataType message, read with the owning
// module's protocol classes and Deserializer.
inline py::object decode_message(py::object proto_str, LazyModule& owner) {
  require_exact(proto_str, &PyBytes_Type, "proto_str", "bytes");
  py::object message = owner.attr("proto").attr("DataType")();
  message.attr("ParseFromString")(proto_str);
  return owner.attr("Deserializer").attr("deserialize")(message);
}

// __getstate__: a copy of the instance's attributes.
inline py::object get_state(Values& v) { return v[0].attr("__dict__").attr("copy")(); }

// __setstate__: the instance's attributes updated from the state.
inline py::object set_state(Values& v) {
  v[0].attr("__dict__").attr("update")(v[1]);
  return py::none();
}

// `prefix` followed by a new random UUID.
inline py::object new_id(const char* prefix) { return py::str(prefix) + py::str(g_uuid.attr("uuid4")()); }

// The start of a chooser or concerted skill's construction: the name must be
// exactly a text, then the skill's own construction (as super() of `cls`
// gives it), then the members must not be empty; the id starts with
// `id_prefix`.
inline void start_composite(py::handle self, py::handle cls, py::handle name, py::handle impl_cls,
                            py::handle members, const char* id_prefix) {
  require_exact(name, &PyUnicode_Type, "name", "str");
  g_builtins.attr("super")(cls, self).attr("__init__")(name, impl_cls);
  if (py::len(members) == 0) raise_general("A chooser skill requires atleast 1 child to be added");
  self.attr("id") = new_id(id_prefix);
}

// The selection state a chooser or concerted skill starts with (first
// choice, no scenarios of its own), then the "selector_kill_created" event
// sent through the owning module's telemetry.
inline void start_selection(py::handle self, LazyModule& owner) {
  self.attr("current_skill_selection_index") = py::int_(0);
  self.attr("current_selection") = py::int_(0);
  self.attr("scenarios") = py::list();
  py::dict properties;
  properties["id"] = py::str(self.attr("id"));
  properties["skill_name"] = self.attr("get_name")();
  properties["impl_cls"] = self.attr("impl_cls");
  owner.attr("telemetry").attr("track")("selector_kill_created", properties);
}

// Rebuilds an agent part from its JSON form by the form's shape: a two-entry
// list (or the array the decoder gives for one) is a skill pair, a mapping
// with "children" a chooser skill, one with "concerted_skills" a concerted
// skill, any other mapping a plain skill. The form is item `index` of the
// list `key` of the form being read; anything else is refused under that
// name ("key[index]").
inline py::object read_part(py::handle form, const char* key, size_t index) {
  py::object f = py::reinterpret_borrow<py::object>(form);
  if (PyDict_CheckExact(form.ptr())) {
    if (has_key(form, "children")) return g_chooser_module.attr("ChooserSkill").attr("from_json")(f);
    if (has_key(form, "concerted_skills"))
      return g_concerted_module.attr("ConcertedSkill").attr("from_json")(f);
    return g_skill_module.attr("Skill").attr("from_json")(f);
  }
  if (PyList_CheckExact(form.ptr()) && PyList_GET_SIZE(form.ptr()) == 2) {
    return g_pair_module.attr("SkillPair").attr("from_json")(f);
  }
  if (is_instance_of(form, g_skill_module.attr("np").attr("ndarray")) && py::len(form) == 2) {
    return g_pair_module.attr("SkillPair").attr("from_json")(parts::bounded_tolist(f, "SkillPair"));
  }
  parts::raise_item_type(form, key, index, "dict");
}

// Opens directory + file_name as UTF-8 text, decodes it as one JSON document
// and hands the value to `reader` while the file is open. The directory must
// be exactly a text.
inline py::object read_json_file(py::object directory, const char* file_name, py::object reader) {
  require_exact(directory, &PyUnicode_Type, "directory", "str");
  py::object path = directory + py::str(file_name);
  py::object file = g_builtins.attr("open")(path, "r", py::arg("encoding") = "utf-8");
  py::object result;
  try {
    py::object data = g_skill_module.attr("json").attr("load")(file);
    result = reader(data);
  } catch (...) {
    close_keeping_error(file);
    throw;
  }
  file.attr("close")();
  return result;
}

// ---------------------------------------------------------------------------
// Pretrained archives
// ---------------------------------------------------------------------------

// A URL for the log: user-info, query and fragment left out.
inline std::string redact_url(const std::string& url) {
  size_t start = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  size_t tail = url.find_first_of("?#", end);
  if (tail == std::string::npos) tail = url.size();
  return url.substr(0, start) + authority + url.substr(end, tail - end);
}

// The file name the download is stored under: what follows the URL's last
// "/" (user-info, query and fragment left out), so a URL without a path
// ("http://host:port") gives "host:port".
inline std::string archive_file_name(const std::string& url) {
  std::string shown = redact_url(url);
  return shown.substr(shown.rfind('/') + 1);
}

// Marks the calling thread as inside a download (in the thread's own state,
// shared by every module), so an archive that names another URL is not
// followed.
class DownloadMark {
 public:
  static constexpr const char* kKey = "quillavex_core.agent.skill.downloading";
  static bool active() {
    PyObject* d = PyThreadState_GetDict();
    return d != nullptr && PyDict_GetItemString(d, kKey) != nullptr;
  }
  DownloadMark() {
    PyObject* d = PyThreadState_GetDict();
    if (d == nullptr || PyDict_SetItemString(d, kKey, Py_True) < 0) throw py::error_already_set();
  }
  ~DownloadMark() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* d = PyThreadState_GetDict();
    if (d != nullptr && PyDict_DelItemString(d, kKey) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  DownloadMark(const DownloadMark&) = delete;
  DownloadMark& operator=(const DownloadMark&) = delete;
};

inline py::object limit(const char* name) { return g_skill_module.attr(name); }

inline bool is_web_url(py::handle url) {
  py::object scheme = g_skill_module.attr("urllib").attr("parse").attr("urlsplit")(url).attr("scheme");
  std::string s = str_of(scheme.attr("lower")());
  return s == "http" || s == "https";
}

// An opener whose redirects go to http and https URLs only: a redirect to any
// other scheme is refused before anything connects to it.
inline py::object web_only_opener() {
  py::object base = g_urlrequest.attr("HTTPRedirectHandler");
  FunctionSpec spec;
  spec.name = "redirect_request";
  spec.qualname = "WebOnlyRedirects.redirect_request";
  spec.module = "quillavex_core.agent.skill.skill";
  spec.params = "self, req, fp, code, msg, headers, newurl";
  spec.captures = py::make_tuple(base);
  py::object redirect = make_function(std::move(spec), [](const py::tuple& held, py::args a, py::kwargs k) {
    if (a.size() == 7 && !is_web_url(a[6])) {
      a[2].attr("close")();  // the redirecting answer, not read further
      raise_value("Only http and https URLs are downloaded (redirected to " + redact_url(utf8_of(a[6])) + ")");
    }
    return held[0].attr("redirect_request")(*a, **k);
  });
  py::dict ns;
  ns["redirect_request"] = redirect;
  ns["__module__"] = "quillavex_core.agent.skill.skill";
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "WebOnlyRedirects", py::make_tuple(base), ns);
  return g_urlrequest.attr("build_opener")(cls());
}

// Fetches an http(s) URL into `local_path`, within the timeout and the size cap.
inline void download(py::object url, py::object local_path) {
  if (!is_web_url(url)) raise_value("Only http and https URLs are downloaded");
  py::object cap = limit("MAX_DOWNLOAD_BYTES");
  py::object response = web_only_opener().attr("open")(url, py::arg("timeout") = limit("DOWNLOAD_TIMEOUT"));
  auto too_large = [] { raise_value("The download is larger than MAX_DOWNLOAD_BYTES"); };
  try {
    if (!is_web_url(response.attr("geturl")())) raise_value("Only http and https URLs are downloaded");
    py::object length = response.attr("headers").attr("get")("Content-Length");
    if (!length.is_none()) {
      py::object stripped = length.attr("strip")();
      if (truthy(stripped.attr("isdigit")()) && py::int_(stripped) > cap) too_large();
    }
    py::object file = g_builtins.attr("open")(local_path, "wb");
    try {
      py::int_ total(0);
      for (;;) {
        py::object chunk = response.attr("read")(1 << 20);
        if (py::len(chunk) == 0) break;
        total = py::int_(total + py::int_(py::len(chunk)));
        if (total > cap) too_large();
        file.attr("write")(chunk);
      }
    } catch (...) {
      close_keeping_error(file);
      throw;
    }
    file.attr("close")();
  } catch (...) {
    close_keeping_error(response);
    throw;
  }
  response.attr("close")();
}

// A member path is safe when it is relative and has no ".." part.
inline bool safe_relative(py::handle name) {
  std::string n = str_of(name);
  if (n.empty() || n[0] == '/') return false;
  size_t pos = 0;
  while (pos <= n.size()) {
    size_t next = n.find('/', pos);
    if (next == std::string::npos) next = n.size();
    if (n.compare(pos, next - pos, "..") == 0 && next - pos == 2) return false;
    pos = next + 1;
  }
  return true;
}

[[noreturn]] inline void refuse_member(py::handle member, const char* why) {
  raise_value("Refused archive member '" + str_of(member.attr("name")) + "': " + why);
}

// Checks every member before anything is written: relative names without
// "..", symbolic links that stay below their own directory, hard links to
// other members, no devices or pipes, and the total size within the cap.
inline py::list checked_members(py::object tar) {
  py::list members = tar.attr("getmembers")();
  py::int_ total(0);
  for (py::handle m : members) {
    if (!safe_relative(m.attr("name"))) refuse_member(m, "absolute or parent path");
    if (truthy(m.attr("issym")()) || truthy(m.attr("islnk")())) {
      if (!safe_relative(m.attr("linkname"))) refuse_member(m, "link leaves the archive's directory");
    } else if (truthy(m.attr("isreg")())) {
      total = py::int_(total + m.attr("size"));
    } else if (!truthy(m.attr("isdir")())) {
      refuse_member(m, "not a file, directory or link");
    }
  }
  if (total > limit("MAX_EXTRACTED_BYTES")) raise_value("The archive's content is larger than MAX_EXTRACTED_BYTES");
  return members;
}

inline void extract(py::object archive, py::object directory) {
  py::object tar = g_tarfile.attr("open")(archive);
  try {
    py::list members = checked_members(tar);
    if (py::hasattr(g_tarfile.get(), "data_filter")) {
      tar.attr("extractall")(directory, py::arg("members") = members, py::arg("filter") = "data");
    } else {
      tar.attr("extractall")(directory, py::arg("members") = members);
    }
  } catch (...) {
    close_keeping_error(tar);
    throw;
  }
  tar.attr("close")();
}

inline void remove_tree_quietly(py::handle directory) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  try {
    g_shutil.attr("rmtree")(directory, py::arg("ignore_errors") = true);
  } catch (py::error_already_set&) {
  }
  PyErr_Restore(t, v, tb);
}

// Downloads the archive at `url` into a new temporary directory, unpacks it
// there and hands the directory to `loader`; the directory is removed before
// returning. A failure is logged through `owner`'s logger as `failure_head`,
// the URL, ", error: " and the error's text, and gives none.
inline py::object load_archive(py::object url, py::object loader, LazyModule& owner, const char* failure_head) {
  require_exact(url, &PyUnicode_Type, "url", "str");
  std::string shown = redact_url(utf8_of(url));
  auto fail = [&](const std::string& why) -> py::object {
    owner.attr("logger").attr("error")(py::str(failure_head + shown + ", error: " + why));
    return py::none();
  };
  if (DownloadMark::active()) return fail("a URL named inside a downloaded archive is not followed");
  DownloadMark mark;
  py::object directory;
  try {
    return catch_exception(
        [&] {
          directory = g_tempfile.attr("mkdtemp")();
          py::object logger = owner.attr("logger");
          logger.attr("info")(py::str("Downloading model from " + shown));
          py::object local = directory + py::str("/" + archive_file_name(utf8_of(url)));
          download(url, local);
          logger.attr("info")(py::str("Unzipping file ") + local);
          extract(local, directory);
          logger.attr("info")(py::str("Loading model from ") + directory);
          py::object result = loader(directory);
          g_shutil.attr("rmtree")(directory);
          return result;
        },
        [&](py::object err) {
          if (directory) remove_tree_quietly(directory);
          return fail(str_of(err));
        });
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // What is no Exception (an interrupt, a C++ error) passes on.
    if (directory) remove_tree_quietly(directory);
    throw;
  }
}

}  // namespace qvx::skills
