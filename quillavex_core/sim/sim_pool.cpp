// SimPool: the simulators of one training run. It creates them through the
// backend of the run's compute target, waits until they serve, attaches
// clients, hands released ones out again, stops idle ones from a watchdog
// thread and stops them all at the end.
#include <qvx/channel_wait.hpp>
#include <qvx/coroutine.hpp>
#include <qvx/event_loop.hpp>
#include <qvx/fork.hpp>
#include <qvx/support.hpp>
#include <qvx/userinfo.hpp>

#include "backend_common.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

qvx::LazyModule g_self("quillavex_core.sim.sim_pool");
qvx::LazyModule g_asyncio("asyncio");
qvx::LazyModule g_threading("threading");
qvx::LazyModule g_time("time");
qvx::LazyModule g_uuid("uuid");
qvx::LazyModule g_hashlib("hashlib");
qvx::LazyModule g_mapping("collections.abc");
qvx::LazyModule g_weakref("weakref");

const char kModule[] = "quillavex_core.sim.sim_pool";

py::object logger() { return g_self.attr("logger"); }
py::object status(const char* name) { return g_self.attr("SimStatus").attr(name); }
std::string tag(py::handle sim_id) { return "[" + qvx::str_of(sim_id) + "] "; }
void debug(const std::string& line) { logger().attr("debug")(line); }
void info(const std::string& line) { logger().attr("info")(line); }

void require_text(py::handle value, const char* arg) {
  if (!PyUnicode_Check(value.ptr())) qvx::raise_arg_type(value, arg, "str");
}
void require_text_or_none(py::handle value, const char* arg) {
  if (!value.is_none()) require_text(value, arg);
}
void require_mapping(py::handle value, const char* arg) {
  if (!PyDict_Check(value.ptr()) && !py::isinstance(value, g_mapping.attr("Mapping"))) {
    qvx::raise_arg_type(value, arg, "Mapping");
  }
}

py::dict sims_of(py::handle self) { return self.attr("sims"); }

