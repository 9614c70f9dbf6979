"""Product analytics through the real analytics client, posting to a loopback
HTTP stand-in of the analytics service."""
import base64
import collections
import gzip
import http.server
import json
import logging
import threading

import pytest

from quillavex_core.settings import RuntimeMode, settings
from quillavex_core.singletons import telemetry as telemetry_module
from quillavex_core.singletons.telemetry import Telemetry

LOGGER = "quillavex_core.singletons.telemetry"
NO_USER = "Telemetry user_id was not set, was the set_user_id method called? Disabling the logging"


class AnalyticsService:
    """Loopback HTTP server that keeps every posted batch."""

    def __init__(self, keep_alive=False):
        self.requests = []
        self.peers = []  # the client's address of each request
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # HTTP/1.1 keeps a connection open for the client's next request.
            protocol_version = "HTTP/1.1" if keep_alive else "HTTP/1.0"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                service.requests.append((self.path, dict(self.headers), json.loads(body)))
                service.peers.append(self.client_address)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def analytics(monkeypatch):
    """The real client, reset, sending synchronously to a loopback service
    named by the ANALYTICS_HOST setting."""
    from segment import analytics as client

    service = AnalyticsService()
    monkeypatch.setattr(client, "write_key", None)
    monkeypatch.setattr(client, "host", None)
    monkeypatch.setattr(client, "sync_mode", True)
    monkeypatch.setattr(client, "max_retries", 0)
    monkeypatch.setattr(client, "default_client", None)
    monkeypatch.setitem(vars(settings), "ANALYTICS_HOST", service.url)
    monkeypatch.setitem(vars(settings), "API_KEY_SEGMENT", "test-write-key")
    service.client = client
    yield service
    service.close()


def make_telemetry(monkeypatch, user_id, enabled=None):
    """A new Telemetry (a fresh subclass has its own instance) built on these settings."""
    monkeypatch.setitem(vars(settings), "user_id", user_id)
    if enabled is not None:
        monkeypatch.setitem(vars(settings), "is_telemetry_enabled", enabled)

    class Fresh(Telemetry):
        pass

    return Fresh()


