/*
 * Finds the current thread's event loop: the running loop if there is one; else, under the
 * standard policy, the loop held in its thread-local slot, which may be None; otherwise the
 * policy's get_event_loop, or None when that raises.
 */
#include "qvx/event_loop.hpp"

namespace qvx {

py::object thread_event_loop(py::handle asyncio) {
  py::object running = catch_exception([&] { return asyncio.attr("get_running_loop")(); },
                                       [](py::object) { return py::object(py::none()); });
  if (!running.is_none()) return running;
  py::object policy = asyncio.attr("get_event_loop_policy")();
  py::object local = py::getattr(policy, "_local", py::none());
  bool standard = py::isinstance(policy, asyncio.attr("events").attr("BaseDefaultEventLoopPolicy")) &&
                  py::hasattr(local, "_loop");
  if (standard) return local.attr("_loop");
  return catch_exception([&] { return policy.attr("get_event_loop")(); },
                         [](py::object) { return py::object(py::none()); });
}

}  // namespace qvx
