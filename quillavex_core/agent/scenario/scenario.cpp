// Scenario: the initial state a simulator episode starts from, a mapping of
// names to parameters (constants, intervals, sets of choices) or nested
// scenarios, sampled into one concrete configuration.
#include <qvx/agent_parts.hpp>
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_self("quillavex_core.agent.scenario.scenario");
qvx::LazyModule g_param("quillavex_core.agent.scenario.scenario_param");
qvx::LazyModule g_sensor("quillavex_core.agent.sensor");
qvx::LazyModule g_uuid("uuid");
qvx::LazyModule g_spaces("gymnasium.spaces");

// Scenario is read from the module at each call, so nested scenarios and from_json build whatever
// class the module holds then.
py::object scenario_cls() { return g_self.attr("Scenario"); }

// A snapshot of a mapping's items, so the walk is not disturbed by changes.
py::list items_of(py::handle mapping) { return py::list(mapping.attr("items")()); }

void init(py::object self, py::object initial_state, py::object name, py::object description) {
  // Anything that fails PyDict_Check raises the general exception with this message before any
  // attribute is set.
  if (!PyDict_Check(initial_state.ptr())) qvx::raise_general("Scenario must be initialized with a dictionary");
  self.attr("id") = py::str(g_uuid.attr("uuid4")());
  self.attr("name") = name;
  self.attr("description") = description;
  // state starts empty and is filled by _map_variables. That method is called through the
  // attribute, so an override on a subclass takes part.
  self.attr("state") = py::dict();
  self.attr("_map_variables")(initial_state);
}

py::object map_variables(py::object self, py::object initial_state) {
  qvx::require_exact(initial_state, &PyDict_Type, "initial_state", "dict");
  py::object state = self.attr("state");
  // The loop walks a copied list of items, so it is not disturbed if a value's constructor changes
  // initial_state.
  for (py::handle item : items_of(initial_state)) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    // A Sensor used as a key is replaced by its name. For a sensor named "temp", {sensor: 3} and
    // {"temp": 3} give the same state.
    if (py::isinstance(key, g_sensor.attr("Sensor"))) key = key.attr("name");
    // The parameter's own check, which cannot name the parameter, would
    // refuse the same value.
    if (!PyDict_Check(value.ptr())) {
      // Non-mapping values are checked with the key's repr in the message. Py_LT matches the `<`
      // that ScenarioParam later applies to the two elements.
      qvx::parts::check_interval(value, "[Scenario] Parameter " + qvx::repr_of(key), Py_LT);
    }
    // A nested dict becomes a nested Scenario, mapped the same way; anything else becomes a
    // ScenarioParam. For example, {"speed": [1, 5], "map": {"w": 3}} gives a ScenarioParam under
    // speed and a Scenario under map.
    py::object entry = PyDict_Check(value.ptr()) ? scenario_cls()(value)
                                                 : g_param.attr("ScenarioParam")(value);
    // A later key equal to an earlier one, such as a sensor and its own name, overwrites the
    // earlier entry.
    state[key] = entry;
  }
  return py::none();
}

py::object sample(py::object self) {
  py::dict out;
  for (py::handle item : items_of(self.attr("state"))) {
    // Each entry's own sample is called, so nested scenarios yield nested dicts and every call
    // draws afresh.
    out[item[py::int_(0)]] = item[py::int_(1)].attr("sample")();
  }
  return std::move(out);
}

py::object process_value(py::object value) {
  py::object box = g_spaces.attr("Box");
  if (PyList_Check(value.ptr())) {
    // The shared check runs before low > high is evaluated, with Py_GT because that is the
    // comparison made below.
    qvx::parts::check_interval(value, "[Scenario] The space declaration", Py_GT);
    py::object low = value[py::int_(0)];
    // Any length other than 2 uses the first element for both bounds. [4] gives Box(4, 4, (1,)),
    // and [1, 2, 3] gives Box(1, 1, (1,)).
    py::object high = py::len(value) == 2 ? py::object(value[py::int_(1)]) : low;
    py::object greater = py::reinterpret_steal<py::object>(PyObject_RichCompare(low.ptr(), high.ptr(), Py_GT));
    // A failed comparison or a failed truth test of its result propagates as the Python exception
    // it raised.
    if (!greater) throw py::error_already_set();
    int t = PyObject_IsTrue(greater.ptr());
    if (t < 0) throw py::error_already_set();
    if (t) qvx::raise_general("Space declaration is backwards! Please order values from least to greatest");
    return box(low, high, py::make_tuple(1));
  }
  // Text passes through unchanged. bool passes PyLong_Check, so True gives Box(True, True, (1,)).
  if (PyUnicode_Check(value.ptr())) return value;
  if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return box(value, value, py::make_tuple(1));
  // Tuples, dicts, None and other types give None rather than raising.
  return py::none();
}

