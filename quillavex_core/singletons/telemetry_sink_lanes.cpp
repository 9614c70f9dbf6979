// The lanes of the run-event sink and their clients. A lane is one
// connection's way out: the queue its records wait in, the client and the
// topic. A record goes from the queue into the publisher's hands, is written
// into a message that waits in the lane while the client is away, and is
// handed to the client, which holds it until written out. Here: the lane's
// bookkeeping of what it holds, the queue (a plain `queue.Queue` used under
// its own lock without running Python code), and making and connecting the
// clients.
#include "telemetry_sink.hpp"

namespace qvx_sink {

qvx::LazyModule g_settings("quillavex_core.settings");
qvx::LazyModule g_json_fallback("quillavex_core.utils.json_fallback");
qvx::LazyModule g_queue("queue");
qvx::LazyModule g_uuid("uuid");
qvx::LazyModule g_urlparse("urllib.parse");
qvx::LazyModule g_time("time");
qvx::LazyModule g_socket("socket");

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
    parsed = parsed.attr("_replace")(py::arg("netloc") = qvx::hidden_userinfo(netloc.substr(0, at)) + netloc.substr(at));
  }
  return text(parsed.attr("geturl")());
}

// What json.dumps(value, cls=JsonFallback) writes, the encoder class looked
// up at each call. The encoder json.dumps would make for it (the writer's
// default settings) is made once per class and kept: two a batch cost as
// much as a tenth of the batch's writing.
py::object to_json(py::handle value) {
  static PyObject* made_for = nullptr;  // the class of `encoder`; every one made is kept for the process
  static PyObject* encoder = nullptr;
  py::object cls = g_json_fallback.attr("JsonFallback");
  if (cls.ptr() != made_for) {
    py::object made = cls(py::arg("skipkeys") = false, py::arg("ensure_ascii") = true,
                          py::arg("check_circular") = true, py::arg("allow_nan") = true,
                          py::arg("indent") = py::none(), py::arg("separators") = py::none(),
                          py::arg("default") = py::none(), py::arg("sort_keys") = false);
    // Another thread may have made one meanwhile: the last one made is kept.
    made_for = cls.inc_ref().ptr();
    encoder = made.release().ptr();
  }
  py::object kept = py::reinterpret_borrow<py::object>(encoder);
  return kept.attr("encode")(value);
}

// --------------------------------------------------------------------------
// Lanes
// --------------------------------------------------------------------------

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
Names* g_names = nullptr;

// Never released: its Python objects must outlive every thread.
std::unordered_map<PyObject*, Publishing>* g_publishing = new std::unordered_map<PyObject*, Publishing>();

// The route of the sink's lane in use, read in one step (no Python code
// runs in between).
Route route_of(py::handle self) {
  const Names& n = *g_names;
  return {attr(self, n.items), attr(self, n.client), attr(self, n.topic)};
}

bool connected(py::handle client) { return !client.is_none() && py::bool_(client.attr("is_connected")()); }

std::string error_text(py::handle err) { return qvx::type_name(err) + ": " + text(err); }

// What became of a message handed to a client.
enum class Fate { unwritten, written, refused, failed };

long return_code(py::handle info) {
  return qvx::catch_exception([&] { return py::int_(info.attr("rc")).cast<long>(); }, [](py::object) { return 0L; });
}

bool refused_code(long rc) { return rc == kNoConnection || rc == kConnectionLost; }

// Written out, still held, refused (never taken, or thrown away at a lost
// connection: sent again later) or failed (`why` says how). The client's
// network thread may mark the message lost between the two reads (a
// reconnect): its return code then tells.
Fate fate_of(const Held& h, std::string& why) {
  bool published = false;
  py::object error;
  qvx::catch_exception([&] { published = py::bool_(h.info.attr("is_published")()).cast<bool>(); },
                       [&](py::object err) { error = err; });
  long rc = return_code(h.info);
  if (refused_code(rc)) return Fate::refused;
  if (error) {
    why = error_text(error);
    return Fate::failed;
  }
  if (rc > 0) {
    why = "the MQTT client did not send it (return code " + std::to_string(rc) + ")";
    return Fate::failed;
  }
  return published ? Fate::written : Fate::unwritten;
}

void push_waiting_front(Lane& lane, std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    lane.waiting_bytes += it->bytes;
    lane.waiting_recs += it->records;
    lane.waiting.push_front(std::move(*it));
  }
}

