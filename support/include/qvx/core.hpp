// Core helpers shared by every quillavex_core extension module: module
// look-ups at call time, argument checks, error guards and raising.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace qvx {

// ---------------------------------------------------------------------------
// A module that fails to load
// ---------------------------------------------------------------------------

// Raises the ImportError of a module whose set-up failed with `error`:
// "initialization failed: <type>: <text>", naming the error that stopped it,
// which stays chained as its cause. A module failing because another module
// of the package failed passes that module's text on, so the message names
// the first error whichever module is imported. KeyboardInterrupt,
// SystemExit and the other errors outside Exception go on untouched. It
// leaves the error set, as a module's entry point returns it, and raises no
// C++ error of its own.
void raise_module_init_error(py::error_already_set& error);
// The same for a binding-library error thrown from C++ (py::value_error, ...).
void raise_module_init_error(const py::builtin_exception& error);

}  // namespace qvx

// Every module's entry point (PYBIND11_MODULE) turns what its set-up raised
// into the import's error with this handler, expanded where the module
// declares itself.
#ifndef PYBIND11_CATCH_INIT_EXCEPTIONS
#error "pybind11 no longer defines PYBIND11_CATCH_INIT_EXCEPTIONS: a module's set-up errors need another way"
#endif
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                         \
  catch (::pybind11::error_already_set & e) {                                  \
    ::qvx::raise_module_init_error(e);                                         \
  }                                                                            \
  catch (const ::pybind11::builtin_exception& e) {                             \
    ::qvx::raise_module_init_error(e);                                         \
  }                                                                            \
  catch (const std::exception& e) {                                            \
    ::pybind11::set_error(PyExc_ImportError, e.what());                        \
  }

namespace qvx {

// ---------------------------------------------------------------------------
// Modules and attributes looked up at call time
// ---------------------------------------------------------------------------

// A module imported on first use and kept for the life of the process. The
// object is deliberately never released (no destructor runs at exit), so a
// `static qvx::LazyModule` is safe at namespace or function scope.
class LazyModule {
 public:
  constexpr explicit LazyModule(const char* name) : name_(name) {}
  LazyModule(const LazyModule&) = delete;
  LazyModule& operator=(const LazyModule&) = delete;

