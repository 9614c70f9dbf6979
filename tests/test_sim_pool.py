"""SimPool: construction, the idle watchdog, creation and the readiness wait,
client attachment, queries, stopping and copying. Backends here are small
recording stand-ins; the end-to-end tests with a real served simulator are in
test_sim_pool_served.py."""
import asyncio
import copy
import inspect
import logging
import re
import threading
import time

import pytest

from conftest import wait_until
from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim import sim_pool
from quillavex_core.sim.sim_backend import SimBackend
from quillavex_core.sim.sim_pool import SimPool
from quillavex_core.sim.sim_state_enum import SimStatus

LOGGER = "quillavex_core.sim.sim_pool"
LOCAL = {"local": {"address": "127.0.0.1:1"}}


class Recorder(SimBackend):
    """A backend whose address, start and stop are scripted per test."""

    address = "127.0.0.1:1"
    start_error = None
    stop_delay = 0.0
    running = 0
    most = 0
    lock = threading.Lock()
    made = []

    def __init__(self, id, config, port):
        super().__init__()
        self.id, self.config, self.port = id, config, port
        self.stopped = 0
        Recorder.made.append(self)

    @staticmethod
    def ensure_is_available():
        return True

    def get_id(self):
        return self.id

    def get_address(self):
        return type(self).address

    def start(self):
        if type(self).start_error:
            raise type(self).start_error

    def stop(self):
        self.stopped_at = time.time()
        with Recorder.lock:
            Recorder.running += 1
            Recorder.most = max(Recorder.most, Recorder.running)
        time.sleep(type(self).stop_delay)
        with Recorder.lock:
            Recorder.running -= 1
        self.stopped += 1
        self._status = SimStatus.SIM_STOPPED

    def print_logs(self):
        pass


@pytest.fixture
def pool(monkeypatch):
    class Backend(Recorder):
        pass

    Recorder.made = []
    Recorder.most = 0
    monkeypatch.setattr(sim_pool, "SimOnhost", Backend)
    monkeypatch.setattr(SimPool, "ready_pause", 0.0)
    monkeypatch.setattr(SimPool, "watchdog_period", 0.02)
    monkeypatch.setattr(sim_pool, "is_port_opened", lambda address: True)
    monkeypatch.setattr(sim_pool, "is_channel_available", lambda address: True)
    p = SimPool(RuntimeTargetConfig.model_validate(LOCAL))
    p.backend = Backend
    return p


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("target,backend", [
    ({"docker": {"image": "sim:1"}}, "SimBoxed"),
    ({"kubernetes_job": {"image": "sim:1"}}, "SimCluster"),
    ({"local": {"address": "127.0.0.1:1"}}, "SimOnhost"),
    ({"local": {"address": "127.0.0.1:1"}, "docker": {"image": "sim:1"}}, "SimOnhost"),
])
def test_the_target_picks_the_backend(monkeypatch, caplog, target, backend):
    checks = []
    for name in ("SimBoxed", "SimCluster", "SimOnhost"):
        cls = type(name, (), {"ensure_is_available": staticmethod(lambda name=name: checks.append(name))})
        monkeypatch.setattr(sim_pool, name, cls)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        p = SimPool(RuntimeTargetConfig.model_validate(target))
    assert p.sim_cls is getattr(sim_pool, backend) and checks == [backend]
    assert p.is_ready() is True and p.sims == {}
    assert p.watchdog_thread.daemon and p.watchdog_thread.is_alive()
    value = RuntimeTargetConfig.model_validate(target).type.value
    assert messages(caplog) == ["SimPool created for compute: " + value, "SimPool is ready"]


