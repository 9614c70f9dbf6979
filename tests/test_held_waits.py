"""A program that waits on a Docker Engine, the Kubernetes API or a
simulator's stop that does not answer, as a terminal user meets it: the first
Ctrl-C says at once what the program waits for and for how long at most, a
second one stops the wait, and what may be left is named with the command
that removes it. Each program runs in a process of its own."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from docker_images import docker_client, docker_images, no_historian, registry, sim_image  # noqa: F401
from engine_proxy import CREATE, REMOVE, STOP, clear_left_behind, engine_proxy  # noqa: F401
from k8s_api import k8s_api, k8s_certificate  # noqa: F401
from test_sim_pool import PROGRAM_HEAD

# Only the tests themselves are timed: a setup may wait while another test
# process builds the images this engine's tests share.
pytestmark = pytest.mark.timeout(240, func_only=True)

# The package answers a Ctrl-C within milliseconds; these leave room for a
# machine loaded four times over, and stay far below the waits' own bounds
# (a minute and more), which is what a program that ignored the Ctrl-C
# would take.
WARNED_WITHIN = 5.0
ENDED_WITHIN = 10.0


class Program:
    """A Python program under test (the code given, or `argv`), run outside
    the source tree, whose output lines are collected as they come; with
    `stdin`, the test writes to its standard input (`proc.stdin`)."""

    def __init__(self, code=None, env=None, argv=None, stdin=False):
        argv = argv or [sys.executable, "-c", textwrap.dedent(code)]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     stdin=subprocess.PIPE if stdin else None, cwd=tempfile.gettempdir(), env=env)
        self.out, self.err = [], []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, lines):
        for line in stream:
            with self._changed:
                lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, pattern, deadline, lines=None):
        """The first line of `lines` (the error output) that `pattern`
        matches, once there is one before the monotonic `deadline`; else
        None."""
        lines = self.err if lines is None else lines
        regex = re.compile(pattern)
        with self._changed:
            while True:
                found = next((line for line in lines if regex.search(line)), None)
                left = deadline - time.monotonic()
                if found is not None or left <= 0:
                    return found
                self._changed.wait(min(left, 0.1))

    def signal(self, signum=signal.SIGINT):
        """Sends `signum`; gives the moment it was sent."""
        self.proc.send_signal(signum)
        return time.monotonic()

    def ended_by(self, deadline):
        """Whether the program ended before the monotonic `deadline` (it is
        killed otherwise)."""
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            ended = True
        except subprocess.TimeoutExpired:
            ended = False
            self.end()
        for reader in self._readers:
            reader.join(10)
        return ended

    def end(self):
        """Kills the program if it still runs."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def text(self):
        return "\n".join(self.out + ["--- error output ---"] + self.err)


class FirstCtrlC:
    """A stand-in's callback that sends the first Ctrl-C to `program` and
    notes when (`at`, once `sent` is set)."""

    def __init__(self):
        self.program = None
        self.at = None
        self.sent = threading.Event()

    def __call__(self):
        self.at = self.program.signal()
        self.sent.set()

    def wait(self, timeout):
        """Whether the Ctrl-C was sent within `timeout` seconds (while the
        program runs)."""
        deadline = time.monotonic() + timeout
        while not self.sent.wait(0.1):
            if self.program.proc.poll() is not None or time.monotonic() > deadline:
                return False
        return True


# ---------------------------------------------------------------------------
# A create the engine or the API never answers
# ---------------------------------------------------------------------------

# Creates a simulator with `CALL` on the pool of `TARGET` (its sim id fixed
# when `SIM_ID` is given) and prints what the interrupt became and how many
# simulators the pool holds. The in-cluster settings' files come from the
# environment.
POOL_PROGRAM = """
    import os
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_pool import SimPool
    if os.environ.get("TEST_K8S_TOKEN"):
        from kubernetes.config import incluster_config
        incluster_config.SERVICE_TOKEN_FILENAME = os.environ["TEST_K8S_TOKEN"]
        incluster_config.SERVICE_CERT_FILENAME = os.environ["TEST_K8S_CERT"]
    SimPool.ready_pause = 0.2
    if SIM_ID:
        SimPool.generate_sim_id = lambda self: SIM_ID
    pool = SimPool(RuntimeTargetConfig.model_validate(TARGET))
    try:
        pool.CALL
    except KeyboardInterrupt:
        print("caught KeyboardInterrupt", flush=True)
    print("simulators left :", len(pool.get_sims_ids()), flush=True)
"""

# Starts a simulator container as the CLI does.
CLI_PROGRAM = """
    import quillavex_core.utils.docker as dk
    try:
        dk.sim_start("sim-lander", show_output=False)
        print("started", flush=True)
    except KeyboardInterrupt:
        print("caught KeyboardInterrupt", flush=True)
"""

POD_ID = "sim-0000held01"

# entry point, what the engine or API does with the create -> the program,
# what the first Ctrl-C's warning says it waits for, the line that names
# what may be left, and the count of simulators the pool keeps (None: no
# pool). NAME stands for the container's or Pod's name.
#
# After the second Ctrl-C the failed start removes what the create made,
# and waits for that only a moment: a removal answered in it leaves the pool
# nothing to keep; one that is not (held back here, and on a loaded machine
# at times) leaves the simulator to a later stop, and the program says it
# gave up on it. In "made, removal never answered" the engine or API does
# the removal and holds its answer back.
DOCKER_CREATE = r"the Docker Engine's answer to the create of container NAME"
DOCKER_LEFT = r"the container may be left; remove it with `docker rm -f NAME`"
CLUSTER_CREATE = r"the Kubernetes API's answer to the create of Pod quillavex-sims/NAME"
CLUSTER_LEFT = r"the Pod may be left; delete it with `kubectl delete pod NAME -n quillavex-sims`"
CREATES = {
    ("SimPool.create", "made, never answered"): ("create()", DOCKER_CREATE, DOCKER_LEFT, 0),
    ("SimPool.create", "made, removal never answered"): ("create()", DOCKER_CREATE, DOCKER_LEFT, 1),
    ("SimPool.create", "never reached the engine"): ("create()", DOCKER_CREATE, DOCKER_LEFT, 1),
    ("SimPool.create_with_client", "made, never answered"):
        ('create_with_client("reach")', DOCKER_CREATE, DOCKER_LEFT, 0),
    ("the CLI start", "never reached the engine"):
        (None, r"the Docker Engine's answer to the run of container NAME",
         r"so it may yet make it: if it appears, remove it with `docker rm -f NAME`", None),
    ("SimPool.create on the cluster", "made, never answered"): ("create()", CLUSTER_CREATE, CLUSTER_LEFT, 0),
    ("SimPool.create on the cluster", "made, removal never answered"):
        ("create()", CLUSTER_CREATE, CLUSTER_LEFT, 1),
}

