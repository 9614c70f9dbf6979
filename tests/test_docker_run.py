"""The Docker-target example runs end to end on the test engine (DOCKER_HOST)
with the simulator image of the package under test, and leaves no container
behind."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import docker
import pytest

from conftest import wait_until
from docker_images import docker_client, sim_image  # noqa: F401
from engine_proxy import (CREATE, ENGINE_TIMEOUT, EVENTS, REMOVE, STOP, clear_left_behind, engine_proxy,  # noqa: F401
                          run_signalled)
from test_held_waits import ENDED_WITHIN, WARNED_WITHIN, FirstCtrlC, Program
from test_main_job import ExampleRun

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "docker_run.py")

# Only the tests themselves are timed: a setup may wait while another test
# process builds the images this engine's tests share.
pytestmark = pytest.mark.timeout(240, func_only=True)


def test_the_docker_example_trains_and_stops_its_simulator(sim_image, docker_client):
    done = subprocess.run([sys.executable, "-X", "dev", EXAMPLE, "--image", sim_image, "--episodes", "4"],
                          capture_output=True, text=True, timeout=200, cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    sim_id, address = re.fullmatch(r"(sim-[0-9a-f]{10}) at (127\.0\.0\.1:\d+)", lines["simulator"]).groups()
    assert lines["observation space"] == "Box(-1.0, 1.0, (4,), float32)"
    assert lines["action space"] == "Discrete(5)"
    assert [f"episode {n}" in lines for n in range(1, 5)] == [True] * 4
    assert re.fullmatch(r"\d+ \(\d+ steps in [\d.]+ s\)", lines["steps per second"])
    assert lines["simulators left"] == "0"
    # The run report and start-up lines, on the log.
    assert "Target                 : DeployTargetEnum.DOCKER" in done.stderr
    assert "Runtime: initialized" in done.stderr
    assert "Traceback" not in done.stderr
    deadline = time.monotonic() + 20
    while docker_client.containers.list(all=True, filters={"name": sim_id}, ignore_removed=True):
        assert time.monotonic() < deadline, f"{sim_id} is still there"
        time.sleep(0.1)


def test_the_docker_example_says_so_without_an_engine():
    env = dict(os.environ, DOCKER_HOST="unix:///nonexistent/qvx/docker.sock")
    done = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, timeout=60, env=env,
                          cwd=tempfile.gettempdir())
    assert done.returncode == 2
    assert done.stderr.startswith("Docker strategy is not available, please install docker and ensure it is running.")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupt_while_the_example_creates_its_simulator_leaves_no_container(sim_image, docker_client,
                                                                                   engine_proxy, signum):
    """The signal comes once the engine has made the container, while the
    example waits for the answer: the run ends as interrupted, its count of
    simulators left is true, and no container outlives it."""
    children = []
    engine_proxy.add(*CREATE, "call", seconds=5, times=1, call=lambda: children[0].send_signal(signum))
    try:
        status, out, err = run_signalled([sys.executable, EXAMPLE, "--image", sim_image, "--episodes", "4"],
                                         children, 200)
    finally:
        names = engine_proxy.created_names()
        left = clear_left_behind(docker_client, names)
    assert len(names) == 1 and not left, f"containers left behind: {left}"
    assert status == 130, out + err
    assert "interrupted" in err.splitlines()
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", out, re.M))
    assert lines["simulators left"] == "0", out
    assert "Traceback" not in err and "Task exception was never retrieved" not in err, err


@pytest.mark.parametrize("second", [signal.SIGINT, signal.SIGTERM])
def test_the_docker_example_ends_at_a_second_interrupt_whatever_the_engine_does(sim_image, docker_client,
                                                                                 engine_proxy, second):
    """The engine makes the container but answers neither its create nor any
    removal or stop: the first interrupt says what the run waits for; the
    second ends the run within seconds (its clean-up, `close()` and the exit
    hook included), which names the container once, with the command that
    removes it, having asked the engine to remove it once."""
    interrupt = FirstCtrlC()
    engine_proxy.add(*CREATE, "call", times=1, call=interrupt)
    engine_proxy.add(*REMOVE, "hang")
    engine_proxy.add(*STOP, "hang")
    program = interrupt.program = Program(argv=[sys.executable, EXAMPLE, "--image", sim_image, "--episodes", "4"])
    try:
        assert interrupt.wait(180), program.text()
        [name] = engine_proxy.created_names()
        warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for ", interrupt.at + WARNED_WITHIN)
        assert warning is not None and warning.endswith(f"create of container {name}; press Ctrl-C again to stop "
                                                        "waiting"), program.text()
        assert program.ended_by(program.signal(second) + ENDED_WITHIN), program.text()
    finally:
        program.end()
        left = clear_left_behind(docker_client, engine_proxy.created_names(), grace=0)
    assert program.proc.returncode == 130, program.text()
    assert "interrupted" in program.err
    assert re.search(r"^simulators left +: 1$", "\n".join(program.out), re.M), program.text()
    assert len([line for line in program.err if f"remove it with `docker rm -f {name}`" in line]) == 1, program.text()
    assert engine_proxy.hits("DELETE", rf"/containers/{name}\?") == 1
    assert engine_proxy.hits(*STOP) == 0
    assert left == [name]
    assert "Traceback" not in program.text()


# The example with its simulator's create standing in for the pool's wait
# for an engine that does not answer: like that wait, it holds the first
# interrupt and stops waiting at the second, which it raises.
UNANSWERED_CREATE = r"""
import runpy, sys, time
sys.path.insert(0, {examples!r})
import local_run
from quillavex_core.sim.sim_boxed import SimBoxed