  // The module object (borrowed). Imports it on first use. GIL held.
  py::handle get();
  // Attribute of the module, read anew at every call, so replacing it (a
  // test's monkeypatch, a user's override) takes effect at once.
  py::object attr(const char* name) { return py::reinterpret_borrow<py::object>(get()).attr(name); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  PyObject* module_ = nullptr;
};

// Imports `module` (through sys.modules when already loaded) and returns its
// attribute `name`, both at call time.
py::object import_attr(const char* module, const char* name);

// The global `name` of a module, read at the time of the call as a global
// name in a function body is, so that replacing it (a test's monkeypatch, a
// user's override) takes effect at once. A missing name raises the
// interpreter's NameError "name '<name>' is not defined".
//
// The C form takes the module's dict and an (interned) name and returns a
// borrowed reference, or nullptr with the error set.
PyObject* lookup_global(PyObject* module_dict, PyObject* name);
py::object module_global(py::handle module, PyObject* name);
py::object module_global(py::handle module, const char* name);

// Sets up a module that other modules import while it is being set up:
// enters it in sys.modules first, runs `bind`, and withdraws it again when
// `bind` fails (the error goes on).
void bind_registered(py::module_& module, void (*bind)(py::module_&));

// Gives a module its logger, as every logging module of the package does when
// it loads: binds `logger_util` (the package's logger module) and `logger`
// (get_logger of the module's own dotted name). Returns the logger.
py::object module_logger(py::module_& module);

// ---------------------------------------------------------------------------
// Argument checks
// ---------------------------------------------------------------------------

// Raises TypeError "Argument '<arg>' has incorrect type (expected <expected>,
// got <type of obj>)" unless type(obj) is exactly `type`.
void require_exact(py::handle obj, PyTypeObject* type, const char* arg, const char* expected);
// Same, for an argument that may also be None.
void require_exact_or_none(py::handle obj, PyTypeObject* type, const char* arg, const char* expected);
// Raises the same TypeError unconditionally.
[[noreturn]] void raise_arg_type(py::handle obj, const char* arg, const char* expected);

// Exact built-in type tests (a bool is not an int here, a subclass is not its base).
inline bool is_exact(py::handle o, PyTypeObject* t) { return Py_TYPE(o.ptr()) == t; }
inline bool is_exact_str(py::handle o) { return PyUnicode_CheckExact(o.ptr()); }
inline bool is_exact_int(py::handle o) { return PyLong_CheckExact(o.ptr()); }
inline bool is_exact_float(py::handle o) { return PyFloat_CheckExact(o.ptr()); }
inline bool is_exact_dict(py::handle o) { return PyDict_CheckExact(o.ptr()); }
inline bool is_exact_list(py::handle o) { return PyList_CheckExact(o.ptr()); }
inline bool is_exact_tuple(py::handle o) { return PyTuple_CheckExact(o.ptr()); }
inline bool is_bool(py::handle o) { return PyBool_Check(o.ptr()); }

// Name of an object's type, as Python prints it.
std::string type_name(py::handle obj);

// ---------------------------------------------------------------------------
// Raising Python errors from C++
// ---------------------------------------------------------------------------

// Raise `type(message)` as a Python error (never a RuntimeError by accident).
[[noreturn]] void raise(PyObject* type, const std::string& message);
// The general error of the system is Python's Exception itself.
// A new reference from the C API as an object; null raises the error set.
inline py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// An interned text for a name looked up often, kept for the life of the
// process.
inline PyObject* intern(const char* text) {
  PyObject* o = PyUnicode_InternFromString(text);
  if (o == nullptr) throw py::error_already_set();
  return o;
}

[[noreturn]] inline void raise_general(const std::string& message) { raise(PyExc_Exception, message); }
[[noreturn]] inline void raise_value(const std::string& message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_type(const std::string& message) { raise(PyExc_TypeError, message); }
// Raise an already built exception instance.
[[noreturn]] void raise_instance(py::handle exc);

// ---------------------------------------------------------------------------
// Error guards
// ---------------------------------------------------------------------------

// While alive, makes `error` "the error being handled": sys.exc_info() and
// traceback.format_exc() see it, and an error raised meanwhile gets it as
// __context__. The previous state is restored on destruction.
class HandlingScope {
 public:
  explicit HandlingScope(py::handle error);
  ~HandlingScope();
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// Converts a pybind11 C++-side error (py::type_error, py::value_error, ...)
// into the Python error it stands for, so guards see one kind of error.
py::error_already_set as_python_error(const py::builtin_exception& e);

// Runs body(). If it raises an error derived from Exception, runs
// handler(err) with `err` (the exception instance) as the error being handled
// and returns the handler's result. KeyboardInterrupt, SystemExit,
// GeneratorExit and asyncio's CancelledError pass through untouched.
template <class Body, class Handler>
auto catch_exception(Body&& body, Handler&& handler) -> decltype(body()) {
  py::object err;
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    err = e.value();
    // As an `except` clause does: the caught error carries its traceback, so
    // the handler's sys.exc_info() and traceback.format_exc() show the frames.
    if (e.trace()) PyException_SetTraceback(err.ptr(), e.trace().ptr());
  } catch (py::builtin_exception& e) {
    auto pe = as_python_error(e);
    err = pe.value();
  }
  HandlingScope scope(err);
  return handler(err);
}

// Runs body(), which returns a new reference, where C++ meets the C API (a
// type slot, a vectorcall entry): a C++ error becomes the Python error it
// stands for and nullptr is returned. The forced unwind that ends a thread at
// exit passes through.
template <class Body>
PyObject* at_c_boundary(Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Depth: the interpreter's recursion check and the native stack
// ---------------------------------------------------------------------------
//
// The interpreter's check counts levels, not bytes. Under a raised
// sys.setrecursionlimit, and on 3.11+ where a call from Python to Python
// takes no C stack at all, a chain of C++ levels can run out of native
// stack long before the count stops it. So every level also compares its
// own frame with the thread's stack floor: the low end of the thread's stack
// plus a margin that leaves room for whatever runs after the last check (the
// rest of a level's frames, the binding library, protobuf, an error's
// formatting and unwinding). The floor is read once per thread, on its first
// level (pthread_getattr_np); where it cannot be read, only the count holds.
namespace stack {

struct Bounds {
  uintptr_t floor = UINTPTR_MAX;  // not read yet on this thread; 0 when unknown
  uintptr_t low = 0;              // the low end of the thread's stack
};
// One per module and thread (the support library is linked into every
// module); a fork child keeps the forking thread's, which stays true there.
extern constinit thread_local Bounds t_bounds __attribute__((visibility("hidden")));

// The floor not read yet, or the frame at or below it: reads the bounds when
// needed and tells whether `here` still has room. A frame outside the
// thread's own stack (a stack that a fiber library switched to) is not
// checked.
bool room_slow(uintptr_t here);

// The native stack this thread has left above its floor at `here`, in bytes;
// SIZE_MAX when the thread's bounds are unknown, 0 past the floor.
size_t headroom(uintptr_t here);

// Raises RecursionError "maximum recursion depth exceeded<where>", as the
// interpreter's own check does; returns -1.
int exhausted(const char* where);

}  // namespace stack

// The address of the caller's frame.
#define QVX_FRAME_ADDRESS() reinterpret_cast<uintptr_t>(__builtin_frame_address(0))

// Whether the calling frame is still above the thread's stack floor.
inline bool native_stack_room() {
  const uintptr_t here = QVX_FRAME_ADDRESS();
  if (here > stack::t_bounds.floor) [[likely]] return true;
  return stack::room_slow(here);
}

// Enters one level under the interpreter's recursion check and the native
// stack check: 0, or -1 with RecursionError set (Py_EnterRecursiveCall's
// contract). A 0 is paired with one leave_level().
inline int enter_level(const char* where) {
  if (!native_stack_room()) [[unlikely]] return stack::exhausted(where);
  return Py_EnterRecursiveCall(where);
}
inline void leave_level() { Py_LeaveRecursiveCall(); }

// One level of a call or of a nested value: every C++ path that recurses, or
// calls back into the package, holds one per level, so that deep nesting (a
// wrapper of a wrapper of ..., a form inside a form) ends in RecursionError,
// as the same code written in Python does, whatever the recursion limit,
// instead of overflowing the C stack. The constructor raises RecursionError
// past the limit or the floor. GIL held. (A thread ended at exit never runs
// the destructor: the package's personality routine parks it first.)
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where = " in a call") {
    if (enter_level(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { leave_level(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// True when `err` (an exception instance) is an instance of `type`.
inline bool is_instance(py::handle err, PyObject* type) {
  return PyObject_IsInstance(err.ptr(), type) == 1;
}

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

// A text (exactly a str or a subclass) as UTF-8; a text that cannot be
// encoded (a lone surrogate) raises the interpreter's UnicodeEncodeError.
std::string utf8_of(py::handle text);
// str(obj) as UTF-8.
std::string str_of(py::handle obj);
// repr(obj) as UTF-8.
std::string repr_of(py::handle obj);
// format(obj, spec) as UTF-8: what an f-string shows.
std::string format_of(py::handle obj, const char* spec = "");

}  // namespace qvx
