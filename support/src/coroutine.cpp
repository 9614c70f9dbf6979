/*
 * Exposes C++20 coroutine frames to Python as coroutine objects, together with the iterator their
 * `__await__` returns and the coroutine functions that create them. Calling a coroutine function
 * binds its arguments, runs the C++ body to get a Coroutine, and hands the frame to a new
 * coroutine object in the created state. send, throw, close and the am_send slot all go through
 * run(). It passes values or errors to the iterator the frame is awaiting (the promise's
 * `awaiting`). Once that iterator returns or raises, it stores the outcome in the promise's `sent`
 * or `thrown` and resumes the frame, where the Awaiter reads it. The state moves from created
 * through running and suspended to closed, and check_can_run refuses re-entry and reuse of a
 * finished coroutine. Both type objects are made on first use by coroutine_type() and kept in
 * globals.
 */
#include "qvx/coroutine.hpp"

#include <structmember.h>

#include <memory>

namespace qvx {
namespace {

// ---------------------------------------------------------------------------
// Errors and StopIteration values
// ---------------------------------------------------------------------------

// The error being raised, as a normalised instance carrying its traceback;
// clears the error indicator.
py::object fetch_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising turns a lazily raised (type, args) pair into a real instance, so callers hold a
  // single object; with no error pending, value stays null and an empty object is returned.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) {
    // The traceback is stored on the instance so restore_error can later raise it again with the
    // same traceback; the separate reference is then dropped.
    if (value != nullptr) PyException_SetTraceback(value, tb);
    Py_DECREF(tb);
  }
  // The type is dropped because the instance carries its own type.
  Py_XDECREF(type);
  return py::reinterpret_steal<py::object>(value);
}

// Raises the error instance `err` again, with its own traceback.
void restore_error(py::handle err) {
  PyObject* value = err.ptr();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  // PyErr_Restore steals all three references, so the type and instance are increfed, and
  // GetTraceback already returns a new reference that Restore takes over.
  Py_INCREF(type);
  Py_INCREF(value);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

// The value of the StopIteration being raised (None when none is), clearing
// it; as the interpreter reads the result of a finished iterator.
py::object fetch_stop_value() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  Py_XDECREF(tb);
  PyObject* result = nullptr;
  // A bare StopIteration, or no error at all (an iterator's tp_iternext may return null without
  // setting one), means the iterator returned None.
  if (value == nullptr) {
    result = Py_None;
    Py_INCREF(result);
  } else if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
    // Already an instance: its stored value field is the result.
    result = reinterpret_cast<PyStopIterationObject*>(value)->value;
    Py_INCREF(result);
    Py_DECREF(value);
  } else if (type == PyExc_StopIteration && !PyTuple_Check(value)) {
    result = value;  // raised unnormalised: the value itself
  } else {
    // A tuple (or other unnormalised value) is instantiated as arguments; for example a lazily
    // raised StopIteration with (1, 2) becomes StopIteration(1, 2), whose value field is 1.
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(tb);
    result = reinterpret_cast<PyStopIterationObject*>(value)->value;
    Py_INCREF(result);
    Py_DECREF(value);
  }
  Py_XDECREF(type);
  return py::reinterpret_steal<py::object>(result);
}

// Raises StopIteration carrying `value` (instantiated where the interpreter
// would otherwise unpack a tuple or take an error instance as the exception).
void set_stop_value(py::handle value) {
  if (value.is_none()) {
    // None needs no value: fetch_stop_value reads a bare StopIteration as None.
    PyErr_SetNone(PyExc_StopIteration);
  } else if (!PyTuple_Check(value.ptr()) && !PyExceptionInstance_Check(value.ptr())) {
    // A plain object can be stored lazily, because the reader takes a non-tuple value as the
    // result itself.
    PyErr_SetObject(PyExc_StopIteration, value.ptr());
  } else {
    // For example, the tuple (1, 2) becomes StopIteration((1, 2)), so the value read back is the
    // whole tuple rather than 1.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    // If building the instance fails, that construction error is left set instead.
    if (exc == nullptr) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
  }
}

// ---------------------------------------------------------------------------
// Talking to the awaited iterator
// ---------------------------------------------------------------------------

enum class Outcome { Yield, Return, Error, NoMethod };

