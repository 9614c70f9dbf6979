"""The package's wheel installs into an environment that already holds other
versions of its dependencies, as users install a library: into a venv with the
newest numpy 2.x and Gymnasium 1.x it keeps both, and the main job runs there;
with setuptools upgraded to its newest (which has no pkg_resources) every
module still imports. At the other end, with every runtime dependency at the
floor pyproject.toml declares, every module imports and the main job runs; and
the distribution's requirements keep out what no longer imports.

The venvs are made from the package index (the newest releases and the floors
are the point) and the wheel of this interpreter that scripts/test builds
(QVX_TEST_WHEELS, as for the recipe test)."""
import json
import os
import re
import subprocess
import sys
import tempfile
from importlib import metadata

import pytest
import tomli
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from conftest import require_service

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY_TAG = "%d%d" % sys.version_info[:2]
MAIN_JOB = os.path.join(ROOT, "examples", "main_job.py")
LOCAL_RUN = os.path.join(ROOT, "examples", "local_run.py")
# What the user had before the package came.
USER_HAS = {"numpy": "numpy>=2,<3", "gymnasium": "gymnasium>=1,<2"}

VERSIONS = """
import importlib.metadata as m, json, sys
print(json.dumps({n: m.version(n) for n in sys.argv[1:]}))
"""


EVERY_MODULE = """
import importlib, pkgutil, quillavex_core
names = [i.name for i in pkgutil.walk_packages(quillavex_core.__path__, "quillavex_core.")]
for name in names:
    importlib.import_module(name)
print(len(names))
"""


def run(cmd, timeout=600, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=tempfile.gettempdir(), **kw)
    assert done.returncode == 0, f"{cmd}\n{done.stdout}\n{done.stderr}"
    return done


def venv_env():
    """The environment for a venv of a test's own: no constraints file reaches
    its installs (pip gets only what is named), and no PYTHONPATH brings in
    another copy of the package (a developer's in-place build)."""
    return {k: v for k, v in os.environ.items() if k not in ("PIP_CONSTRAINT", "PIP_REQUIRE_VIRTUALENV", "PYTHONPATH")}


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
    env = venv_env()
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
    done = run([python, "-c", EVERY_MODULE], timeout=300)
    assert int(done.stdout) > 50, done.stdout


def declared_floors():
    """{name: floor} of every runtime requirement of pyproject.toml that holds
    on this interpreter."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        texts = tomli.load(f)["project"]["dependencies"]
    floors = {}
    for text in texts:
        req = Requirement(text)
        if req.marker is not None and not req.marker.evaluate({"extra": ""}):
            continue
        lows = [spec.version for spec in req.specifier if spec.operator == ">="]
        assert len(lows) == 1, f"{text}: a range has one floor"
        floors[canonicalize_name(req.name)] = lows[0]
    return floors


FLOORS_RUN = pytest.mark.skipif(
    os.environ.get("QVX_TEST_FLOORS") != "1",
    reason="installs every dependency at its floor from the package index: scripts/test runs it in one suite "
           "(QVX_TEST_FLOORS=1)")


@pytest.fixture(scope="module")
def floors_venv(tmp_path_factory):
    """A fresh venv with the package's wheel and every runtime dependency at
    its declared floor; yields (python, floors, versions installed)."""
    wheel = the_wheel()
    floors = declared_floors()
    venv = tmp_path_factory.mktemp("floors") / "venv"
    run([sys.executable, "-m", "venv", str(venv)], timeout=300)
    python = str(venv / "bin" / "python")
    pins = [f"{name}=={floor}" for name, floor in floors.items()]
    run([python, "-m", "pip", "install", "-q", "--find-links", os.path.dirname(wheel), wheel, *pins], env=venv_env())
    versions = json.loads(run([python, "-c", VERSIONS, *floors], env=venv_env()).stdout)
    yield python, floors, versions


@FLOORS_RUN
def test_at_the_floors_every_module_imports(floors_venv):
    python, floors, versions = floors_venv
    assert versions == floors
    run([python, "-m", "pip", "check"], env=venv_env())
    done = run([python, "-c", EVERY_MODULE], timeout=300, env=venv_env())
    assert int(done.stdout) > 50, done.stdout


@FLOORS_RUN
def test_at_the_floors_the_main_job_runs(floors_venv):
    python, _, _ = floors_venv
    done = run([python, LOCAL_RUN, "--episodes", "3"], timeout=300, env=venv_env())
    lines = dict(re.findall(r"^(\S.*?)\s+: (.*)$", done.stdout, re.M))
    assert [k for k in lines if k.startswith("episode ")] == ["episode 1", "episode 2", "episode 3"], done.stdout
    assert lines["simulator stopped"] == "exit status 0"
    assert "Traceback" not in done.stderr, done.stderr


# Versions that the package's dependencies admit but that fail to import on a
# Python the package supports (3.12; 3.10 and 3.11 load them only through a
# deprecated fallback), and the first ones that import everywhere.
@pytest.mark.parametrize("name, refused, floor", [
    ("urllib3", "1.26.4", "1.26.5"),
    ("six", "1.15.0", "1.16.0"),
])
@pytest.mark.parametrize("python_version", ["3.9", "3.10", "3.11", "3.12"])
def test_the_installed_requirements_keep_out_what_does_not_import(name, refused, floor, python_version):
    texts = metadata.distribution("quillavex_core").requires or []
    on_that_python = [req for req in map(Requirement, texts) if canonicalize_name(req.name) == name
                      and (req.marker is None or req.marker.evaluate({"python_version": python_version, "extra": ""}))]
    assert on_that_python, f"no requirement on {name} for Python {python_version}"
    for req in on_that_python:
        assert not req.specifier.contains(refused) and req.specifier.contains(floor), req
