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

Reported: nanoseconds per call (per record for **publish**), the best of
`--repeats` batches of `--calls` calls. Run it against two builds (say, two checkouts on
PYTHONPATH) to compare them; figures move with the load of the machine, so
compare runs made one right after the other.
"""
import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

    sink._run_id, sink._source = "run-1", "sdk"
    for name, client in (("queued", Client(True)), ("dropped", Client(False)), ("idle", None)):
        sink._client = client
        print(f"{name:8s} {per_call(sink, args.calls, args.repeats):8.1f} ns/call")
    print(f"{'publish':8s} {per_record_published(sink, args.calls, args.repeats):8.1f} ns/record")


if __name__ == "__main__":
    main()
