#include "qvx/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "qvx/fork.hpp"
#include "qvx/function.hpp"

namespace qvx {
namespace {

LazyModule g_threading("threading");
LazyModule g_time("time");

// The signals that a held wait counts one by one (see CountedSignals).
constexpr int kCountedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCounted = 3;
using SignalHandler = void (*)(int);

// One for the process, shared by every extension module of the package.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};
  int busy = 0;  // registered daemon threads running outside a rest point
  // Registered threads started (threading's start called) whose body has
  // not begun yet (see Launch).
  int starting = 0;
  // Helpers of the exit (threads of the package's own) started whose body
  // has not begun yet and whose caller has not given up on them (see
  // run_exit_helper).
  int exit_helpers_starting = 0;
  bool exit_helpers_hooked = false;  // the exit's wait for them is registered
  bool exit_helpers_waited = false;  // ... and has run
  // For tests: runs on a helper of the exit, without the GIL, as it begins
  // (stage 0) and once it has made its thread state (stage 1).
  void (*exit_helper_hold)(int stage) = nullptr;
  pid_t pid = 0;
  bool hooked = false;
  pthread_key_t key;
  bool exit_begun = false;  // threading refused the exit hook: its shutdown has run
  unsigned long main_ident = 0;  // the thread that takes signals
  // The shared deadline of a shutdown's held waits, once one has begun
  // (touched by the thread that takes signals, GIL held).
  std::optional<std::chrono::steady_clock::time_point> shutdown_ends;
  // The interrupts a shutdown has had so far (KeyboardInterrupt, SystemExit:
  // the errors the signal handlers raised), wherever they landed, and how
  // many of them a held wait on the platform has answered by no longer
  // waiting (same thread and GIL as above).
  int shutdown_signals = 0;
  int signals_answered = 0;
  // Thread objects of helpers that the thread taking signals is done with,
  // let go of by the next helper (GIL held; see let_go_of_thread).
  std::vector<PyObject*> ended_helpers;
  // Signals counted while a wait of the thread that takes signals runs (see
  // CountedSignals): how many of each arrived and are not yet handed to the
  // interpreter (written by the signal handler), how deep the counting
  // waits nest, the interpreter's own C-level handler, and, per signal, the
  // counting handler installed in its place (a module's own copy) and the
  // interpreter's action it took the place of (GIL held, but `arrived`).
  std::atomic<int> arrived[kCounted] = {};
  int counting = 0;
  SignalHandler python_handler = nullptr;
  SignalHandler installed[kCounted] = {};
  struct sigaction saved[kCounted];
};

struct ThreadRecord {
  bool daemon;
  // A helper of the exit: not counted by the exit's wait; parked at its next
  // rest point once this is set (its caller gave up on it).
  std::shared_ptr<std::atomic<bool>> released;
  // It was started for a caller that took part in a shutdown.
  bool shutdown = false;
};

constexpr const char* kRegistryKey = "quillavex_core.threads.v7";
Registry* g_registry = nullptr;

// A forked child has none of its parent's threads, and a lock another
// thread held at the fork would never be released there: start afresh.
// (Installed by the module that made the registry, whose g_registry it is.)
void reset_in_child() {
  Registry* r = g_registry;
  if (r == nullptr) return;
  new (&r->mu) std::mutex();
  new (&r->cv) std::condition_variable();
  r->busy = 0;
  r->starting = 0;
  r->exit_helpers_starting = 0;
  r->stopping = false;
  r->shutdown_ends.reset();
  r->shutdown_signals = 0;
  r->signals_answered = 0;
  // The parent's waits are not the child's: the interpreter's handlers are
  // put back, and what the parent counted is its own.
  for (int k = 0; k < kCounted; ++k) {
    if (r->installed[k] != nullptr) sigaction(kCountedSignals[k], &r->saved[k], nullptr);
    r->installed[k] = nullptr;
    r->arrived[k].store(0);
  }
  r->counting = 0;
  r->pid = getpid();
  r->main_ident = PyThread_get_thread_ident();  // the forking thread is the child's main thread
}

Registry& registry() {
  if (g_registry == nullptr) {
    auto* r = static_cast<Registry*>(py::get_shared_data(kRegistryKey));
    if (r == nullptr) {
      // Asking threading can let another thread run, and make the registry
      // first: it is looked for again before one is made.
      const auto main_ident = g_threading.attr("main_thread")().attr("ident").cast<unsigned long>();
      r = static_cast<Registry*>(py::get_shared_data(kRegistryKey));
      if (r == nullptr) {
        r = new Registry();  // kept for the life of the process
        pthread_key_create(&r->key, nullptr);
        r->pid = getpid();
        r->main_ident = main_ident;
        pthread_atfork(nullptr, nullptr, &reset_in_child);
        py::set_shared_data(kRegistryKey, r);
      }
    }
    g_registry = r;
  }
  return *g_registry;
}

ThreadRecord* current(Registry& r) { return static_cast<ThreadRecord*>(pthread_getspecific(r.key)); }

// Whether this is the thread that takes signals (no Python code runs: a
// finalizer's error path asks too).
bool on_main_thread() { return PyThread_get_thread_ident() == registry().main_ident; }

// Lets go of a helper's thread object (GIL held). The thread that takes
// signals does not drop the last reference itself: that runs threading's
// weakref callback for the object, Python code in which a signal handler's
// error is only reported, never raised, and a Ctrl-C landing there would be
// lost to the wait it was meant for. The next helper drops it instead.
void let_go_of_thread(py::object thread) {
  if (!thread || thread.is_none() || !on_main_thread()) return;
  registry().ended_helpers.push_back(thread.release().ptr());
}

// What the thread that takes signals let go of (on a helper, GIL held).
void drop_ended_helpers() {
  std::vector<PyObject*> ended;
  ended.swap(registry().ended_helpers);
  for (PyObject* thread : ended) Py_DECREF(thread);
}

// Takes the GIL back; a thread the finalizing interpreter ends with a forced
// unwind is parked by the package's personality routine before any frame of
// ours unwinds.
void restore(PyThreadState* ts) { PyEval_RestoreThread(ts); }

// Whether a resting thread is parked at its next rest point: a registered
// daemon thread once the exit is under way, a helper of the exit once its
// caller has given up on it. (r.mu held.)
bool must_park(const Registry& r, const ThreadRecord* rec) {
  return rec != nullptr && rec->released ? rec->released->load() : r.stopping.load();
}

// GIL held. A registered daemon thread rests: it is not counted as running.
void enter_rest(Registry& r) {
  ThreadRecord* rec = current(r);
  if (rec != nullptr && rec->released) return;
  std::lock_guard<std::mutex> lock(r.mu);
  --r.busy;
  r.cv.notify_all();
}

// GIL not held. Counts the thread as running again, or parks it (see
// must_park).
void leave_rest(Registry& r) {
  ThreadRecord* rec = current(r);
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (!must_park(r, rec)) {
      if (rec == nullptr || !rec->released) ++r.busy;
      return;
    }
  }
  park_forever();
}

}  // namespace

