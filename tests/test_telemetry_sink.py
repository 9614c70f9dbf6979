"""The run-event sink against a real mosquitto broker.

Sinks that connect run in their own process (their threads live as long as
the process); the subscriber in the test process checks what arrives.
Checks that start no thread use a fresh subclass of the sink, which has its
own instance and queue, so the process singleton stays untouched.
"""
import json
import logging
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from conftest import wait_until
from conftest_mqtt import (  # noqa: F401
    PROCESS_COUNTS, another_mqtt_broker, another_mqtt_keeping_broker, closed_port, held, late_accepting_server,
    mqtt_broker, mqtt_keeping_broker, mqtt_password_broker,
    mqtt_relay, mqtt_subscriber, silent_server, stalled_lookup, syn_dropping_addresses, syn_dropping_port)
from quillavex_core.settings import settings
from quillavex_core.singletons import telemetry_sink as sink_module
from quillavex_core.singletons.telemetry_sink import TelemetrySink

LOGGER = "quillavex_core.singletons.telemetry_sink"
TYPE_ERROR = "Argument '{}' has incorrect type (expected str, got {})"

BACK_OFF = 2.0  # the longest pause of a client between two reconnects (`_reconnect_max_s`)
LOAD_MARGIN = 1.0  # what a loaded machine may add to a reconnect
# The bound of a connection the test only needs made (not the one under
# test): a first `enable` on a loaded machine may take seconds.
EASY_BOUND = 30.0

# Program text that defines `enable_connected(**kwargs)`: an `enable` whose
# connection the test only needs made, not the one it aims at. It has at least
# EASY_BOUND to connect, must connect, and leaves the program's bound (its
# QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT) to what follows, the new client's
# reconnects included, as if it had connected within that bound. A program
# that begins with it has the sink as `sink` and the settings as `settings`.
ENABLE_CONNECTED = f"""
from quillavex_core.settings import settings
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

def enable_connected(**kwargs):
    bound = settings.HISTORIAN_CONNECT_TIMEOUT
    settings.HISTORIAN_CONNECT_TIMEOUT = max(bound, {EASY_BOUND})
    try:
        sink.enable(**kwargs)
    finally:
        settings.HISTORIAN_CONNECT_TIMEOUT = bound
    assert sink._client is not None and sink._client.is_connected(), "enable did not connect"
    sink._client._connect_timeout = bound  # (its setter is refused while the client is connected)
"""


@pytest.fixture
def sink(monkeypatch):
    """A sink of its own (instance, queue and failed flag), with short waits."""
    class Sink(TelemetrySink):
        _items = queue.Queue()
        _connect_poll_s = 0.05

    monkeypatch.setitem(vars(settings), "HISTORIAN_CONNECT_TIMEOUT", 1.0)
    made = Sink()
    yield made
    if made._client is not None:
        made._client.disconnect()
        made._client.loop_stop()


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


class FakeClient:
    def __init__(self, connected):
        self.connected = connected

    def is_connected(self):
        return self.connected

    def disconnect(self):
        pass

    loop_stop = disconnect


# --------------------------------------------------------------------------
# In-process: arguments, records, the states without threads
# --------------------------------------------------------------------------

class Text(str):
    pass


@pytest.mark.parametrize("call, arg, got", [
    (lambda s: s.sink(None), "category", "NoneType"),
    (lambda s: s.sink(b"runtime"), "category", "bytes"),
    (lambda s: s.sink(Text("runtime")), "category", "Text"),
    (lambda s: s.sink("runtime", None), "category_sub", "NoneType"),
    (lambda s: s.enable(None, "mqtt://h:1"), "run_id", "NoneType"),
    (lambda s: s.enable("r", moniker_mqtt=1883), "moniker_mqtt", "int"),
    (lambda s: s.enable("r", "mqtt://h:1", topic=b"t"), "topic", "bytes"),
    (lambda s: s.enable("r", "mqtt://h:1", source=Text("s")), "source", "Text"),
])
def test_arguments_are_checked_before_anything_happens(sink, call, arg, got):
    sink._client = FakeClient(True)
    with pytest.raises(TypeError) as err:
        call(sink)
    assert str(err.value) == TYPE_ERROR.format(arg, got)
    assert sink._items.empty()
    assert sink._run_id is None


@pytest.mark.parametrize("client, queued", [(None, False), (FakeClient(False), False), (FakeClient(True), True)])
def test_sink_queues_only_while_the_client_is_connected(sink, client, queued):
    sink._client = client
    sink._run_id, sink._source = "run-7", "sim-1"
    data = {"a": 1}
    assert sink.sink("sim-grpc-req", "step", data) is None
    assert sink._items.qsize() == (1 if queued else 0)
    if queued:
        record = sink._items.get_nowait()
        assert list(record.items()) == [("run_id", "run-7"), ("source", "sim-1"), ("category", "sim-grpc-req"),
                                        ("category_sub", "step"), ("data", data)]
        assert record["data"] is data


def test_a_record_with_only_a_category_shares_the_empty_default(sink):
    sink._client = FakeClient(True)
    sink.sink("runtime")
    sink.sink("runtime")
    first, second = sink._items.get_nowait(), sink._items.get_nowait()
    assert first["category_sub"] == "" and first["data"] == {}
    assert first["data"] is second["data"]


@pytest.mark.parametrize("kwargs, warning", [
    ({"moniker_mqtt": None}, "Could not enable the historian as the moniker_mqtt (None) was missing"),
    ({"moniker_mqtt": "mqtt://127.0.0.1:1", "topic": None},
     "Could not enable the historian as the topic (None) was missing"),
])
def test_enable_without_moniker_or_topic_warns_once_and_starts_nothing(sink, caplog, kwargs, warning):
    caplog.set_level(logging.DEBUG, LOGGER)
    threads = threading.active_count()
    sink.enable(run_id="run-1", source="sim-a", **kwargs)
    assert messages(caplog) == [warning]
    assert threading.active_count() == threads
    assert sink._thread is None and sink._thread_stats is None and sink._client is None
    assert sink._run_id == "run-1" and sink._source == "sim-a"
    assert re.fullmatch(r"sim-a-[0-9a-f]{32}", sink._client_id)
    assert not sink._is_failed
    # A later enable may try again: the client id is new each time.
    first = sink._client_id
    sink.enable(run_id="run-2", source=None, **kwargs)
    assert re.fullmatch(r"None-[0-9a-f]{32}", sink._client_id) and sink._client_id != first


@pytest.mark.parametrize("topic", ["", "#", "runs/#", "runs/+/events", "+", "run\x00events"])
def test_a_topic_the_broker_cannot_take_is_refused_before_anything_connects(sink, closed_port, topic):
    with pytest.raises(ValueError) as err:
        sink.enable(run_id="r", moniker_mqtt=f"mqtt://127.0.0.1:{closed_port}", topic=topic)
    assert repr(topic) in str(err.value)
    # Nothing stored, nothing tried (a try would have failed the sink).
    assert sink._client is None and sink._run_id is None and not sink._is_failed


@pytest.mark.parametrize("kwargs, missing", [
    ({"moniker_mqtt": None}, "moniker_mqtt"),
    ({"moniker_mqtt": "mqtt://127.0.0.1:1", "topic": None}, "topic"),
])
def test_enable_without_moniker_or_topic_leaves_a_connection_in_use_as_it_is(sink, caplog, kwargs, missing):
    caplog.set_level(logging.DEBUG, LOGGER)
    client = FakeClient(True)
    sink._client, sink._run_id, sink._moniker_mqtt, sink._topic, sink._source = (
        client, "run-1", "mqtt://127.0.0.1:2", "events", "sdk")
    sink.enable(run_id="run-2", source="other", **kwargs)
    assert messages(caplog) == [f"Could not enable the historian as the {missing} (None) was missing"]
    assert (sink._client, sink._run_id, sink._moniker_mqtt, sink._topic, sink._source) == (
        client, "run-1", "mqtt://127.0.0.1:2", "events", "sdk")


def test_enable_defaults(sink):
    sink.enable("run-1")
    assert (sink._topic, sink._source, sink._moniker_mqtt) == ("events", "sdk", None)


def test_a_refused_connection_fails_the_sink_for_the_process(sink, caplog, closed_port, mqtt_broker):
    caplog.set_level(logging.DEBUG, LOGGER)
    url = f"mqtt://historian:hunter2@127.0.0.1:{closed_port}"
    assert sink.enable(run_id="r", moniker_mqtt=url) is None
    errors, warnings = messages(caplog, logging.ERROR), messages(caplog, logging.WARNING)
    assert len(errors) == 1 and errors[0].startswith("Could not connect to MQTT Broker: ")
    assert "refused" in errors[0].lower()
    assert warnings == [f"Could not connect to the MQTT Broker at mqtt://historian:***@127.0.0.1:{closed_port}"]
    assert all("hunter2" not in m for m in messages(caplog))
    assert sink._is_failed and sink._thread is None
    # Failed for good: a reachable broker is not tried, nothing is stored,
    # records are dropped; the warning names the earlier failure.
    caplog.clear()
    sink.enable(run_id="other", moniker_mqtt=mqtt_broker.url())
    assert messages(caplog) == [
        "The historian stays disabled because of an earlier failure: the connection to the MQTT Broker at "
        f"mqtt://historian:***@127.0.0.1:{closed_port} failed ({errors[0][len('Could not connect to MQTT Broker: '):]})"]
    assert sink._run_id == "r" and sink._client is not None and not sink._client.is_connected()
    sink.sink("runtime")
    assert sink._items.empty()