// A real number as a double; anything else is Python's own TypeError.
double number(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// An integer (as `operator.index` takes it) as a long.
long whole(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  long n = PyLong_AsLong(index.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// Whether a simulator's status says it is going or gone.
bool stopping_or_stopped(py::handle current) {
  return current.equal(status("SIM_STOPPING")) || current.equal(status("SIM_STOPPED"));
}

// A readiness flag that the probes keep on a backend (false until one ran).
bool flag_of(py::handle backend, const char* name) {
  return py::bool_(py::getattr(backend, name, py::bool_(false)));
}

// A snapshot of the map's entries: other threads add and remove entries while
// it is walked.
py::list entries(py::handle self) { return py::list(sims_of(self).attr("items")()); }

// The pools that have a lock, by id (a weak-valued mapping: it keeps none of
// them alive). Made when the module loads, kept for the process.
PyObject* g_locked_pools = nullptr;

void track_lock(py::handle self) {
  py::reinterpret_borrow<py::object>(g_locked_pools)[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = self;
}

// The pool's lock, made on first use (a pool restored from a state taken
// elsewhere, or a subclass that skips the constructor, has none yet).
py::object lock_of(py::handle self) {
  py::object lock = py::getattr(self, "_lock", py::none());
  if (lock.is_none()) {
    lock = g_threading.attr("Lock")();
    py::setattr(self, "_lock", lock);
    track_lock(self);
  }
  return lock;
}

// In a forked child every pool gets a new lock: the watchdog or a creation
// may have held the old one at the fork, on a thread the child does not
// have. (The watchdog itself stays the parent's: the simulators are the
// parent's to reap.) The old lock is kept, never touched again.
void after_fork_in_child() {
  py::object pools = py::reinterpret_borrow<py::object>(g_locked_pools);
  for (py::handle pool : py::list(pools.attr("values")())) {
    py::object old = py::getattr(pool, "_lock", py::none());
    if (old.is_none()) continue;
    qvx::leak(old);
    py::setattr(pool, "_lock", g_threading.attr("Lock")());
    // A stop_all that was running in the parent runs on no thread here.
    py::object runs = py::getattr(pool, "_stop_all_runs", py::none());
    if (!runs.is_none()) runs[py::int_(1)] = py::int_(0);
  }
}

// A simulator that a running `stop_all` has listed carries this flag on its
// backend, set under the pool's lock: from then on no creation hands it out
// and the watchdog leaves it to that stop.
const char kTakenFlag[] = "taken_by_stop_all";

bool taken_by_stop_all(py::handle backend) { return flag_of(backend, kTakenFlag); }

// The mark of a stop of the simulator under way (on any thread), or None
// (backend_common.hpp). A backend with no __dict__ keeps none.
py::object stop_in_flight(py::handle backend) {
  PyObject* dict = PyObject_GenericGetDict(backend.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return py::none();
  }
  PyObject* mark = PyDict_GetItemString(py::reinterpret_steal<py::object>(dict).ptr(), qvx_backend::kStopInFlight);
  return mark == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(mark);
}

// Marks a stop of the simulator as under way, `token` its own mark.
void mark_stop(py::handle backend, py::handle token) {
  PyObject* dict = PyObject_GenericGetDict(backend.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
  } else if (PyDict_SetItemString(py::reinterpret_steal<py::object>(dict).ptr(), qvx_backend::kStopInFlight,
                                  token.ptr()) < 0) {
    throw py::error_already_set();
  }
}

// Takes the mark `token` away, unless a later stop's has taken its place.
// Raises nothing, and leaves an error being raised as it is (it runs as a
// stop unwinds too).
void unmark_stop(py::handle backend, py::handle token) {
  PyObject *saved_type, *saved_value, *saved_trace;
  PyErr_Fetch(&saved_type, &saved_value, &saved_trace);
  PyObject* dict = PyObject_GenericGetDict(backend.ptr(), nullptr);
  if (dict != nullptr) {
    if (PyDict_GetItemString(dict, qvx_backend::kStopInFlight) == token.ptr()) {
      PyDict_DelItemString(dict, qvx_backend::kStopInFlight);
    }
    Py_DECREF(dict);
  }
  PyErr_Clear();
  PyErr_Restore(saved_type, saved_value, saved_trace);
}

// The pool's count of `stop_all` calls: started so far and running now, kept
// under the pool's lock (made on first use, like the lock). A creation whose
// simulator left the pool before it could look tells from it whether a
// `stop_all` overlapped it.
py::list stop_all_runs(py::handle self) {
  py::object runs = py::getattr(self, "_stop_all_runs", py::none());
  if (runs.is_none()) {
    runs = py::list(py::make_tuple(0, 0));
    py::setattr(self, "_stop_all_runs", runs);
  }
  return runs;
}

struct Runs {
  long started = 0;
  long running = 0;
};

Runs runs_of(py::handle self) {
  py::list runs = stop_all_runs(self);
  return {whole(runs[0]), whole(runs[1])};
}

[[noreturn]] void raise_taken(py::handle sim_id) {
  qvx::raise_general(tag(sim_id) + "stopped by stop_all while it was being created");
}

// ---------------------------------------------------------------------------
// Construction and the idle watchdog
// ---------------------------------------------------------------------------

// Why `address` is not host ":" port the probes and clients can use, or
// empty when it is. The host is a name or an IPv4 address (the port probe
// connects over IPv4 only), the port a number of 1 to 65535.
std::string address_fault(const std::string& address) {
  const std::string ipv6 = "IPv6 addresses are not supported, give an IPv4 address or a host name";
  if (address.find("://") != std::string::npos) return "give it without a scheme";
  if (address.find('@') != std::string::npos) return "give it without a user name or password";
  if (!address.empty() && address.front() == '[') return ipv6;
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "no port";
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.empty()) return "no host";
  if (host.find(':') != std::string::npos) {
    return host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos ? ipv6 : "more than one ':'";
  }
  for (char c : host) {
    bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
    if (!fits) return "a host holds only letters, digits, '.', '-' and '_'";
  }
  if (port.empty()) return "no port";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) < 1 ||
      std::stol(port) > 65535) {
    return "the port must be a number from 1 to 65535";
  }
  return "";
}

// An address as an error may show it: any user-info is hidden (user:***@host).
std::string shown_address(std::string address) {
  std::size_t at = address.rfind('@');
  if (at == std::string::npos) return address;
  std::size_t scheme = address.find("://");
  std::size_t start = scheme == std::string::npos || scheme > at ? 0 : scheme + 3;
  return address.substr(0, start) + qvx::hidden_userinfo(address.substr(start, at - start)) + address.substr(at);
}

// The local target serves at an address the user typed: one the probes
// cannot use would only show as a readiness wait that never ends.
void check_local_address(py::handle config) {
  py::object address = config.attr("local").attr("address");
  std::string fault = "not text";
  std::string text;
  if (PyUnicode_Check(address.ptr())) {
    text = qvx::utf8_of(address);
    fault = address_fault(text);
    if (fault.empty()) return;
  } else {
    text = qvx::repr_of(address);
  }
  qvx::raise_value("The local simulator address " + qvx::repr_of(py::str(shown_address(text))) +
                   " is not host:port, such as 127.0.0.1:5000 (" + fault + ")");
}

// The watchdogs' pools, by thread: the pool that started the watchdog and
// every pool restored from that pool's state (they share its map of
// simulators), each held weakly. A weak-keyed mapping, made when the module
// loads and kept for the process.
PyObject* g_watched = nullptr;

// The first of the pools that is still alive (a new reference), or none.
// Dropped pools leave the list.
py::object first_alive(py::handle pools) {
  py::list alive;
  for (py::handle ref : pools) {
    if (!ref().is_none()) alive.append(ref);
  }
  if (alive.size() != py::len(pools)) pools.attr("__setitem__")(py::slice(0, py::len(pools), 1), alive);
  return alive.size() == 0 ? py::object(py::none()) : py::object(alive[0]());
}

// The watchdog's settings when the ones given are not usable.
constexpr double kDefaultPeriod = 1.0;
constexpr double kDefaultTimeout = 60.0;

// What a watchdog has told of its settings: the last unusable value of each,
// as shown, so that a bad value is told once, not at every pass (empty while
// the setting is usable). Plain text: the frame keeps no Python object across
// its pauses.
struct Told {
  std::string period;
  std::string timeout;
};

// The seconds a watchdog setting gives. A value that is not a number, or one
// that `usable` refuses, or a setting that cannot be read, leaves `fallback`
// in use: told once at error level, naming the setting and the value, so
// that one mistake neither ends the watchdog nor stops its reaping.
template <class Read>
double watchdog_setting(Read read, const char* name, const char* wanted, double fallback, bool (*usable)(double),
                        std::string& told) {
  std::string shown;
  bool ok = qvx::catch_exception(
      [&] {
        py::object value = read();
        shown = qvx::catch_exception([&] { return qvx::repr_of(value); },
                                     [&](py::object) { return "<" + qvx::type_name(value) + ">"; });
        double seconds = PyFloat_AsDouble(value.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (!usable(seconds)) return false;
        fallback = seconds;
        return true;
      },
      [&](py::object err) {
        if (shown.empty()) shown = "unreadable (" + qvx::str_of(err) + ")";
        return false;
      });
  if (ok) {
    told.clear();
    return fallback;
  }
  if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
  if (told != shown) {
    told = shown;
    logger().attr("error")(std::string("Invalid ") + name + " " + shown + " (" + wanted +
                           "); the watchdog goes on with " + qvx::str_of(py::float_(fallback)));
  }
  return fallback;
}

bool usable_period(double seconds) { return std::isfinite(seconds) && seconds > 0; }
bool usable_timeout(double seconds) { return !std::isnan(seconds); }

void watchdog_pass(py::handle self, Told& told);

// The watchdog's loop over weakly held pools: it ends once none is left, so
// a dropped pool does not keep a thread (and itself) for ever. Between
// passes the frame holds no Python object; the pause is a rest point.
void watch(py::handle pools) {
  Told told;
  for (;;) {
    double pause;
    {
      py::object pool = first_alive(pools);
      if (pool.is_none()) return;
      watchdog_pass(pool, told);
      pause = watchdog_setting([&] { return py::object(pool.attr("watchdog_period")); }, "SimPool.watchdog_period",
                               "a number of seconds above 0", kDefaultPeriod, usable_period, told.period);
    }
    qvx::sleep(pause);
  }
}

// A pool restored from the state of a pool whose watchdog this is shares
// its map of simulators: the watchdog goes on for as long as either lives.
void share_watchdog(py::handle self) {
  py::object thread = py::getattr(self, "watchdog_thread", py::none());
  if (!py::isinstance(thread, g_threading.attr("Thread"))) return;
  py::object pools = py::reinterpret_borrow<py::object>(g_watched).attr("get")(thread);
  if (pools.is_none()) return;
  py::object ref = g_weakref.attr("ref")(self);
  for (py::handle known : py::list(pools)) {
    if (known().is(self)) return;
  }
  pools.attr("append")(ref);
}

// The thread's running loop, else its current one; a thread left without
// one (after an `asyncio.run`, or a thread that never had one) gets a new one
// installed.
py::object current_loop() {
  py::object loop = qvx::thread_event_loop(g_asyncio.get());
  if (loop.is_none()) {
    loop = g_asyncio.attr("new_event_loop")();
    g_asyncio.attr("set_event_loop")(loop);
  }
  return loop;
}

// The class's own loop operation, to tell a subclass that brings its own.
PyObject* g_own_loop = nullptr;

void init(py::object self, py::object config) {
  self.attr("_is_ready") = false;
  self.attr("config") = config;
  self.attr("sims") = py::dict();
  self.attr("_event_loop") = current_loop();
  py::object targets = g_self.attr("DeployTargetEnum");
  py::object cls;
  if (config.attr("type").equal(targets.attr("DOCKER"))) {
    cls = g_self.attr("SimBoxed");
  } else if (config.attr("type").equal(targets.attr("KUBERNETES_JOB"))) {
    cls = g_self.attr("SimCluster");
  } else if (config.attr("type").equal(targets.attr("LOCAL"))) {
    check_local_address(config);
    cls = g_self.attr("SimOnhost");
  } else {
    qvx::raise_general("Unknown compute: " + qvx::format_of(config.attr("type")));
  }
  self.attr("sim_cls") = cls;
  debug("SimPool created for compute: " + qvx::format_of(config.attr("type")));
  cls.attr("ensure_is_available")();
  // Guards handing a released simulator out against the watchdog stopping it.
  lock_of(self);
  stop_all_runs(self);
  // A registered daemon thread: at interpreter exit it is parked at its next
  // rest point (its pause, or a stop in progress) instead of being unwound.
  // The class's own loop holds the pool weakly and ends when the pool is
  // gone; a subclass's own loop runs bound to the pool, as it asks.
  py::object cls_loop = py::type::of(self).attr("watchdog_thread");
  py::object thread;
  if (cls_loop.ptr() == g_own_loop) {
    py::list pools;
    pools.append(g_weakref.attr("ref")(self));
    qvx::FunctionSpec spec;
    spec.name = "watch";
    spec.module = kModule;
    spec.params = "";
    spec.bind = false;
    spec.captures = py::make_tuple(pools);
    py::object body = qvx::make_function(std::move(spec), [](const py::tuple& held, py::args, py::kwargs) {
      // Borrowed: the function holds the list while the thread runs, and the
      // frame keeps no reference of its own across the pauses.
      watch(py::handle(PyTuple_GET_ITEM(held.ptr(), 0)));
      return py::object(py::none());
    });
    thread = qvx::make_thread(body, true);
    py::reinterpret_borrow<py::object>(g_watched)[thread] = pools;
  } else {
    thread = qvx::make_thread(self.attr("watchdog_thread"), true);
  }
  self.attr("watchdog_thread") = thread;
  thread.attr("start")();
  debug("SimPool is ready");
  self.attr("_is_ready") = true;
}

// Holds the pool's lock for its lifetime.
class Locked {
 public:
  explicit Locked(py::handle self) : lock_(lock_of(self)) { lock_.attr("acquire")(); }
  ~Locked() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  py::object lock_;
};

void watchdog_pass(py::handle self, Told& told) {
  qvx::catch_exception(
      [&] {
        py::object stale = self.attr("get_sims")(status("SIM_CLIENT_DISCONNECTED"));
        for (py::handle item : py::list(stale.attr("items")())) {
          py::object sim_id = item[py::int_(0)], backend = item[py::int_(1)];
          {
            // Re-checked under the lock: a `create` may have handed it out
            // since the snapshot. Marked stopping, it cannot be handed out.
            Locked hold(self);
            double idle = number(g_time.attr("time")()) - number(backend.attr("_status_ts"));
            py::object section = self.attr("config").attr("config");
            double timeout = watchdog_setting([&] { return py::object(section.attr("watchdog_timeout")); },
                                              "config.watchdog_timeout", "a number of seconds", kDefaultTimeout,
                                              usable_timeout, told.timeout);
            if (!(idle > timeout) || !backend.attr("get_status")().equal(status("SIM_CLIENT_DISCONNECTED"))) continue;
            // Being stopped by a running stop_all, or by another stop.
            if (taken_by_stop_all(backend) || !stop_in_flight(backend).is_none()) continue;
            self.attr("sim_set_status")(sim_id, status("SIM_STOPPING"));
          }
          debug(tag(sim_id) + "Sim is stale, stopping it");
          self.attr("sim_stop")(sim_id);
        }
        return 0;
      },
      [](py::object err) {
        info("Error in watchdog thread: " + qvx::str_of(err));
        return 0;
      });
}

// The loop operation called directly: it watches the pool for as long as
// the pool lives, which the caller's own reference makes for ever.
void watchdog_loop(py::handle self) {
  py::list pools;
  pools.append(g_weakref.attr("ref")(self));
  watch(pools);
}

void handle_exception(py::object self, py::object e) {
  std::string sim_id = py::hasattr(self, "id") ? qvx::str_of(self.attr("id")) : "unknown";
  py::object sim = py::getattr(self, "sim", py::none());
  if (!sim.is_none()) sim.attr("stop")();
  qvx::raise_general("[" + sim_id + "] " + qvx::str_of(e));
}

// ---------------------------------------------------------------------------
// Look-up, listings, queries and stop
// ---------------------------------------------------------------------------

py::object get_sim(py::object self, py::object sim_id) { return sims_of(self)[sim_id]; }

py::object lookup(py::object self, py::object sim_id) {
  py::dict sims = sims_of(self);
  if (!sims.contains(sim_id)) qvx::raise_general("Sim '" + qvx::str_of(sim_id) + "' not found");
  return sims[sim_id];
}

py::object get_sims(py::object self, py::object wanted) {
  if (wanted.is_none()) return sims_of(self);
  py::dict chosen;
  for (py::handle item : entries(self)) {
    py::object backend = item[py::int_(1)];
    if (backend.attr("get_status")().equal(wanted)) chosen[item[py::int_(0)]] = backend;
  }
  return chosen;
}

py::list get_sims_ids(py::object self, py::object wanted) { return py::list(get_sims(self, wanted)); }

// One call on the backend, inside the guard of the pool's queries.
template <class Call>
py::object guarded(py::object self, py::object sim_id, const char* what, Call call) {
  return qvx::catch_exception(
      [&] { return call(self.attr("_get_sim")(sim_id)); },
      [&](py::object err) {
        info(tag(sim_id) + what + qvx::str_of(err));
        return py::object(py::none());
      });
}

py::object sim_get_status_ts(py::object self, py::object sim_id) {
  return guarded(self, sim_id, "Error getting sim status ts: ",
                 [](py::object backend) { return backend.attr("get_status_ts")(); });
}

py::object sim_get_status(py::object self, py::object sim_id) {
  return guarded(self, sim_id, "Error getting sim status: ",
                 [](py::object backend) { return backend.attr("get_status")(); });
}

// A status as the pool keeps it: a SimStatus member, or the member that one
// of its values names ("sim-client-disconnected"). Anything else is refused:
// a simulator with a status the pool does not know is never reused or reaped.
py::object status_member(py::handle handed) {
  py::object given = py::reinterpret_borrow<py::object>(handed);
  py::object statuses = g_self.attr("SimStatus");
  if (py::isinstance(given, statuses)) return given;
  if (PyUnicode_Check(given.ptr())) {
    for (py::handle member : statuses) {
      py::object value = member.attr("value");
      int same = PyObject_RichCompareBool(value.ptr(), given.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same == 1) return py::reinterpret_borrow<py::object>(member);
    }
  }
  std::string shown = qvx::catch_exception([&] { return qvx::repr_of(given); },
                                           [](py::object) { return std::string("?"); });
  if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
  qvx::raise_type("Argument 'status' has incorrect type (expected SimStatus or one of its values, got " +
                  qvx::type_name(given) + " " + shown + ")");
}

void sim_set_status(py::object self, py::object sim_id, py::object new_status) {
  require_text(sim_id, "sim_id");
  py::object member = status_member(new_status);
  guarded(self, sim_id, "Error setting sim status: ", [&](py::object backend) {
    backend.attr("set_status")(member);
    return py::object(py::none());
  });
}

py::object sim_get_address(py::object self, py::object sim_id) {
  require_text(sim_id, "sim_id");
  return g_self.attr("run_sync")(self.attr("sim_get_address_async"), sim_id);
}

qvx::Coroutine sim_get_address_async(py::object self, py::object sim_id) {
  co_return guarded(self, sim_id, "Error getting sim address: ",
                    [](py::object backend) { return backend.attr("get_address")(); });
}

// Whether a backend says its simulator is stopped (an error asking counts
// as not).
bool backend_stopped(py::handle backend) {
  return qvx::catch_exception([&] { return bool(backend.attr("get_status")().equal(status("SIM_STOPPED"))); },
                              [](py::object) { return false; });
}

// What a simulator whose stop has not ended may leave, with the command that
// removes it, as its backend says (`_left_behind`); empty for a backend of
// the program's own, which the sim id names.
std::string left_of(py::handle backend) {
  return qvx::catch_exception(
      [&] {
        py::object says = py::getattr(backend, "_left_behind", py::none());
        return says.is_none() ? std::string() : qvx::str_of(says());
      },
      [](py::object) { return std::string(); });
}

// Whether the platform has not answered the simulator's last removal or stop
// (or its stop has not returned since the pool stopped waiting for it): in a
// shutdown it is not asked again (backend_common.hpp).
bool left_to_the_platform(py::handle backend) {
  return qvx_backend::left_unanswered(backend) || qvx_backend::flag_of(backend, qvx_backend::kStopNotReturned);
}

// Whether the backend's stop is one of the package's backends' own, which
// hold their waits on the platform themselves (each request bounded, an
// interrupt held until its answer, what a second one leaves named) and
// finish what they must on the caller's thread (a Pod's port forwarder is
// stopped even after a second interrupt).
bool stop_holds_its_waits(py::handle backend) {
  py::object stop = py::getattr(py::type::of(backend), "stop", py::none());
  for (const char* cls : {"SimBoxed", "SimCluster", "SimOnhost"}) {
    if (stop.is(py::getattr(g_self.attr(cls), "stop", py::none()))) return true;
  }
  return false;
}

// Whether the pool holds the simulator for its caller: in the pool, and no
// stop of it under way.
bool held_by_pool(py::handle self, py::handle sim_id) {
  py::object backend = sims_of(self).attr("get")(sim_id);
  return !backend.is_none() && stop_in_flight(backend).is_none();
}

// A stop that has returned: its simulator leaves the pool unless its backend
// still says it is stopping (a failed stop, or a start under way that stops
// it), or another backend took its place. Decided under the lock that
// creation takes to hand simulators out. True when it stays.
bool settle_stop(py::handle self, py::handle sim_id, py::handle backend) {
  Locked hold(self);
  const bool kept = backend.attr("get_status")().equal(status("SIM_STOPPING"));
  py::dict sims = sims_of(self);
  if (!kept && sims.attr("get")(sim_id).is(backend)) sims.attr("pop")(sim_id);
  return kept;
}

// Records, for a stop_all whose worker on this thread stops `backend`, that
// its stop has returned (defined with stop_all).
void note_stop_returned(py::handle backend);

// Whether the calling thread is a stop_all's worker (defined with stop_all).
bool on_stop_all_worker();

// The backend's stop, marked as under way from now until it returns (the
// mark goes inside the call, so a thread parked at the exit as the stop
// returns leaves no mark behind). `began` turns true once it is called.
py::object marked_stop(py::object backend, py::object token, std::shared_ptr<bool> began) {
  py::object stop = backend.attr("stop");
  return qvx::function("stop", [backend, stop, token, began]() -> py::object {
    *began = true;
    auto returned = [&] {
      unmark_stop(backend, token);
      qvx_backend::set_flag_of(backend, qvx_backend::kStopNotReturned, false);
      note_stop_returned(backend);
    };
    try {
      py::object done = stop();
      returned();
      return done;
    } QVX_RETHROW_UNWIND catch (py::error_already_set&) {
      returned();
      throw;
    }
  });
}

// The backend's stop. Any other than the package's backends' own is held
// (backend_common.hpp): an interrupt waits for it to return, a second one
// stops the wait, and the wait is bounded by `stop_all_timeout` (and a
// shutdown's deadline). A stop the pool stopped waiting for is marked until
// it returns, and so is every stop while it is under way.
void stop_held(py::handle self, py::handle sim_id, py::handle backend_handle, bool& returned) {
  py::object backend = py::reinterpret_borrow<py::object>(backend_handle);
  // This stop's own mark: a new object.
  py::object token =
      py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  if (!token) throw py::error_already_set();
  qvx_backend::set_flag_of(backend, qvx_backend::kStopNotReturned, false);
  mark_stop(backend, token);
  auto began = std::make_shared<bool>(false);
  // A stop never begun (an interrupt came first) is not under way.
  struct Unmark {
    py::object backend, token;
    std::shared_ptr<bool> began;
    ~Unmark() {
      if (!*began) unmark_stop(backend, token);
    }
  } unmark{backend, token, began};
  py::object stop = marked_stop(backend, token, began);
  if (stop_holds_its_waits(backend)) {
    // It ends here, whichever way. A stop can block for long (a container
    // stop, a Pod deletion): a rest point, so a daemon thread caught in it at
    // exit is parked, not unwound.
    returned = true;
    qvx::call_blocking(stop);
    return;
  }
  auto ended = std::make_shared<bool>(false);
  py::object owner = backend;
  qvx_backend::HeldWait wait{logger(), tag(sim_id),
                             [id = qvx::str_of(sim_id)] { return "the stop of sim " + id; },
                             [owner] { return qvx_backend::name_left_once(owner, left_of(owner)); }};
  try {
    qvx_backend::call_held(number(self.attr("stop_all_timeout")), std::move(wait), [stop, ended] {
      try {
        py::object done = qvx::call_blocking(stop);
        *ended = true;
        return done;
      } catch (py::error_already_set&) {
        *ended = true;
        throw;
      }
    });
  } catch (py::error_already_set&) {
    returned = *ended;
    if (!returned && *began) qvx_backend::set_flag_of(backend, qvx_backend::kStopNotReturned, true);
    throw;
  }
  returned = true;
}

// Waits (at most `stop_all_timeout` seconds, held as the pool's own stops
// are) for a stop of the simulator under way on another thread, marked
// `token`, to return; then its simulator leaves the pool unless it stays
// stopping. One that has not returned by then stays in the pool, named.
void await_stop(py::handle self, py::handle sim_id, py::handle backend_handle, py::handle token_handle) {
  py::object backend = py::reinterpret_borrow<py::object>(backend_handle);
  py::object token = py::reinterpret_borrow<py::object>(token_handle);
  const double bound = number(self.attr("stop_all_timeout"));
  debug(tag(sim_id) + "Its stop is under way on another thread; waiting for it");
  qvx_backend::HeldWait wait{logger(), tag(sim_id),
                             [id = qvx::str_of(sim_id)] { return "the stop of sim " + id + " under way on another thread"; },
                             [backend] { return qvx_backend::name_left_once(backend, left_of(backend)); }};
  py::object ended;
  try {
    ended = qvx_backend::call_held(bound, std::move(wait), [backend, token, bound](const std::atomic<bool>& stop) {
      using clock = std::chrono::steady_clock;
      const auto ends = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::clamp(bound, 0.0, 1e9)));
      while (stop_in_flight(backend).is(token) && !stop && clock::now() < ends) qvx::sleep(0.02);
      return py::bool_(!stop_in_flight(backend).is(token));
    });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      // At the exit the interrupt has nothing left to end: it is told, not
      // raised into the exit's hooks.
      if (qvx::exit_begun()) return;
      throw;
    }
    ended = py::bool_(false);
  }
  if (!py::bool_(ended)) {
    // On a stop_all's worker, the stop_all's closing lines name what it may
    // leave (after the sim, whichever of the two waits ends first).
    const std::string left =
        on_stop_all_worker() ? std::string() : qvx_backend::name_left_once(backend, left_of(backend));
    logger().attr("warning")(tag(sim_id) + "Its stop under way on another thread did not end within " +
                             qvx_backend::seconds_as_given(bound) + " s; it stays in the pool" +
                             (left.empty() ? "" : ": " + left));
    return;
  }
  settle_stop(self, sim_id, backend);
}

