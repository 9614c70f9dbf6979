"""The Kubernetes simulator backend against a loopback stand-in of the
Kubernetes API, reached through the real Kubernetes client with in-cluster
settings."""
import json
import logging
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim import sim_cluster
from quillavex_core.sim.sim_cluster import SimCluster
from quillavex_core.sim.sim_state_enum import SimStatus

from conftest import create_on_a_thread, require_service, stop_all_while, wait_until
from conftest_cluster import KUBECTL, fake_kubectl  # noqa: F401  (fixture)
from k8s_api import k8s_api, k8s_certificate  # noqa: F401  (fixtures)

LOGGER = "quillavex_core.sim.sim_cluster"


def target(**section):
    return RuntimeTargetConfig.model_validate({"kubernetes_job": {"image": "registry.local/sim:1", **section}})


class Forwarders:
    """Records the port forwarders the backend starts, and their stops.
    `ends` is what a forwarder's thread does once stopped: end, or hang."""

    def __init__(self):
        self.started = []
        self.ends = True

    def PortForwarder(self, **kwargs):
        record = types.SimpleNamespace(kwargs=kwargs, started=False, stopped=False, joined=None)
        record.start = lambda: (setattr(record, "started", True), self.started.append(record))
        record.stop = lambda: setattr(record, "stopped", True)
        record.join = lambda timeout=None: setattr(record, "joined", timeout)
        record.is_alive = lambda: record.started and not (record.stopped and self.ends)
        return record


@pytest.fixture
def forwarders(monkeypatch):
    fake = Forwarders()
    monkeypatch.setattr(sim_cluster, "cluster_tools", fake)
    monkeypatch.setattr(SimCluster, "port_forward_pause", 0.0)
    return fake


