"""The package's wheel installs into an environment that already holds other
versions of its dependencies, as users install a library: into a venv with the
newest numpy 2.x and Gymnasium 1.x it keeps both, and the main job runs there;
with setuptools upgraded to its newest (which has no pkg_resources) every
module still imports.

The venv is made from the package index (the newest releases are the point)
and the wheel of this interpreter that scripts/test builds (QVX_TEST_WHEELS, as
for the recipe test)."""
import json
import os
import re
import subprocess
import sys
import tempfile

import pytest

from conftest import require_service

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY_TAG = "%d%d" % sys.version_info[:2]
MAIN_JOB = os.path.join(ROOT, "examples", "main_job.py")
# What the user had before the package came.
USER_HAS = {"numpy": "numpy>=2,<3", "gymnasium": "gymnasium>=1,<2"}

VERSIONS = """
import importlib.metadata as m, json, sys
print(json.dumps({n: m.version(n) for n in sys.argv[1:]}))
"""


def run(cmd, timeout=600, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=tempfile.gettempdir(), **kw)
    assert done.returncode == 0, f"{cmd}\n{done.stdout}\n{done.stderr}"
    return done


def the_wheel():
    where = os.environ.get("QVX_TEST_WHEELS") or os.path.join(ROOT, "build", f"wheels-{PY_TAG}")
    found = sorted(n for n in os.listdir(where) if n.startswith("quillavex_core-") and f"-cp{PY_TAG}-" in n) \
        if os.path.isdir(where) else []
    require_service(found, f"no cp{PY_TAG} wheel of the package in {where}: scripts/test makes it")
    return os.path.join(where, found[-1])


@pytest.fixture(scope="module")
def user_venv(tmp_path_factory):
    """A venv that first got the newest numpy 2.x and Gymnasium 1.x, then the
    package's wheel by a plain `pip install`; yields (python, versions the
    user had, versions after the install)."""
    wheel = the_wheel()
    venv = tmp_path_factory.mktemp("user") / "venv"
    run([sys.executable, "-m", "venv", str(venv)], timeout=300)
    python = str(venv / "bin" / "python")
    # No constraints file reaches these installs: pip gets only what is named.
    env = {k: v for k, v in os.environ.items() if k not in ("PIP_CONSTRAINT", "PIP_REQUIRE_VIRTUALENV")}
    run([python, "-m", "pip", "install", "-q", *USER_HAS.values()], env=env)
    names = list(USER_HAS)
    before = json.loads(run([python, "-c", VERSIONS, *names]).stdout)
    # The dependencies' wheels beside the package's serve as a local cache; the
    # index is used as usual.
    run([python, "-m", "pip", "install", "-q", "--find-links", os.path.dirname(wheel), wheel], env=env)
    after = json.loads(run([python, "-c", VERSIONS, *names]).stdout)
    yield python, env, before, after


def test_the_wheel_keeps_numpy_2_and_gymnasium_1_and_the_main_job_runs(user_venv):
    python, _, before, after = user_venv
    assert before["numpy"].startswith("2.") and before["gymnasium"].startswith("1."), before
    assert after == before
    run([python, "-m", "pip", "check"])
    done = run([python, MAIN_JOB, "--steps", "60"], timeout=180)
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    assert lines["action space"] == "Discrete(5)"
    assert re.match(r"\d+ \(60 steps in [\d.]+ s\)", lines["steps per second"]), lines
    assert lines["simulator stopped"] == "exit status 0"
    assert "Traceback" not in done.stderr, done.stderr


def test_every_module_imports_after_setuptools_is_upgraded(user_venv):
    python, env, _, _ = user_venv
    run([python, "-m", "pip", "install", "-q", "-U", "setuptools"], env=env)
    done = run([python, "-c", """
import importlib, pkgutil, quillavex_core
names = [i.name for i in pkgutil.walk_packages(quillavex_core.__path__, "quillavex_core.")]
for name in names:
    importlib.import_module(name)
print(len(names))
"""], timeout=300)
    assert int(done.stdout) > 50, done.stdout