def logged(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("user_id, mode, opt_out, uid_text", [
    (None, RuntimeMode.PROD, False, "None"),
    ("user-1", RuntimeMode.TEST, False, "user-1"),
    ("user-1", RuntimeMode.DEV, False, "user-1"),
    ("user-1", RuntimeMode.PROD, True, "user-1"),
])
def test_analytics_off_logs_why_and_sends_nothing(monkeypatch, caplog, analytics, user_id, mode, opt_out, uid_text):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setitem(vars(settings), "MODE", mode)
    monkeypatch.setitem(vars(settings), "QUILLAVEX_TELEMETRY_OPT_OUT", opt_out)
    tel = make_telemetry(monkeypatch, user_id)
    assert not tel.is_enabled and tel.user_id == user_id
    assert logged(caplog) == [("DEBUG",
        f"Telemetry is disabled as either 1) no user_id (id={uid_text}) was set, 2) mode is not PROD "
        f"(mode={mode.name})) or 3) QUILLAVEX_TELEMETRY_OPT_OUT is set to True "
        f"(QUILLAVEX_TELEMETRY_OPT_OUT={opt_out})")]
    caplog.clear()
    assert tel.track("skill_created", {"a": 1}) is None
    assert logged(caplog) == [] and analytics.requests == []


def test_analytics_off_does_not_load_the_client_library(python):
    proc = python("""
        import sys
        from quillavex_core.singletons.telemetry import telemetry
        telemetry.track("sim_server_created", {})
        assert not telemetry.is_enabled
        assert "segment.analytics" not in sys.modules, "loaded"
    """, env={"QUILLAVEX_USER_ID": "user-1", "QUILLAVEX_MODE": "test", "QUILLAVEX_LOG_LEVEL": "DEBUG"})
    assert proc.returncode == 0, proc.stderr
    assert "(id=user-1) was set, 2) mode is not PROD (mode=TEST)) or 3)" in proc.stderr


@pytest.mark.parametrize("user_id", ["", None])
def test_no_user_id_logs_one_error_then_stays_silent(monkeypatch, caplog, analytics, user_id):
    caplog.set_level(logging.DEBUG, LOGGER)
    tel = make_telemetry(monkeypatch, user_id, enabled=True)
    assert tel.is_enabled and logged(caplog) == []
    tel.track("a", {})
    tel.track("b", {})
    assert logged(caplog) == [("ERROR", NO_USER)]
    assert tel.is_enabled is False and analytics.requests == []


def test_analytics_on_posts_the_event_to_the_service(monkeypatch, analytics):
    tel = make_telemetry(monkeypatch, "user-42", enabled=True)
    tel.track("skill_created", {"skill_id": "skill-1", "n": 3})
    tel.track("runtime_initialized")
    assert [path for path, _, _ in analytics.requests] == ["/v1/batch", "/v1/batch"]
    (_, headers, body), (_, _, body2) = analytics.requests
    assert headers["Authorization"] == "Basic " + base64.b64encode(b"test-write-key:").decode()
    event = body["batch"][0]
    assert (event["type"], event["userId"], event["event"], event["properties"]) == (
        "track", "user-42", "skill_created", {"skill_id": "skill-1", "n": 3})
    assert body2["batch"][0]["event"] == "runtime_initialized" and body2["batch"][0]["properties"] == {}


def test_a_write_key_already_set_is_kept(monkeypatch, analytics):
    analytics.client.write_key = "earlier-key"
    tel = make_telemetry(monkeypatch, "user-42", enabled=True)
    tel.track("e", {})
    assert analytics.client.write_key == "earlier-key"
    assert analytics.requests[0][1]["Authorization"] == "Basic " + base64.b64encode(b"earlier-key:").decode()


def test_the_client_gets_the_arguments_positionally_and_the_shared_default(monkeypatch, analytics):
    calls = []
    monkeypatch.setattr(analytics.client, "track", lambda *a, **k: calls.append((a, k)))
    tel = make_telemetry(monkeypatch, "user-42", enabled=True)
    props = {"x": 1}
    tel.track("one", props)
    tel.track("two")
    tel.track("three")
    assert calls[0] == (("user-42", "one", props), {}) and calls[0][0][2] is props
    assert calls[1][0][2] == {} and calls[1][0][2] is calls[2][0][2]
    assert analytics.client.write_key == "test-write-key"


class Props(dict):
    pass


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("properties, got", [
    (None, "NoneType"), (collections.OrderedDict(), "collections.OrderedDict"), (Props(), "Props"), ([], "list")])
def test_properties_must_be_exactly_a_dict(monkeypatch, caplog, analytics, enabled, properties, got):
    caplog.set_level(logging.DEBUG, LOGGER)
    tel = make_telemetry(monkeypatch, "", enabled=enabled)
    caplog.clear()
    with pytest.raises(TypeError) as err:
        tel.track("e", properties)
    assert str(err.value) == f"Argument 'properties' has incorrect type (expected dict, got {got})"
    assert tel.is_enabled == enabled and logged(caplog) == []


def test_a_client_error_reaches_the_caller(monkeypatch, analytics):
    def failing(*args):
        raise ConnectionError("boom")

    monkeypatch.setattr(analytics.client, "track", failing)
    tel = make_telemetry(monkeypatch, "user-42", enabled=True)
    with pytest.raises(ConnectionError):
        tel.track("e", {})
    assert tel.is_enabled


def test_module_objects_and_the_singleton():
    assert Telemetry() is telemetry_module.telemetry
    assert type(Telemetry).__name__ == "SingletonMeta"
    assert telemetry_module.SingletonMeta is type(Telemetry)
    assert telemetry_module.logger_util.__name__ == "quillavex_core.utils.logger"
    assert Telemetry.__module__ == "quillavex_core.singletons.telemetry"


def test_a_forked_child_sends_through_a_client_and_connection_of_its_own(python):
    """The parent's client is inside its queue's lock when the process forks,
    and its connection to the service stays open: the child's event goes out
    all the same, through a client and a connection of the child's."""
    service = AnalyticsService(keep_alive=True)
    code = f"""
        import os
        from fork_child import hold_lock, wait_child
        from quillavex_core.settings import settings
        vars(settings).update(user_id="user-42", is_telemetry_enabled=True, ANALYTICS_HOST="{service.url}",
                              API_KEY_SEGMENT="test-write-key")
        from quillavex_core.singletons.telemetry import telemetry
        from segment import analytics
        analytics.max_retries = 0
        telemetry.track("parent-event", {{}})
        analytics.flush()
        release = hold_lock(analytics.default_client.queue.mutex)
        pid = os.fork()
        if pid == 0:
            telemetry.track("child-event", {{}})
            analytics.flush()
            os._exit(0)
        status = wait_child(pid)
        release.set()
        print(status)
    """
    try:
        proc = python(code, timeout=60, env={"PYTHONDEVMODE": "1"})
    finally:
        service.close()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0"], proc.stdout + proc.stderr
    events = [[m["event"] for m in body["batch"]] for _, _, body in service.requests]
    assert events == [["parent-event"], ["child-event"]]
    assert service.peers[0] != service.peers[1]


ANALYTICS_ON = {"QUILLAVEX_USER_ID": "user-42", "QUILLAVEX_MODE": "prod", "QUILLAVEX_TELEMETRY_OPT_OUT": "false"}


def test_a_client_library_that_cannot_be_loaded_fails_each_track_not_the_module(python):
    proc = python("""
        import sys
        sys.modules["segment.analytics"] = None  # any import of it fails
        from quillavex_core.singletons.telemetry import telemetry
        for _ in range(2):
            try:
                telemetry.track("e", {})
            except ImportError:
                pass
            else:
                raise AssertionError("track did not raise")
        assert telemetry.is_enabled
    """, env=ANALYTICS_ON)
    assert proc.returncode == 0, proc.stderr


# Four threads keep the codecs busy; the first `track` runs on a thread of
# its own, and four children are forked while it is under way. Each child
# sends its own event; a child still running after the deadline hangs.
FORK_DURING_FIRST_TRACK = """
import os, sys, threading, time
from fork_child import wait_child
from quillavex_core.settings import settings
vars(settings).update(ANALYTICS_HOST=sys.argv[1], API_KEY_SEGMENT="test-write-key")
from quillavex_core.singletons.telemetry import telemetry
from quillavex_core.utils.serializer import Serializer
assert telemetry.is_enabled

value = {"obs": [float(i) for i in range(2000)], "name": "x" * 200, "nested": [[1, 2, 3]] * 50}
running = True

def busy():
    while running:
        Serializer.serialize(value)

for _ in range(4):
    threading.Thread(target=busy, daemon=True).start()
threading.Thread(target=telemetry.track, args=("first", {}), daemon=True).start()
time.sleep(0.3)
children = []
for i in range(4):
    pid = os.fork()
    if pid == 0:
        telemetry.track("child", {"i": i})
        os._exit(0)
    children.append((pid, time.monotonic() + 20))
print([wait_child(pid, deadline - time.monotonic()) for pid, deadline in children])
running = False
"""


def test_children_forked_during_the_first_track_send_their_own(python):
    service = AnalyticsService()
    try:
        proc = python(FORK_DURING_FIRST_TRACK.replace("sys.argv[1]", repr(service.url)), timeout=180,
                      env=ANALYTICS_ON)
    finally:
        service.close()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[0,", "0,", "0,", "0]"], proc.stdout + proc.stderr