// Forgets the messages at the front that the client has written out (it
// writes them in order); those it refused wait in the lane again, ahead of
// the rest.
void prune(Lane& lane) {
  std::vector<Message> again;
  // An interrupt while the client is asked keeps every message counted.
  struct Again {
    Lane& lane;
    std::vector<Message>& messages;
    ~Again() { push_waiting_front(lane, messages); }
  } put_back{lane, again};
  while (!lane.held.empty()) {
    std::string why;
    Fate fate = fate_of(lane.held.front(), why);
    if (fate == Fate::unwritten) break;
    Held h = std::move(lane.held.front());
    lane.held.pop_front();
    lane.held_bytes -= h.message.bytes;
    lane.held_recs -= h.message.records;
    if (fate == Fate::refused) again.push_back(std::move(h.message));
    else if (fate == Fate::failed) log_dropped_batch(h.message.records, why);
  }
}

long held_records(const Lane& lane) { return lane.held_recs; }

long waiting_records(const Lane& lane) { return lane.waiting_recs; }

long messages_in(const Lane& lane) { return static_cast<long>(lane.held.size() + lane.waiting.size()); }
long bytes_in(const Lane& lane) { return lane.held_bytes + lane.waiting_bytes; }

// --------------------------------------------------------------------------
// The queue
// --------------------------------------------------------------------------
//
// A plain `queue.Queue` without a size limit (the sink's own) is used under
// its lock without running Python code while the lock is held: its own
// `put` and `get` run several Python lines under it, and a thread that has to
// give up the interpreter there (every few milliseconds one does) keeps
// every other thread that sinks or publishes waiting on the lock until it
// runs again. A subclass, or a queue with a size limit, is used through its
// methods.

struct QueueParts {
  PyObject* type = nullptr;        // queue.Queue
  PyObject* lock_type = nullptr;   // the type of threading.Lock()
  PyObject* deque_type = nullptr;  // collections.deque
  PyObject* maxsize;
  PyObject* mutex;
  PyObject* queue;
  PyObject* unfinished_tasks;
  PyObject* not_empty;
  PyObject* waiters;
  PyObject* acquire;
  PyObject* release;
  PyObject* append;
  PyObject* popleft;
  PyObject* notify;
};
QueueParts* g_qp = nullptr;  // kept for the process

bool plain_queue(PyObject* items, Plain& out) {
  const QueueParts& q = *g_qp;
  if (reinterpret_cast<PyObject*>(Py_TYPE(items)) != q.type) return false;
  py::object dict = qvx::steal(PyObject_GenericGetDict(items, nullptr));
  PyObject* maxsize = PyDict_GetItemWithError(dict.ptr(), q.maxsize);  // borrowed
  PyObject* mutex = PyDict_GetItemWithError(dict.ptr(), q.mutex);
  PyObject* deque = PyDict_GetItemWithError(dict.ptr(), q.queue);
  if (PyErr_Occurred()) throw py::error_already_set();
  if (maxsize == nullptr || !PyLong_CheckExact(maxsize) || mutex == nullptr || deque == nullptr) return false;
  int positive = PyObject_RichCompareBool(maxsize, py::int_(0).ptr(), Py_GT);
  if (positive != 0) {
    if (positive < 0) throw py::error_already_set();
    return false;
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(mutex)) != q.lock_type ||
      reinterpret_cast<PyObject*>(Py_TYPE(deque)) != q.deque_type) {
    return false;
  }
  out.mutex = py::reinterpret_borrow<py::object>(mutex);
  out.deque = py::reinterpret_borrow<py::object>(deque);
  return true;
}

