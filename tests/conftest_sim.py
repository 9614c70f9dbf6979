"""Simulator-server test parts: a small simulator, free loopback ports and a
recorder of the analytics events the runners send.

Test modules import what they use:
    from conftest_sim import EchoSim, analytics, free_port  # noqa: F401
"""
import socket
import threading

import pytest

from quillavex_core.grpc.server import server_common, sim_servicer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EchoSim:
    """A simulator whose Reset answers its construction arguments; Step
    fails on "fail" and waits for `release` on "slow"; Close fails."""

    def __init__(self, *args, **kwargs):
        self.init_args = args
        self.init_kwargs = kwargs
        self.entered = threading.Event()
        self.release = threading.Event()

    def Reset(self):
        return len(self.init_args), {"args": tuple(map(str, self.init_args)),
                                       "kwargs": {k: str(v) for k, v in self.init_kwargs.items()}}

    def Step(self, action):
        if action == "fail":
            raise ValueError("the simulator broke")
        if action == "slow":
            self.entered.set()
            self.release.wait(10)
        return 1, 0.0, False, False, {}

    def Close(self):
        raise RuntimeError("cannot close")


class Analytics:
    def __init__(self):
        self.events = []

    def track(self, event, properties):
        self.events.append((event, dict(properties)))

    def names(self):
        return [e for e, _ in self.events]


@pytest.fixture
def analytics(monkeypatch):
    """Records the runners' analytics events (the base reads `telemetry`
    from its module at each call)."""
    recorder = Analytics()
    monkeypatch.setattr(server_common, "telemetry", recorder)
    return recorder


@pytest.fixture
def quiet_sink(monkeypatch):
    """The servicer's run events go nowhere (no historian is read from the
    environment either)."""
    class Sink:
        def sink(self, **kwargs):
            pass

        def enable(self, **kwargs):
            pass

    monkeypatch.setattr(sim_servicer, "telemetry_sink", Sink())
    monkeypatch.delenv("HISTORIAN_MONIKER_MQTT", raising=False)
