#include "qvx/fork.hpp"

#include <dirent.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qvx/function.hpp"

namespace qvx {

void at_fork_in_child(const char* module, const char* name, std::function<void()> body) {
  py::object reg = py::getattr(py::module_::import("os"), "register_at_fork", py::none());
  if (reg.is_none()) return;  // a platform without fork
  FunctionSpec spec;
  spec.name = name;
  spec.module = module;
  spec.params = "";
  spec.bind = false;
  py::object hook = make_function(std::move(spec), [body = std::move(body)](py::args, py::kwargs) {
    body();
    return py::object(py::none());
  });
  reg(py::arg("after_in_child") = hook);
}

// One for the process, shared by every extension module of the package.
// Changed with the GIL held, except the call counts, which a GrpcCall ends
// wherever its frame unwinds.
struct GrpcForkState {
  std::atomic<long> calls{0};  // package calls using gRPC in flight, all threads
  pthread_key_t depth;         // this thread's share of `calls`
  PyObject* open = nullptr;    // weakref.WeakSet of the package's open channels
  double last_close = -std::numeric_limits<double>::infinity();  // steady seconds
  bool call_at_fork = false;   // the fork under way leaves another thread's call behind
  bool forked_amid_call = false;
  bool warned = false;
};

namespace {

constexpr const char* kGrpcForkKey = "quillavex_core.grpc_fork.v1";
GrpcForkState* g_grpc_fork = nullptr;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long own_calls(GrpcForkState& s) { return static_cast<long>(reinterpret_cast<intptr_t>(pthread_getspecific(s.depth))); }

void set_own_calls(GrpcForkState& s, long n) {
  pthread_setspecific(s.depth, reinterpret_cast<void*>(static_cast<intptr_t>(n)));
}

// What gRPC's core is doing, told by the names it gives its threads (the
// event engine's pool and its lifeguard, the timer manager, and the thread
// that shuts the core down); the kernel keeps 15 characters of a name.
struct GrpcThreads {
  bool running = false;
  bool shutting_down = false;
};

GrpcThreads grpc_threads() {
  static const char* const names[] = {"event_engine", "lifeguard", "grpc_global_tim", "grpc_shutdown"};
  GrpcThreads seen;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return seen;  // nothing to watch: do not wait
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;  // the thread has just ended
    char comm[32] = {0};
    bool read = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    if (!read) continue;
    comm[std::strcspn(comm, "\n")] = '\0';
    for (const char* name : names) seen.running = seen.running || std::strcmp(comm, name) == 0;
    seen.shutting_down = seen.shutting_down || std::strcmp(comm, "grpc_shutdown") == 0;
  }
  closedir(dir);
  return seen;
}

// Before a fork: waits for a shutdown of gRPC that the package's last
// close started, then notes whether another thread is inside a call. The
// core starts its shutdown within moments of the close; threads of a core
// that has not started it by kGrpcShutdownStartSeconds serve something else
// (another library's channel, a server), and the fork goes ahead.
void grpc_before_fork() {
  GrpcForkState& s = *g_grpc_fork;
  if (py::len(py::handle(s.open)) == 0 && steady_seconds() - s.last_close < kGrpcShutdownWaitSeconds) {
    py::gil_scoped_release release;
    const timespec pause{0, 2'000'000};
    for (;;) {
      GrpcThreads threads = grpc_threads();
      double since = steady_seconds() - s.last_close;
      if (!threads.running || since >= kGrpcShutdownWaitSeconds) break;
      if (!threads.shutting_down && since >= kGrpcShutdownStartSeconds) break;
      nanosleep(&pause, nullptr);
    }
  }
  s.call_at_fork = s.calls.load() - own_calls(s) > 0;
}

void grpc_after_fork_in_parent() { g_grpc_fork->call_at_fork = false; }

// The child has only the forking thread, and only its calls.
void grpc_after_fork_in_child() {
  GrpcForkState& s = *g_grpc_fork;
  s.forked_amid_call = s.forked_amid_call || s.call_at_fork;
  s.call_at_fork = false;
  s.calls = own_calls(s);
  s.warned = false;
}

py::object fork_hook(const char* name, void (*body)()) {
  FunctionSpec spec;
  spec.name = name;
  spec.module = "quillavex_core";
  spec.params = "";
  spec.bind = false;
  return make_function(std::move(spec), [body](py::args, py::kwargs) {
    body();
    return py::object(py::none());
  });
}

GrpcForkState& grpc_fork_state() {
  if (g_grpc_fork != nullptr) return *g_grpc_fork;
  auto* s = static_cast<GrpcForkState*>(py::get_shared_data(kGrpcForkKey));
  if (s == nullptr) {
    py::object open = py::module_::import("weakref").attr("WeakSet")();
    py::object reg = py::getattr(py::module_::import("os"), "register_at_fork", py::none());
    s = new GrpcForkState();  // kept for the life of the process, as is `open`
    pthread_key_create(&s->depth, nullptr);
    s->open = open.release().ptr();
    py::set_shared_data(kGrpcForkKey, s);
    g_grpc_fork = s;
    if (!reg.is_none()) {
      reg(py::arg("before") = fork_hook("_grpc_before_fork", &grpc_before_fork),
          py::arg("after_in_parent") = fork_hook("_grpc_after_fork_in_parent", &grpc_after_fork_in_parent),
          py::arg("after_in_child") = fork_hook("_grpc_after_fork_in_child", &grpc_after_fork_in_child));
    }
  }
  g_grpc_fork = s;
  return *s;
}

// Whether `channel` was counted open; it no longer is. (A channel that
// cannot be referred to weakly, a stand-in for gRPC's, is not counted.)
bool forget_channel(GrpcForkState& s, py::handle channel) {
  try {
    py::handle open(s.open);
    if (!open.contains(channel)) return false;
    open.attr("discard")(channel);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return false;
  }
}

}  // namespace

void track_grpc_forks() { grpc_fork_state(); }

GrpcCall::GrpcCall() : state_(grpc_fork_state()) {
  set_own_calls(state_, own_calls(state_) + 1);
  ++state_.calls;
}

GrpcCall::~GrpcCall() {
  --state_.calls;
  set_own_calls(state_, own_calls(state_) - 1);
}

void channel_opened(py::handle channel) {
  GrpcForkState& s = grpc_fork_state();
  try {
    py::handle(s.open).attr("add")(channel);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
}

void close_channel(py::handle channel) {
  GrpcForkState& s = grpc_fork_state();
  {
    // On the calling thread, not out of reach of signal handlers: a call of
    // this channel that a handler's error interrupted on this thread (a
    // step) may have left the channel's lock in gRPC's Python code held by
    // this thread, which alone can take it again.
    GrpcCall call;
    channel.attr("close")();
  }
  if (forget_channel(s, channel)) s.last_close = steady_seconds();
}

bool take_fork_warning() {
  GrpcForkState& s = grpc_fork_state();
  if (!s.forked_amid_call || s.warned) return false;
  s.warned = true;
  return true;
}

}  // namespace qvx
