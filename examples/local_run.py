"""A training run on the local target, end to end.

`PointReachRuntime` is a concrete runtime: `init` writes the run report and
builds the simulator pool; `train` gets a simulator with a client from the
pool and runs some episodes with a learner that starts knowing nothing: the
first episode only explores with random moves, and from the rewards of its
steps the learner finds out which move brings the point closer to the goal
from where it stands. Each episode prints its return and whether the point
reached the goal, in how many steps and in how few it could have; then come
the steps taken over the fewest possible, in the first episode against the
later ones, and the steps per second. The simulator is released at the end,
and on exit the runtime stops every simulator of its pool.

Ctrl-C (SIGINT, and SIGTERM alike) inside an episode lets that episode finish
and ends the run after it; anywhere else (while the simulator starts, or the
pool waits for one, say), or a second time, it ends the run at once. Either
way the simulators are stopped and the process ends with status 130; an
interrupt that comes while they are stopped waits for the stop (30 seconds at
most). SIGHUP (the terminal closed) counts as SIGTERM. The simulator program
runs in a session of its own, so a terminal's Ctrl-C, which goes to the
whole process group, reaches this program alone, and it stops the simulator.

The simulator is the example program `point_reach_sim.py`, started here as a
child process on a free loopback port: on the local target the pool uses a
simulator that the user started at the configured address.

Run it with the environment that `bash scripts/install` made:

    .venv/bin/python examples/local_run.py [--episodes 12]
"""
import _signal

if __name__ == "__main__":
    # From the first statement on: while the program loads its libraries it
    # has started nothing, and an interrupt ends it at once, as an
    # interrupted run ends (`main` then takes the signals over). `_signal` is
    # the interpreter's own, loaded with it: importing anything first, even
    # `signal`, would leave a Ctrl-C meanwhile to end the program with a trace.
    def end_while_loading(signum, frame):
        import os
        import sys

        print("interrupted", file=sys.stderr, flush=True)
        os._exit(130)

    for _sig in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
        _signal.signal(_sig, end_while_loading)

import run_signals
from run_signals import (end_on_interrupt, hold_interrupts, show, start_simulator, stop_simulator,
                         wait_until_serving)

import argparse
import signal
import sys
import time

import numpy as np

from quillavex_core.runtime_frame import RuntimeFrame
from quillavex_core.sim.sim_pool import SimPool
from quillavex_core.sim.sim_state_enum import SimStatus

MOVES = np.array([[0, 0], [0, 1], [0, -1], [-1, 0], [1, 0]], dtype=np.float32)


class MoveLearner:
    """Learns how much each move gains (the change of the reward from one
    step to the next) as a linear function of the direction to the goal, and
    takes the move it expects to gain most; a move it has tried less often
    gets a small bonus, so each one is tried in several directions. With
    probability `explore` it takes a random move instead; before it has
    learnt anything it explores only."""

    def __init__(self, seed=0, rate=0.5, explore=0.1, curiosity=0.01):
        self.rng = np.random.default_rng(seed)
        self.rate, self.explore, self.curiosity = rate, explore, curiosity
        self.gains = np.zeros((len(MOVES), 2))
        self.tries = np.zeros(len(MOVES))

    @staticmethod
    def direction(observation):
        offset = np.asarray(observation[2:], dtype=np.float64) - np.asarray(observation[:2], dtype=np.float64)
        norm = np.linalg.norm(offset)
        return offset / norm if norm > 0 else offset

    def act(self, observation, explore):
        if self.rng.random() < explore:
            return int(self.rng.integers(len(MOVES)))
        expected = self.gains @ self.direction(observation) + self.curiosity / np.sqrt(1 + self.tries)
        return int(np.argmax(expected))

    def learn(self, observation, action, gain):
        direction = self.direction(observation)
        self.tries[action] += 1
        self.gains[action] += self.rate * (gain - self.gains[action] @ direction) * direction


def fewest_steps(observation):
    """The fewest steps that can reach the goal: a move goes 0.1, and the goal
    is reached once the point is nearer than 0.1 to it."""
    distance = float(np.linalg.norm(np.asarray(observation[2:]) - np.asarray(observation[:2])))
    return max(1, int(np.floor(round(distance * 10, 6))))


