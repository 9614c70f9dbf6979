"""The value and space encoder `Serializer`."""
import collections
import enum
import functools
import json
import math
import pickle
import sys
import threading
import types

import gymnasium.spaces as gs
import numpy as np
import pytest
from gymnasium.envs.registration import EnvSpec

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils import serializer as serializer_module
from quillavex_core.utils.serializer import Serializer

UNSUPPORTED = "[Serializer] Unsupported Type: {}, add a `to_proto` and `from_proto` method to support it manually"


def member(msg):
    return msg.WhichOneof("value")


class Color(str, enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


class Point(collections.namedtuple("Point", "x y")):
    def to_proto(self):
        return "not used"


class WithProto:
    def __init__(self, result):
        self.result = result

    def to_proto(self):
        return self.result


class RaisingLookup:
    def __init__(self, error):
        self.error = error

    @property
    def to_proto(self):
        raise self.error


# ---------------------------------------------------------------------------
# The dispatch table
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("value, field, expected", [
    (True, "bool", True),
    (False, "bool", False),
    (np.uint8(200), "uint32", 200),
    (np.uint16(65535), "uint32", 65535),
    (np.uint32(2**32 - 1), "uint32", 2**32 - 1),
    (np.uint64(2**64 - 1), "uint64", 2**64 - 1),
    (1, "int32", 1),
    (0, "int32", 0),
    (2**31 - 1, "int32", 2**31 - 1),
    (-2**31, "int32", -2**31),
    (np.int8(-5), "int32", -5),
    (np.int16(-5), "int32", -5),
    (np.int32(-2**31), "int32", -2**31),
    (np.int64(-2**63), "int64", -2**63),
    (np.int64(2**63 - 1), "int64", 2**63 - 1),
    (np.float32(0.5), "float", 0.5),
    (0.5, "double", 0.5),
    (np.float64(0.5), "double", 0.5),
    ("text", "string", "text"),
    ("", "string", ""),
    (np.str_("np"), "string", "np"),
    (b"\x00raw", "bytes", b"\x00raw"),
    (np.bytes_(b"nb"), "bytes", b"nb"),
    (Color.RED, "string", "red"),
    (Level.HIGH, "int32", 3),
    (None, "none", proto.DataTypeNone()),
    ((), "tuple", proto.DataTypeTuple()),
    ({}, "map", proto.DataTypeMap()),
])
def test_scalar_rows(value, field, expected):
    msg = Serializer.serialize(value)
    assert isinstance(msg, proto.DataType)
    assert member(msg) == field
    assert getattr(msg, field) == expected


def test_bool_is_not_written_as_an_integer_and_plain_conversions():
    msg = Serializer.serialize(np.uint8(7))
    assert type(msg.uint32) is int
    assert Serializer.serialize(Level.HIGH) == proto.DataType(int32=3)
    assert Serializer.serialize(True) != Serializer.serialize(1)


@pytest.mark.parametrize("value, type_text", [
    (np.bool_(True), str(np.bool_)),  # numpy 2 names it numpy.bool
    ({1, 2}, "<class 'set'>"),
    (np.float16(1), "<class 'numpy.float16'>"),
    (np.complex64(1), "<class 'numpy.complex64'>"),
    (np.datetime64("2020-01-01"), "<class 'numpy.datetime64'>"),
    (types.MappingProxyType({"a": 1}), "<class 'mappingproxy'>"),
    (RaisingLookup(RuntimeError("lookup failed")), f"<class '{__name__}.RaisingLookup'>"),
    (RaisingLookup(AttributeError("no")), f"<class '{__name__}.RaisingLookup'>"),
])
def test_unsupported_types(value, type_text):
    with pytest.raises(ValueError) as info:
        Serializer.serialize(value)
    assert str(info.value) == UNSUPPORTED.format(type_text)


def test_to_proto_lookup_lets_non_exceptions_through():
    with pytest.raises(KeyboardInterrupt):
        Serializer.serialize(RaisingLookup(KeyboardInterrupt()))


@pytest.mark.parametrize("value", [2**31, -2**31 - 1])
def test_int32_range_is_the_message_library_check(value):
    with pytest.raises(ValueError, match="out of range"):
        Serializer.serialize(value)


def test_to_proto_result_is_returned_unchanged():
    sentinel = object()
    assert Serializer.serialize(WithProto(42)) == 42
    assert Serializer.serialize(WithProto(sentinel)) is sentinel
    inner = proto.DataType(string="part")
    assert Serializer.serialize({"part": WithProto(inner)}).map.values["part"] == inner


def test_to_proto_error_reaches_the_caller():
    class Broken:
        def to_proto(self):
            raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        Serializer.serialize(Broken())


def test_named_tuple_is_a_tuple_even_with_to_proto():
    msg = Serializer.serialize(Point(1, "a"))
    assert member(msg) == "tuple"
    assert [member(v) for v in msg.tuple.values] == ["int32", "string"]


def test_tuple_elements_in_order():
    msg = Serializer.serialize((1, "a", None, (2.5,)))
    values = msg.tuple.values
    assert [member(v) for v in values] == ["int32", "string", "none", "tuple"]
    assert values[0].int32 == 1 and values[1].string == "a" and values[3].tuple.values[0].double == 2.5


@pytest.mark.parametrize("value, error", [
    ((gs.Box(0, 1, (2,)),), TypeError),             # a space inside a tuple is not wrapped
    ((1, WithProto(42)), TypeError),                 # an element that is not a DataType
    ((gs.Box(0, 1, (2,)), {1, 2}), ValueError),      # every element is encoded before the tuple is built
    ({1: "a"}, TypeError),                           # a key that is not a text
    ({1: "a", "b": {1, 2}}, ValueError),             # every value is encoded before the map is built
    ({"a": WithProto(42)}, TypeError),
])
def test_nested_failures(value, error):
    with pytest.raises(error):
        Serializer.serialize(value)


def test_to_proto_giving_a_dict_is_what_the_message_library_makes_of_it():
    msg = Serializer.serialize((WithProto({"int32": 4}), 5))
    assert [v.int32 for v in msg.tuple.values] == [4, 5]


def test_nested_dictionaries_and_lists():
    msg = Serializer.serialize({"a": {"b": [1, 2]}, "c": (np.float32(1.5), {"d": None})})
    inner = msg.map.values["a"].map.values["b"].array
    assert (inner.dtype, list(inner.shape)) == ("int64", [2])
    c = msg.map.values["c"].tuple.values
    assert c[0].float == 1.5 and member(c[1].map.values["d"]) == "none"


def test_dict_subclass_is_read_through_its_items():
    class Reordered(dict):
        def items(self):
            return [("only", 1)]

    msg = Serializer.serialize(Reordered(a=1, b=2))
    assert dict(msg.map.values) == {"only": proto.DataType(int32=1)}


def test_dictionary_entry_point():
    assert Serializer.serialize_dictionary({"a": 1}) == Serializer.serialize({"a": 1})
    assert Serializer.serialize_dictionary(d={}) == proto.DataType(map=proto.DataTypeMap())
    with pytest.raises(AttributeError):
        Serializer.serialize_dictionary(None)


SPEC_KEYS = ["id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps", "order_enforce",
             "autoreset", "disable_env_checker", "apply_api_compatibility", "kwargs"]


def spec_lacking(*names):
    """An EnvSpec without the named attributes, as Gymnasium 1.x's has no
    `autoreset` and `apply_api_compatibility`, whatever Gymnasium is installed."""
    class Spec(EnvSpec):
        def __getattribute__(self, name):
            if name in names:
                raise AttributeError(f"'EnvSpec' object has no attribute '{name}'")
            return super().__getattribute__(name)
    return Spec("Quill-v0", entry_point="pkg.mod:Env", reward_threshold=9.5, max_episode_steps=200,
                kwargs={"size": 3, "space": gs.Discrete(4)})


@pytest.mark.parametrize("lacking", [(), ("autoreset",), ("apply_api_compatibility",),
                                     ("autoreset", "apply_api_compatibility")])
def test_environment_specification_has_exactly_ten_entries(lacking):
    spec = spec_lacking(*lacking)
    values = Serializer.serialize(spec).map.values
    assert sorted(values) == sorted(SPEC_KEYS)
    assert values["id"].string == "Quill-v0"
    assert values["reward_threshold"].double == 9.5
    assert values["max_episode_steps"].int32 == 200
    assert values["order_enforce"].bool is True
    # What the spec lacks (all Gymnasium 1.x specs lack both) travels as
    # Gymnasium 0.29's default.
    for name in ("autoreset", "apply_api_compatibility"):
        assert member(values[name]) == "bool"
        assert values[name].bool is (False if name in lacking else getattr(spec, name, False))
    kwargs = values["kwargs"].map.values
    assert kwargs["size"].int32 == 3
    assert kwargs["space"].space.discrete.n == 4


@pytest.mark.skipif(not hasattr(EnvSpec("Quill-v0"), "autoreset"), reason="this Gymnasium's EnvSpec has no autoreset")
def test_environment_specification_keeps_a_true_autoreset():
    spec = EnvSpec("Quill-v0", entry_point="pkg.mod:Env", autoreset=True, apply_api_compatibility=True)
    values = Serializer.serialize(spec).map.values
    assert values["autoreset"].bool is True and values["apply_api_compatibility"].bool is True


@pytest.mark.parametrize("lacking", ["id", "order_enforce", "kwargs"])
def test_environment_specification_lacking_another_attribute_fails(lacking):
    with pytest.raises(AttributeError, match=lacking):
        Serializer.serialize(spec_lacking(lacking))


class GridEnv:
    """An environment class, registered as its own entry point."""

    class Inner:
        pass


def make_grid():
    return GridEnv()


class CallableMaker:
    def __call__(self):
        return GridEnv()


@pytest.mark.parametrize("entry_point, expected", [
    (GridEnv, f"{__name__}:GridEnv"),
    (GridEnv.Inner, f"{__name__}:GridEnv.Inner"),
    (make_grid, f"{__name__}:make_grid"),
    (lambda: None, f"{__name__}:<lambda>"),
    ("pkg.mod:Env", "pkg.mod:Env"),
    (None, None),
], ids=["class", "nested-class", "function", "lambda", "text", "none"])
def test_environment_specification_sends_a_callable_entry_point_as_its_import_text(entry_point, expected):
    spec = EnvSpec("Quill-v1", entry_point=entry_point, max_episode_steps=7, kwargs={"size": 3})
    values = Serializer.serialize(spec).map.values
    assert sorted(values) == sorted(SPEC_KEYS)
    if expected is None:
        assert member(values["entry_point"]) == "none"
    else:
        assert values["entry_point"].string == expected
    # The other entries are those of the same spec registered by text.
    same_by_text = Serializer.serialize(EnvSpec("Quill-v1", entry_point="x:y", max_episode_steps=7,
                                                kwargs={"size": 3})).map.values
    assert all(values[k] == same_by_text[k] for k in SPEC_KEYS if k != "entry_point")


@pytest.mark.parametrize("entry_point, type_name", [
    (functools.partial(make_grid), "functools.partial"),
    (CallableMaker(), f"{__name__}.CallableMaker"),
], ids=["partial", "callable-instance"])
def test_environment_specification_with_an_entry_point_of_no_import_text_is_refused(entry_point, type_name):
    with pytest.raises(ValueError, match=f"Unsupported Type: <class '{type_name}'>"):
        Serializer.serialize(EnvSpec("Quill-v1", entry_point=entry_point))


def nested_tuple(levels):
    value = ()
    for _ in range(levels):
        value = (value,)
    return value


def c_code_nesting_limit():
    """The fewest levels of nested tuples at which the interpreter's own C
    code (repr) stops with RecursionError, from here: up to 3.11 that follows
    sys.getrecursionlimit(); 3.12 has a fixed limit of its own for C code."""
    lo, hi = 1, 200_000
    while lo < hi:
        mid = (lo + hi) // 2
        try:
            repr(nested_tuple(mid))
            lo = mid + 1
        except RecursionError:
            hi = mid
    assert lo < 200_000, "repr never stopped"
    return lo


@pytest.fixture(params=[None, 600, 4000], ids=["default limit", "lowered limit", "raised limit"])
def recursion_limit(request):
    before = sys.getrecursionlimit()
    if request.param:
        sys.setrecursionlimit(request.param)
    yield sys.getrecursionlimit()
    sys.setrecursionlimit(before)


def test_self_containing_values_raise_recursion_error(recursion_limit):
    d = {}
    d["self"] = d
    with pytest.raises(RecursionError):
        Serializer.serialize(d)
    # Nesting stops where the interpreter's own C code stops.
    limit = c_code_nesting_limit()
    if sys.version_info < (3, 12):
        assert recursion_limit - 200 < limit <= recursion_limit
    for value in (nested_tuple(limit + 5), {"a": nested_tuple(limit + 5)}):
        with pytest.raises(RecursionError):
            Serializer.serialize(value)
    assert Serializer.serialize(nested_tuple(limit - 50)).WhichOneof("value") == "tuple"
    assert Serializer.serialize({"still": "works"}).map.values["still"].string == "works"


def test_dict_changed_while_encoded():
    d = {"a": 1}

    class Grower:
        def to_proto(self):
            d["new"] = 2
            return proto.DataType(int32=0)

    d["b"] = Grower()
    with pytest.raises(RuntimeError, match="changed size"):
        Serializer.serialize(d)


# ---------------------------------------------------------------------------
# Arrays
# ---------------------------------------------------------------------------

RAW = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64"]


@pytest.mark.parametrize("dtype", RAW + ["longlong", "ulonglong"])
def test_raw_element_types(dtype):
    arr = np.arange(6, dtype=dtype).reshape(2, 3)
    a = Serializer.serialize(arr).array
    assert (a.dtype, list(a.shape), a.values) == (str(arr.dtype), [2, 3], arr.tobytes())


@pytest.mark.parametrize("value, dtype, shape, values", [
    ([1, 2, 3], "int64", [3], np.array([1, 2, 3], "<i8").tobytes()),
    ([[1.5, 2.5], [3.5, 4.5]], "float64", [2, 2], np.array([1.5, 2.5, 3.5, 4.5]).tobytes()),
    (np.asfortranarray([[1.5, 2.5], [3.5, 4.5]]), "float64", [2, 2], np.array([1.5, 2.5, 3.5, 4.5]).tobytes()),
    (np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2], "int16", [3, 2],
     np.array([0, 2, 4, 6, 8, 10], np.int16).tobytes()),
    ([], "float64", [0], b""),
    (np.zeros((0, 3), np.uint8), "uint8", [0, 3], b""),
    (np.array(7, dtype=np.int32), "int32", [], (7).to_bytes(4, "little")),
    (np.frombuffer(b"\x01\x02", dtype=np.uint8), "uint8", [2], b"\x01\x02"),  # read-only input
    (np.array([[1, 2]], dtype=np.int32).view(type("Sub", (np.ndarray,), {})), "int32", [1, 2],
     np.array([1, 2], np.int32).tobytes()),
])
def test_array_raw(value, dtype, shape, values):
    a = Serializer.serialize(value).array
    assert (a.dtype, list(a.shape), a.values) == (dtype, shape, values)


