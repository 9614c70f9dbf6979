"""SimPool: construction, the idle watchdog, creation and the readiness wait,
client attachment, queries, stopping and copying. Backends here are small
recording stand-ins; the end-to-end tests with a real served simulator are in
test_sim_pool_served.py."""
import asyncio
import copy
import gc
import inspect
import logging
import os
import re
import threading
import time
import weakref

import pytest

from conftest import stop_all_while, wait_until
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


@pytest.mark.parametrize("address,reason", [
    ("localhost", "no port"),
    ("localhost:", "no port"),
    (":5000", "no host"),
    ("http://127.0.0.1:5000", "give it without a scheme"),
    ("127.0.0.1:5000/sim", "the port must be a number from 1 to 65535"),
    ("127.0.0.1:0", "the port must be a number from 1 to 65535"),
    ("127.0.0.1:65536", "the port must be a number from 1 to 65535"),
    ("127.0.0.1:-1", "the port must be a number from 1 to 65535"),
    ("127.0.0.1:5000 ", "the port must be a number from 1 to 65535"),
    (" 127.0.0.1:5000", "a host holds only letters, digits, '.', '-' and '_'"),
    ("sim\nhost:5000", "a host holds only letters, digits, '.', '-' and '_'"),
    ("sim:host:5000", "more than one ':'"),
    # The port probe connects over IPv4 only: an IPv6 address could never
    # be found ready.
    ("[::1]:5000", "IPv6 addresses are not supported, give an IPv4 address or a host name"),
    ("::1:5000", "IPv6 addresses are not supported, give an IPv4 address or a host name"),
    ("", "no port"),
])
def test_a_local_address_that_is_not_host_and_port_is_refused(monkeypatch, caplog, address, reason):
    threads = threading.active_count()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(ValueError) as info:
            SimPool(RuntimeTargetConfig.model_validate({"local": {"address": address}}))
    assert str(info.value) == (f"The local simulator address {address!r} is not host:port, such as 127.0.0.1:5000 "
                               f"({reason})")
    assert messages(caplog) == [] and threading.active_count() == threads


def test_an_address_with_a_password_is_refused_without_showing_it():
    for address, shown in [("http://user:secret@host:1", "http://user:***@host:1"), ("token@host:1", "***@host:1")]:
        with pytest.raises(ValueError) as info:
            SimPool(RuntimeTargetConfig.model_validate({"local": {"address": address}}))
        assert repr(shown) in str(info.value) and "secret" not in str(info.value) and "token" not in str(info.value)


@pytest.mark.parametrize("address", ["127.0.0.1:1", "127.0.0.1:65535", "localhost:5000", "sim-host_1.example:05000"])
def test_host_and_port_addresses_are_taken(pool, address):
    assert SimPool(RuntimeTargetConfig.model_validate({"local": {"address": address}})).is_ready()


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


@pytest.mark.parametrize("address,port,grpc,missing", [
    (None, True, True, "no address yet"),
    ("127.0.0.1:1", False, True, "port closed"),
    ("127.0.0.1:1", False, False, "port closed"),
    ("127.0.0.1:1", True, False, "no gRPC answer"),
])
def test_a_long_wait_tells_what_is_missing_at_info_level(pool, monkeypatch, caplog, address, port, grpc, missing):
    monkeypatch.setattr(SimPool, "ready_attempts", 2)
    monkeypatch.setattr(SimPool, "ready_report_interval", 0.0)
    monkeypatch.setattr(sim_pool, "is_port_opened", lambda address: port)
    monkeypatch.setattr(sim_pool, "is_channel_available", lambda address: grpc)
    pool.backend.address = address
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(Exception):
            pool.create()
    sim_id = Recorder.made[-1].id
    told = [m for m in messages(caplog) if "not ready" in m]
    assert len(told) == 2
    for n, line in enumerate(told, 1):
        assert re.fullmatch(rf"\[{sim_id}\] Simulator not ready after \d+ s at {address} \(attempt {n}/2\): {missing}",
                            line), line


