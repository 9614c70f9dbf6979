"""Messages a hostile peer could send. Each is decoded in a fresh process
under a memory cap a few hundred MiB above what the interpreter with the
package loaded already uses; each must end in the decoder's general error
(`Exception` itself), well inside the cap and cheaply, without returning a
value.

Cheaply is measured in processor time, which a loaded machine does not
stretch as it stretches the wall clock, and against what the same process
spent before the decode: refusing a message must cost less than starting the
interpreter and loading the package did. A reader that built what the
message describes (or most of it) before refusing it spends far more.

An agent part that turns a decoded array into nested lists (a scenario
parameter, a skill pair's form) refuses one too large for them with
ValueError, under the same cap and within two seconds of processor time; a
simulator server returns that refusal to the caller of SetScenario and
answers the next call."""
import json
import pickle
import struct

import numpy as np
import pytest

from conftest import SPACE_TOO_LARGE, multi_binary, stacked
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto

HEADROOM = 300 << 20  # bytes the decode may add to the process

# Caps the address space HEADROOM above what the process uses now, and notes
# the peak resident size (KiB) and processor time reached so far.
CAP = r"""
with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
cap = size + job["headroom"]
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
peak, loading = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, time.process_time()
"""

DECODE = r"""
import importlib, json, os, resource, time
import gymnasium.spaces, numpy
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.gym_space_reader import GymSpaceReader

job = json.loads(os.environ["QVX_HOSTILE_JOB"])
with open(job["path"], "rb") as f:
    data = f.read()
msg = getattr(proto, job["kind"]).FromString(data)
# An agent part reads the message's bytes or its decoded form (decoded here);
# its module is loaded only for it, so the decoders' loading stays the bar.
form = Deserializer.deserialize(msg) if job["reader"].endswith(".from_json") else None
readers = {
    "Deserializer": (None, lambda: Deserializer.deserialize(msg)),
    "GymSpaceReader": (None, lambda: GymSpaceReader.deserialize(msg)),
    "Scenario.from_proto": ("agent.scenario.scenario", lambda: part.from_proto(data)),
    "Scenario.from_json": ("agent.scenario.scenario", lambda: part.from_json(form)),
    "SkillPair.from_proto": ("agent.skill.skill_pair", lambda: part.from_proto(data)),
    "SkillPair.from_json": ("agent.skill.skill_pair", lambda: part.from_json([form, form])),
}
module, decode = readers[job["reader"]]
if module:
    part = getattr(importlib.import_module("quillavex_core." + module), job["reader"].split(".")[0])
""" + CAP + r"""
start = time.perf_counter()
try:
    value = decode()
    outcome = {"returned": repr(value)[:200]}
except BaseException as e:
    outcome = {"error": type(e).__name__, "text": str(e)[:300], "context": repr(e.__context__)[:300]}
outcome["cpu"], outcome["loading_cpu"] = time.process_time() - loading, loading
outcome["seconds"] = time.perf_counter() - start
outcome["peak_growth"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10
print(json.dumps(outcome))
"""


def decode_in_capped_process(python, tmp_path, msg, reader="Deserializer"):
    path = tmp_path / "message.bin"
    path.write_bytes(msg.SerializeToString())
    job = {"path": str(path), "kind": type(msg).__name__, "reader": reader, "headroom": HEADROOM}
    proc = python(DECODE, env={"QVX_HOSTILE_JOB": json.dumps(job)}, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def assert_refused(outcome):
    assert "returned" not in outcome, outcome
    assert outcome["error"] == "Exception", outcome
    assert outcome["cpu"] < outcome["loading_cpu"], outcome


# ---------------------------------------------------------------------------
# Pickled element lists ("custom" arrays)
# ---------------------------------------------------------------------------

def custom(payload, shape=(0,)):
    return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=list(shape)))


P4 = b"\x80\x04"
u32 = struct.Struct("<I").pack
u64 = struct.Struct("<Q").pack

NDARRAY = b"\x8c\x05numpy\x8c\x07ndarray\x93"