def test_unknown_and_unavailable_targets(monkeypatch):
    threads = threading.active_count()
    with pytest.raises(Exception) as info:
        SimPool(RuntimeTargetConfig.model_validate({"kubernetes": {"image": "sim:1"}}))
    assert type(info.value) is Exception and str(info.value) == "Unknown compute: kubernetes"

    class Unavailable:
        @staticmethod
        def ensure_is_available():
            raise OSError("no engine")

    monkeypatch.setattr(sim_pool, "SimBoxed", Unavailable)
    with pytest.raises(OSError, match="no engine"):
        SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": "x"}}))
    assert threading.active_count() == threads


def test_handle_exception_raises_the_general_error(pool):
    with pytest.raises(Exception) as info:
        pool.handle_exception(ValueError("boom"))
    assert type(info.value) is Exception and str(info.value) == "[unknown] boom"


def test_coroutine_operations_are_marked():
    for name in ("_get_free_port", "sim_is_port_opened", "sim_is_grpc_available", "_wait_sim_ready",
                 "create_async", "sim_get_address_async"):
        assert inspect.iscoroutinefunction(getattr(SimPool, name)), name
        assert asyncio.iscoroutinefunction(getattr(SimPool, name)), name


# ---------------------------------------------------------------------------
# Creation, reuse and the readiness wait
# ---------------------------------------------------------------------------

def test_sim_ids_and_ports(pool):
    ids = {pool.generate_sim_id() for _ in range(50)}
    assert len(ids) == 50 and all(re.fullmatch(r"sim-[0-9a-f]{10}", i) for i in ids)
    port = asyncio.run(pool._get_free_port())
    assert isinstance(port, int) and 0 < port < 65536


