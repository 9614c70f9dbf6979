// The run-event sink: queues run events and publishes them in batches of at
// most 10 to the historian's MQTT broker.
//
// `enable` connects on the caller's thread and, once the broker has accepted
// the client, starts the publisher and statistics threads. `sink` only tests
// the connection and puts the record on the queue; JSON writing and network
// traffic happen on the publisher thread.
#include <qvx/step_apis.hpp>
#include <qvx/support.hpp>

#include <string>

namespace {

constexpr int kBatchSize = 10;

qvx::LazyModule g_settings("quillavex_core.settings");
qvx::LazyModule g_json("json");
qvx::LazyModule g_queue("queue");
qvx::LazyModule g_uuid("uuid");
qvx::LazyModule g_urlparse("urllib.parse");
qvx::LazyModule g_time("time");

// This module, kept for the life of the process.
PyObject* g_self = nullptr;

py::object logger() { return py::reinterpret_borrow<py::object>(g_self).attr("logger"); }

std::string text(py::handle v) { return qvx::str_of(v); }

// The broker address as it may be logged, rebuilt from the parse made for
// connecting: the whole user-info is hidden (***@host), except the user name
// when a password follows it (user:***@host).
std::string redacted(py::object parsed) {
  std::string netloc = text(parsed.attr("netloc"));
  auto at = netloc.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = netloc.substr(0, at);
    auto colon = userinfo.find(':');
    std::string shown = colon == std::string::npos ? "***" : userinfo.substr(0, colon) + ":***";
    parsed = parsed.attr("_replace")(py::arg("netloc") = shown + netloc.substr(at));
  }
  return text(parsed.attr("geturl")());
}

// json.dumps(value, cls=JsonFallback), the encoder looked up at each call.
py::object to_json(py::handle value) {
  py::object fallback = py::module_::import("quillavex_core.utils.json_fallback").attr("JsonFallback");
  return g_json.attr("dumps")(value, py::arg("cls") = fallback);
}

py::object check_text_or_none(py::object v, const char* arg) {
  qvx::require_exact_or_none(v, &PyUnicode_Type, arg, "str");
  return v;
}

// --------------------------------------------------------------------------
// enable
// --------------------------------------------------------------------------

void enable(py::object self, py::object run_id, py::object moniker_mqtt, py::object topic, py::object source) {
  qvx::require_exact(run_id, &PyUnicode_Type, "run_id", "str");
  check_text_or_none(moniker_mqtt, "moniker_mqtt");
  check_text_or_none(topic, "topic");
  check_text_or_none(source, "source");

  if (py::bool_(self.attr("_is_failed"))) return;

  self.attr("_run_id") = run_id;
  self.attr("_moniker_mqtt") = moniker_mqtt;
  self.attr("_topic") = topic;
  self.attr("_source") = source;
  self.attr("_client_id") = py::str(source) + py::str("-") + g_uuid.attr("uuid4")().attr("hex");

  if (moniker_mqtt.is_none()) {
    logger().attr("warning")("Could not enable the historian as the moniker_mqtt (" + text(moniker_mqtt) +
                             ") was missing");
    return;
  }
  if (topic.is_none()) {
    logger().attr("warning")("Could not enable the historian as the topic (" + text(topic) + ") was missing");
    return;
  }

  // Host and port of the network location; an address the parser rejects
  // raises here, before any connection attempt.
  py::object moniker_parsed = g_urlparse.attr("urlparse")(moniker_mqtt);
  py::object hostname = moniker_parsed.attr("hostname");
  py::object port = moniker_parsed.attr("port");
  // Credentials in the address log in to the broker.
  py::object username = moniker_parsed.attr("username");
  py::object password = moniker_parsed.attr("password");
  if (!username.is_none()) username = g_urlparse.attr("unquote")(username);
  if (!password.is_none()) password = g_urlparse.attr("unquote")(password);

  py::object connected = self.attr("_mqtt_connect")(hostname, port, py::arg("username") = username,
                                                    py::arg("password") = password);
  if (!py::bool_(connected)) {
    logger().attr("warning")("Could not connect to the MQTT Broker at " + redacted(moniker_parsed));
    return;
  }

  py::object publisher = qvx::make_thread(self.attr("_run"), true, "telemetry-sink-publisher");
  self.attr("_thread") = publisher;
  publisher.attr("start")();
  py::object stats = qvx::make_thread(self.attr("_run_stats"), true, "telemetry-sink-stats");
  self.attr("_thread_stats") = stats;
  stats.attr("start")();

  logger().attr("debug")("Historian Started (MQTT Endpoint: '" + text(hostname) + ":" + text(port) +
                         "', Topic: '" + text(self.attr("_topic")) + "')");
}

