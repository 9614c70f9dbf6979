"""Step benchmark: `SimLink.step` against the floor of one bare gRPC call,
side by side in one run, every server in a process of its own on loopback.

    PYTHONPATH=. python bench/step_bench.py [--payload image] [--calls 3000] [--seconds 3]

Contenders, for each payload:

- **floor**: a bare grpcio unary call through a generic handler with identity
  serializers. It sends the serialized Step request of the payload's action
  and gets back the serialized Step response of the payload, byte for byte
  what the simulator road sends and receives, with no message or codec work
  on either side.
- **simlink**: `SimLink.step` against a simulator served by `Server` whose
  `Step` returns a fixed observation and info.

Payloads: an observation of 8 floats; an 84x84x3 uint8 image; an observation
of 8 floats with an info mapping of twenty entries.

Reported per payload and contender: p50 and p99 latency, calls per second and
the CPU time per call of client and server with one client, then the total
rate of 8 simulators stepped at once from 8 client processes (one server
process per simulator). At one client the two contenders are called in pairs
from one thread. For the 8-simulator rate both contenders' fleets are started
and take turns of `--window` seconds, the other fleet paused meanwhile, so a
change in the machine's speed meets both; the rate ratio is the median of the
runs' ratios. Medians of the runs are shown. `--profile` adds a
breakdown of where a step's time goes beyond the floor, measured in process.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from concurrent import futures

import numpy as np

# This process starts server and client processes after it has used gRPC;
# gRPC's fork handlers could abort such a child before it runs.
os.environ.setdefault("GRPC_ENABLE_FORK_SUPPORT", "0")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

ACTION = 1
STEP_PATH = "/quillavex.v1.Quillavex/Step"


# ---------------------------------------------------------------------------
# Payloads: what the simulator's Step returns
# ---------------------------------------------------------------------------

def info_entries():
    from codec_bench import payload_info_dict
    return payload_info_dict()


def payload(name):
    """(observation, info) of one step."""
    vector = np.linspace(-1, 1, 8, dtype=np.float32)
    if name == "vector":
        return vector, {}
    if name == "image":
        return np.random.default_rng(0).integers(0, 256, size=(84, 84, 3), dtype=np.uint8), {}
    if name == "info":
        return vector, info_entries()
    raise SystemExit(f"unknown payload {name!r}")


PAYLOADS = ["vector", "image", "info"]


def step_bytes(name):
    """The serialized Step request and response of a payload, as the
    simulator road writes them."""
    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    from quillavex_core.utils.serializer import Serializer

    observation, info = payload(name)
    request = proto.StepRequest(action=Serializer.serialize(ACTION))
    response = proto.StepResponse(observation=Serializer.serialize(observation), reward=1.0,
                                  terminated=False, truncated=False, info=Serializer.serialize(info))
    return request.SerializeToString(), response.SerializeToString()


# ---------------------------------------------------------------------------
# Servers (each runs in its own process)
# ---------------------------------------------------------------------------

def make_fixed_sim(name):
    import gymnasium as gym
    from quillavex_core.grpc.server.server_quillavex import ServerQuillavex

    observation, info = payload(name)

    class FixedSim(ServerQuillavex):
        """A simulator whose every step returns the same observation."""

        def Make(self, env_id, env_init):
            return None

        def ObservationSpaceInfo(self):
            return gym.spaces.Box(0, 255, observation.shape, observation.dtype)

        def ActionSpaceInfo(self):
            return gym.spaces.Discrete(2)

        def ActionSpaceSample(self):
            return 0

        def Reset(self):
            return observation, info

        def Step(self, action):
            return observation, 1.0, False, False, info

        def Close(self):
            pass

        def SetScenario(self, scenario):
            pass

        def GetScenario(self):
            return {}

        def SetRenderMode(self, render_mode):
            pass

        def GetRenderMode(self):
            return "human"

        def GetRender(self):
            return None

    return FixedSim


def serve_floor(name, port):
    import grpc

    response = step_bytes(name)[1]
    handler = grpc.method_handlers_generic_handler(
        "quillavex.v1.Quillavex",
        {"Step": grpc.unary_unary_rpc_method_handler(lambda req, ctx: response)},  # identity serializers
    )
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=100))
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port(f"127.0.0.1:{port}")
    server.start()
    print("ready", flush=True)
    server.wait_for_termination()


def serve_sim(name, port):
    from quillavex_core.grpc.server.server import Server

    server = Server(make_fixed_sim(name), "127.0.0.1", port)
    print("ready", flush=True)
    server.start()


def start_servers(kind, name, count=1):
    """Starts `count` server processes at once; returns [(process, address)]."""
    from quillavex_core.utils.host_tools import get_free_port

    serve = {"floor": "floor", "simlink": "sim"}[kind]
    started = []
    for _ in range(count):
        port = get_free_port()
        proc = subprocess.Popen([sys.executable, __file__, "--serve", serve, "--payload", name, "--port", str(port)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started.append((proc, f"127.0.0.1:{port}"))
    for proc, _ in started:
        if proc.stdout.readline().strip() != "ready":
            stop_servers(started)
            raise SystemExit(f"a {kind} server for {name} did not start")
    return started


def stop_servers(servers):
    for proc, _ in servers:
        proc.kill()
        proc.wait()


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------
# Clients
# ---------------------------------------------------------------------------

def floor_caller(name, address):
    import grpc

    request = step_bytes(name)[0]
    channel = grpc.insecure_channel(address)
    grpc.channel_ready_future(channel).result(timeout=10)
    call = channel.unary_unary(STEP_PATH)  # identity serializers: bytes in, bytes out
    return lambda: call(request), channel.close


def simlink_caller(name, address):
    from quillavex_core.grpc.client.sim_link import SimLink

    client = SimLink("bench", "sim-bench", "bench-env", address, None)
    client.init()
    client.reset()
    return lambda: client.step(ACTION), client.disconnect


CALLERS = {"floor": floor_caller, "simlink": simlink_caller}


def latencies(name, calls, warmup):
    """Both contenders against fresh servers of their own, called in pairs
    from one thread (order alternating), so every moment of the machine's load
    meets both: latency percentiles, rate and CPU time per call of each side."""
    servers = {kind: start_servers(kind, name)[0] for kind in CALLERS}
    callers = {}
    try:
        for kind, (_, address) in servers.items():
            callers[kind] = CALLERS[kind](name, address)
        for _ in range(warmup):
            for call, _ in callers.values():
                call()
        kinds = list(CALLERS)
        times = {kind: [] for kind in kinds}
        client_cpu = dict.fromkeys(kinds, 0)
        server_cpu = {kind: cpu_seconds(proc.pid) for kind, (proc, _) in servers.items()}
        clock, cpu = time.perf_counter_ns, time.process_time_ns
        for i in range(calls):
            for kind in (kinds if i % 2 else kinds[::-1]):
                call = callers[kind][0]
                c0, t0 = cpu(), clock()
                call()
                t1, c1 = clock(), cpu()
                times[kind].append(t1 - t0)
                client_cpu[kind] += c1 - c0
        server_cpu = {kind: cpu_seconds(proc.pid) - server_cpu[kind] for kind, (proc, _) in servers.items()}
    finally:
        for _, done in callers.values():
            done()
        stop_servers(list(servers.values()))
    result = {}
    for kind in kinds:
        ts = sorted(times[kind])
        result[kind] = {"p50_us": ts[len(ts) // 2] / 1e3, "p99_us": ts[int(len(ts) * 0.99)] / 1e3,
                        "calls_per_s": len(ts) / (sum(ts) / 1e9), "client_cpu_us": client_cpu[kind] / calls / 1e3,
                        "server_cpu_us": server_cpu[kind] / calls * 1e6}
    return result


def drive(kind, name, address, counters, slot):
    """One client process of the 8-simulator run: once warmed up it says so,
    waits for a line on its input and then steps until it is killed, keeping
    its count of calls in its slot of the shared counter file."""
    import mmap
    import struct

    call, _ = CALLERS[kind](name, address)
    for _ in range(50):
        call()
    with open(counters, "r+b") as f:
        shared = mmap.mmap(f.fileno(), 0)
    pack, offset = struct.Struct("<q").pack_into, 8 * slot
    print("ready", flush=True)
    sys.stdin.readline()
    count = 0
    while True:
        call()
        count += 1
        pack(shared, offset, count)


class Fleet:
    """The servers and client processes of one contender's 8-simulator run;
    the clients count their calls in a shared file."""

    def __init__(self, kind, name, simulators, counters):
        self.kind, self.counters, self.simulators = kind, counters, simulators
        self.servers = start_servers(kind, name, simulators)
        self.clients = []
        for slot, (_, address) in enumerate(self.servers):
            self.clients.append(subprocess.Popen(
                [sys.executable, __file__, "--drive", kind, "--payload", name, "--address", address,
                 "--counters", counters, "--slot", str(slot)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        for c in self.clients:
            if c.stdout.readline().strip() != "ready":
                raise SystemExit(f"a {kind} client for {name} did not start")

    def processes(self):
        return [p for p, _ in self.servers] + self.clients

    def signal(self, sig):
        for p in self.processes():
            p.send_signal(sig)

    def go(self):
        for c in self.clients:
            c.stdin.write("go\n")
            c.stdin.flush()

    def calls(self):
        import struct

        with open(self.counters, "rb") as f:
            return sum(struct.unpack(f"<{self.simulators}q", f.read(8 * self.simulators)))

    def stop(self):
        for c in self.clients:
            c.kill()
            c.wait()
        stop_servers(self.servers)


def total_rates(name, simulators, seconds, window):
    """The total rate of each contender's 8 simulators, in alternating
    windows: both fleets are started and warmed up, then one is paused
    (SIGSTOP) while the other steps for `window` seconds, turn by turn, until
    each has had `seconds`. A change in the machine's speed thus meets both
    contenders within a fraction of a second. Returns {kind: calls/s}."""
    import signal
    import tempfile

    fleets = {}
    with tempfile.TemporaryDirectory() as tmp:
        try:
            for kind in CALLERS:
                counters = os.path.join(tmp, kind)
                with open(counters, "wb") as f:
                    f.write(bytes(8 * simulators))
                fleets[kind] = Fleet(kind, name, simulators, counters)
                fleets[kind].signal(signal.SIGSTOP)
            for fleet in fleets.values():
                fleet.go()
            totals = {kind: [0, 0.0] for kind in fleets}
            turns = max(1, round(seconds / window))
            for turn in range(turns):
                order = list(fleets) if turn % 2 == 0 else list(fleets)[::-1]
                for kind in order:
                    fleet = fleets[kind]
                    fleet.signal(signal.SIGCONT)
                    time.sleep(window / 10)  # calls stopped halfway finish before counting
                    before, t0 = fleet.calls(), time.perf_counter()
                    time.sleep(window)
                    after, t1 = fleet.calls(), time.perf_counter()
                    fleet.signal(signal.SIGSTOP)
                    totals[kind][0] += after - before
                    totals[kind][1] += t1 - t0
        finally:
            for fleet in fleets.values():
                fleet.signal(signal.SIGCONT)
                fleet.stop()
    return {kind: calls / elapsed for kind, (calls, elapsed) in totals.items()}


# ---------------------------------------------------------------------------
# Where the time goes (in process)
# ---------------------------------------------------------------------------

class _Context:
    """Stands in for the call context of a handler called directly."""

    def abort(self, code, details):
        raise RuntimeError(details)


def per_call_us(fn, seconds=0.3):
    n = 0
    started = time.perf_counter()
    while True:
        for _ in range(50):
            fn()
        n += 50
        elapsed = time.perf_counter() - started
        if elapsed >= seconds:
            return elapsed / n * 1e6


def load_sim_link(path):
    """The SimLink class of another build of the client module (an extension
    file), loaded beside this build's under a name of its own."""
    import importlib.machinery
    import importlib.util
    import types

    package = types.ModuleType("other_build")
    package.__path__ = []
    sys.modules["other_build"] = package
    loader = importlib.machinery.ExtensionFileLoader("other_build.sim_link", path)
    spec = importlib.util.spec_from_file_location("other_build.sim_link", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.SimLink


def profile(name, other=None):
    """Times the parts of a step that the floor does not do; with `other` (the
    path of another build of the client module) also that build's SimLink.step
    less the call, in turns with this build's."""
    from quillavex_core.grpc.client.sim_link import SimLink
    from quillavex_core.grpc.server.sim_servicer import SimServicer
    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    from quillavex_core.utils.deserializer import Deserializer

    req_bytes, resp_bytes = step_bytes(name)
    request = proto.StepRequest.FromString(req_bytes)
    response = proto.StepResponse.FromString(resp_bytes)
    servicer = SimServicer(make_fixed_sim(name))
    ctx = _Context()
    servicer.Reset(proto.ResetRequest(), ctx)
    sim = servicer._server_impl

    # A client whose Step call answers at once with the response's bytes,
    # read as the call reads them.
    servers = start_servers("floor", name)
    link = None
    try:
        link = SimLink("run-bench", "sim-bench", "env-bench", servers[0][1], None)
        step_call, wire_call = link.client._step_wire
        read = wire_call._response_deserializer
        link.client._step_wire = (step_call, lambda req: read(resp_bytes))
        parts = {
            "client: SimLink.step less the call": lambda: link.step(ACTION),
            "  of which reading the response": lambda: read(resp_bytes),
            "server: parse request": lambda: proto.StepRequest.FromString(req_bytes),
            "server: SimServicer.Step handler": lambda: servicer.Step(request, ctx),
            "  of which simulator Step": lambda: sim.Step(ACTION),
            "  of which decode action": lambda: Deserializer.deserialize(request.action),
            "  of which two run events": lambda: (servicer._handle_log("sim-grpc-req", "step", request),
                                                  servicer._handle_log("sim-grpc-res", "step", response)),
            "server: serialize response": response.SerializeToString,
        }
        timings = {label: per_call_us(fn) for label, fn in parts.items()}
        if other is not None:
            twin = load_sim_link(other)("run-bench", "sim-bench", "env-bench", servers[0][1], None)
            twin_call, twin_wire = twin.client._step_wire
            twin_read = twin_wire._response_deserializer
            twin.client._step_wire = (twin_call, lambda req: twin_read(resp_bytes))
            turns = {"this build": [], "other build": []}
            for _ in range(7):
                turns["this build"].append(per_call_us(lambda: link.step(ACTION), 0.2))
                turns["other build"].append(per_call_us(lambda: twin.step(ACTION), 0.2))
            twin.client = None
            for build, us in turns.items():
                timings[f"client: step less the call, {build}"] = statistics.median(us)
        return timings
    finally:
        if link is not None:
            link.client = None  # nothing to close on the floor
        stop_servers(servers)


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def run(args):
    names = [args.payload] if args.payload else PAYLOADS
    print(f"step benchmark: {args.calls} calls per contender at 1 client, {args.simulators} simulators for "
          f"{args.seconds}s; medians of {args.repeats} runs")
    print(f"{'payload':<8} {'contender':<9} {'p50 us':>8} {'p99 us':>8} {'calls/s':>8} {'client cpu':>10} "
          f"{'server cpu':>10} {f'{args.simulators}-sim calls/s':>16}")
    verdicts = []
    for name in names:
        runs = {kind: [] for kind in CALLERS}
        rates = {kind: [] for kind in CALLERS}
        run_ratios = []
        for _ in range(args.repeats):
            for kind, result in latencies(name, args.calls, args.warmup).items():
                runs[kind].append(result)
            if args.simulators:
                pair = total_rates(name, args.simulators, args.seconds, args.window)
                for kind, rate in pair.items():
                    rates[kind].append(rate)
                run_ratios.append(pair["simlink"] / pair["floor"])
        rows = {}
        for kind in CALLERS:
            row = {key: statistics.median(r[key] for r in runs[kind]) for key in runs[kind][0]}
            row["total"] = statistics.median(rates[kind]) if args.simulators else float("nan")
            rows[kind] = row
            print(f"{name:<8} {kind:<9} {row['p50_us']:>8.1f} {row['p99_us']:>8.1f} {row['calls_per_s']:>8.0f} "
                  f"{row['client_cpu_us']:>10.1f} {row['server_cpu_us']:>10.1f} {row['total']:>16.0f}", flush=True)
        p50_ratio = rows["simlink"]["p50_us"] / rows["floor"]["p50_us"]
        rate_ratio = statistics.median(run_ratios) if args.simulators else float("nan")
        spread = f" (runs {min(run_ratios):.2f}-{max(run_ratios):.2f})" if args.simulators else ""
        verdicts.append((name, p50_ratio, rate_ratio, spread))
    print()
    for name, p50_ratio, rate_ratio, spread in verdicts:
        rate = (f"; {args.simulators}-sim rate simlink/floor {rate_ratio:.2f}x{spread} (target >= 0.90x)"
                if args.simulators else "")
        print(f"{name:<8} p50 simlink/floor {p50_ratio:.2f}x (target <= 1.30x){rate}")
    if args.profile:
        for name in names:
            print(f"\nwhere a step's time goes beyond the floor ({name}), us per call in process:")
            for label, us in profile(name, args.other_sim_link).items():
                print(f"  {label:<40} {us:8.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--payload", choices=PAYLOADS)
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--warmup", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--simulators", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--window", type=float, default=0.25,
                        help="seconds each 8-simulator fleet steps before the other takes its turn")
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--other-sim-link", metavar="PATH",
                        help="with --profile: another build of the client module (its extension file), whose "
                             "SimLink.step is timed in turns with this build's")
    # internal: server and client processes
    parser.add_argument("--serve", choices=["floor", "sim"])
    parser.add_argument("--drive", choices=list(CALLERS))
    parser.add_argument("--port", type=int)
    parser.add_argument("--address")
    parser.add_argument("--counters")
    parser.add_argument("--slot", type=int)
    args = parser.parse_args()
    if args.serve:
        (serve_floor if args.serve == "floor" else serve_sim)(args.payload, args.port)
    elif args.drive:
        drive(args.drive, args.payload, args.address, args.counters, args.slot)
    else:
        run(args)


if __name__ == "__main__":
    main()
