// Process-wide settings of a run.
//
// `settings` reads every value from the process environment at the moment it
// is used, so a value set in the environment (or assigned on the object, which
// takes precedence) is seen at once. Defaults keep a fresh process quiet and
// offline: no analytics user id, no historian broker.
#include <qvx/support.hpp>

#include <cmath>
#include <initializer_list>
#include <random>
#include <set>
#include <string>

namespace {

enum class Kind { Text, OptionalText, Flag, Number, Mode };

struct Entry {
  const char* attr;     // attribute on `settings`
  const char* env;      // environment variable it is read from
  Kind kind;
  const char* fallback; // default (nullptr: none)
};

// One row per setting.
constexpr Entry kEntries[] = {
    {"RUN_ID", "QUILLAVEX_RUN_ID", Kind::Text, nullptr},  // default: per-process id
    {"MODE", "QUILLAVEX_MODE", Kind::Mode, "prod"},
    {"QUILLAVEX_HISTORIAN_MONIKER", "QUILLAVEX_HISTORIAN_MONIKER", Kind::OptionalText, nullptr},
    {"QUILLAVEX_HISTORIAN_TOPIC", "QUILLAVEX_HISTORIAN_TOPIC", Kind::OptionalText, "events"},
    {"QUILLAVEX_TELEMETRY_OPT_OUT", "QUILLAVEX_TELEMETRY_OPT_OUT", Kind::Flag, "false"},
    {"user_id", "QUILLAVEX_USER_ID", Kind::OptionalText, nullptr},
    {"API_KEY_SEGMENT", "QUILLAVEX_API_KEY_SEGMENT", Kind::Text, ""},
    {"ANALYTICS_HOST", "QUILLAVEX_ANALYTICS_HOST", Kind::OptionalText, nullptr},
    {"HISTORIAN_CONNECT_TIMEOUT", "QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT", Kind::Number, "30"},
    // How long a process that exits may spend publishing the run events it
    // still holds (seconds).
    {"HISTORIAN_EXIT_FLUSH_TIMEOUT", "QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT", Kind::Number, "2"},
    {"LOG_LEVEL", "QUILLAVEX_LOG_LEVEL", Kind::Text, "INFO"},
    // The image registry whose web API lists the simulator images, and how
    // long to wait for its answer (seconds).
    {"DOCKER_REGISTRY_URL", "QUILLAVEX_DOCKER_REGISTRY_URL", Kind::Text, "https://hub.docker.com"},
    {"DOCKER_REGISTRY_TIMEOUT", "QUILLAVEX_DOCKER_REGISTRY_TIMEOUT", Kind::Number, "10"},
};

qvx::LazyModule g_os("os");
qvx::LazyModule g_self("quillavex_core.settings");
qvx::LazyModule g_logging("logging");

// Values already warned about, as "VARIABLE=value": each odd value is
// reported once per process, however often it is read.
std::set<std::string>* g_warned = new std::set<std::string>();  // never released

// A value that cannot be read falls back to the default with one warning
// line naming the variable; reading a setting never raises.
void warn_fallback(const Entry& e, py::handle raw, const char* expected) {
  std::string shown = qvx::repr_of(raw);
  if (!g_warned->insert(std::string(e.env) + "=" + shown).second) return;
  std::string line = "Ignoring " + std::string(e.env) + "=" + shown + " (expected " + expected + "); using " +
                     std::string(e.fallback ? e.fallback : "the default");
  qvx::catch_exception([&] { g_logging.attr("getLogger")("quillavex_core.settings").attr("warning")(line); },
                       [](py::object) {});
}

// The text of an enumerated setting: blanks trimmed, lower case.
py::object word(py::handle v) { return py::str(v).attr("strip")().attr("lower")(); }

bool is_one_of(py::handle w, std::initializer_list<const char*> words) {
  for (const char* x : words)
    if (w.equal(py::str(x))) return true;
  return false;
}

constexpr std::initializer_list<const char*> kYes = {"1", "true", "yes", "on"};

py::object env_value(const char* name) {
  return g_os.attr("environ").attr("get")(name);
}

py::object read_number(const Entry& e, py::object raw) {
  py::float_ fallback(py::str(e.fallback));
  if (raw.is_none()) return fallback;
  PyObject* v = PyFloat_FromString(raw.ptr());
  if (v == nullptr) {
    PyErr_Clear();
    warn_fallback(e, raw, "a number of seconds");
    return fallback;
  }
  py::float_ value = py::reinterpret_steal<py::float_>(v);
  double d = value.cast<double>();
  if (!std::isfinite(d) || d < 0) {
    warn_fallback(e, raw, "a finite, non-negative number of seconds");
    return fallback;
  }
  return value;
}

py::object read(py::object self, const Entry& e) {
  py::object raw = env_value(e.env);
  switch (e.kind) {
    case Kind::Text:
      if (!raw.is_none()) return raw;
      if (e.fallback) return py::str(e.fallback);
      return self.attr("__dict__")["_default_run_id"];
    case Kind::OptionalText:
      if (!raw.is_none()) return raw;
      return e.fallback ? py::object(py::str(e.fallback)) : py::object(py::none());
    case Kind::Number:
      return read_number(e, raw);
    case Kind::Flag: {
      // "1", "true", "yes" or "on" in any case is true; "0", "false", "no",
      // "off" or nothing is false.
      bool fallback = is_one_of(py::str(e.fallback), kYes);
      if (raw.is_none()) return py::bool_(fallback);
      py::object w = word(raw);
      if (is_one_of(w, kYes)) return py::bool_(true);
      if (is_one_of(w, {"0", "false", "no", "off", ""})) return py::bool_(false);
      warn_fallback(e, raw, "1, true, yes, on, 0, false, no or off");
      return py::bool_(fallback);
    }
    case Kind::Mode: {
      py::object mode = g_self.attr("RuntimeMode");
      if (!raw.is_none()) {
        py::object w = word(raw);
        if (is_one_of(w, {"dev", "test", "prod"})) return mode(w);
        warn_fallback(e, raw, "dev, test or prod");
      }
      return mode(py::str(e.fallback));
    }
  }
  return py::none();
}

// set_user_id(self, user_id): the analytics user id of the process, kept on
// the object (where it takes precedence over the environment).
py::object set_user_id_function() {
  qvx::FunctionSpec spec;
  spec.name = "set_user_id";
  spec.params = "self, user_id";
  return qvx::make_function(std::move(spec), [](const py::tuple&, py::args a, py::kwargs k) -> py::object {
    auto v = qvx::bind_arguments("set_user_id", a, k, {{"self"}, {"user_id"}});
    v[0].attr("__dict__")["user_id"] = v[1];
    return py::none();
  });
}

std::string new_run_id() {
  std::random_device rd;
  std::uniform_int_distribution<int> dist(0, 15);
  std::string id = "run-";
  for (int i = 0; i < 10; ++i) id += "0123456789abcdef"[dist(rd)];
  return id;
}

}  // namespace

