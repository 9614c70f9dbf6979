"""Run-event sink benchmark: the cost of `sink` to its caller.

    PYTHONPATH=. python bench/sink_bench.py [--calls 200000] [--repeats 7]

Cases, each on the process's own sink:

- **queued**: a connected client (a stand-in whose `is_connected` answers
  True), so every call builds its record and puts it on the queue; the queue
  is emptied between batches, outside the timing;
- **dropped**: a client that is not connected, so every call returns after
  the connection test;
- **idle**: no client at all, the state of a process that never enabled the
  sink.

And the publisher's side:

- **publish**: the publisher thread drains `--calls` queued records,
  writing each batch and handing it to a stand-in client whose messages are
  written out at once.

And both at once, as in a simulator server whose request handlers record
every call while the publisher works:

- **beside**: `--threads` threads (handlers) each sink a record (an
  observation of `--floats` numbers) every 0.2 ms for `--seconds`, while the publisher publishes them to the stand-in
  client. Reported: the 99th and 99.9th percentile and the longest time a
  `sink` call took, and the share of calls that took over a millisecond
  (a handler waiting on the queue's lock or for the interpreter behind
  another thread).

And to a real broker (mosquitto, started by the benchmark on another core):

- **to broker**: records published per second by the sink's publisher to a
  local broker, the whole process on one core: `--records` records are
  queued while the publisher is held, then it publishes them (timed until
  its MQTT client has written the last message out);
- **bare paho**: the same records in the same batches, each batch written
  as the same JSON text with the standard JSON writer and published by a
  bare paho client in a plain loop, on the same core: the floor the sink's
  own work (JSON writing, batching, its lanes' bookkeeping) adds to.
  The two alternate, `--repeats` times each; reported: the best rate of each
  and their ratio.

Reported: nanoseconds per call (per record for **publish**), the best of
`--repeats` batches of `--calls` calls. Run it against two builds (say, two checkouts on
PYTHONPATH) to compare them; figures move with the load of the machine, so
compare runs made one right after the other.
"""
import argparse
import json
import os
import tempfile
import threading
import time


class Client:
    def __init__(self, connected):
        self.connected = connected

    def is_connected(self):
        return self.connected


class Written:
    """What a client's publish returns, for a message already written out."""
    rc = 0

    def is_published(self):
        return True


class PublishingClient(Client):
    def __init__(self):
        super().__init__(True)
        self.published = 0

    def publish(self, topic, payload):
        self.published += 1
        return Written()


def record(i):
    return {"run_id": "run-1", "source": "sdk", "category": "timing_benchmark", "category_sub": "step-%d" % i,
            "data": {"time_ms": 1.0 + i}}


def written_out(client):
    """Whether the MQTT client has written every message it was handed."""
    return not client._out_packet


def sink_rate(sink, records):
    """Records a second the sink's publisher publishes to the broker: the
    records are queued while it is held, then it publishes them."""
    items = sink._items
    taken = sink._stats_items_processed_counter
    with items.mutex:  # the publisher waits while the records go in
        for i in range(records):
            items.queue.append(record(i))
        items.unfinished_tasks += records
        start = time.perf_counter()
    # Looked at seldom: a thread that wakes often takes the interpreter from
    # the publisher each time.
    while not (sink._stats_items_processed_counter - taken >= records and items.empty()
               and written_out(sink._client)):
        time.sleep(0.01)
    return records / (time.perf_counter() - start)


def bare_rate(client, records):
    """The same records, batched by ten and written as the same JSON text,
    published by a bare paho client in a plain loop."""
    batch = [record(i) for i in range(records)]
    start = time.perf_counter()
    for i in range(0, records, 10):
        payload = json.dumps({"data": json.dumps(batch[i:i + 10]), "datacontenttype": "application/json"})
        client.publish("events", payload)
    while not written_out(client):
        time.sleep(0.01)
    return records / (time.perf_counter() - start)