void sim_stop(py::object self, py::object sim_id) {
  require_text(sim_id, "sim_id");
  debug(tag(sim_id) + "Stopping sim");
  qvx::catch_exception(
      [&] {
        py::object backend = self.attr("_get_sim")(sim_id);
        // Its platform has not answered the last request to remove or stop
        // it: in a shutdown it is not asked again, and stays in the pool.
        if (left_to_the_platform(backend) && qvx::shutting_down()) {
          qvx_backend::set_flag_of(backend, qvx_backend::kNotAskedAgain, true);
          debug(tag(sim_id) + "Not asked again while the program ends: the platform did not answer its last "
                              "removal or stop; it stays in the pool");
          return 0;
        }
        qvx_backend::set_flag_of(backend, qvx_backend::kNotAskedAgain, false);
        // A stop of it under way elsewhere is waited for, not asked again.
        py::object under_way = stop_in_flight(backend);
        if (!under_way.is_none()) {
          await_stop(self, sim_id, backend, under_way);
          return 0;
        }
        // It stays in the pool until its stop has returned.
        bool returned = false;
        try {
          stop_held(self, sim_id, backend, returned);
        } catch (py::error_already_set& e) {
          // A stop that has not returned (the wait for it ran out, or a
          // second interrupt stopped it), or one cut short by an interrupt,
          // may leave the simulator running: it stays known, for stop_all,
          // unless its backend has stopped it all the same. One whose stop
          // failed leaves the pool.
          const bool interrupt = !e.matches(PyExc_Exception);
          if ((!interrupt && returned) || backend_stopped(backend)) {
            Locked hold(self);
            py::dict sims = sims_of(self);
            if (sims.attr("get")(sim_id).is(backend)) sims.attr("pop")(sim_id);
          }
          if (!returned && !interrupt) {
            const std::string left = qvx_backend::name_left_once(backend, left_of(backend));
            logger().attr("warning")(tag(sim_id) + "Its stop has not ended: " + qvx::str_of(e.value()) +
                                     "; it stays in the pool" + (left.empty() ? "" : ": " + left));
            return 0;
          }
          // At the exit the interrupt has nothing left to end: it is told
          // (above), not raised into the exit's hooks.
          if (interrupt && qvx::exit_begun()) return 0;
          throw;
        }
        // A backend whose stop failed stays stopping (its platform may still
        // run the simulator): it is kept, so that a later stop tries again,
        // and a creation never hands it out. So is one still being started,
        // which its start stops (and its creation takes out of the pool).
        if (settle_stop(self, sim_id, backend)) {
          info(tag(sim_id) + (qvx_backend::start_under_way(backend)
                                  ? "Sim is being started; its start stops it, and it stays in the pool until then"
                                  : "Sim could not be stopped; it stays in the pool to be stopped again"));
        }
        return 0;
      },
      [&](py::object err) {
        info(tag(sim_id) + "Error stopping sim: " + qvx::str_of(err));
        return 0;
      });
}

