"""Codec benchmark: the package's encoder against a pure-Python encoder of the
same dispatch table and against the floor, side by side in one process.

    PYTHONPATH=. python bench/codec_bench.py [--group encode] [--payload image] [--seconds 0.2]

The `echo` group sends an action shared through the pickle's memo to a real
simulator server's Step that returns it as its observation (server and client
in this process), beside a plain payload (a list of floats) of the same size.
With --against PATH (another build's PYTHONPATH; "" for the installed
package) both builds run every group, each in a process of its own, in
turns, shown side by side:

    PYTHONPATH=$PWD python bench/codec_bench.py --against "" --repeats 3

Each group (one direction of the codec) names, for every payload, the input
its contenders get and the contenders themselves. Every contender's result is
checked against the package's before anything is timed. Groups are
registered with `register_group`; a decoding group is added the same way as
the encoding group below.
"""
import argparse
import functools
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time
import timeit
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

import gymnasium.spaces as gym_spaces
import numpy as np
from gymnasium.envs.registration import EnvSpec

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.serializer import Serializer
from quillavex_core.utils.deserializer import Deserializer

# ---------------------------------------------------------------------------
# Payloads
# ---------------------------------------------------------------------------


def payload_image():
    """An 84x84 RGB observation."""
    return np.random.default_rng(0).integers(0, 256, size=(84, 84, 3), dtype=np.uint8)


def payload_vector_dict():
    """Ten float32 vectors of 64 and ten scalars."""
    rng = np.random.default_rng(1)
    d = {f"vector_{i}": rng.standard_normal(64).astype(np.float32) for i in range(10)}
    d.update({f"scalar_{i}": float(rng.standard_normal()) for i in range(10)})
    return d


def payload_info_dict():
    """A nested info record of twenty mixed entries."""
    return {
        "step": 120,
        "episode": 3,
        "reward": 0.25,
        "terminated": False,
        "success": True,
        "agent": "agent-0",
        "mode": "train",
        "position": np.float32(1.5),
        "velocity": np.float64(0.125),
        "count": np.int64(7),
        "flags": np.uint8(3),
        "raw": b"\x00\x01\x02",
        "last_error": None,
        "pair": (1, "a", 2.5),
        "history": [1, 2, 3, 4],
        "features": np.arange(8, dtype=np.float32),
        "ids": (np.int32(4), np.int32(5)),
        "temperature": 21.5,
        "limits": {"low": -1.0, "high": 1.0},
        "stats": {"mean": 0.5, "count": 12, "tags": {"env": "sim", "seed": 42}},
    }


def payload_mask():
    """An action mask of 1024 booleans and a list of 64 labels: both travel
    as pickled element lists ("custom")."""
    rng = np.random.default_rng(2)
    return {"mask": rng.random(1024) < 0.5, "labels": [f"label-{i % 7}" for i in range(64)]}


def payload_objects():
    """An array of 64 records (text and integer keys; tuples, sets, complex
    numbers, dates and long integers in them): it travels as a pickled
    element list ("custom") of dicts."""
    import datetime
    records = np.empty(64, dtype=object)
    for i in range(64):
        records[i] = {"id": i, "name": f"item-{i}", "pos": (i, i + 0.5), "tags": {i % 3, i % 5, "t"},
                      i: 2 ** 70 + i, "when": datetime.date(2020, 1, 1 + i % 28), "z": complex(i, -i)}
    return records


def payload_shared():
    """An array of 64 records that share four settings dicts and a set of
    tags between them: written once each and fetched again ("custom")."""
    settings = [{"gain": 0.5 * k, "low": -1.0, "high": 1.0, "mode": "fast"} for k in range(4)]
    tags = {"x", "y", 3}
    records = np.empty(64, dtype=object)
    for i in range(64):
        records[i] = {"id": i, "settings": settings[i % 4], "tags": tags}
    return records


PAYLOADS: Dict[str, Callable[[], Any]] = {
    "image": payload_image,
    "vector_dict": payload_vector_dict,
    "info_dict": payload_info_dict,
    "mask": payload_mask,
    "objects": payload_objects,
    "shared": payload_shared,
}

# ---------------------------------------------------------------------------
# Baseline: a straightforward pure-Python encoder of the same table
# ---------------------------------------------------------------------------

RAW_TYPES = ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64")
ENVSPEC_KEYS = ("id", "entry_point", "reward_threshold", "nondeterministic", "max_episode_steps",
                "order_enforce", "autoreset", "disable_env_checker", "apply_api_compatibility", "kwargs")


