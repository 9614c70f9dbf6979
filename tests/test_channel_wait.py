"""A wait for a simulator's gRPC channel that gives up says what it waited
for and how long: the client's constructor, and the pool's attachment of a
client (whose info line carries the error's text). A signal handler that
raises (Ctrl-C) during a wait ends it with the handler's error soon, never
inside gRPC's own code, and gRPC stays usable, after an interrupted step
too."""
import json
import logging
import signal
import socket
import threading

import grpc
import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.grpc.client import sim_link
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.sim import sim_pool
from quillavex_core.sim.sim_onhost import SimOnhost
from quillavex_core.sim.sim_pool import SimPool
from grpc_helpers import closed_address
from test_child_processes import served  # noqa: F401

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def silent_address():
    """A loopback address whose port is taken but never listens: a channel
    to it never gets ready."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield "127.0.0.1:%d" % s.getsockname()[1]


def test_a_client_whose_channel_never_gets_ready_says_so(silent_address, monkeypatch):
    monkeypatch.setattr(sim_link, "CHANNEL_READY_TIMEOUT", 1)
    with pytest.raises(grpc.FutureTimeoutError) as info:
        SimLink("run", "sim-0123456789", "env", silent_address, {})
    assert str(info.value) == f"timed out after 1 s waiting for {silent_address}"


def bare_timeout(*args):
    raise grpc.FutureTimeoutError()


@pytest.mark.parametrize("factory", [None, bare_timeout])
def test_the_pools_attachment_line_says_what_timed_out(silent_address, monkeypatch, caplog, factory):
    monkeypatch.setattr(sim_link, "CHANNEL_READY_TIMEOUT", 1)
    if factory:
        monkeypatch.setattr(sim_pool, "client_make", factory)
    config = RuntimeTargetConfig.model_validate({"local": {"address": silent_address}})
    pool = SimPool(config)
    pool.sims["sim-0123456789"] = SimOnhost("sim-0123456789", config, 1)
    with caplog.at_level(logging.INFO, logger="quillavex_core.sim.sim_pool"):
        assert pool.sim_create_client("sim-0123456789") is None
    lines = [r.getMessage() for r in caplog.records if r.name == "quillavex_core.sim.sim_pool"]
    assert lines == [f"[sim-0123456789] Error attaching client: timed out after 1 s waiting for {silent_address}"]


# Rounds of open_channel to an address where nothing listens, each ended by
# SIGINT from a timer at one of `moments` (the wait's bound, the delay): while
# the wait's thread starts, in and between gRPC's watches, and about when the
# wait gives up and closes its channel (the signal may then come just after
# it). Then a client of a served simulator steps and disconnects, and the
# process ends. A wait that lost its signal or left gRPC's lock held would
# hang: faulthandler then ends the process with every thread's stack.
INTERRUPTED_WAITS = r"""
import faulthandler, json, os, signal, threading, time
import grpc
from quillavex_core.grpc.client.client import make
from quillavex_core.utils import grpc as grpc_util

dead, live, moments = ARGUMENTS
faulthandler.dump_traceback_later(60, exit=True)


def interrupt(sent):
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


rounds = []
for bound, delay in moments:
    sent, outcome = [], "interrupted"
    timer = threading.Timer(delay, interrupt, (sent,))
    try:
        timer.start()
        try:
            grpc_util.open_channel(dead, bound)
            outcome = "ready"
        except grpc.FutureTimeoutError:
            outcome = "timed out"
        time.sleep(30)  # a signal still to come comes meanwhile
    except KeyboardInterrupt:
        ended = time.monotonic()
    timer.join()
    rounds.append({"outcome": outcome, "after": ended - sent[0]})
