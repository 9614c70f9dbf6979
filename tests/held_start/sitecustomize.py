"""Test-only: holds a program at a moment of its start-up until the test
lets it go, so that a signal aimed at that moment lands there on a machine
of any speed.

A test puts this directory first on PYTHONPATH and names the moment in the
environment variable QVX_TEST_HOLD, as JSON: {"program": the file name of
the script, "before": a top-level module, "fifo": the path of a fifo}. In a
process running that script (every other process started with the same
environment goes on as usual), the first import of the module waits: the
process opens the fifo for reading, writes its pid to `<fifo>.held`, and
waits until a writer has opened and closed the fifo. A signal that comes
meanwhile is handled there, as at that import. See `StartHold` in the
tests' conftest."""
import json
import os
import sys


class _HoldBefore:
    def __init__(self, module, fifo):
        self.module, self.fifo = module, fifo

    def find_spec(self, name, path=None, target=None):
        if name == self.module:
            sys.meta_path.remove(self)
            self.hold()
        return None  # the import itself is left to the usual finders

    def hold(self):
        import select

        fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            # Announced once the fifo is open: from then on a release
            # cannot be missed.
            part = self.fifo + ".part"
            with open(part, "w") as f:
                f.write(str(os.getpid()))
            os.rename(part, self.fifo + ".held")
            # Until a writer has come and gone (no writer yet reads as
            # nothing ready).
            while True:
                select.select([fd], [], [])
                if os.read(fd, 4096) == b"":
                    return
        finally:
            os.close(fd)


_wanted = os.environ.get("QVX_TEST_HOLD")
if _wanted:
    _wanted = json.loads(_wanted)
    if sys.argv and os.path.basename(sys.argv[0]) == _wanted["program"]:
        sys.meta_path.insert(0, _HoldBefore(_wanted["before"], _wanted["fifo"]))
