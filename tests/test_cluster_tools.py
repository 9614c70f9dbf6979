"""The kubectl port forwarder and random ids."""
import logging
import re
import string
import subprocess
import threading
import time

import pytest

from quillavex_core.utils.cluster_tools import PortForwarder, random_id

from conftest_cluster import RELAY_WATCH, fake_kubectl, k8s_api  # noqa: F401

LOGGER = "quillavex_core.utils.cluster_tools"
CONTROLLER = "deployment/quillavex-k8s-controller"


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def lines_at(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture
def forwarders():
    """Makes forwarders and stops every one of them after the test."""
    made = []

    def make(*args, **kwargs):
        f = PortForwarder(*args, **kwargs)
        made.append(f)
        return f

    yield make
    for f in made:
        f.stop()
        f.join(5)


def finish(forwarder, timeout=10.0):
    assert forwarder.stop_event.wait(timeout), "the forwarder did not end"
    forwarder.join(timeout)


# ---------------------------------------------------------------------------
# random_id
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, length", [((), 6), ((8,), 8), ((0,), 0), ((7,), 7), ((1,), 1), ((33,), 33)])
def test_random_id_gives_the_length_asked_for_in_lower_case_hex(args, length):
    value = random_id(*args)
    assert isinstance(value, str) and len(value) == length
    assert set(value) <= set(string.hexdigits.lower())


def test_random_ids_differ_and_a_negative_length_is_refused():
    assert len({random_id() for _ in range(50)}) > 45
    with pytest.raises(ValueError):
        random_id(-2)


# ---------------------------------------------------------------------------
# Construction and the command line
# ---------------------------------------------------------------------------

def test_a_new_forwarder_is_a_background_thread_that_has_started_nothing():
    f = PortForwarder(CONTROLLER, 8080, namespace="quillavex-train")
    assert isinstance(f, threading.Thread)
    assert f.daemon is True and not f.is_alive()
    assert (f.service_name, f.remote_port, f.local_port, f.namespace) == (CONTROLLER, 8080, 8080, "quillavex-train")
    assert not f.stop_event.is_set()
    assert not hasattr(f, "process")
    assert type(f).__module__ == "quillavex_core.utils.cluster_tools"


@pytest.mark.parametrize("kwargs, tail, local_port", [
    (dict(service_name=CONTROLLER, remote_port=8080, namespace="quillavex-train"),
     [CONTROLLER, "8080:8080", "-n", "quillavex-train"], 8080),
    (dict(service_name="sim-0a1b2c3d4e", remote_port=1337, local_port=None, namespace="quillavex-sims"),
     ["sim-0a1b2c3d4e", "1337:1337", "-n", "quillavex-sims"], 1337),
    (dict(service_name="sim-0a1b2c3d4e", remote_port=1337, local_port=0, namespace="quillavex-sims"),
     ["sim-0a1b2c3d4e", "1337:1337", "-n", "quillavex-sims"], 1337),
    (dict(service_name="sim-0a1b2c3d4e", remote_port=1337, local_port=8083, namespace="quillavex-sims"),
     ["sim-0a1b2c3d4e", "8083:1337", "-n", "quillavex-sims"], 8083),
    (dict(service_name="pod/x", remote_port=1337, local_port=8083, namespace=None),
     ["pod/x", "8083:1337"], 8083),
    (dict(service_name="pod/x", remote_port=1337, local_port=8083, namespace=""),
     ["pod/x", "8083:1337"], 8083),
], ids=["controller", "local-none", "local-zero", "local-given", "namespace-none", "namespace-empty"])
def test_command_line_listens_on_loopback_only(kwargs, tail, local_port, fake_kubectl, forwarders, log, capsys):
    fake_kubectl.configure("script", exit=0)
    f = forwarders(**kwargs)
    assert f.local_port == local_port
    f.start()
    finish(f)
    argv = ["port-forward", "--address=127.0.0.1"] + tail
    assert fake_kubectl.argv() == argv
    remote = kwargs["remote_port"]
    assert lines_at(log, logging.DEBUG) == [
        f"Starting port forwarding: 'kubectl {' '.join(argv)}' (port remote: {remote} -> port local: {local_port})"]
    # A clean exit: nothing on the console, nothing at error level.
    assert capsys.readouterr().out == ""
    assert lines_at(log, logging.ERROR) == []
    assert f.process.returncode == 0


def test_arguments_by_position(fake_kubectl, forwarders):
    fake_kubectl.configure("script", exit=0)
    f = forwarders("svc/a", 80, 8081, "ns")
    f.start()
    finish(f)
    assert fake_kubectl.argv() == ["port-forward", "--address=127.0.0.1", "svc/a", "8081:80", "-n", "ns"]


# ---------------------------------------------------------------------------
# Error output and exit status
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("stderr, exit_code, logged, printed", [
    (b"", 0, [], ""),
    (b"first\n\n   third", 0, ["first", "", "third"], ""),
    (b"  padded \r\nnext\n", 0, ["padded", "next"], ""),
    # Undecodable bytes are replaced; the relay goes on with the next line.
    (b"bad \xff byte\nafter\n", 0, ["bad \ufffd byte", "after"], ""),
    (b"error: unable to listen on any of the requested ports\n", 1,
     ["error: unable to listen on any of the requested ports"],
     "Error while port forwarding: Port forwarding exited with code 1\n"),
    (b"", 3, [], "Error while port forwarding: Port forwarding exited with code 3\n"),
], ids=["silent", "three-lines", "blanks", "undecodable", "failed", "code-only"])
def test_error_output_is_logged_and_a_failed_exit_printed(stderr, exit_code, logged, printed, fake_kubectl,
                                                          forwarders, log, capsys):
    fake_kubectl.configure("script", stderr=stderr.hex(), exit=exit_code)
    f = forwarders("svc/a", 80)
    f.start()
    finish(f)
    assert lines_at(log, logging.ERROR) == logged
    assert capsys.readouterr().out == printed
    assert f.process.returncode == exit_code
    assert f.process.stderr.closed and f.process.stdout.closed


def test_a_flood_of_output_never_blocks_the_child(fake_kubectl, forwarders, log):
    fake_kubectl.configure("flood", lines=20000, out_bytes=8 * 1024 * 1024)
    f = forwarders("svc/a", 80)
    f.start()
    finish(f, timeout=60)
    errors = lines_at(log, logging.ERROR)
    assert len(errors) == 20000
    assert errors[0] == "error line 0" and errors[-1] == "error line 19999"
    assert f.process.returncode == 0


def test_kubectl_missing_is_printed_and_stop_then_does_nothing(tmp_path, monkeypatch, forwarders, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    f = forwarders("svc/a", 80)
    f.start()
    finish(f)
    out = capsys.readouterr().out
    assert out.startswith("Error while port forwarding: [Errno 2] No such file or directory")
    assert "kubectl" in out
    assert not hasattr(f, "process")
    f.stop()


@pytest.mark.parametrize("service, namespace, message", [
    (CONTROLLER, "quillavex-train", 'deployments.apps "quillavex-k8s-controller" not found'),
    ("sim-0a1b2c3d4e", "quillavex-sims", 'pods "sim-0a1b2c3d4e" not found'),
    (CONTROLLER, "no-such-namespace", 'namespaces "no-such-namespace" not found'),
])
def test_real_kubectl_failure_is_relayed(service, namespace, message, k8s_api, forwarders, log, capsys):
    f = forwarders(service, 8080, 0, namespace)
    f.start()
    finish(f, timeout=30)
    name = service.split("/")[-1]
    assert any(p.endswith(f"/namespaces/{namespace}/{'deployments' if '/' in service else 'pods'}/{name}")
               for p in k8s_api.paths()), k8s_api.paths()
    errors = lines_at(log, logging.ERROR)
    assert any(message in e for e in errors), errors
    assert capsys.readouterr().out == "Error while port forwarding: Port forwarding exited with code 1\n"


# ---------------------------------------------------------------------------
# stop
# ---------------------------------------------------------------------------

def test_stop_kills_the_child_and_the_thread_ends(fake_kubectl, forwarders, capsys):
    fake_kubectl.configure("sleep")
    f = forwarders("svc/a", 80)
    f.start()
    assert fake_kubectl.argv() is not None  # the child runs
    started = time.monotonic()
    f.stop()
    assert f.process.returncode == -9
    finish(f)
    assert time.monotonic() - started < 5
    assert capsys.readouterr().out == "Error while port forwarding: Port forwarding exited with code -9\n"
    # A second stop finds the child reaped: no signal, no wait, no error.
    started = time.monotonic()
    f.stop()
    assert time.monotonic() - started < 0.5
    assert f.process.returncode == -9


def test_stop_before_start_keeps_the_child_from_being_started(fake_kubectl, capsys):
    fake_kubectl.configure("sleep")
    f = PortForwarder("svc/a", 80)
    f.stop()
    f.start()
    finish(f)
    assert not hasattr(f, "process")
    assert fake_kubectl.argv(timeout=0.3) is None
    assert capsys.readouterr().out == ""


def test_stop_while_the_child_is_being_started_kills_it(fake_kubectl, monkeypatch, forwarders):
    fake_kubectl.configure("sleep")
    f = forwarders("svc/a", 80)
    real_popen = subprocess.Popen

    def popen_then_stop(*args, **kwargs):
        process = real_popen(*args, **kwargs)
        f.stop()  # `process` is not stored yet: the thread must see the request
        return process

    monkeypatch.setattr(subprocess, "Popen", popen_then_stop)
    f.start()
    finish(f)
    assert f.process.returncode == -9


# ---------------------------------------------------------------------------
# Process exit
# ---------------------------------------------------------------------------

# With a chatty child the main thread first waits (with a deadline sized for
# a loaded machine) for the relay's first line, so the exit finds the relay
# busy however slowly the child came up.
EXIT_WITH_FORWARDER = RELAY_WATCH + """
    f = PortForwarder("svc/a", 80)
    f.start()
    if {wait_for_relay} and not relayed.wait(60):
        sys.exit("the relay passed on no line")
    time.sleep({pause})
    print("main done", flush=True)
"""


@pytest.mark.parametrize("mode", ["sleep", "chatty"])
def test_process_exits_cleanly_while_forwarding(mode, fake_kubectl, python):
    fake_kubectl.configure(mode)
    for pause in (0.05, 0.1, 0.2, 0.3) * 3:
        script = EXIT_WITH_FORWARDER.format(pause=pause, wait_for_relay=mode == "chatty")
        done = python(script, env={"PYTHONDEVMODE": "1"}, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        assert "main done" in done.stdout
        assert "Fatal Python error" not in done.stderr
        assert not re.search(r"Error while port forwarding", done.stdout)
        assert ("still forwarding" in done.stderr) is (mode == "chatty")


SHIPPED_SUBCLASS = """
    import subprocess, sys
    import cloudpickle
    from quillavex_core.utils.cluster_tools import PortForwarder

    class SimForwarder(PortForwarder):
        def address(self):
            return f"127.0.0.1:{self.local_port}"

    load = "import pickle, sys; cls = pickle.loads(sys.stdin.buffer.read()); f = cls('sim-1', 1337, 0, 'ns'); " \\
           "print(f.address(), f.daemon, [c.__name__ for c in cls.__mro__])"
    done = subprocess.run([sys.executable, "-c", load], input=cloudpickle.dumps(SimForwarder), capture_output=True)
    print(done.stdout.decode(), done.stderr.decode())
"""


def test_a_user_subclass_ships_by_value_to_a_fresh_process(python):
    done = python(SHIPPED_SUBCLASS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "127.0.0.1:1337 True ['SimForwarder', 'PortForwarder', 'Thread', 'object']"
