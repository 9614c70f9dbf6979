"""An example simulator program: a point that walks to a goal on a plane.

`PointReach` is a small Gymnasium-style environment written against the
simulator interface `ServerQuillavex`. Run as a program, this file serves it
with the worker-pool runner `Server` on HOST:PORT (environment variables, as
the simulator launchers give them; default 127.0.0.1:1337) until the process
gets SIGTERM or SIGINT. Either one ends it quietly: while it still loads its
libraries, at once, by the signal's default action; once the server exists,
through `Server.stop` (status 0), also when it comes before the server serves,
and however many more come while the program ends.
"""
import _signal

if __name__ == "__main__":
    # SIGINT as SIGTERM (and SIGHUP), until the server takes both: no trace
    # of an interrupted import. From the first statement on: `_signal` is the
    # interpreter's own, loaded with it, where importing `signal` first would
    # leave a Ctrl-C meanwhile to end the program with a trace.
    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)

import os
import signal

import gymnasium as gym
import numpy as np
from gymnasium.envs.registration import EnvSpec

from quillavex_core.grpc.server.server import Server
from quillavex_core.grpc.server.server_quillavex import ServerQuillavex

# stay, up, down, left, right
MOVES = np.array([[0, 0], [0, 1], [0, -1], [-1, 0], [1, 0]], dtype=np.float32) * 0.1
FRAME = 32


class PointReach(ServerQuillavex):
    """Observation: the point's and the goal's coordinates in [-1, 1].
    Action: one of five moves. Reward: minus a tenth of the distance left
    each step, plus one on reaching the goal, which ends the episode."""

    def __init__(self):
        self.config = {"goal_x": 0.6, "goal_y": -0.4, "max_steps": 60}
        self.render_mode = "human"
        self.rng = np.random.default_rng(0)
        self.position = np.zeros(2, dtype=np.float32)
        self.steps = 0

    def _goal(self):
        return np.array([self.config["goal_x"], self.config["goal_y"]], dtype=np.float32)

    def _observation(self):
        return np.concatenate([self.position, self._goal()]).astype(np.float32)

    def Make(self, env_id, env_init):
        if env_init:
            self.config.update(env_init)
        return EnvSpec(env_id, max_episode_steps=int(self.config["max_steps"]))

    def ObservationSpaceInfo(self):
        return gym.spaces.Box(-1.0, 1.0, shape=(4,), dtype=np.float32)

    def ActionSpaceInfo(self):
        return gym.spaces.Discrete(len(MOVES))

    def ActionSpaceSample(self):
        return int(self.rng.integers(len(MOVES)))

    def Reset(self):
        self.position = self.rng.uniform(-1, 1, size=2).astype(np.float32)
        self.steps = 0
        return self._observation(), {"distance": float(np.linalg.norm(self._goal() - self.position))}

    def Step(self, action):
        self.position = np.clip(self.position + MOVES[int(action)], -1, 1)
        self.steps += 1
        distance = float(np.linalg.norm(self._goal() - self.position))
        terminated = distance < 0.1
        truncated = not terminated and self.steps >= self.config["max_steps"]
        reward = -0.1 * distance + (1.0 if terminated else 0.0)
        return self._observation(), reward, terminated, truncated, {"distance": distance, "steps": self.steps}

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
        """An RGB frame: the goal in green, the point in red."""
        frame = np.zeros((FRAME, FRAME, 3), dtype=np.uint8)
        for xy, channel in ((self._goal(), 1), (self.position, 0)):
            col, row = ((np.asarray(xy) + 1) / 2 * (FRAME - 1)).round().astype(int)
            frame[FRAME - 1 - row, col, channel] = 255
        return frame


def main():
    server = Server(PointReach, os.environ.get("HOST", "127.0.0.1"), int(os.environ.get("PORT", "1337")))
    # SIGTERM and SIGINT stop the server; start then returns and the program ends.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: server.stop())
    server.start()
    # Stopped: the program ends with status 0 however many more come. Python
    # puts the default handlers back as it finalizes (a signal then would end
    # the process by that signal), but leaves an ignored signal ignored.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, signal.SIG_IGN)


if __name__ == "__main__":
    main()
