"""Container utilities against a real Docker Engine (DOCKER_HOST; see
scripts/docker-engine) with locally built images, and a loopback stand-in for
the image registry's listing."""
import re
import signal
import socket
import sys
import textwrap
import threading
import time
import uuid
from types import SimpleNamespace

import pytest
import rich

import quillavex_core.utils.docker as dk
import quillavex_core.utils.historian_stack as hs
from conftest import wait_until
from docker_images import docker_client, docker_images, no_historian, registry, wait_gone  # noqa: F401
from engine_proxy import clear_left_behind, engine_proxy, run_signalled  # noqa: F401

# Only the tests themselves are timed: a setup may wait while another test
# process builds the images this engine's tests share.
pytestmark = pytest.mark.timeout(120, func_only=True)


@pytest.fixture(autouse=True)
def wide_console(monkeypatch):
    """Rich wraps at 80 columns when it does not write to a terminal; keep
    every console line on one line."""
    rich.reconfigure(width=5000, color_system=None)
    monkeypatch.setattr(dk.console, "width", 5000)


@pytest.fixture(autouse=True)
def quick_start_check(monkeypatch):
    # Long enough for a container whose program ends at once to have ended.
    monkeypatch.setattr(dk, "SIM_START_PAUSE", 0.3)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def unique(prefix="qvx-test"):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def remove_quietly(client, names):
    """Removes the containers `names` by force, whatever became of them."""
    for name in names:
        try:
            client.containers.get(name).remove(force=True)
        except Exception:
            pass


@pytest.fixture
def containers(docker_client):
    """Runs containers for a test and removes them afterwards."""
    made = []

    def run(image="quillavex/sim-cartpole", name=None, **kw):
        name = name or unique()
        kw.setdefault("detach", True)
        made.append(name)
        return docker_client.containers.run(image, name=name, **kw)

    yield run
    remove_quietly(docker_client, made)


# ---------------------------------------------------------------------------
# Client and wait
# ---------------------------------------------------------------------------

def test_get_client_answers_a_ping(docker_client):
    assert dk.get_client().ping() is True


def test_wait_returns_at_once_for_a_running_container(containers, docker_images):
    c = containers()
    start = time.monotonic()
    assert dk.await_container_started(c.name) is None
    assert time.monotonic() - start < 1


@pytest.mark.parametrize("timeout, lookups", [(2, 2), (0, 0), (-3, 0)])
def test_wait_gives_up_after_its_lookups(docker_client, monkeypatch, timeout, lookups):
    name = unique("never")
    sleeps = []
    monkeypatch.setattr(dk, "time", SimpleNamespace(sleep=sleeps.append))
    with pytest.raises(Exception) as info:
        dk.await_container_started(name, timeout)
    assert type(info.value) is Exception
    assert str(info.value) == f"Container '{name}' did not start within timeout period"
    assert sleeps == [1] * lookups


def test_wait_treats_an_ended_container_as_not_started(containers, docker_images, docker_client):
    c = containers(command=["/bin/sh", "-c", "exit 0"])
    c.wait(timeout=10)
    with pytest.raises(Exception, match="did not start within timeout period"):
        dk.await_container_started(c.name, timeout=1)


def test_wait_raises_other_engine_errors_at_once(docker_client, monkeypatch):
    import docker

    sleeps = []
    monkeypatch.setattr(dk, "time", SimpleNamespace(sleep=sleeps.append))
    with pytest.raises(docker.errors.NullResource):
        dk.await_container_started("", 5)
    assert sleeps == []


@pytest.mark.parametrize("call, arg, expected, given", [
    (lambda: dk.await_container_started(None), "container_name", "str", "NoneType"),
    (lambda: dk.await_container_started("x", True), "timeout", "int", "bool"),
    (lambda: dk.await_container_started("x", 1.0), "timeout", "int", "float"),
    (lambda: dk.get_info_container(b"x"), "container_name", "str", "bytes"),
    (lambda: dk.construct_moniker(port=1883), "port", "str", "int"),
    (lambda: dk.construct_moniker(type=1), "type", "str", "int"),
    (lambda: dk.construct_moniker(host=None), "host", "str", "NoneType"),
    (lambda: dk.sim_start(None), "sim_container", "str", "NoneType"),
    (lambda: dk.sim_start("sim-x", port=True), "port", "int", "bool"),
    (lambda: dk.sim_start("sim-x", port="1"), "port", "int", "str"),
    (lambda: dk.sim_stop(1), "sim_id", "str", "int"),
    (lambda: dk.sim_logs(None), "sim_id", "str", "NoneType"),
    (lambda: dk.is_container_running(None), "name", "str", "NoneType"),
])
def test_arguments_are_checked_before_the_engine_is_asked(monkeypatch, call, arg, expected, given):
    def no_engine():
        raise AssertionError("the engine was asked")

    monkeypatch.setattr(dk, "get_client", no_engine)
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {given})"