def port_forward_processes(*names):
    """The pids of the `kubectl port-forward` processes on this machine whose
    command line names one of `names` (any, when none is given) and that are
    this process's children or no longer have a parent of the tests (an
    orphan of a program under test)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if os.path.basename(argv[0]) != "kubectl" or "port-forward" not in argv[1:2]:
            continue
        if names and not any(name in argv for name in names):
            continue
        if names or parent == os.getpid():
            found.append(int(entry))
    return found


@pytest.fixture(autouse=True)
def nothing_left_behind(request):
    """Fails a test that leaves a port forwarder's kubectl running (given a
    few seconds to end), or a test of a pool (a program's view: the steps
    of a backend alone are tested one at a time) that leaves a Pod in the
    API stand-in."""
    pool_test = "k8s_api" in request.fixturenames and "quick_pool" in request.fixturenames
    state = request.getfixturevalue("k8s_api") if pool_test else None
    yield
    if pool_test:
        assert not state.pods, f"Pods left behind: {sorted(state.pods)}"
    assert wait_until(lambda: not port_forward_processes(), timeout=10), \
        f"port forwarders left behind: {port_forward_processes()}"


def test_manifest_members_in_order():
    manifest = SimCluster._generate_kubernetes_manifest(None, "ns-x", "sim-0123456789", 1337, "img:2", "secret")
    expected = {
        "apiVersion": "v1",
        "kind": "Pod",
        "metadata": {"name": "sim-0123456789", "namespace": "ns-x"},
        "spec": {
            "nodeSelector": {"agentpool": "sims"},
            "containers": [{
                "image": "img:2",
                "name": "simulator",
                "ports": [{"containerPort": 1337, "protocol": "TCP"}],
                "env": [{"name": "HOST", "value": "0.0.0.0"}, {"name": "PORT", "value": "1337"}],
                "resources": {"requests": {"cpu": "500m", "memory": "256Mi"},
                              "limits": {"cpu": "500m", "memory": "256Mi"}},
                "terminationMessagePolicy": "FallbackToLogsOnError",
            }],
            "terminationGracePeriodSeconds": 10,
            "imagePullSecrets": [{"name": "secret"}],
            "tolerations": [{"key": SimCluster.spot_pool_label_key, "operator": "Equal", "value": "spot",
                             "effect": "NoSchedule"}],
            "restartPolicy": "Never",
        },
    }
    # Same members, same order at every level.
    assert json.dumps(manifest) == json.dumps(expected)
    other = SimCluster._generate_kubernetes_manifest(None, "ns-x", "sim-aaaaaaaaaa", 1337, "img:2", "secret")
    assert other["spec"] == manifest["spec"] and other["spec"] is not manifest["spec"]


def test_outside_a_cluster_nothing_is_built(monkeypatch, caplog):
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(Exception) as info:
            SimCluster("sim-0123456789", target(), 1337)
    assert type(info.value) is Exception
    assert str(info.value).startswith("Kubernetes is not available, ")
    assert any(r.getMessage().startswith("Failed to load in-cluster config: ") and r.levelno == logging.ERROR
               for r in caplog.records)


def test_construction_start_and_stop_against_the_api(k8s_api):
    sim = SimCluster("sim-0123456789", target(namespace_sims="sims-ns"), 1337)
    assert sim.get_status() is SimStatus.SIM_REQUESTED
    assert (sim.id, sim.port, sim.image, sim.kube_registry_secret) == (
        "sim-0123456789", 1337, "registry.local/sim:1", "quillavex-registry")
    assert sim.kube_pod_address is None and not k8s_api.requests
    sim.start()
    method, path, body = k8s_api.requests[-1]
    assert (method, path) == ("POST", "/api/v1/namespaces/sims-ns/pods")
    assert body == sim.kube_pod_manifest
    stamp = sim.get_status_ts()
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED and sim.get_status_ts() == stamp
    assert k8s_api.requests[-1][:2] == ("DELETE", "/api/v1/namespaces/sims-ns/pods/sim-0123456789")


def test_a_delete_of_a_pod_that_is_gone_is_logged_and_marks_it_stopped(k8s_api, caplog):
    """Nothing is left to stop: a pool that keeps simulators whose stop
    failed must not try this one again on every stop_all."""
    sim = SimCluster("sim-0123456789", target(), 1337)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        sim.stop()  # the Pod was never created: the delete answers 404
    assert sim.get_status() is SimStatus.SIM_STOPPED
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith("[sim-0123456789] Failed to delete pod quillavex-sims/sim-0123456789 : ")


@pytest.mark.parametrize("conditions,status", [
    ([], SimStatus.SIM_AWAIT_SCALE_OUT),
    ([("PodScheduled", "False")], SimStatus.SIM_AWAIT_SCALE_OUT),
    ([("PodScheduled", "True")], SimStatus.SIM_SCHEDULED),
    ([("PodScheduled", "True"), ("Initialized", "True"), ("ContainersReady", "True")], SimStatus.SIM_CREATING),
    ([("Initialized", "True")], SimStatus.SIM_CREATING),
    ([("PodScheduled", "True"), ("Initialized", "True"), ("Ready", "true")], SimStatus.SIM_CREATING),
    ([("Ready", "True"), ("PodScheduled", "True")], SimStatus.SIM_STARTED),
])
def test_conditions_give_the_status(k8s_api, forwarders, conditions, status):
    sim = SimCluster("sim-0123456789", target(), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = conditions
    k8s_api.pod_ip["sim-0123456789"] = "10.1.2.3"
    assert sim.get_address() == "10.1.2.3:1337"
    assert sim.get_status() is status
    assert not forwarders.started


def test_address_is_awaited_then_kept_once_started(k8s_api, forwarders, caplog):
    sim = SimCluster("sim-0123456789", target(), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = [("PodScheduled", "True"), ("Ready", "True")]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert sim.get_address() is None
    assert "[sim-0123456789] Awaiting Pod IP (status: 'sim-started')" in [r.getMessage() for r in caplog.records]
    k8s_api.pod_ip["sim-0123456789"] = "10.1.2.3"
    assert sim.get_address() == "10.1.2.3:1337"
    reads = sum(1 for m, p, _ in k8s_api.requests if m == "GET")
    # The pool moves the status on; the known address is handed out from memory
    # and the pool's status stays.
    for status in (SimStatus.SIM_STARTED, SimStatus.SIM_CLIENT_CONNECTED, SimStatus.SIM_CLIENT_DISCONNECTED):
        sim.set_status(status)
        assert sim.get_address() == "10.1.2.3:1337"
        assert sim.get_status() is status
    assert sum(1 for m, p, _ in k8s_api.requests if m == "GET") == reads


def test_port_forwarding_uses_one_loopback_forwarder(k8s_api, forwarders):
    sim = SimCluster("sim-0123456789", target(port_forward=True, namespace_sims="dev"), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = [("Ready", "True")]
    k8s_api.pod_ip["sim-0123456789"] = "10.1.2.3"
    address = sim.get_address()
    [forwarder] = forwarders.started
    port = forwarder.kwargs["local_port"]
    assert address == f"127.0.0.1:{port}"
    assert forwarder.kwargs == {"service_name": "sim-0123456789", "remote_port": 1337, "local_port": port,
                                "namespace": "dev"}
    sim.set_status(SimStatus.SIM_CLIENT_CONNECTED)
    assert sim.get_address() == address
    # Followed again while starting up (a Pod that lost readiness), still one.
    sim.set_status(SimStatus.SIM_INITIALIZING)
    assert sim.get_address() == address
    assert len(forwarders.started) == 1


def test_log_lines_are_streamed_whole(k8s_api, caplog):
    sim = SimCluster("sim-0123456789", target(), 1337)
    sim.start()
    k8s_api.log_chunks["sim-0123456789"] = [b"first li", b"ne\nsecond \xc3", b"\xa9\r\n", b"\xff bad\n", b"tail"]
    with caplog.at_level(logging.INFO, logger=LOGGER):
        sim.print_logs()
        sim.thread_container_sim_logs.join(10)
    assert not sim.thread_container_sim_logs.daemon
    assert [r.getMessage() for r in caplog.records] == [
        "[sim-0123456789] Opening logs for container 'simulator'",
        "[sim-0123456789] first line",
        "[sim-0123456789] second \u00e9",
        "[sim-0123456789] \ufffd bad",
        "[sim-0123456789] tail",
    ]
    method, path, _ = k8s_api.requests[-1]
    assert path.startswith("/api/v1/namespaces/quillavex-sims/pods/sim-0123456789/log?")
    assert "container=simulator" in path and "follow=True" in path


@pytest.mark.parametrize("sim_id,port,arg", [(7, 1337, "id"), ("sim-a", None, "port"), ("sim-a", "1337", "port")])
def test_bad_arguments_are_refused_first(sim_id, port, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}'"):
        SimCluster(sim_id, target(), port)


def test_port_forwarding_through_the_cluster_utilities(k8s_api, fake_kubectl, monkeypatch):
    """The real forwarder runs kubectl (a stand-in first on PATH) with the
    Pod, the ports and the namespace, on the loopback interface."""
    monkeypatch.setattr(SimCluster, "port_forward_pause", 0.0)
    fake_kubectl.configure("sleep")
    sim = SimCluster("sim-0123456789", target(port_forward=True, namespace_sims="dev"), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = [("Ready", "True")]
    k8s_api.pod_ip["sim-0123456789"] = "10.1.2.3"
    address = sim.get_address()
    port = sim.thread_port_forward_port_host
    assert address == f"127.0.0.1:{port}"
    try:
        argv = fake_kubectl.argv()
        assert argv[0] == "port-forward" and "--address=127.0.0.1" in argv
        assert "sim-0123456789" in argv and f"{port}:1337" in argv and argv[-2:] == ["-n", "dev"]
        assert sim.thread_port_forward.daemon
    finally:
        sim.thread_port_forward.stop()


# ---------------------------------------------------------------------------
# A simulator that ends
# ---------------------------------------------------------------------------

def container(state, last_state=None, name="simulator"):
    """A containerStatuses entry in the API's JSON form."""
    entry = {"name": name, "image": "registry.local/sim:1", "imageID": "", "ready": False, "restartCount": 0,
             "state": state}
    if last_state is not None:
        entry["lastState"] = last_state
    return entry


def terminated(code, reason="Error"):
    return {"terminated": {"exitCode": code, "reason": reason}}


RUNNING = {"running": {"startedAt": "2024-01-01T00:00:00Z"}}
COMING_UP = [("PodScheduled", "True"), ("Initialized", "True")]
OUTPUT = ["starting", "exiting"]


def waiting(reason, message=None):
    return {"waiting": {"reason": reason, **({"message": message} if message else {})}}


PULL = 'Back-off pulling image "registry.local/sim:1"'

