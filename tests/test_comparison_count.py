"""What comparing two values costs CPython, counted before the package
compares a peer's values (a scenario parameter's two elements; the
pickled-list walk's keys of one hash), through the test probe's count.

The count decides whether two values of the types a peer's value holds are
equal, as CPython does, so that it stops where CPython stops (a list's first
pair not equal, a key not found); where it cannot tell (a type of the
program's own), it counts every comparison CPython may make."""
import copy
import datetime
import math
import random

import pytest

import qvx_test_probe as probe

ONE_HASH = [i * (2 ** 61 - 1) + 1 for i in range(8)]  # integers whose hashes are all 1
ZONES = [None, datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=2))]


def leaf(rng):
    """A number, text, byte string, none, date or time, some of one hash
    and some equal across kinds (1, 1.0, True; 2**53 as an int and a float)."""
    kind = rng.randrange(12)
    if kind == 0:
        return rng.choice(ONE_HASH + [-1, -2, 2 ** 53, 2 ** 100, -(2 ** 80)])
    if kind == 1:
        return rng.choice([0.5, 1.0, float(2 ** 53), float(2 ** 100), -0.0, math.inf, math.nan])
    if kind == 2:
        return rng.choice([True, False, 1, 0, None])
    if kind == 3:
        return rng.choice([complex(1, 0), complex(0.5, 2), 1j])
    if kind == 4:
        return rng.choice(["", "a", "ab", "é" * 40, "x" * 70])
    if kind == 5:
        return rng.choice([b"", b"a", b"x" * 70])
    if kind == 6:
        return datetime.datetime(2020, 1, 1, rng.randrange(3), tzinfo=rng.choice(ZONES))
    if kind == 7:
        return rng.choice([datetime.date(2020, 1, 1), datetime.timedelta(1), datetime.time(1)])
    return rng.randrange(-3, 300)


def hashable(rng, depth):
    if depth <= 0 or rng.random() < 0.5:
        return leaf(rng)
    items = [hashable(rng, depth - 1) for _ in range(rng.randrange(4))]
    return tuple(items) if rng.random() < 0.6 else frozenset(items)


def value(rng, depth):
    """A value of the kinds a peer's value holds: lists, tuples, dicts, sets
    and frozensets of leaves, nested."""
    if depth <= 0 or rng.random() < 0.3:
        return leaf(rng)
    n = rng.randrange(6)
    kind = rng.randrange(5)
    if kind == 0:
        return [value(rng, depth - 1) for _ in range(n)]
    if kind == 1:
        return tuple(value(rng, depth - 1) for _ in range(n))
    if kind == 2:
        return {hashable(rng, depth - 1): value(rng, depth - 1) for _ in range(n)}
    keys = {hashable(rng, depth - 1) for _ in range(n)}
    return keys if kind == 3 else frozenset(keys)


def apart(v, rng):
    """`v` made again apart (its containers new, its leaves the same
    objects), changed at a few places: a leaf replaced by another (or by an
    equal one of another kind), an item added or dropped."""
    def again(x):
        if rng.random() < 0.05:
            if type(x) in (int, float, bool) and x == 1:
                return rng.choice([1, 1.0, True])
            return value(rng, 2)
        if isinstance(x, list):
            out = [again(i) for i in x]
            if rng.random() < 0.05:
                if out and rng.random() < 0.5:
                    out.pop()
                else:
                    out.append(leaf(rng))
            return out
        if isinstance(x, tuple):
            return tuple(again(i) for i in x)
        if isinstance(x, dict):
            return {k if rng.random() < 0.9 else copy.copy(k): again(i) for k, i in x.items()}
        if isinstance(x, (set, frozenset)):
            return type(x)(k if rng.random() < 0.9 else copy.copy(k) for k in x)
        return x
    return again(v)


@pytest.mark.parametrize("keys", [False, True], ids=["values", "keys"])
def test_the_count_tells_equal_values_as_cpython_does(keys):
    # With `keys`, the walk's count of two keys (tuples and frozensets of
    # leaves, nested): -1 and -2, 1, 1.0 and True, NaN, 0.0 and -0.0,
    # frozensets of one hash told apart as CPython tells them.
    rng = random.Random(20261215)
    make = hashable if keys else value
    told = {"equal": 0, "unequal": 0}
    for _ in range(6000):
        a = make(rng, 4)
        b = apart(a, rng) if rng.random() < 0.8 else make(rng, 4)
        if keys:
            try:
                hash(b)
            except TypeError:  # (a leaf made a list)
                continue
        said, spent = probe.compare_count(a, b, "==", keys=keys)
        # (Identity first, as inside a container: a NaN is equal to itself.)
        assert said == ("equal" if [a] == [b] else "unequal"), (a, b, said)
        assert spent >= 1
        told[said] += 1
        if not keys:
            for op in ("<", ">"):
                assert probe.compare_count(a, b, op)[0] is None
    assert min(told.values()) > 1000, told  # both outcomes were met often


GRID_KEY = (-1, -2, 0, 1, -1)


# Two keys of one hash are compared to their first pair not equal, as
# CPython compares them, and no further: (key, key of its hash, what the
# count may take at most).
@pytest.mark.parametrize("a, b, most", [
    ((-1, *range(50)), (-2, *range(50)), 3),
    (GRID_KEY, (-1, -2, 0, 1, -2), 6),
    ((-1.0, *range(50)), (-2, *range(50)), 9),  # (a float and an int: dearer, and told apart by comparing them)
    (((-1, -2), *range(50)), ((-2, -2), *range(50)), 5),
    # (CPython's probes for -1 among the 8 slots of the other frozenset meet
    # -2 again at each jump, a dozen times, each compared.)
    ((frozenset({-1, 5}), *range(50)), (frozenset({-2, 5}), *range(50)), 30),
    (frozenset({(-1, *range(50)), 7}), frozenset({(-2, *range(50)), 7}), 12),
], ids=["ints", "grid-keys", "float-and-int", "nested-tuples", "frozensets-in-tuples", "tuples-in-frozensets"])
def test_keys_of_one_hash_differing_early_cost_what_cpython_compares(a, b, most):
    assert hash(a) == hash(b) and a != b
    said, spent = probe.compare_count(a, b, "==", keys=True)
    assert said == "unequal" and spent <= most, (said, spent)


