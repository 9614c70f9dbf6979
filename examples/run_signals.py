"""How the example programs take SIGINT, SIGTERM and SIGHUP, and start and
stop their simulator program.

Import it first, before any heavy library: `while_loading()` then makes an
interrupt end the program at once while it loads (it has started nothing
yet), and the program's end keeps its handlers until the process is gone:

- `end_on_interrupt()`: from here an interrupt ends what is under way with
  KeyboardInterrupt (the program then stops what it started);
- `hold_interrupts()`: from here an interrupt is only noted (while a child
  starts, its handle is recorded first; while the program stops, the stop is
  never cut short);
- `finish(status)`: ends the process with `status`, or with 130 when an
  interrupt came at any moment before the process was gone, the interpreter's
  own exit included (Python puts the default handlers back late in its exit,
  and a signal then would end the process by that signal).
"""
import atexit
import os
import signal
import subprocess
import sys
import time

# The example simulator program.
SIMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "point_reach_sim.py")

# The signals that end a run; SIGHUP (the terminal closed) counts as SIGTERM.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The interrupts that came outside a runtime's own handler.
interrupts = []

# What the process ends with once the interpreter's exit has run (None: as
# the interpreter decides).
_status = []


def end_while_loading(signum, frame):
    """While the program loads its libraries it has started nothing yet: an
    interrupt ends it at once, as an interrupted run ends."""
    print("interrupted", file=sys.stderr, flush=True)
    os._exit(130)


def while_loading():
    for sig in SIGNALS:
        signal.signal(sig, end_while_loading)


def interrupt(signum, frame):
    """Ends what is under way with KeyboardInterrupt; the program then stops
    what it started, and the next interrupts wait for that."""
    hold_interrupts()
    interrupts.append(signum)
    raise KeyboardInterrupt


def note_interrupt(signum, frame):
    interrupts.append(signum)


def hold_interrupts():
    """From here an interrupt is only noted: a child being started has its
    handle recorded, and stopping is never cut short."""
    for sig in SIGNALS:
        signal.signal(sig, note_interrupt)


def end_on_interrupt():
    """From here an interrupt ends what is under way; one that came while
    they were held does so now."""
    for sig in SIGNALS:
        signal.signal(sig, interrupt)
    if interrupts:
        interrupt(interrupts[-1], None)


def _exit_as_decided():
    """The last of the exit's hooks (registered first): every other hook has
    run, and the handlers still note. The signals are blocked from here, one
    already sent counts, and the process ends before Python would put the
    default handlers back."""
    if not _status:
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    late = bool(interrupts) or bool(signal.sigpending() & set(SIGNALS))
    if late and _status[0] != 130:
        print("interrupted", file=sys.stderr)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass
    os._exit(130 if late else _status[0])


def finish(status):
    """Ends the program with `status` (130 when it was interrupted, however
    late): interrupts are only noted from here."""
    hold_interrupts()
    _status[:] = [130 if interrupts else status]
    sys.exit(_status[0])


atexit.register(_exit_as_decided)


def show(label, value):
    print(f"{label:<22} : {value}", flush=True)


def outcome(interrupted, status):
    """How a run that started the simulator program ends, once it stopped
    it (`status`: the program's exit status, None if it never started):
    says so and gives the process's exit status, 130 when interrupted."""
    interrupted = interrupted or bool(interrupts)
    if interrupted:
        print("interrupted", file=sys.stderr, flush=True)
    if status is not None:
        show("simulator stopped", f"exit status {status}")
    if interrupted:
        return 130
    return 0 if status == 0 else 1


def start_simulator(program=SIMULATOR):
    """Starts the simulator `program` on a free loopback port, in a session of
    its own: a terminal's Ctrl-C is this program's to handle. Interrupts are
    held while it starts, so the child's handle is always recorded. Gives the
    child and its address."""
    from quillavex_core.utils.host_tools import get_free_port

    port = get_free_port()
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
    hold_interrupts()
    sim = subprocess.Popen([sys.executable, program], env=env, start_new_session=True)
    return sim, f"127.0.0.1:{port}"


def wait_until_serving(sim, address, timeout=60):
    from quillavex_core.utils import grpc as grpc_util

    deadline = time.monotonic() + timeout
    while not grpc_util.is_channel_available(address, 1):
        if sim.poll() is not None:
            raise SystemExit(f"the simulator ended with status {sim.returncode} before it served on {address}")
        if time.monotonic() > deadline:
            raise SystemExit(f"the example simulator did not serve on {address}")


def stop_simulator(sim):
    """Ends the simulator program (SIGTERM, SIGKILL after 30 seconds); gives
    its exit status."""
    sim.send_signal(signal.SIGTERM)
    try:
        return sim.wait(timeout=30)
    except subprocess.TimeoutExpired:
        sim.kill()
        return sim.wait()