// ---------------------------------------------------------------------------
// Creation and the readiness wait
// ---------------------------------------------------------------------------

py::str generate_sim_id(py::object) {
  py::bytes hex = py::str(g_uuid.attr("uuid4")().attr("hex")).attr("encode")("utf-8");
  std::string digest = qvx::str_of(g_hashlib.attr("md5")(hex).attr("hexdigest")());
  return py::str("sim-" + digest.substr(0, 10));
}

// 1337 on the cluster (every Pod serves there), else a port the host has
// free now (the same socket dance as the host tools' finder).
qvx::Coroutine get_free_port(py::object self) {
  if (self.attr("config").attr("type").equal(g_self.attr("DeployTargetEnum").attr("KUBERNETES_JOB"))) {
    co_return py::int_(1337);
  }
  co_return g_self.attr("get_free_port")();
}

// A probe: once it succeeded its flag answers; otherwise the backend's
// address is probed and the flag keeps the result.
py::object probe(py::object self, py::object sim_id, const char* flag, const char* probe_name, const char* failure) {
  return qvx::catch_exception(
      [&]() -> py::object {
        py::object backend = self.attr("_get_sim")(sim_id);
        if (flag_of(backend, flag)) return py::bool_(true);
        py::object id = backend.attr("get_id")();
        py::object address = backend.attr("get_address")();
        if (address.is_none() || id.is_none()) return py::bool_(false);
        py::setattr(backend, flag, g_self.attr(probe_name)(address));
        return backend.attr(flag);
      },
      [&](py::object err) -> py::object {
        info(tag(sim_id) + failure + qvx::str_of(err));
        return py::bool_(false);
      });
}

qvx::Coroutine sim_is_port_opened(py::object self, py::object sim_id) {
  co_return probe(self, sim_id, "is_port_opened", "is_port_opened", "Error checking if port is opened: ");
}

qvx::Coroutine sim_is_grpc_available(py::object self, py::object sim_id) {
  co_return probe(self, sim_id, "is_grpc_available", "is_channel_available", "Error checking if gRPC is available: ");
}

// Whether the simulator still runs, for a backend that can tell
// (`_still_runs`: the Docker backend asks the engine about its container,
// and marks it stopped when it has ended). Other backends are taken at
// their status.
bool still_runs(py::handle self, py::handle sim_id) {
  if (!held_by_pool(self, sim_id)) return false;
  py::object check = py::getattr(sims_of(self)[sim_id], "_still_runs", py::none());
  return check.is_none() || py::bool_(check());
}

std::string bool_text(py::handle value) { return PyObject_IsTrue(value.ptr()) == 1 ? "True" : "False"; }

// Waits until the simulator's address is known and its port and gRPC channel
// answer; gives True then (having marked it started), False when the
// simulator stopped, left the pool or never answered.
qvx::Coroutine wait_sim_ready(py::object self, py::object sim_id, py::object timeout) {
  long attempts = whole(timeout);
  const double began = number(g_time.attr("monotonic")());
  double reported = began;
  for (long n = 1; n <= attempts; ++n) {
    if (!held_by_pool(self, sim_id)) {
      debug(tag(sim_id) + "Sim left the pool, stopping to wait for sim to be ready");
      co_return py::bool_(false);
    }
    py::object current = self.attr("sim_get_status")(sim_id);
    if (stopping_or_stopped(current)) {
      debug(tag(sim_id) + "Sim stopped, stopping to wait for sim to be ready");
      co_return py::bool_(false);
    }
    py::object address = py::none();
    py::object port_ok = py::bool_(false), grpc_ok = py::bool_(false);
    try {
      address = co_await self.attr("sim_get_address_async")(sim_id);
      port_ok = co_await self.attr("sim_is_port_opened")(sim_id);
      grpc_ok = co_await self.attr("sim_is_grpc_available")(sim_id);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    std::string status_text = current.is_none() ? "None" : qvx::format_of(current);
    std::string address_text = address.is_none() ? "None" : qvx::str_of(address);
    debug(tag(sim_id) + "Awaiting Simulator (" + std::to_string(n) + "/" + qvx::str_of(timeout) +
          ") - (status: " + status_text + ", address: " + address_text + ", port: " + bool_text(port_ok) +
          ", grpc: " + bool_text(grpc_ok) + ")");
    // Ready only while it runs: a port answers whoever holds it, and once
    // the simulator has ended another program may.
    if (!address.is_none() && py::bool_(port_ok) && py::bool_(grpc_ok) && still_runs(self, sim_id) &&
        !stopping_or_stopped(self.attr("sim_get_status")(sim_id))) {
      self.attr("sim_set_status")(sim_id, status("SIM_STARTED"));
      co_return py::bool_(true);
    }
    if (!held_by_pool(self, sim_id)) {
      debug(tag(sim_id) + "Sim left the pool, stopping to wait for sim to be ready");
      co_return py::bool_(false);
    }
    // The backend may have found during this attempt that its simulator
    // has ended: no pause for it.
    if (stopping_or_stopped(self.attr("sim_get_status")(sim_id))) {
      debug(tag(sim_id) + "Sim stopped, stopping to wait for sim to be ready");
      co_return py::bool_(false);
    }
    // A wait that goes on is told at info level now and then, with what is
    // still missing: a wrong address otherwise shows only at debug level.
    const double now = number(g_time.attr("monotonic")());
    if (now - reported >= number(self.attr("ready_report_interval"))) {
      reported = now;
      std::string missing = address.is_none()       ? "no address yet"
                            : !py::bool_(port_ok) ? "port closed"
                            : !py::bool_(grpc_ok) ? "no gRPC answer"
                                                  : "not known to run";
      info(tag(sim_id) + "Simulator not ready after " + std::to_string(static_cast<long>(now - began)) + " s at " +
           address_text + " (attempt " + std::to_string(n) + "/" + qvx::str_of(timeout) + "): " + missing);
    }
    co_await g_asyncio.attr("sleep")(self.attr("ready_pause"));
  }
  co_return py::bool_(false);
}

// Whether the readiness wait left the simulator ready: still in the pool,
// not stopping, its address known to answer on TCP and gRPC.
bool is_ready(py::handle self, py::handle sim_id) {
  py::dict sims = sims_of(self);
  if (!held_by_pool(self, sim_id)) return false;
  py::object backend = sims[sim_id];
  if (stopping_or_stopped(backend.attr("get_status")())) return false;
  return flag_of(backend, "is_port_opened") && flag_of(backend, "is_grpc_available");
}

// What the backend last learnt of why its simulator is not ready or has
// ended (`status_reason`, such as a Pod's phase and its container's waiting
// reason), as " (...)", or nothing.
std::string reason_text(py::handle backend) {
  py::object reason = py::getattr(backend, "status_reason", py::none());
  if (reason.is_none()) return "";
  std::string text = qvx::str_of(reason);
  return text.empty() ? "" : " (" + text + ")";
}

// What a simulator that stopped before it became ready left behind: why,
// its exit status and last output lines, as its backend keeps them.
std::string stopped_text(py::handle sim_id, py::handle backend) {
  py::object code = py::getattr(backend, "exit_status", py::none());
  py::object output = py::getattr(backend, "last_output", py::none());
  std::string text = tag(sim_id) + "Sim stopped before it became ready" + reason_text(backend) + ", exit status " +
                     (code.is_none() ? std::string("unknown") : qvx::str_of(code));
  std::string lines;
  if (!output.is_none()) {
    for (py::handle line : output) lines += "\n  " + qvx::str_of(line);
  }
  return text + (lines.empty() ? ", no output" : ", last output:" + lines);
}

// Whether a backend knows that its simulator has ended (the Docker backend
// keeps the engine's record of its container's end).
bool has_ended(py::handle backend) { return !py::getattr(backend, "last_output", py::none()).is_none(); }

// The first released simulator that has not ended, marked at once (under the
// lock the watchdog takes too) so that no other creation and no watchdog pass
// can take it. The backend keeps that it was handed out again (`is_reused`):
// a simulator that has had a client may have died since. Released simulators
// found ended on the way are marked stopping and stopped.
py::object take_released(py::object self) {
  py::list ended;
  py::object taken = py::none();
  {
    Locked hold(self);
    for (py::handle item : entries(self)) {
      py::object backend = item[py::int_(1)];
      if (!backend.attr("get_status")().equal(status("SIM_CLIENT_DISCONNECTED"))) continue;
      if (taken_by_stop_all(backend) || !stop_in_flight(backend).is_none()) continue;
      py::object sim_id = item[py::int_(0)];
      if (has_ended(backend)) {
        self.attr("sim_set_status")(sim_id, status("SIM_STOPPING"));
        ended.append(sim_id);
        continue;
      }
      self.attr("sim_set_status")(sim_id, status("SIM_STARTED"));
      py::setattr(backend, "is_reused", py::bool_(true));
      taken = sim_id;
      break;
    }
  }
  for (py::handle sim_id : ended) {
    debug(tag(sim_id) + "Released sim has ended, stopping it");
    self.attr("sim_stop")(sim_id);
  }
  return taken;
}

// After a start that failed. A simulator that a stop has reached is that
// stop's: one that its stop (or its start, for a stop that came while it was
// being started) has stopped leaves the pool; one still stopping stays for
// the stop that keeps it. One that a stop_all took and has not reached yet
// is left to that stop_all. Any other is stopped now, not left requested for
// ever.
void after_failed_start(py::handle self, py::handle sim_id, py::handle backend) {
  // A stop under way keeps it until it returns.
  if (!stop_in_flight(backend).is_none()) return;
  if (stopping_or_stopped(backend.attr("get_status")())) {
    Locked hold(self);
    py::dict sims = sims_of(self);
    if (backend.attr("get_status")().equal(status("SIM_STOPPED")) && sims.attr("get")(sim_id).is(backend)) {
      sims.attr("pop")(sim_id);
    }
    return;
  }
  if (!taken_by_stop_all(backend)) self.attr("sim_stop")(sim_id);
}

qvx::Coroutine create_async(py::object self) {
  py::object reused = take_released(self);
  if (!reused.is_none()) {
    debug(tag(reused) + "Reusing sim");
    co_return reused;
  }
  py::object sim_id = self.attr("generate_sim_id")();
  py::object port = co_await self.attr("_get_free_port")();
  py::object backend = self.attr("sim_cls")(sim_id, self.attr("config"), port);
  sims_of(self)[sim_id] = backend;
  // An interrupt (KeyboardInterrupt, SystemExit, a cancellation) at any
  // point from here, the start and the readiness wait included: nobody has
  // the simulator, so it is stopped and leaves the pool before the interrupt
  // goes on.
  try {
    self.attr("sim_set_status")(sim_id, status("SIM_REQUESTED"));
    debug(tag(sim_id) + "Starting sim");
    qvx::catch_exception([&] { backend.attr("start")(); return 0; },
                         [&](py::object err) -> int {
                           after_failed_start(self, sim_id, backend);
                           if (taken_by_stop_all(backend)) raise_taken(sim_id);
                           qvx::raise_instance(err);
                         });
    if (taken_by_stop_all(backend)) raise_taken(sim_id);
    self.attr("sim_set_status")(sim_id, status("SIM_INITIALIZING"));
    debug(tag(sim_id) + "Awaiting sim to be ready");
    co_await self.attr("_wait_sim_ready")(sim_id, self.attr("ready_attempts"));
    {
      // Decided under the lock that stop_all takes to list its simulators: a
      // simulator handed out here was not taken by one.
      Locked hold(self);
      if (taken_by_stop_all(backend)) raise_taken(sim_id);
      if (is_ready(self, sim_id)) {
        debug(tag(sim_id) + "Sim Ready");
        self.attr("sim_set_status")(sim_id, status("SIM_STARTED"));
        co_return sim_id;
      }
    }
    std::string failure = tag(sim_id) + "Sim did not become ready";
    py::object kept = held_by_pool(self, sim_id) ? py::object(sims_of(self)[sim_id]) : py::object(py::none());
    if (!kept.is_none()) {
      failure += reason_text(kept);
      // Still in the pool, so the pool did not stop it: it ended on its own.
      if (stopping_or_stopped(kept.attr("get_status")())) {
        failure = stopped_text(sim_id, kept);
        logger().attr("warning")(failure);
      }
      self.attr("sim_stop")(sim_id);
    }
    qvx::raise_general(failure);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception) || e.matches(PyExc_GeneratorExit)) throw;
    {
      qvx::HandlingScope scope(e.value());
      after_failed_start(self, sim_id, backend);
    }
    throw;
  }
}

