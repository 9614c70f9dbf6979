// Drop accounting of the run-event sink: every record dropped is named once,
// by its cause. The cap on what waits for the publisher and its client (an
// episode of drops: `sink` drops records from the moment the lane holds as
// many as it may until it is down to half that; the episode is named when it
// begins, every `_drops_report_s` seconds while records are dropped, with the
// count since the line before, and when `sink` has dropped nothing for
// `_drops_calm_s` seconds); a batch that could not be written or sent; what a
// retired lane still had when it closed, named once its client has ended.
#include "telemetry_sink.hpp"

namespace qvx_sink {

void log_dropped_batch(long records, const std::string& why) {
  logger().attr("error")("Dropped a batch of " + std::to_string(records) + " run events: " + why);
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
// episode of drops it is in is ended, and its client is ended (gently when it
// has written out all it was handed).
void close_lane(py::object self, const LanePtr& lane) {
  prune(*lane);
  const bool written = lane->held.empty() && lane->waiting.empty();
  // The records leave the queue into the publisher's hands; then, in one
  // step, they are the lane's discarded ones, unless the exit's flush took
  // the lane meanwhile (it counts what is in hand).
  const long queued = drop_queued(lane->route.items, &lane->in_hand);
  if (lane->owner != Owner::publisher) return;
  // The episode's lines as it stood (the queued records are in hand by now).
  const std::vector<std::string> ended =
      episode_end(*lane, 0, "the historian moved away from it (" + lane->broker + ")");
  lane->in_hand -= queued;
  lane->discarded = queued + waiting_records(*lane);
  lane->waiting.clear();
  lane->waiting_bytes = 0;
  lane->waiting_recs = 0;
  lane->closing = true;
  lane->owner = Owner::retiring;
  for (const std::string& line : ended) logger().attr("warning")(line);
  end_client(self, lane, written ? lane->until : 0.0);
}

long max_waiting_records(py::handle self) { return self.attr("_max_waiting_records").cast<long>(); }
long max_held_bytes(py::handle self) { return self.attr("_max_held_bytes").cast<long>(); }

// Whether the messages written for the lane (waiting in it, held by its
// client) take as many bytes as they may: no batch is written until the
// client has written some of them out.
bool at_bytes_cap(py::handle self, const Lane& lane) { return bytes_in(lane) >= max_held_bytes(self); }

// From here on `sink` drops what it is given, until the lane is down to half
// the cap. Unless an episode goes on (it has dropped records within the last
// `_drops_calm_s` seconds), a new one begins.
void start_dropping(Lane& lane) {
  lane.dropping = true;
  if (lane.episode) return;
  lane.episode = true;
  lane.start_named = false;
}

namespace {

// The first line of an episode of drops, `queued` records being in the
// lane's queue.
std::string begun_text(const Lane& lane, long queued) {
  return "Dropping run events: " + std::to_string(pending(queued, lane)) +
         " run events wait for the MQTT Broker (" + std::to_string(messages_in(lane)) + " messages of " +
         std::to_string(bytes_in(lane)) + " bytes written), as many as the sink keeps";
}

// The last line of an episode: `sink` has stopped dropping, `left` records wait.
std::string ended_text(long left, long dropped) {
  return "The run events waiting for the MQTT Broker are down to " + std::to_string(left) + "; " +
         std::to_string(dropped) + " run events were dropped meanwhile";
}

// The last line of an episode that was still dropping when the lane closed or
// the process exited (`when`).
std::string unended_text(long dropped, const std::string& when) {
  return "Run events were still being dropped (more waited for the MQTT Broker than the sink keeps) before " +
         when + "; " + std::to_string(dropped) + " run events were dropped meanwhile";
}

double seconds_attr(py::handle self, const char* name) { return self.attr(name).cast<double>(); }

}  // namespace

void name_drops_begun(Lane& lane, long queued) {
  const std::string line = begun_text(lane, queued);
  lane.start_named = true;
  lane.named_at = now();
  logger().attr("warning")(line);
}

// Down to half the cap (records and bytes), so that a sink hovering at the
// cap does not stop and start dropping with every record.
bool below_half_cap(py::handle self, py::handle items, const Lane& lane) {
  return pending(items, lane) <= max_waiting_records(self) / 2 && bytes_in(lane) <= max_held_bytes(self) / 2;
}

// A look at the lane's episode of drops, by the publisher (or by a forked
// child's connecting thread while the first connection waits): its first
// line at once; `sink` stops dropping once the lane is down to half the cap;
// while the episode goes on, a line every `_drops_report_s` seconds with the
// records dropped since the line before (none while none were dropped); its
// last line once `sink` has dropped nothing for `_drops_calm_s` seconds.
// Each count is read and reset in one step with the line it goes into, so
// every record dropped is named once. A lane the exit's flush or a close has
// taken is left alone.
void name_drops(py::handle self, Lane& lane, py::handle items) {
  if (!lane.episode || lane.owner != Owner::publisher) return;
  if (!lane.start_named) {
    const long queued = queued_records(items);  // (another kind of queue runs Python code)
    if (lane.start_named || lane.owner != Owner::publisher) return;
    name_drops_begun(lane, queued);
    return;
  }
  if (lane.dropping) {
    const bool below = below_half_cap(self, items, lane);
    if (below && lane.dropping && lane.owner == Owner::publisher) {
      lane.dropping = false;
      lane.calm_since = now();
    }
  }
  const double calm = seconds_attr(self, "_drops_calm_s");
  const double every = seconds_attr(self, "_drops_report_s");
  const long left = pending(items, lane);
  if (!lane.episode || lane.owner != Owner::publisher) return;
  // From here to the line's text no Python code runs: `sink` counts no
  // record into the count taken.
  const double t = now();
  std::string line;
  if (!lane.dropping && t - lane.calm_since >= calm) {
    line = ended_text(left, lane.dropped);
    lane.episode = false;
  } else if (lane.dropped > 0 && t - lane.named_at >= every) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", t - lane.named_at);
    line = "Still dropping run events (more wait for the MQTT Broker than the sink keeps): " +
           std::to_string(lane.dropped) + " run events were dropped in the last " + seconds + " seconds";
  } else {
    return;
  }
  lane.dropped = 0;
  lane.named_at = t;
  logger().attr("warning")(line);
}

std::vector<std::string> episode_end(Lane& lane, long queued, const std::string& when) {
  std::vector<std::string> lines;
  if (!lane.episode) return lines;
  if (!lane.start_named) lines.push_back(begun_text(lane, queued));
  lines.push_back(lane.dropping ? unended_text(lane.dropped, when) : ended_text(pending(queued, lane), lane.dropped));
  lane.start_named = true;
  lane.episode = false;
  lane.dropping = false;
  lane.dropped = 0;
  return lines;
}

}  // namespace qvx_sink
