"""A loopback stand-in of the Kubernetes API paths the package calls (Pod
create, read, delete, log follow and log tail), served over TLS with a
certificate made for the test, and the in-cluster settings that point the
Kubernetes client at it. The real kubectl is pointed at it too (KUBECONFIG):
it finds the Pods there, and its port-forward request is held open, so the
child keeps running until it is killed.

Chosen requests can be made to hang: the stand-in does their work but never
answers (see ApiState.hang), or answers them only once the test lets it,
having done their work at once (ApiState.held) or only then
(ApiState.delayed). A test can also have a call made once a request's work
is done, before its answer goes (ApiState.served), when a port-forward
request comes in (ApiState.on_forward), or when a Pod's create comes in,
which is then done late (ApiState.late_create): a signal to the program under
test lands there."""
import json
import os
import re
import subprocess
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import ssl

import pytest

from conftest_cluster import _discovery

POD_PATH = re.compile(r"^/api/v1/namespaces/([^/]+)/pods(?:/([^/?]+))?(/log|/portforward)?(?:\?(.*))?$")


class ApiState:
    def __init__(self):
        self.requests = []          # (method, path, body)
        self.pods = {}              # (namespace, name) -> manifest
        self.conditions = {}        # name -> [(type, status)] or [(type, status, reason, message)]
        self.pod_ip = {}            # name -> ip or None
        self.phase = {}             # name -> Pod phase ("Pending" when absent)
        self.container_statuses = {}  # name -> list of containerStatuses entries (JSON form)
        self.log_chunks = {}        # name -> list of bytes sent one chunk at a time
        self.fail_log = set()       # names whose log read answers 500
        self.fail_delete = set()    # names whose delete answers 500
        self.gone = set()           # names whose Pod reads answer 404 (deleted behind the backend's back)
        # Methods ("POST", "GET", "DELETE") whose requests on Pods are served
        # but never answered: the request hangs until the test ends. "LOG"
        # does the same for log reads (which "GET" leaves alone).
        self.hang = set()
        # Methods whose requests on Pods (log reads aside) are served at once
        # and answered only once the test sets the Event (or the test ends).
        self.held = {}
        # The same, except that the request is served only then too (the
        # server takes its time to do it).
        self.delayed = {}
        # Methods whose requests on Pods are served that many seconds late.
        self.slow = {}
        # Methods whose requests on Pods (log reads aside) are served, then
        # the callable runs, then the answer goes (held `served_hold`
        # seconds more first).
        self.served = {}
        self.served_hold = 0.0
        # Called when a port-forward request comes in.
        self.on_forward = None
        # Called when a Pod's create comes in; the Pod is then made (and the
        # create answered) only once a delete of it has been answered (the
        # caller gave up on the create), or `late_hold` seconds later.
        self.late_create = None
        self.late_hold = 5.0
        self.deletes_answered = []  # names whose delete has been answered
        self.release = threading.Event()  # set when the test ends
        self.lock = threading.Lock()

    def count(self, method, suffix=""):
        """How many requests of `method` on Pod paths ending in `suffix`
        (before the query) came in."""
        with self.lock:
            return sum(1 for m, p, _ in self.requests
                       if m == method and "/pods" in p and p.split("?", 1)[0].endswith(suffix))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _pod(self, ns, name):
        state = self.server.state
        conditions = [dict(zip(("type", "status", "reason", "message"), c)) for c in state.conditions.get(name, [])]
        status = {"phase": state.phase.get(name, "Pending"), "conditions": conditions,
                  "podIP": state.pod_ip.get(name)}
        if name in state.container_statuses:
            status["containerStatuses"] = state.container_statuses[name]
        return {
            "apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "namespace": ns},
            "status": status,
        }

    def _route(self, method):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length)) if length else None
        with state.lock:
            state.requests.append((method, self.path, body))
        match = POD_PATH.match(self.path)
        if not match:
            # What kubectl reads before it forwards.
            answer = _discovery(method, self.path)
            data = answer.body.encode()
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        ns, name, sub, query = match.groups()
        if sub == "/portforward":
            # kubectl's forward: held open, never upgraded.
            if state.on_forward is not None:
                state.on_forward()
            state.release.wait()
            self.close_connection = True
            return None
        if (sub == "/log" and "LOG" in state.hang) or (method in state.hang and sub != "/log"):
            if sub != "/log":
                self._serve(method, ns, name, sub, query, body, lambda *args: None)
            state.release.wait()
            self.close_connection = True
            return None
        if sub != "/log" and method in state.held:
            answer = []
            self._serve(method, ns, name, sub, query, body, lambda *args: answer.append(args))
            self._wait(state.held[method])
            self._send(*answer[0])
            return self._answered(method, name)
        if sub != "/log" and method in state.served:
            answer = []
            self._serve(method, ns, name, sub, query, body, lambda *args: answer.append(args))
            state.served[method]()
            state.release.wait(state.served_hold)
            self._send(*answer[0])
            return self._answered(method, name)
        if method == "POST" and not name and state.late_create is not None:
            state.late_create()
            deadline = time.monotonic() + state.late_hold
            while body["metadata"]["name"] not in state.deletes_answered and time.monotonic() < deadline:
                state.release.wait(0.02)
        if sub != "/log" and method in state.delayed:
            self._wait(state.delayed[method])
        if sub != "/log" and method in state.slow:
            state.release.wait(state.slow[method])
        self._serve(method, ns, name, sub, query, body, self._send)
        return self._answered(method, name)

    def _answered(self, method, name):
        """Notes a Pod's delete once it has been answered."""
        if method == "DELETE":
            state = self.server.state
            with state.lock:
                state.deletes_answered.append(name)

    def _wait(self, gate):
        state = self.server.state
        while not (gate.wait(0.1) or state.release.is_set()):
            pass

    def _serve(self, method, ns, name, sub, query, body, send):
        state = self.server.state
        log = sub == "/log"
        if method == "POST" and not name:
            name = body["metadata"]["name"]
            if (ns, name) in state.pods:
                return send(409, {"kind": "Status", "code": 409, "reason": "AlreadyExists",
                                  "message": f'pods "{name}" already exists'})
            state.pods[(ns, name)] = body
            return send(201, self._pod(ns, name))
        if (ns, name) not in state.pods or (method == "GET" and name in state.gone):
            return send(404, {"kind": "Status", "code": 404, "reason": "NotFound",
                              "message": f'pods "{name}" not found'})
        if method == "GET" and log:
            if name in state.fail_log:
                return send(500, {"kind": "Status", "code": 500, "message": "log refused"})
            chunks = state.log_chunks.get(name, [])
            tail = urllib.parse.parse_qs(query or "").get("tailLines")
            if tail:
                # The last lines, whole, in one chunk.
                lines = b"".join(chunks).splitlines(keepends=True)
                chunks = [b"".join(lines[-int(tail[0]):])] if int(tail[0]) > 0 else []
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for chunk in filter(None, chunks):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return None
        if method == "GET":
            return send(200, self._pod(ns, name))
        if method == "DELETE":
            if name in state.fail_delete:
                return send(500, {"kind": "Status", "code": 500, "message": "delete refused"})
            del state.pods[(ns, name)]
            return send(200, self._pod(ns, name))
        return send(405, {"kind": "Status", "code": 405})

    def do_GET(self):
        self._route("GET")

    def do_POST(self):
        self._route("POST")

    def do_DELETE(self):
        self._route("DELETE")


