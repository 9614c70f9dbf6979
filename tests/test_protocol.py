"""The generated protocol modules: value and space messages, the Quillavex service."""
from concurrent import futures

import grpc
import pytest

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as proto_grpc

CALLS = [
    "Make", "State", "ObservationSpaceInfo", "ActionSpaceInfo", "ActionSpaceSample",
    "Reset", "Step", "Close", "SetScenario", "GetScenario", "SetRenderMode",
    "GetRenderMode", "GetRender",
]
DATATYPE_MEMBERS = [
    "bool", "uint32", "int32", "int64", "uint64", "float", "double", "string",
    "bytes", "tuple", "array", "map", "none", "space",
]
SPACE_MEMBERS = [
    "box", "dict", "discrete", "graph", "multi_binary", "multi_discrete",
    "sequence", "text", "tuple", "constant", "space",
]


def round_trip(msg):
    out = type(msg)()
    out.ParseFromString(msg.SerializeToString())
    return out


@pytest.mark.parametrize("cls, members", [(proto.DataType, DATATYPE_MEMBERS), (proto.Space, SPACE_MEMBERS)])
def test_members_form_one_oneof_group(cls, members):
    (group,) = cls.DESCRIPTOR.oneofs
    assert [f.name for f in group.fields] == members


@pytest.mark.parametrize("member, value", [
    ("bool", False), ("int32", 0), ("uint32", 0), ("int64", 0), ("uint64", 0),
    ("float", 0.0), ("double", 0.0), ("string", ""), ("bytes", b""),
    ("tuple", proto.DataTypeTuple()), ("map", proto.DataTypeMap()), ("none", proto.DataTypeNone()),
])
def test_default_valued_member_is_set_and_survives_round_trip(member, value):
    msg = proto.DataType(**{member: value})
    for m in (msg, round_trip(msg)):
        assert m.HasField(member)
        assert m.WhichOneof("value") == member
        assert m != proto.DataType()


def test_empty_datatype_has_no_member_and_differs_from_none():
    empty = proto.DataType()
    empty.ParseFromString(b"")
    assert empty.WhichOneof("value") is None
    assert empty == proto.DataType()
    assert empty != proto.DataType(none=proto.DataTypeNone())
    assert proto.MakeRequest().envInit == proto.DataType()  # unset field reads as empty


def test_map_value_holds_a_space_wrapper():
    box = proto.SpaceBox(shape=[2, 3])
    box.low.values.extend([0.0] * 6)
    box.high.values.extend([1.0] * 6)
    msg = proto.DataType(map=proto.DataTypeMap(values={"obs": proto.DataType(space=proto.Space(box=box))}))
    entry = round_trip(msg).map.values["obs"]
    assert entry.WhichOneof("value") == "space"
    assert entry.space.WhichOneof("kind") == "box"
    assert list(entry.space.box.shape) == [2, 3] and list(entry.space.box.high.values) == [1.0] * 6
    with pytest.raises(TypeError):
        proto.DataType(space=box)  # bare kind messages are never members
    with pytest.raises(TypeError):
        proto.DataTypeMap(values={"obs": proto.Space(box=box)})


@pytest.mark.parametrize("cls", [proto.SpaceBox, proto.SpaceDiscrete, proto.SpaceTuple])
def test_seed_is_optional(cls):
    assert not round_trip(cls()).HasField("seed")
    seeded = round_trip(cls(seed=0))
    assert seeded.HasField("seed") and seeded.seed == 0


def test_text_sequence_graph_carry_their_parameters():
    text = proto.SpaceText(max_length=8, min_length=0, charset="abc")
    seq = proto.SpaceSequence(space=proto.Space(discrete=proto.SpaceDiscrete(n=5, start=-2)))
    graph = proto.SpaceGraph(node_space=proto.Space(box=proto.SpaceBox(shape=[3])))
    back = round_trip(proto.Space(tuple=proto.SpaceTuple(spaces=[
        proto.Space(text=text), proto.Space(sequence=seq), proto.Space(graph=graph)])))
    t, s, g = (sp for sp in back.tuple.spaces)
    assert (t.text.max_length, t.text.min_length, t.text.charset) == (8, 0, "abc")
    assert (s.sequence.space.discrete.n, s.sequence.space.discrete.start) == (5, -2)
    assert g.graph.node_space.box.shape == [3] and not g.graph.HasField("edges")


def test_service_descriptor_lists_thirteen_calls_in_order():
    service = proto.DESCRIPTOR.services_by_name["Quillavex"]
    assert service.full_name == "quillavex.v1.Quillavex"
    assert [m.name for m in service.methods] == CALLS
    for m in service.methods:
        assert (m.input_type.name, m.output_type.name) == (m.name + "Request", m.name + "Response")
        assert not (m.client_streaming or m.server_streaming)
    assert all(callable(getattr(proto_grpc.QuillavexServicer, c)) for c in CALLS)


def test_stub_reaches_a_registered_servicer_on_loopback():
    class Sim(proto_grpc.QuillavexServicer):
        def Step(self, req, ctx):
            return proto.StepResponse(observation=req.action, reward=0.1, terminated=False,
                                      truncated=True, info=proto.DataType(map=proto.DataTypeMap()))

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    proto_grpc.add_QuillavexServicer_to_server(Sim(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            stub = proto_grpc.QuillavexStub(channel)
            assert all(callable(getattr(stub, c)) for c in CALLS)
            res = stub.Step(proto.StepRequest(action=proto.DataType(int32=0)), timeout=10)
    finally:
        server.stop(None)
    assert res.observation.HasField("int32")
    assert res.reward == 0.1  # a double, not a 32-bit float
    assert (res.terminated, res.truncated) == (False, True)
    assert res.info.HasField("map")
    state = round_trip(proto.StateResponse(r=proto.DataType(none=proto.DataTypeNone())))
    assert state.r.HasField("none")
