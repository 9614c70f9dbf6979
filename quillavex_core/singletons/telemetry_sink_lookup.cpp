// The broker's host name, looked up within the connection's time limit.
//
// The C library's lookup of a host name has no time limit of its own a
// caller can set: a resolver that answers nothing holds the thread that asks
// for as long as it likes, and the MQTT client's connect timeout covers the
// network connection only. So the client never looks a name up itself: every
// lookup of the sink runs on a thread of the sink's own, and whoever needs
// the addresses waits for them at rest points, at most until its own
// deadline. A lookup that does not return by then is left to itself (it is
// never waited for again: not by `enable`, a client being stopped, or the
// exit). Lookups are shared per host and port: one that is still under way
// serves every later request for the same host and port, so a resolver that
// never answers holds one thread per name, not one per attempt; and the
// addresses of one that returned after every waiter had given up are kept
// for the next request, which takes them instead of asking again (a
// resolver slower than the connection's time limit still lets a client that
// keeps trying get through). They serve that one request, and only within
// `kKeptFor` seconds of the answer: older addresses are looked up anew. An
// error is never kept: the next request asks again.
//
// The clients the sink makes are of a subclass of the MQTT client whose
// network connection is made from addresses looked up that way: the first
// attempt's, which its connecting caller looked up already (the attempt
// ends at the caller's deadline), and a reconnect's, which the client's
// network thread waits for (no longer once the client is being stopped).
// A reconnect has the client's whole connect timeout (the sink's
// HISTORIAN_CONNECT_TIMEOUT) for the lookup and the network connection
// together. The client keeps the host name as given. One deadline covers all
// of a name's addresses, and every address gets its turn within it: they are
// tried in getaddrinfo's order, each beside those still under way, the next
// one as soon as the one before failed or a quarter of a second after it
// began (less when the deadline leaves less to each address still to be
// tried), and the first that connects is kept. So an address that drops
// connection attempts (a host's broken IPv6 route) costs a quarter of a
// second, not the connection. A client's next connection tries the address
// its latest one reached first.
#include "telemetry_sink.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

