"""The test simulator image's program: serves `Corridor` with the package's
`Server` on $HOST:$PORT (as the simulator backends give them) until the
process gets SIGTERM or SIGINT.

`Corridor` is a walk along a corridor of cells -LENGTH..LENGTH from cell 0;
the exit is at LENGTH. Observation: the cell, as a one-element float array.
Action: 0 steps back, 1 steps forward. Reward: -0.1 a step, plus 1 on
reaching the exit, which ends the episode; `max_steps` steps truncate it.
Everything is deterministic, so tests can check exact values.
"""
import os
import signal

import gymnasium as gym
import numpy as np
from gymnasium.envs.registration import EnvSpec

from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_quillavex import ServerQuillavex

LENGTH = 4


class Corridor(ServerQuillavex):
    def __init__(self):
        self.config = {"max_steps": 20}
        self.render_mode = "ansi"
        self.cell = 0
        self.steps = 0

    def _observation(self):
        return np.array([self.cell], dtype=np.float32)

    def Make(self, env_id, env_init):
        if env_init:
            self.config.update(env_init)
        return EnvSpec(env_id, max_episode_steps=int(self.config["max_steps"]))

    def ObservationSpaceInfo(self):
        return gym.spaces.Box(-LENGTH, LENGTH, shape=(1,), dtype=np.float32)

    def ActionSpaceInfo(self):
        return gym.spaces.Discrete(2)

    def ActionSpaceSample(self):
        return 1

    def Reset(self):
        self.cell, self.steps = 0, 0
        return self._observation(), {"served_by": os.environ.get("HOSTNAME", "")}

    def Step(self, action):
        self.cell = max(-LENGTH, min(LENGTH, self.cell + (1 if int(action) == 1 else -1)))
        self.steps += 1
        terminated = self.cell == LENGTH
        truncated = not terminated and self.steps >= self.config["max_steps"]
        reward = -0.1 + (1.0 if terminated else 0.0)
        return self._observation(), reward, terminated, truncated, {"steps": self.steps}

    def Close(self):
        self.steps = 0

    def SetScenario(self, scenario):
        self.config.update(scenario.sample())

    def GetScenario(self):
        return dict(self.config)

    def SetRenderMode(self, render_mode):
        self.render_mode = render_mode

    def GetRenderMode(self):
        return self.render_mode

    def GetRender(self):
        return "".join("@" if c == self.cell else "." for c in range(-LENGTH, LENGTH + 1))


def main():
    server = Server(Corridor, os.environ.get("HOST", "127.0.0.1"), int(os.environ.get("PORT", "1337")))
    # As the container's first process, the program ends only through these.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: server.stop())
    print(f"Corridor serving on {os.environ.get('HOST')}:{os.environ.get('PORT')}", flush=True)
    server.start()


if __name__ == "__main__":
    main()