# What the program says of a removal it stopped waiting for.
GAVE_UP_ON_REMOVAL = "gave up waiting for {}: the clean-up after an interrupt has no time left for it"


@pytest.mark.parametrize("entry,platform", sorted(CREATES))
def test_a_second_ctrl_c_stops_the_wait_for_a_create_that_is_never_answered(request, entry, platform):
    """The first Ctrl-C comes once the engine or API has the create: a
    warning names the container or Pod and the bound at once, and the wait
    goes on. The second ends the program, which names what may be left;
    the pool keeps a simulator whose container may yet be made, and nothing
    else is left behind."""
    call, awaited, left_line, kept = CREATES[(entry, platform)]
    interrupt = FirstCtrlC()
    extra = {}
    on_cluster = entry.endswith("on the cluster")
    if on_cluster:
        api = request.getfixturevalue("k8s_api")
        cert, _, token = request.getfixturevalue("k8s_certificate")
        extra.update(TEST_K8S_TOKEN=str(token), TEST_K8S_CERT=str(cert))
        api.served["POST"] = interrupt
        api.served_hold = 600.0  # until the test ends
        if platform == "made, removal never answered":
            api.held["DELETE"] = api.release
        removal = "the Kubernetes API's answer to the delete of Pod quillavex-sims/NAME"
        target = {"kubernetes_job": {"image": "registry.local/sim:1"}}
        code = POOL_PROGRAM.replace("SIM_ID", repr(POD_ID))
        name = POD_ID
    else:
        proxy = request.getfixturevalue("engine_proxy")
        client = request.getfixturevalue("docker_client")
        if call is None:
            request.getfixturevalue("docker_images")
            request.getfixturevalue("registry").answer(["sim-lander"])
            request.getfixturevalue("no_historian")
            code = CLI_PROGRAM
        else:
            target = {"docker": {"image": request.getfixturevalue("sim_image")}}
            code = POOL_PROGRAM.replace("SIM_ID", "None")
        action = "hang" if platform == "never reached the engine" else "call"
        proxy.add(*CREATE, action, times=1, call=interrupt)
        if platform == "made, removal never answered":
            proxy.add(*REMOVE, "late")
        removal = "the Docker Engine's answer to the removal of container NAME"
    if call is not None:
        code = code.replace("TARGET", repr(target)).replace("CALL", call)
    # (The fixtures point the environment at the proxy, the API stand-in
    # and the registry stand-in.) Console lines (the CLI's) are not wrapped.
    program = interrupt.program = Program(code, dict(os.environ, COLUMNS="5000", **extra))
    try:
        assert interrupt.wait(180), program.text()
        if not on_cluster:
            [name] = proxy.created_names()
        warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for ", interrupt.at + WARNED_WITHIN)
        assert warning is not None, program.text()
        assert warning.endswith(f"{awaited.replace('NAME', name)}; press Ctrl-C again to stop waiting"), warning
        assert program.proc.poll() is None, program.text()
        second = program.signal()
        assert program.ended_by(second + ENDED_WITHIN), program.text()
    finally:
        program.end()
        left = [] if on_cluster else clear_left_behind(client, proxy.created_names())
    assert program.proc.returncode == 0, program.text()
    assert [line for line in program.out if line.startswith("caught")] == ["caught KeyboardInterrupt"], \
        program.text()
    named = [line for line in program.out + program.err if left_line.replace("NAME", name) in line]
    assert len(named) == 1, program.text()
    assert len([line for line in program.err if "Interrupted: waiting" in line]) == 1, program.text()
    gave_up = GAVE_UP_ON_REMOVAL.format(removal.replace("NAME", name))
    removal_unanswered = any(gave_up in line for line in program.err)
    if platform == "made, removal never answered":
        assert removal_unanswered, program.text()
    if kept is not None:
        assert f"simulators left : {max(kept, int(removal_unanswered))}" in program.out, program.text()
    assert "Traceback" not in program.text()
    # What was named may be left; nothing else is.
    if on_cluster:
        assert not api.pods or (removal_unanswered and list(api.pods) == [("quillavex-sims", name)]), api.pods
    else:
        assert not left or (removal_unanswered and left == [name]), f"containers left behind: {left}"


# ---------------------------------------------------------------------------
# stop_all and a stop that never returns
# ---------------------------------------------------------------------------

# Two simulators of a backend of the user's own, whose stop of "sim-a" says
# so and then never returns, stopped by stop_all (waiting at most
# `STOP_ALL_TIMEOUT` seconds).
STUCK_STOP = PROGRAM_HEAD + """
class Backend(Stub):
    def stop(self):
        if self.id == "sim-a":
            print("stopping sim-a", flush=True)
            threading.Event().wait()
        self._status = SimStatus.SIM_STOPPED

sim_pool.SimPool.stop_all_timeout = STOP_ALL_TIMEOUT
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
for sim_id in ("sim-a", "sim-b"):
    pool.sims[sim_id] = Backend(sim_id, None, 1)
try:
    pool.stop_all()
except KeyboardInterrupt:
    print("caught KeyboardInterrupt", flush=True)
print("simulators left :", pool.get_sims_ids(), flush=True)
"""


