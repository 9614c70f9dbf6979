"""The simulator road end to end: SimLink drives a simulator served by the
package's own runners (worker pool and event loop) on loopback."""
import asyncio
import pickle
import threading

import grpc
import gymnasium as gym
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.client.client import make
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_eventloop import ServerEventloop
from quillavex_core.grpc.server.server_quillavex import ServerQuillavex
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils import grpc as grpc_util
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.host_tools import get_free_port

SPACES = {
    "box-discrete": (gym.spaces.Box(-1.0, 1.0, (3,), np.float32), gym.spaces.Discrete(4)),
    "dict-box": (gym.spaces.Dict({"pos": gym.spaces.Box(-5, 5, (2,), np.float64), "mode": gym.spaces.Discrete(3)}),
                 gym.spaces.Box(0.0, 1.0, (2,), np.float32)),
    "discrete-dict": (gym.spaces.Discrete(6),
                      gym.spaces.Dict({"move": gym.spaces.Discrete(2), "force": gym.spaces.Box(0, 1, (1,))})),
}


class EchoSim(ServerQuillavex):
    """Records its calls; observations are drawn from its observation space
    with a fixed seed, so the test can tell them apart."""

    last = None

    def __init__(self, obs_space, act_space):
        EchoSim.last = self
        self.obs_space, self.act_space = obs_space, act_space
        self.obs_space.seed(7)
        self.act_space.seed(8)
        self.calls = []
        self.scenario = {}
        self.render_mode = "human"
        self.t = 0

    def Make(self, env_id, env_init):
        self.calls.append(("Make", env_id, env_init))
        return EnvSpec(env_id, max_episode_steps=5)

    def ObservationSpaceInfo(self):
        self.calls.append(("ObservationSpaceInfo",))
        return self.obs_space

    def ActionSpaceInfo(self):
        self.calls.append(("ActionSpaceInfo",))
        return self.act_space

    def ActionSpaceSample(self):
        return self.act_space.sample()

    def Reset(self):
        self.calls.append(("Reset",))
        self.t = 0
        return self.obs_space.sample(), {"episode_start": True}

    def Step(self, action):
        if isinstance(action, str) and action == "boom":
            raise ValueError("boom")
        self.t += 1
        self.calls.append(("Step", action))
        return self.obs_space.sample(), 0.5 * self.t, self.t % 3 == 0, False, {"t": self.t}

    def Close(self):
        self.calls.append(("Close",))

    def SetScenario(self, scenario):
        self.scenario = scenario.to_json()

    def GetScenario(self):
        return self.scenario

    def SetRenderMode(self, render_mode):
        self.render_mode = render_mode

    def GetRenderMode(self):
        return self.render_mode

    def GetRender(self):
        return np.full((4, 4, 3), self.t, dtype=np.uint8)


def serve_threaded(port, spaces, sim=EchoSim):
    server = Server(sim, "127.0.0.1", port, obs_space=spaces[0], act_space=spaces[1])
    thread = threading.Thread(target=server.start, daemon=True)
    thread.start()
    return lambda: (server.stop(), thread.join(10))


def serve_eventloop(port, spaces):
    ready = threading.Event()
    box = {}

    def run():
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        box["loop"] = loop
        box["server"] = ServerEventloop(EchoSim, "127.0.0.1", port, obs_space=spaces[0], act_space=spaces[1])
        box["start"] = loop.create_task(box["server"].start())
        ready.set()
        loop.run_forever()
        loop.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    ready.wait(10)

    def stop():
        loop = box["loop"]
        asyncio.run_coroutine_threadsafe(box["server"].stop(), loop).result(10)

        async def started():
            return await box["start"]

        assert asyncio.run_coroutine_threadsafe(started(), loop).result(10) is None  # start ends with the server
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)

    return stop


RUNNERS = {"threaded": serve_threaded, "eventloop": serve_eventloop}


@pytest.fixture(params=list(RUNNERS))
def runner(request):
    return request.param


@pytest.fixture
def served(runner, request):
    """(address, spaces) of an EchoSim served by the runner."""
    spaces = SPACES[getattr(request, "param", "box-discrete")]
    port = get_free_port()
    stop = RUNNERS[runner](port, spaces)
    address = f"127.0.0.1:{port}"
    assert grpc_util.is_channel_available(address, 5)
    yield address, spaces
    stop()


