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

from quillavex_core.agent.skill.chooser_skill import ChooserSkill
from quillavex_core.agent.skill.concerted_skill import ConcertedSkill
from quillavex_core.agent.skill.skill import Skill
from quillavex_core.agent.skill.skill_pair import SkillPair
from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
from quillavex_core.grpc.server.interceptors.deadline_interceptor import DeadlineInterceptor
from quillavex_core.grpc.server.server_phase import State
from quillavex_core.grpc.server.server_quillavex import ServerQuillavex
from quillavex_core.k8s.controller_gateway import ControllerGateway
from quillavex_core.k8s.controller_rest_client import ControllerRestClient
from quillavex_core.utils import cluster_direct_jobs, cluster_tools, docker, historian_stack
from quillavex_core.utils import grpc as grpc_util
from quillavex_core.utils import rpc_client_error_hooks, rpc_server_error_hooks
from quillavex_core.utils.cluster_tools import PortForwarder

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
    (Logger.warning, "Logger.warning", "quillavex_core.utils.logger",
     "(self, msg, *args, exc_info=None, stack_info=False, stacklevel=1, extra=None)"),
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
    (Skill.is_trainable, "Skill.is_trainable", "quillavex_core.agent.skill.skill", "(self)"),
    (ChooserSkill.__init__, "ChooserSkill.__init__", "quillavex_core.agent.skill.chooser_skill", None),
    (ChooserSkill.is_repeat, "ChooserSkill.is_repeat", "quillavex_core.agent.skill.chooser_skill", None),
    (ConcertedSkill.get_skill_names, "ConcertedSkill.get_skill_names", "quillavex_core.agent.skill.concerted_skill",
     None),
    (SkillPair.get_name, "SkillPair.get_name", "quillavex_core.agent.skill.skill_pair", None),
    (QuillavexGrpcException.__init__, "QuillavexGrpcException.__init__",
     "quillavex_core.exceptions.quillavex_grpc_exception",
     "(self, error_type, error_message, stack_trace, quillavex_version)"),
    (QuillavexGrpcException.from_json, "QuillavexGrpcException.from_json",
     "quillavex_core.exceptions.quillavex_grpc_exception", None),
    (ServerQuillavex.Make, "ServerQuillavex.Make", "quillavex_core.grpc.server.server_quillavex", None),
    (State.update, "State.update", "quillavex_core.grpc.server.server_phase", "(self, state, action, reward)"),
    (DeadlineInterceptor.check_calls, "DeadlineInterceptor.check_calls",
     "quillavex_core.grpc.server.interceptors.deadline_interceptor", "(self, timeout=15)"),
    (PortForwarder.__init__, "PortForwarder.__init__", "quillavex_core.utils.cluster_tools",
     "(self, service_name, remote_port, local_port=None, namespace=None)"),
    (PortForwarder.run, "PortForwarder.run", "quillavex_core.utils.cluster_tools", "(self, /)"),
    (ControllerRestClient.send_status, "ControllerRestClient.send_status", "quillavex_core.k8s.controller_rest_client",
     "(self, status)"),
    (ControllerGateway.send_heartbeat, "ControllerGateway.send_heartbeat", "quillavex_core.k8s.controller_gateway",
     "(self, /)"),
    (grpc_util.run, "run", "quillavex_core.utils.grpc", "(method, *args, **kwargs)"),
    (rpc_client_error_hooks.handle_exception, "handle_exception", "quillavex_core.utils.rpc_client_error_hooks",
     "(exc_type, exc_value, exc_traceback)"),
    (rpc_server_error_hooks.handle_global_exception, "handle_global_exception",
     "quillavex_core.utils.rpc_server_error_hooks", "(grpc_client)"),
    (cluster_tools.random_id, "random_id", "quillavex_core.utils.cluster_tools", "(length=6)"),
    (cluster_direct_jobs.submit_job, "submit_job", "quillavex_core.utils.cluster_direct_jobs",
     "(config, agent, training_iters=100, namespace='quillavex-train')"),
    (docker.construct_moniker, "construct_moniker", "quillavex_core.utils.docker",
     "(type=None, host='', user='', password='', port='')"),
    (historian_stack.start_historian, "start_historian", "quillavex_core.utils.historian_stack",
     "(postgres_moniker, mqtt_url)"),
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
    Skill.is_trainable, ChooserSkill.__init__, ConcertedSkill.get_skill_names, SkillPair.get_name,
    QuillavexGrpcException.to_json, QuillavexGrpcException.from_json, ServerQuillavex.Make, State.update,
    DeadlineInterceptor.intercept_service, PortForwarder.run, ControllerRestClient.heartbeat,
    ControllerGateway.send_heartbeat, grpc_util.open_channel, rpc_client_error_hooks.handle_exception,
    cluster_tools.random_id, cluster_direct_jobs.submit_job, docker.sim_start, historian_stack.is_running,
], ids=lambda o: f"{o.__module__}.{o.__qualname__}")
def test_functions_pickle_by_reference(obj):
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        assert pickle.loads(pickle.dumps(obj, protocol)) is obj


