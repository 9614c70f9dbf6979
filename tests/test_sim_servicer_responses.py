"""The Step and Reset responses of SimServicer are the messages the keyword
construction gives: the same fields, values and errors, whether a value is
written as wire bytes or built as a message and copied (spaces, `to_proto`
objects, non-text keys, a replaced encoder)."""
import collections
import functools
import logging

import gymnasium as gym
import numpy as np
import pytest

from quillavex_core.grpc.server.sim_servicer import SimServicer
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.serializer import Serializer


class ToProto:
    def __init__(self, message):
        self.message = message

    def to_proto(self):
        return self.message


class Unsupported:
    pass


class Key(str):
    pass


# Values written as wire bytes and values built as messages, including the
# empty forms whose presence matters.
VALUES = [
    pytest.param(np.linspace(-1, 1, 8, dtype=np.float32), id="vector"),
    pytest.param(np.arange(24, dtype=np.uint8).reshape(2, 3, 4), id="image"),
    pytest.param(np.arange(6).reshape(2, 3)[:, ::2], id="strided"),
    pytest.param(np.array([]), id="empty-array"),
    pytest.param([], id="empty-list"),
    pytest.param([1, "a"], id="mixed-list"),
    pytest.param(np.array([{"x": 1}, None], dtype=object), id="object-array"),
    pytest.param(np.array(["ab", "c"]), id="text-array"),
    pytest.param({}, id="empty-dict"),
    pytest.param((), id="empty-tuple"),
    pytest.param(0, id="zero"),
    pytest.param("", id="empty-text"),
    pytest.param(False, id="false"),
    pytest.param(None, id="none"),
    pytest.param(b"", id="empty-bytes"),
    pytest.param(np.float32(1.5), id="np-float32"),
    pytest.param(np.uint64(5), id="np-uint64"),
    pytest.param({"a": 1, "b": [1, 2], "c": {"d": "e", "f": 2.5}, "g": None, "h": (1, "x")}, id="nested-dict"),
    pytest.param((1, {"z": 1, "y": 2, "x": 3}), id="tuple-with-map"),
    pytest.param({1: 2}, id="non-text-key"),
    pytest.param({"s": gym.spaces.Discrete(2)}, id="dict-with-space"),
    pytest.param(gym.spaces.Discrete(3), id="space"),
    pytest.param(ToProto(proto.DataType(string="p")), id="to-proto-datatype"),
    pytest.param(ToProto(proto.Space()), id="to-proto-space"),
    pytest.param(ToProto(5), id="to-proto-int"),
    pytest.param(Unsupported(), id="unsupported"),
    # the writer's own limits: integer ranges, texts, lengths, nesting, subclasses
    pytest.param((-1, -2**31, 2**31 - 1, np.int8(-3), np.uint32(2**32 - 1), np.int64(-2**63),
                  np.uint64(2**64 - 1), np.uint8(255), True), id="integer-limits"),
    pytest.param(2**31, id="int-beyond-int32"),
    pytest.param((float("nan"), np.float32("inf"), np.float64(-0.0), 1e300), id="floats"),
    pytest.param("\ud800", id="lone-surrogate"),
    pytest.param({"\ud800": 1}, id="lone-surrogate-key"),
    pytest.param({"é": "ü" * 200, "": b"\x00" * 300}, id="long-texts"),
    pytest.param(np.arange(84 * 84 * 3, dtype=np.uint8).reshape(84, 84, 3), id="large-image"),
    pytest.param({"frame": np.ones((84, 84, 3), np.uint8), "t": (np.zeros(2**15), 1)}, id="nested-large-arrays"),
    pytest.param(np.array(5.0), id="zero-dim-array"),
    pytest.param(np.zeros(3, dtype=">f4"), id="big-endian-array"),
    pytest.param(np.zeros((0, 3)), id="empty-2d-array"),
    pytest.param(functools.reduce(lambda inner, _: (inner,), range(100), 1), id="nested-100-levels"),
    pytest.param(collections.OrderedDict(a=1), id="dict-subclass"),
    pytest.param({Key("k"): 1}, id="text-subclass-key"),
    pytest.param([[1, 2], [3, 4]], id="nested-lists"),
    pytest.param([1, [2, 3]], id="ragged-list"),
    pytest.param([1.5, None, "x", b"y", np.int16(2), (1, 2)], id="plain-object-list"),
    pytest.param([{"a": 1}], id="list-of-dicts"),
    pytest.param([Unsupported()], id="list-of-objects"),
    pytest.param(np.array(["2020-01-01"], dtype="datetime64[D]"), id="datetime-array"),
]

