// Debug information and version texts for a run's report. Nothing here reads
// the environment's secrets: only interpreter, platform and package versions.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_metadata("importlib.metadata");
qvx::LazyModule g_platform("platform");
qvx::LazyModule g_sys("sys");

// Version of an installed distribution, or "not installed".
py::object dist_version(const char* dist) {
  try {
    return g_metadata.attr("version")(dist);
  } catch (py::error_already_set& e) {
    if (!e.matches(g_metadata.attr("PackageNotFoundError"))) throw;
    return py::str("not installed");
  }
}

}  // namespace

PYBIND11_MODULE(debug, m) {
  m.doc() = "Debug information and version texts.";

  qvx::def(m, "get_quillavex_core_version", [] { return dist_version("quillavex_core"); });
  qvx::def(m, "get_quillavex_version", [] { return dist_version("quillavex"); });
  qvx::def(m, "get_quillavex_train_version", [] { return dist_version("quillavex_train"); });
  qvx::def(m, "get_quillavex_cli_version", [] { return dist_version("quillavex_cli"); });
  qvx::def(m, "get_debug_info", [] {
    py::dict info;
    info["Python"] = g_platform.attr("python_version")();
    info["Implementation"] = g_platform.attr("python_implementation")();
    info["Platform"] = g_platform.attr("platform")();
    info["Machine"] = g_platform.attr("machine")();
    info["Executable"] = g_sys.attr("executable");
    for (const char* dist : {"grpcio", "protobuf", "numpy", "gymnasium", "pydantic"})
      info[dist] = dist_version(dist);
    return info;
  }, "Interpreter, platform and dependency versions (no secrets).");
}
