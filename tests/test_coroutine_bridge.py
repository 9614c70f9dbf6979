"""run_sync: coroutine functions run from synchronous code and from inside a
running loop. nest_asyncio patches asyncio for the whole process, so every
case runs in a fresh interpreter and reports back one JSON line."""
import json
import textwrap

import pytest

pytestmark = pytest.mark.timeout(120)

PRELUDE = """
import asyncio, json, logging, threading
from quillavex_core.utils import coroutine_bridge
from quillavex_core.utils.coroutine_bridge import run_sync

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
logging.getLogger().addHandler(Keep())

async def add(x, y=0):
    return x + y

def report(**values):
    print(json.dumps(dict(values, log=records)))
"""

CASES = {
    "plain": """
        seen = {}
        def make(*args, **kwargs):
            # called only once the loop is set up as the thread's loop
            seen["loop"] = asyncio.get_event_loop()
            return add(*args, **kwargs)
        kwargs = {"y": 2}
        first = run_sync(make, 40, **kwargs)
        used = seen["loop"]
        current = asyncio.get_event_loop()
        second = run_sync(add, 1, y=1)
        # The thread is never left with a closed loop: a later asyncio.run
        # and the loop that was current before both still work.
        later = asyncio.run(add(3))
        before = asyncio.new_event_loop()
        asyncio.set_event_loop(before)
        run_sync(make, 0)
        report(first=first, second=second, used_closed=used.is_closed(), current_open=not current.is_closed(),
               fresh=current is not used, running=current.is_running(), later=later,
               restored=asyncio.get_event_loop() is before and not before.is_closed(),
               each_new=seen["loop"] is not before, kwargs=kwargs)
    """,
    "nested": """
        async def outer():
            loop = asyncio.get_running_loop()
            inner = run_sync(add, 20, y=1)
            return inner, loop, loop.is_running(), loop.is_closed(), asyncio.get_event_loop() is loop
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        inner, used, running, closed, current = loop.run_until_complete(outer())
        report(inner=inner, same=used is loop, running=running, closed=closed, current=current)
    """,
    "errors": """
        class Boom(Exception):
            pass
        async def boom():
            raise Boom("inner failure")
        out = {}
        for name, fn in (("coroutine", boom), ("not_awaitable", lambda: 5)):
            try:
                run_sync(fn)
            except Exception as e:
                out[name] = [type(e).__name__, str(e), not asyncio.get_event_loop().is_closed()]
        report(**out)
    """,
    "thread_without_loop": """
        out = {}
        def work():
            try:
                asyncio.get_event_loop()
                out["had_loop"] = True
            except RuntimeError:
                out["had_loop"] = False
            out["result"] = run_sync(add, 2, y=3)
            out["open"] = not asyncio.get_event_loop().is_closed()
            out["later"] = asyncio.run(add(1))
        t = threading.Thread(target=work)
        t.start()
        t.join(30)
        report(**out)
    """,
    "patch_refused": """
        class Unpatchable(asyncio.AbstractEventLoop):
            # a loop nest_asyncio does not know how to patch
            def __init__(self):
                self.inner = asyncio.SelectorEventLoop()
            def is_running(self):
                return self.inner.is_running()
            def is_closed(self):
                return self.inner.is_closed()
            def run_until_complete(self, future):
                return self.inner.run_until_complete(future)
            def close(self):
                self.inner.close()
        class Policy(asyncio.DefaultEventLoopPolicy):
            def new_event_loop(self):
                return Unpatchable()
        asyncio.set_event_loop_policy(Policy())
        result = run_sync(add, 6, y=1)
        loop = asyncio.get_event_loop()
        report(result=result, kind=type(loop).__name__, open=not loop.is_closed())
    """,
    "patch_refused_inside_running_loop": """
        class Refuses:
            @staticmethod
            def apply(loop):
                raise ValueError("cannot patch this one")
        coroutine_bridge.nest_asyncio = Refuses
        async def outer():
            try:
                run_sync(add, 1)
            except RuntimeError as e:
                return str(e)
        loop = asyncio.new_event_loop()
        error = loop.run_until_complete(outer())
        report(error=error, closed=loop.is_closed())
    """,
    "threads_end": """
        left = []
        def work(i):
            for _ in range(3):
                assert run_sync(add, i, y=1) == i + 1
            try:
                run_sync(lambda: 5)
            except TypeError:
                pass
            loop = asyncio.get_event_loop()
            assert not loop.is_closed()
            left.append(loop)
        for _ in range(2):
            threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
        # The main thread's own loop is closed when the program ends.
        assert run_sync(add, 1) == 1
        report(ended=len(left), closed=sum(loop.is_closed() for loop in left))
    """,
}


