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

// gRPC across a fork.
//
// Once the last channel of a process is closed, gRPC's core shuts itself
// down on threads of its own, holding its global lock meanwhile (a few
// milliseconds, some hundreds on a loaded machine). A child forked then
// inherits that lock held by a thread it does not have, and its first
// channel waits for it for good. So every channel the package opens is
// noted, and a fork taken while none of them is open, soon after the package
// closed one, first waits (with the GIL released) until gRPC's threads have
// ended: at most kGrpcShutdownWaitSeconds after that close, and only
// kGrpcShutdownStartSeconds when the core has not begun to shut down by
// then (something else in the process keeps it running).
//
// A child forked while another thread is inside a call that uses gRPC
// inherits gRPC in the middle of that call, which nothing can make safe
// (gRPC's own fork handlers give up then). The package notes such a fork,
// and the child and its descendants say so (`take_fork_warning`).
//
// The state is the process's, shared by every module of the package; a
// module that uses it calls `track_grpc_forks` when it loads, so that its
// hooks run before those gRPC registers when it makes its first channel.

// Seconds after a channel's close during which a fork waits for gRPC's
// shutdown to begin, and to end (both normally take far less).
inline constexpr double kGrpcShutdownStartSeconds = 1.0;
inline constexpr double kGrpcShutdownWaitSeconds = 5.0;

void track_grpc_forks();

struct GrpcForkState;

// Marks, for its lifetime, a package call on this thread that uses gRPC.
// Made with the GIL held; its end needs no GIL.
class GrpcCall {
 public:
  GrpcCall();
  ~GrpcCall();
  GrpcCall(const GrpcCall&) = delete;
  GrpcCall& operator=(const GrpcCall&) = delete;

 private:
  GrpcForkState& state_;
};

// `channel` (a grpc.Channel) was opened by the package.
void channel_opened(py::handle channel);

// Closes `channel` (its `close()`), noting the close of a channel that
// channel_opened counted; closing it again notes nothing.
void close_channel(py::handle channel);

// True once per process, when this process comes from a fork taken while
// another thread was inside a package call that uses gRPC (or descends from
// one).
bool take_fork_warning();

}  // namespace qvx
