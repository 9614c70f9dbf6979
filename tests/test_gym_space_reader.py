"""Reading space messages: the space-message reader `GymSpaceReader`, and the
space readers of the decoder `Deserializer`, which read every kind the same
way and are checked side by side here."""
import types

import gymnasium.spaces as gs
import numpy as np
import pytest

from conftest import SPACE_TOO_LARGE, multi_binary, stacked
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils import gym_space_reader as reader_module
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.gym_space_reader import GymSpaceReader
from quillavex_core.utils.serializer import Serializer

# (reader class, name of its wrapper reader, text of its dispatch's refusal)
READERS = [
    pytest.param(GymSpaceReader, "unwrap_space", "[Deserializer] Unsupported type: ", id="GymSpaceReader"),
    pytest.param(Deserializer, "deserialize_gym_unwrap_space", "[Deserializer] Unsupported Type: ", id="Deserializer"),
]


def wrap(msg, times=1):
    for _ in range(times):
        msg = Serializer.serialize_space_wrap_in_space(msg)
    return msg


def received(msg):
    return type(msg).FromString(msg.SerializeToString())


SPACES = [
    gs.Box(-1.0, 2.0, (2, 3)),
    gs.Box(np.array([0.0, -1.0], np.float32), np.array([1.0, 0.5], np.float32)),
    gs.Discrete(5),
    gs.Discrete(4, start=-2),
    gs.MultiBinary(4),
    gs.MultiBinary((2, 3)),
    gs.MultiDiscrete([3, 4, 2]),
    gs.MultiDiscrete([3, 4], start=[1, -1]),
    gs.MultiDiscrete(np.array([[2, 3], [4, 5]])),
    gs.MultiDiscrete(np.array([[2, 3], [4, 5]]), start=np.array([[1, 0], [-1, 2]])),
    gs.Sequence(gs.MultiDiscrete(np.array([[2], [3]])), stack=True),
    gs.Text(6, min_length=2, charset="xyz01"),
    gs.Text(3),
    gs.Dict({"position": gs.Box(0, 1, (3,)), "mode": gs.Discrete(3), "inner": gs.Dict({"t": gs.Text(2)})}),
    gs.Dict({}),
    gs.Tuple((gs.Discrete(2), gs.MultiDiscrete([2, 2]), gs.Tuple((gs.MultiBinary(3),)))),
    gs.Tuple(()),
    gs.Sequence(gs.Box(0, 1, (2,))),
    gs.Sequence(gs.Discrete(3), stack=True),
    gs.Sequence(gs.Tuple((gs.Discrete(3), gs.Text(4)))),
    gs.Graph(gs.Box(0, 1, (3,)), gs.Discrete(4)),
    gs.Graph(gs.Discrete(5), None),
]


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
@pytest.mark.parametrize("space", SPACES, ids=repr)
def test_every_kind_round_trips_bare_and_wrapped(reader, unwrap, refusal, space):
    bare = Serializer.serialize(space)  # a kind message, or a Space for the kinds the encoder wraps itself
    for depth in range(4):
        msg = received(wrap(bare, depth))
        assert reader.deserialize(msg) == space
        if isinstance(msg, proto.Space):
            assert getattr(reader, unwrap)(msg) == space


