"""How the example programs take SIGINT, SIGTERM and SIGHUP, and start and
stop their simulator program.

Each program takes the signals in its own first statements, before it
imports anything but the interpreter's builtin `_signal`: any import before
(this module's, or that of `signal`, which loads `enum`) would run with the
default handlers in place, and a Ctrl-C then would end the program with a
trace. From there an interrupt ends the program at once while it loads (it
has started nothing yet); then its `main` takes the signals over, and the
program's end keeps its handlers until the process is gone:

- `end_on_interrupt()`: from here an interrupt ends what is under way with
  KeyboardInterrupt (the program then stops what it started);
- `hold_interrupts()`: from here an interrupt is only noted (while a child
  starts, its handle is recorded first; while the program stops, the stop is
  never cut short);
- `finish(status)`: ends the process with `status`, or with 130 when an
  interrupt came at any moment before the process was gone, the interpreter's
  own exit included (Python puts the default handlers back late in its exit,
  and a signal then would end the process by that signal), whichever thread
  of the process took it.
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


# The read end of a pipe that takes a byte for each signal that any thread of
# the process takes, from the program's finish on.
_taken = []


def _watch_signals():
    """From here on, a signal is seen whichever thread takes it. Python runs
    a signal's handler on the main thread only, where that thread next checks
    for pending work: when another thread takes the signal (gRPC's, say, once
    the main thread has blocked it), the handler may run after the process
    has decided how it ends, or never (the exit's last steps may check for
    none). The interpreter's C-level handler, though, writes the signal's
    number to the wakeup fd at once, on the thread that took it: a byte in
    this pipe is a signal taken."""
    if _taken:
        return
    read, write = os.pipe()
    os.set_blocking(read, False)
    os.set_blocking(write, False)
    signal.set_wakeup_fd(write, warn_on_full_buffer=False)
    _taken.append(read)


def _signalled():
    """Whether an interrupt came: noted by a handler, taken by any thread
    (the wakeup pipe), or sent and taken by none yet (pending for this
    thread, which blocks it, or for the process)."""
    if interrupts or signal.sigpending() & set(SIGNALS):
        return True
    while _taken:
        try:
            taken = os.read(_taken[0], 4096)
        except BlockingIOError:  # read to the end
            break
        if any(number in SIGNALS for number in taken):
            return True
    return False


def _flush():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass


def _exit_as_decided():
    """The last of the exit's hooks (registered first): every other hook has
    run, and the handlers still note. The signals are blocked on this thread
    from here (one sent to it stays pending), the output is written, and the
    status is decided by a last look at every signal taken or pending, with
    nothing between that look and the process's end that could wait; the
    process ends before Python would put the default handlers back."""
    if not _status:
        return
    signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    _flush()
    if _status[0] != 130 and _signalled():
        print("interrupted", file=sys.stderr)
        _flush()
        os._exit(130)
    os._exit(_status[0])


def finish(status):
    """Ends the program with `status` (130 when it was interrupted, however
    late, whichever thread took the signal): interrupts are only noted from
    here."""
    hold_interrupts()
    _watch_signals()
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
