// Product analytics: `telemetry.track(event, properties)` sends one usage
// event for the process's user to the analytics service through the
// analytics client library. Whether analytics is on and who the user is are
// read from the settings once, when the singleton is made.
#include <qvx/fork.hpp>
#include <qvx/support.hpp>

namespace {


qvx::LazyModule g_settings("quillavex_core.settings");

// This module, kept for the life of the process (borrowed from sys.modules'
// own reference once the module is loaded; set while it initialises).
PyObject* g_self = nullptr;

py::object self_attr(const char* name) {
  return py::reinterpret_borrow<py::object>(g_self).attr(name);
}

py::object settings() { return g_settings.attr("settings"); }

std::string text_of(py::handle value) {
  // A text goes in unchanged, anything else by its standard text form.
  return qvx::str_of(value);
}

void init(py::object self) {
  py::object s = settings();
  self.attr("user_id") = s.attr("user_id");
  self.attr("is_enabled") = s.attr("is_telemetry_enabled");
  if (!py::bool_(self.attr("is_enabled"))) {
    std::string line = "Telemetry is disabled as either 1) no user_id (id=" + text_of(self.attr("user_id")) +
                       ") was set, 2) mode is not PROD (mode=" + text_of(s.attr("MODE").attr("name")) +
                       ")) or 3) QUILLAVEX_TELEMETRY_OPT_OUT is set to True (QUILLAVEX_TELEMETRY_OPT_OUT=" +
                       text_of(s.attr("QUILLAVEX_TELEMETRY_OPT_OUT")) + ")";
    self_attr("logger").attr("debug")(line);
    return;
  }
  // The analytics client library is loaded now, on the thread that loads
  // the package, not by the first `track`: a long import there (seconds on a
  // busy process) is a window in which a fork leaves the library's import
  // lock held for good in the child, whose own first `track` then waits on
  // it for ever. A library that cannot be loaded is left to `track`, which
  // tries again and raises the import error to its caller.
  qvx::catch_exception([] { py::module_::import("segment.analytics"); }, [](py::object) {});
}

void track(py::object self, py::object event, py::object properties) {
  qvx::require_exact(properties, &PyDict_Type, "properties", "dict");
  py::object s = settings();
  if (!py::bool_(self.attr("is_enabled"))) return;
  if (!py::bool_(self.attr("user_id"))) {
    self_attr("logger").attr("error")(
        "Telemetry user_id was not set, was the set_user_id method called? Disabling the logging");
    self.attr("is_enabled") = py::bool_(false);
    return;
  }
  py::object analytics = py::module_::import("segment.analytics");
  if (analytics.attr("write_key").is_none()) analytics.attr("write_key") = s.attr("API_KEY_SEGMENT");
  // The service's address: the client's own unless the settings name one.
  py::object host = s.attr("ANALYTICS_HOST");
  if (!host.is_none() && analytics.attr("host").is_none()) analytics.attr("host") = host;
  analytics.attr("track")(self.attr("user_id"), event, properties);
}

// In a forked child the analytics library makes its client anew on the next
// `track`: the parent's client queues events for consumer threads that only
// the parent has, and a consumer that held the queue's lock at the fork would
// hold every `track` of the child for ever. The library's HTTP sessions are
// renewed too, so that the child's requests never go out on a pooled
// connection that the parent uses. The library is left alone when no one has
// loaded it; the parent's objects are kept, never touched again (their
// finalizers may take locks held at the fork).
void after_fork_in_child() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("segment.analytics")) return;
  py::object analytics = modules["segment.analytics"];
  py::object client = py::getattr(analytics, "default_client", py::none());
  if (!client.is_none()) {
    qvx::leak(client);
    analytics.attr("default_client") = py::none();
  }
  for (const char* name : {"segment.analytics.request", "segment.analytics.oauth_manager"}) {
    if (!modules.contains(name)) continue;
    py::object module = modules[name];
    py::object session = py::getattr(module, "_session", py::none());
    if (session.is_none()) continue;
    qvx::leak(session);
    module.attr("_session") = py::type::of(session)();
  }
}

}  // namespace

PYBIND11_MODULE(telemetry, m) {
  m.doc() = "Product analytics: usage events sent to the analytics service.";
  g_self = m.ptr();
  Py_INCREF(g_self);  // the module lives as long as the process

  qvx::module_logger(m);
  py::object singleton_meta = py::module_::import("quillavex_core.utils.singleton").attr("SingletonMeta");
  m.attr("SingletonMeta") = singleton_meta;

  // One empty mapping shared by every call that gives no properties.
  py::dict no_properties;

  py::object cls = qvx::ClassBuilder(m, "Telemetry")
      .meta(singleton_meta)
      .doc("Sends product-analytics events for the process's user; one instance per process.")
      .method("__init__", &init)
      .method("track", &track, py::arg("event"), py::arg_v("properties", no_properties, "{}"),
              "Sends one analytics event with its properties (does nothing while analytics is off).")
      .finish();

  m.attr("telemetry") = cls();
  qvx::at_fork_in_child("quillavex_core.singletons.telemetry", "_after_fork_in_child", [] { after_fork_in_child(); });
}