@pytest.fixture
def run_case(python):
    def run(name):
        import textwrap
        code = PRELUDE + textwrap.dedent(CASES[name])
        proc = python(code, timeout=60)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.strip().splitlines()[-1])
    return run


def test_plain_calls_run_on_a_new_loop_and_leave_an_open_one(run_case):
    out = run_case("plain")
    assert (out["first"], out["second"]) == (42, 2)
    assert out["used_closed"] and out["current_open"] and not out["running"] and out["fresh"]
    assert out["later"] == 3 and out["restored"] and out["each_new"]
    assert out["kwargs"] == {"y": 2}
    assert out["log"] == []


def test_inside_a_running_loop_the_call_runs_nested_and_the_loop_stays_open(run_case):
    out = run_case("nested")
    assert out["inner"] == 21
    assert out["same"] and out["running"] and not out["closed"] and out["current"]


def test_errors_reach_the_caller_and_leave_an_open_loop(run_case):
    out = run_case("errors")
    assert out["coroutine"] == ["Boom", "inner failure", True]
    name, _, still_open = out["not_awaitable"]
    assert name == "TypeError" and still_open


def test_a_thread_without_a_loop_gets_one_of_its_own(run_case):
    out = run_case("thread_without_loop")
    assert out == {"had_loop": False, "result": 5, "open": True, "later": 1, "log": []}


def test_a_loop_the_patch_refuses_is_logged_and_still_used(run_case):
    out = run_case("patch_refused")
    assert (out["result"], out["kind"], out["open"]) == (7, "Unpatchable", True)
    [(name, level, message)] = out["log"]
    assert name == "quillavex_core.utils.coroutine_bridge" and level == "WARNING"
    assert message.startswith("Could not patch the event loop: Can't patch loop of type")


def test_a_running_loop_that_cannot_be_patched_fails_and_stays_open(run_case):
    out = run_case("patch_refused_inside_running_loop")
    assert "already running" in out["error"]
    assert out["closed"] is False
    assert [m for _, _, m in out["log"]] == ["Could not patch the event loop: cannot patch this one"]



def test_the_loop_is_found_without_deprecated_calls(python):
    """A fresh main thread, one whose loop was cleared, another thread and a
    running loop: each call runs, leaves an open loop and gives no
    deprecation warning (from 3.12 on, asking for the current loop where
    there is none warns)."""
    code = PRELUDE + textwrap.dedent("""
        import warnings
        # Recorded, not raised: an error raised inside run_sync could be caught there.
        caught = warnings.catch_warnings(record=True)
        told = caught.__enter__()
        warnings.simplefilter("always")
        out = {"fresh": run_sync(add, 1)}
        asyncio.set_event_loop(None)
        out["cleared"] = run_sync(add, 2)
        current = asyncio.get_event_loop_policy()._local._loop
        out["left_open"] = current is not None and not current.is_closed()
        def work():
            out["thread"] = run_sync(add, 3)
        t = threading.Thread(target=work)
        t.start()
        t.join(30)
        async def outer():
            return run_sync(add, 4)
        running = asyncio.new_event_loop()
        out["nested"] = running.run_until_complete(outer())
        running.close()
        caught.__exit__(None, None, None)
        report(warnings=[str(w.message) for w in told if issubclass(w.category, DeprecationWarning)], **out)
    """)
    proc = python(code, env={"PYTHONWARNINGS": "error::DeprecationWarning"}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"fresh": 1, "cleared": 2, "left_open": True, "thread": 3, "nested": 4,
                   "warnings": [], "log": []}