# Threading's own weakref callback for a thread object, held open when it
# runs on the main thread for one of the package's helpers: a signal
# handler's error raised in it would only be reported.
HELD_FINALIZER = """
import weakref

class Dangling(weakref.WeakSet):
    def add(self, thread):
        if thread.name.startswith("qvx-"):
            def dropped(_, name=thread.name):
                if threading.current_thread() is threading.main_thread():
                    print("finalizer of", name, "on the main thread", flush=True)
                    time.sleep(30)
            self.__dict__.setdefault("held", []).append(weakref.ref(thread, dropped))
        super().add(thread)

threading._dangling = Dangling()
"""


@pytest.mark.parametrize("ended_by", ["a second Ctrl-C", "a second Ctrl-C as a helper's thread object goes",
                                      "its bound"])
def test_stop_all_ends_at_a_second_ctrl_c_or_its_bound_and_names_a_stop_that_never_returns(ended_by):
    """The stop of sim-a never returns: a second Ctrl-C, or the bound of
    stop_all's wait, ends stop_all; sim-a stays in the pool, named, and the
    program ends all the same. A helper's thread object that the wait is
    done with never goes on the main thread, where finalizer code would
    swallow the second Ctrl-C."""
    bound = 1.0 if ended_by == "its bound" else 600.0
    code = STUCK_STOP.replace("STOP_ALL_TIMEOUT", repr(bound))
    if ended_by.endswith("goes"):
        code = code.replace("\nclass Backend(Stub):", HELD_FINALIZER + "\nclass Backend(Stub):", 1)
    program = Program(code)
    try:
        assert program.wait_for("^stopping sim-a$", time.monotonic() + 60, program.out), program.text()
        if ended_by != "its bound":
            first = program.signal()
            warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for the stops of ",
                                       first + WARNED_WITHIN)
            assert warning is not None, program.text()
            # (sim-b too, while its worker has not yet ended its stop)
            assert re.search(r"for the stops of (sim-b, sim-a|sim-a(, sim-b)?); press Ctrl-C again to stop waiting$",
                             warning)
            assert int(re.search(r"at most (\d+) s", warning).group(1)) <= 601
            if ended_by.endswith("goes"):
                # The notice's helper has ended by now; its object goes (if
                # on the main thread) within moments.
                program.wait_for("^finalizer of ", time.monotonic() + 2, program.out)
            deadline = program.signal() + ENDED_WITHIN
        else:
            deadline = time.monotonic() + 60
        assert program.ended_by(deadline), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    caught = [] if ended_by == "its bound" else ["caught KeyboardInterrupt"]
    assert program.out == ["stopping sim-a"] + caught + ["simulators left : ['sim-a']"], program.text()
    reason = "has not ended" if caught else "did not end within 1 s"
    assert [line for line in program.err if "stay in the pool" in line][0].endswith(
        f"Sims whose stop {reason} stay in the pool: sim-a"), program.text()
    assert "Traceback" not in program.text()


# An interrupt the program noted and hands on (it went through no wait of the
# package) is being handled when stop_all begins; a second one comes while
# stop_all writes its first line, held there until the handler has run.
SECOND_WHILE_THE_FIRST_LINE_IS_WRITTEN = STUCK_STOP.replace("STOP_ALL_TIMEOUT", "600.0").replace("""
try:
    pool.stop_all()
except KeyboardInterrupt:
    print("caught KeyboardInterrupt", flush=True)
""", """
import logging, os, signal

handled = threading.Event()

def handler(signum, frame):
    handled.set()
    raise KeyboardInterrupt

class SecondCtrlC(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Stopping all sims":
            os.kill(os.getpid(), signal.SIGINT)
            handled.wait(30)

signal.signal(signal.SIGINT, handler)
logging.getLogger("quillavex_core").addHandler(SecondCtrlC())
try:
    try:
        raise KeyboardInterrupt("noted earlier, handed on now")
    finally:
        pool.stop_all()
except KeyboardInterrupt:
    print("caught KeyboardInterrupt", flush=True)
""")


def test_a_second_ctrl_c_in_stop_alls_first_line_after_one_handed_on_stops_the_wait():
    """The first interrupt reached stop_all only as the error being
    handled, the second was taken while a line was written: together they
    are two, and the wait for the stop that never returns ends at once."""
    assert "handed on now" in SECOND_WHILE_THE_FIRST_LINE_IS_WRITTEN
    program = Program(SECOND_WHILE_THE_FIRST_LINE_IS_WRITTEN)
    try:
        assert program.wait_for("^stopping sim-a$", time.monotonic() + 60, program.out), program.text()
        assert program.ended_by(time.monotonic() + ENDED_WITHIN), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    assert program.out == ["stopping sim-a", "caught KeyboardInterrupt", "simulators left : ['sim-a']"], \
        program.text()
    assert any(line.endswith("Sims whose stop has not ended stay in the pool: sim-a") for line in program.err), \
        program.text()
    assert "Traceback" not in program.text()


# stop_all of a simulator whose stop returns at once, held where its wait
# joins the worker that stopped it until a Ctrl-C has been handled.
STOPPED_AT_THE_JOIN = PROGRAM_HEAD + """
import signal

interrupted = threading.Event()

def interrupt(signum, frame):
    interrupted.set()
    raise KeyboardInterrupt

class Backend(Stub):
    def stop(self):
        self._status = SimStatus.SIM_STOPPED

real_join = threading.Thread.join

def join(self, timeout=None):
    if self.name == "sim-pool-stop" and not interrupted.is_set():
        print("joining", flush=True)
        interrupted.wait(60)
    return real_join(self, timeout)

threading.Thread.join = join
signal.signal(signal.SIGINT, interrupt)
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
pool.sims["sim-a"] = Backend("sim-a", None, 1)
try:
    pool.stop_all()
except KeyboardInterrupt:
    print("caught KeyboardInterrupt", flush=True)
print("simulators left :", pool.get_sims_ids(), flush=True)
"""


