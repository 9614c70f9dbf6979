"""Signals to the example programs at the moments that remain: the protocol
walk (`main_job.py`) interrupted as the main job is, an interrupt that comes
while a program's interpreter exits (whichever thread takes it), the
simulator program stopped just before its server serves, and the programs
signalled at their first imports. Each program runs in a session of its own
and nothing it started may be left running."""
import os
import re
import signal
import sys
import time

import pytest

from conftest import HeldMoment, wait_until
from test_main_job import (LOCAL_RUN, MAIN_JOB, SENDS, SIMULATOR, assert_interrupted_run, example_run,  # noqa: F401
                           send)

EXAMPLES = os.path.dirname(LOCAL_RUN)
SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}


# An example run as its command line runs it (`program` with `args`), its
# `hold_at` step held (counted over the run; None: none is held), and with a
# signal `sig` sent to it from inside its interpreter's exit at `moment`:
#  - "the exit's hooks": an exit hook of the interpreter, after the
#    program's own ones were registered (so it runs before them);
#  - "the interpreter's teardown": a finalizer run as the interpreter clears
#    the modules, once Python has put the default handlers back;
#  - "the exit's last stretch": the exit's last hook, once the status is
#    decided and the main thread blocks the signals, where it writes out the
#    program's output; the signal goes `to` the main thread, to a thread of
#    the program's own (Python then runs the handler on the main thread only
#    where that thread next checks for pending work), or to the process (the
#    kernel gives it to a thread that does not block it), and the program is
#    held there until the test lets it go;
#  - None: no signal.
HELD_RUN = r"""
import atexit, os, runpy, signal, sys, threading, types
import qvx_hold
from quillavex_core.grpc.client.sim_link import SimLink

program, args, hold_at, moment, sig, to = ARGUMENTS
sys.path.insert(0, os.path.dirname(program))
sys.argv = [program, *args]
steps, step = [0], SimLink.step


def held_step(self, *args, **kwargs):
    steps[0] += 1
    if steps[0] == hold_at:
        qvx_hold.hold()
    return step(self, *args, **kwargs)


SimLink.step = held_step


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
if moment == "the exit's last stretch":
    import run_signals

    waiter = threading.Thread(target=threading.Event().wait, daemon=True)
    waiter.start()

    class HeldAtTheEnd:
        def __init__(self, stream):
            self.stream = stream

        def __getattr__(self, name):
            return getattr(self.stream, name)

        def write(self, text):
            return self.stream.write(text)

        def flush(self):
            if run_signals._status and signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, []):
                if to == "the process":
                    send()
                else:
                    main = to == "the main thread"
                    signal.pthread_kill((threading.main_thread() if main else waiter).ident, sig)
                qvx_hold.hold()
            return self.stream.flush()

    sys.stdout = HeldAtTheEnd(sys.stdout)
runpy.run_path(program, run_name="__main__")
"""


def held_run(example_run, tmp_path, program, args, hold_at=None, moment=None, sig=signal.SIGINT, to=None):
    """Starts HELD_RUN; gives the run and its HeldMoment."""
    hold = HeldMoment(tmp_path)
    code = HELD_RUN.replace("ARGUMENTS", repr((program, args, hold_at, moment, int(sig), to)))
    return example_run("-c", code, env=hold.env()), hold


def pending_beside_the_main_thread(pid, sig):
    """Whether `sig` waits for a thread of process `pid` to take it, other
    than its main thread (which blocks it): pending for the process, or for
    one of its other threads."""
    bit = 1 << (int(sig) - 1)
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
        except OSError:  # a thread that has ended
            continue
        if int(fields["ShdPnd"], 16) & bit or (int(task) != pid and int(fields["SigPnd"], 16) & bit):
            return True
    return False


@pytest.mark.parametrize("sent", list(SENDS))
def test_a_signal_during_the_protocol_walk_stops_its_simulator_and_ends_it_interrupted(example_run, tmp_path, sent):
    sig, to_group = SENDS[sent]
    run, hold = held_run(example_run, tmp_path, MAIN_JOB, ["--steps", "300"], hold_at=100)
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    send(run, sig, to_group)
    hold.release()
    status = run.finish()
    assert_interrupted_run(run, status)
    # The simulator, in a session of its own, served to the end and stopped
    # on the walk's SIGTERM.
    assert re.search(r"^simulator stopped +: exit status 0$", run.stdout, re.M), run.stdout + run.stderr
    assert "steps per second" not in run.stdout, run.stdout