@pytest.mark.parametrize("value, shape, items", [
    ([True, False, True], [3], [True, False, True]),
    (np.array([[True], [False]]), [2, 1], [True, False]),
    (["a", "bc"], [2], ["a", "bc"]),
    (np.array([0.5, 1.5], dtype=np.float16), [2], [0.5, 1.5]),
    (np.array([1, 2], dtype=">i4"), [2], [1, 2]),
    (np.array([1 + 2j]), [1], [1 + 2j]),
    (np.array(True), [], [True]),
])
def test_array_custom(value, shape, items):
    a = Serializer.serialize(value).array
    assert (a.dtype, list(a.shape)) == ("custom", shape)
    flat = pickle.loads(a.values)
    assert flat == items
    assert all(type(x) in (bool, str, float, int, complex) for x in flat)


def test_array_entry_point_takes_anything_numpy_takes():
    assert Serializer.serialize_array(a=5).array.dtype == "int64"
    assert list(Serializer.serialize_array((1.0, 2.0)).array.shape) == [2]
    with pytest.raises(ValueError):
        Serializer.serialize_array([[1, 2], [3]])  # ragged: NumPy's own error


def test_serialize_ndarray():
    msg = Serializer.serialize_ndarray(np.array([True, False]))
    assert (msg.dtype, list(msg.shape), msg.values) == ("bool", [2], b"\x01\x00")
    msg = Serializer.serialize_ndarray(np.asfortranarray(np.arange(4, dtype=np.int16).reshape(2, 2)))
    assert msg.values == np.arange(4, dtype=np.int16).tobytes()
    msg = Serializer.serialize_ndarray(arr=np.array(2.0))
    assert (list(msg.shape), msg.values) == ([], np.float64(2.0).tobytes())
    assert Serializer.serialize_ndarray(np.zeros(1, ">i4")).dtype == ">i4"
    with pytest.raises(AttributeError):
        Serializer.serialize_ndarray([1, 2])


