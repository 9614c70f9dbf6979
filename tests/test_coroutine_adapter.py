"""The support library's coroutine adapter: C++ coroutines behind Python's
coroutine protocol, driven by asyncio and by hand."""
import asyncio
import collections.abc
import gc
import inspect
import pickle
import types
import warnings
import weakref

import pytest

qvx_test_probe = pytest.importorskip("qvx_test_probe")


async def later(value):
    await asyncio.sleep(0)
    return value


class Echo:
    """An awaitable that yields once, then returns twice what it was sent;
    it records what is thrown into it and whether it was closed."""

    def __init__(self, recover=None):
        self.events = []
        self.recover = recover

    def __await__(self):
        try:
            sent = yield "first"
        except GeneratorExit:
            self.events.append("closed")
            raise
        except Exception as e:  # noqa: BLE001 - the test throws in
            self.events.append(type(e).__name__)
            if self.recover is None:
                raise
            return self.recover
        return sent * 2


class PlainIterator:
    """An awaitable whose iterator has neither throw nor close."""

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: qvx_test_probe.coro_await(later(5)), 5),
        (lambda: qvx_test_probe.coro_await(later((1, 2))), (1, 2)),
        (lambda: qvx_test_probe.coro_await(later(ValueError("v"))), "ValueError"),
        (lambda: qvx_test_probe.coro_sum([later(1), later(2), asyncio.sleep(0.001, result=3)]), 6),
        (lambda: qvx_test_probe.coro_nested(later(7)), ("nested", 7)),
        (lambda: qvx_test_probe.coro_recover(qvx_test_probe.coro_raise(KeyError("k")), later(9)), 9),
        (lambda: qvx_test_probe.coro_await(qvx_test_probe.coro_await(later(4))), 4),
        (lambda: qvx_test_probe.coro_await(types.coroutine(lambda: (yield))()), None),
    ],
    ids=["value", "tuple", "error-as-value", "sum", "nested-cpp", "recover", "cpp-in-cpp", "generator-coroutine"],
)
def test_runs_under_asyncio(make, expected):
    result = asyncio.run(make())
    if expected == "ValueError":
        assert isinstance(result, ValueError)
    else:
        assert result == expected


def test_ensure_future_and_python_await():
    async def main():
        task = asyncio.ensure_future(qvx_test_probe.coro_await(later("t")))
        direct = await qvx_test_probe.coro_await(later("d"))
        return await task, direct

    assert asyncio.run(main()) == ("t", "d")


def test_is_a_coroutine_for_python():
    coro = qvx_test_probe.coro_await(Echo())
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert isinstance(coro.__await__(), collections.abc.Iterator)
        assert coro.cr_running is False
        assert coro.cr_await is None
    finally:
        coro.close()
        gc.collect()


def test_coroutine_function_marks_and_binding():
    fn = qvx_test_probe.Pinger.ping
    pinger = qvx_test_probe.Pinger()
    for f in (fn, pinger.ping):
        assert inspect.iscoroutinefunction(f)
        assert asyncio.iscoroutinefunction(f)
    assert str(inspect.signature(fn)) == "(self, delay=0)"
    assert str(inspect.signature(pinger.ping)) == "(delay=0)"
    assert fn.__qualname__ == "Pinger.ping"
    assert pickle.loads(pickle.dumps(fn)) is fn  # by reference, as a Python function
    # Arguments are bound when the function is called, not when awaited.
    with pytest.raises(TypeError, match="ping"):
        pinger.ping(1, 2)
    coro = pinger.ping(0)
    assert coro.__qualname__ == "Pinger.ping"
    assert "Pinger.ping" in repr(coro)
    assert asyncio.run(coro) is pinger