// Sends `value` to the iterator `it` (next() for None), as `await` does.
Outcome send_into(PyObject* it, PyObject* value, py::object& out) {
#if PY_VERSION_HEX >= 0x030A0000
  PyObject* result = nullptr;
  // PyIter_Send uses am_send where the iterator has it, otherwise next() or send(), and reports a
  // return with its value directly instead of a StopIteration.
  PySendResult status = PyIter_Send(it, value, &result);
  if (status == PYGEN_ERROR) {
    out = fetch_error();
    return Outcome::Error;
  }
  out = py::reinterpret_steal<py::object>(result);
  return status == PYGEN_NEXT ? Outcome::Yield : Outcome::Return;
#else
  PyObject* result;
  // Sending None to an iterator is a plain next(), which also serves iterators that have no send
  // method.
  if (value == Py_None && PyIter_Check(it)) {
    result = Py_TYPE(it)->tp_iternext(it);
  } else {
    static PyObject* send_name = PyUnicode_InternFromString("send");
    result = PyObject_CallMethodOneArg(it, send_name, value);
  }
  if (result != nullptr) {
    out = py::reinterpret_steal<py::object>(result);
    return Outcome::Yield;
  }
  // Running out with no error, or with StopIteration, is a return; its value is read out and the
  // indicator cleared.
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    out = fetch_stop_value();
    return Outcome::Return;
  }
  out = fetch_error();
  return Outcome::Error;
#endif
}

// Calls `it.throw(err)`; NoMethod when the iterator has no `throw`.
Outcome throw_into(PyObject* it, PyObject* err, py::object& out) {
  PyObject* method = PyObject_GetAttrString(it, "throw");
  if (method == nullptr) {
    // A missing throw is not an error: the caller then raises the error in the frame itself; any
    // other lookup failure is returned as an error.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return Outcome::NoMethod;
    }
    out = fetch_error();
    return Outcome::Error;
  }
  PyObject* result = PyObject_CallOneArg(method, err);
  Py_DECREF(method);
  if (result != nullptr) {
    out = py::reinterpret_steal<py::object>(result);
    return Outcome::Yield;
  }
  // Finishing in answer to the thrown error counts as a return with the StopIteration's value.
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    out = fetch_stop_value();
    return Outcome::Return;
  }
  out = fetch_error();
  return Outcome::Error;
}

// Calls `it.close()` when it has one; returns the error it raised, if any.
py::object close_iter(PyObject* it) {
  PyObject* method = PyObject_GetAttrString(it, "close");
  if (method == nullptr) {
    // An iterator without close is taken as closed; an empty object means no error.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return py::object();
    }
    return fetch_error();
  }
  PyObject* result = PyObject_CallNoArgs(method);
  Py_DECREF(method);
  if (result == nullptr) return fetch_error();
  Py_DECREF(result);
  return py::object();
}

// ---------------------------------------------------------------------------
// The coroutine object
// ---------------------------------------------------------------------------

using Handle = Coroutine::handle_type;

// kCreated lasts until the first send; run() sets kRunning while it drives the frame, leaving
// kSuspended or kClosed; check_can_run refuses kRunning and kClosed.
enum State : int { kCreated, kSuspended, kRunning, kClosed };

struct CoroObject {
  PyObject_HEAD
  void* frame;         // Handle address; null once the frame is destroyed
  // Held as a strong reference; name_of reads `__name__` and `__qualname__` from it when the
  // object has none of its own.
  PyObject* function;  // the coroutine function it came from (names), or null
  PyObject* name;      // __name__ / __qualname__ set on the object itself
  PyObject* qualname;
  // Weak reference list, at the offset the type publishes as its weaklist offset.
  PyObject* weakrefs;
  // One of the State values.
  int state;
};

// The object `await` and `__await__` get: it holds a strong reference to the coroutine, and each
// of its operations is forwarded to it.
struct WrapperObject {
  PyObject_HEAD
  PyObject* coro;
};

// Set once by coroutine_type(); the wrapper type is made before the coroutine type because
// coro_await needs it.
PyObject* g_coro_type = nullptr;     // one per extension module, kept for the process
PyObject* g_wrapper_type = nullptr;

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }
// Precondition: frame is not null.
Handle handle_of(CoroObject* c) { return Handle::from_address(c->frame); }

void destroy_frame(CoroObject* c) {
  if (c->frame == nullptr) return;
  Handle h = handle_of(c);
  // The pointer is cleared before destroying so that any code run while the frame releases its
  // objects finds no frame and cannot destroy it a second time.
  c->frame = nullptr;
  h.destroy();  // releases the frame's Python objects (GIL held)
}

