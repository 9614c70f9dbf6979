"""Free-port finder: the port is free right after the call."""
import socket

from quillavex_core.utils.host_tools import get_free_port


def test_port_can_be_bound_and_listened_on_right_after():
    for _ in range(5):
        port = get_free_port()
        assert type(port) is int and 1 <= port <= 65535
        # No SO_REUSEADDR here: the finder's socket must be closed and must
        # not hold the port in any state.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("", port))
            s.listen()