PICKLES = {
    # A memo put far beyond what was pushed: CPython sizes its memo from it.
    "memo-put-2**26": b"\x80\x02]r" + u32(2 ** 26) + b".",
    "memo-put-2**31": b"\x80\x02]r" + u32(2 ** 31) + b".",
    "memo-put-in-protocol-4": P4 + b"]r" + u32(2 ** 30) + b".",
    "memo-get-never-pushed": P4 + b"]\x94j" + u32(2 ** 30) + b"a.",
    "short-memo-get-never-pushed": P4 + b"]\x94h\x05a.",
    "bytearray8-huge": b"\x80\x05]\x96" + u64(2 ** 40) + b"a.",
    "binbytes8-huge": P4 + b"]\x8e" + u64(2 ** 40) + b"a.",
    "binunicode8-huge": P4 + b"]\x8d" + u64(2 ** 40) + b"a.",
    "binunicode-huge": P4 + b"]X" + u32(2 ** 31) + b"a.",
    "binbytes-huge": P4 + b"]B" + u32(2 ** 31) + b"a.",
    "long4-huge": P4 + b"]\x8b" + struct.pack("<i", 2 ** 31 - 1) + b"a.",
    "frame-huge": P4 + b"\x95" + u64(2 ** 40) + b"]." ,
    "marks-never-closed": P4 + b"(" * 2_000_000 + b"].",
    "marks-nested-deep": P4 + b"](" * 500_000 + b"e" * 500_000 + b".",
    # A list holding itself twice: NumPy would walk it without end.
    "self-containing-list": P4 + b"]\x94(h\x00h\x00e.",
    # One list of 1000 numbers referenced 200000 times.
    "shared-list": P4 + b"](]\x94(" + b"K\x01" * 1000 + b"e" + b"h\x01" * 200_000 + b"e.",
    # One long text beside many short ones: NumPy makes every element as wide.
    "wide-texts": P4 + b"](X" + u32(100_000) + b"x" * 100_000 + b"\x8c\x01y\x94" + b"h\x00" * 200_000 + b"e.",
    # Empty sets are large objects for one byte each.
    "empty-sets": P4 + b"](" + b"\x8f" * 2_000_000 + b"e.",
}

# One array of 100000 numbers fetched 20000 times: one array, which the
# elements of an array of objects hold 20,001 times (NumPy copies none).
SHARED_ARRAY = (P4 + b"]\x94(" + NDARRAY + b"\x94J" + u32(100_000) + b"\x85\x8c\x03<f8B" + u32(800_000)
                + b"\x00" * 800_000 + b"\x87R\x94" + b"h\x02" * 20_000 + b"e.")

# One array of wide texts beside many small arrays: arrays that are elements
# of the list are kept in an array of objects, so no element is made as wide
# as the widest text.
WIDE_TEXT_ARRAY = (P4 + b"](" + NDARRAY + b"\x94K\x01\x85\x8c\x07<U50000B" + u32(200_000) + b"x" * 200_000
                   + b"\x87R" + b"h\x00K\x01\x85\x8c\x03|S1C\x01y\x87R" * 20_000 + b"e.")


@pytest.mark.parametrize("payload", list(PICKLES.values()), ids=list(PICKLES))
def test_hostile_pickled_payloads_are_refused(python, tmp_path, payload):
    outcome = decode_in_capped_process(python, tmp_path, custom(payload))
    assert_refused(outcome)
    assert outcome["text"].startswith("Could not deserialize array, does the quillavex_core version match for the sim "
                                      "and agent?: ")
    assert outcome["context"].startswith("UnpicklingError(")


def test_arrays_beside_a_wide_text_array_are_read_as_objects(python, tmp_path):
    outcome = decode_in_capped_process(python, tmp_path, custom(WIDE_TEXT_ARRAY, shape=(20_001,)))
    assert outcome["returned"].startswith("array([array(["), outcome


def test_an_array_fetched_again_and_again_is_read_as_one_array(python, tmp_path):
    outcome = decode_in_capped_process(python, tmp_path, custom(SHARED_ARRAY, shape=(20_001,)))
    assert outcome["returned"].startswith("array([array([0., 0., 0., ..., 0., 0., 0.]"), outcome
    assert outcome["cpu"] < outcome["loading_cpu"], outcome


@pytest.mark.parametrize("value", [
    np.random.default_rng(0).random(100_000) < 0.5,
    [{"obs": np.zeros(10_000), "id": np.int64(i)} for i in range(50)] + [None],
], ids=["booleans", "arrays-in-dicts"])
def test_the_capped_process_decodes_what_the_encoder_writes(python, tmp_path, value):
    from quillavex_core.utils.serializer import Serializer
    outcome = decode_in_capped_process(python, tmp_path, Serializer.serialize(value))
    assert outcome["returned"].startswith("array([")