def test_the_two_readers_give_equal_spaces_of_the_same_classes():
    for space in SPACES:
        msg = wrap(Serializer.serialize(space), 2)
        a, b = GymSpaceReader.deserialize(msg), Deserializer.deserialize(msg)
        assert type(a) is type(b) is type(space) and a == b


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
def test_box_fields(reader, unwrap, refusal):
    box = reader.deserialize(proto.Space(box=proto.SpaceBox(low=proto.BoxBound(values=[0, 1]),
                                                            high=proto.BoxBound(values=[1, 2]), shape=[2])))
    assert box.shape == (2,) and box.dtype == np.float32
    assert box.low.dtype == np.float32 and box.low.tolist() == [0, 1] and box.high.tolist() == [1, 2]
    six = proto.SpaceBox(low=proto.BoxBound(values=[0] * 6), high=proto.BoxBound(values=[1] * 6), shape=[2, 3])
    assert reader.deserialize_space_box(msg=six).shape == (2, 3)
    # No shape entries stand for (1, 1).
    one = proto.SpaceBox(low=proto.BoxBound(values=[0]), high=proto.BoxBound(values=[1]))
    assert reader.deserialize_space_box(one).shape == (1, 1)
    with pytest.raises(ValueError, match="reshape"):
        reader.deserialize_space_box(proto.SpaceBox(low=proto.BoxBound(values=[0] * 3),
                                                    high=proto.BoxBound(values=[1] * 3)))
    # A seed in the message is not read: every space comes back unseeded.
    seeded = proto.SpaceBox(seed=9, low=proto.BoxBound(values=[0]), high=proto.BoxBound(values=[1]), shape=[1])
    first, second = reader.deserialize(seeded), reader.deserialize(seeded)
    assert first is not second and first == second
    assert first._np_random is None and second._np_random is None


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
def test_hand_written_kind_messages(reader, unwrap, refusal):
    assert reader.deserialize_space_discrete(discrete=proto.SpaceDiscrete(n=5)) == gs.Discrete(5, start=0)
    assert reader.deserialize(proto.SpaceDiscrete(n=5, start=-2)) == gs.Discrete(5, start=-2)
    two = proto.SpaceMultiBinary(n=[proto.SpaceMultiBinary.MultiBinaryEntry(value=v) for v in (2, 3)])
    assert reader.deserialize_space_multi_binary(multi_binary=two) == gs.MultiBinary((2, 3))
    with pytest.raises(IndexError):
        reader.deserialize(proto.SpaceMultiBinary())
    assert reader.deserialize_space_multi_discrete(multi_discrete=proto.SpaceMultiDiscrete(nvec=[3, 4])) == \
        gs.MultiDiscrete([3, 4])
    assert reader.deserialize_space_tuple(msg=proto.SpaceTuple()) == gs.Tuple([])
    nested = proto.SpaceTuple(spaces=[proto.Space(tuple=proto.SpaceTuple(spaces=[proto.Space(
        discrete=proto.SpaceDiscrete(n=2))]))])
    assert reader.deserialize(nested) == gs.Tuple([gs.Tuple([gs.Discrete(2)])])
    assert reader.deserialize_space_dict(msg=proto.SpaceDict()) == gs.Dict({})
    d = proto.SpaceDict()
    d.spaces["k"].discrete.n = 3
    assert reader.deserialize(d) == gs.Dict({"k": gs.Discrete(3)})
    seq = proto.SpaceSequence(space=proto.Space(box=proto.SpaceBox(
        low=proto.BoxBound(values=[0]), high=proto.BoxBound(values=[1]), shape=[1])))
    assert reader.deserialize_space_sequence(seq=seq) == gs.Sequence(gs.Box(0, 1, (1,)))
    text = proto.SpaceText(max_length=4, min_length=1, charset="ab")
    assert reader.deserialize_space_text(text=text) == gs.Text(4, min_length=1, charset="ab")
    graph = proto.SpaceGraph(node_space=proto.Space(discrete=proto.SpaceDiscrete(n=3)))
    assert reader.deserialize_space_graph(graph=graph) == gs.Graph(gs.Discrete(3), None)


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
def test_errors(reader, unwrap, refusal):
    with pytest.raises(ValueError) as e:
        getattr(reader, unwrap)(proto.Space())
    assert str(e.value) == f"Unsupported space type: {proto.Space}"
    with pytest.raises(ValueError) as e:
        reader.deserialize(proto.Space(space=proto.Space(space=proto.Space())))
    assert str(e.value) == f"Unsupported space type: {proto.Space}"
    # A kind message is no wrapper: the message library's presence test refuses it.
    with pytest.raises(ValueError, match='"box"'):
        getattr(reader, unwrap)(proto.SpaceDiscrete(n=2))
    for data in (None, 3, proto.SpaceConstant()):
        with pytest.raises(ValueError) as e:
            reader.deserialize(data)
        assert str(e.value) == refusal + str(type(data))


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
@pytest.mark.parametrize("start", [None, np.array([[1, 0], [-1, 2]])], ids=["from-0", "shifted"])
def test_a_multi_dimensional_multi_discrete_keeps_its_shape(reader, unwrap, refusal, start):
    space = gs.MultiDiscrete(np.array([[2, 3], [4, 5]]), start=start)
    result = reader.deserialize(received(Serializer.serialize(space)))
    assert result == space and result.shape == (2, 2) and result.nvec.shape == result.start.shape == (2, 2)
    np.testing.assert_array_equal(result.start, space.start)
    # Entries that do not fill the shape are NumPy's reshape error.
    with pytest.raises(ValueError, match="reshape"):
        reader.deserialize(proto.SpaceMultiDiscrete(nvec=[2, 3, 4], shape=[2, 2]))