// A registered thread from the moment its start is called until its body
// begins.
//
// threading's start hands the new thread a thread state that the
// interpreter made for it, and the new thread takes that state up before any
// of its code runs, with no lock the exit waits for: on a loaded machine that
// can come many milliseconds later. The interpreter's finalization frees
// every thread state but its own (3.9 does so first thing), the one
// handed to a thread not yet running included, and that thread then writes
// into freed memory as it begins ("Fatal Python error: Segmentation fault",
// with no Python frame). The start of a registered thread is counted from
// before the call until its body begins (by then the thread has taken up its
// state), and the exit waits for that count as for running threads. A start
// that fails, or that a signal handler's error ends, settles the count
// itself once threading no longer lists the thread as about to start.
struct Launch {
  std::atomic<bool> pending{false};

  // Counts the start about to be called.
  void begin(Registry& r) {
    std::lock_guard<std::mutex> lock(r.mu);
    pending.store(true);
    ++r.starting;
  }
  // The thread's body begins, or the start turned out not to start it.
  void settle(Registry& r) {
    if (!pending.exchange(false)) return;
    std::lock_guard<std::mutex> lock(r.mu);
    --r.starting;
    r.cv.notify_all();
  }
};

namespace {

// Starts `thread` (GIL held) counted as above. What start raises is raised.
void launch(py::handle thread, Launch& launch) {
  Registry& r = registry();
  launch.begin(r);
  try {
    thread.attr("start")();
  } catch (py::error_already_set&) {
    // threading lists a thread in `_limbo` from just before it is started
    // until its body begins: one no longer listed either began (and settled
    // the count) or was never started. One still listed is left counted (an
    // error that landed just before the start leaves it so, and the exit's
    // wait is bounded).
    PyObject* limbo = PyObject_GetAttrString(g_threading.get().ptr(), "_limbo");
    const int listed = limbo != nullptr && PyDict_Check(limbo) ? PyDict_Contains(limbo, thread.ptr()) : 0;
    Py_XDECREF(limbo);
    if (listed < 0 || limbo == nullptr) PyErr_Clear();
    if (listed != 1) launch.settle(r);
    throw;
  }
}

// An exit hook's wait (GIL released), at most kExitWaitSeconds, until
// `done(r)` holds (r.mu held); `stop` first asks the registered daemon
// threads to stop, and `then`, when given, is set once the wait is over.
template <class Done>
void wait_at_exit(bool stop, Done done, bool Registry::*then = nullptr) {
  Registry& r = registry();
  if (r.pid != getpid()) return;
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(r.mu);
  if (stop) {
    r.stopping = true;
    r.cv.notify_all();
  }
  r.cv.wait_for(lock, std::chrono::duration<double>(kExitWaitSeconds), [&] { return done(r); });
  if (then != nullptr) r.*then = true;
}

// threading's exit hook: runs before the interpreter finalizes.
void stop_daemon_threads() {
  wait_at_exit(true, [](const Registry& r) { return r.busy <= 0 && r.starting <= 0; });
}

// An exit hook of the package's (atexit runs the hooks in the reverse
// order of their registering, and this one is registered as the package
// first starts a thread or asks about the exit, before a program's own
// hooks that use the package): waits, within the same bound, until every
// helper of the exit that was started and that its caller still waits for
// has begun, so that it takes up its thread state before the interpreter
// finalizes (see run_exit_helper). Hooks registered before it (the run
// events' flush, a program's hooks registered before the package's first
// use) run after it: a helper they start is waited for by its starter
// (Helper::start).
void wait_for_exit_helpers() {
  wait_at_exit(false, [](const Registry& r) { return r.exit_helpers_starting <= 0; },
               &Registry::exit_helpers_waited);
}

py::object exit_hook(const char* name, void (*body)()) {
  FunctionSpec spec;
  spec.name = name;
  spec.module = "quillavex_core";
  spec.params = "";
  return make_function(std::move(spec), [body](py::args, py::kwargs) {
    body();
    return py::object(py::none());
  });
}

void hook_exit_helpers(Registry& r) {
  if (r.exit_helpers_hooked || r.exit_begun) return;
  py::object fn = exit_hook("_wait_for_exit_helpers", &wait_for_exit_helpers);
  catch_exception(
      [&] {
        py::module_::import("atexit").attr("register")(fn);
        r.exit_helpers_hooked = true;
      },
      [](py::object) {});
}

void hook_exit(Registry& r) {
  hook_exit_helpers(r);
  if (r.hooked) return;
  py::object fn = exit_hook("_stop_daemon_threads", &stop_daemon_threads);
  py::object reg = py::getattr(g_threading.get(), "_register_atexit", py::none());
  if (reg.is_none()) return;  // an interpreter without the hook
  // Refused once the exit has begun.
  catch_exception([&] { reg(fn); }, [&](py::object) { r.exit_begun = true; });
  r.hooked = true;
}

// The body of every registered thread. A helper (given its `released`
// flag) that starts once the exit is under way runs as one of the exit's;
// any other thread does nothing then.
void run_registered(const std::function<void()>& target, bool daemon,
                    std::shared_ptr<std::atomic<bool>> released = nullptr, bool shutdown = false) {
  Registry& r = registry();
  ThreadRecord rec{daemon, nullptr, shutdown};
  if (daemon) {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.stopping) {
      if (!released) return;  // started while the exit is under way
      rec.released = std::move(released);
    } else {
      ++r.busy;
    }
  }
  pthread_setspecific(r.key, &rec);
  struct Done {
    Registry& r;
    const ThreadRecord& rec;
    ~Done() {
      pthread_setspecific(r.key, nullptr);
      if (!rec.daemon || rec.released) return;
      std::lock_guard<std::mutex> lock(r.mu);
      --r.busy;
      r.cv.notify_all();
    }
  } done{r, rec};
  target();
}