class BaselineSerializer:
    @staticmethod
    def serialize(data):
        B = BaselineSerializer
        if isinstance(data, bool):
            return proto.DataType(bool=data)
        if isinstance(data, (np.uint8, np.uint16, np.uint32)):
            return proto.DataType(uint32=int(data))
        if isinstance(data, np.uint64):
            return proto.DataType(uint64=data)
        if isinstance(data, (int, np.int8, np.int16, np.int32)):
            return proto.DataType(int32=int(data))
        if isinstance(data, np.int64):
            return proto.DataType(int64=data)
        if isinstance(data, np.float32):
            return proto.DataType(float=float(data))
        if isinstance(data, float):
            return proto.DataType(double=data)
        if isinstance(data, str):
            return proto.DataType(string=data)
        if isinstance(data, bytes):
            return proto.DataType(bytes=data)
        if isinstance(data, tuple):
            return proto.DataType(tuple=proto.DataTypeTuple(values=[B.serialize(x) for x in data]))
        if isinstance(data, (list, np.ndarray)):
            return B.serialize_array(data)
        if isinstance(data, dict):
            return B.serialize_dictionary(data)
        if isinstance(data, gym_spaces.Box):
            return B.serialize_space_box(data)
        if isinstance(data, gym_spaces.Discrete):
            return B.serialize_space_discrete(data)
        if isinstance(data, gym_spaces.MultiBinary):
            return B.serialize_space_multi_binary(data)
        if isinstance(data, gym_spaces.MultiDiscrete):
            return proto.Space(multi_discrete=proto.SpaceMultiDiscrete(nvec=data.nvec))
        if isinstance(data, gym_spaces.Text):
            return proto.Space(text=proto.SpaceText(max_length=data.max_length, min_length=data.min_length,
                                                    charset=data.characters))
        if isinstance(data, gym_spaces.Dict):
            return B.serialize_space_dict(data)
        if isinstance(data, gym_spaces.Tuple):
            return B.serialize_space_tuple(data)
        if isinstance(data, gym_spaces.Sequence):
            return proto.Space(sequence=proto.SpaceSequence(space=B.wrap(B.serialize(data.feature_space))))
        if isinstance(data, gym_spaces.Graph):
            graph = proto.SpaceGraph(node_space=B.wrap(B.serialize(data.node_space)))
            if data.edge_space is not None:
                graph.edges.CopyFrom(B.wrap(B.serialize(data.edge_space)))
            return proto.Space(graph=graph)
        if isinstance(data, EnvSpec):
            return B.serialize({key: getattr(data, key) for key in ENVSPEC_KEYS})
        if data is None:
            return proto.DataType(none=proto.DataTypeNone())
        try:
            has_to_proto = hasattr(data, "to_proto")
        except Exception:
            has_to_proto = False
        if has_to_proto:
            return data.to_proto()
        raise ValueError(f"[Serializer] Unsupported Type: {type(data)}, add a `to_proto` and `from_proto` "
                         "method to support it manually")

    @staticmethod
    def serialize_dictionary(d):
        B = BaselineSerializer
        result = {}
        for key, value in d.items():
            if "gymnasium.spaces" in str(type(value)):
                result[key] = proto.DataType(space=B.wrap(B.serialize(value)))
            else:
                result[key] = B.serialize(value)
        return proto.DataType(map=proto.DataTypeMap(values=result))

    @staticmethod
    def serialize_array(a):
        arr = np.array(a)
        shape = np.array(arr.shape, dtype=np.uint32).flatten().tolist()
        dtype = str(arr.dtype)
        if dtype in RAW_TYPES:
            values = arr.ravel().tobytes()
        else:
            import pickle
            values, dtype = pickle.dumps(arr.ravel().tolist()), "custom"
        return proto.DataType(array=proto.DataTypeArray(values=values, dtype=dtype, shape=shape))

    @staticmethod
    def wrap(msg):
        for cls, member in ((proto.SpaceBox, "box"), (proto.SpaceDict, "dict"), (proto.SpaceDiscrete, "discrete"),
                            (proto.SpaceGraph, "graph"), (proto.SpaceMultiBinary, "multi_binary"),
                            (proto.SpaceMultiDiscrete, "multi_discrete"), (proto.SpaceSequence, "sequence"),
                            (proto.SpaceText, "text"), (proto.SpaceTuple, "tuple"),
                            (proto.SpaceConstant, "constant"), (proto.Space, "space")):
            if isinstance(msg, cls):
                return proto.Space(**{member: msg})
        raise ValueError(f"Unsupported action space type: {type(msg)}")

    @staticmethod
    def stamp(msg, space):
        if space._np_random is not None:
            msg.seed = 0
        return msg

    @staticmethod
    def serialize_space_box(box):
        msg = BaselineSerializer.stamp(proto.SpaceBox(), box)
        msg.low.values.extend(np.array(box.low, dtype=np.float32).flatten().tolist())
        msg.high.values.extend(np.array(box.high, dtype=np.float32).flatten().tolist())
        msg.shape.extend(box.shape if box.shape is not None else (1, 1))
        return msg

    @staticmethod
    def serialize_space_discrete(discrete):
        msg = BaselineSerializer.stamp(proto.SpaceDiscrete(), discrete)
        msg.n = np.uint32(discrete.n)
        msg.start = discrete.start
        return msg

    @staticmethod
    def serialize_space_multi_binary(mb):
        msg = proto.SpaceMultiBinary()
        sizes = [mb.n] if isinstance(mb.n, int) else mb.n
        for size in sizes:
            msg.n.append(proto.SpaceMultiBinary.MultiBinaryEntry(value=size))
        return msg

    @staticmethod
    def serialize_space_tuple(space):
        B = BaselineSerializer
        msg = B.stamp(proto.SpaceTuple(), space)
        for child in space.spaces:
            msg.spaces.append(B.wrap(B.serialize(child)))
        return msg

    @staticmethod
    def serialize_space_dict(space):
        B = BaselineSerializer
        msg = proto.SpaceDict()
        for key, child in space.spaces.items():
            msg.spaces[key].CopyFrom(B.wrap(B.serialize(child)))
        return msg


