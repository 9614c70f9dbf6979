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

A run that fails (the engine did not answer the simulator's create, say)
ends with status 1 and one line, "the run failed: " and the pool's error,
which names the simulator and the cause the engine gave; the clean-up's lines
before it name what may be left, with the command that removes it.

SIGINT, SIGTERM and SIGHUP end it as they end `local_run.py` (status 130),
but the interrupts after the one that ends the run reach the pool too, not
only noted: while the pool waits for the engine (a container's create, its
stop), it holds the first until the engine answers, so that what the engine
made is known and removed, and a second stops the wait. The first interrupt
counts for the pool's clean-up wherever it lands: one in an episode is only
noted there ("interrupted: the run ends after this episode (interrupt again
to end it now)"), and is raised once the episode has ended, so that the
pool's stop runs while it is handled; an interrupt after it carries it as its
context. So the second ends the run within a couple of seconds whatever the
engine does (in the episode, between episodes or in a wait of the pool),
naming the container it may leave with the command that removes it.

It needs a Docker Engine (DOCKER_HOST, or the default socket) and an image
whose program serves the example simulator `point_reach_sim.py` on
$HOST:$PORT. The tests' image of this package is one; build it with

    .venv/bin/python tests/docker_images.py sim-python

then run

    .venv/bin/python examples/docker_run.py [--image quillavex/sim-point-reach:latest] [--episodes 12]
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

import argparse  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_signals  # noqa: E402
from run_signals import end_on_interrupt, hold_interrupts, show  # noqa: E402

from quillavex_core.sim.sim_boxed import SimBoxed  # noqa: E402

from local_run import PointReachRuntime  # noqa: E402

IMAGE = "quillavex/sim-point-reach:latest"


class DockerRuntime(PointReachRuntime):
    # The interrupt noted in an episode (the run ends after it), handed on as
    # the episode has ended.
    noted = None

    def _handle_signal_interrupt(self, signum, frame):
        if self.in_episode and self.running:
            self.noted = KeyboardInterrupt()
        super()._handle_signal_interrupt(signum, frame)

    def _end_run_now(self):
        """The run stops now, and every interrupt after this one reaches the
        pool too: its waits for the engine (a container's create, its stop)
        hold the first interrupt until the engine has answered, so that what
        it made is known and removed, and stop waiting at the second, naming
        what may be left. One noted in an episode before goes with it, as
        its context: the pool counts it as the first."""
        interrupt = KeyboardInterrupt()
        # (Raised while the noted one is handled, the interpreter gives it
        # that one as its context anyway.)
        interrupt.__context__ = self.noted
        raise interrupt

    def train(self, agent=None, episodes=12):
        trainer = super().train(agent, episodes)
        if self.noted is not None:
            # The run ended after the episode an interrupt came in: that
            # interrupt goes on from here, so that the pool's stop (main's
            # `close()`) is its clean-up, and the next one is the clean-up's
            # second, which stops the waits for the engine.
            raise self.noted
        return trainer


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
    failed = None
    try:
        try:
            end_on_interrupt()
            runtime = DockerRuntime({"target": {"docker": {"image": args.image}}})
            # The runtime's handler takes SIGINT and SIGTERM; SIGHUP counts as SIGTERM.
            signal.signal(signal.SIGHUP, signal.getsignal(signal.SIGTERM))
            runtime.init()
            runtime.train(episodes=args.episodes)
        finally:
            # Stops the container (the exit hook would do it as well); the
            # engine's stop is bounded, interrupts reach the pool as above.
            # An interrupt that ended the run is still being handled here, so
            # the pool counts this stop as its clean-up: what the engine did
            # not answer during it is not asked again, and after a second
            # interrupt the stop waits only a moment.
            if runtime is not None:
                runtime.close()
    except KeyboardInterrupt:
        pass
    except Exception as err:  # noqa: BLE001 - told to the user in one line, its cause named in it
        failed = err
    finally:
        hold_interrupts()
    interrupted = bool(run_signals.interrupts) or (runtime is not None and runtime.interrupted)
    if interrupted:
        print("interrupted", file=sys.stderr, flush=True)
    elif failed is not None:
        print(f"the run failed: {failed}", file=sys.stderr, flush=True)
    pool = getattr(runtime, "sim_pool", None)
    show("simulators left", len(pool.get_sims_ids()) if pool is not None else 0)
    return 130 if interrupted else 1 if failed is not None else 0


if __name__ == "__main__":
    run_signals.finish(main())
