#include "qvx/core.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace qvx {

namespace {

constexpr std::string_view kInitFailed = "initialization failed";

// An error as the last line of a traceback shows it: "<type>: <text>", the
// type named with its module unless it is a built-in one, the text left out
// when empty.
std::string error_line(py::handle err) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(err.ptr()));
  std::string name = utf8_of(type.attr("__qualname__"));
  py::object module = type.attr("__module__");
  if (PyUnicode_Check(module.ptr())) {
    std::string where = utf8_of(module);
    if (where != "builtins" && where != "__main__") name = where + "." + name;
  }
  std::string text;
  try {
    text = str_of(err);
  } catch (py::error_already_set&) {
    text = "<exception str() failed>";
  }
  return text.empty() ? name : name + ": " + text;
}

}  // namespace

void raise_module_init_error(py::error_already_set& error) {
  if (!error.matches(PyExc_Exception)) {
    error.restore();
    return;
  }
  std::string message(kInitFailed);
  try {
    py::handle err = error.value();
    std::string line = error_line(err);
    // Another module of the package that failed to load: its text already
    // names the first error.
    if (Py_TYPE(err.ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_ImportError) &&
        line.starts_with("ImportError: " + message + ": ")) {
      message = line.substr(std::string_view("ImportError: ").size());
    } else {
      message += ": " + line;
    }
  } catch (const std::exception&) {
    PyErr_Clear();  // the bare message then; the error stays chained as the cause
  }
  py::raise_from(error, PyExc_ImportError, message.c_str());
}

void raise_module_init_error(const py::builtin_exception& error) {
  error.set_error();
  py::error_already_set fetched;
  raise_module_init_error(fetched);
}

py::handle LazyModule::get() {
  if (module_ == nullptr) {
    PyObject* m = PyImport_ImportModule(name_);
    if (m == nullptr) throw py::error_already_set();
    module_ = m;  // kept for the life of the process
  }
  return module_;
}

py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

void bind_registered(py::module_& module, void (*bind)(py::module_&)) {
  py::object modules = py::module_::import("sys").attr("modules");
  py::object name = module.attr("__name__");
  modules[name] = module;
  try {
    bind(module);
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended at exit: no Python work here
  } catch (...) {
    if (modules.contains(name) && py::object(modules[name]).is(module)) modules.attr("pop")(name);
    throw;
  }
}