py::object registered_target(std::function<void()> target, bool daemon,
                             std::shared_ptr<Launch> started = nullptr) {
  FunctionSpec spec;
  spec.name = "run";
  spec.params = "";
  spec.bind = false;
  return make_function(std::move(spec), [target = std::move(target), daemon, started](py::args, py::kwargs) {
    if (started) started->settle(registry());
    run_registered(target, daemon);
    return py::object(py::none());
  });
}

py::object new_thread(py::object target, bool daemon, const std::string& name) {
  hook_exit(registry());
  py::dict kw;
  kw["target"] = std::move(target);
  kw["daemon"] = py::bool_(daemon);
  if (!name.empty()) kw["name"] = name;
  return g_threading.attr("Thread")(**kw);
}

bool resting_thread(Registry& r) {
  ThreadRecord* rec = current(r);
  return rec != nullptr && rec->daemon;
}

}  // namespace

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

py::object make_thread(py::object target, bool daemon, const std::string& name) {
  // The Python target is called from the registered body.
  py::object fn = registered_target([target]() { target(); }, daemon);
  return new_thread(std::move(fn), daemon, name);
}

void run_as_registered(const std::function<void()>& target, bool daemon) {
  hook_exit(registry());
  run_registered(target, daemon);
}

py::object start_thread(std::function<void()> target, bool daemon, const std::string& name) {
  auto started = std::make_shared<Launch>();
  py::object t = new_thread(registered_target(std::move(target), daemon, started), daemon, name);
  launch(t, *started);
  return t;
}

void sleep(double seconds) {
  Registry& r = registry();
  if (!resting_thread(r)) {
    g_time.attr("sleep")(seconds);
    return;
  }
  if (!(seconds >= 0)) raise_value("sleep length must be non-negative");
  enter_rest(r);
  const ThreadRecord* rec = current(r);
  PyThreadState* ts = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(r.mu);
    r.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return must_park(r, rec); });
  }
  leave_rest(r);
  restore(ts);
}

void checkpoint() {
  Registry& r = registry();
  if (!resting_thread(r)) return;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (!must_park(r, current(r))) return;
  }
  enter_rest(r);
  PyEval_SaveThread();
  park_forever();
}

py::object call_blocking(py::handle callable, std::initializer_list<py::handle> args) {
  std::vector<PyObject*> argv;
  for (py::handle a : args) argv.push_back(a.ptr());
  Registry& r = registry();
  const bool rest = resting_thread(r);
  if (rest) enter_rest(r);
  PyObject* result = PyObject_Vectorcall(callable.ptr(), argv.data(), argv.size(), nullptr);
  if (rest) {
    // The result (or error) stays with this frame when the thread parks.
    PyThreadState* ts = PyEval_SaveThread();
    leave_rest(r);
    restore(ts);
  }
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// ---------------------------------------------------------------------------
// Helper threads
// ---------------------------------------------------------------------------

struct Helper::State {
  std::function<void()> body;
  bool shutdown = false;  // the starter took part in a shutdown
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  Launch started;  // its threading.Thread's start (see Launch)
  // A helper of the exit: the interpreter it runs in, and whether it is
  // counted among those the exit waits for (r.mu).
  PyInterpreterState* interp = nullptr;
  bool counted = false;
};

namespace {

// Runs a helper's body; its errors are its own, reported as unraisable.
void run_helper_body(const std::function<void()>& body) {
  drop_ended_helpers();
  try {
    body();
  } QVX_RETHROW_UNWIND catch (py::error_already_set& e) {
    e.discard_as_unraisable("a helper thread's work");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    PyErr_WriteUnraisable(nullptr);
  }
}

// Whether the interpreter finalizes (its exit hooks have run); read without
// the GIL.
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// No longer counted among the helpers the exit waits for. (r.mu held.)
void uncount_exit_helper(Registry& r, Helper::State& state) {
  if (!state.counted) return;
  state.counted = false;
  --r.exit_helpers_starting;
  r.cv.notify_all();
}

// The body of a helper of the exit, a thread of the package's own: it holds
// the helper's state (whose last reference goes with the GIL held).
//
// It makes its thread state itself, in the interpreter it was started in:
// a thread that asks the interpreter for one once the interpreter has been
// finalized (the scheduler can hold a new thread that long) would crash
// there. From its start until it holds the GIL it is counted, and the exit
// waits for it (wait_for_exit_helpers), as for the package's other threads;
// it does nothing at all (it takes no GIL, and leaves what it holds) when
// it begins once the interpreter finalizes, or after its caller gave up on
// it. The look and the thread state's making are one step under the
// registry's lock.
void* run_exit_helper(void* arg) {
  Registry& r = registry();
  if (r.exit_helper_hold != nullptr) r.exit_helper_hold(0);
  Helper::State& begins = **static_cast<std::shared_ptr<Helper::State>*>(arg);
  PyThreadState* ts = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (!begins.released->load() && !interpreter_finalizing()) ts = PyThreadState_New(begins.interp);
    // What it holds stays held: letting go of it takes the GIL.
    if (ts == nullptr) {
      uncount_exit_helper(r, begins);
      return nullptr;
    }
  }
  if (r.exit_helper_hold != nullptr) r.exit_helper_hold(1);
  // As PyGILState_Ensure leaves a thread state it made: its PyGILState_Release
  // below deletes it.
  ts->gilstate_counter = 1;
  PyEval_RestoreThread(ts);
  {
    std::lock_guard<std::mutex> lock(r.mu);
    uncount_exit_helper(r, begins);
  }
  {
    std::unique_ptr<std::shared_ptr<Helper::State>> held(static_cast<std::shared_ptr<Helper::State>*>(arg));
    std::shared_ptr<Helper::State> state = std::move(*held);
    held.reset();
    ThreadRecord rec{true, state->released, state->shutdown};
    pthread_setspecific(r.key, &rec);
    run_helper_body(state->body);
    pthread_setspecific(r.key, nullptr);
  }
  PyGILState_Release(PyGILState_UNLOCKED);
  return nullptr;
}

// A helper started before the exit: a registered background thread, which
// runs as one of the exit's if it begins only once the exit is under way.
py::object helper_target(std::shared_ptr<Helper::State> state) {
  FunctionSpec spec;
  spec.name = "run";
  spec.params = "";
  spec.bind = false;
  return make_function(std::move(spec), [state](py::args, py::kwargs) {
    state->started.settle(registry());
    run_registered([&] { run_helper_body(state->body); }, true, state->released, state->shutdown);
    return py::object(py::none());
  });
}

bool exit_under_way(const Registry& r) { return r.stopping || r.exit_begun; }

}  // namespace

