// libFuzzer target: the walk of pickled lists (support/src/pickled_list.cpp,
// compiled in with coverage and the sanitizers) against what CPython and
// the decoder make of every payload it passes.
//
// An input is a payload. When the walk refuses it, nothing else happens;
// when it passes, `pickled_list_oracle.admitted` (Python, in this process)
// checks that what the walk made is what CPython's unpickler makes of the
// payload and that the decoder stays within the walk's budget, in memory and
// in time, and the target aborts with the oracle's word when one fails. A crash, a sanitizer report or an
// allocation beyond libFuzzer's limits is a finding too.
//
// Built and run by run-pickled-list-walk (beside this file).
#include <Python.h>

#include <qvx/pickled_list.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

PyObject* g_admitted = nullptr;
unsigned long long g_passed = 0;  // inputs the walk passed, each checked by the oracle

void report() { std::fprintf(stderr, "pickled_list_walk: the walk passed %llu inputs, the oracle found each as promised\n", g_passed); }

[[noreturn]] void python_failed(const char* what) {
  std::fprintf(stderr, "pickled_list_walk: %s\n", what);
  PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Py_InitializeEx(0);
  PyObject* oracle = PyImport_ImportModule("pickled_list_oracle");
  if (oracle == nullptr) python_failed("cannot import pickled_list_oracle (PYTHONPATH)");
  g_admitted = PyObject_GetAttrString(oracle, "admitted");
  if (g_admitted == nullptr) python_failed("pickled_list_oracle has no admitted()");
  Py_DECREF(oracle);
  std::atexit(report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  qvx::pickled::Read read = qvx::pickled::read(begin, begin + size);
  if (!read.refused.empty()) return 0;
  PyObject* made = read.list;
  if (made == nullptr) {  // the error making a value raised
    PyObject *type, *traceback;
    PyErr_Fetch(&type, &made, &traceback);
    PyErr_NormalizeException(&type, &made, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (made == nullptr) python_failed("the walk failed with no error set");
  }
  PyObject* payload = PyBytes_FromStringAndSize(begin, static_cast<Py_ssize_t>(size));
  if (payload == nullptr) python_failed("no bytes object for the payload");
  PyObject* result = PyObject_CallFunctionObjArgs(g_admitted, payload, made, nullptr);
  Py_DECREF(payload);
  Py_DECREF(made);
  if (result == nullptr) python_failed("the walk passed a payload that breaks its promise");
  Py_DECREF(result);
  ++g_passed;
  return 0;
}