@pytest.mark.parametrize("attempt", range(3))
def test_the_loop_left_to_a_thread_is_closed_when_the_thread_ends(attempt):
    # In development mode with ResourceWarning an error, an unclosed loop
    # shows on stderr (the warning, or "Exception ignored" from its __del__).
    import subprocess
    import sys
    import tempfile
    import textwrap

    code = PRELUDE + textwrap.dedent(CASES["threads_end"])
    proc = subprocess.run([sys.executable, "-X", "dev", "-W", "error::ResourceWarning", "-c", code],
                          capture_output=True, text=True, timeout=60, cwd=tempfile.gettempdir())
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["ended"] == out["closed"] == 12
    assert "ResourceWarning" not in proc.stderr and "Exception ignored" not in proc.stderr, proc.stderr


def test_a_signal_wakes_the_main_threads_loop_at_once_and_the_wakeup_fd_is_given_back(python):
    """The interpreter's signal handler only marks a signal pending: a loop
    already waiting is woken by it only when the signal interrupts that very
    wait. Here another thread takes SIGINT while the main thread's loop waits
    (held there: the main thread is in epoll_wait), as happens to one that
    arrives just before the wait begins. The loop wakes at once and the
    KeyboardInterrupt comes, not when its 60-second sleep ends. Afterwards no
    wakeup fd is left set, and a program's own is kept."""
    code = PRELUDE + textwrap.dedent("""
        import os, signal, socket, time
        EPOLL_WAITS = {"232", "281", "441"}  # epoll_wait, epoll_pwait, epoll_pwait2 (x86_64)
        main = threading.main_thread().native_id
        sent = []

        def in_epoll_wait():
            with open(f"/proc/self/task/{main}/syscall") as f:
                return f.read().split()[0] in EPOLL_WAITS

        def take_sigint_here():
            while not in_epoll_wait():
                time.sleep(0.01)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.get_ident(), signal.SIGINT)

        async def nap():
            await asyncio.sleep(60)

        threading.Thread(target=take_sigint_here, daemon=True).start()
        try:
            run_sync(nap)
            woken = None
        except KeyboardInterrupt:
            woken = time.monotonic() - sent[0]
        left = signal.set_wakeup_fd(-1)
        own, other = socket.socketpair()
        own.setblocking(False)
        signal.set_wakeup_fd(own.fileno())
        run_sync(add, 1)
        kept = signal.set_wakeup_fd(-1) == own.fileno()
        report(woken=woken, left=left, kept=kept)
    """)
    proc = python(code, timeout=90)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["woken"] is not None and out["woken"] < 10, out
    assert (out["left"], out["kept"]) == (-1, True)


@pytest.mark.parametrize("fd", ["a socket pair", "a pipe"])
def test_a_programs_own_wakeup_fd_keeps_its_flag_off(python, fd):
    """A program whose own wakeup fd is set with warn_on_full_buffer=False
    and full: after run_sync (which finds that fd only by setting another),
    signals still leave no report on stderr, and the fd is the program's."""
    code = PRELUDE + textwrap.dedent("""
        import os, signal, socket
        taken = []
        signal.signal(signal.SIGUSR1, lambda *_: taken.append(1))
        if FD == "a pipe":
            read, write = os.pipe()
            os.set_blocking(write, False)
            own = write
        else:
            ours, other = socket.socketpair()
            ours.setblocking(False)
            own = ours.fileno()
        signal.set_wakeup_fd(own, warn_on_full_buffer=False)
        try:
            while True:
                os.write(own, b"x" * 4096)
        except BlockingIOError:
            pass
        run_sync(add, 1)
        for _ in range(3):
            signal.raise_signal(signal.SIGUSR1)
        report(taken=len(taken), kept=signal.set_wakeup_fd(-1) == own)
    """).replace("FD", repr(fd))
    proc = python(code, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out == {"taken": 3, "kept": True, "log": []}
    assert "Exception ignored" not in proc.stderr and "BlockingIOError" not in proc.stderr, proc.stderr