Helper::Helper(std::function<void()> body, const std::string& name) : state_(std::make_shared<State>()) {
  state_->body = std::move(body);
  state_->shutdown = shutting_down();
  Registry& r = registry();
  if (!exit_under_way(r)) thread_ = new_thread(helper_target(state_), true, name);
  name_ = name;
}

Helper::~Helper() { let_go_of_thread(std::move(thread_)); }

void Helper::start() {
  if (thread_ && !thread_.is_none()) {
    try {
      launch(thread_, state_->started);
      return;
    } catch (py::error_already_set& e) {
      // threading starts no more threads (3.12, once the interpreter begins
      // to exit, before its exit hooks have run): one of the package's own.
      if (!e.matches(PyExc_RuntimeError)) throw;
      thread_ = py::none();
    }
  }
  Registry& r = registry();
  state_->interp = PyInterpreterState_Get();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    state_->counted = !state_->released->load();
    if (state_->counted) ++r.exit_helpers_starting;
  }
  auto* arg = new std::shared_ptr<State>(state_);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attr, &run_exit_helper, arg);
  pthread_attr_destroy(&attr);
  if (failed != 0) {
    {
      std::lock_guard<std::mutex> lock(r.mu);
      uncount_exit_helper(r, *state_);
    }
    delete arg;
    raise_general("can't start a helper thread: " + std::string(std::strerror(failed)));
  }
  pthread_setname_np(thread, name_.substr(0, 15).c_str());
  // When no exit hook of the package's is left to wait for it (see
  // wait_for_exit_helpers), its starter does, within the same bound.
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (!state_->counted || (r.exit_helpers_hooked && !r.exit_helpers_waited && r.pid == getpid())) return;
  }
  py::gil_scoped_release nogil;
  std::unique_lock<std::mutex> lock(r.mu);
  r.cv.wait_for(lock, std::chrono::duration<double>(kExitWaitSeconds), [&] { return !state_->counted; });
}

void Helper::release() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  state_->released->store(true);
  // One of the exit that has not begun never will: not waited for.
  uncount_exit_helper(r, *state_);
  r.cv.notify_all();
}

py::object Helper::thread() const { return thread_ ? thread_ : py::none(); }

void set_exit_helper_hold(void (*hold)(int stage)) { registry().exit_helper_hold = hold; }

// ---------------------------------------------------------------------------
// Calls out of reach of signal handlers
// ---------------------------------------------------------------------------

namespace {

// How often a caller waiting for its helper runs the signal handlers.
constexpr auto kHandlerPoll = std::chrono::milliseconds(20);

// What a helper runs for a caller, shared by the two: a caller that gives
// up waiting leaves it to the helper. Touched with the GIL held, except the
// flags under `mu`.
struct UnsignalledJob {
  UnsignalledWork work;
  UnsignalledDiscard discard;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool began = false;      // the helper has begun `work` (it was not stopped first)
  bool finished = false;   // the helper is done with `work`
  bool abandoned = false;  // the caller no longer waits for it
  py::object result;       // set by the helper before `finished`
  std::optional<py::error_already_set> error;
};

// A handler's error, held until the call can raise it. A later one takes
// the earlier as its context, as Python chains an error raised while
// another one goes on.

// Sets `value` (a reference this takes over) as the error being raised, with
// the traceback it carries.
void restore_error(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

class HeldError {
 public:
  explicit operator bool() const { return static_cast<bool>(value_); }
  // How many errors it has taken.
  int taken() const { return taken_; }
  // The error to raise (the last taken, the earlier ones its context), or
  // None; no longer held.
  py::object release() {
    first_ = py::object();
    return value_ ? std::move(value_) : py::object(py::none());
  }

  // Takes the error set.
  void take() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace != nullptr) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    ++taken_;
    py::object later = py::reinterpret_steal<py::object>(value);
    if (!value_) first_ = later;
    if (value_ && !in_context_of(later, value_)) PyException_SetContext(later.ptr(), value_.release().ptr());
    value_ = std::move(later);
  }

  // Keeps `error`, which the held errors take the place of, as the context
  // of the earliest of them; what that one had as its context goes beneath
  // `error` when it has none of its own.
  void keep_beneath(py::handle error) {
    if (!first_ || in_context_of(value_, error) || in_context_of(error, first_)) return;
    PyObject* below = PyException_GetContext(first_.ptr());  // new reference
    PyObject* own = PyException_GetContext(error.ptr());
    Py_XDECREF(own);
    if (below != nullptr && own == nullptr && !in_context_of(below, error)) {
      PyException_SetContext(error.ptr(), below);  // takes the reference
    } else {
      Py_XDECREF(below);
    }
    PyException_SetContext(first_.ptr(), py::reinterpret_borrow<py::object>(error).release().ptr());
  }

  // Raised as it stands: its context stays the one it was given, whatever
  // error the caller is handling.
  [[noreturn]] void raise() {
    restore_error(value_.release().ptr());
    throw py::error_already_set();
  }

 private:
  static bool in_context_of(py::handle error, py::handle earlier) {
    for (PyObject* e = error.ptr(); e != nullptr;) {
      if (e == earlier.ptr()) return true;
      PyObject* context = PyException_GetContext(e);  // new reference
      Py_XDECREF(context);  // still held by `e`
      e = context;
    }
    return false;
  }

  py::object value_;
  py::object first_;  // the earliest held
  int taken_ = 0;
};

// Whether `error` is an interrupt (a KeyboardInterrupt, a SystemExit).
bool is_interrupt(PyObject* error) {
  return error != nullptr && (PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt) ||
                              PyErr_GivenExceptionMatches(error, PyExc_SystemExit));
}

