"""The main job of the README runs end to end against the build under test:
the example simulator served in one process, driven by SimLink from another."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN_JOB = os.path.join(ROOT, "examples", "main_job.py")


def test_main_job_runs_and_stops_its_server():
    done = subprocess.run([sys.executable, "-X", "dev", MAIN_JOB, "--steps", "200"], capture_output=True, text=True,
                          timeout=120, cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    assert lines["observation space"] == "Box(-1.0, 1.0, (4,), float32)"
    assert lines["action space"] == "Discrete(5)"
    assert lines["spec"] == "{'id': 'point-reach', 'max_episode_steps': 1000}"
    assert lines["scenario"] == "{'goal_x': 0.3, 'goal_y': 0.5, 'max_steps': 80}"
    assert lines["render mode"] == "rgb_array"
    assert lines["render"].startswith("uint8 frame (32, 32, 3)")
    assert int(lines["episodes"]) >= 1
    assert re.match(r"\d+ \(200 steps in [\d.]+ s\)", lines["steps per second"])
    assert lines["simulator stopped"] == "exit status 0"
    assert "Traceback" not in done.stderr


LOCAL_RUN = os.path.join(ROOT, "examples", "local_run.py")


def test_local_training_run_end_to_end():
    """The README's first command runs this: a concrete runtime on the local
    target writes its report, trains through the pool's simulator and stops
    everything on exit."""
    done = subprocess.run([sys.executable, "-X", "dev", LOCAL_RUN, "--episodes", "4"], capture_output=True,
                          text=True, timeout=180, cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    assert lines["observation space"] == "Box(-1.0, 1.0, (4,), float32)"
    assert lines["action space"] == "Discrete(5)"
    assert [k for k in lines if k.startswith("episode ")] == ["episode 1", "episode 2", "episode 3", "episode 4"]
    # The first episode only explores; what it learnt takes the later ones to the goal.
    assert lines["episode 1"].endswith(" with random moves")
    for n in (2, 3, 4):
        reached = re.fullmatch(r"return +-?\d+\.\d\d, goal reached in (\d+) steps \(at least (\d+) needed\)",
                               lines[f"episode {n}"])
        assert reached and int(reached[2]) <= int(reached[1]), lines[f"episode {n}"]
    first, later = map(float, re.fullmatch(r"([\d.]+)x in episode 1 \(random moves\), ([\d.]+)x on average after",
                                           lines["steps over the fewest"]).groups())
    assert 1 <= later < first
    assert re.match(r"\d+ \(\d+ steps in [\d.]+ s\)", lines["steps per second"])
    assert lines["simulator stopped"] == "exit status 0"
    # The run report and the start-up lines went to the log.
    for line in ("=" * 68, "Run ID ", "Target                 : DeployTargetEnum.LOCAL", "Runtime: Initializing",
                 "- Core Runtime: OK (target: local)", "- Sim Manager: OK", "- Env Manager: OK",
                 "Runtime: initialized", "Stopping all sims"):
        assert line in done.stderr, line
    assert "Traceback" not in done.stderr


# The example's `main` with its own simulator program started as usual, but
# handed an address where nothing serves: the pool's readiness wait then lasts
# about 12 minutes unless Ctrl-C ends it.
WAITING_RUN = r"""
import sys
sys.path.insert(0, {examples!r})
import local_run
from quillavex_core.utils.host_tools import get_free_port

def start_simulator():
    sim, _ = started()
    print("simulator pid", sim.pid, flush=True)
    return sim, "127.0.0.1:%d" % get_free_port()

started, local_run.start_simulator = local_run.start_simulator, start_simulator
sys.argv = ["local_run.py", "--episodes", "2"]
sys.exit(local_run.main())
"""
# The longest an interrupted run may take to end.
INTERRUPT_BOUND = 10.0


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# When the SIGINT comes: after the log line that starts with `line`, and
# `delay` seconds more. The pool's first attempt starts at the backend's
# start line and waits a second for the gRPC channel; a pause follows each
# attempt.
MOMENTS = {
    "between attempts": ("Awaiting Simulator (1/", 0),
    "amid a channel wait": ("Local environment - not starting the simulator", 0.4),
}


@pytest.mark.parametrize("moment", list(MOMENTS))
@pytest.mark.parametrize("to_group, sim_status", [
    (False, "0"),
    # The simulator program gets the SIGINT too and ends on its own; the
    # example's SIGTERM may reach it while it exits (-15 then).
    (True, "(0|-15)"),
], ids=["to the example", "to its process group, as a terminal's"])
def test_ctrl_c_during_the_readiness_wait_ends_the_run_and_stops_the_simulator(to_group, sim_status, moment):
    line, delay = MOMENTS[moment]
    code = WAITING_RUN.format(examples=os.path.dirname(LOCAL_RUN))
    env = dict(os.environ, QUILLAVEX_LOG_LEVEL="DEBUG")
    run = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=env, cwd=tempfile.gettempdir(), start_new_session=True)
    out, err = [], []
    readers = [threading.Thread(target=lambda s=s, into=into: into.extend(iter(s.readline, "")), daemon=True)
               for s, into in ((run.stdout, out), (run.stderr, err))]
    for reader in readers:
        reader.start()
    try:
        assert wait_until(lambda: any(line in logged for logged in err), timeout=120), "".join(out + err)
        time.sleep(delay)
        sim_pid = int(re.search(r"^simulator pid (\d+)$", "".join(out), re.M)[1])
        assert pid_alive(sim_pid)
        sent = time.monotonic()
        if to_group:
            os.killpg(run.pid, signal.SIGINT)
        else:
            run.send_signal(signal.SIGINT)
        status = run.wait(timeout=60)
        took = time.monotonic() - sent
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    for reader in readers:
        reader.join(10)
    stdout, stderr = "".join(out), "".join(err)
    assert status == 130, stdout + stderr
    assert took < INTERRUPT_BOUND, f"ended {took:.1f} s after SIGINT"
    # The example waited for its simulator program and reaped it.
    assert not pid_alive(sim_pid)
    assert re.search(rf"^simulator stopped +: exit status {sim_status}$", stdout, re.M), stdout
    assert "interrupted" in stderr.splitlines()
    assert "Sim did not become ready" not in stderr, stderr
    # An interrupt that ends the pool's coroutine inside one of its steps is
    # reported once more, with its trace, by the event loop that ran it
    # ("Task exception was never retrieved") when the task is collected;
    # nothing else shows a trace.
    assert stderr.count("Traceback") == stderr.count("Task exception was never retrieved"), stderr