# phase, container statuses, ended, exit status, last output, status reason
POD_ENDS = [
    ("Failed", [container(terminated(3))], True, 3, OUTPUT, "Pod phase Failed, container terminated: Error, exit code 3"),
    ("Succeeded", [container(terminated(0, "Completed"))], True, 0, OUTPUT,
     "Pod phase Succeeded, container terminated: Completed, exit code 0"),
    # Evicted: no container status tells the code.
    ("Failed", None, True, None, OUTPUT, "Pod phase Failed"),
    # The container has ended before the Pod's phase says so.
    ("Running", [container(terminated(137, "OOMKilled"))], True, 137, OUTPUT,
     "Pod phase Running, container terminated: OOMKilled, exit code 137"),
    # Started again after each crash (under a restart policy other than the
    # manifest's): waiting, with its last end.
    ("Running", [container(waiting("CrashLoopBackOff"), terminated(2))], True, 2, OUTPUT,
     "Pod phase Running, container waiting: CrashLoopBackOff"),
    # A container that can never start: nothing ran, so no output is read.
    ("Pending", [container(waiting("ImagePullBackOff", PULL))], True, None, [],
     f"Pod phase Pending, container waiting: ImagePullBackOff: {PULL}"),
    ("Pending", [container(waiting("ErrImagePull", "manifest unknown"))], True, None, [],
     "Pod phase Pending, container waiting: ErrImagePull: manifest unknown"),
    ("Pending", [container(waiting("InvalidImageName", 'Failed to apply default image tag "BAD"'))], True, None,
     [], 'Pod phase Pending, container waiting: InvalidImageName: Failed to apply default image tag "BAD"'),
    ("Pending", [container(waiting("CreateContainerConfigError", 'secret "creds" not found'))], True, None, [],
     'Pod phase Pending, container waiting: CreateContainerConfigError: secret "creds" not found'),
    # Still coming up or running.
    ("Pending", None, False, None, None, "Pod phase Pending"),
    ("Pending", [container(waiting("ContainerCreating"))], False, None, None,
     "Pod phase Pending, container waiting: ContainerCreating"),
    ("Running", [container(RUNNING)], False, None, None, "Pod phase Running"),
    ("Running", [container(RUNNING, terminated(1))], False, None, None, "Pod phase Running"),
    # Another container of the Pod that ended says nothing of the simulator.
    ("Running", [container(RUNNING), container(terminated(1), name="sidecar")], False, None, None,
     "Pod phase Running"),
]


