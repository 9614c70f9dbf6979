// State: the servicer's record of the last transition of its simulator (the
// current state and action, the latest reward, the next state and action).
// Reset starts a new record; every Step shifts it by one transition.
#include <qvx/arguments.hpp>
#include <qvx/support.hpp>

#include <array>

namespace {

constexpr std::array<const char*, 5> kFields = {"state", "action", "reward", "action_next", "state_next"};

// def __init__(self, state=None, action=None, reward=None, action_next=None, state_next=None)
py::object init(py::args a, py::kwargs k) {
  py::object none = py::none();
  auto v = qvx::bind_arguments("__init__", a, k,
                               {{"self"}, {"state", none}, {"action", none}, {"reward", none},
                                {"action_next", none}, {"state_next", none}});
  for (size_t i = 0; i < kFields.size(); ++i) v[0].attr(kFields[i]) = v[i + 1];
  return py::none();
}

// def update(self, state, action, reward): the old next pair becomes the
// current pair; the arguments become the next pair and the reward.
py::object update(py::args a, py::kwargs k) {
  // The field names, interned once (a step calls this every time).
  static const std::array<PyObject*, 5> names = [] {
    std::array<PyObject*, 5> out{};
    for (size_t i = 0; i < kFields.size(); ++i) {
      out[i] = PyUnicode_InternFromString(kFields[i]);
      if (out[i] == nullptr) throw py::error_already_set();
    }
    return out;
  }();
  enum { kState, kAction, kReward, kActionNext, kStateNext };
  auto v = qvx::bind_arguments("update", a, k, {{"self"}, {"state"}, {"action"}, {"reward"}});
  py::handle self = v[0];
  auto read = [&](int field) {
    PyObject* value = PyObject_GetAttr(self.ptr(), names[field]);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  };
  auto write = [&](int field, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), names[field], value.ptr()) < 0) throw py::error_already_set();
  };
  py::object state_next = read(kStateNext);
  py::object action_next = read(kActionNext);
  write(kState, state_next);
  write(kAction, action_next);
  write(kReward, v[3]);
  write(kActionNext, v[2]);
  write(kStateNext, v[1]);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(server_phase, m) {
  m.doc() = "The transition record of a served simulator.";

  qvx::FunctionSpec init_spec;
  init_spec.name = "__init__";
  init_spec.params = "self, state, action, reward, action_next, state_next";
  init_spec.defaults = py::make_tuple(py::none(), py::none(), py::none(), py::none(), py::none());
  qvx::FunctionSpec update_spec;
  update_spec.name = "update";
  update_spec.params = "self, state, action, reward";
  qvx::ClassBuilder(m, "State")
      .doc("The servicer's record of the last transition of the simulator it serves, which the\n"
           "State call reports: `state` and `action` (the transition before the last), `reward`\n"
           "(of the last Step), `state_next` and `action_next` (the last Step's observation and\n"
           "action). Every Reset replaces it (its observation as `state`), every Step shifts it\n"
           "with `update`. It copies, converts and checks nothing.")
      .attr("__init__", qvx::make_function(std::move(init_spec), &init))
      .attr("update", qvx::make_function(std::move(update_spec), &update))
      .finish();
}
