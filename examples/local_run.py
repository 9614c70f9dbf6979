"""A training run on the local target, end to end.

`PointReachRuntime` is a concrete runtime: `init` writes the run report and
builds the simulator pool; `train` gets a simulator with a client from the
pool, improves a small linear policy by hill climbing over some episodes
(printing each episode's return and the steps per second), then releases the
simulator. On exit the runtime stops every simulator of its pool.

The simulator is the example program `point_reach_sim.py`, started here as a
child process on a free loopback port: on the local target the pool uses a
simulator that the user started at the configured address.

    python examples/local_run.py [--episodes 12]
"""
import argparse
import os
import signal
import subprocess
import sys
import time

import numpy as np

from quillavex_core.runtime_frame import RuntimeFrame
from quillavex_core.sim.sim_pool import SimPool
from quillavex_core.sim.sim_state_enum import SimStatus
from quillavex_core.utils import grpc as grpc_util
from quillavex_core.utils.host_tools import get_free_port

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "point_reach_sim.py")
MOVES = np.array([[0, 0], [0, 1], [0, -1], [-1, 0], [1, 0]], dtype=np.float32)


def show(label, value):
    print(f"{label:<22} : {value}", flush=True)


class LinearPolicy:
    """Scores each move by a linear function of the observation and takes the
    best one; `weights` is what training changes."""

    def __init__(self, weights):
        self.weights = weights

    def act(self, observation):
        return int(np.argmax(self.weights @ np.asarray(observation, dtype=np.float32)))


class HillClimber:
    """Tries a perturbed policy each episode and keeps it when it did better."""

    def __init__(self, seed=0, noise=0.5):
        self.rng = np.random.default_rng(seed)
        self.noise = noise
        self.best = LinearPolicy(np.zeros((len(MOVES), 4), dtype=np.float32))
        self.best_return = -np.inf

    def candidate(self):
        step = self.rng.normal(0, self.noise, self.best.weights.shape).astype(np.float32)
        return LinearPolicy(self.best.weights + step)

    def report(self, policy, episode_return):
        if episode_return > self.best_return:
            self.best, self.best_return = policy, episode_return


class PointReachRuntime(RuntimeFrame):
    def __init__(self, config):
        self.skill_pairs = []
        self.running = False
        super().__init__(config)

    def _init_runtime(self):
        pass

    def _init_sim_pool(self, config):
        return SimPool(config)

    def _init_env_mgr(self, actor_sim_pool):
        return self

    def create_env_instance(self, env_init):
        return self.sim_pool.create_with_client("point-reach", env_init)

    def create_selector_env_instance(self, env_init):
        return self.create_env_instance(env_init)

    def _create_trainer(self, skill, config):
        return HillClimber()

    def _create_executable_agent(self, agent, top_skill):
        return None

    def is_running(self):
        return self.running

    def close(self):
        self.running = False
        pool = getattr(self, "sim_pool", None)
        if pool is not None:
            pool.stop_all()

    def _handle_signal_interrupt(self, signal, frame):
        self.running = False

    def _cleanup(self):
        self.close()

    def train(self, agent=None, episodes=12):
        self.running = True
        trainer = self._create_trainer(None, self.config)
        sim_id, client = self.create_env_instance({"max_steps": 60})
        show("simulator", f"{sim_id} at {self.sim_pool.sim_get_address(sim_id)}")
        show("observation space", client.observation_space_info())
        show("action space", client.action_space_info())
        steps, started = 0, time.perf_counter()
        try:
            for episode in range(1, episodes + 1):
                if not self.running:
                    break
                policy = trainer.candidate()
                observation, _ = client.reset()
                episode_return, done = 0.0, False
                while not done:
                    observation, reward, terminated, truncated, _ = client.step(policy.act(observation))
                    episode_return += reward
                    steps += 1
                    done = terminated or truncated
                trainer.report(policy, episode_return)
                show(f"episode {episode}", f"return {episode_return:7.2f} (best {trainer.best_return:7.2f})")
        finally:
            elapsed = time.perf_counter() - started
            client.disconnect()
            # Done with it: released, the pool may hand it out again or reap it.
            self.sim_pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
            self.running = False
        show("steps per second", f"{steps / elapsed:.0f} ({steps} steps in {elapsed:.2f} s)")
        return trainer.best


def start_simulator():
    port = get_free_port()
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
    sim = subprocess.Popen([sys.executable, SIMULATOR], env=env)
    address = f"127.0.0.1:{port}"
    deadline = time.time() + 60
    while not grpc_util.is_channel_available(address, 1):
        if sim.poll() is not None or time.time() > deadline:
            sim.kill()
            raise SystemExit(f"the example simulator did not serve on {address}")
    return sim, address


def main():
    parser = argparse.ArgumentParser(description="Train against the example simulator on the local target.")
    parser.add_argument("--episodes", type=int, default=12)
    args = parser.parse_args()

    sim, address = start_simulator()
    try:
        runtime = PointReachRuntime({"target": {"local": {"address": address}}})
        runtime.init()
        runtime.train(episodes=args.episodes)
        runtime.close()
    finally:
        sim.send_signal(signal.SIGTERM)
        status = sim.wait(timeout=30)
    show("simulator stopped", f"exit status {status}")
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