def test_serialize_stringify():
    assert Serializer.serialize_stringify({"a": (1, 2.5), 1: None, "é": True}).value == json.dumps(
        {"a": [1, 2.5], "1": None, "é": True})
    assert Serializer.serialize_stringify(float("nan")).value == "NaN"
    with pytest.raises(TypeError):
        Serializer.serialize_stringify({1, 2})


# ---------------------------------------------------------------------------
# Spaces
# ---------------------------------------------------------------------------

def test_box():
    msg = Serializer.serialize(gs.Box(0, 1, (2, 3)))
    assert type(msg) is proto.SpaceBox
    assert list(msg.low.values) == [0.0] * 6 and list(msg.high.values) == [1.0] * 6
    assert list(msg.shape) == [2, 3] and not msg.HasField("seed")
    near = Serializer.serialize(gs.Box(0.1, 1.0, (1,), dtype=np.float64))
    assert near.low.values[0] == float(np.float32(0.1))
    shapeless = types.SimpleNamespace(_np_random=None, low=np.zeros(1), high=np.ones(1), shape=None)
    assert list(Serializer.serialize_space_box(shapeless).shape) == [1, 1]


def test_seed_stamp_does_not_move_the_generator():
    space = gs.Discrete(5, seed=3, start=-2)
    before = space.np_random.bit_generator.state
    msg = Serializer.serialize(space)
    assert space.np_random.bit_generator.state == before
    assert msg.HasField("seed") and msg.seed == 0 and (msg.n, msg.start) == (5, -2)
    assert Serializer.serialize(gs.Tuple([gs.Discrete(2)], seed=1)).HasField("seed")
    unseeded = gs.Discrete(2)
    assert Serializer.serialize_space_generic(msg=proto.SpaceDiscrete(), shape=unseeded) == proto.SpaceDiscrete()


