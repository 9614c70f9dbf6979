"""SimLink reads a Step response as the bytes the simulator sent. Whatever
those bytes are (canonical, merged by a parser, malformed, hostile), the
result is the one the stub's own parsing gives: the same values, the same
errors, the same log lines."""
import logging
from concurrent import futures

import grpc
import gymnasium as gym
import numpy as np
import pytest

from wire_bytes import MAP_ENTRIES, key, ld, varint
from quillavex_core.grpc.client.sim_link import SimLink
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as proto_grpc
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer


# ---------------------------------------------------------------------------
# Wire bytes by hand
# ---------------------------------------------------------------------------

def dt(v):
    return Serializer.serialize(v).SerializeToString()


def tuple_of(*members):
    return ld(10, b"".join(ld(1, m) for m in members))


def array(values, dtype, shape):
    return ld(11, ld(1, values) + ld(2, dtype) + ld(3, b"".join(varint(n) for n in shape)))


def step_response(observation=b"", info=b"", tail=b""):
    return ld(1, observation) + key(2, 1) + np.float64(0.5).tobytes() + key(3, 0) + b"\x01" + ld(5, info) + tail


def nested(levels):
    body = dt(1)
    for _ in range(levels):
        body = tuple_of(body)
    return body


CANONICAL = {
    "vector": proto.StepResponse(observation=Serializer.serialize(np.float32([1, 2])), reward=1.5, terminated=True,
                                 info=Serializer.serialize({"a": 1})).SerializeToString(),
    "image and nested info": proto.StepResponse(
        observation=Serializer.serialize(np.arange(84 * 84 * 3, dtype=np.uint8).reshape(84, 84, 3)),
        truncated=True,
        info=Serializer.serialize({"stats": {"mean": 0.5, "tags": ("x", None)}, "ids": np.arange(3, dtype=np.int64),
                                   "raw": b"\x00", "n": np.uint64(2**64 - 1), "list": [1, 2], "empty": {},
                                   "text": np.array(["ab", "c"])})).SerializeToString(),
    "nothing set": b"",
}

ODD = {
    "observation given twice (merged)": step_response(tuple_of(dt(1.5))) + ld(1, tuple_of(dt("x"))),
    "two members": step_response(dt(1.5) + dt("x")),
    "map value given twice (merged)": step_response(
        dt(0), ld(12, ld(1, ld(1, b"k") + ld(2, tuple_of(dt(1))) + ld(2, tuple_of(dt("y")))))),
    "map key given twice": step_response(dt(0), ld(12, ld(1, ld(1, b"a") + ld(1, b"k") + ld(2, dt(1))))),
    "same map key twice": step_response(dt(0), ld(12, ld(1, ld(1, b"k") + ld(2, dt(1))) +
                                                  ld(1, ld(1, b"k") + ld(2, dt(2))))),
    "unknown fields": step_response(dt(1) + key(30, 0) + varint(7), dt({"a": 1}), key(40, 5) + b"\x00" * 4),
    "unknown group": step_response(dt(1), dt(2), key(9, 3) + key(1, 0) + b"\x01" + key(9, 4)),
    "group in a value": step_response(dt(1) + key(9, 3) + key(9, 4)),
    "field number 0": step_response(dt(1), tail=key(0, 0) + b"\x01"),
    "truncated": CANONICAL["vector"][:-3],
    "length beyond the end": ld(1, dt(1))[:-1],
    "bad UTF-8 text": step_response(ld(8, b"\xff")),
    "bad UTF-8 key": step_response(dt(0), ld(12, ld(1, ld(1, b"\xff") + ld(2, dt(1))))),
    "bad UTF-8 element type": step_response(array(b"\x00" * 8, b"\xff", [2])),
    "nested 40 levels": step_response(nested(40)),
    "nested 120 levels": step_response(nested(120)),
    "unknown member": step_response(key(20, 0) + b"\x01"),
    "space in a map": step_response(dt(0), dt({"s": gym.spaces.Discrete(3)})),
    "array of the wrong size": step_response(array(b"\x00" * 7, b"float32", [2])),
    "bad custom array": step_response(array(b"junk", b"custom", [1])),
    "bool array": step_response(array(b"\xa0", b"bool", [3])),
    "misaligned int64 array": step_response(ld(11, ld(2, b"int64") + ld(1, np.int64([7, -1]).tobytes()) +
                                               ld(3, varint(2)))),
    "reward with another wire type": ld(1, dt(1)) + key(2, 0) + varint(5),
    "packed and unpacked shape": step_response(ld(11, ld(1, b"\x00" * 6) + ld(2, b"uint8") + ld(3, varint(2)) +
                                                  key(3, 0) + varint(3))),
    "groups nested 100000 deep": step_response(dt(1), tail=key(9, 3) * 100000),
    **{f"map: {name}": step_response(dt(0), ld(12, body)) for name, body in MAP_ENTRIES.items()},
    "map in a tuple: k=2 with an unknown field": step_response(
        tuple_of(ld(12, MAP_ENTRIES["k=2 with an unknown field"]))),
}