def test_an_address_without_network_location_fails_the_sink(sink, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    sink.enable(run_id="r", moniker_mqtt="broker:1883")
    assert messages(caplog, logging.ERROR) == ["Could not connect to MQTT Broker: Invalid host."]
    assert messages(caplog, logging.WARNING) == ["Could not connect to the MQTT Broker at broker:1883"]
    assert sink._is_failed


@pytest.mark.parametrize("url", ["mqtt://127.0.0.1:99999", "mqtt://[::1:1883"])
def test_an_address_the_parser_rejects_raises_and_does_not_fail_the_sink(sink, url):
    with pytest.raises(ValueError):
        sink.enable(run_id="r", moniker_mqtt=url)
    assert not sink._is_failed and sink._client is None


def test_a_silent_broker_is_given_up_after_the_bound(sink, caplog, silent_server, monkeypatch):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setitem(vars(settings), "HISTORIAN_CONNECT_TIMEOUT", 0.5)
    start = time.monotonic()
    sink.enable(run_id="r", moniker_mqtt=f"tcp://u:pw@127.0.0.1:{silent_server}")
    waited = time.monotonic() - start
    assert waited < 5
    logged = messages(caplog)
    assert "Waiting for MQTT Broker connection..." in logged
    # The error names the time it waited: the bound, or a little more on a
    # loaded machine.
    [error] = messages(caplog, logging.ERROR)
    said = re.fullmatch(r"Could not connect to MQTT Broker: no acknowledgement from the broker within "
                        r"(\d+\.\d) seconds", error)
    assert said and 0.5 <= float(said.group(1)) <= round(waited, 1) + 0.1, error
    assert messages(caplog, logging.WARNING) == [
        f"Could not connect to the MQTT Broker at tcp://u:***@127.0.0.1:{silent_server}"]
    assert sink._is_failed and sink._thread is None
    # The client does not go on trying behind the failed sink.
    assert not any(t.name.startswith("paho-mqtt-client-") and sink._client_id in t.name
                   for t in threading.enumerate())


def test_a_wrong_password_is_given_up_after_the_bound_and_never_logged(sink, caplog, mqtt_password_broker):
    caplog.set_level(logging.DEBUG, LOGGER)
    url = mqtt_password_broker.url("historian:not-the-password")
    sink.enable(run_id="r", moniker_mqtt=url)
    assert sink._is_failed
    assert messages(caplog, logging.WARNING) == [
        f"Could not connect to the MQTT Broker at mqtt://historian:***@127.0.0.1:{mqtt_password_broker.port}"]
    assert all("not-the-password" not in m for m in messages(caplog))


def test_the_statistics_line_reports_and_resets_the_count(sink, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    sink._stats_items_processed_counter = 1800
    sink._stats_delay_s = 3600
    # The first line comes before the first sleep (an hour: the thread then
    # sleeps through the rest of the test run).
    threading.Thread(target=sink._run_stats, daemon=True).start()
    deadline = time.monotonic() + 5
    while not messages(caplog) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert messages(caplog) == ["Items Sinked: 1800 (last 3600s - 0.5 items/s)"]
    assert sink._stats_items_processed_counter == 0


def test_the_singleton(python):
    proc = python("""
        from quillavex_core.singletons.telemetry_sink import TelemetrySink, telemetry_sink
        import threading
        assert TelemetrySink() is telemetry_sink
        assert telemetry_sink._client is None and telemetry_sink._thread is None
        assert threading.active_count() == 1
        assert TelemetrySink.__dict__["_items"].maxsize == 0
        telemetry_sink.sink("runtime")
        assert telemetry_sink._items.empty()
    """)
    assert proc.returncode == 0, proc.stderr


# --------------------------------------------------------------------------
# In their own process: connected sinks
# --------------------------------------------------------------------------

PRELUDE = """
import sys, time
from quillavex_core.singletons.telemetry_sink import TelemetrySink, telemetry_sink as sink

def drained(timeout=10):
    deadline = time.monotonic() + timeout
    while not sink._items.empty() and time.monotonic() < deadline:
        time.sleep(0.01)
"""


class SinkProcess:
    """A fresh interpreter running a sink; it stays up until `finish` closes
    its standard input, so the subscriber can take its time."""

    def __init__(self, code):
        env = dict(os.environ, QUILLAVEX_LOG_LEVEL="DEBUG")
        script = PRELUDE + textwrap.dedent(code) + "\nsys.stdin.read()\n"
        self.proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     cwd=tempfile.gettempdir())

    def finish(self):
        out, err = self.proc.communicate("", timeout=60)
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def sink_process():
    made = []

    def start(code):
        p = SinkProcess(code)
        made.append(p)
        return p

    yield start
    for p in made:
        p.kill()


def batches(payloads):
    """The records of each message, checking the outer object's form."""
    out = []
    for raw in payloads:
        text = raw.decode("utf-8")
        outer = json.loads(text)
        assert list(outer) == ["data", "datacontenttype"]
        assert outer["datacontenttype"] == "application/json"
        assert text == json.dumps(outer)  # the writer's default separators
        out.append(json.loads(outer["data"]))
    return out


def test_records_arrive_in_batches_of_ten_in_order(mqtt_broker, mqtt_subscriber, sink_process):
    sub = mqtt_subscriber(mqtt_broker, "run-events")
    proc = sink_process(f"""
        import numpy as np
        from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
        import queue, threading

        class Gated(queue.Queue):
            # Looks empty to the publisher until every record is in, however
            # slowly they are sunk.
            gate = threading.Event()

            def empty(self):
                return not self.gate.is_set() or super().empty()

        sink._items = Gated()
        sink.enable(run_id="run-1", moniker_mqtt="{mqtt_broker.url()}", topic="run-events", source="sim-x")
        for i in range(24):
            sink.sink("sim-grpc-req", "step", {{"i": np.int64(i), "obs": np.arange(4, dtype=np.float32).reshape(2, 2),
                                                "r": np.float64(0.5), "msg": proto.DataType(string="é")}})
        sink.sink("runtime")
        Gated.gate.set()
    """)
    got = batches(sub.wait_for(3))
    rc, _, err = proc.finish()
    assert rc == 0, err
    assert [len(b) for b in got] == [10, 10, 5]
    records = [r for b in got for r in b]
    assert [r.get("data", {}).get("i") for r in records[:24]] == list(range(24))
    first = records[0]
    assert list(first) == ["run_id", "source", "category", "category_sub", "data"]
    assert first["run_id"] == "run-1" and first["source"] == "sim-x"
    assert first["data"]["obs"] == [[0.0, 1.0], [2.0, 3.0]] and first["data"]["r"] == 0.5
    assert json.loads(first["data"]["msg"]) == {"string": "é"}
    assert records[-1] == {"run_id": "run-1", "source": "sim-x", "category": "runtime", "category_sub": "",
                           "data": {}}
    # Non-ASCII characters travel escaped.
    assert "\\\\u00e9" in sub.messages[0].decode("ascii")
    lines = err.splitlines()
    assert any(f"Historian Started (MQTT Endpoint: '127.0.0.1:{mqtt_broker.port}', Topic: 'run-events')" in line
               for line in lines)
    assert any("Items Sinked: 0 (last 60s - 0.0 items/s)" in line for line in lines)


def test_a_batch_that_cannot_be_published_is_dropped_and_publishing_goes_on(
        mqtt_broker, mqtt_subscriber, sink_process):
    sub = mqtt_subscriber(mqtt_broker)
    proc = sink_process(f"""
        sink.enable(run_id="run-1", moniker_mqtt="{mqtt_broker.url()}")
        publish, calls = sink._client.publish, []
        def failing_once(topic, payload):
            calls.append(topic)
            if len(calls) == 1:
                raise OSError("network is down")
            return publish(topic, payload)
        sink._client.publish = failing_once
        looped = []
        looped.append(looped)
        for bad in ({{("a", "b"): 1}}, looped, "publish fails"):
            sink.sink("bad", data=bad)
            drained()
        for i in range(3):
            sink.sink("good", str(i))
    """)
    got = batches(sub.wait_for(1))
    time.sleep(0.3)
    rc, _, err = proc.finish()
    assert rc == 0, err
    assert len(sub.messages) == 1
    assert [(r["category"], r["category_sub"]) for r in got[0]] == [("good", "0"), ("good", "1"), ("good", "2")]
    dropped = [line for line in err.splitlines() if "Dropped a batch of 1 run events: " in line]
    assert len(dropped) == 3, err
    assert "TypeError" in dropped[0] and "ValueError" in dropped[1] and "OSError: network is down" in dropped[2]


# What the client's publish gives back for the first message: refused while
# the client is away (4: not connected), thrown away at a reconnect (7:
# connection lost; paho's is_published then raises), or failing otherwise.
FIRST_MESSAGE = {
    "refused while away": (4, False, "sent again"),
    "lost at a reconnect": (7, True, "sent again"),
    "failing otherwise": (0, True, "named"),
}


@pytest.mark.parametrize("rc, raises, outcome", FIRST_MESSAGE.values(), ids=FIRST_MESSAGE.keys())
def test_a_message_the_client_did_not_send_is_sent_again_or_named(
        mqtt_broker, mqtt_subscriber, sink_process, rc, raises, outcome):
    """A reconnect of the client's network thread marks its unsent messages
    lost at any moment, also between the sink's reads of a message's state."""
    sub = mqtt_subscriber(mqtt_broker)
    proc = sink_process(f"""
        sink.enable(run_id="run-1", moniker_mqtt="{mqtt_broker.url()}")
        publish, calls = sink._client.publish, []
        class NotSent:
            rc = {rc}
            def is_published(self):
                if {raises}:
                    raise RuntimeError("Message publish failed: The connection was lost.")
                return False
        def first_not_sent(topic, payload):
            calls.append(topic)
            return NotSent() if len(calls) == 1 else publish(topic, payload)
        sink._client.publish = first_not_sent
        sink.sink("first")
        drained()
        time.sleep(0.3)  # the publisher's next turns
        for i in range(3):
            sink.sink("good", str(i))
    """)
    expected = [("good", "0"), ("good", "1"), ("good", "2")]
    if outcome == "sent again":
        expected = [("first", "")] + expected
    got = records_until(sub, len(expected))
    rc_, _, err = proc.finish()
    assert rc_ == 0, err
    assert [(r["category"], r["category_sub"]) for r in got] == expected
    named = "Dropped a batch of 1 run events: RuntimeError: Message publish failed" in err
    assert named == (outcome == "named"), err


def test_a_password_broker_is_reached_with_the_credentials_of_the_address(
        mqtt_password_broker, mqtt_subscriber, sink_process):
    from urllib.parse import quote

    broker = mqtt_password_broker
    sub = mqtt_subscriber(broker)
    url = broker.url(f"{broker.user}:{quote(broker.password, safe='')}")
    proc = sink_process(f"""
        sink.enable(run_id="run-1", moniker_mqtt="{url}", source="sdk-runtime")
        sink.sink("runtime", "initialized", {{"ok": True}})
    """)
    got = batches(sub.wait_for(1))
    rc, out, err = proc.finish()
    assert rc == 0, err
    assert got == [[{"run_id": "run-1", "source": "sdk-runtime", "category": "runtime",
                     "category_sub": "initialized", "data": {"ok": True}}]]
    assert f"Historian Started (MQTT Endpoint: '127.0.0.1:{broker.port}', Topic: 'events')" in err
    for secret in (broker.password, quote(broker.password, safe="")):
        assert secret not in err and secret not in out


def test_a_process_that_sinks_and_exits_ends_with_status_zero(mqtt_broker, python):
    proc = python(f"""
        from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink
        sink.enable(run_id="r", moniker_mqtt="{mqtt_broker.url()}")
        for i in range(100):
            sink.sink("runtime", str(i), {{"i": i}})
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr


# --------------------------------------------------------------------------
# Many enables: one connection, one publisher, nothing lost
# --------------------------------------------------------------------------

# 32 threads sink 500 records each while the sink is enabled again and
# again, or 8 threads each make the first `enable` at once and then sink 800.
# The records go out at exit; the process prints what it holds by then.
MANY_ENABLES = PROCESS_COUNTS + """
import json, sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, port, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def enable(run_id="run-0"):
    sink.enable(run_id=run_id, moniker_mqtt=url, topic="run-events")

def sinking(t, count, first=None):
    if first:
        first()
    for i in range(count):
        sink.sink("step", "%d-%d" % (t, i))
        if i % 10 == 0:
            time.sleep(0.001)  # the sinking goes on while enable is called

if how == "concurrent first enables":
    go = threading.Barrier(8)
    threads = [threading.Thread(target=sinking, args=(t, 800, lambda: (go.wait(), enable()))) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    after_first = None
else:
    enable()
    after_first = tasks()
    threads = [threading.Thread(target=sinking, args=(t, 500)) for t in range(32)]
    for th in threads:
        th.start()
    for n in range(1, 6):
        time.sleep(0.02)
        enable("run-%d" % n if how == "re-enabled with a new run id" else "run-0")
    for th in threads:
        th.join()
print(json.dumps({
    "links": settled(lambda: broker_links(port), 1),
    "publishers": sum(t.name == "telemetry-sink-publisher" for t in threading.enumerate()),
    "stats": sum(t.name == "telemetry-sink-stats" for t in threading.enumerate()),
    "tasks": settled(tasks, after_first) if after_first else tasks(),
    "after_first": after_first,
}), flush=True)
"""

MANY_ENABLES_CASES = {
    "re-enabled with the same settings": 32 * 500,
    "re-enabled with a new run id": 32 * 500,
    "concurrent first enables": 8 * 800,
}


@pytest.mark.parametrize("how, expected", MANY_ENABLES_CASES.items(), ids=MANY_ENABLES_CASES.keys())
def test_many_enables_keep_one_connection_and_lose_nothing(mqtt_broker, mqtt_subscriber, how, expected):
    sub = mqtt_subscriber(mqtt_broker, "run-events")
    proc = start_script(MANY_ENABLES, mqtt_broker.url(), str(mqtt_broker.port), how,
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "60"})
    out, err = proc.communicate(timeout=180)
    assert proc.returncode == 0, err
    held = json.loads(out)
    assert (held["links"], held["publishers"], held["stats"]) == (1, 1, 1), (held, err)
    if held["after_first"] is not None:
        # The clients that were replaced took their network threads along.
        assert held["tasks"] <= held["after_first"], held
    assert "run events at exit" not in err, err

    def arrived():
        return [r["category_sub"] for b in batches(list(sub.messages)) for r in b]

    wait_until(lambda: len(arrived()) >= expected, timeout=60)
    got = arrived()
    assert len(got) == expected and len(set(got)) == expected, (len(got), len(set(got)))
    log = mqtt_broker.log_path.read_text()
    assert "already connected" not in log, log[-2000:]


# A simulator server with the historian on, started and stopped 5 times in
# one process by either runner.
RUNNER_CYCLES = PROCESS_COUNTS + """
import asyncio, json, os, socket, sys, threading, time
import grpc
url, port, runner_kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.environ["HISTORIAN_MONIKER_MQTT"] = url
from quillavex_core.grpc.server import server_common
from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_eventloop import ServerEventloop

class Quiet:
    def track(self, *args, **kwargs):
        pass

server_common.telemetry = Quiet()

class Sim:
    pass

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def serving(at):
    # Answers only once started (the port is bound before).
    with grpc.insecure_channel("127.0.0.1:%d" % at) as channel:
        grpc.channel_ready_future(channel).result(timeout=30)

def cycle():
    if runner_kind == "Server":
        runner = Server(Sim, "127.0.0.1", free_port())
        thread = threading.Thread(target=runner.start)
        thread.start()
        serving(runner.port)
        runner.stop()
        thread.join(30)
        assert not thread.is_alive()
    else:
        async def main():
            runner = ServerEventloop(Sim, "127.0.0.1", free_port())
            started = asyncio.ensure_future(runner.start())
            await asyncio.get_running_loop().run_in_executor(None, serving, runner.port)
            await runner.stop()
            await started
        asyncio.run(main())

cycle()
after_first = tasks()
for _ in range(4):
    cycle()
print(json.dumps({"links": settled(lambda: broker_links(port), 1), "tasks": settled(tasks, after_first),
                  "after_first": after_first}), flush=True)
"""


@pytest.mark.parametrize("runner", ["Server", "ServerEventloop"])
def test_server_runners_started_and_stopped_keep_one_connection(mqtt_broker, runner):
    proc = start_script(RUNNER_CYCLES, mqtt_broker.url(), str(mqtt_broker.port), runner,
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "0"})
    out, err = proc.communicate(timeout=180)
    assert proc.returncode == 0, err
    held = json.loads(out)
    assert held["links"] == 1 and held["tasks"] <= held["after_first"], (held, err)


# --------------------------------------------------------------------------
# A broker that fails, a run that moves: records go where they were sunk for
# --------------------------------------------------------------------------

def records_by_topic(sub):
    """(topic, record) for each record the subscriber received. Each message
    is decoded once: a wait that decoded every message at each look would
    keep the subscriber's own network thread from the interpreter, and on a
    loaded machine the subscriber would fall far behind its broker."""
    decoded, seen = vars(sub).setdefault("decoded", []), vars(sub).setdefault("decoded_messages", 0)
    topics, payloads = list(sub.topics), list(sub.messages)
    arrived = min(len(topics), len(payloads))
    for topic, payload in zip(topics[seen:arrived], payloads[seen:arrived]):
        decoded.extend((topic, r) for r in batches([payload])[0])
    sub.decoded_messages = arrived
    return list(decoded)


def reported_drops(err):
    """Every run event the sink said it dropped: at a retired lane's end, at
    exit, and in an episode of drops (while it lasts and at its end)."""
    return (sum(int(n) for n in re.findall(r"Dropped (\d+) run events (?:sunk before|at exit)", err)) +
            sum(int(n) for n in re.findall(r"(\d+) run events were dropped (?:meanwhile|in the last)", err)))


# 32 threads sink while the broker of run 1 fails (killed, or frozen with
# SIGSTOP) a quarter of the way through (each thread stops there until it
# has); then the sink moves to run 2 on another broker and the threads sink
# three more rounds there. What run 1 sinks after the failure is more than
# the frozen connection can take (its records are padded to the size the test
# gives), so the client is left holding some, and no drops begin. The sink's
# queues count what the sink queued (records wait while its client is away).
# Unless the old client is to outlive the run (`keep`), the process waits
# until it has ended (its drops are named by then); a frozen broker is then
# thawed (`thaw`) and takes what the client wrote to it before. A client the
# exit gives up on must connect nowhere any more: a new connection under its
# id would have the thawed broker close the old one before reading what it
# holds. So the process stays on after the sink's exit until the old client's
# network thread has ended.
MOVE_AWAY = """
import atexit, json, os, queue, signal, sys, threading, time

def linger():  # registered before the sink's exit: runs after it
    deadline = time.monotonic() + 30
    while (any(t.name == "paho-mqtt-client-" + old_id for t in threading.enumerate())
           and time.monotonic() < deadline):
        time.sleep(0.01)

atexit.register(linger)
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url1, url2, pid, how, then, pad = sys.argv[1:7]
PAD = {"pad": "x" * int(pad)}
# Room for every record of both runs (25,600 and 57,600), however far a
# loaded machine keeps the new client's publisher behind the 32 threads: no
# drops begin, and the only drops are those of the old run's retired lane.
sink._max_waiting_records, sink._max_held_bytes = 100000, max(64 * 2 ** 20, 2 * 32 * 800 * (int(pad) + 200))

class Counted(queue.Queue):
    count = 0

    def _put(self, item):  # under the queue's lock
        self.count += 1
        super()._put(item)

def sink_all(phase, per_thread, data, fail_at=None):
    # With `fail_at`, each thread stops after that many records until the
    # broker has failed.
    reached, failed = threading.Barrier(33, timeout=120), threading.Event()
    def body(t):
        for i in range(per_thread):
            if i == fail_at:
                reached.wait()
                failed.wait(120)
            sink.sink("step", "%s-%d-%d" % (phase, t, i), data)
            if i % 20 == 0:
                time.sleep(0.001)
    threads = [threading.Thread(target=body, args=(t,)) for t in range(32)]
    for th in threads:
        th.start()
    if fail_at is not None:
        reached.wait()
        os.kill(int(pid), signal.SIGKILL if how == "killed" else signal.SIGSTOP)
        failed.set()
    for th in threads:
        th.join()

sink._items = Counted()
sink.enable(run_id="run-1", moniker_mqtt=url1, topic="run-1")
old_queue, old_id = sink._items, sink._client_id
sink_all("run-1", 800, PAD, fail_at=200)
start = time.monotonic()
sink.enable(run_id="run-2", moniker_mqtt=url2, topic="run-2")
moved = time.monotonic()
for n, per_thread in enumerate((300, 1200, 300)):
    sink_all("run-2-%d" % n, per_thread, {"n": n})
    last_sunk = time.monotonic()
    time.sleep(1)
if then != "keep":
    deadline = time.monotonic() + 60
    while (any(t.name in ("paho-mqtt-client-" + old_id, "telemetry-sink-retire") for t in threading.enumerate())
           and time.monotonic() < deadline):
        time.sleep(0.01)
if then == "thaw":
    os.kill(int(pid), signal.SIGCONT)
print(json.dumps({"took": moved - start, "before": old_queue.count, "after": sink._items.count,
                  "move": [start, moved], "last_sunk": last_sunk, "failed": sink._is_failed}), flush=True)
sys.stdin.read()
"""


def move_away_diagnosis(report, err, old_broker, **subs):
    """What a failure of the move-away test shows: the times (monotonic, as
    the subscribers' and the script's clocks agree) of the move, of the last
    record sunk and of the first and last message each broker passed on, the
    sink's log and the old broker's (which connections it saw end, and why)."""
    lines = [f"report: {report}"]
    for name, sub in subs.items():
        times = list(sub.times)
        lines.append(f"{name} broker: {len(times)} messages" +
                     (f", first at {times[0]:.3f}, last at {times[-1]:.3f}" if times else ""))
    return ("\n".join(lines) + "\nthe sink's log:\n" + err + "\nthe old broker's log:\n" +
            old_broker.log_path.read_text(errors="replace"))


def frozen_connection_bytes():
    """The most a connection's socket buffers hold while its reader is
    frozen: the reader's receive buffer and the writer's send buffer, each at
    the largest the kernel's own tuning lets it grow to (neither the broker
    nor the client sets a size)."""
    def largest(name):
        try:
            with open(f"/proc/sys/net/ipv4/{name}") as f:
                return int(f.read().split()[2])
        except (OSError, ValueError, IndexError):
            return 64 * 2 ** 20
    return largest("tcp_rmem") + largest("tcp_wmem")


# how the broker fails, the bound on the old client (HISTORIAN_CONNECT_TIMEOUT, which also bounds the new
# connection: sized for a loaded machine), what the process does once the records are sunk
MOVE_AWAY_CASES = {
    "broker killed": ("killed", 10, "wait"),
    "broker frozen": ("frozen", 10, "thaw"),
    "broker frozen until the exit": ("frozen", 30, "keep"),
}


@pytest.mark.parametrize("how, bound, then", MOVE_AWAY_CASES.values(), ids=MOVE_AWAY_CASES.keys())
def test_a_move_away_from_a_failed_broker_delivers_what_follows_and_counts_what_it_drops(
        mqtt_keeping_broker, another_mqtt_keeping_broker, mqtt_subscriber, how, bound, then):
    # Every message a broker passes on is counted: the brokers keep all for a
    # subscriber that falls behind (a thawed broker passes on what its frozen
    # connection holds, thousands of messages, in one burst).
    old_broker, new_broker = mqtt_keeping_broker, another_mqtt_keeping_broker
    old, new = mqtt_subscriber(old_broker, "#"), mqtt_subscriber(new_broker, "#")
    # The 32 * 600 records run 1 sinks after the failure hold a quarter more
    # than the frozen connection can take.
    pad = max(1000, frozen_connection_bytes() * 5 // 4 // (32 * 600))
    proc = start_script(MOVE_AWAY, old_broker.url(), new_broker.url(), str(old_broker.proc.pid), how, then, str(pad),
                        env={"QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT": str(bound),
                             "QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "5"})
    try:
        report = json.loads(proc.stdout.readline() or "null")
        assert report, proc.communicate(timeout=60)
        # Everything sunk after the move reached the new broker (waited for
        # before the exit, whose flush has other work with a frozen broker).
        wait_until(lambda: len(records_by_topic(new)) >= report["after"], timeout=60)
        _, err = proc.communicate("", timeout=120)
    finally:
        proc.kill()
        if how == "frozen":
            old_broker.thaw()
    assert proc.returncode == 0, err
    dropped = reported_drops(err)
    if how == "frozen":
        # The frozen broker, thawed, delivers all the old client wrote to it;
        # the sink dropped the rest and said how many.
        wait_until(lambda: len(records_by_topic(old)) + dropped >= report["before"], timeout=60)
    got_old, got_new = records_by_topic(old), records_by_topic(new)
    diagnosis = move_away_diagnosis(report, err, old_broker, old=old, new=new)
    assert not report["failed"], diagnosis
    assert {(t, r["run_id"]) for t, r in got_old} <= {("run-1", "run-1")}, diagnosis
    assert {(t, r["run_id"]) for t, r in got_new} == {("run-2", "run-2")}, diagnosis
    assert len(got_new) == report["after"] == 32 * 1800, diagnosis
    assert len({r["category_sub"] for _, r in got_old + got_new}) == len(got_old) + len(got_new), diagnosis
    missing = report["before"] - len(got_old)
    if how == "frozen":
        assert dropped == missing > 0, (dropped, missing, diagnosis)
    else:
        # What the killed broker had not read yet was lost with it, unseen.
        assert dropped <= missing, (dropped, missing, diagnosis)
    assert "does not take them" not in err, diagnosis
    if then == "keep":
        assert "run events at exit" in err, diagnosis
    else:
        assert "run events at exit" not in err, diagnosis
    # The move waited for the new connection only.
    assert report["took"] < bound + 2, diagnosis


# The broker restarts: killed, an `enable` with the sink's own settings a
# second later, then the broker comes back; 32 threads sink once the client
# has reconnected by itself.
RESTART = """
import json, sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

sink.enable(run_id="run-1", moniker_mqtt=sys.argv[1], topic="run-events")
client = sink._client
print("enabled", flush=True)
sys.stdin.readline()  # the broker is gone now
deadline = time.monotonic() + 30
while client.is_connected() and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(1)
sink.enable(run_id="run-1", moniker_mqtt=sys.argv[1], topic="run-events")
print(json.dumps({"kept": sink._client is client, "failed": sink._is_failed}), flush=True)
sys.stdin.readline()  # the broker is back
deadline = time.monotonic() + 60
while not client.is_connected() and time.monotonic() < deadline:
    time.sleep(0.01)

def body(t):
    for i in range(500):
        sink.sink("step", "%d-%d" % (t, i))
        if i % 20 == 0:
            time.sleep(0.001)

threads = [threading.Thread(target=body, args=(t,)) for t in range(32)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(json.dumps({"connected": client.is_connected()}), flush=True)
sys.stdin.read()
"""


def test_an_unchanged_enable_while_the_broker_restarts_keeps_the_reconnecting_client(mqtt_broker, mqtt_subscriber):
    proc = start_script(RESTART, mqtt_broker.url(), env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "30"})
    try:
        assert proc.stdout.readline() == "enabled\n"
        mqtt_broker.kill()
        proc.stdin.write("killed\n")
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline()) == {"kept": True, "failed": False}
        mqtt_broker.restart()
        sub = mqtt_subscriber(mqtt_broker, "run-events")
        proc.stdin.write("back\n")
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline()) == {"connected": True}
        wait_until(lambda: len(records_by_topic(sub)) >= 32 * 500, timeout=60)
        _, err = proc.communicate("", timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "Could not connect" not in err, err
    got = [r["category_sub"] for _, r in records_by_topic(sub)]
    assert len(got) == len(set(got)) == 32 * 500


# 32 threads sink while the sink moves five times, each time to a new run
# with a topic of its own, on one broker or alternating between two.
SWAPS = """
import sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

urls = sys.argv[1:]

def enable(n):
    sink.enable(run_id="run-%d" % n, moniker_mqtt=urls[n % len(urls)], topic="run-%d" % n)

def body(t):
    for i in range(600):
        sink.sink("step", "%d-%d" % (t, i))
        if i % 10 == 0:
            time.sleep(0.001)

enable(0)
threads = [threading.Thread(target=body, args=(t,)) for t in range(32)]
for th in threads:
    th.start()
for n in range(1, 6):
    time.sleep(0.05)
    enable(n)
for th in threads:
    th.join()
"""


@pytest.mark.parametrize("brokers", [1, 2], ids=["one broker", "alternating between two"])
def test_records_sunk_around_moves_go_to_their_own_runs_topic_and_broker(
        mqtt_broker, another_mqtt_broker, mqtt_subscriber, brokers):
    used = [mqtt_broker, another_mqtt_broker][:brokers]
    subs = [mqtt_subscriber(b, "#") for b in used]
    proc = start_script(SWAPS, *[b.url() for b in used], env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "60"})
    _, err = proc.communicate(timeout=180)
    assert proc.returncode == 0, err
    assert "run events at exit" not in err and "sunk before the historian moved" not in err, err
    wait_until(lambda: sum(len(records_by_topic(s)) for s in subs) >= 32 * 600, timeout=60)
    seen = []
    for at, sub in enumerate(subs):
        for topic, record in records_by_topic(sub):
            # Its own run's topic, on its own run's broker.
            assert topic == record["run_id"] and int(topic.split("-")[1]) % brokers == at, (at, topic, record)
            seen.append(record["category_sub"])
    assert len(seen) == len(set(seen)) == 32 * 600


# --------------------------------------------------------------------------
# A forked child: a sink of its own, never a lock of the parent's
# --------------------------------------------------------------------------

# Three threads sink all the time while the process forks 40 children, each
# of which sinks one record and leaves. A child waited on for longer than
# the deadline hangs; the first one ends the run.
FORKS_UNDER_LOAD = """
import multiprocessing, os, sys, threading, time
from fork_child import wait_child
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, how, end = sys.argv[1:4]
sink.enable(run_id="run-1", moniker_mqtt=url)
running = True

def sinking():
    while running:
        sink.sink("load", "step", {"x": 1})

threads = [threading.Thread(target=sinking, daemon=True) for _ in range(3)]
for t in threads:
    t.start()

def child(i):
    sink.sink("child", str(i))
    if end == "sys.exit":
        sys.exit(0)  # a normal exit: the flush, then the interpreter's finalization
    os._exit(0)

def outcome_of_fork(i, deadline):
    pid = os.fork()
    if pid == 0:
        child(i)
    status = wait_child(pid, deadline - time.monotonic())
    return "ok" if status == 0 else status if status == "hung" else "status %d" % status

def outcome_of_process(i, deadline):
    p = multiprocessing.get_context("fork").Process(target=child, args=(i,))
    p.start()
    p.join(max(0.0, deadline - time.monotonic()))
    if p.is_alive():
        p.kill()
        p.join()
        return "hung"
    return "ok" if p.exitcode == 0 else "exit code %s" % p.exitcode

outcome = outcome_of_fork if how == "os.fork" else outcome_of_process
results = []
for i in range(40):
    results.append(outcome(i, time.monotonic() + 15))
    if results[-1] != "ok":
        break
running = False
print(len(results), results[-1])
"""


# A child that ends normally flushes its sink and finalizes its interpreter,
# whose last collection walks every object the child inherited: the parent's
# backlog of run events must not make that take long.
@pytest.mark.parametrize("how, end", [("os.fork", "os._exit"), ("multiprocessing", "os._exit"),
                                      ("os.fork", "sys.exit")])
def test_children_forked_while_threads_sink_never_hang(mqtt_broker, how, end):
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", FORKS_UNDER_LOAD, mqtt_broker.url(), how, end],
                          capture_output=True, text=True, timeout=300, cwd=tempfile.gettempdir())
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["40", "ok"], proc.stdout + proc.stderr


def records_until(sub, count, timeout=20.0):
    """The records of the messages received, once at least `count` arrived."""
    deadline = time.monotonic() + timeout
    while True:
        got = [r for b in batches(sub.wait_for(len(sub.messages) + 1, max(0.0, deadline - time.monotonic())))
               for r in b]
        if len(got) >= count or time.monotonic() >= deadline:
            return got


# The parent's publisher is held in its first publish, so the records sunk
# after it stay queued in the parent: a record of the parent's that reaches
# the broker can only come from the child. The child keeps running until the
# test has seen its records (standard input closes).
FORKED_CHILD = """
import os, threading
sink.enable(run_id="run-1", moniker_mqtt="{url}", topic="run-events", source="parent")
publishing, release = threading.Event(), threading.Event()
def held(topic, payload):
    publishing.set()
    release.wait()
sink._client.publish = held
dropped = []
sink._client.on_disconnect = lambda *args: dropped.append(args)
parent_client = sink._client
sink.sink("held")
assert publishing.wait(10)
for i in range(5):
    sink.sink("parent", str(i))
pid = os.fork()
if pid == 0:
{child}
    sys.stdin.read()
    os._exit(0)
sys.stdin.read()
_, status = os.waitpid(pid, 0)
assert status == 0, status
# The parent's connection was never taken over by the child's.
assert parent_client.is_connected() and not dropped, dropped
assert sink._items.qsize() == 5
release.set()
"""

SINKING_CHILDREN = {
    "sinks with the parent's settings": ("""
    for i in range(3):
        sink.sink("child", str(i))
""", [("run-1", "parent", "child", str(i)) for i in range(3)]),
    "enables its own": ("""
    sink.enable(run_id="run-2", moniker_mqtt="{url}", topic="run-events", source="child")
    for i in range(3):
        sink.sink("child", str(i))
""", [("run-2", "child", "child", str(i)) for i in range(3)]),
    "records a simulator call": ("""
    from quillavex_core.grpc.server.sim_servicer import SimServicer
    SimServicer._handle_log(None, "sim-grpc-req", "step", {{"i": 1}})
    SimServicer._handle_log(None, "sim-grpc-res", "step", {{"i": 2}})
""", [("run-1", "parent", "sim-grpc-req", "step"), ("run-1", "parent", "sim-grpc-res", "step")]),
}


@pytest.mark.parametrize("child, expected", SINKING_CHILDREN.values(), ids=SINKING_CHILDREN.keys())
def test_a_forked_child_publishes_its_own_records_not_the_parents(
        mqtt_broker, mqtt_subscriber, sink_process, child, expected):
    sub = mqtt_subscriber(mqtt_broker, "run-events")
    url = mqtt_broker.url()
    proc = sink_process(FORKED_CHILD.format(url=url, child=child.format(url=url)))
    got = records_until(sub, len(expected))
    rc, _, err = proc.finish()
    assert rc == 0, err
    assert [(r["run_id"], r["source"], r["category"], r["category_sub"]) for r in got] == expected


def test_a_child_that_cannot_reach_the_broker_keeps_its_records_and_names_them_at_its_exit(
        mqtt_broker, closed_port, sink_process):
    proc = sink_process(f"""
        import os, threading
        sink.enable(run_id="run-1", moniker_mqtt="{mqtt_broker.url()}")
        pid = os.fork()
        if pid == 0:
            # The broker the parent reached has gone away by the time the child sinks.
            sink._moniker_mqtt = "mqtt://historian:hunter2@127.0.0.1:{closed_port}"
            sink.sink("child", "0")
            deadline = time.monotonic() + 20
            while (any(t.name == "telemetry-sink-connect" for t in threading.enumerate())
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            sink.sink("child", "1")
            if sink._is_failed or sink._client is None or sink._client.is_connected():
                os._exit(3)
            os.environ["QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT"] = "0.5"
            sys.exit(0)  # a normal exit: the flush names what never went out
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        assert not sink._is_failed and sink._client.is_connected()
    """)
    rc, _, err = proc.finish()
    assert rc == 0, err
    assert f"Could not connect to the MQTT Broker at mqtt://historian:***@127.0.0.1:{closed_port} (" in err
    assert "run events wait while the client tries again" in err
    assert [line for line in err.splitlines() if "run events at exit" in line][0].endswith(
        "Dropped 2 run events at exit: the MQTT Broker was not reachable"), err
    assert "hunter2" not in err


# The broker is killed; then the process forks a worker, which sinks while
# the broker is away (its first connection is refused), goes on sinking
# once the test has started the broker again, and exits normally. The
# parent sinks nothing meanwhile: every record of the run is the worker's.
# The sink reaches the broker through a relay, whose port the test opens
# again only once its subscriber is there.
FORKED_IN_OUTAGE = """
import os, sys, threading, time
from fork_child import wait_child
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, cap = sys.argv[1], int(sys.argv[2])
sink.enable(run_id="run-1", moniker_mqtt=url, topic="run-events")
print("enabled", flush=True)
sys.stdin.readline()  # the broker is gone now
pid = os.fork()
if pid == 0:
    sink._max_waiting_records = cap
    for i in range(700):
        sink.sink("step", str(i))
    deadline = time.monotonic() + 60
    while (any(t.name == "telemetry-sink-connect" for t in threading.enumerate())
           and time.monotonic() < deadline):
        time.sleep(0.01)
    print("refused", flush=True)
    sys.stdin.readline()  # the broker is back
    for i in range(700, 1500):
        sink.sink("step", str(i))
        if i % 50 == 0:
            time.sleep(0.05)
    sys.exit(0)
status = wait_child(pid, 180)
assert status == 0, status
"""


# The worker's cap in records: its 1500 records fit, or most of those sunk
# while the broker is away are dropped (and named).
@pytest.mark.parametrize("cap", [20000, 200], ids=["within the cap", "beyond the cap"])
def test_a_worker_forked_while_the_broker_is_down_publishes_once_it_is_back(
        mqtt_broker, mqtt_relay, mqtt_subscriber, cap):
    relay = mqtt_relay(mqtt_broker)
    proc = start_script(FORKED_IN_OUTAGE, relay.url(), str(cap), env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "60"})
    try:
        assert proc.stdout.readline() == "enabled\n"
        mqtt_broker.kill()
        relay.shut()
        proc.stdin.write("killed\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "refused\n", proc.communicate(timeout=60)
        mqtt_broker.restart()
        sub = mqtt_subscriber(mqtt_broker, "run-events")
        relay.reopen()
        proc.stdin.write("back\n")
        proc.stdin.flush()
        _, err = proc.communicate(timeout=240)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "Could not connect to the MQTT Broker at " in err, err
    dropped = reported_drops(err)
    wait_until(lambda: len(records_by_topic(sub)) >= 1500 - dropped, timeout=30)
    got = [r["category_sub"] for _, r in records_by_topic(sub)]
    assert got == sorted(set(got), key=int), err  # in order, each once
    assert len(got) + dropped == 1500, (len(got), dropped, err)
    if cap == 20000:
        assert dropped == 0, err
    else:
        assert "Dropping run events: " in err and len(got) >= cap, (len(got), err)


# The process enables the sink with a cap of 100 records; once the test has
# frozen the broker, it forks a child that sinks 300 records: its first
# connection waits for the broker's acknowledgement meanwhile. The child
# prints the warnings it logged within 30 seconds (or as soon as it named
# the drops), then ends.
DROPS_WHILE_CONNECTING = """
import json, logging, os, sys, time
from fork_child import wait_child
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

sink.enable(run_id="run-1", moniker_mqtt=sys.argv[1])
sink._max_waiting_records = 100
print("enabled", flush=True)
sys.stdin.readline()
pid = os.fork()
if pid == 0:
    warned = []
    logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(
        type("Warnings", (logging.Handler,), {"emit": lambda self, r: warned.append(r.getMessage())})())
    for i in range(300):
        sink.sink("step", str(i))
    deadline = time.monotonic() + 30
    while not warned and time.monotonic() < deadline:
        time.sleep(0.01)
    print(json.dumps(warned), flush=True)
    os._exit(0)
assert wait_child(pid, 120) == 0
"""


def test_a_forked_child_names_its_drops_while_its_first_connection_waits(mqtt_broker):
    proc = start_script(DROPS_WHILE_CONNECTING, mqtt_broker.url(),
                        env={"QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT": "120"})
    out, err = go_when_ready(proc, "enabled\n", mqtt_broker, mqtt_broker.freeze)
    assert proc.returncode == 0, err
    assert json.loads(out)[:1] == ["Dropping run events: 100 run events wait for the MQTT Broker (0 messages of 0 "
                                   "bytes written), as many as the sink keeps"], (out, err)


# The process enables the sink; once the test holds the child's first
# connection (`held`: a relay whose connection attempts go unanswered, their
# SYNs dropped, or a lookup of the broker's host name that does not answer),
# it forks a child that sinks flat out for FLOOD seconds: at once, while its
# first connection waits, or (`after_give_up`) once it has sunk one record and
# its sink has given that connection up (its client goes on trying), so that
# the drops begin after that. The child says how many records it sank and how
# long after it began to flood its drops were named, then waits for the test
# (which may let the connection through meanwhile) and ends normally: the
# process says how long the child's exit took.
UNANSWERED_FIRST_CONNECTION = ENABLE_CONNECTED + """
import json, logging, os, sys, time
from fork_child import wait_child

url, flood, after_give_up = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "True"
enable_connected(run_id="run-1", moniker_mqtt=url, topic="run-events")
sink._max_waiting_records = 1000
print("enabled", flush=True)
sys.stdin.readline()  # the first connection will wait
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(write)
    logged = []

    class Lines(logging.Handler):
        def emit(self, record):
            logged.append((time.monotonic(), record.getMessage()))

    logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(Lines())
    n = 0
    if after_give_up:
        sink.sink("first", str(n))
        n += 1
        deadline = time.monotonic() + 30
        while (not any(m.endswith("run events wait while the client tries again") for _, m in list(logged))
               and time.monotonic() < deadline):
            time.sleep(0.01)
    call, began = sink.sink, time.monotonic()
    while time.monotonic() < began + flood:
        for _ in range(1000):
            call("flood", str(n))
            n += 1
    named = [t - began for t, m in list(logged) if m.startswith("Dropping run events: ")]
    os.write(1, (json.dumps({"sunk": n, "named_after": named[0] if named else None}) + "\\n").encode())
    os.read(read, 1)
    sys.exit(0)
os.close(read)
sys.stdin.readline()  # the child may go
began = time.monotonic()
os.write(write, b"x")
status = wait_child(pid, 120)
assert status == 0, status
print(json.dumps({"took": time.monotonic() - began}), flush=True)
"""

FLOOD = 4.0
NAMED_WITHIN = 2.0  # docs/run-events.md: within a second
UNANSWERED_EXIT_FLUSH = {"never answered": 2.0, "answered at the exit": 20.0}


# Answered at the exit: the relay takes connections again (the client's next
# SYN, sent again 1, 3, 7 s after the first, gets through), or the lookups
# answer, when the child begins to exit: its client, which keeps trying, gets
# through during the flush and what the child queued goes out.
@pytest.mark.parametrize("held", ["connection attempts", "host name lookup"])
@pytest.mark.parametrize("answered", [False, True], ids=UNANSWERED_EXIT_FLUSH.keys())
def test_a_forked_childs_unanswered_first_connection_holds_neither_its_drop_warnings_nor_its_exit(
        mqtt_keeping_broker, mqtt_relay, mqtt_subscriber, stalled_lookup, held, answered):
    flush = list(UNANSWERED_EXIT_FLUSH.values())[answered]
    sub = mqtt_subscriber(mqtt_keeping_broker, "run-events")
    if held == "host name lookup":
        stalled_lookup.answer()  # (the parent's connection is made)
        url, hold, let_go = stalled_lookup.url(mqtt_keeping_broker.port), stalled_lookup.hold, stalled_lookup.answer
        env = dict(stalled_lookup.env, QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT="1")
    else:
        relay = mqtt_relay(mqtt_keeping_broker)
        url, hold, let_go, env = relay.url(), relay.stall, relay.unstall, {}
    proc = start_script(UNANSWERED_FIRST_CONNECTION, url, str(FLOOD), str(held == "host name lookup"),
                        env=dict(env, QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT=str(flush)))
    try:
        assert proc.stdout.readline() == "enabled\n", proc.communicate(timeout=60)
        hold()
        proc.stdin.write("held\n")
        proc.stdin.flush()
        child = json.loads(proc.stdout.readline())
        if answered:
            let_go()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    assert child["named_after"] is not None and child["named_after"] <= NAMED_WITHIN, (child, err[-3000:])
    took = json.loads(out)["took"]
    assert took <= flush + EXIT_MARGIN + FINALIZING, (took, err[-3000:])
    # Every record the child sank arrived or was named, once.
    named = reported_drops(err)
    if answered:
        wait_until(lambda: len(records_by_topic(sub)) + named >= child["sunk"], timeout=30)
    got = [r["category_sub"] for _, r in records_by_topic(sub)]
    assert len(got) == len(set(got)), "a record arrived twice"
    assert len(got) + named == child["sunk"], (len(got), named, child, err[-3000:])
    assert bool(got) == answered, (len(got), err[-3000:])


# --------------------------------------------------------------------------
# At exit: what is still queued is published, within a bound
# --------------------------------------------------------------------------

# Sinks 50 records and ends normally, right away: from the process itself,
# or from a child it forks (whose sink connects on its own first record).
SINK_AND_EXIT = """
import os, sys
from fork_child import wait_child
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, run_id, where = sys.argv[1:4]
sink.enable(run_id=run_id, moniker_mqtt=url, topic="run-events")

def sink_50():
    for i in range(50):
        sink.sink("step", str(i), {"i": i})

if where == "parent":
    sink_50()
else:
    pid = os.fork()
    if pid == 0:
        sink_50()
        sys.exit(0)
    status = wait_child(pid, 60)
    assert status == 0, status
"""


def go_when_ready(proc, ready, broker, meanwhile, timeout=240):
    """Once the script `proc` says `ready`, does `meanwhile()` (takes the
    broker away), tells the script to go on and gives its output; the
    broker is thawed and the script ended whatever happens."""
    try:
        assert proc.stdout.readline() == ready, proc.communicate(timeout=60)
        meanwhile()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        return proc.communicate(timeout=timeout)
    finally:
        broker.thaw()
        proc.kill()


def start_script(script, *args, env=None, dev=True, **popen):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.Popen([sys.executable, *(["-X", "dev"] if dev else []), "-c", script, *args],
                            stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env,
                            cwd=tempfile.gettempdir(), **popen)


@pytest.mark.parametrize("where", ["parent", "forked child"])
def test_records_sunk_right_before_a_normal_exit_arrive(mqtt_broker, mqtt_subscriber, where):
    sub = mqtt_subscriber(mqtt_broker, "run-events")
    runs = [f"run-{n}" for n in range(5)]
    # The bound is the exit's deadline, sized for a loaded machine; what is
    # tested is that the records go out at all.
    procs = [start_script(SINK_AND_EXIT, mqtt_broker.url(), run_id, where,
                          env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "30"}) for run_id in runs]
    for proc in procs:
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        assert "run events at exit" not in err, err

    def per_run():
        records = [r for b in batches(list(sub.messages)) for r in b]
        return {run_id: [r["category_sub"] for r in records if r["run_id"] == run_id] for run_id in runs}

    wait_until(lambda: all(len(got) == 50 for got in per_run().values()), timeout=20)
    assert per_run() == {run_id: [str(i) for i in range(50)] for run_id in runs}


# The process enables the sink, then (once the test has frozen the broker or
# taken it away) forks children that sink nothing and end normally, each
# writing its standard error into a file of its own. Prints the wait status
# of each child and how long it took from the fork to its end.
NOTHING_TO_SEND = """
import json, os, sys, time
from fork_child import wait_child
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, logs, children = sys.argv[1], sys.argv[2], int(sys.argv[3])
sink.enable(run_id="run-1", moniker_mqtt=url)
print("enabled", flush=True)
sys.stdin.readline()
ended = []
for i in range(children):
    began = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(os.path.join(logs, "child-%d.log" % i), os.O_WRONLY | os.O_CREAT), 2)
        sys.exit(0)
    status = wait_child(pid, 120)
    ended.append([status, time.monotonic() - began])
print(json.dumps(ended), flush=True)
"""

NOTHING_FLUSH_TIMEOUT = 20.0  # what a child that waited for its broker would take
NOTHING_ENDS_WITHIN = 5.0     # a child's whole exit, on a loaded machine


@pytest.mark.parametrize("broker", ["frozen", "down"])
def test_forked_children_with_nothing_to_send_make_no_connection_and_end_at_once(
        mqtt_broker, mqtt_relay, tmp_path, broker):
    relay = mqtt_relay(mqtt_broker)
    proc = start_script(NOTHING_TO_SEND, relay.url(), str(tmp_path), "2",
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": str(NOTHING_FLUSH_TIMEOUT)})
    out, err = go_when_ready(proc, "enabled\n", mqtt_broker, mqtt_broker.freeze if broker == "frozen" else relay.shut)
    assert proc.returncode == 0, err
    ended = json.loads(out)
    assert [status for status, _ in ended] == [0, 0], err
    assert all(took < NOTHING_ENDS_WITHIN for _, took in ended), (ended, err)
    logs = {p.name: p.read_text() for p in tmp_path.glob("child-*.log")}
    assert logs == {"child-0.log": "", "child-1.log": ""}, logs
    # The broker saw the parent's connection only.
    assert relay.accepted == 1, relay.accepted


# The records stay queued until the exit (the queue looks empty to the
# publisher); the broker is gone by then.
EXIT_WITHOUT_BROKER = """
import atexit, queue, sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

class Gated(queue.Queue):
    gate = threading.Event()

    def empty(self):
        return not self.gate.is_set() or super().empty()

sink._items = Gated()
sink.enable(run_id="r", moniker_mqtt=sys.argv[1])
for i in range(50):
    sink.sink("step", str(i))
print("queued", flush=True)
sys.stdin.read()  # the broker is killed meanwhile
deadline = time.monotonic() + 30
while sink._client.is_connected() and time.monotonic() < deadline:
    time.sleep(0.01)
assert not sink._client.is_connected()
# Runs before the sink's own exit hook (registered later), once the
# publisher rests for good.
atexit.register(Gated.gate.set)
"""


def test_an_exit_without_the_broker_waits_the_bound_and_names_what_it_dropped(mqtt_broker):
    proc = start_script(EXIT_WITHOUT_BROKER, mqtt_broker.url(), env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "0.5"})
    try:
        assert proc.stdout.readline() == "queued\n"
        mqtt_broker.kill()
        _, err = proc.communicate("", timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    dropped = [line for line in err.splitlines() if "run events at exit" in line]
    assert len(dropped) == 1, err
    assert dropped[0].endswith("Dropped 50 run events at exit: the MQTT Broker was not reachable")


# As above, with a long bound: the broker is killed (the client is away)
# or frozen (the connection takes a little, then nothing) before the exit.
# The queue says "flushing" when the exit's flush first looks at it, and the
# test answers with a Ctrl-C. Or the interrupt is raised where a Ctrl-C can
# leave a lock held: in the queue's `with self.not_empty:` once the
# condition's `__enter__` has taken the queue's lock, before the block
# begins (a signal handler runs between any two bytecodes).
EXIT_INTERRUPTED = """
import atexit, os, queue, signal, sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, count, pad, where = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

class Gated(queue.Queue):
    gate = threading.Event()
    told = False

    def empty(self):
        if self.gate.is_set() and not Gated.told:
            Gated.told = True
            print("flushing", flush=True)
        return not self.gate.is_set() or super().empty()

def interrupt_in_the_queues_lock():
    def calls(frame, event, arg):
        if event == "call" and frame.f_code is threading.Condition.__enter__.__code__:
            return returning
    def returning(frame, event, arg):
        if event == "return":
            sys.settrace(None)
            raise KeyboardInterrupt
        return returning
    sys.settrace(calls)

sink._items = Gated()
sink.enable(run_id="r", moniker_mqtt=url)
for i in range(count):
    sink.sink("step", str(i), {"pad": "x" * pad})
print("queued", flush=True)
how = sys.stdin.readline().strip()
if how == "killed":
    deadline = time.monotonic() + 30
    while sink._client.is_connected() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not sink._client.is_connected()
if where == "in the queue's lock":
    atexit.register(interrupt_in_the_queues_lock)
atexit.register(Gated.gate.set)
"""

# how the broker fails, records sunk, bytes of data in each, where the interrupt comes
EXIT_INTERRUPTED_CASES = {
    "broker killed": ("killed", 50, 0, "Ctrl-C"),
    "broker frozen": ("frozen", 20000, 1000, "Ctrl-C"),
    "broker frozen, in the queue's lock": ("frozen", 20000, 1000, "in the queue's lock"),
}


@pytest.mark.parametrize("how, count, pad, where", EXIT_INTERRUPTED_CASES.values(),
                         ids=EXIT_INTERRUPTED_CASES.keys())
def test_a_ctrl_c_during_the_exit_flush_ends_it_and_names_what_it_dropped(mqtt_broker, how, count, pad, where):
    proc = start_script(EXIT_INTERRUPTED, mqtt_broker.url(), str(count), str(pad), where,
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "600"})
    try:
        assert proc.stdout.readline() == "queued\n", proc.communicate(timeout=60)
        if how == "killed":
            mqtt_broker.kill()
        else:
            mqtt_broker.freeze()
        proc.stdin.write(how + "\n")
        proc.stdin.flush()
        assert proc.stdout.readline() == "flushing\n", proc.communicate(timeout=60)
        if where == "Ctrl-C":
            proc.send_signal(signal.SIGINT)
        # Well within the flush's own bound: the interrupt ended it.
        try:
            _, err = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            pytest.fail("the interrupt did not end the exit's flush:\n" + proc.communicate()[1])
    finally:
        proc.kill()
        if how == "frozen":
            mqtt_broker.thaw()
    dropped = [line for line in err.splitlines() if "run events at exit" in line]
    assert len(dropped) == 1, err
    # It says what happened: the interrupt, not a broker that took too long.
    found = re.search(r"Dropped (\d+) run events at exit: the exit was interrupted \(KeyboardInterrupt\) before the "
                      r"MQTT Broker took them$", dropped[0])
    assert found, err
    if how == "killed":
        assert int(found.group(1)) == count, err
    else:
        assert 0 < int(found.group(1)) <= count, err
    # The interrupt itself goes on to the interpreter, after the warning.
    assert re.search(r"\nKeyboardInterrupt:?\s*$", err), err
    assert err.index("run events at exit") < err.index("KeyboardInterrupt"), err


# A runtime whose SIGTERM handler ends the process; its `_cleanup` sinks the
# last event. Step events are sunk until the signal comes.
RUNTIME_SIGTERM = """
import signal, sys, time
from quillavex_core.runtime_frame import RuntimeFrame
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

class Runtime(RuntimeFrame):
    def train(self, agent): pass
    def _init_runtime(self): pass
    def _init_sim_pool(self, config): pass
    def _init_env_mgr(self, actor_sim_pool): pass
    def create_env_instance(self, env_init): pass
    def create_selector_env_instance(self, env_init): pass
    def _create_trainer(self, skill, config): pass
    def _create_executable_agent(self, agent, top_skill): pass
    def is_running(self): return True
    def close(self): pass
    def _handle_signal_interrupt(self, signum, frame):
        sys.exit(0)
    def _cleanup(self):
        sink.sink("runtime", "cleanup", {"steps": steps})

steps = 0
runtime = Runtime({"target": {"docker": {"image": "sim:1"}}})
sink.enable(run_id="r", moniker_mqtt=sys.argv[1], topic="run-events", source="sdk-runtime")
print("sinking", flush=True)
while True:
    sink.sink("step", str(steps))
    steps += 1
    time.sleep(0.0005)
"""


def test_sigterm_through_the_runtimes_cleanup_loses_no_event(mqtt_broker, mqtt_subscriber):
    sub = mqtt_subscriber(mqtt_broker, "run-events")
    proc = start_script(RUNTIME_SIGTERM, mqtt_broker.url())
    try:
        assert proc.stdout.readline() == "sinking\n"
        assert sub.wait_for(5, timeout=30), "no step event arrived"
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err

    def records():
        return [r for b in batches(list(sub.messages)) for r in b]

    wait_until(lambda: records() and records()[-1]["category_sub"] == "cleanup", timeout=20)
    got = records()
    last, steps = got[-1], [r["category_sub"] for r in got[:-1]]
    assert last["category"] == "runtime" and last["category_sub"] == "cleanup", got[-3:]
    # Every step sunk arrived, in order (the one being sunk when the signal
    # came may be among them).
    assert steps == [str(i) for i in range(len(steps))]
    assert len(steps) >= last["data"]["steps"]


# --------------------------------------------------------------------------
# A broker that stops reading while the connection stays up
# --------------------------------------------------------------------------

# Sinks step-sized records at 10,000 a second while the broker is frozen,
# until `after` seconds past the sink's warning that it drops records (or
# `longest` seconds in all), waits until the publisher has worked off the
# sink's own queue (on a loaded machine it falls behind; that queue has no
# limit), then sinks as long again and waits again. After each round it
# takes what the MQTT client holds, how many messages it was handed and the
# Python memory in use (traced); prints those and the warnings. The client's
# connection buffers little, so that the frozen broker holds the client up
# within a few messages: otherwise the kernel takes megabytes, and a
# publisher that a loaded machine keeps behind the callers reaches the cap
# before the connection is full; the connection then takes what waits, the
# episode of drops ends between the rounds and the second round begins
# another.
STALL = """
import json, logging, socket, sys, time, tracemalloc
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, after, longest = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
warned = []

class Warnings(logging.Handler):
    def emit(self, record):
        if record.levelno == logging.WARNING:
            warned.append((time.monotonic() - start, record.getMessage()))

logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(Warnings())
sink.enable(run_id="r", moniker_mqtt=url)
sink._client.socket().setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
sunk = 0
handed = 0
publish = sink._client.publish

def counting(topic, payload):
    global handed
    handed += 1
    return publish(topic, payload)

sink._client.publish = counting

def sinking(until):
    global sunk
    began = time.monotonic()
    while True:
        t = time.monotonic() - began
        if until(t):
            return
        while sunk < (t + 0.001) * 10000 + done_before:
            sink.sink("sim-grpc-res", "step", {"obs": [0.125 * i for i in range(24)], "reward": 0.5,
                                                "terminated": False, "truncated": False, "step": sunk})
            sunk += 1
        time.sleep(0.001)

def drained():
    deadline = time.monotonic() + 180
    while not sink._items.empty() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)  # the batch the publisher took last
    return sink._items.empty()

def held():
    # What the MQTT client holds unwritten: messages and bytes (its keep-alive
    # ping may wait among them).
    packets = [p for p in list(sink._client._out_packet) if p["command"] & 0xF0 == 0x30]
    return [len(packets), sum(len(p["packet"]) for p in packets)]

print("ready", flush=True)
sys.stdin.readline()  # the broker is frozen now
tracemalloc.start()
base = tracemalloc.get_traced_memory()[0]
rounds = []
start = time.monotonic()
done_before = 0
sinking(lambda t: t >= longest or (warned and time.monotonic() - start >= warned[0][0] + after))
first = time.monotonic() - start
rounds.append({"drained": drained(), "held": held(), "handed": handed,
               "traced": tracemalloc.get_traced_memory()[0] - base})
done_before = sunk
sinking(lambda t: t >= first)
rounds.append({"drained": drained(), "held": held(), "handed": handed,
               "traced": tracemalloc.get_traced_memory()[0] - base})
print(json.dumps({"rounds": rounds, "warned": warned, "sunk": sunk}), flush=True)
"""

STALL_AFTER_CAP = 4.0   # seconds sunk once the cap holds
STALL_LONGEST = 45.0
STALL_BAR = 64 * 2 ** 20  # Python memory the stall may hold on to
STALL_NO_GROWTH = 2 * 2 ** 20  # what a second round at the cap may add (the interpreter's own caches)


def test_a_frozen_broker_costs_bounded_memory_and_one_warning(mqtt_broker):
    proc = start_script(STALL, mqtt_broker.url(), str(STALL_AFTER_CAP), str(STALL_LONGEST),
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "0"})
    out, err = go_when_ready(proc, "ready\n", mqtt_broker, mqtt_broker.freeze, timeout=2 * STALL_LONGEST + 420)
    assert proc.returncode == 0, err
    report = json.loads(out)
    (first, second), warned = report["rounds"], report["warned"]
    assert first["drained"] and second["drained"], report
    # The cap holds, and the sink said so, once for the whole outage.
    drops = [m for _, m in warned if m.startswith("Dropping run events: ")]
    assert len(drops) == 1, report
    # What the client holds is bounded by the cap, and nothing more is
    # handed to it while the broker stays frozen.
    messages_held, bytes_held = first["held"]
    assert messages_held <= TelemetrySink._max_waiting_records, report
    assert bytes_held <= TelemetrySink._max_held_bytes + 64 * 1024, report
    assert second["handed"] == first["handed"], report
    assert second["held"][0] <= messages_held and second["held"][1] <= bytes_held, report
    # With the backlog worked off, memory stays where it is: the records
    # sunk meanwhile were dropped, not kept.
    assert first["traced"] <= STALL_BAR, report
    assert second["traced"] - first["traced"] <= STALL_NO_GROWTH, report


# --------------------------------------------------------------------------
# Every record sunk reaches its broker or is named, whatever the brokers do
# --------------------------------------------------------------------------

# A sink driven by the test, one command a line, each answered with "ok":
#   enable RUN URL          enable with run id and topic RUN (it must connect)
#   set NAME VALUE          an integer attribute of the sink (its cap)
#   retire-for SECONDS      a move from now on gives the lane it retires that
#                           long (its connection has the whole bound)
#   small-buffer            the client's connection buffers little, so that a
#                           broker that stops reading holds the client up soon
#   start RATE PAD          sinks RATE records a second (0: as fast as it can,
#                           on 4 threads), each with PAD bytes of data
#   stop                    stops sinking
#   away / back             waits until the client is away / connected again
#   dropping                waits until the sink warns that it drops records
#   episodes N              waits until N episodes of drops have begun
#   warned TEXT             waits until a warning holds TEXT
#   exit                    prints what was sunk and when, and ends normally
DRIVEN = ENABLE_CONNECTED + """
import json, logging, socket, sys, threading, time, types

warned = []
logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(
    type("Warnings", (logging.Handler,), {"emit": lambda self, r: warned.append(r.getMessage())})())
counts = []
stop = threading.Event()
threads = []

def paced(slot, rate, pad):
    data = {"pad": "x" * pad}
    start = time.monotonic()
    while not stop.is_set():
        due = int((time.monotonic() - start) * rate) if rate else counts[slot] + 50
        while counts[slot] < due:
            sink.sink("step", "%d-%d" % (slot, counts[slot]), data)
            counts[slot] += 1
        time.sleep(0.001 if rate else 0)

def in_episode():
    # The latest episode of drops has begun and not ended.
    lines = [m for m in warned if m.startswith("Dropping run events") or m.endswith("were dropped meanwhile")]
    return bool(lines) and lines[-1].startswith("Dropping run events")

def until(test, what):
    deadline = time.monotonic() + 60
    while not test():
        assert time.monotonic() < deadline, what
        time.sleep(0.005)

for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "enable":
        enable_connected(run_id=cmd[1], moniker_mqtt=cmd[2], topic=cmd[1])
    elif cmd[0] == "set":
        setattr(sink, cmd[1], int(cmd[2]))
    elif cmd[0] == "retire-for":
        # The bound the move gives the retired lane is read once the new
        # connection is made.
        def connected_then(self, *args, seconds=float(cmd[1]), **kwargs):
            made = type(self)._mqtt_connect(self, *args, **kwargs)
            settings.HISTORIAN_CONNECT_TIMEOUT = seconds
            return made
        sink._mqtt_connect = types.MethodType(connected_then, sink)
    elif cmd[0] == "small-buffer":
        sink._client.socket().setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    elif cmd[0] == "start":
        rate, pad = int(cmd[1]), int(cmd[2])
        for _ in range(1 if rate else 4):
            counts.append(0)
            threads.append(threading.Thread(target=paced, args=(len(counts) - 1, rate, pad), daemon=True))
            threads[-1].start()
    elif cmd[0] == "stop":
        stop.set()
        for t in threads:
            t.join()
    elif cmd[0] == "away":
        until(lambda: not sink._client.is_connected(), "the client stays connected")
    elif cmd[0] == "back":
        until(sink._client.is_connected, "the client does not reconnect")
    elif cmd[0] == "dropping":
        until(lambda: any(m.startswith("Dropping run events") for m in warned), "no outage")
    elif cmd[0] == "in-episode":
        until(in_episode, "no episode of drops")
    elif cmd[0] == "episodes":
        until(lambda: sum(m.startswith("Dropping run events") for m in warned) >= int(cmd[1]),
              "fewer episodes of drops")
    elif cmd[0] == "warned":
        text = line.split(None, 1)[1].strip()
        until(lambda: any(text in m for m in warned), "no warning holds " + text)
    elif cmd[0] == "exit":
        print(json.dumps({"sunk": sum(counts), "exit_at": time.monotonic()}), flush=True)
        break
    print("ok", flush=True)
"""


class Driven:
    def __init__(self, flush_timeout, connect_timeout=5):
        self.proc = start_script(DRIVEN, env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": str(flush_timeout),
                                              "QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT": str(connect_timeout)})

    def do(self, *commands):
        for command in commands:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
            assert line == "ok\n", (command, line, self.proc.communicate(timeout=60))

    def exit(self):
        self.proc.stdin.write("exit\n")
        self.proc.stdin.flush()
        report = json.loads(self.proc.stdout.readline() or "null")
        _, err = self.proc.communicate(timeout=120)
        report["exit_took"] = time.monotonic() - report["exit_at"] if report else None
        assert self.proc.returncode == 0, err
        return report, err


def arrived(*subs):
    return sum(len(records_by_topic(s)) for s in subs)


def restart_within_2s(broker, other, sub, driven, relay):
    driven.do(f"enable run-1 {broker.url()}", "start 500 0")
    time.sleep(1)
    broker.kill()
    driven.do("away")
    time.sleep(1)
    with held(driven.proc):
        broker.restart()
        subs = [sub(broker, "#")]
    driven.do("back")
    time.sleep(1)
    driven.do("stop")
    return subs


def exit_while_the_broker_is_down(broker, other, sub, driven, relay):
    driven.do(f"enable run-1 {broker.url()}", "start 500 0")
    time.sleep(0.5)
    broker.kill()
    driven.do("away")
    time.sleep(1)
    driven.do("stop")
    return []


def exit_in_an_outage(broker, other, sub, driven, relay):
    # The broker takes nothing after the client's connection (a relay reads
    # no more of it, and the kernel takes a few records at most meanwhile):
    # an episode of drops begins with 200 records waiting and cannot end
    # before the exit, as ending it would take 100 leaving. The relay passes
    # the rest on once the process has ended.
    via = relay(broker, 4096)
    via.freezing = True
    driven.do("set _max_waiting_records 200", f"enable run-1 {via.url()}", "small-buffer", "start 0 1000",
              "in-episode", "stop")
    return []


def kill_then_move(broker, other, sub, driven, relay):
    driven.do("set _max_waiting_records 200", f"enable run-1 {broker.url()}", "start 500 0")
    time.sleep(0.5)
    broker.kill()
    driven.do("away", "dropping", "retire-for 1", f"enable run-2 {other.url()}")
    # The retired lane closes after a second; its drops are named once its
    # client's network thread has ended (which may sit out a reconnect's
    # pause first).
    driven.do("warned sunk before the historian moved", "stop")
    return []


# what happens; the exit's flush timeout; the lines that must name drops (none: nothing may be lost)
OUTAGES = {
    "broker restarted within 2 s": (restart_within_2s, 30, []),
    "exit while the broker is down": (exit_while_the_broker_is_down, 0.5, ["run events at exit"]),
    "exit in an outage of the lane in use": (
        exit_in_an_outage, 0.5, ["run events at exit", "still being dropped (more waited for the MQTT Broker than the "
                                                       "sink keeps) before the exit"]),
    "a kill, then a move": (
        kill_then_move, 30, ["sunk before the historian moved", "still being dropped (more waited for the MQTT Broker "
                                                                "than the sink keeps) before the historian moved away"]),
}


# Run events travel with quality of service 0: what the connection had written
# into its socket when the broker was killed is lost with the broker, unseen
# (docs/run-events.md says so). On a busy machine that is a few messages of up to 10
# records; everything else must arrive or be named.
WRITTEN_AT_THE_KILL = 60


@pytest.mark.parametrize("events, flush_timeout, named_by", OUTAGES.values(), ids=OUTAGES.keys())
def test_every_record_sunk_arrives_or_is_named_once_by_its_cause(
        mqtt_broker, another_mqtt_broker, mqtt_subscriber, mqtt_relay, events, flush_timeout, named_by):
    subs = [mqtt_subscriber(mqtt_broker, "#"), mqtt_subscriber(another_mqtt_broker, "#")]
    driven = Driven(flush_timeout, connect_timeout=EASY_BOUND)
    relays = []

    def relay(broker, window=None):
        relays.append(mqtt_relay(broker, window))
        return relays[-1]

    try:
        subs += events(mqtt_broker, another_mqtt_broker, mqtt_subscriber, driven, relay)
        report, err = driven.exit()
    finally:
        driven.proc.kill()
        for r in relays:
            r.thaw()
    named = reported_drops(err)
    wait_until(lambda: arrived(*subs) + named >= report["sunk"], timeout=30)
    got = [r["category_sub"] for s in subs for _, r in records_by_topic(s)]
    assert len(got) == len(set(got)), "a record arrived twice"
    unseen = WRITTEN_AT_THE_KILL if events in (restart_within_2s, exit_while_the_broker_is_down, kill_then_move) else 0
    assert report["sunk"] - unseen <= len(got) + named <= report["sunk"], (len(got), named, report, err[-3000:])
    for cause in named_by:
        assert cause in err, (cause, err[-3000:])
    if not named_by:
        assert named == 0 and "Dropping run events" not in err, err[-3000:]
    # Each cause names its own drops: one line each.
    for cause in ("run events at exit", "sunk before the historian moved"):
        assert err.count(cause) <= 1, err[-3000:]


def test_episodes_of_drops_on_lanes_moved_away_from_each_end_in_a_line_of_their_own(
        mqtt_broker, mqtt_subscriber, mqtt_relay):
    # Three connections that take nothing after the broker's acknowledgement
    # (frozen relays); each lane drops records when the sink moves on to the
    # next, and the retired lanes are still given their time at the exit.
    sub = mqtt_subscriber(mqtt_broker, "#")
    relays = [mqtt_relay(mqtt_broker, 4096) for _ in range(3)]
    for relay in relays:
        relay.freezing = True
    driven = Driven(0.5, connect_timeout=60)
    try:
        driven.do("set _max_waiting_records 200", f"enable run-1 {relays[0].url()}", "small-buffer", "start 0 1000",
                  "episodes 1")
        for n, relay in enumerate(relays[1:], 2):
            driven.do(f"enable run-{n} {relay.url()}", "small-buffer", f"episodes {n}")
        driven.do("stop")
        report, err = driven.exit()
    finally:
        driven.proc.kill()
        for relay in relays:
            relay.thaw()
    starts = err.count("Dropping run events: ")
    ends = re.findall(r"before the exit; (\d+) run events were dropped meanwhile", err)
    assert starts == len(ends) == 3, err[-3000:]
    named = reported_drops(err)
    wait_until(lambda: arrived(sub) + named >= report["sunk"], timeout=60)
    got = [r["category_sub"] for _, r in records_by_topic(sub)]
    assert len(got) == len(set(got)), "a record arrived twice"
    assert len(got) + named == report["sunk"], (len(got), named, report, err[-3000:])


# --------------------------------------------------------------------------
# enable: bounded whatever the address does
# --------------------------------------------------------------------------

ENABLE_MARGIN = 1.0  # what giving the attempt up may add, on a loaded machine


@pytest.mark.parametrize("address, bound", [
    ("drops SYNs", 1.0),
    ("accepts late and never answers", 3.0),
])
def test_enable_returns_within_the_connect_timeout_and_names_the_time_waited(
        sink, caplog, monkeypatch, syn_dropping_port, late_accepting_server, address, bound):
    caplog.set_level(logging.DEBUG, LOGGER)
    monkeypatch.setitem(vars(settings), "HISTORIAN_CONNECT_TIMEOUT", bound)
    # The late one takes connections once the client's first SYN was dropped:
    # its second comes through (after about a second) and is never answered.
    port = syn_dropping_port if address == "drops SYNs" else late_accepting_server(0.5)
    start = time.monotonic()
    sink.enable(run_id="r", moniker_mqtt=f"mqtt://127.0.0.1:{port}")
    took = time.monotonic() - start
    assert bound <= took < bound + ENABLE_MARGIN, took
    errors = messages(caplog, logging.ERROR)
    assert len(errors) == 1, errors
    waited = re.fullmatch(r"Could not connect to MQTT Broker: no (?:connection to|acknowledgement from) the broker "
                          r"within (\d+\.\d) seconds", errors[0])
    assert waited, errors
    assert bound - 0.05 <= float(waited.group(1)) <= took + 0.05, (errors, took)
    if address != "drops SYNs":
        assert "acknowledgement" in errors[0], errors
    assert messages(caplog, logging.WARNING) == [f"Could not connect to the MQTT Broker at mqtt://127.0.0.1:{port}"]
    assert sink._is_failed


# Enables the sink at an address whose host name's lookup never answers:
# first, or as a move away from a broker it publishes to (`first`). Prints
# how long that `enable` took and what it logged, then ends normally.
STALLED_ENABLE = ENABLE_CONNECTED + """
import json, logging, sys, time

stalled, first = sys.argv[1:3]
logged = []
logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(
    type("Lines", (logging.Handler,), {"emit": lambda self, r: logged.append((r.levelname, r.getMessage()))})())
if first:
    enable_connected(run_id="run-0", moniker_mqtt=first, topic="run-events")
    for i in range(20):
        sink.sink("before", str(i))
began = time.monotonic()
sink.enable(run_id="run-1", moniker_mqtt=stalled, topic="run-events")
returned = time.monotonic()
print(json.dumps({"took": returned - began, "returned": returned, "logged": logged, "failed": sink._is_failed}),
      flush=True)
"""


# The lookup never returns: the thread making it is left to itself, and
# holds up neither `enable` nor the exit.
@pytest.mark.parametrize("first", [False, True], ids=["first enable", "move to another broker"])
def test_enable_returns_within_the_connect_timeout_whatever_the_name_lookup_does(
        mqtt_broker, stalled_lookup, first):
    bound, flush = 1.0, 1.0
    proc = start_script(STALLED_ENABLE, stalled_lookup.url(mqtt_broker.port), mqtt_broker.url() if first else "",
                        env=dict(stalled_lookup.env, QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT=str(bound),
                                 QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT=str(flush)))
    try:
        out, err = proc.communicate(timeout=60)
        ended = time.monotonic()
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    report = json.loads(out)
    assert bound <= report["took"] < bound + ENABLE_MARGIN, (report, err[-3000:])
    errors = [m for level, m in report["logged"] if level == "ERROR"]
    waited = re.fullmatch(r"Could not connect to MQTT Broker: no connection to the broker within (\d+\.\d) seconds: "
                          rf"the host name {re.escape(stalled_lookup.name)} was not resolved in that time",
                          errors[0] if len(errors) == 1 else "")
    assert waited, report
    assert bound - 0.05 <= float(waited.group(1)) <= report["took"] + 0.05, report
    assert ("WARNING", f"Could not connect to the MQTT Broker at {stalled_lookup.url(mqtt_broker.port)}") in (
        [tuple(entry) for entry in report["logged"]])
    assert report["failed"]
    assert ended - report["returned"] < flush + EXIT_MARGIN + FINALIZING, (ended - report["returned"], err[-3000:])
    assert stalled_lookup.held  # (the lookup was held all along)


# The sink publishes to a broker named by a host name; once the test has
# held that name's lookups and ended the broker, the client tries again and
# its reconnection waits for the lookup. Ten records wait meanwhile; then the
# sink moves to another broker. Prints how long after the move the old
# connection's drops were named (None: not within 30 seconds).
MOVE_FROM_A_STALLED_RECONNECT = ENABLE_CONNECTED + """
import json, logging, sys, threading, time

url1, url2 = sys.argv[1:3]
named = []
logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(type("Moved", (logging.Handler,), {
    "emit": lambda self, r: named.append((time.monotonic(), r.getMessage())) if "before the historian moved" in
    r.getMessage() else None})())
enable_connected(run_id="run-1", moniker_mqtt=url1, topic="run-events")
print("enabled", flush=True)
sys.stdin.readline()  # lookups held, the broker gone
deadline = time.monotonic() + 30
while sink._client.is_connected() and time.monotonic() < deadline:
    time.sleep(0.01)
while not any(t.name == "telemetry-sink-lookup" for t in threading.enumerate()) and time.monotonic() < deadline:
    time.sleep(0.01)
for i in range(10):
    sink.sink("step", str(i))
moved = time.monotonic()
sink.enable(run_id="run-2", moniker_mqtt=url2, topic="run-events")
while not named and time.monotonic() < moved + 30:
    time.sleep(0.01)
print(json.dumps({"after": named[0][0] - moved if named else None, "lines": [m for _, m in named]}), flush=True)
"""


def test_a_move_away_from_a_client_whose_reconnection_waits_for_a_lookup_names_its_drops_within_the_bound(
        mqtt_broker, another_mqtt_broker, stalled_lookup):
    bound = 1.0
    stalled_lookup.answer()
    proc = start_script(MOVE_FROM_A_STALLED_RECONNECT, stalled_lookup.url(mqtt_broker.port), another_mqtt_broker.url(),
                        env=dict(stalled_lookup.env, QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT=str(bound)))

    def held_and_gone():
        stalled_lookup.hold()
        mqtt_broker.kill()

    out, err = go_when_ready(proc, "enabled\n", mqtt_broker, held_and_gone, timeout=120)
    assert proc.returncode == 0, err[-3000:]
    report = json.loads(out)
    # The old connection is given `bound` seconds after the move; ending its client takes a moment more.
    assert report["after"] is not None and report["after"] < bound + 2 * ENABLE_MARGIN, (report, err[-3000:])
    assert report["lines"] == [f"Dropped 10 run events sunk before the historian moved: the MQTT Broker at "
                               f"{stalled_lookup.url(mqtt_broker.port)} did not take them within {bound} seconds"]


# The sink publishes to a broker named by a host name whose every lookup
# answers late; the test ends the broker and, once the client's reconnection
# has been refused after a lookup that answered, starts it again. Of the
# records sunk while the broker is away, as many as the sink keeps wait and
# the rest are dropped: the script says what was logged by then (the drops
# are named within a second or two). Then it says how long after the broker
# was back its client was connected (None: not within a minute), sinks more
# once the episode of drops has ended, and ends normally once the test has
# them. Once the sink is enabled, the lookups take as long as the second
# argument says and answer with the addresses of the third (when given); the
# client's reconnects have the program's bound.
SLOW_LOOKUPS_RESTART = ENABLE_CONNECTED + """
import json, logging, os, sys, time

logged = []
logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(
    type("Lines", (logging.Handler,), {"emit": lambda self, r: logged.append(r.getMessage())})())
sink._max_waiting_records = 100
enable_connected(run_id="run-1", moniker_mqtt=sys.argv[1], topic="run-events")
client = sink._client
for variable, value in zip(("QVX_STALLED_DELAY", "QVX_STALLED_AS"), sys.argv[2:]):
    if value:
        os.environ[variable] = value
print(json.dumps({"connected": client is not None and client.is_connected()}), flush=True)
sys.stdin.readline()  # the broker is gone
deadline = time.monotonic() + 30
while client.is_connected() and time.monotonic() < deadline:
    time.sleep(0.01)
for i in range(150):
    sink.sink("away", str(i))
while not logged and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps(list(logged)), flush=True)
sys.stdin.readline()  # the broker is back
back = time.monotonic()
while not client.is_connected() and time.monotonic() < back + 60:
    time.sleep(0.01)
print(json.dumps({"back_after": time.monotonic() - back if client.is_connected() else None}), flush=True)
while not any(m.startswith("The run events waiting") for m in list(logged)) and time.monotonic() < back + 60:
    time.sleep(0.01)  # (the drops end)
for i in range(100):
    sink.sink("back", str(i))
sys.stdin.readline()
"""


def reconnect_worst(bound, lookup, silent):
    """How long after its broker is back a client reconnects at most, as
    docs/run-events.md says: with lookups that answer within the bound, the
    attempt under way may still wait out the bound for an address that does
    not answer, then the back-off; with slower lookups, only every other
    attempt has addresses to connect to: the lookup's time and the back-off
    twice, and the bound once more when an address does not answer."""
    if lookup <= bound:
        return bound + BACK_OFF
    return lookup + 2 * BACK_OFF + (bound if silent else 0.0)


def restart_while_reconnecting(broker, mqtt_subscriber, stalled_lookup, bound, after, later=None, addresses="",
                               offset=0.0):
    """Runs SLOW_LOOKUPS_RESTART: the broker is killed and, `offset` seconds
    after a reconnection's lookup has answered (and its connection was
    refused), started again while the process is held. Reconnects have
    `bound` (the first `enable` has time enough for a loaded machine). Gives
    how long after the broker was back the client was connected, the records
    that arrived and the process's standard error."""
    stalled_lookup.answer()
    proc = start_script(SLOW_LOOKUPS_RESTART, stalled_lookup.url(broker.port), str(later or ""), addresses,
                        env=dict(stalled_lookup.answering(after), QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT=str(bound),
                                 QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT="5"))
    try:
        line = proc.stdout.readline()
        assert line and json.loads(line) == {"connected": True}, (line, proc.kill(), proc.communicate(timeout=60))
        broker.kill()
        answered = stalled_lookup.answered
        proc.stdin.write("gone\n")
        proc.stdin.flush()
        # Named as for a broker that is away.
        logged = json.loads(proc.stdout.readline())
        assert len(logged) == 1 and re.fullmatch(r"Dropping run events: 100 run events wait for the MQTT Broker "
                                                 r"\(\d+ messages of \d+ bytes written\), as many as the sink keeps",
                                                 logged[0]), logged
        # A reconnection's lookup has answered and its connection was refused.
        assert wait_until(lambda: stalled_lookup.answered > answered, timeout=max(after, later or 0) + 30)
        time.sleep(offset)  # (a phase of the client's cycle of attempts and pauses)
        with held(proc):
            broker.restart()
            sub = mqtt_subscriber(broker, "run-events")
        proc.stdin.write("back\n")
        proc.stdin.flush()
        back_after = json.loads(proc.stdout.readline())["back_after"]
        wait_until(lambda: len(records_by_topic(sub)) >= 200, timeout=60)
        _, err = proc.communicate("end\n", timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    return back_after, [(r["category"], r["category_sub"]) for _, r in records_by_topic(sub)], err


def assert_every_record_once(got, err):
    """What SLOW_LOOKUPS_RESTART sank arrived once each, but for the 50 it
    dropped while the broker was away, which it named."""
    assert sorted(got) == sorted([("away", str(i)) for i in range(100)] + [("back", str(i)) for i in range(100)])
    assert reported_drops(err) == 50, err[-3000:]


# Lookups that take 0.9 of the bound once the sink is connected, and as
# long as a dead first name server (the C library's 5 s timeout) from the
# start, under a bound long enough for it: each reconnect has the whole bound
# for its lookup and connection. Lookups that take longer than the bound
# once the sink is connected (`later`): every reconnect gives its lookup up,
# and the addresses that lookup finds serve the next one; the broker comes
# back at phases spread over the client's cycle of attempts and pauses (the
# first `enable` is not what these look at: it has time enough for a loaded
# machine). The client comes back within what the docs say once the broker is
# back; what waited goes out.
@pytest.mark.parametrize("bound, after, later, offset", [
    (4.0, 0.0, 3.6, 0.0),
    (10.0, 5.1, None, 0.0),
    (1.0, 0.0, 1.5, 0.0),
    (1.0, 0.0, 1.5, 1.6),
    (1.0, 0.0, 1.5, 3.2),
])
def test_a_client_whose_lookups_answer_late_is_back_soon_after_its_broker(
        mqtt_broker, mqtt_subscriber, stalled_lookup, bound, after, later, offset):
    back_after, got, err = restart_while_reconnecting(mqtt_broker, mqtt_subscriber, stalled_lookup, bound, after,
                                                      later, offset=offset)
    worst = reconnect_worst(bound, later or after, silent=False)
    assert back_after is not None and back_after < worst + LOAD_MARGIN, (back_after, worst, err[-3000:])
    assert_every_record_once(got, err)


# The broker's host name has two addresses, and both drop connection
# attempts: the sink connects to it at its first `enable`, in a move away from
# a broker it publishes to under that name, or as a forked child whose
# parent published there (the name's addresses changed after the fork). The
# script says how long the connection took to fail (for the child: until its
# warning) and what was logged.
SILENT_ADDRESSES = ENABLE_CONNECTED + """
import json, logging, os, sys, time
from fork_child import wait_child

url, silent, how = sys.argv[1:4]
logged = []
logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(type("Lines", (logging.Handler,), {
    "emit": lambda self, r: logged.append((time.monotonic(), r.levelname, r.getMessage()))})())
if how != "first enable":
    enable_connected(run_id="run-0", moniker_mqtt=url, topic="run-events")
os.environ["QVX_STALLED_AS"] = silent
began = time.monotonic()
if how == "forked child":
    pid = os.fork()
    if pid == 0:
        began = time.monotonic()
        sink.sink("first", "0")
        while (not any(m.endswith("run events wait while the client tries again") for _, _, m in list(logged))
               and time.monotonic() < began + 60):
            time.sleep(0.01)
        warned = [t for t, _, m in list(logged) if m.endswith("run events wait while the client tries again")]
        print(json.dumps({"took": warned[0] - began if warned else None,
                          "logged": [(level, m) for t, level, m in list(logged) if t >= began]}), flush=True)
        os._exit(0)
    assert wait_child(pid, 120) == 0
else:
    sink.enable(run_id="run-1", moniker_mqtt=url, topic="run-events")
    print(json.dumps({"took": time.monotonic() - began,
                      "logged": [(level, m) for t, level, m in logged if t >= began]}), flush=True)
"""


@pytest.mark.parametrize("how", ["first enable", "move", "forked child"])
def test_a_name_whose_every_address_drops_connection_attempts_is_given_up_within_the_bound(
        mqtt_broker, stalled_lookup, syn_dropping_addresses, how):
    bound = 2.0
    hosts, port = syn_dropping_addresses
    stalled_lookup.answer()
    url = stalled_lookup.url(mqtt_broker.port)
    proc = start_script(SILENT_ADDRESSES, url, ",".join(f"{host}:{port}" for host in hosts), how,
                        env=dict(stalled_lookup.answering(), QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT=str(bound),
                                 QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT="1"))
    try:
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    report = json.loads(out)
    assert report["took"] is not None and report["took"] < bound + ENABLE_MARGIN, (report, err[-3000:])
    errors = [m for level, m in report["logged"] if level == "ERROR"]
    if how == "forked child":
        assert errors == [], report
        warnings = [m for level, m in report["logged"] if level == "WARNING"]
        waited = re.fullmatch(rf"Could not connect to the MQTT Broker at {re.escape(url)} \(no connection to the "
                              r"broker within (\d+\.\d) seconds\); run events wait while the client tries again",
                              warnings[0] if len(warnings) == 1 else "")
    else:
        waited = re.fullmatch(r"Could not connect to MQTT Broker: no connection to the broker within (\d+\.\d) "
                              r"seconds", errors[0] if len(errors) == 1 else "")
    assert waited and bound - 0.05 <= float(waited.group(1)) <= report["took"] + 0.05, report


# The broker's host name answers with addresses that fail before the
# broker's own, which comes last: a connection tries them in turn within its
# one deadline, each beside those under way, and reaches the broker. The
# sink connects to the name at its first `enable`, in a move away from a
# broker it publishes to under that name, as a forked child whose parent
# published there, or at the exit, while its client reconnects after a
# broker restart (the name's addresses changed after the first connection).
# That connection has the program's bound (the exit's: each reconnect); those
# before it have time enough for a loaded machine. The script says how long
# the connection took (None: not made) and what was logged meanwhile; it
# sinks 100 records once connected (the child: at once; at the exit: while
# the broker is away).
ADDRESSES_IN_TURN = ENABLE_CONNECTED + """
import json, logging, os, sys, time
import paho.mqtt.client
from fork_child import wait_child
from quillavex_core.utils import json_fallback

url, addresses, how = sys.argv[1:4]
logged = []
logging.getLogger("quillavex_core.singletons.telemetry_sink").addHandler(type("Lines", (logging.Handler,), {
    "emit": lambda self, r: logged.append((time.monotonic(), r.levelname, r.getMessage()))})())

def connected():
    return sink._client is not None and sink._client.is_connected()

def until(test):
    deadline = time.monotonic() + 60
    while not test() and time.monotonic() < deadline:
        time.sleep(0.005)

def sink_100():
    for i in range(100):
        sink.sink("sunk", str(i))

def report(began):
    print(json.dumps({"took": time.monotonic() - began if connected() else None,
                      "logged": [(level, m) for t, level, m in list(logged) if t >= began]}), flush=True)

if how != "first enable":
    enable_connected(run_id="run-0", moniker_mqtt=url, topic="run-events")
os.environ["QVX_STALLED_AS"] = addresses
began = time.monotonic()
if how in ("first enable", "move"):
    sink.enable(run_id="run-1", moniker_mqtt=url, topic="run-events")
    report(began)
    sink_100()
elif how == "forked child":
    pid = os.fork()
    if pid == 0:
        began = time.monotonic()
        sink_100()
        until(connected)
        report(began)
        sys.exit(0)
    assert wait_child(pid, 120) == 0
else:
    print(json.dumps("connected"), flush=True)
    sys.stdin.readline()  # the broker is gone
    until(lambda: not connected())
    sink_100()
    print(json.dumps("away"), flush=True)
    sys.stdin.readline()  # the broker is back: the process ends
"""

# The addresses before the broker's: given the silent ones (full queues) and
# a refused one.
FAILING_FIRST = {
    "silent, then the broker": lambda silent, refused: silent[:1],
    "silent, silent, then the broker": lambda silent, refused: silent,
    "refused, then the broker": lambda silent, refused: [refused],
}


@pytest.fixture(params=FAILING_FIRST.values(), ids=FAILING_FIRST.keys())
def failing_first(request, mqtt_broker, syn_dropping_addresses, closed_port):
    """The addresses of the broker's host name ("host:port", comma-separated):
    one or two that fail first, then the broker's."""
    hosts, port = syn_dropping_addresses
    failing = request.param([f"{host}:{port}" for host in hosts], f"127.0.0.1:{closed_port}")
    return ",".join(failing + [f"127.0.0.1:{mqtt_broker.port}"])


# The bound of the connection under test: a first one has time enough for a
# loaded machine (the first address may not take it all), a reconnect less.
@pytest.mark.parametrize("how, bound", [("first enable", 5.0), ("move", 5.0), ("forked child", 5.0),
                                        ("the exit", 2.0)])
def test_a_name_whose_first_addresses_fail_reaches_the_broker_at_a_later_one(
        mqtt_broker, mqtt_subscriber, stalled_lookup, failing_first, how, bound):
    stalled_lookup.answer()
    sub = mqtt_subscriber(mqtt_broker, "run-events")
    proc = start_script(ADDRESSES_IN_TURN, stalled_lookup.url(mqtt_broker.port), failing_first, how,
                        env=dict(stalled_lookup.answering(), QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT=str(bound),
                                 QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT=str(bound + BACK_OFF + LOAD_MARGIN)))
    try:
        if how == "the exit":
            assert json.loads(proc.stdout.readline()) == "connected", proc.communicate(timeout=60)
            mqtt_broker.kill()
            proc.stdin.write("gone\n")
            proc.stdin.flush()
            assert json.loads(proc.stdout.readline()) == "away", proc.communicate(timeout=60)
            with held(proc):
                mqtt_broker.restart()
                sub = mqtt_subscriber(mqtt_broker, "run-events")
        out, err = proc.communicate("end\n", timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-3000:]
    if how != "the exit":
        report = json.loads(out)
        assert report["took"] is not None and report["took"] < bound + BACK_OFF + LOAD_MARGIN, (report, err[-3000:])
        assert [line for line in report["logged"] if line[0] != "DEBUG"] == [], report
    # Delivered by the exit's flush, or before.
    wait_until(lambda: len(records_by_topic(sub)) >= 100, timeout=30)
    got = [(r["category"], r["category_sub"]) for _, r in records_by_topic(sub)]
    assert sorted(got) == sorted(("sunk", str(i)) for i in range(100)), err[-3000:]
    assert reported_drops(err) == 0 and "Dropping run events" not in err, err[-3000:]


# The same after a broker restart: the client's reconnects try every address
# (the first, the one it reached last) and are back within the bound and the
# back-off once the broker is.
def test_a_client_whose_name_fails_first_reconnects_soon_after_its_broker(
        mqtt_broker, mqtt_subscriber, stalled_lookup, failing_first):
    bound = 2.0
    back_after, got, err = restart_while_reconnecting(mqtt_broker, mqtt_subscriber, stalled_lookup, bound, 0.0,
                                                      addresses=failing_first)
    worst = reconnect_worst(bound, 0.0, silent=True)
    assert back_after is not None and back_after < worst + LOAD_MARGIN, (back_after, worst, err[-3000:])
    assert_every_record_once(got, err)


# Threads sink as fast as they can while the sink moves again and again, each
# time to a connection that is frozen once the broker has acknowledged it;
# then they stop and the process ends normally. The exit's flush has every
# lane to publish or count; after the exit the relay lets the broker read
# what the frozen connections held. (bench/sink_exit_bench.py runs this with
# 50 moves on a machine loaded with 3 busy processes per core.)
MOVES_BEFORE_EXIT = """
import json, sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, moves, sinking = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sink._connect_poll_s = 0.005
counts = [0] * sinking
stop = threading.Event()

def body(i):
    while not stop.is_set():
        sink.sink("step", "%d-%d" % (i, counts[i]), {"pad": "x" * 200})
        counts[i] += 1
        if counts[i] % 20 == 0:
            time.sleep(0.001)

sink.enable(run_id="run-0", moniker_mqtt=url, topic="run-0")
threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(sinking)]
for t in threads:
    t.start()
for n in range(1, moves + 1):
    sink.enable(run_id="run-%d" % n, moniker_mqtt=url, topic="run-%d" % n)
stop.set()
for t in threads:
    t.join()
print(json.dumps({"sunk": sum(counts), "exit_at": time.monotonic()}), flush=True)
"""

MOVES = 30
EXIT_MARGIN = 1.0  # what the exit's flush may take past its timeout
FINALIZING = 2.0   # the interpreter's own exit after the flush, on a loaded machine


def test_moves_to_frozen_connections_right_before_exit_are_counted_exactly_within_the_bound(
        tmp_path, mqtt_subscriber, mqtt_relay):
    from conftest_mqtt import _start_broker

    # The subscriber takes a burst when the relay lets go: the broker keeps
    # every message for it.
    broker = _start_broker(tmp_path, ["allow_anonymous true", "max_queued_messages 0"])
    try:
        relay = mqtt_relay(broker)
        relay.freezing = True
        sub = mqtt_subscriber(broker, "#")
        proc = start_script(MOVES_BEFORE_EXIT, relay.url(), str(MOVES), "8",
                            env={"QUILLAVEX_HISTORIAN_CONNECT_TIMEOUT": "2",
                                 "QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "1"})
        out, err = proc.communicate(timeout=120)
        ended = time.monotonic()
        assert proc.returncode == 0, err
        report = json.loads(out)
        assert "Could not connect" not in err, err[-3000:]
        assert relay.frozen() >= MOVES
        relay.thaw()
        named = reported_drops(err)
        wait_until(lambda: arrived(sub) + named >= report["sunk"], timeout=60)
        got = [r["category_sub"] for _, r in records_by_topic(sub)]
        assert len(got) == len(set(got)), "a record arrived twice"
        assert len(got) + named == report["sunk"], (len(got), named, report, err[-3000:])
        assert ended - report["exit_at"] < 1 + EXIT_MARGIN + FINALIZING, (ended - report["exit_at"], err[-3000:])
    finally:
        broker.stop()


# --------------------------------------------------------------------------
# Callers that sink faster than the publisher sends; a long outage
# --------------------------------------------------------------------------

# THREADS threads sink as fast as they can for SECONDS seconds, each record
# named by its thread and number; the main thread samples the process's
# resident memory meanwhile. Then it prints what was sunk, the growth of the
# resident memory and when it began to exit, and ends normally; once the
# sink's part of the exit has ended it prints when that was. An episode of
# drops that goes on is named every REPORT seconds.
FLAT_OUT = """
import atexit, json, sys, threading, time

# Registered before the sink's exit hook: runs after it.
atexit.register(lambda: print(json.dumps({"flushed_at": time.monotonic()}), flush=True))
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, threads, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sink._drops_report_s = float(sys.argv[4])

def rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

sink.enable(run_id="run-1", moniker_mqtt=url)
counts = [0] * threads
stop = threading.Event()
data = {"time_ms": 1.5}

def flat_out(slot):
    call, n = sink.sink, 0
    while not stop.is_set():
        call("step", "%d-%d" % (slot, n), data)
        n += 1
    counts[slot] = n

workers = [threading.Thread(target=flat_out, args=(t,)) for t in range(threads)]
base = peak = rss()
for w in workers:
    w.start()
end = time.monotonic() + seconds
while time.monotonic() < end:
    peak = max(peak, rss())
    time.sleep(0.02)
stop.set()
for w in workers:
    w.join()
peak = max(peak, rss())
print(json.dumps({"sunk": sum(counts), "grew": peak - base, "exit_at": time.monotonic()}), flush=True)
"""

FLAT_OUT_SECONDS = 12.0
FLAT_OUT_REPORT = 3.0
FLAT_OUT_GROWTH = 96 * 2 ** 20
FLUSH_TIMEOUT = 2.0


@pytest.mark.parametrize("threads", [1, 3])
def test_callers_sinking_flat_out_keep_memory_within_the_cap_and_every_record_is_accounted_for(
        mqtt_keeping_broker, mqtt_subscriber, threads):
    sub = mqtt_subscriber(mqtt_keeping_broker)
    proc = start_script(FLAT_OUT, mqtt_keeping_broker.url(), str(threads), str(FLAT_OUT_SECONDS),
                        str(FLAT_OUT_REPORT), dev=False,
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": str(FLUSH_TIMEOUT)})
    try:
        out, err = proc.communicate(timeout=FLAT_OUT_SECONDS + 120)
    finally:
        proc.kill()
    ended = time.monotonic()
    assert proc.returncode == 0, err
    report, flushed = map(json.loads, out.splitlines())
    report.update(flushed, ended=ended)
    assert report["grew"] <= FLAT_OUT_GROWTH, (report, err[-3000:])
    # The sink's part of the exit, from the moment the program began to exit
    # until the sink's exit hook has ended (both marked by the program), is
    # within the flush timeout plus a second, as the docs say, however far
    # behind its publisher is; a loaded machine may add a little. An exit that
    # waits for something it should not (a connection's bound, 30 seconds
    # here, or a thread that does not end) takes longer. What the interpreter
    # does after the sink's hook is not measured here: on a loaded machine it
    # takes seconds of its own (the exit tests above bound the whole exit).
    assert report["flushed_at"] - report["exit_at"] <= FLUSH_TIMEOUT + 1.0 + LOAD_MARGIN, (report, err[-3000:])
    named = reported_drops(err)
    wait_until(lambda: len(records_by_topic(sub)) + named >= report["sunk"], timeout=120)
    got = [r["category_sub"] for _, r in records_by_topic(sub)]
    assert len(got) == len(set(got)), "a record arrived twice"
    # Every drop is named exactly once: what arrived and what was named add
    # up to what was sunk, no more, no less.
    assert len(got) + named == report["sunk"], (len(got), named, report, err[-3000:])
    # Each episode of drops is named when it starts and when it ends (or at
    # the exit, when it had not ended), and in between every few seconds:
    # recoveries between floods do not start new episodes, and the log gets
    # a line a second at most.
    starts = err.count("Dropping run events: ")
    ends = len(re.findall(r"run events were dropped meanwhile", err))
    assert starts == ends, err[-3000:]
    lines = [line for line in err.splitlines() if "run events" in line]
    assert len(lines) <= FLAT_OUT_SECONDS, err[-3000:]


# The publisher never comes back to the lane between the records that begin
# an episode of drops and the exit: it is held in the client's `publish` with
# the first record. The exit names the episode when it began and that it had
# not ended.
EPISODE_BEFORE_THE_EXIT = """
import sys, threading, time
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

sink.enable(run_id="run-1", moniker_mqtt=sys.argv[1])
sink._max_waiting_records = 100
deadline = time.monotonic() + 60
while not sink._client.is_connected():
    assert time.monotonic() < deadline, "not connected"
    time.sleep(0.01)
entered, held = threading.Event(), threading.Event()
publish = sink._client.publish

def held_publish(*args, **kwargs):
    if threading.current_thread() is not threading.main_thread():
        entered.set()
        held.wait()
    return publish(*args, **kwargs)

sink._client.publish = held_publish
sink.sink("step", "first", {})
assert entered.wait(60), "the publisher did not publish"
for n in range(300):
    sink.sink("step", str(n), {"n": n})
"""


def test_an_episode_of_drops_the_publisher_never_came_to_is_named_when_it_began_and_at_the_exit(mqtt_broker):
    proc = start_script(EPISODE_BEFORE_THE_EXIT, mqtt_broker.url(), dev=False,
                        env={"QUILLAVEX_HISTORIAN_EXIT_FLUSH_TIMEOUT": "0.5"})
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    # The first record is in the held publisher's hands, 99 more are queued.
    assert re.findall(r"Dropping run events: (\d+) run events wait", err) == ["100"], err
    assert re.findall(r"before the exit; (\d+) run events were dropped meanwhile", err) == ["201"], err


# The process enables the sink and forks a child, whose sink connects on its
# first record. Both wait (commands on standard input, relayed to the child
# through a pipe) until their clients are away, sink AWAY_RECORDS records
# each while the broker is down, wait until their clients are back and print
# when that was; then both end normally.
OUTAGE = """
import os, sys, threading, time
from fork_child import wait_child
from quillavex_core.singletons.telemetry_sink import telemetry_sink as sink

url, records = sys.argv[1], int(sys.argv[2])
sink.enable(run_id="run-1", moniker_mqtt=url)

def say(*words):
    # One write a line: the parent's and the child's lines never interleave.
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())

def until(test, what, timeout):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            say(what)
            os._exit(3)
        time.sleep(0.005)

def connected():
    return sink._client is not None and sink._client.is_connected()

def ride_out(who, down):
    until(connected, who + " never connected", 60)
    # The client's own word for when it lost its connection and got it back.
    lost, back, back_at = threading.Event(), threading.Event(), []
    sink._client.on_disconnect = lambda *args: lost.set()

    def on_connect(*args):
        if lost.is_set() and not back.is_set():
            back_at.append(time.monotonic())
            back.set()

    sink._client.on_connect = on_connect
    say(who, "up")
    down()
    until(lost.is_set, who + " stays connected", 60)
    for i in range(records):
        sink.sink("away", "%s-%d" % (who, i))
    say(who, "away")
    until(back.is_set, who + " never came back", 600)
    say(who, "back", back_at[0])

def told_down(line):
    assert line == "down\\n", line

read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(write)
    sink.sink("first", "child")
    def from_parent():
        with os.fdopen(read) as pipe:
            told_down(pipe.readline())

    ride_out("child", from_parent)
    sys.exit(0)
os.close(read)
sink.sink("first", "parent")

def relayed():
    line = sys.stdin.readline()
    os.write(write, line.encode())
    told_down(line)

ride_out("parent", relayed)
status = wait_child(pid, 60)
assert status == 0, status
"""

OUTAGE_SECONDS = 150
AWAY_RECORDS = 500
BACK_WITHIN = 6.0


def told(proc):
    """What the process and its child said, once both are ended."""
    os.killpg(proc.pid, signal.SIGKILL)
    out, err = proc.communicate(timeout=60)
    return out, err[-3000:]


def test_after_a_long_outage_parent_and_forked_child_are_back_soon_after_the_broker_and_deliver(
        mqtt_broker, mqtt_relay, mqtt_subscriber):
    # The clients reach the broker through a relay, shut while the broker is
    # away and opened again only once the test's subscriber listens on the
    # restarted broker: what the clients send as soon as they are back cannot
    # come before the subscriber.
    relay = mqtt_relay(mqtt_broker)
    proc = start_script(OUTAGE, relay.url(), str(AWAY_RECORDS), start_new_session=True)
    try:
        up = sorted(proc.stdout.readline() for _ in range(2))
        assert up == ["child up\n", "parent up\n"], (up, told(proc))
        mqtt_broker.kill()
        relay.shut()
        proc.stdin.write("down\n")
        proc.stdin.flush()
        away = sorted(proc.stdout.readline() for _ in range(2))
        assert away == ["child away\n", "parent away\n"], (away, told(proc))
        time.sleep(OUTAGE_SECONDS)
        mqtt_broker.restart()
        sub = mqtt_subscriber(mqtt_broker)
        relay.reopen()
        restarted = time.monotonic()
        back = {}
        for _ in range(2):
            line = proc.stdout.readline().split()
            assert line[1:2] == ["back"], (line, told(proc))
            back[line[0]] = float(line[2]) - restarted
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == 0, err
    # Back within a few seconds of the broker, however long it was away.
    assert all(after <= BACK_WITHIN for after in back.values()), (back, err[-3000:])
    # What waited meanwhile arrives.
    expected = {"%s-%d" % (who, i) for who in ("parent", "child") for i in range(AWAY_RECORDS)}
    wait_until(lambda: expected <= {r["category_sub"] for _, r in records_by_topic(sub)}, timeout=60)
    got = [r["category_sub"] for _, r in records_by_topic(sub) if r["category"] == "away"]
    assert sorted(got) == sorted(expected), (len(got), err[-3000:])
    assert "dropped" not in err.lower(), err[-3000:]
