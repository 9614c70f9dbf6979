// A forked child of a process whose run-event sink published.
//
// A child of a fork has a copy of the sink but none of its threads: the
// publisher, the statistics thread and the client's network thread stay in
// the parent, and a lock that one of them held at the fork (the queue's, the
// client's) would never be released. So the child starts afresh: a new
// queue (what the parent had queued stays the parent's to publish), no
// threads, and the parent's client set aside, untouched (it shares its
// connection with the parent, and its finalizer takes a lock its network
// thread may have held). A sink that was publishing in the parent goes on
// publishing in the child with a connection of its own, made when the child
// first sinks a record: records sunk meanwhile are queued, and published
// once the broker has accepted the new client. The client's own network
// thread makes that connection; the connecting thread only waits for it (and
// for the lookup of the broker's host name before it, within the same time
// limit), at rest points, and names an episode of drops meanwhile. A child
// that ends before the connection is made does not wait for the connecting
// thread: its exit takes the connection over. A broker that does not take
// that first connection (it restarts, or its host name is not resolved in
// time) is treated as the parent treats a broker that went away: the child's
// client keeps trying by itself, and the records wait in the sink within its
// cap. The settings are the parent's; an `enable` in the child replaces
// them.
#include "telemetry_sink.hpp"

#include <utility>

