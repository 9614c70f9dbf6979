// The run-event sink at process exit.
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
#include "telemetry_sink.hpp"

namespace qvx_sink {

// Whether the process has begun to exit: its main thread is done, or
// `error` is the refusal to start a thread at interpreter shutdown (from
// Python 3.12 on, the exit refuses new threads before the main thread is
// marked done).
bool exit_under_way(py::handle error) {
  if (!py::bool_(py::module_::import("threading").attr("main_thread")().attr("is_alive")())) return true;
  return error && PyErr_GivenExceptionMatches(error.ptr(), PyExc_RuntimeError) &&
         text(error).find("interpreter shutdown") != std::string::npos;
}


// Connects, within what is left of the exit's time, a forked child's sink
// that has queued records and whose connecting thread did not finish. That
// thread is not waited for: the first connection it began, which the
// client's own network thread makes, is the exit's to wait for; without one,
// the exit connects anew. False when no connection was made.
bool connect_for_exit(py::object self, double deadline) {
  const FirstAttempt begun = first_attempt(self.ptr());
  // Whatever the connecting thread still does, its result is no longer wanted.
  forget_resume(self.ptr());
  return qvx::catch_exception(
      [&] {
        py::object client;
        if (begun.client) {
          self.attr("_client_id") = begun.client_id;
          const double until = g_time.attr("monotonic")().cast<double>() + (deadline - now());
          // Left to itself when time is up: its network thread may still
          // sit in its connect, and the process is ending.
          client = await_connection(begun.client, begun.started, until, 0.01, {}, false);
        } else {
          new_client_id(self);
          Address a = parse_address(self.attr("_moniker_mqtt"));
          // No thread can be started at exit: the flush runs the client's
          // network loop on this thread.
          client = connect_client(self, self.attr("_client_id"), a, {}, false, std::max(0.0, deadline - now()));
          publishing(self).driven = client.ptr();
        }
        self.attr("_client") = client;
        publishing(self).connected = client;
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

// The exit's flush of one sink. It takes every lane that is not named yet,
// from the publisher or from the thread that ends a retired lane's client
// (which then leaves the lane to it), publishes what the lanes still have
// before the deadline, then counts what it had to drop.
class ExitFlush {
 public:
  // Takes the lanes in one step (no Python code runs in between).
  explicit ExitFlush(py::object self) : self_(self), p_(publishing(self)) {
    waiting_to_connect_ = resuming(self.ptr());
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
    // An episode of drops `sink` began that the publisher did not come to
    // is named as it stood when the flush took the lane.
    for (Outlet& o : outlets_) {
      Lane& lane = *o.lane;
      if (!lane.episode || lane.start_named) continue;
      name_drops_begun(lane, queued(o.route.items, false));
    }
    // A forked child's sink connects for what it queued, not for nothing.
    if (waiting_to_connect_ && !queue_empty(outlets_.back().route.items) && connect_for_exit(self_, deadline)) {
      outlets_.back().route = route_of(self_);
    }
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
          } else if (!at_bytes_cap(self_, lane) && !queue_empty(o.route.items)) {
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

  // Whether the client of the lane in use is connected (when the flush ends).
  bool reachable() {
    return qvx::catch_exception([&] { return connected(outlets_.back().route.client); },
                                [](py::object) { return false; });
  }

  // Time is up, or the flush was interrupted. No record is taken any more;
  // those on their way into a queue, and a publisher that has not come to
  // rest, are waited for briefly (unless `interrupted`), then a client given
  // up on writes nothing more: what is left then is what was dropped. Each
  // lane's episode of drops that had not ended is ended here, with a line
  // of its own.
  long count(bool interrupted) {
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
    // it may be in (briefly waited for), and then ends: told to disconnect
    // first, it does not connect again. A new connection under its client id
    // would have a broker that is frozen now, once it runs again, close the
    // old one before reading what that one holds: messages counted as
    // written, lost unnamed.
    std::vector<py::object> shut;
    auto give_up = [&](Lane& lane, const py::object& client) {
      prune(lane);
      if (client.is_none() || (lane.held.empty() && lane.in_hand == 0)) return;
      qvx::catch_exception([&] { client.attr("disconnect")(); }, [](py::object) {});
      shut_connection(client);
      if (p_.driven != client.ptr()) shut.push_back(client);
    };
    for (Outlet& o : outlets_) give_up(*o.lane, o.route.client);
    for (const LanePtr& lane : closing_) give_up(*lane, lane->route.client);
    for (py::object& client : shut) {
      while (now() < settle && !client.attr("socket")().is_none()) g_time.attr("sleep")(0.005);
    }
    long dropped = 0;
    auto count = [&](Lane& lane, long in_queue) {
      prune(lane);
      dropped += in_queue + lane.in_hand + waiting_records(lane) + held_records(lane) + lane.discarded;
      // An episode `sink` began while the flush published (or before an
      // interrupt let it publish) is named from its start, as it stands.
      for (const std::string& line : episode_end(lane, in_queue, "the exit")) logger().attr("warning")(line);
      lane.owner = Owner::named;
    };
    for (Outlet& o : outlets_) count(*o.lane, queued(o.route.items, interrupted));
    for (const LanePtr& lane : closing_) count(*lane, 0);
    return dropped;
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
    // A sink that has nothing to send (a forked child's that sank nothing)
    // has nothing to do here: no client is made, no time is taken.
    if (sink.attr("_client").is_none() && publishing(sink).retired.empty() &&
        (!resuming(sink.ptr()) ||
         (queue_empty(sink.attr("_items")) && !publishing(sink).current->episode))) {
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
    // Why what is left was not published: the interrupt, a client that is
    // not connected (its broker is away, or it never connected), or time.
    std::string why;
    if (interrupt) {
      why = "the exit was interrupted (" + qvx::type_name(interrupt->value()) + ") before the MQTT Broker took them";
    } else if (!flush.reachable()) {
      why = "the MQTT Broker was not reachable";
    } else {
      why = "the MQTT Broker did not take them within " + text(py::float_(bound)) + " seconds";
    }
    const long dropped = flush.count(interrupt.has_value());
    if (dropped > 0) logger().attr("warning")("Dropped " + std::to_string(dropped) + " run events at exit: " + why);
  }
  if (interrupt) throw std::move(*interrupt);
}

}  // namespace qvx_sink
