"""Shared test fixtures and helpers."""
import contextlib
import errno
import faulthandler
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

IN_CI = os.environ.get("CI") == "true"

# A watchdog over each test's setup, call and teardown together: past its
# time bound and HANG_MARGIN seconds more, every thread's stack is written to
# a file in the directory QVX_TEST_HANG_DIR names, and the process ends. The
# time bound alone leaves a fixture's teardown unbounded where a test bounds
# its call only, and cannot end a wait that never returns to Python; the
# watchdog (a thread of the interpreter's own, needing no GIL) needs neither.
# The run's summary prints what was written, by its own process or a worker.
HANG_MARGIN = 600
HANG_DIR_VARIABLE = "QVX_TEST_HANG_DIR"
_made_hang_dir = []


def pytest_configure(config):
    # A run's own directory, which its workers inherit (a run that a test
    # starts makes its own).
    if not hasattr(config, "workerinput"):
        os.environ[HANG_DIR_VARIABLE] = tempfile.mkdtemp(prefix="qvx-test-hangs-")
        _made_hang_dir.append(os.environ[HANG_DIR_VARIABLE])


def pytest_unconfigure(config):
    for directory in _made_hang_dir:
        with contextlib.suppress(OSError):
            os.rmdir(directory)  # kept when a dump is there


