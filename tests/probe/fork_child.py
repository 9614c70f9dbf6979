"""For test scripts that fork: waiting for a child that may hang."""
import os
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
