"""Checks the build makes when it is configured: a machine without a usable
C++20 compiler stops at once, naming what it needs and how to get it, before
CMake's own compiler tests; a grpcio-tools whose generated protocol code would
not import beside the runtime ranges of pyproject.toml is refused. And what
the build itself does not show: every source of the support library, which
the build compiles as one translation unit, compiles and links on its own,
and no function-local static that the compiler guards runs Python code."""
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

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


def cxx():
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        found = name and shutil.which(name)
        if found:
            return found
    pytest.skip("no C++ compiler on this machine (CXX, c++, g++ or clang++)")


def test_every_support_source_compiles_and_links_on_its_own(tmp_path):
    # The build compiles the support library as one translation unit, with
    # pybind11 and the umbrella header precompiled: a source that leans on
    # another's includes, or calls a template whose instances only another
    # source makes, builds there and fails in any other build of its own
    # (the fuzz target compiles two of them). Compiled one at a time without
    # the precompiled header (at -O1: inlining, which drops instances a
    # source makes for itself, already runs), and linked as a shared library
    # that may leave nothing but the interpreter's names undefined.
    pybind11 = pytest.importorskip("pybind11")
    compiler = cxx()
    libdir, library = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY") or ""
    if not library.endswith(".so") or not os.path.exists(os.path.join(libdir, library)):
        pytest.skip(f"{sys.executable} has no shared libpython to link against ({library or 'none'})")
    flags = ["-std=c++20", "-O1", "-DNDEBUG", "-fPIC", "-fvisibility=hidden",
             "-I", os.path.join(ROOT, "support", "include"), "-I", pybind11.get_include(),
             "-I", sysconfig.get_paths()["include"]]
    sources = sorted(glob.glob(os.path.join(ROOT, "support", "src", "*.cpp")))
    assert sources

    def compile_one(source):
        obj = tmp_path / (os.path.basename(source) + ".o")
        done = subprocess.run([compiler, *flags, "-c", source, "-o", str(obj)], capture_output=True, text=True,
                              timeout=600)
        return source, done, obj

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        compiled = list(pool.map(compile_one, sources))
    failed = {os.path.basename(source): done.stderr[-3000:] for source, done, _ in compiled if done.returncode != 0}
    assert not failed, failed
    # (The support library's own link option: its personality routine wraps the C++ one.)
    link = [compiler, "-shared", "-o", str(tmp_path / "support.so"), *(str(obj) for _, _, obj in compiled),
            "-Wl,-z,defs", "-Wl,--wrap=__gxx_personality_v0", "-L", libdir,
            "-l" + library[len("lib"):-len(".so")]]
    done = subprocess.run(link, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-5000:]


# The function-local statics of the package's modules that the compiler
# guards (initialized on first use, other threads waiting meanwhile), and why
# each is safe: none runs Python code that could let another thread run
# while it is made. A thread that waits on a guard holds the GIL, so a static
# whose initializer gave the GIL up (a call into Python, a tuple or list made
# while a collection may run finalizers) would leave both threads waiting for
# good; such a value is made when the module is initialized, or behind a
# flag under the GIL, instead.
GUARDED_STATICS = {
    "qvx::stack::(anonymous namespace)::read_bounds()::key",  # an interned text
    "qvx::(anonymous namespace)::send_into(_object*, _object*, pybind11::object&)::send_name",  # an interned text
    "(anonymous namespace)::update(pybind11::args, pybind11::kwargs)::names",  # interned texts
    "qvx::pickled::(anonymous namespace)::table_key()::key",  # random words from the kernel
    "(anonymous namespace)::default_filters()::table",  # a table of C++ values
    "(anonymous namespace)::operations()::ops",  # a table of C++ values
}


def guarded_statics(nm, modules):
    """name -> module of the guarded statics of `modules`; None when they
    carry no symbols (stripped, as an installed wheel's are)."""
    guarded, read = {}, False
    for module in modules:
        done = subprocess.run([nm, "-C", module], capture_output=True, text=True, timeout=60)
        if done.returncode != 0 or not done.stdout:
            continue
        read = True
        for line in done.stdout.splitlines():
            name = line.partition("guard variable for ")[2]
            if name and not name.startswith(("pybind11::", "PyInit_")):
                guarded.setdefault(name, os.path.basename(module))
    return guarded if read else None


def test_no_guarded_static_of_a_module_runs_python_code():
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("no nm (binutils) on this machine")
    import quillavex_core

    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    package = os.path.dirname(quillavex_core.__file__)
    # The modules imported (built in place, or installed), else those the
    # wheel's build left in its build directory, which keep their symbols.
    tag = "cp%d%d" % sys.version_info[:2]
    for modules in (glob.glob(os.path.join(package, "**", "*" + suffix), recursive=True),
                    glob.glob(os.path.join(ROOT, "build", f"{tag}-{tag}-*", "*" + suffix))):
        guarded = guarded_statics(nm, modules)
        if guarded is not None:
            break
    else:
        pytest.skip("the package's modules carry no symbols, and no build directory of the wheel is here")
    assert set(guarded) <= GUARDED_STATICS, {n: m for n, m in guarded.items() if n not in GUARDED_STATICS}