PROGRAMS = {"local_run.py": (LOCAL_RUN, ["--episodes", "2"]), "main_job.py": (MAIN_JOB, ["--steps", "200"])}
LATE = {
    "a SIGTERM in the exit's hooks after a normal end": ("the exit's hooks", signal.SIGTERM),
    "a Ctrl-C from a finalizer as the interpreter clears its modules, after a normal end":
        ("the interpreter's teardown", signal.SIGINT),
}


@pytest.mark.parametrize("late", list(LATE))
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_a_signal_while_the_program_exits_ends_it_with_status_130(example_run, tmp_path, program, late):
    path, args = PROGRAMS[program]
    moment, sig = LATE[late]
    run, _ = held_run(example_run, tmp_path, path, args, moment=moment, sig=sig)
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


@pytest.mark.parametrize("sig", list(SIGNALS))
@pytest.mark.parametrize("to", ["the main thread", "a thread of its own", "the process"])
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_a_signal_as_the_process_ends_whichever_thread_takes_it_ends_it_with_status_130(example_run, tmp_path,
                                                                                        program, to, sig):
    """The signal comes in the exit's last hook, after a run that finished,
    and is taken before the program goes on: the kernel has given it to a
    thread, or it waits on the main thread, which blocks it."""
    path, args = PROGRAMS[program]
    run, hold = held_run(example_run, tmp_path, path, args, moment="the exit's last stretch", sig=SIGNALS[sig],
                         to=to)
    assert hold.held(timeout=180) == run.proc.pid, run.stdout + run.stderr
    assert wait_until(lambda: not pending_beside_the_main_thread(run.proc.pid, SIGNALS[sig]), timeout=60)
    hold.release()
    status = run.finish(timeout=120)
    assert_interrupted_run(run, status)
    assert re.search(r"^simulator stopped +: exit status 0$", run.stdout, re.M), run.stdout + run.stderr


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_a_second_ctrl_c_while_the_interrupted_program_exits_keeps_status_130(example_run, tmp_path, program):
    """The first Ctrl-C (to the process group, as a terminal sends it) comes
    amid the steps and ends the run; the second comes as its interpreter
    clears its modules."""
    path, _ = PROGRAMS[program]
    args = ["--episodes", "100000"] if program == "local_run.py" else ["--steps", "300"]
    run, hold = held_run(example_run, tmp_path, path, args, hold_at=100, moment="the interpreter's teardown")
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    send(run, signal.SIGINT, True)
    hold.release()
    status = run.finish(timeout=180)
    assert_interrupted_run(run, status)


# The simulator program held at a moment just before its server serves; the
# test sends SIGTERM there, so the program's handler (`Server.stop`) runs
# while it is held, and then lets it go on. `moment`:
#  - "before start": the program is about to call `Server.start`;
#  - "after Listening on": `start` has logged its address and sends its
#    analytics event;
#  - "inside gRPC's start": gRPC's server is amid its own start;
#  - "the interpreter's teardown": none is held, and a finalizer sends SIGINT
#    as the interpreter clears its modules.
# It says "stopping" as its handler stops the server (the stop's analytics
# event).
HELD_SIMULATOR = r"""
import os, runpy, signal, sys, types
import grpc._server
import qvx_hold
from quillavex_core.grpc.server import server_common
from quillavex_core.grpc.server.server import Server
from quillavex_core.utils.host_tools import get_free_port

program, moment = ARGUMENTS
sys.argv = [program]
os.environ.update(HOST="127.0.0.1", PORT=str(get_free_port()))


class Telemetry:
    def track(self, event, properties=None):
        if event == "sim_server_started" and moment == "after Listening on":
            qvx_hold.hold()
        if event == "sim_server_stopped":
            print("stopping", flush=True)


class SendsWhenCleared:
    def __del__(self):
        os.kill(os.getpid(), signal.SIGINT)


server_common.telemetry = Telemetry()
if moment == "the interpreter's teardown":
    # Kept by a module of its own: cleared with the modules.
    holder = types.ModuleType("sends_when_cleared")
    holder.keeper = SendsWhenCleared()
    sys.modules[holder.__name__] = holder
elif moment == "before start":
    start = Server.start

    def held_start(self):
        qvx_hold.hold()
        start(self)

    Server.start = held_start
elif moment == "inside gRPC's start":
    request_call = grpc._server._request_call

    def held_request_call(state):
        qvx_hold.hold()
        return request_call(state)

    grpc._server._request_call = held_request_call
runpy.run_path(program, run_name="__main__")
"""


