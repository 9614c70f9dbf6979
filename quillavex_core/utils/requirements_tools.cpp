// Merges the requirements of several pyproject files into one list.
#include <qvx/support.hpp>

namespace {

// The tomli module and the logger are looked up on this module at call time, not held here.
qvx::LazyModule g_self("quillavex_core.utils.requirements_tools");
qvx::LazyModule g_builtins("builtins");

// Adds the "dependencies" of the "project" table of one file to `unique`.
void read_dependencies(const py::handle& path, py::set& unique) {
  // Opened in binary mode for tomli's load; the file is closed on both the success path and the
  // error path below.
  py::object file = g_builtins.attr("open")(path, "rb");
  try {
    py::object data = g_self.attr("tomli").attr("load")(file);
    // A file with no project table, or a table with no dependencies, adds nothing rather than
    // failing.
    py::object project = data.attr("get")("project", py::dict());
    py::object dependencies = project.attr("get")("dependencies", py::list());
    for (py::handle entry : dependencies) {
      // Duplicates are dropped by exact equality, so "numpy" and "numpy>=1" stay two entries.
      if (PySet_Add(unique.ptr(), entry.ptr()) != 0) throw py::error_already_set();
    }
  } QVX_RETHROW_UNWIND catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

py::list generate_requirements_from_pyprojects(py::object file_paths) {
  py::set unique;
  for (py::handle path : file_paths) {
    // Each file is read on its own, so a bad file is logged and the others are still merged;
    // entries it added before failing stay in the set.
    qvx::catch_exception([&] { read_dependencies(path, unique); },
                         [&](py::handle err) {
                           g_self.attr("logger").attr("error")(py::str("Error reading or decoding ") + py::str(path) +
                                                               py::str(" error: ") + py::str(err));
                         });
  }
  // The order follows set iteration, not file order.
  return py::list(unique);
}

}  // namespace

PYBIND11_MODULE(requirements_tools, m) {
  m.doc() = "Requirements gathered from pyproject files.";

  m.attr("tomli") = py::module_::import("tomli");
  qvx::module_logger(m);

  qvx::def(m, "generate_requirements_from_pyprojects", &generate_requirements_from_pyprojects, py::arg("file_paths"),
        "Takes a list of paths to \"pyproject.toml\" files, opens them, gets the\n"
        "requirements from \"dependencies\" of the \"project\" table, lists them as\n"
        "one requirements list and removes duplicate entries.\n\n"
        "A file that cannot be read or decoded is logged as an error and skipped.\n"
        "The order of the list is not fixed.");
}