def test_a_ctrl_c_once_every_stop_has_ended_says_what_stop_all_still_waits_for():
    """Every stop has ended, and stop_all waits for its worker to end: the
    first Ctrl-C says so (no empty list of sims), and stop_all ends."""
    program = Program(STOPPED_AT_THE_JOIN)
    try:
        assert program.wait_for("^joining$", time.monotonic() + 60, program.out), program.text()
        first = program.signal()
        warning = program.wait_for(r"Interrupted: waiting at most ", first + WARNED_WITHIN)
        assert warning is not None, program.text()
        assert warning.endswith("for the end of stop_all's workers; press Ctrl-C again to stop waiting"), warning
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
    assert program.out == ["joining", "caught KeyboardInterrupt", "simulators left : []"], program.text()
    assert "Traceback" not in program.text()


# Two simulators of a backend of the user's own whose stops never return,
# stopped by stop_all in an exit hook (waiting at most `STOP_ALL_TIMEOUT`
# seconds); the next hook prints what the pool holds.
STUCK_AT_EXIT = PROGRAM_HEAD + """
printing = threading.Lock()

class Backend(Stub):
    def stop(self):
        with printing:
            print("stopping", self.id, flush=True)
        threading.Event().wait()

sim_pool.SimPool.stop_all_timeout = STOP_ALL_TIMEOUT
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
for sim_id in ("sim-a", "sim-b"):
    pool.sims[sim_id] = Backend(sim_id, None, 1)
atexit.register(lambda: print("simulators left :", pool.get_sims_ids(), flush=True))
atexit.register(pool.stop_all)
"""


@pytest.mark.parametrize("ended_by", ["its bound", "a second Ctrl-C"])
def test_stop_all_at_the_exit_stops_side_by_side_and_ends_at_its_bound_or_a_second_ctrl_c(ended_by):
    """At the exit (where threading starts no more threads, and 3.12 none at
    all) stop_all still stops its simulators side by side, ends at its bound
    or at a second Ctrl-C (the first says what it waits for), names what it
    leaves, and the process ends, with no trace from the exit's hooks."""
    bound = 2.0 if ended_by == "its bound" else 600.0
    program = Program(argv=[sys.executable, "-X", "dev", "-c",
                            STUCK_AT_EXIT.replace("STOP_ALL_TIMEOUT", repr(bound))])
    try:
        for sim_id in ("sim-a", "sim-b"):
            assert program.wait_for(f"^stopping {sim_id}$", time.monotonic() + 60, program.out), program.text()
        if ended_by == "a second Ctrl-C":
            first = program.signal()
            warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for ", first + WARNED_WITHIN)
            assert warning is not None, program.text()
            assert warning.endswith("the stops of sim-a, sim-b; press Ctrl-C again to stop waiting"), warning
            deadline = program.signal() + ENDED_WITHIN
        else:
            deadline = time.monotonic() + 60
        assert program.ended_by(deadline), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    assert sorted(program.out) == ["simulators left : ['sim-a', 'sim-b']", "stopping sim-a", "stopping sim-b"], \
        program.text()
    reason = "has not ended" if ended_by == "a second Ctrl-C" else "did not end within 2 s"
    assert [line for line in program.err if "stay in the pool" in line][0].endswith(
        f"Sims whose stop {reason} stay in the pool: sim-a, sim-b"), program.text()
    assert "Traceback" not in program.text()


# Three Ctrl-Cs at the exit's stop_all of STUCK_AT_EXIT: the first and the
# second from the test, the third from a hook in stop_all's closing line,
# which waits until the program's handler has run. Each Ctrl-C the handler
# takes is printed.
THIRD_CTRL_C_AT_EXIT = STUCK_AT_EXIT.replace("STOP_ALL_TIMEOUT", "600.0") + """
import logging, os, signal

ctrl_cs = []
handled = threading.Condition()

def interrupt(signum, frame):
    with handled:
        ctrl_cs.append(signum)
        handled.notify_all()
    print("ctrl-c", len(ctrl_cs), flush=True)
    raise KeyboardInterrupt

class ThirdInTheClosingLine(logging.Handler):
    def emit(self, record):
        if "stay in the pool" in record.getMessage() and len(ctrl_cs) == 2:
            os.kill(os.getpid(), signal.SIGINT)
            with handled:
                handled.wait_for(lambda: len(ctrl_cs) >= 3, 60)

signal.signal(signal.SIGINT, interrupt)
logging.getLogger("quillavex_core.sim.sim_pool").addHandler(ThirdInTheClosingLine())
"""


def test_a_third_ctrl_c_at_the_exits_stop_all_leaves_no_trace_and_keeps_the_closing_line():
    """The third Ctrl-C comes while stop_all, stopped by the second, writes
    the line that names the sims whose stop has not ended: the line is
    written all the same, and no interrupt reaches the exit's hooks."""
    program = Program(argv=[sys.executable, "-X", "dev", "-c", THIRD_CTRL_C_AT_EXIT])
    try:
        for sim_id in ("sim-a", "sim-b"):
            assert program.wait_for(f"^stopping {sim_id}$", time.monotonic() + 60, program.out), program.text()
        program.signal()
        assert program.wait_for(r"Interrupted: waiting at most \d+ s more for the stops of ",
                                time.monotonic() + WARNED_WITHIN), program.text()
        program.signal()
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    assert "ctrl-c 3" in program.out, program.text()
    assert any(line.endswith("Sims whose stop has not ended stay in the pool: sim-a, sim-b") for line in program.err), \
        program.text()
    assert "simulators left : ['sim-a', 'sim-b']" in program.out, program.text()
    assert "Traceback" not in program.text()
    assert not [line for line in program.err if "Exception ignored" in line or "Error in atexit" in line], \
        program.text()


