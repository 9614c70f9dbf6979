"""A peer's pickled lists ("custom" arrays) through the readers that take
them from a peer: the value decoder, a scenario's protocol form (what a
simulator server's SetScenario reads), the client's Step (the response's
bytes as received) and, for payloads that cost more to read than their size
pays for, a real simulator server's SetScenario and Step (an action sent
back as the observation), the decoder's walk alone and the sender sending
what was read again.

One row per form. Each is read in a fresh process under a memory cap; it
must end without a signal, grow the process by no more than the walk allows
for the payload (80 bytes a payload byte, 4 MiB at least, for what CPython
makes, and as much again for what the walk keeps to count keys), and give the
values as they were sent, or the decoder's general error naming why the walk
refused the payload; a costly payload must also take no more than a few
times the processor time a plain payload of its size takes in the same
process. What cannot travel is refused by the sender, naming the item."""
import copy
import datetime
import functools
import itertools
import json
import os
import pickle
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))
from pickled_list_oracle import (bucket_aligned, equal_hash_frozensets, frozenset_in_tuple_keys,  # noqa: E402
                                 light_keys_fetched, long1, one_hash_frozensets, one_hash_tuples,
                                 power_of_two_aligned, records, shared_dicts, shared_frozensets, shared_key_tuples,
                                 shared_tuple_keys, tuples_of_floats_and_ints)

ARRAY_ERROR = "Could not deserialize array, does the quillavex_core version match for the sim and agent?"
HEADROOM = 300 << 20  # the cap: bytes the read may add to the process
PER_BYTE = 80  # what the walk lets CPython make for each payload byte (4 MiB at least); as much again its own
SLACK = 8 << 20  # what a read adds beside what the walk counts (first uses of code and buffers)

# What a value holds, as JSON: types, and the element types (byte order
# included), shapes and elements of arrays. (NumPy's own pickles do not keep
# an array's byte order.)
DESCRIBE = r"""
def describe(v):
    import numpy
    if isinstance(v, numpy.ndarray):
        elements = [describe(x) for x in v.ravel()] if v.dtype == object else v.tobytes().hex()
        return ["ndarray", v.dtype.str, list(v.shape), elements]
    if isinstance(v, dict):
        return ["dict", [[describe(k), describe(x)] for k, x in v.items()]]
    if isinstance(v, (list, tuple)):
        return [type(v).__name__, [describe(x) for x in v]]
    if isinstance(v, (set, frozenset)):
        return [type(v).__name__, sorted(json.dumps(describe(x)) for x in v)]
    return [type(v).__name__, repr(v)]


# Whether `a` is `b` made apart, as exactly as `describe` tells them apart
# (types included) but in time in proportion to their size: the members of
# sets and the keys of dicts matched by hash.
def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (set, frozenset, dict)):
        keys = {k: k for k in b}
        if len(a) != len(b) or not all(k in keys and same(k, keys[k]) for k in a):
            return False
        return not isinstance(a, dict) or all(same(a[k], b[k]) for k in a)
    return a == b or (a != a and b != b)


# What a large array of objects holds, in little memory: its element type
# and shape, and a hash of what each element holds.
def digest(v):
    import hashlib
    h = hashlib.sha256()
    for x in v.ravel():
        h.update(json.dumps(describe(x)).encode())
    return [v.dtype.str, list(v.shape), h.hexdigest()]
"""
exec(DESCRIBE)

READ = DESCRIBE + r"""
import json, os, pickle, resource, sys, time
import numpy
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer

job = json.loads(os.environ["QVX_PEER_JOB"])
with open(job["path"], "rb") as f:
    value = proto.DataType.FromString(f.read())
reader = job["reader"]
plain_reading = None  # (the reader's own)
if reader == "Deserializer":
    reading = lambda value: lambda: Deserializer.deserialize(value)
elif reader == "walk":
    # The decoder's walk alone, against the decoder's whole read of a plain
    # payload.
    import qvx_test_probe

    def reading(value):
        def read():
            why, made = qvx_test_probe.pickled_read(value.array.values)
            if why:
                raise Exception(why)
            return made
        return read
    plain_reading = lambda value: lambda: Deserializer.deserialize(value)
elif reader == "Serializer":
    # What was read, sent again (its pickled list, walked by the sender),
    # against the plain payload's floats sent as one list.
    from quillavex_core.utils.serializer import Serializer

    def reading(value):
        items = Deserializer.deserialize(value)
        return lambda: Serializer.serialize(items).array.values

    def plain_reading(value):
        items = numpy.empty(1, dtype=object)
        items[0] = Deserializer.deserialize(value).tolist()
        return lambda: Serializer.serialize(items).array.values
elif reader == "Scenario.from_proto":
    from quillavex_core.agent.scenario.scenario import Scenario
    def reading(value):
        form = proto.DataType(map=proto.DataTypeMap(values={"x": value})).SerializeToString()
        return lambda: Scenario.from_proto(form).state["x"].value
    Scenario.from_proto(proto.DataType(map=proto.DataTypeMap(values={})).SerializeToString())
elif reader in ("SetScenario", "Step"):
    from concurrent import futures
    import grpc
    from quillavex_core.exceptions.quillavex_grpc_exception import QuillavexGrpcException
    from quillavex_core.grpc.server.sim_servicer import SimServicer
    from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service

    class Simulator:
        def SetScenario(self, scenario):
            self.scenario = scenario

        def Step(self, action):  # the action goes back as the observation
            return action, 0.0, False, False, {}

    # The server's error record: its code, error type and message (its
    # stack trace, with the errors it chains, as `trace`).
    class ServerRefused(Exception):
        pass

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
    service.add_QuillavexServicer_to_server(SimServicer(Simulator), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    stub = service.QuillavexStub(grpc.insecure_channel(f"127.0.0.1:{port}"))

    def reading(value):
        if reader == "Step":
            request = proto.StepRequest(action=value)
        else:
            request = proto.SetScenarioRequest(scenario=proto.DataType(map=proto.DataTypeMap(values={"x": value})))
        def read():
            try:
                if reader == "Step":
                    return Deserializer.deserialize(stub.Step(request, timeout=600).observation)
                stub.SetScenario(request, timeout=600)
            except grpc.RpcError as e:
                record = QuillavexGrpcException.from_json(e.details())
                refused = ServerRefused(e.code().name, record.error_type, record.error_message)
                refused.trace = record.stack_trace
                raise refused from None
        return read
    reading(proto.DataType(int32=1))()  # every thread of the server and the channel runs before the cap
else:
    from concurrent import futures
    import grpc
    from quillavex_core.grpc.client.sim_link import SimLink
    answer = {"bytes": proto.StepResponse(observation=proto.DataType(int32=1)).SerializeToString()}
    handler = grpc.method_handlers_generic_handler("quillavex.v1.Quillavex", {
        "Step": grpc.unary_unary_rpc_method_handler(lambda req, ctx: answer["bytes"])})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    link = SimLink("run", "sim", "env", f"127.0.0.1:{port}", None)
    link.step(1)  # every thread of the channel and the server runs before the cap
    def reading(value):
        encoded = proto.StepResponse(observation=value).SerializeToString()
        def read():
            answer["bytes"] = encoded
            return link.step(1)[0]
        return read
read = reading(value)
plain = None
if "plain" in job:
    with open(job["plain"], "rb") as f:
        plain = (plain_reading or reading)(proto.DataType.FromString(f.read()))

with open("/proc/self/statm") as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
cap = size + job["headroom"]
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# Processor time (the server's threads included) of `runs` reads.
def spent(read, runs):
    start = time.process_time()
    for _ in range(runs):
        try:
            read()
        except Exception:
            pass
    return time.process_time() - start


if plain is not None:
    plain_cpu = spent(plain, job["runs"])
start = time.process_time()
grown = None
try:
    made = read()
    first = time.process_time() - start
    if job["whole"] == "shared":  # how many items, how many objects they are, the first as pickle reads it
        items = made.ravel().tolist()
        outcome = {"value": [len(items), len({id(x) for x in items}),
                             items[0] == pickle.loads(value.array.values)[0]]}
    elif job["whole"] == "loads":  # against CPython's own reading of the bytes, made once the read's growth is taken
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        outcome = {"value": same(made.tolist(), pickle.loads(value.array.values))}
    else:
        outcome = {"value": digest(made) if job["whole"] == "digest" else describe(made) if job["whole"] else len(made)}
    del made
except BaseException as e:
    first = time.process_time() - start
    outcome = {"error": type(e).__name__, "text": str(e)[:300], "context": repr(e.__context__)[:300],
               "reason": str(e.__context__)[:300], "trace": getattr(e, "trace", "")[-3000:]}
if plain is not None:
    outcome["cpu"] = first + spent(read, job["runs"] - 1)
    outcome["plain_cpu"] = plain_cpu
outcome["growth"] = ((grown or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss) - peak) << 10
print(json.dumps(outcome))
sys.stdout.flush()
os._exit(0)  # (no channel or server to close)
"""

READERS = ["Deserializer", "Scenario.from_proto", "SimLink.step"]


def refused_text(outcome):
    """What the decoder's general error says of a refusal (as the reading
    process reported it, shortened): its fixed text, then the walk's reason."""
    return f"{ARRAY_ERROR}: {outcome['reason']}"[:300]