// The creation as `create` runs it: an interrupt (KeyboardInterrupt,
// SystemExit) that ends it comes back as a value, (None, interrupt), beside
// (sim id, None), so the task that runs it ends without an error, and none
// is left for asyncio to report later as never retrieved. `create` raises it
// again, with its traceback.
//
// The sim id is also appended to `made` as soon as the creation has it: an
// interrupt that comes after that, before `create` returns it, finds it
// there (see `create`).
qvx::Coroutine create_carrying_interrupts(py::object self, py::object made) {
  py::object interrupt;
  try {
    py::object sim_id = co_await self.attr("create_async")();
    made.attr("append")(sim_id);
    co_return py::make_tuple(sim_id, py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt) && !e.matches(PyExc_SystemExit)) throw;
    interrupt = e.value();
    if (e.trace()) PyException_SetTraceback(interrupt.ptr(), e.trace().ptr());
  }
  co_return py::make_tuple(py::none(), interrupt);
}

// What `create` hands run_sync: called with the pool and a list, it makes
// the coroutine above and appends it to the list (the creation first, then
// the sim id once it has one). Made when the module loads.
PyObject* g_create_starter = nullptr;

// An interrupt that came while the loop waited between the creation's steps
// (its readiness pause) passes the creation by: it is thrown into the
// creation where it waits, which stops what it made. A creation that never
// started is closed, so it is not reported as never awaited. Gives the
// interrupt the creation ended with: the one thrown in, or a later one that
// came while it stopped what it made (which carries the earlier as its
// context).
py::object interrupt_creation(py::handle creation, py::handle interrupt) {
  py::object ended = py::reinterpret_borrow<py::object>(interrupt);
  qvx::catch_exception(
      [&] {
        if (creation.attr("cr_await").is_none()) {
          creation.attr("close")();
        } else {
          creation.attr("throw")(interrupt);
        }
        return 0;
      },
      // Its end (the creation gives the interrupt back as a value) or any
      // other error: the interrupt is what the caller gets.
      [&](py::object err) {
        if (!qvx::is_instance(err, PyExc_StopIteration)) return 0;
        py::object value = err.attr("value");
        if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2) return 0;
        py::object carried = value[py::int_(1)];
        if (!carried.is_none() && !qvx::is_instance(carried, PyExc_Exception)) ended = carried;
        return 0;
      });
  return ended;
}

// Stops a simulator that an interrupt kept from reaching its caller: nobody
// holds it, so nothing else would stop it before the program ends.
void stop_unhanded(py::handle self, py::handle sim_id) {
  debug(tag(sim_id) + "Interrupted before the sim was handed out; stopping it");
  self.attr("sim_stop")(sim_id);
}

py::object create(py::object self) {
  py::list made;
  py::object outcome;
  try {
    outcome = g_self.attr("run_sync")(py::handle(g_create_starter), self, made);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) && py::len(made) > 0) {
      qvx::HandlingScope scope(e.value());
      // Made, but interrupted on its way out (the loop's own steps, or its
      // close): stopped. Otherwise the creation stops what it made.
      if (py::len(made) > 1) {
        stop_unhanded(self, made[1]);
      } else {
        py::object ended = interrupt_creation(made[0], e.value());
        if (!ended.is(e.value())) qvx::raise_instance(ended);
      }
    }
    throw;
  }
  py::object interrupt = outcome[py::int_(1)];
  if (!interrupt.is_none()) qvx::raise_instance(interrupt);
  return outcome[py::int_(0)];
}

// ---------------------------------------------------------------------------
// Client attachment
// ---------------------------------------------------------------------------

// The text of an attachment error. A channel wait that gave up without a
// text of its own (a client factory's bare time-out) says what it waited
// for, with the clients' bound.
std::string attach_error_text(py::handle err, py::handle address) {
  std::string text = qvx::str_of(err);
  if (text.empty() && qvx::is_instance(err, g_self.attr("FutureTimeoutError").ptr())) {
    text = qvx::channel_wait_timed_out(g_self.attr("sim_link").attr("CHANNEL_READY_TIMEOUT"), address);
  }
  return text;
}

py::object sim_create_client(py::object self, py::object sim_id, py::object sim_name, py::object env_init) {
  require_text(sim_id, "sim_id");
  require_text_or_none(sim_name, "sim_name");
  require_mapping(env_init, "env_init");
  py::object address = py::none();
  return qvx::catch_exception(
      [&] {
        py::object backend = self.attr("_get_sim")(sim_id);
        py::object name = sim_name;
        if (name.is_none()) name = py::str("sim-manual-" + qvx::str_of(g_uuid.attr("uuid4")()));
        py::object run_id = g_self.attr("settings").attr("RUN_ID");
        address = backend.attr("get_address")();
        py::object client = g_self.attr("client_make")(run_id, sim_id, name, address, env_init);
        self.attr("sim_set_status")(sim_id, status("SIM_CLIENT_CONNECTED"));
        return client;
      },
      [&](py::object err) {
        info(tag(sim_id) + "Error attaching client: " + attach_error_text(err, address));
        return py::object(py::none());
      });
}

// Whether a stop_all took the simulator that a creation made: its backend
// carries the flag, or (when the simulator left the pool before the creation
// could look at it) a stop_all ran at some time since the creation began.
bool lost_to_stop_all(py::handle self, py::handle sim_id, py::handle backend, const Runs& before) {
  if (!backend.is_none()) return taken_by_stop_all(backend);
  if (sims_of(self).contains(sim_id)) return false;
  Runs now = runs_of(self);
  return before.running > 0 || now.running > 0 || now.started != before.started;
}

