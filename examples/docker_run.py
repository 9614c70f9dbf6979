"""A training run on the Docker target, end to end.

The same runtime as `local_run.py` (`PointReachRuntime`: `init` writes the run
report and builds the simulator pool; `train` gets a simulator with a client
from the pool, runs some episodes with a learner that explores at first and
then takes the moves it found bring the point closer to the goal, printing
each episode's return and outcome and the steps per second, then releases the
simulator), but on the docker target: the pool itself starts
the simulator as a container of the local Docker Engine, publishes its port
on 127.0.0.1, waits until it serves and, when the runtime closes (or the
process exits), stops it; the engine then removes the container.

It needs a Docker Engine (DOCKER_HOST, or the default socket) and an image
whose program serves the example simulator `point_reach_sim.py` on
$HOST:$PORT. The tests' image of this package is one; build it with

    .venv/bin/python tests/docker_images.py sim-python

then run

    .venv/bin/python examples/docker_run.py [--image quillavex/sim-point-reach:latest] [--episodes 12]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_signals  # noqa: E402
from run_signals import end_on_interrupt, hold_interrupts, show  # noqa: E402

if __name__ == "__main__":
    # Before the libraries load: `main` takes the signals over.
    run_signals.while_loading()

import argparse  # noqa: E402

from quillavex_core.sim.sim_boxed import SimBoxed  # noqa: E402

from local_run import PointReachRuntime  # noqa: E402

IMAGE = "quillavex/sim-point-reach:latest"


def main():
    parser = argparse.ArgumentParser(description="Train against the example simulator on the Docker target.")
    parser.add_argument("--image", default=IMAGE, help=f"simulator image (default {IMAGE})")
    parser.add_argument("--episodes", type=int, default=12)
    args = parser.parse_args()

    # Nothing started yet: an interrupt here still ends the program at once.
    try:
        SimBoxed.ensure_is_available()
    except Exception as err:  # noqa: BLE001 - told to the user, with its cause
        print(f"{err} ({err.__cause__})", file=sys.stderr)
        return 2

    runtime = None
    try:
        end_on_interrupt()
        runtime = PointReachRuntime({"target": {"docker": {"image": args.image}}})
        runtime.init()
        runtime.train(episodes=args.episodes)
    except KeyboardInterrupt:
        pass
    finally:
        # Stops the container (the exit hook would do it as well); the
        # engine's stop is bounded, so further interrupts wait for it.
        hold_interrupts()
        if runtime is not None:
            runtime.close()
    interrupted = bool(run_signals.interrupts) or (runtime is not None and runtime.interrupted)
    if interrupted:
        print("interrupted", file=sys.stderr, flush=True)
    pool = getattr(runtime, "sim_pool", None)
    show("simulators left", len(pool.get_sims_ids()) if pool is not None else 0)
    return 130 if interrupted else 0


if __name__ == "__main__":
    run_signals.finish(main())