// Drives the frame: hands `arg` (a value to send, or an error instance to
// throw when `is_error`) to the awaited iterator or to the frame, and goes on
// until the frame is suspended on an iterator that yielded, or has finished.
Outcome run(CoroObject* c, py::object arg, bool is_error, py::object& out) {
  Handle h = handle_of(c);
  auto& p = h.promise();
  // Marking running makes a nested send, throw or close fail in check_can_run and makes cr_running
  // report true.
  c->state = kRunning;
  // Each pass first settles with the awaited iterator, if any, then resumes the frame once; it
  // ends when an iterator yields or the frame finishes.
  for (;;) {
    if (p.awaiting) {
      // A local reference keeps the iterator alive, since p.awaiting may be cleared while it is
      // still in use.
      py::object it = p.awaiting;
      Outcome o;
      if (!is_error) {
        o = send_into(it.ptr(), arg.ptr(), out);
      } else if (PyErr_GivenExceptionMatches(arg.ptr(), PyExc_GeneratorExit)) {
        // Closing: close the iterator, then raise in the frame (the
        // iterator's own error from closing, if it raised one).
        p.awaiting = py::object();
        // With NoMethod the loop goes on with is_error still set, so GeneratorExit, or the
        // iterator's own close error, is thrown into the frame.
        py::object err = close_iter(it.ptr());
        if (err) arg = std::move(err);
        o = Outcome::NoMethod;
      } else {
        // NoMethod here means the iterator has no throw, so the error is raised in the frame at
        // the await.
        o = throw_into(it.ptr(), arg.ptr(), out);
      }
      if (o == Outcome::Yield) {
        // The frame stays suspended on the same iterator; the yielded value goes to the caller in
        // `out`.
        c->state = kSuspended;
        return Outcome::Yield;
      }
      // The iterator is finished, so it is forgotten: cr_await reports None and the frame is
      // resumed with its outcome.
      p.awaiting = py::object();
      if (o == Outcome::Return) {
        // A returned value becomes the result of the await expression in the frame.
        arg = std::move(out);
        is_error = false;
      } else if (o == Outcome::Error) {
        // An error from the iterator is raised at the await in the frame.
        arg = std::move(out);
        is_error = true;
      }
    }
    if (is_error) {
      // The Awaiter's await_resume checks thrown first and raises it; otherwise it returns sent,
      // so exactly one of the two is set per resume.
      p.thrown = std::move(arg);
    } else {
      p.sent = std::move(arg);
    }
    // The frame runs until it suspends on its next await or finishes.
    h.resume();
    if (h.done()) {
      c->state = kClosed;
      // Result and error are moved out first because destroying the frame also destroys the
      // promise that holds them.
      py::object error = std::move(p.error);
      py::object result = std::move(p.result);
      destroy_frame(c);
      if (error) {
        // Left as it is, a StopIteration raised from send would be read by the caller as the
        // coroutine returning; it becomes RuntimeError with the original as cause and context.
        if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
          // As for a Python coroutine: a StopIteration may not leave the body.
          py::object wrapped = py::reinterpret_steal<py::object>(
              PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration"));
          // If even the RuntimeError cannot be made, that failure is reported instead.
          if (!wrapped) {
            out = fetch_error();
            return Outcome::Error;
          }
          // SetCause and SetContext each steal a reference, hence one inc_ref per call.
          PyException_SetCause(wrapped.ptr(), error.inc_ref().ptr());
          PyException_SetContext(wrapped.ptr(), error.inc_ref().ptr());
          error = std::move(wrapped);
        }
        out = std::move(error);
        return Outcome::Error;
      }
      // A body that stored no result returns None.
      out = result ? std::move(result) : py::none();
      return Outcome::Return;
    }
    if (!p.awaiting) {
      // Only an awaited iterator suspends the frame.
      c->state = kSuspended;
      // The state stays suspended with nothing awaited, so a later send resumes the frame
      // directly.
      PyErr_SetString(PyExc_SystemError, "coroutine suspended without an awaitable");
      out = fetch_error();
      return Outcome::Error;
    }
    // The frame has started a new await; the loop starts that iterator with None, as the first
    // next() of an `await` does.
    arg = py::none();
    is_error = false;
  }
}

bool check_can_run(CoroObject* c) {
  if (c->state == kRunning) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  if (c->state == kClosed) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return false;
  }
  return true;
}

// send(value): Yield and Return give the value in `out`; Error leaves the
// error set.
Outcome coro_send_impl(CoroObject* c, PyObject* value, py::object& out) {
  if (!check_can_run(c)) return Outcome::Error;
  // The state stays kCreated, so a later send of None can still start it.
  if (c->state == kCreated && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return Outcome::Error;
  }
  Outcome o = run(c, py::reinterpret_borrow<py::object>(value), false, out);
  // run() returns errors as instances; they are raised here so the method sees a set Python error.
  if (o == Outcome::Error) restore_error(out);
  return o;
}

// throw(err): as coro_send_impl.
Outcome coro_throw_impl(CoroObject* c, py::object err, py::object& out) {
  if (!check_can_run(c)) return Outcome::Error;
  // Nothing of the body ran: the frame is destroyed unresumed and the coroutine is finished.
  if (c->state == kCreated) {
    // Nothing of the body ran: the error comes straight back and the
    // coroutine is finished.
    c->state = kClosed;
    destroy_frame(c);
    restore_error(err);
    return Outcome::Error;
  }
  Outcome o = run(c, std::move(err), true, out);
  if (o == Outcome::Error) restore_error(out);
  return o;
}

