"""Class records: JsonWriter writes them, JsonReader rebuilds the class."""
import base64
import importlib
import inspect
import json
import os
import re
import sys
import textwrap
import uuid

import cloudpickle
import networkx as nx
import numpy as np
import pytest

from quillavex_core.utils.attribute_map import AttributeMap
from quillavex_core.utils.json_reader import JsonReader
from quillavex_core.utils.json_writer import JsonWriter

THIS = __name__


@pytest.fixture(autouse=True)
def by_value_registry():
    """Withdraws the by-value registrations a test's records made."""
    before = set(cloudpickle.list_registry_pickle_by_value())
    yield
    for name in set(cloudpickle.list_registry_pickle_by_value()) - before:
        if name in sys.modules:
            cloudpickle.unregister_pickle_by_value(sys.modules[name])


@pytest.fixture
def make_module(tmp_path, monkeypatch):
    """Writes a module with a unique name into its own directory on sys.path
    and imports it; returns (module, directory)."""
    made = []

    def make(source, prefix="qvx_rec_user"):
        name = f"{prefix}_{uuid.uuid4().hex[:8]}"
        directory = tmp_path / name
        directory.mkdir()
        (directory / f"{name}.py").write_text(textwrap.dedent(source))
        monkeypatch.syspath_prepend(str(directory))
        made.append(name)
        return importlib.import_module(name), str(directory)

    yield make
    for name in made:
        sys.modules.pop(name, None)


class Outer:
    class Base:
        pass


class Plain:
    pass


class A:
    pass


class B(A):
    pass


class C(A):
    pass


class Diamond(B, C):
    pass


class FromNested(Outer.Base):
    pass


def _local_base():
    class Local:
        pass

    return Local


class WithLocalBase(_local_base(), Outer.Base):
    pass


class Counted:
    calls = 0

    def __init__(self):
        type(self).calls += 1


class NeedsArgument:
    def __init__(self, value):
        self.value = value


OBJ = ["builtins", "object"]


@pytest.mark.parametrize("cls, name, deps", [
    (Plain, "Plain", [OBJ]),
    (Diamond, "Diamond", [[THIS, "B"], [THIS, "C"], [THIS, "A"], OBJ]),
    (FromNested, "FromNested", [[THIS, "Outer.Base"], OBJ]),
    (Outer.Base, "Base", [OBJ]),
    # A function's local class cannot be imported; it travels in the pickle.
    (WithLocalBase, "WithLocalBase", [[THIS, "Outer.Base"], OBJ]),
])
def test_record_names_the_class_and_its_bases(cls, name, deps):
    record = JsonWriter.serialize_cls(cls)
    assert list(record) == ["cls_name", "cls_deps", "cls_src"]
    assert record["cls_name"] == name
    assert record["cls_deps"] == deps
    assert re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", record["cls_src"])
    assert json.dumps(record).startswith('{"cls_name": ')
    assert THIS in cloudpickle.list_registry_pickle_by_value()


@pytest.mark.parametrize("value", [Plain(), len, 3, None, "Plain"])
def test_anything_but_a_class_gives_the_empty_mapping(value):
    assert JsonWriter.serialize_cls(value) == {}
    assert JsonWriter.serialize_cls(cls=value) == {}
    assert THIS not in cloudpickle.list_registry_pickle_by_value()


def test_the_constructor_runs_once_per_record():
    Counted.calls = 0
    JsonWriter.serialize_cls(Counted)
    assert Counted.calls == 1
    JsonWriter.serialize_cls(Counted)
    assert Counted.calls == 2


def test_a_failing_constructor_fails_the_write_before_registering():
    with pytest.raises(TypeError, match="value"):
        JsonWriter.serialize_cls(NeedsArgument)
    assert THIS not in cloudpickle.list_registry_pickle_by_value()


def test_a_class_of_no_loaded_module_is_written_without_registering():
    before = cloudpickle.list_registry_pickle_by_value()
    cls = type("Stray", (), {"__module__": "qvx_no_such_module"})
    record = JsonWriter.serialize_cls(cls)
    assert record["cls_name"] == "Stray" and record["cls_deps"] == [OBJ]
    assert cloudpickle.list_registry_pickle_by_value() == before


def test_registration_stays_in_force_for_the_whole_module(make_module, python):
    module, _ = make_module("""
        class Worker:
            pass

        def helper(x):
            return x * 3
    """)
    JsonWriter.serialize_cls(module.Worker)
    assert module.__name__ in cloudpickle.list_registry_pickle_by_value()
    # A later dump of a plain function of that module carries its code.
    blob = cloudpickle.dumps(module.helper)
    proc = python(f"import pickle; print(pickle.loads({blob!r})(14))")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "42"


