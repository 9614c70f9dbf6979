// Threads and waiting.
//
// Threads are `threading.Thread` objects whose target is C++. Daemon threads
// need care at interpreter exit: once the interpreter finalizes, a thread
// that tries to take the GIL back is ended with a forced unwind
// (abi::__forced_unwind), and that unwind runs the destructors of its C++
// frames WITHOUT the GIL. A py::object destroyed then frees Python memory
// behind the interpreter's back ("Fatal Python error: _PyMem_DebugFree ..."
// under `python -X dev`, silent corruption otherwise).
//
// The mechanism here keeps that from happening. Threads started with
// `start_thread` / `make_thread` are registered. When the interpreter starts
// to exit (threading's exit hook, before finalization), every registered
// daemon thread is asked to stop, and the exit waits (at most
// `kExitWaitSeconds`) until each of them has reached a rest point, and
// until each thread that `start_thread` or a Helper started has begun
// (until then the thread state the interpreter made for it is not taken up,
// and finalization would free it under the thread's feet). A daemon thread
// that reaches a rest point while the exit is under way is
// parked there for good: it never takes the GIL again and never unwinds, so
// nothing its frames own is released (the process ends around it).
//
// Rules for a C++ thread body (daemon threads):
//  1. Wait only at rest points: `qvx::sleep` for pauses, `qvx::call_blocking`
//     for a Python call that may block (a queue's get, a socket read).
//  2. A loop that can run without waiting (draining a queue) calls
//     `qvx::checkpoint()` once per round.
//  3. Between rest points, do bounded work only; any Python call may give
//     up the GIL for a moment, which is safe only while the exit is still
//     waiting for the thread.
//  4. Never swallow abi::__forced_unwind: every catch (...) rethrows it first
//     (QVX_RETHROW_UNWIND).
// Non-daemon threads are joined by the interpreter before it finalizes;
// these points are plain waits for them.
//
// Any other thread (a user's daemon thread inside a package call, or one of
// ours past the exit wait) that is ended by the forced unwind never runs a
// package frame's cleanups: the package's personality routine
// (support/src/unwind.cpp) parks it at the first package frame the unwind
// reaches. That covers every frame of every module with no care in the
// module; new code needs nothing for it, only never to end a thread by
// pthread_exit or pthread_cancel itself.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "qvx/core.hpp"

// Put first in a handler list that ends with catch (...).
#define QVX_RETHROW_UNWIND \
  catch (abi::__forced_unwind&) { throw; }