def read_in_capped_process(python, tmp_path, msg, reader, plain=None, runs=1, whole=True):
    """What `reader` makes of `msg` in a fresh process under the cap (as
    `describe` tells it, with `whole` "digest" as `digest` does, with
    "shared" its length, how many objects its items are and whether the
    first is what pickle reads, with `whole` "loads" whether it is, as a
    list, what `pickle.loads` makes of the payload (see `same`), or with
    `whole` false its length); with a `plain` message beside it, also the
    processor time of `runs` reads of each ("cpu", "plain_cpu"), the plain
    ones first. The cap leaves room for what the walk allows (and for the
    expected value a large payload's test keeps)."""
    path = tmp_path / "value.bin"
    path.write_bytes(msg.SerializeToString())
    headroom = max(HEADROOM, 2 * PER_BYTE * len(msg.array.values) + (64 << 20))
    job = {"path": str(path), "reader": reader, "headroom": headroom, "runs": runs, "whole": whole}
    if plain is not None:
        (tmp_path / "plain.bin").write_bytes(plain.SerializeToString())
        job["plain"] = str(tmp_path / "plain.bin")
    proc = python(READ, env={"QVX_PEER_JOB": json.dumps(job)}, timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    payload = msg.array.values
    assert outcome["growth"] <= 2 * max(4 << 20, PER_BYTE * len(payload)) + SLACK, outcome
    return outcome


# ---------------------------------------------------------------------------
# Payloads no writer makes: refused by the walk before anything is read
# ---------------------------------------------------------------------------

P4 = b"\x80\x04"
u32 = struct.Struct("<I").pack
u64 = struct.Struct("<Q").pack


def long4(size):
    """A long integer of `size` bytes: what pads a payload's budget."""
    return b"\x8b" + struct.pack("<i", size) + b"\x01" * size


def tuples(depth):
    """A tuple nested `depth` deep, made without a mark: EMPTY_TUPLE, then
    TUPLE1 once per level."""
    return b")" + b"\x85" * depth


def straddling(after):
    """A payload whose BINFLOAT has 7 of its 8 bytes in a frame: the
    decoder's unpickler takes all 8 from after the frame, and goes on 7 bytes
    ahead of the walk in `after` (what follows the float's last byte)."""
    inside = b"]G" + b"\x00" * 7
    return P4 + b"\x95" + u64(len(inside)) + inside + b"\x00" + after


def hidden_in_bytes(hidden):
    """What follows the float: the walk appends it, then a byte string that
    the unpickler, 7 bytes ahead, reads from its second byte on as opcodes:
    `hidden`."""
    contents = b"\x00" + hidden
    return b"aB" + u32(len(contents)) + contents + b"a."


# A list of `n` zeros, then `n` more references to it from the memo: NumPy
# makes an array of n * n numbers of the list of them.
def memo_square(n):
    return b"](]\x94(" + b"K\x00" * n + b"e" + b"h\x00" * (n - 1) + b"e."


HOSTILE = {
    # A tuple nested 200,000 deep as a dict key: hashing it recurses in C
    # once per level. The long integer raises the payload's budget.
    "tuple-chain-as-a-dict-key": (P4 + b"]" + long4(50_000) + b"a}" + tuples(200_000) + b"Nsa.",
                                  "items nested too deep"),
    # The same padded by a long integer pushed and popped.
    "tuple-chain-padded-by-a-popped-long": (P4 + b"]" + long4(50_000) + b"0}" + tuples(200_000) + b"Nsa.",
                                            "opcode 0x30 is not one the array writer emits"),
    "tuple-chain-as-a-set-member": (P4 + b"]" + long4(50_000) + b"a\x8f(" + tuples(200_000) + b"\x90a.",
                                    "items nested too deep"),
    "tuple-chain-in-a-frozenset": (P4 + b"]" + long4(50_000) + b"a(" + tuples(200_000) + b"\x91a.",
                                   "items nested too deep"),
    "lists-nested-without-marks": (P4 + b"]" * 100_001 + b"a" * 100_000 + b".", "items nested too deep"),
    "dicts-nested-without-marks": (P4 + b"]}" + b"N}" * 100_000 + b"s" * 100_000 + b"a.", "items nested too deep"),
    # Hidden behind a float across a frame's end: a list fetched from the
    # memo 10,000 times (NumPy: 10**8 numbers), and a memo entry at 2**25
    # (CPython sizes its memo from it).
    "frame-hides-a-memo-square": (straddling(hidden_in_bytes(memo_square(10_000))),
                                  "a number runs past the end of its frame"),
    "frame-hides-a-memo-put": (straddling(hidden_in_bytes(b"]r" + u32(2 ** 25) + b".")),
                               "a number runs past the end of its frame"),
    # A text beside a byte string of a million bytes, 60 times over: NumPy
    # makes 62 texts of a million characters, 4 bytes each.
    "long-bytes-beside-texts": (P4 + b"](B" + u32(1_000_000) + b"x" * 1_000_000 + b"\x8c\x01y\x94" + b"h\x00" * 60
                                + b"e.", "the array would take "),
}


def custom(payload, shape):
    return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=list(shape)))


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("payload, why", list(HOSTILE.values()), ids=list(HOSTILE))
def test_payloads_no_writer_makes_are_refused_without_a_signal_within_the_budget(python, tmp_path, payload, why,
                                                                                reader):
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [3]), reader)
    assert "value" not in outcome, outcome
    assert (outcome["error"], outcome["text"]) == ("Exception", refused_text(outcome)), outcome
    assert outcome["context"].startswith(f"UnpicklingError('{why}"), outcome


# ---------------------------------------------------------------------------
# Payloads that cost more to read than their size pays for: refused by the
# walk, within the budget and in a few times a plain payload's time
# ---------------------------------------------------------------------------

def global_name(module, name):
    return b"\x8c" + bytes([len(module)]) + module + b"\x8c" + bytes([len(name)]) + name + b"\x93"


def copies_of_a_set(maker):
    """A set of 65,536 numbers, then `maker` (set or frozenset) called on it
    from the memo 256 times: each call copies it."""
    numbers = b"".join(b"M" + struct.pack("<H", i) for i in range(65_536))
    calls = b"\x94h\x00\x85R" + b"h\x01h\x00\x85R" * 255
    return P4 + b"](\x8f\x94(" + numbers + b"\x90" + global_name(b"builtins", maker) + calls + b"e."


# Integers whose hashes are all 1 (int hashes are not keyed by a secret).
ONE_HASH = [i * (2 ** 61 - 1) + 1 for i in range(23_000)]


def fetched_long_keys(open_, close, count=100_000):
    """A long integer of 50,000 bytes put in the memo, then fetched `count`
    times as a key of one dict or set: each use hashes it anew."""
    value = b"N" if open_ == b"}" else b""
    return P4 + b"](" + open_ + b"(" + long4(50_000) + b"\x94" + value + (b"h\x00" + value) * count + close + b"e."


COSTLY = {
    "set-copied-from-the-memo": (copies_of_a_set(b"set"), "global 'builtins.set' is forbidden"),
    "frozenset-copied-from-the-memo": (copies_of_a_set(b"frozenset"), "global 'builtins.frozenset' is forbidden"),
    "dict-keys-of-one-hash": (pickle.dumps([dict.fromkeys(ONE_HASH)], protocol=4),
                              "more than 32 keys of one hash in a dict, set or frozenset"),
    "set-members-of-one-hash": (pickle.dumps([set(ONE_HASH)], protocol=4),
                                "more than 32 keys of one hash in a dict, set or frozenset"),
    "long-int-fetched-as-dict-keys": (fetched_long_keys(b"}", b"u"), "a number, a boolean or none put in the memo"),
    "long-int-fetched-as-set-members": (fetched_long_keys(b"\x8f", b"\x90"),
                                        "a number, a boolean or none put in the memo"),
    # A dict that holds itself: the nesting bound would mean nothing.
    "dict-holding-itself": (P4 + b"]}\x94K\x01h\x00sa.",
                            "SETITEM on a list, dict or set after it was fetched from the memo"),
    "dict-holding-itself-through-a-tuple": (P4 + b"]}\x94(K\x01h\x00\x85K\x02K\x03ua.",
                                            "SETITEMS on a list, dict or set after it was fetched from the memo"),
    # Classes the writer only ever calls, pushed as values.
    "class-as-an-item": (P4 + b"]" + global_name(b"builtins", b"complex") + b"a.",
                         "a class used as anything but the maker of a value"),
    "class-as-a-dict-value": (P4 + b"]}\x8c\x01k" + global_name(b"datetime", b"date") + b"sa.",
                              "a class used as anything but the maker of a value"),
    # A refusal quotes the global's name, whatever its bytes.
    "global-named-in-bytes-no-utf8": (P4 + b"]\x8c\x03\xff\xfe\x00\x8c\x04na\xefe\x93a.",
                                      "global '\\xff\\xfe\\x00.na\\xefe' is forbidden"),
}

TIME_RATIO = 20  # a costly payload's processor time against a plain payload's of its size
# What making, chaining and formatting a refusal's errors may take on a
# loaded machine: a fixed cost of each refused read, which the plain read of
# a payload of a few dozen bytes (some microseconds) does not pay. What the
# ratio bounds is the walk's cost, which grows with the payload.
REFUSAL_CPU = 0.0005


def in_proportion(outcome, runs):
    """Whether `runs` reads of a costly payload took no more processor time
    than TIME_RATIO times as many plain reads of its size, a refusal's fixed
    cost aside."""
    allowance = runs * REFUSAL_CPU if "error" in outcome else 0.0
    return outcome["cpu"] <= TIME_RATIO * outcome["plain_cpu"] + allowance