MAX_ELEMENTS = 2 ** 22


def refused_as_too_large(read, msg):
    with pytest.raises(Exception) as e:
        read(msg)
    assert type(e.value) is Exception and str(e.value) == SPACE_TOO_LARGE


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
def test_space_sizes_are_bounded_per_read(reader, unwrap, refusal):
    # Up to the bound a space is built; one element more is refused.
    assert reader.deserialize(multi_binary(MAX_ELEMENTS)) == gs.MultiBinary(MAX_ELEMENTS)
    assert reader.deserialize(multi_binary(2 ** 11, 2 ** 11)) == gs.MultiBinary([2 ** 11, 2 ** 11])
    refused_as_too_large(reader.deserialize, multi_binary(MAX_ELEMENTS + 1))
    refused_as_too_large(reader.deserialize_space_multi_binary, multi_binary(2 ** 11, 2 ** 11 + 1).multi_binary)
    refused_as_too_large(reader.deserialize_space_box, proto.SpaceBox(shape=[MAX_ELEMENTS + 1]))
    refused_as_too_large(reader.deserialize, proto.SpaceMultiDiscrete(nvec=[2] * (MAX_ELEMENTS + 1)))
    refused_as_too_large(reader.deserialize, proto.SpaceMultiDiscrete(nvec=[2], shape=[2 ** 40, 2 ** 40]))
    # A stacked sequence counts its element space twice.
    half = MAX_ELEMENTS // 2
    assert reader.deserialize(stacked(multi_binary(half))).stack
    refused_as_too_large(getattr(reader, unwrap), stacked(multi_binary(half + 1)))
    # The spaces of one message share the bound; each read has its own.
    two = proto.Space(tuple=proto.SpaceTuple(spaces=[multi_binary(half), multi_binary(half)]))
    assert len(reader.deserialize(two)) == 2
    assert len(reader.deserialize(two)) == 2
    two.tuple.spaces.add().CopyFrom(multi_binary(1))
    refused_as_too_large(reader.deserialize_space_tuple, two.tuple)
    nested = proto.Space(dict=proto.SpaceDict(spaces={"a": multi_binary(half), "b": proto.Space(space=two)}))
    refused_as_too_large(reader.deserialize, nested)


