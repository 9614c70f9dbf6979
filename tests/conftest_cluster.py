"""Cluster test parts: a loopback HTTP stand-in that records requests and
answers as scripted (the job controller), a stand-in of the Kubernetes API
paths that kubectl calls, with a kubeconfig pointing at it, and a stand-in
`kubectl` put first on PATH for what the API stand-in cannot do (a working
forward, output floods, chosen exit codes).

Test modules import the fixtures they use:
    from conftest_cluster import http_stand_in, k8s_api, fake_kubectl  # noqa: F401
"""
import http.server
import json
import os
import shutil
import socket
import sys
import textwrap
import threading
import time

import pytest

from conftest import require_service


class Answer:
    """One scripted answer: status, body text, seconds to wait first."""

    def __init__(self, status=200, body="", delay=0.0, content_type="text/plain"):
        self.status = status
        self.body = body
        self.delay = delay
        self.content_type = content_type


class Recorded:
    def __init__(self, method, path, headers, body, at, target):
        self.method = method
        self.path = path
        self.target = target  # as sent, before the server tidies the path
        self.headers = headers
        self.body = body
        self.at = at

    def json(self):
        return json.loads(self.body)


# The start of a child script that runs port forwarders: `relayed` is set
# once a relay has passed on a line of its kubectl child (logged as an error).
RELAY_WATCH = """
    import logging, sys, threading, time
    from quillavex_core.utils.cluster_tools import PortForwarder
    relayed = threading.Event()

    class Relayed(logging.Handler):
        def emit(self, record):
            if record.levelno == logging.ERROR:
                relayed.set()

    logging.getLogger(PortForwarder.__module__).addHandler(Relayed())
"""


class HttpStandIn:
    """A threaded HTTP server on 127.0.0.1 recording every request. Answers
    come from `script` (a list consumed in order, then `default`) or from
    `route(method, path)` when set."""

    def __init__(self):
        self.requests = []
        self.script = []
        self.default = Answer(204)
        self.route = None
        self._lock = threading.Lock()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                target = self.requestline.split(" ")[1]
                answer = stand_in._record(self.command, self.path, dict(self.headers), body, target)
                if answer.delay:
                    time.sleep(answer.delay)
                data = answer.body.encode() if isinstance(answer.body, str) else answer.body
                try:
                    self.send_response(answer.status)
                    self.send_header("Content-Type", answer.content_type)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the client gave up (a time-out under test)

            do_GET = do_POST = do_PUT = do_DELETE = _answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.block_on_close = False  # a delayed answer does not hold the test up
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def _record(self, method, path, headers, body, target):
        with self._lock:
            self.requests.append(Recorded(method, path, headers, body, time.monotonic(), target))
            if self.route is not None:
                return self.route(method, path)
            return self.script.pop(0) if self.script else self.default

    def wait_for(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.requests) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.requests

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def http_stand_in():
    server = HttpStandIn()
    yield server
    server.close()


def closed_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------
# Kubernetes API stand-in and the real kubectl
# ---------------------------------------------------------------------------

KUBECTL = shutil.which("kubectl")


def _not_found(kind, name):
    return Answer(404, json.dumps({
        "kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
        "message": f'{kind} "{name}" not found', "reason": "NotFound",
        "details": {"name": name, "kind": kind.split(".")[0]}, "code": 404,
    }), content_type="application/json")


NAMESPACES = ("default", "quillavex-train", "quillavex-sims")


def _discovery(method, path):
    """The API paths kubectl reads before it forwards: version, discovery of
    the core group and of apps/v1, and the namespaces in NAMESPACES; every
    Pod and Deployment is not found."""
    path = path.split("?", 1)[0]
    doc = None
    if path == "/version":
        doc = {"major": "1", "minor": "30", "gitVersion": "v1.30.0", "platform": "linux/amd64"}
    elif path == "/api":
        doc = {"kind": "APIVersions", "versions": ["v1"],
               "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]}
    elif path == "/apis":
        doc = {"kind": "APIGroupList", "apiVersion": "v1", "groups": [{
            "name": "apps", "versions": [{"groupVersion": "apps/v1", "version": "v1"}],
            "preferredVersion": {"groupVersion": "apps/v1", "version": "v1"}}]}
    elif path == "/api/v1":
        doc = {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
            {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod",
             "verbs": ["get", "list"], "shortNames": ["po"]},
            {"name": "pods/portforward", "singularName": "", "namespaced": True,
             "kind": "PodPortForwardOptions", "verbs": ["create", "get"]}]}
    elif path == "/apis/apps/v1":
        doc = {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": "apps/v1", "resources": [
            {"name": "deployments", "singularName": "deployment", "namespaced": True, "kind": "Deployment",
             "verbs": ["get", "list"], "shortNames": ["deploy"]}]}
    if doc is not None:
        return Answer(200, json.dumps(doc), content_type="application/json")
    parts = path.strip("/").split("/")
    if parts[:3] == ["api", "v1", "namespaces"] and len(parts) == 4:
        if parts[3] not in NAMESPACES:
            return _not_found("namespaces", parts[3])
        return Answer(200, json.dumps({"kind": "Namespace", "apiVersion": "v1", "metadata": {"name": parts[3]},
                                       "status": {"phase": "Active"}}), content_type="application/json")
    if len(parts) >= 2 and parts[-2] == "deployments":
        return _not_found("deployments.apps", parts[-1])
    if len(parts) >= 2 and parts[-2] == "pods":
        return _not_found("pods", parts[-1])
    return Answer(404, "404 page not found")