def test_serialize_graph_gives_the_adjacency_form():
    g = nx.DiGraph()
    g.add_edge("a", "b", weight=2)
    g.nodes["a"]["kind"] = "start"
    assert JsonWriter.serialize_graph(g=g) == nx.readwrite.json_graph.adjacency_data(g)


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------


def test_a_record_is_read_in_a_process_that_never_imported_the_user_module(make_module, python):
    lib, lib_dir = make_module("""
        class Outer:
            class Base:
                def base_tag(self):
                    return "nested base"
    """, prefix="qvx_rec_lib")
    user, _ = make_module(f"""
        from {lib.__name__} import Outer

        def _mixin():
            class Mixin:
                def tag(self):
                    return "local mixin"
            return Mixin

        def helper(x):
            return x * 2

        class Worker(_mixin(), Outer.Base):
            def run(self, x):
                return helper(x)
    """)
    record = JsonWriter.serialize_cls(user.Worker)
    assert record["cls_deps"] == [[lib.__name__, "Outer.Base"], OBJ]
    proc = python(f"""
        import json, sys
        from quillavex_core.utils.json_reader import JsonReader
        ns = {{}}
        cls = JsonReader.deserialize_cls(json.loads({json.dumps(record)!r}), ns)
        obj = cls()
        print(obj.run(21), obj.tag(), obj.base_tag(), sep="|")
        print(cls.__name__, ns["Worker"] is cls, ns["Outer.Base"] is cls.__mro__[2], ns["object"] is object)
        print({user.__name__!r} in sys.modules)
    """, env={"PYTHONPATH": os.pathsep.join([lib_dir, os.environ.get("PYTHONPATH", "")])})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "42|local mixin|nested base",
        "Worker True True True",
        "False",
    ]


def test_a_record_that_travelled_as_arrays_is_read():
    record = JsonWriter.serialize_cls(Diamond)
    # The value decoder gives lists back as arrays of texts.
    record["cls_deps"] = np.array(record["cls_deps"])
    ns = {}
    cls = JsonReader.deserialize_cls(record, ns)
    assert cls.__name__ == "Diamond" and ns["Diamond"] is cls
    assert ns["A"] is A and ns["B"] is B and ns["object"] is object


@pytest.mark.parametrize("dep, expected", [
    (["os", "path"], lambda: os.path),
    (["json", "tool"], lambda: importlib.import_module("json.tool")),  # a submodule, imported on demand
    (["collections.abc", "Mapping"], lambda: importlib.import_module("collections.abc").Mapping),
    ([THIS, "Outer.Base"], lambda: Outer.Base),
])
def test_dependencies_are_imported_as_from_imports(dep, expected):
    record = dict(JsonWriter.serialize_cls(Plain), cls_deps=[dep])
    ns = {}
    cls = JsonReader.deserialize_cls(data=record, ns=ns)
    assert ns == {dep[1]: expected(), "Plain": cls}


def test_the_caller_namespace_is_changed_in_place_and_keeps_its_entries():
    ns = {"Teacher": "kept"}
    cls = JsonReader.deserialize_cls(JsonWriter.serialize_cls(Plain), ns)
    assert ns == {"Teacher": "kept", "object": object, "Plain": cls}


def test_the_shared_namespace_gathers_every_class_read_without_one():
    shared = inspect.signature(JsonReader.deserialize_cls).parameters["ns"].default
    assert JsonReader.deserialize_cls.__defaults__ == (shared,)
    first = JsonReader.deserialize_cls(JsonWriter.serialize_cls(Diamond))
    second = JsonReader.deserialize_cls(JsonWriter.serialize_cls(FromNested), None)
    assert shared["Diamond"] is first and shared["FromNested"] is second
    assert shared["A"] is A and shared["Outer.Base"] is Outer.Base and shared["object"] is object
    # None never touches the reader module's own globals.
    assert not hasattr(sys.modules[JsonReader.__module__], "Outer.Base")


@pytest.mark.parametrize("drop, key", [("cls_deps", "Plain"), ("cls_name", "")])
def test_absent_name_or_dependencies(drop, key):
    record = JsonWriter.serialize_cls(Plain)
    del record[drop]
    ns = {}
    cls = JsonReader.deserialize_cls(record, ns)
    assert cls.__name__ == "Plain" and ns[key] is cls
    assert ("object" in ns) == (drop != "cls_deps")


EMPTY = re.escape("Could not deserialize the given class as it is empty.")
NOT_PICKLED = r"Could not deserialize the given class: {} as it was not pickled correctly\."


