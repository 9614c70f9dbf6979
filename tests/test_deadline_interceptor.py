"""The idle watchdog: call counting in a real gRPC server, and (in fresh
processes, since it ends the process it runs in) the watchdog thread."""
import inspect
import logging
import time

import grpc
import pytest

from grpc_helpers import METHOD, serve
from quillavex_core.grpc.server.interceptors import deadline_interceptor as module
from quillavex_core.grpc.server.interceptors.deadline_interceptor import DeadlineInterceptor

LOGGER = "quillavex_core.grpc.server.interceptors.deadline_interceptor"
INITIALIZED = "DeadlineInterceptor initialized with timeout "
DISABLED = ("DeadlineInterceptor disabled as timeout was not set, set it with --timeout or the TIMEOUT env "
            "variable")

# Child prologue: debug lines of the module on standard output, one per line.
PROLOGUE = """
import logging, sys, threading, time
logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
from quillavex_core.grpc.server.interceptors import deadline_interceptor as module
from quillavex_core.grpc.server.interceptors.deadline_interceptor import DeadlineInterceptor
logging.getLogger("quillavex_core").setLevel(logging.DEBUG)
"""


@pytest.fixture
def counter(monkeypatch):
    monkeypatch.setattr(module, "call_counter", 0)
    return lambda: module.call_counter


def test_class_shape():
    assert DeadlineInterceptor.__mro__[1] is grpc.ServerInterceptor
    assert [n for n in vars(DeadlineInterceptor) if n in ("__init__", "check_calls", "intercept_service")] == [
        "__init__", "check_calls", "intercept_service"]
    assert DeadlineInterceptor.__abstractmethods__ == frozenset()
    assert str(inspect.signature(DeadlineInterceptor)) == "(timeout=15)"
    assert str(inspect.signature(DeadlineInterceptor.check_calls)) == "(self, timeout=15)"
    assert str(inspect.signature(DeadlineInterceptor.intercept_service)) == (
        "(self, continuation, handler_call_details)")
    assert module.call_counter == 0 or isinstance(module.call_counter, int)


def test_without_a_window_it_only_counts(caplog, counter):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    ic = DeadlineInterceptor(None)
    assert not hasattr(ic, "thread")
    assert [r.getMessage() for r in caplog.records] == [INITIALIZED + "None", DISABLED]
    assert [r.levelname for r in caplog.records] == ["DEBUG", "DEBUG"]
    DeadlineInterceptor(timeout=None)


def test_intercept_service_counts_and_returns_the_continuations_result(counter):
    ic = DeadlineInterceptor(None)
    result = object()
    seen = []

    def continuation(details):
        seen.append(details)
        return result
    assert ic.intercept_service(continuation, "details") is result
    assert ic.intercept_service(continuation=continuation, handler_call_details=7) is result
    assert seen == ["details", 7] and counter() == 2

    def failing(details):
        raise LookupError("no handler")
    with pytest.raises(LookupError, match="no handler"):
        ic.intercept_service(failing, None)
    assert counter() == 3


def test_every_call_of_a_real_server_counts_once(counter):
    ic = DeadlineInterceptor(None)
    seen_by_handler = []

    def handler(request, context):
        seen_by_handler.append(counter())
        return b"ok"
    with serve(handler, interceptors=[ic]) as address:
        with grpc.insecure_channel(address) as channel:
            for n in range(1, 6):
                assert channel.unary_unary(METHOD)(b"", timeout=5) == b"ok"
                assert counter() == n
            # A method nobody serves passes the interceptor too.
            with pytest.raises(grpc.RpcError) as info:
                channel.unary_unary("/qvx.test.Other/Nothing")(b"", timeout=5)
            assert info.value.code() == grpc.StatusCode.UNIMPLEMENTED
    assert counter() == 6
    assert seen_by_handler == [1, 2, 3, 4, 5]


def test_the_thread_runs_the_instances_own_check_calls(counter):
    done = []

    class Recording(DeadlineInterceptor):
        def check_calls(self, timeout=15):
            done.append((self, timeout))
    ic = Recording(2.5)
    ic.thread.join(5)
    assert done == [(ic, 2.5)]
    assert ic.thread.daemon is True and not ic.thread.is_alive()