// Python's close(): 0 on success, -1 with an error set.
int coro_close_impl(CoroObject* c) {
  // No body code is running or suspended, so only the frame is destroyed; closing twice returns 0.
  if (c->state == kCreated || c->state == kClosed) {
    c->state = kClosed;
    destroy_frame(c);
    return 0;
  }
  if (c->state == kRunning) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return -1;
  }
  // A new GeneratorExit instance is thrown in; run() closes the awaited iterator rather than
  // throwing into it.
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exit == nullptr) return -1;
  py::object out;
  Outcome o = run(c, py::reinterpret_steal<py::object>(exit), true, out);
  if (o == Outcome::Yield) {
    // The body caught GeneratorExit and awaited again; run() left the state suspended.
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return -1;
  }
  // GeneratorExit leaving the body, a StopIteration or a normal return all count as closed; any
  // other error is raised.
  if (o == Outcome::Error && !PyErr_GivenExceptionMatches(out.ptr(), PyExc_GeneratorExit) &&
      !PyErr_GivenExceptionMatches(out.ptr(), PyExc_StopIteration)) {
    restore_error(out);
    return -1;
  }
  return 0;
}

// Python-facing results of the three outcomes for a method: the yielded
// value, or StopIteration carrying the result, or the error (already set).
PyObject* method_result(Outcome o, py::object& out) {
  // Yield hands over the owned reference; Return sets StopIteration; Error already has its error
  // set, so each non-yield path returns null.
  if (o == Outcome::Yield) return out.release().ptr();
  if (o == Outcome::Return) set_stop_value(out);
  return nullptr;
}

// The error instance described by throw()'s arguments, or null with an error
// set.
py::object throw_argument(PyObject* type, PyObject* value, PyObject* tb) {
  // A traceback of None counts as absent.
  if (tb == Py_None) tb = nullptr;
  if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return py::object();
  }
  py::object err;
  // A class is instantiated from the value: a tuple value gives the arguments, so
  // throw(ValueError, "x") yields ValueError("x").
  if (PyExceptionClass_Check(type)) {
    PyObject* t = type;
    PyObject* v = value ? value : Py_None;
    PyObject* trace = tb;
    Py_INCREF(t);
    Py_INCREF(v);
    Py_XINCREF(trace);
    PyErr_NormalizeException(&t, &v, &trace);
    Py_XDECREF(t);
    Py_XDECREF(trace);
    // Normalisation failures give an empty object with the error set.
    if (v == nullptr) return py::object();
    err = py::reinterpret_steal<py::object>(v);
    if (PyErr_Occurred()) return py::object();
  } else if (PyExceptionInstance_Check(type)) {
    // An instance is used as is; a separate value other than None is refused.
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return py::object();
    }
    err = py::reinterpret_borrow<py::object>(type);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return py::object();
  }
  // A given traceback replaces the one the instance carries.
  if (tb != nullptr) PyException_SetTraceback(err.ptr(), tb);
  return err;
}

PyObject* parse_throw(CoroObject* c, PyObject* const* args, Py_ssize_t nargs) {
  // throw takes one to three positional arguments: type or instance, value, traceback.
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                            : "throw expected at most 3 arguments, got %zd",
                 nargs);
    return nullptr;
  }
  py::object err = throw_argument(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!err) return nullptr;
  py::object out;
  return method_result(coro_throw_impl(c, std::move(err), out), out);
}

// -- methods of the coroutine -------------------------------------------------

PyObject* coro_send(PyObject* self, PyObject* value) {
  return at_c_boundary([&]() -> PyObject* {
    py::object out;
    return method_result(coro_send_impl(as_coro(self), value, out), out);
  });
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return at_c_boundary([&] { return parse_throw(as_coro(self), args, nargs); });
}

