"""The main job of the README runs end to end against the build under test:
the example simulator served in one process, driven by SimLink from another."""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN_JOB = os.path.join(ROOT, "examples", "main_job.py")


def test_main_job_runs_and_stops_its_server():
    done = subprocess.run([sys.executable, "-X", "dev", MAIN_JOB, "--steps", "200"], capture_output=True, text=True,
                          timeout=120, cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    assert lines["observation space"] == "Box(-1.0, 1.0, (4,), float32)"
    assert lines["action space"] == "Discrete(5)"
    assert lines["spec"] == "{'id': 'point-reach', 'max_episode_steps': 1000}"
    assert lines["scenario"] == "{'goal_x': 0.3, 'goal_y': 0.5, 'max_steps': 80}"
    assert lines["render mode"] == "rgb_array"
    assert lines["render"].startswith("uint8 frame (32, 32, 3)")
    assert int(lines["episodes"]) >= 1
    assert re.match(r"\d+ \(200 steps in [\d.]+ s\)", lines["steps per second"])
    assert lines["simulator stopped"] == "exit status 0"
    assert "Traceback" not in done.stderr


LOCAL_RUN = os.path.join(ROOT, "examples", "local_run.py")


def test_local_training_run_end_to_end():
    """The README's first command runs this: a concrete runtime on the local
    target writes its report, trains through the pool's simulator and stops
    everything on exit."""
    done = subprocess.run([sys.executable, "-X", "dev", LOCAL_RUN, "--episodes", "4"], capture_output=True,
                          text=True, timeout=180, cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stdout + done.stderr
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    assert lines["observation space"] == "Box(-1.0, 1.0, (4,), float32)"
    assert lines["action space"] == "Discrete(5)"
    assert [k for k in lines if k.startswith("episode ")] == ["episode 1", "episode 2", "episode 3", "episode 4"]
    # The first episode only explores; what it learnt takes the later ones to the goal.
    assert lines["episode 1"].endswith(" with random moves")
    for n in (2, 3, 4):
        reached = re.fullmatch(r"return +-?\d+\.\d\d, goal reached in (\d+) steps \(at least (\d+) needed\)",
                               lines[f"episode {n}"])
        assert reached and int(reached[2]) <= int(reached[1]), lines[f"episode {n}"]
    first, later = map(float, re.fullmatch(r"([\d.]+)x in episode 1 \(random moves\), ([\d.]+)x on average after",
                                           lines["steps over the fewest"]).groups())
    assert 1 <= later < first
    assert re.match(r"\d+ \(\d+ steps in [\d.]+ s\)", lines["steps per second"])
    assert lines["simulator stopped"] == "exit status 0"
    # The run report and the start-up lines went to the log.
    for line in ("=" * 68, "Run ID ", "Target                 : DeployTargetEnum.LOCAL", "Runtime: Initializing",
                 "- Core Runtime: OK (target: local)", "- Sim Manager: OK", "- Env Manager: OK",
                 "Runtime: initialized", "Stopping all sims"):
        assert line in done.stderr, line
    assert "Traceback" not in done.stderr
