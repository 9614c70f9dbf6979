"""What the walk of pickled lists promises for every payload it passes: the
values it makes are those CPython's unpickler makes of the payload, and
decoding it stays within the walk's budget, in memory and in time.

`admitted(payload, made)` checks a payload the walk passed, given what the
walk made of it (the list, or the error making a value raised), and raises
`Violation` when a promise fails:

* made as CPython makes it: CPython's unpickler, admitting the same globals
  and reading the payload from a stream as a reader of the stream does (it
  reads a frame at once), makes the same values, value for value, one
  object where it makes one object reached from several places (or fails
  the same way), and reads the whole payload;
* within its budget: the decoder's whole read of the payload (the walk and
  the array made of the list) allocates at most 80 bytes a payload byte,
  4 MiB at least, as tracemalloc counts Python's and NumPy's allocations;
* in time in proportion to its size: a payload decodes in at most
  TIME_RATIO times what a plain payload of its size (a list of floats; of
  TIMED_FLOOR bytes at least, and no less than a tick of the process clock)
  takes in the same process; the walk alone (every value made, every key
  put into a dict, set or frozenset compared with the keys of its hash
  there; NumPy's array of the list aside) in at most WALK_RATIO times.
  (A shared value is one object, as CPython's unpickler makes it: what
  follows it to every place it is reached, as comparing it with a copy made
  apart does, follows the tree it stands for, which the walk does not bound.)

The libFuzzer target beside it (`pickled_list_walk.cpp`, built and run by
`run-pickled-list-walk`) calls `admitted` for every input its own copy of the
walk passes; `tests/test_pickled_list_fuzz.py` replays the seeds and
mutations of them through the test probe's walk. `python
pickled_list_oracle.py DIR` writes the seeds into DIR."""
import functools
import io
import itertools
import json
import pickle
import struct
import sys
import time
import tracemalloc

import numpy as np

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer
from quillavex_core.utils.serializer import Serializer

FLOOR = 4 << 20
PER_BYTE = 80
TIMED_FLOOR = 4096  # a payload is timed against a plain payload of this size at least
TIME_RATIO = 30
WALK_RATIO = 10


class Violation(AssertionError):
    pass


ADMITTED = {"builtins": {"complex"}, "datetime": {"date", "time", "datetime", "timedelta", "timezone"},
            "numpy": {"ndarray"}}


class Reference(pickle.Unpickler):
    """CPython's unpickler, admitting only the globals the walk admits."""

    def find_class(self, module, name):
        if name in ADMITTED.get(module, ()):
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")


class WholePeek(io.BytesIO):
    """A stream whose `peek` gives all that is left: CPython's unpickler
    then holds the whole payload at once and reads it one byte after
    another, frames or not."""

    def peek(self, size=0):
        return self.getvalue()[self.tell():]


def describe(v, met=None, depth=0):
    """What a value holds, as JSON: types, and the element types (byte order
    included), shapes and elements of arrays. A list, tuple, dict, set or
    frozenset met again is told as ["again", N], N the order in which it was
    first met: a shared value is told once, not as the tree it stands for.
    Deeper than the walk's bound (a dict holding itself) only the type is
    told."""
    if met is None:
        met = {}
    if depth > 1100:
        return [type(v).__name__]
    if isinstance(v, (list, tuple, dict, set, frozenset)):
        if id(v) in met:
            return ["again", met[id(v)][0]]
        met[id(v)] = (len(met), v)  # (held, so that no other value takes its id)
    if isinstance(v, np.ndarray):
        elements = [describe(x, met, depth + 1) for x in v.ravel()] if v.dtype == object else v.tobytes().hex()
        return ["ndarray", v.dtype.str, list(v.shape), elements]
    if isinstance(v, dict):
        return ["dict", [[describe(k, met, depth + 1), describe(x, met, depth + 1)] for k, x in v.items()]]
    if isinstance(v, (list, tuple)):
        return [type(v).__name__, [describe(x, met, depth + 1) for x in v]]
    if isinstance(v, (set, frozenset)):
        return [type(v).__name__, sorted(json.dumps(describe(x, met, depth + 1)) for x in v)]
    if isinstance(v, float) and v != v:
        return ["float", "nan"]
    return [type(v).__name__, repr(v)]


