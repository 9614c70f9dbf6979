// Drop accounting of the run-event sink: every record dropped is named once,
// by its cause. The cap on what waits for the publisher and its client (an
// episode of drops: `sink` drops records from the moment the lane holds as
// many as it may until it is down to half that, named when it begins and when
// it ends); a batch that could not be written or sent; what a retired lane
// still had when it closed, named once its client has ended.
#include "telemetry_sink.hpp"

namespace qvx_sink {

void log_dropped_batch(long records, const std::string& why) {
  logger().attr("error")("Dropped a batch of " + std::to_string(records) + " run events: " + why);
}

// Names the records the episodes of drops that have not ended dropped: the
// lane closes (the historian moved away from its broker) or the process
// exits.
void name_drops_unended(long dropped, const std::string& when) {
  logger().attr("warning")("Run events were still being dropped (more waited for the MQTT Broker than the sink "
                           "keeps) before " + when + "; " + std::to_string(dropped) +
                           " run events were dropped meanwhile");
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
// episode of drops it is in is named, and its client is ended (gently when it has
// written out all it was handed).
void close_lane(py::object self, const LanePtr& lane) {
  prune(*lane);
  const bool written = lane->held.empty() && lane->waiting.empty();
  // The records leave the queue into the publisher's hands; then, in one
  // step, they are the lane's discarded ones, unless the exit's flush took
  // the lane meanwhile (it counts what is in hand).
  const long queued = drop_queued(lane->route.items, &lane->in_hand);
  if (lane->owner != Owner::publisher) return;
  // An episode `sink` began that the publisher did not come to is named
  // here, as it stood (the queued records are in hand by now).
  const std::string begun = lane->dropping && !lane->start_named ? drops_begun_text(*lane, 0) : "";
  lane->in_hand -= queued;
  lane->discarded = queued + waiting_records(*lane);
  lane->waiting.clear();
  lane->waiting_bytes = 0;
  lane->waiting_recs = 0;
  lane->closing = true;
  lane->owner = Owner::retiring;
  if (lane->dropping) {
    lane->dropping = false;
    if (!begun.empty()) logger().attr("warning")(begun);
    name_drops_unended(lane->dropped, "the historian moved away from it (" + lane->broker + ")");
  }
  end_client(self, lane, written ? lane->until : 0.0);
}

long max_waiting_records(py::handle self) { return self.attr("_max_waiting_records").cast<long>(); }
long max_held_bytes(py::handle self) { return self.attr("_max_held_bytes").cast<long>(); }

// Whether the messages written for the lane (waiting in it, held by its
// client) take as many bytes as they may: no batch is written until the
// client has written some of them out.
bool at_bytes_cap(py::handle self, const Lane& lane) { return bytes_in(lane) >= max_held_bytes(self); }

// From here on `sink` drops what it is given, until the lane is down to half
// the cap.
void start_dropping(Lane& lane) {
  lane.dropping = true;
  lane.start_named = false;
  lane.dropped = 0;
}

// The first line of an episode of drops, `queued` records being in the
// lane's queue. Named by the publisher, or, for an episode `sink` began that
// the publisher did not come to, by whoever names its end.
std::string drops_begun_text(const Lane& lane, long queued) {
  return "Dropping run events: " + std::to_string(pending(queued, lane)) +
         " run events wait for the MQTT Broker (" + std::to_string(messages_in(lane)) + " messages of " +
         std::to_string(bytes_in(lane)) + " bytes written), as many as the sink keeps";
}

void name_drops_begun(const Lane& lane, long queued) { logger().attr("warning")(drops_begun_text(lane, queued)); }

// Down to half the cap (records and bytes), so that a sink hovering at the
// cap does not start and end an episode with every record.
bool below_half_cap(py::handle self, py::handle items, const Lane& lane) {
  return pending(items, lane) <= max_waiting_records(self) / 2 && bytes_in(lane) <= max_held_bytes(self) / 2;
}

// The last line of an episode of drops: named here, and so no longer counted
// by anyone else.
void name_drops_ended(Lane& lane, py::handle items) {
  const long left = pending(items, lane);  // (another kind of queue runs Python code)
  if (!lane.dropping || lane.owner != Owner::publisher) return;
  // In one step with the end of the episode: `sink` counts no more into it.
  const long dropped = lane.dropped;
  lane.dropping = false;
  logger().attr("warning")("The run events waiting for the MQTT Broker are down to " + std::to_string(left) + "; " +
                           std::to_string(dropped) + " run events were dropped meanwhile");
}

}  // namespace qvx_sink
