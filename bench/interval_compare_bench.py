"""Interval comparison benchmark: a peer's scenario parameter whose two
elements are dear to compare, read by `Scenario.from_proto` beside a plain
payload (a list of floats) of the same size, in one process.

    PYTHONPATH=. python bench/interval_compare_bench.py [--size 65536] [--repeats 5]

Each parameter is a two-element array of objects, as the package's writer
writes it; each element holds 32 keys of one hash, (part, k), sharing one
frozenset of integers `part` (the walk reads them: their comparisons meet
`part` by identity), the two parts equal but made apart, so that comparing
the two elements compares the parts in full at each pair of keys of one
hash. The keys are held in a dict, a set or a frozenset; beside them, in
some rows, what makes the elements hold more for their bytes (empty lists,
zoned datetimes in other zones), which raises what their comparison may
take. In the rows whose two dicts differ in their first keys, `<` refuses
them at once: what is left is reading the payload and the scenario's own
check, which looks at their keys. For each it reports the outcome, the best
time of each payload and their ratio.

Then ordinary intervals and pairs of choices, as users write them (their
elements made apart), each given to `ScenarioParam`, which checks what
comparing them costs and then compares them: its time against the `<` of
the two elements alone, and their ratio (what the check adds to the `<` it
guards). Run it against another build (`PYTHONPATH` its checkout) to
compare.
"""
import argparse
import datetime
import pickle
import sys
import time

import numpy as np

from quillavex_core.agent.scenario.scenario import Scenario
from quillavex_core.agent.scenario.scenario_param import ScenarioParam
from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.serializer import Serializer

ONE_HASH = [i * (2 ** 61 - 1) + 1 for i in range(32)]  # integers whose hashes are all 1
ZONES = [datetime.timezone(datetime.timedelta(hours=h)) for h in range(-11, 12)]


def keys(part):
    return [(part, k) for k in ONE_HASH]


def empty_lists(n):
    return [[] for _ in range(n)]


def zoned(n):
    start = datetime.datetime(2020, 1, 1)
    return [(start + datetime.timedelta(hours=i)).replace(tzinfo=ZONES[i % len(ZONES)]) for i in range(n)]


def dict_of(ks):
    return {k: j for j, k in enumerate(ks)}


