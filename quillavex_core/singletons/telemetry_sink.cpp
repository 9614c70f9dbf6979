// The run-event sink: the class TelemetrySink and its process-wide
// instance. `enable` waits on the caller's thread for a connection (the
// client's own network thread makes it) and, once the broker has accepted
// the client, starts the publisher and statistics threads. `sink`
// only tests the connection (the client the sink connected counts while it
// reconnects by itself) and puts the record on the queue of the sink's lane
// in use; JSON writing and network traffic happen on the publisher thread.
// What waits for the publisher and its client stays within one cap
// (`_max_waiting_records` records, `_max_held_bytes` of written messages):
// beyond it `sink` drops what it is given, never waiting for room, until the
// lane is down to half the cap, and every record dropped is named once.
//
// `enable` calls take turns. A repeat with the same run id, address and topic
// keeps the client made for them, connected or reconnecting by itself.
// Another one connects a new client first and then, in one step, gives the
// sink a new lane around it and retires the lane in use: the publisher goes
// on sending the retired lane's records to its own client for at most
// HISTORIAN_CONNECT_TIMEOUT seconds, then the lane is closed and what it
// still had is named. `enable` itself waits for the new connection only.
// One publisher and one statistics thread serve every lane of a sink.
//
// The lanes and their clients, the lookups of the broker's host name, the
// publisher, the drop accounting, a forked child's fresh start and the
// exit's flush each have a file of their own (telemetry_sink_*.cpp).
#include "telemetry_sink.hpp"

namespace qvx_sink {

PyObject* g_class = nullptr;

py::object check_text_or_none(py::object v, const char* arg) {
  qvx::require_exact_or_none(v, &PyUnicode_Type, arg, "str");
  return v;
}

void new_client_id(py::object self) { self.attr("_client_id") = client_id_for(self.attr("_source")); }

// A topic the broker takes for publishing: not empty, no wildcard, no NUL.
void check_topic(py::handle topic) {
  if (topic.is_none()) return;
  std::string t = topic.cast<std::string>();
  if (!t.empty() && t.find_first_of(std::string("#+\0", 3)) == std::string::npos) return;
  qvx::raise_value("Invalid topic for run events: " + text(py::repr(topic)) +
                   " (a topic to publish to is not empty and holds no '#', '+' or NUL character)");
}

bool alive(py::handle thread) { return !thread.is_none() && py::bool_(thread.attr("is_alive")()); }

// The publisher and statistics threads, unless they run already: they
// serve every lane of the sink.
void start_threads(py::object self) {
  // The JSON writer's fallback loads numpy and protobuf: loaded here, on
  // the caller's thread, not by the publisher's first batch (a fork in the
  // middle of that import would leave its lock held in the child), nor at
  // exit, where it would eat the time left for publishing.
  g_json_fallback.get();
  if (!alive(self.attr("_thread"))) {
    py::object publisher = qvx::make_thread(self.attr("_run"), true, "telemetry-sink-publisher");
    self.attr("_thread") = publisher;
    publisher.attr("start")();
  }
  if (!alive(self.attr("_thread_stats"))) {
    py::object stats = qvx::make_thread(self.attr("_run_stats"), true, "telemetry-sink-stats");
    self.attr("_thread_stats") = stats;
    stats.attr("start")();
  }
}

// Once connected: the threads, then the debug line.
void start_publishing(py::object self, const Address& address) {
  start_threads(self);
  logger().attr("debug")("Historian Started (MQTT Endpoint: '" + text(address.hostname) + ":" +
                         text(address.port) + "', Topic: '" + text(self.attr("_topic")) + "')");
}

// `enable` calls of a sink take turns: held for the whole call.
class EnableTurn {
 public:
  explicit EnableTurn(py::handle self) {
    Publishing& p = publishing(self);
    if (!p.enable_lock) {
      // Making the lock runs Python code, during which another first call
      // may make one: the first one stored is the one taken.
      py::object lock = py::module_::import("threading").attr("RLock")();
      if (!p.enable_lock) p.enable_lock = lock;
    }
    lock_ = p.enable_lock;
    lock_.attr("acquire")();
  }
  ~EnableTurn() {
    try {
      lock_.attr("release")();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("releasing the run-event sink's enable lock");
    }
  }
  EnableTurn(const EnableTurn&) = delete;
  EnableTurn& operator=(const EnableTurn&) = delete;

