"""Direct-mode job submission: the job document, the forward to the job
controller, and what the log shows."""
import json
import logging
import re
import threading
import time

import pytest

from quillavex_core.agent.agent import Agent
from quillavex_core.config.runtime_settings import RuntimeSettings
from quillavex_core.utils import cluster_direct_jobs
from quillavex_core.utils.cluster_direct_jobs import _generate_job_config, submit_job
from quillavex_core.utils.cluster_tools import PortForwarder

from conftest_cluster import Answer, fake_kubectl, http_stand_in, k8s_api  # noqa: F401

LOGGERS = ("quillavex_core.utils.cluster_direct_jobs", "quillavex_core.utils.cluster_tools")
HEX6 = re.compile(r"[0-9a-f]{6}")

SUCCESS_LOG = [
    "Submitting job with ID {id}",
    "Opening port-forward to controller",
    "Starting port forwarding: 'kubectl port-forward --address=127.0.0.1 deployment/quillavex-k8s-controller "
    "{port}:8080 -n {namespace}' (port remote: 8080 -> port local: {port})",
    "Submitting job to controller",
    "Job submitted successfully",
    "Stopping the port forwarding",
]


def kubernetes_run(**target_config):
    return RuntimeSettings.model_validate({
        "env": {"name": "lab", "init": {"seed": 3}},
        "target": {"kubernetes": {"image": "quillavex/sim-cartpole:2", "namespace": "team-a",
                                  "namespace_sims": "team-a-sims", "is_dev": True, "project_id": "p1"},
                   "config": target_config or {"watchdog_timeout": 60}},
        "flags": {"print_debug_info": True},
        "runtime": {"workers": 3, "training_iters": 7,
                    "dependencies": [{"url": "https://example.invalid/p.whl", "version": "1.0"}]},
        "meta": {"project_id": "p1", "org_id": "o1"},
        "undeclared": "dropped",
    })


AGENT = Agent("cartpole-agent")


def submit(*args, **kwargs):
    """submit_job, then a wait for the forwarders it made, so that their last
    line lands in the calling test's output."""
    result = submit_job(*args, **kwargs)
    for thread in threading.enumerate():
        if isinstance(thread, PortForwarder):
            thread.join(10)
    return result


@pytest.fixture
def log(caplog):
    for name in LOGGERS:
        caplog.set_level(logging.DEBUG, logger=name)
    return caplog


def messages(caplog):
    """The submission's own lines and the forwarder's debug line, in order."""
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGERS[0] or (r.name == LOGGERS[1] and r.levelno == logging.DEBUG)]


@pytest.fixture
def controller(http_stand_in, fake_kubectl):
    """The job controller behind a working forward: the stand-in kubectl
    relays the forwarded port to the recording HTTP stand-in."""
    fake_kubectl.configure("forward", target=http_stand_in.port, delay=0)
    http_stand_in.fake_kubectl = fake_kubectl
    return http_stand_in


# ---------------------------------------------------------------------------
# The job document
# ---------------------------------------------------------------------------

def test_job_document_carries_the_kubernetes_section_as_a_job_target():
    run = kubernetes_run(watchdog_timeout=300)
    job = _generate_job_config(run, AGENT)
    doc = json.loads(job.model_dump_json())
    assert list(doc) == ["env", "target", "flags", "runtime", "meta", "agent"]
    assert doc["target"] == {
        "local": None, "docker": None, "kubernetes": None,
        "kubernetes_job": {"image": "quillavex/sim-cartpole:2", "regcred": None, "namespace": "team-a",
                           "namespace_sims": "team-a-sims", "port_forward": False},
        "config": {"watchdog_timeout": 60},  # the run's own 300 is not carried
        "type": "kubernetes_job",
    }
    assert doc["env"] == {"name": "lab", "init": {"seed": 3}}
    assert doc["flags"] == {"print_debug_info": True}
    assert doc["runtime"]["workers"] == 3 and doc["runtime"]["training_iters"] == 7
    assert doc["runtime"]["dependencies"] == [{"url": "https://example.invalid/p.whl", "version": "1.0", "type": "pip"}]
    assert doc["meta"] == {"project_id": "p1", "org_id": "o1"}
    assert doc["agent"] == AGENT.to_json()


def test_job_document_takes_nothing_from_the_environment(monkeypatch):
    monkeypatch.setenv("AGENT", '{"name": "from-env"}')
    monkeypatch.setenv("META", '{"project_id": "env"}')
    doc = json.loads(_generate_job_config(kubernetes_run(), AGENT).model_dump_json())
    assert doc["agent"] == AGENT.to_json() and doc["meta"]["project_id"] == "p1"


