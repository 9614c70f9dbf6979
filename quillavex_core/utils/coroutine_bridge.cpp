// Runs a coroutine function to completion from synchronous code, whether or
// not the calling thread is already inside a running event loop.
#include <sys/socket.h>
#include <unistd.h>

#include <qvx/event_loop.hpp>
#include <qvx/support.hpp>

namespace {

// The module itself: `asyncio`, `nest_asyncio` and `logger` are read from it
// at every call, so a caller or a test can replace them.
qvx::LazyModule g_self("quillavex_core.utils.coroutine_bridge");

// The open loop a call leaves as the thread's current one (a new loop, the
// one that was current before, or one the thread got from get_event_loop)
// is closed when that thread ends, unless it is closed or running by then.
// Each thread that has such a loop holds, in the thread-local
// `_thread_loops`, one `_ThreadLoops` object whose `loops` list names it; a
// weakref finalizer on that object closes the loop when the thread's local
// storage is released, which the interpreter does as the thread ends, with
// the GIL held and before it finalizes (for the main thread: at exit, with
// the other exit hooks). A loop that is no longer the thread's current one
// at a later call is left to whoever made it current. No C++ frame holds
// any of it, so a thread ended by force at exit runs none of this.
void close_loops(py::list loops) {
  for (py::handle loop : py::list(loops)) {
    if (py::bool_(loop.attr("is_closed")()) || py::bool_(loop.attr("is_running")())) continue;
    loop.attr("close")();
  }
}

void keep_for_thread(const py::object& loop) {
  py::object local = g_self.attr("_thread_loops");
  py::object holder = py::getattr(local, "holder", py::none());
  if (holder.is_none()) {
    holder = g_self.attr("_ThreadLoops")();
    py::object finalizer = g_self.attr("weakref").attr("finalize")(holder, g_self.attr("_close_loops"),
                                                                  holder.attr("loops"));
    py::object threading = g_self.attr("threading");
    // Only the main thread's loop is closed by the exit hooks: a daemon
    // thread still alive then may yet use its own.
    finalizer.attr("atexit") = py::bool_(threading.attr("current_thread")().is(threading.attr("main_thread")()));
    local.attr("holder") = holder;
  }
  py::list loops = holder.attr("loops");
  loops.attr("clear")();
  loops.append(loop);
}

// Closes a loop this call made; a running loop (the caller's own) stays open.
// The thread is never left with a closed loop as its current one (a later
// `asyncio.run` or `run_until_complete` there would fail): the loop that was
// current before comes back when it is still open, else a new open loop.
//
// The close (and the new loop's making) runs out of reach of signal
// handlers: an interrupt that lands in a loop's close leaves it half closed
// (its self-pipe closed but still named), and its finalizer then fails
// again ("Exception ignored in: BaseEventLoop.__del__ ... Invalid file
// descriptor: -1"). On the main thread the interrupt waits until the loop is
// closed and is raised then. (A loop that took signals, through
// add_signal_handler, gives them back as it closes, which only the main
// thread may do: it is closed here.)
void close_if_idle(const py::object& loop, const py::object& previous) {
  if (py::bool_(loop.attr("is_running")())) return;
  py::object asyncio = g_self.attr("asyncio");
  const bool back = !previous.is_none() && !previous.is(loop) && !py::bool_(previous.attr("is_closed")());
  auto close_and_make = [loop, asyncio, back] {
    loop.attr("close")();
    return back ? py::object(py::none()) : py::object(asyncio.attr("new_event_loop")());
  };
  py::object made;
  if (py::bool_(py::getattr(loop, "_signal_handlers", py::none()))) {
    made = close_and_make();
  } else {
    qvx::UnsignalledLimit limit{30.0, [](double) {
                                  return py::handle(PyExc_TimeoutError)(
                                      "closing an event loop did not end within 30 s");
                                }};
    limit.hold = true;
    made = qvx::call_unsignalled([close_and_make](const std::atomic<bool>&) { return close_and_make(); },
                                 std::move(limit));
  }
  py::object left = back ? previous : made;
  asyncio.attr("set_event_loop")(left);
  keep_for_thread(left);
}

// Wakes a loop that this call made on the main thread when a signal comes.
// The interpreter's C-level handler only marks the signal pending; a loop's
// wait ends early only when the signal interrupts that very wait, not when it
// arrived just before the wait began (after the interpreter last looked for
// signals) or when another thread took it, and the loop's waits can be
// seconds long (the pool pauses between readiness attempts). As asyncio does
// for its own signal handlers, the handler also writes the signal's number to
// a wakeup fd, which the loop reads: its wait ends and the Python handler
// runs. A program that has set a wakeup fd of its own keeps it, and the
// wakeup fd is given back before the loop closes.
//
// The interpreter tells a wakeup fd only by setting another one (3.9 to 3.12
// keep `warn_on_full_buffer` to themselves), so finding the program's own
// fd sets the flag too. It is put back with the flag off: a program that
// turned it off (its fd may fill, and each signal would then report a
// BlockingIOError) keeps it so, and one that left it on loses only that
// report, for a signal whose byte does not fit, which is dropped either way.
class SignalWakeup {
 public:
  SignalWakeup() = default;
  SignalWakeup(const SignalWakeup&) = delete;
  SignalWakeup& operator=(const SignalWakeup&) = delete;
  ~SignalWakeup() {
    release();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void take(const py::object& loop) {
    py::object threading = g_self.attr("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    const int readable = fds_[0];
    py::cpp_function drain([readable] {
      char drained[256];
      while (::read(readable, drained, sizeof drained) > 0) {
      }
    });
    // A loop that watches no file descriptors (add_reader not implemented)
    // goes without.
    const bool watched = qvx::catch_exception(
        [&] {
          loop.attr("add_reader")(readable, drain);
          return true;
        },
        [](py::object) { return false; });
    if (!watched) return;
    py::object set = g_self.attr("signal").attr("set_wakeup_fd");
    // Where the interpreter refuses (not its main interpreter), it goes
    // without too.
    const int before = qvx::catch_exception(
        [&] { return set(fds_[1], py::arg("warn_on_full_buffer") = false).cast<int>(); },
        [](py::object) { return -2; });
    if (before == -2) return;
    if (before != -1) {
      set(before, py::arg("warn_on_full_buffer") = false);
      return;
    }
    set_ = std::move(set);
  }

  // The handler no longer writes to the pair (unless something else took the
  // wakeup fd meanwhile: that one is put back). Only C code runs here, so no
  // Python handler can run inside; an error of it is reported, not raised.
  void release() {
    if (!set_) return;
    py::object set = std::move(set_);
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* before = PyObject_CallFunction(set.ptr(), "i", -1);
    if (before != nullptr && PyLong_Check(before) && PyLong_AsLong(before) != fds_[1]) {
      // Put back as take() puts a program's own back: the flag off.
      PyObject* args = PyTuple_Pack(1, before);
      PyObject* kwargs = Py_BuildValue("{s:O}", "warn_on_full_buffer", Py_False);
      if (args != nullptr && kwargs != nullptr) Py_XDECREF(PyObject_Call(set.ptr(), args, kwargs));
      Py_XDECREF(args);
      Py_XDECREF(kwargs);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(set.ptr());
    Py_XDECREF(before);
    PyErr_Restore(type, value, trace);
  }

 private:
  int fds_[2] = {-1, -1};
  // signal.set_wakeup_fd, once the pair is the wakeup fd.
  py::object set_;
};

py::object run_sync(py::object fn, py::args args, py::kwargs kwargs) {
  py::object asyncio = g_self.attr("asyncio");

  // The thread's running or current loop; a thread without one gets a new
  // loop below.
  py::object loop = qvx::thread_event_loop(asyncio);

  py::object previous = loop;
  bool made = false;
  if (loop.is_none() || !py::bool_(loop.attr("is_running")())) {
    loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
    made = true;
  }

  py::object result;
  SignalWakeup wakeup;
  try {
    if (made) wakeup.take(loop);
    // Make the loop re-entrant, so a running loop can run the coroutine nested.
    qvx::catch_exception(
        [&] { g_self.attr("nest_asyncio").attr("apply")(loop); },
        [](py::handle err) {
          g_self.attr("logger").attr("warn")(py::str("Could not patch the event loop: ") + py::str(err));
        });
    py::dict kw(kwargs);  // the caller's keyword mapping is not handed on itself
    result = loop.attr("run_until_complete")(fn(*args, **kw));
  } catch (py::error_already_set& e) {
    wakeup.release();
    {
      qvx::HandlingScope scope(e.value());
      close_if_idle(loop, previous);
    }
    throw;
  } catch (py::builtin_exception& e) {
    wakeup.release();
    py::error_already_set pe = qvx::as_python_error(e);
    {
      qvx::HandlingScope scope(pe.value());
      close_if_idle(loop, previous);
    }
    throw pe;
  }
  wakeup.release();
  close_if_idle(loop, previous);
  return result;
}

}  // namespace

PYBIND11_MODULE(coroutine_bridge, m) {
  m.doc() = "Runs coroutine functions from synchronous code.";

  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("signal") = py::module_::import("signal");
  m.attr("nest_asyncio") = py::module_::import("nest_asyncio");
  qvx::module_logger(m);
  m.attr("threading") = py::module_::import("threading");
  m.attr("weakref") = py::module_::import("weakref");
  m.attr("_thread_loops") = py::module_::import("threading").attr("local")();
  qvx::ClassBuilder(m, "_ThreadLoops")
      .doc("The open loops run_sync left as the current loop of one thread; closed when the thread ends.")
      .method("__init__", [](py::object self) { self.attr("loops") = py::list(); })
      .finish();
  qvx::def(m, "_close_loops", &close_loops, py::arg("loops"),
           "Closes the loops of the list that are neither closed nor running.");

  qvx::def(m, "run_sync", &run_sync, py::arg("fn"),
        "Calls `fn` with the given arguments and runs the awaitable it returns to\n"
        "completion on the thread's event loop, returning its result.\n\n"
        "Outside a running loop every call makes a new loop, sets it as the\n"
        "thread's current loop and closes it afterwards. Inside a running loop\n"
        "the loop is made re-entrant and the awaitable runs nested in it; that\n"
        "loop stays open.\n\n"
        "On the main thread a loop it makes takes the signal wakeup fd while it\n"
        "runs (unless the program has set one), so a signal whose Python handler\n"
        "raises ends its wait at once, and gives it back afterwards. A program's\n"
        "own wakeup fd is kept with warn_on_full_buffer=False (the interpreter\n"
        "does not tell the flag it was set with).");
}