def unanswered_create(self, env_init):
    print("creating", file=sys.stderr, flush=True)
    interrupts = 0
    while interrupts < 2:
        try:
            time.sleep(600)
        except KeyboardInterrupt:
            interrupts += 1
            print("create interrupted", interrupts, file=sys.stderr, flush=True)
    raise KeyboardInterrupt

local_run.PointReachRuntime.create_env_instance = unanswered_create
SimBoxed.ensure_is_available = staticmethod(lambda: None)
sys.argv = [{example!r}]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_second_interrupt_while_the_example_creates_its_simulator_reaches_the_pool(signum):
    """The second interrupt, too, reaches the wait for the engine as
    KeyboardInterrupt (not only noted by the example while the wait holds
    the first), so the wait can end on it; the run then ends interrupted."""
    code = UNANSWERED_CREATE.format(examples=os.path.dirname(EXAMPLE), example=EXAMPLE)
    run = ExampleRun([sys.executable, "-c", code])
    try:
        for n in (1, 2):
            line = "creating" if n == 1 else "create interrupted 1"
            assert wait_until(lambda: line in run.stderr.splitlines(), timeout=120), run.stdout + run.stderr
            run.proc.send_signal(signum)
        status = run.finish(timeout=60)
    finally:
        run.kill()
    assert "create interrupted 2" in run.stderr.splitlines(), run.stderr
    assert status == 130, run.stdout + run.stderr
    assert "interrupted" in run.stderr.splitlines()
    assert "Traceback" not in run.stdout + run.stderr
    assert re.search(r"^simulators left +: 0$", run.stdout, re.M), run.stdout