def _time_bound(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        bound = marker.kwargs.get("timeout", marker.args[0] if marker.args else None)
    else:
        bound = item.config.getini("timeout")
    try:
        return float(bound)
    except (TypeError, ValueError):
        return 0.0


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    bound = _time_bound(item)
    if bound <= 0:
        yield
        return
    path = os.path.join(os.environ[HANG_DIR_VARIABLE], f"{os.getpid()}.txt")
    with open(path, "w") as dump:
        dump.write(f"{item.nodeid} ran past {bound:g} s and {HANG_MARGIN} s more; its process's threads:\n")
        dump.flush()
        faulthandler.dump_traceback_later(bound + HANG_MARGIN, exit=True, file=dump)
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()
    os.unlink(path)


def pytest_terminal_summary(terminalreporter):
    if hasattr(terminalreporter.config, "workerinput"):  # a worker's summary is not shown
        return
    for path in sorted(glob.glob(os.path.join(os.environ.get(HANG_DIR_VARIABLE, ""), "*.txt"))):
        with open(path) as f:
            text = f.read()
        os.unlink(path)
        if "Timeout (" in text:  # the watchdog's (a process that ended otherwise left the first line only)
            terminalreporter.write_sep("=", "a test that did not end")
            terminalreporter.write(text)


# The test-only probe module is built beside its source; fresh interpreters
# started by the tests find it too.
PROBE_DIR = os.path.join(os.path.dirname(__file__), "probe")
sys.path.insert(0, PROBE_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (PROBE_DIR, os.environ.get("PYTHONPATH")) if p
)

# A shell without job control starts background commands with SIGINT ignored
# (and nohup ignores SIGHUP), and a child inherits that: its Python then never
# raises KeyboardInterrupt, a SIGHUP never ends it, and every test that sends
# such a signal to a program it starts would fail. A handler of our own is
# reset to the default when a child is executed, so the programs the tests
# start take the signals the tests send as they would from a terminal.
for _sig, _handler in ((signal.SIGINT, signal.default_int_handler), (signal.SIGTERM, signal.SIG_DFL),
                       (signal.SIGHUP, signal.SIG_DFL)):
    if signal.getsignal(_sig) is signal.SIG_IGN:
        signal.signal(_sig, _handler)


def run_python(code, *, env=None, timeout=60, cwd=None):
    """Runs `code` in a fresh interpreter; returns the finished process. It
    runs outside the source tree, so it imports the package under test."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env=full_env, cwd=cwd or tempfile.gettempdir(),
    )


def run_keeping_crashes(argv, *, timeout, env=None):
    """Runs the command line `argv` in a directory of its own with core dumps
    enabled; returns the finished process (text output). When the process
    ends by a signal, its `crash` attribute holds the native stack of every
    thread, read from the core file with gdb, or says why there is none; else
    it is "". Python programs run with faulthandler on (`-X faulthandler` or
    `-X dev`) add the Python stacks of all threads to their standard error."""
    with tempfile.TemporaryDirectory(prefix="qvx-run-") as cwd:
        limit = ["prlimit", "--core=unlimited", "--"] if shutil.which("prlimit") else []
        proc = subprocess.run(limit + list(argv), capture_output=True, text=True, timeout=timeout, cwd=cwd,
                              env=env)
        proc.crash = native_stacks(argv[0], cwd) if proc.returncode < 0 else ""
    return proc


def native_stacks(program, directory, timeout=300):
    """The stacks of all threads in the core file that a crashed `program`
    left in `directory`, as gdb prints them, or why they cannot be given."""
    cores = sorted(glob.glob(os.path.join(directory, "core*")))
    if not cores:
        try:
            with open("/proc/sys/kernel/core_pattern") as f:
                pattern = f.read().strip()
        except OSError:
            pattern = "unknown"
        return f"no core file in the working directory (kernel.core_pattern: {pattern})"
    gdb = shutil.which("gdb")
    if gdb is None:
        return f"core file {cores[0]} left unread: no gdb on this machine"
    try:
        done = subprocess.run(
            [gdb, "-batch", "-nx", "-q", "-ex", "set pagination off",
             "-ex", "thread apply all bt", program, cores[0]],
            capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"gdb did not read {cores[0]} within {timeout} s"
    return "native stacks (gdb):\n" + done.stdout + done.stderr[-2000:]


@pytest.fixture
def python():
    """Fixture form of run_python, for tests that need a fresh process."""
    return run_python


def wait_until(condition, timeout=10.0, pause=0.01):
    """Calls `condition` until it gives a true value or `timeout` seconds have
    passed; returns its last value. Tests that count what a thread or another
    process does wait for the count with this, never a fixed sleep: on a
    loaded machine the other side may fall behind any fixed pause."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(pause)


class HeldMoment:
    """Holds a Python program at a moment until `release`: where it calls
    `qvx_hold.hold()`, or with `program` (a script's file name) and `before`
    (a top-level module), at the first import of that module in a process
    running that script. Start the program (or the program that starts it)
    with `env()`; `held()` waits until the program is held and gives its pid.
    The hook lives in tests/held_start."""

    HOOK = os.path.join(os.path.dirname(__file__), "held_start")

    def __init__(self, directory, program=None, before=None):
        self.fifo = os.path.join(str(directory), f"held-{program}-{before}")
        os.mkfifo(self.fifo)
        self.wanted = {"fifo": self.fifo}
        if before:
            self.wanted.update(program=program, before=before)

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (self.HOOK, env.get("PYTHONPATH")) if p)
        env["QVX_TEST_HOLD"] = json.dumps(self.wanted)
        return env

    def held(self, timeout=120):
        """The pid of the held program, once it is held (None if it is not
        within `timeout` seconds)."""
        marker = self.fifo + ".held"
        if not wait_until(lambda: os.path.exists(marker), timeout=timeout):
            return None
        with open(marker) as f:
            return int(f.read())

    def release(self):
        """Lets the held program go on (if it is still there)."""
        try:
            os.close(os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as e:  # ENXIO: no reader, the program has ended
            if e.errno != errno.ENXIO:
                raise


def create_on_a_thread(pool):
    """pool.create() on a thread of its own; gives the thread and a dict
    that receives the sim id or the error's text."""
    outcome = {}

    def run():
        try:
            outcome["sim_id"] = pool.create()
        except Exception as e:  # noqa: BLE001 - the outcome under test
            outcome["error"] = str(e)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def stop_all_while(pool, threads, pause, join_timeout=60):
    """Starts `threads` and calls pool.stop_all() every `pause` seconds until
    they have all ended, then once more; gives how many calls came while
    they ran."""
    for thread in threads:
        thread.start()
    stops = 0
    while any(thread.is_alive() for thread in threads):
        pool.stop_all()
        stops += 1
        time.sleep(pause)
    for thread in threads:
        thread.join(join_timeout)
    pool.stop_all()
    return stops


def require_service(available, reason):
    """Skips a test that needs a service the machine cannot have; in CI a
    missing service fails the run instead."""
    if available:
        return
    if IN_CI:
        pytest.fail(f"required service missing in CI: {reason}")
    pytest.skip(reason)


# Space messages for the tests of the space readers' size bound.
SPACE_TOO_LARGE = "[Deserializer] Space too large: more than 4194304 elements in one message"


def multi_binary(*sizes):
    """A `Space` message of a MultiBinary space of these dimensions."""
    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    return proto.Space(multi_binary=proto.SpaceMultiBinary(n=[proto.SpaceMultiBinary.MultiBinaryEntry(value=v)
                                                               for v in sizes]))


def stacked(space):
    """A `Space` message of a stacked Sequence of `space`."""
    from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
    return proto.Space(sequence=proto.SpaceSequence(space=space, stack=True))
