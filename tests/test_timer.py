"""The call timer: timing, the root-level gate and the timing events."""
import logging
import time

import pytest

from quillavex_core.utils import timer as timer_module
from quillavex_core.utils.timer import Timer, timer

LOGGER = "quillavex_core.utils.timer"


class RecordingSink:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def sink(self, **kwargs):
        self.calls.append(kwargs)
        if self.fail:
            raise ConnectionError("queue is gone")


@pytest.fixture
def sink(monkeypatch):
    recorder = RecordingSink()
    monkeypatch.setattr(timer_module, "telemetry_sink", recorder)
    return recorder


@pytest.fixture
def root_level(monkeypatch):
    def set_level(level):
        monkeypatch.setattr(logging.getLogger(), "level", level)
    return set_level


def slow_add(a, b=0):
    time.sleep(0.01)
    return a + b


@pytest.mark.parametrize("root, kwargs, sent", [
    (logging.INFO, {}, True),
    (logging.DEBUG, {}, True),
    (logging.WARNING, {}, False),
    (logging.WARNING, {"log_level": 30}, True),
    (logging.WARNING, {"log_level": logging.ERROR}, True),
    (logging.INFO, {"log_level": logging.DEBUG}, False),
])
def test_the_event_is_sent_when_the_level_reaches_the_root_level(sink, root_level, root, kwargs, sent):
    root_level(root)
    timed = timer(**kwargs)(slow_add)
    assert timed(2, b=3) == 5
    if not sent:
        assert sink.calls == []
        return
    [call] = sink.calls
    assert list(call) == ["category", "category_sub", "data"]
    assert call["category"] == "timing_benchmark" and call["category_sub"] == "slow_add"
    assert list(call["data"]) == ["time_ms"] and type(call["data"]["time_ms"]) is float
    assert 9.0 <= call["data"]["time_ms"] < 5000


def test_the_root_level_is_read_at_every_call(sink, root_level):
    timed = timer()(slow_add)
    root_level(logging.WARNING)
    timed(1)
    root_level(logging.INFO)
    timed(1)
    assert len(sink.calls) == 1


def test_a_given_name_is_the_sub_category(sink, root_level):
    root_level(logging.INFO)
    timer("step-call")(slow_add)(1)
    assert sink.calls[0]["category_sub"] == "step-call"


def test_a_failing_call_sends_nothing(sink, root_level):
    root_level(logging.DEBUG)

    @timer()
    def failing():
        raise KeyError("missing")

    with pytest.raises(KeyError, match="missing"):
        failing()
    assert sink.calls == []


def test_arguments_reach_the_function_and_its_result_comes_back(sink, root_level):
    root_level(logging.INFO)
    seen = {}

    @timer()
    def f(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        kwargs["added"] = True
        return object

    given = {"k": [1]}
    assert f(1, "two", **given) is object
    assert seen["args"] == (1, "two") and seen["kwargs"] == {"k": [1], "added": True}
    assert given == {"k": [1]}


def test_decorated_objects(sink, root_level):
    root_level(logging.INFO)
    decorator = timer()
    assert decorator.__name__ == "decorator"
    assert decorator.__doc__ == "Turn the object into a decorator"
    wrapped = decorator(slow_add)
    assert wrapped.__name__ == "wrapper"
    assert not hasattr(wrapped, "__wrapped__")


def test_it_decorates_methods(sink, root_level):
    root_level(logging.INFO)

    class Sim:
        def __init__(self):
            self.steps = 0

        @timer()
        def step(self, n):
            self.steps += n
            return self

        @timer("reset-call", logging.WARNING)
        def reset(self):
            return "reset"

    sim = Sim()
    assert sim.step(2) is sim and sim.steps == 2
    assert sim.reset() == "reset"
    assert [c["category_sub"] for c in sink.calls] == ["step", "reset-call"]


def test_a_failing_sink_keeps_the_result_and_the_timer_goes_on(monkeypatch, caplog, root_level):
    root_level(logging.INFO)
    caplog.set_level(logging.ERROR, LOGGER)
    failing = RecordingSink(fail=True)
    monkeypatch.setattr(timer_module, "telemetry_sink", failing)
    timed = timer()(slow_add)
    assert timed(1, 2) == 3
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Could not sink the timing of slow_add: ConnectionError: queue is gone"]
    working = RecordingSink()
    monkeypatch.setattr(timer_module, "telemetry_sink", working)
    assert timed(2, 2) == 4
    assert len(working.calls) == 1


def test_with_the_real_sink_not_enabled_the_record_is_dropped(root_level, caplog):
    root_level(logging.INFO)
    caplog.set_level(logging.ERROR, LOGGER)
    real = timer_module.telemetry_sink
    assert real._client is None
    assert timer()(slow_add)(4) == 4
    assert real._items.empty()
    # A name that is not text: the sink refuses it; the call keeps its result.
    assert timer(None)(slow_add)(5) == 5
    [message] = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert message == ("Could not sink the timing of None: TypeError: "
                       "Argument 'category_sub' has incorrect type (expected str, got NoneType)")


def test_each_timer_has_its_own_ready_collector():
    a, b = Timer(), Timer()
    assert a.col is not b.col
    assert timer_module.timer is timer and isinstance(timer, Timer)
    assert Timer.__mro__ == (Timer, object)
    assert timer_module.logging is logging and timer_module.time is time
