"""A wait for a simulator's gRPC channel that gives up says what it waited
for and how long: the client's constructor, and the pool's attachment of a
client (whose info line carries the error's text)."""
import logging
import socket

import grpc
import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.grpc.client import sim_link
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.sim import sim_pool
from quillavex_core.sim.sim_onhost import SimOnhost
from quillavex_core.sim.sim_pool import SimPool

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def silent_address():
    """A loopback address whose port is taken but never listens: a channel
    to it never gets ready."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield "127.0.0.1:%d" % s.getsockname()[1]


def test_a_client_whose_channel_never_gets_ready_says_so(silent_address, monkeypatch):
    monkeypatch.setattr(sim_link, "CHANNEL_READY_TIMEOUT", 1)
    with pytest.raises(grpc.FutureTimeoutError) as info:
        SimLink("run", "sim-0123456789", "env", silent_address, {})
    assert str(info.value) == f"timed out after 1 s waiting for {silent_address}"


def bare_timeout(*args):
    raise grpc.FutureTimeoutError()


@pytest.mark.parametrize("factory", [None, bare_timeout])
def test_the_pools_attachment_line_says_what_timed_out(silent_address, monkeypatch, caplog, factory):
    monkeypatch.setattr(sim_link, "CHANNEL_READY_TIMEOUT", 1)
    if factory:
        monkeypatch.setattr(sim_pool, "client_make", factory)
    config = RuntimeTargetConfig.model_validate({"local": {"address": silent_address}})
    pool = SimPool(config)
    pool.sims["sim-0123456789"] = SimOnhost("sim-0123456789", config, 1)
    with caplog.at_level(logging.INFO, logger="quillavex_core.sim.sim_pool"):
        assert pool.sim_create_client("sim-0123456789") is None
    lines = [r.getMessage() for r in caplog.records if r.name == "quillavex_core.sim.sim_pool"]
    assert lines == [f"[sim-0123456789] Error attaching client: timed out after 1 s waiting for {silent_address}"]