def test_the_wait_tells_at_most_once_per_interval(pool, monkeypatch, caplog):
    """A clock that moves 10 s per port probe: with the 30 s interval, the
    3rd and the 6th of 7 attempts are told."""
    now = [1000.0]

    def closed(address):
        now[0] += 10
        return False

    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    monkeypatch.setattr(sim_pool, "is_port_opened", closed)
    monkeypatch.setattr(SimPool, "ready_attempts", 7)
    assert SimPool.ready_report_interval == 30.0
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(Exception):
            pool.create()
    sim_id = Recorder.made[-1].id
    assert [m for m in messages(caplog) if "not ready" in m] == [
        f"[{sim_id}] Simulator not ready after 30 s at 127.0.0.1:1 (attempt 3/7): port closed",
        f"[{sim_id}] Simulator not ready after 60 s at 127.0.0.1:1 (attempt 6/7): port closed",
    ]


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


@pytest.mark.parametrize("end_known", [False, True])
def test_a_released_simulator_that_died_is_stopped_and_replaced(pool, monkeypatch, caplog, end_known):
    """A released simulator that died meanwhile: when its backend knows of its
    end it is not handed out again; otherwise the one failed attachment stops
    it. Either way it leaves the pool and the same call attaches a client to a
    new simulator."""
    monkeypatch.setattr(sim_pool, "client_make", Client)
    first, _ = pool.create_with_client()
    pool.sim_set_status(first, SimStatus.SIM_CLIENT_DISCONNECTED)
    dead = pool.get_sim(first)
    if end_known:
        dead.last_output = ["bye"]
    attached = []

    def attach(*args):
        attached.append(args[1])
        return refuse_attach() if args[1] == first else Client(*args)

    monkeypatch.setattr(sim_pool, "client_make", attach)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        second, client = pool.create_with_client()
    assert second != first and client.initialised and pool.get_sims_ids() == [second]
    assert dead.stopped == 1 and len(Recorder.made) == 2
    if end_known:
        assert attached == [second]
        assert f"[{first}] Released sim has ended, stopping it" in messages(caplog)
    else:
        assert attached == [first, second]
        assert f"[{first}] Error attaching client: refused" in messages(caplog)


def test_a_failed_stop_keeps_the_simulator_for_the_next_stop_all(pool, caplog):
    """A backend whose stop leaves it stopping (its platform did not answer)
    stays in the pool, named, and is stopped again by the next stop_all."""
    class Stubborn(pool.backend):
        failures = 1

        def stop(self):
            if type(self).failures:
                type(self).failures -= 1
                self._status = SimStatus.SIM_STOPPING
                return
            super().stop()

    for name in ("a", "b"):
        pool.sims[name] = (Stubborn if name == "b" else pool.backend)(name, pool.config, 1)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        pool.stop_all()
    assert pool.get_sims_ids() == ["b"] and pool.sim_get_status("b") is SimStatus.SIM_STOPPING
    assert "[b] Sim could not be stopped; it stays in the pool to be stopped again" in messages(caplog)
    assert "Sims that could not be stopped stay in the pool: b" in messages(caplog)
    pool.stop_all()
    assert pool.get_sims_ids() == [] and pool.sims.get("b") is None


def test_stop_all_tells_its_bound_as_given_and_only_when_it_has_sims_to_stop(pool, caplog):
    """The note about an interrupt comes only from a stop_all that has sims
    to stop, with the bound as it was given; so does the line naming a stop
    that did not end within it."""
    release = threading.Event()

    class Stuck(pool.backend):
        def stop(self):
            release.wait(60)
            super().stop()

    pool.stop_all_timeout = 0.4
    try:
        with caplog.at_level(logging.INFO, logger=LOGGER):
            pool.stop_all()
            assert messages(caplog) == ["Stopping all sims"]
            caplog.clear()
            pool.sims["a"] = Stuck("a", pool.config, 1)
            pool.stop_all()
    finally:
        release.set()
    lines = messages(caplog)
    assert lines[1].startswith("- Note: an interrupt waits (at most 0.4 s) until every sim is stopped"), lines
    assert lines[-1] == "Sims whose stop did not end within 0.4 s stay in the pool: a", lines


