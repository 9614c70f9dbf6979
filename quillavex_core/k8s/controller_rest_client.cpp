// The job's side of its link to the in-cluster job controller: heartbeats
// and job statuses, each one POST of a small JSON body below the
// controller's base address.
//
// The heartbeat runs on the controller gateway's background thread, and the
// request blocks while it waits for the controller. During that wait no
// Python object is owned by a C++ frame (plain pointers, released by hand
// once the request is back): a daemon thread that the interpreter unwinds at
// exit then frees nothing without the GIL.
#include <qvx/support.hpp>

#include "controller_log.hpp"

namespace {

qvx::LazyModule g_self("quillavex_core.k8s.controller_rest_client");
qvx::LazyModule g_os("os");
qvx::LazyModule g_requests("requests");

constexpr const char* kNoAddress = "QUILLAVEX_CONTROLLER_URL is not set, cannot communicate with controller";

// logger.<level>(text) with plain pointers; consumes `text`. Logging writes
// to a stream, so on the heartbeat thread it is one of the waits.
void log_text(const char* level, PyObject* text) { qvx::controller::log_text(g_self, level, text); }

// The effective base address (a new reference), or nullptr after logging
// the warning when there is none.
PyObject* address_or_warn(py::handle self) {
  PyObject* url = PyObject_GetAttrString(self.ptr(), "controller_url");
  if (url == nullptr) throw py::error_already_set();
  if (url != Py_None) return url;
  Py_DECREF(url);
  log_text("warning", PyUnicode_FromString(kNoAddress));
  return nullptr;
}

// POSTs `body` (a new reference, consumed) as JSON to `base` (a new
// reference, consumed) followed directly by `path`. Returns the response (a
// new reference); raises the HTTP library's error.
PyObject* post_json(PyObject* base, const char* path, PyObject* body) {
  PyObject* post = nullptr;
  PyObject* args = nullptr;
  PyObject* kwargs = nullptr;
  try {
    // Everything the call needs, built with the GIL before it.
    py::object fn = g_requests.attr("post");
    double t = g_self.attr("REQUEST_TIMEOUT").cast<double>();
    py::tuple timeout = py::make_tuple(t, t);  // connecting, each wait on the answer
    // Plain concatenation: no slash is added or removed.
    py::object url = py::reinterpret_borrow<py::object>(base) + py::str(path);
    py::dict kw;
    kw["json"] = py::reinterpret_borrow<py::object>(body);
    kw["timeout"] = timeout;
    args = py::make_tuple(url).release().ptr();
    kwargs = kw.release().ptr();
    post = fn.release().ptr();
  } QVX_RETHROW_UNWIND catch (...) {
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_DECREF(body);
    Py_DECREF(base);
    throw;
  }
  Py_DECREF(body);
  Py_DECREF(base);
  PyObject* response = PyObject_Call(post, args, kwargs);  // until answered or timed out
  Py_DECREF(kwargs);
  Py_DECREF(args);
  Py_DECREF(post);
  if (response == nullptr) throw py::error_already_set();
  return response;
}

// response.raise_for_status(); consumes `response`.
void check_status(PyObject* response) {
  PyObject* result = PyObject_CallMethod(response, "raise_for_status", nullptr);
  Py_DECREF(response);
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

py::object one_entry(const char* key, py::object value) {
  py::dict d;
  d[key] = std::move(value);
  return std::move(d);
}

void heartbeat(py::handle self) {
  PyObject* base = address_or_warn(self);
  if (base == nullptr) return;
  PyObject* body = PyDict_New();
  if (body == nullptr || PyDict_SetItemString(body, "health", py::str("ok").ptr()) < 0) {
    Py_XDECREF(body);
    Py_DECREF(base);
    throw py::error_already_set();
  }
  PyObject* response = post_json(base, "/api/sdk/v1/heartbeat", body);
  PyObject* text = PyObject_GetAttrString(response, "text");
  PyObject* line = text ? PyUnicode_FromFormat("heartbeat response: %S", text) : nullptr;
  Py_XDECREF(text);
  try {
    log_text("debug", line);
  } QVX_RETHROW_UNWIND catch (...) {
    Py_DECREF(response);
    throw;
  }
  check_status(response);
}

void send_status(py::handle self, py::handle status) {
  PyObject* base = address_or_warn(self);
  if (base == nullptr) return;
  PyObject* body;
  try {
    // The member's value text; its name is never sent.
    body = one_entry("status", status.attr("value")).release().ptr();
  } QVX_RETHROW_UNWIND catch (...) {
    Py_DECREF(base);
    throw;
  }
  check_status(post_json(base, "/api/sdk/v1/job-status", body));
}

}  // namespace

PYBIND11_MODULE(controller_rest_client, m) {
  m.doc() = "Heartbeats and job statuses sent to the in-cluster job controller.";
  qvx::module_logger(m);

  // Seconds to wait for connecting, and for each wait on the answer.
  m.attr("REQUEST_TIMEOUT") = 5;

  qvx::make_enum(m, "JobStatus",
                 {{"STARTING", py::str("starting")},
                  {"STARTED", py::str("started")},
                  {"STOPPING", py::str("stopping")},
                  {"STOPPED", py::str("stopped")},
                  {"FAILED", py::str("failed")},
                  {"DONE", py::str("done")}},
                 "The stages of a cluster job, as reported to the job controller.");

  qvx::ClassBuilder(m, "ControllerRestClient")
      .doc("Sends heartbeats and job statuses to the job controller. The base address is the\n"
           "constructor's, or else QUILLAVEX_CONTROLLER_URL as it was when this module was loaded.")
      // Read once, now: a later change of the environment has no effect.
      .attr("controller_url", g_os.attr("environ").attr("get")("QUILLAVEX_CONTROLLER_URL"))
      .method("__init__",
              [](py::object self, py::object controller_url) {
                if (!controller_url.is_none()) self.attr("controller_url") = controller_url;
              },
              py::arg("controller_url") = py::none())
      .method("heartbeat", &heartbeat, "Sends one heartbeat {\"health\": \"ok\"}; raises on a 4xx or 5xx answer.")
      .method("send_status", &send_status, py::arg("status"),
              "Sends one job status {\"status\": <value>}; raises on a 4xx or 5xx answer.")
      .finish();
}
