"""Checks the build makes when it is configured: a machine without a usable
C++20 compiler stops at once, naming what it needs and how to get it, before
CMake's own compiler tests; a grpcio-tools whose generated protocol code would
not import beside the runtime ranges of pyproject.toml is refused."""
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEEDS = ("needs a C++20 compiler: GCC 11 or newer, or Clang 14 or newer. "
         "On Debian or Ubuntu: apt-get install g++")


def cmake():
    found = shutil.which("cmake", path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    if not found:
        pytest.skip("no cmake (a test extra of the package)")
    return found


@pytest.mark.parametrize("env, said", [
    pytest.param({"PATH": "{empty}"}, "No C++ compiler found (looked for c++, g++ or clang++ on PATH).",
                 id="none-on-path"),
    pytest.param({"CXX": "no-such-c++"}, "No C++ compiler found (looked for no-such-c++).", id="cxx-not-found"),
    pytest.param({"CXX": "{fake}"}, "cannot compile C++20", id="not-cxx20"),
])
def test_configure_without_a_cxx20_compiler_fails_first(tmp_path, env, said):
    empty = tmp_path / "empty"
    empty.mkdir()
    fake = tmp_path / "c++"
    fake.write_text("#!/bin/sh\necho 'error: unrecognized option -std=c++20' >&2\nexit 1\n")
    fake.chmod(0o755)
    full_env = {k: v for k, v in os.environ.items() if k not in ("CXX", "CC")}
    full_env.update({k: v.format(empty=empty, fake=fake) for k, v in env.items()})
    done = subprocess.run([cmake(), "-S", ROOT, "-B", str(tmp_path / "build")], env=full_env,
                          capture_output=True, text=True, timeout=120)
    out = done.stdout + done.stderr
    assert done.returncode != 0, out
    assert said in " ".join(out.split())  # CMake wraps its message text
    # The line is whole (not wrapped), and comes before any compiler test.
    assert any(line.strip().endswith(NEEDS) for line in out.splitlines()), out
    assert "CXX compiler identification" not in out and "simple test program" not in out, out


PROTO = os.path.join(ROOT, "quillavex_core", "proto", "quillavex", "v1", "main.proto")


@pytest.mark.parametrize("floors, refused", [
    ({}, None),
    ({"grpcio": "1.0.0"}, "it needs grpcio >= "),
    ({"protobuf": "6.0.0"}, "it needs protobuf 6.x >= "),
    ({"protobuf": "5.29.0"}, "it needs protobuf 6.x >= "),
])
def test_generated_code_must_fit_the_runtime_ranges(tmp_path, floors, refused):
    pytest.importorskip("grpc_tools")
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    for name, floor in floors.items():
        # Every requirement on it, whatever Python its marker is for.
        text, n = re.subn(r'"%s>=[0-9.]+' % name, f'"{name}>={floor}', text)
        assert n >= 1, name
    pyproject = tmp_path / "pyproject.toml"
    pyproject.write_text(text)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "cmake", "check_generated.py"), str(pyproject), PROTO,
                           ROOT], capture_output=True, text=True, timeout=120)
    if refused is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert refused in done.stderr and "Build with the grpcio-tools pyproject.toml names" in done.stderr