def test_an_engine_that_cannot_be_reached_raises(monkeypatch, tmp_path):
    import docker

    monkeypatch.setenv("DOCKER_HOST", f"unix://{tmp_path}/no-engine.sock")
    for call in (dk.get_client, lambda: dk.await_container_started("x"), lambda: dk.get_info_container("x"),
                 dk.sim_list_running, lambda: dk.sim_stop("x"), lambda: dk.is_container_running("x")):
        with pytest.raises(docker.errors.DockerException):
            call()
    assert hs.is_running() is False


# ---------------------------------------------------------------------------
# Monikers
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, moniker", [
    ({}, ""),
    (dict(type="emqx", host="h", user="u", password="p", port="1883"), "tcp://u:p@h:1883"),
    (dict(type="mqtt", host="h", user="u", password="p", port="1"), "tcp://u:p@h:1"),
    (dict(type="tcp", host="h"), "tcp://h"),
    (dict(type="timescaledb", host="db", user="postgres", password="pw", port="5432"), "postgresql://postgres:pw@db:5432"),
    (dict(type="postgresql", host="db"), "postgresql://db"),
    (dict(type="grpc", host="h", port="1337"), "h:1337"),
    (dict(type="historian", host="h"), "h"),
    (dict(type="MQTT", host="h"), "h"),
    (dict(type=None, host="h", user="u", password="p"), "u:p@h"),
    (dict(type="emqx", host="h", user="u"), "tcp://h"),
    (dict(type="emqx", host="h", password="p"), "tcp://h"),
    (dict(type="emqx", port="1883"), "tcp://:1883"),
    (dict(type="emqx", user="u", password="p", port="1883"), "tcp://u:p@:1883"),
])
def test_construct_moniker(kwargs, moniker):
    assert dk.construct_moniker(**kwargs) == moniker


def test_construct_moniker_by_position():
    assert dk.construct_moniker("emqx", "h", "u", "p", "1") == "tcp://u:p@h:1"


# ---------------------------------------------------------------------------
# Container information
# ---------------------------------------------------------------------------

INFO_KEYS = ["name", "image", "version", "host", "ports", "moniker", "status", "logs", "credentials", "env"]


def test_information_of_a_broker_like_container(containers, docker_images, docker_client, capsys):
    env = {"QUILLAVEX_USER": "admin", "QUILLAVEX_PASS": "pw1234567890!", "QUILLAVEX_HOST": "quillavex-emqx-like",
           "QUILLAVEX_PORT": 1883, "QUILLAVEX_MONIKER_TYPE": "emqx"}
    c = containers(environment=env, ports={"1337/tcp": ("127.0.0.1", None)})
    info = dk.get_info_container(c.name)
    assert list(info) == INFO_KEYS
    image = docker_client.images.get("quillavex/sim-cartpole")
    assert info["name"] == c.name
    assert info["image"] == "quillavex/sim-cartpole"
    assert info["version"] == image.id.split(":")[1][:12]
    assert info["host"] == "127.0.0.1"
    assert info["ports"] == "1337/tcp"
    assert info["moniker"] == "tcp://admin:pw1234567890!@127.0.0.1:1883"
    assert info["status"] == "running"
    assert info["logs"] == f"docker logs -f {c.name}"
    assert info["credentials"] == {"user": "admin", "pass": "pw1234567890!"}
    assert "QUILLAVEX_PASS=pw1234567890!" in info["env"]
    inside = dk.get_info_container(c.name, is_docker_host=True)
    assert inside["moniker"] == "tcp://admin:pw1234567890!@quillavex-emqx-like:1883"
    assert inside["host"] == "127.0.0.1"
    assert capsys.readouterr().out == ""


def test_information_of_a_database_like_container(containers, docker_images):
    env = {"QUILLAVEX_USER": "postgres", "QUILLAVEX_PASS": "secret", "QUILLAVEX_HOST": "db",
           "QUILLAVEX_PORT": 5432, "QUILLAVEX_MONIKER_TYPE": "timescaledb", "POSTGRES_DB": "historian"}
    c = containers(environment=env)
    assert dk.get_info_container(c.name)["moniker"] == "postgresql://postgres:secret@127.0.0.1:5432/historian"
    assert dk.get_info_container(c.name, True)["moniker"] == "postgresql://postgres:secret@db:5432/historian"


