"""Threads with C++ bodies end safely when the interpreter exits: processes
that run the run-event sink against a real broker (and the package's other
threads) and exit under `python -X dev`, many times over."""
import os
import select
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run_keeping_crashes
from conftest_mqtt import mqtt_broker  # noqa: F401

RUNS = 30

# Exits while the publisher is busy: a burst of events is sunk right before
# the end of the script, the statistics thread is asleep, relay threads of a
# child process are running and a timed call has just sunk its duration.
EXIT_SCRIPT = """
    import sys
    from quillavex_core.singletons.telemetry_sink import telemetry_sink
    from quillavex_core.utils.process_tools import run_command_with_async
    from quillavex_core.utils.timer import timer

    telemetry_sink._idle_sleep_s = 0.001
    telemetry_sink._stats_delay_s = 0.01
    telemetry_sink.enable(run_id="exit", moniker_mqtt=sys.argv[1])
    assert telemetry_sink._client.is_connected()

    @timer()
    def step(i):
        return i

    run_command_with_async([sys.executable, "-c", "print('child')"])
    for i in range(int(sys.argv[2])):
        telemetry_sink.sink("exit", "burst", {"i": i, "values": list(range(20))})
        step(i)
"""


def _run_once(url, events):
    return run_keeping_crashes(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(EXIT_SCRIPT), url, str(events)], timeout=120)


def test_processes_with_running_sink_threads_exit_cleanly(mqtt_broker):
    with ThreadPoolExecutor(max_workers=min(RUNS, (os.cpu_count() or 2) * 2)) as pool:
        runs = list(pool.map(lambda i: _run_once(mqtt_broker.url(), 200 + 37 * i), range(RUNS)))
    failures = [
        (r.returncode, r.stderr[-6000:], r.crash) for r in runs
        if r.returncode != 0 or "Fatal Python error" in r.stderr
    ]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]}"



WAITERS_SCRIPT = """
    import json, queue, sys
    import qvx_test_probe

    q = queue.Queue()
    payload = {"k": list(range(200))}
    threads = qvx_test_probe.start_waiters(q, lambda: json.loads(json.dumps(payload)))
    for i in range(int(sys.argv[1])):
        q.put([i])
    assert all(t.daemon and t.is_alive() for t in threads)
    import time
    print(time.monotonic(), flush=True)  # the exit starts here
"""


def test_threads_blocked_asleep_or_busy_exit_cleanly_and_at_once():
    def run(i):
        proc = run_keeping_crashes([sys.executable, "-X", "dev", "-c", textwrap.dedent(WAITERS_SCRIPT), str(i)],
                                   timeout=60)
        proc.exit_seconds = time.monotonic() - float(proc.stdout or "nan")
        return proc

    with ThreadPoolExecutor(max_workers=10) as pool:
        runs = list(pool.map(run, range(20)))
    failures = [(r.returncode, r.stderr[-6000:], r.crash) for r in runs if r.returncode != 0 or r.stderr]
    assert not failures, f"{len(failures)} of {len(runs)} runs failed; first: {failures[0]}"
    # No thread holds the exit up for the longest wait allowed (5 s).
    assert max(r.exit_seconds for r in runs) < 2.5


def test_a_forked_child_exits_at_once_without_its_parents_threads(python):
    proc = python("""
        import json, os, queue, time
        import qvx_test_probe

        qvx_test_probe.start_waiters(queue.Queue(), lambda: json.dumps(list(range(100))))
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            qvx_test_probe.start_waiters(queue.Queue(), lambda: None)  # the child's own threads
            raise SystemExit(0)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        assert time.monotonic() - started < 4.0
    """)
    assert proc.returncode == 0, proc.stderr


# A helper of the exit (a thread of the package's own, started while the
# exit's hooks run) held as it begins, before it takes the GIL, until a byte
# comes on its hold: sent by the test once the helper's caller (an exit hook
# of the program's) has returned, or only once the interpreter has been
# finalized (from a Py_AtExit function, which then waits for the helper's
# thread to end). Its caller gives up on it or not. With "the finalization
# or a second" the caller is an exit hook registered before the package's
# first use (so it runs after the package's own hooks), and the helper is
# held once it has made its thread state, for a second at most.
EXIT_HELPER_SCRIPT = """
    import atexit, os, sys
    import qvx_test_probe as probe

    caller, released_by = sys.argv[1:]
    late = released_by == "the finalization or a second"
    if late:
        atexit.register(lambda: start())
    probe.exit_begun()  # the package's first use: its exit hooks are registered
    if released_by == "the test":
        probe.hold_exit_helpers(sys.stdin.fileno())
    else:
        read, write = os.pipe()
        probe.hold_exit_helpers(read, stage=1 if late else 0, ms=1000 if late else -1)
        probe.release_exit_helpers_at_finalization(write)

    def ran():
        os.write(1, b"the helper ran\\n")

    def start():
        probe.start_exit_helper(ran, caller == "gives up")
        print("started", flush=True)

    if not late:
        atexit.register(start)
"""
EXIT_HELPERS = {
    # caller, released by, whether the helper's work runs
    "let go while the exit's hooks run": ("waits", "the test", True),
    "let go once the interpreter is finalized": ("waits", "the finalization", False),
    "given up, let go once the interpreter is finalized": ("gives up", "the finalization", False),
    # No exit hook of the package's is left to wait for it: its start does.
    "started by a hook that runs after the package's, held with its thread state made":
        ("waits", "the finalization or a second", True),
}


@pytest.mark.parametrize("case", list(EXIT_HELPERS))
def test_a_helper_of_the_exit_that_begins_late_never_meets_a_finalized_interpreter(tmp_path, case):
    """The exit waits (within its bound) for a started helper of the exit to
    begin; one that begins only once the interpreter has been finalized, or
    after its caller gave up on it, does nothing: no crash, status 0."""
    caller, released_by, runs = EXIT_HELPERS[case]
    argv = [sys.executable, "-X", "dev", "-c", textwrap.dedent(EXIT_HELPER_SCRIPT), caller, released_by]
    if released_by == "the test":
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=tmp_path)
        try:
            out = b""
            deadline = time.monotonic() + 60
            while b"started\n" not in out and time.monotonic() < deadline:
                if select.select([proc.stdout], [], [], 1)[0]:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    out += chunk
            assert b"started\n" in out, out
            proc.stdin.write(b"go")
            proc.stdin.flush()
            rest, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        stdout, stderr, status = (out + rest).decode(), err.decode(), proc.returncode
    else:
        done = run_keeping_crashes(argv, timeout=120)
        stdout, stderr, status = done.stdout, done.stderr + done.crash, done.returncode
        # Held for a second at most: its start waits for it, so it goes on
        # before the interpreter finalizes. (Once it runs, the finalization
        # may still meet it in its work, which parks it as any thread.)
        late = released_by == "the finalization or a second"
        ended = "the held helper had gone on before" if late else "the held helper ended"
        assert ended in stderr, stderr
    assert status == 0, stderr
    assert "Fatal Python error" not in stderr and "Traceback" not in stderr, stderr
    assert ("the helper ran" in stdout) == runs, stdout + stderr
