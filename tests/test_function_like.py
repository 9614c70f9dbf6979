"""The package's functions behave like Python functions: names, signatures,
pickling by reference, attribute probes, and collection of the objects they
hold (decorator results on local classes and functions)."""
import asyncio
import gc
import inspect
import pickle
import weakref

import gymnasium as gym
import pytest

from quillavex_core.agent.coach import Coach
from quillavex_core.agent.sensor import Sensor
from quillavex_core.agent.teaching import Teacher
from quillavex_core.decorators.trap_exception import trap_exception
from quillavex_core.utils.attribute_map import AttributeMap
from quillavex_core.utils.coroutine_check import is_coroutine
from quillavex_core.utils import deserializer as deserializer_module
from quillavex_core.utils import gym_space_reader as reader_module
from quillavex_core.utils import serializer as serializer_module
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.gym_space_reader import GymSpaceReader
from quillavex_core.utils.serializer import Serializer
from quillavex_core.utils.json_fallback import JsonFallback
from quillavex_core.utils.json_writer import JsonWriter
from quillavex_core.utils.logger import Logger, get_logger
from quillavex_core.utils.timer import Timer, timer

import qvx_test_probe


def plain(a, b=1):
    return a + b


DECORATORS = {
    "timer": lambda: timer(),
    "timer_named": lambda: timer("named"),
    "trap_exception": lambda: trap_exception(),
    "trap_exception_method": lambda: trap_exception(method="on_error"),
}