// Holds a plain queue's lock: taken without waiting when it is free (as it
// is, unless a thread is inside the queue's own methods).
class Locked {
 public:
  explicit Locked(const py::object& mutex) : mutex_(mutex) {
    qvx::steal(PyObject_CallMethodObjArgs(mutex_.ptr(), g_qp->acquire, nullptr));
  }
  ~Locked() {
    PyObject* r = PyObject_CallMethodObjArgs(mutex_.ptr(), g_qp->release, nullptr);
    if (r == nullptr) PyErr_WriteUnraisable(mutex_.ptr());
    Py_XDECREF(r);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  const py::object& mutex_;
};

void init_queue_parts() {
  g_qp = new QueueParts{};
  g_qp->type = py::object(g_queue.attr("Queue")).release().ptr();
  g_qp->lock_type = py::object(py::type::of(py::module_::import("threading").attr("Lock")())).release().ptr();
  g_qp->deque_type = py::object(py::module_::import("collections").attr("deque")).release().ptr();
  g_qp->maxsize = qvx::intern("maxsize");
  g_qp->mutex = qvx::intern("mutex");
  g_qp->queue = qvx::intern("queue");
  g_qp->unfinished_tasks = qvx::intern("unfinished_tasks");
  g_qp->not_empty = qvx::intern("not_empty");
  g_qp->waiters = qvx::intern("_waiters");
  g_qp->acquire = qvx::intern("acquire");
  g_qp->release = qvx::intern("release");
  g_qp->append = qvx::intern("append");
  g_qp->popleft = qvx::intern("popleft");
  g_qp->notify = qvx::intern("notify");
}

// items.put(record), for a plain queue (`q`, its parts) in one step under
// its lock.
void put_plain(PyObject* items, const Plain& q, PyObject* record) {
  const QueueParts& n = *g_qp;
  Locked locked(q.mutex);
  qvx::steal(PyObject_CallMethodObjArgs(q.deque.ptr(), n.append, record, nullptr));
  py::object tasks = attr(items, n.unfinished_tasks);
  py::object more = qvx::steal(PyNumber_Add(tasks.ptr(), py::int_(1).ptr()));
  if (PyObject_SetAttr(items, n.unfinished_tasks, more.ptr()) != 0) throw py::error_already_set();
  // A thread that waits in the queue's `get` is woken as `put` wakes it.
  py::object not_empty = attr(items, n.not_empty);
  py::object waiting = attr(not_empty, n.waiters);
  Py_ssize_t count = PyObject_Length(waiting.ptr());
  if (count < 0) throw py::error_already_set();
  if (count > 0) qvx::steal(PyObject_CallMethodObjArgs(not_empty.ptr(), n.notify, nullptr));
}

// How many records a queue holds (a hint, as the queue's own `qsize` is).
long queued_records(py::handle items) {
  Plain q;
  if (plain_queue(items.ptr(), q)) return static_cast<long>(PyObject_Length(q.deque.ptr()));
  return items.attr("qsize")().cast<long>();
}

long pending(py::handle items, const Lane& lane) { return pending(queued_records(items), lane); }

// Whether the queue is empty (a hint, as the queue's own `empty` is).
bool queue_empty(py::handle items) {
  Plain q;
  if (plain_queue(items.ptr(), q)) return PyObject_Length(q.deque.ptr()) == 0;
  return py::bool_(items.attr("empty")());
}

// Takes up to one batch of records off the queue into the publisher's hands,
// and counts it for the statistics line (no Python code runs between the
// counter's read and its write, so the statistics thread never loses an
// update).
py::list take_batch(py::handle self, Lane& lane, py::handle items) {
  py::list batch;
  Plain q;
  if (plain_queue(items.ptr(), q)) {
    // No thread waits to put (the queue has no size limit): nothing to wake.
    Locked locked(q.mutex);
    while (py::len(batch) < kBatchSize && PyObject_Length(q.deque.ptr()) > 0) {
      batch.append(qvx::steal(PyObject_CallMethodObjArgs(q.deque.ptr(), g_qp->popleft, nullptr)));
      ++lane.in_hand;
    }
  } else {
    while (!py::bool_(items.attr("empty")()) && py::len(batch) < kBatchSize) {
      py::object record = items.attr("get")();
      batch.append(record);
      ++lane.in_hand;
    }
  }
  py::object count = self.attr("_stats_items_processed_counter");
  self.attr("_stats_items_processed_counter") = count + py::int_(py::len(batch));
  return batch;
}

// Takes what is left in a queue; returns how many records that was. With
// `in_hand`, each record is counted there as it leaves the queue.
long drop_queued(py::handle items, long* in_hand) {
  long dummy = 0;
  long& hand = in_hand ? *in_hand : dummy;
  return qvx::catch_exception(
      [&] {
        Plain q;
        if (plain_queue(items.ptr(), q)) {
          // Let go of after the lock is released: a record's data may run
          // code of its own as it goes.
          py::object taken;
          {
            Locked locked(q.mutex);
            taken = qvx::steal(PySequence_List(q.deque.ptr()));
            q.deque.attr("clear")();
          }
          long n = static_cast<long>(PyList_GET_SIZE(taken.ptr()));
          hand += n;
          return n;
        }
        long n = 0;
        while (!py::bool_(items.attr("empty")())) {
          items.attr("get_nowait")();
          ++hand;
          ++n;
        }
        return n;
      },
      [](py::object) { return 0L; });
}

// A new, empty queue of the kind and size limit of `old`.
py::object fresh_queue(py::handle old) {
  py::object queue_type = g_queue.attr("Queue");
  if (!py::isinstance(old, queue_type)) return queue_type(py::arg("maxsize") = 0);
  return py::type::of(old)(py::arg("maxsize") = old.attr("maxsize"));
}

// Ends the network thread of a client, waiting until it has: the client
// then neither keeps reconnecting nor turns connected behind the sink's
// back. For a client that never got going (its connection attempt failed).
// The wait is a rest point: an exit meanwhile does not wait for it. The
// network thread never sits in a name lookup (it waits for one on a thread
// of the sink's own, and no longer once told to end): the wait is short.
void stop_client(py::object client) {
  qvx::catch_exception([&] { client.attr("disconnect")(); }, [](py::object) {});
  qvx::catch_exception([&] { qvx::call_blocking(client.attr("loop_stop")); }, [](py::object) {});
}

// Shuts the client's connection: its network thread wakes from any wait on
// a packet the broker does not take and ends (once the client is
// disconnecting). What the connection took before goes on to the broker.
void shut_connection(py::handle client) {
  qvx::catch_exception(
      [&] {
        py::object sock = client.attr("socket")();
        if (!sock.is_none()) sock.attr("shutdown")(g_socket.attr("SHUT_RDWR"));
      },
      [](py::object) {});
}


Address parse_address(py::object moniker_mqtt) {
  Address a;
  a.parsed = g_urlparse.attr("urlparse")(moniker_mqtt);
  a.hostname = a.parsed.attr("hostname");
  a.port = a.parsed.attr("port");
  a.username = a.parsed.attr("username");
  a.password = a.parsed.attr("password");
  if (!a.username.is_none()) a.username = g_urlparse.attr("unquote")(a.username);
  if (!a.password.is_none()) a.password = g_urlparse.attr("unquote")(a.password);
  return a;
}

// A client id no other client of this process has: the broker closes a
// connection whose id another connection takes.
py::object client_id_for(py::handle source) {
  return py::str(source) + py::str("-") + g_uuid.attr("uuid4")().attr("hex");
}

std::string seconds_since(double started) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::max(0.0, g_time.attr("monotonic")().cast<double>() - started));
  return buf;
}

