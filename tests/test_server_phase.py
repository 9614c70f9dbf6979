"""The transition record: construction and the one-transition shift of
`update`, as the servicer drives it through Reset and Step."""
import inspect
import pickle

import pytest

from quillavex_core.grpc.server.server_phase import State

FIELDS = ["state", "action", "reward", "action_next", "state_next"]


def fields(record):
    return tuple(getattr(record, f) for f in FIELDS)


def test_class_shape():
    assert State.__mro__ == (State, object)
    assert State.__module__ == "quillavex_core.grpc.server.server_phase"
    assert [n for n in vars(State) if not n.startswith("__") or n == "__init__"] == ["__init__", "update"]
    assert str(inspect.signature(State)) == "(state=None, action=None, reward=None, action_next=None, state_next=None)"
    assert str(inspect.signature(State.update)) == "(self, state, action, reward)"
    assert State.update.__qualname__ == "State.update"
    assert pickle.loads(pickle.dumps(State.update)) is State.update


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (None,) * 5),
    (("s",), {}, ("s", None, None, None, None)),
    ((1, 2, 3, 4, 5), {}, (1, 2, 3, 4, 5)),
    ((), {"state_next": "n", "reward": 0.5}, (None, None, 0.5, None, "n")),
])
def test_construction(args, kwargs, expected):
    record = State(*args, **kwargs)
    assert fields(record) == expected
    assert list(vars(record)) == FIELDS


# Each row: the (state, action, reward) given to update, then the five fields after it.
EPISODE = [
    (("s1", "a1", "r1"), (None, None, "r1", "a1", "s1")),
    (("s2", "a2", "r2"), ("s1", "a1", "r2", "a2", "s2")),
    (("s3", "a3", "r3"), ("s2", "a2", "r3", "a3", "s3")),
    (("s4", None, 0.0), ("s3", "a3", 0.0, None, "s4")),
    ((None, "a5", None), ("s4", None, None, "a5", None)),
]


def test_update_shifts_one_transition_per_call():
    # As after a Reset with observation s0: s0 is held only until the first update.
    record = State(state="s0", action=None, reward=None)
    for args, expected in EPISODE:
        assert record.update(*args) is None
        assert fields(record) == expected


def test_update_takes_keywords_and_keeps_objects_unchanged():
    obs, act, reward = [1, 2], {"a": 1}, object()
    record = State()
    record.update(reward=reward, action=act, state=obs)
    assert record.state_next is obs and record.action_next is act and record.reward is reward
    record.update(None, None, 1)
    assert record.state is obs and record.action is act and record.reward == 1


@pytest.mark.parametrize("call, message", [
    (lambda r: r.update(1, 2), "update() missing 1 required positional argument: 'reward'"),
    (lambda r: r.update(1, 2, 3, 4), "update() takes 4 positional arguments but 5 were given"),
    (lambda r: r.update(1, 2, 3, state=1), "update() got multiple values for argument 'state'"),
    (lambda r: r.update(1, 2, 3, done=True), "update() got an unexpected keyword argument 'done'"),
])
def test_wrong_update_calls_leave_the_record_unchanged(call, message):
    record = State(1, 2, 3, 4, 5)
    with pytest.raises(TypeError) as info:
        call(record)
    assert str(info.value) == message
    assert fields(record) == (1, 2, 3, 4, 5)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 2, 3, 4, 5, 6), {}, "__init__() takes from 1 to 6 positional arguments but 7 were given"),
    ((), {"observation": 1}, "__init__() got an unexpected keyword argument 'observation'"),
    ((1,), {"state": 1}, "__init__() got multiple values for argument 'state'"),
])
def test_wrong_construction(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        State(*args, **kwargs)
    assert str(info.value) == message


def test_a_subclass_sees_its_own_attribute_hooks():
    class Logged(State):
        def __init__(self, *args, **kwargs):
            self.writes = []
            super().__init__(*args, **kwargs)

        def __setattr__(self, name, value):
            if name != "writes":
                self.writes.append(name)
            super().__setattr__(name, value)

    record = Logged()
    record.update("s", "a", "r")
    assert record.writes == FIELDS + ["state", "action", "reward", "action_next", "state_next"]
