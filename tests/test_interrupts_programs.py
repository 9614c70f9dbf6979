"""Signals to the example programs at the moments that remain: the protocol
walk (`main_job.py`) interrupted as the main job is, an interrupt that comes
while a program's interpreter exits, and the simulator program stopped just
before its server serves. Each program runs in a session of its own and
nothing it started may be left running."""
import os
import re
import signal
import sys

import pytest

from conftest import wait_until
from test_main_job import (LOCAL_RUN, MAIN_JOB, SENDS, SIMULATOR, assert_interrupted_run, example_run,  # noqa: F401
                           send)

EXAMPLES = os.path.dirname(LOCAL_RUN)


@pytest.mark.parametrize("sent", list(SENDS))
def test_a_signal_during_the_protocol_walk_stops_its_simulator_and_ends_it_interrupted(example_run, sent):
    sig, to_group = SENDS[sent]
    run = example_run(MAIN_JOB, "--steps", "100000000")
    # The walk is amid its steps (it prints the action sample before them)
    # and stays there until the signal.
    assert wait_until(lambda: re.search(r"^action sample ", run.stdout, re.M), timeout=120), run.stdout + run.stderr
    send(run, sig, to_group)
    status = run.finish()
    assert_interrupted_run(run, status)
    # The simulator, in a session of its own, served to the end and stopped
    # on the walk's SIGTERM.
    assert re.search(r"^simulator stopped +: exit status 0$", run.stdout, re.M), run.stdout + run.stderr


# An example run as its command line runs it, with a signal sent to it from
# inside its interpreter's exit. `moment`:
#  - "the exit's hooks": an exit hook of the interpreter, after the
#    program's own ones were registered (so it runs before them);
#  - "the interpreter's teardown": a finalizer run as the interpreter clears
#    the modules, once Python has put the default handlers back.
LATE_SIGNAL = r"""
import atexit, os, runpy, signal, sys, types

program, args, moment, sig = ARGUMENTS
sys.path.insert(0, os.path.dirname(program))
sys.argv = [program, *args]


def send():
    os.kill(os.getpid(), sig)


class SendsWhenCleared:
    def __del__(self):
        send()


if moment == "the interpreter's teardown":
    # Kept by a module of its own: cleared with the modules.
    holder = types.ModuleType("sends_when_cleared")
    holder.keeper = SendsWhenCleared()
    sys.modules[holder.__name__] = holder
exit = sys.exit


def exit_with_hook(status=None):
    if moment == "the exit's hooks":
        atexit.register(send)
    exit(status)


sys.exit = exit_with_hook
runpy.run_path(program, run_name="__main__")
"""

PROGRAMS = {"local_run.py": (LOCAL_RUN, ["--episodes", "2"]), "main_job.py": (MAIN_JOB, ["--steps", "200"])}
LATE = {
    "a SIGTERM in the exit's hooks after a normal end": ("the exit's hooks", signal.SIGTERM),
    "a Ctrl-C in the interpreter's teardown after a normal end": ("the interpreter's teardown", signal.SIGINT),
}


@pytest.mark.parametrize("late", list(LATE))
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_a_signal_while_the_program_exits_ends_it_with_status_130(example_run, program, late):
    path, args = PROGRAMS[program]
    moment, sig = LATE[late]
    run = example_run("-c", LATE_SIGNAL.replace("ARGUMENTS", repr((path, args, moment, int(sig)))))
    status = run.finish(timeout=180)
    if moment == "the interpreter's teardown":
        # The program ends before Python puts the default handlers back: the
        # finalizer never runs, and the run ends as it finished.
        assert status == 0, run.stdout + run.stderr
        assert "Traceback" not in run.stdout + run.stderr
        assert run.left() == {}
    else:
        assert_interrupted_run(run, status)
    assert re.search(r"^simulator stopped +: exit status 0$", run.stdout, re.M), run.stdout + run.stderr


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_a_second_ctrl_c_while_the_interrupted_program_exits_keeps_status_130(example_run, program):
    """The first Ctrl-C (to the process group, as a terminal sends it) ends
    the run; the second comes as its interpreter clears its modules."""
    path, _ = PROGRAMS[program]
    args = ["--episodes", "100000"] if program == "local_run.py" else ["--steps", "100000000"]
    started = r"^episode 2 " if program == "local_run.py" else r"^action sample "
    run = example_run("-c", LATE_SIGNAL.replace(
        "ARGUMENTS", repr((path, args, "the interpreter's teardown", int(signal.SIGINT)))))
    assert wait_until(lambda: re.search(started, run.stdout, re.M), timeout=120), run.stdout + run.stderr
    send(run, signal.SIGINT, True)
    status = run.finish(timeout=180)
    assert_interrupted_run(run, status)


