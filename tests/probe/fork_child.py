"""For test scripts that fork: a lock that another thread holds at the fork,
and waiting for a child that may hang."""
import os
import threading
import time


def wait_child(pid, timeout=30.0):
    """Waits up to `timeout` seconds for the forked child `pid`; returns its
    wait status, or "hung" when it has not ended by then (it is killed)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


def hold_lock(lock):
    """Holds `lock` on a daemon thread, as another thread of the process
    would be holding it when the process forks; returns once it is held,
    with the event that lets it go."""
    held, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            release.wait()

    threading.Thread(target=hold, daemon=True).start()
    held.wait()
    return release
