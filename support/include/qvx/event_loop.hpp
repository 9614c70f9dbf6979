// The calling thread's event loop, found without asking for it in a way
// that warns or makes one.
#pragma once

#include "qvx/core.hpp"

namespace qvx {

// The calling thread's running event loop, else its current one (the loop
// set for it and not yet cleared), else None, as `asyncio` (the event-loop
// module the caller uses, so a replaced one is honoured) knows them.
//
// Outside a running loop `asyncio.get_event_loop` is not called: from
// Python 3.12 on it warns of a deprecation when the thread has no current
// loop, and on the main thread it then makes and installs one itself. The
// default policy keeps the current loop in its thread-local state, which is
// read instead; a policy that finds its loop in its own way is asked through
// its `get_event_loop`, and an error of the general class from it counts as
// no loop. A thread's current loop may be closed: the caller decides.
py::object thread_event_loop(py::handle asyncio);

}  // namespace qvx