// Stops the network thread of a client that never got connected, so that
// it neither keeps reconnecting nor turns connected behind a failed sink.
void stop_client(py::object client) {
  qvx::catch_exception([&] { client.attr("disconnect")(); }, [](py::object) {});
  qvx::catch_exception([&] { client.attr("loop_stop")(); }, [](py::object) {});
}

bool mqtt_connect(py::object self, py::object hostname, py::object port, py::object username,
                  py::object password) {
  return qvx::catch_exception(
      [&]() -> bool {
        py::module_ mqtt = py::module_::import("paho.mqtt.client");
        py::object client = mqtt.attr("Client")(mqtt.attr("CallbackAPIVersion").attr("VERSION2"),
                                                py::arg("client_id") = self.attr("_client_id"));
        self.attr("_client") = client;
        if (!username.is_none()) client.attr("username_pw_set")(username, password);
        client.attr("connect")(hostname, port);
        client.attr("loop_start")();

        // The acknowledgement is awaited for HISTORIAN_CONNECT_TIMEOUT seconds
        // at most: a broker that accepts the connection and never answers
        // must not hold the caller for ever.
        double bound = g_settings.attr("settings").attr("HISTORIAN_CONNECT_TIMEOUT").cast<double>();
        double deadline = g_time.attr("monotonic")().cast<double>() + bound;
        while (!py::bool_(client.attr("is_connected")())) {
          if (g_time.attr("monotonic")().cast<double>() >= deadline) {
            stop_client(client);
            qvx::raise_general("no acknowledgement from the broker within " + text(py::float_(bound)) +
                               " seconds");
          }
          logger().attr("debug")("Waiting for MQTT Broker connection...");
          qvx::sleep(self.attr("_connect_poll_s").cast<double>());
        }
        return true;
      },
      [&](py::object err) -> bool {
        self.attr("_is_failed") = py::bool_(true);
        logger().attr("error")("Could not connect to MQTT Broker: " + text(err));
        return false;
      });
}

// --------------------------------------------------------------------------
// sink
// --------------------------------------------------------------------------

void sink(py::object self, py::object category, py::object category_sub, py::object data) {
  qvx::require_exact(category, &PyUnicode_Type, "category", "str");
  qvx::require_exact(category_sub, &PyUnicode_Type, "category_sub", "str");
  py::object client = self.attr("_client");
  if (client.is_none()) return;
  if (!py::bool_(client.attr("is_connected")())) return;
  py::dict record;
  record["run_id"] = self.attr("_run_id");
  record["source"] = self.attr("_source");
  record["category"] = category;
  record["category_sub"] = category_sub;
  record["data"] = data;
  self.attr("_items").attr("put")(record);
}

// --------------------------------------------------------------------------
// Threads
// --------------------------------------------------------------------------

[[noreturn]] void run(py::object self) {
  for (;;) {
    qvx::checkpoint();  // a full queue must not hold the exit up
    py::object items = self.attr("_items");
    if (py::bool_(items.attr("empty")())) {
      qvx::sleep(self.attr("_idle_sleep_s").cast<double>());
      continue;
    }
    py::list batch;
    while (!py::bool_(items.attr("empty")()) && py::len(batch) < kBatchSize) batch.append(items.attr("get")());

    // Counted before publishing; no Python code runs between the read and
    // the write, so the statistics thread never loses an update.
    py::object count = self.attr("_stats_items_processed_counter");
    self.attr("_stats_items_processed_counter") = count + py::int_(py::len(batch));

    // A batch that cannot be written or published is logged and dropped;
    // the publisher goes on with the next one.
    qvx::catch_exception(
        [&] {
          py::dict message;
          message["data"] = to_json(batch);
          message["datacontenttype"] = "application/json";
          py::object payload = to_json(message);
          self.attr("_client").attr("publish")(self.attr("_topic"), payload);
        },
        [&](py::object err) {
          logger().attr("error")("Dropped a batch of " + std::to_string(py::len(batch)) +
                                 " run events: " + qvx::type_name(err) + ": " + text(err));
        });
  }
}