 private:
  py::object lock_;
};

void store(py::object self, py::object run_id, py::object moniker_mqtt, py::object topic, py::object source) {
  self.attr("_run_id") = run_id;
  self.attr("_moniker_mqtt") = moniker_mqtt;
  self.attr("_topic") = topic;
  self.attr("_source") = source;
}

bool same(py::handle a, py::handle b) { return a.is_none() ? b.is_none() : (!b.is_none() && a.equal(b)); }

// The broker address of the sink's settings as it may be logged.
std::string broker_for_log(py::handle moniker_mqtt) {
  if (moniker_mqtt.is_none()) return "None";
  return qvx::catch_exception([&] { return redacted(g_urlparse.attr("urlparse")(moniker_mqtt)); },
                              [](py::object) { return std::string("(an unreadable address)"); });
}

// Gives the sink a new lane around `client` with the new settings and
// retires the lane in use, which keeps its queue, client and topic: its
// records go on to the old client for at most HISTORIAN_CONNECT_TIMEOUT
// seconds (the publisher sees to it). `up`: the client is connected.
void move(py::object self, py::object client, bool up, py::object run_id, py::object moniker_mqtt,
          py::object topic, py::object source) {
  Publishing& p = publishing(self);
  py::object items = fresh_queue(self.attr("_items"));
  LanePtr lane = p.current;
  lane->bound = g_settings.attr("settings").attr("HISTORIAN_CONNECT_TIMEOUT").cast<double>();
  lane->until = now() + lane->bound;
  lane->broker = broker_for_log(self.attr("_moniker_mqtt"));
  // From here on no Python code runs until the new lane is in place: a
  // record sunk meanwhile is queued with the old settings on the old lane,
  // or with the new ones on the new lane.
  lane->route = route_of(self);
  p.retired.push_back(lane);
  p.current = std::make_shared<Lane>();
  self.attr("_items") = items;
  store(self, run_id, moniker_mqtt, topic, source);
  self.attr("_client") = client;
  p.connected = up ? client : py::object();
}

void enable(py::object self, py::object run_id, py::object moniker_mqtt, py::object topic, py::object source) {
  qvx::require_exact(run_id, &PyUnicode_Type, "run_id", "str");
  check_text_or_none(moniker_mqtt, "moniker_mqtt");
  check_text_or_none(topic, "topic");
  check_text_or_none(source, "source");
  check_topic(topic);

  EnableTurn turn(self);
  if (py::bool_(self.attr("_is_failed"))) {
    const std::string& failure = publishing(self).failure;
    logger().attr("warning")(failure.empty()
                                 ? std::string("The historian stays disabled because of an earlier failure to "
                                               "connect to the MQTT Broker")
                                 : "The historian stays disabled because of an earlier failure: " + failure);
    return;
  }
  // An enable of the child's own replaces the parent's settings: no
  // connection is made for those any more.
  forget_resume(self.ptr());

  // The client made for the sink's settings: connected, or reconnecting by
  // itself while its broker is away.
  const bool in_use = !self.attr("_client").is_none();
  if (in_use && same(run_id, self.attr("_run_id")) && same(moniker_mqtt, self.attr("_moniker_mqtt")) &&
      same(topic, self.attr("_topic"))) {
    // The same connection: kept, and with it every record on its way.
    self.attr("_source") = source;
    start_threads(self);
    return;
  }
  if (in_use && (moniker_mqtt.is_none() || topic.is_none())) {
    // A connection in use stays as it is, with the settings it was made for.
    logger().attr("warning")(std::string("Could not enable the historian as the ") +
                             (moniker_mqtt.is_none() ? "moniker_mqtt" : "topic") + " (None) was missing");
    return;
  }
  Address address;
  if (in_use) {
    // The connection in use goes on with its own settings until the new one
    // is made: an address the parser rejects changes nothing.
    address = parse_address(moniker_mqtt);
    self.attr("_client_id") = client_id_for(source);
  } else {
    store(self, run_id, moniker_mqtt, topic, source);
    new_client_id(self);
    if (moniker_mqtt.is_none()) {
      logger().attr("warning")("Could not enable the historian as the moniker_mqtt (" + text(moniker_mqtt) +
                               ") was missing");
      return;
    }
    if (topic.is_none()) {
      logger().attr("warning")("Could not enable the historian as the topic (" + text(topic) + ") was missing");
      return;
    }
    address = parse_address(moniker_mqtt);
  }

  publishing(self).made = py::object();
  py::object ok = self.attr("_mqtt_connect")(address.hostname, address.port,
                                             py::arg("username") = address.username,
                                             py::arg("password") = address.password);
  py::object made = publishing(self).made;
  publishing(self).made = py::object();
  if (!py::bool_(ok)) {
    // Failed for the process: the client of the attempt (not connected)
    // takes the place of the one in use.
    if (in_use) move(self, made ? made : py::none(), false, run_id, moniker_mqtt, topic, source);
    else if (made) self.attr("_client") = made;
    Publishing& p = publishing(self);
    p.failure = "the connection to the MQTT Broker at " + redacted(address.parsed) + " failed (" +
                (p.failure.empty() ? std::string("an error") : p.failure) + ")";
    logger().attr("warning")("Could not connect to the MQTT Broker at " + redacted(address.parsed));
    return;
  }
  if (made) {
    if (in_use) {
      move(self, made, true, run_id, moniker_mqtt, topic, source);
    } else {
      self.attr("_client") = made;
      publishing(self).connected = made;
    }
  }
  start_publishing(self, address);
}

// Connects a new client with `_client_id`; the client is the sink's only
// once `enable` puts it in place. A failed attempt fails the sink.
bool mqtt_connect(py::object self, py::object hostname, py::object port, py::object username,
                  py::object password) {
  Address a;
  a.hostname = hostname;
  a.port = port;
  a.username = username;
  a.password = password;
  return qvx::catch_exception(
      [&]() -> bool {
        connect_client(self, self.attr("_client_id"), a, [&](py::object client) { publishing(self).made = client; });
        return true;
      },
      [&](py::object err) -> bool {
        self.attr("_is_failed") = py::bool_(true);
        publishing(self).failure = text(err);
        logger().attr("error")("Could not connect to MQTT Broker: " + text(err));
        return false;
      });
}

// --------------------------------------------------------------------------
// sink
// --------------------------------------------------------------------------

// Queues the record on the sink's lane in use. The lane, its queue and the
// record's run id and source are read in one step (no Python code runs in
// between), so the record goes where the settings it carries send it; the
// lane counts the call until the record is in its queue, so a lane retired
// meanwhile is not closed before it. A lane the exit has counted takes
// nothing more.
//
// Beyond the cap (what waits for the publisher and its client) the record
// is dropped and counted, and so is every record after it until the
// publisher finds the lane down to half the cap: part of an episode of
// drops, which the publisher names. Nothing here waits, or takes a lock the
// publisher holds while it writes.
void put_record(py::handle self, py::handle category, py::handle category_sub, py::handle data) {
  const Names& n = *g_names;
  Lane* in_use = publishing(self).current.get();
  if (in_use->closed) return;
  if (in_use->dropping) {
    ++in_use->dropped;
    return;
  }
  if (in_use->cap < 0) {
    in_use->cap = max_waiting_records(self);
    return put_record(self, category, category_sub, data);  // Python code ran: read again
  }
  py::object items = attr(self, n.items);
  Plain plain;
  const bool is_plain = plain_queue(items.ptr(), plain);
  long queued = 0;
  if (is_plain) {
    queued = static_cast<long>(PyObject_Length(plain.deque.ptr()));
  } else {
    // Another kind of queue is asked through its methods (Python code runs):
    // the lane and queue are read again after.
    queued = queued_records(items);
    if (publishing(self).current.get() != in_use) return put_record(self, category, category_sub, data);
    if (in_use->closed) return;
    items = attr(self, n.items);
  }
  Lane& lane = *in_use;
  if (!lane.dropping && pending(queued, lane) >= lane.cap) {
    start_dropping(lane);
  }
  if (lane.dropping) {
    ++lane.dropped;
    return;
  }
  py::object run_id = attr(self, n.run_id);
  py::object source = attr(self, n.source);
  struct Sinking {
    Lane& lane;
    explicit Sinking(Lane& lane) : lane(lane) { ++lane.sinking; }
    ~Sinking() { --lane.sinking; }
  } sinking(lane);
  py::object record = qvx::steal(PyDict_New());
  const py::handle values[5] = {run_id, source, category, category_sub, data};
  for (int i = 0; i < 5; ++i) {
    if (PyDict_SetItem(record.ptr(), n.keys[i], values[i].ptr()) != 0) throw py::error_already_set();
  }
  if (is_plain) put_plain(items.ptr(), plain, record.ptr());
  else qvx::steal(PyObject_CallMethodObjArgs(items.ptr(), n.put, record.ptr(), nullptr));
}

void sink(py::object self, py::object category, py::object category_sub, py::object data) {
  qvx::require_exact(category, &PyUnicode_Type, "category", "str");
  qvx::require_exact(category_sub, &PyUnicode_Type, "category_sub", "str");
  if (resuming(self.ptr())) {
    // Queued before the connecting thread starts: a connection that fails
    // at once finds the record and drops it.
    put_record(self, category, category_sub, data);
    start_resume(self);
    return;
  }
  py::object client = attr(self, g_names->client);
  if (client.is_none()) return;
  py::object up = qvx::steal(PyObject_CallMethodObjArgs(client.ptr(), g_names->is_connected, nullptr));
  // While the client the sink connected is away (it reconnects by itself),
  // the record waits in the lane; any other client that is not connected
  // (a failed attempt's) takes nothing.
  if (!py::bool_(up) && client.ptr() != publishing(self).connected.ptr()) return;
  put_record(self, category, category_sub, data);
}

// --------------------------------------------------------------------------
// For the package's callers on the step path
// --------------------------------------------------------------------------

// The sink as made at module load, its class's own `sink` and the names
// read below (kept for the process).
PyObject* g_singleton = nullptr;
PyObject* g_sink_method = nullptr;

// Whether `sink(...)` on `obj` would do nothing but return: `obj` is this
// module's sink, its `sink` is still the class's own (not replaced on the
// class or the instance), and no broker client has been set. A caller that
// records an event on every call (the servicer) asks this first and skips
// building the call. Never fails: anything unexpected answers false, so the
// caller takes the full call.
bool idle(PyObject* obj) {
  if (obj != g_singleton || _PyType_Lookup(Py_TYPE(obj), g_names->sink) != g_sink_method) return false;
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* own = PyDict_GetItemWithError(dict, g_names->sink);  // borrowed
  Py_DECREF(dict);
  if (own != nullptr || PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  PyObject* client = PyObject_GetAttr(obj, g_names->client);
  if (client == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool none = client == Py_None;
  Py_DECREF(client);
  return none && !resuming(obj);
}

}  // namespace qvx_sink

// The documentation of enable, in the words of the README.
constexpr const char* kEnableDoc =
    R"(Connects to the broker at `moniker_mqtt` (mqtt://host:port, or
mqtt://user:password@host:port) and starts publishing run events to `topic`,
with `run_id` and `source`.

Returns within HISTORIAN_CONNECT_TIMEOUT seconds plus one second at most,
whatever the address does, its host name's lookup included (looked up on a
thread of the sink's own, which is left to itself if it never answers). A
connection that fails is not raised: the log names what was awaited and for
how long ("Could not connect to MQTT Broker: no connection to the broker
within 3.0 seconds: the host name H was not resolved in that time"), and the
sink is off for
the rest of the process (a later `enable` logs the earlier failure and
changes nothing). A repeated `enable` with the same run id, broker and topic
keeps the connection it has; one with another connects a new client first
and only then moves the sink to it (run events sunk before still go to the
old broker, for at most HISTORIAN_CONNECT_TIMEOUT seconds). A topic that is
empty or holds '#', '+' or a NUL character raises ValueError before anything
connects; arguments that are not text raise TypeError.)";

using namespace qvx_sink;

PYBIND11_MODULE(telemetry_sink, m) {
  m.doc() = "The run-event sink: run events published in batches to the historian's MQTT broker.";
  g_self = m.ptr();
  Py_INCREF(g_self);  // the module lives as long as the process
  g_names = new Names{qvx::intern("sink"),
                      qvx::intern("_client"),
                      qvx::intern("_items"),
                      qvx::intern("_topic"),
                      qvx::intern("_run_id"),
                      qvx::intern("_source"),
                      {qvx::intern("run_id"), qvx::intern("source"), qvx::intern("category"),
                       qvx::intern("category_sub"), qvx::intern("data")},
                      qvx::intern("put"),
                      qvx::intern("is_connected")};

  init_queue_parts();
  init_connect_parts();

  py::object singleton_meta = py::module_::import("quillavex_core.utils.singleton").attr("SingletonMeta");
  qvx::module_logger(m);

  // One empty mapping shared by every record sunk without data.
  py::dict no_data;

  py::object cls = qvx::ClassBuilder(m, "TelemetrySink")
      .meta(singleton_meta)
      .doc("Queues run events and publishes them to the historian's MQTT broker; one instance per process.")
      .attr("_client", py::none())
      .attr("_run_id", py::none())
      .attr("_moniker_mqtt", py::none())
      .attr("_topic", py::none())
      .attr("_source", py::none())
      .attr("_client_id", py::none())
      .attr("_items", g_queue.attr("Queue")(py::arg("maxsize") = 0))
      .attr("_thread", py::none())
      .attr("_thread_stats", py::none())
      .attr("_stats_items_processed_counter", py::int_(0))
      .attr("_stats_delay_s", py::int_(60))
      .attr("_is_failed", py::bool_(false))
      // Pauses: between tests for the broker's acknowledgement, and of the
      // publisher while the queue is empty.
      .attr("_connect_poll_s", py::float_(0.5))
      .attr("_idle_sleep_s", py::float_(0.1))
      // The cap: run events that wait for the publisher and its client
      // (queued, being written, waiting for a connection, held unwritten by
      // the client), and the bytes of the messages written from them.
      .attr("_max_waiting_records", py::int_(20000))
      .attr("_max_held_bytes", py::int_(16 * 1024 * 1024))
      // An episode of drops beyond the cap: a line with the count at most
      // this often while it drops, and its end once nothing was dropped for
      // this long.
      .attr("_drops_report_s", py::float_(10.0))
      .attr("_drops_calm_s", py::float_(2.0))
      // The client's pause before it tries to connect again after a lost
      // connection: doubled with each failed attempt, up to the second.
      .attr("_reconnect_min_s", py::float_(0.5))
      .attr("_reconnect_max_s", py::float_(2.0))
      .method("enable", &enable, py::arg("run_id"), py::arg_v("moniker_mqtt", py::none(), "None"),
              py::arg_v("topic", py::str("events"), "'events'"), py::arg_v("source", py::str("sdk"), "'sdk'"),
              kEnableDoc)
      .method("_mqtt_connect", &mqtt_connect, py::arg("hostname"), py::arg("port"),
              py::arg_v("username", py::none(), "None"), py::arg_v("password", py::none(), "None"))
      .method("sink", &sink, py::arg("category"), py::arg_v("category_sub", py::str(""), "''"),
              py::arg_v("data", no_data, "{}"), "Queues one run event for the historian's MQTT broker (nothing happens while the historian is off). "
              "While the broker is away, run events wait within the sink's cap; beyond it they are dropped, "
              "and every drop is named in a warning.")
      .method("_run", &run)
      .method("_run_stats", &run_stats)
      .finish();

  m.attr("telemetry_sink") = cls();
  g_class = cls.inc_ref().ptr();
  qvx::at_fork_in_child("quillavex_core.singletons.telemetry_sink", "_after_fork_in_child",
                        [] { after_fork_in_child(); });

  g_singleton = py::object(m.attr("telemetry_sink")).release().ptr();
  g_sink_method = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), g_names->sink);
  Py_XINCREF(g_sink_method);
  qvx::export_api(m, "_sink_api", new qvx::SinkApi{&idle});

  // Registered when the module loads, before any runtime registers its
  // `_cleanup`: exit hooks run last-registered first, so the flush comes
  // after them and publishes what they sink too.
  py::module_::import("atexit").attr("register")(qvx::function("_flush_at_exit", [] { flush_at_exit(); }));
}
