// The run-event sink: queues run events and publishes them in batches of at
// most 10 to the historian's MQTT broker.
//
// `enable` connects on the caller's thread and, once the broker has accepted
// the client, starts the publisher and statistics threads. `sink` only tests
// the connection (the client the sink connected counts while it reconnects
// by itself) and puts the record on the queue; JSON writing and network
// traffic happen on the publisher thread.
//
// Records travel in lanes. A lane is one connection's queue, client and
// topic: a record is queued on the lane that is the sink's when it is sunk,
// and goes to that lane's client and topic only. `enable` calls take turns.
// A repeat with the same run id, address and topic keeps the client made
// for them, connected or reconnecting by itself. Another one connects a new
// client first and then, in one step, gives the sink a new lane around it
// and retires the lane in use: the publisher goes on sending the retired
// lane's records to its own client for at most HISTORIAN_CONNECT_TIMEOUT
// seconds, drops what is left then (one warning names how many) and ends
// that client without waiting on its broker. `enable` itself waits for the
// new connection only. One publisher and one statistics thread serve every
// lane of a sink.
//
// While a lane's client is away (its connection broke and it reconnects by
// itself), the lane's records wait in the lane, written as the messages that
// will carry them, and go out once the client is back; so do the messages
// the client did not take or threw away when its connection broke. A client
// keeps what it could not write yet: a broker that stops reading while the
// connection stays up would let that grow without end. So what waits in a
// lane and what its client holds unwritten together stay within
// `_max_held_messages` messages (and `_max_held_bytes` of payload); once a
// lane is at that cap while its client is away or its connection has no room
// left (or holds `_max_held_bytes` in any case), the publisher drops the
// lane's batches until the lane is down to half the cap (an outage). Every
// record dropped is named once, by its cause: the outage (when it ends, or
// when its lane closes or the process exits before), the move, the exit.
// At process exit what is still queued is published, for at most the
// HISTORIAN_EXIT_FLUSH_TIMEOUT setting (or until a Ctrl-C); the flush then
// takes every lane that is not named yet and counts what it dropped.
#include <qvx/step_apis.hpp>
#include <qvx/fork.hpp>
#include <qvx/support.hpp>
#include <qvx/userinfo.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kBatchSize = 10;

qvx::LazyModule g_settings("quillavex_core.settings");
qvx::LazyModule g_json("json");
qvx::LazyModule g_json_fallback("quillavex_core.utils.json_fallback");
qvx::LazyModule g_queue("queue");
qvx::LazyModule g_uuid("uuid");
qvx::LazyModule g_urlparse("urllib.parse");
qvx::LazyModule g_time("time");
qvx::LazyModule g_select("select");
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

// json.dumps(value, cls=JsonFallback), the encoder looked up at each call.
py::object to_json(py::handle value) {
  return g_json.attr("dumps")(value, py::arg("cls") = g_json_fallback.attr("JsonFallback"));
}

py::object check_text_or_none(py::object v, const char* arg) {
  qvx::require_exact_or_none(v, &PyUnicode_Type, arg, "str");
  return v;
}

// --------------------------------------------------------------------------
// Lanes
// --------------------------------------------------------------------------

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Names read on every `sink` call, interned once and kept for the process.
struct Names {
  PyObject* sink;
  PyObject* client;  // the sink's attributes: "_client", ...
  PyObject* items;
  PyObject* topic;
  PyObject* run_id;
  PyObject* source;
  PyObject* keys[5];  // a record's keys, in order: "run_id", "source", "category", "category_sub", "data"
  PyObject* put;
  PyObject* is_connected;
};
Names* g_names = nullptr;

// The client's return codes for a message it did not take, or threw away
// when its connection was lost: the message is sent again once the client
// has reconnected.
constexpr long kNoConnection = 4;    // MQTT_ERR_NO_CONN
constexpr long kConnectionLost = 7;  // MQTT_ERR_CONN_LOST

// A batch written as the message that carries it, not yet handed to a client.
struct Message {
  py::object payload;
  long records;
  long bytes;
};

// A message handed to a client, until the client has written it out.
struct Held {
  py::object info;  // the client's MQTTMessageInfo
  Message message;
};

// Where a lane's records go: the queue they wait in, the client and topic.
struct Route {
  py::object items, client, topic;
};

// Who counts a lane's records: the publisher while it serves the lane, the
// thread that ends a retired lane's client once the lane is closed, or the
// exit's flush, which takes every lane not yet named; `named` once the
// count is logged. Exactly one of them at any time.
enum class Owner { publisher, retiring, flush, named };