# The example waiting for its simulator to serve (the probe finds its port
# closed, then the pool pauses in the event loop's selector), where the first
# interrupt comes; the second comes from a hook at MOMENT, while the first
# unwinds the readiness wait and before the clean-up's first wait on the
# engine begins. Each interrupt the runtime's handler takes is printed.
QUICK_SECOND = r"""
import asyncio.selector_events, logging, os, runpy, signal, sys, threading, time
sys.path.insert(0, {examples!r})
import local_run
from quillavex_core.sim import sim_pool

MOMENT = {moment!r}
interrupts = []
handled = threading.Condition()
main = threading.main_thread()
real_handler = local_run.PointReachRuntime._handle_signal_interrupt

def handle(self, signum, frame):
    with handled:
        interrupts.append(signum)
        handled.notify_all()
    print("interrupt", len(interrupts), flush=True)
    real_handler(self, signum, frame)

def signal_and_wait(n):
    # Held open until the handler has run (on the main thread, at once).
    os.kill(os.getpid(), signal.SIGINT)
    with handled:
        handled.wait_for(lambda: len(interrupts) >= n, 60)

def when_selecting():
    while True:
        frame = sys._current_frames().get(main.ident)
        if frame is not None and frame.f_code.co_name == "select" and frame.f_code.co_filename.endswith("selectors.py"):
            break
        time.sleep(0.01)
    signal_and_wait(1)

def not_serving(address, *args, **kwargs):
    if not not_serving.asked:
        not_serving.asked = True
        threading.Thread(target=when_selecting, daemon=True).start()
    return False

not_serving.asked = False
real_close = asyncio.selector_events.BaseSelectorEventLoop.close

def close(self):
    if MOMENT == "the event loop's close" and len(interrupts) == 1:
        signal_and_wait(2)
    real_close(self)

class AtTheFirstStop(logging.Handler):
    def emit(self, record):
        if MOMENT == "the clean-up's first stop" and len(interrupts) == 1 and \
                record.getMessage().endswith("] Stopping sim"):
            signal_and_wait(2)

pool_log = logging.getLogger("quillavex_core.sim.sim_pool")
pool_log.setLevel(logging.DEBUG)
pool_log.addHandler(AtTheFirstStop())
local_run.PointReachRuntime._handle_signal_interrupt = handle
asyncio.selector_events.BaseSelectorEventLoop.close = close
sim_pool.is_port_opened = not_serving
sim_pool.SimPool.ready_pause = 600
sys.argv = [{example!r}, "--image", {image!r}, "--episodes", "4"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("moment", ["the event loop's close", "the clean-up's first stop"])
def test_a_quick_second_interrupt_while_the_example_waits_for_its_simulator_ends_it_within_seconds(
        sim_image, docker_client, engine_proxy, moment):
    """The engine answers no removal or stop of the container. The second
    interrupt lands between the readiness wait and the clean-up's first wait
    on the engine (in code that catches it, for the clean-up's stop): it
    counts all the same, so the clean-up waits only a moment for the engine,
    says it stopped waiting and names the container once, with the command
    that removes it, having asked the engine to stop or remove it."""
    engine_proxy.add(*REMOVE, "hang")
    engine_proxy.add(*STOP, "hang")
    code = QUICK_SECOND.format(examples=os.path.dirname(EXAMPLE), example=EXAMPLE, image=sim_image, moment=moment)
    program = Program(code)
    try:
        assert program.wait_for("^interrupt 2$", time.monotonic() + 180, program.out), program.text()
        assert program.ended_by(time.monotonic() + ENDED_WITHIN), program.text()
    finally:
        program.end()
        left = clear_left_behind(docker_client, engine_proxy.created_names(), grace=0)
    [name] = engine_proxy.created_names()
    assert program.proc.returncode == 130, program.text()
    assert "interrupted" in program.err
    assert len([line for line in program.err if f"remove it with `docker rm -f {name}`" in line]) == 1, \
        program.text()
    assert any("Stopped waiting for " in line for line in program.err), program.text()
    assert engine_proxy.hits("DELETE", rf"/containers/{name}\?") + engine_proxy.hits(*STOP) >= 1
    assert left == [name]
    assert "Traceback" not in program.text()


# The example, its first interrupt sent at the third step of its run (in an
# episode: the runtime's handler notes it, and the run goes on to the
# episode's end), the second `DELAY` seconds later from another thread,
# which prints the moment it sent it (the monotonic clock is the machine's).
# Each interrupt the runtime's handler takes is printed.
SECOND_AFTER_AN_EPISODES_FIRST = r"""
import os, runpy, signal, sys, threading, time
sys.path.insert(0, {examples!r})
import local_run

DELAY = {delay!r}
interrupts = []
real_handler = local_run.PointReachRuntime._handle_signal_interrupt
real_create = local_run.PointReachRuntime.create_env_instance

def say(line):
    # One write a line: the two threads' lines stay whole.
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

def handle(self, signum, frame):
    interrupts.append(signum)
    say("interrupt %d %s" % (len(interrupts), "in an episode" if self.in_episode else ""))
    real_handler(self, signum, frame)

def second():
    time.sleep(DELAY)
    os.kill(os.getpid(), signal.SIGINT)
    say("second sent at %r" % time.monotonic())

def create(self, env_init):
    sim_id, client = real_create(self, env_init)
    real_step = client.step
    steps = []

    def step(action):
        steps.append(action)
        if len(steps) == 3:
            # The handler runs on this thread at its next instruction.
            os.kill(os.getpid(), signal.SIGINT)
            threading.Thread(target=second, daemon=True).start()
        return real_step(action)

    client.step = step
    return sim_id, client

local_run.PointReachRuntime._handle_signal_interrupt = handle
local_run.PointReachRuntime.create_env_instance = create
sys.argv = [{example!r}, "--image", {image!r}, "--episodes", "4"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("delay", [0.005, 0.05, 0.3])
def test_the_docker_examples_first_interrupt_in_an_episode_counts_for_the_pools_clean_up(
        sim_image, docker_client, engine_proxy, delay):
    """The engine answers no stop or removal of the container. The first
    interrupt comes in an episode, where the example only notes it (the run
    ends after the episode); the second, moments later, lands wherever the
    run is by then (the episode, its end, the pool's stop): it is the
    clean-up's second all the same, and the run ends within seconds, naming
    the container once with the command that removes it."""
    engine_proxy.add(*REMOVE, "hang")
    engine_proxy.add(*STOP, "hang")
    code = SECOND_AFTER_AN_EPISODES_FIRST.format(examples=os.path.dirname(EXAMPLE), example=EXAMPLE,
                                                 image=sim_image, delay=delay)
    program = Program(code)
    try:
        sent = program.wait_for(r"^second sent at ", time.monotonic() + 180, program.out)
        assert sent is not None, program.text()
        second = float(sent.split()[-1])
        assert program.ended_by(second + 5.0), program.text()
    finally:
        program.end()
        left = clear_left_behind(docker_client, engine_proxy.created_names(), grace=0)
    [name] = engine_proxy.created_names()
    assert program.proc.returncode == 130, program.text()
    assert "interrupt 1 in an episode" in program.out, program.text()
    assert "interrupt 2" in "\n".join(program.out), program.text()
    assert "interrupted: the run ends after this episode (interrupt again to end it now)" in program.err
    assert "interrupted" in program.err
    assert len([line for line in program.err if f"remove it with `docker rm -f {name}`" in line]) == 1, \
        program.text()
    assert re.search(r"^simulators left +: 1$", "\n".join(program.out), re.M), program.text()
    assert left == [name]
    assert "Traceback" not in program.text()


# The example with the backend's engine calls bounded by `TIMEOUT` seconds
# and its watch for a container made after its create gave up by `WAIT`.
LATE_CREATE = r"""
import runpy, sys
from quillavex_core.sim.sim_boxed import SimBoxed

SimBoxed.engine_timeout = {timeout!r}
SimBoxed.late_create_wait = {wait!r}
sys.argv = [{example!r}, "--image", {image!r}, "--episodes", "4"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("made", ["within the watch", "after the watch"])
def test_a_container_the_engine_makes_after_its_create_gave_up_is_removed_or_named(sim_image, docker_client,
                                                                                   engine_proxy, made):
    """The engine gets the create only once the program, whose read of the
    answer timed out, has had a removal of the container answered ("not
    found"), and (after the watch) only once the program has ended: the
    container is removed as it appears, or named with the command that
    removes it; the run ends with the pool's error, which names the engine's
    time-out, with the status the example gives, and no trace."""
    release = threading.Event()
    engine_proxy.add(*CREATE, "early", times=1, until=None if made == "within the watch" else release)
    wait = 60.0 if made == "within the watch" else 1.0
    code = LATE_CREATE.format(timeout=ENGINE_TIMEOUT, wait=wait, example=EXAMPLE, image=sim_image)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=200,
                              cwd=tempfile.gettempdir())
    finally:
        release.set()
        [name] = engine_proxy.created_names()
        # Whatever the engine makes of the create once the program has ended
        # is the test's to remove.
        if made == "after the watch":
            assert engine_proxy.await_answered(*CREATE, timeout=60)
        left = clear_left_behind(docker_client, [name], grace=0 if made == "after the watch" else 60)
    text = done.stdout + done.stderr
    assert done.returncode == 1, text
    failed = [line for line in done.stderr.splitlines() if line.startswith("the run failed: ")]
    assert len(failed) == 1 and failed[0].startswith(f"the run failed: [{name}] Could not create the simulator "
                                                     "container"), text
    assert f"Read timed out. (read timeout={ENGINE_TIMEOUT})" in failed[0], text
    named = [line for line in done.stderr.splitlines() if f"remove it with `docker rm -f {name}`" in line]
    if made == "within the watch":
        assert not left and not named, text
        assert re.search(r"^simulators left +: 0$", done.stdout, re.M), text
    else:
        assert named, text
        assert re.search(r"^simulators left +: 1$", done.stdout, re.M), text
    assert "Traceback" not in text, text


@pytest.mark.parametrize("made", ["before the second Ctrl-C", "once the run has ended"])
def test_a_second_ctrl_c_stops_the_watch_for_a_container_made_late_and_names_it(sim_image, docker_client,
                                                                                engine_proxy, made):
    """The create's answer is lost as above; the first Ctrl-C comes as the
    failed start asks the engine for its records of that create, which it
    never answers: a warning says what the run waits for and for how long,
    and the wait goes on. The second ends the wait and the run, which names
    the container once, with the command that removes it. The engine makes
    the container before the second Ctrl-C (the removal in the clean-up
    after the interrupt finds it and removes it) or only once the run has
    ended (the run counts it among the simulators left)."""
    interrupt = FirstCtrlC()
    release = threading.Event()
    engine_proxy.add(*CREATE, "early", times=1, until=release)
    engine_proxy.add(*EVENTS, "hang", times=1, call=interrupt)
    code = LATE_CREATE.format(timeout=ENGINE_TIMEOUT, wait=600.0, example=EXAMPLE, image=sim_image)
    program = interrupt.program = Program(code)
    try:
        assert interrupt.wait(180), program.text()
        [name] = engine_proxy.created_names()
        warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for ", interrupt.at + WARNED_WITHIN)
        assert warning is not None and warning.endswith(
            f"the container {name} that the Docker Engine may yet make (its create had no answer); press Ctrl-C "
            "again to stop waiting"), program.text()
        if made == "before the second Ctrl-C":
            release.set()
            assert engine_proxy.await_answered(*CREATE, timeout=60)
        assert program.proc.poll() is None, program.text()
        assert program.ended_by(program.signal() + ENDED_WITHIN), program.text()
    finally:
        program.end()
        release.set()
        assert engine_proxy.await_answered(*CREATE, timeout=60)
        left = clear_left_behind(docker_client, engine_proxy.created_names(), grace=0)
    assert program.proc.returncode == 130, program.text()
    assert "interrupted" in program.err, program.text()
    named = [line for line in program.err if f"remove it with `docker rm -f {name}`" in line]
    assert len(named) == 1, program.text()
    assert len([line for line in program.err if "Interrupted: waiting" in line]) == 1, program.text()
    kept = 0 if made == "before the second Ctrl-C" else 1
    assert re.search(rf"^simulators left +: {kept}$", "\n".join(program.out), re.M), program.text()
    # What was named may be left (the engine may drop a create whose caller
    # has gone); nothing else is.
    assert (left == []) if kept == 0 else (left in ([], [name])), left
    assert "Traceback" not in program.text()
