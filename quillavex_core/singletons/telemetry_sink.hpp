// What the files of the run-event sink share: the lanes records travel in,
// what the sink keeps per instance, and the functions each file offers the
// others. The module file (telemetry_sink.cpp) builds the class; the lanes
// and their clients, the lookups of the broker's host name, the publisher,
// the drop accounting, a forked child's fresh start and the exit's flush
// each have a file of their own.
#pragma once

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

namespace qvx_sink {

constexpr int kBatchSize = 10;

extern qvx::LazyModule g_settings;
extern qvx::LazyModule g_json_fallback;
extern qvx::LazyModule g_queue;
extern qvx::LazyModule g_uuid;
extern qvx::LazyModule g_urlparse;
extern qvx::LazyModule g_time;
extern qvx::LazyModule g_socket;

// This module, kept for the life of the process.
extern PyObject* g_self;
// TelemetrySink, kept for the process.
extern PyObject* g_class;

py::object logger();
std::string text(py::handle v);
std::string redacted(py::object parsed);
py::object to_json(py::handle value);
std::string error_text(py::handle err);

double now();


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
extern Names* g_names;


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
// connection waits again. All of that together (queued, in hand, waiting,
// held) stays within the sink's cap of `_max_waiting_records` records, and
// the messages written from them within `_max_held_bytes`: beyond either,
// `sink` drops the records it is given until the lane is down to half of
// both. An episode of drops lasts from the first record dropped until the
// sink has dropped none for `_drops_calm_s` seconds: floods with short
// recoveries between them are one episode, named when it begins, every
// `_drops_report_s` seconds while it drops, and when it ends.
struct Lane {
  Route route;  // set when the lane is retired
  std::deque<Message> waiting;
  long waiting_bytes = 0;
  long waiting_recs = 0;  // the records of the `waiting` messages
  std::deque<Held> held;
  long held_bytes = 0;
  long held_recs = 0;     // the records of the `held` messages
  long in_hand = 0;       // records taken off the queue, not yet in `waiting` or `held`
  long cap = -1;          // `_max_waiting_records` as last read (-1: not yet)
  bool dropping = false;  // `sink` drops records until the lane is down to half the cap
  bool episode = false;   // an episode of drops has begun and its last line is not logged yet
  bool start_named = true;  // the episode's first line is logged
  long dropped = 0;       // records dropped since the episode's latest line that counts them
  double named_at = 0;    // when the episode's latest line was logged
  double calm_since = 0;  // when `sink` last stopped dropping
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
extern std::unordered_map<PyObject*, Publishing>* g_publishing;

inline Publishing& publishing(py::handle sink) { return (*g_publishing)[sink.ptr()]; }

inline py::object attr(py::handle obj, PyObject* name) { return qvx::steal(PyObject_GetAttr(obj.ptr(), name)); }

// The broker address as the connection uses it: host and port of the network
// location, and the credentials it carries (they log in to the broker). An
// address the parser rejects raises here, before any connection attempt.
struct Address {
  py::object parsed, hostname, port, username, password;
};

// ---- lanes and their clients (telemetry_sink_lanes.cpp) ----

Route route_of(py::handle self);
bool connected(py::handle client);
long return_code(py::handle info);
void push_waiting_front(Lane& lane, std::vector<Message>& messages);
void prune(Lane& lane);
long held_records(const Lane& lane);
long waiting_records(const Lane& lane);
long messages_in(const Lane& lane);
long bytes_in(const Lane& lane);
// The lock and deque of `items` when it is a plain queue without a size limit.
struct Plain {
  py::object mutex, deque;
};
bool plain_queue(PyObject* items, Plain& out);
void put_plain(PyObject* items, const Plain& q, PyObject* record);
bool queue_empty(py::handle items);
long queued_records(py::handle items);
// Every record of the lane not yet written out: queued (in `items`), in the
// publisher's hands, waiting, held by the client.
long pending(py::handle items, const Lane& lane);
// The same, `queued` records being in the queue.
inline long pending(long queued, const Lane& lane) {
  return queued + lane.in_hand + lane.waiting_recs + lane.held_recs;
}
long drop_queued(py::handle items, long* in_hand = nullptr);
py::object fresh_queue(py::handle old);
void stop_client(py::object client);
void shut_connection(py::handle client);
Address parse_address(py::object moniker_mqtt);
py::object client_id_for(py::handle source);
py::object new_client(py::handle self, py::object client_id, const Address& a);
py::object connect_client(py::object self, py::object client_id, const Address& a,
                          const std::function<void(py::object)>& made, bool threaded = true,
                          double within = -1, const std::function<void()>& meanwhile = {});
// Waits, at rest points, until a client that `connect_client` made with its
// own network thread is connected (returns it), its first attempt failed, or
// `deadline` (on `time.monotonic`'s clock) has passed; `meanwhile` runs at
// each look, every `poll` seconds at most. A failure raises, naming the seconds
// since `started`; with `stop`, the client is ended first.
py::object await_connection(py::object client, double started, double deadline, double poll,
                            const std::function<void()>& meanwhile, bool stop);

// Set up once when the module loads.
void init_queue_parts();
void init_connect_parts();
// The seconds since `started` (on `time.monotonic`'s clock), as the log gives them.
std::string seconds_since(double started);

// ---- the broker's host name (telemetry_sink_lookup.cpp) ----

// The class of the sink's MQTT clients: the client module's `Client` (looked
// up when called), whose network connections are made from addresses the
// sink looks up within the connection's time limit.
py::object client_class();
// The addresses of the broker's host (getaddrinfo's list), looked up on a
// thread of the sink's own while the caller waits at rest points (running
// `meanwhile` at each look) until `deadline` (on `time.monotonic`'s clock):
// then the error says that the host name was not resolved, and the lookup
// is left to itself. Null when the address has no host name or port (the
// client refuses those itself).
py::object look_up_broker(const Address& a, double started, double deadline, const std::function<void()>& meanwhile);
// Hands a new client the addresses of its first connection (null: none),
// which ends at `deadline` (on `time.monotonic`'s clock) whatever the
// addresses do.
void first_addresses(py::handle client, py::object addresses, double deadline);
// A forked child: the lookups under way are the parent's.
void forget_lookups();

// ---- the publisher (telemetry_sink_publisher.cpp) ----

py::list take_batch(py::handle self, Lane& lane, py::handle items);
void write_batch(Lane& lane, const py::list& batch);
bool hand_over(Lane& lane, const Route& route);
[[noreturn]] void run(py::object self);
[[noreturn]] void run_stats(py::object self);

// ---- drop accounting (telemetry_sink_drops.cpp) ----

void log_dropped_batch(long records, const std::string& why);
long max_waiting_records(py::handle self);
bool at_bytes_cap(py::handle self, const Lane& lane);
void start_dropping(Lane& lane);
void name_drops_begun(Lane& lane, long queued);
bool below_half_cap(py::handle self, py::handle items, const Lane& lane);
void name_drops(py::handle self, Lane& lane, py::handle items);
// The lines that end the lane's episode of drops, if one is open, as it
// stands (`queued` records in its queue; `when` it closed, for an episode
// still dropping), its first line too when that is not logged yet. Made
// without running Python code; the episode is over once they are, and the
// caller logs them.
std::vector<std::string> episode_end(Lane& lane, long queued, const std::string& when);
void close_lane(py::object self, const LanePtr& lane);

// ---- the class (telemetry_sink.cpp) ----

void new_client_id(py::object self);
void start_publishing(py::object self, const Address& address);

// ---- a forked child (telemetry_sink_fork.cpp) ----

bool resuming(PyObject* sink);
void forget_resume(PyObject* sink);
// The first connection a sink waiting in a child began on its connecting
// thread, while that thread waits for it (`client` is null otherwise).
struct FirstAttempt {
  py::object client, client_id;
  double started = 0;  // on `time.monotonic`'s clock
};
FirstAttempt first_attempt(PyObject* sink);
void start_resume(py::object self);
void after_fork_in_child();

// ---- the exit (telemetry_sink_exit.cpp) ----

bool exit_under_way(py::handle error);
void flush_at_exit();

}  // namespace qvx_sink
