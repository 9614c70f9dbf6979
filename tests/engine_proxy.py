"""A loopback stand-in for a Docker Engine that fails halfway: it passes the
Engine API from a TCP port on 127.0.0.1 to the real engine's unix socket, and
does something else with the requests a rule matches (by method and path):

- "hang":  the request never reaches the engine and is never answered
           (`call()` runs first, when given);
- "late":  the engine does the request, its answer is held back for
           `seconds` (for good when `seconds` is None);
- "drop":  the engine does the request, the connection is closed without an
           answer;
- "cut":   the engine does the request, the connection is closed after the
           first bytes of its answer;
- "call":  the engine does the request, then `call()` runs (a test sends a
           signal to the caller there), and the answer is held back for
           `seconds` (for good when None), then passed on;
- "then":  the engine does the request, its answer is passed on, then
           `call()` runs;
- "replay": an attach; the engine streams the container's output (the
           request goes on without the log), and when the caller asked for
           the log as well, the log so far is read once the stream's first
           output has come and sent ahead of it: what the engine sends when
           it reads the log only after the program has begun writing, which
           a loaded engine does.
- "early": `call()` runs first (when given), then the request is held back
           from the engine until the container it names has had a removal
           answered (the caller gave up on it), or for `seconds`, and, with
           `until` (an event), until that is set too; only then does the
           engine do it and its answer go to the caller (if it is still
           there): a create that the engine does late.

Every request goes over a connection of its own to the engine, asked to close
after its answer (an upgraded attach stream is passed through as it is), so a
rule applies to exactly the requests it matches. A rule can be limited to its
first `times` matches; `clear()` is the engine recovering. Held connections
end when their client gives up, so the proxy keeps nothing of a caller that
timed out."""
import os
import re
import urllib.parse
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import docker
from docker.models.containers import ContainerCollection

from conftest import require_service
from docker_images import wait_gone
from quillavex_core.sim.sim_boxed import SimBoxed

HEAD_LIMIT = 64 * 1024

# The Engine API requests the tests hang, drop, cut or delay.
CREATE = ("POST", r"/containers/create\?")
START = ("POST", r"/containers/[0-9a-f]+/start$")
STOP = ("POST", r"/containers/[0-9a-f]+/stop$")
REMOVE = ("DELETE", r"/containers/sim-[0-9a-f]+\?")
EVENTS = ("GET", r"/events\?")
ATTACH = ("POST", r"/containers/[0-9a-f]+/attach\?")


class Rule:
    def __init__(self, method, path, action, seconds=None, times=None, call=None, until=None):
        self.method, self.path, self.action = method, re.compile(path), action
        self.seconds, self.times, self.hits, self.call, self.until = seconds, times, 0, call, until

    def matches(self, method, path):
        return method == self.method and self.path.search(path) is not None and \
            (self.times is None or self.hits < self.times)