def test_stop_all_in_a_shutdown_names_the_sims_it_does_not_ask_again(pool, caplog):
    """While an interrupt is handled, a sim whose last removal or stop its
    platform did not answer is not asked again: stop_all says so and names
    what removes what it may leave, rather than that it could not stop it."""
    class Unanswered(pool.backend):
        def _left_behind(self):
            return "its server may be left; end it with `kill 7`"

    sim = pool.sims["a"] = Unanswered("a", pool.config, 1)
    sim._left_unanswered = True  # as a removal without an answer leaves it
    with caplog.at_level(logging.INFO, logger=LOGGER):
        try:
            raise KeyboardInterrupt
        except KeyboardInterrupt:
            pool.stop_all()
    assert sim.stopped == 0 and pool.get_sims_ids() == ["a"]
    assert messages(caplog)[-1] == (
        "Sims whose last removal or stop the platform did not answer are not asked again while the program ends; "
        "they stay in the pool: a\n  [a] its server may be left; end it with `kill 7`")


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
    assert wait_until(lambda: released.stopped == 1, timeout=60)
    assert pool.get_sims_ids() == ["started", "connected"]
    # Stopped only once its release was older than the timeout.
    assert released.stopped_at - stamp > 0.2


def test_watchdog_logs_its_errors_and_goes_on(pool, monkeypatch, caplog):
    calls = []

    def failing(self, status=None):
        calls.append(status)
        raise RuntimeError("walk failed")

    with caplog.at_level(logging.INFO, logger=LOGGER):
        monkeypatch.setattr(SimPool, "get_sims", failing)
        assert wait_until(lambda: len(calls) >= 3, timeout=30)
    assert "Error in watchdog thread: walk failed" in messages(caplog)


class Watched(SimPool):
    pass


@pytest.mark.parametrize("drop", ["del", "after stop_all", "subclass", "in a reference cycle", "deep copy"])
def test_a_dropped_pool_ends_its_watchdog(pool, drop):
    """The watchdog holds its pool weakly: a pool nobody holds is freed and
    its thread ends."""
    made = (Watched if drop == "subclass" else SimPool)(pool.config)
    threads = [made.watchdog_thread]
    refs = [weakref.ref(made)]
    if drop == "after stop_all":
        made.sims["a"] = pool.backend("a", pool.config, 1)
        made.stop_all()
    elif drop == "in a reference cycle":
        made.itself = made
    elif drop == "deep copy":
        twin = copy.deepcopy(made)
        threads.append(twin.watchdog_thread)
        refs.append(weakref.ref(twin))
        del twin
    assert all(t.is_alive() for t in threads)
    del made
    gc.collect()
    assert wait_until(lambda: not any(t.is_alive() for t in threads), timeout=30)
    assert all(ref() is None for ref in refs)


def reaps(pool, sims_of):
    """Whether the watchdog stops a simulator released in `sims_of` beyond
    the (zero) time-out."""
    pool.config.config.watchdog_timeout = 0
    sims_of.sims["a"] = pool.backend("a", pool.config, 1)
    sims_of.sim_set_status("a", SimStatus.SIM_CLIENT_DISCONNECTED)
    return wait_until(lambda: "a" not in sims_of.sims, timeout=30)


def test_a_pool_still_held_keeps_watching_after_stop_all(pool):
    pool.stop_all()
    assert reaps(pool, pool) and pool.watchdog_thread.is_alive()


def test_a_shallow_copy_keeps_the_shared_watchdog_until_both_are_dropped(pool):
    original = SimPool(pool.config)
    thread = original.watchdog_thread
    twin = copy.copy(original)
    again = copy.copy(twin)
    assert twin.watchdog_thread is thread and twin.sims is original.sims
    del original, again
    gc.collect()
    # The copy's simulators are the original's: still watched.
    assert reaps(pool, twin) and thread.is_alive()
    del twin
    gc.collect()
    assert wait_until(lambda: not thread.is_alive(), timeout=30)


def test_a_subclass_with_its_own_loop_runs_it_bound_to_the_pool(pool):
    seen = []

    class OwnLoop(SimPool):
        def watchdog_thread(self):
            seen.append(self)

    made = OwnLoop(pool.config)
    assert wait_until(lambda: seen, timeout=30) and seen == [made]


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


