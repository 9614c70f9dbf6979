"""The Kubernetes simulator backend against a loopback stand-in of the
Kubernetes API, reached through the real Kubernetes client with in-cluster
settings."""
import json
import logging
import threading
import types

import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim import sim_cluster
from quillavex_core.sim.sim_cluster import SimCluster
from quillavex_core.sim.sim_state_enum import SimStatus

from conftest_cluster import fake_kubectl  # noqa: F401  (fixture)
from k8s_api import k8s_api, k8s_certificate  # noqa: F401  (fixtures)

LOGGER = "quillavex_core.sim.sim_cluster"


def target(**section):
    return RuntimeTargetConfig.model_validate({"kubernetes_job": {"image": "registry.local/sim:1", **section}})


class Forwarders:
    """Records the port forwarders the backend starts."""

    def __init__(self):
        self.started = []

    def PortForwarder(self, **kwargs):
        record = types.SimpleNamespace(kwargs=kwargs, started=False)
        record.start = lambda: (setattr(record, "started", True), self.started.append(record))
        return record


@pytest.fixture
def forwarders(monkeypatch):
    fake = Forwarders()
    monkeypatch.setattr(sim_cluster, "cluster_tools", fake)
    monkeypatch.setattr(SimCluster, "port_forward_pause", 0.0)
    return fake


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


def test_a_failed_delete_is_logged_and_leaves_stopping(k8s_api, caplog):
    sim = SimCluster("sim-0123456789", target(), 1337)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        sim.stop()  # the Pod was never created
    assert sim.get_status() is SimStatus.SIM_STOPPING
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

# phase, container statuses, exit status (None: the simulator has not ended)
POD_ENDS = [
    ("Failed", [container(terminated(3))], 3),
    ("Succeeded", [container(terminated(0, "Completed"))], 0),
    # Evicted: no container status tells the code.
    ("Failed", None, "unknown"),
    # The container has ended before the Pod's phase says so.
    ("Running", [container(terminated(137, "OOMKilled"))], 137),
    # Started again after each crash (under a restart policy other than the
    # manifest's): waiting, with its last end.
    ("Running", [container({"waiting": {"reason": "CrashLoopBackOff"}}, terminated(2))], 2),
    # Still coming up or running.
    ("Pending", None, None),
    ("Pending", [container({"waiting": {"reason": "ContainerCreating"}})], None),
    ("Running", [container(RUNNING)], None),
    ("Running", [container(RUNNING, terminated(1))], None),
    # Another container of the Pod that ended says nothing of the simulator.
    ("Running", [container(RUNNING), container(terminated(1), name="sidecar")], None),
]


@pytest.mark.parametrize("phase,containers,exit_status", POD_ENDS)
def test_a_pod_whose_simulator_ended_marks_it_stopped(k8s_api, forwarders, phase, containers, exit_status):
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
    if exit_status is None:
        assert sim.get_status() is SimStatus.SIM_CREATING
        assert (sim.exit_status, sim.last_output) == (None, None)
    else:
        assert sim.get_status() is SimStatus.SIM_STOPPED
        assert sim.exit_status == (None if exit_status == "unknown" else exit_status)
        assert sim.last_output == ["starting", "exiting"]
    assert not forwarders.started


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


@pytest.mark.parametrize("phase,containers,exit_status", [
    ("Failed", [container(terminated(3))], 3),
    ("Running", [container(terminated(3))], 3),
    ("Pending", [container({"waiting": {"reason": "ContainerCreating"}})], None),
    ("Running", [container(RUNNING)], None),
])
def test_the_pool_fails_the_creation_of_a_simulator_whose_pod_ended(k8s_api, monkeypatch, caplog, phase,
                                                                     containers, exit_status):
    from quillavex_core.sim.sim_pool import SimPool

    monkeypatch.setattr(SimPool, "ready_pause", 0.01)
    monkeypatch.setattr(SimPool, "ready_attempts", 3)
    monkeypatch.setattr(SimPool, "generate_sim_id", lambda self: "sim-00000000aa")
    k8s_api.conditions["sim-00000000aa"] = COMING_UP
    k8s_api.phase["sim-00000000aa"] = phase
    k8s_api.container_statuses["sim-00000000aa"] = containers
    k8s_api.log_chunks["sim-00000000aa"] = [b"exiting\n"]
    pool = SimPool(RuntimeTargetConfig.model_validate({"kubernetes_job": {"image": "registry.local/sim:1"}}))
    with caplog.at_level(logging.INFO, logger="quillavex_core"):
        with pytest.raises(Exception) as info:
            pool.create()
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    if exit_status is None:
        assert str(info.value) == "[sim-00000000aa] Sim did not become ready"
        assert warnings == []
    else:
        text = "[sim-00000000aa] Sim stopped before it became ready, exit status 3, last output:\n  exiting"
        assert str(info.value) == text and warnings == [text]
        # Ended at the first attempt.
        assert sum(1 for m, p, _ in k8s_api.requests if m == "GET" and "/log" not in p) <= 3
    # Either way the Pod is deleted and the pool holds nothing.
    assert k8s_api.requests[-1][:2] == ("DELETE", "/api/v1/namespaces/quillavex-sims/pods/sim-00000000aa")
    assert pool.get_sims_ids() == []
