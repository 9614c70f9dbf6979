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

void configure_package_logger() {
  if (g_configured) return;
  g_configured = true;
  py::object pkg = g_logging.attr("getLogger")(kPackage);
  py::object handler = g_logging.attr("StreamHandler")();
  handler.attr("setFormatter")(g_logging.attr("Formatter")("%(asctime)s %(levelname)s %(name)s: %(message)s"));
  handler.attr("addFilter")(qvx::function("filter", &root_has_no_handlers));
  pkg.attr("addHandler")(handler);
  py::object level = g_settings.attr("settings").attr("LOG_LEVEL");
  pkg.attr("setLevel")(py::str(level).attr("upper")());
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

  m.def("get_logger", [cls](py::str name) {
    configure_package_logger();
    return cls(name);
  }, py::arg("name"), "Returns the logger of the module with this dotted name.");
}
