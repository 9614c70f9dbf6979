"""The docker-target simulator backend against a real Docker Engine
(DOCKER_HOST; see scripts/docker-engine), with the locally built stand-in
simulator image (it serves $PORT and answers every connection with one line)."""
import collections
import logging
import os
import re
import socket
import threading
import time
import uuid

import docker
import pytest
import requests

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim.sim_boxed import SimBoxed
from quillavex_core.sim.sim_state_enum import SimStatus
from quillavex_core.utils.host_tools import get_free_port
from conftest import wait_until
from docker_images import docker_client, docker_images, wait_gone  # noqa: F401
from engine_proxy import (ATTACH, CREATE, EVENTS, REMOVE, START, STOP, clear_left_behind,  # noqa: F401
                          containers_made, engine_proxy, quick_engine)

# Only the tests themselves are timed: a setup may wait while another test
# process builds the images this engine's tests share.
pytestmark = pytest.mark.timeout(120, func_only=True)

LOGGER = "quillavex_core.sim.sim_boxed"
UNAVAILABLE = "Docker strategy is not available, please install docker and ensure it is running."
STOP_FAILED = "Exception caught while stopping container: "


def stop_failed(sim):
    return f"[{sim.id}] {STOP_FAILED}"


def target(image):
    return RuntimeTargetConfig.model_validate({"docker": {"image": image}})


def new_id():
    return f"sim-{uuid.uuid4().hex[:10]}"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def read_line(address, timeout=20):
    """The first line the server at `address` sends, once it serves."""
    host, port = address.split(":")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, int(port)), timeout=2) as conn:
                data = conn.recv(256)
                if data:
                    return data.decode()
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError(f"nothing serves at {address}")


@pytest.fixture
def sims(docker_client, docker_images, containers_made):
    """Builds backends of the stand-in simulator image; at the end, a
    container that one of them (or the test) made and left behind fails the
    test, and is removed."""
    made = []

    def make(image=None, sim_id=None, port=None):
        sim = SimBoxed(sim_id or new_id(), target(docker_images.tag("simulator") if image is None else image),
                       port or get_free_port())
        made.append(sim)
        return sim

    yield make
    left = clear_left_behind(docker_client, containers_made + [sim.id for sim in made])
    assert not left, f"containers left behind: {left}"


# ---------------------------------------------------------------------------
# Availability and construction
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("docker_host", ["unix:///nonexistent/qvx/docker.sock", "tcp://127.0.0.1:1"])
def test_an_unreachable_engine_is_the_availability_error_with_its_cause(monkeypatch, caplog, docker_host):
    monkeypatch.setenv("DOCKER_HOST", docker_host)
    with pytest.raises(Exception) as info:
        SimBoxed.ensure_is_available()
    assert type(info.value) is Exception and str(info.value) == UNAVAILABLE
    assert isinstance(info.value.__cause__, docker.errors.DockerException)
    # Every construction checks again, before any attribute is set.
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(Exception, match="Docker strategy is not available") as info:
            SimBoxed("sim-0123456789", target("img"), 5000)
    assert isinstance(info.value.__cause__, docker.errors.DockerException)
    assert not messages(caplog)


@pytest.mark.parametrize("sim_id,port,arg", [
    (7, 5000, "id"),
    (None, 5000, "id"),
    ("sim-a", "5000", "port"),
    ("sim-a", None, "port"),
    ("sim-a", True, "port"),
])
def test_bad_arguments_fail_before_the_engine_is_asked(monkeypatch, sim_id, port, arg):
    monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/qvx/docker.sock")
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        SimBoxed(sim_id, target("img"), port)


def test_construction_keeps_the_docker_section_and_refuses_an_empty_image(docker_client):
    config = target("some/image:1")
    sim = SimBoxed("sim-0123456789", config, 4242)
    assert (sim.get_id(), sim.port, sim.container) == ("sim-0123456789", 4242, None)
    assert sim.config is config.docker
    assert sim.get_status() is SimStatus.SIM_REQUESTED
    assert sim.get_address() == "127.0.0.1:4242"
    assert sim.docker_api.ping() is True
    with pytest.raises(Exception) as info:
        SimBoxed("sim-0123456789", target(""), 4242)
    assert type(info.value) is Exception
    assert str(info.value) == "Docker strategy requires an 'image' to be provided in the config."