def space_cases():
    """(id, space, class of the result, member of the result's one wrapping,
    member of the result itself when it is a Space)."""
    box = gs.Box(-1, 1, (2,))
    return [
        ("box", box, proto.SpaceBox, "box", None),
        ("discrete", gs.Discrete(5, start=-2), proto.SpaceDiscrete, "discrete", None),
        ("multi_binary", gs.MultiBinary(4), proto.SpaceMultiBinary, "multi_binary", None),
        ("multi_binary_2d", gs.MultiBinary((2, 3)), proto.SpaceMultiBinary, "multi_binary", None),
        ("dict", gs.Dict({"a": box, "b": gs.Discrete(3)}), proto.SpaceDict, "dict", None),
        ("tuple", gs.Tuple([box, gs.MultiDiscrete([3, 4])]), proto.SpaceTuple, "tuple", None),
        ("multi_discrete", gs.MultiDiscrete([3, 4]), proto.Space, "space", "multi_discrete"),
        ("text", gs.Text(8, min_length=2, charset="cab"), proto.Space, "space", "text"),
        ("sequence", gs.Sequence(gs.Discrete(3)), proto.Space, "space", "sequence"),
        ("graph", gs.Graph(box, gs.Discrete(3)), proto.Space, "space", "graph"),
    ]


