"""The job's heartbeat and status calls to the in-cluster job controller."""
import enum
import logging
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap

import pytest
import requests

from quillavex_core.k8s import controller_rest_client
from quillavex_core.k8s.controller_rest_client import ControllerRestClient, JobStatus

from conftest_cluster import Answer, closed_port, http_stand_in  # noqa: F401

LOGGER = "quillavex_core.k8s.controller_rest_client"
NO_ADDRESS = "QUILLAVEX_CONTROLLER_URL is not set, cannot communicate with controller"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def no_class_address(monkeypatch):
    monkeypatch.setattr(ControllerRestClient, "controller_url", None)


# ---------------------------------------------------------------------------
# JobStatus
# ---------------------------------------------------------------------------

def test_job_status_is_a_plain_enumeration_of_six_stages():
    assert [(m.name, m.value) for m in JobStatus] == [
        ("STARTING", "starting"), ("STARTED", "started"), ("STOPPING", "stopping"),
        ("STOPPED", "stopped"), ("FAILED", "failed"), ("DONE", "done")]
    assert issubclass(JobStatus, enum.Enum) and not issubclass(JobStatus, str)
    assert JobStatus.DONE != "done"
    assert JobStatus.__module__ == LOGGER
    assert pickle.loads(pickle.dumps(JobStatus.DONE)) is JobStatus.DONE


SHIPPED_SUBCLASS = """
    import subprocess, sys
    import cloudpickle
    from quillavex_core.k8s.controller_rest_client import ControllerRestClient, JobStatus

    class TracingClient(ControllerRestClient):
        def address(self):
            return self.controller_url

    load = "import pickle, sys; cls, s = pickle.loads(sys.stdin.buffer.read()); print(cls('http://c').address(), s)"
    data = cloudpickle.dumps((TracingClient, JobStatus.STARTED))
    done = subprocess.run([sys.executable, "-c", load], input=data, capture_output=True)
    print(done.stdout.decode(), done.stderr.decode())
"""


