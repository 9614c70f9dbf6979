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

// A logging method of the package's logger: takes what the same method of a
// `logging.Logger` takes (the message, its %-arguments, and the keywords
// exc_info, stack_info, stacklevel and extra) and hands them on unchanged to
// the standard logger at `level`. A message given no arguments is not
// %-formatted, so one finished text is written as it stands. The call adds no
// Python frame, so the caller's line is the one a record shows.
py::object log_method(const char* name, const char* level) {
  qvx::FunctionSpec spec;
  spec.name = name;
  spec.params = "self, msg, *args, exc_info, stack_info, stacklevel, extra";
  py::dict kwdefaults;
  kwdefaults["exc_info"] = py::none();
  kwdefaults["stack_info"] = py::bool_(false);
  kwdefaults["stacklevel"] = py::int_(1);
  kwdefaults["extra"] = py::none();
  spec.kwdefaults = kwdefaults;
  spec.doc = py::str(
      "Logs msg at the " + std::string(level) +
      " level on this module's logger, as logging.Logger." + level +
      " does: msg is %-formatted with args when args are given, and written as it stands\n"
      "when they are not. The keywords exc_info, stack_info, stacklevel and extra are\n"
      "handed on unchanged; the record names the caller's line.");
  spec.captures = py::make_tuple(py::str(level), py::str(name));
  return qvx::make_function(std::move(spec), [](const py::tuple& c, py::args a, py::kwargs k) -> py::object {
    if (a.empty()) {
      PyErr_Format(PyExc_TypeError, "%U() missing 1 required positional argument: 'self'", c[1].ptr());
      throw py::error_already_set();
    }
    py::tuple rest(a.size() - 1);
    for (size_t i = 1; i < a.size(); ++i) rest[i - 1] = a[i];
    return a[0].attr("_logger").attr(c[0])(*rest, **k);
  });
}

}  // namespace

PYBIND11_MODULE(logger, m) {
  m.doc() = "Loggers of the package's modules.";

  auto cls = qvx::ClassBuilder(m, "Logger")
      .doc("Logger of one module; its methods take what those of logging.Logger take.")
      .method("__init__", [](py::object self, py::str name) {
        self.attr("name") = name;
        self.attr("_logger") = g_logging.attr("getLogger")(name);
      }, py::arg("name"))
      .attr("debug", log_method("debug", "debug"))
      .attr("info", log_method("info", "info"))
      .attr("warning", log_method("warning", "warning"))
      .attr("warn", log_method("warn", "warning"))
      .attr("error", log_method("error", "error"))
      .method("__repr__", [](py::object self) {
        return py::str("<Logger {}>").format(self.attr("name"));
      })
      .finish();

  qvx::def(m, "get_logger", [cls](py::str name) {
    configure_package_logger();
    return cls(name);
  }, py::arg("name"), "Returns the logger of the module with this dotted name.");
}