// One connection's way out, and what its client holds. The sink's lane in
// use takes its route from the sink's attributes when it is used (tests and
// users may set them); a retired lane keeps the route it had. Touched with
// the GIL.
//
// A record goes from the queue to the publisher's hands (`in_hand`), is
// written into a message that waits in the lane while the client is away
// (`waiting`), and is handed to the client, which holds it until written
// (`held`). A message the client did not take or threw away at a lost
// connection waits again. What waits and what the client holds together
// stay within the cap; beyond it the lane's batches are dropped (an outage).
struct Lane {
  Route route;  // set when the lane is retired
  std::deque<Message> waiting;
  long waiting_bytes = 0;
  std::deque<Held> held;
  long held_bytes = 0;
  long in_hand = 0;       // records taken off the queue, not yet in `waiting` or `held`
  bool dropping = false;  // batches are dropped until the client catches up
  long dropped = 0;       // records dropped since then
  int sinking = 0;        // `sink` calls between choosing this lane and queueing their record
  bool closed = false;    // counted at exit: `sink` queues nothing more here
  Owner owner = Owner::publisher;
  double until = 0;       // retired: when what it still has is dropped
  double bound = 0;       // retired: the seconds it was given
  std::string broker;     // retired: the broker address as it may be logged
  bool closing = false;   // retired: its client is being ended
  long discarded = 0;     // closing: records dropped when it closed (its queue and waiting messages)
};

using LanePtr = std::shared_ptr<Lane>;

// Per sink, touched with the GIL.
struct Publishing {
  LanePtr current = std::make_shared<Lane>();
  std::vector<LanePtr> retired;  // oldest first, until each is done
  int busy = 0;            // publishers between taking records and putting them back into a lane
  py::object enable_lock;  // `enable` calls take turns
  py::object made;         // the client made by the latest connection attempt
  py::object connected;    // the client the sink connected for the lane in use (away while it reconnects)
  PyObject* driven = nullptr;  // a client without a network thread: its loop is run by the flush at exit
  std::string failure;     // what failed the sink, when it is failed
};

// Never released: its Python objects must outlive every thread.
std::unordered_map<PyObject*, Publishing>* g_publishing = new std::unordered_map<PyObject*, Publishing>();

Publishing& publishing(py::handle sink) { return (*g_publishing)[sink.ptr()]; }

py::object attr(py::handle obj, PyObject* name) { return qvx::steal(PyObject_GetAttr(obj.ptr(), name)); }

// The route of the sink's lane in use, read in one step (no Python code
// runs in between).
Route route_of(py::handle self) {
  const Names& n = *g_names;
  return {attr(self, n.items), attr(self, n.client), attr(self, n.topic)};
}

bool connected(py::handle client) { return !client.is_none() && py::bool_(client.attr("is_connected")()); }

void log_dropped_batch(long records, const std::string& why) {
  logger().attr("error")("Dropped a batch of " + std::to_string(records) + " run events: " + why);
}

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
    if (fate == Fate::refused) again.push_back(std::move(h.message));
    else if (fate == Fate::failed) log_dropped_batch(h.message.records, why);
  }
}

long held_records(const Lane& lane) {
  long n = 0;
  for (const Held& h : lane.held) n += h.message.records;
  return n;
}

long waiting_records(const Lane& lane) {
  long n = 0;
  for (const Message& m : lane.waiting) n += m.records;
  return n;
}

long max_held_messages(py::handle self) { return self.attr("_max_held_messages").cast<long>(); }
long max_held_bytes(py::handle self) { return self.attr("_max_held_bytes").cast<long>(); }

long messages_in(const Lane& lane) { return static_cast<long>(lane.held.size() + lane.waiting.size()); }
long bytes_in(const Lane& lane) { return lane.held_bytes + lane.waiting_bytes; }

// Whether the lane holds as much as it may: the messages waiting in it and
// those its client holds.
bool at_cap(py::handle self, const Lane& lane) {
  return messages_in(lane) >= max_held_messages(self) || bytes_in(lane) >= max_held_bytes(self);
}

// Whether the broker has stopped taking what the client writes: the
// client's connection has no room left to write into. A client that holds
// many messages only because its network thread gets little time (many busy
// threads) still has room.
bool broker_stalled(py::handle client) {
  return qvx::catch_exception(
      [&] {
        py::object sock = client.attr("socket")();
        if (sock.is_none()) return true;
        // poll, not select: a process may hold descriptors past select's range.
        py::object poller = g_select.attr("poll")();
        poller.attr("register")(sock, g_select.attr("POLLOUT"));
        return py::len(poller.attr("poll")(0)) == 0;
      },
      [](py::object) { return true; });
}

// Whether a lane at its cap means an outage, so that batches are dropped:
// its client is away, or it holds the most bytes it may, or the most
// messages while its broker takes nothing.
bool outage(py::handle self, const Lane& lane, py::handle client, bool up) {
  return !up || bytes_in(lane) >= max_held_bytes(self) || broker_stalled(client);
}

