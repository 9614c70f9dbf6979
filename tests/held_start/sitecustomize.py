"""Test-only: with QVX_TEST_HOLD naming a script and a module, a process
running that script holds at the first import of the module (see qvx_hold)."""
import os
import sys

import qvx_hold


class _HoldBefore:
    def __init__(self, module):
        self.module = module

    def find_spec(self, name, path=None, target=None):
        if name == self.module:
            sys.meta_path.remove(self)
            qvx_hold.hold()
        return None  # the import itself is left to the usual finders


_moment = qvx_hold.wanted()
if _moment and "before" in _moment and sys.argv and os.path.basename(sys.argv[0]) == _moment["program"]:
    sys.meta_path.insert(0, _HoldBefore(_moment["before"]))
