"""A user's daemon threads that are inside a package call when the program
ends (a step, a wrapped method, a run event, a coroutine run from a thread,
a timed call) leave a clean exit, as the same code written in Python does;
so does the run-event publisher caught in the middle of a large batch."""
import os
import socket
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run_keeping_crashes
from conftest_mqtt import mqtt_broker  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = 10

# Four daemon threads loop on one kind of package call; the main thread
# returns while they run.
USER_THREADS = """
    import asyncio, sys, threading, time
    kind, target = sys.argv[1], sys.argv[2]

    def loop_in_threads(call):
        def body():
            while True:
                call()
        for _ in range(4):
            threading.Thread(target=body, daemon=True).start()

    if kind == "sim_link":
        from quillavex_core.grpc.client.client import make
        client = make("run-exit", "sim-0123456789", "point-reach", target, {"max_steps": 60})
        client.init()
        client.reset()
        loop_in_threads(lambda: client.step(0))
    elif kind == "trap_exception":
        from quillavex_core.decorators.trap_exception import trap_exception

        class Worker:
            @trap_exception()
            def work(self, n):
                return [str(i) for i in range(n)]

        worker = Worker()
        loop_in_threads(lambda: worker.work(200))
    elif kind == "telemetry_sink":
        from quillavex_core.singletons.telemetry_sink import telemetry_sink
        telemetry_sink.enable(run_id="exit", moniker_mqtt=target)
        loop_in_threads(lambda: telemetry_sink.sink("exit", "burst", {"values": list(range(50))}))
    elif kind == "run_sync":
        from quillavex_core.utils.coroutine_bridge import run_sync

        async def work(n):
            await asyncio.sleep(0)
            return [str(i) for i in range(n)]

        loop_in_threads(lambda: run_sync(work, 200))
    elif kind == "timer":
        from quillavex_core.utils.timer import timer

        @timer()
        def work(n):
            return [str(i) for i in range(n)]

        loop_in_threads(lambda: work(200))
    time.sleep(0.3)
"""

# Ten run events with a large observation each; the exit starts while the
# publisher encodes them, and their batch takes longer than the exit waits
# for the package's threads.
LARGE_BATCH = """
    import sys, time
    import numpy as np
    from quillavex_core.singletons.telemetry_sink import telemetry_sink
    telemetry_sink._idle_sleep_s = 0.01
    telemetry_sink.enable(run_id="exit", moniker_mqtt=sys.argv[1])
    observation = np.random.default_rng(0).random(1_500_000)
    for i in range(10):
        telemetry_sink.sink("exit", "large", {"i": i, "observation": observation})
    time.sleep(0.5)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def simulator_address():
    """The example simulator served by the package's runner in a process of
    its own."""
    from quillavex_core.utils import grpc as grpc_util

    port = free_port()
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "point_reach_sim.py")],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    address = f"127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while not grpc_util.is_channel_available(address, 1):
            assert proc.poll() is None and time.monotonic() < deadline, "the simulator did not serve"
        yield address
    finally:
        proc.kill()
        proc.wait()


def run_many(script, args, dev, runs=RUNS, timeout=120):
    """Runs the script `runs` times at once; returns the failed runs, each
    with its exit status and its stacks: the Python stacks of all threads
    (faulthandler) and, for a run killed by a signal, the native ones."""
    flags = ["-X", "dev"] if dev else ["-X", "faulthandler"]

    def once(_):
        return run_keeping_crashes([sys.executable, *flags, "-c", textwrap.dedent(script), *args], timeout=timeout)

    with ThreadPoolExecutor(max_workers=runs) as pool:
        done = list(pool.map(once, range(runs)))
    return [(r.returncode, r.stderr[-6000:], r.crash) for r in done
            if r.returncode != 0 or "Fatal Python error" in r.stderr]


@pytest.mark.parametrize("dev", [False, True], ids=["plain", "dev"])
@pytest.mark.parametrize("kind", ["sim_link", "trap_exception", "telemetry_sink", "run_sync", "timer"])
def test_user_daemon_threads_inside_package_calls_exit_cleanly(kind, dev, request):
    if kind == "sim_link":
        target = request.getfixturevalue("simulator_address")
    elif kind == "telemetry_sink":
        target = request.getfixturevalue("mqtt_broker").url()
    else:
        target = "-"
    failures = run_many(USER_THREADS, [kind, target], dev)
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]}"


@pytest.mark.timeout(600)
@pytest.mark.parametrize("dev", [False, True], ids=["plain", "dev"])
def test_exit_while_the_publisher_encodes_a_large_batch(mqtt_broker, dev):
    # Five processes at once each encode 120 MB of JSON: on a loaded machine
    # that alone takes minutes.
    failures = run_many(LARGE_BATCH, [mqtt_broker.url()], dev, runs=5, timeout=400)
    assert not failures, f"{len(failures)} of 5 runs failed; first: {failures[0]}"