def plain_of_size(size):
    """A plain payload (a list of floats) of about `size` bytes, and its count."""
    count = max(1, size // 9)
    return custom(pickle.dumps([0.5] * count, protocol=4), [count])


@pytest.mark.parametrize("reader", READERS + ["SetScenario"])
@pytest.mark.parametrize("payload, why", list(COSTLY.values()), ids=list(COSTLY))
def test_payloads_costing_more_than_their_size_are_refused_in_proportion_to_it(python, tmp_path, payload, why,
                                                                             reader):
    # Small payloads are read often enough that their time is measured.
    runs = max(1, min(200, (64 << 10) // len(payload)))
    # (One item: the list would be read whole if the walk let it through.)
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [1]), reader, plain_of_size(len(payload)),
                                     runs)
    assert "value" not in outcome, outcome
    if reader == "SetScenario":
        assert (outcome["error"], outcome["text"]) == (
            "ServerRefused", str(("ABORTED", "Exception", f"An error occured on the simulator: {ARRAY_ERROR}: {why}"))[:300]
        ), outcome
        assert f"UnpicklingError: {why}\n" in outcome["trace"], outcome
    else:
        assert (outcome["error"], outcome["text"], outcome["reason"]) == ("Exception", refused_text(outcome), why), outcome
        assert outcome["context"].startswith("UnpicklingError("), outcome
    assert in_proportion(outcome, runs), outcome


# ---------------------------------------------------------------------------
# Lists the package's writer makes: read back as sent
# ---------------------------------------------------------------------------

def objects(*items):
    a = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        a[i] = item
    return a


def zero_dimensions(item):
    a = np.empty((), dtype=object)
    a[()] = item
    return a


SHARED_EMPTY = []

# Three items each, so a scenario takes each array for choices.
SENT = {
    "one-element-arrays": objects(np.array([5], ">i4"), np.array([6], ">i4"), np.array([7], ">i4")),
    "zero-dimensional-array-beside-byte-strings": objects(np.array(True), b"ab", b"c"),
    "zero-dimensional-array-beside-numbers": objects(np.array(2.5, "<f4"), 7, 8),
    "one-element-tuples": objects((5,), (6,), (7,)),
    "zero-dimensional-array-of-a-list": zero_dimensions([set()]),
    "complex-beside-an-array": objects({"a": np.zeros(2)}, 1 + 2j, [3j]),
    "shared-empty-list": objects({"a": SHARED_EMPTY, "b": SHARED_EMPTY}, SHARED_EMPTY, None),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("value", list(SENT.values()), ids=list(SENT))
def test_lists_the_writer_makes_come_back_as_sent(python, tmp_path, value, reader):
    if reader == "Scenario.from_proto" and value.ndim == 0:
        pytest.skip("a scenario parameter is a value, a list or an array of choices, not an array of no dimensions")
    outcome = read_in_capped_process(python, tmp_path, Serializer.serialize(value), reader)
    assert "value" in outcome, outcome
    assert outcome["value"] == describe(value)


# ---------------------------------------------------------------------------
# Lists that NumPy makes an array of objects of: one pointer an element,
# whatever it holds
# ---------------------------------------------------------------------------

LONG_TEXT = "x" * 100_000

# Lists of many elements beside one that makes NumPy's array of them an
# array of objects (a dict, a frozenset, a date; a tuple or an array, which
# the decoder keeps as they are), a long text among them or inside them:
# sent and read back as sent within the budget. Beside texts and numbers
# alone, a long text makes every element as wide: refused.
OF_OBJECTS = {
    "records": (lambda: objects(*records("records", 20_000)), READERS[::2] + ["Step"]),
    "records-200000": (lambda: objects(*records("records", 200_000)), ["Deserializer"]),
    "points": (lambda: objects(*records("points", 50_000)), ["Deserializer"]),
    "numbers-beside-a-dict-holding-a-long-text": (lambda: objects({"note": LONG_TEXT}, *range(100_000)),
                                                   ["Deserializer"]),
    "numbers-beside-a-frozenset-holding-a-long-text": (lambda: objects(frozenset({LONG_TEXT}), *range(100_000)),
                                                        ["Deserializer"]),
    "one-dict-fetched-again-beside-a-long-text": (lambda: objects(LONG_TEXT, *[{"k": 1}] * 100_000),
                                                  ["Deserializer"]),
    "equal-tuples-beside-a-long-text": (lambda: objects(LONG_TEXT, *[(i, -i) for i in range(50_000)]),
                                        ["Deserializer"]),
    "arrays-beside-a-long-text": (lambda: objects(LONG_TEXT, *[np.full(2, i) for i in range(30_000)]),
                                  ["Deserializer"]),
    "dates-beside-a-long-text": (lambda: objects(LONG_TEXT, *[datetime.date(2020, 1, 1 + i % 28)
                                                              for i in range(30_000)]), ["Deserializer"]),
    "numbers-beside-a-long-text": (lambda: [LONG_TEXT, *range(100_000)], ["Deserializer"]),
}


@pytest.mark.parametrize("make, reader", [(make, reader) for make, readers in OF_OBJECTS.values()
                                          for reader in readers],
                         ids=[f"{name}-{reader}" for name, (_, readers) in OF_OBJECTS.items() for reader in readers])
def test_lists_of_objects_are_read_within_the_budget_whatever_their_elements_hold(python, tmp_path, make, reader):
    value = make()
    if isinstance(value, np.ndarray):  # read as sent
        outcome = read_in_capped_process(python, tmp_path, Serializer.serialize(value), reader, whole="digest")
        assert outcome.get("value") == digest(value), outcome
    else:  # texts and numbers, which the sender refuses
        outcome = read_in_capped_process(python, tmp_path, custom(pickle.dumps(value, protocol=4), [len(value)]),
                                         reader)
        assert (outcome["error"], outcome["text"]) == ("Exception", refused_text(outcome)), outcome
        assert outcome["reason"].startswith("the array would take "), outcome


# ---------------------------------------------------------------------------
# Sets of small ints, and records holding them: what CPython makes of them
# (a set's table, the ints made once for the process) is well within the
# budget, at every size
# ---------------------------------------------------------------------------

def sets_of(members):
    return lambda i: set(range(members))


def record_holding(members):
    return lambda i: {"ids": set(range(members)), "step": i}


SMALL_INT_SETS = {"sets-of-range-32": sets_of(32), "sets-of-range-64": sets_of(64),
                  "sets-of-range-256": sets_of(256), "records-holding-sets-of-range-64": record_holding(64)}
SIZES = {"64kB": 64 << 10, "1MB": 1 << 20, "8MB": 8 << 20}


def items_of_size(make, size):
    """As many items `make(i)` as pickle to about `size` bytes."""
    each = (len(pickle.dumps([make(i) for i in range(20)], protocol=4))
            - len(pickle.dumps([make(i) for i in range(10)], protocol=4))) / 10
    return [make(i) for i in range(max(1, int(size // each)))]


@pytest.mark.parametrize("size", list(SIZES.values()), ids=list(SIZES))
@pytest.mark.parametrize("make", list(SMALL_INT_SETS.values()), ids=list(SMALL_INT_SETS))
def test_sets_of_small_ints_and_records_holding_them_are_sent_and_read_at_every_size(python, tmp_path, make,
                                                                                       size):
    items = items_of_size(make, size)
    msg = Serializer.serialize(objects(*items))  # sent
    payload = msg.array.values
    del items
    # Compared with pickle's reading in time in proportion to the payload:
    # millions of small ints, described one by one, take minutes on a
    # loaded machine.
    outcome = read_in_capped_process(python, tmp_path, msg, "Deserializer", plain_of_size(len(payload)),
                                     runs=max(1, (1 << 20) // len(payload)), whole="loads")
    assert outcome.get("value") is True, outcome
    assert outcome["cpu"] <= TIME_RATIO * outcome["plain_cpu"], outcome


# ---------------------------------------------------------------------------
# One large set: what CPython holds of it peaks where its table moves to one
# four times as large (at 1,229, 4,915 and 19,661 members; twice as large at
# 78,643, 157,287 and 314,573), up to 66 bytes a payload byte for one-member
# frozensets. Read as pickle reads it at every size, and sent and read back
# ---------------------------------------------------------------------------

ONE_SET = {
    "consecutive-ints": (lambda n: set(range(1000, 1000 + n)),
                         [1000, 19660, 19661, 20000, 35000, 50000, 65000, 78642, 78643, 80000, 120000, 200000]),
    "one-member-frozensets": (lambda n: {frozenset({i}) for i in range(n)},
                              [1000, 4915, 6821, 7000, 19661, 20000, 50000, 78643, 157287, 600000]),
}


@pytest.mark.parametrize("make, members", [(make, n) for make, sizes in ONE_SET.values() for n in sizes],
                         ids=[f"{kind}-{n}" for kind, (_, sizes) in ONE_SET.items() for n in sizes])
def test_one_large_set_is_read_as_pickle_reads_it_and_sent_and_read_back_at_every_size(python, tmp_path, make,
                                                                                       members):
    value = make(members)
    dumped = pickle.dumps([value], protocol=4)
    sent = Serializer.serialize(objects(value))  # the sender walks it as the receiver will
    assert same(pickle.loads(sent.array.values), [value])
    del value
    for msg in [custom(dumped, [1])] + ([sent] if sent.array.values != dumped else []):
        outcome = read_in_capped_process(python, tmp_path, msg, "Deserializer", whole="loads")
        assert outcome.get("value") is True, outcome


# ---------------------------------------------------------------------------
# A long text or byte string beside many numbers: NumPy would make every
# element as wide, which the receiver refuses; the sender refuses it before
# NumPy makes the array
# ---------------------------------------------------------------------------

WIDE = {
    "100000-numbers-beside-a-long-text": "[0.0] * 100_000 + ['x' * 100_000]",
    "10000-numbers-beside-a-long-text": "[0.0] * 10_000 + ['x' * 100_000]",
    "a-long-text-beside-ints-in-rows": "[['x' * 100_000, 1]] + [[i, i] for i in range(50_000)]",
    "a-long-byte-string-beside-numbers": "[b'x' * 100_000] + [0.5] * 100_000",
}


# The sender's count before NumPy counts what the pickler writes (a number
# the text NumPy makes of it beside texts), so a list it refuses is refused
# before NumPy makes anything, and one it sends is read: numbers beside one
# text or byte string of 50 to 2,000 characters. Each in a process of its
# own, the process growing by 16 MiB at most when it refuses.
SEND_TABLE = r"""
import json, os, resource
import numpy as np
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

value = eval(os.environ["QVX_VALUE"])
Serializer.serialize([0.5, "x"])  # what a first call makes once (code, caches)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    sent = Serializer.serialize(value)
    outcome = {"growth": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10}
    outcome["read"] = Deserializer.deserialize(sent).tolist() == np.array(value).tolist()
except ValueError as e:
    outcome = {"growth": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) << 10, "text": str(e)[:300]}
print(json.dumps(outcome))
"""
REFUSED_WIDE = ("[Serializer] The elements of this list or array cannot travel: the receiver would refuse their "
                "pickled form (the array would take ")


def send_in_a_process(python, value):
    proc = python(SEND_TABLE, env={"QVX_VALUE": value}, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("value", list(WIDE.values()), ids=list(WIDE))
def test_a_long_text_beside_numbers_is_refused_by_the_sender_before_numpy_makes_the_array(python, value):
    outcome = send_in_a_process(python, value)
    assert outcome.get("text", "").startswith(REFUSED_WIDE), outcome
    assert outcome["growth"] <= 8 << 20, outcome


BESIDE_NUMBERS = {
    "floats": "[0.0] * {n} + ['x' * {length}]",
    "ints": "list(range({n})) + ['x' * {length}]",
    "booleans": "[True, False] * ({n} // 2) + ['x' * {length}]",
    "byte-strings": "[0.5] * {n} + [b'y' * {length}]",
    "rows": "[[0.25, 1.0]] * {n} + [['x' * {length}, 0.0]]",
    "non-ascii-texts": "[1.5] * {n} + ['\u00e9\u4e2d' * ({length} // 2)]",
}
SEND_TABLE_CASES = [(kind, n, length) for kind in BESIDE_NUMBERS for n in (100_000, 1_000_000)
                    for length in (50, 300, 2000)]


@pytest.mark.parametrize("kind, n, length", SEND_TABLE_CASES,
                         ids=[f"{kind}-{n}-beside-{length}" for kind, n, length in SEND_TABLE_CASES])
def test_numbers_beside_a_text_are_refused_before_numpy_makes_anything_or_sent_and_read(python, kind, n, length):
    outcome = send_in_a_process(python, BESIDE_NUMBERS[kind].format(n=n, length=length))
    if "text" in outcome:
        assert outcome["text"].startswith(REFUSED_WIDE), outcome
        assert outcome["growth"] <= 16 << 20, outcome
    else:
        assert outcome["read"] is True, outcome


# The sender refuses numbers beside a text exactly where the receiver's walk
# would refuse their pickled form, before NumPy makes anything: the least
# length of the text the sender refuses is the least whose pickled list the
# walk refuses (numbers written as texts, one-character texts fetched
# again), and refusing it allocates less than a tenth of NumPy's array.
AT_THE_EDGE = {
    "floats": lambda n: [0.1] * 10_000 + ["x" * n],
    "digits": lambda n: list(range(10)) * 1000 + ["x" * n],
    "booleans": lambda n: [False] * 10_000 + ["x" * n],
    "numpy-floats": lambda n: [np.float32(0.1)] * 10_000 + ["x" * n],
    "byte-strings": lambda n: [7] * 10_000 + [b"y" * n],
    "non-ascii-text": lambda n: [1.5] * 10_000 + ["\u00e9" * n],
    "one-character-texts": lambda n: ["\u00e9", "", "a"] * 3000 + ["x" * n],
}


def refused_by_the_sender(value):
    try:
        Serializer.serialize(value)
    except ValueError:
        return True
    return False


def allocated_refusing(value):
    import tracemalloc
    tracemalloc.start()
    try:
        assert refused_by_the_sender(value)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def refused_by_the_walk(value):
    import qvx_test_probe
    return qvx_test_probe.pickled_check(pickle.dumps(np.array(value).ravel().tolist(), protocol=4)) != ""


@pytest.mark.parametrize("kind", list(AT_THE_EDGE))
def test_the_sender_refuses_numbers_beside_a_text_where_the_receiver_would(kind):
    make = AT_THE_EDGE[kind]
    sent, refused = 1, 4096
    assert (refused_by_the_sender(make(sent)), refused_by_the_sender(make(refused))) == (False, True)
    while refused - sent > 1:
        middle = (sent + refused) // 2
        if refused_by_the_sender(make(middle)):
            refused = middle
        else:
            sent = middle
    assert (refused_by_the_walk(make(sent)), refused_by_the_walk(make(refused))) == (False, True), sent
    value = make(refused)
    assert allocated_refusing(value) < np.array(value).nbytes // 10


# ---------------------------------------------------------------------------
# The memory the walk counts: what CPython and NumPy make, for each kind of
# element, never less and within a small multiple
# ---------------------------------------------------------------------------

# Each row: a list of a few thousand elements of one kind, its payload what
# the sender writes (a list of plain numbers pickled as a peer may).
MEASURE_KINDS = {
    "floats": "[i + 0.5 for i in range(N)]",
    "small-ints": "[i % 200 for i in range(N)]",
    "ints": "[1000 + i for i in range(N)]",
    "long-ints": "[2 ** 80 + i for i in range(N)]",
    "none": "[None] * N",
    "booleans": "[i % 2 == 0 for i in range(N)]",
    "texts": "[f't{i}' for i in range(N)]",
    "non-ascii-texts": "[f'\\xe9\\u20ac{i}\\U0001f600' for i in range(N)]",
    "long-texts": "['x' * 1000 + str(i) for i in range(N // 10)]",
    "byte-strings": "[b'b%d' % i for i in range(N)]",
    "texts-and-numbers": "[f't{i}' for i in range(N)] + list(range(N))",
    "complex-numbers": "[complex(i, 1) for i in range(N)]",
    "dates": "[datetime.date(2020, 1, 1 + i % 28) for i in range(N)]",
    "times": "[datetime.time(1, 2, i % 60) for i in range(N)]",
    "zoned-datetimes": "[datetime.datetime(2020, 1, 1, 1, 2, i % 60, tzinfo=datetime.timezone("
                       "datetime.timedelta(hours=2))) for i in range(N)]",
    "durations": "[datetime.timedelta(seconds=i) for i in range(N)]",
    "tuples": "[(i + 0.5, i) for i in range(N)]",
    "lists": "[[i, i + 1, i + 2] for i in range(N)]",
    "small-dicts": "[{'a': i, 'b': 1.5} for i in range(N)]",
    "one-large-dict": "[{i: i + 0.5 for i in range(N)}]",
    "sets-of-range-32": "[set(range(32)) for _ in range(N // 30)]",
    "sets-of-range-256": "[set(range(256)) for _ in range(N // 250)]",
    "frozensets": "[frozenset(range(i % 50, i % 50 + 40)) for i in range(N // 30)]",
    "one-large-set": "[set(range(1000, 1000 + N // 4))]",
    # Just past where the table moves to one four times as large (19,661 members).
    "one-set-of-ints-past-its-tables-move": "[set(range(1000, 1000 + N))]",
    "one-set-of-one-member-frozensets": "[{frozenset({i}) for i in range(N)}]",
    # Many small sets and dicts, each just past its table's move.
    "sets-of-range-20": "[set(range(20)) for _ in range(N // 20)]",
    "dicts-of-6-keys": "[dict.fromkeys(range(i % 200, i % 200 + 6), 0.5) for i in range(N // 6)]",
    "records-holding-sets": "[{'ids': set(range(64)), 'name': f'r{i}', 'v': i + 0.5} for i in range(N // 50)]",
    "arrays": "[numpy.arange(4.0) + i for i in range(N // 4)]",
}

MEASURE = r"""
import datetime, json, os, pickle, sys, tracemalloc
import numpy
import qvx_test_probe
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer


def message(n):
    items = eval(os.environ["QVX_KIND"], {"N": n, "datetime": datetime, "numpy": numpy})
    a = numpy.empty(len(items), dtype=object)
    a[:] = [None] * len(items)
    for i, item in enumerate(items):
        a[i] = item
    msg = Serializer.serialize(a)
    assert msg.array.dtype == "custom"
    return msg


Deserializer.deserialize(message(100))  # what a first read makes once (code, caches)
msg = message(20_000)
why, estimate, budget = qvx_test_probe.pickled_estimate(msg.array.values)
tracemalloc.start()
before, _ = tracemalloc.get_traced_memory()
made = Deserializer.deserialize(msg)
_, peak = tracemalloc.get_traced_memory()
print(json.dumps({"why": why, "estimate": estimate, "measured": peak - before, "payload": len(msg.array.values)}))
"""


@pytest.mark.parametrize("kind", list(MEASURE_KINDS.values()), ids=list(MEASURE_KINDS))
def test_the_memory_the_walk_counts_is_what_reading_makes_never_less_within_a_small_multiple(python, kind):
    proc = python(MEASURE, env={"QVX_KIND": kind}, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcome["why"] == "", outcome
    assert outcome["measured"] <= outcome["estimate"] <= 4 * outcome["measured"], outcome


# ---------------------------------------------------------------------------
# What cannot travel: refused by the sender, naming the item
# ---------------------------------------------------------------------------

NO_PLAIN_VALUE = "NumPy gives it no plain Python value"

REFUSED = {
    "long-double-array": (np.array([1.5, 2, 3], np.longdouble), "<class 'numpy.longdouble'> at [0]", NO_PLAIN_VALUE),
    "long-double-list": ([0.5, np.longdouble(1), np.longdouble(2)], "<class 'numpy.longdouble'> at [0]",
                         NO_PLAIN_VALUE),
    "complex-long-double-array": (np.zeros((2, 2), np.clongdouble), "<class 'numpy.clongdouble'> at [0][0]",
                                  NO_PLAIN_VALUE),
    "record-with-a-long-double": (np.zeros(2, "i4,g"), "<class 'numpy.longdouble'> at [0][1]", NO_PLAIN_VALUE),
    "long-double-in-an-item": (objects({"g": np.longdouble(1)}, None), "<class 'numpy.longdouble'> at [0]['g']",
                               NO_PLAIN_VALUE),
    # The key is cut where its 57th byte would split a character.
    "under-a-long-non-ascii-key": (objects({"x" + "\xe9" * 60: np.longdouble(1)}),
                                   f"<class 'numpy.longdouble'> at [0]['x{chr(0xe9) * 27}...]", NO_PLAIN_VALUE),
}


@pytest.mark.parametrize("value, where, why", list(REFUSED.values()), ids=list(REFUSED))
def test_what_cannot_travel_is_refused_by_the_sender_naming_the_item(value, where, why):
    expected = f"[Serializer] Unsupported item {where} in a list or array: {why}"
    with pytest.raises(ValueError) as e:
        Serializer.serialize(value)
    assert str(e.value) == expected
    # A scenario's form and a simulator's Step response are written by the same encoder.
    with pytest.raises(ValueError) as e:
        Serializer.serialize({"x": value})
    assert str(e.value) == expected


# ---------------------------------------------------------------------------
# How deep an item of a pickled list ("custom" array) may nest
# ---------------------------------------------------------------------------

# Sent from a fresh interpreter (a caller with few frames of its own), under
# a memory cap: the item at [1] of an array of objects, nested `depth` deep in
# one kind of container around the int 7, and read back by the decoder.
NESTED_ITEM = r"""
import json, os, resource, sys
import numpy as np
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

import datetime

job = json.loads(os.environ["QVX_NESTED_JOB"])
kind, depth = job["kind"], job["depth"]
wrap = {"list": lambda v: [v], "dict": lambda v: {"k": v}, "tuple": lambda v: (v,),
        "frozenset": lambda v: frozenset([v])}[kind]
leaf = {"int": 7, "array": np.arange(3), "zoned-time": datetime.datetime(
    2020, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))}[job["leaf"]]
item = leaf
for _ in range(depth):
    item = wrap(item)
array = np.empty(2, dtype=object)
array[1] = item
with open("/proc/self/statm") as f:
    cap = int(f.read().split()[0]) * resource.getpagesize() + (300 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
if job["raised"]:
    sys.setrecursionlimit(10_000)
try:
    back = Deserializer.deserialize(Serializer.serialize(array))[1]
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "text": str(e)[:400]}))
    sys.exit(0)
kinds = set()
for _ in range(depth):  # walked without recursion, unlike ==
    kinds.add(type(back).__name__)
    back = back["k"] if isinstance(back, dict) else next(iter(back))
print(json.dumps({"sent": [sorted(kinds), repr(back) == repr(leaf)]}))
"""

TOO_DEEP_TO_PICKLE = ("[Serializer] The item at [1] of a list or array is nested {} deep, too deep to pickle here: the "
                      "pickler takes {} of the interpreter's recursion levels for it (two for each list or dict, one "
                      "for each tuple or set), more than are left")
TOO_DEEP_TO_READ = ("[Serializer] The item at [1] of a list or array is nested {} deep: the receiver reads items "
                    "nested at most 999 deep")

# kind, depth, the innermost value, a raised recursion limit, then what the
# sender does on 3.9 to 3.11 and on 3.12: "sent" (and read back as it was),
# "pickle" (too deep to pickle from here), "read" (deeper than the receiver
# reads) or "RecursionError" (deeper than the interpreter lets any value
# nest). The pickler takes two recursion levels for each list or dict, and
# CPython allows about 1,000 (3.9 to 3.11, sys.getrecursionlimit()) or 1,500
# (3.12): lists and dicts reach about 490 and 740 levels, tuples and sets
# about 990 and 999. The arguments of an array nest one level deeper, those
# of a time with a zone three.
NESTING = [
    *[row for kind in ("list", "dict") for row in [
        (kind, 480, "int", False, "sent", "sent"),
        (kind, 520, "int", False, "pickle", "sent"),
        (kind, 730, "int", False, "pickle", "sent"),
        (kind, 770, "int", False, "pickle", "pickle"),
        (kind, 999, "int", True, "sent", "pickle"),
        (kind, 1000, "int", True, "read", "read"),
        (kind, 1200, "int", False, "RecursionError", "read"),
    ]],
    *[row for kind in ("tuple", "frozenset") for row in [
        (kind, 980, "int", False, "sent", "sent"),
        (kind, 999, "int", True, "sent", "sent"),
        (kind, 1000, "int", True, "read", "read"),
        (kind, 1200, "int", False, "RecursionError", "read"),
    ]],
    ("tuple", 998, "array", True, "sent", "sent"),
    ("tuple", 999, "array", True, "read", "read"),
    ("tuple", 996, "zoned-time", True, "sent", "sent"),
    ("tuple", 997, "zoned-time", True, "read", "read"),
]
CALL_LEVELS = {"int": 0, "array": 1, "zoned-time": 3}


@pytest.mark.parametrize("kind, depth, leaf, raised, before_312, on_312", NESTING,
                         ids=[f"{k}-{d}-{leaf}{'-raised-limit' if r else ''}" for k, d, leaf, r, *_ in NESTING])
def test_an_item_nested_deep_is_sent_or_refused_naming_it_and_its_depth(python, kind, depth, leaf, raised,
                                                                        before_312, on_312):
    expected = on_312 if sys.version_info >= (3, 12) else before_312
    job = {"kind": kind, "depth": depth, "leaf": leaf, "raised": raised}
    proc = python(NESTED_ITEM, env={"QVX_NESTED_JOB": json.dumps(job)}, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    if expected == "sent":
        assert outcome == {"sent": [[kind], True]}
    elif expected == "pickle":
        levels = depth * (2 if kind in ("list", "dict") else 1)
        assert outcome == {"error": "ValueError", "text": TOO_DEEP_TO_PICKLE.format(depth, levels)}
    elif expected == "read":
        assert outcome == {"error": "ValueError", "text": TOO_DEEP_TO_READ.format(depth + CALL_LEVELS[leaf])}
    else:
        assert outcome["error"] == "RecursionError", outcome


# ---------------------------------------------------------------------------
# Values shared through the memo: one object each, compared where CPython or
# the package compares them
# ---------------------------------------------------------------------------

COMPARISONS = "keys of one hash would take "
CPU_BOUND = 0.05  # seconds of processor time: a payload of a few hundred bytes takes far less

# A payload of a few hundred bytes whose shared values stand for a tree of
# 4**k values, compared with a copy made apart: refused, by the readers that
# take it from a peer, for the comparisons that would follow the tree, or
# by the comparison itself at once.
SHARED = [
    # Two frozensets made apart (k = 13, 562 bytes), in one set: putting the
    # second in compares 4**13 pairs of frozensets.
    *[("frozensets-made-apart-in-one-set", shared_frozensets(13), 1, reader, COMPARISONS)
      for reader in READERS + ["SetScenario"]],
    # A parameter's two elements, dicts made apart (k = 10): `<` refuses two
    # dicts at once, whatever their trees, and so does the check before it.
    ("dicts-made-apart-as-two-elements", pickle.dumps([shared_dicts(10), shared_dicts(10)], protocol=4), 2,
     "Scenario.from_proto", "TypeError: '<' not supported between instances of 'dict' and 'dict'"),
]


@pytest.mark.parametrize("payload, count, reader, why", [row[1:] for row in SHARED],
                         ids=[f"{row[0]}-{row[3]}" for row in SHARED])
def test_shared_values_compared_along_their_tree_are_refused_in_proportion_to_the_payload(
        python, tmp_path, payload, count, reader, why):
    assert len(payload) < 600
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [count]), reader,
                                     plain_of_size(len(payload)))
    assert "value" not in outcome, outcome
    if reader == "SetScenario":
        assert outcome["error"] == "ServerRefused", outcome
        assert f"UnpicklingError: {why}" in outcome["trace"], outcome
    elif why == COMPARISONS:
        assert (outcome["error"], outcome["text"]) == ("Exception", refused_text(outcome)), outcome
        assert outcome["reason"].startswith(why), outcome
        assert outcome["reason"].endswith(f" for a payload of {len(payload)}"), outcome
    else:
        assert f"{outcome['error']}: {outcome['text']}" == why, outcome
    assert outcome["cpu"] <= max(CPU_BOUND, TIME_RATIO * outcome["plain_cpu"]), outcome


# A scenario holding such a dict (k = 10: 4**10 dicts as a tree) as a
# parameter's one element, sent back as GetScenario answers: the sender
# writes each dict once, and the receiver reads it back as the one object
# each level is.
SEND_SHARED = r"""
import json, resource, sys, time
from quillavex_core.agent.scenario.scenario import Scenario
from quillavex_core.utils.deserializer import Deserializer
d = {}
for _ in range(10):
    d = dict.fromkeys(range(4), d)
scenario = Scenario({"x": [d]})
with open("/proc/self/statm") as f:
    cap = int(f.read().split()[0]) * resource.getpagesize() + (300 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
Scenario({"x": [{0: {}}]}).to_proto()  # what a first send imports is not counted
start = time.process_time()
sent = scenario.to_proto()
outcome = {"sent": len(sent.SerializeToString()), "cpu": time.process_time() - start}
level = Deserializer.deserialize(sent.map.values["x"])[0]
for _ in range(10):
    assert len(level) == 4 and all(level[k] is level[0] for k in range(4)), level
    level = level[0]
outcome["read"] = level == {}
print(json.dumps(outcome))
"""


def test_a_kept_shared_dict_is_sent_back_in_proportion_to_what_it_holds(python):
    proc = python(SEND_SHARED, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcome["cpu"] <= CPU_BOUND, outcome
    assert outcome["sent"] < 1000 and outcome["read"] is True, outcome


# A value shared by many places travels once and comes back shared, through
# the sender and a real simulator server's Step (which sends the action back
# as its observation):
#   * "config": one config dict shared by 1,000 records, however often it is
#     reached: its copies (1.7 MB written out) would fit in one message;
#   * "keys-dict", "keys-set": the 32 keys of one hash (part, k) of a dict or
#     a set, `part` one frozenset of `members` integers: comparing two of
#     them meets `part` by identity, and costs what comparing their
#     integers costs.
SHARED_SENT = r"""
import json, os, resource
from concurrent import futures
import grpc
import numpy as np
from quillavex_core.grpc.server.sim_servicer import SimServicer
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

job = json.loads(os.environ["QVX_SHARED_JOB"])
items = np.empty(1000 if job["value"] == "config" else 1, dtype=object)
if job["value"] == "config":
    config = {f"p{j}": j for j in range(200)}
    for i in range(1000):
        items[i] = {"episode": i, "return": i * 0.25, "length": 100 + i, "config": config}
    shared = lambda value: [r["config"] for r in value]
else:
    part = frozenset(range(job["members"]))
    keys = [(part, i * (2 ** 61 - 1) + 1) for i in range(32)]  # the integers' hashes are all 1
    items[0] = dict.fromkeys(keys, 0) if job["value"] == "keys-dict" else set(keys)
    shared = lambda value: [key[0] for key in value[0]]


def told(value):  # how many objects the shared value is, whether it is equal to the one sent
    return [len({id(v) for v in shared(value)}), all(v == shared(items)[0] for v in shared(value))]


class Simulator:
    def Step(self, action):
        self.told = told(action) if isinstance(action, np.ndarray) else None
        return action, 0.0, False, False, {}


simulator = Simulator()
server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
service.add_QuillavexServicer_to_server(SimServicer(lambda: simulator), server)
port = server.add_insecure_port("127.0.0.1:0")
server.start()
stub = service.QuillavexStub(grpc.insecure_channel(f"127.0.0.1:{port}"))
stub.Step(proto.StepRequest(action=proto.DataType(int32=1)), timeout=600)  # every thread runs before the cap
with open("/proc/self/statm") as f:
    cap = int(f.read().split()[0]) * resource.getpagesize() + (300 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
outcome = {}
try:
    sent = Serializer.serialize(items)
    outcome["payload"] = len(sent.array.values)
    back = Deserializer.deserialize(sent)
    outcome["read"] = told(back) + [bool(np.all(back == items))]
    answer = stub.Step(proto.StepRequest(action=sent), timeout=600)
    back = Deserializer.deserialize(answer.observation)
    outcome["server"] = simulator.told
    outcome["stepped"] = told(back) + [bool(np.all(back == items))]
except Exception as e:
    outcome["error"] = f"{type(e).__name__}: {str(e)[:300]}"
print(json.dumps(outcome))
"""


def send_shared(python, value, members=0):
    proc = python(SHARED_SENT, env={"QVX_SHARED_JOB": json.dumps({"value": value, "members": members})},
                  timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert "error" not in outcome, outcome
    return outcome


def test_a_config_shared_by_many_records_travels_once_and_comes_back_shared(python):
    outcome = send_shared(python, "config")
    assert 30_000 < outcome["payload"] < 40_000, outcome
    assert outcome["read"] == [1, True, True]
    assert outcome["server"] == [1, True]
    assert outcome["stepped"] == [1, True, True]


@pytest.mark.parametrize("members", [100, 3000])
@pytest.mark.parametrize("value", ["keys-dict", "keys-set"])
def test_keys_of_one_hash_sharing_a_frozenset_are_sent_and_read_back(python, value, members):
    outcome = send_shared(python, value, members)
    assert outcome["read"] == [1, True, True]
    assert outcome["server"] == [1, True]
    assert outcome["stepped"] == [1, True, True]


# What the sender walks and makes anew (a NumPy scalar becomes a Python
# number, a list or tuple met again is copied) stays one object.
SENT_TWICE = {
    "dict-of-plain-values": {"k": 1},
    "dict-holding-a-numpy-scalar": {"k": np.int64(1)},
    "dict-holding-a-list": {"k": [1]},
    "dict-holding-a-tuple": {"k": (1,)},
    "dict-holding-a-dict": {"k": {"n": [2]}},
    "set-of-plain-values": {1, 2},
    "set-holding-a-numpy-scalar": {np.int64(1)},
    "set-holding-a-tuple": {(1, 2)},
    "frozenset-holding-a-numpy-scalar": frozenset({np.float32(0.5)}),
    "frozenset-holding-a-tuple": frozenset({(1,)}),
}


@pytest.mark.parametrize("value", list(SENT_TWICE.values()), ids=list(SENT_TWICE))
def test_a_dict_set_or_frozenset_sent_twice_comes_back_as_one_object(value):
    back = Deserializer.deserialize(Serializer.serialize(objects(value, [value], None)))
    assert back[0] is back[1][0]
    assert back[0] == value


# Reached twice through one tuple or list held twice (each copied where it
# is met again), and held by nothing else.
@pytest.mark.parametrize("holder", [tuple, list])
@pytest.mark.parametrize("value", list(SENT_TWICE.values()), ids=list(SENT_TWICE))
def test_a_dict_set_or_frozenset_reached_again_through_its_holder_comes_back_as_one_object(value, holder):
    held = holder([copy.deepcopy(value)])
    back = Deserializer.deserialize(Serializer.serialize(objects([held, held])))[0]
    assert back[0][0] is back[1][0]
    assert back == [held, held]


# An action shared through the memo, sent back by a real simulator server's
# Step as its observation: the encoder writes each list reached again once
# and fetches it after that, so the answer is the action's size and the
# echo costs what a plain payload of its size costs (within 30 times):
#   * "empty-lists": one list of 100 empty lists, fetched again and again;
#   * "nested-400": one list nested 400 deep, fetched again and again;
#   * "floats": one list of floats (1 kB), fetched again and again.
SHARED_ACTIONS = {
    "empty-lists": lambda: [[] for _ in range(100)],
    "nested-400": lambda: functools.reduce(lambda inner, _: [inner], range(400), []),
    "floats": lambda: [0.5] * 111,
}
ECHO_RATIO = 30


@pytest.mark.parametrize("size", [64 << 10, 1 << 20], ids=["64kB", "1MB"])
@pytest.mark.parametrize("family", list(SHARED_ACTIONS))
def test_an_action_shared_through_the_memo_is_sent_back_by_step_in_proportion_to_its_size(python, tmp_path, family,
                                                                                        size):
    shared = SHARED_ACTIONS[family]()
    count = size // 2  # a fetch takes two bytes
    payload = pickle.dumps([shared] * count, protocol=4)
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [count]), "Step", plain_of_size(len(payload)),
                                     runs=max(1, (1 << 20) // len(payload)), whole="shared")
    assert outcome.get("value") == [count, 1, True], outcome
    assert outcome["cpu"] <= ECHO_RATIO * outcome["plain_cpu"], outcome


# A graph of shared lists 40 levels deep, each level a list holding the level
# below twice (2**40 lists unfolded): sent, read and sent back by a real
# server's Step with its sharing, as the graph it is, not the tree; as a
# list NumPy would make an array of (walking the tree), refused before NumPy
# walks it.
SHARED_GRAPH = r"""
import json, resource
from concurrent import futures
import grpc
import numpy as np
from quillavex_core.grpc.server.sim_servicer import SimServicer
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

LEVELS = 40
graph = []
for _ in range(LEVELS):
    graph = [graph, graph]
items = np.empty(2, dtype=object)
items[0], items[1] = graph, "graph"


def told(value):  # whether it is the graph, each level one list held twice
    level = value[0]
    for _ in range(LEVELS):
        if type(level) is not list or len(level) != 2 or level[0] is not level[1]:
            return False
        level = level[0]
    return level == [] and value[1] == "graph"


class Simulator:
    def Step(self, action):
        return action, 0.0, False, False, {"action": action}


server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
service.add_QuillavexServicer_to_server(SimServicer(Simulator), server)
port = server.add_insecure_port("127.0.0.1:0")
server.start()
stub = service.QuillavexStub(grpc.insecure_channel(f"127.0.0.1:{port}"))
stub.Step(proto.StepRequest(action=proto.DataType(int32=1)), timeout=600)  # every thread runs before the cap
resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
sent = Serializer.serialize(items)
outcome = {"payload": len(sent.array.values), "read": told(Deserializer.deserialize(sent))}
answer = stub.Step(proto.StepRequest(action=sent), timeout=600)
outcome["stepped"] = [told(Deserializer.deserialize(answer.observation)),
                      told(Deserializer.deserialize(answer.info.map.values["action"]))]
# As a list NumPy would make an array of, walking each level at each place
# (2**41 lists for an empty array); and a list holding itself twice.
holding_itself = []
holding_itself += [holding_itself, holding_itself]
outcome["as lists"] = []
for value in (graph, {"g": holding_itself}):
    try:
        Serializer.serialize(value)
    except ValueError as e:
        outcome["as lists"].append(str(e))
print(json.dumps(outcome))
"""


def test_a_graph_of_shared_lists_travels_as_the_graph_and_comes_back_shared(python):
    proc = python(SHARED_GRAPH, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcome["payload"] < 1000, outcome
    assert (outcome["read"], outcome["stepped"]) == (True, [True, True]), outcome
    assert outcome["as lists"] == [
        "[Serializer] NumPy cannot make an array of the list given in proportion to it: its lists and tuples, "
        f"reached again and again, stand for {2 ** 41 - 1} of them to walk, for 0 elements (an array of objects "
        "holding it sends it as it is)",
        "[Serializer] NumPy cannot make an array of the list at ['g'] in proportion to it: it holds itself (an array "
        "of objects holding it sends it as it is)"], outcome


# ---------------------------------------------------------------------------
# Keys of one hash: the comparisons they cause are paid for
# ---------------------------------------------------------------------------


# Frozensets of 32 members of one hash, whose members at each level are
# tuples of two copies of the level below made apart: each member put in is
# compared with those there already, each comparison comparing two copies
# of the level below. Three levels took seconds from 2.5 kB, four minutes;
# with padding (floats in the list) the payload's budget admits the second
# level, and the third is refused.
ONE_HASH_LEVELS = [(3, "set", 0), (3, "dict", 0), (3, "set", 40_000), (3, "dict", 40_000), (4, "set", 180_000)]


@pytest.mark.parametrize("reader", ["Deserializer", "Step"])
@pytest.mark.parametrize("levels, keyed, padding", ONE_HASH_LEVELS,
                         ids=[f"{levels}-levels-{keyed}{'-padded' if padding else ''}"
                              for levels, keyed, padding in ONE_HASH_LEVELS])
def test_members_of_one_hash_are_read_or_refused_in_proportion_to_the_payload(python, tmp_path, levels, keyed,
                                                                              padding, reader):
    payload = equal_hash_frozensets(levels, keyed, padding)
    count = 2 * levels - 1 + padding
    runs = max(1, min(200, (64 << 10) // len(payload)))
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [count]), reader,
                                     plain_of_size(len(payload)), runs)
    assert_refused_for_comparisons(outcome, reader, payload)
    assert in_proportion(outcome, runs), outcome


def assert_refused_for_comparisons(outcome, reader, payload):
    assert "value" not in outcome, outcome
    if reader == "Step":
        assert outcome["error"] == "ServerRefused", outcome
        assert f"UnpicklingError: {COMPARISONS}" in outcome["trace"], outcome
    else:
        assert (outcome["error"], outcome["text"]) == ("Exception", refused_text(outcome)), outcome
        assert outcome["reason"].startswith(COMPARISONS), outcome
        assert outcome["reason"].endswith(f" for a payload of {len(payload)}"), outcome


# Keys of one hash put in again and again (fetched from the memo, or True
# written again), or dearer to compare than two small numbers (a float or a
# complex number against an int of its length, made an int to be compared),
# each put in compared with every key of its hash there; and one frozenset
# fetched into every key of a set (each key put in once). Every key put in is
# charged its comparisons, the NaNs of a frozenset looked for once: refused
# (None: read, and told by its length) within a few times a plain payload's
# time of the same size.
COSTLY_KEYS = {
    "a-frozenset-fetched-beside-heavier-ones-of-its-hash": (light_keys_fetched("frozenset-beside-heavy", 65536),
                                                            COMPARISONS),
    "frozensets-of-one-hash-fetched-again": (light_keys_fetched("frozensets", 65536), COMPARISONS),
    "true-again-beside-complex-numbers-of-its-hash": (light_keys_fetched("true", 65536), COMPARISONS),
    "a-complex-number-fetched-beside-ints-of-its-hash": (light_keys_fetched("complex", 65536), COMPARISONS),
    "frozensets-of-tuples-of-floats-and-of-ints": (tuples_of_floats_and_ints(65536), COMPARISONS),
    # Each key stands for the frozenset written out.
    "a-frozenset-fetched-into-every-key": (frozenset_in_tuple_keys(65536), None),
    # Tuples of one hash told apart by their first items are compared to
    # there, and read; by their last, after 30 items, refused.
    "tuples-of-one-hash-differing-first": (one_hash_tuples("first", 65536), None),
    "tuples-of-one-hash-differing-last": (one_hash_tuples("last", 65536), COMPARISONS),
}


@pytest.mark.parametrize("reader", ["Deserializer", "Step"])
@pytest.mark.parametrize("payload, why", list(COSTLY_KEYS.values()), ids=list(COSTLY_KEYS))
def test_keys_of_one_hash_costly_to_put_in_are_read_or_refused_in_proportion_to_the_payload(python, tmp_path,
                                                                                           payload, why, reader):
    count = len(pickle.loads(payload)) if why is None else 1  # (CPython's unpickler pays what the walk refuses)
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [count]), reader,
                                     plain_of_size(len(payload)), runs=4, whole=False)
    if why is None:
        assert outcome.get("value") == count, outcome
    else:
        assert_refused_for_comparisons(outcome, reader, payload)
    assert outcome["cpu"] <= TIME_RATIO * outcome["plain_cpu"], outcome


# What the walk does to count the comparisons of a key put in (each member
# looked up along its probes, the slots passed over to reach it, a tuple key
# hashed again) is within what it charges, whatever the hashes: payloads whose
# keys cost that count most for what they charge, read (True) or refused for
# their comparisons (False), at 64 kB and 1 MB, each within a few times a
# plain payload's time of its size, by a real server's Step too, and sent
# again by the Serializer when read.
#   * 32 frozensets of one hash and size, F_j = {j * (2**61 - 1)} | {1..m}
#     (their first members differ, found unequal at once), written once and
#     fetched into sets, or dicts' keys, of all 32, floats after each paying
#     its charges; frozensets {F_j} of them, of one hash too;
#   * the same with {1..m} the slots at the top of their table (the slots
#     before them empty, passed over to reach a member);
#   * tuple keys (P, i) sharing one tuple P, which CPython hashes again at
#     each key (refused for their hashing);
#   * dicts sharing one list of key tuples, as a program pickles them.
KEY_COUNT_FAMILIES = {
    "frozensets-of-one-hash-in-sets": (lambda size: one_hash_frozensets(size, "set"), None),
    "frozensets-of-one-hash-as-dict-keys": (lambda size: one_hash_frozensets(size, "dict"), None),
    "frozensets-of-frozensets-of-one-hash": (lambda size: one_hash_frozensets(size, "nested"), None),
    "frozensets-of-one-hash-at-the-top-of-their-tables": (lambda size: one_hash_frozensets(size, "high"),
                                                          (COMPARISONS,)),
    "tuple-keys-sharing-one-tuple": (shared_tuple_keys, (COMPARISONS,)),
    "dicts-sharing-key-tuples": (shared_key_tuples, None),
}
KEY_COUNT_CASES = [(family, size, reader) for family, (_, why) in KEY_COUNT_FAMILIES.items()
                   for size in (64 << 10, 1 << 20)
                   for reader in ["Deserializer", "Step"] + (["Serializer"] if family.startswith("frozensets")
                                                             and why is None else [])]


@pytest.mark.parametrize("family, size, reader", KEY_COUNT_CASES,
                         ids=[f"{family}-{size >> 10}kB-{reader}" for family, size, reader in KEY_COUNT_CASES])
def test_counting_what_keys_cost_costs_no_more_than_it_charges_whatever_their_hashes(python, tmp_path, family,
                                                                                     size, reader):
    make, why = KEY_COUNT_FAMILIES[family]
    payload = make(size)
    count = len(pickle.loads(payload))
    runs = max(1, min(5, (256 << 10) // len(payload)))
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [count]), reader,
                                     plain_of_size(len(payload)), runs, whole=False)
    if why is None:  # (the Serializer's: the length of what it sends)
        assert outcome.get("value") == count or (reader == "Serializer" and "value" in outcome), outcome
    elif reader == "Step":
        assert outcome["error"] == "ServerRefused", outcome
        assert any(f"UnpicklingError: {start}" in outcome["trace"] for start in why), outcome
    else:
        assert (outcome["error"], outcome["text"]) == ("Exception", refused_text(outcome)), outcome
        assert outcome["reason"].startswith(why), outcome
    assert outcome["cpu"] <= TIME_RATIO * outcome["plain_cpu"], outcome


# Grids over small ints holding -1 and -2 (of one hash in CPython), the
# tuples of each dimension up to 5 as a dict's keys, a set's or a frozenset's
# members: keys of one hash that differ early, each compared with those
# before it only to their first pair not equal. Payloads of about 150 kB of
# copies of one grid, written by CPython's pickler (a peer) or by the
# package's writer, read in a child under the cap: each read as CPython's
# unpickler reads it, in a few times a plain payload's time of its size.
GRIDS = DESCRIBE + r"""
import itertools, json, os, pickle, resource, time
import numpy as np
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

job = json.loads(os.environ["QVX_GRID_JOB"])
make = {"dict": lambda keys: {k: i for i, k in enumerate(keys)}, "set": set, "frozenset": frozenset}[job["kind"]]


def custom(payload, count):
    return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=[count]))


def spent(read, runs=3):
    best = float("inf")
    for _ in range(runs):
        start = time.process_time()
        try:
            read()
        except Exception:
            pass
        best = min(best, time.process_time() - start)
    return best


def grids():
    for over in ([-2, -1], [-2, -1, 0], [-2, -1, 0, 1]):
        for dimensions in range(1, 6):
            grid = lambda: make(itertools.product(over, repeat=dimensions))  # noqa: E731
            count = max(1, job["size"] // len(pickle.dumps(grid(), protocol=4)))
            yield over, dimensions, [grid() for _ in range(count)]


Serializer.serialize([1.5])  # what a first send imports is not counted
Deserializer.deserialize(custom(pickle.dumps([{(-1, -2)}], protocol=4), 1))
with open("/proc/self/statm") as f:
    cap = int(f.read().split()[0]) * resource.getpagesize() + (300 << 20)
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
rows = []
for over, dimensions, values in grids():
    if job["writer"] == "pickle":
        msg = custom(pickle.dumps(values, protocol=4), len(values))
    else:
        items = np.empty(len(values), dtype=object)
        items[:] = values
        msg = Serializer.serialize(items)
    size = len(msg.array.values)
    expected = describe(pickle.loads(msg.array.values))
    plain = custom(pickle.dumps([0.5] * (size // 9), protocol=4), size // 9)
    row = {"grid": f"{over}**{dimensions}", "size": size, "plain_cpu": spent(lambda: Deserializer.deserialize(plain))}
    try:
        row["equal"] = describe(list(Deserializer.deserialize(msg))) == expected
        row["cpu"] = spent(lambda: Deserializer.deserialize(msg))
    except Exception as e:
        row["error"] = f"{type(e).__name__}: {e} ({e.__context__})"[:300]
    rows.append(row)
print(json.dumps(rows))
"""


@pytest.mark.parametrize("writer", ["pickle", "Serializer"])
@pytest.mark.parametrize("kind", ["dict", "set", "frozenset"])
def test_grids_over_small_ints_holding_minus_one_and_minus_two_are_read_as_cpython_reads_them(python, kind, writer):
    proc = python(GRIDS, env={"QVX_GRID_JOB": json.dumps({"kind": kind, "writer": writer, "size": 150_000})},
                  timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    rows = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(rows) == 15
    for row in rows:
        assert row.get("equal") is True, row
        assert row["cpu"] <= TIME_RATIO * row["plain_cpu"], row
    assert max(row["size"] for row in rows) > 100_000


# A peer's grids, read as sent by the decoder and by a simulator server's
# Step (in time as above).
GRID_PAYLOADS = {
    "200-dicts-over-minus-two-and-minus-one-4-dimensions": [
        dict.fromkeys(itertools.product((-2, -1), repeat=4), 0) for _ in range(200)],
    "20-dicts-over-minus-two-to-zero-5-dimensions": [
        dict.fromkeys(itertools.product((-2, -1, 0), repeat=5), 0) for _ in range(20)],
}


@pytest.mark.parametrize("reader", ["Deserializer", "Step"])
@pytest.mark.parametrize("value", list(GRID_PAYLOADS.values()), ids=list(GRID_PAYLOADS))
def test_a_peers_grids_are_read_by_a_step(python, tmp_path, value, reader):
    payload = pickle.dumps(value, protocol=4)
    outcome = read_in_capped_process(python, tmp_path, custom(payload, [len(value)]), reader)
    assert outcome.get("value") == describe(objects(*value)), outcome


# ---------------------------------------------------------------------------
# Keys of one hash: counted once each, and alike on every interpreter
# ---------------------------------------------------------------------------

def deserialized(payload):
    return Deserializer.deserialize(custom(payload, [1]))[0]


ONE_HASH_32 = [i * (2 ** 61 - 1) + 1 for i in range(32)]  # hashes all 1
KEYS = b"".join(long1(k) for k in ONE_HASH_32)

# Payloads holding at most 32 keys of one hash, one of them given again and
# again (no writer repeats a key, but a dict or set holds it once), and what
# they make.
REPEATED = {
    "dict-32-keys-one-given-33-times-more": (P4 + b"]}(" + b"".join(long1(k) + b"N" for k in ONE_HASH_32)
                                             + (long1(ONE_HASH_32[0]) + b"K\x01") * 33 + b"ua.",
                                             {**dict.fromkeys(ONE_HASH_32), ONE_HASH_32[0]: 1}),
    "set-32-members-one-given-8-times-more": (P4 + b"]\x8f(" + KEYS + long1(ONE_HASH_32[5]) * 8 + b"\x90a.",
                                              set(ONE_HASH_32)),
    "frozenset-32-members-one-given-again": (P4 + b"](" + KEYS + long1(ONE_HASH_32[0]) + b"\x91a.",
                                             frozenset(ONE_HASH_32)),
    "frozenset-of-33-equal-members": (P4 + b"](" + long1(ONE_HASH_32[3]) * 33 + b"\x91a.",
                                      frozenset({ONE_HASH_32[3]})),
    "set-of-40-equal-members": (P4 + b"]\x8f(" + long1(ONE_HASH_32[3]) * 40 + b"\x90a.", {ONE_HASH_32[3]}),
}


@pytest.mark.parametrize("payload, expected", list(REPEATED.values()), ids=list(REPEATED))
def test_a_key_given_again_is_not_counted_again(payload, expected):
    back = deserialized(payload)
    assert type(back) is type(expected) and back == expected


NAN_SET = r"""
import json
import numpy as np
from quillavex_core.utils.serializer import Serializer
items = np.empty(2, dtype=object)
outcome = {}
for count in (32, 40):
    items[1] = {float("nan") for _ in range(count)}
    try:
        outcome[count] = len(Serializer.serialize(items).array.values)
    except ValueError as e:
        outcome[count] = str(e)
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("sender", ["this", "other"])
def test_a_set_of_more_than_32_nans_is_refused_by_every_sender(sender):
    # Python 3.9 hashes every NaN to 0, later versions by identity: a set of
    # 40 NaNs that one interpreter sends would be refused by another.
    python = sys.executable
    if sender == "other":
        python = os.environ.get("QVX_TEST_OTHER_PYTHON")
        if not python:
            pytest.skip("no other suite's interpreter (QVX_TEST_OTHER_PYTHON): scripts/test names it from the "
                        "second suite on")
    done = subprocess.run([python, "-c", NAN_SET], capture_output=True, text=True, timeout=120,
                          cwd=tempfile.gettempdir())
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert isinstance(outcome["32"], int), outcome
    assert outcome["40"] == ("[Serializer] Unsupported item <class 'set'> at [1] in a list or array: more than 32 of "
                             "its keys hold a NaN, which the receiver refuses (Python 3.9 hashes every NaN alike)")


NAN = struct.pack(">d", float("nan"))


@pytest.mark.parametrize("container, opening, closing", [("set", b"\x8f(", b"\x90"), ("frozenset", b"(", b"\x91"),
                                                         ("dict", b"}(", b"u")])
@pytest.mark.parametrize("key", ["nan", "nan-in-a-tuple", "complex-nan"])
def test_a_dict_set_or_frozenset_holds_32_keys_holding_a_nan_at_most(container, opening, closing, key):
    one = {"nan": b"G" + NAN, "nan-in-a-tuple": b"K\x01G" + NAN + b"\x86",
           "complex-nan": global_name(b"builtins", b"complex") + b"G" + NAN + b"K\x00\x86R"}[key]
    if container == "dict":
        one += b"N"
    for count, read in ((32, True), (33, False)):
        payload = P4 + b"]" + opening + one * count + closing + b"a."
        if read:
            assert len(deserialized(payload)) == 32
        else:
            with pytest.raises(Exception) as e:
                deserialized(payload)
            assert str(e.value.__context__) == "more than 32 keys holding a NaN in a dict, set or frozenset"


# ---------------------------------------------------------------------------
# Keys of distinct hashes chosen to meet in a table: counted in proportion
# ---------------------------------------------------------------------------

# The bounds of docs/wire-format.md: the walk within 10 times what decoding a plain payload
# of its size takes, the whole read within 30 times.
WALK_RATIO = 10
READ_RATIO = 30
ALIGNED = {"bucket-aligned": bucket_aligned, "power-of-two-aligned": power_of_two_aligned}


# Ints whose hashes a table keyed by the hash itself would put in one bucket
# (CPython reads them as fast as any ints), in a set, a frozenset and a dict:
# the walk that counts their hashes, the decoder, the sender sending them
# again and a real simulator server's Step take time in proportion to the
# payload, and give them back as sent.
@pytest.mark.parametrize("reader, ratio", [("walk", WALK_RATIO), ("Deserializer", READ_RATIO),
                                           ("Serializer", READ_RATIO), ("Step", READ_RATIO)])
@pytest.mark.parametrize("aligned", list(ALIGNED))
@pytest.mark.parametrize("count", [6000, 20000])
def test_keys_of_distinct_hashes_chosen_to_share_a_bucket_are_read_in_proportion_to_the_payload(
        python, tmp_path, count, aligned, reader, ratio):
    keys = ALIGNED[aligned](count)
    sent = [set(keys), frozenset(keys), dict.fromkeys(keys)]
    msg = custom(pickle.dumps(sent, protocol=4), [3])
    if reader == "Deserializer":
        back = Deserializer.deserialize(msg)
        assert [type(v) for v in back] == [set, frozenset, dict] and list(back) == sent
    elif reader == "Serializer":
        back = Deserializer.deserialize(Serializer.serialize(Deserializer.deserialize(msg)))
        assert [type(v) for v in back] == [set, frozenset, dict] and list(back) == sent
    payload = msg.array.values
    outcome = read_in_capped_process(python, tmp_path, msg, reader, plain_of_size(len(payload)), runs=4,
                                     whole=False)
    assert "value" in outcome, outcome
    assert outcome["cpu"] <= ratio * outcome["plain_cpu"], outcome


# ---------------------------------------------------------------------------
# A scenario parameter's two elements: comparing them costs what they hold
# ---------------------------------------------------------------------------

def interval_of_keys_sharing_a_frozenset(size, first_keys_differ=False):
    """A two-element array of objects of `size` bytes or a few more, each a
    list of one dict whose 32 keys of one hash, (part, k), share one
    frozenset `part` of integers: the two parts are equal but made apart.
    The walk reads each dict for the comparisons of its keys, which meet
    `part` by identity; comparing the two elements compares the two parts
    in full at each pair of keys of one hash. With `first_keys_differ`, each
    dict has a key of its own first: the dicts are unequal at once, and `<`
    refuses to order them."""
    members = max(1, size // 6)

    def element(first):
        part = frozenset(range(members))
        keys = {first: 0} if first_keys_differ else {}
        keys.update({(part, k): j for j, k in enumerate(ONE_HASH_32)})
        return [keys]

    return Serializer.serialize(objects(element("a"), element("b")))


# What a scenario makes of such a parameter, read by itself or by a real
# simulator server's SetScenario: refused, or compared, in a few times a
# plain payload's time of its size.
INTERVALS = {
    "equal-parts-made-apart": (False, "ValueError", "[Scenario] Parameter 'x': comparing its two elements would take "),
    "dicts-unequal-at-their-first-keys": (True, "TypeError", "'<' not supported between instances of 'dict' and 'dict'"),
}


@pytest.mark.parametrize("reader", ["Scenario.from_proto", "SetScenario"])
@pytest.mark.parametrize("first_keys_differ, error, text", list(INTERVALS.values()), ids=list(INTERVALS))
def test_a_parameters_two_elements_are_compared_or_refused_in_proportion_to_their_size(python, tmp_path, reader,
                                                                                       first_keys_differ, error,
                                                                                       text):
    msg = interval_of_keys_sharing_a_frozenset(65536, first_keys_differ)
    assert len(msg.array.values) >= 65536
    outcome = read_in_capped_process(python, tmp_path, msg, reader, plain_of_size(len(msg.array.values)), runs=4)
    assert "value" not in outcome, outcome
    if reader == "SetScenario":
        assert outcome["error"] == "ServerRefused", outcome
        code, error_type, message = eval(outcome["text"])
        assert (error_type, message.startswith(f"An error occured on the simulator: {text}")) == (error, True), outcome
    else:
        assert (outcome["error"], outcome["text"].startswith(text)) == (error, True), outcome
    assert outcome["cpu"] <= TIME_RATIO * outcome["plain_cpu"], outcome