# ---------------------------------------------------------------------------
# Floor: the payload's bytes plus one message built from prebuilt parts
# ---------------------------------------------------------------------------


def floor_image_encoder():
    shape = list(payload_image().shape)

    def encode(img):
        msg = proto.DataType()
        array = msg.array
        array.values = img.tobytes()
        array.dtype = "uint8"
        array.shape.extend(shape)
        return msg

    return encode


def floor_vector_dict_encoder():
    """Knows the record's layout: no dispatch, no type tests."""
    def encode(d):
        msg = proto.DataType()
        values = msg.map.values
        for key, value in d.items():
            entry = values[key]
            if key[0] == "v":
                array = entry.array
                array.values = value.tobytes()
                array.dtype = "float32"
                array.shape.append(64)
            else:
                entry.double = value
        return msg

    return encode


# ---------------------------------------------------------------------------
# Groups and contenders
# ---------------------------------------------------------------------------

REFERENCE = "quillavex"


@dataclass
class Group:
    """One direction of the codec. `prepare(payload_name, payload)` gives the
    contenders' input; `contenders[payload_name]` maps a contender's name to
    its callable (the package's own under REFERENCE); `same(a, b)` tells
    whether two results agree."""
    name: str
    prepare: Callable[[str, Any], Any]
    contenders: Dict[str, Dict[str, Callable[[Any], Any]]]
    same: Callable[[Any, Any], bool] = lambda a, b: a == b
    notes: Dict[str, str] = field(default_factory=dict)


GROUPS: List[Group] = []


def register_group(group: Group):
    GROUPS.append(group)


def _encode_contenders():
    common = {REFERENCE: Serializer.serialize, "baseline": BaselineSerializer.serialize}
    return {
        "image": {**common, "floor": floor_image_encoder()},
        "vector_dict": {**common, "floor": floor_vector_dict_encoder()},
        "info_dict": dict(common),
        "mask": dict(common),
        "objects": dict(common),
        "shared": dict(common),
    }


register_group(Group(name="encode", prepare=lambda name, payload: payload, contenders=_encode_contenders()))

# ---------------------------------------------------------------------------
# Decoding: the package's decoder against a straightforward pure-Python
# decoder of the same table and against the floor (np.frombuffer on the
# message's bytes, knowing the payload's layout). Every contender gets the
# message as a receiver holds it: parsed from the encoder's bytes.
# ---------------------------------------------------------------------------

DECODE_ARRAY_ERROR = "Could not deserialize array, does the quillavex_core version match for the sim and agent?"


