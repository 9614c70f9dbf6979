// libFuzzer target: the walk of pickled lists (support/src/pickled_list.cpp,
// compiled in with coverage and the sanitizers) against what CPython and
// the decoder make of every payload it passes.
//
// An input is a payload. When the walk refuses it, nothing else happens;
// when it passes, `pickled_list_oracle.admitted` (Python, in this process)
// checks that what the walk made is what CPython's unpickler makes of the
// payload and that the decoder stays within the walk's budget, in memory and
// in time, and the target aborts with the oracle's word when one fails. A crash, a sanitizer report or an
// allocation beyond libFuzzer's limits is a finding too. At its end a process says how many inputs it gave
// the walk and how many the walk passed; with -fork=N or -jobs=N, where child processes run the inputs, the
// parent adds up what each child wrote to the tally file the runner names (QVX_FUZZ_TALLY).
//
// Built and run by run-pickled-list-walk (beside this file).
#include <Python.h>

#include <qvx/pickled_list.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

PyObject* g_admitted = nullptr;
unsigned long long g_tried = 0;   // inputs this process gave the walk
unsigned long long g_passed = 0;  // of them, those the walk passed, each checked by the oracle
// Whether this process only starts others that run the inputs (libFuzzer's
// -fork=N or -jobs=N): it runs none itself.
bool g_parent = false;

// What a process ran is added to the tally file the runner names
// (QVX_FUZZ_TALLY), one line for each process: in fork and jobs modes the
// inputs are run by child processes, whose own words go to logs.
const char* tally_path() {
  const char* path = std::getenv("QVX_FUZZ_TALLY");
  return path != nullptr && *path != '\0' ? path : nullptr;
}

void add_to_tally() {
  const char* path = tally_path();
  if (path == nullptr || g_tried == 0) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%llu %llu\n", g_tried, g_passed);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));  // one write: lines of processes do not mix
  close(fd);
}

void report() {
  add_to_tally();
  if (!g_parent) {
    std::fprintf(stderr, "pickled_list_walk: the walk was given %llu inputs and passed %llu, the oracle found each "
                 "as promised\n", g_tried, g_passed);
    return;
  }
  unsigned long long processes = 0, tried = 0, passed = 0;
  if (const char* path = tally_path()) {
    if (FILE* f = std::fopen(path, "r")) {
      unsigned long long t, p;
      while (std::fscanf(f, "%llu %llu", &t, &p) == 2) {
        ++processes;
        tried += t;
        passed += p;
      }
      std::fclose(f);
    }
  }
  if (processes == 0) {
    std::fprintf(stderr, "pickled_list_walk: the inputs ran in child processes, none of which reported what it "
                 "ran%s\n", tally_path() == nullptr ? " (no QVX_FUZZ_TALLY file named)" : "");
    return;
  }
  std::fprintf(stderr, "pickled_list_walk: %llu child processes (jobs, and merges running their finds again) gave "
               "the walk %llu inputs; it passed %llu, the oracle found each as promised (a child that found a fault or "
               "was stopped reports nothing)\n", processes, tried, passed);
}

// Whether libFuzzer's flag `name` (-name=N) is given a positive number.
bool positive_flag(int argc, char** argv, const char* name) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] == '-' && std::strncmp(a + 1, name, n) == 0 && a[1 + n] == '=' && std::atol(a + 2 + n) > 0) return true;
  }
  return false;
}

[[noreturn]] void python_failed(const char* what) {
  std::fprintf(stderr, "pickled_list_walk: %s\n", what);
  PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // (libFuzzer starts its children without -fork and -jobs.)
  g_parent = positive_flag(*argc, *argv, "fork") || positive_flag(*argc, *argv, "jobs");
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
  ++g_tried;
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