def test_information_of_a_container_without_entries_takes_its_published_port(containers, docker_images, docker_client):
    c = containers(ports={"1337/tcp": ("127.0.0.1", None)})
    c.reload()
    host_port = c.attrs["NetworkSettings"]["Ports"]["1337/tcp"][0]["HostPort"]
    for docker_host in (False, True):
        info = dk.get_info_container(c.name, docker_host)
        assert info["moniker"] == f"127.0.0.1:{host_port}"
        assert info["credentials"] == {"user": "", "pass": ""}


def test_information_reads_entries_up_to_the_next_equal_sign(containers, docker_images):
    c = containers(environment={"QUILLAVEX_USER": "a=b", "QUILLAVEX_PASSWORD_EXTRA": "p", "QUILLAVEX_PORT": "7"})
    info = dk.get_info_container(c.name)
    # A longer name that begins with one of the entries is read as that entry.
    assert info["credentials"] == {"user": "a", "pass": "p"}
    assert info["moniker"] == "a:p@127.0.0.1:7"


def test_information_of_a_missing_container_is_the_hint(docker_client, capsys):
    assert dk.get_info_container(unique("missing")) == {
        "status": "Not installed", "moniker": "run `quillavex historian start`"}
    assert capsys.readouterr().out == ""


def test_information_without_any_port_is_an_error_line(containers, docker_images, capsys):
    c = containers()
    info = dk.get_info_container(c.name)
    assert info == {"status": "Not installed", "moniker": "run `quillavex historian start`"}
    assert lines(capsys) == ["Error (<class 'IndexError'>): list index out of range"]


# ---------------------------------------------------------------------------
# Image listing (loopback stand-in for the registry)
# ---------------------------------------------------------------------------

