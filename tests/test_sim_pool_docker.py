"""SimPool on the docker target against a real Docker Engine (DOCKER_HOST;
see scripts/docker-engine): the simulator image of the package under test
runs as a container that the pool starts, awaits, hands out with a client,
hands out again once released and stops; an image whose program ends at once
fails the creation with what it left behind. Behind a proxy that loses,
delays or holds chosen engine answers, nothing the pool made is forgotten."""
import concurrent.futures
import logging
import re
import signal
import sys
import textwrap
import threading
import time
import types

import docker
import grpc
import numpy as np
import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.sim.sim_boxed import SimBoxed
from quillavex_core.sim.sim_pool import SimPool
from quillavex_core.sim.sim_state_enum import SimStatus
from quillavex_core.grpc.client import sim_link
from quillavex_core.sim import sim_pool
from conftest import create_on_a_thread, run_python, stop_all_while, wait_until
from docker_images import docker_client, docker_images, sim_image, wait_gone  # noqa: F401
from engine_proxy import (CREATE, EVENTS, START, STOP, clear_left_behind, containers_made,  # noqa: F401
                          engine_proxy, quick_engine, run_signalled)

# Only the tests themselves are timed: a setup may wait while another test
# process builds the images this engine's tests share.
pytestmark = pytest.mark.timeout(180, func_only=True)


@pytest.fixture
def left_behind(docker_client, containers_made):
    """Fails the test when a container it made (in this process, or in a
    child whose names the test adds to the list) is left behind; removes
    it."""
    yield containers_made
    left = clear_left_behind(docker_client, containers_made)
    assert not left, f"containers left behind: {left}"


@pytest.fixture
def pool(sim_image, docker_client, monkeypatch, left_behind):
    monkeypatch.setattr(SimPool, "ready_pause", 0.2)
    made = SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": sim_image}}))
    yield made
    # Whatever it still holds is stopped, as a program's exit would.
    made.stop_all()


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


def lines_of(caplog, logger):
    return [r.getMessage() for r in caplog.records if r.name == logger]


POOL_LOGGER = "quillavex_core.sim.sim_pool"
BOXED_LOGGER = "quillavex_core.sim.sim_boxed"


def test_a_simulator_container_is_created_served_stepped_reused_and_stopped(pool, docker_client, caplog):
    assert pool.sim_cls is SimBoxed
    sim_id, client = pool.create_with_client("reach", {"max_steps": 5})
    backend = pool.get_sim(sim_id)
    try:
        assert isinstance(client, SimLink)
        assert pool.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_CONNECTED
        assert pool.sim_get_address(sim_id) == f"127.0.0.1:{backend.port}"
        container = docker_client.containers.get(sim_id)
        assert container.status == "running" and pool.config.docker.image in container.image.tags
        with caplog.at_level(logging.INFO, logger="quillavex_core.sim.sim_boxed"):
            backend.print_logs()

        assert str(client.observation_space) == "Box(-1.0, 1.0, (4,), float32)"
        observation, info = client.reset()
        assert np.asarray(observation).shape == (4,) and "distance" in info
        for steps in range(1, 6):
            observation, reward, terminated, truncated, info = client.step(0)
            assert isinstance(reward, float) and info["steps"] == steps
            if terminated or truncated:
                break
        # The episode length came through Make from env_init.
        assert terminated or truncated
    finally:
        client.disconnect()

    # Released, the same container is handed out again.
    pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
    assert pool.create() == sim_id and pool.get_sims_ids() == [sim_id]
    assert len(docker_client.containers.list(filters={"name": sim_id})) == 1

    pool.stop_all()
    assert pool.get_sims_ids() == [] and backend.get_status() is SimStatus.SIM_STOPPED
    assert wait_gone(docker_client, sim_id)
    # The streamer ends with the container; the program's lines were copied whole.
    backend.container_logs_thread.join(20)
    assert not backend.container_logs_thread.is_alive()
    copied = [r.getMessage() for r in caplog.records if r.name == "quillavex_core.sim.sim_boxed"]
    assert f"[{sim_id}]serving PointReach on 0.0.0.0:{backend.port}" in copied
    assert f"[{sim_id}]stopped" in copied
    # A simulator the pool stopped has not failed.
    assert warnings_of(caplog) == []