// Attaches a client to the simulator `create` gave and initialises it.
// Gives the pair (sim id, client), or None when the simulator was a reused
// one that no longer answers (stopped here: the caller makes another).
py::object attach_created(py::object self, py::object sim_id, py::object sim_name, py::object env_init,
                          const Runs& before) {
  py::object backend = sims_of(self).attr("get")(sim_id);
  py::object client = self.attr("sim_create_client")(sim_id, sim_name, env_init);
  if (lost_to_stop_all(self, sim_id, backend, before)) {
    if (!client.is_none()) {
      qvx::catch_exception([&] { client.attr("disconnect")(); return 0; }, [](py::object) { return 0; });
    }
    raise_taken(sim_id);
  }
  if (!client.is_none()) {
    client.attr("init")();
    return py::make_tuple(sim_id, client);
  }
  py::dict sims = sims_of(self);
  if (sims.contains(sim_id) && flag_of(py::object(sims[sim_id]), "is_reused")) {
    // Handed out again and unreachable now: most likely it died while it
    // was released. Stopped and out of the pool, so that no later creation
    // meets it again; the next creation reuses another or makes a new one
    // (each turn takes one released simulator out, so this ends).
    info(tag(sim_id) + "Reused sim does not answer; stopping it and creating another");
    self.attr("sim_stop")(sim_id);
    return py::none();
  }
  // Released, so that it is handed out again or reaped, not kept for ever.
  self.attr("sim_set_status")(sim_id, status("SIM_CLIENT_DISCONNECTED"));
  qvx::raise_general(tag(sim_id) + "Could not attach a client to the sim");
}

py::tuple create_with_client(py::object self, py::object sim_name, py::object env_init) {
  require_text_or_none(sim_name, "sim_name");
  require_mapping(env_init, "env_init");
  for (;;) {
    Runs before = runs_of(self);
    py::object sim_id = self.attr("create")();
    // From here until the pair is returned an interrupt stops the simulator
    // (`create` does the same up to its own return): nobody holds it yet.
    py::object handed = qvx_backend::cleanup_on_interrupt(
        [&]() -> py::object { return attach_created(self, sim_id, sim_name, env_init, before); },
        [&] { stop_unhanded(self, sim_id); });
    if (!handed.is_none()) return handed;
  }
}

// ---------------------------------------------------------------------------
// Stopping all simulators and copying the pool
// ---------------------------------------------------------------------------

// Counts a stop_all as ended when it returns or fails.
class RunEnd {
 public:
  explicit RunEnd(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {}
  ~RunEnd() {
    try {
      Locked hold(self_);
      py::list runs = stop_all_runs(self_);
      runs[1] = py::int_(whole(runs[1]) - 1);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable(__func__);
    }
  }
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;

 private:
  py::object self_;
};

// What a stop_all shares with its workers (touched with the GIL held): the
// simulators it listed, each one's backend as listed (none for one that
// left meanwhile) and how far its stop has come.
struct StopRun {
  enum Stage : char { kWaiting, kStopping, kEnded };
  py::list ids;
  std::vector<py::object> backends;
  std::vector<Stage> stages;
  // Whose backend's stop has returned, recorded inside the stop (see
  // WorkerSlot): a worker parked at the exit on its way back from the stop
  // never records its end.
  std::vector<char> returned;
  std::size_t next = 0;  // the next to stop
  bool given_up = false;  // stop_all no longer waits: nothing more is begun
};

// The stop that a stop_all's worker has under way on this thread: its run,
// the simulator's place in it and its backend as listed. No destructor: a
// worker parked at the exit keeps it as it is.
struct WorkerSlot {
  StopRun* run = nullptr;
  std::size_t index = 0;
  PyObject* backend = nullptr;
};
thread_local WorkerSlot t_slot;

void note_stop_returned(py::handle backend) {
  if (t_slot.run != nullptr && t_slot.backend == backend.ptr()) t_slot.run->returned[t_slot.index] = 1;
}

bool on_stop_all_worker() { return t_slot.run != nullptr; }

// The names of the sims `chosen` (their places in the run), as a list.
std::string names_of(const StopRun& run, const std::vector<std::size_t>& chosen) {
  std::string names;
  for (std::size_t i : chosen) names += (names.empty() ? "" : ", ") + qvx::str_of(run.ids[i]);
  return names;
}

// The places of the sims whose stop has not ended.
std::vector<std::size_t> unended(const StopRun& run) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < run.stages.size(); ++i) {
    if (run.stages[i] != StopRun::kEnded) chosen.push_back(i);
  }
  return chosen;
}

// What the sims `chosen` may leave, one line each (those that a line of this
// shutdown named already, and backends of the program's own, which their sim
// ids name, have none), each line beginning with a newline.
std::string left_lines(const StopRun& run, const std::vector<std::size_t>& chosen) {
  std::string lines;
  for (std::size_t i : chosen) {
    if (run.backends[i].is_none()) continue;
    const std::string left = qvx_backend::name_left_once(run.backends[i], left_of(run.backends[i]));
    if (!left.empty()) lines += "\n  " + tag(run.ids[i]) + left;
  }
  return lines;
}

// A stop that ended after stop_all gave up on it (and kept its simulator in
// the pool): a simulator stopped after all leaves the pool.
void settle_late_stop(py::handle self, py::handle sim_id, py::handle backend) {
  if (backend.is_none()) return;
  qvx_backend::set_flag_of(backend, qvx_backend::kStopNotReturned, false);
  if (!backend_stopped(backend)) return;
  Locked hold(self);
  py::dict sims = sims_of(self);
  if (sims.attr("get")(sim_id).is(backend)) sims.attr("pop")(sim_id);
}

// How many of a stop_all's workers are still at work (GIL not needed).
struct Working {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;

  void done() {
    {
      std::lock_guard<std::mutex> lock(mu);
      --count;
    }
    cv.notify_all();
  }
};