namespace qvx_sink {

namespace {

using LookupKey = std::pair<std::string, std::string>;
struct Lookup;
using LookupPtr = std::shared_ptr<Lookup>;
using Lookups = std::map<LookupKey, LookupPtr>;

// One lookup of a host and port, touched with the GIL.
struct Lookup {
  LookupKey key;
  Lookups* table = nullptr;  // the table it was entered in
  bool done = false;
  double ended_at = 0;   // when it was done (time.monotonic's clock)
  py::object addresses;  // getaddrinfo's list, once done without error
  py::object error;      // what the lookup raised, once done with one
};

// By host and port: the lookups under way in this process, and those whose
// addresses nobody has taken yet. Never released: a forked child starts
// with a table of its own and leaves this one alone.
Lookups* g_lookups = new Lookups();

// How long the addresses of a lookup nobody was left to wait for serve the
// next request: about as long as a client that keeps trying takes to come
// back for them (its back-off is a few seconds), and far less than any time
// an answer is meant to be kept for.
constexpr double kKeptFor = 30.0;

// Takes `lookup` out of its table, if it is still there.
void forget(const Lookup& lookup) {
  Lookups* table = lookup.table;
  auto it = table->find(lookup.key);
  if (it != table->end() && it->second.get() == &lookup) table->erase(it);
}

// How often a waiter looks again, at most (the first looks come sooner).
constexpr double kLookupPause = 0.02;

double monotonic() { return g_time.attr("monotonic")().cast<double>(); }

qvx::LazyModule g_select("select");

// How long a connection attempt to one of a name's addresses has to itself
// before the next address is tried beside it (the connection attempt delay
// that RFC 8305 recommends), unless the deadline leaves less to each.
constexpr double kNextAddressAfter = 0.25;
// How often a connection whose attempts are under way looks whether its
// client is being stopped.
constexpr double kStopLook = 0.05;

// The instance attribute that hands a new client the addresses of its
// first connection, looked up by its caller.
constexpr const char* kFirstAddresses = "_broker_addresses";
// ... and the deadline of that first attempt (time.monotonic's clock).
constexpr const char* kFirstDeadline = "_broker_deadline";
// The address (a sockaddr) the client's latest connection reached: its
// next connection tries it first.
constexpr const char* kAnswered = "_broker_answered";

// The addresses of a host that is a numeric address already (no lookup:
// the C library only reads it); null for a host name.
py::object numeric_addresses(py::handle host, py::handle port) {
  return qvx::catch_exception(
      [&] {
        return py::object(g_socket.attr("getaddrinfo")(host, port, 0, g_socket.attr("SOCK_STREAM"), 0,
                                                       g_socket.attr("AI_NUMERICHOST")));
      },
      [](py::object) { return py::object(); });
}

// The lookup of `host` and `port` under way, the one whose addresses are
// kept for the next request (taken out of the table: it serves this request
// only), or a new one on a thread of its own. The thread rests in the
// lookup: it never holds up the exit. Its result is kept before the thread
// leaves its rest (where it is parked once the exit is under way), so a
// lookup that returns during the exit's flush still serves the flush's
// connection.
LookupPtr begin_lookup(py::object host, py::object port) {
  LookupKey key{text(host), text(port)};
  auto found = g_lookups->find(key);
  if (found != g_lookups->end()) {
    LookupPtr known = found->second;
    if (!known->done) return known;
    g_lookups->erase(found);
    if (known->addresses && monotonic() - known->ended_at <= kKeptFor) return known;
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->key = key;
  lookup->table = g_lookups;
  (*g_lookups)[key] = lookup;
  py::object look_up = qvx::function("_look_up", [lookup](py::object host, py::object port) {
    qvx::catch_exception(
        [&] {
          lookup->addresses = g_socket.attr("getaddrinfo")(host, port, 0, g_socket.attr("SOCK_STREAM"));
          return 0;
        },
        [&](py::object err) {
          PyException_SetTraceback(err.ptr(), Py_None);
          lookup->error = err;
          return 0;
        });
    // The addresses wait in the table for whoever takes them first: a
    // waiter, or the next request once every waiter has given up. An error
    // serves its waiters only.
    lookup->ended_at = monotonic();
    lookup->done = true;
    if (lookup->error && g_lookups == lookup->table) forget(*lookup);  // (not a forked child's: the parent's table)
  });
  qvx::Helper helper([look_up, host, port] { qvx::call_blocking(look_up, {host, port}); },
                     "telemetry-sink-lookup");
  try {
    helper.start();
  } catch (py::error_already_set&) {
    // No thread (or an interrupt in its start): a later request begins anew.
    forget(*lookup);
    throw;
  }
  return lookup;
}

// Waits, at rest points, until the lookup is done (its addresses are
// returned, its error raised), `deadline` (time.monotonic's clock) has
// passed or `stop` says so (null then). `meanwhile` runs at each look.
// Addresses taken are no longer kept for the next request.
py::object await_lookup(const LookupPtr& lookup, double deadline, const std::function<void()>& meanwhile,
                        const std::function<bool()>& stop) {
  double pause = 0.001;
  for (;;) {
    if (lookup->done) {
      if (lookup->error) qvx::raise_instance(lookup->error);
      if (g_lookups == lookup->table) forget(*lookup);
      return lookup->addresses;
    }
    if (stop && stop()) return {};
    const double rest = deadline - monotonic();
    if (rest <= 0) return {};
    if (meanwhile) meanwhile();
    qvx::sleep(std::min(rest, pause));
    pause = std::min(pause * 2, kLookupPause);
  }
}

// The addresses of `host` and `port`, as getaddrinfo gives them; null when
// they were not known by `deadline` or `stop` said so.
py::object addresses_of(py::object host, py::object port, double deadline, const std::function<void()>& meanwhile,
                        const std::function<bool()>& stop) {
  if (py::object numeric = numeric_addresses(host, port)) return numeric;
  return await_lookup(begin_lookup(host, port), deadline, meanwhile, stop);
}

std::string not_resolved(py::handle host) { return "the host name " + text(host) + " was not resolved"; }

// The connection attempts of one network connection, each to one of a
// name's addresses, side by side: a socket each, not blocking, watched
// together for the end of its attempt. Those still open when it goes are
// closed, the one handed out (`take`) excepted.
class Attempts {
 public:
  Attempts() : poller_(g_select.attr("poll")()) {}
  ~Attempts() {
    for (Attempt& a : open_) close(a);
  }
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;

  // Begins the attempt to `entry` (getaddrinfo's (family, type, proto,
  // canonname, sockaddr)): false when it failed at once (`error` says how),
  // true when it goes on, or has already connected (`connected`).
  bool begin(py::handle entry) {
    open_.push_back({py::object(), py::reinterpret_borrow<py::object>(entry[py::int_(4)]), -1});
    Attempt& a = open_.back();
    py::object failed = qvx::catch_exception(
        [&] {
          a.sock = g_socket.attr("socket")(entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)]);
          a.sock.attr("setblocking")(false);
          a.fd = a.sock.attr("fileno")().cast<int>();
          const int code = a.sock.attr("connect_ex")(a.sockaddr).cast<int>();
          if (code == 0) {
            connected_ = open_.size() - 1;
          } else if (code == EINPROGRESS) {
            poller_.attr("register")(a.fd, g_select.attr("POLLOUT"));
          } else {
            return os_error(code);
          }
          return py::object();
        },
        [](py::object err) { return err; });
    if (!failed) return true;
    end(open_.size() - 1);
    if (!py::isinstance(failed, py::handle(PyExc_OSError))) qvx::raise_instance(failed);
    error = failed;
    ++failures;
    return false;
  }