// How many interrupts the calling thread is handling now: the error being
// handled, if it is one, and those in its context chain (an interrupt raised
// while an earlier one was handled carries it as its context, and so does an
// error that an interrupt's clean-up meets and handles in turn).
int interrupts_handled() {
  PyObject *type, *value, *trace;
  PyErr_GetExcInfo(&type, &value, &trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  // Contexts can form a loop: a bounded walk, each error counted once.
  std::vector<PyObject*> seen;
  int count = 0;
  PyObject* error = value != Py_None ? value : nullptr;
  for (int depth = 0; error != nullptr && depth < 100; ++depth) {
    if (std::find(seen.begin(), seen.end(), error) != seen.end()) break;
    seen.push_back(error);
    if (is_interrupt(error)) ++count;
    PyObject* context = PyException_GetContext(error);  // new reference
    Py_XDECREF(context);  // still held by `error`
    error = context;
  }
  Py_XDECREF(value);
  return count;
}

// Whether the calling thread is handling an interrupt now (see above).
bool handling_interrupt() { return interrupts_handled() > 0; }

// Signals counted one by one.
//
// The interpreter keeps one pending flag per signal: two SIGINTs that arrive
// before the thread that takes signals next looks (a wait looks every 20 ms)
// run its handler once, and a held wait would take them as one interrupt.
// While such a wait runs, the interpreter's C-level handler of SIGINT,
// SIGTERM and SIGHUP (where it is the one installed: the signal has a Python
// handler) gives way to one that only counts; the wait hands each arrival
// to the interpreter's handler in turn (which marks it pending, and writes
// the wakeup fd as it would have) and runs the Python handler for it, one
// arrival at a time. A Python handler that installs a handler meanwhile
// (signal.signal) puts the interpreter's back: the wait counts again at its
// next look. Once the outermost counting wait ends, the interpreter's
// handlers are back, and what was counted and not yet handed on is handed
// to them (run where the interpreter next looks, as a signal arriving then).
// What the kernel merges stays merged: a signal sent to the process while
// the same one is still pending there (taken by no thread yet) is one.

// Where this module's copy of the counting handler counts (the registry's).
std::atomic<int>* g_arrived = nullptr;

void count_signal(int sig) {
  std::atomic<int>* arrived = g_arrived;
  if (arrived == nullptr) return;
  for (int k = 0; k < kCounted; ++k) {
    if (kCountedSignals[k] == sig) arrived[k].fetch_add(1, std::memory_order_relaxed);
  }
}

// Whether `action` is the interpreter's own handler (GIL held): the first
// one found for a signal whose Python handler is a callable is taken to be it.
bool interpreters_handler(Registry& r, int sig, const struct sigaction& action) {
  if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN ||
      action.sa_handler == SIG_ERR) {
    return false;
  }
  if (r.python_handler != nullptr) return action.sa_handler == r.python_handler;
  // The interpreter's own module, loaded with it: looked up, not imported
  // (an import runs Python code, where a handler could land).
  PyObject* name = PyUnicode_FromString("_signal");
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* module = PyImport_GetModule(name);
  Py_DECREF(name);
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* handler = PyObject_CallMethod(module, "getsignal", "i", sig);
  Py_DECREF(module);
  if (handler == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool callable = PyCallable_Check(handler) != 0;
  Py_DECREF(handler);
  if (callable) r.python_handler = action.sa_handler;
  return callable;
}

// Counts where the interpreter's handler is installed (again).
void keep_counting(Registry& r) {
  g_arrived = r.arrived;
  for (int k = 0; k < kCounted; ++k) {
    struct sigaction current;
    if (sigaction(kCountedSignals[k], nullptr, &current) != 0) continue;
    if (r.installed[k] != nullptr && current.sa_handler == r.installed[k]) continue;
    r.installed[k] = nullptr;
    if (!interpreters_handler(r, kCountedSignals[k], current)) continue;
    struct sigaction counting = current;
    counting.sa_handler = &count_signal;
    r.saved[k] = current;
    if (sigaction(kCountedSignals[k], &counting, nullptr) == 0) r.installed[k] = &count_signal;
  }
}

// Whether the interpreter's handler (or the counting one in its place)
// takes signal `k` now: its Python handler is a callable.
bool handled_by_python(const Registry& r, int k) {
  struct sigaction current;
  if (r.python_handler == nullptr || sigaction(kCountedSignals[k], nullptr, &current) != 0) return false;
  return current.sa_handler == r.python_handler || (r.installed[k] != nullptr && current.sa_handler == r.installed[k]);
}

// Puts the interpreter's handlers back and hands on what was counted.
void stop_counting(Registry& r) {
  for (int k = 0; k < kCounted; ++k) {
    if (r.installed[k] == nullptr) continue;
    struct sigaction current;
    if (sigaction(kCountedSignals[k], nullptr, &current) == 0 && current.sa_handler == r.installed[k]) {
      sigaction(kCountedSignals[k], &r.saved[k], nullptr);
    }
    r.installed[k] = nullptr;
  }
  for (int k = 0; k < kCounted; ++k) {
    if (r.arrived[k].exchange(0) > 0 && handled_by_python(r, k)) r.python_handler(kCountedSignals[k]);
  }
}

// Counts signals one by one for as long as it lives (on the thread that
// takes signals, GIL held).
class CountedSignals {
 public:
  CountedSignals() : r_(registry()) {
    if (r_.counting++ == 0) keep_counting(r_);
  }
  ~CountedSignals() {
    if (--r_.counting == 0) stop_counting(r_);
  }
  CountedSignals(const CountedSignals&) = delete;
  CountedSignals& operator=(const CountedSignals&) = delete;

 private:
  Registry& r_;
};

// Runs the handlers of the signals that have arrived (GIL held, on the
// thread that takes signals): those the interpreter has pending, then, while
// signals are counted, each counted arrival in turn. -1, with the error set,
// at the first handler's error (the rest wait for the next call); else 0.
int check_signals() {
  if (PyErr_CheckSignals() != 0) return -1;
  Registry& r = registry();
  if (r.counting == 0) return 0;
  for (int k = 0; k < kCounted; ++k) {
    while (r.arrived[k].load() > 0) {
      r.arrived[k].fetch_sub(1);  // only this thread takes away
      // A handler set to SIG_DFL or SIG_IGN meanwhile takes no more.
      if (!handled_by_python(r, k)) continue;
      r.python_handler(kCountedSignals[k]);
      if (PyErr_CheckSignals() != 0) return -1;
    }
  }
  keep_counting(r);
  return 0;
}

// Joins the helper, which has finished its work and is ending: at once,
// unless a handler's error interrupts the join (held then). True when one
// did.
bool join_helper(py::handle thread, HeldError& held) {
  bool interrupted = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    PyObject* done = PyObject_CallMethod(thread.ptr(), "join", "d", kUnsignalledGraceSeconds);
    if (done != nullptr) {
      Py_DECREF(done);
      break;
    }
    held.take();
    interrupted = true;
  }
  return interrupted;
}