@pytest.mark.parametrize("space, cls, wrapped_kind, kind", [c[1:] for c in space_cases()],
                         ids=[c[0] for c in space_cases()])
def test_space_kinds_bare_or_wrapped(space, cls, wrapped_kind, kind):
    msg = Serializer.serialize(space)
    assert type(msg) is cls
    if kind is not None:
        assert msg.WhichOneof("kind") == kind
    # Wrapping adds one level: a bare kind message lands in its member, a Space in `space`.
    wrapped = Serializer.serialize_space_wrap_in_space(msg)
    assert wrapped.WhichOneof("kind") == wrapped_kind
    # As a dict value a space travels wrapped, in the `space` member.
    in_map = Serializer.serialize({"s": space}).map.values["s"]
    assert member(in_map) == "space" and in_map.space == wrapped


@pytest.mark.parametrize("start, expected_start", [(None, []), ([[1, 0, 0], [-1, 2, 0]], [1, 0, 0, -1, 2, 0])])
def test_a_multi_dimensional_multi_discrete_travels_flat_with_its_shape(start, expected_start):
    space = gs.MultiDiscrete(np.array([[2, 3, 4], [5, 6, 7]]), start=None if start is None else np.array(start))
    msg = Serializer.serialize(space).multi_discrete
    assert (list(msg.nvec), list(msg.shape), list(msg.start)) == ([2, 3, 4, 5, 6, 7], [2, 3], expected_start)
    # A reader of the format without the shape field reads the flat space.
    assert list(proto.SpaceMultiDiscrete.FromString(msg.SerializeToString()).nvec) == [2, 3, 4, 5, 6, 7]


