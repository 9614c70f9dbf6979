"""The recipe for a simulator of one's own in an image (docs/simulator-image.md),
followed as written on the test engine (DOCKER_HOST).

The recipe's files come from that page: each fenced block that follows a
line naming `my-sim/FILE` is that file, and its `cp ... my-sim/` commands say which files of the checkout go
beside them. The wheels are the package's own, made by scripts/test with the
recipe's `pip wheel` (the directory is named by QVX_TEST_WHEELS; by default
build/wheels-39 or build/wheels-311 of this checkout). No registry is reachable
here, so the Dockerfile's FROM line, and only that line, names the local
stand-in of the general Python base instead. A pool on the docker target then
runs the image, steps its simulator and stops it.

The image is built once per engine and set of inputs (a label holds their
digest), under a lock shared by the engine's test processes."""
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import threading

import docker
import pytest

from quillavex_core.config.runtime_settings import RuntimeTargetConfig
from quillavex_core.sim.sim_pool import SimPool
from conftest import require_service
from docker_images import (BUILD_TIMEOUT, LABEL, docker_client, engine_lock, ensure_images,  # noqa: F401
                           wait_gone)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECIPE = os.path.join(ROOT, "docs", "simulator-image.md")
DOCKER_IMAGES = os.path.join(ROOT, "tests", "docker_images.py")
PY_TAG = "%d%d" % sys.version_info[:2]
RECIPE_TAG = f"qvx-test/my-sim:cp{PY_TAG}"

pytestmark = pytest.mark.timeout(900)


def recipe_section():
    """The recipe's page."""
    with open(RECIPE, encoding="utf-8") as f:
        return f.read()


def recipe_files(section):
    """The files that the recipe writes, by name: the fenced block after each
    line that begins with `my-sim/NAME` and ends with a colon."""
    lines = section.splitlines()
    files = {}
    i = 0
    while i < len(lines):
        named = re.match(r"`my-sim/([^`/]+)`.*:$", lines[i])
        i += 1
        if not named:
            continue
        while i < len(lines) and not lines[i].strip():
            i += 1
        assert i < len(lines) and lines[i].startswith("```"), f"no code block follows the line naming {named[1]}"
        end = lines.index("```", i + 1)
        files[named[1]] = "\n".join(lines[i + 1:end]) + "\n"
        i = end + 1
    return files


def recipe_copies(section):
    """The checkout's files that the recipe copies into my-sim/."""
    return re.findall(r"^cp (\S+) my-sim/$", section, re.M)


def recipe_wheels():
    """The directory of the package's wheel for this interpreter and the
    wheels of its dependencies."""
    where = os.environ.get("QVX_TEST_WHEELS") or os.path.join(ROOT, "build", f"wheels-{PY_TAG}")
    found = os.path.isdir(where) and [n for n in os.listdir(where)
                                      if n.startswith("quillavex_core-") and f"-cp{PY_TAG}-" in n]
    require_service(found, f"no cp{PY_TAG} wheel of the package in {where}: scripts/test makes it, or "
                           f"`python -m pip wheel -w {where} .` in the checkout")
    return where


def build_context(base, section, wheels):
    """The recipe's build context as a tar file (the recipe's files, the
    checkout's files it copies, wheels/) and the digest of all that goes into
    the image. `base` is the stand-in's tag and image id."""
    files = recipe_files(section)
    assert {"serve.py", "Dockerfile"} <= set(files), sorted(files)
    dockerfile = files["Dockerfile"].splitlines()
    assert re.fullmatch(r"FROM python:3\.\d+-slim(-\w+)?", dockerfile[0]), dockerfile[0]
    files["Dockerfile"] = "\n".join([f"FROM {base[0]}"] + dockerfile[1:]) + "\n"
    copies = recipe_copies(section)
    assert copies, "the recipe copies no simulator file"
    from_disk = {os.path.basename(path): os.path.join(ROOT, path) for path in copies}
    from_disk.update({f"wheels/{name}": os.path.join(wheels, name)
                      for name in os.listdir(wheels) if name.endswith(".whl")})
    digest = hashlib.sha256("\0".join(base).encode())
    context = tempfile.TemporaryFile()
    with tarfile.open(fileobj=context, mode="w") as tar:
        for name, text in sorted(files.items()):
            data = text.encode()
            digest.update(f"{name}\0{len(data)}\0".encode() + data)
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            tar.addfile(info, io.BytesIO(data))
        for name, path in sorted(from_disk.items()):
            with open(path, "rb") as f:
                digest.update(f"{name}\0".encode())
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
            info = tar.gettarinfo(path, arcname=name)
            info.mode, info.uid, info.gid, info.uname, info.gname = 0o644, 0, 0, "", ""
            with open(path, "rb") as f:
                tar.addfile(info, f)
    context.seek(0)
    return context, digest.hexdigest()[:16]