client = make("run", "sim-live", "point-reach", live, {"max_steps": 60})
client.init()
client.reset()
client.step(1)
client.disconnect()
left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
print(json.dumps({"rounds": rounds, "left": left}))
"""
MOMENTS = [(10, delay) for delay in (0, 0.001, 0.005, 0.02, 0.05, 0.1, 0.15, 0.19, 0.2, 0.21, 0.25, 0.3, 0.4, 0.6)] + \
          [(1, delay) for delay in (0.9, 0.97, 1.0, 1.03, 1.1)]
# The longest a round may take from its signal to the error, on a loaded
# machine (the package asks for a second at most).
INTERRUPT_BOUND = 5.0


@pytest.mark.timeout(300)
def test_sigint_at_any_moment_of_a_wait_ends_it_and_grpc_stays_usable(python, served):
    code = INTERRUPTED_WAITS.replace("ARGUMENTS", repr((closed_address(), served, MOMENTS)))
    proc = python(code, timeout=240)
    assert proc.returncode == 0, proc.stderr[-5000:]
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(result["rounds"]) == len(MOMENTS), result
    for (bound, delay), got in zip(MOMENTS, result["rounds"]):
        # A wait interrupted well before its bound raises KeyboardInterrupt
        # itself. About the bound either may come first: on a loaded machine
        # the timer and the wait's end can fall either way.
        assert got["outcome"] in (("interrupted",) if delay < bound / 2 else ("interrupted", "timed out")), got
        assert got["after"] < INTERRUPT_BOUND, (bound, delay, got)
    # Every wait and close has ended its thread.
    assert result["left"] == [], result


# Clients of a served simulator stepped until SIGINT from a timer ends a
# step, each disconnected after it, then one more client that steps. Most
# such interrupts leave the channel's lock in gRPC's Python code held by the
# main thread (re-entrant, so that thread alone can take it again): the
# close has to be made on the thread of the calls, or it waits for good.
INTERRUPTED_STEPS = r"""
import faulthandler, json, os, signal, threading
from quillavex_core.grpc.client.client import make

live, rounds = ARGUMENTS
faulthandler.dump_traceback_later(60, exit=True)
steps = []
for i in range(rounds):
    client = make("run", f"sim-{i}", "point-reach", live, {"max_steps": 10 ** 9})
    client.init()
    client.reset()
    timer = threading.Timer(0.02 + 0.01 * i, os.kill, (os.getpid(), signal.SIGINT))
    made = 0
    try:
        timer.start()
        while True:
            client.step(1)
            made += 1
    except KeyboardInterrupt:
        pass
    timer.join()
    client.disconnect()
    steps.append(made)
client = make("run", "sim-last", "point-reach", live, {"max_steps": 60})
client.init()
client.reset()
client.step(1)
client.disconnect()
print(json.dumps(steps))
"""


def test_clients_interrupted_amid_steps_disconnect_and_grpc_stays_usable(python, served):
    proc = python(INTERRUPTED_STEPS.replace("ARGUMENTS", repr((served, 10))), timeout=120)
    assert proc.returncode == 0, proc.stderr[-5000:]
    assert len(json.loads(proc.stdout.strip().splitlines()[-1])) == 10


# A wait that cannot stop when asked (a stand-in channel whose readiness
# wait ignores the request until released): the interrupt, sent once the
# wait is under way, still ends the call about a second after it came; the
# wait's thread closes the channel once its wait ends.
UNSTOPPABLE_WAIT = r"""
import json, os, signal, threading, time
import grpc
from quillavex_core.utils import grpc as grpc_util

waiting, release, closed = threading.Event(), threading.Event(), []


class Channel:
    def close(self):
        closed.append(threading.current_thread().name)


class Ready:
    def result(self, timeout):
        waiting.set()
        release.wait(60)


def interrupt():
    if waiting.wait(60):
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)


grpc.insecure_channel = lambda address, options=None: Channel()
grpc.channel_ready_future = lambda channel: Ready()
sent = []
threading.Thread(target=interrupt, daemon=True).start()
raised = None
try:
    grpc_util.open_channel("127.0.0.1:1", 30)