@pytest.mark.parametrize("phase,containers,ended,exit_status,output,reason", POD_ENDS)
def test_a_pod_whose_simulator_ended_or_cannot_start_marks_it_stopped(k8s_api, forwarders, phase, containers,
                                                                      ended, exit_status, output, reason):
    sim = SimCluster("sim-0123456789", target(), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = COMING_UP
    k8s_api.phase["sim-0123456789"] = phase
    if containers is not None:
        k8s_api.container_statuses["sim-0123456789"] = containers
    k8s_api.log_chunks["sim-0123456789"] = [b"starting\n", b"exiting\n"]
    sim.set_status(SimStatus.SIM_INITIALIZING)
    stamp = sim.get_status_ts()
    assert sim.get_address() is None
    assert sim.get_status_ts() == stamp
    assert sim.get_status() is (SimStatus.SIM_STOPPED if ended else SimStatus.SIM_CREATING)
    assert (sim.exit_status, sim.last_output, sim.status_reason) == (exit_status, output, reason)
    assert k8s_api.count("GET", "/log") == (1 if output else 0)
    assert not forwarders.started


@pytest.mark.parametrize("conditions,reason", [
    ([("PodScheduled", "False", "Unschedulable", "0/3 nodes are available: 3 Insufficient cpu.")],
     "Pod phase Pending, not scheduled: Unschedulable: 0/3 nodes are available: 3 Insufficient cpu."),
    ([("PodScheduled", "False")], "Pod phase Pending"),
    ([("PodScheduled", "True"), ("Ready", "True")], None),
])
def test_the_reason_follows_the_pod_until_it_is_ready(k8s_api, forwarders, conditions, reason):
    sim = SimCluster("sim-0123456789", target(), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = conditions
    sim.get_address()
    assert sim.status_reason == reason
    assert sim.get_status() is not SimStatus.SIM_STOPPED


def test_the_last_output_is_a_tail_read_once_and_a_failed_read_keeps_the_status(k8s_api, caplog):
    ended = {"sim-000000000a": [b"line %d\r\n" % i for i in range(30)] + [b"no newline"], "sim-000000000b": []}
    sims = {}
    for name, chunks in ended.items():
        sims[name] = SimCluster(name, target(), 1337)
        sims[name].start()
        k8s_api.phase[name] = "Failed"
        k8s_api.container_statuses[name] = [container(terminated(3))]
        k8s_api.log_chunks[name] = chunks
    k8s_api.fail_log.add("sim-000000000b")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        for sim in sims.values():
            sim.get_address()
            sim.get_address()
    a, b = sims.values()
    assert a.last_output == [f"line {i}" for i in range(11, 30)] + ["no newline"]
    logs = [p for m, p, _ in k8s_api.requests if "/log?" in p]
    assert len(logs) == 2 and "tailLines=20" in logs[0] and "follow" not in logs[0]
    assert (b.get_status(), b.exit_status, b.last_output) == (SimStatus.SIM_STOPPED, 3, [])
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith("[sim-000000000b] Could not read the simulator's last output: ")


@pytest.fixture
def quick_pool(monkeypatch):
    """Makes pools on the kubernetes_job target whose readiness wait is 3
    attempts 0.2 s apart, with the sim ids given."""
    from quillavex_core.sim.sim_pool import SimPool

    monkeypatch.setattr(SimPool, "ready_pause", 0.2)
    monkeypatch.setattr(SimPool, "ready_attempts", 3)

    def make(*ids, **section):
        names = iter(ids)
        monkeypatch.setattr(SimPool, "generate_sim_id", lambda self: next(names))
        return SimPool(RuntimeTargetConfig.model_validate(
            {"kubernetes_job": {"image": "registry.local/sim:1", **section}}))

    return make


@pytest.fixture
def answering_probes(monkeypatch):
    """The pool's probes find every address serving."""
    from quillavex_core.sim import sim_pool

    monkeypatch.setattr(sim_pool, "is_port_opened", lambda address, *a, **k: True)
    monkeypatch.setattr(sim_pool, "is_channel_available", lambda address, *a, **k: True)


@pytest.mark.parametrize("phase,containers,text", [
    ("Failed", [container(terminated(3))],
     "[sim-00000000aa] Sim stopped before it became ready (Pod phase Failed, container terminated: Error, "
     "exit code 3), exit status 3, last output:\n  exiting"),
    ("Running", [container(terminated(3))],
     "[sim-00000000aa] Sim stopped before it became ready (Pod phase Running, container terminated: Error, "
     "exit code 3), exit status 3, last output:\n  exiting"),
    ("Pending", [container(waiting("ContainerCreating"))],
     "[sim-00000000aa] Sim did not become ready (Pod phase Pending, container waiting: ContainerCreating)"),
    ("Running", [container(RUNNING)], "[sim-00000000aa] Sim did not become ready (Pod phase Running)"),
])
def test_the_pool_fails_the_creation_of_a_simulator_whose_pod_ended(k8s_api, quick_pool, caplog, phase,
                                                                     containers, text):
    k8s_api.conditions["sim-00000000aa"] = COMING_UP
    k8s_api.phase["sim-00000000aa"] = phase
    k8s_api.container_statuses["sim-00000000aa"] = containers
    k8s_api.log_chunks["sim-00000000aa"] = [b"exiting\n"]
    pool = quick_pool("sim-00000000aa")
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        with pytest.raises(Exception) as info:
            pool.create()
    assert str(info.value) == text
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    if "stopped" in text:
        assert warnings == [text]
        # Ended at the first attempt.
        assert k8s_api.count("GET") - k8s_api.count("GET", "/log") <= 3
    else:
        assert warnings == []
    # Either way the Pod is deleted and the pool holds nothing.
    assert k8s_api.requests[-1][:2] == ("DELETE", "/api/v1/namespaces/quillavex-sims/pods/sim-00000000aa")
    assert pool.get_sims_ids() == []


def test_a_pod_that_cannot_be_scheduled_is_awaited_and_the_error_says_why(k8s_api, quick_pool):
    k8s_api.conditions["sim-00000000aa"] = [
        ("PodScheduled", "False", "Unschedulable", "0/3 nodes are available: 3 node(s) didn't match selector.")]
    pool = quick_pool("sim-00000000aa")
    with pytest.raises(Exception) as info:
        pool.create()
    assert str(info.value) == (
        "[sim-00000000aa] Sim did not become ready (Pod phase Pending, not scheduled: Unschedulable: "
        "0/3 nodes are available: 3 node(s) didn't match selector.)")
    # Every attempt read the Pod: it was awaited to the end.
    assert k8s_api.count("GET") >= 3


STUCK = [
    ("ImagePullBackOff", PULL),
    ("CreateContainerConfigError", 'secret "creds" not found'),
    ("ErrImagePull", "manifest unknown"),
    ("InvalidImageName", "couldn't parse image name"),
    ("gone", None),
]


@pytest.mark.timeout(90)
@pytest.mark.parametrize("reason,message", STUCK)
def test_a_pod_that_cannot_start_fails_the_creation_at_once_at_the_default_bound(k8s_api, monkeypatch, reason,
                                                                                 message):
    """The pool's own readiness bound (120 attempts 5 s apart): a Pod that
    can never start, or that is gone, ends the wait at its first look."""
    from quillavex_core.sim.sim_pool import SimPool

    monkeypatch.setattr(SimPool, "generate_sim_id", lambda self: "sim-00000000aa")
    k8s_api.conditions["sim-00000000aa"] = COMING_UP
    if reason == "gone":
        k8s_api.gone.add("sim-00000000aa")
        expected = "Pod quillavex-sims/sim-00000000aa is gone (404 Not Found)"
    else:
        k8s_api.container_statuses["sim-00000000aa"] = [container(waiting(reason, message))]
        expected = f"Pod phase Pending, container waiting: {reason}: {message}"
    pool = SimPool(RuntimeTargetConfig.model_validate({"kubernetes_job": {"image": "registry.local/sim:1"}}))
    started = time.monotonic()
    with pytest.raises(Exception) as info:
        pool.create()
    assert time.monotonic() - started < 60
    assert str(info.value) == (
        f"[sim-00000000aa] Sim stopped before it became ready ({expected}), exit status unknown, no output")
    # No log was read for a container that never ran, and the Pod was deleted.
    assert k8s_api.count("GET", "/log") == 0
    assert k8s_api.count("DELETE") == 1 and not k8s_api.pods
    assert pool.get_sims_ids() == []


# ---------------------------------------------------------------------------
# A hanging API server
# ---------------------------------------------------------------------------

@pytest.fixture
def quick_api(monkeypatch):
    """Time limits of one second for the API's requests; returns them."""
    monkeypatch.setattr(SimCluster, "api_timeout", 1.0)
    monkeypatch.setattr(SimCluster, "pod_read_timeout", 1.0)
    return 1.0


# A loaded machine's share of a bound, beyond the time limits themselves.
SLACK = 20.0


@pytest.mark.timeout(60)
def test_a_hanging_create_fails_naming_the_sim_and_the_pod_is_deleted(k8s_api, quick_pool, quick_api):
    """The create was served but not answered: the error names the sim after
    one time limit (the request is not sent again), and the Pod that was made
    is deleted. At the default limit that is 30 s."""
    k8s_api.hang.add("POST")
    pool = quick_pool("sim-00000000aa")
    started = time.monotonic()
    with pytest.raises(Exception) as info:
        pool.create()
    assert time.monotonic() - started < quick_api + SLACK
    assert type(info.value) is Exception
    assert str(info.value).startswith("[sim-00000000aa] Failed to create pod quillavex-sims/sim-00000000aa : ")
    assert "timed out" in str(info.value)
    assert k8s_api.count("POST") == 1
    assert k8s_api.count("DELETE") == 1 and not k8s_api.pods
    assert pool.get_sims_ids() == []


@pytest.mark.timeout(120)
def test_a_create_without_an_answer_keeps_the_simulator_stopping_until_a_delete_finds_its_pod(k8s_api, quick_api,
                                                                                             caplog):
    """The API makes the Pod only once the backend, whose create timed out,
    has had a delete answered ("not found"): that delete does not count, so
    the simulator stays stopping (named in the log) until a later stop
    deletes the Pod the API then made."""
    k8s_api.late_create = lambda: None
    k8s_api.late_hold = 60.0
    sim = SimCluster("sim-00000000cc", target(), 1337)
    with pytest.raises(Exception, match=re.escape("[sim-00000000cc] Failed to create pod quillavex-sims/")):
        sim.start()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPING and sim.create_unanswered
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith("[sim-00000000cc] Failed to delete pod quillavex-sims/sim-00000000cc : ")
    assert line.endswith("(the API has not answered the Pod's create, so it may yet make the Pod)")
    assert wait_until(lambda: k8s_api.pods, timeout=60)
    sim.stop()
    assert sim.get_status() is SimStatus.SIM_STOPPED and not sim.create_unanswered and not k8s_api.pods


@pytest.mark.timeout(60)
def test_hanging_pod_reads_fail_the_readiness_wait(k8s_api, quick_pool, quick_api, caplog):
    """Each timed-out read is a failed attempt and is not sent again: at most
    three reads per attempt, each one limit long (at the default limit of
    10 s and 3 attempts, 90 s at most)."""
    k8s_api.hang.add("GET")
    pool = quick_pool("sim-00000000aa")
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        with pytest.raises(Exception) as info:
            pool.create()
    elapsed = time.monotonic() - started
    reads = k8s_api.count("GET")
    assert 3 <= reads <= 3 * 3
    assert elapsed < reads * quick_api + 3 * 0.2 + SLACK
    assert str(info.value).startswith(
        "[sim-00000000aa] Sim did not become ready (Pod quillavex-sims/sim-00000000aa could not be read: ")
    assert "timed out" in str(info.value)
    assert any(r.getMessage().startswith("[sim-00000000aa] Error getting sim address: ") for r in caplog.records)
    assert k8s_api.count("DELETE") == 1 and not k8s_api.pods


@pytest.mark.timeout(60)
def test_a_hanging_read_of_the_last_output_leaves_none(k8s_api, quick_api, caplog):
    sim = SimCluster("sim-0123456789", target(), 1337)
    sim.start()
    k8s_api.phase["sim-0123456789"] = "Failed"
    k8s_api.container_statuses["sim-0123456789"] = [container(terminated(3))]
    k8s_api.hang.add("LOG")
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert sim.get_address() is None
    assert time.monotonic() - started < quick_api + SLACK
    assert (sim.get_status(), sim.exit_status, sim.last_output) == (SimStatus.SIM_STOPPED, 3, [])
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith("[sim-0123456789] Could not read the simulator's last output: ") and "timed out" in line


@pytest.mark.timeout(60)
def test_a_hanging_delete_ends_stop_all_and_names_the_sim(k8s_api, quick_pool, quick_api, answering_probes,
                                                           caplog):
    ids = ("sim-00000000aa", "sim-00000000bb")
    for name in ids:
        k8s_api.conditions[name] = [("PodScheduled", "True"), ("Ready", "True")]
        k8s_api.pod_ip[name] = "10.1.2.3"
    pool = quick_pool(*ids)
    backends = [pool.sims[pool.create()] for _ in ids]
    k8s_api.hang.add("DELETE")
    started = time.monotonic()
    with caplog.at_level(logging.ERROR, logger="quillavex_core"):
        pool.stop_all()
    # The stops run side by side: one limit, not one per simulator.
    assert time.monotonic() - started < quick_api + SLACK
    assert k8s_api.count("DELETE") == 2
    errors = sorted(r.getMessage() for r in caplog.records if r.levelno == logging.ERROR)
    assert len(errors) == 2
    for name, line in zip(ids, errors):
        assert line.startswith(f"[{name}] Failed to delete pod quillavex-sims/{name} : ") and "timed out" in line
    assert [b.get_status() for b in backends] == [SimStatus.SIM_STOPPING] * 2


# ---------------------------------------------------------------------------
# Port forwarders end with their simulator
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("delete,ends,status,error", [
    ("ok", True, SimStatus.SIM_STOPPED, None),
    ("refused", True, SimStatus.SIM_STOPPING, "Failed to delete pod"),
    ("ok", False, SimStatus.SIM_STOPPED, "did not end within 0.5 s"),
])
def test_stop_stops_the_port_forwarder(k8s_api, forwarders, monkeypatch, caplog, delete, ends, status, error):
    monkeypatch.setattr(SimCluster, "port_forward_stop_timeout", 0.5)
    forwarders.ends = ends
    sim = SimCluster("sim-0123456789", target(port_forward=True), 1337)
    sim.start()
    k8s_api.conditions["sim-0123456789"] = [("Ready", "True")]
    k8s_api.pod_ip["sim-0123456789"] = "10.1.2.3"
    sim.get_address()
    if delete == "refused":
        k8s_api.fail_delete.add("sim-0123456789")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        sim.stop()
    [forwarder] = forwarders.started
    assert (forwarder.stopped, forwarder.joined) == (True, 0.5)
    assert sim.get_status() is status
    lines = [r.getMessage() for r in caplog.records]
    if error is None:
        assert lines == []
    else:
        [line] = lines
        assert line.startswith("[sim-0123456789] ") and error in line
    # One that did not end is still known.
    assert sim.thread_port_forward is forwarder


@pytest.mark.timeout(120)
def test_stop_all_ends_every_port_forwarder_and_its_kubectl(k8s_api, quick_pool, answering_probes, monkeypatch):
    """The real kubectl forwards to each simulator's Pod (the stand-in holds
    its forward request open, so it keeps running) until stop_all."""
    require_service(KUBECTL, "kubectl is not installed (Debian package kubernetes-client)")
    monkeypatch.setattr(SimCluster, "port_forward_pause", 0.0)
    # Room for a loaded machine to end the threads; stop_all waits for them.
    monkeypatch.setattr(SimCluster, "port_forward_stop_timeout", 30.0)
    ids = ("sim-00000000aa", "sim-00000000bb")
    for name in ids:
        k8s_api.conditions[name] = [("PodScheduled", "True"), ("Ready", "True")]
        k8s_api.phase[name] = "Running"
        k8s_api.pod_ip[name] = "10.1.2.3"
    pool = quick_pool(*ids, port_forward=True)
    backends = [pool.sims[pool.create()] for _ in ids]
    forwarders = [b.thread_port_forward for b in backends]
    try:
        # Both kubectl children reached their forward and still run.
        assert wait_until(lambda: k8s_api.count("POST", "/portforward") + k8s_api.count("GET", "/portforward")
                          >= 2, timeout=60)
        assert all(f.is_alive() and f.process.poll() is None for f in forwarders)
        pool.stop_all()
        assert [f.is_alive() for f in forwarders] == [False, False]
        assert all(f.process.returncode is not None for f in forwarders)
        assert [b.get_status() for b in backends] == [SimStatus.SIM_STOPPED] * 2
    finally:
        for f in forwarders:
            f.stop()


# ---------------------------------------------------------------------------
# A stop while the simulator is being created
# ---------------------------------------------------------------------------

SIM = "sim-00000000aa"
TAKEN = f"[{SIM}] stopped by stop_all while it was being created"
STOPPERS = {"stop_all": lambda pool: pool.stop_all(), "sim_stop": lambda pool: pool.sim_stop(SIM)}


# point, what the creation says when sim_stop takes it there (stop_all's is TAKEN)
STOP_POINTS = [
    ("before the create request", f"[{SIM}] Stopped before it was started"),
    ("while the create is under way", f"[{SIM}] Stopped while it was being started"),
    ("while the create times out", f"[{SIM}] Failed to create pod quillavex-sims/{SIM} : "),
    ("while a read of the Ready Pod is answered", f"[{SIM}] Sim did not become ready"),
]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stopper", sorted(STOPPERS))
@pytest.mark.parametrize("point,sim_stop_text", STOP_POINTS)
def test_a_stop_during_the_creation_leaves_no_pod_and_no_forwarder(k8s_api, quick_pool, forwarders, answering_probes,
                                                                     monkeypatch, caplog, point, sim_stop_text,
                                                                     stopper):
    """Whatever the creation was waiting on when the stop came, the Pod it
    made is deleted once the API has answered, and no port forwarder is
    left; the creation fails naming the stop."""
    monkeypatch.setattr(SimCluster, "api_timeout", 1.0)
    stop = STOPPERS[stopper]
    k8s_api.conditions[SIM] = [("PodScheduled", "True"), ("Ready", "True")]
    k8s_api.pod_ip[SIM] = "10.1.2.3"
    pool = quick_pool(SIM, port_forward=True)
    made = []
    gate = threading.Event()

    class Watched(SimCluster):
        def __init__(self, *args):
            super().__init__(*args)
            made.append(self)

        def start(self):
            if point == "before the create request":
                stop(pool)
            return super().start()

    pool.sim_cls = Watched
    if point == "while the create is under way":
        k8s_api.delayed["POST"] = gate
    elif point == "while the create times out":
        k8s_api.hang.add("POST")
    elif point == "while a read of the Ready Pod is answered":
        k8s_api.held["GET"] = gate
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        thread, outcome = create_on_a_thread(pool)
        if point != "before the create request":
            method = "GET" if "read" in point else "POST"
            assert wait_until(lambda: k8s_api.count(method) >= 1, timeout=60)
            stop(pool)
            gate.set()
        thread.join(60)
    assert not thread.is_alive()
    error = outcome.get("error", "")
    assert error == TAKEN if stopper == "stop_all" else error.startswith(sim_stop_text), outcome
    pool.stop_all()
    [backend] = made
    assert backend.get_status() is SimStatus.SIM_STOPPED
    assert not k8s_api.pods and pool.get_sims_ids() == []
    assert k8s_api.count("POST") == (0 if point == "before the create request" else 1)
    # The forward would have started with the Ready Pod's read.
    assert forwarders.started == []
    # Nothing was left for stop_all to call unstoppable, and the address of
    # a simulator being stopped is no error.
    pool_lines = [r for r in caplog.records if r.name == "quillavex_core.sim.sim_pool"]
    assert [r.getMessage() for r in pool_lines if r.levelno >= logging.WARNING] == []
    assert not [r.getMessage() for r in pool_lines if "Error getting sim address" in r.getMessage()]


# ---------------------------------------------------------------------------
# An interrupt while the creation waits on the cluster
# ---------------------------------------------------------------------------

# A program that creates a simulator with a bare `create` (no stop_all) on
# the kubernetes_job target with port forwarding, against the API stand-in
# (the in-cluster settings' files are given by the test); a runtime's
# SIGTERM handler turns SIGTERM into SystemExit.
INTERRUPTED_PROGRAM = """
    import gc, os, signal, sys
    from kubernetes.config import incluster_config
    incluster_config.SERVICE_TOKEN_FILENAME = os.environ["TEST_K8S_TOKEN"]
    incluster_config.SERVICE_CERT_FILENAME = os.environ["TEST_K8S_CERT"]
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_cluster import SimCluster
    from quillavex_core.sim.sim_pool import SimPool
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    SimPool.ready_pause = 0.2
    SimPool.generate_sim_id = lambda self: {sim_id!r}
    SimCluster.port_forward_pause = 0.0
    pool = SimPool(RuntimeTargetConfig.model_validate(
        {{"kubernetes_job": {{"image": "registry.local/sim:1", "port_forward": True}}}}))
    try:
        pool.create()
    except (KeyboardInterrupt, SystemExit) as e:
        print("caught", type(e).__name__, flush=True)
    gc.collect()
    print("simulators left :", len(pool.get_sims_ids()), flush=True)
"""


def ready_pod(k8s_api):
    """A sim id whose Pod the stand-in shows scheduled, Ready and running."""
    sim_id = f"sim-{os.urandom(5).hex()}"
    k8s_api.conditions[sim_id] = [("PodScheduled", "True"), ("Ready", "True")]
    k8s_api.phase[sim_id] = "Running"
    k8s_api.pod_ip[sim_id] = "10.1.2.3"
    return sim_id


def run_interrupted(program, k8s_certificate, sim_id, holder, until=None):
    """Runs `program` (formatted with the sim id) against the stand-in with
    the in-cluster settings' files; `holder` receives the child, which the
    stand-in's callbacks signal. With `until`, the child is signalled by
    `until(child)` once it printed the line "holding". Kills what it left
    (its kubectl forwarders) and gives (out, err, forwarders left)."""
    cert, _, token = k8s_certificate
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(program.format(sim_id=sim_id))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tempfile.gettempdir(),
        env=dict(os.environ, TEST_K8S_TOKEN=str(token), TEST_K8S_CERT=str(cert)))
    holder.append(child)
    first = []
    try:
        if until is not None:
            for line in child.stdout:
                first.append(line)
                if line.strip() == "holding":
                    until(child)
                    break
        out, err = child.communicate(timeout=90)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        left = port_forward_processes(sim_id)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    return "".join(first) + out, err, left


def signal_at(k8s_api, moment, children, signum):
    """Has the stand-in send `signum` to the program (`children[0]`) at
    `moment`: once it has made the Pod and before its answer goes, once the
    create came in (the Pod is made only once the program has deleted it, or
    a few seconds later), or once the forwarder's kubectl asks for its
    forward (and, for a second interrupt, once more while the delete of the
    Pod is answered)."""
    def interrupt():
        children[0].send_signal(signum)

    if moment == "the create answer is awaited":
        k8s_api.served["POST"] = interrupt
        k8s_api.served_hold = 5.0
    elif moment == "the API makes the Pod late":
        k8s_api.late_create = interrupt
    else:
        k8s_api.on_forward = interrupt
        if moment == "a second interrupt comes while the Pod is deleted":
            k8s_api.served["DELETE"] = interrupt
            k8s_api.served_hold = 5.0


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signum,caught", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGTERM, "SystemExit")])
@pytest.mark.parametrize("moment", ["the create answer is awaited", "the API makes the Pod late",
                                    "the port forwarder runs", "a second interrupt comes while the Pod is deleted"])
def test_an_interrupt_during_the_creation_leaves_no_pod_and_no_forwarder(k8s_api, k8s_certificate, moment, signum,
                                                                         caught):
    """The signal comes from the API stand-in (`signal_at`). The Pod is
    deleted and kubectl ended before the interrupt reaches the program, and
    nothing outlives the program. A second interrupt stops the wait for the
    delete's answer: the pool then keeps the simulator, whose Pod is named
    with the command that deletes it."""
    require_service(KUBECTL, "kubectl is not installed (Debian package kubernetes-client)")
    sim_id = ready_pod(k8s_api)
    children = []
    signal_at(k8s_api, moment, children, signum)
    out, err, left = run_interrupted(INTERRUPTED_PROGRAM, k8s_certificate, sim_id, children)
    child = children[0]
    assert child.returncode == 0, out + err
    # (The forwarder's thread prints that its kubectl, killed by the stop,
    # exited with -9.)
    lines = [line for line in out.splitlines() if not line.startswith("Error while port forwarding: ")]
    second = moment == "a second interrupt comes while the Pod is deleted"
    assert lines == [f"caught {caught}", f"simulators left : {int(second)}"], out + err
    named = f"the Pod may be left; delete it with `kubectl delete pod {sim_id} -n quillavex-sims`"
    assert (named in err) is second, err
    assert "Task exception was never retrieved" not in err and "Traceback" not in err, err
    assert k8s_api.count("POST", "/pods") == 1
    if k8s_api.on_forward is not None:
        assert k8s_api.count("POST", "/portforward") + k8s_api.count("GET", "/portforward") >= 1
    assert not k8s_api.pods
    assert not left, f"port forwarders left behind: {left}"


# The backend's own start, alone (no pool): what the start made is its to
# stop when an interrupt cuts it short.
START_ALONE = """
    import os, signal, sys
    from kubernetes.config import incluster_config
    incluster_config.SERVICE_TOKEN_FILENAME = os.environ["TEST_K8S_TOKEN"]
    incluster_config.SERVICE_CERT_FILENAME = os.environ["TEST_K8S_CERT"]
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_cluster import SimCluster
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sim = SimCluster({sim_id!r}, RuntimeTargetConfig.model_validate(
        {{"kubernetes_job": {{"image": "registry.local/sim:1"}}}}), 1337)
    try:
        sim.start()
    except (KeyboardInterrupt, SystemExit) as e:
        print("caught", type(e).__name__, flush=True)
    print("status :", sim.get_status().value, flush=True)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signum,caught", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGTERM, "SystemExit")])
@pytest.mark.parametrize("moment", ["the create answer is awaited", "the API makes the Pod late"])
def test_an_interrupted_start_alone_deletes_its_pod(k8s_api, k8s_certificate, moment, signum, caught):
    sim_id = ready_pod(k8s_api)
    children = []
    signal_at(k8s_api, moment, children, signum)
    out, err, _ = run_interrupted(START_ALONE, k8s_certificate, sim_id, children)
    assert children[0].returncode == 0, out + err
    assert out.splitlines() == [f"caught {caught}", "status : sim-stopped"], out + err
    assert k8s_api.count("POST", "/pods") == 1 and k8s_api.count("DELETE") == 1
    assert not k8s_api.pods


# A program that creates a simulator with a client on the kubernetes_job
# target, whose Pod the pool finds serving (its probes answer); the client
# factory, or the client's init, prints "holding" and waits there for the
# test's signal, or the program signals itself as `create`'s event loop is
# closed (when the loop closes its end of its wake-up pipe).
ATTACH_PROGRAM = """
    import asyncio, gc, os, signal, sys, time
    from kubernetes.config import incluster_config
    incluster_config.SERVICE_TOKEN_FILENAME = os.environ["TEST_K8S_TOKEN"]
    incluster_config.SERVICE_CERT_FILENAME = os.environ["TEST_K8S_CERT"]
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim import sim_pool
    from quillavex_core.sim.sim_pool import SimPool
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sim_pool.is_port_opened = lambda *args, **kwargs: True
    sim_pool.is_channel_available = lambda *args, **kwargs: True
    SimPool.generate_sim_id = lambda self: {sim_id!r}
    HOLD_IN = os.environ["TEST_HOLD_IN"]

    def hold():
        print("holding", flush=True)
        time.sleep(120)

    class Client:
        def init(self):
            if HOLD_IN == "init":
                hold()

    def make(*args):
        if HOLD_IN == "attach":
            hold()
        return Client()

    class SignallingPipe:
        def __init__(self, sock):
            self.sock = sock

        def __getattr__(self, name):
            return getattr(self.sock, name)

        def close(self):
            self.sock.close()
            os.kill(os.getpid(), int(os.environ["TEST_SIGNUM"]))

    signalled = []

    def new_event_loop(made=asyncio.new_event_loop):
        loop = made()
        if not signalled:
            signalled.append(loop)
            loop._ssock = SignallingPipe(loop._ssock)
        return loop

    sim_pool.client_make = make
    pool = SimPool(RuntimeTargetConfig.model_validate({{"kubernetes_job": {{"image": "registry.local/sim:1"}}}}))
    if HOLD_IN == "the end of create":
        asyncio.new_event_loop = new_event_loop
    try:
        pool.create_with_client("reach")
    except (KeyboardInterrupt, SystemExit) as e:
        print("caught", type(e).__name__, flush=True)
    gc.collect()
    print("simulators left :", len(pool.get_sims_ids()), flush=True)
    for loop in signalled:
        print("loop closed :", loop.is_closed(), flush=True)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signum,caught", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGTERM, "SystemExit")])
@pytest.mark.parametrize("hold_in", ["the end of create", "attach", "init"])
def test_an_interrupt_before_create_with_client_returns_stops_the_simulator(k8s_api, k8s_certificate, monkeypatch,
                                                                           hold_in, signum, caught):
    """Created and awaited, the simulator is not the caller's yet while
    `create` ends (its event loop is closed) and while its client is attached
    and initialised: an interrupt there stops it, and the loop is closed
    whole (no finalizer finds it half closed)."""
    sim_id = ready_pod(k8s_api)
    monkeypatch.setenv("TEST_HOLD_IN", hold_in)
    monkeypatch.setenv("TEST_SIGNUM", str(int(signum)))
    held = hold_in != "the end of create"
    out, err, _ = run_interrupted(ATTACH_PROGRAM, k8s_certificate, sim_id, [],
                                  until=(lambda child: child.send_signal(signum)) if held else None)
    assert out.splitlines() == (["holding"] * held + [f"caught {caught}", "simulators left : 0"] +
                                ["loop closed : True"] * (not held)), out + err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert k8s_api.count("POST", "/pods") == 1 and not k8s_api.pods


# A program that makes two simulators (their Pods found serving) and stops
# them with stop_all, which the test interrupts.
STOP_ALL_PROGRAM = """
    import os, signal, sys
    from kubernetes.config import incluster_config
    incluster_config.SERVICE_TOKEN_FILENAME = os.environ["TEST_K8S_TOKEN"]
    incluster_config.SERVICE_CERT_FILENAME = os.environ["TEST_K8S_CERT"]
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim import sim_pool
    from quillavex_core.sim.sim_pool import SimPool
    sim_pool.is_port_opened = lambda *args, **kwargs: True
    sim_pool.is_channel_available = lambda *args, **kwargs: True
    ids = iter({sim_id!r}.split())
    SimPool.generate_sim_id = lambda self: next(ids)
    pool = SimPool(RuntimeTargetConfig.model_validate({{"kubernetes_job": {{"image": "registry.local/sim:1"}}}}))
    pool.create(), pool.create()
    print("made", flush=True)
    try:
        pool.stop_all()
    except KeyboardInterrupt:
        print("caught KeyboardInterrupt", flush=True)
    print("simulators left :", len(pool.get_sims_ids()), flush=True)
"""


@pytest.mark.timeout(120)
def test_an_interrupted_stop_all_ends_once_every_simulator_is_stopped(k8s_api, k8s_certificate):
    """The Ctrl-C comes while the first Pod's delete is answered: stop_all
    goes on until both Pods are deleted, and only then does the interrupt
    reach the program."""
    ids = [ready_pod(k8s_api), ready_pod(k8s_api)]
    children = []
    # One Ctrl-C: the two deletes are served on two threads at once, and
    # only the first to take this sends it.
    one_signal = threading.Lock()

    def interrupt():
        if one_signal.acquire(blocking=False):
            children[0].send_signal(signal.SIGINT)

    k8s_api.served["DELETE"] = interrupt
    k8s_api.served_hold = 3.0
    answered_when_caught = []
    cert, _, token = k8s_certificate
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(STOP_ALL_PROGRAM.format(sim_id=" ".join(ids)))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tempfile.gettempdir(),
        env=dict(os.environ, TEST_K8S_TOKEN=str(token), TEST_K8S_CERT=str(cert)))
    children.append(child)
    lines = []
    try:
        for line in child.stdout:
            lines.append(line.strip())
            if line.startswith("caught"):
                with k8s_api.lock:
                    answered_when_caught.extend(k8s_api.deletes_answered)
        err = child.communicate(timeout=90)[1]
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert lines == ["made", "caught KeyboardInterrupt", "simulators left : 0"], "\n".join(lines + [err])
    assert sorted(answered_when_caught) == sorted(ids)
    assert not k8s_api.pods