# name: (what holds the keys, the share of the payload the part takes, what
# else an element holds for `n` bytes, whether the two dicts differ in their
# first keys)
KINDS = {
    "dict of keys sharing a frozenset": (dict_of, 1.0, None, False),
    "set of keys sharing a frozenset": (set, 1.0, None, False),
    "frozenset of keys sharing a frozenset": (frozenset, 1.0, None, False),
    "dict beside empty lists": (dict_of, 0.25, empty_lists, False),
    "dict beside zoned datetimes": (dict_of, 0.25, lambda n: zoned(n // 12), False),
    "dict, first keys differ": (dict_of, 1.0, None, True),
    "dict beside empty lists, first keys differ": (dict_of, 0.25, empty_lists, True),
    "dict beside zoned datetimes, first keys differ": (dict_of, 0.25, lambda n: zoned(n // 12), True),
}


def element(kind, size, first):
    holder, share, beside, differ = KINDS[kind]
    part = frozenset(range(max(1, int(size * share) // 6)))  # (two elements, about 3 bytes a member)
    held = holder(keys(part))
    if differ:
        held = {first: 0, **held}
    out = [held]
    if beside is not None:
        out.append(beside(int(size * (1 - share)) // 4))
    return out


def parameter(kind, size):
    value = np.empty(2, dtype=object)
    value[0], value[1] = element(kind, size, 1), element(kind, size, 2)
    return Serializer.serialize(value)


def scenario(value):
    return proto.DataType(map=proto.DataTypeMap(values={"x": value})).SerializeToString()


def read(form):
    """The scenario's outcome: the parameter's space, or its error."""
    try:
        return type(Scenario.from_proto(form).state["x"].space).__name__
    except Exception as e:  # noqa: BLE001 - what the reader says is the outcome
        return type(e).__name__ + (": comparing refused" if "comparing its two elements" in str(e) else "")


def best(form, repeats):
    times = []
    for _ in range(repeats):
        start = time.process_time()
        read(form)
        times.append(time.process_time() - start)
    return min(times)


def nested(leaf, depth):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def floats(start, stop):
    return [float(i) for i in range(start, stop)]


UTC = datetime.timezone.utc
N = 20_000
# name: a function making the two elements (made apart)
ORDINARY = {
    "lists of floats, first items differ": lambda: [floats(N, 2 * N), floats(0, N)],
    "equal lists of floats": lambda: [floats(0, N), floats(0, N)],
    "equal lists of ints and floats": lambda: [list(range(N)), floats(0, N)],
    "equal lists of ints": lambda: [list(range(N)), list(range(N))],
    "equal lists of texts": lambda: [[str(i) for i in range(N)], [str(i) for i in range(N)]],
    "equal lists of pairs": lambda: [[(i, float(i)) for i in range(N)], [(i, float(i)) for i in range(N)]],
    "equal rows of floats": lambda: [[floats(0, 100) for _ in range(N // 100)],
                                     [floats(0, 100) for _ in range(N // 100)]],
    "equal dicts in lists": lambda: [[{f"k{i}": float(i) for i in range(N)}], [{f"k{i}": float(i) for i in range(N)}]],
    "equal frozensets in lists": lambda: [[frozenset(range(N))], [frozenset(range(N))]],
    "equal zoned datetimes": lambda: [[datetime.datetime(2020, 1, 1, tzinfo=UTC) + datetime.timedelta(i)
                                       for i in range(N // 10)] for _ in range(2)],
    "equal texts in lists": lambda: [["x" * (100 * N)], ["x" * (100 * N)]],
    "lists nested 500 deep": lambda: [nested(1, 500), nested(0, 500)],
    "rows shared by identity, equal": lambda: [[list(range(10))] * 1000, [list(range(10))] * 1000],
}


def lower(value):
    try:
        value[0] < value[1]  # noqa: B015 - the comparison is what is timed
    except Exception:  # noqa: BLE001 - an order some values lack
        pass


def checked(value):
    """ScenarioParam's outcome: the kind of its space, or its error."""
    try:
        return type(ScenarioParam(value).space).__name__
    except Exception as e:  # noqa: BLE001 - what the check says is the outcome
        return type(e).__name__ + (": comparing refused" if "comparing its two elements" in str(e) else "")


def ordinary(repeats):
    print(f"\n{'ordinary intervals and choices':<40} {'outcome':<28} {'ms':>9} {'< ms':>9}   ratio")
    for name, make in ORDINARY.items():
        value = make()
        outcome = checked(value)
        spent, compared = float("inf"), float("inf")
        for _ in range(repeats):  # alternated, so that drifts of the machine hit both
            start = time.process_time()
            checked(value)
            spent = min(spent, time.process_time() - start)
            start = time.process_time()
            lower(value)
            compared = min(compared, time.process_time() - start)
        print(f"{name:<40} {outcome:<28} {spent * 1e3:>9.3f} {compared * 1e3:>9.3f}   "
              f"{spent / max(compared, 1e-6):6.1f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=64 << 10, help="payload bytes (about)")
    parser.add_argument("--repeats", type=int, default=5, help="reads of each payload, alternated")
    args = parser.parse_args(argv)
    print(f"Python {sys.version.split()[0]}, payloads of about {args.size} bytes")
    print(f"{'two elements':<40} {'bytes':>7} {'outcome':<28} {'ms':>9} {'plain ms':>9}   ratio")
    for kind in KINDS:
        value = parameter(kind, args.size)
        size = len(value.array.values)
        floats = size // 9
        plain = proto.DataType(array=proto.DataTypeArray(
            values=pickle.dumps([0.5] * floats, protocol=4), dtype="custom", shape=[floats]))
        form, plain_form = scenario(value), scenario(plain)
        outcome = read(form)
        spent, plain_spent = float("inf"), float("inf")
        for _ in range(args.repeats):  # alternated, so that drifts of the machine hit both
            spent = min(spent, best(form, 1))
            plain_spent = min(plain_spent, best(plain_form, 1))
        print(f"{kind:<40} {size:>7} {outcome:<28} {spent * 1e3:>9.2f} {plain_spent * 1e3:>9.2f}   "
              f"{spent / plain_spent:6.1f}")
    ordinary(args.repeats)


if __name__ == "__main__":
    main()
