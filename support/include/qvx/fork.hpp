// State kept across calls in a forked child.
//
// A process may fork (os.fork, multiprocessing's `fork` start method, the
// usual one on Linux) while other threads are inside the package: holding a
// queue's lock, publishing, waiting on a client. The child has none of those
// threads, so a lock one of them held is never released there and a thread
// one of them ran never runs. Whatever the package keeps across calls (a
// queue, a Python lock, a publisher thread, a client with threads of its
// own) is made fresh in the child, as the logging module does for its
// handlers:
//  - replace such objects with new ones; never unlock, close or stop the old
//    ones (a held lock cannot be released by another thread, and stopping a
//    client the parent shares would stop the parent's);
//  - keep the old ones alive for good (`leak`): their finalizers may take the
//    very locks that were held at the fork;
//  - start threads again only when they are needed.
// C++ state that is touched without the GIL needs pthread_atfork instead (see
// the thread registry in src/threads.cpp): a child forked by C code without
// the interpreter's knowledge cannot run Python code at all, so state that
// only Python-facing code touches needs nothing beyond `at_fork_in_child`.
#pragma once

#include <functional>

#include "qvx/core.hpp"

namespace qvx {

// Registers `body` to run in the child of every fork the interpreter knows
// of (os.fork and what is built on it, C code that calls
// PyOS_AfterFork_Child), with the GIL, after threading has forgotten the
// parent's threads. Call it once, when the module loads. `module` and `name`
// name the hook (its __module__ and __name__). An error it raises is
// reported as unraisable and the child goes on.
void at_fork_in_child(const char* module, const char* name, std::function<void()> body);

// Keeps `obj` alive for the rest of the process: a parent's object set
// aside in a forked child.
inline void leak(py::handle obj) { obj.inc_ref(); }

}  // namespace qvx