// Stops every simulator on at most `stop_workers` threads (helpers, which
// the interpreter's exit hooks can start too), and waits for them at most
// `stop_all_timeout` seconds: a simulator whose stop has not returned by
// then stays in the pool (its stop goes on, on its own), named with what it
// may leave. An interrupt does not end it early: it is held while the
// workers are started and awaited (the first one says what is awaited, a
// second one stops the wait and names what may be left), and a stop it cuts
// short on the caller's thread keeps its simulator in the pool while the
// others are still stopped. It is raised once the rest is told; at the exit
// it is only told. In a shutdown the wait shares the shutdown's deadline, a
// simulator whose platform has not answered its last removal or stop is not
// asked again (sim_stop), and the lines are written out of reach of the
// signal handlers (what they raise meanwhile is held as above).
void stop_all(py::object self) {
  const double bound = number(self.attr("stop_all_timeout"));
  // The interrupt to raise at the end (a later one chained to the earlier).
  auto interrupted = std::make_shared<py::object>();
  auto hold_error = [interrupted](py::object later) {
    if (later.is_none()) return;
    if (*interrupted && !later.is(*interrupted)) PyException_SetContext(later.ptr(), interrupted->release().ptr());
    *interrupted = later;
  };
  auto hold = [hold_error](py::error_already_set& e) {
    py::object later = e.value();
    if (e.trace()) PyException_SetTraceback(later.ptr(), e.trace().ptr());
    hold_error(later);
  };
  const bool shutdown = qvx::shutting_down();
  // Runs `write` (its lines), in a shutdown out of reach of the handlers.
  auto told = [&](std::function<void()> write) {
    if (shutdown) {
      hold_error(qvx::tell(std::move(write)));
    } else {
      write();
    }
  };
  // Ends the call: the interrupt held is raised, except at the exit, where it
  // has nothing left to end: there it is told (by the waits), not raised
  // into the exit's hooks. Nor is one that arrived after the waits (while
  // the closing lines were written, say) left pending, for the interpreter
  // to raise at the hook's next instruction: its handler runs here, and what
  // it raises is held as the others.
  auto finish = [&] {
    if (qvx::exit_begun()) {
      hold_error(qvx::run_pending_handlers());
      return;
    }
    if (*interrupted) qvx::raise_instance(*interrupted);
  };
  told([] { info("Stopping all sims"); });
  auto run = std::make_shared<StopRun>();
  {
    // Listed and flagged under the lock that creations and the watchdog
    // take: none of these is handed out or reaped from here on.
    Locked hold(self);
    run->ids = self.attr("get_sims_ids")();
    py::dict sims = sims_of(self);
    for (py::handle sim_id : run->ids) {
      py::object backend = sims.attr("get")(sim_id);
      run->backends.push_back(backend);
      run->stages.push_back(StopRun::kWaiting);
      run->returned.push_back(0);
      if (backend.is_none()) continue;
      qvx::catch_exception([&] { py::setattr(backend, kTakenFlag, py::bool_(true)); return 0; },
                           [](py::object) { return 0; });
    }
    py::list runs = stop_all_runs(self);
    runs[0] = py::int_(whole(runs[0]) + 1);
    runs[1] = py::int_(whole(runs[1]) + 1);
  }
  RunEnd end(self);
  std::size_t count = run->stages.size();
  if (count == 0) return finish();
  told([bound] {
    info("- Note: an interrupt waits (at most " + qvx_backend::seconds_as_given(bound) +
         " s) until every sim is stopped, or kept in the pool and named when its stop fails or is cut short; a "
         "second one stops waiting");
  });
  auto work = [self, run, hold] {
    while (!run->given_up && run->next < run->stages.size()) {
      const std::size_t i = run->next++;
      py::object sim_id = run->ids[i];
      run->stages[i] = StopRun::kStopping;
      struct Slot {
        WorkerSlot outer = t_slot;
        ~Slot() { t_slot = outer; }
      } slot;
      t_slot = WorkerSlot{run.get(), i, run->backends[i].ptr()};
      try {
        qvx::catch_exception([&] { self.attr("sim_stop")(sim_id); return 0; }, [](py::object) { return 0; });
      } catch (py::error_already_set& e) {
        hold(e);
      }
      run->stages[i] = StopRun::kEnded;
      if (run->given_up) settle_late_stop(self, sim_id, run->backends[i]);
    }
  };
  std::size_t wanted = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(1L, whole(self.attr("stop_workers")))));
  // Started and awaited out of reach of signal handlers (on the caller's
  // thread, a helper does it while the caller holds what they raise). The
  // workers are background threads: a stop that never returns keeps no
  // program from ending. The wait ends early once the caller no longer
  // waits (`stop`); workers still at work are let go then.
  auto stop_them = [run, work, wanted, bound](const std::atomic<bool>& stop) {
    auto working = std::make_shared<Working>();
    std::vector<qvx::Helper> workers;
    for (std::size_t i = 0; i < wanted; ++i) {
      bool started = qvx::catch_exception(
          [&] {
            qvx::Helper worker(
                [work, working] {
                  work();
                  working->done();
                },
                "sim-pool-stop");
            {
              std::lock_guard<std::mutex> lock(working->mu);
              ++working->count;
            }
            try {
              worker.start();
            } catch (py::error_already_set&) {
              std::lock_guard<std::mutex> lock(working->mu);
              --working->count;
              throw;
            }
            workers.push_back(std::move(worker));
            return true;
          },
          [](py::object) { return false; });
      if (!started) break;
    }
    bool all_ended;
    {
      py::gil_scoped_release nogil;
      using clock = std::chrono::steady_clock;
      const auto ends = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::clamp(bound, 0.0, 1e9)));
      std::unique_lock<std::mutex> lock(working->mu);
      while (working->count > 0 && !stop && clock::now() < ends) {
        working->cv.wait_until(lock, std::min(ends, clock::now() + std::chrono::milliseconds(20)));
      }
      all_ended = working->count == 0;
    }
    if (!all_ended) {
      for (auto& worker : workers) worker.release();
      return py::object(py::none());
    }
    // Their work is done: joined as they end (a worker of the exit has no
    // thread object and ends on its own).
    for (auto& worker : workers) {
      py::object thread = worker.thread();
      if (!thread.is_none()) thread.attr("join")(qvx::kUnsignalledGraceSeconds);
    }
    // Workers that could not start: what they left is stopped here.
    if (run->next < run->stages.size()) work();
    return py::object(py::none());
  };
  // A second interrupt names what may be left: the lines below do not again.
  auto named = std::make_shared<bool>(false);
  qvx_backend::HeldWait wait{logger(), "",
                             [run] {
                               const std::string names = names_of(*run, unended(*run));
                               return names.empty() ? std::string("the end of stop_all's workers")
                                                    : "the stops of " + names;
                             },
                             [run, named] {
                               *named = true;
                               const std::string lines = left_lines(*run, unended(*run));
                               return lines.empty() ? lines : "what may be left:" + lines;
                             }};
  double waited = bound;
  try {
    qvx_backend::call_held(bound, std::move(wait), stop_them, &waited);
  } catch (py::error_already_set& e) {
    // The wait's own bound passing is told below, as any stop not ended.
    if (!e.matches(PyExc_TimeoutError)) {
      if (e.matches(PyExc_Exception)) throw;
      hold(e);
    }
  }
  run->given_up = true;
  // What could not be stopped stays in the pool, named, for the next call;
  // so does a simulator whose stop has not returned (marked so until it
  // returns) and one not asked again. Those still being started are stopped
  // by their start. Sorted and told out of reach of the handlers in a
  // shutdown: an interrupt there neither drops the lines nor leaves a
  // simulator untold.
  py::object pool = self;
  told([pool, run, named, interrupted, waited, bound] {
    // A stop that returned although its worker did not record its end (it
    // was parked at the exit on its way back) has ended: its simulator
    // leaves the pool as after any stop that returned.
    for (std::size_t i = 0; i < run->stages.size(); ++i) {
      if (run->stages[i] != StopRun::kStopping || !run->returned[i]) continue;
      run->stages[i] = StopRun::kEnded;
      if (!run->backends[i].is_none()) settle_stop(pool, run->ids[i], run->backends[i]);
    }
    // Those whose stop has not ended, and of them those a waiting stop_all
    // found under way on another thread (which no line of this call named).
    std::vector<std::size_t> still = unended(*run), elsewhere, not_asked, failed, starting;
    py::dict sims = sims_of(pool);
    for (std::size_t i = 0; i < run->stages.size(); ++i) {
      py::object sim_id = run->ids[i];
      const py::object& listed = run->backends[i];
      if (run->stages[i] != StopRun::kEnded) {
        if (listed.is_none()) continue;
        // Asked and not returned: not asked again in this shutdown.
        if (run->stages[i] == StopRun::kStopping) {
          qvx_backend::set_flag_of(listed, qvx_backend::kStopNotReturned, true);
        }
        Locked hold(pool);
        sims.attr("setdefault")(sim_id, listed);
        continue;
      }
      py::object backend = sims.attr("get")(sim_id);
      if (backend.is_none()) continue;
      if (qvx_backend::flag_of(backend, qvx_backend::kNotAskedAgain)) {
        not_asked.push_back(i);
      } else if (!stop_in_flight(backend).is_none()) {
        elsewhere.push_back(i);
      } else if (qvx_backend::start_under_way(backend)) {
        starting.push_back(i);
      } else {
        failed.push_back(i);
      }
    }
    std::string still_left = *named ? std::string() : left_lines(*run, still);
    still_left += left_lines(*run, elsewhere);
    still.insert(still.end(), elsewhere.begin(), elsewhere.end());
    std::sort(still.begin(), still.end());
    if (!starting.empty()) info("Sims still being started are stopped by their start: " + names_of(*run, starting));
    if (!failed.empty()) {
      logger().attr("warning")("Sims that could not be stopped stay in the pool: " + names_of(*run, failed));
    }
    if (!not_asked.empty()) {
      logger().attr("warning")(
          "Sims whose last removal or stop the platform did not answer are not asked again while the program ends; "
          "they stay in the pool: " +
          names_of(*run, not_asked) + left_lines(*run, not_asked));
    }
    if (!still.empty()) {
      const std::string why = (*interrupted || *named) ? "has not ended"
                              : waited < bound
                                  ? "did not end while the clean-up after an interrupt had time for it"
                                  : "did not end within " + qvx_backend::seconds_as_given(bound) + " s";
      logger().attr("warning")("Sims whose stop " + why + " stay in the pool: " + names_of(*run, still) +
                               still_left);
    }
  });
  finish();
}

py::dict get_state(py::object self) { return py::dict(self.attr("__dict__")); }

void set_state(py::object self, py::object state) {
  for (py::handle item : py::list(state.attr("items")())) py::setattr(self, item[py::int_(0)], item[py::int_(1)]);
  if (!py::getattr(self, "_lock", py::none()).is_none()) track_lock(self);
  share_watchdog(self);
}

py::object deep_copy(py::object self, py::object /*memo*/) {
  py::object copy = py::type::of(self)(self.attr("config"));
  copy.attr("sim_cls") = self.attr("sim_cls");
  py::dict sims;
  copy.attr("sims") = sims;
  for (py::handle item : entries(self)) {
    py::object old = item[py::int_(1)];
    py::object fresh = self.attr("sim_cls")(old.attr("get_id")(), self.attr("config"), old.attr("port"));
    fresh.attr("is_port_opened") = py::getattr(old, "is_port_opened", py::bool_(false));
    fresh.attr("is_grpc_available") = py::getattr(old, "is_grpc_available", py::bool_(false));
    sims[item[py::int_(0)]] = fresh;
  }
  return copy;
}

// The documentation of the public operations, in the words of the README.
constexpr const char* kPoolDoc =
    R"(The simulators of one training run: created through the backend of the run's
compute target, awaited, handed out with clients, watched and stopped.

SimPool(config): `config` is the run's target (a RuntimeTargetConfig). Its
type picks the backend: SimOnhost for local (its `address` must be
host:port, with a host name or IPv4 address and a port from 1 to 65535, or
ValueError), SimBoxed for docker, SimCluster for kubernetes_job; another
target raises Exception "Unknown compute: ...".

Each pool watches its released simulators (status sim-client-disconnected)
from a background thread for as long as the pool (or a shallow copy of it)
is referenced, and stops one idle longer than the target's
`watchdog_timeout`. A pool used on its own stops its simulators only in
`stop_all`: call it in a `finally`. Waiting constants are class attributes:
`ready_pause` (5 s), `ready_attempts` (120), `ready_report_interval` (30 s),
`stop_workers` (8) and `stop_all_timeout` (180 s).)";

constexpr const char* kCreateDoc =
    R"(Creates one simulator and returns its sim id once it serves.

A released simulator that has not ended is handed out again first. Otherwise
a new one is started through the pool's backend and awaited: each readiness
attempt asks for its address, whether its port accepts a TCP connection and
whether a gRPC channel to it gets ready (up to a second each), and pauses
`ready_pause` seconds (5) when one of them fails. It returns as soon as the
probes pass (for a Docker simulator, once the engine also says its container
still runs: another program may hold the port of one that has ended); after
`ready_attempts` attempts (120: about 12 minutes) the simulator is stopped
and Exception "Sim did not become ready" is raised, naming what was still
missing. While it waits, the pool logs at info level, at most every
`ready_report_interval` seconds (30), which simulator it waits for, at which
address and what is missing.

Raises the backend's error when the start fails (naming the sim id and the
cause the engine or API gave), and Exception with the sim id, the program's
exit status and its last output lines when the simulator ends while it is
awaited. An interrupt (KeyboardInterrupt, SystemExit) ends the readiness
wait within about a second; a simulator made but not yet returned is then
stopped and leaves the pool before the interrupt goes on. What `create`
returned is the caller's to stop (`sim_stop`, `stop_all`).)";

constexpr const char* kCreateWithClientDoc =
    R"(Creates a simulator as `create` does, attaches a SimLink client to it and
runs the client's `init`; returns (sim_id, client).

sim_name: the environment id the client sends with Make (a str; None:
"sim-manual-<uuid>"). env_init: a mapping sent with Make. Other types raise
TypeError.

A released simulator is handed out again, but never one whose backend knows
it has ended; a reused one that does not answer is stopped and a new one
made in the same call. A client that cannot be attached to a new simulator
(its channel not ready within 10 s: the log says why) releases the simulator
and raises Exception "Could not attach a client to the sim". Raises what
`create` raises, and the client's `init` errors (QuillavexGrpcException for
a simulator failure). An interrupt before the pair is returned (while the
client is attached and its `init` runs) stops the simulator. Bounded as
`create` is.)";

constexpr const char* kStopAllDoc =
    R"(Stops every simulator of the pool, side by side on up to `stop_workers`
threads, and waits for the stops at most `stop_all_timeout` seconds (180).

A simulator whose stop fails (the engine or API does not answer) stays in
the pool with status sim-stopping, and the next `stop_all` tries it again;
the call warns with the sims it could not stop. One whose stop has not
returned by the bound stays in the pool, named with the command that removes
what it may leave (`docker rm -f NAME`, `kubectl delete pod NAME -n
NAMESPACE`); its stop goes on in the background and does not keep the
program from ending. Sims still being made are stopped by their start. An
error of a stop is logged, not raised.

