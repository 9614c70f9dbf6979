// The process's one link to the in-cluster job controller: a first
// heartbeat, then a heartbeat every HEARTBEAT_INTERVAL seconds on a
// background thread until the job is marked unhealthy, and job statuses.
//
// The heartbeat loop waits (for the controller, then in its pause) with no
// Python object owned by a C++ frame: it reaches the instance and the client
// through plain pointers, so a daemon thread that the interpreter unwinds at
// exit frees nothing without the GIL.
#include <qvx/support.hpp>

#include "controller_log.hpp"

namespace {

qvx::LazyModule g_self("quillavex_core.k8s.controller_gateway");

py::object logger() { return g_self.attr("logger"); }

py::object new_gateway(py::object cls) {
  // No further initialisation: a later construction changes nothing.
  if (cls.attr("_instance").is_none()) {
    py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    cls.attr("_instance") = object_type.attr("__new__")(cls);
  }
  return cls.attr("_instance");
}

bool is_healthy(py::handle self) {
  PyObject* flag = PyObject_GetAttrString(self.ptr(), "healthy");
  if (flag == nullptr) throw py::error_already_set();
  int truth = PyObject_IsTrue(flag);
  Py_DECREF(flag);
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

// self.client.heartbeat(): the answer (a new reference), or nullptr with the
// call's error set. The request waits for the controller, so it is made as a
// rest point: an exit that comes meanwhile does not wait for the answer. Only
// plain pointers are held while it runs.
PyObject* heartbeat_answer(py::handle self) {
  PyObject* client = PyObject_GetAttrString(self.ptr(), "client");
  PyObject* send = client ? PyObject_GetAttrString(client, "heartbeat") : nullptr;
  Py_XDECREF(client);
  if (send == nullptr) return nullptr;
  PyObject* result = nullptr;
  try {
    result = qvx::call_blocking(send).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  Py_DECREF(send);
  return result;
}

void client_heartbeat(py::handle self) {
  PyObject* result = heartbeat_answer(self);
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

void start_heartbeat_thread(py::object self) {
  bool connected = qvx::catch_exception(
      [&] {
        client_heartbeat(self);
        return true;
      },
      [](py::object err) {
        logger().attr("error")(py::str("Failed to connect to controller: ") + py::str(err));
        return false;
      });
  if (!connected) return;
  // The thread's body is this instance's send_heartbeat, looked up when the
  // thread starts, so a subclass's loop runs.
  py::object thread = qvx::start_thread(
      [self]() {
        PyObject* result = PyObject_CallMethod(self.ptr(), "send_heartbeat", nullptr);
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
      },
      true, "ControllerGateway-heartbeat");
  self.attr("heartbeat_thread") = thread;
}

double interval() { return g_self.attr("HEARTBEAT_INTERVAL").cast<double>(); }

// logger.<level>(text) with plain pointers; consumes `text`.
void log_text(const char* level, PyObject* text) { qvx::controller::log_text(g_self, level, text); }

// One heartbeat of the loop; an error of the general kind is logged. Only
// plain pointers are held while the request and the log line are written.
void loop_heartbeat(py::handle self) {
  PyObject* result = heartbeat_answer(self);
  if (result != nullptr) {
    Py_DECREF(result);
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  PyObject* line = PyUnicode_FromFormat("Failed to send heartbeat to controller: %S", value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  log_text("error", line);
}

void send_heartbeat(py::handle self) {
  while (is_healthy(self)) {
    loop_heartbeat(self);
    // After every attempt, successful or not.
    qvx::sleep(interval());
  }
  log_text("info",
           PyUnicode_FromString("ControllerGateway heartbeat thread stopped because the job is marked as unhealthy"));
}

}  // namespace

PYBIND11_MODULE(controller_gateway, m) {
  m.doc() = "The process's heartbeat and job-status link to the in-cluster job controller.";
  qvx::module_logger(m);

  // Seconds between the end of one heartbeat attempt and the next.
  m.attr("HEARTBEAT_INTERVAL") = 5;

  py::module_ rest = py::module_::import("quillavex_core.k8s.controller_rest_client");
  m.attr("ControllerRestClient") = rest.attr("ControllerRestClient");
  m.attr("JobStatus") = rest.attr("JobStatus");

  qvx::ClassBuilder(m, "ControllerGateway")
      .doc("Keeps the job controller informed: heartbeats on a background thread until the job\n"
           "is marked unhealthy, and job statuses. Every construction returns the one instance.")
      .attr("_instance", py::none())
      // No address of its own: the client uses the one read when its module loaded.
      .attr("client", rest.attr("ControllerRestClient")())
      .attr("heartbeat_thread", py::none())
      .attr("healthy", py::bool_(true))
      .staticmethod("__new__", &new_gateway, py::arg("cls"))
      .method("start_heartbeat_thread", &start_heartbeat_thread,
              "Sends a first heartbeat and, when it succeeds, starts the heartbeat thread.\n"
              "A failed first heartbeat is logged, not raised.")
      .method("mark_unhealthy", [](py::object self) { self.attr("healthy") = py::bool_(false); },
              "Marks the job unhealthy: every heartbeat loop ends at its next test.")
      .method("send_heartbeat", &send_heartbeat,
              "The heartbeat loop: a heartbeat, then a pause of HEARTBEAT_INTERVAL seconds, until\n"
              "the job is marked unhealthy.")
      .method("send_status", [](py::object self, py::object status) { self.attr("client").attr("send_status")(status); },
              py::arg("status"), "Sends one job status through the client.")
      .finish();
}