def test_a_refused_create_names_the_simulator_and_leaves_no_container(sims, docker_client, caplog):
    # Blanks pass the construction's truth test and reach the engine unchanged.
    sim = sims(image="   ")
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(Exception) as info:
            sim.start()
    assert type(info.value) is Exception
    assert str(info.value).startswith(f"[{sim.id}] Could not create the simulator container: ")
    assert isinstance(info.value.__cause__, docker.errors.DockerException)
    assert sim.container is None and sim.get_status() is SimStatus.SIM_REQUESTED
    assert not messages(caplog)
    assert wait_gone(docker_client, sim.id, timeout=0)


def test_a_missing_image_that_cannot_be_pulled_is_named(sims, docker_client):
    # A registry on the loopback where nothing listens: the pull fails
    # without leaving the machine.
    image = "127.0.0.1:1/qvx-test/missing:1"
    sim = sims(image=image)
    with pytest.raises(Exception) as info:
        sim.start()
    assert type(info.value) is Exception
    assert str(info.value).startswith(
        f"[{sim.id}] Image '{image}' was not found locally and could not be pulled: ")
    assert isinstance(info.value.__cause__, docker.errors.DockerException)
    assert sim.container is None and not sim.container_left
    assert wait_gone(docker_client, sim.id, timeout=0)


# ---------------------------------------------------------------------------
# A real container
# ---------------------------------------------------------------------------

def test_a_started_container_serves_on_its_loopback_port_and_stops(sims, docker_client, caplog):
    sim = sims()
    address = sim.get_address()
    assert address == f"127.0.0.1:{sim.port}"
    sim.set_status(SimStatus.SIM_INITIALIZING)
    stamp = sim.get_status_ts()
    sim.start()
    assert sim.get_address() == address
    assert sim.get_status() is SimStatus.SIM_INITIALIZING and sim.get_status_ts() == stamp

    attrs = docker_client.containers.get(sim.id).attrs
    assert attrs["Name"] == "/" + sim.id
    assert attrs["Id"] == sim.container.id
    host = attrs["HostConfig"]
    # Published on the loopback interface only, under the same number.
    assert host["PortBindings"] == {f"{sim.port}/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(sim.port)}]}
    assert host["AutoRemove"] is True and host["RestartPolicy"]["Name"] == "no"
    assert attrs["Config"]["Tty"] is True
    assert {"HOST=0.0.0.0", f"PORT={sim.port}"} <= set(attrs["Config"]["Env"])
    assert read_line(address).startswith("sim ")

    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED and sim.get_status_ts() == stamp
    assert not messages(caplog)
    # Started with automatic removal: the engine removes it once stopped.
    assert wait_gone(docker_client, sim.id)

    # A second stop finds no container: logged, and still stopped.
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED
    (line,) = messages(caplog)
    assert line.startswith(stop_failed(sim)) and sim.container.id in line
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.INFO]


def test_stop_before_start_is_logged_and_stopped(sims, caplog):
    sim = sims()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED
    (line,) = messages(caplog, logging.INFO)
    assert line.startswith(stop_failed(sim)) and len(line) > len(stop_failed(sim))


def test_a_failed_stop_stays_stopping_and_logs_an_error(sims, docker_client, caplog):
    sim = sims()
    sim.start()
    read_line(sim.get_address())
    real = sim.container
    # The engine is out of reach for this stop: a handle of the same
    # container through a client of a socket that nobody serves.
    gone = docker.DockerClient(base_url="unix:///nonexistent/qvx/docker.sock", version="1.41")
    sim.container = gone.containers.prepare_model(real.attrs)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPING
    (line,) = messages(caplog, logging.ERROR)
    assert line.startswith(stop_failed(sim))
    assert docker_client.containers.get(sim.id).status == "running"
    # Once the engine answers again the stop goes through.
    sim.container = real
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED
    assert wait_gone(docker_client, sim.id)