@pytest.fixture(scope="module")
def recipe_image(docker_client):
    """The recipe's image, built FROM the stand-in base; returns its tag."""
    wheels = recipe_wheels()
    base = ensure_images(docker_client, ["python-base"])["python-base"]
    context, digest = build_context((base, docker_client.images.get(base).id), recipe_section(), wheels)
    with context, engine_lock("recipe-image"):
        try:
            previous = docker_client.images.get(RECIPE_TAG)
        except docker.errors.ImageNotFound:
            previous = None
        if previous is not None and (previous.labels or {}).get(LABEL) == digest:
            return RECIPE_TAG
        try:
            docker_client.images.build(fileobj=context, custom_context=True, tag=RECIPE_TAG, labels={LABEL: digest},
                                       rm=True, forcerm=True, timeout=BUILD_TIMEOUT)
        except docker.errors.BuildError as err:
            log = "".join(str(step.get("stream") or step.get("error") or "") for step in err.build_log)
            pytest.fail(f"the recipe's Dockerfile does not build: {err}\n{log}")
        if previous is not None:
            try:
                docker_client.images.remove(previous.id)
            except docker.errors.APIError:
                pass
    return RECIPE_TAG


def test_a_pool_on_the_docker_target_runs_steps_and_stops_the_recipe_image(recipe_image, docker_client,
                                                                          monkeypatch):
    monkeypatch.setattr(SimPool, "ready_pause", 0.2)
    pool = SimPool(RuntimeTargetConfig.model_validate({"docker": {"image": recipe_image}}))
    try:
        sim_id, client = pool.create_with_client("my-sim", {"max_steps": 3})
        ended = {}
        container = docker_client.containers.get(sim_id)
        waiter = threading.Thread(target=lambda: ended.update(container.wait(timeout=120)), daemon=True)
        waiter.start()
        try:
            assert str(client.action_space_info()) == "Discrete(5)"
            observation, info = client.reset()
            assert len(observation) == 4 and "distance" in info
            for steps in (1, 2, 3):
                observation, reward, terminated, truncated, info = client.step(client.action_space_info().sample())
                assert info["steps"] == steps and isinstance(reward, float)
            # The episode length came through Make from env_init.
            assert terminated or truncated
        finally:
            client.disconnect()
        pool.stop_all()
        waiter.join(120)
        # The serving script ends on the engine's SIGTERM (status 0), not
        # through the kill that follows an unanswered stop.
        assert ended.get("StatusCode") == 0, ended
        assert wait_gone(docker_client, sim_id)
    finally:
        for left in list(pool.sims):
            try:
                docker_client.containers.get(left).remove(force=True)
            except docker.errors.NotFound:
                pass


@pytest.mark.parametrize("args, status", [
    (["--help"], 0),
    (["-h"], 0),
    (["simulator", "no-such-image"], 2),
])
def test_the_image_helper_answers_with_its_usage_and_the_image_keys(args, status):
    # No engine: a helper that went on to build would fail with a traceback.
    env = dict(os.environ, DOCKER_HOST="unix:///nonexistent/qvx/docker.sock")
    done = subprocess.run([sys.executable, DOCKER_IMAGES, *args], capture_output=True, text=True, timeout=60,
                          env=env, cwd=tempfile.gettempdir())
    assert done.returncode == status, done.stderr
    out = done.stdout if status == 0 else done.stderr
    assert out.startswith("usage: python tests/docker_images.py [KEY...]\n")
    assert re.search(r"^images:\n  database\n", out, re.M)
    assert re.search(r"^  sim-python +\(on demand\)$", out, re.M)
    assert re.search(r"^  python-base +\(on demand\)$", out, re.M)
    assert "Traceback" not in done.stderr
    if status:
        assert out.endswith("\nunknown image: no-such-image\n") and done.stdout == ""