// A new client with `client_id` and the address's credentials.
py::object new_client(py::handle self, py::object client_id, const Address& a) {
  py::module_ mqtt = py::module_::import("paho.mqtt.client");
  py::object client = client_class()(mqtt.attr("CallbackAPIVersion").attr("VERSION2"),
                                     py::arg("client_id") = client_id);
  // Once its connection is lost, the client tries again after a pause that
  // doubles with each failed attempt, up to a bound of a few seconds: it is
  // back soon after its broker, however long the broker was away.
  client.attr("reconnect_delay_set")(py::arg("min_delay") = self.attr("_reconnect_min_s"),
                                     py::arg("max_delay") = self.attr("_reconnect_max_s"));
  if (!a.username.is_none()) client.attr("username_pw_set")(a.username, a.password);
  return client;
}

// A client's first connection attempt, which its network thread makes,
// tells its waiter how it failed (refused, not answered within the client's
// connect timeout, no such host) in the client's user data: a list, empty
// until the attempt is over. The failure goes in as its first item, and the
// client stops trying; the waiter that finds the client connected closes
// the list with None, from which on a failure is none of the attempt's (the
// client reconnects by itself, as every client of the sink does). Each side
// looks and appends in one step (no Python code runs in between), so the
// attempt ends one way only.
PyObject* g_first_attempt_failed = nullptr;  // the client's on_connect_fail, kept for the process

void first_attempt_failed(py::object client, py::object noted) {
  qvx::catch_exception(
      [&] {
        if (!PyList_CheckExact(noted.ptr()) || PyList_GET_SIZE(noted.ptr()) != 0) return;
        // Called while the network thread handles the attempt's error.
        PyObject *type, *value, *trace;
        PyErr_GetExcInfo(&type, &value, &trace);
        Py_XDECREF(type);
        Py_XDECREF(trace);
        py::object error = value != nullptr ? py::reinterpret_steal<py::object>(value) : py::none();
        if (error.is_none()) {
          error = py::reinterpret_borrow<py::object>(PyExc_Exception)("the connection attempt failed");
        } else {
          // Nothing of the network thread's frames is kept with it.
          PyException_SetTraceback(error.ptr(), Py_None);
        }
        if (PyList_GET_SIZE(noted.ptr()) != 0) return;  // (making the error may have run Python code)
        if (PyList_Append(noted.ptr(), error.ptr()) != 0) throw py::error_already_set();
        client.attr("disconnect")();
      },
      [](py::object) {});
}

void init_connect_parts() {
  g_first_attempt_failed = qvx::function("_first_attempt_failed", &first_attempt_failed).release().ptr();
}