def test_a_user_subclass_ships_by_value_to_a_fresh_process(python):
    done = python(SHIPPED_SUBCLASS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "http://c JobStatus.STARTED"


# ---------------------------------------------------------------------------
# The address
# ---------------------------------------------------------------------------

ADDRESS_AT_LOAD = """
    import os
    from quillavex_core.k8s.controller_rest_client import ControllerRestClient
    before = ControllerRestClient.controller_url
    os.environ["QUILLAVEX_CONTROLLER_URL"] = "http://changed.invalid"
    print(repr(before), repr(ControllerRestClient.controller_url), repr(ControllerRestClient().controller_url))
"""


def run_fresh(code, env):
    """Runs `code` in a fresh interpreter with exactly `env`."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env=env, cwd=tempfile.gettempdir())


@pytest.mark.parametrize("value, shown", [
    (None, "None None None"),
    ("", "'' '' ''"),
    ("http://controller:8000", "'http://controller:8000' 'http://controller:8000' 'http://controller:8000'"),
])
def test_address_is_read_once_when_the_module_loads(value, shown):
    env = {k: v for k, v in os.environ.items() if k != "QUILLAVEX_CONTROLLER_URL"}
    if value is not None:
        env["QUILLAVEX_CONTROLLER_URL"] = value
    done = run_fresh(ADDRESS_AT_LOAD, env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == shown


def test_an_own_address_wins_and_none_keeps_the_class_one(no_class_address):
    assert ControllerRestClient("http://own").controller_url == "http://own"
    assert ControllerRestClient(None).controller_url is None
    assert ControllerRestClient(controller_url=None).controller_url is None
    assert "controller_url" not in vars(ControllerRestClient(None))


# ---------------------------------------------------------------------------
# The calls
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("call, path, body", [
    (lambda c: c.heartbeat(), "/api/sdk/v1/heartbeat", {"health": "ok"}),
] + [
    (lambda c, m=m: c.send_status(m), "/api/sdk/v1/job-status", {"status": m.value}) for m in JobStatus
], ids=["heartbeat"] + [f"status-{m.name}" for m in JobStatus])
def test_each_call_is_one_json_post_below_the_base_address(call, path, body, http_stand_in, no_class_address):
    client = ControllerRestClient(http_stand_in.url)
    assert call(client) is None
    [request] = http_stand_in.requests
    assert (request.method, request.path) == ("POST", path)
    assert request.headers["Content-Type"] == "application/json"
    assert request.json() == body


def test_the_class_address_is_used_at_each_call(http_stand_in, monkeypatch):
    client = ControllerRestClient()
    monkeypatch.setattr(ControllerRestClient, "controller_url", http_stand_in.url + "/base")
    client.heartbeat()
    assert http_stand_in.requests[0].path == "/base/api/sdk/v1/heartbeat"


@pytest.fixture
def posts(monkeypatch):
    """What the client hands the HTTP library: every requests.post call."""
    calls = []
    real_post = requests.post

    def post(url, **kwargs):
        calls.append((url, kwargs))
        return real_post(url, **kwargs)

    monkeypatch.setattr(requests, "post", post)
    return calls


@pytest.mark.parametrize("suffix", ["", "/", "/base/"])
def test_url_is_the_address_followed_directly_by_the_path(suffix, http_stand_in, posts, no_class_address):
    client = ControllerRestClient(http_stand_in.url + suffix)
    client.heartbeat()
    client.send_status(JobStatus.STARTED)
    assert [url for url, _ in posts] == [http_stand_in.url + suffix + "/api/sdk/v1/heartbeat",
                                         http_stand_in.url + suffix + "/api/sdk/v1/job-status"]
    assert [kw for _, kw in posts] == [{"json": {"health": "ok"}, "timeout": (5.0, 5.0)},
                                       {"json": {"status": "started"}, "timeout": (5.0, 5.0)}]


@pytest.mark.parametrize("answer, debug", [
    (Answer(204, ""), "heartbeat response: "),
    (Answer(200, '{"ok": true}'), 'heartbeat response: {"ok": true}'),
    (Answer(302, "moved"), "heartbeat response: moved"),
])
def test_heartbeat_logs_the_answer_and_accepts_any_status_below_400(answer, debug, http_stand_in, log,
                                                                     no_class_address):
    http_stand_in.default = answer
    ControllerRestClient(http_stand_in.url).heartbeat()
    assert lines(log) == [("DEBUG", debug)]


def test_a_500_answer_is_raised_after_the_heartbeat_line(http_stand_in, log, no_class_address):
    http_stand_in.default = Answer(500, "broken")
    client = ControllerRestClient(http_stand_in.url)
    with pytest.raises(requests.HTTPError, match="500 Server Error"):
        client.heartbeat()
    assert lines(log) == [("DEBUG", "heartbeat response: broken")]
    log.clear()
    with pytest.raises(requests.HTTPError, match="500 Server Error"):
        client.send_status(JobStatus.FAILED)
    assert lines(log) == []


@pytest.mark.parametrize("call", ["heartbeat", "status"])
def test_no_address_warns_once_per_call_and_sends_nothing(call, http_stand_in, log, no_class_address):
    client = ControllerRestClient()
    for _ in range(2):
        assert (client.heartbeat() if call == "heartbeat" else client.send_status(JobStatus.STARTED)) is None
    assert lines(log) == [("WARNING", NO_ADDRESS)] * 2
    assert http_stand_in.requests == []


@pytest.mark.parametrize("address, error", [
    ("", requests.exceptions.MissingSchema),
    ("controller:8000", requests.exceptions.RequestException),
    (None, requests.ConnectionError),  # a closed port
])
def test_transport_errors_reach_the_caller(address, error, log, monkeypatch):
    if address is None:
        address = f"http://127.0.0.1:{closed_port()}"
    monkeypatch.setattr(ControllerRestClient, "controller_url", address)
    client = ControllerRestClient()
    with pytest.raises(error):
        client.heartbeat()
    with pytest.raises(error):
        client.send_status(JobStatus.DONE)
    assert [m for _, m in lines(log)] == []  # an empty address counts as set: no warning


def test_every_call_is_bounded_by_the_timeout(http_stand_in, monkeypatch, no_class_address):
    assert controller_rest_client.REQUEST_TIMEOUT == 5
    monkeypatch.setattr(controller_rest_client, "REQUEST_TIMEOUT", 0.2)
    http_stand_in.default = Answer(204, delay=2)
    client = ControllerRestClient(http_stand_in.url)
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.heartbeat()
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.send_status(JobStatus.STOPPING)


def test_a_status_that_is_not_a_member_is_refused_before_any_request(http_stand_in, no_class_address):
    with pytest.raises(AttributeError):
        ControllerRestClient(http_stand_in.url).send_status("done")
    assert http_stand_in.requests == []