# ---------------------------------------------------------------------------
# Log copying
# ---------------------------------------------------------------------------

# Written on the container's terminal, which turns every "\n" into "\r\n".
OUTPUT = r"first line\n\n   padded  \nwith cr\r\ncaf\303\251 \377 end\nlast, no newline"
COPIED = ["first line", "", "padded", "with cr", "caf\u00e9 \ufffd end"]


def test_logs_are_copied_line_by_line_by_each_streamer(sims, docker_client, docker_images, caplog):
    sim = sims()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        # Without a container the streamer ends at once and copies nothing.
        sim.print_logs()
        sim.container_logs_thread.join(5)
        assert not sim.container_logs_thread.is_alive()
        assert not messages(caplog)

        sim.container = docker_client.containers.run(
            docker_images.tag("simulator"), ["/bin/sh", "-c", f"sleep 0.5; printf '{OUTPUT}'"],
            name=sim.id, detach=True, tty=True)
        sim.print_logs()
        first = sim.container_logs_thread
        sim.print_logs()
        second = sim.container_logs_thread
        assert first is not second and not second.daemon
        for thread in (first, second):
            thread.join(30)
            assert not thread.is_alive()
    # The test's own container (no automatic removal: its log is read after it ended).
    sim.container.remove(force=True)
    lines = messages(caplog, logging.INFO)
    # Two streamers, so every line twice; whole lines only, tagged with no blank.
    assert collections.Counter(lines) == collections.Counter(f"[{sim.id}]{text}" for text in COPIED * 2)
    assert [line for line in lines if line == f"[{sim.id}]first line"] == [f"[{sim.id}]first line"] * 2


# ---------------------------------------------------------------------------
# The container's end
# ---------------------------------------------------------------------------

def test_a_container_that_ends_at_once_marks_the_simulator_stopped(sims, docker_client, docker_images):
    """The program's line and exit status come through although the engine
    removes the container at once (several runs, as the end races the start)."""
    for _ in range(3):
        sim = sims(image=docker_images.tag("sim-crash"))
        assert (sim.exit_status, sim.last_output) == (None, None)
        sim.set_status(SimStatus.SIM_INITIALIZING)
        stamp = sim.get_status_ts()
        sim.start()
        assert wait_until(lambda: sim.get_status() is SimStatus.SIM_STOPPED, timeout=30)
        assert (sim.exit_status, sim.last_output) == (3, ["exiting"])
        assert sim.get_status_ts() == stamp
        assert wait_gone(docker_client, sim.id)
        # A status the pool writes after the end (the pool's own write racing
        # the watcher's) gives way again at the next address request.
        sim.set_status(SimStatus.SIM_INITIALIZING)
        assert sim.get_address() == f"127.0.0.1:{sim.port}"
        assert sim.get_status() is SimStatus.SIM_STOPPED


def test_output_the_engine_also_reads_from_its_log_is_kept_once(sims, quick_engine):
    """The engine reads the container's log for an attach only once the
    program has begun writing (a loaded engine does; the proxy holds that
    moment): what the log repeats of the stream is not kept twice."""
    quick_engine.add(*ATTACH, "replay")
    sim = sims()
    sim.start()
    read_line(sim.get_address())
    sim.set_status(SimStatus.SIM_CLIENT_CONNECTED)
    sim.stop()
    assert wait_until(lambda: sim.exit_status is not None, timeout=30)
    assert quick_engine.hits(*ATTACH) == 1
    served = f"serving on port {sim.port}"
    assert served in sim.last_output and "HISTORIAN_MONIKER_MQTT=<unset>" in sim.last_output, sim.last_output
    assert [line for line, n in collections.Counter(sim.last_output).items() if n > 1] == [], sim.last_output