# A creation that an interrupt ends: the backend's start raises it, or the
# signal comes while the readiness wait pauses (sent once the first probe has
# found the simulator not ready yet); SIGTERM goes through a runtime's
# handler that raises SystemExit.
INTERRUPTED_CREATE = PROGRAM_HEAD + '''
import gc, os, signal, sys
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
WHERE, RAISED, SIGNUM = {where!r}, {raised}, {signum}

class Backend(Stub):
    def get_address(self): return "127.0.0.1:1"
    def start(self):
        if WHERE == "start": raise RAISED
    def stop(self):
        print("stopped", self.id, flush=True)
        self._status = SimStatus.SIM_STOPPED

def not_yet(address, *args, **kwargs):
    if WHERE == "pause": threading.Timer(0.5, os.kill, (os.getpid(), SIGNUM)).start()
    return False

sim_pool.is_port_opened = not_yet
sim_pool.SimPool.ready_pause = 60
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({{"local": {{"address": "127.0.0.1:1"}}}}))
pool.sim_cls = Backend
sim_pool.SimPool.generate_sim_id = lambda self: "sim-a"
try:
    pool.create{call}
except BaseException as e:
    print("caught", type(e).__name__, e.__traceback__ is not None, flush=True)
gc.collect()
print("left", pool.get_sims_ids(), flush=True)
'''


@pytest.mark.parametrize("where,raised,signum,caught", [
    ("start", "KeyboardInterrupt", 0, "KeyboardInterrupt"),
    ("start", "SystemExit(143)", 0, "SystemExit"),
    ("pause", "None", "signal.SIGINT", "KeyboardInterrupt"),
    ("pause", "None", "signal.SIGTERM", "SystemExit"),
])
@pytest.mark.parametrize("call", ["()", "_with_client()"])
def test_an_interrupted_creation_stops_its_simulator_and_leaves_no_task_to_report(python, where, raised, signum,
                                                                                  caught, call):
    """The interrupt reaches the caller as it came, once: the simulator the
    creation was making is stopped and out of the pool, and asyncio reports
    no task, pending or failed, later."""
    proc = python(INTERRUPTED_CREATE.format(where=where, raised=raised, signum=signum, call=call), timeout=60)
    assert proc.returncode == 0, proc.stderr
    for report in ("Task exception was never retrieved", "Task was destroyed", "never awaited", "Traceback"):
        assert report not in proc.stderr, proc.stderr
    assert proc.stdout.splitlines() == ["stopped sim-a", f"caught {caught} True", "left []"], proc.stdout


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
    assert wait_until(lambda: not pool.get_sims_ids(), timeout=30)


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


def test_pools_made_stopped_and_dropped_leave_no_thread_and_no_work(python):
    """200 pools, each stopped and dropped: at most 2 threads more than
    before them, and under half a second of CPU over 5 idle seconds."""
    proc = python(f"""
import gc, os, sys, threading, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
from conftest import wait_until
from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim.sim_pool import SimPool

def threads():
    return len(os.listdir("/proc/self/task"))

config = RuntimeTargetConfig.model_validate({{"local": {{"address": "127.0.0.1:1"}}}})
before = threads()
for _ in range(200):
    pool = SimPool(config)
    pool.stop_all()
del pool
gc.collect()
wait_until(lambda: threads() <= before + 2, timeout=60, pause=0.05)
after = threads()
cpu = time.process_time()
time.sleep(5)
print(before, after, time.process_time() - cpu)
""", timeout=180)
    assert proc.returncode == 0, proc.stderr[-3000:]
    before, after, cpu = proc.stdout.split()
    assert int(after) <= int(before) + 2
    assert float(cpu) < 0.5