  // Waits up to `seconds` for attempts to end: true once one has connected
  // (`connected`); those that failed meanwhile are closed (`error` says how
  // the latest did).
  bool wait(double seconds) {
    if (connected_ != kNone) return true;
    const long ms = std::max(0L, static_cast<long>(std::ceil(seconds * 1000)));
    py::object ready = qvx::call_blocking(poller_.attr("poll"), {py::int_(ms)});
    for (py::handle event : ready) {
      const int fd = event[py::int_(0)].cast<int>();
      for (size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].fd != fd) continue;
        const int code = open_[i].sock.attr("getsockopt")(g_socket.attr("SOL_SOCKET"), g_socket.attr("SO_ERROR"))
                             .cast<int>();
        if (code == 0) {
          connected_ = i;
          return true;
        }
        error = os_error(code);
        ++failures;
        end(i);
        break;
      }
    }
    return false;
  }

  bool connected() const { return connected_ != kNone; }
  bool pending() const { return !open_.empty(); }

  // The connected socket and the address it reached; the attempts still
  // under way end with it.
  std::pair<py::object, py::object> take() {
    Attempt won = std::move(open_[connected_]);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(connected_));
    connected_ = kNone;
    if (won.fd >= 0) qvx::catch_exception([&] { poller_.attr("unregister")(won.fd); }, [](py::object) {});
    return {won.sock, won.sockaddr};
  }

  py::object error;  // how the latest attempt that failed did
  long failures = 0;  // attempts that failed so far

 private:
  struct Attempt {
    py::object sock;  // null until made
    py::object sockaddr;
    int fd;  // -1 until made
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static py::object os_error(int code) {
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(code, std::string(std::strerror(code)));
  }

  void close(Attempt& a) {
    // (Closing runs no signal handler; an error of it is not the attempt's.)
    try {
      if (a.fd >= 0) poller_.attr("unregister")(a.fd);
    } catch (py::error_already_set&) {
    }
    try {
      if (a.sock) a.sock.attr("close")();
    } catch (py::error_already_set&) {
    }
  }

  void end(size_t i) {
    close(open_[i]);
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  py::object poller_;
  std::vector<Attempt> open_;  // in the order they began
  size_t connected_ = kNone;
};

// A connected socket to one of `addresses` (their order is the order in which
// they are tried) by `deadline` (time.monotonic's clock), and the address it
// reached; otherwise the error of the attempt that failed last, or a timeout
// once the deadline has passed with an attempt under way or an address not
// yet tried. The attempts overlap: the next address is tried as soon as the
// one before failed, or `kNextAddressAfter` seconds after it began while it
// is still under way (sooner when the deadline leaves less than that to each
// address still to be tried: every address gets its turn); the first that
// connects is kept and the others are closed. The socket comes back as
// `socket.create_connection` gives it: blocking, with `timeout`. A client
// being stopped (`stop`) tries no further address and waits for none.
std::pair<py::object, py::object> connect_first(py::handle addresses, double deadline, double timeout,
                                                const std::function<bool()>& stop) {
  std::vector<py::handle> entries;
  for (py::handle entry : addresses) entries.push_back(entry);
  if (entries.empty()) qvx::raise(PyExc_OSError, "getaddrinfo returns an empty list");
  Attempts attempts;
  size_t next = 0;         // the next address to try
  double next_at = 0;      // when it is tried, while others are under way
  bool stopped = false;
  for (;;) {
    const double at = monotonic();
    const double rest = deadline - at;
    if (rest <= 0) break;
    if (next > 0 && stop()) {
      stopped = true;
      break;
    }
    const long failures = attempts.failures;
    if (next < entries.size() && (!attempts.pending() || at >= next_at)) {
      if (attempts.begin(entries[next++])) {
        const double share = rest / static_cast<double>(entries.size() - next + 1);
        next_at = at + std::min(kNextAddressAfter, share);
      }
    } else if (!attempts.pending()) {
      break;  // every address failed
    } else {
      double wait = std::min(rest, kStopLook);
      if (next < entries.size()) wait = std::min(wait, next_at - at);
      attempts.wait(wait);
    }
    // An attempt that failed lets the next address be tried at once.
    if (attempts.failures != failures) next_at = at;
    if (attempts.connected()) {
      auto reached = attempts.take();
      reached.first.attr("settimeout")(timeout);
      return reached;
    }
  }
  if (attempts.error && (stopped || (!attempts.pending() && next == entries.size()))) {
    qvx::raise_instance(attempts.error);
  }
  qvx::raise_instance(g_socket.attr("timeout")("timed out"));
}

// `addresses` in getaddrinfo's order, but for the one the client reached last
// (`answered`, null: none), which comes first: a name whose first address is
// silent costs a reconnect no wait.
py::list answered_first(py::handle addresses, py::handle answered) {
  py::list first, rest;
  for (py::handle entry : addresses) {
    const bool it = answered && py::len(first) == 0 && py::object(entry[py::int_(4)]).equal(answered);
    (it ? first : rest).append(entry);
  }
  for (py::handle entry : rest) first.append(entry);
  return first;
}

// The client's network connection (the MQTT client's own operation of that
// name, which it calls for every attempt). Through a proxy, the proxy's way.
py::object create_socket_connection(py::object self) {
  py::object proxy = py::getattr(self, "_get_proxy", py::none());
  if (!proxy.is_none() && py::bool_(proxy())) {
    return py::module_::import("paho.mqtt.client").attr("Client").attr("_create_socket_connection")(self);
  }
  const double started = monotonic();
  // A client being stopped (its network thread is told to end) waits no
  // longer.
  auto stopping = [&] { return py::bool_(py::getattr(self, "_thread_terminate", py::bool_(false))).cast<bool>(); };
  py::dict own = self.attr("__dict__");
  // A reconnect: the lookup and the network connection within the whole
  // connect timeout.
  double deadline = started + self.attr("connect_timeout").cast<double>();
  py::object addresses;
  if (own.contains(kFirstAddresses)) {
    // The first attempt: its caller looked the name up, and its deadline
    // holds.
    addresses = own[kFirstAddresses];
    if (own.contains(kFirstDeadline)) deadline = std::min(deadline, own[kFirstDeadline].cast<double>());
    PyDict_DelItemString(own.ptr(), kFirstAddresses);
  }
  if (own.contains(kFirstDeadline)) PyDict_DelItemString(own.ptr(), kFirstDeadline);
  if (!addresses || addresses.is_none()) {
    py::object host = self.attr("host");
    addresses = addresses_of(host, self.attr("port"), deadline, {}, stopping);
    if (!addresses) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", monotonic() - started);
      qvx::raise_instance(g_socket.attr("timeout")(not_resolved(host) + " within " + seconds + " seconds"));
    }
  }
  py::object answered = own.contains(kAnswered) ? py::object(own[kAnswered]) : py::object();
  auto [sock, reached] = connect_first(answered_first(addresses, answered), deadline,
                                       self.attr("connect_timeout").cast<double>(), stopping);
  self.attr(kAnswered) = reached;
  return sock;
}

