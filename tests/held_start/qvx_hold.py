"""Test-only: holds a program at a moment until the test lets it go, so
that a signal aimed at that moment lands there on a machine of any speed.

The test names the moment in the environment variable QVX_TEST_HOLD, as
JSON: {"fifo": the path of a fifo, "program": the file name of a script,
"before": a top-level module}, the last two optional. The program holds
where it calls `hold()` (a test's wrapper script does), or, with "program"
and "before", at the first import of that module in a process running that
script (this directory's sitecustomize arranges it; every other process
started with the same environment goes on as usual). Held, the process has
the fifo open for reading, has written its pid to `<fifo>.held`, and waits
until a writer has opened and closed the fifo. A signal that comes meanwhile
is handled there. See `HeldMoment` in the tests' conftest."""
import json
import os
import select

_held = []


def wanted():
    """The moment QVX_TEST_HOLD names, or None."""
    text = os.environ.get("QVX_TEST_HOLD")
    return json.loads(text) if text else None


def hold():
    """Holds the process once (later calls return at once)."""
    moment = wanted()
    if moment is None or _held:
        return
    _held.append(True)
    fifo = moment["fifo"]
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        # Announced once the fifo is open: from then on a release cannot be
        # missed.
        with open(fifo + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(fifo + ".part", fifo + ".held")
        # Until a writer has come and gone (a fifo that no writer has opened
        # yet reads as nothing ready).
        while True:
            select.select([fd], [], [])
            if os.read(fd, 4096) == b"":
                return
    finally:
        os.close(fd)