def _read_head(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buffer
        buffer += chunk
        if len(buffer) > HEAD_LIMIT:
            return None, buffer
    head, rest = buffer.split(b"\r\n\r\n", 1)
    return head, rest


def _pipe(source, target):
    try:
        while True:
            chunk = source.recv(65536)
            if not chunk:
                break
            target.sendall(chunk)
    except OSError:
        pass
    for conn in (source, target):
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _wait_closed(conn, seconds=None):
    """Blocks until the peer of `conn` closes it (or `seconds` pass)."""
    conn.settimeout(seconds)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


class EngineProxy:
    def __init__(self, engine_socket):
        self.engine_socket = engine_socket
        self.rules = []
        self.seen = []  # "METHOD path" of every request, in order
        self._lock = threading.Lock()
        self._closed = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.url = "tcp://127.0.0.1:%d" % self._listener.getsockname()[1]
        self._open = set()
        self._answered = threading.Condition(self._lock)
        self.answered = []  # "METHOD path" of every request passed through whole
        self._thread = threading.Thread(target=self._accept, name="engine-proxy", daemon=True)
        self._thread.start()

    # -- control -------------------------------------------------------------

    def add(self, method, path, action, seconds=None, times=None, call=None, until=None):
        with self._lock:
            self.rules.append(Rule(method, path, action, seconds, times, call, until))

    def clear(self):
        with self._lock:
            self.rules = []

    def hits(self, method, path):
        pattern = re.compile(path)
        with self._lock:
            return sum(1 for line in self.seen if line.startswith(method + " ") and pattern.search(line))

    def await_answered(self, method, path, timeout):
        """Whether a request that `method` and `path` match has been passed
        through whole (its answer included) within `timeout` seconds."""
        pattern = re.compile(path)
        with self._answered:
            return self._answered.wait_for(
                lambda: any(line.startswith(method + " ") and pattern.search(line) for line in self.answered), timeout)

    def created_names(self):
        """The names of the containers whose create came through the proxy."""
        with self._lock:
            creates = [line for line in self.seen if line.startswith("POST ") and "/containers/create?" in line]
        return [name for line in creates
                for name in urllib.parse.parse_qs(line.split("?", 1)[1]).get("name", [])]

    def close(self):
        self._closed.set()
        # A close alone leaves the accepting thread blocked in accept().
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            conns = list(self._open)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        self._thread.join(10)

    # -- serving -------------------------------------------------------------

    def _accept(self):
        while not self._closed.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._open.add(conn)
            threading.Thread(target=self._serve, args=(conn,), name="engine-proxy-conn", daemon=True).start()

    def _rule_for(self, method, path):
        with self._lock:
            self.seen.append(method + " " + path)
            for rule in self.rules:
                if rule.matches(method, path):
                    rule.hits += 1
                    return rule
        return None

    def _serve(self, conn):
        upstream = None
        try:
            head, rest = _read_head(conn, b"")
            if head is None:
                return
            lines = head.split(b"\r\n")
            method, path = lines[0].decode("latin-1").split(" ")[:2]
            headers = [line for line in lines[1:] if line]
            names = {line.split(b":", 1)[0].strip().lower(): line.split(b":", 1)[1].strip() for line in headers}
            length = int(names.get(b"content-length", b"0"))
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                rest += chunk
            upgrade = b"upgrade" in names
            if not upgrade:
                # One request per connection, to the engine and to the caller.
                headers = [line for line in headers if not line.lower().startswith(b"connection:")]
                headers.append(b"Connection: close")
            request = b"\r\n".join([lines[0]] + headers) + b"\r\n\r\n" + rest
            rule = self._rule_for(method, path)
            if rule is not None and rule.action == "hang":
                if rule.call is not None:
                    rule.call()
                _wait_closed(conn)
                return
            if rule is not None and rule.action == "early":
                if rule.call is not None:
                    rule.call()
                self._await_removal(urllib.parse.parse_qs(path.split("?", 1)[-1]).get("name", [""])[0],
                                    rule.seconds)
                if rule.until is not None:
                    rule.until.wait()
                rule = None
            if rule is not None and rule.action == "replay":
                self._replay(conn, lines[0], headers, rest, path)
                return
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.engine_socket)
            upstream.sendall(request)
            if rule is None:
                back = threading.Thread(target=_pipe, args=(conn, upstream), daemon=True)
                back.start()
                _pipe(upstream, conn)
                back.join(5)
                with self._answered:
                    self.answered.append(method + " " + path)
                    self._answered.notify_all()
                return
            answer = self._whole_answer(upstream)
            if rule.action == "drop":
                return
            if rule.action == "cut":
                conn.sendall(answer[:min(len(answer) // 2, 20)])
                return
            if rule.action == "then":
                conn.sendall(answer)
                rule.call()
                _wait_closed(conn)
                return
            if rule.action == "call":
                rule.call()
            # "late" (and "call"): held back, or for good; the caller may give
            # up meanwhile.
            _wait_closed(conn, rule.seconds)
            if rule.seconds is not None:
                conn.sendall(answer)
        except OSError:
            pass
        finally:
            with self._lock:
                self._open.discard(conn)
            for sock in (conn, upstream):
                if sock is not None:
                    sock.close()

    def _replay(self, conn, request_line, headers, body, path):
        """An attach as the "replay" rule passes it (see above)."""
        query = urllib.parse.parse_qs(path.split("?", 1)[1])
        wants_log = query.get("logs", ["0"])[0] in ("1", "true", "True")
        container = path.split("/containers/", 1)[1].split("/", 1)[0]
        request_line = re.sub(rb"([?&])logs=[^& ]*", rb"\1logs=0", request_line)
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(self.engine_socket)
            upstream.sendall(b"\r\n".join([request_line] + headers) + b"\r\n\r\n" + body)
            head, first = _read_head(upstream, b"")
            if head is None:
                return
            conn.sendall(head + b"\r\n\r\n")
            first = first or upstream.recv(65536)
            if wants_log and first:
                conn.sendall(self._log_holding(container, first))
            conn.sendall(first)
            back = threading.Thread(target=_pipe, args=(conn, upstream), daemon=True)
            back.start()
            _pipe(upstream, conn)
            back.join(5)
        finally:
            upstream.close()

    def _log_holding(self, container, output, limit=30):
        """The container's log, read once it holds `output` (or after
        `limit` seconds)."""
        client = docker.APIClient(base_url="unix://" + self.engine_socket, timeout=limit)
        deadline = time.monotonic() + limit
        try:
            while True:
                log = client.logs(container, stdout=True, stderr=True)
                if output in log or time.monotonic() > deadline:
                    return log
                time.sleep(0.05)
        finally:
            client.close()

    def _await_removal(self, name, seconds):
        """Waits until a removal of the container `name` has been answered,
        or `seconds` pass."""
        pattern = re.compile(r"^DELETE /[^ ]*containers/%s\?" % re.escape(name))
        with self._answered:
            self._answered.wait_for(lambda: any(pattern.search(line) for line in self.answered), seconds)

    @staticmethod
    def _whole_answer(upstream, limit=60):
        """The engine's whole answer (it closes after it), within `limit` s."""
        upstream.settimeout(limit)
        answer = b""
        deadline = time.monotonic() + limit
        try:
            while time.monotonic() < deadline:
                chunk = upstream.recv(65536)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
        return answer


@pytest.fixture
def engine_proxy(docker_client, monkeypatch):
    """An EngineProxy in front of the test engine, made the DOCKER_HOST of
    every client made from the environment while the test runs (the
    `docker_client` fixture's own client still talks to the engine)."""
    host = os.environ.get("DOCKER_HOST", "")
    if not host.startswith("unix://"):
        require_service(False, f"the engine proxy needs the engine's unix socket; DOCKER_HOST is {host!r}")
    proxy = EngineProxy(host[len("unix://"):])
    monkeypatch.setenv("DOCKER_HOST", proxy.url)
    yield proxy
    proxy.close()


# The bound of the backend's engine calls behind the proxy: what a hung or
# late request costs. Every other request of the test must be answered
# within it too, and a loaded engine has taken more than 10 s to create or
# remove a container.
ENGINE_TIMEOUT = 30


@pytest.fixture
def quick_engine(engine_proxy, monkeypatch):
    """The proxied engine, whose calls the backend gives up after
    ENGINE_TIMEOUT seconds rather than its own minute."""
    monkeypatch.setattr(SimBoxed, "engine_timeout", ENGINE_TIMEOUT)
    return engine_proxy


# ---------------------------------------------------------------------------
# Nothing left behind
# ---------------------------------------------------------------------------

@pytest.fixture
def containers_made(monkeypatch):
    """The names of the containers made in this process while the test runs
    (recorded as each create is sent, whatever becomes of it); a test adds
    the names its child processes made."""
    names = []
    real = ContainerCollection.create

    def create(self, image, command=None, **kwargs):
        names.append(kwargs.get("name"))
        return real(self, image, command, **kwargs)

    monkeypatch.setattr(ContainerCollection, "create", create)
    return names


def clear_left_behind(client, names, grace=60):
    """Waits up to `grace` seconds for each named container to be gone (a
    stopped container takes a moment to remove itself), removes those still
    there and gives their names: what a test left behind."""
    deadline = time.monotonic() + grace
    left = []
    for name in dict.fromkeys(n for n in names if n):
        if wait_gone(client, name, timeout=max(0.0, deadline - time.monotonic())):
            continue
        left.append(name)
        try:
            client.containers.get(name).remove(force=True)
        except docker.errors.NotFound:
            pass
    return left


def run_signalled(argv, children, timeout):
    """Runs the program `argv` outside the source tree, appended to
    `children` (where the proxy's calls find it to signal it), and gives its
    (status, output, error output); one still running after `timeout`
    seconds is killed."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             cwd=tempfile.gettempdir())
    children.append(child)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err
