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
