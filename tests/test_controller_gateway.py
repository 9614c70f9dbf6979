"""The controller gateway: one instance, a first heartbeat, the heartbeat
thread and its cadence, unhealthy jobs, statuses, and process exit."""
import logging
import threading
import time

import pytest
import requests

from quillavex_core.k8s import controller_gateway, controller_rest_client
from quillavex_core.k8s.controller_gateway import ControllerGateway
from quillavex_core.k8s.controller_rest_client import ControllerRestClient, JobStatus

from conftest import wait_until
from conftest_cluster import Answer, closed_port, http_stand_in  # noqa: F401

LOGGER = "quillavex_core.k8s.controller_gateway"
CLIENT_LOGGER = "quillavex_core.k8s.controller_rest_client"
STOPPED = "ControllerGateway heartbeat thread stopped because the job is marked as unhealthy"
THREAD_NAME = "ControllerGateway-heartbeat"
INTERVAL = 0.2
HELD = 10.0  # seconds a held heartbeat answer waits


def heartbeat_threads():
    return [t for t in threading.enumerate() if t.name == THREAD_NAME]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.set_level(logging.DEBUG, logger=CLIENT_LOGGER)
    return caplog


def lines(caplog, name=LOGGER):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == name]


@pytest.fixture
def gateway(monkeypatch):
    """A fresh process-wide gateway whose client talks to `address`; every
    loop it started is ended after the test."""
    monkeypatch.setattr(ControllerGateway, "_instance", None)
    monkeypatch.setattr(controller_gateway, "HEARTBEAT_INTERVAL", INTERVAL)

    def make(address):
        monkeypatch.setattr(ControllerGateway, "client", ControllerRestClient(address))
        return ControllerGateway()

    yield make
    instance = ControllerGateway._instance
    if instance is not None:
        instance.mark_unhealthy()
    for thread in heartbeat_threads():
        thread.join(5)


# ---------------------------------------------------------------------------
# One instance
# ---------------------------------------------------------------------------

def test_every_construction_returns_the_one_instance(gateway):
    first = gateway(None)
    second = ControllerGateway()
    assert first is second and type(first) is ControllerGateway
    assert first.healthy is True and first.heartbeat_thread is None
    second.mark_unhealthy()
    assert first.healthy is False
    assert ControllerGateway() is first and first.healthy is False  # nothing is set up again


def test_the_client_is_made_at_load_without_an_address_of_its_own():
    assert controller_gateway.HEARTBEAT_INTERVAL == 5
    client = ControllerGateway.client
    assert type(client) is ControllerRestClient
    assert "controller_url" not in vars(client)


GATEWAY_AT_LOAD = """
    import sys, time
    from quillavex_core.k8s import controller_gateway as cg
    assert "quillavex_core.k8s.controller_rest_client" in sys.modules
    cg.HEARTBEAT_INTERVAL = 0.05
    g = cg.ControllerGateway()
    g.start_heartbeat_thread()
    time.sleep(0.3)
    g.mark_unhealthy()
    g.heartbeat_thread.join(5)
    g.send_status(cg.JobStatus.DONE)
    print("ok", g.heartbeat_thread.is_alive())
"""


def test_the_address_is_the_one_in_the_environment_at_load(http_stand_in, python):
    done = python(GATEWAY_AT_LOAD, env={"QUILLAVEX_CONTROLLER_URL": http_stand_in.url})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok", "False"]
    paths = [r.path for r in http_stand_in.requests]
    assert paths[-1] == "/api/sdk/v1/job-status"
    assert set(paths[:-1]) == {"/api/sdk/v1/heartbeat"} and len(paths) >= 4


# ---------------------------------------------------------------------------
# Heartbeats
# ---------------------------------------------------------------------------