def test_default_window_starts_a_background_thread(python):
    proc = python(PROLOGUE + """
ic = DeadlineInterceptor()
print(ic.thread.daemon, ic.thread.is_alive(), isinstance(ic.thread, threading.Thread))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == INITIALIZED + "15\nTrue True True\n"


def test_an_idle_window_ends_the_process_with_status_1(python):
    proc = python(PROLOGUE + """
import os
end = os._exit

def timed_exit(status):
    print("exit", status, time.monotonic() - start, flush=True)
    end(status)

os._exit = timed_exit
start = time.monotonic()
DeadlineInterceptor(1)
time.sleep(10)
print("still running", flush=True)
""", timeout=30)
    assert proc.returncode == 1, proc.stderr
    *lines, last = proc.stdout.splitlines()
    assert lines == [INITIALIZED + "1", "No activity in the last 1 seconds, forcefully shutting down..."]
    word, status, elapsed = last.split()
    # Not before the window has passed, however late it ends on a loaded machine.
    assert (word, status) == ("exit", "1") and float(elapsed) >= 0.99


def test_no_exit_hooks_run(python):
    proc = python(PROLOGUE + """
import atexit
atexit.register(lambda: print("exit hook ran", flush=True))
DeadlineInterceptor(0.2)
time.sleep(10)
""", timeout=30)
    assert proc.returncode == 1
    assert "exit hook ran" not in proc.stdout


def test_a_zero_window_ends_the_process_almost_at_once(python):
    start = time.monotonic()
    proc = python(PROLOGUE + """
DeadlineInterceptor(0)
time.sleep(10)
""", timeout=30)
    assert proc.returncode == 1
    assert time.monotonic() - start < 8
    assert proc.stdout.splitlines()[-1] == "No activity in the last 0 seconds, forcefully shutting down..."


def test_calls_keep_a_served_process_alive(python):
    proc = python(PROLOGUE + f"""
import grpc
sys.path.insert(0, {__import__("os").path.dirname(__file__)!r})
from grpc_helpers import METHOD, serve
ic = DeadlineInterceptor(0.5)
with serve(lambda request, context: b"ok", interceptors=[ic]) as address:
    with grpc.insecure_channel(address) as channel:
        call = channel.unary_unary(METHOD)
        for _ in range(9):
            call(b"", timeout=5)
            time.sleep(0.25)
print("served", module.call_counter >= 0, flush=True)
""", timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == INITIALIZED + "0.5" and lines[-1] == "served True"
    received = lines[1:-1]
    assert len(received) >= 3
    for line in received:
        assert line.startswith("Received ") and line.endswith(" calls in the last 0.5 seconds")
    # Every window saw calls, and each call is counted in one window only
    # (however late a window ends on a loaded machine).
    counts = [int(line.split()[1]) for line in received]
    assert min(counts) >= 1 and sum(counts) <= 9, counts


@pytest.mark.parametrize("window, error", [
    ("-1", "ValueError: sleep length must be non-negative"),
    ("'soon'", "TypeError"),
    ("float('nan')", "ValueError"),
])
def test_a_window_the_sleep_refuses_ends_only_the_thread(python, window, error):
    proc = python(PROLOGUE + f"""
ic = DeadlineInterceptor({window})
ic.thread.join(5)
print("after", ic.thread.is_alive(), module.call_counter, flush=True)
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "after False 0"
    assert "Exception in thread" in proc.stderr and error in proc.stderr


def test_the_watchdog_does_not_keep_the_process_alive(python):
    start = time.monotonic()
    proc = python(PROLOGUE + """
DeadlineInterceptor(30)
print("main done", flush=True)
""", timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "main done"
    assert time.monotonic() - start < 20


def test_exit_while_the_watchdog_waits_is_clean_under_dev_mode(python):
    code = PROLOGUE + """
ic = DeadlineInterceptor(0.05)
end = time.monotonic() + 0.3
while time.monotonic() < end:
    ic.intercept_service(lambda d: d, None)
    time.sleep(0.001)
"""
    for _ in range(5):
        proc = python(f"import subprocess, sys\n"
                      f"r = subprocess.run([sys.executable, '-X', 'dev', '-c', {code!r}], capture_output=True, text=True)\n"
                      f"sys.stdout.write(str(r.returncode) + '\\n' + r.stderr)\n")
        assert proc.returncode == 0
        status, _, stderr = proc.stdout.partition("\n")
        assert "Fatal Python error" not in stderr
        assert status in ("0", "1"), stderr
