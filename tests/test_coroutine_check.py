"""is_coroutine: the code object's flag first, then the marker attribute."""
import functools
import inspect
import types

import pytest

from quillavex_core.utils import coroutine_check
from quillavex_core.utils.coroutine_check import is_coroutine


async def coroutine_function():
    pass


def plain_function():
    pass


def generator_function():
    yield 1


async def async_generator_function():
    yield 1


def marked(value):
    def fn():
        pass
    fn._is_coroutine = value
    return fn


# compiled coroutine functions carry the flag on a code object inspect ignores
compiled = types.SimpleNamespace(__code__=types.SimpleNamespace(co_flags=inspect.CO_COROUTINE | 0x1))


@pytest.mark.parametrize("fn, expected", [
    (coroutine_function, True),
    (plain_function, False),
    (generator_function, False),
    (async_generator_function, False),
    (lambda: None, False),
    (marked(True), True),
    (marked(1), True),
    (marked(False), False),
    (marked(0), False),
    (marked(None), False),
    (marked(""), False),
    (compiled, True),
], ids=lambda v: getattr(v, "__name__", repr(v))[:30])
def test_callables(fn, expected):
    assert is_coroutine(fn) is expected


def test_flag_is_read_where_inspect_does_not_see_a_coroutine_function():
    assert not inspect.iscoroutinefunction(compiled)
    assert coroutine_check.CO_COROUTINE == inspect.CO_COROUTINE


class MarkerRaises:
    __code__ = plain_function.__code__

    @property
    def _is_coroutine(self):
        raise RuntimeError("marker broken")


@pytest.mark.parametrize("obj, error", [
    (int, AttributeError),
    (42, AttributeError),
    (functools.partial(coroutine_function), AttributeError),
    (types.SimpleNamespace(__code__=object(), _is_coroutine=True), AttributeError),
    (MarkerRaises(), RuntimeError),  # only a missing marker means "no"
])
def test_objects_it_cannot_read_raise(obj, error):
    with pytest.raises(error):
        is_coroutine(obj)
