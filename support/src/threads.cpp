#include "qvx/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "qvx/function.hpp"

namespace qvx {
namespace {

LazyModule g_threading("threading");
LazyModule g_time("time");

// One for the process, shared by every extension module of the package.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stopping{false};
  int busy = 0;  // registered daemon threads running outside a rest point
  pid_t pid = 0;
  bool hooked = false;
  pthread_key_t key;
};

struct ThreadRecord {
  bool daemon;
};

constexpr const char* kRegistryKey = "quillavex_core.threads.v1";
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
  r->stopping = false;
  r->pid = getpid();
}

Registry& registry() {
  if (g_registry == nullptr) {
    auto* r = static_cast<Registry*>(py::get_shared_data(kRegistryKey));
    if (r == nullptr) {
      r = new Registry();  // kept for the life of the process
      pthread_key_create(&r->key, nullptr);
      r->pid = getpid();
      pthread_atfork(nullptr, nullptr, &reset_in_child);
      py::set_shared_data(kRegistryKey, r);
    }
    g_registry = r;
  }
  return *g_registry;
}

ThreadRecord* current(Registry& r) { return static_cast<ThreadRecord*>(pthread_getspecific(r.key)); }

// Takes the GIL back; a thread the finalizing interpreter ends with a forced
// unwind is parked by the package's personality routine before any frame of
// ours unwinds.
void restore(PyThreadState* ts) { PyEval_RestoreThread(ts); }

// GIL held. A registered daemon thread rests: it is not counted as running.
void enter_rest(Registry& r) {
  std::lock_guard<std::mutex> lock(r.mu);
  --r.busy;
  r.cv.notify_all();
}

// GIL not held. Counts the thread as running again, or parks it when the
// exit is under way.
void leave_rest(Registry& r) {
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.stopping) {
      ++r.busy;
      return;
    }
  }
  park_forever();
}

// threading's exit hook: runs before the interpreter finalizes.
void stop_daemon_threads() {
  Registry& r = registry();
  if (r.pid != getpid()) return;
  py::gil_scoped_release release;
  std::unique_lock<std::mutex> lock(r.mu);
  r.stopping = true;
  r.cv.notify_all();
  r.cv.wait_for(lock, std::chrono::duration<double>(kExitWaitSeconds), [&] { return r.busy <= 0; });
}

void hook_exit(Registry& r) {
  if (r.hooked) return;
  FunctionSpec spec;
  spec.name = "_stop_daemon_threads";
  spec.module = "quillavex_core";
  spec.params = "";
  py::object fn = make_function(std::move(spec), [](py::args, py::kwargs) {
    stop_daemon_threads();
    return py::object(py::none());
  });
  py::object reg = py::getattr(g_threading.get(), "_register_atexit", py::none());
  if (reg.is_none()) return;  // an interpreter without the hook
  catch_exception([&] { reg(fn); }, [](py::object) {});  // refused once the exit has begun
  r.hooked = true;
}

// The body of every registered thread.
void run_registered(const std::function<void()>& target, bool daemon) {
  Registry& r = registry();
  ThreadRecord rec{daemon};
  if (daemon) {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.stopping) return;  // started while the exit is under way
    ++r.busy;
  }
  pthread_setspecific(r.key, &rec);
  struct Done {
    Registry& r;
    bool daemon;
    ~Done() {
      pthread_setspecific(r.key, nullptr);
      if (!daemon) return;
      std::lock_guard<std::mutex> lock(r.mu);
      --r.busy;
      r.cv.notify_all();
    }
  } done{r, daemon};
  target();
}

py::object registered_target(std::function<void()> target, bool daemon) {
  FunctionSpec spec;
  spec.name = "run";
  spec.params = "";
  spec.bind = false;
  return make_function(std::move(spec), [target = std::move(target), daemon](py::args, py::kwargs) {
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
  py::object t = new_thread(registered_target(std::move(target), daemon), daemon, name);
  t.attr("start")();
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
  PyThreadState* ts = PyEval_SaveThread();
  {
    std::unique_lock<std::mutex> lock(r.mu);
    r.cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r.stopping.load(); });
  }
  leave_rest(r);
  restore(ts);
}

void checkpoint() {
  Registry& r = registry();
  if (!r.stopping || !resting_thread(r)) return;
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

}  // namespace qvx