@pytest.mark.parametrize("moment", ["before start", "after Listening on", "inside gRPC's start"])
def test_a_sigterm_before_the_simulator_serves_ends_it_quietly(example_run, tmp_path, moment):
    hold = HeldMoment(tmp_path)
    run = example_run("-c", HELD_SIMULATOR.replace("ARGUMENTS", repr((SIMULATOR, moment))), env=hold.env())
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    run.proc.send_signal(signal.SIGTERM)
    hold.release()
    status = run.finish(timeout=120)
    assert status == 0, run.stdout + run.stderr
    assert "Traceback" not in run.stderr, run.stderr
    if moment != "before start":
        assert re.search(r"Listening on 127\.0\.0\.1:\d+\.", run.stdout + run.stderr), run.stdout + run.stderr
    assert run.left() == {}


# The simulator program serving, stopped by a Ctrl-C, then a second Ctrl-C
# while it ends: sent by the test that many seconds after the program says
# "stopping", or (None) from a finalizer as the interpreter clears its
# modules, once Python has put the default handlers back.
SECOND_CTRL_C = {**{f"{ms} ms after the first stopped it": ms / 1000 for ms in (5, 13, 30, 60, 100, 150, 300)},
                 "as the interpreter clears its modules": None}


@pytest.mark.parametrize("second", list(SECOND_CTRL_C))
def test_a_second_ctrl_c_while_the_simulator_ends_keeps_status_0(example_run, tmp_path, second):
    delay = SECOND_CTRL_C[second]
    moment = "the interpreter's teardown" if delay is None else None
    run = example_run("-c", HELD_SIMULATOR.replace("ARGUMENTS", repr((SIMULATOR, moment))),
                      env=HeldMoment(tmp_path).env())
    assert wait_until(lambda: re.search(r"Listening on 127\.0\.0\.1:\d+\.", run.stdout + run.stderr),
                      timeout=120), run.stdout + run.stderr
    run.proc.send_signal(signal.SIGINT)
    assert wait_until(lambda: "stopping\n" in run.out, timeout=60), run.stdout + run.stderr
    if delay is not None:
        time.sleep(delay)
        run.proc.send_signal(signal.SIGINT)
    status = run.finish(timeout=120)
    assert status == 0, run.stdout + run.stderr
    assert "Traceback" not in run.stdout + run.stderr, run.stdout + run.stderr
    assert run.left() == {}


# The examples other than the main job (whose own test is in test_main_job.py)
# held while they load their libraries: NumPy is loaded, the package not yet.
LOADING = {"docker_run.py": os.path.join(EXAMPLES, "docker_run.py"), "main_job.py": MAIN_JOB}


@pytest.mark.parametrize("sent", ["Ctrl-C at a terminal", "SIGTERM to the program"])
@pytest.mark.parametrize("program", list(LOADING))
def test_a_signal_while_an_example_loads_ends_it_quietly(example_run, tmp_path, program, sent):
    sig, to_group = SENDS[sent]
    hold = HeldMoment(tmp_path, program, "quillavex_core")
    run = example_run(LOADING[program], env=hold.env())
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    send(run, sig, to_group)
    hold.release()
    status = run.finish(timeout=120)
    assert_interrupted_run(run, status, started=False)


# The examples take their signals from their first statements: held at the
# first import of `signal` (which loads `enum`: the programs' first import
# once) and of `subprocess` (one of `run_signals`' imports), long before the
# package loads.
PROGRAMS_LOADING = {**LOADING, "local_run.py": LOCAL_RUN}


@pytest.mark.parametrize("sig", list(SIGNALS))
@pytest.mark.parametrize("before", ["signal", "subprocess"])
@pytest.mark.parametrize("program", list(PROGRAMS_LOADING))
def test_a_signal_at_an_examples_first_imports_ends_it_quietly(example_run, tmp_path, program, before, sig):
    hold = HeldMoment(tmp_path, program, before)
    run = example_run(PROGRAMS_LOADING[program], env=hold.env())
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    run.proc.send_signal(SIGNALS[sig])
    hold.release()
    status = run.finish(timeout=120)
    assert_interrupted_run(run, status, started=False)


@pytest.mark.parametrize("sig", list(SIGNALS))
def test_a_signal_at_the_simulator_programs_first_import_ends_it_by_that_signal(example_run, tmp_path, sig):
    """As the simulator program imports `signal`, SIGINT too ends it by the
    signal's default action, with no trace."""
    hold = HeldMoment(tmp_path, os.path.basename(SIMULATOR), "signal")
    run = example_run(SIMULATOR, env=hold.env())
    assert hold.held() == run.proc.pid, run.stdout + run.stderr
    run.proc.send_signal(SIGNALS[sig])
    hold.release()
    status = run.finish(timeout=120)
    assert status == -SIGNALS[sig], run.stdout + run.stderr
    assert run.stdout + run.stderr == ""