# Leaves the count does not know: it counts each of their comparisons at
# one, and where it cannot tell them equal, as both equal and not.
class Counted:
    calls = 0

    def __init__(self, v, h=None):
        self.v, self.h = v, hash(v) if h is None else h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        Counted.calls += 1
        return isinstance(other, Counted) and self.v == other.v

    def __lt__(self, other):
        Counted.calls += 1
        return self.v < other.v

    def __gt__(self, other):
        Counted.calls += 1
        return self.v > other.v


def counted(values, one_hash=False):
    return [Counted(v, 1 if one_hash else None) for v in values]


def pairs():
    """Pairs of values holding Counted leaves, equal or not, and where
    CPython's probes meet keys of one hash in an order the count cannot see."""
    out = {}
    for name, (xs, ys) in {"equal": (range(20), range(20)), "last-differs": (range(20), [*range(19), 99]),
                           "first-differs": (range(20), [99, *range(1, 20)])}.items():
        out[f"lists-{name}"] = ([counted(xs)], [counted(ys)])
        out[f"tuples-{name}"] = (tuple(counted(xs)), tuple(counted(ys)))
        for one_hash in (False, True):
            tag = "-of-one-hash" if one_hash else ""
            out[f"dicts{tag}-{name}"] = ([dict.fromkeys(counted(xs, one_hash), 0)],
                                        [dict.fromkeys(counted(ys, one_hash), 0)])
            out[f"dict-values{tag}-{name}"] = ([dict(zip(counted(xs, one_hash), counted(xs)))],
                                              [dict(zip(counted(xs, one_hash), counted(ys)))])
            out[f"sets{tag}-{name}"] = ([set(counted(xs, one_hash))], [set(counted(ys, one_hash))])
            out[f"frozensets{tag}-{name}"] = ([frozenset(counted(xs, one_hash))], [frozenset(counted(ys, one_hash))])
            out[f"smaller-set{tag}-{name}"] = (set(counted(list(xs)[1:], one_hash)), set(counted(ys, one_hash)))
    return out


PAIRS = pairs()


@pytest.mark.parametrize("op", ["==", "<", ">"])
@pytest.mark.parametrize("name", list(PAIRS))
def test_the_count_covers_every_comparison_cpython_makes_of_what_it_does_not_know(name, op):
    a, b = PAIRS[name]
    Counted.calls = 0
    try:
        {"==": lambda: a == b, "<": lambda: a < b, ">": lambda: a > b}[op]()
    except TypeError:  # (dicts have no order)
        pass
    made, Counted.calls = Counted.calls, 0
    said, spent = probe.compare_count(a, b, op)
    assert Counted.calls == 0  # the count asks nothing of the values
    assert spent >= made, (spent, made)
    if op == "==":
        assert said in ("unknown", "unequal")


# The pairs keys can be: tuples, and frozensets out of their lists.
KEY_PAIRS = {**{name: pair for name, pair in PAIRS.items() if name.startswith("tuples-")},
             **{name: (a[0], b[0]) for name, (a, b) in PAIRS.items() if name.startswith("frozensets")}}


@pytest.mark.parametrize("name", list(KEY_PAIRS))
def test_the_count_of_keys_covers_every_comparison_cpython_makes_of_what_it_does_not_know(name):
    a, b = KEY_PAIRS[name]
    Counted.calls = 0
    a == b  # noqa: B015 - the comparisons it makes are counted
    made, Counted.calls = Counted.calls, 0
    said, spent = probe.compare_count(a, b, "==", keys=True)
    assert Counted.calls == 0
    assert spent >= made, (spent, made)
    assert said in ("unknown", "unequal")


PART = frozenset(range(2000))
REST = [float(i) for i in range(5000)]


@pytest.mark.parametrize("a, b, most", [
    # One object on both sides costs one, however large.
    ([PART], [PART], 2),
    ([(PART, k) for k in ONE_HASH], [(PART, k) for k in ONE_HASH], 40),
    # A list is compared to its first pair not equal, and no further.
    ([0.0, *REST], [1.0, *REST], 3),
    ([[0.0, *REST]], [[1.0, *REST]], 4),
    # A dict to its first key not found (and the index of the other's keys
    # the count makes to find keys by hash: one for each, made once).
    ([{"a": 0, **dict.fromkeys(REST)}], [{"b": 0, **dict.fromkeys(REST)}], 4 + len(REST) + 2),
], ids=["shared-part", "keys-sharing-a-part", "first-pair-differs", "first-pair-of-nested-differs",
        "first-key-not-found"])
def test_what_cpython_does_not_compare_is_not_counted(a, b, most):
    assert probe.compare_count(a, b, "==")[1] <= most


def test_a_part_made_apart_is_counted_wherever_both_reach_it():
    made_apart = frozenset(range(2000))
    a = [(PART, k) for k in ONE_HASH]
    b = [(made_apart, k) for k in ONE_HASH]
    said, spent = probe.compare_count(a, b, "==")
    assert said == "equal"
    assert spent > len(ONE_HASH) * len(PART)