namespace qvx {

// How long the exit waits for running daemon threads to reach a rest point.
inline constexpr double kExitWaitSeconds = 5.0;

// Creates and starts a threading.Thread running `target` (GIL held while it
// runs; release it around blocking work). Returns the Thread object.
py::object start_thread(std::function<void()> target, bool daemon, const std::string& name = "");

// Creates (without starting) a registered threading.Thread around a Python
// callable.
py::object make_thread(py::object target, bool daemon, const std::string& name = "");

// Runs `target` on the calling thread as a registered thread's body: for the
// `run` of a threading.Thread subclass whose work is C++. `daemon` is the
// thread's own flag.
void run_as_registered(const std::function<void()>& target, bool daemon);

// Never returns: the thread stays here, without the GIL, until the process
// ends. Nothing on its stack is released.
[[noreturn]] void park_forever();

// Sleeps for `seconds` with the GIL released. On a registered daemon thread
// it is a rest point (and ends early when the interpreter exits); on other
// threads it is time.sleep.
void sleep(double seconds);

// A rest point without a wait: parks a registered daemon thread once the
// interpreter has begun to exit; returns at once otherwise.
void checkpoint();

// callable(*args) as a rest point: for a Python call that may block. The
// arguments are prepared by the caller and held by it.
py::object call_blocking(py::handle callable, std::initializer_list<py::handle> args = {});

// Helper threads, in every phase of the process.
//
// A helper runs `body` (GIL held) on a thread of its own for a caller that
// waits for it (a call out of reach of signal handlers, `stop_all`'s
// workers). Until the interpreter's exit begins it is a registered
// background thread, as `start_thread` makes them. From then on (threading's
// exit hook has run: the exit hooks run now) threading starts no thread that
// would run: a registered one would be parked at once, and 3.12 starts none
// at all. A helper then is a thread of the package's own that takes the GIL
// itself; it waits only at rest points too, and once its caller no longer
// waits for it (`release`) it is parked at its next one, so nothing it does
// runs into the interpreter's finalization (a forced unwind that ends it
// earlier parks it as any other thread's). Either way its body sees the
// starter's `shutting_down()`. Such a helper of the exit is counted from
// its start until it has begun (it holds the GIL on a thread state of its
// own), and is waited for within `kExitWaitSeconds`: by an exit hook of the
// package's, run after the program's own hooks that use the package, or,
// when it is started once that hook has run (or none will run), by `start`
// itself. One that begins only once the interpreter finalizes, or once its
// caller has given up on it, does nothing (a thread that first takes the
// GIL then would meet a finalized interpreter).
class Helper {
 public:
  Helper(std::function<void()> body, const std::string& name);
  Helper(Helper&&) noexcept = default;
  Helper& operator=(Helper&&) noexcept = default;
  // GIL held; on the thread that takes signals the thread object's last
  // reference goes on another helper (no Python code runs here).
  ~Helper();
  // Before the exit, threading's start runs Python code, where a signal
  // handler's error may land: it is raised here, and the thread may have
  // started or not. Otherwise an Exception when no thread can start.
  void start();
  // The caller no longer waits for it.
  void release();
  // The threading.Thread of a helper started before the exit, else None.
  py::object thread() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  py::object thread_;  // kept apart from the state, which its target holds
  std::string name_;
};

// For tests: `hold` runs on each helper of the exit, without the GIL, as it
// begins, before it looks whether it may go on (stage 0), and once it has
// made its thread state, before it takes the GIL (stage 1); nullptr: none.
void set_exit_helper_hold(void (*hold)(int stage));

// Whether the calling thread takes part in a shutdown: an interrupt
// (KeyboardInterrupt, SystemExit) is being handled on it (in an `except` or
// a `finally` clause it passes through), the interpreter's exit has begun
// (the exit hooks run), or it is a helper started for a caller that did.
// The waits of a shutdown on the platform share one deadline (see
// UnsignalledLimit::platform), and what the platform did not answer in it is
// not asked again.
bool shutting_down();

// Whether the interpreter's exit has begun (threading's exit hook has run).
bool exit_begun();

// Writes a line (`say`, GIL held) out of reach of signal handlers, as a held
// wait writes its own: on the thread that takes signals it runs on a helper
// while this thread takes what the handlers raise (each an interrupt of the
// shutdown, counted as those of the held waits are), so that no handler's
// error lands in it and drops the line; elsewhere it runs on the calling
// thread. An Exception of `say` is reported as unraisable. Gives the
// handlers' error to raise in its place (the last one, the earlier ones its
// context), or None. `say` holds what it uses.
py::object tell(std::function<void()> say);

// Runs, on the thread that takes signals, the handlers of every signal that
// has arrived and is still pending, and gives what they raised (the last
// one, the earlier ones its context), or None; elsewhere it gives None. Each
// error counts as an interrupt of the shutdown, as those `tell` takes. For
// a call that must not return with a signal pending: the interpreter would
// run its handler at the caller's next instruction (an exit hook's).
py::object run_pending_handlers();

// Calls out of reach of signal handlers.
//
// Python runs signal handlers on the main thread, between any two bytecodes
// of whatever Python code that thread runs, a library's included. A handler
// that raises (Ctrl-C's KeyboardInterrupt, a runtime's handler) inside a
// library's `with condition:` or between its acquire and its release leaves
// the library's lock held, or its bookkeeping half done, for good: a later
// call of the library then waits forever. `call_unsignalled` runs such work
// where no handler can land in it:
//  - on the main thread, `work` runs on a helper thread (a Helper, so also
//    in the exit hooks) while the caller waits for it at a point that runs the
//    handlers every few milliseconds. A handler's error asks `work` to end
//    early (`stop` turns true) and is raised once `work` has ended, or
//    kUnsignalledGraceSeconds later at most: a helper still busy then
//    finishes on its own and hands what it made (a result other than None)
//    to `discard`. A result that `work` made although a handler's error came
//    (it came too late to stop it) also goes to `discard`, and the error is
//    raised. Errors of several
//    handlers are chained as Python chains them (the last one raised, the
//    earlier ones its context). The helper has ended when the call returns
//    or raises, unless it was left busy.
//  - on any other thread, `work` runs on the calling thread and `stop`
//    stays false (its own timeout bounds it there).
// `work` and `discard` are kept by the helper and may outlive the call:
// they hold what they use (no references into the caller's frame). Give it
// only work on objects the caller's thread has not used: a lock that an
// interrupted call of that thread left held (gRPC's channel lock is
// re-entrant) can be taken again by that thread alone, never by a helper.
// `work`'s own error is raised as it is; when a handler's error is raised
// in its place, it is kept as that error's context (beneath the handlers'
// errors). A helper left to finish on its own does not hold up the
// interpreter's exit (its work is a rest point).
//
// The wait for the helper is bounded: `limit` gives how long `work` may take
// (its own timeout). A helper that has not ended kUnsignalledGraceSeconds
// after that is asked to stop and left to finish on its own, as after a
// handler's error, and the call raises `limit.error(seconds)`, an error that
// says what it waited for. A helper can be held up where the caller's thread
// never is: a lock that thread left held (logging's module lock, after a
// handler's error landed in its release) blocks every other thread, the
// helper's first import of a module that takes it included. Import on the
// calling thread what `work` would import first.
inline constexpr double kUnsignalledGraceSeconds = 1.0;

using UnsignalledWork = std::function<py::object(const std::atomic<bool>& stop)>;
using UnsignalledDiscard = std::function<void(py::handle result)>;

struct UnsignalledLimit {
  double seconds;  // how long `work` may take
  // The error raised once the wait gives up, given how long it waited for
  // `work` (without the grace).
  std::function<py::object(double seconds)> error;
  // Work that must not be left halfway (a request that makes something
  // outside, whose outcome the caller has to know): a handler's error
  // neither asks `work` to stop nor cuts the wait short. It is held until
  // `work` has ended, within the limit and the grace, and raised then; what
  // `work` made goes to `discard` first, as above. `on_held` runs at once
  // (GIL held), given how many seconds the wait may still take, to say what
  // the program waits for. A second handler's error (a second Ctrl-C, or a
  // SIGTERM after it) stops waiting at once: `work` is left to finish on its
  // own, `on_forced` runs to name what it may leave, and the errors are
  // raised (the later one carrying the earlier as its context). A wait of a
  // shutdown (see shutting_down()) starts with the interrupts the shutdown
  // has had so far: those its held waits took, and those in the context
  // chain of the interrupt being handled, so that one that landed between
  // two waits, or in code that caught it and raised another, counts too. A
  // wait that begins with one takes its first handler's error as that
  // second one. The outcome is unknown only after such a stop or a wait
  // that ran out. While a held wait (and a notice) runs on the thread that
  // takes signals, SIGINT, SIGTERM and SIGHUP that have Python handlers are
  // counted one by one, so two that arrive a few milliseconds apart are two
  // handler calls, not one (threads.cpp, "Signals counted one by one"). What
  // `on_held` and `on_forced` write is written out
  // of reach of the handlers too: a further handler's error is held, never
  // raised inside it.
  //
  bool hold = false;
  std::function<void(double seconds_left)> on_held;
  std::function<void()> on_forced;
  // A held wait on the platform (an engine's, an API's answer, simulators'
  // stops). Those of a shutdown (see shutting_down()) share one deadline:
  // the first of them sets it to its own limit, and each later one waits at
  // most until then (and its grace). A second handler's error moves that
  // deadline to the moment it came: after it, each later wait of the
  // shutdown waits only its grace. The first that begins after a second
  // interrupt that no wait on the platform answered (it landed between
  // them) answers it so: it waits only its grace and, if `work` has not
  // ended, runs `on_forced`. One that begins outside a shutdown, the
  // program going on, starts afresh.
  bool platform = false;
};

py::object call_unsignalled(UnsignalledWork work, UnsignalledLimit limit, UnsignalledDiscard discard = {});

// Runs `body` for a finalizer (a __del__), whose errors the interpreter can
// only report and drop. On the thread that takes signals, an error that is
// not an Exception (Ctrl-C's KeyboardInterrupt or another signal handler's
// error landing in `body`, a SystemExit) is handed back to that thread, which
// raises it at its next Python instruction after the finalizer: the program
// sees it as it would have without the finalizer (on 3.12 and later, at the
// next instruction of a frame that was on the stack when the finalizer ran,
// never inside another object's finalizer). An Exception passes as it is
// (reported as unraisable when it leaves the finalizer).
void run_finalizer(const std::function<void()>& body);

// Whether the calling thread is the one that takes signals (the main thread).
bool on_signal_thread();

// Has the thread that takes signals run `work` (GIL held) at its next Python
// instruction, in order: for work that only that thread can do, such as
// closing a gRPC channel whose lock a call interrupted on that thread left
// held. An Exception of the work is reported as unraisable; a signal
// handler's error is raised there, to the program. `work` holds what it
// uses until then.
void call_on_signal_thread(std::function<void()> work);

}  // namespace qvx