namespace qvx_sink {

// Sinks that publish again once the child sinks (a handful at most: the
// process singleton and its subclasses' instances). Touched with the GIL.
struct Resume {
  PyObject* sink;  // the instance, kept alive by its class
  bool started;    // its connecting thread runs in this process
  FirstAttempt attempt;  // while the connecting thread waits for it
};
std::vector<Resume>* g_resuming = new std::vector<Resume>();  // never released

Resume* find_resume(PyObject* sink) {
  for (Resume& r : *g_resuming)
    if (r.sink == sink) return &r;
  return nullptr;
}

bool resuming(PyObject* sink) { return !g_resuming->empty() && find_resume(sink) != nullptr; }

FirstAttempt first_attempt(PyObject* sink) {
  Resume* r = find_resume(sink);
  return r != nullptr ? r->attempt : FirstAttempt{};
}

void forget_resume(PyObject* sink) {
  for (auto it = g_resuming->begin(); it != g_resuming->end(); ++it) {
    if (it->sink == sink) {
      // Its attempt's client is let go of once the record is gone (letting
      // go of it may run code of the client's).
      FirstAttempt gone = std::move(it->attempt);
      g_resuming->erase(it);
      return;
    }
  }
}

// The body of the connecting thread: a new client id and a connection with
// the sink's settings; once the broker has accepted it, the client becomes
// the sink's and publishing starts. When the attempt fails, a client that
// keeps trying by itself becomes the sink's instead (it is away until its
// broker takes it). Only an address no client can be made for fails the
// sink for the process, as a failed `enable` does, and drops what was queued
// for it.
void connect_in_child(py::object self);

void resume(py::object self) {
  try {
    connect_in_child(self);
  } catch (py::error_already_set&) {
    // Whatever went wrong, the sink does not wait for this thread any more.
    forget_resume(self.ptr());
    throw;
  }
}

// A client that connects, and reconnects, by itself on its own network
// thread, as a connected client does once its broker has gone away.
py::object reconnecting_client(py::handle self, py::object client_id, const Address& a) {
  py::object client = new_client(self, client_id, a);
  client.attr("connect_timeout") = g_settings.attr("settings").attr("HISTORIAN_CONNECT_TIMEOUT");
  client.attr("connect_async")(a.hostname, a.port);
  client.attr("loop_start")();
  return client;
}

// Makes the client that keeps trying the child's (its records wait for it
// within the cap) and starts publishing, unless an `enable` in the child
// took over meanwhile. `error` is what failed the first attempt.
void adopt_reconnecting(py::object self, py::object client, py::object client_id, const Address& address,
                        py::object error) {
  if (find_resume(self.ptr()) == nullptr) {
    stop_client(client);
    return;
  }
  // In one step (no Python code runs in between): a record sunk meanwhile
  // is queued for this client.
  forget_resume(self.ptr());
  self.attr("_client_id") = client_id;
  self.attr("_client") = client;
  publishing(self).connected = client;
  logger().attr("warning")("Could not connect to the MQTT Broker at " + redacted(address.parsed) + " (" +
                           text(error) + "); run events wait while the client tries again");
  try {
    start_publishing(self, address);
  } catch (py::error_already_set& e) {
    // The exit's flush publishes through the client, on its own thread.
    if (!exit_under_way(e.value())) throw;
  }
}

// While the first connection waits for the broker's acknowledgement, no
// publisher runs: an episode of drops the child's records began is named
// here, as the publisher names it.
void name_waiting_drops(py::object self) {
  if (find_resume(self.ptr()) == nullptr) return;
  LanePtr lane = publishing(self).current;
  name_drops(self, *lane, self.attr("_items"));
}

// The client of the first attempt is known from the moment it exists until
// the attempt ends: an exit meanwhile takes the attempt over.
void note_attempt(py::handle self, py::object client, py::object client_id) {
  if (Resume* r = find_resume(self.ptr())) {
    r->attempt = {client, client_id, g_time.attr("monotonic")().cast<double>()};
  }
}

void connect_in_child(py::object self) {
  py::object client_id = client_id_for(self.attr("_source"));
  Address address;
  py::object client;
  py::object error;
  qvx::catch_exception(
      [&] {
        address = parse_address(self.attr("_moniker_mqtt"));
        client = connect_client(
            self, client_id, address, [&](py::object made) { note_attempt(self, made, client_id); }, true, -1,
            [&] { name_waiting_drops(self); });
        return 0;
      },
      [&](py::object err) {
        error = err;
        return 0;
      });
  // The attempt is over; its client is let go of when this thread is done
  // with the record (letting go of it may run code of the client's).
  FirstAttempt over;
  Resume* r = find_resume(self.ptr());
  if (r != nullptr) over = std::exchange(r->attempt, FirstAttempt{});
  if (r == nullptr || !r->started) {
    // An `enable` in the child took over meanwhile.
    if (client) stop_client(client);
    return;
  }
  if (error && exit_under_way(error)) {
    // No thread can be started any more: the exit's flush connects on its
    // own thread and publishes what was queued.
    return;
  }
  if (error && address.parsed) {
    py::object later;
    qvx::catch_exception([&] { later = reconnecting_client(self, client_id, address); },
                         [&](py::object err) { error = err; });
    if (later) {
      adopt_reconnecting(self, later, client_id, address, error);
      return;
    }
    if (exit_under_way(error)) return;
  }
  forget_resume(self.ptr());
  if (error) {
    self.attr("_is_failed") = py::bool_(true);
    logger().attr("error")("Could not connect to MQTT Broker: " + text(error));
    std::string where;
    if (address.parsed) {
      where = " at " + redacted(address.parsed);
      logger().attr("warning")("Could not connect to the MQTT Broker" + where);
    }
    publishing(self).failure = "the connection to the MQTT Broker" + where + " failed (" + text(error) + ")";
    drop_queued(self.attr("_items"));
    return;
  }
  self.attr("_client_id") = client_id;
  self.attr("_client") = client;
  publishing(self).connected = client;
  try {
    start_publishing(self, address);
  } catch (py::error_already_set& e) {
    // The exit's flush publishes through the client, on its own thread.
    if (!exit_under_way(e.value())) throw;
  }
}

// Starts the connecting thread of a sink waiting in a child, unless it runs
// already. When no thread can be started, the sink stops waiting and drops
// what it queued.
void start_resume(py::object self) {
  Resume* r = find_resume(self.ptr());
  if (r == nullptr || r->started) return;
  r->started = true;
  qvx::catch_exception(
      [&] {
        qvx::start_thread([self] { resume(self); }, true, "telemetry-sink-connect");
        return 0;
      },
      [&](py::object) {
        forget_resume(self.ptr());
        drop_queued(self.attr("_items"));
        return 0;
      });
}

// A parent's object left alone in the child: kept for the process, so that
// no finalizer of it ever runs here.
void set_aside(py::handle obj) {
  if (!obj.is_none()) qvx::leak(obj);
}

// A new queue of the same kind and size limit in place of the `_items` of
// its own that a class or an instance has (`own` is its __dict__).
void renew_queue(py::object own, const std::function<void(py::object)>& assign) {
  if (!own.contains("_items")) return;
  py::object old = own["_items"];
  if (!py::isinstance(old, g_queue.attr("Queue"))) return;
  set_aside(old);
  assign(fresh_queue(old));
}

void renew_sink(py::object sink) {
  renew_queue(sink.attr("__dict__"), [&](py::object q) { sink.attr("_items") = q; });
  py::object client = sink.attr("_client");
  py::object thread = sink.attr("_thread");
  if (client.is_none() && thread.is_none()) return;
  bool publishing = !thread.is_none() && !py::bool_(sink.attr("_is_failed"));
  set_aside(client);
  set_aside(thread);
  set_aside(sink.attr("_thread_stats"));
  sink.attr("_client") = py::none();
  sink.attr("_thread") = py::none();
  sink.attr("_thread_stats") = py::none();
  sink.attr("_stats_items_processed_counter") = py::int_(0);
  if (publishing && find_resume(sink.ptr()) == nullptr) g_resuming->push_back({sink.ptr(), false});
}

void renew_class(py::handle cls) {
  renew_queue(cls.attr("__dict__"), [&](py::object q) { py::setattr(cls, "_items", q); });
  py::object own = cls.attr("__dict__");
  if (own.contains("_singleton_instance")) renew_sink(own["_singleton_instance"]);
  for (py::handle sub : cls.attr("__subclasses__")()) renew_class(sub);
}

void after_fork_in_child() {
  // Connecting threads of a child's child are the parent's, and so are the
  // clients they connect (set aside, as the parent's client is).
  for (Resume& r : *g_resuming) {
    r.started = false;
    if (r.attempt.client) set_aside(r.attempt.client);
    r.attempt = {};
  }
  // What the parent's client holds stays the parent's (set aside, as the
  // client is), and so do the locks; what failed a sink stays known.
  auto* fresh = new std::unordered_map<PyObject*, Publishing>();
  for (auto& [sink, p] : *g_publishing) {
    if (!p.failure.empty()) (*fresh)[sink].failure = p.failure;
  }
  g_publishing = fresh;
  renew_class(g_class);
  forget_lookups();
}

}  // namespace qvx_sink