@pytest.mark.parametrize("status,end,exit_status,after", [
    # A simulator in use whose container is killed: its end is kept, the
    # status stays the pool's.
    (SimStatus.SIM_CLIENT_CONNECTED, lambda sim, client: client.containers.get(sim.id).kill(), 137,
     SimStatus.SIM_CLIENT_CONNECTED),
    # A stop is no end of its own: the status is the one stop() writes.
    (SimStatus.SIM_INITIALIZING, lambda sim, client: sim.stop(), 0, SimStatus.SIM_STOPPED),
])
def test_an_end_after_start_up_or_by_stop_is_kept_without_a_status(sims, docker_client, monkeypatch, caplog,
                                                                    status, end, exit_status, after):
    monkeypatch.setattr(SimBoxed, "last_output_lines", 2)
    sim = sims()
    sim.start()
    read_line(sim.get_address())
    sim.set_status(status)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        end(sim, docker_client)
        assert wait_until(lambda: sim.exit_status is not None, timeout=30)
        assert sim.exit_status == exit_status
        # The last two lines of what the stand-in prints before it serves.
        assert sim.last_output == ["HISTORIAN_MONIKER_MQTT=<unset>", f"serving on port {sim.port}"]
        assert sim.get_status() is after
        sim.get_address()
        assert sim.get_status() is after
    assert not messages(caplog)
    assert wait_gone(docker_client, sim.id)


# ---------------------------------------------------------------------------
# An engine that answers late, loses answers or hangs
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("request_, action, what", [
    (CREATE, "drop", "Could not create the simulator container"),
    (CREATE, "cut", "Could not create the simulator container"),
    (CREATE, "late", "Could not create the simulator container"),
    (START, "drop", "Could not start the simulator container"),
    (START, "late", "Could not start the simulator container"),
])
def test_a_start_whose_answer_is_lost_or_late_removes_its_container(sims, docker_client, quick_engine,
                                                                     request_, action, what):
    # A "late" answer is held until the backend has given up on it.
    quick_engine.add(*request_, action)
    sim = sims()
    with pytest.raises(Exception) as info:
        sim.start()
    assert type(info.value) is Exception and str(info.value).startswith(f"[{sim.id}] {what}: ")
    assert info.value.__cause__ is not None
    # The engine did what was asked: the container was made (and started).
    assert quick_engine.hits(*request_) == 1 and quick_engine.hits(*REMOVE) >= 1
    assert wait_gone(docker_client, sim.id, timeout=60)
    assert sim.container is None and not sim.container_left


def made(client, name):
    """Whether the engine has made the container `name`: a loaded engine lists
    a container it is still making before it can be inspected."""
    try:
        client.containers.get(name)
    except docker.errors.NotFound:
        return False
    return True


@pytest.mark.parametrize("watch", [60.0, 0])
def test_a_container_the_engine_makes_after_its_create_had_no_answer_is_removed(sims, docker_client, quick_engine,
                                                                              monkeypatch, caplog, watch):
    """The engine gets the create only once the backend, whose wait for the
    answer ran out, has had its removal answered ("not found"). The start
    watches for the container the engine then makes and removes it; without
    the watch, that removal does not count: the container stays known, and a
    stop removes it."""
    monkeypatch.setattr(SimBoxed, "engine_timeout", 8)
    monkeypatch.setattr(SimBoxed, "late_create_wait", watch)
    quick_engine.add(*CREATE, "early", seconds=120, times=1)
    sim = sims()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(Exception) as info:
            sim.start()
    assert type(info.value) is Exception
    assert "Read timed out. (read timeout=8)" in str(info.value)
    assert isinstance(info.value.__cause__, requests.exceptions.ReadTimeout)
    if watch:
        assert str(info.value).startswith(f"[{sim.id}] Could not create the simulator container: ")
        assert f"[{sim.id}] The engine made the container after its create had no answer; it was removed" in \
            messages(caplog, logging.INFO)
        assert not sim.container_left and not sim.create_unanswered
        assert quick_engine.created_names() == [sim.id] and wait_gone(docker_client, sim.id, timeout=60)
    else:
        assert str(info.value).startswith(f"[{sim.id}] Could not create the simulator container (its container is "
                                          "left; a stop removes it): ")
        assert sim.container_left and sim.create_unanswered
        assert wait_until(lambda: made(docker_client, sim.id), timeout=60)
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED and not sim.container_left and not sim.create_unanswered
    assert wait_gone(docker_client, sim.id, timeout=60)


