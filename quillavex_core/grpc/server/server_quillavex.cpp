// ServerQuillavex: the simulator interface. A user simulator class implements
// its twelve operations; the servicer calls each by name on the one instance
// it creates. The base operations do nothing and return None; they run only
// when an implementation calls up to them.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Operation {
  const char* name;
  std::vector<const char*> params;  // after the instance
  const char* env_id_annotation;    // only Make annotates a parameter
  const char* result;               // annotation text of the result, or null
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"Make", {"env_id", "env_init"}, "str", "EnvSpec"},
      {"ObservationSpaceInfo", {}, nullptr, "Space"},
      {"ActionSpaceInfo", {}, nullptr, "Space"},
      {"ActionSpaceSample", {}, nullptr, "Any"},
      {"Reset", {}, nullptr, "Tuple[Any, Dict[str, Any]]"},
      {"Step", {"action"}, nullptr, "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]"},
      {"Close", {}, nullptr, nullptr},
      {"SetScenario", {"scenario"}, nullptr, nullptr},
      {"GetScenario", {}, nullptr, nullptr},
      {"SetRenderMode", {"render_mode"}, nullptr, nullptr},
      {"GetRenderMode", {}, nullptr, nullptr},
      {"GetRender", {}, nullptr, nullptr},
  };
  return ops;
}

// The abstract operation `op`: binds its arguments as the interpreter does
// for `def op(self, ...)`; the base Make also checks that env_id is exactly
// a text.
py::object abstract_operation(const Operation& op) {
  qvx::FunctionSpec spec;
  spec.name = op.name;
  spec.abstract = true;
  py::dict annotations;
  if (op.env_id_annotation) annotations["env_id"] = op.env_id_annotation;
  if (op.result) annotations["return"] = op.result;
  spec.annotations = annotations;
  std::vector<const char*> names{"self"};
  names.insert(names.end(), op.params.begin(), op.params.end());
  for (const char* p : names) spec.params += spec.params.empty() ? p : std::string(", ") + p;

  const std::string name = op.name;
  const bool is_make = name == "Make";
  return qvx::make_function(std::move(spec), [name, names, is_make](py::args a, py::kwargs k) -> py::object {
    std::vector<PyObject*> out(names.size());
    const int n = static_cast<int>(names.size());
    qvx::bind_call(name.c_str(), names.data(), n, n, a, k, out.data());
    if (is_make) qvx::require_exact(out[1], &PyUnicode_Type, "env_id", "str");
    return py::none();
  });
}

}  // namespace

PYBIND11_MODULE(server_quillavex, m) {
  m.doc() = "The simulator interface that user simulators implement.";

  // The names the interface's annotation texts refer to, as the module's own
  // globals (typing.get_type_hints resolves them here).
  py::module_ abc = py::module_::import("abc");
  py::module_ typing = py::module_::import("typing");
  m.attr("ABC") = abc.attr("ABC");
  m.attr("abstractmethod") = abc.attr("abstractmethod");
  for (const char* name : {"Any", "Dict", "SupportsFloat", "Tuple"}) m.attr(name) = typing.attr(name);
  m.attr("Space") = py::module_::import("gymnasium").attr("Space");
  m.attr("EnvSpec") = py::module_::import("gymnasium.envs.registration").attr("EnvSpec");

  qvx::ClassBuilder builder(m, "ServerQuillavex");
  builder.base(abc.attr("ABC"));
  for (const Operation& op : operations()) builder.attr(op.name, abstract_operation(op));
  builder.finish();
}
