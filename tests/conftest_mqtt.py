"""MQTT test parts: real mosquitto brokers on free loopback ports (anonymous
or with a password file; a broker can be frozen, killed and started again),
a closed port, a TCP listener that never answers, and a subscriber that
collects what arrives.

Test modules import the fixtures they use:
    from conftest_mqtt import mqtt_broker, mqtt_subscriber  # noqa: F401
"""
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import uuid

import pytest

from conftest import require_service

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"

BROKER_START_TIMEOUT = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, port, conf, log, user=None, password=None):
        self.host = "127.0.0.1"
        self.port = port
        self.user = user
        self.password = password
        self.proc = None
        self.conf = conf
        self.log = log
        self.log_path = None  # what the broker logs

    def freeze(self):
        """The broker keeps its connections but stops reading them (SIGSTOP)."""
        self.proc.send_signal(signal.SIGSTOP)

    def thaw(self):
        self.proc.send_signal(signal.SIGCONT)

    def kill(self):
        """The broker goes away: its connections close."""
        self.proc.kill()
        self.proc.wait()

    def restart(self):
        """A broker that went away comes back on its port, with no session of
        before (persistence is off)."""
        proc = _launch(self.conf, self.log, self.port)
        if proc is None:
            pytest.fail("mosquitto did not start again: " + self.log_path.read_text())
        self.proc = proc

    def stop(self):
        _stop(self.proc, self.log)

    def url(self, userinfo=None):
        auth = f"{userinfo}@" if userinfo else ""
        return f"mqtt://{auth}{self.host}:{self.port}"


def _start_broker(tmp_path, extra_config, user=None, password=None, attempts=3):
    require_service(os.access(MOSQUITTO, os.X_OK), f"the MQTT broker ({MOSQUITTO}) is not installed")
    for attempt in range(attempts):
        started = _try_start(tmp_path, extra_config)
        if started is not None:
            proc, conf, log, port = started
            broker = Broker(port, conf, log, user, password)
            broker.proc = proc
            broker.log_path = tmp_path / f"mosquitto-{port}.log"
            return broker
    pytest.fail("mosquitto did not start: " + "".join(p.read_text() for p in tmp_path.glob("mosquitto-*.log")))


def _try_start(tmp_path, extra_config):
    """Starts a broker on a free port; None when it did not come up (the port
    was taken meanwhile, say)."""
    port = free_port()
    conf = tmp_path / f"mosquitto-{port}.conf"
    lines = [
        f"listener {port} 127.0.0.1",
        # As root the broker would switch to its own user and lose access to
        # the test's files; stay the current user.
        "user root" if os.geteuid() == 0 else "",
        "persistence false",
        "log_dest stderr",
    ] + extra_config
    conf.write_text("\n".join(lines) + "\n")
    log = open(tmp_path / f"mosquitto-{port}.log", "wb")
    proc = _launch(conf, log, port)
    if proc is None:
        log.close()
        return None
    return proc, conf, log, port


def _launch(conf, log, port):
    """Runs mosquitto with `conf` until it takes connections on `port`; None
    when it does not."""
    proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + BROKER_START_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc
        except OSError:
            time.sleep(0.05)
    _stop(proc)
    return None


def _stop(proc, log=None):
    if proc.poll() is None:
        proc.send_signal(signal.SIGCONT)  # a frozen broker takes SIGTERM only once thawed
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    if log is not None:
        log.close()


@pytest.fixture
def mqtt_broker(tmp_path):
    """An anonymous broker on a free loopback port."""
    broker = _start_broker(tmp_path, ["allow_anonymous true"])
    yield broker
    broker.stop()


@pytest.fixture
def another_mqtt_broker(tmp_path):
    """A second anonymous broker, on a port of its own."""
    broker = _start_broker(tmp_path, ["allow_anonymous true"])
    yield broker
    broker.stop()


@pytest.fixture
def mqtt_password_broker(tmp_path):
    """A broker that admits only the user `historian` with its password (the
    password has characters that must be percent-encoded in a URL)."""
    require_service(os.access(MOSQUITTO_PASSWD, os.X_OK), "mosquitto_passwd is not installed")
    user, password = "historian", "s3cr@t:pw"
    pwfile = tmp_path / "passwords"
    subprocess.run([MOSQUITTO_PASSWD, "-b", "-c", str(pwfile), user, password], check=True,
                   capture_output=True)
    broker = _start_broker(tmp_path, ["allow_anonymous false", f"password_file {pwfile}"], user, password)
    yield broker
    broker.stop()


@pytest.fixture
def closed_port():
    """A loopback port nobody listens on."""
    return free_port()


@pytest.fixture
def silent_server():
    """A loopback TCP port that accepts connections and never answers."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    held = []
    stop = threading.Event()

    def accept():
        srv.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
                held.append(conn)
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    yield srv.getsockname()[1]
    stop.set()
    t.join()
    for c in held:
        c.close()
    srv.close()


class Subscriber:
    """A paho client subscribed to one topic; keeps every message's payload."""

    def __init__(self, broker, topic):
        import paho.mqtt.client as mqtt

        self.messages = []
        self.topics = []  # the topic of each message
        self._cond = threading.Condition()
        self._subscribed = threading.Event()
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id="test-sub-" + uuid.uuid4().hex)
        if broker.user:
            self.client.username_pw_set(broker.user, broker.password)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *a: self._subscribed.set()
        self.client.connect(broker.host, broker.port)
        self.client.loop_start()
        self.client.subscribe(topic)
        if not self._subscribed.wait(10):
            raise AssertionError("the subscription was not acknowledged")

    def _on_message(self, client, userdata, msg):
        with self._cond:
            self.topics.append(msg.topic)
            self.messages.append(msg.payload)
            self._cond.notify_all()

    def wait_for(self, count, timeout=10.0):
        """Waits until `count` messages arrived; returns the payloads."""
        with self._cond:
            self._cond.wait_for(lambda: len(self.messages) >= count, timeout)
            return list(self.messages)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def mqtt_subscriber():
    """Factory: mqtt_subscriber(broker, topic) -> Subscriber (closed after the test)."""
    made = []

    def make(broker, topic="events"):
        sub = Subscriber(broker, topic)
        made.append(sub)
        return sub

    yield make
    for sub in made:
        sub.close()


# For scripts run in a process of their own: what the process itself holds,
# read from /proc. `tasks()` counts its threads; `broker_links(port)` its
# established TCP connections to `port`; `settled(count, at_most)` waits (up
# to a deadline sized for a loaded machine) until a count has come down to
# `at_most` and returns it (a closed connection or an ended thread leaves
# /proc a moment after the call that ended it).
PROCESS_COUNTS = r'''
import os as _os, time as _time

def tasks():
    return len(_os.listdir("/proc/self/task"))

def broker_links(port):
    inodes = set()
    for fd in _os.listdir("/proc/self/fd"):
        try:
            link = _os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                remote, state, inode = fields[2], fields[3], fields[9]
                if int(remote.rsplit(":", 1)[1], 16) == port and state == "01" and inode in inodes:
                    count += 1
    return count

def settled(count, at_most, timeout=20.0):
    deadline = _time.monotonic() + timeout
    while True:
        value = count()
        if value <= at_most or _time.monotonic() >= deadline:
            return value
        _time.sleep(0.02)
'''