def test_space_fields():
    mb = Serializer.serialize(gs.MultiBinary((2, 3)))
    assert [e.value for e in mb.n] == [2, 3]
    assert [e.value for e in Serializer.serialize(gs.MultiBinary(4)).n] == [4]
    assert list(Serializer.serialize(gs.MultiDiscrete([3, 4])).multi_discrete.nvec) == [3, 4]
    assert not Serializer.serialize(gs.MultiDiscrete([3, 4])).multi_discrete.shape
    text = Serializer.serialize(gs.Text(8, min_length=2, charset="cab")).text
    assert (text.max_length, text.min_length, text.charset, text.vocab_path) == (8, 2, "abc", "")
    seq = Serializer.serialize(gs.Sequence(gs.Discrete(3))).sequence
    assert seq.space == proto.Space(discrete=proto.SpaceDiscrete(n=3))
    nested = Serializer.serialize(gs.Sequence(gs.MultiDiscrete([2]))).sequence
    assert nested.space.space.multi_discrete.nvec == [2]
    graph = Serializer.serialize(gs.Graph(gs.Box(0, 1, (2,)), gs.Discrete(3))).graph
    assert graph.node_space.box.shape == [2] and graph.edges.discrete.n == 3 and not graph.nodes
    assert not Serializer.serialize(gs.Graph(gs.Discrete(2), None)).graph.HasField("edges")
    tup = Serializer.serialize(gs.Tuple([gs.Box(0, 1, (1,)), gs.MultiDiscrete([3, 4])]))
    assert [s.WhichOneof("kind") for s in tup.spaces] == ["box", "space"]
    assert tup.spaces[1].space.multi_discrete.nvec == [3, 4]
    d = Serializer.serialize(gs.Dict({"a": gs.Discrete(2), "b": gs.Text(3)}))
    assert d.spaces["a"].discrete.n == 2 and d.spaces["b"].space.text.max_length == 3
    assert Serializer.serialize(gs.Dict({})) == proto.SpaceDict()
    assert Serializer.serialize(gs.Tuple([])) == proto.SpaceTuple()


WRAP_CASES = [
    (proto.SpaceBox(shape=[2]), "box"),
    (proto.SpaceDict(), "dict"),
    (proto.SpaceDiscrete(n=2), "discrete"),
    (proto.SpaceGraph(), "graph"),
    (proto.SpaceMultiBinary(), "multi_binary"),
    (proto.SpaceMultiDiscrete(nvec=[2]), "multi_discrete"),
    (proto.SpaceSequence(), "sequence"),
    (proto.SpaceText(max_length=2), "text"),
    (proto.SpaceTuple(), "tuple"),
    (proto.SpaceConstant(), "constant"),
    (proto.Space(box=proto.SpaceBox()), "space"),
]


@pytest.mark.parametrize("msg, kind", WRAP_CASES)
def test_wrapping_order(msg, kind):
    wrapped = Serializer.serialize_space_wrap_in_space(space=msg)
    assert wrapped.WhichOneof("kind") == kind
    assert getattr(wrapped, kind) == msg
    assert getattr(wrapped, kind) is not msg