def test_bound_methods_pickle_as_python_methods_do():
    log = get_logger("quillavex_core.tests.pickle")
    bound = pickle.loads(pickle.dumps(log.warning))
    assert bound.__func__ is Logger.warning and bound.__self__.name == log.name


@pytest.mark.parametrize("make", DECORATORS.values(), ids=DECORATORS.keys())
def test_decorator_results_pickle_as_the_calls_that_make_them(make):
    wrapped = make()(plain)
    copy = pickle.loads(pickle.dumps(wrapped))
    assert copy is not wrapped and copy.__qualname__ == wrapped.__qualname__
    assert inspect.signature(copy) == inspect.signature(wrapped)
    assert copy(1, b=2) == 3


def test_a_main_class_with_decorated_methods_ships_by_value(python):
    done = python("""
        import logging, pickle, subprocess, sys
        import cloudpickle
        from quillavex_core.decorators.trap_exception import trap_exception
        from quillavex_core.utils.timer import timer

        class User:
            @timer("user-step", logging.DEBUG)
            def step(self, x):
                return x * 2

            @trap_exception(method="on_error")
            def risky(self):
                raise ValueError("boom")

            def on_error(self, e):
                self.seen = str(e)

        @timer()
        def free(x):
            return x + 1

        load = ("import pickle, sys; User, free = pickle.loads(sys.stdin.buffer.read()); u = User(); u.risky(); "
                "print(u.step(3), free(1), u.seen)")
        done = subprocess.run([sys.executable, "-X", "dev", "-c", load], input=cloudpickle.dumps((User, free)),
                              capture_output=True)
        print(done.returncode, done.stdout.decode().strip(), done.stderr.decode()[-300:])
    """)
    assert done.stdout.strip() == "0 6 2 boom", done.stdout + done.stderr


def test_a_main_subclass_of_the_timer_ships_with_its_own_state(python):
    done = python("""
        import subprocess, sys
        import cloudpickle
        from quillavex_core.utils.timer import Timer

        class TaggedTimer(Timer):
            def __init__(self, tag):
                super().__init__()
                self.tag = tag

        tagged = TaggedTimer("run-7")

        class User:
            @tagged("user-step")
            def step(self, x):
                return x * 2

        load = ("import pickle, sys; tagged, User = pickle.loads(sys.stdin.buffer.read()); "
                "print(type(tagged).__name__, tagged.tag, User().step(3))")
        done = subprocess.run([sys.executable, "-X", "dev", "-c", load], input=cloudpickle.dumps((tagged, User)),
                              capture_output=True)
        print(done.returncode, done.stdout.decode().strip(), done.stderr.decode()[-300:])
    """)
    assert done.stdout.strip() == "0 TaggedTimer run-7 6", done.stdout + done.stderr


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


@pytest.mark.parametrize("attr", ["__doc__", "__module__"])
def test_a_cycle_through_a_user_set_doc_or_module_is_freed(attr):
    # A tuple cannot be cleared, so only the function can break the cycle; a
    # weak reference would not tell (it is cleared before the cycle is).
    class Held:
        pass

    def alive():
        return sum(type(o) is Held for o in gc.get_objects())

    wrapped = timer()(plain)
    setattr(wrapped, attr, (wrapped, Held()))
    del wrapped
    gc.collect()
    assert alive() == 0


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