# A Ctrl-C sent from stop_all's closing line at the exit, the line's handler
# going on at once: its signal is still pending as the line is done, with
# no Ctrl-C before it (stop_all ends at its bound).
CTRL_C_IN_THE_CLOSING_LINE = STUCK_AT_EXIT.replace("STOP_ALL_TIMEOUT", "1.0") + """
import logging, os, signal

ctrl_cs = []

def interrupt(signum, frame):
    ctrl_cs.append(signum)
    print("ctrl-c", len(ctrl_cs), flush=True)
    raise KeyboardInterrupt

class CtrlCInTheClosingLine(logging.Handler):
    def emit(self, record):
        if "stay in the pool" in record.getMessage():
            os.kill(os.getpid(), signal.SIGINT)

signal.signal(signal.SIGINT, interrupt)
logging.getLogger("quillavex_core.sim.sim_pool").addHandler(CtrlCInTheClosingLine())
"""


def test_a_ctrl_c_as_the_exits_stop_all_writes_its_closing_line_is_taken_before_it_returns():
    """The Ctrl-C arrives while stop_all writes its closing line, and is
    still pending when the line is done: stop_all runs its handler before it
    returns, so the line stays, nothing is raised into the exit's next hook
    (which prints what the pool holds) and no trace comes out."""
    program = Program(argv=[sys.executable, "-X", "dev", "-c", CTRL_C_IN_THE_CLOSING_LINE])
    try:
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    assert "ctrl-c 1" in program.out, program.text()
    assert any(line.endswith("Sims whose stop did not end within 1 s stay in the pool: sim-a, sim-b")
               for line in program.err), program.text()
    assert "simulators left : ['sim-a', 'sim-b']" in program.out, program.text()
    assert "Traceback" not in program.text()
    assert not [line for line in program.err if "Exception ignored" in line or "Error in atexit" in line], \
        program.text()


# stop_all of STUCK_STOP (sim-a alone), where the stop of sim-a sends two Ctrl-Cs 5 ms
# apart while it holds the interpreter's lock (the wait cannot look between
# them), then never returns. Each goes to the stop's own thread, which the
# kernel has take it before the call returns: a SIGINT sent to the process
# while an earlier one is still pending there (no thread has taken it yet,
# which on a loaded machine can last milliseconds) is merged with it by the
# kernel itself. Each Ctrl-C the handler takes is printed.
TWO_CTRL_CS_TOGETHER = STUCK_STOP.replace("STOP_ALL_TIMEOUT", "600.0").replace(
    '            print("stopping sim-a", flush=True)\n',
    '            print("stopping sim-a", flush=True)\n'
    '            sys.setswitchinterval(5.0)\n'
    '            signal.pthread_kill(threading.get_ident(), signal.SIGINT)\n'
    '            apart = time.perf_counter() + 0.005\n'
    '            while time.perf_counter() < apart:\n'
    '                pass\n'
    '            signal.pthread_kill(threading.get_ident(), signal.SIGINT)\n'
    '            sys.setswitchinterval(0.005)\n', 1).replace('("sim-a", "sim-b")', '("sim-a",)', 1).replace(
    "\nclass Backend(Stub):", """
import os, signal, sys

ctrl_cs = []

def interrupt(signum, frame):
    ctrl_cs.append(signum)
    print("ctrl-c", len(ctrl_cs), flush=True)
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, interrupt)

class Backend(Stub):""", 1)


def test_two_ctrl_cs_5_ms_apart_in_a_held_wait_count_as_two():
    """The interpreter keeps one pending flag per signal: the two would run
    the handler once, and stop_all would wait on to its bound. Both reach
    the handler, the first says what stop_all waits for, and the second
    stops the wait."""
    assert "sys.setswitchinterval(5.0)" in TWO_CTRL_CS_TOGETHER and '("sim-a",)' in TWO_CTRL_CS_TOGETHER
    program = Program(TWO_CTRL_CS_TOGETHER)
    try:
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    assert program.out == ["stopping sim-a", "ctrl-c 1", "ctrl-c 2", "caught KeyboardInterrupt",
                           "simulators left : ['sim-a']"], program.text()
    assert len([line for line in program.err if "Interrupted: waiting at most" in line]) == 1, program.text()
    assert any(line.endswith("Sims whose stop has not ended stay in the pool: sim-a") for line in program.err), \
        program.text()
    assert "Traceback" not in program.text()


# A daemon thread's stop_all whose stop of sim-a (a backend of the program's
# own) is under way when the program ends; an exit hook lets the stop return
# (its worker, parked at the exit, goes no further), waits for the daemon
# thread's stop_all to end at its bound, and prints what the pool holds.
RETURNS_AT_EXIT = PROGRAM_HEAD + """
import sys

released = threading.Event()
done = threading.Event()

class Backend(Stub):
    def stop(self):
        print("stopping", self.id, flush=True)
        released.wait()
        self._status = SimStatus.SIM_STOPPED

def stop_all():
    pool.stop_all()
    done.set()

def at_exit():
    released.set()
    print("stop_all ended" if done.wait(60) else "stop_all still runs", flush=True)
    print("simulators left :", pool.get_sims_ids(), flush=True)

# (Long enough for the program to reach its exit first on a loaded machine.)
sim_pool.SimPool.stop_all_timeout = 8.0
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
pool.sims["sim-a"] = Backend("sim-a", None, 1)
threading.Thread(target=stop_all, daemon=True).start()
sys.stdin.readline()
atexit.register(at_exit)
"""


def run_to_the_exit(code, *lines):
    """Runs `code` under `-X dev` until it has printed each of `lines` (in
    order), then lets it end (a line on its standard input) and waits for its
    end: the program, ended with status 0."""
    program = Program(argv=[sys.executable, "-X", "dev", "-c", code], stdin=True)
    try:
        for line in lines:
            assert program.wait_for(line, time.monotonic() + 60, program.out), program.text()
        program.proc.stdin.write("go\n")
        program.proc.stdin.close()
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
    assert program.proc.returncode == 0, program.text()
    return program