@pytest.mark.parametrize("end_known", [True, False])
def test_a_killed_released_simulator_still_gives_a_working_client(pool, docker_client, quick_engine, monkeypatch,
                                                                  caplog, end_known):
    """Known ended (the engine's record of the container's end came in), the
    released simulator is skipped; not known yet (the event stream hangs), the
    one attempt to attach to it fails and a new simulator is made."""
    monkeypatch.setattr(sim_link, "CHANNEL_READY_TIMEOUT", 2)
    if not end_known:
        monkeypatch.setattr(SimBoxed, "end_wait", 120.0)
        quick_engine.add(*EVENTS, "hang")
    first, client = pool.create_with_client("reach")
    backend = pool.get_sim(first)
    client.disconnect()
    pool.sim_set_status(first, SimStatus.SIM_CLIENT_DISCONNECTED)
    docker_client.containers.get(first).kill()
    assert wait_gone(docker_client, first)
    if end_known:
        assert wait_until(lambda: backend.last_output is not None, timeout=30)
    else:
        assert backend.last_output is None

    with caplog.at_level(logging.DEBUG, logger="quillavex_core"):
        second, client = pool.create_with_client("reach")
    try:
        assert second != first and pool.get_sims_ids() == [second]
        assert backend.get_status() is SimStatus.SIM_STOPPED
        assert docker_client.containers.get(second).status == "running"
        assert np.asarray(client.reset()[0]).shape == (4,)
    finally:
        client.disconnect()
    attach_errors = [line for line in lines_of(caplog, POOL_LOGGER) if "Error attaching client" in line]
    if end_known:
        assert f"[{first}] Released sim has ended, stopping it" in lines_of(caplog, POOL_LOGGER)
        assert attach_errors == []
    else:
        assert attach_errors == [
            f"[{first}] Error attaching client: timed out after 2 s waiting for 127.0.0.1:{backend.port}"]
    pool.stop_all()
    assert wait_gone(docker_client, second)


@pytest.mark.parametrize("rule,image,text", [
    (START + ("drop",), None, "Could not start the simulator container: "),
    (CREATE + ("drop",), None, "Could not create the simulator container: "),
    (None, "127.0.0.1:1/qvx-test/missing:1",
     "Image '127.0.0.1:1/qvx-test/missing:1' was not found locally and could not be pulled: "),
])
def test_a_failed_creation_names_the_sim_and_leaves_no_container(pool, docker_client, quick_engine, rule, image,
                                                                  text):
    if rule:
        quick_engine.add(*rule)
    if image:
        pool.config.docker.image = image
    with pytest.raises(Exception) as info:
        pool.create()
    sim_id = re.match(r"\[(sim-[0-9a-f]{10})\] ", str(info.value)).group(1)
    assert str(info.value).startswith(f"[{sim_id}] {text}")
    assert pool.get_sims_ids() == []
    assert wait_gone(docker_client, sim_id, timeout=60)


def test_stop_all_keeps_what_it_could_not_stop_until_the_engine_recovers(pool, docker_client, quick_engine, caplog):
    sim_ids = [pool.create() for _ in range(3)]
    quick_engine.add(*STOP, "hang")
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        pool.stop_all()
    assert sorted(pool.get_sims_ids()) == sorted(sim_ids)
    assert all(pool.sim_get_status(sim_id) is SimStatus.SIM_STOPPING for sim_id in sim_ids)
    assert all(docker_client.containers.get(sim_id).status == "running" for sim_id in sim_ids)
    pool_lines, boxed_lines = lines_of(caplog, POOL_LOGGER), lines_of(caplog, BOXED_LOGGER)
    for sim_id in sim_ids:
        assert f"[{sim_id}] Sim could not be stopped; it stays in the pool to be stopped again" in pool_lines
        assert any(line.startswith(f"[{sim_id}] Exception caught while stopping container: ") for line in boxed_lines)
    (warning,) = [line for line in warnings_of(caplog) if "could not be stopped" in line]
    assert all(sim_id in warning for sim_id in sim_ids)

    # The engine recovers: the next stop_all stops them all.
    quick_engine.clear()
    pool.stop_all()
    assert pool.get_sims_ids() == []
    for sim_id in sim_ids:
        assert wait_gone(docker_client, sim_id)


