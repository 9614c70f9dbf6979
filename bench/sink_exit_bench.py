"""Run-event sink at exit: moves to frozen connections right before a normal
exit, on a loaded machine.

    PYTHONPATH=. python bench/sink_exit_bench.py [--runs 3] [--moves 50] [--threads 8] [--load 3]

Each run starts a process whose sink is enabled through a relay to a real
mosquitto broker; the relay freezes every connection once the broker has
acknowledged it (nothing more the client sends is read, the connection stays
up). The process sinks on `--threads` threads as fast as they can while it
moves the sink `--moves` times (each to a run and topic of its own), stops
sinking and ends normally: the exit's flush then has every lane to publish
or count, with the exit's timeout (`HISTORIAN_EXIT_FLUSH_TIMEOUT`, 2 s)
far too short for frozen connections. Meanwhile `--load` busy processes per
core run beside it. After the exit the relay lets the broker read what the
frozen connections held, and a subscriber counts what arrived.

Reported per run: records sunk, arrived and named by the sink's warnings
(exact when sunk = arrived + named, and no record arrived twice), and how
long the exit took, from the process's last line to the end of the sink's
flush (`flushed_s`) and to the process's end (`exit_s`: the interpreter
then frees what the process held, the records still queued included).

With `--children N` instead: a process enables the sink, the broker is
frozen (SIGSTOP), and the process forks N children one after the other,
each of which sinks nothing and ends with `sys.exit(0)`. Reported per run:
the longest and the median time from a fork to the child's end, and the
lines the process and its children logged.

With `--sinking S` as well, the N children are forked at once and each
sinks as fast as it can for S seconds before it ends: their first
connections wait for the frozen broker (those beyond its backlog of
connections are not even answered; with `--full-backlog` the benchmark
fills that backlog first, so that none is). Reported per run: how many
children named their drops while they sank, the longest time from a
child's first record to its first drop line, the longest time from a
child's end of sinking to the end of its sink's flush, the longest and the
median time from a child's end of sinking to its end, children that hung
(not ended within 60 s), and whether every record sunk was named (nothing
reaches the frozen broker). `--dev` runs the process under `python -X dev`.

Needs mosquitto (`/usr/sbin/mosquitto`). Run it against two builds one
right after the other to compare them, each from its checkout's directory
with that checkout on PYTHONPATH: the processes it starts (`python -c`)
find the modules of their working directory first.
"""
import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

SCRIPT = """
import atexit, json, sys, threading, time
# Registered before the sink's own exit hook, so it runs after the flush.
atexit.register(lambda: print(json.dumps({"flushed_at": time.monotonic()}), flush=True))
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, moves, threads_n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sink._connect_poll_s = 0.005
counts = [0] * threads_n
stop = threading.Event()
data = {"pad": "x" * 200}

def body(i):
    while not stop.is_set():
        sink.sink("step", "%d-%d" % (i, counts[i]), data)
        counts[i] += 1

sink.enable(run_id="run-0", moniker_mqtt=url, topic="run-0")
threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(threads_n)]
for t in threads:
    t.start()
for n in range(1, moves + 1):
    sink.enable(run_id="run-%d" % n, moniker_mqtt=url, topic="run-%d" % n)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"sunk": sum(counts), "exit_at": time.monotonic()}), flush=True)
"""

NAMED = [r"Dropped (\d+) run events (?:sunk before|at exit)", r"(\d+) run events were dropped (?:meanwhile|in the last)"]


def named(err):
    return sum(int(n) for pattern in NAMED for n in re.findall(pattern, err))