class BaselineDeserializer:
    @staticmethod
    def deserialize(data):
        B = BaselineDeserializer
        if isinstance(data, proto.DataType):
            return B.deserialize_datatype(data)
        if isinstance(data, proto.NumpyArray):
            return B.deserialize_ndarray(data)
        if isinstance(data, proto.Stringified):
            import json
            return json.loads(data.value)
        if isinstance(data, proto.Space):
            return B.unwrap(data)
        for cls, reader in ((proto.SpaceBox, B.space_box), (proto.SpaceDict, B.space_dict),
                            (proto.SpaceDiscrete, B.space_discrete), (proto.SpaceGraph, B.space_graph),
                            (proto.SpaceMultiBinary, B.space_multi_binary),
                            (proto.SpaceMultiDiscrete, B.space_multi_discrete),
                            (proto.SpaceSequence, B.space_sequence), (proto.SpaceText, B.space_text),
                            (proto.SpaceTuple, B.space_tuple)):
            if isinstance(data, cls):
                return reader(data)
        raise ValueError(f"[Deserializer] Unsupported Type: {type(data)}")

    @staticmethod
    def deserialize_datatype(data):
        B = BaselineDeserializer
        if data.HasField("bool"):
            return bool(data.bool)
        if data.HasField("uint32"):
            return int(data.uint32)
        if data.HasField("int32"):
            return int(data.int32)
        if data.HasField("int64"):
            return int(data.int64)
        if data.HasField("uint64"):
            return int(data.uint64)
        if data.HasField("float"):
            return float(data.float)
        if data.HasField("double"):
            return float(data.double)
        if data.HasField("string"):
            return data.string
        if data.HasField("bytes"):
            return data.bytes
        if data.HasField("tuple"):
            return tuple(B.deserialize(v) for v in data.tuple.values)
        if data.HasField("array"):
            return B.array(data.array)
        if data.HasField("map"):
            return {k: B.deserialize(v) for k, v in data.map.values.items()}
        if data.HasField("none"):
            return None
        if data.HasField("space"):
            return B.deserialize(data.space)
        return None

    @staticmethod
    def array(a):
        shape = tuple(a.shape)
        if a.dtype in RAW_TYPES:
            return np.frombuffer(a.values, dtype=a.dtype).reshape(shape)
        if a.dtype == "bool":
            return np.unpackbits(np.frombuffer(a.values, dtype=np.uint8)).reshape(shape)
        try:
            import pickle
            return np.array(pickle.loads(a.values)).reshape(shape)
        except Exception:
            raise Exception(DECODE_ARRAY_ERROR)

    @staticmethod
    def deserialize_ndarray(msg):
        dtype = np.dtype(msg.dtype)
        count = int(np.prod(msg.shape)) if len(msg.shape) else 1
        return np.frombuffer(msg.values, dtype=dtype, count=count).reshape(tuple(msg.shape))

    @staticmethod
    def unwrap(space):
        for member in ("box", "dict", "discrete", "graph", "multi_binary", "multi_discrete", "sequence", "text",
                       "tuple", "constant"):
            if space.HasField(member):
                return BaselineDeserializer.deserialize(getattr(space, member))
        if space.HasField("space"):
            return BaselineDeserializer.unwrap(space.space)
        raise ValueError(f"Unsupported space type: {type(space)}")

    @staticmethod
    def space_box(msg):
        shape = tuple(msg.shape) if len(msg.shape) else (1, 1)
        low = np.array(msg.low.values, dtype=np.float32).reshape(shape)
        high = np.array(msg.high.values, dtype=np.float32).reshape(shape)
        return gym_spaces.Box(low, high, shape)

    @staticmethod
    def space_discrete(msg):
        return gym_spaces.Discrete(msg.n, start=msg.start)

    @staticmethod
    def space_tuple(msg):
        return gym_spaces.Tuple(spaces=[BaselineDeserializer.unwrap(s) for s in msg.spaces])

    @staticmethod
    def space_dict(msg):
        return gym_spaces.Dict({k: BaselineDeserializer.unwrap(v) for k, v in msg.spaces.items()})

    @staticmethod
    def space_sequence(msg):
        return gym_spaces.Sequence(BaselineDeserializer.deserialize(msg.space))

    @staticmethod
    def space_graph(msg):
        edges = BaselineDeserializer.unwrap(msg.edges) if msg.HasField("edges") else None
        return gym_spaces.Graph(BaselineDeserializer.unwrap(msg.node_space), edges)

    @staticmethod
    def space_multi_binary(msg):
        sizes = [e.value for e in msg.n]
        return gym_spaces.MultiBinary(sizes[0] if len(sizes) == 1 else sizes)

    @staticmethod
    def space_multi_discrete(msg):
        return gym_spaces.MultiDiscrete(msg.nvec)

    @staticmethod
    def space_text(msg):
        return gym_spaces.Text(msg.max_length, min_length=msg.min_length, charset=msg.charset)