def test_a_create_that_never_reached_the_engine_leaves_the_pool_once_its_time_limit_passed(pool, quick_engine,
                                                                                            monkeypatch, caplog):
    """The create never reaches the engine: while its time limit (twice the
    engine's bound, and a second) runs, the engine might yet make the
    container, so the pool keeps the simulator; once it has passed, a removal
    that finds nothing shows that none was made, the simulator leaves the
    pool (said once), and no later stop_all names it. (The start does not
    watch for a container made late: it would wait out the time limit.)"""
    monkeypatch.setattr(SimBoxed, "engine_timeout", 5)
    monkeypatch.setattr(SimBoxed, "late_create_wait", 0)
    quick_engine.add(*CREATE, "hang")
    with pytest.raises(Exception, match="Could not create the simulator container"):
        pool.create()
    [sim_id] = pool.get_sims_ids()
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        assert wait_until(lambda: (pool.stop_all(), pool.get_sims_ids())[1] == [], timeout=90, pause=0.5)
        told = [line for line in lines_of(caplog, BOXED_LOGGER) if "time limit" in line]
        assert told == [f"[{sim_id}] No container {sim_id} was found after its create's time limit passed "
                        "without an answer: none was made"]
        caplog.clear()
        pool.stop_all()
    assert warnings_of(caplog) == [] and not any(sim_id in r.getMessage() for r in caplog.records)