@pytest.mark.parametrize("obj, qualname, module, signature", [
    (Teacher.compute_reward, "Teacher.compute_reward", "quillavex_core.agent.teaching",
     "(self, transformed_obs, action, sim_reward)"),
    (Teacher.compute_done, "Teacher.compute_done", "quillavex_core.agent.teaching", None),
    (Sensor.__init__, "Sensor.__init__", "quillavex_core.agent.sensor", "(self, sensor_name, description='')"),
    (Sensor.to_json, "Sensor.to_json", "quillavex_core.agent.sensor", None),
    (Coach.from_json, "Coach.from_json", "quillavex_core.agent.coach", "(data: dict)"),
    (JsonWriter.serialize_cls, "JsonWriter.serialize_cls", "quillavex_core.utils.json_writer", None),
    (JsonFallback.default, "JsonFallback.default", "quillavex_core.utils.json_fallback", None),
    (AttributeMap.__getstate__, "AttributeMap.__getstate__", "quillavex_core.utils.attribute_map", None),
    (Deserializer.deserialize, "Deserializer.deserialize", "quillavex_core.utils.deserializer", "(data)"),
    (Logger.warning, "Logger.warning", "quillavex_core.utils.logger", "(self, arg1, /)"),
    (Serializer.serialize, "Serializer.serialize", "quillavex_core.utils.serializer", "(data)"),
    (Serializer.serialize_space_generic, "Serializer.serialize_space_generic", "quillavex_core.utils.serializer",
     "(msg, shape)"),
    (Serializer.serialize_space_box, "Serializer.serialize_space_box", "quillavex_core.utils.serializer", "(box)"),
    (GymSpaceReader.deserialize_space_box, "GymSpaceReader.deserialize_space_box",
     "quillavex_core.utils.gym_space_reader", "(msg: 'proto.SpaceBox') -> 'gym_space.Box'"),
    (Timer.__call__, "Timer.__call__", "quillavex_core.utils.timer", "(self, name='', log_level=20)"),
    (get_logger, "get_logger", "quillavex_core.utils.logger", "(name)"),
    (trap_exception, "trap_exception", "quillavex_core.decorators.trap_exception", "(method='handle_exception')"),
    (timer(), "Timer.__call__.<locals>.decorator", "quillavex_core.utils.timer", "(func)"),
    (timer()(plain), "Timer.__call__.<locals>.decorator.<locals>.wrapper", "quillavex_core.utils.timer",
     "(*args, **kwargs)"),
    (trap_exception()(plain), "trap_exception.<locals>.decorator.<locals>.wrapped",
     "quillavex_core.decorators.trap_exception", "(self, *args, **kwargs)"),
    (qvx_test_probe.Hooks.act, "Hooks.act", "qvx_test_probe", None),
    (qvx_test_probe.Hooks.twice, "Hooks.twice", "qvx_test_probe", "(arg0, /)"),
    (qvx_test_probe.Hooks.label.fget, "Hooks.label", "qvx_test_probe", "(self, /)"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_names_and_signatures(obj, qualname, module, signature):
    assert (obj.__qualname__, obj.__module__) == (qualname, module)
    assert obj.__name__ == qualname.rsplit(".", 1)[-1]
    sig = inspect.signature(obj)  # never "no signature found"
    if signature is not None:
        assert str(sig) == signature
    assert "pybind11" not in repr(obj)


@pytest.mark.parametrize("obj", [
    Teacher.compute_reward, Teacher.compute_done, Sensor.__init__, Sensor.to_json, Coach.from_json,
    JsonWriter.serialize_cls, JsonFallback.default, AttributeMap.__getstate__, Deserializer.deserialize,
    Logger.warning, Timer.__call__, get_logger, trap_exception, Timer.__init__, Serializer.serialize,
    Serializer.serialize_space_box, GymSpaceReader.deserialize, GymSpaceReader.deserialize_space_box,
    qvx_test_probe.Hooks.label.fget, qvx_test_probe.Hooks.twice,
], ids=lambda o: o.__qualname__)
def test_functions_pickle_by_reference(obj):
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        assert pickle.loads(pickle.dumps(obj, protocol)) is obj


def test_bound_methods_pickle_as_python_methods_do():
    log = get_logger("quillavex_core.tests.pickle")
    bound = pickle.loads(pickle.dumps(log.warning))
    assert bound.__func__ is Logger.warning and bound.__self__.name == log.name


def test_a_local_wrapper_refuses_pickling_as_a_local_python_function_does():
    with pytest.raises((pickle.PicklingError, AttributeError), match="local"):
        pickle.dumps(timer()(plain))


@pytest.mark.parametrize("make", DECORATORS.values(), ids=DECORATORS.keys())
def test_decorator_results_answer_the_probes_of_functions(make):
    wrapped = make()(plain)
    assert is_coroutine(wrapped) is False
    assert asyncio.iscoroutinefunction(wrapped) is False
    assert inspect.iscoroutinefunction(wrapped) is False
    assert inspect.isroutine(wrapped)
    assert wrapped.__defaults__ is None and wrapped.__kwdefaults__ is None
    assert wrapped.__annotations__ == {} and wrapped.__dict__ == {}
    assert wrapped.__code__.co_flags & inspect.CO_COROUTINE == 0
    wrapped.tag = "kept"
    assert vars(wrapped) == {"tag": "kept"}


@pytest.mark.parametrize("make", DECORATORS.values(), ids=DECORATORS.keys())
def test_a_local_class_with_a_decorated_method_calling_super_is_collected(make):
    def build():
        class Base:
            def step(self):
                return 1

        class Local(Base):
            @make()
            def step(self):
                return super().step() + 1

            def on_error(self, e):
                pass

            handle_exception = on_error

        assert Local().step() in (2, None)
        return weakref.ref(Local)

    ref = build()
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("make", DECORATORS.values(), ids=DECORATORS.keys())
def test_a_local_recursive_decorated_function_is_collected(make):
    def build():
        @make()
        def countdown(self, n):
            return n if n <= 0 else countdown(self, n - 1)

        countdown(object(), 3)
        return weakref.ref(countdown)

    ref = build()
    gc.collect()
    assert ref() is None


def test_user_subclasses_of_every_public_class_ship_by_value(python, tmp_path):
    # Every public class and model of the package, subclassed in __main__ of
    # one process, cloudpickled by value and loaded in a fresh one.
    blobs = tmp_path / "blobs.pickle"
    made = python(f"""
        import enum, importlib, pkgutil, pickle, types
        import cloudpickle
        import quillavex_core

        bases = []
        for info in pkgutil.walk_packages(quillavex_core.__path__, "quillavex_core."):
            if info.name.endswith(("_pb2", "_pb2_grpc")) or info.ispkg:
                continue
            module = importlib.import_module(info.name)
            for name, value in sorted(vars(module).items()):
                if (isinstance(value, type) and value.__module__ == info.name and not name.startswith("_")
                        and not (issubclass(value, enum.Enum) and len(value))):
                    bases.append(value)
        assert len(bases) > 30, bases
        shipped = {{}}
        for base in bases:
            sub = types.new_class("User" + base.__name__, (base,),
                                  exec_body=lambda ns: ns.update(__module__="__main__", extra=lambda self: 1))
            shipped[base.__module__ + "." + base.__qualname__] = cloudpickle.dumps(sub)
        with open({str(blobs)!r}, "wb") as f:
            pickle.dump(shipped, f)
        print(len(shipped))
    """)
    assert made.returncode == 0, made.stderr
    loaded = python(f"""
        import importlib, pickle
        with open({str(blobs)!r}, "rb") as f:
            shipped = pickle.load(f)
        for path, blob in shipped.items():
            cls = pickle.loads(blob)
            module, _, name = path.rpartition(".")
            base = getattr(importlib.import_module(module), name)
            assert cls.__mro__[1] is base and cls.__name__ == "User" + name, path
            assert cls.extra(None) == 1
        print(len(shipped))
    """)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout == made.stdout


@pytest.mark.parametrize("module, name, call", [
    (serializer_module, "Serializer", lambda S=Serializer: S.serialize({"a": gym.spaces.Discrete(2)})),
    (deserializer_module, "Deserializer",
     lambda D=Deserializer: D.deserialize(Serializer.serialize({"a": {"b": 1}}))),
    (reader_module, "proto",
     lambda R=GymSpaceReader: R.deserialize(Serializer.serialize(gym.spaces.Tuple([gym.spaces.Discrete(3)])))),
    (reader_module, "gym_space", lambda R=GymSpaceReader: R.deserialize(Serializer.serialize(gym.spaces.Discrete(3)))),
], ids=["encoder", "decoder", "space-reader", "shared-space-code"])
def test_codecs_read_their_module_globals_at_call_time(monkeypatch, module, name, call):
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call()