def test_a_daemon_threads_stop_that_returns_during_the_exit_is_told_as_stopped():
    """The stop returns once the exit is under way, its worker parked on the
    way back before it could record the end: stop_all takes the stop as
    returned all the same, names no simulator and leaves none in the pool."""
    program = run_to_the_exit(RETURNS_AT_EXIT, "^stopping sim-a$")
    assert program.out == ["stopping sim-a", "stop_all ended", "simulators left : []"], program.text()
    assert not [line for line in program.err if "stay in the pool" in line], program.text()
    assert "Traceback" not in program.text()


# A simulator whose stop is under way on a daemon thread's stop_all (it never
# returns) when the program ends: the exit hook's stop_all waits for it at
# most a second, and its worker's wait for that stop at most `AWAIT` seconds
# (given once the exit's stop_all has begun; None: a second too). A backend
# of the program's own (its stop says so and never returns), or a container
# whose stop the engine does not answer (the program goes on once the test
# writes a line to its standard input).
IN_FLIGHT_AT_EXIT = PROGRAM_HEAD + """
import logging, sys

class AwaitBound(logging.Handler):
    def emit(self, record):
        if record.getMessage() == "Stopping all sims" and AWAIT is not None:
            pool.stop_all_timeout = AWAIT

def stop_all_at_exit():
    logging.getLogger("quillavex_core.sim.sim_pool").addHandler(AwaitBound())
    pool.stop_all()

class Backend(Stub):
    def stop(self):
        print("stopping", self.id, flush=True)
        threading.Event().wait()

sim_pool.SimPool.ready_pause = 0.2
pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate(TARGET))
if OWN:
    pool.sims["sim-a"] = Backend("sim-a", None, 1)
else:
    print("created", pool.create(), flush=True)
threading.Thread(target=pool.stop_all, daemon=True).start()
sys.stdin.readline()
pool.stop_all_timeout = 1.0
atexit.register(lambda: print("simulators left :", pool.get_sims_ids(), flush=True))
atexit.register(stop_all_at_exit)
"""


# The bound of the exit's worker's wait for the stop under way: 0 s, so that
# it gives up (and says so) before stop_all's own wait of a second ends; a
# minute, so that it runs until the exit's shared deadline (a second) and its
# grace, after stop_all's.
@pytest.mark.parametrize("backend,await_bound", [
    ("the program's own", None),
    ("Docker", 0.0),
    ("Docker", 60.0),
])
def test_a_stop_under_way_on_a_daemon_thread_at_the_exit_is_named(request, backend, await_bound):
    """The exit hook's stop_all finds the simulator whose stop another
    thread's stop_all began (the pool keeps it until that stop returns),
    waits for that stop within its own bound instead of asking again, and
    names the simulator with what removes what it may leave, in the line
    after its closing line, whichever of its waits ends first."""
    own = backend == "the program's own"
    asked = threading.Event()
    if own:
        target = {"local": {"address": "127.0.0.1:1"}}
    else:
        proxy = request.getfixturevalue("engine_proxy")
        client = request.getfixturevalue("docker_client")
        target = {"docker": {"image": request.getfixturevalue("sim_image")}}
        proxy.add(*STOP, "hang", call=asked.set)
    code = IN_FLIGHT_AT_EXIT.replace("TARGET", repr(target)).replace("OWN", repr(own)).replace(
        "AWAIT", repr(await_bound))
    program = Program(argv=[sys.executable, "-X", "dev", "-c", code], stdin=True)
    try:
        if own:
            assert program.wait_for("^stopping sim-a$", time.monotonic() + 60, program.out), program.text()
        else:
            assert asked.wait(180), program.text()
        program.proc.stdin.write("go\n")
        program.proc.stdin.close()
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
        left = [] if own else clear_left_behind(client, proxy.created_names(), grace=0)
    name = "sim-a" if own else proxy.created_names()[0]
    assert program.proc.returncode == 0, program.text()
    assert f"simulators left : ['{name}']" in program.out, program.text()
    closing = [i for i, line in enumerate(program.err)
               if line.endswith(f"Sims whose stop did not end within 1 s stay in the pool: {name}")]
    assert len(closing) == 1, program.text()
    if not own:
        assert program.err[closing[0] + 1] == f"  [{name}] the container may be left; remove it with " \
                                              f"`docker rm -f {name}`", program.text()
        assert len([line for line in program.err if f"`docker rm -f {name}`" in line]) == 1, program.text()
        assert proxy.hits(*STOP) == 1
        assert left == [name]
    assert "Traceback" not in program.text()


# A daemon thread's stop_all of two simulators of the program's own (their
# stops never return) when the program ends, its second worker started but
# not yet begun: threading's start of it is held where the new thread begins
# until the exit is under way (a hook of threading's exit, run before the
# package's, lets it go), and the thread then takes a thousand turns of the
# interpreter's lock, handed over at once, before it notes that it began. An
# exit that went on meanwhile would free the thread state handed to the new
# thread, which on a loaded machine the thread may not have taken up yet.
# The last exit hook says whether the worker began first.
STARTING_AT_EXIT = PROGRAM_HEAD + """
import sys

printing = threading.Lock()
real_start = threading._start_new_thread
release = threading.Event()
began = threading.Event()
workers = []

def held_start(function, args):
    thread = getattr(function, "__self__", None)
    if getattr(thread, "name", "") == "sim-pool-stop":
        workers.append(thread)
        if len(workers) == 2:
            def begin():
                release.wait()
                sys.setswitchinterval(1e-6)
                for _ in range(1000):
                    time.sleep(0)
                began.set()
                function(*args)
            with printing:
                print("second worker started", flush=True)
            return real_start(begin, ())
    return real_start(function, args)

threading._start_new_thread = held_start

class Backend(Stub):
    def stop(self):
        with printing:
            print("stopping", self.id, flush=True)
        threading.Event().wait()

pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"local": {"address": "127.0.0.1:1"}}))
for sim_id in ("sim-a", "sim-b"):
    pool.sims[sim_id] = Backend(sim_id, None, 1)
threading.Thread(target=pool.stop_all, daemon=True).start()
sys.stdin.readline()
threading._register_atexit(release.set)

def report():
    with printing:
        print("began" if began.is_set() else "not begun", flush=True)

atexit.register(report)
"""