except KeyboardInterrupt:
    raised = "KeyboardInterrupt"
took = time.monotonic() - sent[0]
closed_then = list(closed)
release.set()
deadline = time.monotonic() + 60
while not closed and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"raised": raised, "took": took, "closed_then": closed_then, "closed": closed}))
"""


def test_an_interrupted_wait_that_cannot_stop_ends_the_call_all_the_same(python):
    proc = python(UNSTOPPABLE_WAIT, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    assert got["raised"] == "KeyboardInterrupt" and got["took"] < INTERRUPT_BOUND, got
    assert got["closed_then"] == [] and len(got["closed"]) == 1 and got["closed"] != ["MainThread"], got


# The first client of a process made while its main thread holds logging's
# module lock, as an interrupt that lands in the lock's release leaves it.
# That thread can take the lock again; every other thread waits for it, the
# thread that makes the channel included. `case`:
#  - dead / live: a client of an address where nothing listens, of a served
#    simulator; the call ends as it would without the lock;
#  - stuck: a channel maker that takes the lock stands in for any call that
#    needs it on that thread: the channel utilities' wait gives up past the
#    readiness bound and says so;
#  - stuck-client: the same under a client, whose error says it too.
LOCK_HELD = r"""
import faulthandler, json, logging, threading, time
import grpc
from quillavex_core.grpc.client import sim_link
from quillavex_core.grpc.client.client import make
from quillavex_core.utils import grpc as grpc_util

case, address = ARGUMENTS
faulthandler.dump_traceback_later(60, exit=True)
sim_link.CHANNEL_READY_TIMEOUT = 1
made, closed = [], []
if case.startswith("stuck"):
    real = grpc.insecure_channel

    def insecure_channel(*args, **kwargs):
        with logging._lock:
            made.append(threading.current_thread().name)
            channel = real(*args, **kwargs)
            close = channel.close
            channel.close = lambda: (closed.append(threading.current_thread().name), close())
            return channel

    grpc.insecure_channel = insecure_channel
logging._lock.acquire()
began = time.monotonic()
try:
    if case == "stuck":
        grpc_util.open_channel(address, 1)
    else:
        client = make("run", "sim-0", "point-reach", address, {"max_steps": 60})
        client.init()
        client.reset()
        client.step(1)
        client.disconnect()
    outcome = "completed"
except grpc.FutureTimeoutError as e:
    outcome = str(e)
took = time.monotonic() - began
logging._lock.release()
deadline = time.monotonic() + 30
while threading.active_count() > 1 and time.monotonic() < deadline:
    time.sleep(0.01)
left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
print(json.dumps({"outcome": outcome, "took": took, "made": made, "closed": closed, "left": left}))
"""


@pytest.mark.parametrize("case", ["dead", "live", "stuck", "stuck-client"])
def test_the_first_client_made_while_logging_is_locked_ends_within_its_bound(python, served, case):
    address = served if case != "dead" else closed_address()
    proc = python(LOCK_HELD.replace("ARGUMENTS", repr((case, address))), env={"PYTHONDEVMODE": "1"}, timeout=120)
    assert proc.returncode == 0, proc.stderr[-5000:]
    assert "Exception ignored" not in proc.stderr, proc.stderr[-5000:]
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    if case == "live":
        assert got["outcome"] == "completed", got
    else:
        expected = f"timed out after 1 s waiting for {address}"
        if case.startswith("stuck"):
            expected += " (the thread making the channel had not returned)"
        assert got["outcome"] == expected, got
        # The readiness bound, the package's grace of a second, and room for
        # a loaded machine.
        assert got["took"] < 1 + 1 + INTERRUPT_BOUND, got
    if case.startswith("stuck"):
        # The channel made once the lock came free is closed by the thread
        # that made it, which then ends.
        assert got["made"] == got["closed"] and got["made"] != ["MainThread"], got
    assert got["left"] == [], got
