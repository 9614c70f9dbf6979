"""The main job: serve the example simulator in one process and drive it with
`SimLink` from this one.

It starts `point_reach_sim.py` as a child process on a free loopback port,
waits until it serves, gets a client from the client factory `make`, and runs
the simulator's whole road: make and the two spaces, scenario and render
calls, a few hundred steps over several episodes, the last transition, and
close. Then it stops the server process and exits with status 0.

SIGINT, SIGTERM and SIGHUP end it as they end `local_run.py`: at once, the
simulator program (in a session of its own) stopped, "interrupted" and status
130; an interrupt that comes while it stops waits for the stop.

Run it with the environment that `bash scripts/install` made:

    .venv/bin/python examples/main_job.py [--steps 300]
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
from run_signals import (SIMULATOR, end_on_interrupt, hold_interrupts, show, start_simulator,
                         stop_simulator, wait_until_serving)

import argparse
import os
import secrets
import time

import numpy as np

from quillavex_core.grpc.client.client import make
from quillavex_core.settings import settings

MOVES = np.array([[0, 0], [0, 1], [0, -1], [-1, 0], [1, 0]], dtype=np.float32)


def policy(observation, rng):
    """Mostly the move that brings the point closest to the goal."""
    if rng.random() < 0.2:
        return int(rng.integers(len(MOVES)))
    position, goal = observation[:2], observation[2:]
    return int(np.argmin([np.linalg.norm(goal - (position + 0.1 * move)) for move in MOVES]))


def run(client, steps):
    client.init()
    show("observation space", client.observation_space_info())
    show("action space", client.action_space_info())
    show("spec", dict(client.spec))
    show("action sample", client.action_space_sample())

    client.set_scenario({"goal_x": 0.3, "goal_y": 0.5, "max_steps": 80})
    show("scenario", dict(sorted(client.get_scenario().items())))
    client.set_render_mode("rgb_array")
    show("render mode", client.get_render_mode())

    rng = np.random.default_rng(1)
    returns = []
    observation, _ = client.reset()
    episode_return = 0.0
    started = time.perf_counter()
    for done_steps in range(1, steps + 1):
        observation, reward, terminated, truncated, info = client.step(policy(observation, rng))
        episode_return += reward
        if (terminated or truncated) and done_steps < steps:
            returns.append(episode_return)
            observation, _ = client.reset()
            episode_return = 0.0
    elapsed = time.perf_counter() - started

    frame = client.get_render()
    show("render", f"{frame.dtype} frame {frame.shape}, {int((frame > 0).any(axis=2).sum())} lit pixels")
    show("episodes", len(returns))
    show("episode returns", ", ".join(f"{r:.2f}" for r in returns))
    show("mean return", f"{np.mean(returns):.2f}" if returns else "n/a")
    show("last distance", f"{info['distance']:.3f}")
    show("steps per second", f"{steps / elapsed:.0f} ({steps} steps in {elapsed:.2f} s)")
    s, a, r, s_next, a_next = client.state()
    show("last transition", f"action {a_next}, reward {r:.3f}, point at ({s_next[0]:.2f}, {s_next[1]:.2f})")


def main():
    parser = argparse.ArgumentParser(description="Serve the example simulator and drive it with SimLink.")
    parser.add_argument("--steps", type=int, default=300)
    args = parser.parse_args()

    sim = client = None
    interrupted = False
    try:
        end_on_interrupt()
        # Interrupts are held while the child starts: its handle is recorded first.
        sim, address = start_simulator()
        end_on_interrupt()
        show("simulator", f"{os.path.basename(SIMULATOR)} (pid {sim.pid}) on {address}")
        wait_until_serving(sim, address)
        client = make(settings.RUN_ID, f"sim-{secrets.token_hex(5)}", "point-reach", address, {"max_steps": 60})
        run(client, args.steps)
        # Held already here: one that comes before is caught below, none
        # lands on the way to the stop.
        hold_interrupts()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        # Stopping is bounded (the simulator's stop 30 seconds at most):
        # interrupts wait for it.
        hold_interrupts()
        try:
            if client is not None:
                client.disconnect()
        finally:
            status = None if sim is None else stop_simulator(sim)
    return run_signals.outcome(interrupted, status)


if __name__ == "__main__":
    run_signals.finish(main())