class PointReachRuntime(RuntimeFrame):
    def __init__(self, config):
        self.skill_pairs = []
        self.running = False
        self.in_episode = False
        self.interrupted = False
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
        return MoveLearner()

    def _create_executable_agent(self, agent, top_skill):
        return None

    def is_running(self):
        return self.running

    def close(self):
        self.running = False
        pool = getattr(self, "sim_pool", None)
        if pool is not None:
            pool.stop_all()

    def _handle_signal_interrupt(self, signum, frame):
        # The frame leaves SIGINT and SIGTERM wholly to this handler: clearing
        # `running` alone would be seen only between episodes, never while
        # the pool waits for a simulator (up to about 12 minutes).
        self.interrupted = True
        if self.in_episode and self.running:
            self.running = False
            print("interrupted: the run ends after this episode (interrupt again to end it now)",
                  file=sys.stderr, flush=True)
            return
        self.running = False
        self._end_run_now()

    def _end_run_now(self):
        """The run stops now: `main` stops what was started, and the next
        interrupts wait for that."""
        hold_interrupts()
        raise KeyboardInterrupt

    def _cleanup(self):
        self.close()

    def train(self, agent=None, episodes=12):
        self.running = True
        trainer = self._create_trainer(None, self.config)
        sim_id, client = self.create_env_instance({"max_steps": 60})
        show("simulator", f"{sim_id} at {self.sim_pool.sim_get_address(sim_id)}")
        show("observation space", client.observation_space_info())
        show("action space", client.action_space_info())
        steps, started, overshoot = 0, time.perf_counter(), []
        try:
            for episode in range(1, episodes + 1):
                if not self.running:
                    break
                explore = 1.0 if episode == 1 else trainer.explore
                self.in_episode = True
                observation, _ = client.reset()
                fewest = fewest_steps(observation)
                episode_return, length, last = 0.0, 0, None
                terminated = truncated = False
                while not (terminated or truncated):
                    action = trainer.act(observation, explore)
                    following, reward, terminated, truncated, _ = client.step(action)
                    # The bonus for arriving is no gain of the move itself.
                    if last is not None and not terminated:
                        trainer.learn(observation, action, reward - last)
                    observation, last = following, reward
                    episode_return += reward
                    length += 1
                self.in_episode = False
                steps += length
                overshoot.append(length / fewest)
                outcome = (f"goal reached in {length} steps (at least {fewest} needed)" if terminated
                           else f"goal not reached in {length} steps")
                show(f"episode {episode}", f"return {episode_return:6.2f}, {outcome}"
                     + (" with random moves" if explore == 1.0 else ""))
        finally:
            self.in_episode = False
            elapsed = time.perf_counter() - started
            client.disconnect()
            # Done with it: released, the pool may hand it out again or reap it.
            self.sim_pool.sim_set_status(sim_id, SimStatus.SIM_CLIENT_DISCONNECTED)
            self.running = False
        if len(overshoot) > 1:
            show("steps over the fewest", f"{overshoot[0]:.1f}x in episode 1 (random moves), "
                                          f"{np.mean(overshoot[1:]):.1f}x on average after")
        show("steps per second", f"{steps / elapsed:.0f} ({steps} steps in {elapsed:.2f} s)")
        return trainer


def main():
    parser = argparse.ArgumentParser(description="Train against the example simulator on the local target.")
    parser.add_argument("--episodes", type=int, default=12)
    args = parser.parse_args()

    sim = runtime = None
    interrupted = False
    try:
        end_on_interrupt()
        # Interrupts are held while the child starts: its handle is recorded first.
        sim, address = start_simulator()
        end_on_interrupt()
        wait_until_serving(sim, address)
        runtime = PointReachRuntime({"target": {"local": {"address": address}}})
        # The runtime's handler takes SIGINT and SIGTERM; SIGHUP counts as SIGTERM.
        signal.signal(signal.SIGHUP, signal.getsignal(signal.SIGTERM))
        runtime.init()
        runtime.train(episodes=args.episodes)
        # Held already here: one that comes before is caught below, none
        # lands on the way to the stop.
        hold_interrupts()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        # Stopping is bounded (30 seconds at most): interrupts wait for it.
        hold_interrupts()
        try:
            if runtime is not None:
                runtime.close()
        finally:
            status = None if sim is None else stop_simulator(sim)
    return run_signals.outcome(interrupted or (runtime is not None and runtime.interrupted), status)


if __name__ == "__main__":
    run_signals.finish(main())
