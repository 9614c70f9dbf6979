"""What the walk of pickled lists promises for every payload it passes: the
decoder's unpickler reads it as the walk read it, and decoding it stays
within the walk's budget.

`admitted(payload)` checks a payload the walk passed and raises `Violation`
when either promise fails:

* read as the walk read it: the decoder's unpickler, reading the payload
  from a stream as the decoder does (CPython reads a frame at once), gives
  what the same unpickler gives reading the bytes one after another (as the
  walk does: a stream whose `peek` holds all that is left), value for value,
  or fails the same way, and has read the whole payload;
* within its budget: the decoder's whole read of the payload (the walk, the
  unpickler, the array made of the list) allocates at most 64 bytes a
  payload byte, 4 MiB at least, as tracemalloc counts Python's and NumPy's
  allocations.

The libFuzzer target beside it (`pickled_list_walk.cpp`, built and run by
`run-pickled-list-walk`) calls `admitted` for every input its own copy of the
walk passes; `tests/test_pickled_list_fuzz.py` replays the seeds and
mutations of them through the test probe's walk. `python
pickled_list_oracle.py DIR` writes the seeds into DIR."""
import io
import json
import sys
import tracemalloc

import numpy as np

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer, _PlainValueUnpickler
from quillavex_core.utils.serializer import Serializer

FLOOR = 4 << 20
PER_BYTE = 64


class Violation(AssertionError):
    pass


class WholePeek(io.BytesIO):
    """A stream whose `peek` gives all that is left: CPython's unpickler
    then holds the whole payload at once and reads it one byte after
    another, frames or not."""

    def peek(self, size=0):
        return self.getvalue()[self.tell():]


def describe(v, depth=0):
    """What a value holds, as JSON: types, and the element types (byte order
    included), shapes and elements of arrays. Deeper than the walk's bound
    (a dict holding itself) only the type is told."""
    if depth > 1100:
        return [type(v).__name__]
    if isinstance(v, np.ndarray):
        elements = [describe(x, depth + 1) for x in v.ravel()] if v.dtype == object else v.tobytes().hex()
        return ["ndarray", v.dtype.str, list(v.shape), elements]
    if isinstance(v, dict):
        return ["dict", [[describe(k, depth + 1), describe(x, depth + 1)] for k, x in v.items()]]
    if isinstance(v, (list, tuple)):
        return [type(v).__name__, [describe(x, depth + 1) for x in v]]
    if isinstance(v, (set, frozenset)):
        return [type(v).__name__, sorted(json.dumps(describe(x, depth + 1)) for x in v)]
    if isinstance(v, float) and v != v:
        return ["float", "nan"]
    return [type(v).__name__, repr(v)]


def read(stream):
    try:
        value = _PlainValueUnpickler(stream).load()
    except Exception as e:  # noqa: BLE001 - the failure is what is compared
        return ("error", type(e).__name__, str(e)), None
    return ("value", describe(value)), value


def custom(payload, count):
    return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=[count]))


def admitted(payload):
    """Raises Violation unless `payload`, which the walk passed, is read as
    the walk read it and decoded within the walk's budget."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 5000))  # describe() follows items 1,000 deep
    try:
        _admitted(payload)
    finally:
        sys.setrecursionlimit(limit)


def _admitted(payload):
    stream = io.BytesIO(payload)
    as_decoded, value = read(stream)
    as_walked, _ = read(WholePeek(payload))
    if as_decoded != as_walked:
        raise Violation(f"the decoder's unpickler read {as_decoded!r:.500}, the bytes one after another "
                        f"{as_walked!r:.500}")
    if value is not None and stream.tell() != len(payload):
        raise Violation(f"the decoder's unpickler stopped at {stream.tell()} of {len(payload)} bytes")
    count = len(value) if isinstance(value, list) else 0
    del value
    budget = max(FLOOR, PER_BYTE * len(payload))
    msg = custom(payload, count)
    tracemalloc.start()
    try:
        Deserializer.deserialize(msg)
    except Exception:  # noqa: BLE001 - a failed decode is held to the budget too
        pass
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    if peak > budget:
        raise Violation(f"decoding took {peak} bytes, more than {budget} for a payload of {len(payload)}")


# ---------------------------------------------------------------------------
# Seeds: what the package's writer makes, and payloads written by hand
# ---------------------------------------------------------------------------

def _objects(*items):
    a = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        a[i] = item
    return a


def seeds():
    import datetime
    import pickle
    import struct
    shared = []
    values = [
        [True, False, True],
        np.array([0.5, -1.5], np.float16),
        np.array([1 + 2j, -3j], np.complex64),
        ["a", "bc", "a"] * 4,
        [b"x", b"yz"],
        np.array(["2020-01-02", "2021-03-04"], "datetime64[D]"),
        np.array([1, 2], "timedelta64[s]"),
        np.array([(1, 0.5), (2, 1.5)], "i4,f8"),
        _objects(None, 1, 2 ** 70, 1.5, 3j, "s", b"b", {"k": [1, {"n": None}]}, {1, 2}, frozenset({3}),
                 (1, (2, (3,))), datetime.date(2020, 1, 1), datetime.time(1, 2, 3),
                 datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), datetime.timedelta(days=1)),
        _objects({"obs": np.zeros(3), "mask": np.array([True, False]), "t": np.array(["ab", "c"])}, 1 + 2j, None),
        _objects(np.array([5], ">i4"), np.array(2.5, "<f4"), (5,), [set()]),
        _objects({"a": shared, "b": shared}, shared, (shared,)),
        _objects({(1, 2): frozenset({(3,)})}, {(4,)}),
        [{"x": i, "y": (i, "t")} for i in range(20)],
        ["x" * 200] + [""] * 20,
        [b"y" * 100, "t"],
    ]
    out = [Serializer.serialize(v).array.values for v in values]
    # Frames the pickler writes around a list longer than one of them.
    out.append(pickle.dumps([1.5] * 9000, protocol=4))
    u64 = struct.Struct("<Q").pack
    # A frame in a frame, an argument at a frame's end, a frame after it.
    inner = b"]\x95" + u64(2) + b"K\x01a"
    out.append(b"\x80\x04\x95" + u64(len(inner)) + inner + b"\x95" + u64(10) + b"G" + struct.pack(">d", 0.5) + b"a.")
    # Tuples made without a mark, one a dict key.
    out.append(b"\x80\x04](" + b")" + b"\x85" * 50 + b"}" + b")" + b"\x85" * 20 + b"Nse.")
    return out


if __name__ == "__main__":
    import hashlib
    import os
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for payload in seeds():
        with open(os.path.join(directory, hashlib.sha1(payload).hexdigest()), "wb") as f:
            f.write(payload)
