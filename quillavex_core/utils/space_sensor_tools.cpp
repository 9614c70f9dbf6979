// Flattens an observation space into named sensors, one for each entry the
// agent sees as a separate input. Dict and Tuple spaces are walked depth
// first and their entries' names carry the path through the nesting.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_self("quillavex_core.utils.space_sensor_tools");
qvx::LazyModule g_sensor("quillavex_core.agent.sensor");
qvx::LazyModule g_spaces("gymnasium.spaces");
qvx::LazyModule g_builtins("builtins");


bool is_a(py::handle obj, const char* kind) { return py::isinstance(obj, g_spaces.attr(kind)); }

Py_ssize_t as_count(py::object n) {
  PyObject* i = PyNumber_Index(n.ptr());
  if (i == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(i).cast<Py_ssize_t>();
}

// Number of sensors of a shaped space: its first dimension, 1 for a scalar.
Py_ssize_t first_dimension(py::handle space) {
  py::object shape = space.attr("shape");
  if (py::len(shape) >= 1) return as_count(shape[py::int_(0)]);
  return 1;
}

// Names are joined as Python texts, so any prefix the caller gives works.
py::str join(py::handle a, py::handle b) { return py::str("{}{}").format(a, b); }

// Sensors named prefix + i for i in [0, count), made in one new list.
py::list numbered(const py::str& prefix, Py_ssize_t count) {
  py::object sensor = g_sensor.attr("Sensor");
  py::list made;
  for (Py_ssize_t i = 0; i < count; ++i) made.append(sensor(join(prefix, py::int_(i))));
  return made;
}

void extend(py::list& target, py::handle more) { target.attr("extend")(more); }

py::object convert_to_sensors(py::object obs_space, py::object name_prefix, py::object sensors) {
  qvx::require_exact(name_prefix, &PyUnicode_Type, "name_prefix", "str");
  qvx::require_exact_or_none(sensors, &PyList_Type, "sensors", "list");
  py::list target = sensors.is_none() ? py::list() : py::reinterpret_borrow<py::list>(sensors);
  const py::str prefix = py::reinterpret_borrow<py::str>(name_prefix);

  if (is_a(obs_space, "Discrete")) {
    extend(target, numbered(prefix, as_count(obs_space.attr("n"))));
  } else if (is_a(obs_space, "Box")) {
    extend(target, numbered(join(prefix, py::str("box-")), first_dimension(obs_space)));
  } else if (is_a(obs_space, "MultiDiscrete")) {
    extend(target, numbered(join(prefix, py::str("multidiscrete-")), first_dimension(obs_space)));
  } else if (is_a(obs_space, "MultiBinary")) {
    extend(target, numbered(join(prefix, py::str("multibinary-")), first_dimension(obs_space)));
  } else if (is_a(obs_space, "Text")) {
    target.append(g_sensor.attr("Sensor")(join(prefix, py::str("text"))));
  } else if (is_a(obs_space, "Dict")) {
    for (py::handle item : py::list(obs_space.attr("spaces").attr("items")())) {
      py::str nested = py::str("{}dict[{}]-").format(prefix, item[py::int_(0)]);
      extend(target, g_self.attr("convert_to_sensors")(item[py::int_(1)], nested));
    }
  } else if (is_a(obs_space, "Tuple")) {
    Py_ssize_t i = 0;
    for (py::handle sub : obs_space.attr("spaces")) {
      py::str nested = py::str("{}tuple[{}]-").format(prefix, py::int_(i++));
      extend(target, g_self.attr("convert_to_sensors")(sub, nested));
    }
  } else if (is_a(obs_space, "Sequence")) {
    target.append(g_sensor.attr("Sensor")(join(prefix, py::str("sequence"))));
  } else if (is_a(obs_space, "Graph")) {
    target.append(g_sensor.attr("Sensor")(join(prefix, py::str("graph"))));
  } else {
    g_builtins.attr("print")(py::str("Unknown space: {}").format(obs_space));
  }
  return std::move(target);
}

}  // namespace

PYBIND11_MODULE(space_sensor_tools, m) {
  m.doc() = "Observation spaces flattened into named sensors.";
  qvx::def(m, "convert_to_sensors", &convert_to_sensors, py::arg("obs_space"), py::arg("name_prefix") = "",
        py::arg("sensors") = py::none(),
        "Adds one sensor per flattened entry of `obs_space` to `sensors` (a new list when none) and returns it.");
}