@pytest.mark.parametrize("value", [None, 3, gs.Box(0, 1), proto.DataType(int32=1)])
def test_wrapping_refuses_what_is_not_a_space_message(value):
    with pytest.raises(ValueError) as info:
        Serializer.serialize_space_wrap_in_space(value)
    assert str(info.value) == f"Unsupported action space type: {type(value)}"


def test_space_writers_refuse_children_that_are_not_spaces():
    fake_tuple = types.SimpleNamespace(_np_random=None, spaces=[3])
    with pytest.raises(ValueError) as info:
        Serializer.serialize_space_tuple(fake_tuple)
    assert str(info.value) == f"Unsupported action space type: {proto.DataType}"
    with pytest.raises(TypeError):
        Serializer.serialize_space_multi_binary(types.SimpleNamespace(n=np.int64(3)))


def test_space_subclass_outside_gymnasium_is_stored_unwrapped_in_a_map():
    class MyBox(gs.Box):
        pass

    assert type(Serializer.serialize(MyBox(0, 1))) is proto.SpaceBox
    with pytest.raises(TypeError):
        Serializer.serialize({"b": MyBox(0, 1)})


def test_constant():
    msg = Serializer.serialize_space_constant(7)
    assert msg.WhichOneof("kind") == "constant"
    assert msg.constant.constant == Serializer.serialize(7)
    assert Serializer.serialize_space_constant(constant=None).constant.constant.HasField("none")
    with pytest.raises(TypeError):
        Serializer.serialize_space_constant(gs.Box(0, 1))


# ---------------------------------------------------------------------------
# Scenario map
# ---------------------------------------------------------------------------

def scenario(**entries):
    return types.SimpleNamespace(state={k: types.SimpleNamespace(space=v) for k, v in entries.items()})


def test_scenario_map():
    assert Serializer.serialize_scenario_dict(scenario()) == proto.DataTypeMap()
    msg = Serializer.serialize_scenario_dict(dict=scenario(
        box=gs.Box(0, 1, (2,)), md=gs.MultiDiscrete([3]), fixed=None))
    assert type(msg) is proto.DataTypeMap
    assert msg.values["box"].space.box.shape == [2]
    # A Space from the entry point is stored as it is, not wrapped again.
    assert msg.values["md"].space.multi_discrete.nvec == [3]
    # A parameter with a fixed value has no space: written as none.
    assert member(msg.values["fixed"]) == "none"


@pytest.mark.parametrize("arg, error", [
    (scenario(x=3), ValueError),
    (types.SimpleNamespace(state=None), AttributeError),
    (types.SimpleNamespace(), AttributeError),
    (types.SimpleNamespace(state={"x": object()}), AttributeError),
    (types.SimpleNamespace(state={1: types.SimpleNamespace(space=gs.Discrete(2))}), TypeError),
])
def test_scenario_map_failures(arg, error):
    with pytest.raises(error):
        Serializer.serialize_scenario_dict(arg)


# ---------------------------------------------------------------------------
# The class
# ---------------------------------------------------------------------------

STATIC = ["serialize", "serialize_dictionary", "serialize_array", "serialize_stringify", "serialize_ndarray",
          "serialize_space_generic", "serialize_space_wrap_in_space"]
PLAIN = ["serialize_space_box", "serialize_space_discrete", "serialize_space_tuple", "serialize_space_dict",
         "serialize_scenario_dict", "serialize_space_multi_binary", "serialize_space_multi_discrete",
         "serialize_space_text", "serialize_space_sequence", "serialize_space_graph", "serialize_space_constant"]


def test_class_shape():
    assert Serializer.__bases__ == (object,)
    assert (Serializer.__module__, Serializer.__qualname__) == ("quillavex_core.utils.serializer", "Serializer")
    ops = [k for k in vars(Serializer) if k.startswith("serialize")]
    assert ops == STATIC + PLAIN
    for name in STATIC:
        assert isinstance(vars(Serializer)[name], staticmethod)
    for name in PLAIN:
        assert not isinstance(vars(Serializer)[name], (staticmethod, classmethod))
    assert Serializer.serialize.__qualname__ == "Serializer.serialize"
    assert pickle.loads(pickle.dumps(Serializer.serialize_space_box)) is Serializer.serialize_space_box
    # A plain function: through an instance the instance takes the argument's place.
    with pytest.raises(AttributeError):
        Serializer().serialize_space_discrete()
    assert Serializer().serialize(1) == proto.DataType(int32=1)