def test_spaces_inside_one_value_share_the_bound():
    half = proto.DataType(space=multi_binary(MAX_ELEMENTS // 2))
    assert len(Deserializer.deserialize(proto.DataType(tuple=proto.DataTypeTuple(values=[half, half])))) == 2
    three = proto.DataType(map=proto.DataTypeMap(values={"a": half, "b": half, "c": half}))
    refused_as_too_large(Deserializer.deserialize, three)
    refused_as_too_large(Deserializer.deserialize_datatype, three)


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
def test_a_constant_reads_as_neither_reader_knows_it(reader, unwrap, refusal):
    constant = Serializer.serialize_space_constant(7)
    for msg in (constant, wrap(constant, 2)):
        with pytest.raises(ValueError) as e:
            reader.deserialize(msg)
        assert str(e.value) == refusal + str(proto.SpaceConstant)


@pytest.mark.parametrize("data", [proto.DataType(int32=1), proto.NumpyArray(), proto.Stringified(value="1")])
def test_gym_space_reader_refuses_value_messages(data):
    with pytest.raises(ValueError) as e:
        GymSpaceReader.deserialize(data)
    assert str(e.value) == f"[Deserializer] Unsupported type: {type(data)}"


@pytest.mark.parametrize("reader, unwrap, refusal", READERS)
def test_operations_replaced_on_the_class_are_reached(reader, unwrap, refusal, monkeypatch):
    msg = proto.Space(tuple=proto.SpaceTuple(spaces=[proto.Space(discrete=proto.SpaceDiscrete(n=2))]))
    # A kind reader, reached through the wrapper reader of a child.
    monkeypatch.setattr(reader, "deserialize_space_discrete", staticmethod(lambda d: gs.Discrete(d.n + 10)))
    assert reader.deserialize(msg) == gs.Tuple([gs.Discrete(12)])
    # The wrapper reader, reached for every child of a tuple.
    seen = []
    monkeypatch.setattr(reader, unwrap, staticmethod(lambda s: seen.append(s) or gs.Discrete(7)))
    assert reader.deserialize_space_tuple(msg.tuple) == gs.Tuple([gs.Discrete(7)])
    assert seen == [msg.tuple.spaces[0]]
    # The entry point, reached for the element of a sequence.
    monkeypatch.setattr(reader, "deserialize", staticmethod(lambda d: gs.Discrete(9)))
    assert reader.deserialize_space_sequence(proto.SpaceSequence()) == gs.Sequence(gs.Discrete(9))


def test_names_of_the_module_are_read_at_call_time(monkeypatch):
    made = []
    fake = types.SimpleNamespace(Discrete=lambda n, start: made.append((n, start)) or "made")
    monkeypatch.setattr(reader_module, "gym_space", fake)
    assert GymSpaceReader.deserialize(proto.SpaceDiscrete(n=3, start=1)) == "made"
    assert made == [(3, 1)]


OPERATIONS = ["unwrap_space", "deserialize", "deserialize_space_box", "deserialize_space_discrete",
              "deserialize_space_tuple", "deserialize_space_dict", "deserialize_space_sequence",
              "deserialize_space_graph", "deserialize_space_multi_binary", "deserialize_space_multi_discrete",
              "deserialize_space_text"]
PARAMETERS = ["space", "data", "msg", "discrete", "msg", "msg", "seq", "graph", "multi_binary", "multi_discrete",
              "text"]


def test_class_shape():
    assert GymSpaceReader.__bases__ == (object,)
    assert GymSpaceReader.__module__ == "quillavex_core.utils.gym_space_reader"
    ops = [k for k in vars(GymSpaceReader) if not k.startswith("__")]
    assert ops == OPERATIONS
    assert all(isinstance(vars(GymSpaceReader)[k], staticmethod) for k in ops)
    assert GymSpaceReader.deserialize_space_box.__annotations__ == {"msg": "proto.SpaceBox",
                                                                    "return": "gym_space.Box"}
    assert GymSpaceReader.deserialize_space_tuple.__annotations__ == {"msg": "proto.SpaceTuple",
                                                                      "return": "gym_space.Tuple"}
    assert GymSpaceReader.deserialize_space_text.__annotations__ == {}
    assert GymSpaceReader.unwrap_space.__qualname__ == "GymSpaceReader.unwrap_space"
    assert GymSpaceReader().deserialize(proto.SpaceDiscrete(n=2)) == gs.Discrete(2)
    assert (reader_module.gym_space, reader_module.np) == (gs, np)
    assert reader_module.proto is proto


@pytest.mark.parametrize("op, param", list(zip(OPERATIONS, PARAMETERS)))
def test_one_argument_by_position_or_parameter_name(op, param):
    fn = getattr(GymSpaceReader, op)
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        fn()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        fn(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        fn(other=1)
    with pytest.raises(TypeError, match=f"multiple values for argument '{param}'"):
        fn(1, **{param: 1})