@pytest.fixture(scope="session")
def k8s_certificate(tmp_path_factory):
    folder = tmp_path_factory.mktemp("k8s-tls")
    cert, key = folder / "ca.crt", folder / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True,
    )
    token = folder / "token"
    token.write_text("test-token")
    return cert, key, token


@pytest.fixture
def k8s_api(k8s_certificate, monkeypatch, tmp_path):
    """Serves the stand-in and points the in-cluster settings and kubectl at
    it; yields the server's state."""
    from kubernetes.config import incluster_config

    cert, key, token = k8s_certificate
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = ApiState()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1")
    monkeypatch.setenv("KUBERNETES_SERVICE_PORT", str(server.server_address[1]))
    monkeypatch.setattr(incluster_config, "SERVICE_TOKEN_FILENAME", str(token))
    monkeypatch.setattr(incluster_config, "SERVICE_CERT_FILENAME", str(cert))
    kubeconfig = tmp_path / "kubeconfig"
    kubeconfig.write_text(json.dumps({
        "apiVersion": "v1", "kind": "Config", "current-context": "stand-in",
        "clusters": [{"name": "stand-in", "cluster": {
            "server": f"https://127.0.0.1:{server.server_address[1]}", "certificate-authority": str(cert)}}],
        "contexts": [{"name": "stand-in", "context": {"cluster": "stand-in", "user": "tester"}}],
        "users": [{"name": "tester", "user": {"token": "test-token"}}],
    }))
    monkeypatch.setenv("KUBECONFIG", str(kubeconfig))
    monkeypatch.setenv("KUBECACHEDIR", str(tmp_path / "kube-cache"))
    yield server.state
    server.state.release.set()
    server.shutdown()
    server.server_close()