# User subclasses of the skill, RPC and cluster classes as users write them:
# in __main__, overriding an operation that calls super(). Each entry: the
# base, the class body, an instance made in __main__ (or None), and a check
# run on the loaded class `cls` and instance `obj` in a fresh process.
SHIPPED = {
    "Skill": ("quillavex_core.agent.skill.skill", """
        def is_trainable(self):
            return ("user", super().is_trainable())
    """, "cls('s', UserTeacher)", "obj.is_trainable()[0] == 'user' and obj.get_impl_cls().__name__ == 'UserTeacher'"),
    "ChooserSkill": ("quillavex_core.agent.skill.chooser_skill", """
        def is_repeat(self):
            return ("user", super().is_repeat())
    """, "cls('c', UserTeacher, ['a', 'b'], UserChooserSkillSettings(repeat_type='repeat'))",
        "obj.is_repeat() == ('user', True) and obj.get_children_names() == ['a', 'b']"),
    "ConcertedSkill": ("quillavex_core.agent.skill.concerted_skill", """
        def get_skill_names(self):
            return ["user"] + super().get_skill_names()
    """, "cls('k', UserCoach, ['a', 'b'])", "obj.get_skill_names() == ['user', 'a', 'b']"),
    "SkillPair": ("quillavex_core.agent.skill.skill_pair", """
        def get_name(self):
            return "user:" + super().get_name()
    """, "cls(UserSkill('x', UserTeacher), UserSkill('y', UserTeacher))", "obj.get_name() == 'user:' + base.get_name(obj)"),
    "ChooserSkillSettings": ("quillavex_core.agent.skill.chooser_skill_settings", """
        note: str = "user"
    """, "cls(order_type='variable')", "obj.note == 'user' and obj.order_type.value == 'variable'"),
    "QuillavexGrpcException": ("quillavex_core.exceptions.quillavex_grpc_exception", """
        def to_json(self):
            return {"user": True, **super().to_json()}
    """, "cls('ValueError', 'bad', 'trace', '1.0')",
        "obj.to_json()['user'] and obj.to_json()['error_message'] == 'bad' and isinstance(obj, Exception)"),
    "ServerQuillavex": ("quillavex_core.grpc.server.server_quillavex", """
        def Make(self, env_id, env_init):
            super().Make(env_id, env_init)
            return "made " + env_id
        ObservationSpaceInfo = ActionSpaceInfo = ActionSpaceSample = Reset = Step = Close = lambda self, *a: None
        SetScenario = GetScenario = SetRenderMode = GetRenderMode = GetRender = lambda self, *a: None
    """, "cls()", "obj.Make('e', {}) == 'made e'"),
    "State": ("quillavex_core.grpc.server.server_phase", """
        def update(self, state, action, reward):
            super().update(state, action, reward)
            return "user"
    """, "cls(1, 2, 3.0)", "obj.update(4, 5, 6.0) == 'user' and obj.state_next == 4"),
    "ClientSettings": ("quillavex_core.grpc.client.client_settings", """
        note: str = "user"
    """, "cls(max_steps=5)", "obj.note == 'user' and obj.max_steps == 5"),
    "DeadlineInterceptor": ("quillavex_core.grpc.server.interceptors.deadline_interceptor", """
        def intercept_service(self, continuation, handler_call_details):
            return ("user", super().intercept_service(continuation, handler_call_details))
    """, "cls(None)", "obj.intercept_service(lambda d: d, 'call') == ('user', 'call')"),
    "PortForwarder": ("quillavex_core.utils.cluster_tools", """
        def stop(self):
            super().stop()
            return "user"
    """, None, "cls('svc', 80).stop() == 'user'"),
    "ControllerRestClient": ("quillavex_core.k8s.controller_rest_client", """
        def send_status(self, status):
            return ("user", super().send_status(status))
    """, "cls(None)", "obj.send_status(JobStatus.DONE) == ('user', None)"),
}

ENUM_MEMBERS = ["SelectorOrderType.VARIABLE", "SelectorRepeatType.REPEAT", "SkillTrainableType.Function",
                "JobStatus.DONE"]