# A message parser takes a tag only as a varint of at most five bytes that
# fits 32 bits, with a field number from 1 to 2**29-1. Each tag is put first
# in a response and inside its observation value: (tag and its field's
# content, whether a parser takes it).
TAGS = {
    "field number 2**29": (key(2**29, 0) + varint(1), False),
    "field number 2**29 of a text": (key(2**29, 2) + varint(1) + b"x", False),
    "field number 2**32+2, the reward's when cut to 32 bits": (key(2**32 + 2, 1) + np.float64(9).tobytes(), False),
    "field number 2**61-1": (key(2**61 - 1, 0) + varint(1), False),
    "field number 0": (key(0, 0) + varint(1), False),
    "tag of six bytes": (bytes([0xF0, 0x81, 0x80, 0x80, 0x80, 0x00]) + varint(1), False),
    "tag of five bytes past 32 bits": (bytes([0xF8, 0xFF, 0xFF, 0xFF, 0x1F]) + varint(1), False),
    "field number 2**29-1": (key(2**29 - 1, 0) + varint(1), True),
    "tag of five bytes": (bytes([0xF0, 0x81, 0x80, 0x80, 0x00]) + varint(1), True),
}


# A parser reads the body of a `none` member as a message of its own, and
# checks a text field for UTF-8 each time it is given, though only the last
# one counts: (response, whether a parser takes it).
def none_in(body):
    return ld(13, body)


PARSED_ONCE_MORE = {
    "none body with field number 0": (step_response(none_in(key(0, 0) + b"\x01")), False),
    "none body with a cut-off varint": (step_response(none_in(key(1, 0) + b"\x80")), False),
    "none body with a cut-off tag": (step_response(none_in(b"\x80")), False),
    "none body with a length past its end": (step_response(none_in(key(1, 2) + varint(5) + b"ab")), False),
    "none body with a lone end-group": (step_response(none_in(key(1, 4))), False),
    "none body of a map value with field number 0": (
        step_response(dt(0), ld(12, ld(1, ld(1, b"k") + ld(2, none_in(key(0, 0) + b"\x01"))))), False),
    "none body of a tuple element, cut off": (step_response(tuple_of(dt(1), none_in(key(1, 1) + b"\x00"))), False),
    "none body with well-formed unknown fields": (
        step_response(none_in(key(1, 0) + varint(7) + ld(2, b"\xff") + key(3, 5) + b"\x00" * 4)), True),
    "none body with a group": (step_response(none_in(key(1, 3) + key(2, 0) + b"\x01" + key(1, 4))), True),
    "map key twice, the first not UTF-8": (step_response(dt(0), ld(12, ld(1, ld(1, b"\xff") + ld(1, b"k") +
                                                                           ld(2, dt(1))))), False),
    "map key three times, the second not UTF-8": (
        step_response(dt(0), ld(12, ld(1, ld(1, b"a") + ld(1, b"\xc3") + ld(1, b"k") + ld(2, dt(1))))), False),
    "map key twice, the last not UTF-8": (step_response(dt(0), ld(12, ld(1, ld(1, b"k") + ld(1, b"\xff") +
                                                                          ld(2, dt(1))))), False),
    "map key twice, both UTF-8": (step_response(dt(0), ld(12, ld(1, ld(1, b"\xc3\xa9") + ld(1, b"k") +
                                                                  ld(2, dt(1))))), True),
    "element type twice, the first not UTF-8": (
        step_response(ld(11, ld(1, b"\x00" * 8) + ld(2, b"\xff") + ld(2, b"float32") + ld(3, varint(2)))), False),
    "element type twice, both UTF-8": (
        step_response(ld(11, ld(1, b"\x00" * 8) + ld(2, b"int8") + ld(2, b"float32") + ld(3, varint(2)))), True),
}


# ---------------------------------------------------------------------------
# A simulator that answers Step with given bytes
# ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def peer():
    answer = {}
    handler = grpc.method_handlers_generic_handler("quillavex.v1.Quillavex", {
        "Step": grpc.unary_unary_rpc_method_handler(lambda req, ctx: answer["bytes"]),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), options=[("grpc.max_receive_message_length", -1)])
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    yield answer, f"127.0.0.1:{port}"
    server.stop(0)