def test_stop_all_from_the_exit_hook_stops_the_containers(sim_image, docker_client, left_behind):
    done = run_python(f"""
        import atexit
        from quillavex_core.config.runtime_settings import RuntimeTargetConfig
        from quillavex_core.sim.sim_pool import SimPool
        SimPool.ready_pause = 0.2
        pool = SimPool(RuntimeTargetConfig.model_validate({{"docker": {{"image": {sim_image!r}}}}}))
        atexit.register(pool.stop_all)
        print(pool.create(), pool.create(), flush=True)
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    sim_ids = done.stdout.split()
    left_behind.extend(sim_ids)
    assert len(sim_ids) == 2 and "Stopping all sims" in done.stderr
    for sim_id in sim_ids:
        assert wait_gone(docker_client, sim_id)


def serve_on_the_port_once_its_container_is_gone(pool, docker_client, monkeypatch, request):
    """Another program takes the port of the pool's one simulator once its
    container is gone, before the pool's first probe of it: it serves gRPC
    there (a bare server answers the readiness probe) until the test ends.
    Gives the list of servers started."""
    servers = []
    probe = sim_pool.is_port_opened

    def is_port_opened(address, *args):
        if not servers:
            (sim_id,) = pool.get_sims_ids()
            assert wait_gone(docker_client, sim_id)
            server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=1))
            assert server.add_insecure_port(address) == int(address.rsplit(":", 1)[1])
            server.start()
            request.addfinalizer(lambda: server.stop(None))
            servers.append(server)
        return probe(address, *args)

    monkeypatch.setattr(sim_pool, "is_port_opened", is_port_opened)
    return servers


@pytest.mark.parametrize("port_taken", [False, True], ids=["port-free", "port-taken-by-another-program"])
def test_a_program_that_exits_at_once_fails_the_creation_with_its_status_and_output(docker_client, docker_images,
                                                                                   caplog, left_behind, monkeypatch,
                                                                                   request, port_taken):
    """With the pool's own waiting constants: the creation ends within
    seconds instead of awaiting every attempt. A port that answers once the
    container has ended is another program's: the simulator is not taken
    for ready."""
    pool = SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": docker_images.tag("sim-crash")}}))
    servers = serve_on_the_port_once_its_container_is_gone(pool, docker_client, monkeypatch, request) if port_taken else []
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        with pytest.raises(Exception) as info:
            pool.create_with_client("crash")
    assert time.monotonic() - started < 60
    assert type(info.value) is Exception
    sim_id = re.match(r"\[(sim-[0-9a-f]{10})\] ", str(info.value)).group(1)
    text = f"[{sim_id}] Sim stopped before it became ready, exit status 3, last output:\n  exiting"
    assert str(info.value) == text
    assert warnings_of(caplog) == [text]
    assert pool.get_sims_ids() == []
    assert wait_gone(docker_client, sim_id)
    assert len(servers) == port_taken


# ---------------------------------------------------------------------------
# An interrupt while a simulator's container is being made
# ---------------------------------------------------------------------------

# A program that creates a simulator with a client as the README shows (its
# pool stopped in a `finally`), or with a bare `create` and no stop at all;
# a runtime's SIGTERM handler turns SIGTERM into SystemExit. It prints what
# the interrupt became and how many simulators the pool still holds.
INTERRUPTED_PROGRAM = """
    import logging, signal, sys
    logging.basicConfig(level=logging.INFO)
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_pool import SimPool
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    SimPool.ready_pause = 0.2
    pool = SimPool(RuntimeTargetConfig.model_validate({{"docker": {{"image": {image!r}}}}}))
    try:
        try:
            if {stop_all}:
                try:
                    pool.create_with_client("reach")
                finally:
                    pool.stop_all()
            else:
                pool.create()
        except (KeyboardInterrupt, SystemExit) as e:
            print("caught", type(e).__name__, flush=True)
        import gc
        gc.collect()
        print("simulators left :", len(pool.get_sims_ids()), flush=True)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
"""


# Where the interrupt lands: the create is on its way and the engine makes
# the container late ("early": only once the program has answered a removal
# of it, or a few seconds later), the engine has made the container and its
# answer is on its way ("call": the program waits for it; "then": the program
# has it and goes on), or the engine has started it.
MOMENTS = {
    "the engine makes the container late": (CREATE, "early"),
    "the create answer is awaited": (CREATE, "call"),
    "the create answer came": (CREATE, "then"),
    "the start answer is awaited": (START, "call"),
}


@pytest.mark.timeout(240)
@pytest.mark.parametrize("signum,caught,stop_all", [
    (signal.SIGINT, "KeyboardInterrupt", True),
    (signal.SIGTERM, "SystemExit", True),
    (signal.SIGINT, "KeyboardInterrupt", False),
])
@pytest.mark.parametrize("moment", sorted(MOMENTS))
def test_an_interrupt_during_the_creation_leaves_no_container(sim_image, docker_client, engine_proxy, left_behind,
                                                              moment, signum, caught, stop_all):
    """The interrupt comes from the engine proxy as it has the engine's
    answer, so it lands after the engine made the container and before the
    backend could keep it, or before the engine has the create at all; the
    program's pool removes it all the same, its count says so, and asyncio
    reports no task later."""
    request, action = MOMENTS[moment]
    children = []
    engine_proxy.add(*request, action, seconds=5, times=1, call=lambda: children[0].send_signal(signum))
    try:
        status, out, err = run_signalled(
            [sys.executable, "-c", textwrap.dedent(INTERRUPTED_PROGRAM.format(image=sim_image, stop_all=stop_all))],
            children, 180)
    finally:
        left_behind.extend(engine_proxy.created_names())
    assert status == 0, out + err
    assert len(engine_proxy.created_names()) == 1
    assert out.splitlines() == [f"caught {caught}", "simulators left : 0"], out + err
    assert "Task exception was never retrieved" not in err and "was never awaited" not in err, err
    # What was made is known when it is stopped.
    assert "'NoneType' object has no attribute 'stop'" not in err, err
    [sim_id] = engine_proxy.created_names()
    assert wait_gone(docker_client, sim_id, timeout=60)


# ---------------------------------------------------------------------------
# A stop while a simulator's container is being made
# ---------------------------------------------------------------------------

@pytest.fixture
def stand_in_pool(docker_client, docker_images, quick_engine, monkeypatch, left_behind):
    """A pool of the stand-in simulator image (it never answers gRPC, so a
    creation awaits readiness until it is stopped) behind the engine proxy,
    whose backends are kept in `made`; `cls.before_start` runs before a
    backend's start. Every container of its sims is removed at the end."""
    monkeypatch.setattr(SimPool, "ready_pause", 0.2)
    made = []

    class Kept(SimBoxed):
        before_start = None

        def __init__(self, *args):
            super().__init__(*args)
            made.append(self)

        def start(self):
            if type(self).before_start:
                type(self).before_start()
            super().start()

    pool = SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": docker_images.tag("simulator")}}))
    pool.sim_cls = Kept
    yield types.SimpleNamespace(pool=pool, made=made, cls=Kept)
    pool.stop_all()


def watchers():
    return [t.name for t in threading.enumerate() if t.name.endswith("-watch")]


# point, the engine request held back there, what the creation says when
# sim_stop takes it there (stop_all's is always its own)
STOP_POINTS = [
    ("before the engine is asked", None, "Stopped before it was started"),
    ("while the create is answered", CREATE, "Stopped while it was being started"),
    ("while the start is answered", START, "Stopped while it was being started"),
    ("while readiness is awaited", None, "Sim did not become ready"),
]


@pytest.mark.parametrize("stopper", ["stop_all", "sim_stop"])
@pytest.mark.parametrize("point,held,sim_stop_text", STOP_POINTS)
def test_a_stop_during_the_creation_leaves_no_container_and_no_watcher(stand_in_pool, docker_client, quick_engine,
                                                                       caplog, monkeypatch, point, held, sim_stop_text,
                                                                       stopper):
    """Whatever the creation was waiting on when the stop came, its
    container is stopped once the engine has answered, and its watcher
    ends; the creation fails naming the stop. (The issue's round: a second
    stop_all follows once the creation has ended.)"""
    pool, made = stand_in_pool.pool, stand_in_pool.made

    def stop():
        if stopper == "stop_all":
            pool.stop_all()
        else:
            pool.sim_stop(made[0].id)

    if point == "before the engine is asked":
        stand_in_pool.cls.before_start = stop
    if held:
        # Answered after the engine did it, within the backend's bound.
        quick_engine.add(*held, "late", seconds=5)
    probed = threading.Event()
    if point == "while readiness is awaited":
        # Held there: the simulator's port is not found open before the stop.
        def port_not_open_yet(*args, **kwargs):
            probed.set()
            return False

        monkeypatch.setattr(sim_pool, "is_port_opened", port_not_open_yet)
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        thread, outcome = create_on_a_thread(pool)
        if held:
            assert wait_until(lambda: quick_engine.hits(*held) == 1, timeout=60)
            stop()
        elif point == "while readiness is awaited":
            assert probed.wait(60)
            stop()
        thread.join(120)
    assert not thread.is_alive()
    [backend] = made
    sim_id = backend.id
    expected = (f"[{sim_id}] stopped by stop_all while it was being created" if stopper == "stop_all"
                else f"[{sim_id}] {sim_stop_text}")
    assert outcome.get("error", "").startswith(expected), outcome
    pool.stop_all()
    assert wait_gone(docker_client, sim_id, timeout=60)
    assert wait_until(lambda: not watchers(), timeout=60), watchers()
    assert backend.get_status() is SimStatus.SIM_STOPPED and pool.get_sims_ids() == []
    assert quick_engine.hits(*CREATE) == (0 if point == "before the engine is asked" else 1)
    assert [line for line in warnings_of(caplog) if "could not be stopped" in line] == []
    if held:
        # The stop came while the engine worked: it was left to the start.
        assert f"[{sim_id}] Stop asked while the simulator is being started: its start stops it once the " \
               "platform has answered" in lines_of(caplog, BOXED_LOGGER)


def test_a_container_whose_stop_fails_after_an_overtaken_start_stays_known(stand_in_pool, docker_client,
                                                                          quick_engine, caplog):
    """The start's own stop of its container fails (the engine does not
    answer it): the simulator stays stopping in the pool, its container
    known, and the next stop_all stops it."""
    pool, made = stand_in_pool.pool, stand_in_pool.made
    quick_engine.add(*START, "late", seconds=5)
    quick_engine.add(*STOP, "hang")
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        thread, outcome = create_on_a_thread(pool)
        assert wait_until(lambda: quick_engine.hits(*START) == 1, timeout=60)
        pool.stop_all()
        [backend] = made
        sim_id = backend.id
        assert f"Sims still being started are stopped by their start: {sim_id}" in lines_of(caplog, POOL_LOGGER)
        thread.join(120)
    assert not thread.is_alive()
    assert outcome == {"error": f"[{sim_id}] stopped by stop_all while it was being created"}
    assert pool.get_sims_ids() == [sim_id] and pool.sim_get_status(sim_id) is SimStatus.SIM_STOPPING
    assert docker_client.containers.get(sim_id).status == "running"
    assert any(line.startswith(f"[{sim_id}] Exception caught while stopping container: ")
               for line in lines_of(caplog, BOXED_LOGGER))
    quick_engine.clear()
    pool.stop_all()
    assert pool.get_sims_ids() == [] and backend.get_status() is SimStatus.SIM_STOPPED
    assert wait_gone(docker_client, sim_id, timeout=60)
    assert wait_until(lambda: not watchers(), timeout=60), watchers()


def test_creations_beside_repeated_stop_all_leave_no_container_and_no_watcher(stand_in_pool, docker_client):
    """Three threads create simulators while stop_all runs again and again
    (the stand-in never gets ready, so a stop ends each creation, wherever
    it is): once a last stop_all has run, no container and no watcher is
    left."""
    pool, made = stand_in_pool.pool, stand_in_pool.made
    failures = []

    def work():
        for _ in range(3):
            try:
                pool.create()
            except Exception as e:  # noqa: BLE001 - the outcome under test
                failures.append(str(e))

    stop_all_while(pool, [threading.Thread(target=work) for _ in range(3)], 0.2, join_timeout=120)
    assert len(failures) == len(made) == 9
    assert all(re.fullmatch(r"\[sim-[0-9a-f]{10}\] stopped by stop_all while it was being created", failure)
               for failure in failures), failures
    assert pool.get_sims_ids() == []
    assert all(wait_gone(docker_client, backend.id, timeout=60) for backend in made)
    assert wait_until(lambda: not watchers(), timeout=60), watchers()