def test_a_pod_whose_delete_fails_after_an_overtaken_create_stays_known(k8s_api, quick_pool, caplog):
    """The start's own stop of the Pod fails: the simulator stays stopping in
    the pool, and the next stop_all deletes the Pod."""
    gate = threading.Event()
    k8s_api.delayed["POST"] = gate
    k8s_api.fail_delete.add(SIM)
    pool = quick_pool(SIM)
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        thread, outcome = create_on_a_thread(pool)
        assert wait_until(lambda: k8s_api.count("POST") >= 1, timeout=60)
        pool.stop_all()
        # Still being started: stop_all leaves it to its start.
        assert f"Sims still being started are stopped by their start: {SIM}" in [r.getMessage() for r in
                                                                                 caplog.records]
        gate.set()
        thread.join(60)
    assert outcome == {"error": TAKEN}
    assert pool.get_sims_ids() == [SIM] and pool.sim_get_status(SIM) is SimStatus.SIM_STOPPING
    assert k8s_api.pods
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(f"[{SIM}] Failed to delete pod quillavex-sims/{SIM} : ")
    k8s_api.fail_delete.clear()
    pool.stop_all()
    assert not k8s_api.pods and pool.get_sims_ids() == []


@pytest.mark.timeout(120)
def test_creations_beside_repeated_stops_leave_no_pod_and_no_forwarder(k8s_api, quick_pool, forwarders,
                                                                        answering_probes):
    """Four threads create simulators and release or stop them while
    stop_all runs again and again: each creation hands out a simulator or
    fails naming a stop, and once a last stop_all has run no Pod, forwarder
    or simulator is left."""
    ids = [f"sim-{n:010x}" for n in range(48)]
    for name in ids:
        k8s_api.conditions[name] = [("PodScheduled", "True"), ("Ready", "True")]
        k8s_api.pod_ip[name] = "10.1.2.3"
    # Creations take a while, so that stops come while they are under way.
    k8s_api.slow["POST"] = 0.05
    pool = quick_pool(*ids, port_forward=True)
    failures, handed_out = [], []

    def work(turn):
        for n in range(6):
            try:
                sim_id = pool.create()
            except Exception as e:  # noqa: BLE001 - the outcome under test
                failures.append(str(e))
                continue
            handed_out.append(sim_id)
            if (turn + n) % 2:
                pool.sim_stop(sim_id)
            else:
                pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)

    stops = stop_all_while(pool, [threading.Thread(target=work, args=(turn,)) for turn in range(4)], 0.05)
    assert stops and len(failures) + len(handed_out) == 4 * 6
    stopped = r"\[sim-[0-9a-f]{10}\] (stopped by stop_all while it was being created|Stopped while it was being " \
              r"started|Stopped before it was started|Sim did not become ready)"
    assert all(re.fullmatch(stopped, failure) for failure in failures), failures[:5]
    assert pool.get_sims_ids() == [] and not k8s_api.pods
    assert all(forwarder.stopped for forwarder in forwarders.started)