def test_exit_and_fork_while_watchdogs_end(python):
    """Pools dropped just before the exit, kept, copied, and a forked child
    that makes and drops its own: every run ends cleanly under -X dev."""
    code = PROGRAM_HEAD + '''
import copy, os
from fork_child import wait_child
sim_pool.SimOnhost = Stub
sim_pool.SimPool.watchdog_period = 0.001
config = RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}})
kept = [sim_pool.SimPool(config) for _ in range(3)]
twin = copy.copy(kept[0])
pid = os.fork()
if pid == 0:
    child = sim_pool.SimPool(config)
    thread = child.watchdog_thread
    del child
    deadline = time.monotonic() + 30
    while thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    os._exit(3 if thread.is_alive() or twin.get_sims_ids() else 0)
print(wait_child(pid))
for _ in range(30):
    pool = sim_pool.SimPool(config)
    pool.stop_all()
del pool
'''
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(6) as workers:
        runs = list(workers.map(lambda _: python(code, timeout=90, env={"PYTHONDEVMODE": "1"}), range(6)))
    for proc in runs:
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "Fatal Python error" not in proc.stderr and "Traceback" not in proc.stderr
        assert proc.stdout.split() == ["0"], proc.stdout + proc.stderr[-3000:]


# ---------------------------------------------------------------------------
# Statuses given by the caller
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("given,kept", [
    (SimStatus.SIM_CLIENT_DISCONNECTED, SimStatus.SIM_CLIENT_DISCONNECTED),
    ("sim-client-disconnected", SimStatus.SIM_CLIENT_DISCONNECTED),
])
def test_a_released_status_given_as_member_or_value_is_reused(pool, given, kept):
    pool.sims["a"] = pool.backend("a", pool.config, 1)
    pool.sim_set_status("a", given)
    assert pool.sim_get_status("a") is kept
    assert pool.create() == "a" and len(Recorder.made) == 1


@pytest.mark.parametrize("given,shown", [
    ("released", "str 'released'"),
    ("SIM_CLIENT_DISCONNECTED", "str 'SIM_CLIENT_DISCONNECTED'"),
    (None, "NoneType None"),
    (42, "int 42"),
    (b"sim-client-disconnected", "bytes b'sim-client-disconnected'"),
])
def test_a_status_that_is_not_a_sim_status_is_refused(pool, caplog, given, shown):
    pool.sims["a"] = pool.backend("a", pool.config, 1)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        for sim_id in ("a", "missing"):
            with pytest.raises(TypeError) as info:
                pool.sim_set_status(sim_id, given)
            assert str(info.value) == (f"Argument 'status' has incorrect type (expected SimStatus or one of its "
                                       f"values, got {shown})")
    assert pool.sim_get_status("a") is SimStatus.SIM_REQUESTED and messages(caplog) == []


# ---------------------------------------------------------------------------
# Unusable watchdog settings
# ---------------------------------------------------------------------------

def count_passes(pool, monkeypatch):
    """Counts the passes of the pool's watchdog (each lists the released
    simulators)."""
    count = [0]
    listing = SimPool.get_sims

    def counting(self, status=None):
        if self is pool and status is SimStatus.SIM_CLIENT_DISCONNECTED:
            count[0] += 1
        return listing(self, status)

    monkeypatch.setattr(SimPool, "get_sims", counting)
    return count


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR]


def release(pool, sim_id, age=0.0):
    pool.sims[sim_id] = pool.backend(sim_id, pool.config, 1)
    pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
    pool.sims[sim_id]._status_ts -= age


@pytest.mark.parametrize("value", ["x", -1, float("nan"), 0, None])
def test_an_unusable_watchdog_period_is_told_once_and_the_default_used(pool, monkeypatch, caplog, value):
    passes = count_passes(pool, monkeypatch)
    pool.config.config.watchdog_timeout = 0
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        # Set on this pool alone: other pools alive in this process keep theirs.
        pool.watchdog_period = value
        start = passes[0]
        # Passes go on (with the default pause) and reap as before.
        assert wait_until(lambda: passes[0] >= start + 3, timeout=60)
        release(pool, "a")
        assert wait_until(lambda: "a" not in pool.sims, timeout=60)
    assert errors(caplog) == [f"Invalid SimPool.watchdog_period {value!r} (a number of seconds above 0); "
                              f"the watchdog goes on with 1.0"]
    assert pool.watchdog_thread.is_alive()


