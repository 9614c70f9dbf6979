"""The historian stack on a real Docker Engine (DOCKER_HOST; see
scripts/docker-engine), with locally built stand-ins for its three images:
PostgreSQL for the database (the schema's SQL really runs), mosquitto for the
broker, and a service that checks the database moniker it is given.

The stack publishes fixed host ports (5432, 1883, 8083, 8080, 18083, 3500) on
127.0.0.1; tests that need the stack absent or present hold one host-wide
lock, so no two test processes handle it at once."""
import contextlib
import io
import re
import subprocess
import time

import docker
import pytest
import rich

import quillavex_core.utils.docker as dk
import quillavex_core.utils.historian_stack as hs
from docker_images import (  # noqa: F401
    docker_client, docker_images, historian_lock, registry, remove_historian_stack, wait_historian_gone)

# Only the tests themselves are timed: a setup may build the images or wait
# while a test process of the container utilities has the stack's ports.
pytestmark = pytest.mark.timeout(180, func_only=True)

NAMES = ["quillavex-timescaledb", "quillavex-emqx", "quillavex-historian"]
ALPHABET = "a-zA-Z0-9"


@pytest.fixture(autouse=True)
def wide_console(monkeypatch):
    rich.reconfigure(width=5000, color_system=None)
    monkeypatch.setattr(hs.console, "width", 5000)
    monkeypatch.setattr(dk.console, "width", 5000)


@pytest.fixture(scope="module")
def stack_lock(docker_client, docker_images):
    """The stack belongs to this module while it runs; it starts and ends
    without any historian container."""
    with historian_lock():
        remove_historian_stack(docker_client)
        yield
        remove_historian_stack(docker_client)


@pytest.fixture(autouse=True)
def quick_pauses(monkeypatch):
    monkeypatch.setattr(hs, "START_PAUSE", 0.2)
    monkeypatch.setattr(hs, "READY_PAUSE", 0.2)


def captured(fn, *args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args)
    return result, out.getvalue().splitlines()


def check_in_subprocess(python, check, **patch):
    lines = "".join(f"hs.{k} = {v!r}\n" for k, v in patch.items())
    return python(
        "import rich\nrich.reconfigure(width=5000, color_system=None)\n"
        "import quillavex_core.utils.historian_stack as hs\n" + lines + f"hs.{check}()\nprint('returned')\n")


def log_texts(lines):
    """The texts of console log lines, without their time and place columns."""
    return [re.sub(r"^(\[[\d:]+\])?\s*", "", line).split("  ")[0] for line in lines]


def db_query(password, sql):
    proc = subprocess.run(
        ["psql", "-h", "127.0.0.1", "-p", "5432", "-U", "postgres", "-d", "historian", "-v", "ON_ERROR_STOP=1",
         "-At", "-c", sql],
        capture_output=True, text=True, timeout=30, env={"PGPASSWORD": password, "PATH": "/usr/bin:/bin"})
    return proc


def env_of(client, name):
    return client.containers.get(name).attrs["Config"]["Env"]


# ---------------------------------------------------------------------------
# Without a stack
# ---------------------------------------------------------------------------

def test_checks_without_a_stack(stack_lock, python):
    assert hs.is_running() is False

    proc = check_in_subprocess(python, "ensure_containers_exist")
    assert proc.returncode == 1, proc.stderr
    assert proc.stdout.splitlines() == [
        "💥 The containers quillavex-timescaledb, quillavex-emqx, quillavex-historian are not running. "
        "Please start them before continuing."]

    proc = check_in_subprocess(python, "ensure_containers_do_not_exist")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["Checking if the containers already exist:"] + [
        f"- '{n}': Not Found" for n in NAMES] + ["returned"]

    assert captured(hs.clean) == (None, ["Cleaning up the containers:"] + [f"- '{n}': Not Found" for n in NAMES])
    result, out = captured(hs.stop)
    assert result is None
    assert log_texts(out) == [f"'{n}': Not Found" for n in NAMES]


def test_checks_with_only_a_stopped_broker(stack_lock, docker_client, python):
    created = docker_client.containers.create("emqx/emqx", name="quillavex-emqx")
    try:
        proc = check_in_subprocess(python, "ensure_containers_do_not_exist")
        assert proc.returncode == 1, proc.stderr
        assert proc.stdout.splitlines() == [
            "Checking if the containers already exist:",
            "- 'quillavex-timescaledb': Not Found",
            "- 'quillavex-emqx': Yes",
            "- 'quillavex-historian': Not Found",
            "💥 There are containers with the same name as the ones that will be created. "
            "Please stop and remove them before continuing.",
            "- docker stop quillavex-emqx; docker rm quillavex-emqx",
        ]
        proc = check_in_subprocess(python, "ensure_containers_exist")
        assert proc.returncode == 1
        assert "The containers quillavex-timescaledb, quillavex-historian are not running" in proc.stdout
        assert hs.is_running() is False
    finally:
        created.remove(force=True)