# ---------------------------------------------------------------------------
# Submission
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, iters, namespace", [
    ({}, 100, "quillavex-train"),
    ({"training_iters": 5, "namespace": "team-b"}, 5, "team-b"),
])
def test_successful_submission(kwargs, iters, namespace, controller, log, capsys):
    run = kubernetes_run()
    assert submit(run, AGENT, **kwargs) is True

    # The caller's settings carry the new iteration count.
    assert run.runtime.training_iters == iters

    [request] = controller.requests
    assert (request.method, request.path) == ("POST", "/jobs")
    assert request.headers["Content-Type"] == "application/json"
    body = request.json()
    assert list(body) == ["id", "json"]
    assert HEX6.fullmatch(body["id"])
    doc = json.loads(body["json"])  # a JSON text inside the JSON body
    assert doc["runtime"]["training_iters"] == iters
    assert doc["target"]["type"] == "kubernetes_job"
    assert doc["target"]["kubernetes_job"]["namespace"] == "team-a"  # from the run, not the argument
    assert doc["agent"] == {"name": "cartpole-agent", "skill": None}

    # The forward listens on loopback, on a free port rather than 8080.
    argv = controller.fake_kubectl.argv()
    assert argv[:3] == ["port-forward", "--address=127.0.0.1", "deployment/quillavex-k8s-controller"]
    assert argv[4:] == ["-n", namespace]
    port, remote = argv[3].split(":")
    assert remote == "8080" and port != "8080"

    assert messages(log) == [line.format(id=body["id"], port=port, namespace=namespace) for line in SUCCESS_LOG]
    # The forwarder's thread reports the killed child.
    assert capsys.readouterr().out == "Error while port forwarding: Port forwarding exited with code -9\n"


@pytest.mark.parametrize("status, text", [(200, "ok"), (201, ""), (500, "controller down"), (409, "exists")])
def test_any_answer_but_204_is_a_failure(status, text, controller, log):
    controller.default = Answer(status, text)
    assert submit(kubernetes_run(), AGENT) is False
    lines = messages(log)
    assert f"Unable to submit job: Error submitting job: ({status}){text}" in lines
    assert "Job submitted successfully" not in lines
    assert lines[-2:] == ["Unable to submit job: Error submitting job: ({}){}".format(status, text),
                          "Stopping the port forwarding"]


def test_a_slow_forward_is_awaited(controller, log):
    controller.fake_kubectl.configure("forward", target=controller.port, delay=1.0)
    assert submit(kubernetes_run(), AGENT) is True
    assert len(controller.requests) == 1


def test_an_answer_that_never_comes_is_bounded(controller, log, monkeypatch):
    monkeypatch.setattr(cluster_direct_jobs, "SUBMIT_TIMEOUT", 0.3)
    controller.default = Answer(204, delay=3)
    started = time.monotonic()
    assert submit(kubernetes_run(), AGENT) is False
    assert time.monotonic() - started < 2.5
    assert any(line.startswith("Unable to submit job: ") and "timed out" in line for line in messages(log))
    assert messages(log)[-1] == "Stopping the port forwarding"


def test_no_kubernetes_section_means_no_forwarder(fake_kubectl, log):
    fake_kubectl.configure("sleep")
    run = RuntimeSettings.model_validate({"target": {"docker": {"image": "quillavex/sim-cartpole"}}})
    assert submit(run, AGENT, training_iters=9) is False
    assert run.runtime.training_iters == 9  # set before the document failed
    lines = messages(log)
    assert len(lines) == 1 and lines[0].startswith("Unable to submit job: ")
    assert fake_kubectl.argv(timeout=0.3) is None


def test_real_kubectl_that_cannot_forward(k8s_api, log):
    started = time.monotonic()
    assert submit(kubernetes_run(), AGENT) is False
    # The wait ends when kubectl gives up, long before the readiness bound.
    assert time.monotonic() - started < cluster_direct_jobs.FORWARD_READY_TIMEOUT / 2
    lines = messages(log)
    assert lines[-1] == "Stopping the port forwarding"
    assert lines[-2].startswith("Unable to submit job: ") and "Connection refused" in lines[-2]
    errors = [r.getMessage() for r in log.records if r.name == LOGGERS[1] and r.levelno == logging.ERROR]
    assert any('deployments.apps "quillavex-k8s-controller" not found' in e for e in errors), errors


@pytest.mark.parametrize("kwargs, message", [
    ({"training_iters": True}, "Argument 'training_iters' has incorrect type (expected int, got bool)"),
    ({"training_iters": 5.0}, "Argument 'training_iters' has incorrect type (expected int, got float)"),
    ({"namespace": None}, "Argument 'namespace' has incorrect type (expected str, got NoneType)"),
    ({"namespace": b"ns"}, "Argument 'namespace' has incorrect type (expected str, got bytes)"),
])
def test_argument_types_are_checked_before_anything_runs(kwargs, message, log):
    run = kubernetes_run()
    with pytest.raises(TypeError) as err:
        submit(run, AGENT, **kwargs)
    assert str(err.value) == message
    assert run.runtime.training_iters == 7
    assert messages(log) == []
