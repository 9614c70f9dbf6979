"""Exception-trapping decorator: the handler is sought on the object at each
trapped exception; without one the very same exception goes on."""
import asyncio
import ctypes

import pytest

from quillavex_core.decorators import trap_exception as trap_module
from quillavex_core.decorators.trap_exception import trap_exception


class Failure(Exception):
    pass


def make(decorator, **members):
    """A class whose `run(fail)` raises a fresh Failure when `fail` is true."""
    def run(self, fail, *args, **kwargs):
        if fail:
            raise Failure("run failed")
        return ("ran", args, kwargs)
    return type("Subject", (), dict(members, run=decorator(run)))


def recording(store):
    def handler(self, e):
        store.append((self, e))
        return "ignored"
    return handler


def raising_handler(self, e):
    raise LookupError("handler failed")


class Broken:
    @property
    def handle_exception(self):
        raise RuntimeError("getter failed")


RECORD = object()  # stands for a handler that records its calls


@pytest.mark.parametrize("args, kwargs, members, outcome", [
    ((), {}, {"handle_exception": RECORD}, "handled"),
    ((), {}, {}, Failure),
    (("on_error",), {}, {"on_error": RECORD}, "handled"),
    ((), {"method": "on_error"}, {"handle_exception": RECORD}, Failure),
    ((), {}, {"handle_exception": raising_handler}, LookupError),
    ((7,), {}, {"handle_exception": RECORD}, TypeError),
    ((), {}, {"handle_exception": Broken.handle_exception}, Failure),
], ids=["handler present", "handler absent", "named otherwise", "named otherwise, default absent",
        "handler raises", "method not text", "getter raises"])
def test_trapped_exception(args, kwargs, members, outcome):
    calls = []
    members = {k: recording(calls) if v is RECORD else v for k, v in members.items()}
    obj = make(trap_exception(*args, **kwargs), **members)()
    assert obj.run(False, 1, k=2) == ("ran", (1,), {"k": 2})  # no failure: nothing sought
    if outcome == "handled":
        assert obj.run(True) is None
        [(seen_self, seen)] = calls
        assert seen_self is obj and type(seen) is Failure
        return
    with pytest.raises(outcome) as info:
        obj.run(True)
    error = info.value
    assert calls == []
    if outcome is Failure:
        assert error.__context__ is None
    else:  # raised while the trapped exception was being handled
        assert type(error.__context__) is Failure and error.__cause__ is None
    if outcome is TypeError:
        assert str(error) == "hasattr(): attribute name must be string"


def test_without_a_handler_the_same_exception_object_is_raised():
    original = Failure("the one")

    class Subject:
        @trap_exception()
        def run(self):
            raise original

    with pytest.raises(Failure) as info:
        Subject().run()
    assert info.value is original


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_pass_even_with_a_handler(interrupt):
    calls = []

    class Subject:
        handle_exception = recording(calls)

        @trap_exception()
        def run(self):
            raise interrupt()

    with pytest.raises(interrupt):
        Subject().run()
    assert calls == []


def test_handler_is_sought_anew_at_each_exception():
    calls = []
    cls = make(trap_exception())
    with_handler, without = cls(), cls()
    with_handler.handle_exception = lambda e: calls.append(e)
    assert with_handler.run(True) is None
    with pytest.raises(Failure):
        without.run(True)
    cls.handle_exception = recording(calls)
    assert without.run(True) is None
    del cls.handle_exception
    with pytest.raises(Failure):
        without.run(True)
    assert len(calls) == 2


def test_names_and_binding():
    decorator = trap_exception()
    assert decorator.__name__ == "decorator"
    assert decorator.__qualname__ == "trap_exception.<locals>.decorator"
    cls = make(decorator)
    wrapped = cls.__dict__["run"]
    assert wrapped.__name__ == "wrapped"
    assert wrapped.__qualname__ == "trap_exception.<locals>.decorator.<locals>.wrapped"
    assert wrapped.__module__ == "quillavex_core.decorators.trap_exception"
    assert not hasattr(wrapped, "__wrapped__")
    assert trap_exception() is not decorator and decorator(print) is not decorator(print)
    assert "handle_exception" in trap_module.__doc__


def test_self_by_keyword_and_argument_errors():
    cls = make(trap_exception())
    obj = cls()
    run = cls.__dict__["run"]
    assert run(self=obj, fail=False) == ("ran", (), {})
    for call, message in [
        (lambda: run(), "missing 1 required positional argument: 'self'"),
        (lambda: run(obj, self=obj), "multiple values for argument 'self'"),
        (lambda: trap_exception("a", "b"), "takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: trap_exception(name="a"), "unexpected keyword argument 'name'"),
        (lambda: trap_exception()(), "missing 1 required positional argument: 'func'"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()
    assert callable(trap_exception()(func=print))


def test_self_by_keyword_leaves_the_callers_mapping_alone():
    # A caller from C hands its own mapping to the call.
    call = ctypes.pythonapi.PyObject_Call
    call.restype, call.argtypes = ctypes.py_object, [ctypes.py_object] * 3
    cls = make(trap_exception())
    obj = cls()
    kwargs = {"self": obj, "fail": False, "k": 1}
    assert call(cls.__dict__["run"], (), kwargs) == ("ran", (), {"k": 1})
    assert kwargs == {"self": obj, "fail": False, "k": 1}


def test_bare_factory_replaces_the_method_with_the_decorator():
    ran = []

    class Subject:
        @trap_exception
        def run(self):
            ran.append(True)

    result = Subject().run()
    assert result.__name__ == "wrapped" and ran == []


def test_exceptions_of_a_coroutine_or_generator_are_not_trapped():
    calls = []

    class Subject:
        handle_exception = recording(calls)

        @trap_exception()
        async def later(self):
            raise Failure("awaited")

        @trap_exception()
        def items(self):
            yield 1
            raise Failure("iterated")

    obj = Subject()
    with pytest.raises(Failure):
        asyncio.run(obj.later())
    with pytest.raises(Failure):
        list(obj.items())
    assert calls == []
