// The package's loggers.
//
// `get_logger(name)` returns a small logger over the standard `logging`
// logger of that name. Lines are written to standard error by the package's
// own handler only while the application has configured no handler on the
// root logger; otherwise they propagate to the application's handlers. The
// root logger's level is never touched.
#include <qvx/support.hpp>

namespace {

qvx::LazyModule g_logging("logging");
qvx::LazyModule g_settings("quillavex_core.settings");

constexpr const char* kPackage = "quillavex_core";
bool g_configured = false;

// The handler writes only when nobody else would show the line.
bool root_has_no_handlers(py::handle /*record*/) {
  return !py::bool_(g_logging.attr("getLogger")().attr("handlers"));
}

// The package's level from the LOG_LEVEL setting; a name logging does not
// know falls back to INFO rather than failing every module's load.
py::object package_level() {
  py::object raw = g_settings.attr("settings").attr("LOG_LEVEL");
  py::object name = py::str(raw).attr("strip")().attr("upper")();
  py::object level = g_logging.attr("getLevelName")(name);
  if (PyLong_Check(level.ptr())) return level;
  g_logging.attr("getLogger")("quillavex_core.settings")
      .attr("warning")("Ignoring QUILLAVEX_LOG_LEVEL=" + qvx::repr_of(raw) +
                       " (expected DEBUG, INFO, WARNING, ERROR or CRITICAL); using INFO");
  return g_logging.attr("INFO");
}

void configure_package_logger() {
  if (g_configured) return;
  py::object pkg = g_logging.attr("getLogger")(kPackage);
  pkg.attr("setLevel")(package_level());
  py::object handler = g_logging.attr("StreamHandler")();
  handler.attr("setFormatter")(g_logging.attr("Formatter")("%(asctime)s %(levelname)s %(name)s: %(message)s"));
  handler.attr("addFilter")(qvx::function("filter", &root_has_no_handlers));
  pkg.attr("addHandler")(handler);
  g_configured = true;
}

void log_at(py::object self, const char* level, py::object text) {
  py::object logger = self.attr("_logger");
  // One finished text: no %-formatting is applied to it.
  logger.attr(level)(text);
}

}  // namespace

PYBIND11_MODULE(logger, m) {
  m.doc() = "Loggers of the package's modules.";

  auto cls = qvx::ClassBuilder(m, "Logger")
      .doc("Logger of one module; every method takes one finished text.")
      .method("__init__", [](py::object self, py::str name) {
        self.attr("name") = name;
        self.attr("_logger") = g_logging.attr("getLogger")(name);
      })
      .method("debug", [](py::object self, py::object t) { log_at(self, "debug", t); })
      .method("info", [](py::object self, py::object t) { log_at(self, "info", t); })
      .method("warning", [](py::object self, py::object t) { log_at(self, "warning", t); })
      .method("warn", [](py::object self, py::object t) { log_at(self, "warning", t); })
      .method("error", [](py::object self, py::object t) { log_at(self, "error", t); })
      .method("__repr__", [](py::object self) {
        return py::str("<Logger {}>").format(self.attr("name"));
      })
      .finish();

  qvx::def(m, "get_logger", [cls](py::str name) {
    configure_package_logger();
    return cls(name);
  }, py::arg("name"), "Returns the logger of the module with this dotted name.");
}
