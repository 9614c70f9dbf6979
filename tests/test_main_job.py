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

from conftest import HeldMoment, wait_until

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
# about 12 minutes unless Ctrl-C ends it. `hold` keeps the wait at the moment
# under test.
WAITING_RUN = r"""
import sys
sys.path.insert(0, {examples!r})
import local_run
from quillavex_core.sim import sim_pool
from quillavex_core.utils.host_tools import get_free_port
{hold}

def start_simulator():
    sim, address = started()
    serving(sim, address)
    print("simulator pid", sim.pid, flush=True)
    return sim, "127.0.0.1:%d" % get_free_port()

started, local_run.start_simulator = local_run.start_simulator, start_simulator
serving, local_run.wait_until_serving = local_run.wait_until_serving, lambda sim, address: None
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


# When the SIGINT comes: once the log line that starts with `line` is out,
# with the moment held open by `hold` (an attempt of the pool waits a second
# for the gRPC channel, and the pause after it lasts 5 seconds: held here for
# ten minutes).
MOMENTS = {
    "between attempts": ("Awaiting Simulator (1/", "sim_pool.SimPool.ready_pause = 600.0"),
    "amid a channel wait": ("held in the channel wait", """
def held_channel_wait(address, timeout=1, available=sim_pool.is_channel_available):
    print("held in the channel wait", file=sys.stderr, flush=True)
    return available(address, 600)

sim_pool.is_channel_available = held_channel_wait
"""),
}


@pytest.mark.parametrize("moment", list(MOMENTS))
@pytest.mark.parametrize("to_group", [False, True], ids=["to the example", "to its process group, as a terminal's"])
def test_ctrl_c_during_the_readiness_wait_ends_the_run_and_stops_the_simulator(to_group, moment):
    line, hold = MOMENTS[moment]
    code = WAITING_RUN.format(examples=os.path.dirname(LOCAL_RUN), hold=hold)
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
    # The example stopped its simulator program (which, in a session of its
    # own, never got the SIGINT) and reaped it.
    assert not pid_alive(sim_pid)
    assert re.search(r"^simulator stopped +: exit status 0$", stdout, re.M), stdout
    assert "interrupted" in stderr.splitlines()
    assert "Sim did not become ready" not in stderr, stderr
    # An interrupt that ends the pool's coroutine inside one of its steps is
    # reported once more, with its trace, by the event loop that ran it
    # ("Task exception was never retrieved") when the task is collected;
    # nothing else shows a trace.
    assert stderr.count("Traceback") == stderr.count("Task exception was never retrieved"), stderr


# ---------------------------------------------------------------------------
# Signals at the moments where they do harm: the example run in a session of
# its own, as a terminal starts a job, its process tree watched while it runs.
# ---------------------------------------------------------------------------

SIMULATOR = os.path.join(ROOT, "examples", "point_reach_sim.py")


def processes():
    """Every process now: pid -> (parent pid, state letter)."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        except (OSError, ValueError):  # ended meanwhile
            continue
        table[int(entry)] = (int(parent), state)
    return table