@pytest.mark.parametrize("run", range(3))
def test_the_exit_waits_for_a_worker_that_stop_all_started_to_begin(run):
    """The program ends while stop_all's second worker is started and has not
    begun: the exit waits (within its bound for daemon threads) until the
    worker has begun, and the process ends cleanly, with no fatal error."""
    program = run_to_the_exit(STARTING_AT_EXIT, "^stopping sim-a$", "^second worker started$")
    assert "began" in program.out and "not begun" not in program.out, program.text()
    assert "Fatal Python error" not in program.text()
    assert "Traceback" not in program.text()


# One Ctrl-C while a simulator's create waits for the engine's answer (which
# comes late), the engine then answering no removal, and stop_all in a
# `finally` the interrupt passes through, with a simulator of the program's
# own ("sim-a") whose stop never returns and a bound of its own far above the
# clean-up's.
ONE_CTRL_C = PROGRAM_HEAD + """
from quillavex_core.sim.sim_boxed import SimBoxed
SimBoxed.engine_timeout = 5
sim_pool.SimPool.stop_all_timeout = 600
sim_pool.SimPool.ready_pause = 0.2

class Stuck(Stub):
    def stop(self):
        print("stopping sim-a", flush=True)
        threading.Event().wait()

pool = sim_pool.SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": IMAGE}}))
pool.sims["sim-a"] = Stuck("sim-a", None, 1)
try:
    try:
        pool.create()
    finally:
        pool.stop_all()
except KeyboardInterrupt:
    print("caught KeyboardInterrupt", flush=True)
print("simulators left :", len(pool.get_sims_ids()), flush=True)
"""


def test_the_clean_up_after_one_ctrl_c_waits_within_the_bound_of_its_first_wait(engine_proxy, docker_client,
                                                                                sim_image):
    """The clean-up's first wait (the container's removal, 5 s) sets its
    deadline: stop_all then waits only a second more for the stop that
    never returns, not its own 600 s, and the removal the engine did not
    answer is not asked again; the container and sim-a are named."""
    interrupt = FirstCtrlC()
    engine_proxy.add(*CREATE, "call", seconds=2, times=1, call=interrupt)
    engine_proxy.add(*REMOVE, "hang")
    program = interrupt.program = Program(ONE_CTRL_C.replace("IMAGE", repr(sim_image)))
    try:
        assert interrupt.wait(180), program.text()
        [name] = engine_proxy.created_names()
        assert program.ended_by(interrupt.at + 90), program.text()
    finally:
        program.end()
        left = clear_left_behind(docker_client, engine_proxy.created_names(), grace=0)
    assert program.proc.returncode == 0, program.text()
    assert program.out == ["stopping sim-a", "caught KeyboardInterrupt", "simulators left : 2"], program.text()
    assert engine_proxy.hits("DELETE", rf"/containers/{name}\?") == 1
    assert len([line for line in program.err if f"remove it with `docker rm -f {name}`" in line]) == 1, \
        program.text()
    assert any(line.endswith("Sims whose stop did not end while the clean-up after an interrupt had time for it "
                             "stay in the pool: sim-a") for line in program.err), program.text()
    assert left == [name]
    assert "Traceback" not in program.text()


# A simulator container made through the engine proxy, then stopped by
# stop_all.
STOP_ALL_PROGRAM = """
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_pool import SimPool
    SimPool.ready_pause = 0.2
    pool = SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": IMAGE}}))
    print("created", pool.create(), flush=True)
    try:
        pool.stop_all()
    except KeyboardInterrupt:
        print("caught KeyboardInterrupt", flush=True)
    print("simulators left :", len(pool.get_sims_ids()), flush=True)
"""


def test_a_second_ctrl_c_in_stop_all_names_the_command_that_removes_the_container(engine_proxy, docker_client,
                                                                                   sim_image):
    """The container's stop never reaches the engine: the second Ctrl-C ends
    stop_all, which names the container with `docker rm -f NAME`, once; the
    container is indeed left (the test removes it)."""
    interrupt = FirstCtrlC()
    engine_proxy.add(*STOP, "hang", call=interrupt)
    program = interrupt.program = Program(STOP_ALL_PROGRAM.replace("IMAGE", repr(sim_image)))
    try:
        assert interrupt.wait(180), program.text()
        [name] = engine_proxy.created_names()
        warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for ", interrupt.at + WARNED_WITHIN)
        assert warning is not None and warning.endswith(f"the stops of {name}; press Ctrl-C again to stop waiting"), \
            program.text()
        assert program.ended_by(program.signal() + ENDED_WITHIN), program.text()
    finally:
        program.end()
        left = clear_left_behind(docker_client, engine_proxy.created_names(), grace=0)
    assert program.proc.returncode == 0, program.text()
    assert program.out == [f"created {name}", "caught KeyboardInterrupt", "simulators left : 1"], program.text()
    named = [line for line in program.err if f"[{name}] the container may be left; remove it with "
             f"`docker rm -f {name}`" in line]
    assert len(named) == 1, program.text()
    assert left == [name]
    assert "Traceback" not in program.text()


# A pool create whose container the engine makes but whose answer never
# comes; the program counts its Ctrl-Cs on its standard output, and the line
# that names what the second one leaves is held (inside the logging call)
# until the test writes a line to the program's standard input.
THIRD_CTRL_C = """
    import logging, signal, sys
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_pool import SimPool

    def interrupt(signum, frame):
        interrupt.count += 1
        print("ctrl-c", interrupt.count, flush=True)
        raise KeyboardInterrupt

    interrupt.count = 0
    signal.signal(signal.SIGINT, interrupt)

    class HoldTheNaming(logging.Handler):
        def emit(self, record):
            if "] Stopped waiting for " in record.getMessage():
                print("naming", flush=True)
                sys.stdin.readline()

    logging.getLogger("quillavex_core.sim.sim_boxed").addHandler(HoldTheNaming())
    SimPool.ready_pause = 0.2
    pool = SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": IMAGE}}))
    try:
        pool.create()
    except KeyboardInterrupt:
        print("caught KeyboardInterrupt", flush=True)
"""