def test_heartbeats_at_once_then_after_every_pause_until_unhealthy(gateway, http_stand_in, log, monkeypatch):
    monkeypatch.setattr(controller_rest_client, "REQUEST_TIMEOUT", HELD + 30)
    g = gateway(http_stand_in.url)
    g.start_heartbeat_thread()
    assert len(http_stand_in.requests) >= 1  # the first one on the caller's thread
    thread = g.heartbeat_thread
    assert thread.daemon and thread.is_alive()
    assert wait_until(lambda: len(http_stand_in.requests) >= 6)
    # The next heartbeat is held for a long time: marking unhealthy returns
    # while the thread still waits for its answer.
    http_stand_in.default = Answer(204, delay=HELD)
    held = len(http_stand_in.requests) + 1
    assert wait_until(lambda: len(http_stand_in.requests) >= held, timeout=30)
    g.mark_unhealthy()
    assert thread.is_alive()  # it does not wait for the thread
    thread.join(HELD + 30)
    assert not thread.is_alive()

    times = [r.at for r in http_stand_in.requests]
    assert times[1] - times[0] < INTERVAL * 0.9  # the loop's first heartbeat follows without a pause
    # A pause after every heartbeat of the loop, and one heartbeat a pause; a
    # single late answer on a loaded machine moves neither the median nor
    # the shortest gap below the bounds.
    gaps = sorted(b - a for a, b in zip(times[1:], times[2:]))
    assert gaps[0] >= INTERVAL / 2, gaps
    assert INTERVAL * 0.9 <= gaps[len(gaps) // 2] < INTERVAL * 2, gaps
    assert {r.path for r in http_stand_in.requests} == {"/api/sdk/v1/heartbeat"}
    assert lines(log) == [("INFO", STOPPED)]


@pytest.mark.parametrize("answer", ["closed", "500"])
def test_a_failed_first_heartbeat_starts_no_thread(answer, gateway, http_stand_in, log):
    if answer == "closed":
        g = gateway(f"http://127.0.0.1:{closed_port()}")
    else:
        http_stand_in.default = Answer(500, "down")
        g = gateway(http_stand_in.url)
    before = heartbeat_threads()
    assert g.start_heartbeat_thread() is None
    assert g.heartbeat_thread is None and heartbeat_threads() == before
    [(level, message)] = lines(log)
    assert level == "ERROR" and message.startswith("Failed to connect to controller: ")
    if answer == "500":
        assert message == ("Failed to connect to controller: 500 Server Error: Internal Server Error for url: "
                           f"{http_stand_in.url}/api/sdk/v1/heartbeat")
        time.sleep(INTERVAL * 1.5)
        assert len(http_stand_in.requests) == 1  # nothing more was sent


def test_a_failing_loop_heartbeat_is_logged_and_the_loop_goes_on(gateway, http_stand_in, log):
    http_stand_in.script = [Answer(204)]
    http_stand_in.default = Answer(500, "down")
    g = gateway(http_stand_in.url)
    g.start_heartbeat_thread()
    assert wait_until(lambda: len(http_stand_in.requests) >= 4)
    errors = [m for level, m in lines(log) if level == "ERROR"]
    assert len(errors) >= 2
    assert set(errors) == {"Failed to send heartbeat to controller: 500 Server Error: Internal Server Error for url: "
                           f"{http_stand_in.url}/api/sdk/v1/heartbeat"}


def test_a_client_without_a_heartbeat_is_logged_and_the_loop_goes_on(gateway, log):
    g = gateway(None)
    g.client = object()
    loop = threading.Thread(target=g.send_heartbeat, daemon=True)
    loop.start()
    try:
        assert wait_until(lambda: len(lines(log)) >= 2)
        assert loop.is_alive()
    finally:
        g.mark_unhealthy()
        loop.join(2)
    assert set(lines(log)[:-1]) == {("ERROR", "Failed to send heartbeat to controller: "
                                              "'object' object has no attribute 'heartbeat'")}
    assert lines(log)[-1] == ("INFO", STOPPED)


def test_without_an_address_the_thread_warns_at_every_pass(gateway, log, monkeypatch):
    monkeypatch.setattr(ControllerRestClient, "controller_url", None)
    g = gateway(None)
    g.start_heartbeat_thread()
    assert g.heartbeat_thread is not None
    assert wait_until(lambda: len(lines(log, CLIENT_LOGGER)) >= 4)
    assert set(lines(log, CLIENT_LOGGER)) == {
        ("WARNING", "QUILLAVEX_CONTROLLER_URL is not set, cannot communicate with controller")}
    assert lines(log) == []


def test_each_successful_start_adds_a_loop(gateway, http_stand_in, log, monkeypatch):
    g = gateway(http_stand_in.url)
    senders = []
    send = g.client.heartbeat

    def heartbeat():
        senders.append(threading.current_thread())
        return send()

    monkeypatch.setattr(g.client, "heartbeat", heartbeat, raising=False)
    g.start_heartbeat_thread()
    first = g.heartbeat_thread
    g.start_heartbeat_thread()
    second = g.heartbeat_thread
    assert first is not second and first.is_alive() and second.is_alive()
    # Both loops go on beating, each on its own thread.
    assert wait_until(lambda: senders.count(first) >= 3 and senders.count(second) >= 3), senders
    assert senders.count(threading.current_thread()) == 2  # each start's first heartbeat
    g.mark_unhealthy()
    first.join(2)
    second.join(2)
    assert lines(log) == [("INFO", STOPPED)] * 2


def test_marked_unhealthy_before_the_start(gateway, http_stand_in, log):
    g = gateway(http_stand_in.url)
    g.mark_unhealthy()
    g.start_heartbeat_thread()
    g.heartbeat_thread.join(2)
    assert not g.heartbeat_thread.is_alive()
    assert len(http_stand_in.requests) == 1  # the first heartbeat still goes out
    assert lines(log) == [("INFO", STOPPED)]


def test_a_subclass_loop_runs_on_the_thread(gateway, http_stand_in):
    ran = []

    class Probing(ControllerGateway):
        def send_heartbeat(self):
            ran.append(threading.current_thread().name)

    gateway(http_stand_in.url)
    ControllerGateway._instance = None
    g = Probing()
    try:
        g.start_heartbeat_thread()
        g.heartbeat_thread.join(2)
    finally:
        ControllerGateway._instance = None
        Probing._instance = None
    assert ran == [THREAD_NAME]


# ---------------------------------------------------------------------------
# Statuses
# ---------------------------------------------------------------------------

def test_statuses_go_out_in_every_state_and_errors_reach_the_caller(gateway, http_stand_in):
    g = gateway(http_stand_in.url)
    g.mark_unhealthy()
    assert g.send_status(JobStatus.STOPPED) is None
    [request] = http_stand_in.requests
    assert (request.path, request.json()) == ("/api/sdk/v1/job-status", {"status": "stopped"})
    http_stand_in.default = Answer(500)
    with pytest.raises(requests.HTTPError):
        g.send_status(JobStatus.FAILED)


# ---------------------------------------------------------------------------
# Process exit
# ---------------------------------------------------------------------------

EXIT_WHILE_BEATING = """
    import time
    from quillavex_core.k8s import controller_gateway as cg
    g = cg.ControllerGateway()
    g.start_heartbeat_thread()
    time.sleep({pause})
    print("main done", g.heartbeat_thread.is_alive(), flush=True)
"""


@pytest.mark.parametrize("case", ["pausing", "request-in-flight", "no-address"])
def test_process_exits_cleanly_with_the_thread_running(case, http_stand_in, python):
    env = {"PYTHONDEVMODE": "1", "QUILLAVEX_CONTROLLER_URL": http_stand_in.url}
    answered = []  # per run: whether its first heartbeat was answered
    if case == "request-in-flight":
        # Each run's first heartbeat is answered; the loop's hangs past the exit.
        def route(method, path):
            if answered[-1]:
                return Answer(204, delay=3)
            answered[-1] = True
            return Answer(204)

        http_stand_in.route = route
    if case == "no-address":
        del env["QUILLAVEX_CONTROLLER_URL"]
    pauses = (0.05, 0.1, 0.2) * 3
    for pause in pauses:
        answered.append(False)
        done = python(EXIT_WHILE_BEATING.format(pause=pause), env=env, timeout=30)
        assert done.returncode == 0, done.stderr[-3000:]
        assert done.stdout.split() == ["main", "done", "True"]
        assert "Fatal Python error" not in done.stderr
    if case != "no-address":
        # Each run sent its first heartbeat; the loop's, in its pause or in
        # flight at exit, reached the stand-in in most runs (a loaded machine
        # may end a run before its loop got to send).
        assert wait_until(lambda: len(http_stand_in.requests) >= len(pauses) + len(pauses) // 2)
        assert len(http_stand_in.requests) <= 2 * len(pauses)
