"""The promise the walk of pickled lists makes for every payload it passes,
checked by the fuzz target's oracle (tests/fuzz/pickled_list_oracle.py): the
walk makes the values CPython's unpickler makes of the payload, and the
decoder stays within the walk's budget, in memory and in time.

Here the oracle's seeds, and a fixed set of mutations of them, go through
the test probe's copy of the walk and, where it passes them, through the
oracle; the oracle itself is shown to catch each kind of broken promise.
The coverage-guided run is tests/fuzz/run-pickled-list-walk."""
import json
import os
import pickle
import random
import re
import struct
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))

import pickled_list_oracle as oracle  # noqa: E402
import qvx_test_probe as probe  # noqa: E402

TOKENS = [b"\x80\x04", b"\x95" + struct.pack("<Q", 8), b".", b"(", b"\x94", b"h\x00", b"h\x01", b"j\x00\x00\x00\x00",
          b"]", b"a", b"e", b")", b"t", b"\x85", b"\x86", b"\x87", b"}", b"s", b"u", b"\x8f", b"\x90", b"\x91",
          b"\x93", b"R", b"N", b"\x88", b"\x89", b"K\x07", b"M\x00\x01", b"J\xff\xff\xff\xff", b"\x8a\x02\x00\x80",
          b"G" + struct.pack(">d", 1e300), b"\x8c\x01x", b"X\x02\x00\x00\x00\xc3\xa9", b"C\x02ab",
          b"B\x03\x00\x00\x00abc", b"\x8c\x08builtins\x8c\x07complex\x93", b"\x8c\x05numpy\x8c\x07ndarray\x93",
          b"\x8c\x03<f8", b"\x8c\x03<U2", b"\x8c\x03|S1"]


def mutated(payload, rng):
    """`payload` changed once or a few times: a byte changed, a token put in,
    a stretch taken out or repeated."""
    data = bytearray(payload)
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(len(data) + 1)
        how = rng.randrange(4)
        if how == 0 and at < len(data):
            data[at] = rng.randrange(256)
        elif how == 1:
            data[at:at] = rng.choice(TOKENS)
        elif how == 2:
            del data[at:at + rng.randint(1, 8)]
        else:
            data[at:at] = data[at:at + rng.randint(1, 16)] * rng.randint(1, 4)
    return bytes(data)


def same_walk(payload, why, made):
    """The sender's walk (which makes nothing) refuses what the receiver's
    refuses, for the same reason, and passes what the receiver makes a list
    of or fails to make as CPython would. Only the receiver sees the hashes
    of keys, and counts what it keeps to count them."""
    check = probe.pickled_check(payload)
    if why and check == "":
        assert why.startswith(("more than 32 keys of one hash", "more than 32 keys holding a NaN",
                               "keys of one hash would take ", "the array would take ")), why
    else:
        assert check == why, (why, check, made)


# (The comparisons a refused payload would take told as N.)
REFUSED_SEEDS = {
    "global 'builtins.set' is forbidden": 1,
    "builtins.complex called with a text": 1,
    "keys of one hash would take N comparisons, more than 4096 for a payload of 1573": 1,
    "keys of one hash would take N comparisons, more than 4096 for a payload of 1575": 1,
    # Keys of one hash put in again and again, or dear to compare (a
    # frozenset beside heavier ones; frozensets of two integers, True and a
    # complex number beside ints; tuples of floats beside tuples of ints).
    "keys of one hash would take N comparisons, more than 131070 for a payload of 65535": 1,
    "keys of one hash would take N comparisons, more than 131072 for a payload of 65536": 3,
    "keys of one hash would take N comparisons, more than 131056 for a payload of 65528": 1,
    # Tuples of one hash told apart by their last items only.
    "keys of one hash would take N comparisons, more than 130376 for a payload of 65188": 1,
    # Tuple keys holding one tuple fetched again: each hashes it again.
    "keys of one hash would take N comparisons, more than 32270 for a payload of 16135": 1,
}


def test_the_seeds_pass_the_walk_and_keep_its_promise():
    refused = {}
    for payload in oracle.seeds():
        why, made = probe.pickled_read(payload)
        same_walk(payload, why, made)
        if why:
            why = re.sub(r"take \d+ comparisons", "take N comparisons", why)
            refused[why] = refused.get(why, 0) + 1
        else:
            oracle.admitted(payload, made)
    # Seeds that mutations turn into payloads the walk passes.
    assert refused == REFUSED_SEEDS


