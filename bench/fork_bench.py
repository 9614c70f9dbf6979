"""Fork benchmark: do workers forked after the parent used a channel get
their own channels, with the machine fully loaded?

    PYTHONPATH=. python bench/fork_bench.py [--repeats 40] [--busy-per-core 3]
        [--case simlink --case bare ...] [--fork-support unset --fork-support true --fork-support false]

One simulator (examples/point_reach_sim.py) is served on loopback, and
`--busy-per-core` busy Python loops per core run beside. Each repetition of a
case is a fresh parent interpreter that uses a channel, closes it, and then
forks two `multiprocessing` workers (the `fork` start method), each opening a
channel of its own and calling the simulator. A worker that has not finished
within `--deadline` seconds counts as hung (its stack is dumped with py-spy
when the interpreter has it, see --dumps), and is killed.

Cases (before the fork / in each worker):

- `bare`: a bare grpcio channel, a few calls, `close()` / the same;
- `bare-ready`: the same, waiting with `grpc.channel_ready_future(ch).result()`
  before the calls;
- `simlink`: `SimLink` (`make`, `init`, `reset`, `step`), `disconnect()` /
  the same;
- `gym`: Gymnasium's `AsyncVectorEnv` with its default start method over two
  environments that each drive a `SimLink`: it makes one in the parent (for
  the spaces) and closes it before forking;
- `bare-open`, `simlink-open`: the same, and the parent keeps a second
  channel (link), used once, open and idle across the fork;
- `bare-busy`, `simlink-busy`: the same, and the parent's second channel
  (link) goes on calling on another thread while the workers are forked.
  gRPC cannot make such a child safe; the package warns there.

Every case runs with each `--fork-support` value: `unset` (the environment
without GRPC_ENABLE_FORK_SUPPORT) and `true` unless told otherwise; `false`
(gRPC's fork handling off, what a program starting children beside live
channels sets on CPython 3.9) on request. Repetitions take the cases in
turn, so a change in the machine's load meets them all.

Output: per case and setting, the hung workers out of those started, the
workers that failed (an error, not a hang), and the repetitions whose
workers logged the package's fork warning.
"""
import argparse
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIMULATOR = os.path.join(ROOT, "examples", "point_reach_sim.py")
CASES = ["bare", "bare-ready", "simlink", "gym", "bare-open", "simlink-open", "bare-busy", "simlink-busy"]
SETTINGS = ["unset", "true", "false"]
DEFAULT_SETTINGS = ["unset", "true"]
WORKERS = 2

