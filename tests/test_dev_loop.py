"""The one-module developer loop: `scripts/dev-build NAME <module target>` in
place, then the module's tests and benchmark against the source tree.

It builds in this checkout's own developer build directory `test` (the one
scripts/test makes for the test probe, so the support library is built
already), which takes a while: it runs when QVX_TEST_DEV_LOOP=1, as
scripts/test sets it."""
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

# A build relinks a few modules and may compile them, on a loaded machine.
BUILD_TIMEOUT = 1500
RUN_TIMEOUT = 600

pytestmark = [
    pytest.mark.skipif(os.environ.get("QVX_TEST_DEV_LOOP") != "1",
                       reason="builds modules in place: scripts/test runs it (QVX_TEST_DEV_LOOP=1)"),
    pytest.mark.timeout(2 * BUILD_TIMEOUT + 3 * RUN_TIMEOUT),
]


def run(args, *, python=sys.executable, timeout=RUN_TIMEOUT, check=True):
    """Runs a command at the repository root with the source tree first on
    the path, as the developer loop does."""
    env = dict(os.environ, PYTHON=str(python),
               PYTHONPATH=os.pathsep.join(p for p in (str(ROOT), os.environ.get("PYTHONPATH")) if p))
    done = subprocess.run([str(a) for a in args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=timeout)
    if check:
        assert done.returncode == 0, f"{args} failed ({done.returncode}):\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    return done


def dev_build(*targets, python=sys.executable):
    return run([ROOT / "scripts" / "dev-build", "test", *targets], python=python, timeout=BUILD_TIMEOUT)


def remove_built(*modules):
    """Removes in-place build outputs, so that only the build under test can
    bring them back (the build directory's objects stay: relinking is cheap)."""
    for module in modules:
        path = ROOT / (module.replace(".", "/") + SUFFIX)
        path.unlink(missing_ok=True)
    for generated in (ROOT / "quillavex_core/proto/quillavex/v1").glob("main_pb2*.py"):
        generated.unlink()


# What importing the codecs needs beyond themselves: the protocol modules,
# and the decoder's settings and logger modules.
CODEC_MODULES = ("quillavex_core.utils.serializer", "quillavex_core.utils.deserializer",
                 "quillavex_core.utils.logger", "quillavex_core.settings")


def test_one_module_target_builds_what_its_tests_import():
    remove_built(*CODEC_MODULES)
    dev_build("quillavex_core_utils_serializer")
    where = run([sys.executable, "-c", "import quillavex_core.utils.serializer as m; print(m.__file__)"])
    assert where.stdout.strip() == str(ROOT / ("quillavex_core/utils/serializer" + SUFFIX))
    run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
         "tests/test_serializer.py"])


def test_codec_targets_run_the_benchmark():
    remove_built(*CODEC_MODULES)
    dev_build("quillavex_core_utils_serializer", "quillavex_core_utils_deserializer")
    for group in ("encode", "decode"):
        done = run([sys.executable, "bench/codec_bench.py", "--group", group, "--payload", "image",
                    "--seconds", "0.01", "--repeats", "1"])
        assert "image" in done.stdout


@pytest.fixture
def sibling_python(tmp_path):
    """Another interpreter of this Python with the same packages: a virtual
    environment that reads this one's site-packages."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, timeout=RUN_TIMEOUT)
    python = venv / "bin" / "python"
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    Path(site, "parent.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    return python


def test_build_name_reused_with_another_interpreter(sibling_python):
    other = os.environ.get("QVX_TEST_OTHER_PYTHON")
    pythons = [sibling_python] + ([Path(other)] if other else [])
    for python in pythons + [Path(sys.executable)]:
        dev_build("quillavex_core_utils_serializer", python=python)
        done = run([python, "-c", textwrap.dedent("""
            from quillavex_core.utils.serializer import Serializer
            print(type(Serializer.serialize(1.5)).__name__)
        """)])
        assert done.stdout.strip() == "DataType", python
        # The protocol code in place is shared by every interpreter's build
        # directory: each build makes it with its own grpcio-tools (Python
        # 3.9's cannot import the newer ones' code).
        tools = run([python, "-c", "import importlib.metadata as m; print(m.version('grpcio-tools'))"])
        generated = (ROOT / "quillavex_core/proto/quillavex/v1/main_pb2_grpc.py").read_text()
        assert f"GRPC_GENERATED_VERSION = '{tools.stdout.strip()}'" in generated, python


def test_interpreter_without_build_dependencies_is_named(tmp_path):
    venv = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True, timeout=RUN_TIMEOUT)
    done = run([ROOT / "scripts" / "dev-build", "test", "quillavex_core_utils_serializer"],
               python=venv / "bin" / "python", check=False)
    assert done.returncode != 0
    assert f"{venv}/bin/python lacks the build dependencies" in done.stderr
    assert "PYTHON=" in done.stderr