// Runs a notice's `say`; an Exception of it is reported as unraisable.
// False when another error (a handler's) is left set.
bool say_reporting(const std::function<void()>& say) {
  PyObject* done = at_c_boundary([&] {
    say();
    return py::none().release().ptr();
  });
  if (done != nullptr) {
    Py_DECREF(done);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  py::error_already_set().discard_as_unraisable("telling about an interrupted wait");
  return true;
}

// How long a notice may take on its helper before the caller writes it
// itself (a logging lock that the caller's thread left held, which that
// thread alone can take again, holds the helper up).
constexpr double kNoticeSeconds = 10.0;

// Runs a caller's notice (a log line) while handler errors are held: on a
// helper, so that no handler's error can land inside it and drop the line
// (a third Ctrl-C right after the second), while this thread takes what the
// handlers raise. An Exception of it is reported as unraisable, a handler's
// error is held. Gives how many handlers' errors came. `say` holds what it
// uses: a helper that cannot get on may outlive the call.
int notice(std::function<void()> say, HeldError& held) {
  if (!say) return 0;
  // Signals are counted one by one until the line is written.
  std::optional<CountedSignals> counted;
  counted.emplace();
  const int before = held.taken();
  auto take = [&] { held.take(); };
  struct Said {
    std::mutex mu;
    std::condition_variable cv;
    bool began = false;        // the helper is writing it
    bool done = false;         // the helper has written it
    bool taken_over = false;  // the caller writes it: the helper does not
  };
  auto said = std::make_shared<Said>();
  struct HelperThread {
    py::object ref = py::none();
    ~HelperThread() { let_go_of_thread(std::move(ref)); }
  } helper_thread;
  py::object& thread = helper_thread.ref;
  PyObject* started = at_c_boundary([&] {
    Helper helper(
        [say, said] {
          {
            std::lock_guard<std::mutex> lock(said->mu);
            if (said->taken_over) return;
            said->began = true;
          }
          if (!say_reporting(say)) py::error_already_set().discard_as_unraisable("telling about an interrupted wait");
          {
            std::lock_guard<std::mutex> lock(said->mu);
            said->done = true;
          }
          said->cv.notify_all();
        },
        "qvx-notice");
    thread = helper.thread();
    helper.start();
    return py::none().release().ptr();
  });
  bool wait = true;
  if (started != nullptr) {
    Py_DECREF(started);
  } else {
    // No thread, or a handler's error in threading's start, after which the
    // thread may run or not: one that has not begun never writes it.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
    } else {
      take();
    }
    std::lock_guard<std::mutex> lock(said->mu);
    said->taken_over = !said->began;
    wait = said->began;
  }
  bool done = false;
  if (wait) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kNoticeSeconds);
    for (;;) {
      {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(said->mu);
        said->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return said->done; });
        done = said->done;
        if (!done && std::chrono::steady_clock::now() >= deadline) {
          said->taken_over = true;
          break;
        }
      }
      if (done) break;
      if (check_signals() != 0) take();
    }
  }
  counted.reset();
  if (done) {
    if (!thread.is_none()) join_helper(thread, held);
    return held.taken() - before;
  }
  // No helper, or one held up (it may still write it later): written here.
  if (!say_reporting(say)) take();
  return held.taken() - before;
}

// The helper's body (GIL held).
void run_job(const std::shared_ptr<UnsignalledJob>& job) {
  py::object result;
  std::optional<py::error_already_set> error;
  bool begin;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    begin = job->began = !job->stop;
  }
  if (begin) {
    // A rest point throughout, as a blocking call: a helper that its caller
    // left to finish on its own does not hold up the interpreter's exit.
    Registry& reg = registry();
    enter_rest(reg);
    PyObject* made = at_c_boundary([&] {
      py::object r = job->work(job->stop);
      return (r ? r : py::none()).release().ptr();
    });
    {
      PyThreadState* ts = PyEval_SaveThread();
      leave_rest(reg);
      restore(ts);
    }
    if (made != nullptr) {
      result = py::reinterpret_steal<py::object>(made);
    } else {
      error.emplace();
    }
  }
  bool abandoned;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    abandoned = job->abandoned;
    if (!abandoned) {
      job->result = std::move(result);
      job->error = std::move(error);
    }
    job->finished = true;
  }
  job->cv.notify_all();
  // Nobody waits for it any more: what `work` made is let go of here; its
  // error goes with it.
  if (abandoned && result && !result.is_none() && job->discard) {
    PyObject* done = at_c_boundary([&] {
      job->discard(result);
      return py::none().release().ptr();
    });
    if (done != nullptr) {
      Py_DECREF(done);
    } else {
      py::error_already_set().discard_as_unraisable("discarding what an interrupted call made");
    }
  }
}

// Adds interrupts taken outside a held wait to those of the shutdown. The
// ones the thread is handling are counted first, as a held wait counts them
// when it begins: one handed on without passing through a wait (a handler
// that only noted it, raised later) would otherwise be taken for the one
// taken here, and the next wait would not see a second interrupt.
void count_taken(Registry& r, int taken) {
  if (taken == 0) return;
  r.shutdown_signals = std::max(r.shutdown_signals, interrupts_handled()) + taken;
}

}  // namespace

py::object tell(std::function<void()> say) {
  if (!on_main_thread()) {
    if (!say_reporting(say)) throw py::error_already_set();
    return py::none();
  }
  Registry& r = registry();
  HeldError held;
  count_taken(r, notice(std::move(say), held));
  return held.release();
}

py::object run_pending_handlers() {
  if (!on_main_thread()) return py::none();
  Registry& r = registry();
  HeldError held;
  // Bounded: a handler that keeps signalling its own process cannot hold
  // the caller here.
  for (int round = 0; round < 64 && check_signals() != 0; ++round) held.take();
  count_taken(r, held.taken());
  return held.release();
}

bool exit_begun() {
  Registry& r = registry();
  hook_exit(r);
  return exit_under_way(r);
}

bool shutting_down() {
  Registry& r = registry();
  hook_exit(r);
  if (exit_under_way(r)) return true;
  const ThreadRecord* rec = current(r);
  return (rec != nullptr && rec->shutdown) || handling_interrupt();
}