PYBIND11_MODULE(settings, m) {
  m.doc() = "Process-wide settings of a run, read from the environment when used.";

  qvx::make_str_enum(m, "RuntimeMode", {{"DEV", "dev"}, {"TEST", "test"}, {"PROD", "prod"}},
                     "How the process runs: development, test or production.");

  auto cls = qvx::ClassBuilder(m, "Settings")
      .doc("Process settings. Every value is read from its environment variable when used; "
           "assigning an attribute overrides it for the process.")
      .method("__getattr__", [](py::object self, py::str name) -> py::object {
        std::string n = name;
        for (const auto& e : kEntries)
          if (n == e.attr) return read(self, e);
        if (n == "is_telemetry_enabled") {
          // Analytics runs only with a user id, in production mode, without opt-out.
          py::object uid = self.attr("user_id");
          if (!py::bool_(uid)) return py::bool_(false);
          if (!self.attr("MODE").equal(g_self.attr("RuntimeMode").attr("PROD"))) return py::bool_(false);
          return py::bool_(!py::bool_(self.attr("QUILLAVEX_TELEMETRY_OPT_OUT")));
        }
        PyErr_Format(PyExc_AttributeError, "'Settings' object has no attribute '%.200s'", n.c_str());
        throw py::error_already_set();
      }, py::arg("name"))
      .method("_enable_historian", [](py::object self) -> py::object {
        // The historian is on when a broker address is configured.
        return py::bool_(!self.attr("QUILLAVEX_HISTORIAN_MONIKER").is_none());
      })
      .attr("set_user_id", set_user_id_function())
      .finish();

  py::object settings = cls();
  settings.attr("__dict__")["_default_run_id"] = new_run_id();
  m.attr("settings") = settings;
}
