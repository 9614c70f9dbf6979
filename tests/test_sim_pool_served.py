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


@pytest.fixture(scope="module")
def served():
    port = get_free_port()
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
    proc = subprocess.Popen([sys.executable, EXAMPLE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    address = f"127.0.0.1:{port}"
    deadline = time.time() + 30
    while not grpc_util.is_channel_available(address, 1):
        assert proc.poll() is None and time.time() < deadline, "the example simulator did not serve"
    yield address
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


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