// The subclass of the MQTT client `base`, made once for each class the
// client module's `Client` names when a client is made (kept for the
// process).
PyObject* g_client_base = nullptr;
PyObject* g_client_class = nullptr;

}  // namespace

py::object client_class() {
  py::object base = py::module_::import("paho.mqtt.client").attr("Client");
  if (base.ptr() != g_client_base) {
    py::module_ module = py::reinterpret_borrow<py::module_>(g_self);
    py::object made = qvx::ClassBuilder(module, "_MqttClient")
                          .base(base)
                          .doc("The MQTT client of the run-event sink: its network connection is made from "
                               "addresses the sink looked up within the connection's time limit.")
                          .method("_create_socket_connection", &create_socket_connection)
                          .finish(false);
    // Another thread may have made one meanwhile: the last one made is kept.
    g_client_base = base.inc_ref().ptr();
    g_client_class = made.release().ptr();
  }
  return py::reinterpret_borrow<py::object>(g_client_class);
}

py::object look_up_broker(const Address& a, double started, double deadline,
                          const std::function<void()>& meanwhile) {
  // Without a host name or port the client refuses the address itself.
  if (!PyUnicode_Check(a.hostname.ptr()) || PyUnicode_GET_LENGTH(a.hostname.ptr()) == 0 || a.port.is_none()) {
    return {};
  }
  // A host name the network layer cannot even read fails here.
  a.hostname.attr("encode")("idna");
  py::object addresses = addresses_of(a.hostname, a.port, deadline, meanwhile, {});
  if (!addresses) {
    qvx::raise_general("no connection to the broker within " + seconds_since(started) + " seconds: " +
                       not_resolved(a.hostname) + " in that time");
  }
  return addresses;
}

void first_addresses(py::handle client, py::object addresses, double deadline) {
  if (!addresses) return;
  client.attr(kFirstAddresses) = addresses;
  client.attr(kFirstDeadline) = py::float_(deadline);
}

void forget_lookups() { g_lookups = new Lookups(); }

}  // namespace qvx_sink
