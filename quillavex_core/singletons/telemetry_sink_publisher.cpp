// The publisher of the run-event sink: one thread serves every lane of a
// sink, the retired ones first. Each turn writes a batch of up to 10 records
// as the message that carries them and hands it to the lane's client, or
// keeps it waiting in the lane while the client is away; a retired lane is
// closed once it is done or its time is up. Also the statistics thread.
#include "telemetry_sink.hpp"

namespace qvx_sink {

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
        lane.waiting_recs += records;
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
  lane.waiting_recs -= m.records;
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
  lane.held_recs += m.records;
  lane.held.push_back({info, std::move(m)});
  return true;
}

// Messages a connected client may hold unwritten before the publisher waits
// for it (not a cap: what waits meanwhile stays queued, within the cap).
constexpr long kHeldAhead = 1000;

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
// among the waiting messages). Looks after the lane's episode of drops (its
// lines; `sink` stops dropping once the lane is down to half the cap).
// Records that wait are never dropped here: the cap is kept by `sink`, which
// drops what it is given beyond it.
// Idle when there is nothing to do, waiting while the messages written hold
// as many bytes as they may. A lane the exit's flush has taken is left alone.
Turn serve(py::object self, Publishing& p, Lane& lane, const Route& route) {
  if (lane.owner != Owner::publisher) return Turn::idle;
  lane.cap = max_waiting_records(self);  // a cap set by the user holds from now on
  prune(lane);
  name_drops(self, lane, route.items);
  const bool up = connected(route.client);
  if (lane.owner != Owner::publisher) return Turn::idle;
  if (up && !lane.waiting.empty()) {
    Busy busy(p);
    // Refused: the client has just lost its connection (it says so soon).
    return hand_over(lane, route) ? Turn::worked : Turn::waiting;
  }
  if (queue_empty(route.items)) return Turn::idle;
  if (lane.owner != Owner::publisher) return Turn::idle;
  // A client that holds this many messages unwritten is given the time to
  // write them out before it is handed more: its network thread then writes
  // many at a time, instead of taking the interpreter from the publisher for
  // each message.
  if (up && static_cast<long>(lane.held.size()) >= kHeldAhead && !at_bytes_cap(self, lane)) return Turn::waiting;
  if (at_bytes_cap(self, lane)) {
    if (!lane.dropping && lane.owner == Owner::publisher) {
      start_dropping(lane);
      name_drops(self, lane, route.items);
    }
    return Turn::waiting;
  }
  if (lane.owner != Owner::publisher) return Turn::idle;
  Busy busy(p);
  py::list batch = take_batch(self, lane, route.items);
  write_batch(lane, batch);
  // Nothing waits before it: handed over at once.
  if (up && lane.waiting.size() == 1 && lane.owner == Owner::publisher) hand_over(lane, route);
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

}  // namespace qvx_sink