py::object call_unsignalled(UnsignalledWork work, UnsignalledLimit limit, UnsignalledDiscard discard) {
  Registry& r = registry();
  hook_exit(r);
  if (!on_main_thread()) {
    const std::atomic<bool> never{false};
    return work(never);
  }
  using clock = std::chrono::steady_clock;
  auto span = [](double seconds) {
    // Bounded so that the end stays within the clock's range (about 30 years).
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
  };
  // The interrupts of the shutdown so far: those the registry has counted
  // and those the thread is handling (an interrupt that landed between two
  // waits, or in code that caught it and raised another). A held wait that
  // begins outside a shutdown, the program going on, starts afresh.
  const bool in_shutdown = shutting_down();
  if (in_shutdown) {
    r.shutdown_signals = std::max(r.shutdown_signals, interrupts_handled());
  } else if (limit.hold && limit.platform) {
    r.shutdown_ends.reset();
    r.shutdown_signals = 0;
    r.signals_answered = 0;
  }
  const int base = r.shutdown_signals;
  // A held wait of a shutdown waits at most until the shutdown's deadline.
  // One that begins after a second interrupt that no wait on the platform
  // has answered yet answers it: the deadline moves to now, as it would have
  // had the interrupt come during a wait, and this one waits only its grace
  // and says so.
  double seconds = limit.seconds;
  bool answers = false;
  if (limit.hold && limit.platform && in_shutdown) {
    const auto now = clock::now();
    if (base >= 2 && base > r.signals_answered) {
      answers = true;
      r.signals_answered = base;
      r.shutdown_ends = now;
    }
    if (!r.shutdown_ends) {
      r.shutdown_ends = now + span(seconds);
    } else {
      seconds = std::max(0.0, std::min(seconds, std::chrono::duration<double>(*r.shutdown_ends - now).count()));
    }
  }
  // A held wait takes every signal that arrives during it, however close
  // together: counted from before its work can begin.
  std::optional<CountedSignals> counted;
  if (limit.hold) counted.emplace();
  auto job = std::make_shared<UnsignalledJob>();
  job->work = std::move(work);
  job->discard = std::move(discard);
  Helper helper([job] { run_job(job); }, "qvx-unsignalled");

  const auto grace = span(kUnsignalledGraceSeconds);
  const auto deadline = clock::now() + span(seconds) + grace;
  HeldError held;
  // Every handler's error this wait takes is an interrupt of the shutdown.
  struct Count {
    Registry& r;
    const HeldError& held;
    int base;
    void now() const { r.shutdown_signals = std::max(r.shutdown_signals, base + held.taken()); }
    ~Count() { now(); }
  } count{r, held, base};
  std::optional<clock::time_point> give_up;
  auto stop = [&] {
    held.take();
    job->stop = true;
    give_up = clock::now() + grace;
  };
  // Held work: the handlers' errors so far (those of the shutdown it began
  // in counted already), and whether one ended the wait.
  int interrupts = limit.hold && in_shutdown ? base : 0;
  bool forced = false;
  // Held work: a handler's error has been taken.
  auto interrupted = [&] {
    if (++interrupts == 1 && limit.on_held) {
      const double left = std::max(0.0, std::chrono::duration<double>(deadline - clock::now()).count());
      interrupts += notice([on_held = limit.on_held, left] { on_held(left); }, held);
    }
    if (interrupts > 1 && !forced) {
      forced = true;
      // The rest of the shutdown waits only its grace.
      count.now();
      if (limit.platform) {
        r.shutdown_ends = clock::now();
        r.signals_answered = r.shutdown_signals;
      }
    }
  };
  // A handler's error in start() may come before the thread starts or
  // after: the wait that follows is bounded either way.
  if (PyObject* started = at_c_boundary([&] {
        helper.start();
        return py::none().release().ptr();
      })) {
    Py_DECREF(started);
  } else if (!PyErr_ExceptionMatches(PyExc_Exception) && limit.hold) {
    // Work the helper has begun is awaited to its end; work it has not
    // begun never will be.
    held.take();
    bool began;
    {
      std::lock_guard<std::mutex> lock(job->mu);
      began = job->began;
      if (!began) job->stop = true;
    }
    if (began) {
      interrupted();
    } else {
      give_up = clock::now() + grace;
    }
  } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
    // No thread could start: the work has not begun and never will.
    throw py::error_already_set();
  } else {
    stop();
  }
  bool finished = false;
  for (;;) {
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> lock(job->mu);
      const auto end = forced ? clock::now() : give_up ? *give_up : deadline;
      job->cv.wait_until(lock, std::min(end, clock::now() + kHandlerPoll), [&] { return job->finished; });
      finished = job->finished;
      if (!finished && clock::now() >= end) job->abandoned = true;
    }
    if (finished || job->abandoned) break;
    // Once a handler has raised, further signals wait for the caller's
    // Python code, as they would after any raise; unless the work is held
    // to its end, in which case the first is held and the next one ends
    // the wait.
    if (limit.hold) {
      if (check_signals() != 0) {
        held.take();
        interrupted();
      }
    } else if (!give_up && PyErr_CheckSignals() != 0) {
      stop();
    }
  }
  // What was counted and not yet handed on is pending from here, for the
  // join below (or the caller) to take.
  counted.reset();
  if (!finished) {
    // The helper finishes on its own.
    job->stop = true;
    helper.release();
    // Stopped by a second interrupt, now or before the wait began: what the
    // work may leave is named.
    if ((forced || answers) && limit.on_forced) notice(limit.on_forced, held);
    if (held) held.raise();
    if (limit.error) raise_instance(limit.error(seconds));
    raise_instance(py::handle(PyExc_TimeoutError)("a helper thread's work did not end in time"));
  }

  if (!helper.thread().is_none()) join_helper(helper.thread(), held);
  py::object result = std::move(job->result);
  std::optional<py::error_already_set> error = std::move(job->error);
  if (held) {
    if (result && !result.is_none() && job->discard) {
      // Made although a handler's error came: not handed out. An error of
      // the discard (its time running out included) gives way to the
      // handler's, another handler's does not.
      PyObject* done = at_c_boundary([&] {
        UnsignalledLimit quick{0.0, [](double) {
                                 return py::handle(PyExc_TimeoutError)(
                                     "letting go of what an interrupted call made did not end in time");
                               }};
        return call_unsignalled(
                   [discard = job->discard, result](const std::atomic<bool>&) {
                     discard(result);
                     return py::object(py::none());
                   },
                   std::move(quick))
            .release()
            .ptr();
      });
      if (done != nullptr) {
        Py_DECREF(done);
      } else if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
      } else {
        held.take();
      }
    }
    if (error) {
      py::object own = error->value();
      if (error->trace()) PyException_SetTraceback(own.ptr(), error->trace().ptr());
      held.keep_beneath(own);
    }
    held.raise();
  }
  if (error) throw *error;
  return result;
}