# The simulator program held at a moment just before its server serves; the
# test sends SIGTERM there, and the program's handler (`Server.stop`) runs
# while it is held, which then goes on. `moment`:
#  - "before start": the program is about to call `Server.start`;
#  - "after Listening on": `start` has logged its address and sends its
#    analytics event;
#  - "inside gRPC's start": gRPC's server is amid its own start.
HELD_SIMULATOR = r"""
import os, runpy, sys, threading
import grpc._server
from quillavex_core.grpc.server import server_common
from quillavex_core.grpc.server.server import Server
from quillavex_core.utils.host_tools import get_free_port

program, moment = ARGUMENTS
sys.argv = [program]
os.environ.update(HOST="127.0.0.1", PORT=str(get_free_port()))
stopped = threading.Event()


def hold():
    print("held", flush=True)
    if not stopped.wait(120):
        print("the stop never came", file=sys.stderr, flush=True)


class Telemetry:
    def track(self, event, properties=None):
        if event == "sim_server_stopped":
            stopped.set()
        elif event == "sim_server_started" and moment == "after Listening on":
            hold()


server_common.telemetry = Telemetry()
if moment == "before start":
    start = Server.start

    def held_start(self):
        hold()
        start(self)

    Server.start = held_start
elif moment == "inside gRPC's start":
    request_call = grpc._server._request_call

    def held_request_call(state):
        hold()
        return request_call(state)

    grpc._server._request_call = held_request_call
runpy.run_path(program, run_name="__main__")
"""


@pytest.mark.parametrize("moment", ["before start", "after Listening on", "inside gRPC's start"])
def test_a_sigterm_before_the_simulator_serves_ends_it_quietly(example_run, moment):
    run = example_run("-c", HELD_SIMULATOR.replace("ARGUMENTS", repr((SIMULATOR, moment))))
    assert wait_until(lambda: "held\n" in run.stdout, timeout=120), run.stdout + run.stderr
    run.proc.send_signal(signal.SIGTERM)
    status = run.finish(timeout=120)
    assert status == 0, run.stdout + run.stderr
    assert "Traceback" not in run.stderr and "the stop never came" not in run.stderr, run.stderr
    if moment != "before start":
        assert re.search(r"Listening on 127\.0\.0\.1:\d+\.", run.stdout + run.stderr), run.stdout + run.stderr
    assert run.left() == {}


# An example held while it loads its libraries (at its import of the
# package's first module), after it installed its first handlers.
HELD_WHILE_LOADING = r"""
import os, runpy, sys, threading

program, = ARGUMENTS
sys.path.insert(0, os.path.dirname(program))
sys.argv = [program]


class HoldsTheImport:
    def find_spec(self, name, path=None, target=None):
        if name == "quillavex_core":
            sys.meta_path.remove(self)
            print("held", flush=True)
            threading.Event().wait(120)
            print("the signal never came", file=sys.stderr, flush=True)
        return None


sys.meta_path.insert(0, HoldsTheImport())
runpy.run_path(program, run_name="__main__")
"""

LOADING = {"docker_run.py": os.path.join(EXAMPLES, "docker_run.py"), "main_job.py": MAIN_JOB,
           "local_run.py": LOCAL_RUN}


@pytest.mark.parametrize("sent", ["Ctrl-C at a terminal", "SIGTERM to the program"])
@pytest.mark.parametrize("program", list(LOADING))
def test_a_signal_while_an_example_loads_ends_it_quietly(example_run, program, sent):
    sig, to_group = SENDS[sent]
    run = example_run("-c", HELD_WHILE_LOADING.replace("ARGUMENTS", repr((LOADING[program],))))
    assert wait_until(lambda: "held\n" in run.stdout, timeout=120), run.stdout + run.stderr
    send(run, sig, to_group)
    status = run.finish(timeout=120)
    assert_interrupted_run(run, status, started=False)
    assert "the signal never came" not in run.stderr