@pytest.mark.parametrize("call, text", [
    (lambda: Serializer.serialize(), "missing 1 required positional argument: 'data'"),
    (lambda: Serializer.serialize(1, 2), "takes 1 positional argument but 2 were given"),
    (lambda: Serializer.serialize(1, data=1), "got multiple values for argument 'data'"),
    (lambda: Serializer.serialize(value=1), "got an unexpected keyword argument 'value'"),
    (lambda: Serializer.serialize_space_generic(), "missing 2 required positional arguments: 'msg' and 'shape'"),
    (lambda: Serializer().serialize_space_box(gs.Box(0, 1)), "takes 1 positional argument but 2 were given"),
])
def test_argument_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_keyword_arguments_by_parameter_name():
    assert Serializer.serialize(data=1) == proto.DataType(int32=1)
    assert Serializer.serialize_space_box(box=gs.Box(0, 1)).shape == [1]
    assert Serializer.serialize_space_discrete(discrete=gs.Discrete(2)).n == 2


def test_replaced_operations_are_reached_through_the_class(monkeypatch):
    marker = proto.SpaceBox(shape=[99])
    monkeypatch.setattr(Serializer, "serialize_space_box", lambda box: marker)
    assert Serializer.serialize(gs.Box(0, 1)) is marker
    assert Serializer.serialize({"b": gs.Box(0, 1)}).map.values["b"].space.box.shape == [99]
    assert Serializer.serialize(gs.Tuple([gs.Box(0, 1)])).spaces[0].box.shape == [99]

    calls = []
    original = Serializer.serialize
    monkeypatch.setattr(Serializer, "serialize", staticmethod(lambda data: calls.append(data) or original(data)))
    Serializer.serialize_dictionary({"a": (1, 2)})
    assert calls == [(1, 2), 1, 2]

    monkeypatch.setattr(Serializer, "serialize_array", staticmethod(lambda a: "array!"))
    assert original([1]) == "array!"

    monkeypatch.setattr(Serializer, "serialize_space_wrap_in_space",
                        staticmethod(lambda space: proto.Space(discrete=proto.SpaceDiscrete(n=7))))
    assert original({"s": gs.Discrete(2)}).map.values["s"].space.discrete.n == 7


def test_module_level_class_is_looked_up_at_call_time(monkeypatch):
    class Other:
        @staticmethod
        def serialize(data):
            return proto.DataType(string="other")

        serialize_dictionary = Serializer.serialize_dictionary

    monkeypatch.setattr(serializer_module, "Serializer", Other)
    assert Serializer.serialize((1,)).tuple.values[0].string == "other"


def test_concurrent_callers_get_equal_messages():
    payload = {"img": np.arange(300, dtype=np.uint8), "info": {"a": (1, "x"), "b": 2.5}, "box": gs.Box(0, 1)}
    expected = Serializer.serialize(payload)
    results = []

    def work():
        for _ in range(200):
            results.append(Serializer.serialize(payload) == expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 800 and all(results)


def test_float_precision_of_float32_member():
    msg = Serializer.serialize(np.float32(0.1))
    assert msg.float == float(np.float32(0.1))
    assert not math.isclose(msg.float, 0.1, rel_tol=1e-12)


# Keys of one hash (ints are not randomized, nor is NaN's hash before 3.10):
# the receiver refuses a dict, set or frozenset holding more than 32 of them,
# so the sender does, naming the item; 32 still travel.
ONE_HASH = [1 + k * (2 ** 61 - 1) for k in range(33)]


@pytest.mark.parametrize("value", [set(ONE_HASH), dict.fromkeys(ONE_HASH), frozenset(ONE_HASH),
                                   [{"k": set(ONE_HASH)}]], ids=["set", "dict", "frozenset", "nested"])
def test_keys_of_one_hash_beyond_what_the_receiver_reads_are_refused_by_the_sender(value):
    array = np.empty(2, dtype=object)
    array[1] = value
    with pytest.raises(ValueError, match=r"at \[1\].* more than 32 of its keys share one hash"):
        Serializer.serialize(array)
    array[1] = set(ONE_HASH[:32])
    assert Serializer.serialize(array).array.dtype == "custom"