def as_received(space):
    """`space` as a client builds it from the wire, which carries no element
    type for a Box: every Box arrives as float32 (Gymnasium 1.x compares the
    element type too)."""
    if isinstance(space, gym.spaces.Box):
        return gym.spaces.Box(space.low.astype(np.float32), space.high.astype(np.float32), space.shape, np.float32)
    if isinstance(space, gym.spaces.Dict):
        return gym.spaces.Dict({key: as_received(member) for key, member in space.spaces.items()})
    return space


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return np.array_equal(np.asarray(a), np.asarray(b))


@pytest.mark.parametrize("served", list(SPACES), indirect=True)
def test_all_calls_end_to_end(served):
    address, (obs_space, act_space) = served
    client = make("run-7", "sim-00000000aa", "echo-env", address, {"level": 2})
    assert isinstance(client, SimLink) and client.envId == "echo-env"
    client.init()
    sim = EchoSim.last
    assert sim.calls == [("Make", "echo-env", {"level": 2}), ("ActionSpaceInfo",), ("ObservationSpaceInfo",)]
    assert dict(client.spec) == {"id": "echo-env", "max_episode_steps": 1000}  # the Make response is not read
    assert client.observation_space == as_received(obs_space) and client.action_space == as_received(act_space)

    sample = client.action_space_sample()
    assert isinstance(sample, list) and len(sample) == 1 and act_space.contains(
        np.asarray(sample[0], dtype=act_space.dtype) if isinstance(act_space, gym.spaces.Box) else sample[0])

    obs0, info = client.reset()
    assert obs_space.contains(obs0) and info == {"episode_start": True}
    actions = [act_space.sample() for _ in range(3)]
    results = [client.step(a) for a in actions]
    for t, result in enumerate(results, start=1):
        assert len(result) == 5
        obs, reward, terminated, truncated, info = result
        assert obs_space.contains(obs)
        assert (reward, terminated, truncated, info) == (0.5 * t, t % 3 == 0, False, {"t": t})
    assert all(same(sent, got) for sent, (_, got) in zip(actions, [c for c in sim.calls if c[0] == "Step"]))

    s, a, r, s_next, a_next = client.state()
    assert same(s, results[1][0]) and same(a, actions[1])
    assert r == 1.5 and same(s_next, results[2][0]) and same(a_next, actions[2])

    client.set_scenario({"difficulty": 3, "name": "hard"})
    assert client.get_scenario() == {"difficulty": 3, "name": "hard"}
    client.set_render_mode("rgb_array")
    assert client.get_render_mode() == "rgb_array"
    assert np.array_equal(client.get_render(), np.full((4, 4, 3), 3, dtype=np.uint8))

    client.disconnect()
    assert sim.calls[-1] == ("Close",)


def test_state_before_and_right_after_reset(served):
    address, _ = served
    client = SimLink("r", "s", "e", address, None)
    assert client.state() == (None, None, None, None, None)
    obs, _ = client.reset()
    s, a, r, s_next, a_next = client.state()
    assert same(s, obs) and (a, r, s_next, a_next) == (None, None, None, None)
    client.disconnect()


def test_a_simulator_failure_reaches_the_client(served, capsys):
    address, _ = served
    client = SimLink("r", "s", "e", address, None)
    with pytest.raises(QuillavexGrpcException) as info:
        client.step("boom")
    err = info.value
    assert err.error_type == "ValueError"
    assert err.error_message == "An error occured on the simulator: boom"
    assert err.stack_trace.rstrip().endswith("ValueError: boom")
    assert capsys.readouterr().out == ""
    client.reset()  # the simulator keeps serving
    client.disconnect()


def test_an_action_the_simulator_refuses_to_read_says_why(served):
    # Keys of one hash, each holding a frozenset made apart: the writer sends
    # it (it does not count comparisons), and the simulator's reader refuses
    # it for what comparing the keys would take.
    address, _ = served
    keys = {(frozenset(range(200)), i * (2 ** 61 - 1) + 1): 0 for i in range(32)}
    action = np.empty(1, dtype=object)
    action[0] = keys
    client = SimLink("r", "s", "e", address, None)
    with pytest.raises(QuillavexGrpcException) as info:
        client.step(action)
    err = info.value
    assert err.error_type == "Exception"
    assert err.error_message.startswith("An error occured on the simulator: Could not deserialize array, does the "
                                        "quillavex_core version match for the sim and agent?: keys of one hash would "
                                        "take "), err.error_message
    assert "pickle.UnpicklingError: keys of one hash would take " in err.stack_trace
    assert all(call[0] != "Step" for call in EchoSim.last.calls)
    client.reset()  # the simulator keeps serving
    client.disconnect()


