// Agent: the top-level description of what is trained, a name and its skill.
#include <qvx/support.hpp>

// Registers one plain class, Agent, whose two constructor arguments are stored as attributes with
// no type checks. Both have defaults, so Agent() gives name "agent" and skill None.
PYBIND11_MODULE(agent, m) {
  m.doc() = "The agent: a named skill tree.";

  qvx::ClassBuilder(m, "Agent")
      .doc("An agent: a name and its root skill (or none).")
      .method("__init__", [](py::object self, py::object name, py::object skill) {
        self.attr("name") = name;
        self.attr("skill") = skill;
      }, py::arg("name") = "agent", py::arg("skill") = py::none())
      .method("to_json", [](py::object self) {
        py::dict d;
        d["name"] = self.attr("name");
        py::object skill = self.attr("skill");
        // A None skill is written as None. Any other skill must offer to_json, and what that
        // returns is nested under "skill".
        d["skill"] = skill.is_none() ? skill : skill.attr("to_json")();
        return d;
      }, "The agent's JSON form: a text-keyed mapping of JSON values.")
      .finish();
}