@pytest.mark.parametrize("value", ["soon", float("nan"), None])
def test_an_unusable_watchdog_timeout_is_told_once_and_the_default_used(pool, monkeypatch, caplog, value):
    passes = count_passes(pool, monkeypatch)
    pool.config.config.watchdog_timeout = value
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        # Idle beyond the default 60 s, and not.
        release(pool, "old", age=3600)
        release(pool, "new")
        assert wait_until(lambda: "old" not in pool.sims, timeout=60)
        start = passes[0]
        assert wait_until(lambda: passes[0] >= start + 3, timeout=60)
        assert "new" in pool.sims
        pool.config.config.watchdog_timeout = 0
        assert wait_until(lambda: "new" not in pool.sims, timeout=60)
    assert errors(caplog) == [f"Invalid config.watchdog_timeout {value!r} (a number of seconds); "
                              f"the watchdog goes on with 60.0"]
    assert [r for r in caplog.records if "Error in watchdog thread" in r.getMessage()] == []


# ---------------------------------------------------------------------------
# stop_all while simulators are being created
# ---------------------------------------------------------------------------

def stop_all_now(pool):
    """A stop_all on another thread, run to its end."""
    thread = threading.Thread(target=pool.stop_all)
    thread.start()
    thread.join(120)
    assert not thread.is_alive()


def taken_text(sim_id):
    return f"[{sim_id}] stopped by stop_all while it was being created"


@pytest.mark.parametrize("when", ["start", "address", "port probe", "gRPC probe", "attachment",
                                  "refused attachment"])
def test_a_creation_that_stop_all_overlaps_says_so(pool, monkeypatch, caplog, when):
    """stop_all runs to its end while a creation is at one of its steps: the
    creation fails naming it, hands nothing out, and the simulator is
    stopped once, by stop_all."""
    ran, clients = [], []

    def once(result=None):
        def hook(*args):
            if not ran:
                ran.append(True)
                stop_all_now(pool)
            if isinstance(result, Exception):
                raise result
            if callable(result):
                clients.append(result(*args))
                return clients[-1]
            return result
        return hook

    class Disconnecting(Client):
        def disconnect(self):
            self.disconnected = True

    if when == "start":
        pool.backend.start = lambda self: once()()
    elif when == "address":
        pool.backend.get_address = lambda self: once("127.0.0.1:1")()
    elif when == "port probe":
        monkeypatch.setattr(sim_pool, "is_port_opened", once(True))
    elif when == "gRPC probe":
        monkeypatch.setattr(sim_pool, "is_channel_available", once(True))
    elif when == "attachment":
        monkeypatch.setattr(sim_pool, "client_make", once(Disconnecting))
    else:
        monkeypatch.setattr(sim_pool, "client_make", once(ConnectionError("refused")))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(Exception) as info:
            pool.create_with_client()
    [backend] = Recorder.made
    assert type(info.value) is Exception and str(info.value) == taken_text(backend.id)
    assert pool.get_sims_ids() == [] and backend.stopped == 1
    assert not [m for m in messages(caplog) if "did not become ready" in m or "Could not attach" in m]
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []
    # A client made meanwhile is let go, never handed out.
    assert all(c.disconnected and not c.initialised for c in clients)
    assert ran and len(clients) == (when == "attachment")
    # The pool goes on: the next creation makes a new simulator.
    monkeypatch.setattr(sim_pool, "client_make", Client)
    for name in ("start", "get_address"):
        if name in vars(pool.backend):
            delattr(pool.backend, name)
    monkeypatch.setattr(sim_pool, "is_port_opened", lambda address: True)
    monkeypatch.setattr(sim_pool, "is_channel_available", lambda address: True)
    sim_id, client = pool.create_with_client()
    assert sim_id != backend.id and client.initialised


@pytest.fixture
def stuck_stop_all(pool, monkeypatch):
    """A stop_all with one worker that is stuck stopping the pool's first
    simulator ("stuck"): every simulator listed after it is taken but still
    in the pool. `stuck_stop_all()` starts it and gives the function that
    lets it finish."""
    monkeypatch.setattr(SimPool, "stop_workers", 1)
    entered, leave = threading.Event(), threading.Event()

    class Stuck(pool.backend):
        def stop(self):
            entered.set()
            assert leave.wait(120)
            super().stop()

    pool.sims["stuck"] = Stuck("stuck", pool.config, 1)
    pool.sim_set_status("stuck", SimStatus.SIM_STARTED)

    def start():
        thread = threading.Thread(target=pool.stop_all)
        thread.start()
        assert entered.wait(120)

        def finish():
            leave.set()
            thread.join(120)
            assert not thread.is_alive()

        return finish

    return start