@pytest.mark.parametrize("check", ["ensure_containers_exist", "ensure_containers_do_not_exist"])
def test_a_check_fails_when_the_engine_errs(stack_lock, python, check):
    # An empty name is refused before the engine finds anything.
    proc = check_in_subprocess(python, check, CONTAINER_EMQX_NAME="")
    assert proc.returncode == 1, proc.stderr
    out = proc.stdout.splitlines()
    assert "returned" not in out
    assert out[-1].startswith("Error (<class 'docker.errors.NullResource'>): ")


def test_the_service_needs_the_database_and_the_broker(stack_lock, docker_client):
    result, out = captured(hs.start_historian, "postgresql://a", "tcp://b")
    assert result is None
    assert len(out) == 1 and out[0].startswith("Error (<class 'docker.errors.")
    assert hs.is_running() is False
    remove_historian_stack(docker_client)


def test_start_historian_takes_two_arguments():
    with pytest.raises(TypeError):
        hs.start_historian("postgresql://a")
    with pytest.raises(TypeError):
        hs.start_historian("a", "b", "c")


# ---------------------------------------------------------------------------
# The whole stack
# ---------------------------------------------------------------------------

def test_the_stack_starts_checks_and_stops(stack_lock, docker_client, registry, python):
    # Database: its schema really created, its moniker and entries.
    db_moniker, out = captured(hs.start_timescaledb)
    m = re.fullmatch(rf"postgresql://postgres:([{ALPHABET}]{{10}})@quillavex-timescaledb:5432/historian", db_moniker)
    assert m, db_moniker
    db_password = m.group(1)
    statement_lines = [line for line in out if line.startswith("    - ")]
    # "    - " and psql's output, joined by one blank.
    assert statement_lines == ["    -  CREATE TABLE"] + ["    -  CREATE INDEX"] * 4
    assert env_of(docker_client, NAMES[0])[:8] == [
        f"POSTGRES_PASSWORD={db_password}", "POSTGRES_DB=historian", "POSTGRES_USER=postgres",
        "QUILLAVEX_USER=postgres", f"QUILLAVEX_PASS={db_password}", "QUILLAVEX_HOST=quillavex-timescaledb",
        "QUILLAVEX_PORT=5432", "QUILLAVEX_MONIKER_TYPE=timescaledb"]

    columns = db_query(db_password, "SELECT column_name, data_type, is_nullable, column_default FROM "
                                    "information_schema.columns WHERE table_name = 'events' ORDER BY ordinal_position")
    assert columns.returncode == 0, columns.stderr
    assert columns.stdout.splitlines() == [
        "time|timestamp with time zone|NO|", "run_id|text|NO|", "source|text|NO|", "category|text|YES|",
        "category_sub|text|YES|", "data|jsonb|NO|'{}'::jsonb"]
    indexes = db_query(db_password, "SELECT indexname FROM pg_indexes WHERE tablename = 'events' ORDER BY indexname")
    assert indexes.stdout.split() == ["idx_category", "idx_category_sub", "idx_run_id", "idx_source"]
    insert = db_query(db_password, "INSERT INTO events (time, run_id, source) VALUES (now(), 'r', 's') RETURNING data")
    assert insert.stdout.splitlines()[0] == "{}"
    refused = db_query(db_password, "INSERT INTO events (run_id, source) VALUES ('r', 's')")
    assert refused.returncode != 0 and "null value" in refused.stderr

    # Broker: its new admin password works, the image's default one no longer does.
    mqtt_moniker, out = captured(hs.start_emqx)
    m = re.fullmatch(rf"tcp://admin:([{ALPHABET}]{{10}}!)@quillavex-emqx:1883", mqtt_moniker)
    assert m, (mqtt_moniker, out)
    broker_password = m.group(1)
    assert env_of(docker_client, NAMES[1])[:5] == [
        "QUILLAVEX_USER=admin", f"QUILLAVEX_PASS={broker_password}", "QUILLAVEX_HOST=quillavex-emqx",
        "QUILLAVEX_PORT=1883", "QUILLAVEX_MONIKER_TYPE=emqx"]
    assert mqtt_login(broker_password) is True
    assert mqtt_login("public") is False

    # Service: linked to both, given both monikers.
    assert captured(hs.start_historian, db_moniker, mqtt_moniker) == (None, [])
    env = env_of(docker_client, NAMES[2])
    assert env[:4] == [f"POSTGRES_MONIKER={db_moniker}", f"MQTT_URL={mqtt_moniker}", "MODE=standalone",
                       "QUILLAVEX_MONIKER_TYPE=historian"]
    assert wait_for_log(docker_client, NAMES[2], "historian: database ready (events: 1)")

    # Every port on loopback only.
    for name in NAMES:
        bindings = docker_client.containers.get(name).attrs["HostConfig"]["PortBindings"]
        assert bindings and all(b["HostIp"] == "127.0.0.1" for bs in bindings.values() for b in bs)

    # Monikers read back from the containers.
    assert dk.get_info_container(NAMES[0])["moniker"] == \
        f"postgresql://postgres:{db_password}@127.0.0.1:5432/historian"
    assert dk.get_info_container(NAMES[1], True)["moniker"] == mqtt_moniker
    assert dk.get_info_container(NAMES[1])["moniker"] == f"tcp://admin:{broker_password}@127.0.0.1:1883"
    service = dk.get_info_container(NAMES[2])
    assert service["moniker"] == "127.0.0.1:3500" and service["credentials"] == {"user": "", "pass": ""}

    # A second start of each leaves the running container alone.
    for start, args, name in [(hs.start_timescaledb, (), NAMES[0]), (hs.start_emqx, (), NAMES[1]),
                              (hs.start_historian, ("x", "y"), NAMES[2])]:
        assert captured(start, *args) == (None, [f"A container with the name '{name}' already exists, skipping creation"])

    # Checks.
    assert hs.is_running() is True
    proc = check_in_subprocess(python, "ensure_containers_exist")
    assert (proc.returncode, proc.stdout) == (0, "returned\n"), proc.stderr
    proc = check_in_subprocess(python, "ensure_containers_do_not_exist")
    assert proc.returncode == 1
    assert proc.stdout.splitlines() == ["Checking if the containers already exist:"] + [
        f"- '{n}': Yes" for n in NAMES] + [
        "💥 There are containers with the same name as the ones that will be created. "
        "Please stop and remove them before continuing."] + [f"- docker stop {n}; docker rm {n}" for n in NAMES]

    # A simulator started meanwhile is linked to the broker and reaches it.
    registry.answer(["sim-cartpole"])
    sim, out = captured(dk.sim_start, "sim-cartpole")
    try:
        assert sim is not None, out
        assert any("Starting Container (historian enabled? True)" in line for line in out)
        sim_env = env_of(docker_client, sim)
        assert f"HISTORIAN_MONIKER_MQTT={mqtt_moniker}" in sim_env
        assert docker_client.containers.get(sim).attrs["HostConfig"]["Links"] == [
            f"/quillavex-emqx:/{sim}/quillavex-emqx"]
        assert wait_for_log(docker_client, sim, "broker: reachable at quillavex-emqx:1883")
    finally:
        dk.sim_stop(sim)

    # Stop: every container stopped, then removed by the engine.
    result, out = captured(hs.stop)
    assert result is None
    assert log_texts(out) == [f"'{n}': Success" for n in NAMES]
    wait_historian_gone(docker_client)
    assert hs.is_running() is False
    assert captured(hs.clean)[1] == ["Cleaning up the containers:"] + [f"- '{n}': Not Found" for n in NAMES]