PyObject* coro_close(PyObject* self, PyObject*) {
  return at_c_boundary([&]() -> PyObject* {
    if (coro_close_impl(as_coro(self)) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* coro_await(PyObject* self) {
  // Each `__await__` call makes a new wrapper; fields are filled before GC tracking so a traversal
  // never sees an unset coroutine pointer.
  auto* tp = reinterpret_cast<PyTypeObject*>(g_wrapper_type);
  auto* w = PyObject_GC_New(WrapperObject, tp);
  if (w == nullptr) return nullptr;
  Py_INCREF(self);
  w->coro = self;
  PyObject_GC_Track(w);
  return reinterpret_cast<PyObject*>(w);
}

#if PY_VERSION_HEX >= 0x030A0000
// The send slot that `await` and asyncio's tasks use: no StopIteration is
// made for a result. Nothing here raises a C++ error.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  // Without a wrapper or StopIteration: a yield gives PYGEN_NEXT, and a return gives PYGEN_RETURN
  // with the value in *result.
  py::object out;
  Outcome o = coro_send_impl(as_coro(self), arg, out);
  if (o == Outcome::Error) {
    *result = nullptr;
    // coro_send_impl already left the error set, as PYGEN_ERROR requires.
    return PYGEN_ERROR;
  }
  *result = out.release().ptr();
  return o == Outcome::Yield ? PYGEN_NEXT : PYGEN_RETURN;
}
#endif

// -- attributes ---------------------------------------------------------------

PyObject* name_of(CoroObject* c, PyObject* own, const char* attr) {
  // The object's own name comes first, then the function's attribute, then the fixed text; each
  // path returns a new reference.
  if (own != nullptr) {
    Py_INCREF(own);
    return own;
  }
  if (c->function != nullptr) return PyObject_GetAttrString(c->function, attr);
  return PyUnicode_FromString("coroutine");
}

int set_name(PyObject** slot, PyObject* value, const char* attr) {
  // Deleting the attribute (null value) is refused like a non-string.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attr);
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(*slot, value);
  return 0;
}

PyObject* coro_get_name(PyObject* self, void*) { return name_of(as_coro(self), as_coro(self)->name, "__name__"); }
PyObject* coro_get_qualname(PyObject* self, void*) {
  return name_of(as_coro(self), as_coro(self)->qualname, "__qualname__");
}
int put_name(PyObject* self, PyObject* v, void*) { return set_name(&as_coro(self)->name, v, "__name__"); }
int put_qualname(PyObject* self, PyObject* v, void*) { return set_name(&as_coro(self)->qualname, v, "__qualname__"); }

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->state == kRunning); }

PyObject* get_await(PyObject* self, void*) {
  CoroObject* c = as_coro(self);
  // The frame is gone once the coroutine has finished, so it is checked before the promise is
  // reached.
  if (c->frame != nullptr && handle_of(c).promise().awaiting) {
    return handle_of(c).promise().awaiting.inc_ref().ptr();
  }
  Py_RETURN_NONE;
}

// cr_origin is always None.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// -- life cycle -----------------------------------------------------------------

void coro_finalize(PyObject* self) {
  CoroObject* c = as_coro(self);
  // A finished coroutine, or one without a frame, needs no finalising; a running one is skipped by
  // the branches below.
  if (c->state == kClosed || c->frame == nullptr) return;
  PyObject *type, *value, *tb;
  // The pending error is saved and restored at the end so finalising does not disturb an error
  // already being raised.
  PyErr_Fetch(&type, &value, &tb);
  try {
    if (c->state == kCreated) {
      PyObject* qualname = coro_get_qualname(self, nullptr);
      int rc = -1;
      if (qualname != nullptr) {
        // If warnings are turned into errors, rc is negative and the error is reported as
        // unraisable.
        rc = PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname);
        Py_DECREF(qualname);
      }
      if (rc < 0) PyErr_WriteUnraisable(self);
      c->state = kClosed;
      destroy_frame(c);
    } else if (c->state == kSuspended) {
      // A suspended coroutine is closed by throwing GeneratorExit in, so its body can run its
      // cleanup.
      if (coro_close_impl(c) < 0) PyErr_WriteUnraisable(self);
    }
  } catch (abi::__forced_unwind&) {
    // A forced unwind (thread cancellation) must keep unwinding.
    throw;
  } catch (py::error_already_set& e) {
    // A C++-wrapped Python error is put back and reported as unraisable, since a finalizer cannot
    // raise.
    e.restore();
    PyErr_WriteUnraisable(self);
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

// Visits every Python reference the coroutine holds, including the promise's fields and its
// registered parameter objects and lists, so reference cycles through the frame can be collected.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  Py_VISIT(c->function);
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  if (c->frame != nullptr) {
    auto& p = handle_of(c).promise();
    Py_VISIT(p.awaiting.ptr());
    Py_VISIT(p.sent.ptr());
    Py_VISIT(p.thrown.ptr());
    Py_VISIT(p.result.ptr());
    Py_VISIT(p.error.ptr());
    for (const py::object* o : p.params) Py_VISIT(o->ptr());
    for (const auto* list : p.param_lists) {
      for (const py::object& o : *list) Py_VISIT(o.ptr());
    }
  }
  // Instances of a heap type hold a reference to their type, which is visited too.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int coro_clear(PyObject* self) {
  CoroObject* c = as_coro(self);
  // A running frame is executing on the stack and is not destroyed; any other one is closed and
  // destroyed, releasing the promise's references.
  if (c->state != kRunning) {
    if (c->state != kClosed) c->state = kClosed;
    destroy_frame(c);
  }
  Py_CLEAR(c->function);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  return 0;
}

void coro_dealloc(PyObject* self) {
  CoroObject* c = as_coro(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Weak references are cleared before the finalizer can run.
  if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  // Tracked again while the finalizer runs, since it may run Python code that keeps a new
  // reference.
  PyObject_GC_Track(self);
  // A negative result means the object was resurrected and must stay intact.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  c->state = kClosed;
  destroy_frame(c);
  Py_CLEAR(c->function);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  tp->tp_free(self);
  // The heap type is released last because the instance held a reference to it.
  Py_DECREF(tp);
}

PyObject* coro_repr(PyObject* self) {
  PyObject* q = coro_get_qualname(self, nullptr);
  if (q == nullptr) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<coroutine object %U at %p>", q, self);
  Py_DECREF(q);
  return r;
}

PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn next iterated value or raise "
     "StopIteration."},
    {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, put_name, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, put_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Names the weak reference offset for PyType_FromSpec; coroutine_type() also sets it on the type.
PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// am_await returns the wrapper; am_send lets the interpreter drive the coroutine directly.
PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
#endif
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {0, nullptr}};

PyType_Spec coro_spec = {
    "quillavex_core.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    coro_slots,
};

// -- the __await__ iterator -------------------------------------------------------

CoroObject* wrapped(PyObject* self) { return as_coro(reinterpret_cast<WrapperObject*>(self)->coro); }

PyObject* wrapper_next(PyObject* self) {
  return at_c_boundary([&]() -> PyObject* {
    py::object out;
    // Error leaves the error set by coro_send_impl, so returning null raises it.
    Outcome o = coro_send_impl(wrapped(self), Py_None, out);
    if (o == Outcome::Yield) return out.release().ptr();
    // A None result ends the iteration without a StopIteration to make.
    if (o == Outcome::Return && !out.is_none()) set_stop_value(out);
    return nullptr;
  });
}

// The wrapper's send, throw and close forward to the coroutine, so driving either one advances the
// same frame.
PyObject* wrapper_send(PyObject* self, PyObject* value) { return coro_send(reinterpret_cast<WrapperObject*>(self)->coro, value); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return coro_throw(reinterpret_cast<WrapperObject*>(self)->coro, args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject* unused) { return coro_close(reinterpret_cast<WrapperObject*>(self)->coro, unused); }

#if PY_VERSION_HEX >= 0x030A0000
PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return coro_am_send(reinterpret_cast<WrapperObject*>(self)->coro, arg, result);
}
#endif

// The wrapper is its own iterator.
PyObject* wrapper_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<WrapperObject*>(self)->coro);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int wrapper_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked before its reference is cleared, as for any GC object being freed.
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(wrapper_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(wrapper_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot wrapper_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(wrapper_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
#endif
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr}};

PyType_Spec wrapper_spec = {
    "quillavex_core.coroutine_wrapper",
    sizeof(WrapperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    wrapper_slots,
};

// -- coroutine functions ----------------------------------------------------------

#if PY_VERSION_HEX < 0x030A0000
// Before 3.10 `inspect.iscoroutinefunction` accepts only Python functions
// (by isinstance, which consults __class__); a coroutine function reports
// itself as one. It has the code object, defaults and annotations that
// inspect then reads.
PyObject* coroutine_function_class(PyObject*, void*) {
  // isinstance consults `__class__`, so the function reports itself as a plain Python function.
  PyObject* cls = reinterpret_cast<PyObject*>(&PyFunction_Type);
  Py_INCREF(cls);
  return cls;
}

// Only `__class__` is added; everything else comes from the base function type.
PyGetSetDef cofn_getset[] = {{"__class__", coroutine_function_class, nullptr, nullptr, nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot cofn_slots[] = {{Py_tp_getset, cofn_getset}, {0, nullptr}};

// Without the GC flag of its own, the subtype inherits it together with the
// base's traverse and clear.
PyType_Spec cofn_spec = {
    "quillavex_core.coroutine_function",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    cofn_slots,
};

PyObject* g_cofn_type = nullptr;

py::handle coroutine_function_type() {
  if (g_cofn_type == nullptr) {
    // The base is function_type(); the subtype adds no storage (basic size 0).
    py::tuple bases = py::make_tuple(function_type());
    g_cofn_type = PyType_FromSpecWithBases(&cofn_spec, bases.ptr());
    if (g_cofn_type == nullptr) throw py::error_already_set();
    // The vectorcall offset is copied from the base, so the vectorcall flag set in the spec finds
    // the function's entry point at the same place in each instance.
    reinterpret_cast<PyTypeObject*>(g_cofn_type)->tp_vectorcall_offset =
        reinterpret_cast<PyTypeObject*>(function_type().ptr())->tp_vectorcall_offset;
    // A type made from a spec gets a `__doc__` of None in its dictionary,
    // which would hide the function's own documentation (the base's
    // attribute): taken out, so a coroutine function shows its text.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(g_cofn_type)->tp_dict;
    if (PyDict_GetItemString(dict, "__doc__") == Py_None && PyDict_DelItemString(dict, "__doc__") != 0) {
      throw py::error_already_set();
    }
    // The type's dictionary was changed directly, so its attribute caches are invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(g_cofn_type));
  }
  return g_cofn_type;
}
#endif

// An empty code object that describes the parameters and carries the
// coroutine flag (it is never run).
py::object coroutine_code(const FunctionSpec& spec, const std::vector<std::string>& params) {
  // An empty module name gives the fixed file text.
  std::string file = spec.module.empty() ? std::string("<quillavex_core>") : spec.module;
  // The code object is never run; replace() fills in what inspect reads. For params a, b:
  // co_argcount 2, co_varnames ('a', 'b'), co_nlocals 2.
  PyCodeObject* code = PyCode_NewEmpty(file.c_str(), spec.name.c_str(), 0);
  if (code == nullptr) throw py::error_already_set();
  py::object empty = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
  py::tuple names(params.size());
  for (size_t i = 0; i < params.size(); ++i) names[i] = py::str(params[i]);
  py::dict kw;
  // CO_COROUTINE is the flag inspect checks to call the function a coroutine function.
  kw["co_flags"] = py::int_(CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE);
  kw["co_argcount"] = py::int_(params.size());
  kw["co_varnames"] = names;
  kw["co_nlocals"] = py::int_(params.size());
  return empty.attr("replace")(**kw);
}

}  // namespace

namespace detail {

// Returns the iterator to drive for `await x`: native coroutines and flagged generator coroutines
// are driven as they are, other objects through their `__await__`.
py::object awaitable_iter(py::handle awaitable) {
  PyObject* o = awaitable.ptr();
  if (PyCoro_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  if (PyGen_CheckExact(o)) {
    // A generator-based coroutine (types.coroutine) is awaited as it is.
    py::object code = awaitable.attr("gi_code");
    if (py::cast<long>(code.attr("co_flags")) & CO_ITERABLE_COROUTINE) return py::reinterpret_borrow<py::object>(o);
  }
  PyTypeObject* tp = Py_TYPE(o);
  if (tp->tp_as_async != nullptr && tp->tp_as_async->am_await != nullptr) {
    PyObject* res = tp->tp_as_async->am_await(o);
    if (res == nullptr) throw py::error_already_set();
    py::object it = py::reinterpret_steal<py::object>(res);
    // This module's coroutine type is refused too; a coroutine must be awaited itself, not
    // returned from `__await__`.
    bool is_coro = PyCoro_CheckExact(res) || Py_TYPE(res) == reinterpret_cast<PyTypeObject*>(g_coro_type);
    if (!is_coro && PyGen_CheckExact(res)) {
      py::object code = it.attr("gi_code");
      is_coro = (py::cast<long>(code.attr("co_flags")) & CO_ITERABLE_COROUTINE) != 0;
    }
    if (is_coro) raise_type("__await__() returned a coroutine");
    // The `__await__` result must be an iterator; other objects are refused by raise_type.
    if (!PyIter_Check(res)) raise_type("__await__() returned non-iterator of type '" + type_name(it) + "'");
    return it;
  }
  raise_type("object " + type_name(awaitable) + " can't be used in 'await' expression");
}

// Must be called inside a catch handler: it rethrows the current exception and keeps it as a
// Python error instance in state.error.
void store_escaped_error(CoroutineState& state) {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ending at interpreter exit: never stopped here
  } catch (py::error_already_set& e) {
    py::object value = e.value();
    // The traceback saved with the C++ exception is put on the instance so it survives later
    // raising.
    if (e.trace() && value) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    state.error = value;
  } catch (py::builtin_exception& e) {
    // Translates the builtin exception into a set Python error, then takes it as an instance.
    e.set_error();
    state.error = fetch_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    state.error = fetch_error();
  } catch (const std::exception& e) {
    // Any other standard exception becomes SystemError carrying its what() text.
    PyErr_SetString(PyExc_SystemError, e.what());
    state.error = fetch_error();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Coroutine
// ---------------------------------------------------------------------------

py::object Coroutine::promise_type::Awaiter::await_resume() {
  // A thrown error takes precedence and is moved out, so it is raised once; it becomes a C++
  // exception inside the body.
  if (promise->thrown) {
    py::object err = std::move(promise->thrown);
    restore_error(err);
    throw py::error_already_set();
  }
  py::object value = std::move(promise->sent);
  // No sent value (for example after a plain next()) reads as None.
  return value ? value : py::none();
}

Coroutine::promise_type::Awaiter Coroutine::promise_type::await_transform(Coroutine&& other) {
  // A C++ Coroutine is turned into a Python coroutine object with no function, so it is named
  // "coroutine", and awaited like any awaitable.
  return await_transform(std::move(other).to_python());
}

Coroutine& Coroutine::operator=(Coroutine&& other) noexcept {
  if (this != &other) {
    // One Coroutine owns a frame at a time; any frame held before is destroyed first.
    if (handle_) handle_.destroy();
    handle_ = std::exchange(other.handle_, {});
  }
  return *this;
}

Coroutine::~Coroutine() {
  // The frame is owned here only until to_python takes it; after that the handle is empty.
  if (handle_) handle_.destroy();
}

// Rvalue-qualified: the frame moves to the new object and this Coroutine is left empty.
py::object Coroutine::to_python(py::handle function) && {
  auto* tp = reinterpret_cast<PyTypeObject*>(coroutine_type().ptr());
  auto* c = PyObject_GC_New(CoroObject, tp);
  if (c == nullptr) throw py::error_already_set();
  c->frame = std::exchange(handle_, {}).address();
  c->function = function.ptr();
  Py_XINCREF(c->function);
  c->name = nullptr;
  c->qualname = nullptr;
  c->weakrefs = nullptr;
  c->state = kCreated;
  // Tracked only after every field is set.
  PyObject_GC_Track(c);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

py::handle coroutine_type() {
  if (g_coro_type == nullptr) {
    // The wrapper type comes first; if the coroutine type fails it is released, and the globals
    // stay null so a later call tries again.
    PyObject* wrapper = PyType_FromSpec(&wrapper_spec);
    if (wrapper == nullptr) throw py::error_already_set();
    PyObject* type = PyType_FromSpec(&coro_spec);
    if (type == nullptr) {
      Py_DECREF(wrapper);
      throw py::error_already_set();
    }
    reinterpret_cast<PyTypeObject*>(type)->tp_weaklistoffset = offsetof(CoroObject, weakrefs);
    // Registered as a collections.abc.Coroutine so isinstance checks accept these objects.
    import_attr("collections.abc", "Coroutine").attr("register")(py::handle(type));
    g_wrapper_type = wrapper;
    g_coro_type = type;
  }
  return g_coro_type;
}

py::handle coroutine_wrapper_type() {
  // Makes both types if needed; the wrapper type is only set there.
  coroutine_type();
  return g_wrapper_type;
}

namespace {

// What a coroutine function keeps besides its function object (made once per
// function and kept for the process, as the function is).
struct CoroutineFunctionData {
  // Function name used in argument binding errors.
  std::string fname;
  std::vector<std::string> names;
  // C strings pointing into `names`; they are built only after `names` is complete, so they stay
  // valid.
  std::vector<const char*> name_ptrs;
  // Count of parameters without defaults; parameters with defaults must follow all required ones
  // for the default indexing in call_coroutine_function.
  int required = 0;
  CoroutineBody body;
};

// The vectorcall body: binds the arguments (defaults are the function's
// captures) and returns the coroutine object, named after the function.
PyObject* call_coroutine_function(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return at_c_boundary([&]() -> PyObject* {
    const auto* d = static_cast<const CoroutineFunctionData*>(function_data(fn));
    const size_t n = d->names.size();
    std::vector<PyObject*> out(n);
    // bind_call fills `out` by parameter position, leaving null where an argument was not given.
    if (!bind_call(d->fname.c_str(), d->name_ptrs.data(), static_cast<int>(n), d->required, args,
                   PyVectorcall_NARGS(nargsf), kwnames, out.data()))
      return nullptr;
    py::handle defaults = captures(fn);
    std::vector<py::object> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // A missing argument takes its default by offset: for (a, b=1, c=2), required is 1, and
      // missing c (i = 2) reads defaults[1], which is 2.
      PyObject* v = out[i] ? out[i] : PyTuple_GET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i) - d->required);
      values.push_back(py::reinterpret_borrow<py::object>(v));
    }
    Coroutine coroutine = d->body(std::move(values));
    // The function is passed so the coroutine object is named after it.
    return std::move(coroutine).to_python(fn).release().ptr();
  });
}

}  // namespace

py::object coroutine_function(FunctionSpec spec, std::vector<Param> params, CoroutineBody body) {
  // The types are made before any call, so awaitable_iter can recognise this module's coroutines.
  coroutine_type();
#if PY_VERSION_HEX < 0x030A0000
  spec.type = coroutine_function_type();
#endif
  // The data is reached from the function for every call, so it is never freed.
  auto* data = new CoroutineFunctionData();  // kept for the process
  data->fname = spec.name;
  data->body = std::move(body);
  py::list defaults;
  std::string text;
  for (const Param& p : params) {
    data->names.emplace_back(p.name);
    if (!text.empty()) text += ", ";
    // Builds the parameter text, e.g. "a, b, c".
    text += p.name;
    if (p.default_value) {
      defaults.append(p.default_value);
    } else {
      ++data->required;
    }
  }
  for (const std::string& n : data->names) data->name_ptrs.push_back(n.c_str());
  py::tuple defaults_tuple(defaults);
  spec.params = text;
  spec.defaults = defaults_tuple;
  // Defaults are also the captures that call_coroutine_function reads.
  spec.captures = defaults_tuple;
  py::object code = coroutine_code(spec, data->names);
  py::object fn = make_vector_function(spec, &call_coroutine_function, data);
  fn.attr("__code__") = code;
  // Sets the marker attribute that asyncio's coroutine-function check looks for.
  fn.attr("_is_coroutine") = import_attr("asyncio.coroutines", "_is_coroutine");
  py::object inspect = py::module_::import("inspect");
  // markcoroutinefunction is used only when the inspect module has it.
  if (py::hasattr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(fn);
  return fn;
}

}  // namespace qvx