def test_listing_keeps_the_simulators_in_the_registry_order(docker_client, registry, capsys):
    registry.answer(["sim-b", "historian", "sim-a", "Sim-c", "xsim-d"])
    assert dk.sim_list_images() == [{"name": "sim-b", "namespace": "quillavex"},
                                    {"name": "sim-a", "namespace": "quillavex"}]
    assert registry.paths == ["/v2/repositories/quillavex?page_size=100&ordering=last_updated"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("status, body, error", [
    (500, b"{}", "Error (<class 'Exception'>): Error getting the images from the Docker Hub"),
    (404, b"{}", "Error (<class 'Exception'>): Error getting the images from the Docker Hub"),
    (200, b"{}", "Error (<class 'KeyError'>): 'results'"),
    (200, b'{"results": [{"nom": "sim-a"}]}', "Error (<class 'KeyError'>): 'name'"),
    (200, b"[not json", None),
])
def test_a_failed_listing_prints_one_line_and_gives_none(docker_client, registry, capsys, status, body, error):
    registry.answer(status=status, body=body)
    assert dk.sim_list_images() is None
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith("Error (")
    if error:
        assert out == [error]


def test_a_registry_that_does_not_answer_times_out(docker_client, registry, monkeypatch, capsys):
    registry.delay = 3
    monkeypatch.setenv("QUILLAVEX_DOCKER_REGISTRY_TIMEOUT", "0.3")
    start = time.monotonic()
    assert dk.sim_list_images() is None
    assert time.monotonic() - start < 2.5
    assert "Timeout" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Simulator containers
# ---------------------------------------------------------------------------

@pytest.fixture
def sims(docker_client):
    names = []
    yield names
    remove_quietly(docker_client, names)


def read_line(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                data = s.recv(200)
                if data:
                    return data.decode()
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError(f"nothing answers on 127.0.0.1:{port}")
        time.sleep(0.1)


# The first test here that needs the historian stack absent waits in its setup
# while another test process has the stack (its tests have timeouts of their
# own): only the test itself is timed.
@pytest.mark.timeout(120, func_only=True)
def test_a_simulator_starts_serves_logs_and_stops(docker_images, docker_client, registry, no_historian, sims, capsys):
    registry.answer(["sim-cartpole", "sim-lander"])
    name = dk.sim_start("sim-cartpole")
    assert name is not None
    sims.append(name)
    assert re.fullmatch(r"sim-cartpole-[0-9a-f]{8}", name)

    out = lines(capsys)
    assert any("Historian is not running, so cannot enable it (you can enable it with 'quillavex historian start'), "
               "continuing..." in line for line in out)
    assert any("Starting Container (historian enabled? False)" in line for line in out)

    container = docker_client.containers.get(name)
    assert container.attrs["HostConfig"]["AutoRemove"] is True
    binding = container.attrs["HostConfig"]["PortBindings"]["1337/tcp"][0]
    assert binding["HostIp"] == "127.0.0.1"
    port = int(binding["HostPort"])
    env = container.attrs["Config"]["Env"]
    assert f"SIM_ID={name}" in env and "IS_HISTORIAN_ENABLED=1" in env
    assert not any(e.startswith("HISTORIAN_MONIKER_MQTT=") for e in env)
    assert read_line(port) == f"sim {name}\n"

    assert dk.is_container_running(name) is True
    running = dk.sim_list_running()
    assert name in [info["name"] for info in running]
    mine = next(info for info in running if info["name"] == name)
    assert mine["moniker"] == f"127.0.0.1:{port}"

    dk.sim_logs(name)
    out = capsys.readouterr().out
    assert f"SIM_ID={name}" in out and "serving on port 1337" in out

    dk.sim_stop(name)
    assert capsys.readouterr().out == ""
    assert wait_gone(docker_client, name)
    assert dk.is_container_running(name) is False
    dk.sim_stop(name)
    assert lines(capsys) == [f"Error: sim {name} not found, is it running?"]


def test_a_simulator_on_a_given_port_and_quietly(docker_images, docker_client, registry, no_historian, sims, capsys):
    registry.answer(["sim-lander"])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    name = dk.sim_start("sim-lander", True, port, False)
    sims.append(name)
    assert capsys.readouterr().out == ""
    assert read_line(port) == f"sim {name}\n"


def test_a_taken_port_is_a_failed_start(docker_images, docker_client, registry, no_historian, sims, capsys):
    registry.answer(["sim-lander"])
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        assert dk.sim_start("sim-lander", port=port, show_output=False) is None
    out = lines(capsys)
    assert len(out) == 1 and out[0].startswith("Error (<class 'docker.errors.APIError'>): ")
    # The container was created but could not start: it is removed.
    left = [c.name for c in docker_client.containers.list(all=True, ignore_removed=True)
            if c.name.startswith("sim-lander-")]
    sims.extend(left)
    assert left == []


@pytest.mark.parametrize("listed, wanted", [
    (["sim-lander"], "sim-cartpole"),
    ([], "sim-cartpole"),
    (["cartpole"], "cartpole"),
    (["sim-a"], "sim-[b]x[/b] [/]"),
])
def test_a_simulator_that_is_not_listed_is_not_started(docker_client, registry, no_historian, capsys, listed, wanted):
    registry.answer(listed)
    assert dk.sim_start(wanted, show_output=False) is None
    assert lines(capsys) == [f"Error (<class 'Exception'>): Sim '{wanted}' not found"]


def test_a_failed_listing_is_a_failed_start(docker_client, registry, no_historian, capsys):
    registry.answer(status=503, body=b"")
    assert dk.sim_start("sim-cartpole", show_output=False) is None
    assert lines(capsys) == [
        "Error (<class 'Exception'>): Error getting the images from the Docker Hub",
        "Error (<class 'TypeError'>): 'NoneType' object is not iterable",
    ]


def test_a_simulator_that_exits_at_once_is_a_failed_start(docker_images, docker_client, registry, no_historian,
                                                          sims, monkeypatch, capsys):
    # Its image's program ends with status 3 as soon as it starts.
    registry.answer(["sim-crash"])
    suffix = uuid.uuid4().hex[:8]
    name = f"sim-crash-{suffix}"
    sims.append(name)
    monkeypatch.setattr(dk, "uuid", SimpleNamespace(uuid4=lambda: SimpleNamespace(hex=suffix * 4)))
    assert dk.sim_start("sim-crash") is None
    out = lines(capsys)
    assert any("Starting Container (historian enabled? False)" in line for line in out)
    assert out[-1] == f"Error (<class 'Exception'>): Sim '{name}' stopped right after it started"
    assert wait_gone(docker_client, name)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_once_the_container_runs_removes_it(docker_images, docker_client, registry, no_historian, sims,
                                                         monkeypatch, capsys, interrupt):
    """The interrupt lands in the look at the started container (a Ctrl-C
    while the start is checked): it goes on as it came, and the container,
    whose name the caller never got, is removed first."""
    registry.answer(["sim-lander"])
    suffix = uuid.uuid4().hex[:8]
    name = f"sim-lander-{suffix}"
    sims.append(name)
    monkeypatch.setattr(dk, "uuid", SimpleNamespace(uuid4=lambda: SimpleNamespace(hex=suffix * 4)))

    def interrupted(seconds):
        assert docker_client.containers.get(name).status == "running"
        raise interrupt()

    monkeypatch.setattr(dk, "time", SimpleNamespace(sleep=interrupted))
    with pytest.raises(interrupt):
        dk.sim_start("sim-lander", show_output=False)
    assert capsys.readouterr().out == ""
    assert wait_gone(docker_client, name, timeout=30)


# A program that starts a simulator as the CLI does and prints what an
# interrupt became.
CLI_START = """
    import quillavex_core.utils.docker as dk
    try:
        dk.sim_start("sim-lander", show_output=False)
        print("started", flush=True)
    except KeyboardInterrupt:
        print("caught KeyboardInterrupt", flush=True)
"""


def test_an_interrupt_while_the_engine_makes_the_container_late_removes_it(docker_images, docker_client, registry,
                                                                            no_historian, engine_proxy):
    """The Ctrl-C comes while the create is on its way, and the engine makes
    the container only once the program has answered a removal of it (or a
    few seconds later): the program waits for the engine's answer, so it
    removes the container the engine made."""
    registry.answer(["sim-lander"])
    children = []
    engine_proxy.add("POST", r"/containers/create\?", "early", seconds=5, times=1,
                     call=lambda: children[0].send_signal(signal.SIGINT))
    try:
        _, out, err = run_signalled([sys.executable, "-c", textwrap.dedent(CLI_START)], children, 120)
    finally:
        left = clear_left_behind(docker_client, engine_proxy.created_names())
    assert out.splitlines() == ["caught KeyboardInterrupt"], out + err
    assert len(engine_proxy.created_names()) == 1
    assert not left, f"containers left behind: {left}"


def test_a_simulator_without_an_image_is_not_found(docker_client, registry, no_historian, monkeypatch, capsys):
    registry.answer(["sim-nowhere"])
    monkeypatch.setattr(dk, "uuid", SimpleNamespace(uuid4=lambda: SimpleNamespace(hex="0123abcd" * 4)))
    assert dk.sim_start("sim-nowhere", show_output=False) is None
    assert lines(capsys) == ["Error: sim sim-nowhere-0123abcd not found. It might not exist or it is not "
                             "available for your architecture"]


def test_an_already_running_simulator_is_not_started_again(docker_images, containers, registry, no_historian,
                                                           monkeypatch, capsys):
    registry.answer(["sim-cartpole"])
    suffix = uuid.uuid4().hex[:8]
    containers(name=f"sim-cartpole-{suffix}")
    monkeypatch.setattr(dk, "uuid", SimpleNamespace(uuid4=lambda: SimpleNamespace(hex=suffix * 4)))
    assert dk.sim_start("sim-cartpole") is None
    assert lines(capsys) == [f"Error: sim 'sim-cartpole-{suffix}' is already running"]
    assert registry.paths == []


def test_a_broker_without_an_address_is_not_handed_to_the_simulator(docker_images, docker_client, registry,
                                                                     no_historian, sims, capsys):
    # The three historian containers are present (not running), so the stack
    # counts as there; the broker's information has no address to give.
    made = [docker_client.containers.create("quillavex/sim-lander", name=n) for n in hs_names()]
    try:
        registry.answer(["sim-cartpole"])
        name = dk.sim_start("sim-cartpole")
        sims.append(name)
        assert name is not None
        out = capsys.readouterr().out
        assert "Error (<class 'IndexError'>): list index out of range" in out
        assert "Starting Container (historian enabled? False)" in out
        container = docker_client.containers.get(name)
        assert not any(e.startswith("HISTORIAN_MONIKER_MQTT=") for e in container.attrs["Config"]["Env"])
        assert not container.attrs["HostConfig"]["Links"]
    finally:
        for c in made:
            c.remove(force=True)


def hs_names():
    return [hs.CONTAINER_TIMESCALEDB_NAME, hs.CONTAINER_EMQX_NAME, hs.CONTAINER_HISTORIAN_NAME]


# ---------------------------------------------------------------------------
# State, logs and stop
# ---------------------------------------------------------------------------

def test_is_container_running_only_for_running_containers(docker_images, containers, docker_client):
    running = containers()
    created = docker_client.containers.create("quillavex/sim-cartpole", name=unique())
    try:
        assert dk.is_container_running(running.name) is True
        assert dk.is_container_running(created.name) is False
        assert dk.is_container_running(unique("missing")) is False
        assert dk.is_container_running("") is False
    finally:
        created.remove(force=True)


PRINTF_LOG = r"printf 'plain\n[bold]tag[/bold] [/] \\[x]\n\303\251t\303\251 \377end\n'"


@pytest.mark.parametrize("stream", [False, True])
def test_logs_are_shown_as_written(docker_images, containers, capsys, stream):
    c = containers(command=["/bin/sh", "-c", PRINTF_LOG])
    c.wait(timeout=10)
    dk.sim_logs(c.name, stream)
    out = capsys.readouterr().out
    assert "plain" in out
    assert "[bold]tag[/bold] [/] \\[x]" in out
    assert "été \ufffdend" in out


def test_an_empty_log_is_one_empty_line(docker_images, containers, capsys):
    c = containers(command=["/bin/sh", "-c", "true"])
    c.wait(timeout=10)
    dk.sim_logs(c.name)
    assert capsys.readouterr().out == "\n"


def test_a_streamed_log_follows_the_container_until_it_stops(docker_images, containers, docker_client, capsys):
    c = containers(command=["/bin/sh", "-c", "trap 'exit 0' TERM; echo first; sleep 0.5; echo second; sleep 60 & wait"])
    done = threading.Event()
    thread = threading.Thread(target=lambda: (dk.sim_logs(c.name, stream=True), done.set()))
    thread.start()
    # Stopped once it has written both lines and sleeps.
    assert wait_until(lambda: b"second" in docker_client.containers.get(c.name).logs(), timeout=60)
    assert not done.is_set()
    dk.sim_stop(c.name)
    thread.join(20)
    assert done.is_set()
    out = capsys.readouterr().out
    assert out.index("first") < out.index("second")


def test_a_character_split_between_pieces_is_joined(monkeypatch, capsys):
    pieces = [b"caf\xc3", b"\xa9 [red]x[/red]\n", b"\xff\n", b"end \xe2\x82"]

    class Container:
        def logs(self, stream):
            assert stream is True
            return iter(pieces)

    client = SimpleNamespace(containers=SimpleNamespace(get=lambda name: Container()))
    monkeypatch.setattr(dk, "get_client", lambda: client)
    dk.sim_logs("sim-x", stream=True)
    assert lines(capsys) == ["caf", "é [red]x[/red]", "\ufffd", "end", "\ufffd"]


def test_logs_of_a_missing_simulator(docker_client, capsys):
    dk.sim_logs("sim-gone-1234")
    dk.sim_logs("sim-gone-1234", stream=True)
    assert lines(capsys) == ["Error: sim sim-gone-1234 not found, is it running?"] * 2


def test_engine_errors_are_escaped(monkeypatch, capsys):
    def get(name):
        raise ValueError("bad [red]input[/] here")

    client = SimpleNamespace(containers=SimpleNamespace(get=get))
    monkeypatch.setattr(dk, "get_client", lambda: client)
    dk.sim_stop("[b]sim")
    assert lines(capsys) == ["Error (<class 'ValueError'>): bad [red]input[/] here"]


def test_running_simulators_leave_out_other_containers(docker_images, containers, docker_client):
    published = {"1337/tcp": ("127.0.0.1", None)}
    sim = containers("quillavex/sim-lander", ports=published)
    by_id = containers(docker_client.images.get("quillavex/sim-lander").id, ports=published)
    other = containers("quillavex/historian", ports={"3500/tcp": ("127.0.0.1", None)})
    stopped = containers("quillavex/sim-lander", command=["/bin/sh", "-c", "exit 0"], ports=published)
    stopped.wait(timeout=10)
    names = [info["name"] for info in dk.sim_list_running()]
    assert sim.name in names
    # The first tag of the image decides, whatever reference the container was run with.
    assert by_id.name in names
    assert other.name not in names
    assert stopped.name not in names


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("first", ["docker", "historian_stack"])
def test_the_two_modules_load_in_either_order(python, first):
    proc = python(f"""
        import quillavex_core.utils.{first}
        import quillavex_core.utils.docker as dk
        import quillavex_core.utils.historian_stack as hs
        assert dk.historian_stack_util is hs and hs.docker_util is dk and dk.docker_util is dk
        assert dk.host_tools.get_free_port() > 0
        assert hs.CONTAINER_EMQX_NAME == "quillavex-emqx"
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