class Broker:
    host = "127.0.0.1"
    user = password = None

    def __init__(self, directory):
        from conftest_mqtt import free_port

        self.port = free_port()
        conf = os.path.join(directory, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\npersistence false\nallow_anonymous true\nlog_dest none\nmax_queued_messages 0\n"
                    + ("user root\n" if os.geteuid() == 0 else ""))
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        import socket
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=0.5).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("mosquitto did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def one_run(args):
    from conftest_mqtt import Relay, Subscriber

    with tempfile.TemporaryDirectory() as d:
        broker = Broker(d)
        relay = sub = None
        try:
            relay = Relay(broker)
            relay.freezing = True
            sub = Subscriber(broker, "#")
            proc = subprocess.run([sys.executable, "-c", SCRIPT, relay.url(), str(args.moves), str(args.threads)],
                                  capture_output=True, text=True, timeout=600,
                                  env=dict(os.environ, QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT="2",
                                           QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT="2"))
            ended = time.monotonic()
            if proc.returncode != 0:
                raise SystemExit(proc.stderr[-3000:])
            report, flushed = [json.loads(line) for line in proc.stdout.splitlines()]
            relay.thaw()
            count = named(proc.stderr)
            deadline = time.monotonic() + 60
            last, still = -1, time.monotonic()
            while len(sub.messages) != last or time.monotonic() - still < 3:
                if len(sub.messages) != last:
                    last, still = len(sub.messages), time.monotonic()
                if time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            got = [r["category_sub"] for payload in list(sub.messages)
                   for r in json.loads(json.loads(payload)["data"])]
            return {"sunk": report["sunk"], "arrived": len(got), "named": count,
                    "twice": len(got) - len(set(got)), "exact": report["sunk"] == len(got) + count
                    and len(got) == len(set(got)), "exit_s": round(ended - report["exit_at"], 2),
                    "flushed_s": round(flushed["flushed_at"] - report["exit_at"], 2)}
        finally:
            if sub is not None:
                sub.close()
            if relay is not None:
                relay.close()
            broker.stop()


CHILDREN = """
import json, os, sys, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

sink.enable(run_id="run-0", moniker_mqtt=sys.argv[1])
print("enabled", flush=True)
sys.stdin.readline()  # the broker is frozen now
took = []
for _ in range(int(sys.argv[2])):
    began = time.monotonic()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    os.waitpid(pid, 0)
    took.append(time.monotonic() - began)
print(json.dumps(took), flush=True)
"""


SINKING_CHILDREN = """
import atexit, json, logging, os, sys, time
child = {}  # a child's report and where it goes

def report():
    # Registered before the sink's own exit hook, so it runs after the flush.
    if child:
        with open(child["path"], "w") as f:
            json.dump(dict(child["report"], flushed_at=time.monotonic()), f)

atexit.register(report)
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, logs, children, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
sink.enable(run_id="run-0", moniker_mqtt=url)
print("enabled", flush=True)
sys.stdin.readline()  # the broker is frozen now
pids = {}
for i in range(children):
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.path.join(logs, "child-%d.log" % i), os.O_WRONLY | os.O_CREAT), 2)
        named = []

        class FirstDrops(logging.Handler):
            def emit(self, record):
                if not named and record.getMessage().startswith("Dropping run events: "):
                    named.append(time.monotonic())

        logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(FirstDrops())
        call, n, began = sink.sink, 0, time.monotonic()
        while time.monotonic() < began + seconds:
            for _ in range(1000):
                call("step", str(n))
                n += 1
        child.update(path=os.path.join(logs, "child-%d.json" % i),
                     report={"sunk": n, "named_after": named[0] - began if named else None,
                             "exit_at": time.monotonic()})
        sys.exit(0)
    pids[pid] = i
ended, deadline = {}, time.monotonic() + seconds + 60
while pids and time.monotonic() < deadline:
    pid, status = os.waitpid(-1, os.WNOHANG)
    if pid:
        ended[pids.pop(pid)] = [status, time.monotonic()]
    else:
        time.sleep(0.002)
for pid in pids:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(json.dumps({"ended": ended, "hung": len(pids)}), flush=True)
"""


def sinking_children_run(args):
    with tempfile.TemporaryDirectory() as d:
        broker = Broker(d)
        fillers = []
        try:
            proc = subprocess.Popen([sys.executable, *(["-X", "dev"] if args.dev else []), "-c", SINKING_CHILDREN,
                                     f"mqtt://{broker.host}:{broker.port}", d, str(args.children),
                                     str(args.sinking)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if proc.stdout.readline() != "enabled\n":
                raise SystemExit(proc.communicate(timeout=60)[1][-3000:])
            broker.proc.send_signal(signal.SIGSTOP)
            if args.full_backlog:
                from conftest_mqtt import _fill_queue

                fillers = _fill_queue(broker.port)
            out, err = proc.communicate("go\n", timeout=600)
            if proc.returncode != 0:
                raise SystemExit(err[-3000:])
            report = json.loads(out)
            named_after, flushes, exits, exact, failed = [], [], [], True, 0
            for i, (status, at) in report["ended"].items():
                with open(os.path.join(d, "child-%s.json" % i)) as f:
                    child = json.load(f)
                with open(os.path.join(d, "child-%s.log" % i)) as f:
                    exact = exact and named(f.read()) == child["sunk"]
                failed += status != 0
                named_after.append(child["named_after"])
                flushes.append(child["flushed_at"] - child["exit_at"])
                exits.append(at - child["exit_at"])
            told = [a for a in named_after if a is not None]
            return {"children": args.children, "hung": report["hung"], "failed": failed,
                    "named_while_sinking": len(told),
                    "longest_to_named_s": round(max(told), 3) if told else None,
                    "longest_flush_s": round(max(flushes), 3), "longest_exit_s": round(max(exits), 3),
                    "median_exit_s": round(statistics.median(exits), 3), "every_record_named": exact}
        finally:
            for f in fillers:
                f.close()
            broker.proc.send_signal(signal.SIGCONT)
            broker.stop()


def children_run(args):
    with tempfile.TemporaryDirectory() as d:
        broker = Broker(d)
        try:
            proc = subprocess.Popen([sys.executable, "-c", CHILDREN, f"mqtt://{broker.host}:{broker.port}",
                                     str(args.children)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if proc.stdout.readline() != "enabled\n":
                raise SystemExit(proc.communicate(timeout=60)[1][-3000:])
            broker.proc.send_signal(signal.SIGSTOP)
            out, err = proc.communicate("go\n", timeout=600)
            took = json.loads(out)
            return {"children": len(took), "longest_exit_s": round(max(took), 3),
                    "median_exit_s": round(statistics.median(took), 3), "lines_logged": len(err.splitlines())}
        finally:
            broker.proc.send_signal(signal.SIGCONT)
            broker.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--moves", type=int, default=50)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--load", type=int, default=3, help="busy processes per core beside each run")
    parser.add_argument("--children", type=int, default=0, help="forked children that sink nothing, instead")
    parser.add_argument("--sinking", type=float, default=0,
                        help="with --children: the children, forked at once, sink flat out for this long")
    parser.add_argument("--full-backlog", action="store_true",
                        help="with --sinking: fill the frozen broker's backlog of connections first")
    parser.add_argument("--dev", action="store_true", help="run the process under python -X dev")
    args = parser.parse_args()
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(args.load * os.cpu_count())]
    try:
        for _ in range(args.runs):
            run = sinking_children_run if args.children and args.sinking else children_run if args.children else one_run
            print(json.dumps(run(args)), flush=True)
    finally:
        for p in load:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
