"""MQTT test parts: real mosquitto brokers on free loopback ports (anonymous
or with a password file; a broker can be frozen, killed and started again),
a relay to a broker whose connections can be frozen one by one and whose
new connection attempts can go unanswered, a closed port, a TCP listener that never answers, listeners that drop connection
attempts (for ever, or for a while and then accept and never answer), a
subscriber that collects what arrives, and a resolver that answers nothing for
one made-up host name until the test lets it, or answers it slowly or with
several addresses (a preloaded stand-in for the C library's lookup).

Test modules import the fixtures they use:
    from conftest_mqtt import mqtt_broker, mqtt_subscriber  # noqa: F401
"""
import contextlib
import hashlib
import os
import random
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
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


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def lasting_port():
    """A port for a listener that is given back and bound again (a broker
    restarted on its port): one outside the kernel's ephemeral range, which
    no outgoing connection and no `bind(0)` takes meanwhile. Free when
    chosen; a caller whose bind fails (another program took it) tries
    another."""
    low, high = _ephemeral_range()
    ports = list(range(10000, low)) + list(range(high + 1, 65536))
    while True:
        port = random.choice(ports)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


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


def _start_broker(tmp_path, extra_config, user=None, password=None, attempts=5):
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
    """Starts a broker on a free port that stays its own when it is restarted
    there; None when it did not come up (the port was taken meanwhile, say)."""
    port = lasting_port()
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
    when it does not. Its own log must say that it runs: a connection alone
    may reach another program that took the port meanwhile (another test
    run's broker, say), while this broker failed to listen and ended."""
    with open(log.name, "rb") as f:
        logged_before = len(f.read())
    proc = subprocess.Popen([MOSQUITTO, "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + BROKER_START_TIMEOUT
    while proc.poll() is None and time.monotonic() < deadline:
        with open(log.name, "rb") as f:
            running = b" running" in f.read()[logged_before:]
        try:
            if running:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                if proc.poll() is None:
                    return proc
        except OSError:
            pass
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
def mqtt_keeping_broker(tmp_path):
    """An anonymous broker that keeps every message for a subscriber that
    falls behind (by default it drops messages of quality of service 0
    beyond 1000 waiting for one client), so that a subscriber counts all
    that was published."""
    broker = _start_broker(tmp_path, ["allow_anonymous true", "max_queued_messages 0"])
    yield broker
    broker.stop()


@pytest.fixture
def another_mqtt_broker(tmp_path):
    """A second anonymous broker, on a port of its own."""
    broker = _start_broker(tmp_path, ["allow_anonymous true"])
    yield broker
    broker.stop()


@pytest.fixture
def another_mqtt_keeping_broker(tmp_path):
    """A second broker that keeps every message for a subscriber that falls
    behind (see mqtt_keeping_broker), on a port of its own."""
    broker = _start_broker(tmp_path, ["allow_anonymous true", "max_queued_messages 0"])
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


class Relay:
    """Forwards loopback connections to a broker. A connection made while
    `freezing` is true is frozen once the broker's first answer (its
    acknowledgement of the client) has reached the client: from then on
    nothing the client sends is read, as with a broker that stopped reading,
    while the connection stays up. `thaw` forwards what frozen connections
    hold, their ends included. `shut` closes the relay's connections and stops
    its listening (connection attempts are refused, as by a broker that went
    away) until `reopen` listens again: the test decides when a client that
    keeps trying gets through. The listener keeps its port meanwhile (bound
    to it, outside the kernel's ephemeral range), so nothing else takes it.
    `stall` leaves connection attempts unanswered (the listener's queue of
    connections waiting to be accepted is full, so the kernel drops their
    SYNs, as for a host that drops packets or a frozen broker whose backlog
    is full) while the connections made before go on, until `unstall`: an
    attempt still waiting then gets through when its client sends its SYN
    again. A `window` (bytes) is the receive buffer of the relay's side of
    each connection."""

    def __init__(self, broker, window=None):
        self.broker = broker
        self.freezing = False
        self._window = window
        self._listener = self._listen()
        self.port = self._listener.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._sel = selectors.DefaultSelector()
        self._sel.register(self._listener, selectors.EVENT_READ, ("accept", None))
        self._sel.register(self._wake_r, selectors.EVENT_READ, ("wake", None))
        self._pairs = []
        self.accepted = 0  # connections taken (and passed on to the broker)
        self._thaw = False
        self._stop = False
        self._commands = []  # (what, done): run by the relay's thread
        self._fillers = []  # while stalled: the connections that fill the listener's queue
        self._stalled_ends = set()  # their addresses, to be taken off the queue when unstalled
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def frozen(self):
        return sum(p["frozen"] for p in list(self._pairs))

    def thaw(self):
        self._thaw = True
        self._wake_w.send(b"x")

    def shut(self):
        self._command("shut")

    def reopen(self):
        self._command("reopen")

    def stall(self):
        self._command("stall")
        self._fillers = _fill_queue(self.port)

    def unstall(self):
        fillers, self._fillers = self._fillers, []
        self._stalled_ends = {f.getsockname() for f in fillers}
        for f in fillers:
            f.close()
        self._command("unstall")

    def _listen(self):
        # Bound to a port of its own choosing: a listener bound that way keeps
        # its port when it stops listening (a shutdown), and listens on it
        # again, also beside the relay's own connections of before that wait
        # out their end (TIME_WAIT).
        while True:
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if self._window:
                # Taken over by the connections accepted: what the kernel takes
                # from a frozen connection is about this much, never more.
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self._window)
            try:
                listener.bind(("127.0.0.1", lasting_port()))
                break
            except OSError:
                listener.close()
        listener.listen(128)
        listener.setblocking(False)
        return listener

    def _command(self, what):
        done = threading.Event()
        self._commands.append((what, done))
        self._wake_w.send(b"x")
        if not done.wait(10):
            raise AssertionError(f"the relay did not {what}")

    def _run_command(self, what):
        if what == "stall":
            # No longer accepted, and a queue of one: the fillers fill it.
            self._sel.unregister(self._listener)
            self._listener.listen(0)
        elif what == "unstall":
            # The fillers' ends are taken off the queue and closed; the
            # connection attempts after them are passed on as usual.
            while True:
                try:
                    conn, peer = self._listener.accept()
                except BlockingIOError:
                    break
                if peer in self._stalled_ends:
                    conn.close()
                else:
                    self._pass_on(conn)
            self._listener.listen(128)
            self._sel.register(self._listener, selectors.EVENT_READ, ("accept", None))
        elif what == "shut":
            self._sel.unregister(self._listener)
            # No longer listening, still bound: attempts are refused.
            self._listener.shutdown(socket.SHUT_RDWR)
            for pair in self._pairs:
                self._drop(pair)
                pair["client"].close()
                pair["upstream"].close()
            self._pairs = []
        else:
            self._listener.listen(128)
            self._sel.register(self._listener, selectors.EVENT_READ, ("accept", None))

    def close(self):
        self._stop = True
        self._wake_w.send(b"x")
        self._thread.join(10)
        for p in self._pairs:
            p["client"].close()
            p["upstream"].close()
        for f in self._fillers:
            f.close()
        self._listener.close()
        self._wake_r.close()
        self._wake_w.close()

    def _watch(self, sock, pair, side, on):
        registered = sock in self._sel.get_map() if sock.fileno() >= 0 else False
        if on and not registered:
            self._sel.register(sock, selectors.EVENT_READ, (side, pair))
        elif not on and registered:
            self._sel.unregister(sock)

    def _run(self):
        while not self._stop:
            for key, _ in self._sel.select(0.1):
                kind, pair = key.data
                try:
                    if kind == "accept":
                        self._accept()
                    elif kind == "wake":
                        self._wake_r.recv(4096)
                    else:
                        self._forward(pair, kind)
                except OSError:
                    if pair is not None:
                        self._drop(pair)
            while self._commands:
                what, done = self._commands.pop(0)
                self._run_command(what)
                done.set()
            if self._thaw:
                self._thaw = False
                for pair in self._pairs:
                    if pair["frozen"]:
                        pair["frozen"] = False
                        if not pair["client_done"]:
                            self._watch(pair["client"], pair, "client", True)

    def _accept(self):
        try:
            client, _ = self._listener.accept()
        except BlockingIOError:
            return
        self._pass_on(client)

    def _pass_on(self, client):
        self.accepted += 1
        upstream = socket.create_connection((self.broker.host, self.broker.port), timeout=5)
        pair = {"client": client, "upstream": upstream, "frozen": False, "freeze": self.freezing,
                "client_done": False}
        self._pairs.append(pair)
        self._watch(client, pair, "client", True)
        self._watch(upstream, pair, "upstream", True)

    def _forward(self, pair, side):
        src, dst = (pair["client"], pair["upstream"]) if side == "client" else (pair["upstream"], pair["client"])
        data = src.recv(65536)
        if not data:
            self._watch(src, pair, side, False)
            if side == "client":
                pair["client_done"] = True
            dst.shutdown(socket.SHUT_WR)
            return
        dst.sendall(data)
        if side == "upstream" and pair["freeze"] and not pair["frozen"]:
            pair["freeze"] = False
            pair["frozen"] = True
            self._watch(pair["client"], pair, "client", False)

    def _drop(self, pair):
        for side in ("client", "upstream"):
            try:
                self._watch(pair[side], pair, side, False)
            except (OSError, ValueError, KeyError):
                pass


@pytest.fixture
def mqtt_relay():
    """Factory: mqtt_relay(broker, window=None) -> Relay (closed after the test)."""
    made = []

    def make(broker, window=None):
        relay = Relay(broker, window)
        made.append(relay)
        return relay

    yield make
    for relay in made:
        relay.close()


def _fill_queue(port, host="127.0.0.1"):
    """Connects to the loopback `host` and `port`, whose listener accepts
    nothing, until its queue of connections waiting to be accepted is full:
    the kernel drops further SYNs (a connect waits). Returns the
    connections."""
    fillers = []
    while True:
        c = socket.socket()
        c.settimeout(0.5)
        try:
            c.connect((host, port))
        except OSError:  # timed out: the queue is full
            c.close()
            return fillers
        fillers.append(c)


def _full_listener(host="127.0.0.1", port=0):
    """A listening socket whose queue of connections waiting to be accepted
    is full: the kernel drops further SYNs (the caller's connect waits)."""
    srv = socket.socket()
    try:
        srv.bind((host, port))
        srv.listen(0)
    except OSError:
        srv.close()
        raise
    port = srv.getsockname()[1]
    return srv, port, _fill_queue(port, host)


@pytest.fixture
def syn_dropping_port():
    """A loopback port whose listener never accepts and whose queue is full,
    so that a connection attempt is never answered."""
    srv, port, fillers = _full_listener()
    yield port
    for c in fillers:
        c.close()
    srv.close()


SILENT_HOSTS = ("127.0.0.1", "127.0.0.2")


@pytest.fixture
def syn_dropping_addresses():
    """(hosts, port): one port on two loopback addresses, SILENT_HOSTS, each
    with a listener that never accepts and whose queue is full, so that a
    connection attempt to either is never answered."""
    made = []
    while not made:
        srv, port, fillers = _full_listener(SILENT_HOSTS[0])
        made.append((srv, fillers))
        try:
            made.append(_full_listener(SILENT_HOSTS[1], port)[::2])
        except OSError:  # the port is taken on the other address: another one
            for srv, fillers in made:
                for c in fillers:
                    c.close()
                srv.close()
            made = []
    yield SILENT_HOSTS, port
    for srv, fillers in made:
        for c in fillers:
            c.close()
        srv.close()


@pytest.fixture
def late_accepting_server():
    """Factory: late_accepting_server(after) -> port. A listener that drops
    SYNs for `after` seconds (its queue is full), then accepts every
    connection and never answers."""
    made = []

    def make(after):
        srv, port, fillers = _full_listener()
        stop = threading.Event()
        held = []

        def accept():
            if stop.wait(after):
                return
            srv.settimeout(0.1)
            while not stop.is_set():
                try:
                    held.append(srv.accept()[0])
                except OSError:
                    pass

        t = threading.Thread(target=accept, daemon=True)
        t.start()
        made.append((srv, fillers, stop, t, held))
        return port

    yield make
    for srv, fillers, stop, t, held in made:
        stop.set()
        t.join()
        for c in fillers + held:
            c.close()
        srv.close()


class Subscriber:
    """A paho client subscribed to one topic; keeps every message's payload."""

    def __init__(self, broker, topic):
        import paho.mqtt.client as mqtt

        self.messages = []
        self.topics = []  # the topic of each message
        self.times = []  # when each message arrived (time.monotonic())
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
            self.times.append(time.monotonic())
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


@contextlib.contextmanager
def held(proc):
    """`proc` does nothing inside the block (SIGSTOP, then SIGCONT): a test
    brings its broker back and subscribes before what waited in the process
    can go out unheard."""
    proc.send_signal(signal.SIGSTOP)
    try:
        yield
    finally:
        proc.send_signal(signal.SIGCONT)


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


STALLED_NAME = "historian.stalled.invalid"


def _compiled_stalled_lookup():
    """The shared library of stalled_lookup.c, compiled once per source text."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stalled_lookup.c")
    with open(source, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:12]
    library = os.path.join(tempfile.gettempdir(), f"qvx-stalled-lookup-{key}.so")
    if not os.path.exists(library):
        cc = shutil.which("cc") or shutil.which("gcc")
        require_service(cc, "a C compiler (cc) to build the stand-in resolver")
        partial = library + f".{os.getpid()}"
        subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", partial, source, "-ldl"], check=True)
        os.replace(partial, library)
    return library


class StalledLookup:
    """A resolver that the test holds, for processes started with `env`:
    their lookups of the host name `name` do not return while `held` (at
    first); once `answer()` is called they (the waiting ones too) give
    127.0.0.1. Every other name is looked up as usual. `answering(...)` is
    the environment of a slow resolver that answers every lookup of the
    name a while after it began, and of a name with several addresses."""

    def __init__(self, tmp_path):
        self.name = STALLED_NAME
        self._file = tmp_path / "lookup-held"
        self._file.write_text("")
        self._log = tmp_path / "lookups-answered"
        self.env = {"LD_PRELOAD": _compiled_stalled_lookup(), "QVX_STALLED_NAME": self.name,
                    "QVX_STALLED_WHILE": str(self._file), "QVX_STALLED_LOG": str(self._log)}

    @property
    def held(self):
        return self._file.exists()

    @property
    def answered(self):
        """How many lookups of the name have been answered so far."""
        try:
            return self._log.read_text().count("\n")
        except FileNotFoundError:
            return 0

    def answer(self):
        self._file.unlink()

    def hold(self):
        self._file.write_text("")

    def url(self, port):
        return f"mqtt://{self.name}:{port}"

    def answering(self, after=0.0, addresses=("127.0.0.1",)):
        """`env` for lookups that answer `after` seconds after they began
        (once the resolver is not held), with `addresses` in that order
        ("127.0.0.2", or with a port of its own "127.0.0.2:7000"). A process
        may change QVX_STALLED_AS in its os.environ as it goes."""
        return dict(self.env, QVX_STALLED_DELAY=repr(float(after)), QVX_STALLED_AS=",".join(addresses))


@pytest.fixture
def stalled_lookup(tmp_path):
    """A resolver that answers nothing for one made-up host name (see
    StalledLookup), until the test lets it answer."""
    return StalledLookup(tmp_path)