def test_send_and_throw_reach_the_awaited_iterator():
    echo = Echo()
    coro = qvx_test_probe.coro_await(echo)
    assert coro.send(None) == "first"
    assert coro.cr_await is not None
    with pytest.raises(StopIteration) as stop:
        coro.send(21)
    assert stop.value.value == 42

    recovering = Echo(recover="recovered")
    coro = qvx_test_probe.coro_await(recovering)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("x"))
    assert stop.value.value == "recovered"
    assert recovering.events == ["KeyError"]


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda c: c.send(1), TypeError, "can't send non-None value to a just-started coroutine"),
        (lambda c: c.throw(3), TypeError, "exceptions must be classes or instances deriving from BaseException"),
        (lambda c: c.throw(ValueError("v"), 1), TypeError, "instance exception may not have a separate value"),
        (lambda c: c.throw(ValueError, None, 3), TypeError, "third argument must be a traceback"),
    ],
    ids=["send-value-first", "throw-non-error", "throw-instance-value", "throw-bad-traceback"],
)
def test_protocol_errors(call, error, text):
    coro = qvx_test_probe.coro_await(Echo())
    with pytest.raises(error, match=text):
        call(coro)
    coro.close()


def test_finished_coroutine_cannot_be_reused():
    coro = qvx_test_probe.coro_await(later(1))
    assert asyncio.run(coro) == 1
    for call in (lambda: coro.send(None), lambda: coro.throw(ValueError)):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            call()
    assert coro.close() is None


def test_throw_before_start_raises_at_once_and_finishes():
    log = []
    coro = qvx_test_probe.coro_guarded(Echo(), log)
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    assert log == []  # nothing of the body ran
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_throw_into_an_iterator_without_throw_raises_in_the_frame():
    log = []
    coro = qvx_test_probe.coro_guarded(PlainIterator(), log)
    assert coro.send(None) == "tick"
    with pytest.raises(ValueError):
        coro.throw(ValueError("in frame"))
    assert log == ["ValueError", "unwound"]


def test_cancellation_unwinds_the_cpp_frame():
    log = []

    async def main():
        task = asyncio.ensure_future(qvx_test_probe.coro_guarded(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["CancelledError", "unwound"]


def test_error_of_the_awaitable_reaches_the_caller_with_its_traceback():
    async def fail():
        await asyncio.sleep(0)
        raise LookupError("deep")

    log = []
    with pytest.raises(LookupError, match="deep") as info:
        asyncio.run(qvx_test_probe.coro_guarded(fail(), log))
    assert log == ["LookupError", "unwound"]
    assert any(entry.name == "fail" for entry in info.traceback)


def test_close_closes_the_awaited_iterator_and_unwinds():
    echo = Echo()
    log = []
    coro = qvx_test_probe.coro_guarded(echo, log)
    coro.send(None)
    assert coro.close() is None
    assert echo.events == ["closed"]
    assert log == ["GeneratorExit", "unwound"]
    assert coro.close() is None


def test_a_coroutine_that_ignores_close_is_an_error():
    coro = qvx_test_probe.coro_ignore_exit(Echo(), Echo())
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        del coro
        gc.collect()


def test_stop_iteration_escaping_the_body_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        asyncio.run(qvx_test_probe.coro_raise(StopIteration(3)))
    assert isinstance(info.value.__cause__, StopIteration)


def test_awaiting_what_is_not_awaitable_is_a_type_error():
    with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
        asyncio.run(qvx_test_probe.coro_await(3))


def test_reentering_a_running_coroutine_is_refused():
    class Reenter:
        coro = None

        def __await__(self):
            self.coro.send(None)
            yield

    awaitable = Reenter()
    awaitable.coro = qvx_test_probe.coro_await(awaitable)
    with pytest.raises(ValueError, match="coroutine already executing"):
        awaitable.coro.send(None)


def test_never_awaited_warns_like_python():
    with pytest.warns(RuntimeWarning, match=r"coroutine 'Pinger.ping' was never awaited"):
        qvx_test_probe.Pinger().ping()
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        qvx_test_probe.Pinger().ping().close()
        asyncio.run(qvx_test_probe.Pinger().ping())
        gc.collect()


def test_collecting_a_suspended_coroutine_closes_it():
    echo = Echo()
    log = []
    coro = qvx_test_probe.coro_guarded(echo, log)
    coro.send(None)
    del coro
    gc.collect()
    assert echo.events == ["closed"]
    assert log == ["GeneratorExit", "unwound"]


def test_cycle_through_parameters_is_collected():
    echo = Echo()
    coro = qvx_test_probe.coro_await(echo)
    coro.send(None)
    echo.coro = coro  # the frame's parameter refers back to the coroutine
    ref = weakref.ref(coro)
    del coro, echo
    gc.collect()
    assert ref() is None