// ---------------------------------------------------------------------------
// Finalizers
// ---------------------------------------------------------------------------

namespace {

// A pending call of the thread that takes signals: raises the error it was
// given (a reference it owns).
int raise_held_error(void* arg) {
  restore_error(static_cast<PyObject*>(arg));
  return -1;
}

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 the interpreter runs pending calls (and signal handlers) only at a
// function's start, a loop's jump back and a call's return: after a
// finalizer, the next of these may be the end of a long C call (a
// time.sleep) or the start of another object's __del__, where an error is
// reported and dropped. So the error is raised instead at the next
// instruction that a frame then on the stack runs, through the
// interpreter's instruction events for those frames' code (sys.monitoring,
// under a tool id of its own for that moment).
constexpr const char* kToolName = "quillavex_core";

// The callback of the instruction events: captures (monitoring, tool id,
// codes, [error]).
py::object raise_at_instruction(const py::tuple& held, py::args, py::kwargs) {
  // Another thread running one of these codes goes on.
  if (!on_main_thread()) return py::none();
  py::list slot = held[3];
  if (py::len(slot) == 0) return py::none();
  py::object error = slot[0];
  slot.attr("clear")();
  py::object mon = held[0];
  py::object tool = held[1];
  py::object codes = held[2];
  for (py::handle code : codes) mon.attr("set_local_events")(tool, code, 0);
  mon.attr("register_callback")(tool, mon.attr("events").attr("INSTRUCTION"), py::none());
  mon.attr("free_tool_id")(tool);
  restore_error(error.release().ptr());
  throw py::error_already_set();
}

// Arms the instruction events to raise `error`; false when it cannot (no
// Python frame, no free tool id, or one of ours armed already).
bool raise_at_next_instruction(py::handle error) {
  PyFrameObject* top = PyEval_GetFrame();  // borrowed
  if (top == nullptr) return false;
  py::object mon = py::module_::import("sys").attr("monitoring");
  py::object tool;
  for (int id = 0; id < 6; ++id) {
    py::object user = mon.attr("get_tool")(id);
    if (!user.is_none() && py::str(user).cast<std::string>() == kToolName) return false;
    if (user.is_none() && !tool) tool = py::int_(id);
  }
  if (!tool) return false;
  py::list codes;
  Py_INCREF(top);
  for (PyFrameObject* f = top; f != nullptr;) {
    codes.append(py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(f))));
    PyFrameObject* back = PyFrame_GetBack(f);
    Py_DECREF(f);
    f = back;
  }
  py::list slot;
  slot.append(error);
  FunctionSpec spec;
  spec.name = "_raise_held_error";
  spec.module = "quillavex_core";
  spec.params = "code, offset";
  spec.bind = false;
  spec.captures = py::make_tuple(mon, tool, codes, slot);
  py::object callback = make_function(std::move(spec), &raise_at_instruction);
  py::object instruction = mon.attr("events").attr("INSTRUCTION");
  mon.attr("use_tool_id")(tool, kToolName);
  try {
    mon.attr("register_callback")(tool, instruction, callback);
    for (py::handle code : codes) mon.attr("set_local_events")(tool, code, instruction);
  } catch (py::error_already_set&) {
    for (py::handle code : codes) PyObject_CallMethod(mon.ptr(), "set_local_events", "OOi", tool.ptr(), code.ptr(), 0);
    PyErr_Clear();
    mon.attr("register_callback")(tool, instruction, py::none());
    mon.attr("free_tool_id")(tool);
    throw;
  }
  return true;
}
#endif

// Hands `error` (a reference this takes over) back to the thread that takes
// signals, to be raised there after the finalizer.
bool hand_back(PyObject* error) {
#if PY_VERSION_HEX >= 0x030C0000
  py::object value = py::reinterpret_steal<py::object>(error);
  PyObject* armed = at_c_boundary([&] { return py::bool_(raise_at_next_instruction(value)).release().ptr(); });
  if (armed == nullptr) PyErr_Clear();  // armed nothing: the pending call below
  const bool done = armed == Py_True;
  Py_XDECREF(armed);
  if (done) return true;
  error = value.release().ptr();
#endif
  if (Py_AddPendingCall(&raise_held_error, error) == 0) return true;
  Py_DECREF(error);
  return false;
}

// Work handed to the thread that takes signals (kept for the life of the
// process: no destructor runs at exit). Touched with the GIL held.
std::vector<std::function<void()>>* g_main_thread_work = nullptr;
bool g_main_thread_call_pending = false;

int run_main_thread_work(void*) {
  g_main_thread_call_pending = false;
  if (g_main_thread_work == nullptr) return 0;
  std::vector<std::function<void()>> work;
  work.swap(*g_main_thread_work);
  HeldError held;
  for (auto& item : work) {
    try {
      item();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) {
        e.discard_as_unraisable("work handed to the main thread");
      } else {
        e.restore();
        held.take();  // a handler's error: the program's, after the rest
      }
    }
  }
  if (!held) return 0;
  try {
    held.raise();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return -1;
}

void forget_main_thread_work() {
  // The parent's work is not the child's; its list is left as it is.
  g_main_thread_work = nullptr;
  g_main_thread_call_pending = false;
}

}  // namespace

bool on_signal_thread() { return on_main_thread(); }

void call_on_signal_thread(std::function<void()> work) {
  // The child's hook is registered once, on the first call (GIL held). A
  // flag rather than a guarded static: registering runs Python code, which
  // can let another thread run, and a thread that waited on a static's guard
  // while it held the GIL would never let this one finish.
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    try {
      at_fork_in_child("quillavex_core", "_forget_main_thread_work", &forget_main_thread_work);
    } catch (...) {
      hooked = false;
      throw;
    }
  }
  if (g_main_thread_work == nullptr) g_main_thread_work = new std::vector<std::function<void()>>();
  if (!g_main_thread_call_pending) {
    // The interpreter's queue is full: done here instead.
    if (Py_AddPendingCall(&run_main_thread_work, nullptr) != 0) return work();
    g_main_thread_call_pending = true;
  }
  g_main_thread_work->push_back(std::move(work));
}

void run_finalizer(const std::function<void()>& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception) || !on_main_thread()) throw;
    py::object value = e.value();
    // The fetched traceback holds the frames the error passed on its way out.
    if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    if (!hand_back(value.release().ptr())) throw;
  }
}

}  // namespace qvx