@pytest.mark.parametrize("record, message", [
    ({}, EMPTY),
    ({"cls_name": "X", "cls_deps": [OBJ], "cls_src": ""}, EMPTY),
    ({"cls_name": "X", "cls_src": None}, EMPTY),
    ({"cls_src": "abc"}, NOT_PICKLED.format("Incorrect padding")),
    ({"cls_src": "é"}, NOT_PICKLED.format("string argument should contain only ASCII characters")),
    ({"cls_src": base64.b64encode(b"not a pickle").decode()}, NOT_PICKLED.format(".+")),
    ({"cls_src": 7}, NOT_PICKLED.format(".+")),
])
def test_records_that_hold_no_class_are_refused(record, message):
    ns = {}
    with pytest.raises(ValueError, match=f"^{message}$") as info:
        JsonReader.deserialize_cls(record, ns)
    assert ns == {}
    # The failure of the unpickling stays attached as the context.
    if message != EMPTY:
        assert info.value.__context__ is not None and info.value.__cause__ is None


@pytest.mark.parametrize("data, ns, arg, got", [
    (AttributeMap(), {}, "data", "AttributeMap"),
    ([], {}, "data", "list"),
    (None, {}, "data", "NoneType"),
    ({}, AttributeMap(), "ns", "AttributeMap"),
    ({}, [], "ns", "list"),
], ids=["data-attribute-map", "data-list", "data-none", "ns-attribute-map", "ns-list"])
def test_arguments_must_be_exact_dicts(data, ns, arg, got):
    with pytest.raises(TypeError) as info:
        JsonReader.deserialize_cls(data, ns)
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected dict, got {got})"


@pytest.mark.parametrize("call, message", [
    (lambda: JsonReader.deserialize_cls(), "missing 1 required positional argument: 'data'"),
    (lambda: JsonReader.deserialize_cls({}, {}, {}), "takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: JsonReader.deserialize_cls({}, data={}), "got multiple values for argument 'data'"),
    (lambda: JsonReader.deserialize_cls(record={}), "got an unexpected keyword argument 'record'"),
])
def test_calls_are_bound_like_a_python_function(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


@pytest.mark.parametrize("bad", [
    ["os", "path\nimport {marker}"],
    ["os; import {marker}", "path"],
    ["{marker} as os", "path"],
    ["os", "path as x, {marker}"],
    ["os", "*"],
    ["os", ""],
    ["os", "Outer..Base"],
    [".utils", "x"],
    ["os", "class"],
    [1, "x"],
])
def test_a_malformed_dependency_is_refused_before_any_import(bad, make_module, tmp_path):
    marker, _ = make_module("", prefix="qvx_rec_marker")
    del sys.modules[marker.__name__]
    first, _ = make_module("", prefix="qvx_rec_first")
    del sys.modules[first.__name__]
    deps = [[first.__name__, "__name__"], [part.format(marker=marker.__name__) if isinstance(part, str) else part
                                          for part in bad]]
    record = dict(JsonWriter.serialize_cls(Plain), cls_deps=deps)
    ns = {}
    with pytest.raises(ValueError, match="Could not deserialize the given class as its dependency"):
        JsonReader.deserialize_cls(record, ns)
    assert ns == {}
    assert marker.__name__ not in sys.modules and first.__name__ not in sys.modules


@pytest.mark.parametrize("entry, error", [("a", IndexError), (5, TypeError)])
def test_an_entry_that_is_no_pair_fails_before_any_import(entry, error, make_module):
    first, _ = make_module("", prefix="qvx_rec_first")
    del sys.modules[first.__name__]
    record = dict(JsonWriter.serialize_cls(Plain), cls_deps=[[first.__name__, "__name__"], entry])
    with pytest.raises(error):
        JsonReader.deserialize_cls(record, {})
    assert first.__name__ not in sys.modules


@pytest.mark.parametrize("dep, error, message", [
    (["qvx_not_installed_anywhere", "X"], ModuleNotFoundError, "No module named 'qvx_not_installed_anywhere'"),
    (["os", "nope"], ImportError, "cannot import name 'nope' from 'os' ("),
    ([THIS, "Outer.Nope"], ImportError, f"cannot import name 'Outer.Nope' from '{THIS}' ("),
])
def test_a_missing_dependency_fails_after_the_earlier_ones_are_bound(dep, error, message):
    record = dict(JsonWriter.serialize_cls(Plain), cls_deps=[["os", "path"], dep])
    ns = {}
    with pytest.raises(error) as info:
        JsonReader.deserialize_cls(record, ns)
    assert str(info.value).startswith(message)
    assert ns == {"path": os.path}