def publish_rates(sink, records, repeats):
    """The sink's publish rate and the bare loop's, alternated, the process on
    one core and the broker on another."""
    import paho.mqtt.client as mqtt
    from sink_exit_bench import Broker

    cores = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as d:
        broker = Broker(d)
        try:
            if len(cores) > 1:
                os.sched_setaffinity(broker.proc.pid, {cores[-1]})
            sink._idle_sleep_s = 0.001
            sink._stats_delay_s = 10 ** 6  # the counter is never reset meanwhile
            sink._max_waiting_records = max(records, 20000)
            sink.enable(run_id="run-1", moniker_mqtt="mqtt://%s:%d" % (broker.host, broker.port))
            bare = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id="bare")
            bare.connect(broker.host, broker.port)
            bare.loop_start()
            while not bare.is_connected():
                time.sleep(0.01)
            best_sink = best_bare = 0.0
            for _ in range(repeats):
                best_sink = max(best_sink, sink_rate(sink, records))
                best_bare = max(best_bare, bare_rate(bare, records))
            bare.disconnect()
            bare.loop_stop()
            return best_sink, best_bare
        finally:
            broker.stop()


def per_call(sink, calls, repeats):
    data = {"time_ms": 1.0}
    best = float("inf")
    for _ in range(repeats):
        call = sink.sink
        start = time.perf_counter()
        for _ in range(calls):
            call("timing_benchmark", "step", data)
        best = min(best, (time.perf_counter() - start) / calls)
        while not sink._items.empty():
            sink._items.get_nowait()
    return best * 1e9


def per_record_published(sink, calls, repeats):
    """The publisher's time per record: `calls` records are queued while it
    is held, then it drains them."""
    client = PublishingClient()
    sink._client = client
    data = {"time_ms": 1.0}
    sink._idle_sleep_s = 0.001
    best = float("inf")
    threading.Thread(target=sink._run, daemon=True).start()
    for _ in range(repeats):
        items = sink._items
        with items.mutex:  # the publisher waits while the records go in
            for _ in range(calls):
                items.queue.append({"run_id": "run-1", "source": "sdk", "category": "timing_benchmark",
                                    "category_sub": "step", "data": data})
            items.unfinished_tasks += calls
            start = time.perf_counter()
        while not items.empty():
            time.sleep(0.0005)
        best = min(best, (time.perf_counter() - start) / calls)
    return best * 1e9


def beside(sink, threads, seconds, floats):
    """Latencies of `sink` on `threads` paced threads while the publisher runs."""
    sink._client = PublishingClient()
    sink._idle_sleep_s = 0.001
    data = {"obs": [0.125 * i for i in range(floats)], "reward": 0.5}
    times = [[] for _ in range(threads)]
    stop = time.monotonic() + seconds

    def handler(slot):
        call, clock, out = sink.sink, time.perf_counter_ns, times[slot]
        while time.monotonic() < stop:
            t0 = clock()
            call("sim-grpc-res", "step", data)
            out.append(clock() - t0)
            time.sleep(0.0002)

    workers = [threading.Thread(target=handler, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    ts = sorted(t for per in times for t in per)
    return {"calls": len(ts), "p99_us": ts[int(len(ts) * 0.99)] / 1e3, "p999_us": ts[int(len(ts) * 0.999)] / 1e3,
            "max_us": ts[-1] / 1e3, "over_1ms": sum(t > 1e6 for t in ts) / len(ts)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--floats", type=int, default=256)
    parser.add_argument("--records", type=int, default=200000)
    parser.add_argument("--broker", action="store_true", help="only the publish rates to a real broker")
    args = parser.parse_args()

    from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

    if args.broker:
        # The sink, its threads and the bare client's all on one core (the
        # threads made from here on inherit it).
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        rate, floor = publish_rates(sink, args.records, args.repeats)
        print(f"{'to broker':10s} {rate:10.0f} records/s")
        print(f"{'bare paho':10s} {floor:10.0f} records/s  (the sink publishes at {rate / floor:.2f} of it)")
        return
    sink._run_id, sink._source = "run-1", "sdk"
    # No publisher runs here: the cap must not turn queued calls into drops.
    sink._max_waiting_records = 10 ** 9
    for name, client in (("queued", Client(True)), ("dropped", Client(False)), ("idle", None)):
        sink._client = client
        print(f"{name:8s} {per_call(sink, args.calls, args.repeats):8.1f} ns/call")
    print(f"{'publish':8s} {per_record_published(sink, args.calls, args.repeats):8.1f} ns/record")
    b = beside(sink, args.threads, args.seconds, args.floats)
    print(f"{'beside':8s} p99 {b['p99_us']:.1f} us, p99.9 {b['p999_us']:.1f} us, max {b['max_us']:.1f} us, "
          f"{100 * b['over_1ms']:.3f} % over 1 ms ({b['calls']} calls)")


if __name__ == "__main__":
    main()