def comparable(v):
    if isinstance(v, np.ndarray):
        return "array", v.dtype.str, v.shape, v.tobytes() if v.dtype != object else repr(v.tolist()), v.flags.writeable
    if isinstance(v, dict):
        return "dict", sorted((k, comparable(x)) for k, x in v.items())
    if isinstance(v, (tuple, list)):
        return type(v).__name__, [comparable(x) for x in v]
    return type(v).__name__, repr(v)


def outcome(link, capsys, caplog):
    caplog.clear()
    try:
        result = "values", comparable(link.step(1))
    except grpc.RpcError as err:
        result = "rpc error", err.code(), err.details()
    except Exception as err:  # noqa: BLE001 - the error itself is compared
        result = "error", type(err).__name__, str(err)
    return result, capsys.readouterr().out, [(r.levelname, r.getMessage()) for r in caplog.records]


@pytest.mark.parametrize("answer", list(CANONICAL.values()) + list(ODD.values()),
                         ids=list(CANONICAL) + list(ODD))
def test_a_step_response_reads_as_the_stub_parses_it(peer, answer, capsys, caplog):
    holder, address = peer
    holder["bytes"] = answer
    wire = SimLink("run", "sim-w", "env", address, None)
    stub = SimLink("run", "sim-s", "env", address, None)
    stub.client = proto_grpc.QuillavexStub(stub.channel)  # the stub's own parsing only
    assert "_step_wire" in vars(wire.client)
    caplog.set_level(logging.DEBUG)
    try:
        assert outcome(wire, capsys, caplog) == outcome(stub, capsys, caplog)
    finally:
        wire.client = stub.client = None  # no Close to send


def test_the_canonical_response_is_read_without_a_message(peer, monkeypatch):
    """The values come straight from the bytes: the response class is never
    asked to parse them, and a replaced decoder puts the message path back."""
    holder, address = peer
    holder["bytes"] = CANONICAL["image and nested info"]
    link = SimLink("run", "sim-w", "env", address, None)
    parsed = []
    original = proto.StepResponse.FromString

    class Counting:
        @staticmethod
        def FromString(data):
            parsed.append(data)
            return original(data)

    try:
        monkeypatch.setattr(proto, "StepResponse", Counting)
        observation, *_ = link.step(1)
        assert observation.shape == (84, 84, 3) and parsed == []
        seen = []
        decode = Deserializer.deserialize
        monkeypatch.setattr(Deserializer, "deserialize", staticmethod(lambda m: seen.append(m) or decode(m)))
        link.step(1)
        assert len(parsed) == 1 and seen
    finally:
        link.client = None


@pytest.mark.parametrize("replace", ["client", "Step"])
def test_a_replaced_stub_or_step_is_called(peer, replace):
    holder, address = peer
    holder["bytes"] = CANONICAL["vector"]
    link = SimLink("run", "sim-w", "env", address, None)
    sent = []

    def step(req):
        sent.append(req)
        return proto.StepResponse.FromString(CANONICAL["vector"])

    try:
        if replace == "client":
            link.client = type("Stub", (), {"Step": staticmethod(step)})()
        else:
            link.client.Step = step
        assert link.step(3)[1] == 1.5
        assert [Deserializer.deserialize(r.action) for r in sent] == [3]
    finally:
        link.client = None


def check_read_as_parsed(peer, answer, taken, capsys, caplog):
    """The step gives values when a parser takes `answer`, else it fails with
    the stub's error; either way the wire and stub outcomes are the same."""
    holder, address = peer
    holder["bytes"] = answer
    wire = SimLink("run", "sim-w", "env", address, None)
    stub = SimLink("run", "sim-s", "env", address, None)
    stub.client = proto_grpc.QuillavexStub(stub.channel)
    try:
        result = outcome(wire, capsys, caplog)
        assert result == outcome(stub, capsys, caplog)
        if taken:
            assert result[0][0] == "values"
        else:
            assert result[0] == ("rpc error", grpc.StatusCode.INTERNAL, "Exception deserializing response!")
    finally:
        wire.client = stub.client = None


@pytest.mark.parametrize("where", ["first", "in a value"])
@pytest.mark.parametrize("tag, taken", list(TAGS.values()), ids=list(TAGS))
def test_a_tag_a_parser_refuses_fails_the_step_with_its_error(peer, tag, taken, where, capsys, caplog):
    answer = tag + step_response(dt(1)) if where == "first" else step_response(dt(1) + tag)
    check_read_as_parsed(peer, answer, taken, capsys, caplog)


@pytest.mark.parametrize("answer, taken", list(PARSED_ONCE_MORE.values()), ids=list(PARSED_ONCE_MORE))
def test_a_none_body_and_every_text_occurrence_are_checked_as_a_parser_does(peer, answer, taken, capsys, caplog):
    check_read_as_parsed(peer, answer, taken, capsys, caplog)