def test_a_third_ctrl_c_while_the_second_names_what_may_be_left_keeps_the_line(engine_proxy, docker_client,
                                                                                sim_image):
    """The third Ctrl-C comes while the line that the second one writes is
    inside the logging call: the line is written all the same."""
    interrupt = FirstCtrlC()
    engine_proxy.add(*CREATE, "call", times=1, call=interrupt)
    program = interrupt.program = Program(THIRD_CTRL_C.replace("IMAGE", repr(sim_image)), stdin=True)
    try:
        assert interrupt.wait(180), program.text()
        [name] = engine_proxy.created_names()
        assert program.wait_for(r"Interrupted: waiting at most ", interrupt.at + WARNED_WITHIN), program.text()
        program.signal()
        assert program.wait_for("^naming$", time.monotonic() + WARNED_WITHIN, program.out), program.text()
        program.signal()
        assert program.wait_for("^ctrl-c 3$", time.monotonic() + WARNED_WITHIN, program.out), program.text()
        program.proc.stdin.write("go\n" * 3)
        program.proc.stdin.close()
        assert program.ended_by(time.monotonic() + 60), program.text()
    finally:
        program.end()
        left = clear_left_behind(docker_client, engine_proxy.created_names())
    assert "caught KeyboardInterrupt" in program.out, program.text()
    assert any(line.endswith(f"[{name}] Stopped waiting for the Docker Engine's answer to the create of container "
                             f"{name}: {DOCKER_LEFT.replace('NAME', name)}") for line in program.err), program.text()
    assert not left, f"containers left behind: {left}"


# ---------------------------------------------------------------------------
# A Pod's delete whose answer comes late
# ---------------------------------------------------------------------------

# Starts a simulator's Pod and stops it; prints what the interrupt became,
# the errors of its context chain, and whether the delete's failure was
# logged (it may come after the interrupt).
DELETE_PROGRAM = """
    import logging, os, threading
    from kubernetes.config import incluster_config
    incluster_config.SERVICE_TOKEN_FILENAME = os.environ["TEST_K8S_TOKEN"]
    incluster_config.SERVICE_CERT_FILENAME = os.environ["TEST_K8S_CERT"]
    from quillavex_core.config.runtime_settings import RuntimeTargetConfig
    from quillavex_core.sim.sim_cluster import SimCluster

    failed = threading.Event()

    class Failure(logging.Handler):
        def emit(self, record):
            if "Failed to delete pod" in record.getMessage():
                failed.set()

    logging.getLogger("quillavex_core.sim.sim_cluster").addHandler(Failure())
    sim = SimCluster(SIM_ID, RuntimeTargetConfig.model_validate(
        {"kubernetes_job": {"image": "registry.local/sim:1"}}), 1337)
    sim.start()
    try:
        sim.stop()
    except KeyboardInterrupt as e:
        print("caught KeyboardInterrupt", flush=True)
        chain = []
        while e.__context__ is not None:
            e = e.__context__
            chain.append(type(e).__name__)
        print("context :", " ".join(chain), flush=True)
    print("failure logged :", failed.wait(60), flush=True)
    print("status :", sim.get_status().value, flush=True)
"""


@pytest.mark.parametrize("ctrl_cs", [1, 2])
def test_the_failure_of_an_interrupted_pod_delete_is_logged(k8s_api, k8s_certificate, ctrl_cs):
    """The API refuses the delete, but only once the test lets it answer:
    after the first Ctrl-C (the refusal then takes the interrupt's place and
    is kept as its context), or after the second one has ended the wait
    (the refusal then comes later). Either way it is logged as a failed
    delete, and the simulator stays stopping."""
    cert, _, token = k8s_certificate
    answer = threading.Event()
    first = FirstCtrlC()

    def interrupt_and_hold():
        first()
        answer.wait(120)

    k8s_api.served["DELETE"] = interrupt_and_hold
    k8s_api.fail_delete.add(POD_ID)
    program = first.program = Program(DELETE_PROGRAM.replace("SIM_ID", repr(POD_ID)),
                                      dict(os.environ, TEST_K8S_TOKEN=str(token), TEST_K8S_CERT=str(cert)))
    try:
        assert first.wait(120), program.text()
        warning = program.wait_for(r"Interrupted: waiting at most \d+ s more for ", first.at + WARNED_WITHIN)
        assert warning is not None, program.text()
        assert re.search(rf"\[{POD_ID}\] Interrupted: waiting at most \d+ s more for the Kubernetes API's answer "
                         rf"to the delete of Pod quillavex-sims/{POD_ID}; press Ctrl-C again to stop waiting$",
                         warning), warning
        if ctrl_cs == 2:
            second = program.signal()
            assert program.wait_for("^caught KeyboardInterrupt$", second + ENDED_WITHIN, program.out), \
                program.text()
        answer.set()
        assert program.ended_by(time.monotonic() + 90), program.text()
    finally:
        answer.set()
        program.end()
    assert program.proc.returncode == 0, program.text()
    context = "ApiException" if ctrl_cs == 1 else "KeyboardInterrupt"
    assert program.out == ["caught KeyboardInterrupt", f"context : {context}", "failure logged : True",
                           "status : sim-stopping"], program.text()
    failures = [line for line in program.err if "Failed to delete pod" in line]
    assert len(failures) == 1 and f"[{POD_ID}] Failed to delete pod quillavex-sims/{POD_ID} : (500)" in failures[0]
    if ctrl_cs == 2:
        assert any(line.endswith(f"[{POD_ID}] Stopped waiting for the Kubernetes API's answer to the delete of Pod "
                                 f"quillavex-sims/{POD_ID}: the Pod may be left; delete it with "
                                 f"`kubectl delete pod {POD_ID} -n quillavex-sims`") for line in program.err), \
            program.text()