def test_clean_removes_running_containers(stack_lock, docker_client):
    moniker, _ = captured(hs.start_timescaledb)
    assert moniker
    _, out = captured(hs.clean)
    assert out == ["Cleaning up the containers:", "- 'quillavex-timescaledb': Success",
                   "- 'quillavex-emqx': Not Found", "- 'quillavex-historian': Not Found"]
    wait_historian_gone(docker_client)


def test_two_starts_make_two_passwords(stack_lock, docker_client):
    monikers = []
    for _ in range(2):
        moniker, _ = captured(hs.start_emqx)
        monikers.append(moniker)
        hs.clean()
        wait_historian_gone(docker_client)
    assert None not in monikers and monikers[0] != monikers[1]


# ---------------------------------------------------------------------------
# Failed starts
# ---------------------------------------------------------------------------

@pytest.fixture
def image_as(docker_client):
    """Tags a stand-in variant with the name the code runs, restoring the
    original tag afterwards."""
    restore = []

    def swap(variant, name):
        repo, tag = name.split(":")
        original = docker_client.images.get(name)
        docker_client.images.get(variant).tag(repo, tag)
        restore.append((original, repo, tag))

    def restore_all():
        while restore:
            original, repo, tag = restore.pop()
            original.tag(repo, tag)

    swap.restore = restore_all
    yield swap
    restore_all()


