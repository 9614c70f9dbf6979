"""Every module of the package loads, and its public classes are real Python
classes without any binding-library type in their ancestry."""
import importlib
import inspect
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