// Room again once the lane is down to half the cap, so that a client
// hovering at the cap does not start and end an outage with every batch.
bool below_half_cap(py::handle self, const Lane& lane) {
  return messages_in(lane) <= max_held_messages(self) / 2 && bytes_in(lane) <= max_held_bytes(self) / 2;
}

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

// The lock and deque of `items` when it is a plain queue without a size limit.
struct Plain {
  py::object mutex, deque;
};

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

// items.put(record), for a plain queue in one step under its lock; false for
// any other queue.
bool put_plain(PyObject* items, PyObject* record) {
  Plain q;
  if (!plain_queue(items, q)) return false;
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
  return true;
}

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

// Writes the batch message and puts it at the end of the lane's waiting
// messages. A batch that cannot be written is logged and dropped.
void write_batch(Lane& lane, const py::list& batch) {
  const long records = static_cast<long>(py::len(batch));
  qvx::catch_exception(
      [&] {
        py::dict message;
        message["data"] = to_json(batch);
        message["datacontenttype"] = "application/json";
        py::object payload = to_json(message);
        long bytes = static_cast<long>(py::len(payload));
        lane.waiting.push_back({payload, records, bytes});
        lane.waiting_bytes += bytes;
      },
      [&](py::object err) { log_dropped_batch(records, error_text(err)); });
  lane.in_hand -= records;
}

// Hands the lane's first waiting message to the client. A message the
// client refuses (it is away) waits again, and the answer is false; one it
// cannot take at all is logged and dropped.
bool hand_over(Lane& lane, const Route& route) {
  Message m = std::move(lane.waiting.front());
  lane.waiting.pop_front();
  lane.waiting_bytes -= m.bytes;
  lane.in_hand += m.records;
  py::object info;
  py::object error;
  qvx::catch_exception([&] { info = route.client.attr("publish")(route.topic, m.payload); },
                       [&](py::object err) { error = err; });
  lane.in_hand -= m.records;
  if (error) {
    log_dropped_batch(m.records, error_text(error));
    return true;
  }
  if (!py::hasattr(info, "is_published")) return true;  // a stand-in client that writes at once
  if (return_code(info) == kNoConnection) {
    std::vector<Message> again;
    again.push_back(std::move(m));
    push_waiting_front(lane, again);
    return false;
  }
  lane.held_bytes += m.bytes;
  lane.held.push_back({info, std::move(m)});
  return true;
}