# ---------------------------------------------------------------------------
# Spaces
# ---------------------------------------------------------------------------

SPACES = {
    # 15 bytes that made the reader build Gymnasium's batched bounds.
    "stacked-multi-binary-2**26": stacked(multi_binary(2 ** 26)),
    "stacked-multi-binary-2**28": stacked(multi_binary(2 ** 28)),
    "stacked-stacked-multi-binary": stacked(stacked(multi_binary(2 ** 21 + 1))),
    # Each within the bound, together far beyond it.
    "many-stacked-in-a-dict": proto.Space(dict=proto.SpaceDict(spaces={
        f"s{i}": stacked(multi_binary(2 ** 20)) for i in range(64)})),
    "many-stacked-in-a-tuple": proto.Space(tuple=proto.SpaceTuple(spaces=[stacked(multi_binary(2 ** 20))] * 64)),
    "multi-binary-huge": multi_binary(2 ** 62),
    "multi-binary-huge-dimensions": multi_binary(2 ** 20, 2 ** 20, 3),
    "box-huge-shape": proto.Space(box=proto.SpaceBox(shape=[2 ** 40])),
    "box-shape-beyond-int64": proto.Space(box=proto.SpaceBox(shape=[2 ** 64 - 1, 2])),
    "stacked-box": stacked(proto.Space(box=proto.SpaceBox(shape=[2 ** 30, 2 ** 30]))),
    "multi-discrete-huge-shape": proto.Space(multi_discrete=proto.SpaceMultiDiscrete(nvec=[2], shape=[2 ** 40] * 2)),
    "multi-discrete-many-entries": proto.Space(multi_discrete=proto.SpaceMultiDiscrete(nvec=[2] * (2 ** 22 + 1))),
    "graph-huge-node-space": proto.Space(graph=proto.SpaceGraph(
        node_space=proto.Space(box=proto.SpaceBox(shape=[2 ** 40])))),
    "stacked-graph": stacked(proto.Space(graph=proto.SpaceGraph(node_space=multi_binary(2 ** 62)))),
    "nested-wrappers": proto.Space(space=proto.Space(space=stacked(multi_binary(2 ** 26)))),
}


@pytest.mark.parametrize("reader", ["Deserializer", "GymSpaceReader"])
@pytest.mark.parametrize("space", list(SPACES.values()), ids=list(SPACES))
def test_hostile_spaces_are_refused_by_both_readers(python, tmp_path, space, reader):
    outcome = decode_in_capped_process(python, tmp_path, space, reader)
    assert_refused(outcome)
    assert outcome["text"] == SPACE_TOO_LARGE


@pytest.mark.parametrize("value", [
    proto.DataType(space=stacked(multi_binary(2 ** 26))),
    # Every space inside one value shares one bound.
    proto.DataType(map=proto.DataTypeMap(values={f"k{i}": proto.DataType(space=stacked(multi_binary(2 ** 20)))
                                                 for i in range(64)})),
    proto.DataType(tuple=proto.DataTypeTuple(values=[proto.DataType(space=stacked(multi_binary(2 ** 20)))] * 64)),
], ids=["space-member", "spaces-in-a-map", "spaces-in-a-tuple"])
def test_hostile_spaces_inside_values_are_refused(python, tmp_path, value):
    outcome = decode_in_capped_process(python, tmp_path, value)
    assert_refused(outcome)
    assert outcome["text"] == SPACE_TOO_LARGE


# ---------------------------------------------------------------------------
# Arrays that agent parts turn into nested lists
# ---------------------------------------------------------------------------

# 27 bytes: a scenario whose one parameter is an empty array shaped
# (100000, 100000, 0), which as nested lists is 10**10 empty lists.
EMPTY_ARRAY_SCENARIO = proto.DataType(map=proto.DataTypeMap(values={"x": proto.DataType(
    array=proto.DataTypeArray(dtype="uint8", shape=[100_000, 100_000, 0]))}))