def floor_image_decoder():
    shape = payload_image().shape

    def decode(msg):
        return np.frombuffer(msg.array.values, np.uint8).reshape(shape)

    return decode


def floor_vector_dict_decoder():
    """Knows the record's layout: no dispatch, no presence tests."""
    def decode(msg):
        out = {}
        for key, entry in msg.map.values.items():
            if key[0] == "v":
                out[key] = np.frombuffer(entry.array.values, np.float32)
            else:
                out[key] = entry.double
        return out

    return decode


def same_decoded(a, b):
    """Equal decoded values: arrays equal in element type, shape and elements."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype
                and a.shape == b.shape and np.array_equal(a, b))
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_decoded(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same_decoded(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def _decode_contenders():
    common = {REFERENCE: Deserializer.deserialize, "baseline": BaselineDeserializer.deserialize}
    return {
        "image": {**common, "floor": floor_image_decoder()},
        "vector_dict": {**common, "floor": floor_vector_dict_decoder()},
        "info_dict": dict(common),
        "mask": dict(common),
        "objects": dict(common),
        "shared": dict(common),
    }


def _received_message(name, payload):
    return proto.DataType.FromString(Serializer.serialize(payload).SerializeToString())


register_group(Group(name="decode", prepare=_received_message, contenders=_decode_contenders(),
                     same=same_decoded))

# ---------------------------------------------------------------------------
# Timing
# ---------------------------------------------------------------------------


def per_call(fn, arg, seconds, repeats):
    """Best time of one call (seconds), timed in batches of about `seconds`."""
    timer = timeit.Timer(lambda: fn(arg))
    number, elapsed = 1, 0.0
    while elapsed < seconds / 10:
        number *= 2
        elapsed = timer.timeit(number)
    number = max(1, int(number * seconds / max(elapsed, 1e-9)))
    return min(timer.repeat(repeat=repeats, number=number)) / number


def run_group(group, payload_names, seconds, repeats):
    rows = []
    for pname in payload_names:
        contenders = group.contenders.get(pname)
        if not contenders:
            continue
        arg = group.prepare(pname, PAYLOADS[pname]())
        expected = contenders[REFERENCE](arg)
        for cname, fn in contenders.items():
            if not group.same(fn(arg), expected):
                raise SystemExit(f"{group.name}/{pname}: {cname} disagrees with {REFERENCE}")
        # Interleave the contenders so drifts of the machine hit all of them.
        best = {c: float("inf") for c in contenders}
        for _ in range(repeats):
            for cname, fn in contenders.items():
                best[cname] = min(best[cname], per_call(fn, arg, seconds, 1))
        rows.append((pname, best))
    return rows


def report(group, rows):
    print(f"\n== {group.name} ==")
    print(f"{'payload':<12} {'contender':<10} {'us/call':>10}   ratio")
    for pname, best in rows:
        ref = best[REFERENCE]
        for cname, t in best.items():
            if cname == REFERENCE:
                ratio = ""
            elif cname == "floor":
                ratio = f"{REFERENCE} is {ref / t:.2f}x the floor"
            else:
                ratio = f"{REFERENCE} is {t / ref:.2f}x faster"
            print(f"{pname:<12} {cname:<10} {t * 1e6:>10.2f}   {ratio}")


# ---------------------------------------------------------------------------
# Echo: an action shared through the memo, sent back by a real server's Step
# ---------------------------------------------------------------------------

# One list reached again and again from the action's list: written once,
# then fetched from the memo (two bytes a fetch), up to the payload's size.
ECHO_SHARED = {
    "100-empty-lists": lambda: [[] for _ in range(100)],
    "nested-400": lambda: functools.reduce(lambda inner, _: [inner], range(400), []),
    "1kB-of-floats": lambda: [0.5] * 111,
}
ECHO_SIZES = {"64kB": 64 << 10, "1MB": 1 << 20}


def echo_payloads():
    """(family, size) -> (shared action, plain action of its size), as
    messages a client sends."""
    def custom(payload, count):
        return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=[count]))
    out = {}
    for size_name, size in ECHO_SIZES.items():
        for family, make in ECHO_SHARED.items():
            payload = pickle.dumps([make()] * (size // 2), protocol=4)
            plain = pickle.dumps([0.5] * (len(payload) // 9), protocol=4)
            out[f"{family} {size_name}"] = (custom(payload, size // 2), custom(plain, len(payload) // 9))
    return out


def run_echo(repeats):
    """Best seconds of a Step sending each action back, and of its plain
    payload's; gRPC's status where the Step fails."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from key_compare_bench import step_reader

    server, step = step_reader()

    def best(msg):
        spent = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            failed = step(msg)
            spent = min(spent, time.perf_counter() - start)
            if failed:
                raise RuntimeError(failed)
        return spent

    rows = {}
    for name, (shared, plain) in echo_payloads().items():
        try:
            rows[name] = {"echo": best(shared), "plain": best(plain)}
        except RuntimeError as e:  # (an answer beyond gRPC's bound, or the process's cap)
            rows[name] = {"error": str(e)}
    server.stop(None)
    return rows


