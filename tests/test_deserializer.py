"""The value and space decoder `Deserializer`: values and arrays. Its space
readers are checked beside `GymSpaceReader`'s in test_gym_space_reader.py."""
import datetime
import logging
import math
import os
import pickle
import struct
import subprocess
import sys
import tempfile
import textwrap

import gymnasium.spaces as gs
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from wire_bytes import MAP_ENTRIES, ld
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils import deserializer as deserializer_module
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))
from pickled_list_oracle import describe, light_keys_fetched, records  # noqa: E402

LOGGER = "quillavex_core.utils.deserializer"
ARRAY_ERROR = "Could not deserialize array, does the quillavex_core version match for the sim and agent?"
RAW = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64"]


def received(msg):
    """The message as the receiving end holds it: parsed from its bytes."""
    return type(msg).FromString(msg.SerializeToString())


def array_msg(values, dtype, shape):
    return proto.DataType(array=proto.DataTypeArray(values=values, dtype=dtype, shape=shape))


def pickled(items, dtype="custom", shape=None):
    return array_msg(pickle.dumps(items), dtype, [len(items)] if shape is None else shape)


def same(a, b):
    """Equal values, arrays equal in element type, byte order, shape and
    elements (the elements of an array of objects compared as values)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and a.dtype.str == b.dtype.str and a.shape == b.shape):
            return False
        if a.dtype == object:
            return all(same(x, y) for x, y in zip(a.flat, b.flat))
        return np.array_equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def object_array(*items):
    """A one-dimensional array of objects holding `items` as they are."""
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out


# ---------------------------------------------------------------------------
# Members of a DataType
# ---------------------------------------------------------------------------

def nested():
    msg = proto.DataType()
    inner = msg.tuple.values.add().map.values["k"]
    inner.tuple.values.add().int32 = 1
    inner.tuple.values.add().string = "x"
    return msg


F32_TENTH = struct.unpack("f", struct.pack("f", 0.1))[0]  # slightly above 0.1: not the double nearest to it


@pytest.mark.parametrize("msg, expected", [
    (proto.DataType(bool=False), False),
    (proto.DataType(bool=True), True),
    (proto.DataType(int32=0), 0),
    (proto.DataType(int32=-2**31), -2**31),
    (proto.DataType(uint32=2**32 - 1), 2**32 - 1),
    (proto.DataType(int64=-2**63), -2**63),
    (proto.DataType(int64=2**63 - 1), 2**63 - 1),
    (proto.DataType(uint64=2**64 - 1), 2**64 - 1),
    (proto.DataType(float=0.1), F32_TENTH),
    (proto.DataType(double=0.1), 0.1),
    (proto.DataType(string=""), ""),
    (proto.DataType(string="héllo ✓"), "héllo ✓"),
    (proto.DataType(bytes=b""), b""),
    (proto.DataType(bytes=b"\x00\xff"), b"\x00\xff"),
    (proto.DataType(none=proto.DataTypeNone()), None),
    (proto.DataType(tuple=proto.DataTypeTuple()), ()),
    (proto.DataType(map=proto.DataTypeMap()), {}),
    (nested(), ({"k": (1, "x")},)),
    (proto.DataType(), None),
    (proto.DataType.FromString(b""), None),
], ids=lambda v: None if isinstance(v, proto.DataType) else repr(v)[:20])
def test_members_presence_and_width(msg, expected, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for m in (msg, received(msg)):
        assert same(Deserializer.deserialize(m), expected)
        assert same(Deserializer.deserialize_datatype(m), expected)
    assert caplog.records == []


@pytest.mark.parametrize("msg", [
    proto.DataType.FromString(b"\x78\x01"),  # a member this decoder does not know (field 15)
    proto.DataType.FromString(b"\xfa\x01\x00"),  # field 31, an empty message
], ids=["varint", "message"])
def test_unknown_member_is_none_with_one_warning(msg, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert Deserializer.deserialize(msg) is None
    text = f"could not parse type '{proto.DataType}', is it support?"
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [(LOGGER, "WARNING", text)]

    caplog.clear()
    outer = proto.DataType()
    outer.map.values["a"].CopyFrom(msg)
    outer.map.values["b"].int32 = 2
    assert Deserializer.deserialize(outer) == {"a": None, "b": 2}
    assert [r.getMessage() for r in caplog.records] == [text]


def test_warning_goes_through_the_module_logger_of_the_time(monkeypatch):
    lines = []
    monkeypatch.setattr(deserializer_module, "logger", type("L", (), {"warning": lambda self, t: lines.append(t)})())
    assert Deserializer.deserialize(proto.DataType.FromString(b"\x78\x01")) is None
    assert len(lines) == 1


def test_map_keeps_keys_and_the_order_the_message_yields():
    msg = proto.DataType()
    for i in range(40):
        msg.map.values[f"k{i * 7 % 40}"].int32 = i
    msg.map.values[""].string = "empty key"
    for m in (msg, received(msg)):
        result = Deserializer.deserialize(m)
        assert list(result) == list(m.map.values)
        assert result == {k: v.int32 if k else "empty key" for k, v in m.map.values.items()}


# Where a map sits in the value: its DataType's bytes around the map message,
# and where the map is found in the parsed message and in the decoded value.
MAP_PLACES = {
    "alone": (lambda m: ld(12, m), lambda msg: msg, lambda v: v),
    "in a tuple": (lambda m: ld(10, ld(1, ld(12, m))), lambda msg: msg.tuple.values[0], lambda v: v[0]),
    "in a map value": (lambda m: ld(12, ld(1, ld(1, b"outer") + ld(2, ld(12, m)))),
                       lambda msg: msg.map.values["outer"], lambda v: v["outer"]),
}


@pytest.mark.parametrize("place", list(MAP_PLACES.values()), ids=list(MAP_PLACES))
@pytest.mark.parametrize("body", list(MAP_ENTRIES.values()), ids=list(MAP_ENTRIES))
def test_map_entries_read_as_the_parser_reads_them(body, place):
    """Whatever an entry holds, the decoded map is the parsed message's map,
    in its order: an entry the parser keeps out of the map is not read."""
    wrap, map_message, map_value = place
    msg = proto.DataType.FromString(wrap(body))
    parsed = [(k, Deserializer.deserialize(v)) for k, v in map_message(msg).map.values.items()]
    assert list(map_value(Deserializer.deserialize(msg)).items()) == parsed


def test_a_space_member_gives_a_space():
    msg = proto.DataType(space=proto.Space(discrete=proto.SpaceDiscrete(n=3, start=1)))
    assert Deserializer.deserialize(received(msg)) == gs.Discrete(3, start=1)


@pytest.mark.parametrize("data", [None, 3, "text", proto.MakeRequest(), proto.StepResponse(), proto.SpaceConstant(),
                                  proto.DataTypeTuple()])
def test_unsupported_types(data):
    with pytest.raises(ValueError) as e:
        Deserializer.deserialize(data)
    assert str(e.value) == f"[Deserializer] Unsupported Type: {type(data)}"


def test_nesting_deeper_than_the_interpreter_allows_is_a_recursion_error():
    msg = proto.DataType()
    cur = msg
    for _ in range(5000):
        cur = cur.tuple.values.add()
    cur.int32 = 1
    with pytest.raises(RecursionError):
        Deserializer.deserialize(msg)
    # Within the protocol's own nesting limit everything reads back.
    shallow = proto.DataType()
    cur = shallow
    for _ in range(45):
        cur = cur.tuple.values.add()
    cur.int32 = 1
    value = Deserializer.deserialize(received(shallow))
    for _ in range(45):
        (value,) = value
    assert value == 1


# ---------------------------------------------------------------------------
# Stringified
# ---------------------------------------------------------------------------

def test_stringified():
    assert Deserializer.deserialize(proto.Stringified(value="[1, 2]")) == [1, 2]
    assert Deserializer.deserialize_stringified(msg=proto.Stringified(value='{"a": null}')) == {"a": None}
    assert math.isnan(Deserializer.deserialize(proto.Stringified(value="NaN")))
    with pytest.raises(ValueError):
        Deserializer.deserialize(proto.Stringified(value="{"))


# ---------------------------------------------------------------------------
# Raw arrays
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", RAW)
def test_raw_arrays_are_read_only_views_over_the_received_bytes(dtype):
    a = (np.arange(24) % 100).astype(dtype).reshape(2, 3, 4)
    top = received(array_msg(a.tobytes(), dtype, [2, 3, 4]))
    inside = proto.DataType()
    for key in ("a", "bb", "ccc"):  # several payloads at different places of one message
        inside.map.values[key].CopyFrom(top)
    inside = received(inside)

    results = [Deserializer.deserialize(top)] + list(Deserializer.deserialize(inside).values())
    for r in results:
        assert same(r, a)
        assert not r.flags.writeable and not r.flags.owndata and r.flags.aligned
        assert isinstance(r.base, bytes)
        with pytest.raises(ValueError, match="read-only"):
            r[0, 0, 0] = 1
    # The arrays of one message share its bytes; none is a copy of its own.
    assert results[1].base is results[2].base is results[3].base
    assert len(results[1].base) >= 3 * a.nbytes


def test_payloads_moved_to_suit_their_element_type_keep_every_neighbour_intact():
    rng = np.random.default_rng(7)
    msg = proto.DataType()
    expected = {}
    for i in range(120):
        dtype = RAW[i % len(RAW)]
        a = rng.integers(0, 100, size=int(rng.integers(0, 12))).astype(dtype)
        key = "k" * int(rng.integers(1, 9)) + str(i)  # keys of many lengths: payloads at every offset
        e = msg.map.values[key]
        if i % 3 == 0:
            e.tuple.values.add().string = "s" * i
            e = e.tuple.values.add()
            expected[key] = ("s" * i, a)
        else:
            expected[key] = a
        e.array.values = a.tobytes()
        e.array.dtype = dtype
        e.array.shape.append(a.size)
    result = Deserializer.deserialize(received(msg))
    assert same(result, expected)
    for v in result.values():
        arr = v[1] if isinstance(v, tuple) else v
        assert arr.flags.aligned and not arr.flags.writeable


@pytest.mark.parametrize("values, dtype, shape, expected", [
    (struct.pack("<6f", 1, 2, 3, 4, 5, 6), "float32", [2, 3], np.arange(1, 7, dtype=np.float32).reshape(2, 3)),
    (struct.pack("<i", 7), "int32", [], np.array(7, dtype=np.int32)),
    (b"", "float64", [0], np.zeros(0)),
    (b"", "uint8", [0, 3], np.zeros((0, 3), np.uint8)),
])
def test_raw_array_shapes(values, dtype, shape, expected):
    for msg in (array_msg(values, dtype, shape), proto.DataType(tuple=proto.DataTypeTuple(
            values=[array_msg(values, dtype, shape)]))):
        r = Deserializer.deserialize(received(msg))
        r = r[0] if isinstance(r, tuple) else r
        assert same(r, expected) and not r.flags.writeable


@pytest.mark.parametrize("values, dtype, shape", [
    (b"\x00" * 10, "int32", [2]),  # not a multiple of the element size
    (b"\x00" * 8, "int32", [3]),  # element count differs from the shape
    (b"", "int32", []),  # a zero-dimensional array needs one element
    (b"\x00" * 4, "int32", [2**31, 2**31, 8]),  # a shape whose size overflows
])
def test_raw_array_size_errors_are_numpys(values, dtype, shape):
    for msg in (array_msg(values, dtype, shape), proto.DataType(tuple=proto.DataTypeTuple(
            values=[array_msg(values, dtype, shape)]))):
        with pytest.raises(ValueError) as e:
            Deserializer.deserialize(received(msg))
        assert type(e.value) is ValueError


# ---------------------------------------------------------------------------
# Packed bits and pickled payloads
# ---------------------------------------------------------------------------

def test_bool_payload_is_unpacked_bits():
    r = Deserializer.deserialize(array_msg(bytes([160]), "bool", [8]))
    assert same(r, np.array([1, 0, 1, 0, 0, 0, 0, 0], np.uint8))
    r = Deserializer.deserialize(received(array_msg(bytes([160, 1]), "bool", [2, 8])))
    assert same(r, np.array([[1, 0, 1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 1]], np.uint8))
    with pytest.raises(ValueError):
        Deserializer.deserialize(array_msg(bytes([160]), "bool", [3]))


@pytest.mark.parametrize("items, expected", [
    ([True, False, True], np.array([True, False, True])),
    (np.array([1.5, -2.25], np.float16).tolist(), np.array([1.5, -2.25])),
    (["a", "bc"], np.array(["a", "bc"])),
    ([b"x", b"yz"], np.array([b"x", b"yz"])),
    ([1 + 2j, 3j], np.array([1 + 2j, 3j])),
    (np.array(["2020-01-02", "2021-03-04"], "datetime64[D]").tolist(),
     np.array([datetime.date(2020, 1, 2), datetime.date(2021, 3, 4)])),
    (np.array([1, 2], "timedelta64[s]").tolist(), np.array([datetime.timedelta(seconds=1), datetime.timedelta(seconds=2)])),
    ([datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=2))), datetime.time(3, 4)],
     np.array([datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
               datetime.time(3, 4)], dtype=object)),
    ([None, {1, 2}, frozenset({3}), {"k": (1, [2])}], np.array([None, {1, 2}, frozenset({3}), {"k": (1, [2])}],
                                                               dtype=object)),
    (["\ud800", "a\udfff"], np.array(["\ud800", "a\udfff"])),
    ([0.0, -0.0, math.inf, -1e-310], np.array([0.0, -0.0, math.inf, -1e-310])),
    ([2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1], np.array([2 ** 63, -2 ** 63 - 1, 2 ** 64 - 1], dtype=object)),
], ids=["bool", "float16", "str", "bytes", "complex", "date", "timedelta", "datetime", "containers", "lone-surrogates",
        "signed-zeros-and-subnormals", "long-integers"])
def test_pickled_plain_values(items, expected):
    msg = array_msg(pickle.dumps(items, protocol=4), "custom", [len(items)])
    assert same(Deserializer.deserialize(received(msg)), expected)
    # Only the protocol the array writer uses is read.
    for protocol in (2, 3, 5):
        with pytest.raises(Exception, match="^Could not deserialize array") as e:
            Deserializer.deserialize(array_msg(pickle.dumps(items, protocol=protocol), "custom", [len(items)]))
        assert f"pickle protocol {protocol} is not" in str(e.value.__context__)
    # The element type name decides nothing beyond the raw names and "bool".
    assert same(Deserializer.deserialize(pickled(items, dtype="anything")), expected)
    r = Deserializer.deserialize(pickled(items))
    assert r.flags.writeable


def test_pickled_payload_in_the_encoders_form():
    values = {"flags": np.array([[True, False], [False, True]]), "half": np.array([0.5, 1.5], np.float16),
              "big": np.array([1, 2], dtype=">i4")}
    result = Deserializer.deserialize(received(Serializer.serialize(values)))
    assert same(result, {"flags": values["flags"], "half": np.array([0.5, 1.5]), "big": np.array([1, 2])})


class RunsCommand:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.system, (f"touch {self.path}",)


class Plain:
    pass


@pytest.mark.parametrize("make", [
    lambda path: [RunsCommand(path)],
    lambda path: [1, RunsCommand(path)],
    lambda path: {"nested": [RunsCommand(path)]},
    lambda path: [Plain()],
    lambda path: [np.float32(1.0)],  # a NumPy scalar is not a plain value
    lambda path: [eval],
], ids=["os.system", "after-plain-items", "nested", "user-class", "numpy-scalar", "builtin-function"])
def test_pickles_naming_anything_else_are_refused_without_running(make, tmp_path):
    marker = tmp_path / "ran"
    msg = array_msg(pickle.dumps(make(marker)), "custom", [1])
    with pytest.raises(Exception) as e:
        Deserializer.deserialize(received(msg))
    assert type(e.value) is Exception and str(e.value) == f"{ARRAY_ERROR}: {e.value.__context__}"
    assert isinstance(e.value.__context__, pickle.UnpicklingError)
    assert "is forbidden" in str(e.value.__context__)
    assert e.value.__cause__ is None and not e.value.__suppress_context__
    assert not marker.exists()


# Lists of every plain value kind, as the encoder writes them ("custom").
ENCODED_PLAIN_LISTS = {
    "bool": np.array([[True, False], [False, True]]),
    "float16": np.array([0.5, -1.5, 65504], np.float16),
    "complex": np.array([1 + 2j, -3j], np.complex64),
    "short-texts": np.array(["a", "bc", "a"] * 200),
    "long-texts": ["x" * 300, "y" * 70_000],
    "short-bytes": np.array([b"a", b"bc"]),
    "long-bytes": [b"x" * 300, b"y" * 70_000],
    "datetime": np.array(["2020-01-02T03:04:05", "2021-06-07"], "datetime64[s]"),
    "date": np.array(["2020-01-02", "2021-03-04"], "datetime64[D]"),
    "datetime-ns": np.array(["2020-01-02"], "datetime64[ns]"),
    "timedelta": np.array([1, 2], "timedelta64[s]"),
    "objects": np.array([None, 1, -1, 255, 65535, 2 ** 31, -2 ** 31, 2 ** 70, -2 ** 2100, 1.5, True, False, 3j, "s",
                         b"b", {}, {"k": [1, {"n": None}], "t": ((), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4))}, {i: i for i in range(1500)}, {1, 2}, set(range(1500)),
                         frozenset({3}), frozenset(range(1500)), datetime.date(2020, 1, 1), datetime.time(1, 2, 3),
                         datetime.time(1, tzinfo=datetime.timezone.utc), datetime.timedelta(days=1),
                         datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
                         datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=2), "X"))]
                        + [f"text-{i}" for i in range(300)] * 2, dtype=object),
}

# The opcodes the array writer emits for those lists.
ADMITTED_OPCODES = {
    "PROTO", "FRAME", "STOP", "MARK", "MEMOIZE", "BINGET", "LONG_BINGET", "EMPTY_LIST", "APPEND",
    "APPENDS", "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3", "EMPTY_DICT", "SETITEM", "SETITEMS", "EMPTY_SET",
    "ADDITEMS", "FROZENSET", "STACK_GLOBAL", "REDUCE", "NONE", "NEWTRUE", "NEWFALSE", "BININT", "BININT1", "BININT2",
    "LONG1", "LONG4", "BINFLOAT", "SHORT_BINUNICODE", "BINUNICODE", "SHORT_BINBYTES", "BINBYTES",
}


def test_lists_of_every_plain_value_kind_travel_through_custom():
    import pickletools
    emitted = set()
    for name, value in ENCODED_PLAIN_LISTS.items():
        msg = received(Serializer.serialize(value))
        assert msg.array.dtype == "custom", name
        emitted |= {op.name for op, _, _ in pickletools.genops(msg.array.values)}
        expected = np.array(np.asarray(value).ravel().tolist()).reshape(np.shape(value))
        result = Deserializer.deserialize(msg)
        assert result.shape == expected.shape and result.dtype == expected.dtype, name
        assert result.tolist() == expected.tolist(), name
    assert emitted == ADMITTED_OPCODES


def refusal(payload, shape=(0,)):
    with pytest.raises(Exception) as e:
        Deserializer.deserialize(array_msg(payload, "custom", list(shape)))
    assert type(e.value) is Exception and str(e.value) == f"{ARRAY_ERROR}: {e.value.__context__}"
    assert isinstance(e.value.__context__, pickle.UnpicklingError)
    return str(e.value.__context__)


# 33 keys of each kind whose hashes are all the same (the hashes of numbers
# and of tuples of them are not keyed by a secret).
ONE_HASH = {
    "ints": [i * (2 ** 61 - 1) + 1 for i in range(33)],
    "ints-and-floats": [i * (2 ** 61 - 1) + 1 for i in range(2, 19)] + [2.0 ** (61 * k) for k in range(1, 17)],
    "tuples": [(i * (2 ** 61 - 1) + 1, "t") for i in range(33)],
}


@pytest.mark.parametrize("keys", list(ONE_HASH.values()), ids=list(ONE_HASH))
@pytest.mark.parametrize("container", [dict.fromkeys, set, frozenset], ids=["dict", "set", "frozenset"])
def test_a_dict_set_or_frozenset_holds_32_keys_of_one_hash_at_most(container, keys):
    # Each key put in one is compared with each key of its hash before it.
    assert len({hash(k) for k in keys}) == 1
    items = [container(keys[:32])]
    r = Deserializer.deserialize(array_msg(pickle.dumps(items, protocol=4), "custom", [1]))
    assert r[0] == items[0] and len(r[0]) == 32
    why = refusal(pickle.dumps([container(keys)], protocol=4), [1])
    assert why == "more than 32 keys of one hash in a dict, set or frozenset"


def test_every_other_opcode_is_refused_before_unpickling():
    import pickletools
    for op in pickletools.opcodes:
        if op.name in ADMITTED_OPCODES:
            continue
        why = refusal(b"\x80\x04]" + op.code.encode("latin-1") + b"\x00" * 8 + b"a.")
        assert why == f"opcode 0x{ord(op.code):02x} is not one the array writer emits", op.name


@pytest.mark.parametrize("payload, why", [
    (b"\x80\x04]\x94h\x01a.", "a memo index that was never pushed"),
    (b"\x80\x04]\x8c\x09abca.", "a text declares more bytes than the payload holds"),
    (b"\x80\x04]C\x09abca.", "a byte string declares more bytes than the payload holds"),
    (b"\x80\x04]\x8a\x09\x01a.", "LONG1 declares more bytes than the payload holds"),
    (b"\x80\x04]\x8b\xff\xff\xff\xff.", "LONG4 with a negative length"),
    (b"\x80\x04(].", "STOP without exactly one list on the stack"),
    (b"\x80\x04]]." , "STOP without exactly one list on the stack"),
    (b"\x80\x04}.", "STOP without exactly one list on the stack"),
    (b"\x80\x04].]", "bytes after STOP"),
    (b"\x80\x04]", "no STOP opcode"),
    (b"]\x80\x04.", "no pickle protocol header"),
    (b"\x80\x04]\x80\x04.", "a protocol header inside the payload"),
    (b"\x80\x04}K\x01a.", "APPEND on an item of another kind"),
    (b"\x80\x04](K\x01K\x02K\x03u.", "SETITEMS with an odd number of items"),
    (b"\x80\x04](K\x01\x90.", "ADDITEMS on an item of another kind"),
    (b"\x80\x04]e.", "APPENDS without a mark"),
    (b"\x80\x04]\x88(\x88\x88e.", "APPENDS on an item of another kind"),
    (b"\x80\x04]K", "a number declares more bytes than the payload holds"),
    (b"\x80\x04]G\x00\x00.", "a number declares more bytes than the payload holds"),
    (b"\x80\x04](a.", "APPEND finds too few items on the stack"),
    (b"\x80\x04]\x8c\x02osK\x01\x93.", "STACK_GLOBAL without two texts"),
    (b"\x80\x04]\x8c\x02os\x8c\x06system\x93.", "global 'os.system' is forbidden"),
    (b"\x80\x04]\x8c\x08builtins\x8c\x07complex\x93K\x01R.", "REDUCE of anything but a class"),
    (b"\x80\x04" + b"](" * 1001 + b"e" * 1001 + b".", "marks nested too deep"),
    (b"\x80\x04])" + b"\x85" * 999 + b"a.", "items nested too deep"),
    # A dict or set fetched from the memo is never filled again.
    (b"\x80\x04]}\x94h\x00K\x01K\x02sa.", "SETITEM on a list, dict or set fetched from the memo"),
    (b"\x80\x04]\x8f\x94h\x00(K\x01\x90a.", "ADDITEMS on a list, dict or set fetched from the memo"),
    # Nor one filled after it was fetched: it would hold itself (a list
    # fetched into itself, or into a list it holds).
    (b"\x80\x04]\x94(h\x00e.", "APPENDS on a list, dict or set after it was fetched from the memo"),
    (b"\x80\x04]\x94h\x00a.", "APPEND on a list, dict or set after it was fetched from the memo"),
    (b"\x80\x04]\x94]\x94h\x00aa.", "APPEND on a list, dict or set after it was fetched from the memo"),
    (b"\x80\x04]\x8f\x94(h\x00\x85\x90a.", "ADDITEMS on a list, dict or set after it was fetched from the memo"),
    (b"\x80\x04](}\x94K\x01h\x00\x85\x85se.", "SETITEM on a list, dict or set after it was fetched from the memo"),
    # The writer puts no number, boolean or none in the memo.
    *[(b"\x80\x04]" + value + b"\x94a.", "a number, a boolean or none put in the memo")
      for value in (b"K\x01", b"M\x01\x01", b"J\x01\x00\x00\x00", b"\x8a\x01\x01", b"\x8b\x01\x00\x00\x00\x01",
                    b"G" + struct.pack(">d", 0.5), b"N", b"\x88", b"\x89")],
    # It calls set and frozenset never, complex with numbers only.
    (b"\x80\x04]\x8c\x08builtins\x8c\x03set\x93)Ra.", "global 'builtins.set' is forbidden"),
    (b"\x80\x04]\x8c\x08builtins\x8c\x09frozenset\x93)Ra.", "global 'builtins.frozenset' is forbidden"),
    (b"\x80\x04]\x8c\x08builtins\x8c\x07complex\x93\x8c\x031e5\x85Ra.", "builtins.complex called with a text"),
    (b"\x80\x04]\x8c\x08builtins\x8c\x07complex\x93G" + struct.pack(">d", 0.5) + b"\x8c\x011\x86Ra.",
     "builtins.complex called with a text"),
    # Arguments and frames across the end of the frame they start in.
    (b"\x80\x04\x95" + struct.pack("<Q", 4) + b"]G\x00\x00" + b"\x00" * 6 + b"a.",
     "a number runs past the end of its frame"),
    (b"\x80\x04\x95" + struct.pack("<Q", 4) + b"]\x8c\x03a" + b"bca.", "a text runs past the end of its frame"),
    (b"\x80\x04\x95" + struct.pack("<Q", 4) + b"]X\x01\x00" + b"\x00\x00\x00xa.", "BINUNICODE runs past the end of its frame"),
    (b"\x80\x04\x95" + struct.pack("<Q", 12) + b"]\x95" + struct.pack("<Q", 4) + b"K\x01" + b"a.",
     "FRAME runs past the end of its frame"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_payloads_the_array_writer_cannot_have_written_are_refused(payload, why):
    assert refusal(payload) == why


NDARRAY = b"\x8c\x05numpy\x8c\x07ndarray\x93"


def text(value):
    return b"\x8c" + bytes([len(value)]) + value


def ndarray_call(dtype, data=b"\x00" * 8, shape=b"K\x01\x85"):
    """A payload whose one element is numpy.ndarray(shape, dtype, data)."""
    return b"\x80\x04]" + NDARRAY + shape + text(dtype) + b"C" + bytes([len(data)]) + data + b"\x87Ra."


NOT_AN_ARRAY_CALL = "numpy.ndarray called with anything but a shape, an element type arrays travel with and bytes"


@pytest.mark.parametrize("payload, why", [
    # Element types whose arrays hold objects, or that the writer never uses.
    *[(ndarray_call(dtype), NOT_AN_ARRAY_CALL) for dtype in (
        b"|O", b"O", b"|O8", b"<O8", b"object", b"i8,O", b"[('a', 'O')]", b"|V8", b"<M8[s]", b"<m8", b"<f16",
        b"<c32", b"f8", b"=f8", b"<i1", b"|i8", b"<b1", b"|U2", b"<S2", b"<U0", b"|S0", b"<f08", b"<U99999999999")],
    # The element type given as something other than a text, or other arguments.
    (b"\x80\x04]" + NDARRAY + b"K\x01\x85" + text(b"<f8") + b"\x85" + b"C\x08" + b"\x00" * 8 + b"\x87Ra.",
     NOT_AN_ARRAY_CALL),
    (b"\x80\x04]" + NDARRAY + b"(K\x01\x85" + text(b"<f8") + b"C\x08" + b"\x00" * 8 + b"K\x00tRa.", NOT_AN_ARRAY_CALL),
    (b"\x80\x04]" + NDARRAY + b"K\x01\x85" + text(b"<f8") + b"K\x08\x87Ra.", NOT_AN_ARRAY_CALL),
    (b"\x80\x04]" + NDARRAY + b"]" + text(b"<f8") + b"C\x08" + b"\x00" * 8 + b"\x87Ra.", NOT_AN_ARRAY_CALL),
    (b"\x80\x04]" + NDARRAY + b")Ra.", NOT_AN_ARRAY_CALL),
    # The class anywhere but called.
    (b"\x80\x04]" + NDARRAY + b"a.", "numpy.ndarray used as anything but the maker of an array"),
    (b"\x80\x04]}" + text(b"k") + NDARRAY + b"sa.", "numpy.ndarray used as anything but the maker of an array"),
    (b"\x80\x04]" + NDARRAY + b"\x85a.", "numpy.ndarray used as anything but the maker of an array"),
    (b"\x80\x04]\x8c\x08builtins\x8c\x07complex\x93" + NDARRAY + b"\x85Ra.",
     "numpy.ndarray used as anything but the maker of an array"),
    # NumPy's own reconstructors and anything else of NumPy's.
    *[(b"\x80\x04]" + text(module) + text(name) + b"\x93a.",
       f"global '{module.decode()}.{name.decode()}' is forbidden") for module, name in (
        (b"numpy.core.multiarray", b"_reconstruct"), (b"numpy._core.multiarray", b"_reconstruct"),
        (b"numpy.core.multiarray", b"scalar"), (b"numpy._core.multiarray", b"scalar"), (b"numpy", b"dtype"),
        (b"numpy", b"frombuffer"), (b"numpy", b"load"), (b"numpy", b"array"), (b"numpy.core.numeric", b"_frombuffer"),
        (b"numpy", b"ndarray.__new__"), (b"numpy.ma", b"ndarray"))],
], ids=lambda v: None if isinstance(v, bytes) else v)
def test_payloads_reaching_numpy_for_anything_but_an_array_of_plain_elements_are_refused(payload, why):
    assert refusal(payload) == why


@pytest.mark.parametrize("value", [[np.zeros(2)], [np.float32(1.5)], [np.dtype("f8")], [np.str_("x")]],
                         ids=["array", "scalar", "element-type", "text-scalar"])
def test_numpys_own_pickles_are_refused(value):
    assert "is forbidden" in refusal(pickle.dumps(value, protocol=4))


def test_arrays_of_the_admitted_element_types_are_read():
    for dtype in ("<f8", ">i4", "|b1", "<U2", "|S3", "<c8", "|u1"):
        item = np.dtype(dtype).itemsize
        r = Deserializer.deserialize(array_msg(ndarray_call(dtype.encode(), b"\x01" * item), "custom", [1]))
        assert r.dtype == object and r.shape == (1,), dtype
        assert r[0].dtype == np.dtype(dtype) and r[0].shape == (1,), dtype
    # A shape the bytes do not hold is NumPy's error, before anything is read.
    with pytest.raises(Exception) as e:
        Deserializer.deserialize(array_msg(ndarray_call(b"<f8", shape=b"K\x02\x85"), "custom", [1]))
    assert type(e.value) is Exception and str(e.value) == f"{ARRAY_ERROR}: TypeError: {e.value.__context__}"
    assert isinstance(e.value.__context__, TypeError)


# Lists and tuples fetched from the memo again, as CPython's pickler writes
# values that share them (a peer's dicts sharing one list of key tuples): read
# as CPython's unpickler reads them, one object wherever it is reached.
KEY_TUPLES = [(i, j) for i in range(4) for j in range(5)]
SHARED_LIST = [1.5, "t", (2, 3)]
SHARED_TUPLE = (1, (2, "x"), frozenset({3}))
SHARED_SEQUENCES = {
    "dicts-sharing-key-tuples": pickle.dumps([dict.fromkeys(KEY_TUPLES, x / 2) for x in range(40)], protocol=4),
    "a-list-reached-three-times": pickle.dumps([SHARED_LIST, SHARED_LIST, [SHARED_LIST, ()]], protocol=4),
    "a-tuple-in-keys-members-and-items": pickle.dumps(
        [{(SHARED_TUPLE, i): i for i in range(40)}, {(SHARED_TUPLE, 0), SHARED_TUPLE}, SHARED_TUPLE,
         frozenset({SHARED_TUPLE}), [SHARED_TUPLE] * 3], protocol=4),
    "an-empty-list-twice": pickle.dumps([[], ["k"]] * 2, protocol=4),
    # Arguments made once, used for two arrays (views of one byte string).
    "array-arguments-used-twice": (b"\x80\x04](" + NDARRAY + b"\x94K\x01\x85" + text(b"<f8") + b"C\x08" + b"\x00" * 8
                                   + b"\x87\x94Rh\x00h\x01Re."),
}


@pytest.mark.parametrize("payload", list(SHARED_SEQUENCES.values()), ids=list(SHARED_SEQUENCES))
def test_lists_and_tuples_fetched_from_the_memo_again_are_read_as_cpython_reads_them(payload):
    expected = pickle.loads(payload)
    r = Deserializer.deserialize(array_msg(payload, "custom", [len(expected)]))
    assert r.dtype == object and r.shape == (len(expected),)
    # (describe tells an object reached again from one made apart.)
    assert describe(list(r)) == describe(expected)


def test_arrays_far_larger_than_their_payload_are_refused():
    # One long text beside many short ones: NumPy gives each element its width.
    payload = b"\x80\x04](X" + struct.pack("<I", 50_000) + b"x" * 50_000 + b"\x8c\x01y\x94" + b"h\x00" * 2000 + b"e."
    assert refusal(payload).startswith("the array would take ")
    # The same texts, fewer of them, stay within the budget.
    payload = b"\x80\x04](X" + struct.pack("<I", 50_000) + b"x" * 50_000 + b"\x8c\x01y\x94" + b"h\x00" * 10 + b"e."
    assert Deserializer.deserialize(array_msg(payload, "custom", [12])).dtype == np.dtype("<U50000")


# An item nested `n` deep, each kind made as the writer makes it (tuples and
# lists of one item without a mark).
NESTED = {
    "tuple": lambda n: b")" + b"\x85" * (n - 1),
    "list": lambda n: b"]" * n + b"a" * (n - 1),
    "dict": lambda n: b"}" + b"N}" * (n - 1) + b"s" * (n - 1),
    "frozenset": lambda n: b"(" * n + b"\x91" * n,
}


@pytest.mark.parametrize("kind", list(NESTED))
def test_the_list_and_its_items_nest_at_most_1000_deep(kind):
    r = Deserializer.deserialize(array_msg(b"\x80\x04]" + NESTED[kind](999) + b"a.", "custom", [1]))
    assert r.shape == (1,) and r.dtype == object
    assert refusal(b"\x80\x04]" + NESTED[kind](1000) + b"a.") in ("items nested too deep", "marks nested too deep")


def frame(body):
    return b"\x95" + struct.pack("<Q", len(body)) + body


@pytest.mark.parametrize("payload, expected", [
    # Frames that end where an opcode or an argument does, one inside another,
    # and the bytes after the last one read outside any frame.
    (b"\x80\x04" + frame(b"]" + frame(b"K\x01") + b"a") + frame(b"G" + struct.pack(">d", 0.5)) + b"a\x8c\x01xa.",
     [1, 0.5, "x"]),
    # An opcode that ends a frame, its argument after it.
    (b"\x80\x04" + frame(b"]K") + b"\x02a.", [2]),
    (b"\x80\x04" + frame(b"](K\x01G") + struct.pack(">d", 0.5) + b"e.", [1.0, 0.5]),
], ids=["frames", "argument-after-a-frame", "run-ending-a-frame"])
def test_frames_are_read_as_the_unpickler_reads_them(payload, expected):
    assert pickle.loads(payload) == expected
    r = Deserializer.deserialize(array_msg(payload, "custom", [len(expected)]))
    assert same(r, np.array(expected))


@pytest.mark.parametrize("payload, count", [
    # A long byte string beside texts becomes a text, 4 bytes a character.
    (b"\x80\x04](B" + struct.pack("<I", 100_000) + b"x" * 100_000 + b"\x8c\x01y\x94" + b"h\x00" * 60 + b"e.", 62),
    # A complex number beside a text becomes a text of 64 characters.
    (b"\x80\x04](\x8c\x01y\x8c\x08builtins\x8c\x07complex\x93" + (b"G" + struct.pack(">d", 0.5)) * 2 + b"\x86R\x94"
     + b"h\x00" * 28_000 + b"e.", 28_002),
], ids=["bytes-beside-texts", "complex-beside-texts"])
def test_what_numpy_makes_beside_texts_counts_4_bytes_a_character(payload, count):
    assert refusal(payload, [count]).startswith("the array would take ")


@pytest.mark.parametrize("values, shape, context", [
    (b"not a pickle", [1], pickle.UnpicklingError),
    (pickle.dumps([1, 2, 3])[:-3], [3], pickle.UnpicklingError),
    (pickle.dumps([1, 2, 3, 4]), [3], ValueError),
    (b"", [0], pickle.UnpicklingError),
])
def test_corrupt_pickles_give_the_general_error_with_the_first_as_context(values, shape, context):
    with pytest.raises(Exception) as e:
        Deserializer.deserialize(array_msg(values, "custom", shape))
    assert type(e.value) is Exception and str(e.value).startswith(f"{ARRAY_ERROR}: ")
    assert isinstance(e.value.__context__, context)
    assert e.value.__cause__ is None


# Every kind of refusal of a peer's pickled list: the decoder's general error
# keeps its fixed text first and says why after it, the walk's reason as it
# is and any other error with its type; the error it stands for stays its
# context. (The fragments are what each reason is recognised by.)
REFUSALS = {
    "keys-of-one-hash": (pickle.dumps([dict.fromkeys(ONE_HASH["ints"])], protocol=4), [1], pickle.UnpicklingError,
                         "keys of one hash in a dict, set or frozenset"),
    "comparisons-of-keys-of-one-hash": (light_keys_fetched("true", 8192), [1], pickle.UnpicklingError,
                                        "keys of one hash would take "),
    "nan-keys": (pickle.dumps([{float("nan") for _ in range(33)}], protocol=4), [1], pickle.UnpicklingError,
                 "keys holding a NaN"),
    "array-size": (b"\x80\x04](B" + struct.pack("<I", 100_000) + b"x" * 100_000 + b"\x8c\x01y\x94" + b"h\x00" * 60
                   + b"e.", [62], pickle.UnpicklingError, "the array would take "),
    "truncated": (pickle.dumps([1.5] * 8, protocol=4)[:-20], [8], pickle.UnpicklingError, "more bytes than the payload"),
    "not-a-pickle": (b"not a pickle", [1], pickle.UnpicklingError, "no pickle protocol header"),
    "forbidden-global": (pickle.dumps([os.system], protocol=4), [1], pickle.UnpicklingError, ".system' is forbidden"),
    "nested-too-deep": (b"\x80\x04]" + b"]" * 1000 + b"a" * 1000 + b".", [1], pickle.UnpicklingError,
                        "nested too deep"),
    "shape-the-elements-do-not-fill": (pickle.dumps([1, 2, 3, 4], protocol=4), [3], ValueError, "cannot reshape"),
}


@pytest.mark.parametrize("payload, shape, context_type, fragment", list(REFUSALS.values()), ids=list(REFUSALS))
def test_a_refusal_says_why_after_its_fixed_text(payload, shape, context_type, fragment):
    with pytest.raises(Exception) as e:
        Deserializer.deserialize(received(array_msg(payload, "custom", shape)))
    error, context = e.value, e.value.__context__
    assert type(error) is Exception and type(context) is context_type
    assert fragment in str(context)
    cause = str(context) if context_type is pickle.UnpicklingError else f"{context_type.__name__}: {context}"
    assert str(error) == f"{ARRAY_ERROR}: {cause}"
    assert error.__cause__ is None and not error.__suppress_context__


# ---------------------------------------------------------------------------
# NumPy values inside pickled lists
# ---------------------------------------------------------------------------

SHARED_TUPLE, SHARED_LIST = (0, 0), [1, 2]
ARRAYS_OF_EVERY_KIND = {
    "bool": np.array([True, False]), "int8": np.array([-1, 2], np.int8), "uint16": np.array([1, 2], np.uint16),
    "big-int32": np.array([1, -2], ">i4"), "uint64": np.array([2 ** 64 - 1], np.uint64),
    "float16": np.array([1.5], np.float16), "big-float64": np.array([[0.5, 1.5]], ">f8"),
    "complex64": np.array([1 + 2j], np.complex64), "complex128": np.array([3j], np.complex128),
    "texts": np.array(["ab", "c"]), "bytes": np.array([b"ab", b"c"]), "zero-dimensions": np.array(2.5),
    "fortran-order": np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)), "empty": np.zeros((2, 0)),
    "strided": np.arange(10, dtype=np.int16)[::3],
}

# Lists and arrays of objects that hold NumPy values, the common ones beside
# their plain controls: (value given to the encoder, what the decoder gives
# back). A NumPy scalar arrives as the Python value its item() gives, an
# array as an array.
NUMPY_ITEMS = {
    "int64-beside-none": ([np.int64(1), None], object_array(1, None)),
    "int64-beside-none-control": ([1, None], object_array(1, None)),
    "array-in-a-dict": ([{"a": np.zeros(2)}], object_array({"a": np.zeros(2)})),
    "array-in-a-dict-control": ([{"a": [0.0, 0.0]}], object_array({"a": [0.0, 0.0]})),
    "int64-in-a-dict": ([{"a": np.int64(1)}], object_array({"a": 1})),
    "int64-in-a-dict-control": ([{"a": 1}], object_array({"a": 1})),
    # NumPy makes an array of texts of the list, as of the control's.
    "objects-int8-and-text": (np.array([np.int8(3), "x"], dtype=object), np.array([3, "x"])),
    "objects-int8-and-text-control": (np.array([3, "x"], dtype=object), np.array([3, "x"])),
    "arrays-of-every-kind": ([ARRAYS_OF_EVERY_KIND, None],
                             object_array({k: np.array(v, order="C") for k, v in ARRAYS_OF_EVERY_KIND.items()}, None)),
    "scalars-of-every-kind": (
        [{"f32": np.float32(0.1), "f16": np.float16(1.5), "u64": np.uint64(2 ** 64 - 1), "bool": np.bool_(True),
          "c64": np.complex64(1 + 2j), "text": np.str_("x"), "bytes": np.bytes_(b"y"),
          "date": np.datetime64("2020-01-02"), "ns": np.datetime64(5, "ns"), "not-a-time": np.datetime64("NaT", "s"),
          "seconds": np.timedelta64(3, "s"), "nested": [(np.int16(-2),)]}, None],
        object_array({"f32": float(np.float32(0.1)), "f16": 1.5, "u64": 2 ** 64 - 1, "bool": True, "c64": 1 + 2j,
                      "text": "x", "bytes": b"y", "date": datetime.date(2020, 1, 2), "ns": 5, "not-a-time": None,
                      "seconds": datetime.timedelta(seconds=3), "nested": [(-2,)]}, None)),
    "numpy-keys-and-members": ([{np.int64(1): {np.int8(2), 3}, (np.float32(0.5), "k"): frozenset({np.uint8(4)})}, 7],
                               object_array({1: {2, 3}, (0.5, "k"): frozenset({4})}, 7)),
    # A tuple or list met twice is written twice: the receiver reads each once.
    "shared-tuple-and-list": ([{"a": SHARED_TUPLE, "b": SHARED_TUPLE, "l": SHARED_LIST}, {"l": SHARED_LIST}],
                              object_array({"a": (0, 0), "b": (0, 0), "l": [1, 2]}, {"l": [1, 2]})),
    # Elements that NumPy would take for dimensions are kept as they are.
    "arrays-and-lists-as-elements": (object_array(np.zeros(2), [1, 2], (3,), np.ones(2)),
                                     object_array(np.zeros(2), [1, 2], (3,), np.ones(2))),
    "two-dimensions": (np.array([[np.int64(1), None], [{"a": np.ones(1)}, "x"]], dtype=object),
                       np.array([[1, None], [{"a": np.ones(1)}, "x"]], dtype=object)),
    # A record's elements are tuples, kept as they are, of one field too.
    "records": (np.array([(1, 0.5), (2, 1.5)], "i4,f8"), object_array((1, 0.5), (2, 1.5))),
    "records-of-one-field": (np.array([(1,), (2,)], [("a", "i4")]), object_array((1,), (2,))),
}


@pytest.mark.parametrize("value, expected", list(NUMPY_ITEMS.values()), ids=list(NUMPY_ITEMS))
def test_numpy_values_inside_pickled_lists_travel(value, expected):
    msg = Serializer.serialize(value)
    assert msg.array.dtype == "custom"
    assert b"multiarray" not in msg.array.values  # no name of NumPy's own that differs between its majors
    for m in (msg, received(msg)):
        assert same(Deserializer.deserialize(m), expected)


class Zone(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=1)


class Level(int):
    pass


def self_holding():
    a = np.empty(1, dtype=object)
    a[0] = a
    return a


PLAIN = f"<class '{__name__}.Plain'>"
ANY_ITEM = "items travel as plain values, NumPy scalars and NumPy arrays, in lists, tuples, dicts and sets"
ARRAY_ELEMENTS = "an array inside an item travels with booleans, numbers, texts or byte strings as elements, not "

# Items that cannot travel, refused by the sender: (value, the item's type
# and where it sits, why).
REFUSED_ITEMS = {
    "array-of-objects": ([{"a": np.array([1, "x"], dtype=object)}], "<class 'numpy.ndarray'> at [0]['a']",
                         ARRAY_ELEMENTS + "object"),
    "array-holding-itself": (self_holding(), "<class 'numpy.ndarray'> at [0]", ARRAY_ELEMENTS + "object"),
    "array-of-dates": ([{"d": np.array(["2020-01-02"], "datetime64[D]")}], "<class 'numpy.ndarray'> at [0]['d']",
                       ARRAY_ELEMENTS + "datetime64[D]"),
    "array-of-records": ([None, {"r": np.zeros(1, "i4,f8")}], "<class 'numpy.ndarray'> at [1]['r']",
                         ARRAY_ELEMENTS + "[('f0', '<i4'), ('f1', '<f8')]"),
    "array-of-long-doubles": ([{"g": np.zeros(1, np.longdouble)}], "<class 'numpy.ndarray'> at [0]['g']",
                              ARRAY_ELEMENTS + str(np.dtype(np.longdouble))),
    "masked-array": ([{"m": np.ma.array([1, 2])}], f"{np.ma.MaskedArray} at [0]['m']", ANY_ITEM),
    "long-double": ([np.longdouble(1), None], "<class 'numpy.longdouble'> at [0]", "NumPy gives it no plain Python value"),
    "instance-deep-inside": ([None, {"k": [1, Plain()]}], f"{PLAIN} at [1]['k'][1]", ANY_ITEM),
    "int-subclass": ([{"level": Level(3)}, None], f"<class '{__name__}.Level'> at [0]['level']", ANY_ITEM),
    "zone-of-a-class": ([{"t": datetime.datetime(2020, 1, 1, tzinfo=Zone())}, None],
                        "<class 'datetime.datetime'> at [0]['t']",
                        f"its tzinfo <class '{__name__}.Zone'> does not travel, only a fixed datetime.timezone"),
    "in-a-key": ([{(1, Plain()): 1}], f"{PLAIN} at (a key of [0])[1]", ANY_ITEM),
    "in-a-set": ([{1, Plain()}], f"{PLAIN} at a member of [0]", ANY_ITEM),
    "second-dimension": (np.array([[None, None], [None, Plain()]], dtype=object), f"{PLAIN} at [1][1]", ANY_ITEM),
    "zero-dimensions": (np.array(Plain(), dtype=object), f"{PLAIN} at [()]", ANY_ITEM),
    "long-key": ([{"k" * 100: Plain()}], f"{PLAIN} at [0]['{'k' * 56}...]", ANY_ITEM),
}


@pytest.mark.parametrize("value, where, why", list(REFUSED_ITEMS.values()), ids=list(REFUSED_ITEMS))
def test_items_that_cannot_travel_are_refused_by_the_sender(value, where, why):
    with pytest.raises(ValueError) as e:
        Serializer.serialize(value)
    assert str(e.value) == f"[Serializer] Unsupported item {where} in a list or array: {why}"


@pytest.mark.parametrize("value", [
    np.array(["x" * 50_000] + ["y"] * 10_000, dtype=object),  # small for the sender, large for the receiver
    np.array(["x" * 1000] + [""] * 2000),
], ids=["objects", "texts"])
def test_lists_the_receiver_would_refuse_for_their_size_are_refused_by_the_sender(value):
    with pytest.raises(ValueError, match=r"^\[Serializer\] The elements of this list or array cannot travel: the "
                                         r"receiver would refuse their pickled form \(the array would take \d+ bytes"):
        Serializer.serialize(value)


# Lists whose items NumPy keeps in an array of objects, one pointer each,
# whatever they hold: sent and read back at every size the budget allows.
OBJECTS = {
    **{f"{kind}-{count}": (kind, count) for kind, count in (
        ("records", 20_000), ("records", 200_000), ("points", 50_000), ("flags", 50_000), ("enums", 10_000),
        ("floats-and-a-note", 10_000))},
    "array-beside-a-long-text": [{"a": np.zeros(100_000)}, {"b": ["x" * 10_000]}],
}


@pytest.mark.parametrize("value", list(OBJECTS.values()), ids=list(OBJECTS))
def test_lists_of_records_are_sent_and_read(value):
    if isinstance(value, tuple):
        value = records(*value)
    msg = Serializer.serialize(value)
    assert msg.array.dtype == "custom"
    got = Deserializer.deserialize(received(msg))
    assert same(got, object_array(*value))


def test_lists_of_texts_that_are_sent_are_read():
    """One long text or byte string beside many short ones that CPython
    shares: the receiver may refuse the list for its size, and the sender
    refuses what the receiver would (it does not walk what it need not)."""
    outcomes = set()
    for longest in (1, 7, 40, 300):
        for count in (100, 3000, 12_000, 30_000):
            for value in (np.array(["x" * longest] + [""] * (count - 1)),
                          np.array(["\U0001d11e" * longest] + ["\xe9"] * (count - 1)),
                          np.array([b"x" * longest] + [b""] * (count - 1))):
                try:
                    msg = Serializer.serialize(value)
                except ValueError as e:
                    assert "the receiver would refuse their pickled form" in str(e)
                    outcomes.add("refused")
                    continue
                assert same(Deserializer.deserialize(msg), value), (longest, count, value.dtype)
                outcomes.add("read")
    assert outcomes == {"refused", "read"}


def test_a_list_holding_itself_inside_an_item_is_a_recursion_error():
    items = []
    items.append(items)
    with pytest.raises(RecursionError):
        Serializer.serialize(object_array({"loop": items}, None))


# ---------------------------------------------------------------------------
# NumpyArray
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, shape, values, expected", [
    ("int16", [2], struct.pack("<3h", 1, 2, 3), np.array([1, 2], np.int16)),
    ("float64", [], struct.pack("<d", 2.5), np.array(2.5)),
    (">i4", [2], struct.pack(">2i", 1, -2), np.array([1, -2], ">i4")),
    ("bool", [2, 2], bytes([1, 0, 0, 1]), np.array([[True, False], [False, True]])),
    ("<U2", [2], "abcd".encode("utf-32-le"), np.array(["ab", "cd"])),
    ("uint8", [0], b"", np.zeros(0, np.uint8)),
])
def test_numpy_array(dtype, shape, values, expected):
    msg = proto.NumpyArray(dtype=dtype, shape=shape, values=values)
    for r in (Deserializer.deserialize(received(msg)), Deserializer.deserialize_ndarray(msg=msg)):
        assert same(r, expected) and r.dtype == expected.dtype
        assert not r.flags.writeable


def test_numpy_array_round_trip_from_the_encoder():
    a = np.asfortranarray(np.arange(12, dtype=np.float32).reshape(3, 4))
    assert same(Deserializer.deserialize(received(Serializer.serialize_ndarray(a))), np.ascontiguousarray(a))


@pytest.mark.parametrize("dtype, shape, values, error, text", [
    ("int16", [2], b"\x00" * 5, ValueError, "buffer size must be a multiple of element size"),
    ("int16", [2], b"\x00" * 2, ValueError, "cannot reshape"),
    ("nonsense", [1], b"", TypeError, "not understood"),
    ("O", [1], b"\x00" * 8, ValueError, "holds Python objects"),
    ("i4,O", [1], b"\x00" * 16, ValueError, "holds Python objects"),
    ("S0", [1], b"", ValueError, "no size"),
    ("V0", [1], b"abc", ValueError, "no size"),
])
def test_numpy_array_errors(dtype, shape, values, error, text):
    with pytest.raises(error, match=text):
        Deserializer.deserialize(proto.NumpyArray(dtype=dtype, shape=shape, values=values))


# ---------------------------------------------------------------------------
# Dispatch through the class
# ---------------------------------------------------------------------------

DISPATCH = [
    (proto.DataType(int32=1), "deserialize_datatype"),
    (proto.NumpyArray(), "deserialize_ndarray"),
    (proto.Stringified(), "deserialize_stringified"),
    (proto.Space(), "deserialize_gym_unwrap_space"),
    (proto.SpaceBox(), "deserialize_space_box"),
    (proto.SpaceDict(), "deserialize_space_dict"),
    (proto.SpaceDiscrete(), "deserialize_space_discrete"),
    (proto.SpaceGraph(), "deserialize_space_graph"),
    (proto.SpaceMultiBinary(), "deserialize_space_multi_binary"),
    (proto.SpaceMultiDiscrete(), "deserialize_space_multi_discrete"),
    (proto.SpaceSequence(), "deserialize_space_sequence"),
    (proto.SpaceText(), "deserialize_space_text"),
    (proto.SpaceTuple(), "deserialize_space_tuple"),
]


@pytest.mark.parametrize("msg, op", DISPATCH, ids=[op for _, op in DISPATCH])
def test_deserialize_reaches_the_reader_on_the_class_at_call_time(msg, op, monkeypatch):
    seen = []
    monkeypatch.setattr(Deserializer, op, staticmethod(lambda arg: seen.append(arg) or "replaced"))
    assert Deserializer.deserialize(msg) == "replaced"
    assert seen == [msg] and seen[0] is msg


def test_nested_values_reach_a_replaced_deserialize(monkeypatch):
    original = Deserializer.deserialize
    seen = []

    def spy(data):
        seen.append(data)
        return original(data)

    msg = proto.DataType()
    msg.map.values["a"].tuple.values.add().int32 = 3
    msg.map.values["b"].array.CopyFrom(array_msg(b"\x01\x02", "uint8", [2]).array)
    msg.map.values["c"].space.discrete.n = 2
    msg = received(msg)
    monkeypatch.setattr(Deserializer, "deserialize", staticmethod(spy))
    result = Deserializer.deserialize(msg)
    assert same({k: v for k, v in result.items() if k != "c"}, {"a": (3,), "b": np.array([1, 2], np.uint8)})
    assert result["c"] == gs.Discrete(2)
    # The whole message, each map value, the tuple's element, the space and
    # (from the space's wrapper reader) its kind message.
    assert seen[0] is msg
    assert sorted(seen[1:], key=str) == sorted([msg.map.values[k] for k in "abc"] + [
        proto.DataType(int32=3), proto.Space(discrete=proto.SpaceDiscrete(n=2)), proto.SpaceDiscrete(n=2)], key=str)


def test_a_replaced_deserialize_datatype_is_reached_for_nested_values(monkeypatch):
    original = Deserializer.deserialize_datatype
    seen = []

    def spy(data):
        seen.append(data)
        return original(data)

    monkeypatch.setattr(Deserializer, "deserialize_datatype", staticmethod(spy))
    msg = proto.DataType(tuple=proto.DataTypeTuple(values=[proto.DataType(int32=1), proto.DataType(string="x")]))
    assert Deserializer.deserialize(msg) == (1, "x")
    assert seen == [msg, proto.DataType(int32=1), proto.DataType(string="x")]


REPLACEMENTS = ["subclass in the module", "deserialize on the class", "deserialize_datatype on the class"]


@pytest.fixture(params=REPLACEMENTS)
def replace_decoder(request, monkeypatch):
    """Replaces a value operation of the decoder with a pass-through wrapper
    that records its calls, when called; gives the list of calls."""
    def replace():
        calls = []
        if request.param == "subclass in the module":
            class Wrapping(Deserializer):
                @staticmethod
                def deserialize(data):
                    calls.append(data)
                    return Deserializer.deserialize(data)

            monkeypatch.setattr(deserializer_module, "Deserializer", Wrapping)
        else:
            op = request.param.split()[0]
            original = getattr(Deserializer, op)

            def wrapping(data):
                calls.append(data)
                return original(data)

            monkeypatch.setattr(Deserializer, op, staticmethod(wrapping))
        return calls
    return replace


def mixed_value_message():
    msg = proto.DataType()
    top = msg.tuple.values
    inner = top.add().map.values
    for key in "zyxwv":  # more than one key: the order counts
        inner[key].tuple.values.add().string = key
    inner["a"].CopyFrom(array_msg(b"\x01\x00\x02\x00", "int16", [2]))
    inner["n"].none.SetInParent()
    inner["e"].map.SetInParent()
    inner["s"].space.discrete.n = 4
    top.add().tuple.SetInParent()
    top.add().double = 0.5
    top.add().CopyFrom(Serializer.serialize([1, "two", None]))  # a "custom" array
    return msg


def key_order(value):
    """The keys of every mapping inside `value`, in their order."""
    if isinstance(value, dict):
        return [(k, key_order(v)) for k, v in value.items()]
    if isinstance(value, tuple):
        return [key_order(v) for v in value]
    return None


@pytest.mark.parametrize("as_received", [True, False], ids=["received", "built"])
def test_a_replaced_decoder_gives_what_the_plain_one_gives(replace_decoder, as_received):
    msg = received(mixed_value_message()) if as_received else mixed_value_message()
    plain = Deserializer.deserialize(msg)
    calls = replace_decoder()
    value = deserializer_module.Deserializer.deserialize(msg)
    assert len(calls) > 10  # every nested element went through the replacement
    assert value[0].pop("s") == plain[0].pop("s") == gs.Discrete(4)
    assert same(value, plain) and key_order(value) == key_order(plain)


def test_deserialize_datatype_takes_only_a_datatype():
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        Deserializer.deserialize_datatype(proto.Space())


class PassesForDataType:
    """Passes isinstance(x, DataType); its WhichOneof gives what it is told."""
    __class__ = property(lambda self: proto.DataType)

    def __init__(self, member):
        self.member = member

    def WhichOneof(self, name):
        return self.member

    def SerializeToString(self):
        return b""


@pytest.mark.parametrize("member", [7, b"array", 1.5], ids=["int", "bytes", "float"])
@pytest.mark.parametrize("op", ["deserialize", "deserialize_datatype"])
def test_a_member_name_that_is_not_text_is_a_type_error(op, member):
    data = PassesForDataType(member)
    assert isinstance(data, proto.DataType)
    with pytest.raises(TypeError, match="WhichOneof") as e:
        getattr(Deserializer, op)(data)
    assert repr(member) in str(e.value)


# ---------------------------------------------------------------------------
# Round trips with the encoder
# ---------------------------------------------------------------------------

class Part:
    def to_proto(self):
        return Serializer.serialize({"kind": "part", "ids": [1, 2]})


def encoder_values():
    """(value given to the encoder, value the decoder gives back)."""
    spec = EnvSpec("Quill-v0", entry_point="pkg.mod:Env", max_episode_steps=50, kwargs={"size": 3})
    image = np.random.default_rng(0).integers(0, 256, (84, 84, 3), dtype=np.uint8)
    cases = [
        (True, True), (False, False),
        (np.uint8(200), 200), (np.uint16(65535), 65535), (np.uint32(2**32 - 1), 2**32 - 1),
        (np.uint64(2**64 - 1), 2**64 - 1),
        (7, 7), (-2**31, -2**31), (np.int8(-5), -5), (np.int16(-5), -5), (np.int32(-7), -7),
        (np.int64(-2**63), -2**63),
        (np.float32(0.1), F32_TENTH), (0.25, 0.25), (np.float64(0.5), 0.5),
        ("text", "text"), (b"\x00bytes", b"\x00bytes"),
        ((1, "a", None, (2.5,)), (1, "a", None, (2.5,))), ((), ()),
        ([1, 2, 3], np.array([1, 2, 3])), ([], np.array([])),
        ([[1.5, 2.5], [3.5, 4.5]], np.array([[1.5, 2.5], [3.5, 4.5]])),
        (image, image),
        (np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)), np.arange(6, dtype=np.int16).reshape(2, 3)),
        (np.array(7, np.int32), np.array(7, np.int32)),
        ([True, False], np.array([True, False])), (np.array([1.5], np.float16), np.array([1.5])),
        (["a", "b"], np.array(["a", "b"])),
        ({"a": 1, "b": {"c": [0.5]}}, {"a": 1, "b": {"c": np.array([0.5])}}), ({}, {}),
        (None, None),
        (spec, {"id": "Quill-v0", "entry_point": "pkg.mod:Env", "reward_threshold": None, "nondeterministic": False,
                "max_episode_steps": 50, "order_enforce": True, "autoreset": False, "disable_env_checker": False,
                "apply_api_compatibility": False, "kwargs": {"size": 3}}),
        (Part(), {"kind": "part", "ids": np.array([1, 2])}),
    ]
    cases += [(np.arange(5).astype(t), np.arange(5).astype(t)) for t in RAW]
    cases += list(NUMPY_ITEMS.values())
    return cases


def test_round_trip_in_one_process():
    for value, expected in encoder_values():
        msg = Serializer.serialize(value)
        for m in (msg, received(msg)):
            assert same(Deserializer.deserialize(m), expected), value
    spaces = {"box": gs.Box(-1, 1, (2, 3)), "graph": gs.Graph(gs.Box(0, 1, (2,)), gs.Discrete(3)),
              "text": gs.Text(4, charset="xyz")}
    assert Deserializer.deserialize(received(Serializer.serialize(spaces))) == spaces


def round_trip_between(writer_python, reader_python, tmp_path):
    """One interpreter writes message bytes, a fresh one reads them back and
    compares what it reads with what it expects."""
    values = f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import gymnasium.spaces as gs
        from test_deserializer import encoder_values, same
        cases = encoder_values()
        cases.append(({{"space": gs.Dict({{"a": gs.MultiBinary((2, 3)), "b": gs.Sequence(gs.Discrete(2))}})}},) * 2)
    """
    writer = values + f"""
        import pickle
        from quillavex_core.utils.serializer import Serializer
        with open({str(tmp_path / "messages")!r}, "wb") as f:
            pickle.dump([Serializer.serialize(v).SerializeToString() for v, _ in cases], f)
    """
    reader = values + f"""
        import pickle
        from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
        from quillavex_core.utils.deserializer import Deserializer
        with open({str(tmp_path / "messages")!r}, "rb") as f:
            blobs = pickle.load(f)
        assert len(blobs) == len(cases)
        for blob, (_, expected) in zip(blobs, cases):
            got = Deserializer.deserialize(proto.DataType.FromString(blob))
            assert same(got, expected), (got, expected)
    """
    for python, code in ((writer_python, writer), (reader_python, reader)):
        proc = subprocess.run([python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                              cwd=tempfile.gettempdir())
        assert proc.returncode == 0, proc.stderr


def test_round_trip_across_processes(tmp_path):
    round_trip_between(sys.executable, sys.executable, tmp_path)


@pytest.fixture
def other_numpy_major():
    """The interpreter of the suite run before this one (scripts/test names
    it), when its NumPy has another major version than this one's."""
    other = os.environ.get("QVX_TEST_OTHER_PYTHON")
    if not other:
        pytest.skip("no other suite's interpreter (QVX_TEST_OTHER_PYTHON): scripts/test names it from the second "
                    "suite on")
    done = subprocess.run([other, "-c", "import numpy; print(numpy.__version__)"], capture_output=True, text=True,
                          timeout=120, cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stderr
    version = done.stdout.strip()
    if version.split(".")[0] == np.__version__.split(".")[0]:
        pytest.skip(f"the other suite's NumPy {version} has this one's major ({np.__version__})")
    return other


@pytest.mark.parametrize("writer", ["this", "other"])
def test_round_trip_between_numpy_majors(other_numpy_major, writer, tmp_path):
    pythons = [sys.executable, other_numpy_major]
    if writer == "other":
        pythons.reverse()
    round_trip_between(*pythons, tmp_path)


# ---------------------------------------------------------------------------
# The class
# ---------------------------------------------------------------------------

OPERATIONS = ["deserialize", "deserialize_stringified", "deserialize_datatype", "deserialize_ndarray",
              "deserialize_gym_unwrap_space", "deserialize_space_box", "deserialize_space_discrete",
              "deserialize_space_tuple", "deserialize_space_dict", "deserialize_space_sequence",
              "deserialize_space_graph", "deserialize_space_multi_binary", "deserialize_space_multi_discrete",
              "deserialize_space_text"]
PARAMETERS = ["data", "msg", "data", "msg", "space", "msg", "discrete", "msg", "msg", "seq", "graph",
              "multi_binary", "multi_discrete", "text"]


def test_class_shape():
    assert Deserializer.__bases__ == (object,)
    assert Deserializer.__module__ == "quillavex_core.utils.deserializer"
    ops = [k for k in vars(Deserializer) if not k.startswith("__")]
    assert ops == OPERATIONS
    assert all(isinstance(vars(Deserializer)[k], staticmethod) for k in ops)
    assert Deserializer.deserialize_space_box.__annotations__ == {"msg": "proto.SpaceBox", "return": "gym_space.Box"}
    assert Deserializer.deserialize_space_tuple.__annotations__ == {"msg": "proto.SpaceTuple",
                                                                    "return": "gym_space.Tuple"}
    # Called on an instance, the operations take no receiver.
    assert Deserializer().deserialize(proto.DataType(int32=4)) == 4
    for op in OPERATIONS:
        fn = getattr(Deserializer, op)
        assert fn.__qualname__ == f"Deserializer.{op}" and fn.__module__ == Deserializer.__module__
    assert pickle.loads(pickle.dumps(Deserializer.deserialize)) is Deserializer.deserialize


@pytest.mark.parametrize("op, param", list(zip(OPERATIONS, PARAMETERS)))
def test_one_argument_by_position_or_parameter_name(op, param):
    fn = getattr(Deserializer, op)
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        fn()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fn(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        fn(other=1)
    with pytest.raises(TypeError, match=f"multiple values for argument '{param}'"):
        fn(1, **{param: 1})
    if op == "deserialize":
        assert fn(**{param: proto.DataType(string="k")}) == "k"


# ---------------------------------------------------------------------------
# Field numbers
# ---------------------------------------------------------------------------

# Loads the decoder against a protocol module built from main.proto with one
# change applied to its file descriptor.
LOAD_AGAINST_CHANGED_PROTOCOL = r"""
import sys, types
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from quillavex_core.proto.quillavex.v1 import main_pb2 as real

fdp = descriptor_pb2.FileDescriptorProto.FromString(real.DESCRIPTOR.serialized_pb)
messages = {m.name: m for m in fdp.message_type}
fields = lambda message: {f.name: f for f in messages[message].field}
CHANGE
pool = descriptor_pool.DescriptorPool()
pool.Add(fdp)
fake = types.ModuleType(real.__name__)
for name in messages:
    setattr(fake, name, message_factory.GetMessageClass(pool.FindMessageTypeByName("quillavex.v1." + name)))
sys.modules[real.__name__] = fake
try:
    import quillavex_core.utils.deserializer
except ImportError as e:
    print("ImportError:", e, "|", type(e.__cause__).__name__ + ":", e.__cause__)
else:
    print("loaded")
"""


@pytest.mark.parametrize("change, problem", [
    ("pass", None),
    ("fields('DataType')['bool'].number = 15",
     "DataType.bool is field 15 of type 8, the decoder reads field 1 of type TYPE_BOOL"),
    ("fields('DataTypeArray')['shape'].type = descriptor_pb2.FieldDescriptorProto.TYPE_UINT64",
     "DataTypeArray.shape is field 3 of type 4, the decoder reads field 3 of type TYPE_UINT32"),
    ("f = messages['DataType'].field.add(); f.CopyFrom(fields('DataType')['string']); f.name = 'text'; f.number = 15",
     "DataType.text (field 15) is not read by the decoder"),
    ("messages['DataTypeTuple'].field[0].name = 'items'",
     "DataTypeTuple.items (field 1) is not read by the decoder; "
     "DataTypeTuple.values is read by the decoder but not in the protocol"),
], ids=["unchanged", "renumbered", "retyped", "new-member", "renamed"])
def test_the_decoder_refuses_to_load_against_other_field_numbers(python, change, problem):
    proc = python(LOAD_AGAINST_CHANGED_PROTOCOL.replace("CHANGE", change))
    assert proc.returncode == 0, proc.stderr
    if problem is None:
        assert proc.stdout.strip() == "loaded"
    else:
        error = "ImportError: the value decoder's field numbers are out of step with main.proto: " + problem
        assert proc.stdout.strip() == f"ImportError: initialization failed: {error} | {error}"
