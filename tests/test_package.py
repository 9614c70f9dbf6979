"""Every module of the package loads, and its public classes are real Python
classes without any binding-library type in their ancestry; a module that
cannot load names the error that stopped it."""
import importlib
import inspect
import json
import pkgutil

import pytest

import quillavex_core


def all_modules():
    names = []
    for info in pkgutil.walk_packages(quillavex_core.__path__, "quillavex_core."):
        names.append(info.name)
    return sorted(names)


MODULES = all_modules()


def test_the_package_has_its_modules():
    assert "quillavex_core.settings" in MODULES
    assert "quillavex_core.proto.quillavex.v1.main_pb2" in MODULES


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_and_its_classes_are_plain_python_classes(name):
    module = importlib.import_module(name)
    for attr, value in vars(module).items():
        if not inspect.isclass(value) or value.__module__ != name:
            continue
        for klass in value.__mro__:
            origin = f"{type(klass).__module__}.{type(klass).__qualname__} {klass.__module__}"
            assert "pybind11" not in origin, f"{name}.{attr} has {klass!r} in its MRO"
        assert value.__qualname__ == attr or value.__qualname__.endswith("." + attr)


def test_module_loads_in_a_fresh_process(python):
    code = "import importlib\n" + "".join(
        f"importlib.import_module({n!r})\n" for n in MODULES
    )
    proc = python(code, timeout=120)
    assert proc.returncode == 0, proc.stderr


# Imports MODULE after BLOCK has made the import of `docker` fail, as an old or
# broken dependency makes it fail; prints the error's type and text and its
# cause's.
FAILING_IMPORT = """
import importlib, json, sys

class StoreError(Exception):
    __module__ = "store"

class Failing:
    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "docker":
            raise self.error

BLOCK
try:
    importlib.import_module(MODULE)
except BaseException as e:
    cause = e.__cause__
    print(json.dumps([type(e).__name__, str(e), type(cause).__name__ if cause else None,
                      str(cause) if cause else None]))
"""
HALTED = "import of docker halted; None in sys.modules"
NO_DOCKER = "sys.modules['docker'] = None"


def raising(error):
    return f"sys.meta_path.insert(0, Failing({error}))"


@pytest.mark.parametrize("module, block, expected", [
    # The module that imports docker, and one that fails because that one does.
    pytest.param("quillavex_core.utils.docker", NO_DOCKER,
                 ["ImportError", f"initialization failed: ModuleNotFoundError: {HALTED}", "ModuleNotFoundError", HALTED],
                 id="missing"),
    pytest.param("quillavex_core.sim.sim_pool", NO_DOCKER,
                 ["ImportError", f"initialization failed: ModuleNotFoundError: {HALTED}",
                  "ImportError", f"initialization failed: ModuleNotFoundError: {HALTED}"],
                 id="missing-for-a-module-it-imports"),
    pytest.param("quillavex_core.utils.docker", raising("StoreError('disk gone')"),
                 ["ImportError", "initialization failed: store.StoreError: disk gone", "StoreError", "disk gone"],
                 id="error-of-a-module"),
    pytest.param("quillavex_core.utils.docker", raising("OSError()"),
                 ["ImportError", "initialization failed: OSError", "OSError", ""], id="without-text"),
    # Not an error of the module: it goes on as it was raised.
    pytest.param("quillavex_core.utils.docker", raising("KeyboardInterrupt()"),
                 ["KeyboardInterrupt", "", None, None], id="keyboard-interrupt"),
])
def test_a_module_that_fails_to_load_names_the_error_that_stopped_it(python, module, block, expected):
    proc = python(FAILING_IMPORT.replace("BLOCK", block).replace("MODULE", repr(module)), timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == expected
