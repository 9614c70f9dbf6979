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
// together. The client keeps the host name as given; the addresses are tried
// in turn, as the socket library's own `create_connection` does, but within
// one deadline for all of them: each address has what is left of it, so a
// name with several silent addresses takes no longer than one.
#include "telemetry_sink.hpp"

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

// The instance attribute that hands a new client the addresses of its
// first connection, looked up by its caller.
constexpr const char* kFirstAddresses = "_broker_addresses";
// ... and the deadline of that first attempt (time.monotonic's clock).
constexpr const char* kFirstDeadline = "_broker_deadline";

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

// A connected socket to the first of `addresses` that takes the connection
// by `deadline` (time.monotonic's clock), each given what is left of it;
// otherwise the last one's error, or a timeout once no time is left for the
// next one. A client being stopped (`stop`) tries no further address.
py::object connect_first(py::handle addresses, double deadline, const std::function<bool()>& stop) {
  py::object last;
  for (py::handle entry : addresses) {
    const double rest = deadline - monotonic();
    if (rest <= 0) qvx::raise_instance(g_socket.attr("timeout")("timed out"));
    if (last && stop()) break;
    // (family, type, proto, canonname, sockaddr)
    py::object sock = g_socket.attr("socket")(entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)]);
    py::object failed = qvx::catch_exception(
        [&] {
          sock.attr("settimeout")(rest);
          sock.attr("connect")(entry[py::int_(4)]);
          return py::object();
        },
        [](py::object err) { return err; });
    if (!failed) return sock;
    qvx::catch_exception([&] { sock.attr("close")(); }, [](py::object) {});
    if (!py::isinstance(failed, py::handle(PyExc_OSError))) qvx::raise_instance(failed);
    last = failed;
  }
  if (last) qvx::raise_instance(last);
  qvx::raise(PyExc_OSError, "getaddrinfo returns an empty list");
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
  return connect_first(addresses, deadline, stopping);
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
