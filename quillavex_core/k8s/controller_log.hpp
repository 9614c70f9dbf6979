// What the controller gateway and its REST client share: a log line written
// with plain pointers only, so it can be written where the thread may be
// stopped at any point (the heartbeat thread's waits).
#pragma once

#include <qvx/support.hpp>

namespace qvx::controller {

// owner.logger.<level>(text); consumes `text` (a null `text` is an error
// already set).
inline void log_text(LazyModule& owner, const char* level, PyObject* text) {
  PyObject* logger = text ? PyObject_GetAttrString(owner.get().ptr(), "logger") : nullptr;
  PyObject* result = logger ? PyObject_CallMethod(logger, level, "O", text) : nullptr;
  Py_XDECREF(logger);
  Py_XDECREF(text);
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

}  // namespace qvx::controller