One interrupt (KeyboardInterrupt, or any error a signal handler raises) does
not cut it short: a warning says what is awaited and for how long at most,
the wait goes on until every simulator is stopped, or kept in the pool and
named, and the interrupt is raised then; a second one stops the wait at
once. A simulator whose stop is under way elsewhere (another thread's
`stop_all` or `sim_stop`) is waited for within the same bound, not asked
again. In the clean-up after an interrupt and in an exit hook (a runtime's
`_cleanup`) the wait shares the clean-up's deadline, a simulator whose
removal or stop the platform did not answer is not asked again (named with
its removal command), and at the exit an interrupt is told, not raised,
however many come. It does not end the pool's watchdog
thread.)";

constexpr const char* kSimStopDoc =
    R"(Stops the simulator `sim_id` (a str, or TypeError) through its backend and
takes it out of the pool once its stop has returned: while the stop is under
way the simulator stays in the pool, so a `stop_all` (the exit's included)
waits for it and names it if it has not ended. A stop that comes while
another is under way waits for that one instead of asking again.

The package's backends bound their own requests (a container's stop:
SIGTERM, then SIGKILL after 10 seconds, 71 s at most; a Pod's delete, 151 s
at most) and hold one interrupt until the answer comes. A backend of the
program's own is waited for at most `stop_all_timeout` seconds (180), an
interrupt held meanwhile as in `stop_all` (a second one stops the wait and
names the simulator). A simulator whose stop fails or has not ended stays in
the pool (sim-stopping), for a later stop; a stop that comes while its
container or Pod is still being made is left to that start, which stops it
once the engine or API has answered. An error of the stop, or an unknown sim
id, is logged ("Error stopping sim: ..."), not raised. In the clean-up after
an interrupt, a simulator whose platform did not answer its last removal or
stop is not asked again.)";

constexpr const char* kSimSetStatusDoc =
    R"(Sets the status of the simulator `sim_id` (a str, or TypeError) to `status`,
a SimStatus member or one of its values ("sim-client-disconnected"), or
TypeError. Setting sim-client-disconnected releases a simulator: `create` and
`create_with_client` may hand it out again, and the watchdog stops it once
it has been released longer than the target's `watchdog_timeout` (60 s).
An unknown `sim_id`, or an error of the backend, is logged at info level
("Error setting sim status: ..."), not raised.)";

constexpr const char* kSimGetAddressDoc =
    R"(The address ("host:port", a str) at which the simulator `sim_id` serves, as
its backend gives it: on the local target the configured `address`; on the
docker target 127.0.0.1 and the port its container publishes; on the
kubernetes_job target its Pod's IP and port 1337 (with `port_forward`, a
port on 127.0.0.1), or None while the Pod has no IP yet. None also when
`sim_id` is not in the pool or the backend fails, which is logged at info
level ("Error getting sim address: ..."), not raised. `sim_id` must be a str
(or TypeError).)";

}  // namespace

PYBIND11_MODULE(sim_pool, m) {
  m.doc() = "The simulator pool of a training run.";
  g_locked_pools = py::module_::import("weakref").attr("WeakValueDictionary")().release().ptr();
  g_watched = g_weakref.attr("WeakKeyDictionary")().release().ptr();
  qvx::at_fork_in_child(kModule, "_after_fork_in_child", [] { after_fork_in_child(); });
  qvx::module_logger(m);
  m.attr("SimStatus") = qvx::import_attr("quillavex_core.sim.sim_state_enum", "SimStatus");
  m.attr("SimBackend") = qvx::import_attr("quillavex_core.sim.sim_backend", "SimBackend");
  m.attr("SimBoxed") = qvx::import_attr("quillavex_core.sim.sim_boxed", "SimBoxed");
  m.attr("SimCluster") = qvx::import_attr("quillavex_core.sim.sim_cluster", "SimCluster");
  m.attr("SimOnhost") = qvx::import_attr("quillavex_core.sim.sim_onhost", "SimOnhost");
  m.attr("DeployTargetEnum") = qvx::import_attr("quillavex_core.deploy_target_enum", "DeployTargetEnum");
  m.attr("RuntimeTargetConfig") = qvx::import_attr("quillavex_core.config.runtime_settings", "RuntimeTargetConfig");
  m.attr("settings") = qvx::import_attr("quillavex_core.settings", "settings");
  m.attr("get_free_port") = qvx::import_attr("quillavex_core.utils.host_tools", "get_free_port");
  m.attr("run_sync") = qvx::import_attr("quillavex_core.utils.coroutine_bridge", "run_sync");
  m.attr("is_port_opened") = qvx::import_attr("quillavex_core.utils.grpc", "is_port_opened");
  m.attr("is_channel_available") = qvx::import_attr("quillavex_core.utils.grpc", "is_channel_available");
  m.attr("client_make") = qvx::import_attr("quillavex_core.grpc.client.client", "make");
  m.attr("SimLink") = qvx::import_attr("quillavex_core.grpc.client.sim_link", "SimLink");
  m.attr("sim_link") = py::module_::import("quillavex_core.grpc.client.sim_link");
  m.attr("FutureTimeoutError") = qvx::import_attr("grpc", "FutureTimeoutError");

  py::dict create_with_client_env, create_client_env;  // one shared default each

  auto co = [](const char* name, std::vector<qvx::Param> params, qvx::CoroutineBody body) {
    qvx::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("SimPool.") + name;
    spec.module = kModule;
    return qvx::coroutine_function(std::move(spec), std::move(params), std::move(body));
  };

  qvx::ClassBuilder(m, "SimPool")
      .doc(kPoolDoc)
      // Waiting constants: the pause between readiness attempts, their number,
      // the watchdog's pause between passes, the least time between two info
      // lines of a readiness wait, the number of stop workers and how long
      // stop_all waits for them.
      .attr("ready_pause", py::float_(5.0))
      .attr("ready_attempts", py::int_(120))
      .attr("watchdog_period", py::float_(1.0))
      .attr("ready_report_interval", py::float_(30.0))
      .attr("stop_workers", py::int_(8))
      // Seconds stop_all waits for its stops: a simulator whose stop has not
      // returned by then stays in the pool, named. Above the backends' own
      // bounds of one stop (a Pod's delete on a hanging API: 150 s).
      .attr("stop_all_timeout", py::float_(180.0))
      .method("__init__", &init, py::arg("config"))
      .method("watchdog_thread", [](py::handle self) { watchdog_loop(self); })
      .method("is_ready", [](py::object self) { return self.attr("_is_ready"); })
      .method("get_sim", &get_sim, py::arg("sim_id"))
      .method("handle_exception", &handle_exception, py::arg("e"))
      .method("generate_sim_id", &generate_sim_id)
      .attr("_get_free_port", co("_get_free_port", {{"self"}}, [](std::vector<py::object> v) {
              return get_free_port(v[0]);
            }))
      .method("_get_sim", &lookup, py::arg("sim_id"))
      .attr("sim_is_port_opened", co("sim_is_port_opened", {{"self"}, {"sim_id"}}, [](std::vector<py::object> v) {
              return sim_is_port_opened(v[0], v[1]);
            }))
      .attr("sim_is_grpc_available", co("sim_is_grpc_available", {{"self"}, {"sim_id"}},
                                        [](std::vector<py::object> v) { return sim_is_grpc_available(v[0], v[1]); }))
      .attr("_wait_sim_ready", co("_wait_sim_ready", {{"self"}, {"sim_id"}, {"timeout", py::int_(120)}},
                                  [](std::vector<py::object> v) { return wait_sim_ready(v[0], v[1], v[2]); }))
      .attr("create_async", co("create_async", {{"self"}}, [](std::vector<py::object> v) {
              return create_async(v[0]);
            }))
      .method("create", &create, kCreateDoc)
      .method("create_with_client", &create_with_client, py::arg("sim_name") = py::none(),
              py::arg("env_init") = create_with_client_env, kCreateWithClientDoc)
      .method("sim_create_client", &sim_create_client, py::arg("sim_id"), py::arg("sim_name") = py::none(),
              py::arg("env_init") = create_client_env)
      .method("get_sims_ids", &get_sims_ids, py::arg("status") = py::none())
      .method("get_sims", &get_sims, py::arg("status") = py::none())
      .method("sim_get_status_ts", &sim_get_status_ts, py::arg("sim_id"))
      .method("sim_get_status", &sim_get_status, py::arg("sim_id"))
      .method("sim_set_status", &sim_set_status, py::arg("sim_id"), py::arg("status"), kSimSetStatusDoc)
      .method("sim_get_address", &sim_get_address, py::arg("sim_id"), kSimGetAddressDoc)
      .attr("sim_get_address_async", co("sim_get_address_async", {{"self"}, {"sim_id"}},
                                        [](std::vector<py::object> v) {
                                          require_text(v[1], "sim_id");
                                          return sim_get_address_async(v[0], v[1]);
                                        }))
      .method("sim_stop", &sim_stop, py::arg("sim_id"), kSimStopDoc)
      .method("stop_all", &stop_all, kStopAllDoc)
      .method("__getstate__", &get_state)
      .method("__setstate__", &set_state, py::arg("state"))
      .method("__deepcopy__", &deep_copy, py::arg("memo"))
      .finish();
  g_own_loop = py::object(m.attr("SimPool").attr("__dict__")["watchdog_thread"]).release().ptr();
  {
    qvx::FunctionSpec spec;
    spec.name = "_create_carrying_interrupts";
    spec.qualname = "SimPool.create";
    spec.module = kModule;
    spec.params = "pool, made";
    spec.bind = false;
    py::object carrier = co("create", {{"self"}, {"made"}}, [](std::vector<py::object> v) {
      return create_carrying_interrupts(v[0], v[1]);
    });
    spec.captures = py::make_tuple(carrier);
    g_create_starter = qvx::make_function(std::move(spec), [](const py::tuple& held, py::args args, py::kwargs) {
                         py::object creation = held[0](args[0], args[1]);
                         args[1].attr("append")(creation);
                         return creation;
                       }).release().ptr();
  }
}