def outcome(made):
    """A value or an error, as compared."""
    if isinstance(made, BaseException):
        return ("error", type(made).__name__, str(made))
    return ("value", describe(made))


def read(stream):
    """What CPython's unpickler makes reading `stream`: (outcome, value)."""
    try:
        value = Reference(stream).load()
    except Exception as e:  # noqa: BLE001 - the failure is what is compared
        return outcome(e), None
    return outcome(value), value


def custom(payload, count):
    return proto.DataType(array=proto.DataTypeArray(values=payload, dtype="custom", shape=[count]))


def admitted(payload, made):
    """Raises Violation unless `made`, what the walk made of `payload` (which
    it passed), is what CPython's unpickler makes of it, and decoding it stays
    within the walk's budget in memory and time."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 5000))  # describe() follows items 1,000 deep
    try:
        _admitted(payload, made)
    finally:
        sys.setrecursionlimit(limit)


def _admitted(payload, made):
    stream = io.BytesIO(payload)
    as_cpython, value = read(stream)
    as_walked = outcome(made)
    if as_walked != as_cpython:
        raise Violation(f"the walk made {as_walked!r:.500}, CPython's unpickler {as_cpython!r:.500}")
    if value is not None and stream.tell() != len(payload):
        raise Violation(f"CPython's unpickler stopped at {stream.tell()} of {len(payload)} bytes")
    count = len(value) if isinstance(value, list) else 0
    budget = max(FLOOR, PER_BYTE * len(payload))
    msg = custom(payload, count)
    tracemalloc.start()
    try:
        decode(msg)
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    if peak > budget:
        raise Violation(f"decoding took {peak} bytes, more than {budget} for a payload of {len(payload)}")
    within_time("decoding", lambda: decode(msg), len(payload))
    import qvx_test_probe  # the walk, built in place beside the package (scripts/dev-build)
    within_time("the walk", lambda: qvx_test_probe.pickled_read(payload), len(payload), ratio=WALK_RATIO)


def within_time(what, run, size, ratio=None):
    """Raises Violation when `run` takes more than `ratio` (TIME_RATIO) times
    a plain payload of `size` bytes (its best of three, when the first run
    does)."""
    ratio = TIME_RATIO if ratio is None else ratio
    plain = plain_time(max(size, TIMED_FLOOR))
    spent = spent_on(run)
    if spent > ratio * plain:
        # Both timed again, side by side: the plain payload was timed once for
        # the process, and a loaded machine's load may have grown since.
        plain = max(plain, plain_time(max(size, TIMED_FLOOR), again=True))
        spent = spent_on(run, runs=3)
    if spent > ratio * plain:
        raise Violation(f"{what} took {spent:.6f} s, more than {ratio} times the {plain:.6f} s of a plain "
                        f"payload of {size} bytes")


def decode(msg):
    try:
        Deserializer.deserialize(msg)
    except Exception:  # noqa: BLE001 - a failed decode is held to the budget too
        pass


def spent_on(run, runs=1):
    best = float("inf")
    for _ in range(runs):
        start = time.process_time()
        run()
        best = min(best, time.process_time() - start)
    return best


def plain_payload(size):
    """A list of floats pickled in about `size` bytes."""
    return pickle.dumps([0.5] * max(1, size // 9), protocol=4)


def plain_time(size, again=False):
    """The time a plain payload of `size` bytes (taken up to a power of two)
    takes to decode: the best of a few runs, and no less than a tick of the
    process clock. Measured once for each size in a process, unless `again`."""
    rounded = 1 << max(0, size - 1).bit_length()
    return _plain_time.__wrapped__(rounded) if again else _plain_time(rounded)


@functools.lru_cache(maxsize=None)
def _plain_time(size):
    msg = custom(plain_payload(size), max(1, size // 9))
    return max(spent_on(lambda: decode(msg), runs=3), 1e-3)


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
    # Memo fetches into calls: a time zone shared by two datetimes, a class
    # fetched for each call; and by hand, a set, a text and a class fetched
    # into calls that copy, parse or hold them.
    zone = datetime.timezone(datetime.timedelta(hours=-3), "Z")
    out.append(Serializer.serialize(_objects(datetime.datetime(2020, 1, 1, tzinfo=zone),
                                             datetime.time(1, tzinfo=zone), 2j, 3j)).array.values)
    def global_(module, name):
        return b"\x8c" + bytes([len(module)]) + module + b"\x8c" + bytes([len(name)]) + name + b"\x93\x94"
    out.append(b"\x80\x04](\x8f\x94(K\x01K\x02\x90" + global_(b"builtins", b"set") + b"h\x01\x85Rh\x02h\x01\x85Re.")
    out.append(b"\x80\x04](\x8c\x041+2j\x94" + global_(b"builtins", b"complex") + b"h\x00\x85Rh\x01h\x00\x85Re.")
    day = b"C\x04\x07\xe4\x01\x01\x94\x85R"
    out.append(b"\x80\x04](" + global_(b"datetime", b"date") + day + b"h\x00h\x01\x85Rh\x00h\x01\x85\x94Re.")
    # Repeated keys: one key again and again, and keys of one hash (int
    # hashes are not keyed), in a dict, a set and a frozenset.
    one_hash = ONE_HASH
    out.append(b"\x80\x04](}(" + b"K\x01N" * 8 + b"\x8c\x01kN" * 8 + b"u\x8f(" + b"K\x02" * 8 + b"\x90e.")
    out.append(Serializer.serialize(_objects(dict.fromkeys(one_hash), set(one_hash), frozenset(one_hash),
                                             {(k,): 0 for k in one_hash})).array.values)
    # Keys repeated beside 32 of one hash; NaNs as keys, 32 of them.
    repeated = b"".join(long1(k) for k in one_hash)
    out.append(b"\x80\x04](}(" + b"".join(long1(k) + b"N" for k in one_hash) + (long1(one_hash[0]) + b"N") * 3
               + b"u\x8f(" + repeated + long1(one_hash[1]) * 3 + b"\x90(" + repeated + long1(one_hash[2]) + b"\x91e.")
    nan = float("nan")
    out.append(Serializer.serialize(_objects({float(nan) for _ in range(32)}, {(nan, 1): 0, (nan, 2): 1})).array.values)
    # Shared values: dicts fetched again and again, frozensets fetched into
    # tuples that are members of others, two such made apart in one set.
    out.append(Serializer.serialize(_objects(shared_dicts(3), shared_dicts(3), [shared_dicts(2)])).array.values)
    out.append(shared_frozensets(2))
    # Members of one hash in frozensets, and tuples of those frozensets (two
    # copies made apart, fetched from the memo in turn) as members of one
    # hash of the next level, in a set or as a dict's keys: one level is
    # read, two are refused for the comparisons their members would take.
    for keyed in ("set", "dict"):
        out.extend(equal_hash_frozensets(levels, keyed) for levels in (1, 2))
    # Keys of one hash put in again and again, or costing more to compare
    # than two small numbers, at the size where each took the walk seconds
    # or tens of milliseconds before every key was charged its comparisons;
    # a frozenset fetched into many keys.
    out.extend(light_keys_fetched(kind, 65536) for kind in LIGHT_KEYS)
    out.extend([tuples_of_floats_and_ints(65536), frozenset_in_tuple_keys(65536)])
    # Keys of one hash whose heavy part is one frozenset (met by identity),
    # in a dict and a set, as the package's writer writes them.
    part = frozenset(range(100))
    out.append(Serializer.serialize(_objects({(part, k): j for j, k in enumerate(ONE_HASH)},
                                             {(part, k) for k in ONE_HASH})).array.values)
    # Records of every kind in turn: many dicts (an array of objects), beyond
    # the least budget.
    kinds = list(RECORDS.values())
    out.append(Serializer.serialize([kinds[i % len(kinds)](i) for i in range(3000)]).array.values)
    # Grids over small ints holding -1 and -2, keys of one hash that differ
    # early: read at every size. Tuples of one hash told apart by their
    # first items are read; by their last, after 30 items, refused.
    out.extend(grids(over, dimensions, 65536) for over, dimensions in (((-2, -1), 5), ((-2, -1, 0, 1), 4)))
    out.append(Serializer.serialize(_objects(frozenset(itertools.product((-2, -1, 0), repeat=3)),
                                             dict.fromkeys(itertools.product((-1, -2), repeat=5)))).array.values)
    out.extend(one_hash_tuples(differing, 65536) for differing in ("first", "last"))
    # Ints of distinct hashes that a table placing hashes by their value
    # would put in one bucket: multiples of the bucket counts it passes
    # through, and of a large power of two, in a set, a frozenset and a dict.
    for aligned in (bucket_aligned(3000), power_of_two_aligned(3000)):
        out.extend(pickle.dumps([maker(aligned)], protocol=4) for maker in (set, frozenset, dict.fromkeys))
    # Frozensets of one hash and size whose first members differ, written
    # once and fetched into sets, dicts' keys and frozensets of all 32 (the
    # count's own work charged: each member looked up along its probes, the
    # empty slots before members at the top of a table passed over); tuple
    # keys holding one tuple fetched again (hashed again at each); dicts
    # sharing one list of key tuples; sets of small ints, and records
    # holding them.
    out.extend(one_hash_frozensets(16384, keyed) for keyed in ("set", "dict", "high", "nested"))
    out.append(shared_tuple_keys(16384))
    out.append(shared_key_tuples(16384))
    out.extend(sets_of_small_ints(16384, n) for n in (32, 64, 256))
    out.append(sets_of_small_ints(16384, 64, record=True))
    return out


# Records as programs send them (dicts of numbers, booleans and short texts
# keyed by short texts), the i-th of each kind.
RECORDS = {
    "records": lambda i: {"step": i % 200, "reward": 1, "done": False, "lives": 3, "level": 2},
    "points": lambda i: {"x": i % 640, "y": i % 480},
    "flags": lambda i: {"alive": i % 2 == 0, "hit": i % 3 == 0, "done": False, "truncated": False},
    "enums": lambda i: {"action": ("walk", "run", "jump")[i % 3], "facing": ("north", "south", "east", "west")[i % 4],
                        "mode": ("train", "eval")[i % 2], "team": "red", "level": i % 4},
    "floats-and-a-note": lambda i: {"x": i * 0.1, "y": 2.5, "z": -1.0, "note": "n" * 100},
}


def records(kind, count):
    """A list of `count` records of `kind` (RECORDS)."""
    return [RECORDS[kind](i) for i in range(count)]


def long1(n):
    """The integer `n` as the pickler writes a long one (LONG1)."""
    data = n.to_bytes(n.bit_length() // 8 + 1, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data


# The bucket counts of a table of hashes that grows to twice its size and
# then to the next prime (libstdc++'s unordered containers).
TABLE_PRIMES = (13, 29, 59, 127, 257, 541, 1109, 2357, 5087, 10273, 20753, 42043, 85229)


def bucket_aligned(count):
    """`count` ints (their own hashes, below 2**61 - 1) that are multiples of
    the largest bucket counts a table of `count` hashes passes through: a
    table placing each hash at its value modulo its bucket count puts them
    all in one bucket from the first of those counts on."""
    step = 1
    for prime in sorted((p for p in TABLE_PRIMES if p <= 2 * count), reverse=True):
        if step * prime * count >= 2 ** 61 - 1:
            break
        step *= prime
    return [step * k for k in range(1, count + 1)]


def power_of_two_aligned(count, power=40):
    """`count` multiples of 2**power: their low bits, which a table of a
    power of two of buckets placing hashes by them reads, are all zero."""
    return [k << power for k in range(1, count + 1)]


def shared_dicts(k):
    """D_0 = {}, D_j = {0: D_{j-1}, 1: D_{j-1}, 2: D_{j-1}, 3: D_{j-1}}: a
    dict whose tree is 4**k dicts, pickled in a few bytes a level."""
    d = {}
    for _ in range(k):
        d = dict.fromkeys(range(4), d)
    return d


def shared_frozensets(k):
    """A list of a set of two frozensets made apart, each G_k: G_0 =
    frozenset(), G_j = {(G_{j-1}, 0), (G_{j-1}, 1), (G_{j-1}, 2), (G_{j-1},
    3)}, G_{j-1} made once and fetched three times. Putting the second in the
    set compares it with the first, which is equal: 4**k pairs of
    frozensets. (21 bytes a level for each, 42 in all.)"""
    memo = ["list", "set"]

    def g(j):
        if j == 0:
            body = b"(\x91"
        else:
            body = b"(" + g(j - 1) + b"K\x00\x86"
            fetched = len(memo) - 1
            body += b"".join(b"h" + bytes([fetched]) + b"K" + bytes([i]) + b"\x86" for i in (1, 2, 3))
            body += b"\x91"
        memo.append(j)
        return body + b"\x94"

    return b"\x80\x04]\x94\x8f\x94(" + g(k) + g(k) + b"\x90a."


ONE_HASH = [i * (2 ** 61 - 1) + 1 for i in range(32)]  # 32 integers whose hashes are all 1


def equal_hash_frozensets(levels, keyed="set", padding=0):
    """A list ending in a set (or a dict's keys) of two frozensets made
    apart, each F_levels: F_1 holds the 32 integers of ONE_HASH; F_j the 32
    tuples (F_{j-1}, k) for k in ONE_HASH, the two copies of F_{j-1} (items
    of the list before) fetched from the memo in turn. A level's members
    share one hash, so putting one in compares it with every member already
    there, and each comparison compares two copies of the level below:
    about 32**2 / 4 times the work of the level below, for a tree 32 times
    larger. `padding` floats come first in the list."""
    ints = [long1(k) for k in ONE_HASH]
    out = b"\x80\x04]\x94"  # the list, memo entry 0
    if padding:
        out += b"(" + (b"G?\xe0" + bytes(6)) * padding + b"e"
    level = b"(" + b"".join(ints) + b"\x91"  # F_1
    for below in range(1, 2 * levels - 1, 2):  # the memo entries of the two copies of F_{j-1}
        out += (level + b"\x94a") * 2
        level = b"(" + b"".join(b"h" + bytes([below + i % 2]) + k + b"\x86" for i, k in enumerate(ints)) + b"\x91"
    if keyed == "set":
        return out + b"\x8f(" + level + level + b"\x90a."
    return out + b"}(" + level + b"N" + level + b"Nua."


# Keys of one hash whose comparisons cost more than two small numbers do,
# or that are compared again and again. BIG is of 1,001 bits: a float of its
# value compared with an int of its length is compared as an int made of
# the float. Its hash is 2**24.
P61 = 2 ** 61 - 1
BIG = 2 ** 1000


def binfloat(x):
    return b"G" + struct.pack(">d", x)


def big_ints(count):
    """`count` ints of BIG's length and hash, other than BIG."""
    return [BIG + P61 * i for i in range(1, count + 1)]


COMPLEX = b"\x8c\x08builtins\x8c\x07complex\x93\x94"  # the class, put in the memo


def complex_of(re, im, first=False):
    """complex(re, im), the class fetched from memo entry 0 (`first`: the
    class named and put there)."""
    return (COMPLEX if first else b"h\x00") + binfloat(re) + binfloat(im) + b"\x86R"


LIGHT_KEYS = ("frozenset-beside-heavy", "frozensets", "true", "complex")


def light_keys_fetched(kind, size):
    """A list of a set whose members share one hash, one of them (a number,
    or a frozenset of a few numbers) put in again and again until the
    payload is about `size` bytes, fetched from the memo (True written
    again): each time it is compared with the members put in before it.
      * "frozenset-beside-heavy": 31 frozensets of a tuple of two ints of
        BIG's length, then one of a tuple of two floats of BIG's value:
        comparing it with them makes an int of each float;
      * "frozensets": 32 frozensets of two integers of one hash each,
        fetched in turn;
      * "true": True beside 31 complex numbers of its hash (1);
      * "complex": complex(BIG, 0) beside 31 ints of its hash, each compared
        as an int made of its real part."""
    out = b"\x80\x04]\x8f("
    if kind == "frozenset-beside-heavy":
        out += b"".join(b"(" + long1(BIG) + long1(k) + b"\x86\x91" for k in big_ints(31))
        out += b"(" + binfloat(float(BIG)) * 2 + b"\x86\x91\x94"
        again = [b"h\x00"]
    elif kind == "frozensets":
        out += b"".join(b"(" + long1(P61 * i + 1) + long1(P61 * (i + 32) + 1) + b"\x91\x94" for i in range(32))
        again = [b"h" + bytes([i]) for i in range(32)]
    elif kind == "true":
        # complex(-(1000003 j - 1), j): its hash is -(1000003 j - 1) + 1000003 j.
        out += b"".join(complex_of(-(1_000_003 * j - 1.0), float(j), j == 1) for j in range(1, 32)) + b"\x88"
        again = [b"\x88"]
    else:
        out += b"".join(long1(k) for k in big_ints(31)) + complex_of(float(BIG), 0.0, True) + b"\x94"
        again = [b"h\x01"]
    count = max(0, size - len(out) - 3) // len(again[0])
    return out + b"".join(again[i % len(again)] for i in range(count)) + b"\x90a."


def tuples_of_floats_and_ints(size):
    """A list of two equal frozensets of 32 members of one hash, tuples of
    nine ints beyond 48 bits in the one and of the nine floats equal to them
    in the other (seven of BIG's value), then sets of the two, each fetched
    from the memo, one for every 3,000 bytes of `size`, and floats up to
    about `size` bytes: each set compares the two member by member, each
    member with the members before the equal one, every float made an int
    to be compared."""
    ints = [2 ** (24 + 61 * m) for m in range(1, 7)]  # of BIG's hash
    pairs = [(i, j) for i in ints for j in ints][:32]
    tuple_of = lambda items: b"(" + b"".join(items) + b"t"  # noqa: E731
    out = b"\x80\x04]((" + b"".join(tuple_of([long1(BIG)] * 7 + [long1(i), long1(j)]) for i, j in pairs)
    out += b"\x91\x94(" + b"".join(tuple_of([binfloat(float(BIG))] * 7 + [binfloat(float(i)), binfloat(float(j))])
                                   for i, j in pairs)
    out += b"\x91\x94" + b"\x8f(h\x00h\x01\x90" * (size // 3000)
    return out + binfloat(0.5) * max(0, (size - len(out) - 2) // 9) + b"e."


def frozenset_in_tuple_keys(size, members=2000):
    """A list of a frozenset of `members` tuples of an integer, a set of
    tuples (the frozenset fetched from the memo, an integer), as many as the
    copies of the frozenset they stand for may be (4 MiB, or PER_BYTE bytes a
    payload byte), and floats up to about `size` bytes: every key holds the
    frozenset, and each is put in once."""
    tree = 4 * members + 2  # what each fetch stands for: the frozenset's bytes
    keys = min(max(FLOOR, PER_BYTE * size) // tree, max(0, size - 4 * members - 16) // 8)
    out = b"\x80\x04]((" + b"".join(b"M" + struct.pack("<H", i) + b"\x85" for i in range(members)) + b"\x91\x94"
    out += b"\x8f(" + b"".join(b"h\x00J" + struct.pack("<i", i) + b"\x86" for i in range(keys)) + b"\x90"
    return out + binfloat(0.5) * max(0, (size - len(out) - 2) // 9) + b"e."


def one_hash_tuples(differing, size):
    """A list of sets of 32 tuples of one hash, each an int of ONE_HASH and
    30 zeros, the int first (`differing` "first": two of them differ in
    their first items) or last ("last": they differ only after 30 items
    both hold as one object), as many sets as about `size` bytes hold.
    Putting a tuple in compares it with those there before it, to their
    first pair not equal."""
    def key(k):
        items = [long1(k)] + [b"K\x00"] * 30
        return b"(" + b"".join(items if differing == "first" else items[::-1]) + b"t"
    one = b"\x8f(" + b"".join(key(k) for k in ONE_HASH) + b"\x90a"
    return b"\x80\x04]" + one * max(1, (size - 5) // len(one)) + b"."


def grids(over, dimensions, size):
    """Sets and dicts of the tuples of a grid over `over` (-1 and -2 among
    them: of one hash in CPython), as CPython's pickler writes a list of
    them, of about `size` bytes: keys of one hash that differ early."""
    def grid(i):
        keys = itertools.product(over, repeat=dimensions)
        return set(keys) if i % 2 else {k: j for j, k in enumerate(keys)}
    count = max(1, size // len(pickle.dumps(grid(0), protocol=4)))
    return pickle.dumps([grid(i) for i in range(count)], protocol=4)


def set_table_size(members):
    """The size of the table of a set or frozenset made by adding `members`
    members one by one (setobject.c: 8 slots first; when 3/5 of them are
    taken, the least power of two beyond 4 times the members, twice them
    beyond 50,000)."""
    size = 8
    for used in range(1, members + 1):
        if used * 5 >= (size - 1) * 3:
            least = used * 2 if used > 50_000 else used * 4
            size = 8
            while size <= least:
                size <<= 1
    return size


def one_hash_frozensets(size, keyed="set", members=None, floats=400):
    """32 frozensets of one hash and size, F_j = {j * P61 + c} | M (each
    j * P61 + c hashes to c: their first members differ; M = {1, ..., m}),
    written once and fetched into sets of all 32, each set followed by
    `floats` floats that pay for the comparisons putting its members in
    costs, as CPython's pickler writes a list of them, of about `size`
    bytes (m about size / 256, 2,000 at most: the copies the fetches stand
    for stay within the walk's budget). Each member put in is compared with those
    of the set before it: CPython finds the first members unequal at once.
      * "set": as a set's members;
      * "dict": as a dict's keys;
      * "high": M = the m slots at the top of their table, c the slot below
        them: the slots before them are empty;
      * "nested": G_j = frozenset({F_j}), of one hash too, as a set's
        members."""
    m = members or min(2000, max(8, size // 256))
    if keyed == "high":
        top = set_table_size(m + 1)
        base, c = set(range(top - m, top)), top - m - 1
    else:
        base, c = set(range(1, m + 1)), 0
    fs = [frozenset({j * P61 + c} | base) for j in range(32)]
    if keyed == "nested":
        fs = [frozenset({f}) for f in fs]
    holder = dict.fromkeys if keyed == "dict" else set
    head = len(pickle.dumps(fs, protocol=4))
    block = len(pickle.dumps([holder(range(1000, 1032))] + [0.5] * floats, protocol=4)) - 8
    count = max(2, (size - head) // block)
    value = []
    for _ in range(count):
        value.append(holder(fs))
        value.extend([0.5] * floats)
    return pickle.dumps(value, protocol=4)


def shared_tuple_keys(size, length=60):
    """A list of a set of tuples (P, i), P one tuple of `length` ints
    written once and fetched into every key, up to about `size` bytes:
    CPython keeps no tuple's hash, so each key put in hashes P again."""
    shared = tuple(range(length))
    count = max(1, (size - len(pickle.dumps(shared, protocol=4))) // 7)
    return pickle.dumps([{(shared, i) for i in range(count)}], protocol=4)


def shared_key_tuples(size, rows=20, columns=20):
    """Dicts sharing one list of key tuples, as a program writes them:
    `keys = [(i, j) ...]`, `[dict.fromkeys(keys, x) for x in ...]` pickled by
    CPython's pickler, of about `size` bytes: the first dict writes each
    tuple, the others fetch them from the memo."""
    keys = [(i, j) for i in range(rows) for j in range(columns)]
    one = len(pickle.dumps([dict.fromkeys(keys, 0.5)] * 2, protocol=4))
    again = len(pickle.dumps([dict.fromkeys(keys, 0.5) for _ in range(2)], protocol=4)) - one
    count = max(2, 1 + (size - one) // max(1, again))
    return pickle.dumps([dict.fromkeys(keys, x * 0.5) for x in range(count)], protocol=4)


def sets_of_small_ints(size, n, record=False):
    """Sets of range(n) (or records holding one: {"ids": ..., "step": i}),
    each made apart, as CPython's pickler writes a list of them, of about
    `size` bytes."""
    def one(i):
        return {"ids": set(range(n)), "step": i} if record else set(range(n))
    count = max(1, size // len(pickle.dumps([one(0)], protocol=4)))
    return pickle.dumps([one(i) for i in range(count)], protocol=4)


if __name__ == "__main__":
    import hashlib
    import os
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for payload in seeds():
        with open(os.path.join(directory, hashlib.sha1(payload).hexdigest()), "wb") as f:
            f.write(payload)