# A skill pair's form: its two entries, each an array of the same kind.
EMPTY_ARRAY_PAIR = proto.DataType(array=proto.DataTypeArray(dtype="int8", shape=[2, 100_000, 100_000, 0]))


def too_large_for_lists(owner, shape):
    return (f"[{owner}] Array too large to become a list: shape {shape} makes more than 4194304 lists "
            "and elements")


SCENARIO_REFUSED = too_large_for_lists("ScenarioParam", (100_000, 100_000, 0))


@pytest.mark.parametrize("reader, msg, text", [
    ("Scenario.from_proto", EMPTY_ARRAY_SCENARIO, SCENARIO_REFUSED),
    ("Scenario.from_json", EMPTY_ARRAY_SCENARIO, SCENARIO_REFUSED),
    ("SkillPair.from_proto", EMPTY_ARRAY_PAIR, too_large_for_lists("SkillPair", (2, 100_000, 100_000, 0))),
    ("SkillPair.from_json", EMPTY_ARRAY_PAIR, too_large_for_lists("SkillPair", (2, 100_000, 100_000, 0))),
], ids=["Scenario.from_proto", "Scenario.from_json", "SkillPair.from_proto", "SkillPair.from_json"])
def test_arrays_too_large_for_lists_are_refused_at_once(python, tmp_path, reader, msg, text):
    outcome = decode_in_capped_process(python, tmp_path, msg, reader)
    assert "returned" not in outcome, outcome
    assert (outcome["error"], outcome["text"]) == ("ValueError", text), outcome
    assert outcome["cpu"] < 2 and outcome["peak_growth"] < HEADROOM, outcome


SET_SCENARIO = r"""
import json, os, resource, time
from concurrent import futures
import grpc
from quillavex_core.grpc.server.sim_servicer import SimServicer
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer


class Simulator:
    def SetScenario(self, scenario):
        self.scenario = scenario

    def GetScenario(self):
        return self.scenario.to_json()


job = json.loads(os.environ["QVX_HOSTILE_JOB"])
server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
service.add_QuillavexServicer_to_server(SimServicer(Simulator), server)
port = server.add_insecure_port("127.0.0.1:0")
server.start()
stub = service.QuillavexStub(grpc.insecure_channel(f"127.0.0.1:{port}"))


def set_scenario(scenario):
    try:
        stub.SetScenario(proto.SetScenarioRequest(scenario=scenario), timeout=60)
    except grpc.RpcError as e:
        return [e.code().name, e.details()]
    return Deserializer.deserialize(stub.GetScenario(proto.GetScenarioRequest(), timeout=60).scenario)


# A first call starts every thread of the server and the channel before the cap.
outcome = {"first": set_scenario(Serializer.serialize({"level": 1}))}
with open(job["path"], "rb") as f:
    hostile = proto.DataType.FromString(f.read())
""" + CAP + r"""
outcome["hostile"] = set_scenario(hostile)
outcome["cpu"] = time.process_time() - loading
outcome["peak_growth"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10
outcome["next"] = set_scenario(Serializer.serialize({"level": 2}))
print(json.dumps(outcome))
server.stop(0)
"""


def set_scenario_on_a_server(python, tmp_path, msg):
    """Sends `msg` as a SetScenario to a real server in a child process, between
    two good ones that must succeed; gives the outcome, the hostile call's
    status code and the error record the server returned."""
    from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
    path = tmp_path / "scenario.bin"
    path.write_bytes(msg.SerializeToString())
    proc = python(SET_SCENARIO, env={"QVX_HOSTILE_JOB": json.dumps({"path": str(path), "headroom": HEADROOM})},
                  timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcome["first"] == {"level": 1} and outcome["next"] == {"level": 2}, outcome
    code, details = outcome["hostile"]
    return outcome, code, QuillavexGrpcException.from_json(details)


def test_a_simulator_server_refuses_the_scenario_and_answers_the_next_call(python, tmp_path):
    assert len(EMPTY_ARRAY_SCENARIO.SerializeToString()) == 27
    outcome, code, record = set_scenario_on_a_server(python, tmp_path, EMPTY_ARRAY_SCENARIO)
    assert (code, record.error_type, record.error_message) == (
        "ABORTED", "ValueError", f"An error occured on the simulator: {SCENARIO_REFUSED}")
    assert outcome["cpu"] < 2 and outcome["peak_growth"] < HEADROOM, outcome