def test_create_marks_the_statuses_and_reuses_released_ones(pool, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        first = pool.create()
    backend = pool.get_sim(first)
    assert backend.get_status() is SimStatus.SIM_STARTED
    lines = messages(caplog)
    assert lines == [
        f"[{first}] Starting sim",
        f"[{first}] Awaiting sim to be ready",
        f"[{first}] Awaiting Simulator (1/120) - (status: sim-initializing, address: 127.0.0.1:1, port: True, grpc: True)",
        f"[{first}] Sim Ready",
    ]
    second = pool.create()
    pool.sim_set_status(first, SimStatus.SIM_CLIENT_DISCONNECTED)
    pool.sim_set_status(second, SimStatus.SIM_CLIENT_DISCONNECTED)
    # The first released one, marked at once so nothing else takes it.
    assert pool.create() == first
    assert pool.sim_get_status(first) is SimStatus.SIM_STARTED
    assert pool.create() == second
    assert len(Recorder.made) == 2


def test_create_runs_from_plain_code_and_leaves_a_usable_loop(pool):
    pool.create()

    async def answer():
        return 42

    assert asyncio.run(answer()) == 42
    assert not asyncio.get_event_loop().is_closed()


@pytest.mark.parametrize("case", ["closed port", "removed", "no address"])
def test_a_simulator_that_never_gets_ready_is_stopped_and_named(pool, monkeypatch, caplog, case):
    monkeypatch.setattr(SimPool, "ready_attempts", 3)
    if case == "closed port":
        monkeypatch.setattr(sim_pool, "is_port_opened", lambda address: False)
    elif case == "no address":
        pool.backend.address = None
    else:

        async def vanishing(self, sim_id):
            self.sims.pop(sim_id)
            return None

        monkeypatch.setattr(SimPool, "sim_get_address_async", vanishing)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(Exception) as info:
            pool.create()
    sim_id = Recorder.made[-1].id
    assert str(info.value) == f"[{sim_id}] Sim did not become ready"
    assert pool.get_sims_ids() == []
    awaiting = [m for m in messages(caplog) if "Awaiting Simulator" in m]
    assert len(awaiting) == {"closed port": 3, "no address": 3, "removed": 1}[case]
    assert f"[{sim_id}] Sim Ready" not in messages(caplog)
    # Nothing ended on its own: no warning.
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("exit_status,last_output,told", [
    (3, ["starting", "Traceback (most recent call last):", "ValueError: no map"],
     "exit status 3, last output:\n  starting\n  Traceback (most recent call last):\n  ValueError: no map"),
    (None, [], "exit status unknown, no output"),
    # A backend that keeps neither.
    (None, None, "exit status unknown, no output"),
])
@pytest.mark.parametrize("when", ["at start", "while probed"])
def test_a_simulator_that_stops_on_its_own_fails_the_creation_with_what_it_left(
        pool, monkeypatch, caplog, exit_status, last_output, told, when):
    """Found at the start of an attempt or by the backend during one: the
    wait ends without another attempt and the creation names the end."""
    monkeypatch.setattr(sim_pool, "is_port_opened", lambda address: False)

    def end(self):
        self._status = SimStatus.SIM_STOPPED
        if last_output is not None:
            self.exit_status, self.last_output = exit_status, last_output

    if when == "at start":
        original = SimPool.sim_set_status

        def set_status(self, sim_id, status):
            original(self, sim_id, status)
            if status is SimStatus.SIM_INITIALIZING:
                end(self.sims[sim_id])

        monkeypatch.setattr(SimPool, "sim_set_status", set_status)
    else:
        pool.backend.get_address = lambda self: end(self)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(Exception) as info:
            pool.create()
    backend = Recorder.made[-1]
    text = f"[{backend.id}] Sim stopped before it became ready, " + told
    assert type(info.value) is Exception and str(info.value) == text
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [text]
    awaiting = [m for m in messages(caplog) if "Awaiting Simulator" in m]
    assert len(awaiting) == {"at start": 0, "while probed": 1}[when]
    assert f"[{backend.id}] Sim stopped, stopping to wait for sim to be ready" in messages(caplog)
    # Taken out of the pool through its stop.
    assert pool.get_sims_ids() == [] and backend.stopped == 1


def test_wait_ready_at_first_attempt_and_zero_attempts(pool, caplog):
    backend = pool.backend("sim-0000000001", pool.config, 1)
    pool.sims["sim-0000000001"] = backend
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert asyncio.run(pool._wait_sim_ready("sim-0000000001", 0)) is False
        assert messages(caplog) == []
        assert asyncio.run(pool._wait_sim_ready("sim-0000000001")) is True
    assert backend.get_status() is SimStatus.SIM_STARTED
    assert backend.is_port_opened is True and backend.is_grpc_available is True


def test_a_failing_start_is_stopped_and_raised(pool):
    pool.backend.start_error = LookupError("no image")
    with pytest.raises(LookupError, match="no image"):
        pool.create()
    assert pool.get_sims_ids() == [] and Recorder.made[-1].stopped == 1


def test_probes(pool, monkeypatch, caplog):
    asked = []
    monkeypatch.setattr(sim_pool, "is_port_opened", lambda address: asked.append(address) or False)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert asyncio.run(pool.sim_is_port_opened("sim-missing")) is False
        assert asyncio.run(pool.sim_is_grpc_available("sim-missing")) is False
    assert messages(caplog) == [
        "[sim-missing] Error checking if port is opened: Sim 'sim-missing' not found",
        "[sim-missing] Error checking if gRPC is available: Sim 'sim-missing' not found",
    ]
    backend = pool.backend("sim-a", pool.config, 1)
    pool.sims["sim-a"] = backend
    assert asyncio.run(pool.sim_is_port_opened("sim-a")) is False and backend.is_port_opened is False
    backend.is_port_opened = True
    assert asyncio.run(pool.sim_is_port_opened("sim-a")) is True
    assert asked == ["127.0.0.1:1"]
    pool.backend.address = None
    del backend.is_port_opened
    assert asyncio.run(pool.sim_is_port_opened("sim-a")) is False
    assert not hasattr(backend, "is_port_opened")


# ---------------------------------------------------------------------------
# Client attachment
# ---------------------------------------------------------------------------

class Client:
    def __init__(self, *args):
        self.args = args
        self.initialised = False

    def init(self):
        self.initialised = True


def test_create_with_client_passes_the_five_values(pool, monkeypatch):
    monkeypatch.setattr(sim_pool, "client_make", Client)
    sim_id, client = pool.create_with_client()
    run_id, made_id, name, address, env_init = client.args
    assert made_id == sim_id and address == "127.0.0.1:1" and client.initialised
    assert run_id == sim_pool.settings.RUN_ID
    assert re.fullmatch(r"sim-manual-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", name)
    assert pool.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_CONNECTED
    pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
    again, other = pool.create_with_client("named")
    assert again == sim_id and other.args[2] == "named" and other.args[4] is env_init


def refuse_attach(*args):
    raise ConnectionError("refused")


def test_a_failed_attachment_raises_and_releases(pool, monkeypatch, caplog):
    monkeypatch.setattr(sim_pool, "client_make", refuse_attach)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(Exception) as info:
            pool.create_with_client()
    [sim_id] = pool.get_sims_ids()
    assert str(info.value) == f"[{sim_id}] Could not attach a client to the sim"
    assert f"[{sim_id}] Error attaching client: refused" in messages(caplog)
    assert pool.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_DISCONNECTED
    assert pool.sim_create_client("sim-nope") is None


def test_a_reused_simulator_that_cannot_be_attached_is_stopped(pool, monkeypatch, caplog):
    """A released simulator that died meanwhile is handed out once more; the
    failed attachment stops it and takes it out of the pool, so the next
    creation starts a new one instead of meeting it again."""
    monkeypatch.setattr(sim_pool, "client_make", Client)
    first, _ = pool.create_with_client()
    pool.sim_set_status(first, SimStatus.SIM_CLIENT_DISCONNECTED)
    dead = pool.get_sim(first)

    monkeypatch.setattr(sim_pool, "client_make", refuse_attach)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(Exception) as info:
            pool.create_with_client()
    assert str(info.value) == f"[{first}] Could not attach a client to the reused sim; it was stopped"
    assert f"[{first}] Error attaching client: refused" in messages(caplog)
    assert pool.get_sims_ids() == [] and dead.stopped == 1

    monkeypatch.setattr(sim_pool, "client_make", Client)
    second, client = pool.create_with_client()
    assert second != first and client.initialised and pool.get_sims_ids() == [second]
    assert len(Recorder.made) == 2


@pytest.mark.parametrize("call", [
    lambda p: p.create_with_client(env_init=None),
    lambda p: p.create_with_client(sim_name=3),
    lambda p: p.sim_create_client(3),
    lambda p: p.sim_set_status(3, SimStatus.SIM_STARTED),
    lambda p: p.sim_get_address(3),
    lambda p: p.sim_get_address_async(3),
    lambda p: p.sim_stop(3),
])
def test_wrong_argument_types_are_refused_without_a_line(pool, caplog, call):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(TypeError):
            call(pool)
    assert messages(caplog) == [] and pool.sims == {}


# ---------------------------------------------------------------------------
# Queries, stop, watchdog
# ---------------------------------------------------------------------------

def test_queries_and_listings(pool, caplog):
    for name in ("a", "b", "c"):
        pool.sims[name] = pool.backend(name, pool.config, 1)
        pool.sim_set_status(name, SimStatus.SIM_STARTED)
    pool.sim_set_status("b", SimStatus.SIM_CLIENT_DISCONNECTED)
    assert pool.get_sims_ids() == ["a", "b", "c"]
    assert pool.get_sims_ids(SimStatus.SIM_CLIENT_DISCONNECTED) == ["b"]
    assert pool.get_sims(SimStatus.SIM_STOPPED) == {} and pool.get_sims() is pool.sims
    before = time.time()
    pool.sim_set_status("a", SimStatus.SIM_STARTED)
    assert pool.sim_get_status_ts("a") >= before
    assert pool.sim_get_address("a") == "127.0.0.1:1"
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert pool.sim_get_status(7) is None
        assert pool.sim_get_status_ts("x") is None
        pool.sim_set_status("x", SimStatus.SIM_STARTED)
        pool.sim_stop("a")
        pool.sim_stop("a")
    assert messages(caplog) == [
        "[7] Error getting sim status: Sim '7' not found",
        "[x] Error getting sim status ts: Sim 'x' not found",
        "[x] Error setting sim status: Sim 'x' not found",
        "[a] Stopping sim",
        "[a] Stopping sim",
        "[a] Error stopping sim: Sim 'a' not found",
    ]
    with pytest.raises(KeyError):
        pool.get_sim("a")


def test_watchdog_reaps_only_stale_released_simulators(pool):
    pool.config.config.watchdog_timeout = 0.2
    for name in ("started", "released", "connected"):
        pool.sims[name] = pool.backend(name, pool.config, 1)
    pool.sim_set_status("started", SimStatus.SIM_STARTED)
    pool.sim_set_status("connected", SimStatus.SIM_CLIENT_CONNECTED)
    pool.sims["started"]._status_ts -= 3600
    pool.sims["connected"]._status_ts -= 3600
    pool.sim_set_status("released", SimStatus.SIM_CLIENT_DISCONNECTED)
    released = pool.sims["released"]
    stamp = released.get_status_ts()
    # The watchdog takes the simulator out of the pool before it stops it:
    # wait for the stop itself.
    assert wait_until(lambda: released.stopped, timeout=60)
    assert pool.get_sims_ids() == ["started", "connected"]
    # Stopped only once its release was older than the timeout.
    assert released.stopped == 1 and released.stopped_at - stamp > 0.2


def test_watchdog_logs_its_errors_and_goes_on(pool, monkeypatch, caplog):
    calls = []

    def failing(self, status=None):
        calls.append(status)
        raise RuntimeError("walk failed")

    with caplog.at_level(logging.INFO, logger=LOGGER):
        monkeypatch.setattr(SimPool, "get_sims", failing)
        assert wait_until(lambda: len(calls) >= 3, timeout=5)
    assert "Error in watchdog thread: walk failed" in messages(caplog)


def test_stop_all_runs_at_most_eight_at_once(pool):
    pool.backend.stop_delay = 0.05
    for i in range(20):
        pool.sims[f"sim-{i}"] = pool.backend(f"sim-{i}", pool.config, 1)
    pool.stop_all()
    assert pool.get_sims_ids() == [] and Recorder.most <= 8 and Recorder.most > 1
    assert all(b.stopped == 1 for b in Recorder.made)


# The head of the programs run in a fresh process: `Stub`, a backend that
# each program completes with its own `stop`.
PROGRAM_HEAD = '''
import atexit, threading, time
from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim import sim_pool
from quillavex_core.sim.sim_backend import SimBackend
from quillavex_core.sim.sim_state_enum import SimStatus

class Stub(SimBackend):
    def __init__(self, id, config, port):
        super().__init__(); self.id = id
    @staticmethod
    def ensure_is_available(): return True
    def get_id(self): return self.id
    def get_address(self): return None
    def start(self): pass
    def print_logs(self): pass
'''


def test_stop_all_from_an_exit_hook(python):
    proc = python(PROGRAM_HEAD + '''
printing = threading.Lock()

class Backend(Stub):
    def stop(self):
        with printing:
            print("stopped", self.id, flush=True)

sim_pool.SimOnhost = Backend
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
for i in range(3):
    pool.sims["sim-%d" % i] = Backend("sim-%d" % i, None, 1)
atexit.register(pool.stop_all)
''', timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert sorted(proc.stdout.split("\n")[:-1]) == ["stopped sim-0", "stopped sim-1", "stopped sim-2"]


def test_state_and_deep_copy(pool):
    for name in ("x", "y"):
        pool.sims[name] = pool.backend(name, pool.config, 7)
    pool.sims["x"].is_port_opened = True
    state = pool.__getstate__()
    assert state["sims"] is pool.sims and state["config"] is pool.config
    other = SimPool.__new__(SimPool)
    other.__setstate__({"sims": pool.sims})
    assert other.sims is pool.sims
    twin = copy.deepcopy(pool)
    assert list(twin.sims) == ["x", "y"]
    assert all(twin.sims[k] is not pool.sims[k] for k in twin.sims)
    assert twin.sims["x"].is_port_opened is True and twin.sims["y"].is_grpc_available is False
    assert twin.sims["x"].port == 7 and twin.sims["x"].get_status() is SimStatus.SIM_REQUESTED
    assert twin.watchdog_thread is not pool.watchdog_thread and twin.watchdog_thread.is_alive()


def test_ready_at_the_first_attempt_makes_no_pause(pool, monkeypatch):
    monkeypatch.setattr(SimPool, "ready_pause", 30.0)
    started = time.monotonic()
    pool.create()
    assert time.monotonic() - started < 5


def test_the_watchdog_stops_only_beyond_the_timeout(pool, monkeypatch):
    pool.config.config.watchdog_timeout = 10
    pool.sims["a"] = pool.backend("a", pool.config, 1)
    pool.sim_set_status("a", SimStatus.SIM_CLIENT_DISCONNECTED)
    stamp = pool.sims["a"]._status_ts
    now = [stamp + 10]
    monkeypatch.setattr(time, "time", lambda: now[0])
    time.sleep(0.2)  # several passes at exactly the timeout
    assert pool.get_sims_ids() == ["a"]
    now[0] = stamp + 10.001
    assert wait_until(lambda: not pool.get_sims_ids(), timeout=5)


def test_a_pool_is_built_after_asyncio_run_left_no_loop(pool):
    async def nothing():
        return None

    asyncio.run(nothing())
    other = SimPool(pool.config)
    assert not other._event_loop.is_closed()


def test_exit_while_the_watchdog_stops_a_simulator(python):
    """A stop still blocking when the process exits: the watchdog thread is
    parked, never unwound with Python objects in its frames."""
    code = PROGRAM_HEAD + '''
class Slow(Stub):
    def stop(self): time.sleep(0.3)

sim_pool.SimOnhost = Slow
sim_pool.SimPool.watchdog_period = 0.001
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1", }, "config": {"watchdog_timeout": 0}}))
for i in range(50):
    pool.sims["sim-%d" % i] = Slow("sim-%d" % i, None, 1)
    pool.sim_set_status("sim-%d" % i, SimStatus.SIM_CLIENT_DISCONNECTED)
time.sleep(0.05)
'''
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(8) as workers:
        runs = list(workers.map(lambda _: python(code, timeout=60, env={"PYTHONDEVMODE": "1"}), range(12)))
    for proc in runs:
        assert proc.returncode == 0, proc.stderr
        assert "Fatal Python error" not in proc.stderr


def test_a_child_forked_while_the_pool_lock_is_held_hands_out_a_simulator(python):
    """Another thread is inside the pool's lock (a watchdog pass, a creation)
    when the process forks: the child's creation does not wait for it."""
    code = PROGRAM_HEAD + '''
import os
from fork_child import hold_lock, wait_child
class Released(Stub):
    def stop(self): pass

sim_pool.SimOnhost = Released
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate(
    {"local": {"address": "127.0.0.1:1"}, "config": {"watchdog_timeout": 3600}}))
pool.sims["sim-0"] = Released("sim-0", None, 1)
pool.sim_set_status("sim-0", SimStatus.SIM_CLIENT_DISCONNECTED)
release = hold_lock(pool._lock)
pid = os.fork()
if pid == 0:
    os._exit(0 if pool.create() == "sim-0" else 3)
status = wait_child(pid)
release.set()
print(status)
'''
    proc = python(code, timeout=60, env={"PYTHONDEVMODE": "1"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"], proc.stdout + proc.stderr
