// Scenario parameters: the leaf entries of a scenario.
//
// A parameter keeps the raw value the user wrote and the space it is drawn
// from: a two-element ascending list is an interval (a Box), any other list
// a set of choices (QuillavexDiscrete), anything else a constant (no space).
// A numpy array counts as a list.
#include <qvx/agent_parts.hpp>
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_self("quillavex_core.agent.scenario.scenario_param");

// `spaces` and `np` are module attributes, read at every use.
py::object spaces() { return g_self.attr("spaces"); }
py::object np() { return g_self.attr("np"); }

// bool(a < b), as Python's `if a < b:` evaluates it.
bool less_than(py::handle a, py::handle b) {
  py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT));
  if (!r) throw py::error_already_set();
  int t = PyObject_IsTrue(r.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

py::object box(py::handle low, py::handle high) {
  return spaces().attr("Box")(py::arg("low") = low, py::arg("high") = high);
}

py::object get_space(py::object /*self*/, py::object value) {
  // Two arrays of different shapes, and elements dearer to compare than
  // their size, are refused before `<` compares them.
  qvx::parts::check_interval(value, "[ScenarioParam] The value", Py_LT);
  if (PyList_Check(value.ptr())) {
    if (py::len(value) == 2) {
      py::object low = value[py::int_(0)];
      py::object high = value[py::int_(1)];
      if (less_than(low, high)) return box(low, high);
    }
    return g_self.attr("QuillavexDiscrete")(value);
  }
  if (py::isinstance(value, np().attr("ndarray"))) {
    if (py::len(value) == 2) {
      py::object low = value[py::int_(0)];
      py::object high = value[py::int_(1)];
      if (less_than(low, high)) return box(low, high);
    }
    return g_self.attr("QuillavexDiscrete")(qvx::parts::bounded_tolist(value, "ScenarioParam"));
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(scenario_param, m) {
  m.doc() = "Scenario parameters: constants, intervals and sets of choices.";
  m.attr("spaces") = py::module_::import("gymnasium.spaces");
  m.attr("np") = py::module_::import("numpy");

  qvx::ClassBuilder(m, "QuillavexDiscrete")
      .doc("A set of choices; each sample is one element of the list, drawn uniformly.")
      .method("__init__", [](py::object self, py::object choices) {
        qvx::require_exact(choices, &PyList_Type, "choices", "list");
        self.attr("n") = py::int_(py::len(choices));
        self.attr("choices") = choices;
      }, py::arg("choices"))
      .method("sample", [](py::object self) {
        return np().attr("random").attr("choice")(self.attr("choices"));
      })
      .finish();

  py::object spaces_mod = m.attr("spaces");
  py::dict annotations;
  annotations["space"] = qvx::typing(
      "Optional", qvx::typing("Union", spaces_mod.attr("Box"), spaces_mod.attr("Discrete")));
  annotations["value"] = qvx::typing("Any");

  qvx::ClassBuilder(m, "ScenarioParam")
      .doc("One leaf of a scenario: the raw value and the space it is drawn from.")
      .attr("__annotations__", annotations)
      .method("__init__", [](py::object self, py::object value) {
        self.attr("value") = value;
        self.attr("space") = self.attr("_get_space")(value);
      }, py::arg("value"))
      .method("_get_space", &get_space, py::arg("value"))
      .method("sample", [](py::object self) -> py::object {
        py::object space = self.attr("space");
        if (space.is_none()) return self.attr("value");
        return space.attr("sample")();
      })
      .method("__str__", [](py::object self) {
        return py::str("{!s} (space={!s})").format(self.attr("value"), self.attr("space"));
      })
      .finish();
}