def test_user_subclasses_of_the_skill_rpc_and_cluster_classes_ship_by_value(python, tmp_path):
    blobs = tmp_path / "blobs.pickle"
    header = """
        import importlib, pickle, textwrap
        from quillavex_core.agent.coach import Coach
        from quillavex_core.agent.teaching import Teacher
        from quillavex_core.agent.skill.chooser_skill_settings import ChooserSkillSettings
        from quillavex_core.agent.skill.skill import Skill
        from quillavex_core.agent.skill.skill_kind_enum import SelectorOrderType, SelectorRepeatType, SkillTrainableType
        from quillavex_core.k8s.controller_rest_client import JobStatus
    """
    made = python(header + f"""
        import cloudpickle
        SHIPPED = {SHIPPED!r}

        class UserTeacher(Teacher):
            pass

        class UserCoach(Coach):
            pass

        class UserSkill(Skill):
            pass

        class UserChooserSkillSettings(ChooserSkillSettings):
            pass

        shipped = {{}}
        for name, (module, body, make, _) in SHIPPED.items():
            base = getattr(importlib.import_module(module), name)
            namespace = {{"base": base, "__name__": "__main__"}}
            exec("class User" + name + "(base):\\n" + textwrap.indent(textwrap.dedent(body), "    "), globals(), namespace)
            cls = namespace["User" + name]
            assert cls.__module__ == "__main__"
            shipped[name] = cloudpickle.dumps((cls, eval(make) if make else None))
        shipped["enums"] = cloudpickle.dumps([{", ".join(ENUM_MEMBERS)}])
        with open({str(blobs)!r}, "wb") as f:
            pickle.dump(shipped, f)
        print(sorted(shipped))
    """)
    assert made.returncode == 0, made.stderr
    loaded = python(header + f"""
        SHIPPED = {SHIPPED!r}
        with open({str(blobs)!r}, "rb") as f:
            shipped = pickle.load(f)
        for name, (module, _, make, check) in SHIPPED.items():
            cls, obj = pickle.loads(shipped[name])
            base = getattr(importlib.import_module(module), name)
            assert cls.__mro__[1] is base and cls.__name__ == "User" + name, name
            assert (obj is None) == (make is None) and (obj is None or type(obj) is cls), name
            assert eval(check), name
        assert pickle.loads(shipped["enums"]) == [{", ".join(ENUM_MEMBERS)}]
        assert all(a is b for a, b in zip(pickle.loads(shipped["enums"]), [{", ".join(ENUM_MEMBERS)}]))
        print(sorted(shipped))
    """)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout == made.stdout and len(eval(made.stdout)) == len(SHIPPED) + 1


# ---- parameter names of every public callable -------------------------------------

def public_callables():
    """(path, callable) of every public function and class member the
    package's extension modules define, dunder methods included."""
    import importlib
    import pkgutil
    import re

    import quillavex_core

    found = []
    seen = set()

    def visit(path, value):
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if isinstance(value, property):
            for part in ("fget", "fset", "fdel"):
                if getattr(value, part) is not None:
                    visit(f"{path}.{part}", getattr(value, part))
            return
        if id(value) in seen:
            return
        seen.add(id(value))
        if inspect.isclass(value):
            for name, member in vars(value).items():
                if not name.startswith("_") or re.fullmatch(r"__\w+__", name):
                    if not inspect.isclass(member) or member.__qualname__.startswith(value.__qualname__ + "."):
                        visit(f"{path}.{name}", member)
        elif callable(value):
            found.append((path, value))

    for info in pkgutil.walk_packages(quillavex_core.__path__, "quillavex_core."):
        if info.ispkg or info.name.endswith(("_pb2", "_pb2_grpc")):
            continue
        module = importlib.import_module(info.name)
        for name, value in vars(module).items():
            if not name.startswith("_") and getattr(value, "__module__", None) == info.name:
                visit(f"{info.name}.{name}", value)
    return found


def test_no_public_callable_has_unnamed_parameters():
    import re

    callables = public_callables()
    assert len(callables) > 300
    unnamed = []
    for path, fn in callables:
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            continue  # a builtin slot wrapper inherited unchanged: not ours
        if any(re.fullmatch(r"arg\d+", p) for p in sig.parameters):
            unnamed.append(f"{path}{sig}")
    assert unnamed == []


# ---- the defining module's namespace ----------------------------------------------

@pytest.mark.parametrize("fn, module", [
    (ServerQuillavex.Make, "quillavex_core.grpc.server.server_quillavex"),
    (Serializer.serialize, "quillavex_core.utils.serializer"),
    (get_logger, "quillavex_core.utils.logger"),
    (timer()(plain), "quillavex_core.utils.timer"),
])
def test_globals_are_the_defining_modules_namespace(fn, module):
    import sys

    assert fn.__globals__ is vars(sys.modules[module])
    with pytest.raises(AttributeError):
        fn.__globals__ = {}


def test_a_function_of_a_module_not_loaded_has_an_empty_namespace():
    fn = timer()(plain)
    fn.__module__ = "no_such_module_here"
    assert fn.__globals__ == {}


@pytest.mark.parametrize("name", ["Make", "Step"])
def test_type_hints_of_the_simulator_operations_resolve(name):
    import typing

    from gymnasium.envs.registration import EnvSpec

    hints = typing.get_type_hints(getattr(ServerQuillavex, name))
    assert hints  # every annotation resolved to an object, none left as text
    assert not any(isinstance(h, (str, typing.ForwardRef)) for h in hints.values()), hints
    if name == "Make":
        assert hints["return"] is EnvSpec