py::object to_json(py::object self) {
  py::dict out;
  py::object cls = scenario_cls();
  for (py::handle item : items_of(self.attr("state"))) {
    py::handle entry = item[py::int_(1)];
    // Nested scenarios write their own form. A leaf writes its raw value rather than its space, so
    // from_json rebuilds the same parameters. A Sensor key was already stored as its name.
    out[item[py::int_(0)]] = py::isinstance(entry, cls) ? entry.attr("to_json")() : entry.attr("value");
  }
  return std::move(out);
}

py::object from_json(py::object data) {
  qvx::require_exact(data, &PyDict_Type, "data", "dict");
  // A JSON form is already an initial_state mapping, so it goes straight to the constructor. Name
  // and description are not in the form and come back as "".
  return scenario_cls()(data);
}

py::object from_proto(py::object proto_str) {
  py::object data = qvx::parts::decode_proto(proto_str);
  return scenario_cls().attr("from_json")(data);
}

// Equal when every own key is in other.state with an equal entry; entries
// only `other` has do not matter.
bool eq(py::object self, py::object other) {
  // Equality is one-sided: {a: 1} equals {a: 1, b: 2}, but not the reverse. With an empty state
  // the loop never runs, so an empty scenario equals any object.
  for (py::handle item : items_of(self.attr("state"))) {
    py::object key = item[py::int_(0)];
    // other.state is read only once self has an entry. An object without state then raises
    // AttributeError rather than comparing unequal.
    py::object other_state = other.attr("state");
    int has = PySequence_Contains(other_state.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return false;
    py::object theirs = other_state[key];
    // ScenarioParam defines no __eq__, so leaf entries compare by identity through !=. Nested
    // Scenario entries compare through this function.
    py::object ne = py::reinterpret_steal<py::object>(PyObject_RichCompare(item[py::int_(1)].ptr(), theirs.ptr(), Py_NE));
    if (!ne) throw py::error_already_set();
    int t = PyObject_IsTrue(ne.ptr());
    if (t < 0) throw py::error_already_set();
    if (t) return false;
  }
  return true;
}

py::str text(py::object self) { return py::str("Scenario: {!s}").format(self.attr("state")); }

// The documentation of Scenario.process_value, in the words of the README.
constexpr const char* kProcessValueDoc =
    R"(The space a scenario parameter's declaration stands for. A list of one or
two elements [low, high] gives Box(low, high, (1,)) (one element: low and
high alike); a number gives Box(value, value, (1,)); a text is returned as
it is; anything else gives None.

Before `low > high` is asked, the two elements are checked: arrays of
different shapes (or held in the same place inside them) are refused with
ValueError naming both shapes, and so is a comparison that would cost more
than both 262,144 comparisons (the floor: a few milliseconds, whatever the
elements' size) and twice what the two elements hold ("[Scenario] The space
declaration: comparing its two elements would take N comparisons, ...").
A comparison within the floor is never refused: two lists nested 500 deep
(about 126,000 comparisons) are compared, not refused. A declaration
whose low is above its high raises Exception "Space declaration is
backwards! Please order values from least to greatest".)";

constexpr const char* kSampleDoc =
    R"(One concrete configuration drawn from the scenario: a new dict of each
name and a value drawn from its entry. A constant gives itself; a list of
two ascending values [low, high] a value drawn uniformly between them (a
float32 array of shape (1,)); any other list one of its elements, drawn
uniformly (numpy.random.choice); a nested scenario (a mapping) a dict drawn
the same way. Each call draws anew: a choice from NumPy's global random
state (numpy.random.seed seeds it), a value between two bounds from the
interval's own generator (seeded at random when first used).)";

}  // namespace

PYBIND11_MODULE(scenario, m) {
  m.doc() = "Scenarios: named parameters and nested scenarios, sampled into simulator configurations.";

  // __hash__ is set to None alongside __eq__, so scenarios are unhashable. items returns a fresh
  // sample, not the stored entries.
  qvx::ClassBuilder(m, "Scenario")
      .doc("The initial state of a simulator episode: names mapped to parameters or nested scenarios.")
      .method("__init__", &init, py::arg("initial_state"), py::arg("name") = "", py::arg("description") = "")
      .method("sample", &sample, kSampleDoc)
      .method("_map_variables", &map_variables, py::arg("initial_state"))
      .staticmethod("process_value", &process_value, py::arg("value"), kProcessValueDoc)
      .method("items", [](py::object self) { return self.attr("sample")(); })
      .method("to_json", &to_json)
      .staticmethod("from_json", &from_json, py::arg("data"))
      .method("to_proto", &qvx::parts::to_proto)
      .staticmethod("from_proto", &from_proto, py::arg("proto_str"))
      .method("__eq__", &eq, py::arg("other"))
      .attr("__hash__", py::none())
      .method("__str__", &text)
      .method("__repr__", &text)
      .finish();
}
