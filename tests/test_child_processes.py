"""Programs started beside a live channel: a process whose `SimLink` steps on
another thread starts children with `subprocess.run`, while other processes
keep every core busy. No child may die by a signal before it runs.

Each run is a fresh interpreter with the environment a user has: no gRPC
setting beyond what the caller's environment holds, and on CPython 3.9 the
one docs/forking.md gives such a program there (GRPC_ENABLE_FORK_SUPPORT=false:
3.9's subprocess forks, and gRPC's core otherwise restarts its threads in
every child before the child's program runs)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIMULATOR = os.path.join(ROOT, "examples", "point_reach_sim.py")

# Busy processes per core beside the run (a loaded machine is where a child
# dies between its start and its program), and children per run.
BUSY_PER_CORE = 1
CHILDREN = 300

PROGRAM = """
import collections, json, os, signal, subprocess, sys, threading, time
from quillavex_core.grpc.client.client import make

address, children, program = sys.argv[1], int(sys.argv[2]), sys.argv[3]
client = make("run-children", "sim-children", "point-reach", address, {"max_steps": 60})
client.init()
client.reset()
stop = threading.Event()
steps = [0]

def stepper():
    while not stop.is_set():
        _, _, terminated, truncated, _ = client.step(1)
        steps[0] += 1
        if terminated or truncated:
            client.reset()

thread = threading.Thread(target=stepper, daemon=True)
thread.start()
deadline = time.monotonic() + 120
while steps[0] < 5 and time.monotonic() < deadline:
    time.sleep(0.01)
before = steps[0]
# Where subprocess forks (3.9), a child runs whatever fork handlers gRPC
# registered before its program starts: count the threads a child forked
# beside the stepping link has (1 when none of gRPC's code ran there).
forked_threads = None
if sys.version_info < (3, 10):
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(into, str(len(os.listdir("/proc/self/task"))).encode())
        os._exit(0)
    os.close(into)
    forked_threads = int(os.read(out, 64))
    os.close(out)
    os.waitpid(pid, 0)
signals = collections.Counter()
for _ in range(children):
    code = subprocess.run([program], stderr=subprocess.DEVNULL).returncode
    if code < 0:
        signals[signal.Signals(-code).name] += 1
during = steps[0] - before
stop.set()
thread.join(60)
client.disconnect()
print(json.dumps({"signals": signals, "before": before, "during": during, "forked_threads": forked_threads}))
"""


def user_environment(**extra):
    """The test run's environment without gRPC's fork setting: what a user's
    program has unless they set it."""
    env = {k: v for k, v in os.environ.items() if k != "GRPC_ENABLE_FORK_SUPPORT"}
    env.update(extra)
    return env


# What docs/forking.md has a program that starts children beside live channels
# set on CPython 3.9; nothing on later versions, whose subprocess starts
# children without running fork handlers.
CHILD_STARTER_SETTING = {"GRPC_ENABLE_FORK_SUPPORT": "false"} if sys.version_info < (3, 10) else {}


@pytest.fixture
def served():
    """The example simulator program on a free loopback port."""
    from conftest_sim import free_port
    from quillavex_core.utils import grpc as grpc_util

    port = free_port()
    proc = subprocess.Popen([sys.executable, SIMULATOR], env=user_environment(HOST="127.0.0.1", PORT=str(port)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    address = f"127.0.0.1:{port}"
    try:
        ready = wait_until(lambda: proc.poll() is not None or grpc_util.is_channel_available(address, 1),
                           timeout=120)
        assert ready and proc.poll() is None, proc.stderr.read().decode(errors="replace")[-3000:]
        yield address
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


@pytest.fixture
def busy_machine():
    """BUSY_PER_CORE processes per core that never sleep, stopped after the test."""
    hogs = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL)
            for _ in range(BUSY_PER_CORE * (os.cpu_count() or 1))]
    yield len(hogs)
    for hog in hogs:
        hog.kill()
    for hog in hogs:
        hog.wait()


def test_children_started_beside_a_stepping_link_run(served, busy_machine, tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PROGRAM), served, str(CHILDREN), shutil.which("true")],
        # Not from the checkout, whose unbuilt source tree would shadow the
        # installed package.
        capture_output=True, text=True, timeout=600, env=user_environment(**CHILD_STARTER_SETTING), cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    # The link stepped while the children started.
    assert result["before"] > 0 and result["during"] > 0, result
    if sys.version_info < (3, 10):
        # Deterministic, where the signals below are a matter of chance: the
        # children run none of gRPC's code before their program.
        assert result["forked_threads"] == 1, result
    assert result["signals"] == {}, (
        f"{sum(result['signals'].values())} of {CHILDREN} children died by a signal "
        f"({result['signals']}) beside {busy_machine} busy processes:\n" + proc.stderr[-3000:])
