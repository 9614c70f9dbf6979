"""The service threads end safely when the interpreter exits: the controller
heartbeat at a 1 ms cadence, the idle watchdog with a 1 ms window and the
port forwarder's relay, each exited many times over in parallel processes
under `python -X dev`."""
import os
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

from conftest import run_keeping_crashes
from conftest_cluster import RELAY_WATCH, Answer, fake_kubectl, http_stand_in  # noqa: F401

RUNS = 30

# The loop beats every millisecond; once it has beaten a few times (however
# slowly the machine lets it), the main thread ends after a pause that
# differs from run to run, so the exit finds the loop in its pause, in a
# request, or logging. Every 7th answer is slow: a request is often in flight.
HEARTBEAT_SCRIPT = """
    import logging, sys, threading, time
    from quillavex_core.k8s import controller_gateway as cg
    from quillavex_core.k8s import controller_rest_client
    beats = threading.Semaphore(0)

    class Beats(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("heartbeat response"):
                beats.release()

    logging.getLogger(controller_rest_client.__name__).addHandler(Beats())
    cg.HEARTBEAT_INTERVAL = 0.001
    g = cg.ControllerGateway()
    # A first heartbeat that fails (an overloaded machine) starts no loop;
    # this test is about the exit, so it tries again.
    for _ in range(100):
        g.start_heartbeat_thread()
        if getattr(g, "heartbeat_thread", None) is not None and g.heartbeat_thread.is_alive():
            break
        time.sleep(0.05)
    for _ in range(3):
        assert beats.acquire(timeout=60), "the loop did not beat"
    time.sleep(float(sys.argv[1]))
    assert g.heartbeat_thread.is_alive()
    print("main done", flush=True)
"""

# Three watchdogs judge a window every millisecond while the main thread
# counts calls, now and then with a pause longer than a window. An idle
# window would end the process with status 1 by design; here the ending is
# recorded instead, so every status other than 0 is a fault of the exit.
WATCHDOG_SCRIPT = """
    import os, sys, time
    idle = []
    os._exit = idle.append
    from quillavex_core.grpc.server.interceptors.deadline_interceptor import DeadlineInterceptor
    watchdogs = [DeadlineInterceptor(0.001) for _ in range(3)]
    end = time.monotonic() + float(sys.argv[1])
    i = 0
    while time.monotonic() < end:
        watchdogs[i % 3].intercept_service(lambda details: details, None)
        i += 1
        if i % 200 == 0:
            time.sleep(0.003)
    assert all(w.thread.is_alive() for w in watchdogs)
    print("main done", flush=True)
"""

# The relay is starting its child, waiting for output or logging a line of it
# when the exit comes.
FORWARDER_SCRIPT = RELAY_WATCH + """
    forwarders = [PortForwarder("svc/a", 80 + i) for i in range(3)]
    for f in forwarders:
        f.start()
    pause = float(sys.argv[1])
    if pause > 0.045:  # else while the children start
        assert relayed.wait(60), "no relay passed on a line"
        time.sleep(pause * 6)
    print("main done", flush=True)
"""


def _run_all(script, env=None):
    def run(i):
        return run_keeping_crashes(
            [sys.executable, "-X", "dev", "-c", textwrap.dedent(script), str(0.02 + 0.007 * (i % 9))],
            timeout=120, env={**os.environ, "QUILLAVEX_LOG_LEVEL": "DEBUG", **(env or {})},
        )

    with ThreadPoolExecutor(max_workers=min(RUNS, os.cpu_count() or 2)) as pool:
        runs = list(pool.map(run, range(RUNS)))
    failures = [
        (r.returncode, r.stderr[-6000:], r.crash) for r in runs
        if r.returncode != 0 or "Fatal Python error" in r.stderr or "main done" not in r.stdout
    ]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: {failures[0]}"
    return runs


def test_processes_with_a_fast_heartbeat_exit_cleanly(http_stand_in):
    http_stand_in.route = lambda method, path: Answer(204, delay=0.05 if len(http_stand_in.requests) % 7 == 0 else 0)
    runs = _run_all(HEARTBEAT_SCRIPT, {"QUILLAVEX_CONTROLLER_URL": http_stand_in.url})
    # Every run's loop did beat, several times, before the exit.
    assert all(r.stderr.count("heartbeat response") >= 3 for r in runs)


def test_processes_with_fast_watchdogs_exit_cleanly():
    runs = _run_all(WATCHDOG_SCRIPT)
    # Windows were judged busy and idle alike.
    out = "".join(r.stderr for r in runs)
    assert "calls in the last 0.001 seconds" in out and "No activity in the last 0.001 seconds" in out


def test_processes_with_relaying_port_forwarders_exit_cleanly(fake_kubectl):
    fake_kubectl.configure("chatty")
    runs = _run_all(FORWARDER_SCRIPT)
    assert sum("still forwarding" in r.stderr for r in runs) >= RUNS // 6  # relays were busy at exit