PyObject* lookup_global(PyObject* module_dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(module_dict, name);  // borrowed
  if (v == nullptr && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

py::object module_global(py::handle module, PyObject* name) {
  PyObject* v = lookup_global(PyModule_GetDict(module.ptr()), name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

py::object module_global(py::handle module, const char* name) {
  return module_global(module, py::str(name).ptr());
}

py::object module_logger(py::module_& module) {
  py::module_ logger_util = py::module_::import("quillavex_core.utils.logger");
  module.attr("logger_util") = logger_util;
  py::object logger = logger_util.attr("get_logger")(module.attr("__name__"));
  module.attr("logger") = logger;
  return logger;
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

[[noreturn]] void raise_arg_type(py::handle obj, const char* arg, const char* expected) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               arg, expected, Py_TYPE(obj.ptr())->tp_name);
  throw py::error_already_set();
}

void require_exact(py::handle obj, PyTypeObject* type, const char* arg, const char* expected) {
  if (Py_TYPE(obj.ptr()) != type) raise_arg_type(obj, arg, expected);
}

void require_exact_or_none(py::handle obj, PyTypeObject* type, const char* arg, const char* expected) {
  if (!obj.is_none() && Py_TYPE(obj.ptr()) != type) raise_arg_type(obj, arg, expected);
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

[[noreturn]] void raise_instance(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

HandlingScope::HandlingScope(py::handle error) {
  PyErr_GetExcInfo(&type_, &value_, &tb_);
  PyObject* etype = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
  PyObject* tb = PyException_GetTraceback(error.ptr());  // new reference or NULL
  Py_INCREF(etype);
  Py_INCREF(error.ptr());
  PyErr_SetExcInfo(etype, error.ptr(), tb);  // steals all three
}

HandlingScope::~HandlingScope() { PyErr_SetExcInfo(type_, value_, tb_); }

py::error_already_set as_python_error(const py::builtin_exception& e) {
  e.set_error();
  return py::error_already_set();
}

std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // UnicodeEncodeError for lone surrogates
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

std::string str_of(py::handle obj) { return utf8_of(py::str(obj)); }
std::string repr_of(py::handle obj) { return utf8_of(py::repr(obj)); }

std::string format_of(py::handle obj, const char* spec) {
  py::str s(spec);
  PyObject* r = PyObject_Format(obj.ptr(), s.ptr());
  if (r == nullptr) throw py::error_already_set();
  return utf8_of(py::reinterpret_steal<py::object>(r));
}

// ---------------------------------------------------------------------------
// The native stack
// ---------------------------------------------------------------------------

namespace stack {

constinit thread_local Bounds t_bounds;

namespace {

// The room kept below every check: the larger of 256 KiB and an eighth of
// the stack, but never more than half of it, so that a thread with a small
// stack (threading.stack_size(256 * 1024)) keeps half of its stack for its
// work. A level of the encoder takes about 0.7 KiB, a call of a package
// function about 1.3 KiB, and one that calls back into Python about 1.9 KiB
// (3.9 and 3.11 alike); what runs past the last check is at most one such
// level and its leaf work: a protobuf parse of a space (at most 100 message
// levels of about 0.2 KiB), a log line, an error's formatting and unwinding.
constexpr size_t kMinMargin = size_t{256} << 10;

size_t margin_of(size_t size) { return std::min(std::max(kMinMargin, size / 8), size / 2); }

// The calling thread's stack bounds. For the main thread the C library
// derives the size from RLIMIT_STACK (bounded by the mapping below the
// stack), which is how far the kernel lets it grow.
Bounds read_thread_bounds() {
  Bounds b;
  b.floor = 0;  // unknown unless read below
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
      b.low = reinterpret_cast<uintptr_t>(addr);
      b.floor = b.low + margin_of(size);
    }
    pthread_attr_destroy(&attr);
  }
  return b;
}

// Fills t_bounds. Every module has a t_bounds of its own, and reading the
// main thread's bounds parses /proc/self/maps (half a millisecond in a
// process of a few hundred mappings), so the first module to read them on a
// thread leaves them in the thread's state dictionary for the others. GIL
// held; an error already set stays as it was.
void read_bounds() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  static PyObject* key = PyUnicode_InternFromString("quillavex_core.native_stack_bounds");
  PyObject* shared = key != nullptr ? PyThreadState_GetDict() : nullptr;  // borrowed
  PyObject* kept = shared != nullptr ? PyDict_GetItemWithError(shared, key) : nullptr;  // borrowed
  Bounds b;
  if (kept != nullptr && PyBytes_Check(kept) && PyBytes_GET_SIZE(kept) == sizeof b) {
    std::memcpy(&b, PyBytes_AS_STRING(kept), sizeof b);
  } else {
    b = read_thread_bounds();
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&b), sizeof b);
    if (bytes != nullptr && shared != nullptr) PyDict_SetItem(shared, key, bytes);
    Py_XDECREF(bytes);
  }
  PyErr_Clear();  // a failure to share them only costs another read
  PyErr_Restore(type, value, tb);
  t_bounds = b;
}

}  // namespace

bool room_slow(uintptr_t here) {
  if (t_bounds.floor == UINTPTR_MAX) read_bounds();
  return here > t_bounds.floor || here < t_bounds.low;
}

size_t headroom(uintptr_t here) {
  if (t_bounds.floor == UINTPTR_MAX) read_bounds();
  if (t_bounds.floor == 0 || here < t_bounds.low) return SIZE_MAX;
  return here > t_bounds.floor ? here - t_bounds.floor : 0;
}

int exhausted(const char* where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  return -1;
}

}  // namespace stack

}  // namespace qvx