def test_mutations_the_walk_passes_keep_its_promise():
    rng = random.Random(56)
    seeds = oracle.seeds()
    passed = 0
    for _ in range(6000):
        payload = mutated(rng.choice(seeds), rng)
        why, made = probe.pickled_read(payload)
        same_walk(payload, why, made)
        if why == "":
            oracle.admitted(payload, made)
            passed += 1
    assert passed >= 150  # the mutations reach the oracle, not only the walk's refusals


u32 = struct.Struct("<I").pack
u64 = struct.Struct("<Q").pack


def float_across_a_frame(after):
    """A BINFLOAT with 7 of its 8 bytes in a frame: the decoder's unpickler
    reads `after` 7 bytes ahead of the walk."""
    inside = b"]G" + b"\x00" * 7
    return b"\x80\x04\x95" + u64(len(inside)) + inside + b"\x00" + after


def test_the_oracle_finds_a_payload_made_otherwise():
    # Read by CPython from a byte string's second byte on: a list of three
    # zeros, three times. The walk refuses it; a walk that read the bytes one
    # after another would have made a list of a float and a byte string.
    payload = float_across_a_frame(b"aB" + u32(17) + b"\x00](]\x94(K\x00K\x00K\x00eh\x00h\x00e." + b"a.")
    assert probe.pickled_check(payload) == "a number runs past the end of its frame"
    try:
        one_after_another = oracle.Reference(oracle.WholePeek(payload)).load()
    except pickle.UnpicklingError as e:
        one_after_another = e
    with pytest.raises(oracle.Violation, match="^the walk made "):
        oracle.admitted(payload, one_after_another)


def test_the_oracle_finds_a_decode_beyond_the_budget(monkeypatch):
    # 100 texts of 1,000 characters: 400,000 bytes for NumPy's array alone.
    payload = oracle.Serializer.serialize(["x" * 1000] * 100).array.values
    why, made = probe.pickled_read(payload)
    oracle.admitted(payload, made)
    monkeypatch.setattr(oracle, "FLOOR", 0)
    monkeypatch.setattr(oracle, "PER_BYTE", 4)
    with pytest.raises(oracle.Violation, match="^decoding took .* bytes"):
        oracle.admitted(payload, made)


def test_the_oracle_finds_a_decode_slower_than_a_plain_payload_of_its_size(monkeypatch):
    # Texts the decoder makes an array of: slower a byte than floats, far
    # from the ratio the oracle holds decodes to, and beyond a ratio of 0.
    payload = oracle.Serializer.serialize([f"t{i}" for i in range(4000)]).array.values
    why, made = probe.pickled_read(payload)
    oracle.admitted(payload, made)
    monkeypatch.setattr(oracle, "TIME_RATIO", 0)
    with pytest.raises(oracle.Violation, match="^decoding took .* s, more than 0 times"):
        oracle.admitted(payload, made)


def test_the_oracle_finds_a_walk_slower_than_a_plain_payload_of_its_size(monkeypatch):
    # Keys of one hash sharing one frozenset, each compared with those put
    # in before it: far from the ratio the oracle holds the walk to, and
    # beyond a ratio of 0.
    part = frozenset(range(100))
    keys = dict.fromkeys((part, k) for k in oracle.ONE_HASH)
    payload = oracle.Serializer.serialize(oracle._objects(keys)).array.values
    why, made = probe.pickled_read(payload)
    oracle.admitted(payload, made)
    monkeypatch.setattr(oracle, "WALK_RATIO", 0)
    with pytest.raises(oracle.Violation, match="^the walk took .* s, more than 0 times"):
        oracle.admitted(payload, made)


def test_the_oracle_tells_a_shared_value_by_identity():
    shared = {"k": [1]}
    assert oracle.describe([shared, [shared, {"k": [1]}]]) == [
        "list", [["dict", [[["str", "'k'"], ["list", [["int", "1"]]]]]],
                 ["list", [["again", 1], ["dict", [[["str", "'k'"], ["list", [["int", "1"]]]]]]]]]]
    # A tree of 4**40 dicts, told in a few steps.
    assert len(json.dumps(oracle.describe(oracle.shared_dicts(40)))) < 10_000
