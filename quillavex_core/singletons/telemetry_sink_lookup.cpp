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
// exit), and one that is still under way serves every later request for the
// same host and port, so a resolver that never answers holds one thread per
// name, not one per attempt.
//
// The clients the sink makes are of a subclass of the MQTT client whose
// network connection is made from addresses looked up that way: the first
// attempt's, which its connecting caller looked up already, and a
// reconnect's, which the client's network thread waits for within the
// client's connect timeout (and no longer once the client is being stopped).
// The client keeps the host name as given; every address is tried in turn,
// as the socket library's own `create_connection` does.
#include "telemetry_sink.hpp"

#include <map>
#include <utility>

namespace qvx_sink {

namespace {

// One lookup of a host and port, touched with the GIL.
struct Lookup {
  bool done = false;
  py::object addresses;  // getaddrinfo's list, once done without error
  py::object error;      // what the lookup raised, once done with one
};
using LookupPtr = std::shared_ptr<Lookup>;
using LookupKey = std::pair<std::string, std::string>;
using Lookups = std::map<LookupKey, LookupPtr>;

// The lookups under way in this process, by host and port. Never released:
// a forked child starts with a table of its own and leaves this one alone.
Lookups* g_lookups = new Lookups();

// How often a waiter looks again, at most (the first looks come sooner).
constexpr double kLookupPause = 0.02;

double monotonic() { return g_time.attr("monotonic")().cast<double>(); }

// The instance attribute that hands a new client the addresses of its
// first connection, looked up by its caller.
constexpr const char* kFirstAddresses = "_broker_addresses";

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

// The lookup of `host` and `port` under way, or a new one on a thread of its
// own. The thread rests in the lookup: it never holds up the exit. Its
// result is kept before the thread leaves its rest (where it is parked once
// the exit is under way), so a lookup that returns during the exit's flush
// still serves the flush's connection.
LookupPtr begin_lookup(py::object host, py::object port) {
  LookupKey key{text(host), text(port)};
  auto found = g_lookups->find(key);
  if (found != g_lookups->end()) return found->second;
  auto lookup = std::make_shared<Lookup>();
  Lookups* table = g_lookups;
  (*table)[key] = lookup;
  py::object look_up = qvx::function("_look_up", [lookup, key, table](py::object host, py::object port) {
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
    lookup->done = true;
    if (g_lookups != table) return;  // (a forked child's thread: the table is the parent's)
    auto it = table->find(key);
    if (it != table->end() && it->second == lookup) table->erase(it);
  });
  qvx::Helper helper([look_up, host, port] { qvx::call_blocking(look_up, {host, port}); },
                     "telemetry-sink-lookup");
  try {
    helper.start();
  } catch (py::error_already_set&) {
    // No thread (or an interrupt in its start): a later request begins anew.
    auto it = table->find(key);
    if (it != table->end() && it->second == lookup) table->erase(it);
    throw;
  }
  return lookup;
}

// Waits, at rest points, until the lookup is done (its addresses are
// returned, its error raised), `deadline` (time.monotonic's clock) has
// passed or `stop` says so (null then). `meanwhile` runs at each look.
py::object await_lookup(const LookupPtr& lookup, double deadline, const std::function<void()>& meanwhile,
                        const std::function<bool()>& stop) {
  double pause = 0.001;
  for (;;) {
    if (lookup->done) {
      if (lookup->error) qvx::raise_instance(lookup->error);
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

// A connected socket to the first of `addresses` that takes the connection,
// each given `timeout` seconds; otherwise the last one's error.
py::object connect_first(py::handle addresses, py::handle timeout) {
  py::object last;
  for (py::handle entry : addresses) {
    // (family, type, proto, canonname, sockaddr)
    py::object sock = g_socket.attr("socket")(entry[py::int_(0)], entry[py::int_(1)], entry[py::int_(2)]);
    py::object failed = qvx::catch_exception(
        [&] {
          sock.attr("settimeout")(timeout);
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
  py::object timeout = self.attr("connect_timeout");
  py::dict own = self.attr("__dict__");
  py::object addresses;
  if (own.contains(kFirstAddresses)) {
    addresses = own[kFirstAddresses];
    PyDict_DelItemString(own.ptr(), kFirstAddresses);
  }
  if (!addresses || addresses.is_none()) {
    py::object host = self.attr("host");
    const double started = monotonic();
    // A client being stopped (its network thread is told to end) waits no
    // longer.
    addresses = addresses_of(host, self.attr("port"), started + timeout.cast<double>(), {}, [&] {
      return py::bool_(py::getattr(self, "_thread_terminate", py::bool_(false))).cast<bool>();
    });
    if (!addresses) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", monotonic() - started);
      qvx::raise_instance(g_socket.attr("timeout")(not_resolved(host) + " within " + seconds + " seconds"));
    }
  }
  return connect_first(addresses, timeout);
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

void first_addresses(py::handle client, py::object addresses) {
  if (addresses) client.attr(kFirstAddresses) = addresses;
}

void forget_lookups() { g_lookups = new Lookups(); }

}  // namespace qvx_sink