# Where an interrupt lands right after the engine answered: the SDK's call
# that made the container, attached to it or started it has returned.
INTERRUPTED_CALLS = {
    "create": (docker.models.containers.ContainerCollection, "create"),
    "attach": (docker.models.containers.Container, "attach"),
    "start": (docker.models.containers.Container, "start"),
}


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", sorted(INTERRUPTED_CALLS))
def test_an_interrupt_after_the_engine_answered_removes_the_container(sims, docker_client, monkeypatch, caplog,
                                                                      call, interrupt):
    """The interrupt goes on as it came; the container the engine made is
    removed first, and the object holds nothing of it."""
    owner, name = INTERRUPTED_CALLS[call]
    real = getattr(owner, name)

    def answered_then_interrupted(*args, **kwargs):
        real(*args, **kwargs)
        raise interrupt()

    monkeypatch.setattr(owner, name, answered_then_interrupted)
    sim = sims()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(interrupt) as info:
            sim.start()
    assert type(info.value) is interrupt and info.value.__context__ is None
    assert not messages(caplog)
    assert (sim.container, sim.container_left) == (None, False)
    assert wait_gone(docker_client, sim.id, timeout=60)
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED


def test_a_container_that_cannot_be_removed_after_a_failed_start_is_removed_by_a_later_stop(
        sims, docker_client, quick_engine, caplog):
    quick_engine.add(*START, "drop")
    quick_engine.add(*REMOVE, "hang")
    sim = sims()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(Exception, match=re.escape(f"[{sim.id}] Could not start the simulator container")) as info:
            sim.start()
        assert "its container is left; a stop removes it" in str(info.value)
        assert sim.container_left and docker_client.containers.get(sim.id).status == "running"
        sim.stop()
        assert sim.get_status() is SimStatus.SIM_STOPPING
        errors = messages(caplog, logging.ERROR)
        assert errors[0].startswith(f"[{sim.id}] Could not remove the container after a failed start: ")
        assert errors[1].startswith(stop_failed(sim))
    # The engine recovers.
    quick_engine.clear()
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED and not sim.container_left
    assert wait_gone(docker_client, sim.id, timeout=60)


def test_a_stop_the_engine_never_answers_stays_stopping_and_names_the_simulator(sims, docker_client, quick_engine,
                                                                                caplog):
    sim = sims()
    sim.start()
    read_line(sim.get_address())
    quick_engine.add(*STOP, "hang")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPING
    (line,) = messages(caplog, logging.ERROR)
    assert line.startswith(stop_failed(sim)) and "timed out" in line.lower()
    assert docker_client.containers.get(sim.id).status == "running"
    quick_engine.clear()
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED
    assert wait_gone(docker_client, sim.id)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("events", [None, "hang"])
def test_create_stop_cycles_leave_no_watcher_behind(sims, docker_client, quick_engine, monkeypatch, events):
    """The watcher waits a bounded time for the engine's record of the
    container's end, so a hung event stream costs no thread or socket."""
    monkeypatch.setattr(SimBoxed, "end_wait", 1.0)
    if events:
        quick_engine.add(*EVENTS, events)

    # The test's own engine client is asked only after the count: the SDK
    # keeps a connection of each answer it did not read to the end.
    def cycle():
        sim = sims()
        sim.start()
        read_line(sim.get_address())
        sim.stop()
        assert sim.get_status() is SimStatus.SIM_STOPPED
        return sim.id

    def settled():
        return not [t for t in threading.enumerate() if t.name.endswith("-watch")]

    # One cycle first: what the SDK and the proxy keep for good is made then.
    sim_ids = [cycle()]
    assert wait_until(settled, timeout=60)
    threads, fds = threading.active_count(), open_fds()
    sim_ids += [cycle() for _ in range(5)]
    assert wait_until(lambda: settled() and threading.active_count() <= threads + 1 and open_fds() <= fds + 1,
                      timeout=60), (threading.enumerate(), open_fds(), fds)
    if events:
        assert quick_engine.hits(*EVENTS) >= 6
    assert all(wait_gone(docker_client, sim_id) for sim_id in sim_ids)
