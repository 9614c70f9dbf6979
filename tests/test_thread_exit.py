"""Threads with C++ bodies end safely when the interpreter exits: processes
that run the run-event sink against a real broker (and the package's other
threads) and exit under `python -X dev`, many times over."""
import os
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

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
    return subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(EXIT_SCRIPT), url, str(events)],
        capture_output=True, text=True, timeout=120, cwd=tempfile.gettempdir(), env=dict(os.environ),
    )


def test_processes_with_running_sink_threads_exit_cleanly(mqtt_broker):
    with ThreadPoolExecutor(max_workers=min(RUNS, (os.cpu_count() or 2) * 2)) as pool:
        runs = list(pool.map(lambda i: _run_once(mqtt_broker.url(), 200 + 37 * i), range(RUNS)))
    failures = [
        (r.returncode, r.stderr[-2000:]) for r in runs
        if r.returncode != 0 or "Fatal Python error" in r.stderr
    ]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]}"