// Takes what is left in a queue; returns how many records that was. With
// `in_hand`, each record is counted there as it leaves the queue.
long drop_queued(py::handle items, long* in_hand = nullptr) {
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
void stop_client(py::object client) {
  qvx::catch_exception([&] { client.attr("disconnect")(); }, [](py::object) {});
  qvx::catch_exception([&] { client.attr("loop_stop")(); }, [](py::object) {});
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

// Names the records an outage dropped while it has not ended: the lane
// closes (the historian moved away from its broker) or the process exits.
void name_outage(long dropped, const std::string& when) {
  if (dropped <= 0) return;
  logger().attr("warning")("An outage of the MQTT Broker had not ended before " + when + "; " +
                           std::to_string(dropped) + " run events were dropped meanwhile");
}

// Forgets a retired lane whose client has ended, and names in one warning
// what the lane dropped: what it discarded, and what its client never wrote
// (known once the client's network thread has ended). Nothing, when the
// exit's flush has taken the lane meanwhile: the flush names it.
void report_drops(py::handle self, const LanePtr& lane) {
  if (lane->owner != Owner::retiring) return;
  lane->owner = Owner::named;
  Publishing& p = publishing(self);
  p.retired.erase(std::remove(p.retired.begin(), p.retired.end(), lane), p.retired.end());
  prune(*lane);
  long dropped = lane->discarded + waiting_records(*lane) + held_records(*lane);
  if (dropped > 0) {
    logger().attr("warning")("Dropped " + std::to_string(dropped) +
                             " run events sunk before the historian moved: the MQTT Broker at " + lane->broker +
                             " did not take them within " + text(py::float_(lane->bound)) + " seconds");
  }
}

bool exit_under_way(py::handle error);

// Ends a retired lane's client on a thread of its own, so that nobody waits
// on its broker: the client says goodbye, and unless its connection has
// closed by `gentle_until` the connection is shut (its network thread wakes
// from any wait on a packet the broker does not take); once that thread has
// ended, the lane's drops are named. Until then the lane stays among the
// retired ones, so that an exit meanwhile names them.
void end_client(py::object self, const LanePtr& lane, double gentle_until) {
  py::object client = lane->route.client;
  if (client.is_none()) {
    report_drops(self, lane);
    return;
  }
  auto end = [client, gentle_until] {
    qvx::catch_exception([&] { client.attr("disconnect")(); }, [](py::object) {});
    while (now() < gentle_until && !client.attr("socket")().is_none()) qvx::sleep(0.01);
    shut_connection(client);
  };
  qvx::catch_exception(
      [&] {
        qvx::start_thread(
            [self, lane, end, client] {
              end();
              qvx::catch_exception([&] { qvx::call_blocking(client.attr("loop_stop")); }, [](py::object) {});
              report_drops(self, lane);
            },
            true, "telemetry-sink-retire");
      },
      [&](py::object err) {
        // The process exits: the exit's flush shuts the connection and
        // names what the lane dropped.
        if (exit_under_way(err)) return;
        // No thread can be started: the connection is shut, and what the
        // client did not write by then is named.
        end();
        report_drops(self, lane);
      });
}

// Closes a retired lane: what it still has queued or waiting is dropped, an
// outage it is in is named, and its client is ended (gently when it has
// written out all it was handed).
void close_lane(py::object self, const LanePtr& lane) {
  prune(*lane);
  const bool written = lane->held.empty() && lane->waiting.empty();
  // The records leave the queue into the publisher's hands; then, in one
  // step, they are the lane's discarded ones, unless the exit's flush took
  // the lane meanwhile (it counts what is in hand).
  const long queued = drop_queued(lane->route.items, &lane->in_hand);
  if (lane->owner != Owner::publisher) return;
  lane->in_hand -= queued;
  lane->discarded = queued + waiting_records(*lane);
  lane->waiting.clear();
  lane->waiting_bytes = 0;
  lane->closing = true;
  lane->owner = Owner::retiring;
  const long outage_drops = lane->dropping ? lane->dropped : 0;
  lane->dropping = false;
  name_outage(outage_drops, "the historian moved away from it (" + lane->broker + ")");
  end_client(self, lane, written ? lane->until : 0.0);
}

// What one turn of the publisher did for a lane, the least first.
enum class Turn { idle, waiting, worked };

// The publisher holds records outside any lane structure: the exit's flush
// waits for it (briefly) before it counts.
struct Busy {
  Publishing& p;
  explicit Busy(Publishing& p) : p(p) { ++p.busy; }
  ~Busy() { --p.busy; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// One step of the publisher for a lane: hands the client the lane's first
// waiting message when it is connected; otherwise takes a batch off the
// queue, writes it and hands it over (or, while the client is away, puts it
// among the waiting messages), or drops it while the lane is at its cap in
// an outage.
// Idle when there is nothing to do, waiting while a connected client has no
// room yet. A lane the exit's flush has taken is left alone.
Turn serve(py::object self, Publishing& p, Lane& lane, const Route& route) {
  if (lane.owner != Owner::publisher) return Turn::idle;
  prune(lane);
  if (lane.dropping && below_half_cap(self, lane) && lane.owner == Owner::publisher) {
    // Named here, and so no longer counted by anyone else.
    lane.dropping = false;
    logger().attr("warning")("The run events waiting for the MQTT Broker are down to " +
                             std::to_string(messages_in(lane)) + " messages; " + std::to_string(lane.dropped) +
                             " run events were dropped meanwhile");
  }
  const bool up = connected(route.client);
  if (lane.owner != Owner::publisher) return Turn::idle;
  if (up && !lane.waiting.empty()) {
    Busy busy(p);
    // Refused: the client has just lost its connection (it says so soon).
    return hand_over(lane, route) ? Turn::worked : Turn::waiting;
  }
  if (queue_empty(route.items)) return Turn::idle;
  if (lane.owner != Owner::publisher) return Turn::idle;
  if (!lane.dropping && at_cap(self, lane)) {
    if (!outage(self, lane, route.client, up)) return Turn::waiting;
    if (lane.owner != Owner::publisher) return Turn::idle;
    lane.dropping = true;
    lane.dropped = 0;
    logger().attr("warning")("Dropping run events: the MQTT Broker does not take them (" +
                             std::to_string(messages_in(lane)) + " messages of " + std::to_string(bytes_in(lane)) +
                             " bytes wait to be sent)");
  }
  if (lane.owner != Owner::publisher) return Turn::idle;
  Busy busy(p);
  py::list batch = take_batch(self, lane, route.items);
  // From here on the records are the lane's again in one step each: the
  // exit's flush counts `in_hand` meanwhile, and no longer once they are back.
  if (lane.dropping) {
    const long n = static_cast<long>(py::len(batch));
    lane.in_hand -= n;
    lane.dropped += n;
  } else {
    write_batch(lane, batch);
    // Nothing waits before it: handed over at once.
    if (up && lane.waiting.size() == 1 && lane.owner == Owner::publisher) hand_over(lane, route);
  }
  return Turn::worked;
}

// Whether a retired lane has nothing left: no record on its way into its
// queue, none queued, none waiting, none unwritten.
bool lane_done(Lane& lane) {
  if (lane.sinking > 0) return false;
  prune(lane);
  return lane.held.empty() && lane.waiting.empty() && queue_empty(lane.route.items);
}

// One turn of the publisher over the sink's lanes, the retired ones first
// (their records are older). A retired lane is closed once it is done or
// its time is up (and no record is still on its way into its queue). The
// publisher may rest for good between any two steps: the exit takes over.
Turn publish_turn(py::object self) {
  Publishing& p = publishing(self);
  Turn turn = Turn::idle;
  std::vector<LanePtr> retired = p.retired;  // `enable` may retire one meanwhile
  for (const LanePtr& lane : retired) {
    qvx::checkpoint();
    if (lane->owner != Owner::publisher) continue;
    turn = std::max(turn, serve(self, p, *lane, lane->route));
    if (lane->owner != Owner::publisher) continue;
    const bool close = lane_done(*lane) || (lane->sinking == 0 && now() >= lane->until);
    // (lane_done runs Python code: the exit may have taken the lane meanwhile.)
    if (close && lane->owner == Owner::publisher) close_lane(self, lane);
  }
  qvx::checkpoint();
  LanePtr current = p.current;
  Route route = route_of(self);
  return std::max(turn, serve(self, p, *current, route));
}

// --------------------------------------------------------------------------
// enable
// --------------------------------------------------------------------------

// The broker address as the connection uses it: host and port of the network
// location, and the credentials it carries (they log in to the broker). An
// address the parser rejects raises here, before any connection attempt.
struct Address {
  py::object parsed, hostname, port, username, password;
};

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

void forget_resume(PyObject* sink);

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

// The seconds since `started`, as the log gives them.
std::string seconds_since(double started) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::max(0.0, g_time.attr("monotonic")().cast<double>() - started));
  return buf;
}

// A new client with `client_id` and the address's credentials.
py::object new_client(py::object client_id, const Address& a) {
  py::module_ mqtt = py::module_::import("paho.mqtt.client");
  py::object client = mqtt.attr("Client")(mqtt.attr("CallbackAPIVersion").attr("VERSION2"),
                                          py::arg("client_id") = client_id);
  if (!a.username.is_none()) client.attr("username_pw_set")(a.username, a.password);
  return client;
}

// Makes a client with `client_id`, connects it and waits for the broker's
// acknowledgement; `made` is given the client as soon as it exists. Raises
// when no connection is made. A client `threaded` has its own network
// thread; otherwise the caller runs its loop (at exit, when no thread can
// be started any more), and `within` bounds the whole attempt.
//
// The whole attempt, the network connection included, takes at most
// HISTORIAN_CONNECT_TIMEOUT seconds (or `within`): the client's own timeout
// for the network connection is what is left of it. A failure names the
// time that was waited.
py::object connect_client(py::object self, py::object client_id, const Address& a,
                          const std::function<void(py::object)>& made, bool threaded = true,
                          double within = -1) {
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

  py::object client = new_client(client_id, a);
  if (made) made(client);
  double connect_within = left();
  if (connect_within <= 0) qvx::raise_general("no connection to the broker within " + seconds_since(started) + " seconds");
  client.attr("connect_timeout") = py::float_(connect_within);
  try {
    client.attr("connect")(a.hostname, a.port);
  } catch (py::error_already_set& e) {
    if (!e.matches(g_socket.attr("timeout"))) throw;
    qvx::raise_general("no connection to the broker within " + seconds_since(started) + " seconds");
  }
  if (threaded) client.attr("loop_start")();

  // A broker that accepts the connection and never answers must not hold
  // the caller for ever.
  while (!py::bool_(client.attr("is_connected")())) {
    double rest = left();
    if (rest <= 0) {
      stop_client(client);
      qvx::raise_general("no acknowledgement from the broker within " + seconds_since(started) + " seconds");
    }
    if (threaded) {
      logger().attr("debug")("Waiting for MQTT Broker connection...");
      qvx::sleep(std::min(rest, poll));
    } else {
      client.attr("loop")(std::min(rest, poll));
    }
  }
  return client;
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
// A forked child
// --------------------------------------------------------------------------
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
// once the broker has accepted the new client. A broker that does not take
// that first connection (it restarts) is treated as the parent treats a
// broker that went away: the child's client keeps trying by itself, and the
// records wait in the sink within its cap. The settings are the parent's; an
// `enable` in the child replaces them.

// Sinks that publish again once the child sinks (a handful at most: the
// process singleton and its subclasses' instances). Touched with the GIL.
struct Resume {
  PyObject* sink;  // the instance, kept alive by its class
  bool started;    // its connecting thread runs in this process
};
std::vector<Resume>* g_resuming = new std::vector<Resume>();  // never released

Resume* find_resume(PyObject* sink) {
  for (Resume& r : *g_resuming)
    if (r.sink == sink) return &r;
  return nullptr;
}

void forget_resume(PyObject* sink) {
  for (auto it = g_resuming->begin(); it != g_resuming->end(); ++it) {
    if (it->sink == sink) {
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

// Whether the process has begun to exit: its main thread is done, or
// `error` is the refusal to start a thread at interpreter shutdown (from
// Python 3.12 on, the exit refuses new threads before the main thread is
// marked done).
bool exit_under_way(py::handle error) {
  if (!py::bool_(py::module_::import("threading").attr("main_thread")().attr("is_alive")())) return true;
  return error && PyErr_GivenExceptionMatches(error.ptr(), PyExc_RuntimeError) &&
         text(error).find("interpreter shutdown") != std::string::npos;
}

// A client that connects, and reconnects, by itself on its own network
// thread, as a connected client does once its broker has gone away.
py::object reconnecting_client(py::object client_id, const Address& a) {
  py::object client = new_client(client_id, a);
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

void connect_in_child(py::object self) {
  py::object client_id = client_id_for(self.attr("_source"));
  Address address;
  py::object client;
  py::object error;
  qvx::catch_exception(
      [&] {
        address = parse_address(self.attr("_moniker_mqtt"));
        client = connect_client(self, client_id, address, {});
        return 0;
      },
      [&](py::object err) {
        error = err;
        return 0;
      });
  Resume* r = find_resume(self.ptr());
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
    qvx::catch_exception([&] { later = reconnecting_client(client_id, address); },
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

PyObject* g_class = nullptr;  // TelemetrySink, kept for the process

void renew_class(py::handle cls) {
  renew_queue(cls.attr("__dict__"), [&](py::object q) { py::setattr(cls, "_items", q); });
  py::object own = cls.attr("__dict__");
  if (own.contains("_singleton_instance")) renew_sink(own["_singleton_instance"]);
  for (py::handle sub : cls.attr("__subclasses__")()) renew_class(sub);
}

void after_fork_in_child() {
  // Connecting threads of a child's child are the parent's.
  for (Resume& r : *g_resuming) r.started = false;
  // What the parent's client holds stays the parent's (set aside, as the
  // client is), and so do the locks; what failed a sink stays known.
  auto* fresh = new std::unordered_map<PyObject*, Publishing>();
  for (auto& [sink, p] : *g_publishing) {
    if (!p.failure.empty()) (*fresh)[sink].failure = p.failure;
  }
  g_publishing = fresh;
  renew_class(g_class);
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
void put_record(py::handle self, py::handle category, py::handle category_sub, py::handle data) {
  const Names& n = *g_names;
  Lane& lane = *publishing(self).current;
  if (lane.closed) return;
  py::object items = attr(self, n.items);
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
  if (!put_plain(items.ptr(), record.ptr())) qvx::steal(PyObject_CallMethodObjArgs(items.ptr(), n.put, record.ptr(), nullptr));
}

void sink(py::object self, py::object category, py::object category_sub, py::object data) {
  qvx::require_exact(category, &PyUnicode_Type, "category", "str");
  qvx::require_exact(category_sub, &PyUnicode_Type, "category_sub", "str");
  if (!g_resuming->empty() && find_resume(self.ptr()) != nullptr) {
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
// Threads
// --------------------------------------------------------------------------

// How often the publisher looks again while a client has no room yet.
constexpr double kRoomPollSeconds = 0.002;

[[noreturn]] void run(py::object self) {
  for (;;) {
    qvx::checkpoint();  // a full queue must not hold the exit up
    Turn turn = publish_turn(self);
    if (turn == Turn::worked) continue;
    double idle = self.attr("_idle_sleep_s").cast<double>();
    qvx::sleep(turn == Turn::waiting ? std::min(idle, kRoomPollSeconds) : idle);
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
// At process exit
// --------------------------------------------------------------------------
//
// Run from the process's exit hooks, on the main thread: after every hook
// registered later (a runtime's `_cleanup`, which may sink the last events)
// and after threading has stopped the package's daemon threads (the
// publisher rests for good by then), while the client's network thread
// still runs. What is queued is published here, what the client holds is
// given time to be written out, all within HISTORIAN_EXIT_FLUSH_TIMEOUT
// seconds; what is left then is dropped with one warning. Signal handlers
// run on this thread meanwhile: a Ctrl-C ends the publishing at once, and
// the count and its warning come before the interrupt goes on.

// Connects, within what is left of the exit's time, a forked child's sink
// that has queued records and whose connecting thread did not finish. False
// when it could not connect.
bool connect_for_exit(py::object self, double deadline) {
  // Whatever the connecting thread still does, its result is no longer wanted.
  forget_resume(self.ptr());
  new_client_id(self);
  return qvx::catch_exception(
      [&] {
        Address a = parse_address(self.attr("_moniker_mqtt"));
        // No thread can be started at exit: the flush runs the client's
        // network loop on this thread.
        py::object client = connect_client(self, self.attr("_client_id"), a, {}, false,
                                           std::max(0.0, deadline - now()));
        self.attr("_client") = client;
        publishing(self).connected = client;
        publishing(self).driven = client.ptr();
        return true;
      },
      [&](py::object err) {
        logger().attr("error")("Could not connect to MQTT Broker: " + text(err));
        return false;
      });
}

// How long, past HISTORIAN_EXIT_FLUSH_TIMEOUT, the exit waits for the last
// steps of others before it counts: records being put on a queue, a
// publisher that has not come to rest, the network threads of the clients
// it gave up on closing their connections.
constexpr double kSettleSeconds = 0.5;

// What the exit's flush found dropped: by the exit itself, and by outages
// that had not ended.
struct ExitDrops {
  long exit = 0;
  long outage = 0;
};

// The exit's flush of one sink. It takes every lane that is not named yet,
// from the publisher or from the thread that ends a retired lane's client
// (which then leaves the lane to it), publishes what the lanes still have
// before the deadline, then counts what it had to drop.
class ExitFlush {
 public:
  // Takes the lanes in one step (no Python code runs in between).
  explicit ExitFlush(py::object self) : self_(self), p_(publishing(self)) {
    waiting_to_connect_ = !g_resuming->empty() && find_resume(self.ptr()) != nullptr;
    for (const LanePtr& lane : p_.retired) {
      if (lane->owner == Owner::named || lane->owner == Owner::flush) continue;
      lane->owner = Owner::flush;
      if (lane->closing) closing_.push_back(lane);
      else outlets_.push_back({lane, lane->route});
    }
    p_.current->owner = Owner::flush;
    outlets_.push_back({p_.current, route_of(self)});
  }

  // Publishes what the lanes have until they are settled or `deadline`.
  void publish(double deadline) {
    if (waiting_to_connect_ && connect_for_exit(self_, deadline)) outlets_.back().route = route_of(self_);
    for (;;) {
      // All that the connected clients can take, in one go: on a loaded
      // machine every wait below may cost a scheduling round.
      // Other threads may go on sinking meanwhile: the deadline holds here too.
      bool left_over = p_.busy > 0;
      for (Outlet& o : outlets_) {
        Lane& lane = *o.lane;
        prune(lane);
        while (now() < deadline && connected(o.route.client)) {
          if (!lane.waiting.empty()) {
            if (!hand_over(lane, o.route)) break;
          } else if (!at_cap(self_, lane) && !queue_empty(o.route.items)) {
            write_batch(lane, take_batch(self_, lane, o.route.items));
          } else {
            break;
          }
        }
        // Records without a client to go to are left as they are.
        if (!o.route.client.is_none() && !settled(o)) left_over = true;
      }
      if (!left_over) return;
      double left = deadline - now();
      if (left <= 0) return;
      py::handle client = outlets_.back().route.client;
      if (p_.driven != nullptr && p_.driven == client.ptr()) {
        // No network thread: its loop runs here.
        qvx::catch_exception([&] { client.attr("loop")(std::min(left, 0.05)); }, [](py::object) {});
        continue;
      }
      // A client writes in order: once its latest message is out, all are.
      // Woken by the client's network thread as soon as it is (with other
      // lanes to look after, not for long).
      py::object latest;
      for (Outlet& o : outlets_) {
        if (!o.lane->held.empty()) {
          latest = o.lane->held.back().info;
          break;
        }
      }
      if (latest && return_code(latest) == 0) {
        double wait = std::min(left, outlets_.size() == 1 && closing_.empty() ? 0.5 : 0.02);
        qvx::catch_exception([&] { latest.attr("wait_for_publish")(wait); }, [](py::object) {});
      } else {
        // A broker that is away (the client reconnects by itself) or a
        // publisher still handing over a batch: waited for, up to the deadline.
        g_time.attr("sleep")(std::min(left, 0.02));
      }
    }
  }

  // Time is up, or the flush was interrupted. No record is taken any more;
  // those on their way into a queue, and a publisher that has not come to
  // rest, are waited for briefly (unless `interrupted`), then a client given
  // up on writes nothing more: what is left then is what was dropped.
  ExitDrops count(bool interrupted) {
    const double settle = interrupted ? 0.0 : now() + kSettleSeconds;
    for (Outlet& o : outlets_) o.lane->closed = true;
    auto others_busy = [&] {
      if (p_.busy > 0) return true;
      for (Outlet& o : outlets_)
        if (o.lane->sinking > 0) return true;
      return false;
    };
    while (others_busy() && now() < settle) g_time.attr("sleep")(0.002);
    // Its network thread closes the connection once it is out of the write
    // it may be in (briefly waited for).
    std::vector<py::object> shut;
    auto give_up = [&](Lane& lane, const py::object& client) {
      prune(lane);
      if (client.is_none() || (lane.held.empty() && lane.in_hand == 0)) return;
      shut_connection(client);
      if (p_.driven != client.ptr()) shut.push_back(client);
    };
    for (Outlet& o : outlets_) give_up(*o.lane, o.route.client);
    for (const LanePtr& lane : closing_) give_up(*lane, lane->route.client);
    for (py::object& client : shut) {
      while (now() < settle && !client.attr("socket")().is_none()) g_time.attr("sleep")(0.005);
    }
    ExitDrops drops;
    auto count = [&](Lane& lane) {
      prune(lane);
      drops.exit += lane.in_hand + waiting_records(lane) + held_records(lane) + lane.discarded;
      if (lane.dropping) drops.outage += lane.dropped;
      lane.owner = Owner::named;
    };
    for (Outlet& o : outlets_) {
      drops.exit += queued(o.route.items, interrupted);
      count(*o.lane);
    }
    for (const LanePtr& lane : closing_) count(*lane);
    return drops;
  }

 private:
  struct Outlet {
    LanePtr lane;
    Route route;
  };

  // How many records wait in a queue. After an interrupt without the
  // queue's lock (a queue.Queue's `_qsize`, a read of its deque's length):
  // the interrupt may have left the lock held by this very thread, when it
  // landed in the queue's own `with self.not_empty:` after the lock was
  // taken and before the block began.
  static long queued(py::handle items, bool interrupted) {
    return qvx::catch_exception(
        [&] {
          if (interrupted && py::hasattr(items, "_qsize")) return items.attr("_qsize")().cast<long>();
          return items.attr("qsize")().cast<long>();
        },
        [](py::object) { return 0L; });
  }

  bool settled(const Outlet& o) {
    return o.lane->held.empty() && o.lane->waiting.empty() && o.lane->in_hand == 0 && queue_empty(o.route.items);
  }

  py::object self_;
  Publishing& p_;
  bool waiting_to_connect_ = false;
  std::vector<Outlet> outlets_;    // the lanes that still publish: the retired ones, then the one in use
  std::vector<LanePtr> closing_;  // retired lanes whose clients are being ended
};

// Every sink of the process: the singleton and those of subclasses.
void collect_sinks(py::handle cls, std::vector<py::object>& out) {
  py::object own = cls.attr("__dict__");
  if (own.contains("_singleton_instance")) out.push_back(own["_singleton_instance"]);
  for (py::handle sub : cls.attr("__subclasses__")()) collect_sinks(sub, out);
}

// Flushes every sink and names what each dropped. An interrupt (Ctrl-C, or
// any error that is not an `Exception`) ends the publishing at once; what
// was not published by then is still counted and named, and the interrupt
// is raised again once every sink has named its drops.
void flush_at_exit() {
  std::vector<py::object> sinks;
  collect_sinks(g_class, sinks);
  double bound = -1;
  double deadline = 0;
  std::optional<py::error_already_set> interrupt;
  for (py::object& sink : sinks) {
    if (sink.attr("_client").is_none() && (g_resuming->empty() || find_resume(sink.ptr()) == nullptr) &&
        publishing(sink).retired.empty()) {
      continue;
    }
    if (bound < 0) {
      bound = g_settings.attr("settings").attr("HISTORIAN_EXIT_FLUSH_TIMEOUT").cast<double>();
      deadline = now() + bound;
    }
    ExitFlush flush(sink);
    if (!interrupt) {
      try {
        flush.publish(deadline);
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) throw;
        interrupt.emplace(std::move(e));
      }
    }
    ExitDrops dropped = flush.count(interrupt.has_value());
    name_outage(dropped.outage, "the exit");
    if (dropped.exit > 0) {
      logger().attr("warning")("Dropped " + std::to_string(dropped.exit) +
                               " run events at exit: the MQTT Broker did not take them within " +
                               text(py::float_(bound)) + " seconds");
    }
  }
  if (interrupt) throw std::move(*interrupt);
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
  return none && (g_resuming->empty() || find_resume(obj) == nullptr);
}

}  // namespace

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
      // What the client may hold unwritten before batches are dropped.
      .attr("_max_held_messages", py::int_(1000))
      .attr("_max_held_bytes", py::int_(16 * 1024 * 1024))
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