# One repetition: runs in a fresh interpreter, prints one JSON line.
PARENT = r'''
import json, multiprocessing as mp, os, subprocess, sys, threading, time
import logging

case, address, deadline, dumps = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
import grpc

PATH = "/quillavex.v1.Quillavex/GetRenderMode"


def bare_calls(channel, ready):
    if ready:
        grpc.channel_ready_future(channel).result(timeout=30)
    call = channel.unary_unary(PATH, request_serializer=None, response_deserializer=None)
    for _ in range(4):
        call(b"", timeout=30)


def bare(ready):
    channel = grpc.insecure_channel(address)
    bare_calls(channel, ready)
    channel.close()


def link(sim_id):
    from quillavex_core.grpc.client.client import make
    client = make("run-fork", sim_id, "point-reach", address, {"max_steps": 60})
    client.init()
    client.reset()
    client.step(1)
    return client


def simlink(sim_id):
    link(sim_id).disconnect()


def worker(kind, queue):
    try:
        if kind.startswith("bare"):
            bare(kind == "bare-ready")
        else:
            simlink(f"sim-{os.getpid()}")
        queue.put(("ok", ""))
    except BaseException as e:
        queue.put(("error", f"{type(e).__name__}: {e}"))


def dump(pid):
    spy = os.path.join(os.path.dirname(sys.executable), "py-spy")
    if dumps == "-" or not os.path.exists(spy):
        return
    out = subprocess.run([spy, "dump", "--native", "--pid", str(pid)], capture_output=True, text=True, timeout=120)
    setting = os.environ.get("GRPC_ENABLE_FORK_SUPPORT", "unset")
    with open(os.path.join(dumps, f"{case}-{setting}-{pid}.txt"), "w") as f:
        f.write(out.stdout + out.stderr)


def forked_workers(kind):
    ctx = mp.get_context("fork")
    queue = ctx.Queue()
    procs = [ctx.Process(target=worker, args=(kind, queue), daemon=True) for _ in range(2)]
    for p in procs:
        p.start()
    result = {"hung": 0, "failed": 0, "errors": []}
    end = time.monotonic() + deadline
    for p in procs:
        p.join(max(0.0, end - time.monotonic()))
    for p in procs:
        if p.is_alive():
            result["hung"] += 1
            dump(p.pid)
            p.kill()
            p.join()
    while not queue.empty():
        status, text = queue.get()
        if status == "error":
            result["failed"] += 1
            result["errors"].append(text)
    return result


def gym_case():
    import gymnasium as gym
    from gymnasium.vector import AsyncVectorEnv

    made = mp.get_context("fork").SimpleQueue()

    class LinkEnv(gym.Env):
        def __init__(self):
            self.link = link(f"sim-{os.getpid()}")
            made.put(os.getpid())
            self.observation_space = self.link.observation_space
            self.action_space = self.link.action_space

        def reset(self, *, seed=None, options=None):
            return self.link.reset()

        def step(self, action):
            return self.link.step(int(action))

        def close(self):
            self.link.disconnect()

    # Gymnasium waits for its workers without a bound (in its constructor
    # already): a worker that has not made its environment by the deadline
    # is hung (the others wait for Gymnasium, which waits for it).
    hung = []

    def watchdog():
        ready = set()
        while not made.empty():
            ready.add(made.get())
        for p in mp.active_children():
            if p.pid not in ready:
                hung.append(p.pid)
                dump(p.pid)
            p.kill()

    timer = threading.Timer(deadline, watchdog)
    timer.daemon = True
    timer.start()
    result = {"hung": 0, "failed": 0, "errors": []}
    try:
        envs = AsyncVectorEnv([LinkEnv] * 2)
        envs.reset()
        envs.step([1, 1])
        timer.cancel()
        envs.close()
    except Exception as e:
        if not hung:
            result["failed"] += 1
            result["errors"].append(f"{type(e).__name__}: {e}")
    timer.cancel()
    result["hung"] = len(hung)
    return result


if case == "gym":
    result = gym_case()
else:
    kind, _, parent_link = case.rpartition("-")
    if parent_link not in ("open", "busy"):
        kind, parent_link = case, ""
    if kind.startswith("bare"):
        bare(kind == "bare-ready")
    else:
        simlink("sim-parent")
    stop = threading.Event()
    calls = [0]
    if parent_link:
        if kind.startswith("bare"):
            channel = grpc.insecure_channel(address)
            parent_call = lambda: bare_calls(channel, False)
        else:
            client = link("sim-parent-open")
            parent_call = lambda: client.step(1)
        parent_call()

        def caller():
            while not stop.is_set():
                parent_call()
                calls[0] += 1
        if parent_link == "busy":
            threading.Thread(target=caller, daemon=True).start()
            while calls[0] < 3:
                time.sleep(0.01)
    result = forked_workers(kind)
    stop.set()
print(json.dumps(result), flush=True)
os._exit(0)
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(setting):
    env = {k: v for k, v in os.environ.items() if k != "GRPC_ENABLE_FORK_SUPPORT"}
    if setting != "unset":
        env["GRPC_ENABLE_FORK_SUPPORT"] = setting
    return env


def serve():
    port = free_port()
    proc = subprocess.Popen([sys.executable, SIMULATOR], env=environment("unset") | {"HOST": "127.0.0.1", "PORT": str(port)},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = f"127.0.0.1:{port}"
    end = time.monotonic() + 120
    while time.monotonic() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc, address
        if proc.poll() is not None:
            break
        time.sleep(0.2)
    proc.kill()
    raise SystemExit("the simulator did not start")


def repetition(case, setting, address, deadline, dumps, cwd):
    # A session of its own, so that nothing the repetition forked outlives it.
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(PARENT), case, address, str(deadline), dumps],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment(setting),
                            cwd=cwd, start_new_session=True)
    timed_out = False
    try:
        out, err = proc.communicate(timeout=deadline * 3 + 120)
    except subprocess.TimeoutExpired:
        timed_out = True
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if timed_out:
        out, err = proc.communicate()
        return {"hung": WORKERS, "failed": 0, "errors": ["the parent itself did not end"], "warned": False,
                "stderr": err}
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        return {"hung": 0, "failed": WORKERS, "errors": [err[-2000:]], "warned": False, "stderr": err}
    result = json.loads(lines[-1])
    result["warned"] = "spawn" in err and "WARNING" in err
    result["stderr"] = err
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=40)
    parser.add_argument("--busy-per-core", type=int, default=3)
    parser.add_argument("--case", action="append", choices=CASES)
    parser.add_argument("--fork-support", action="append", choices=SETTINGS)
    parser.add_argument("--deadline", type=float, default=60.0,
                        help="seconds a worker may take before it counts as hung")
    parser.add_argument("--dumps", default=None, help="directory for py-spy dumps of hung workers")
    parser.add_argument("--verbose", action="store_true", help="print every repetition's errors")
    args = parser.parse_args()
    cases = args.case or CASES
    settings = args.fork_support or DEFAULT_SETTINGS
    dumps = os.path.abspath(args.dumps) if args.dumps else "-"
    if args.dumps:
        os.makedirs(dumps, exist_ok=True)

    # The package comes from PYTHONPATH; the parents run outside the checkout.
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in [ROOT, os.environ.get("PYTHONPATH", "")] if p)
    server, address = serve()
    hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(args.busy_per_core * (os.cpu_count() or 1))]
    totals = collections.defaultdict(lambda: collections.Counter())
    cwd = tempfile.mkdtemp()
    try:
        for rep in range(args.repeats):
            for setting in settings:
                for case in cases:
                    r = repetition(case, setting, address, args.deadline, dumps, cwd)
                    if r["hung"] and args.dumps:
                        with open(os.path.join(dumps, f"{case}-{setting}-{rep}.stderr"), "w") as f:
                            f.write(r["stderr"])
                    t = totals[(case, setting)]
                    t["workers"] += WORKERS
                    t["hung"] += r["hung"]
                    t["failed"] += r["failed"]
                    t["warned"] += bool(r["warned"])
                    if args.verbose and (r["hung"] or r["failed"]):
                        print(f"  {case} [{setting}] rep {rep}: {r['hung']} hung, {r['errors']}", file=sys.stderr)
            print(f"repetition {rep + 1}/{args.repeats} done", file=sys.stderr, flush=True)
    finally:
        for hog in hogs:
            hog.kill()
        for hog in hogs:
            hog.wait()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(cwd, ignore_errors=True)

    print(f"{len(hogs)} busy loops on {os.cpu_count()} cores, {args.repeats} repetitions, "
          f"{WORKERS} forked workers each")
    print(f"{'case':<14} {'GRPC_ENABLE_FORK_SUPPORT':<26} {'hung':>10} {'failed':>7} {'warned':>7}")
    for (case, setting), t in totals.items():
        print(f"{case:<14} {setting:<26} {t['hung']:>4} of {t['workers']:<3} {t['failed']:>7} "
              f"{t['warned']:>7}")


if __name__ == "__main__":
    main()