def test_a_creation_ready_after_stop_all_listed_it_is_not_handed_out(pool, monkeypatch, stuck_stop_all):
    finish = []

    def probe(address):
        if not finish:
            finish.append(stuck_stop_all())
        return True

    monkeypatch.setattr(sim_pool, "is_channel_available", probe)
    with pytest.raises(Exception) as info:
        pool.create()
    made = Recorder.made[-1]
    assert str(info.value) == taken_text(made.id)
    # Still in the pool, left to the stop_all that took it.
    assert made.id in pool.sims and made.stopped == 0
    finish[0]()
    assert pool.get_sims_ids() == [] and made.stopped == 1


def test_a_released_simulator_that_stop_all_listed_is_not_reused(pool, stuck_stop_all):
    release(pool, "released")
    released = pool.sims["released"]
    finish = stuck_stop_all()
    try:
        fresh = pool.create()
    finally:
        finish()
    assert fresh != "released" and Recorder.made[-1].id == fresh
    # Added after stop_all listed the pool's simulators: it stays.
    assert pool.get_sims_ids() == [fresh] and released.stopped == 1


def test_creations_beside_repeated_stop_all_fail_only_by_naming_it(pool, monkeypatch):
    """Eight threads create, attach and release while stop_all runs again and
    again: each creation either hands out a simulator or fails naming
    stop_all, and every simulator is stopped once."""
    monkeypatch.setattr(sim_pool, "client_make", Client)

    def slow_probe(address):
        time.sleep(0.001)
        return True

    monkeypatch.setattr(sim_pool, "is_port_opened", slow_probe)
    failures, handed_out = [], []
    done = threading.Event()

    def work():
        for _ in range(100):
            try:
                sim_id, _client = pool.create_with_client()
            except Exception as e:
                failures.append(str(e))
                continue
            handed_out.append(sim_id)
            pool.sim_set_status(sim_id, "sim-client-disconnected")

    stops = stop_all_while(pool, [threading.Thread(target=work) for _ in range(8)], 0.002, join_timeout=120)
    assert stops > 0 and handed_out
    assert all(re.fullmatch(r"\[sim-[0-9a-f]{10}\] stopped by stop_all while it was being created", f)
               for f in failures), failures[:5]
    assert pool.get_sims_ids() == []
    assert all(b.stopped == 1 for b in Recorder.made)


# ---------------------------------------------------------------------------
# The pool's event loop
# ---------------------------------------------------------------------------

def test_the_pool_loop_is_found_or_made_without_deprecated_calls(python):
    """No loop on the main thread or on another thread, a loop the caller set,
    one left closed by asyncio.run, and a running one: the pool takes the
    thread's loop or installs a new one, and no deprecation warning is
    given."""
    proc = python('''
import asyncio, threading, warnings
from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim.sim_pool import SimPool

config = RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}})
# Recorded, not raised: an error raised inside the pool could be caught there.
caught = warnings.catch_warnings(record=True)
told = caught.__enter__()
warnings.simplefilter("always")

first = SimPool(config)._event_loop
assert asyncio.get_event_loop() is first and not first.is_closed()
assert SimPool(config)._event_loop is first

mine = asyncio.new_event_loop()
asyncio.set_event_loop(mine)
assert SimPool(config)._event_loop is mine

async def inside():
    return SimPool(config)._event_loop is asyncio.get_running_loop()

assert asyncio.run(inside())
after_run = SimPool(config)._event_loop
assert after_run is asyncio.get_event_loop() and after_run is not mine and not after_run.is_closed()

seen = []
def other():
    loop = SimPool(config)._event_loop
    seen.append(loop is asyncio.get_event_loop() and loop is not after_run)

thread = threading.Thread(target=other)
thread.start()
thread.join()
assert seen == [True]
caught.__exit__(None, None, None)
assert [str(w.message) for w in told if issubclass(w.category, DeprecationWarning)] == []
print("ok")
''', env={"PYTHONWARNINGS": "error::DeprecationWarning"}, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["ok"]