def test_a_broker_that_keeps_its_default_login_is_a_failed_start(stack_lock, docker_client, image_as, monkeypatch):
    image_as("qvx-test/broker-failing:latest", "emqx/emqx:latest")
    monkeypatch.setattr(hs, "READY_ATTEMPTS", 3)
    result, out = captured(hs.start_emqx)
    assert result is None
    assert out == ["Error (<class 'Exception'>): Setting the broker's admin password failed (exit code 1)"]
    # Nothing with the image's default login is left up...
    with pytest.raises(docker.errors.NotFound):
        docker_client.containers.get("quillavex-emqx")
    # ... and a retry starts clean, with a password of its own.
    image_as.restore()
    try:
        moniker, out = captured(hs.start_emqx)
        assert moniker is not None, out
        assert mqtt_login(moniker.split(":")[2].split("@")[0]) is True
        assert mqtt_login("public") is False
    finally:
        remove_historian_stack(docker_client)


@pytest.mark.parametrize("service, out", [
    ("quillavex/historian:latest", []),
    # Its program ends a second after it starts.
    ("qvx-test/historian-exits:latest",
     ["Error (<class 'Exception'>): The historian service stopped right after it started"]),
])
def test_the_service_must_keep_running_after_its_start(stack_lock, docker_client, docker_images, image_as,
                                                       monkeypatch, service, out):
    image_as(service, "quillavex/historian:latest")
    monkeypatch.setattr(hs, "START_PAUSE", 2.5)
    try:
        # Anything running under the database's and the broker's names will
        # do as the service's link targets.
        for name in NAMES[:2]:
            docker_client.containers.run("quillavex/sim-lander", name=name, detach=True, auto_remove=True)
        assert captured(hs.start_historian, "postgresql://a", "tcp://b") == (None, out)
        assert dk.is_container_running(NAMES[2]) is (not out)
    finally:
        remove_historian_stack(docker_client)


@pytest.mark.parametrize("variant, attempts, error", [
    # Its server answers, but the table is there already.
    ("qvx-test/database-events-taken:latest", 60,
     r'^Creating the historian database schema failed: .*relation "events" already exists'),
    # The service stand-in has no database server: the readiness wait runs out.
    ("quillavex/historian:latest", 2, "^The historian database did not accept connections in time$"),
], ids=["schema-refused", "never-answers"])
def test_a_failed_database_start_leaves_no_container(stack_lock, docker_client, image_as, monkeypatch, variant,
                                                     attempts, error):
    image_as(variant, "timescale/timescaledb:latest-pg15")
    monkeypatch.setattr(hs, "READY_ATTEMPTS", attempts)
    try:
        with pytest.raises(Exception, match=error) as info:
            captured(hs.start_timescaledb)
        assert type(info.value) is Exception
        # The container that knows a password nobody was given is gone...
        with pytest.raises(docker.errors.NotFound):
            docker_client.containers.get("quillavex-timescaledb")
        # ... so a retry starts afresh and hands out its moniker.
        image_as.restore()
        monkeypatch.setattr(hs, "READY_ATTEMPTS", 60)
        moniker, out = captured(hs.start_timescaledb)
        assert moniker is not None, out
        password = re.fullmatch(r"postgresql://postgres:(\w+)@quillavex-timescaledb:5432/historian", moniker).group(1)
        assert db_query(password, "SELECT count(*) FROM events").stdout.strip() == "0"
    finally:
        remove_historian_stack(docker_client)


def test_a_taken_host_port_is_a_failed_start(stack_lock, docker_client):
    import socket

    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 18083))
        s.listen()
        result, out = captured(hs.start_emqx)
    assert result is None
    assert len(out) == 1 and out[0].startswith("Error (<class 'docker.errors.APIError'>): ")
    remove_historian_stack(docker_client)


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

def mqtt_login(password, timeout=5):
    import paho.mqtt.client as mqtt

    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
    client.username_pw_set("admin", password)
    result = {}
    client.on_connect = lambda c, u, flags, reason, props: result.setdefault("ok", not reason.is_failure)
    client.connect("127.0.0.1", 1883)
    deadline = time.monotonic() + timeout
    while "ok" not in result and time.monotonic() < deadline:
        client.loop(0.1)
    client.disconnect()
    return result.get("ok", False)


def wait_for_log(client, name, text, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in client.containers.get(name).logs().decode("utf-8", "replace"):
            return True
        time.sleep(0.2)
    raise AssertionError(client.containers.get(name).logs().decode("utf-8", "replace"))