class K8sApi:
    def __init__(self, server, kubeconfig):
        self.server = server
        self.kubeconfig = kubeconfig

    @property
    def requests(self):
        return self.server.requests

    def paths(self):
        return [r.path.split("?", 1)[0] for r in self.server.requests]


@pytest.fixture
def k8s_api(tmp_path, monkeypatch):
    """The real kubectl against a loopback stand-in of the Kubernetes API:
    KUBECONFIG points at it, and kubectl's discovery cache is a fresh
    directory."""
    require_service(KUBECTL, "kubectl is not installed (Debian package kubernetes-client)")
    server = HttpStandIn()
    server.route = _discovery
    kubeconfig = tmp_path / "kubeconfig"
    kubeconfig.write_text(textwrap.dedent(f"""\
        apiVersion: v1
        kind: Config
        clusters:
        - name: stand-in
          cluster: {{server: "{server.url}"}}
        contexts:
        - name: stand-in
          context: {{cluster: stand-in, user: tester}}
        current-context: stand-in
        users:
        - name: tester
          user: {{token: not-a-secret}}
        """))
    monkeypatch.setenv("KUBECONFIG", str(kubeconfig))
    monkeypatch.setenv("KUBECACHEDIR", str(tmp_path / "kube-cache"))
    yield K8sApi(server, kubeconfig)
    server.close()


# ---------------------------------------------------------------------------
# A stand-in kubectl
# ---------------------------------------------------------------------------

# Behaviour is chosen through the environment, which the forwarder's child
# inherits: FAKE_KUBECTL_MODE is "forward" (listen on the local port and relay
# to 127.0.0.1:FAKE_KUBECTL_TARGET after FAKE_KUBECTL_DELAY seconds),
# "script" (write FAKE_KUBECTL_STDERR, hex, to standard error and exit with
# FAKE_KUBECTL_EXIT), "flood" (FAKE_KUBECTL_LINES error lines and as many
# bytes of standard output as FAKE_KUBECTL_OUT_BYTES, then exit 0), "chatty"
# (an error line every millisecond) or "sleep". The argument list is written
# as JSON to FAKE_KUBECTL_ARGV. Every mode ends when its parent is gone.
_FAKE_KUBECTL = r'''
import json, os, select, socket, sys, threading, time

env = os.environ
parent = os.getppid()
with open(env["FAKE_KUBECTL_ARGV"], "w") as f:
    json.dump(sys.argv[1:], f)


def watch_parent():
    # The parent is gone when this process is re-parented or when nobody
    # reads its error output any more (the parent may die before the first
    # look at it).
    errors = select.poll()
    errors.register(2, select.POLLERR)
    while os.getppid() == parent and not errors.poll(50):
        pass
    os._exit(0)


threading.Thread(target=watch_parent, daemon=True).start()
mode = env.get("FAKE_KUBECTL_MODE", "sleep")

if mode == "script":
    sys.stderr.buffer.write(bytes.fromhex(env.get("FAKE_KUBECTL_STDERR", "")))
    sys.stderr.flush()
    sys.exit(int(env.get("FAKE_KUBECTL_EXIT", "0")))

if mode == "flood":
    chunk = b"o" * 65536
    left = int(env.get("FAKE_KUBECTL_OUT_BYTES", "0"))
    lines = int(env.get("FAKE_KUBECTL_LINES", "0"))
    for i in range(lines):
        sys.stderr.buffer.write(b"error line %d\n" % i)
        if left > 0:
            n = min(left, len(chunk))
            sys.stdout.buffer.write(chunk[:n])
            left -= n
    while left > 0:
        n = min(left, len(chunk))
        sys.stdout.buffer.write(chunk[:n])
        left -= n
    sys.exit(0)

if mode == "chatty":
    i = 0
    while True:
        sys.stderr.write("still forwarding %d\n" % i)
        sys.stderr.flush()
        i += 1
        time.sleep(0.001)

if mode == "forward":
    time.sleep(float(env.get("FAKE_KUBECTL_DELAY", "0")))
    address = [a.split("=", 1)[1] for a in sys.argv if a.startswith("--address=")][0]
    local = int([a for a in sys.argv if ":" in a and not a.startswith("-")][0].split(":")[0])
    target = int(env["FAKE_KUBECTL_TARGET"])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, local))
    listener.listen(16)
    print("Forwarding from %s:%d -> %s" % (address, local, target), flush=True)

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    while True:
        conn, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", target))
        threading.Thread(target=pump, args=(conn, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()

while True:
    time.sleep(1)
'''


class FakeKubectl:
    def __init__(self, directory, monkeypatch):
        self.directory = directory
        self.argv_file = directory / "argv.json"
        self._monkeypatch = monkeypatch
        monkeypatch.setenv("FAKE_KUBECTL_ARGV", str(self.argv_file))

    def configure(self, mode, **settings):
        self._monkeypatch.setenv("FAKE_KUBECTL_MODE", mode)
        for key, value in settings.items():
            self._monkeypatch.setenv("FAKE_KUBECTL_" + key.upper(), str(value))

    def argv(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                return json.loads(self.argv_file.read_text())
            except (OSError, ValueError):
                time.sleep(0.01)
        return None


@pytest.fixture
def fake_kubectl(tmp_path, monkeypatch):
    """A stand-in `kubectl` first on PATH."""
    directory = tmp_path / "fake-bin"
    directory.mkdir()
    script = directory / "kubectl"
    script.write_text(f"#!{sys.executable}\n" + _FAKE_KUBECTL)
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ.get('PATH', '')}")
    return FakeKubectl(directory, monkeypatch)