py::object await_connection(py::object client, double started, double deadline, double poll,
                            const std::function<void()>& meanwhile, bool stop) {
  // The first looks come soon (a broker on the same host answers within
  // milliseconds, a closed port at once), then every `poll` seconds.
  double pause = std::min(poll, 0.01);
  for (;;) {
    py::object noted = client.attr("user_data_get")();
    if (!PyList_CheckExact(noted.ptr())) noted = py::list();  // (not the attempt's own: nothing noted)
    const bool up = py::bool_(client.attr("is_connected")());
    if (up && PyList_GET_SIZE(noted.ptr()) == 0) {
      // Connected: from here on a failed attempt is a reconnect's.
      if (PyList_Append(noted.ptr(), Py_None) != 0) throw py::error_already_set();
      client.attr("on_connect_fail") = py::none();
      return client;
    }
    if (PyList_GET_SIZE(noted.ptr()) > 0) {
      py::object error = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(noted.ptr(), 0));
      if (stop) stop_client(client);
      if (py::isinstance(error, g_socket.attr("timeout"))) {
        qvx::raise_general("no connection to the broker within " + seconds_since(started) + " seconds");
      }
      qvx::raise_instance(error);
    }
    double rest = deadline - g_time.attr("monotonic")().cast<double>();
    if (rest <= 0) {
      // Its network connection made, or not yet.
      const bool reached = !client.attr("socket")().is_none();
      if (stop) stop_client(client);
      qvx::raise_general(std::string(reached ? "no acknowledgement from" : "no connection to") +
                         " the broker within " + seconds_since(started) + " seconds");
    }
    logger().attr("debug")("Waiting for MQTT Broker connection...");
    if (meanwhile) meanwhile();
    qvx::sleep(std::min(rest, pause));
    pause = std::min(pause * 2, poll);
  }
}

// Looks the broker's host name up, makes a client with `client_id`,
// connects it to the addresses found and waits for the broker's
// acknowledgement; `made` is given the client as soon as it exists. Raises
// when no connection is made. A client `threaded` has its own network
// thread, which makes the network connection too: the caller only waits,
// at rest points, and runs `meanwhile` at each look (the lookup's too).
// Otherwise the caller connects and runs the client's loop itself (at exit,
// when no thread can be started any more), and `within` bounds the whole
// attempt.
//
// The whole attempt, the lookup and the network connection to every address
// included, takes at most HISTORIAN_CONNECT_TIMEOUT seconds (or `within`):
// the first network connection has what is left of it. The client's own
// connect timeout is the whole of it: each reconnect has that much for its
// lookup and its network connection. A failure names the time that was
// waited, and a lookup that did not end in it.
py::object connect_client(py::object self, py::object client_id, const Address& a,
                          const std::function<void(py::object)>& made, bool threaded,
                          double within, const std::function<void()>& meanwhile) {
  double started = g_time.attr("monotonic")().cast<double>();
  double bound = g_settings.attr("settings").attr("HISTORIAN_CONNECT_TIMEOUT").cast<double>();
  double poll = self.attr("_connect_poll_s").cast<double>();
  if (within >= 0) {
    // A connection made while the process exits: every moment counts.
    bound = std::min(bound, within);
    poll = std::min(poll, 0.01);
  }
  const double deadline = started + bound;
  auto left = [&] { return deadline - g_time.attr("monotonic")().cast<double>(); };

  py::object addresses = look_up_broker(a, started, deadline, meanwhile);
  py::object client = new_client(self, client_id, a);
  if (made) made(client);
  first_addresses(client, addresses, deadline);
  if (left() <= 0) qvx::raise_general("no connection to the broker within " + seconds_since(started) + " seconds");
  client.attr("connect_timeout") = py::float_(bound);
  if (threaded) {
    client.attr("user_data_set")(py::list());
    client.attr("on_connect_fail") = py::reinterpret_borrow<py::object>(g_first_attempt_failed);
    client.attr("connect_async")(a.hostname, a.port);
    client.attr("loop_start")();
    return await_connection(client, started, deadline, poll, meanwhile, true);
  }
  try {
    client.attr("connect")(a.hostname, a.port);
  } catch (py::error_already_set& e) {
    if (!e.matches(g_socket.attr("timeout"))) throw;
    qvx::raise_general("no connection to the broker within " + seconds_since(started) + " seconds");
  }
  // A broker that accepts the connection and never answers must not hold
  // the caller for ever.
  while (!py::bool_(client.attr("is_connected")())) {
    double rest = left();
    if (rest <= 0) {
      stop_client(client);
      qvx::raise_general("no acknowledgement from the broker within " + seconds_since(started) + " seconds");
    }
    client.attr("loop")(std::min(rest, poll));
  }
  return client;
}

}  // namespace qvx_sink
