"""The simulator interface: abstract operations, their annotation texts and
call shapes, the base Make's argument check, and user subclasses."""
import abc
import inspect
import typing

import pytest

from quillavex_core.grpc.server import server_quillavex
from quillavex_core.grpc.server.server_quillavex import ServerQuillavex

# operation -> (parameters after the instance, annotations)
OPERATIONS = {
    "Make": (["env_id", "env_init"], {"env_id": "str", "return": "EnvSpec"}),
    "ObservationSpaceInfo": ([], {"return": "Space"}),
    "ActionSpaceInfo": ([], {"return": "Space"}),
    "ActionSpaceSample": ([], {"return": "Any"}),
    "Reset": ([], {"return": "Tuple[Any, Dict[str, Any]]"}),
    "Step": (["action"], {"return": "Tuple[Any, SupportsFloat, bool, bool, Dict[str, Any]]"}),
    "Close": ([], {}),
    "SetScenario": (["scenario"], {}),
    "GetScenario": ([], {}),
    "SetRenderMode": (["render_mode"], {}),
    "GetRenderMode": ([], {}),
    "GetRender": ([], {}),
}


def implementation(skip=()):
    """A subclass that implements every operation except those in `skip`."""
    body = {name: (lambda self, *a: None) for name in OPERATIONS if name not in skip}
    return type("Sim", (ServerQuillavex,), body)


class Text(str):
    pass


class CallsUp(ServerQuillavex):
    """Implements every operation by calling the base operation."""


for _name in OPERATIONS:
    def _up(self, *args, _name=_name, **kwargs):
        return getattr(super(CallsUp, self), _name)(*args, **kwargs)
    setattr(CallsUp, _name, _up)
CallsUp.__abstractmethods__ = frozenset()


def test_class_shape():
    assert type(ServerQuillavex) is abc.ABCMeta
    assert ServerQuillavex.__mro__ == (ServerQuillavex, abc.ABC, object)
    assert ServerQuillavex.__module__ == "quillavex_core.grpc.server.server_quillavex"
    assert "twelve operations" in vars(ServerQuillavex)["__doc__"]
    assert [n for n in vars(ServerQuillavex) if n in OPERATIONS] == list(OPERATIONS)
    assert ServerQuillavex.__abstractmethods__ == frozenset(OPERATIONS)
    assert "__init__" not in vars(ServerQuillavex)


@pytest.mark.parametrize("name", OPERATIONS)
def test_operation_is_abstract_with_exact_annotations(name):
    op = ServerQuillavex.__dict__[name]
    assert op.__isabstractmethod__ is True
    assert op.__annotations__ == OPERATIONS[name][1]
    assert (op.__name__, op.__qualname__) == (name, f"ServerQuillavex.{name}")
    assert not inspect.iscoroutinefunction(op)
    assert list(inspect.signature(op).parameters) == ["self"] + OPERATIONS[name][0]


def test_annotation_texts_resolve_in_the_module():
    import gymnasium
    from gymnasium.envs.registration import EnvSpec
    names = vars(server_quillavex)
    assert eval(OPERATIONS["Make"][1]["return"], names) is EnvSpec
    assert eval(OPERATIONS["ObservationSpaceInfo"][1]["return"], names) is gymnasium.Space
    assert eval(OPERATIONS["Step"][1]["return"], names) == typing.Tuple[
        typing.Any, typing.SupportsFloat, bool, bool, typing.Dict[str, typing.Any]]


def test_the_interface_itself_cannot_be_made():
    with pytest.raises(TypeError, match="abstract"):
        ServerQuillavex()


@pytest.mark.parametrize("missing", OPERATIONS)
def test_a_subclass_missing_one_operation_cannot_be_made(missing):
    with pytest.raises(TypeError, match=missing):
        implementation(skip={missing})()
    assert isinstance(implementation()(), ServerQuillavex)


def test_the_base_operations_do_nothing_and_give_none():
    sim = CallsUp()
    for name, (params, _) in OPERATIONS.items():
        args = ["env"] + [None] * (len(params) - 1) if params else []
        assert getattr(sim, name)(*args) is None
        assert getattr(sim, name)(**dict(zip(params, args))) is None
    for value in [None, object(), [1, 2], {"a": 1}]:
        assert sim.Step(value) is None and sim.SetScenario(value) is None
        assert sim.Make("id", value) is None


@pytest.mark.parametrize("env_id, got", [(None, "NoneType"), (1, "int"), (Text("x"), "Text"), (b"x", "bytes")])
def test_the_base_make_checks_env_id(env_id, got):
    with pytest.raises(TypeError) as info:
        CallsUp().Make(env_id, {})
    assert str(info.value) == f"Argument 'env_id' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("call, message", [
    (lambda s: s.Make("id"), "Make() missing 1 required positional argument: 'env_init'"),
    (lambda s: s.Make("id", 1, 2), "Make() takes 3 positional arguments but 4 were given"),
    (lambda s: s.Reset(1), "Reset() takes 1 positional argument but 2 were given"),
    (lambda s: s.Step(), "Step() missing 1 required positional argument: 'action'"),
    (lambda s: s.Step(1, action=1), "Step() got multiple values for argument 'action'"),
    (lambda s: s.SetRenderMode(mode="human"), "SetRenderMode() got an unexpected keyword argument 'mode'"),
])
def test_wrong_calls_get_the_interpreters_type_error(call, message):
    with pytest.raises(TypeError) as info:
        call(CallsUp())
    assert str(info.value) == message


def test_a_main_subclass_travels_by_value(python):
    proc = python("""
        import subprocess, sys, cloudpickle
        from quillavex_core.grpc.server.server_quillavex import ServerQuillavex

        class Sim(ServerQuillavex):
            def Make(self, env_id, env_init):
                super().Make(env_id, env_init)
                self.env_id = env_id
                return {"id": env_id}
            def ObservationSpaceInfo(self): pass
            def ActionSpaceInfo(self): pass
            def ActionSpaceSample(self): return 1
            def Reset(self): return 0, {}
            def Step(self, action): return action, 1.0, False, False, {}
            def Close(self): pass
            def SetScenario(self, scenario): pass
            def GetScenario(self): pass
            def SetRenderMode(self, render_mode): pass
            def GetRenderMode(self): pass
            def GetRender(self): pass

        blob = cloudpickle.dumps(Sim)
        child = ("import pickle, sys\\n"
                 "Sim = pickle.loads(sys.stdin.buffer.read())\\n"
                 "sim = Sim()\\n"
                 "print(sim.Make('cart', None), sim.Step(3), type(Sim).__name__, Sim.__mro__[1].__module__)\\n")
        out = subprocess.run([sys.executable, "-c", child], input=blob, capture_output=True)
        sys.stdout.write(out.stdout.decode() + out.stderr.decode())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == (
        "{'id': 'cart'} (3, 1.0, False, False, {}) ABCMeta quillavex_core.grpc.server.server_quillavex\n")