SCALARS = [
    pytest.param((1.0, False, True), id="plain"),
    pytest.param((None, None, None), id="nones"),
    pytest.param((0, 0, 0), id="zeros"),
    pytest.param((np.float32(2), np.bool_(True), False), id="numpy"),
    pytest.param(("x", False, False), id="bad-reward"),
    pytest.param((1.0, "y", False), id="bad-terminated"),
    pytest.param((1.0, False, 1.5), id="bad-truncated"),
]


def outcome(build):
    try:
        message = build()
    except Exception as err:  # noqa: BLE001 - the error itself is compared
        return type(err).__name__, str(err)
    # Compared as messages: map entries may travel in another order.
    return type(message).__name__, message, [f.name for f, _ in message.ListFields()]


def expected_step(observation, scalars, info):
    return outcome(lambda: proto.StepResponse(observation=Serializer.serialize(observation), reward=scalars[0],
                                              terminated=scalars[1], truncated=scalars[2],
                                              info=Serializer.serialize(info)))


def served(observation, scalars, info, call):
    class Sim:
        def Step(self, action):
            return (observation, *scalars, info)

        def Reset(self):
            return observation, info

    servicer = SimServicer(Sim)
    servicer._handle_log = lambda *args: None
    request = proto.StepRequest(action=Serializer.serialize(1)) if call == "Step" else proto.ResetRequest()
    logging.disable(logging.CRITICAL)
    try:
        return outcome(lambda: getattr(servicer, call)(request, None))
    finally:
        logging.disable(logging.NOTSET)


# A float or NumPy bool given for a bool field warns the same way on both sides.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("scalars", SCALARS)
@pytest.mark.parametrize("value", VALUES)
def test_step_response_is_the_keyword_construction(value, scalars):
    vector = np.zeros(2)
    for observation, info in ((value, {}), (vector, value), (value, value)):
        assert served(observation, scalars, info, "Step") == expected_step(observation, scalars, info)


@pytest.mark.parametrize("value", VALUES)
def test_reset_response_is_the_keyword_construction(value):
    for observation, info in ((value, {}), (np.zeros(2), value)):
        expected = outcome(lambda: proto.ResetResponse(observation=Serializer.serialize(observation),
                                                       info=Serializer.serialize(info)))
        assert served(observation, (), info, "Reset") == expected


def test_a_replaced_encoder_is_called_for_every_value(monkeypatch):
    seen = []
    original = Serializer.serialize

    def serialize(value):
        seen.append(value)
        return original(value)

    monkeypatch.setattr(Serializer, "serialize", staticmethod(serialize))
    observation = np.zeros(3, dtype=np.float32)
    assert served(observation, (1.0, False, False), {}, "Step") == expected_step(observation, (1.0, False, False), {})
    # seen[0] is the request's action, encoded by the test itself
    assert seen[1] is observation and seen[2] == {}


@pytest.mark.parametrize("operation, value", [
    ("serialize_array", np.zeros(3, dtype=np.float32)),
    ("serialize_dictionary", {"a": 1}),
])
def test_a_replaced_array_or_dictionary_encoder_is_called(monkeypatch, operation, value):
    seen = []
    original = getattr(Serializer, operation)

    def replacement(v):
        seen.append(v)
        return original(v)

    monkeypatch.setattr(Serializer, operation, staticmethod(replacement))
    scalars = (1.0, False, False)
    expected = expected_step(("x", value), scalars, value)
    seen.clear()
    assert served(("x", value), scalars, value, "Step") == expected
    assert [v is value for v in seen] == [True, True]
