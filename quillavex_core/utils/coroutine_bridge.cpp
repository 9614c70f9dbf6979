// Runs a coroutine function to completion from synchronous code, whether or
// not the calling thread is already inside a running event loop.
#include <qvx/support.hpp>

namespace {

// The module itself: `asyncio`, `nest_asyncio` and `logger` are read from it
// at every call, so a caller or a test can replace them.
qvx::LazyModule g_self("quillavex_core.utils.coroutine_bridge");

// Closes a loop this call made; a running loop (the caller's own) stays open.
// The thread is never left with a closed loop as its current one (a later
// `asyncio.run` or `run_until_complete` there would fail): the loop that was
// current before comes back when it is still open, else a new open loop.
void close_if_idle(const py::object& loop, const py::object& previous) {
  if (py::bool_(loop.attr("is_running")())) return;
  loop.attr("close")();
  py::object asyncio = g_self.attr("asyncio");
  if (!previous.is_none() && !previous.is(loop) && !py::bool_(previous.attr("is_closed")())) {
    asyncio.attr("set_event_loop")(previous);
  } else {
    asyncio.attr("set_event_loop")(asyncio.attr("new_event_loop")());
  }
}

py::object run_sync(py::object fn, py::args args, py::kwargs kwargs) {
  py::object asyncio = g_self.attr("asyncio");

  // The thread's current loop; a thread without one gets a new loop below.
  py::object loop = qvx::catch_exception(
      [&] { return asyncio.attr("get_event_loop")(); },
      [](py::handle) { return py::object(py::none()); });

  py::object previous = loop;
  if (loop.is_none() || !py::bool_(loop.attr("is_running")())) {
    loop = asyncio.attr("new_event_loop")();
    asyncio.attr("set_event_loop")(loop);
  }

  // Make the loop re-entrant, so a running loop can run the coroutine nested.
  qvx::catch_exception(
      [&] { g_self.attr("nest_asyncio").attr("apply")(loop); },
      [](py::handle err) {
        g_self.attr("logger").attr("warn")(py::str("Could not patch the event loop: ") + py::str(err));
      });

  py::object result;
  try {
    py::dict kw(kwargs);  // the caller's keyword mapping is not handed on itself
    result = loop.attr("run_until_complete")(fn(*args, **kw));
  } catch (py::error_already_set& e) {
    {
      qvx::HandlingScope scope(e.value());
      close_if_idle(loop, previous);
    }
    throw;
  } catch (py::builtin_exception& e) {
    py::error_already_set pe = qvx::as_python_error(e);
    {
      qvx::HandlingScope scope(pe.value());
      close_if_idle(loop, previous);
    }
    throw pe;
  }
  close_if_idle(loop, previous);
  return result;
}

}  // namespace

PYBIND11_MODULE(coroutine_bridge, m) {
  m.doc() = "Runs coroutine functions from synchronous code.";

  m.attr("asyncio") = py::module_::import("asyncio");
  m.attr("nest_asyncio") = py::module_::import("nest_asyncio");
  qvx::module_logger(m);

  qvx::def(m, "run_sync", &run_sync, py::arg("fn"),
        "Calls `fn` with the given arguments and runs the awaitable it returns to\n"
        "completion on the thread's event loop, returning its result.\n\n"
        "Outside a running loop every call makes a new loop, sets it as the\n"
        "thread's current loop and closes it afterwards. Inside a running loop\n"
        "the loop is made re-entrant and the awaitable runs nested in it; that\n"
        "loop stays open.");
}
