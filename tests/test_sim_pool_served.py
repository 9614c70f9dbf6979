"""SimPool on the local target with a real simulator served on loopback by
the example simulator program."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.sim.sim_pool import SimPool
from quillavex_core.sim.sim_state_enum import SimStatus
from quillavex_core.utils import grpc as grpc_util
from quillavex_core.utils.host_tools import get_free_port

EXAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "point_reach_sim.py")


def serve_example(port):
    """The example simulator program serving on 127.0.0.1:port, once it answers."""
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
    proc = subprocess.Popen([sys.executable, EXAMPLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.time() + 30
    while not grpc_util.is_channel_available(f"127.0.0.1:{port}", 1):
        assert proc.poll() is None and time.time() < deadline, "the example simulator did not serve"
    return proc


def end(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stderr.close()


@pytest.fixture(scope="module")
def served():
    port = get_free_port()
    proc = serve_example(port)
    yield f"127.0.0.1:{port}"
    end(proc)


def test_local_target_end_to_end(served, monkeypatch):
    monkeypatch.setattr(SimPool, "ready_pause", 0.05)
    monkeypatch.setattr(SimPool, "watchdog_period", 0.05)
    pool = SimPool(RuntimeTargetConfig.model_validate({"local": {"address": served}}))
    sim_id, client = pool.create_with_client("reach", {"difficulty": 1})
    assert isinstance(client, SimLink)
    assert pool.sim_get_status(sim_id) is SimStatus.SIM_CLIENT_CONNECTED
    observation, info = client.reset()
    assert np.asarray(observation).shape == (4,)
    observation, reward, terminated, truncated, info = client.step(1)
    assert isinstance(reward, float) and isinstance(terminated, bool)

    # Released, it is handed out again instead of a new one.
    pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
    again, second = pool.create_with_client()
    assert again == sim_id and pool.get_sims_ids() == [sim_id]
    second.reset()
    second.disconnect()
    client.disconnect()

    # Released and idle beyond the timeout: the watchdog stops it.
    pool.config.config.watchdog_timeout = 0
    pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
    deadline = time.time() + 5
    while pool.get_sims_ids() and time.time() < deadline:
        time.sleep(0.05)
    assert pool.get_sims_ids() == []

    pool.config.config.watchdog_timeout = 60
    other = pool.create()
    assert pool.sim_get_status(other) is SimStatus.SIM_STARTED
    pool.stop_all()
    assert pool.get_sims_ids() == []


def test_a_released_simulator_that_died_is_not_handed_out_again(monkeypatch):
    monkeypatch.setattr(SimPool, "ready_pause", 0.05)
    open_channel = grpc_util.open_channel
    # A client's channel gives up after 2 seconds instead of 10.
    monkeypatch.setattr(grpc_util, "open_channel",
                        lambda address, timeout=10, keep_open=True: open_channel(address, min(timeout, 2), keep_open))
    port = get_free_port()
    proc = serve_example(port)
    try:
        pool = SimPool(RuntimeTargetConfig.model_validate({"local": {"address": f"127.0.0.1:{port}"}}))
        first, client = pool.create_with_client()
        client.disconnect()
        pool.sim_set_status(first, SimStatus.SIM_CLIENT_DISCONNECTED)
        proc.kill()
        proc.wait()
        proc.stderr.close()

        # The dead one is stopped and a new one is made in its place, which
        # on the local target nobody serves yet.
        with pytest.raises(Exception, match=r"Sim did not become ready"):
            pool.create_with_client()
        assert pool.get_sims_ids() == []

        # The user starts the simulator again: the next creation attaches to it
        # as a new simulator of the pool.
        proc = serve_example(port)
        second, client = pool.create_with_client()
        assert second != first and pool.get_sims_ids() == [second]
        assert np.asarray(client.reset()[0]).shape == (4,)
        client.disconnect()
        pool.stop_all()
    finally:
        if proc.poll() is None:
            end(proc)