def test_pickled_client_drives_the_same_simulator(served):
    address, _ = served
    client = SimLink("r", "s", "e", address, {"a": 1})
    client.init()
    sim = EchoSim.last
    restored = pickle.loads(pickle.dumps(client))
    assert [c[0] for c in sim.calls].count("Make") == 1 and sim.calls[-1] == ("Close",)
    restored.reset()
    assert restored.step(restored.action_space.sample())[1] == 0.5
    restored.disconnect()


class AgentsSim(EchoSim):
    """Steps with an info of per-agent records holding NumPy numbers and
    arrays, as training code writes them."""

    def Step(self, action):
        agents = [{"reward": np.float32(0.5), "pos": np.arange(2, dtype=np.int16), "done": np.bool_(False)},
                  {"reward": np.int64(2), "pos": np.ones(2), "done": np.bool_(True)}]
        return self.obs_space.sample(), 0.5, False, False, {"agents": agents, "ids": [np.int32(4), None]}


def test_numpy_values_in_per_agent_records_reach_the_client():
    port = get_free_port()
    stop = serve_threaded(port, SPACES["box-discrete"], sim=AgentsSim)
    address = f"127.0.0.1:{port}"
    try:
        assert grpc_util.is_channel_available(address, 5)
        client = SimLink("r", "s", "e", address, None)
        client.reset()
        info = client.step(1)[4]
        client.disconnect()
    finally:
        stop()
    first, second = info["agents"]
    assert (first["reward"], first["done"], second["reward"], second["done"]) == (0.5, False, 2, True)
    assert first["pos"].dtype == np.int16 and first["pos"].tolist() == [0, 1]
    assert second["pos"].dtype == np.float64 and second["pos"].tolist() == [1.0, 1.0]
    assert info["ids"].tolist() == [4, None]


class GridEnv(gym.Env):
    """An environment registered with its class as the entry point."""

    observation_space = gym.spaces.Discrete(3)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        return 0, {}

    def step(self, action):
        return 1, 0.0, False, False, {}


class RegisteredSim(EchoSim):
    """Answers Make with the spec Gymnasium registered for the id."""

    def Make(self, env_id, env_init):
        self.calls.append(("Make", env_id, env_init))
        return gym.spec(env_id)


@pytest.fixture
def grid_env_id():
    env_id = "QuillGrid-v0"
    gym.register(id=env_id, entry_point=GridEnv, max_episode_steps=9, kwargs={"size": 4})
    yield env_id
    del gym.registry[env_id]


def test_an_environment_registered_with_its_class_is_served_and_made(grid_env_id):
    port = get_free_port()
    stop = serve_threaded(port, SPACES["box-discrete"], sim=RegisteredSim)
    address = f"127.0.0.1:{port}"
    try:
        assert grpc_util.is_channel_available(address, 5)
        client = make("run-7", "sim-00000000aa", grid_env_id, address, {"level": 2})
        client.init()
        assert EchoSim.last.calls[0] == ("Make", grid_env_id, {"level": 2})
        client.disconnect()
        # The spec travels with the entry point as the text Gymnasium loads.
        with grpc.insecure_channel(address) as channel:
            response = service.QuillavexStub(channel).Make(proto.MakeRequest(runId="r", envId=grid_env_id), timeout=10)
    finally:
        stop()
    spec = Deserializer.deserialize(response.spec)
    assert spec["entry_point"] == f"{GridEnv.__module__}:GridEnv"
    assert gym.envs.registration.load_env_creator(spec["entry_point"]) is GridEnv
    registered = gym.spec(grid_env_id)
    assert (spec["id"], spec["max_episode_steps"], spec["kwargs"]) == (grid_env_id, 9, {"size": 4})
    assert (spec["reward_threshold"], spec["order_enforce"]) == (registered.reward_threshold, registered.order_enforce)