def run_all(args):
    payloads = args.payload or list(PAYLOADS)
    out = {}
    for group in GROUPS:
        if args.group and group.name not in args.group:
            continue
        out[group.name] = dict(run_group(group, payloads, args.seconds, args.repeats))
    if not args.group or "echo" in args.group:
        out["echo"] = run_echo(args.repeats)
    return out


def report_echo(builds):
    print("\n== echo (a real server's Step sends the action back; ms, and x a plain payload of its size) ==")
    names = list(next(iter(builds.values())))
    print(f"{'action':<24}" + "".join(f" | {build + ' ms':>12} {'x plain':>8}" for build in builds))
    for name in names:
        line = f"{name:<24}"
        for rows in builds.values():
            r = rows[name]
            if "error" in r:
                line += f" | {r['error'][:21]:>21}"
            else:
                line += f" | {r['echo'] * 1e3:>12.2f} {r['echo'] / r['plain']:>8.1f}"
        print(line)


def against(args):
    """Every group by this build and the build at args.against, each in a
    process of its own, in turns; the best of each."""
    builds = {"old": args.against, "new": os.environ.get("PYTHONPATH", "")}
    results = {build: {} for build in builds}
    argv = [sys.executable, os.path.abspath(__file__), "--json", "--seconds", str(args.seconds), "--repeats", "1"]
    for name in args.group or []:
        argv += ["--group", name]
    for name in args.payload or []:
        argv += ["--payload", name]
    for _ in range(args.repeats):
        for build, path in builds.items():
            proc = subprocess.run(argv, env=dict(os.environ, PYTHONPATH=path), cwd=tempfile.gettempdir(),
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                sys.exit(f"the build at {path!r} failed:\n{proc.stderr}")
            for group, rows in json.loads(proc.stdout.strip().splitlines()[-1]).items():
                for row, times in rows.items():
                    kept = results[build].setdefault(group, {}).setdefault(row, times)
                    for key, t in times.items():
                        if isinstance(t, float):
                            kept[key] = min(kept[key], t) if isinstance(kept.get(key), float) else t
    for group in results["new"]:
        if group == "echo":
            report_echo({build: results[build]["echo"] for build in builds})
            continue
        print(f"\n== {group} (us/call) ==")
        print(f"{'payload':<12} {'contender':<10} {'old':>10} {'new':>10}   new/old")
        for pname, best in results["new"][group].items():
            for cname, t in best.items():
                old = results["old"][group][pname][cname]
                print(f"{pname:<12} {cname:<10} {old * 1e6:>10.2f} {t * 1e6:>10.2f}   {t / old:.2f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--group", action="append", help="group to run (default: all, echo included)")
    parser.add_argument("--payload", action="append", choices=sorted(PAYLOADS), help="payload (default: all)")
    parser.add_argument("--seconds", type=float, default=0.2, help="time per batch")
    parser.add_argument("--repeats", type=int, default=5, help="batches per contender")
    parser.add_argument("--against", metavar="PATH", help="another build's PYTHONPATH, run side by side")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.json:
        # A build that writes a shared action out at each place it is
        # reached may take gigabytes for it: capped, its Step fails instead.
        import resource
        with open("/proc/self/statm") as f:
            cap = int(f.read().split()[0]) * resource.getpagesize() + (2 << 30)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        print(json.dumps(run_all(args)))
        return
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}")
    if args.against is not None:
        against(args)
        return
    results = run_all(args)
    for group in GROUPS:
        if group.name in results:
            report(group, list(results[group.name].items()))
    if "echo" in results:
        report_echo({"this build": results["echo"]})


if __name__ == "__main__":
    main()