def command_line(pid):
    """The command line of `pid`: "" once it has ended. Read only for the
    run's own processes: reading another's may wait on that process."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def descendants(pid, table):
    """pid -> command line of every process under `pid` in `table`."""
    found, parents = {}, {pid}
    while True:
        new = {p: command_line(p) for p, row in table.items() if row[0] in parents and p not in found}
        if not new:
            return found
        found.update(new)
        parents = set(new)


def still_running(commands):
    """Those of `commands` (pid -> command line, or "" for any) whose process
    is running: not a zombie, nor another program under a reused pid."""
    table = processes()
    running = {pid: command_line(pid) for pid in commands if pid in table and table[pid][1] != "Z"}
    return {pid: now for pid, now in running.items() if commands[pid] in ("", now)}


class ExampleRun:
    """The example (a command line) in a session of its own; its output is
    read as it comes and every process it starts is noted while it runs."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     cwd=tempfile.gettempdir(), start_new_session=True, env=env)
        self.out, self.err, self.seen = [], [], {}
        self.threads = [threading.Thread(target=lambda s=s, into=into: into.extend(iter(s.readline, "")), daemon=True)
                        for s, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        self.threads.append(threading.Thread(target=self._watch, daemon=True))
        for thread in self.threads:
            thread.start()

    def _watch(self):
        while self.proc.poll() is None:
            # A process that has ended shows an empty command line.
            self.seen.update((pid, command) for pid, command in descendants(self.proc.pid, processes()).items()
                             if command or pid not in self.seen)
            time.sleep(0.005)

    def note(self, pid):
        """Notes a process of the run that the test found itself."""
        self.seen[pid] = command_line(pid)

    @property
    def stdout(self):
        return "".join(self.out)

    @property
    def stderr(self):
        return "".join(self.err)

    def simulators(self):
        return [pid for pid, command in list(self.seen.items()) if SIMULATOR in command]

    def finish(self, timeout=60):
        status = self.proc.wait(timeout=timeout)
        for thread in self.threads:
            thread.join(10)
        return status

    def left(self):
        """The run's processes still running: those noted while it ran, and
        the children it named on its standard error ("child pid N")."""
        named = {int(pid): "" for pid in re.findall(r"^child pid (\d+)$", self.stderr, re.M)}
        return still_running({**named, **self.seen})

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for pid in self.left():
            os.kill(pid, signal.SIGKILL)


@pytest.fixture
def example_run():
    """Starts ExampleRun objects; kills whatever of them is left at the end."""
    runs = []

    def start(*argv, env=None):
        runs.append(ExampleRun([sys.executable, *argv], env=env))
        return runs[-1]

    yield start
    for run in runs:
        run.kill()


def send(run, sig, to_group):
    if to_group:
        os.killpg(run.proc.pid, sig)
    else:
        run.proc.send_signal(sig)


def assert_interrupted_run(run, status, started=True):
    """The documented end of an interrupted run: status 130, the
    "interrupted" line, no trace anywhere and nothing left running (of a
    simulator that was `started`, or of none)."""
    stdout, stderr = run.stdout, run.stderr
    assert status == 130, stdout + stderr
    assert "interrupted" in stderr.splitlines(), stderr
    assert "Traceback" not in stdout + stderr, stdout + stderr
    simulators = run.simulators() or re.findall(r"^child pid \d+$", stderr, re.M)
    assert bool(simulators) == started, (simulators, stderr)
    assert run.left() == {}


# A terminal's Ctrl-C goes to the whole foreground process group; `kill PID`
# to the program alone.
SENDS = {"SIGINT to the program": (signal.SIGINT, False),
         "SIGTERM to the program": (signal.SIGTERM, False),
         "Ctrl-C at a terminal": (signal.SIGINT, True),
         "SIGTERM to the process group": (signal.SIGTERM, True),
         # What a shell does when its terminal closes.
         "SIGHUP to the process group": (signal.SIGHUP, True)}


# When the signal comes, before the runtime (and its handlers) exist: the
# program held amid its imports (NumPy is loaded, the package not yet).
BEFORE_THE_RUNTIME = {
    "while the program loads its libraries": os.path.basename(LOCAL_RUN),
    "while its simulator program loads": os.path.basename(SIMULATOR),
}


@pytest.mark.parametrize("sent", list(SENDS))
@pytest.mark.parametrize("moment", list(BEFORE_THE_RUNTIME))
def test_a_signal_before_the_runtime_exists_ends_the_run_and_leaves_nothing_running(example_run, tmp_path, moment,
                                                                                    sent):
    sig, to_group = SENDS[sent]
    hold = HeldMoment(tmp_path, BEFORE_THE_RUNTIME[moment], "quillavex_core")
    run = example_run(LOCAL_RUN, "--episodes", "2", env=hold.env())
    held = hold.held()
    assert held, run.stdout + run.stderr
    if held != run.proc.pid:
        run.note(held)
    send(run, sig, to_group)
    hold.release()
    status = run.finish()
    assert "Runtime: Initializing" not in run.stderr, "the signal came after the runtime was made"
    assert_interrupted_run(run, status, started=moment == "while its simulator program loads")


# The example run names each child it starts, at the end of Popen's start of
# it.
CHILDREN_NAMED = r"""
import subprocess, sys
execute_child = subprocess.Popen._execute_child
def named_child(self, *args, **kwargs):
    execute_child(self, *args, **kwargs)
    print("child pid", self.pid, file=sys.stderr, flush=True)
subprocess.Popen._execute_child = named_child
"""

# The example's `main` with one step of its own wrapped: the wrapper sends the
# signal at the moment named, then (or before) calls the step.
WRAPPED_RUN = CHILDREN_NAMED + r"""
import os, signal, subprocess, sys
sys.path.insert(0, {examples!r})
import local_run

sig, group = signal.{signal}, {group!r}
sent = []

def send():
    if not sent:
        sent.append(sig)
        if group:
            os.killpg(0, sig)
        else:
            os.kill(os.getpid(), sig)

{wrap}

sys.argv = ["local_run.py", "--episodes", "2"]
sys.exit(local_run.main())
"""
WRAPS = {
    # The child exists and its handle does not yet: a signal at the end of
    # Popen's start of the child, after the fork.
    "in the simulator's Popen": """
def _execute_child(self, *args, **kwargs):
    named_child(self, *args, **kwargs)
    send()
subprocess.Popen._execute_child = _execute_child
""",
    "while the pool is stopped": """
close = local_run.PointReachRuntime.close
def wrapped_close(self):
    send()
    close(self)
local_run.PointReachRuntime.close = wrapped_close
""",
    "while the simulator is stopped": """
stop_simulator = local_run.stop_simulator
def wrapped_stop_simulator(sim):
    send()
    return stop_simulator(sim)
local_run.stop_simulator = wrapped_stop_simulator
""",
}


@pytest.mark.parametrize("sent", list(SENDS))
@pytest.mark.parametrize("moment", list(WRAPS))
def test_a_signal_while_the_run_starts_or_stops_its_simulator_ends_it_interrupted(example_run, moment, sent):
    sig, to_group = SENDS[sent]
    code = WRAPPED_RUN.format(examples=os.path.dirname(LOCAL_RUN), signal=sig.name, group=to_group,
                              wrap=WRAPS[moment])
    run = example_run("-c", code)
    status = run.finish(timeout=120)
    assert_interrupted_run(run, status)
    if moment != "in the simulator's Popen":
        # Stopping was not cut short: the simulator ended on the example's
        # SIGTERM, by its own handler, after a full run.
        assert re.search(r"^simulator stopped +: exit status 0$", run.stdout, re.M), run.stdout + run.stderr


# The example's `main`, held at the first step of its third episode.
HELD_IN_AN_EPISODE = CHILDREN_NAMED + r"""
import sys
sys.path.insert(0, {examples!r})
import local_run
import qvx_hold
from quillavex_core.grpc.client.sim_link import SimLink

resets, reset, step = [0], SimLink.reset, SimLink.step

def counted_reset(self, *args, **kwargs):
    resets[0] += 1
    return reset(self, *args, **kwargs)

def held_step(self, *args, **kwargs):
    if resets[0] == 3:
        qvx_hold.hold()
    return step(self, *args, **kwargs)

SimLink.reset, SimLink.step = counted_reset, held_step
sys.argv = ["local_run.py", "--episodes", "100000"]
sys.exit(local_run.main())
"""


@pytest.mark.parametrize("sent", list(SENDS))
def test_a_signal_during_training_lets_the_episode_finish_and_ends_the_run(example_run, tmp_path, sent):
    """The simulator program, in a session of its own, takes no signal sent
    to the run's process group."""
    sig, to_group = SENDS[sent]
    hold = HeldMoment(tmp_path)
    run = example_run("-c", HELD_IN_AN_EPISODE.format(examples=os.path.dirname(LOCAL_RUN)), env=hold.env())
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    assert wait_until(lambda: re.search(r"^episode 2 ", run.stdout, re.M)), run.stdout
    send(run, sig, to_group)
    hold.release()
    status = run.finish()
    assert_interrupted_run(run, status)
    assert "interrupted: the run ends after this episode (interrupt again to end it now)" in run.stderr
    assert "episode 100000 " not in run.stdout
    # The simulator served to the end: the episode under way finished, its
    # client disconnected, and the example's SIGTERM stopped it.
    assert re.search(r"^steps per second +: ", run.stdout, re.M), run.stdout
    assert re.search(r"^simulator stopped +: exit status 0$", run.stdout, re.M), run.stdout


def test_the_simulator_program_stops_quietly_on_a_ctrl_c_while_it_loads(example_run, tmp_path):
    """A Ctrl-C while the program imports its libraries (NumPy is loaded,
    the package not yet) ends it at once without a trace."""
    hold = HeldMoment(tmp_path, os.path.basename(SIMULATOR), "quillavex_core")
    run = example_run(SIMULATOR, env=hold.env())
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    os.killpg(run.proc.pid, signal.SIGINT)
    hold.release()
    status = run.finish()
    assert status in (0, -signal.SIGINT), run.stderr
    assert run.stdout + run.stderr == ""