[[noreturn]] void run_stats(py::object self) {
  for (;;) {
    // Read and reset in one step (no Python code runs in between).
    py::object count = self.attr("_stats_items_processed_counter");
    self.attr("_stats_items_processed_counter") = py::int_(0);
    py::object delay = self.attr("_stats_delay_s");
    PyObject* q = PyNumber_TrueDivide(count.ptr(), delay.ptr());
    if (q == nullptr) throw py::error_already_set();
    py::float_ items_per_s(py::reinterpret_steal<py::object>(q));
    logger().attr("debug")("Items Sinked: " + text(count) + " (last " + text(delay) + "s - " + text(items_per_s) +
                           " items/s)");
    qvx::sleep(delay.cast<double>());
  }
}

// --------------------------------------------------------------------------
// For the package's callers on the step path
// --------------------------------------------------------------------------

// The sink as made at module load, its class's own `sink` and the names
// read below (kept for the process).
PyObject* g_singleton = nullptr;
PyObject* g_sink_method = nullptr;
PyObject* g_name_sink = nullptr;
PyObject* g_name_client = nullptr;

// Whether `sink(...)` on `obj` would do nothing but return: `obj` is this
// module's sink, its `sink` is still the class's own (not replaced on the
// class or the instance), and no broker client has been set. A caller that
// records an event on every call (the servicer) asks this first and skips
// building the call. Never fails: anything unexpected answers false, so the
// caller takes the full call.
bool idle(PyObject* obj) {
  if (obj != g_singleton || _PyType_Lookup(Py_TYPE(obj), g_name_sink) != g_sink_method) return false;
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* own = PyDict_GetItemWithError(dict, g_name_sink);  // borrowed
  Py_DECREF(dict);
  if (own != nullptr || PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  PyObject* client = PyObject_GetAttr(obj, g_name_client);
  if (client == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool none = client == Py_None;
  Py_DECREF(client);
  return none;
}

}  // namespace

PYBIND11_MODULE(telemetry_sink, m) {
  m.doc() = "The run-event sink: run events published in batches to the historian's MQTT broker.";
  g_self = m.ptr();
  Py_INCREF(g_self);  // the module lives as long as the process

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
      .method("enable", &enable, py::arg("run_id"), py::arg_v("moniker_mqtt", py::none(), "None"),
              py::arg_v("topic", py::str("events"), "'events'"), py::arg_v("source", py::str("sdk"), "'sdk'"),
              "Connects to the broker at `moniker_mqtt` and starts publishing run events to `topic`.")
      .method("_mqtt_connect", &mqtt_connect, py::arg("hostname"), py::arg("port"),
              py::arg_v("username", py::none(), "None"), py::arg_v("password", py::none(), "None"))
      .method("sink", &sink, py::arg("category"), py::arg_v("category_sub", py::str(""), "''"),
              py::arg_v("data", no_data, "{}"), "Queues one run event while the broker connection is up.")
      .method("_run", &run)
      .method("_run_stats", &run_stats)
      .finish();

  m.attr("telemetry_sink") = cls();

  g_singleton = py::object(m.attr("telemetry_sink")).release().ptr();
  g_name_sink = PyUnicode_InternFromString("sink");
  g_name_client = PyUnicode_InternFromString("_client");
  if (g_name_sink == nullptr || g_name_client == nullptr) throw py::error_already_set();
  g_sink_method = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), g_name_sink);
  Py_XINCREF(g_sink_method);
  qvx::export_api(m, "_sink_api", new qvx::SinkApi{&idle});
}
