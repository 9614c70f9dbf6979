"""Keys of one hash benchmark: payloads whose keys of one hash take as many
comparisons as the receiver's walk admits for their size, decoded beside a
plain payload (a list of floats) of the same size, in one process.

    PYTHONPATH=. python bench/key_compare_bench.py [--size 262144] [--repeats 5]

Each payload is a list of a set, whose members share one hash, and floats:
one key put into the set again and again (written again, or fetched from the
memo), compared each time with the members there before it, as many times as
the walk admits before it would refuse the payload (found by halving), and
floats up to the size. The kinds of keys are those whose comparisons cost
most for their bytes: numbers of two kinds (a float against ints of its
length is compared as an int made of it), frozensets, tuples sharing a
frozenset, tuples of floats against tuples of ints, datetimes of one instant
in other zones, tuples told apart by their first items or by their last;
and keys of other hashes looked at among the few a set or
dict holds. For each it reports the best decode time of each payload and
their ratio: what docs/wire-format.md's bound on keys of one hash says.

With --honest it decodes instead lists a peer writes with few keys of one
hash (sets of small ints, records holding them, records of numbers, floats,
one set of ints or of one-member frozensets filling the payload) against
the two baselines docs/wire-format.md states the cost of a walk against: a
plain payload of the same size, and CPython's `pickle.loads` of the same
bytes. With --against PATH (another checkout, built in place) both builds
decode them, each in a process of its own, in turns:

    PYTHONPATH=$PWD python bench/key_compare_bench.py --honest --size 1048576 --against /path/to/old

With --families,

    PYTHONPATH=$PWD python bench/key_compare_bench.py --families [--repeats 3]

reports instead the payloads that cost the walk's count of comparisons most
for what it charges (tests/fuzz/pickled_list_oracle.py): 32 frozensets of one
hash and size whose first members differ, fetched into sets, dicts' keys and
frozensets of them, or with their members at the top of their tables; tuple
keys sharing one tuple (hashed again at each); dicts sharing one list of key
tuples; at 64 kB and 1 MB, each read by `Deserializer.deserialize` and by a
real server's `Step` (the action sent back as the observation, read by the
client; server and client in this process) beside a plain payload of its
size read the same way, and CPython's `pickle.loads` of its bytes against
the plain payload's decode. Run it with two builds in turn to compare them.
"""
import argparse
import os
import pickle
import struct
import sys
import time

from quillavex_core.proto.quillavex.v1 import main_pb2 as proto
from quillavex_core.utils.deserializer import Deserializer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fuzz"))
from pickled_list_oracle import (BIG, ONE_HASH, P61, big_ints, binfloat, complex_of,  # noqa: E402
                                 long1, one_hash_frozensets, shared_key_tuples, shared_tuple_keys)


def datetime_at(hour, zone_hours, first):
    """datetime(2020, 1, 1, hour) in the zone `zone_hours` ahead of UTC; the
    classes put in memo entries 0 to 2 (`first`) or fetched from them."""
    if first:
        names = (b"\x8c\x08datetime\x8c\x08datetime\x93\x94", b"\x8c\x08datetime\x8c\x08timezone\x93\x94",
                 b"\x8c\x08datetime\x8c\x09timedelta\x93\x94")
    else:
        names = (b"h\x00", b"h\x01", b"h\x02")
    zone = names[1] + names[2] + b"K\x00J" + struct.pack("<i", zone_hours * 3600) + b"K\x00\x87R\x85R"
    return names[0] + b"C\x0a" + bytes([7, 228, 1, 1, hour, 0, 0, 0, 0, 0]) + zone + b"\x86R"


# Ints whose hashes take the walk's bit for the hash of 0 (see hash_bit in
# support/src/pickled_list.cpp), as BININT2 (valued None in a dict).
OTHER_HASHES = b"".join(b"M" + struct.pack("<H", i) for i in range(1, 65536)
                        if (i * 0x9E3779B97F4A7C15 % 2 ** 64) >> 59 == 0)[:31 * 3]
OTHER_HASHES_VALUED = b"".join(OTHER_HASHES[i:i + 3] + b"N" for i in range(0, len(OTHER_HASHES), 3))
# name: (what the list holds first, in the memo; the set's members; the key
# put in again and again); with "dict" a dict's keys (each given None)
PART = b"(" + b"".join(b"M" + struct.pack("<H", i) for i in range(100)) + b"\x91\x94"
KINDS = {
    "True beside complex numbers": (
        b"", b"".join(complex_of(-(1_000_003 * j - 1.0), float(j), j == 1) for j in range(1, 32)), b"\x88"),
    "int beside ints": (b"", b"".join(long1(k) for k in ONE_HASH[1:]), long1(ONE_HASH[1])),
    "float beside ints of its length": (b"", b"".join(long1(k) for k in big_ints(31)), binfloat(float(BIG))),
    "-float beside -ints of its length": (b"", b"".join(long1(-k) for k in big_ints(31)), binfloat(-float(BIG))),
    "float beside longer ints": (b"", b"".join(long1(2 ** 60 + P61 * i) for i in range(1, 32)), binfloat(2.0 ** 60)),
    "complex beside ints of its length": (complex_of(float(BIG), 0.0, True) + b"\x94",
                                          b"".join(long1(k) for k in big_ints(31)), b"h\x01"),
    "frozensets fetched in turn": (
        b"".join(b"(" + long1(P61 * i + 1) + long1(P61 * (i + 32) + 1) + b"\x91\x94" for i in range(32)), b"",
        b"".join(b"h" + bytes([i]) for i in range(32))),
    "tuples sharing a frozenset": (PART, b"".join(b"h\x00" + long1(k) + b"\x86" for k in ONE_HASH[1:]),
                                   b"h\x00" + long1(ONE_HASH[0]) + b"\x86"),
    "tuples of floats beside of ints": (b"", b"".join(b"(" + long1(BIG) * 8 + long1(k) + b"t" for k in big_ints(31)),
                                        b"(" + binfloat(float(BIG)) * 9 + b"t"),
    "datetimes of one instant": (datetime_at(12, 1, True) + b"\x94", datetime_at(13, 2, False), b"h\x03"),
    # Tuples of one hash told apart by their first items (ints of one hash,
    # whose equality the count finds by comparing them), or by their last
    # after items both hold as one object.
    "tuples whose first items differ": (b"", b"".join(long1(k) + b"K\x00\x86" for k in ONE_HASH[1:]),
                                        long1(ONE_HASH[0]) + b"K\x00\x86"),
    "tuples whose last items differ": (b"", b"".join(b"(" + b"K\x00" * 8 + long1(k) + b"t" for k in ONE_HASH[1:]),
                                       b"(" + b"K\x00" * 8 + long1(ONE_HASH[0]) + b"t"),
    # Keys of other hashes looked at among the few keys a set or dict holds
    # (their hashes' bits shared with the key's), and kept by hash in one of
    # more keys.
    "int beside few ints of other hashes": (b"", OTHER_HASHES[:6], b"K\x00"),
    "int beside few ints of other hashes, dict": (b"", OTHER_HASHES_VALUED[:6 * 4], b"K\x00N", "dict"),
    "int beside ints of other hashes": (b"", OTHER_HASHES, b"K\x00"),
    "int beside ints of other hashes, dict": (b"", OTHER_HASHES_VALUED, b"K\x00N", "dict"),
}


def payload(kind, keys, size):
    first, members, key, *container = KINDS[kind]
    opening, closing = (b"}(", b"u") if container == ["dict"] else (b"\x8f(", b"\x90")
    head = b"\x80\x04](" + first + opening + members
    body = key * keys + closing
    return head + body + binfloat(0.5) * max(0, (size - len(head) - len(body) - 2) // 9) + b"e."


def message(data):
    return proto.DataType(array=proto.DataTypeArray(values=data, dtype="custom", shape=[len(pickle.loads(data))]))


def admitted(msg):
    try:
        Deserializer.deserialize(msg)
    except Exception:  # noqa: BLE001 - refused: the walk's general error
        return False
    return True


def most_keys(kind, size):
    """The most times the key may be put in at `size` bytes: the payload
    whose charges come nearest the walk's bound."""
    low, high = 0, size // len(KINDS[kind][2])
    while low < high:
        middle = (low + high + 1) // 2
        if admitted(message(payload(kind, middle, size))):
            low = middle
        else:
            high = middle - 1
    return low


def timed(read, msg, repeats):
    times = []
    for _ in range(repeats):
        start = time.process_time()
        read(msg)
        times.append(time.process_time() - start)
    return min(times)


def best(msg, repeats):
    return timed(Deserializer.deserialize, msg, repeats)


# Lists a peer writes with no keys of one hash to speak of (-1 and -2 share
# one): what a decode of them costs against the two baselines that hold
# whatever the keys are, a plain payload of the same size and CPython's own
# `pickle.loads` of the same bytes. Each row makes item i.
def _ints_sets(i):
    import random
    return set(random.Random(i).sample(range(-2, 1001), 32))


HONEST = {
    "sets of 32 ints in -2..1000": _ints_sets,
    "sets of range(32)": lambda i: set(range(32)),
    "sets of range(256)": lambda i: set(range(256)),
    "records holding a set of range(64)": lambda i: {"ids": set(range(64)), "step": i},
    "records of numbers": lambda i: {"step": i, "reward": i + 0.5, "done": i % 2 == 0, "lives": 3, "level": 1},
    "floats": lambda i: i + 0.5,
}


# One set filling the payload (`size` bytes at about 3 and 6 a member): what
# CPython holds of it peaks as its table moves to a larger one.
ONE_SET = {
    "one set of ints from 1000": lambda size: set(range(1000, 1000 + size // 3)),
    "one set of one-member frozensets": lambda size: {frozenset({i}) for i in range(size // 6)},
}


def honest_payloads(size):
    """Each row's pickled list of about `size` bytes, as the sender writes it."""
    out = {}
    for name, make in HONEST.items():
        each = (len(pickle.dumps([make(i) for i in range(20)], protocol=4))
                - len(pickle.dumps([make(i) for i in range(10)], protocol=4))) / 10
        out[name] = pickle.dumps([make(i) for i in range(max(1, int(size // each)))], protocol=4)
    for name, make in ONE_SET.items():
        out[name] = pickle.dumps([make(size)], protocol=4)
    return out


def measure_honest(directory, runs):
    """In this process (the build on its path): for each payload in
    `directory`, the best of `runs` decodes, of as many decodes of the plain
    payload of its size and of `pickle.loads` of its bytes (seconds), and
    whether the decoder refused it."""
    import json
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        msg = proto.DataType(array=proto.DataTypeArray(values=data, dtype="custom", shape=[len(pickle.loads(data))]))
        plain = message(pickle.dumps([0.5] * (len(data) // 9), protocol=4))
        refused = not admitted(msg)
        spent = {"decode": float("inf"), "plain": float("inf"), "loads": float("inf")}
        reads = {"decode": lambda: admitted(msg), "plain": lambda: Deserializer.deserialize(plain),
                 "loads": lambda: pickle.loads(data)}
        for _ in range(runs):  # alternated, so that drifts of the machine hit all three
            for what, read in reads.items():
                start = time.process_time()
                read()  # (a refusal, for the decoder that refuses it)
                spent[what] = min(spent[what], time.process_time() - start)
        out[name] = dict(spent, refused=refused, bytes=len(data))
    print(json.dumps(out))


def honest(args):
    """Decodes of honest payloads by this build and, with --against, another
    checkout's build, each in a process of its own, in turns."""
    import json
    import subprocess
    import tempfile
    builds = {"new": os.environ.get("PYTHONPATH", "")}
    if args.against:
        builds = {"old": args.against, **builds}
    with tempfile.TemporaryDirectory() as directory:
        names = {}
        for i, (name, data) in enumerate(honest_payloads(args.size).items()):
            names[f"{i:02d}"] = name
            with open(os.path.join(directory, f"{i:02d}"), "wb") as f:
                f.write(data)
        results = {build: {} for build in builds}
        for _ in range(args.repeats):
            for build, path in builds.items():
                proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", directory, "--runs", "3"],
                                      env=dict(os.environ, PYTHONPATH=path), cwd=tempfile.gettempdir(),
                                      capture_output=True, text=True)
                if proc.returncode != 0:
                    sys.exit(f"the build at {path!r} failed:\n{proc.stderr}")
                for key, got in json.loads(proc.stdout.strip().splitlines()[-1]).items():
                    kept = results[build].setdefault(key, got)
                    for what in ("decode", "plain", "loads"):
                        kept[what] = min(kept[what], got[what])
    print(f"Python {sys.version.split()[0]}, payloads of about {args.size} bytes; decode time against a plain payload "
          f"of the same size (x plain) and against pickle.loads of the same bytes (x loads)")
    header = f"{'payload':<36} {'bytes':>8}"
    for build in builds:
        header += f" | {build + ' ms':>13} {'x plain':>8} {'x loads':>8}"
    print(header)
    for key, name in names.items():
        line = f"{name:<36} {results['new'][key]['bytes']:>8}"
        for build in builds:
            r = results[build][key]
            ms = f"{'refused ' if r['refused'] else ''}{r['decode'] * 1e3:.2f}"
            line += f" | {ms:>13} {r['decode'] / r['plain']:>8.1f} {r['decode'] / r['loads']:>8.1f}"
        print(line)


FAMILIES = {
    "frozensets of one hash in sets": lambda size: one_hash_frozensets(size, "set"),
    "frozensets of one hash, dict keys": lambda size: one_hash_frozensets(size, "dict"),
    "frozensets of frozensets of one hash": lambda size: one_hash_frozensets(size, "nested"),
    "frozensets at the top of their tables": lambda size: one_hash_frozensets(size, "high"),
    "tuple keys sharing one tuple": shared_tuple_keys,
    "dicts sharing key tuples": shared_key_tuples,
}


def step_reader():
    """A function reading a message through a real server's Step (the action
    sent back as the observation, read by the client), in this process; it
    returns the gRPC status's name where the Step fails, else None."""
    from concurrent import futures

    import grpc

    from quillavex_core.grpc.server.sim_servicer import SimServicer
    from quillavex_core.proto.quillavex.v1 import main_pb2_grpc as service

    class Simulator:
        def Step(self, action):
            return action, 0.0, False, False, {}

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=1))
    service.add_QuillavexServicer_to_server(SimServicer(Simulator), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    stub = service.QuillavexStub(grpc.insecure_channel(f"127.0.0.1:{port}",
                                                       options=[("grpc.max_receive_message_length", 64 << 20),
                                                                ("grpc.max_send_message_length", 64 << 20)]))

    def read(msg):
        try:
            Deserializer.deserialize(stub.Step(proto.StepRequest(action=msg), timeout=600).observation)
        except grpc.RpcError as e:  # refused: the server's error
            return e.code().name
        return None
    read(proto.DataType(int32=1))
    return server, read


def decode(msg):
    try:
        Deserializer.deserialize(msg)
    except Exception:  # noqa: BLE001 - refused: the walk's general error
        pass


def families(repeats):
    server, step = step_reader()
    print(f"{'payload':<38} {'bytes':>8}  {'outcome':<28} {'deserialize':>11} {'Step':>6} {'pickle.loads':>12}")
    for name, make in FAMILIES.items():
        for size in (64 << 10, 1 << 20):
            data = make(size)
            msg = message(data)
            plain_data = pickle.dumps([0.5] * (len(data) // 9), protocol=4)
            plain = message(plain_data)
            outcome = "read" if admitted(msg) else "refused"
            ratios = []
            for read in (decode, step):
                spent, plain_spent = float("inf"), float("inf")
                for _ in range(repeats):  # alternated, so that drifts of the machine hit both
                    spent = min(spent, timed(read, msg, 1))
                    plain_spent = min(plain_spent, timed(read, plain, 1))
                ratios.append(spent / plain_spent)
            loads = min(timed(pickle.loads, data, 1) for _ in range(repeats))
            plain_decode = min(timed(decode, plain, 1) for _ in range(repeats))
            print(f"{name:<38} {len(data):>8}  {outcome:<28} {ratios[0]:>10.1f}x {ratios[1]:>5.1f}x "
                  f"{loads / plain_decode:>11.1f}x", flush=True)
    server.stop(None)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256 << 10, help="payload bytes")
    parser.add_argument("--repeats", type=int, default=5, help="decodes of each payload, alternated")
    parser.add_argument("--honest", action="store_true",
                        help="decode honest lists (sets of small ints, records) against both baselines instead")
    parser.add_argument("--against", metavar="PATH", help="with --honest: another checkout's build, side by side")
    parser.add_argument("--measure", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--runs", type=int, default=3, help=argparse.SUPPRESS)
    parser.add_argument("--families", action="store_true", help="the payloads dearest to count, at 64 kB and 1 MB")
    args = parser.parse_args(argv)
    if args.measure:
        return measure_honest(args.measure, args.runs)
    if args.honest:
        return honest(args)
    if args.families:
        print(f"Python {sys.version.split()[0]}: each payload's processor time against a plain payload's of its size")
        families(args.repeats)
        return
    print(f"Python {sys.version.split()[0]}, payloads of {args.size} bytes")
    print(f"{'keys of one hash':<36} {'put in':>8} {'ms':>8} {'plain ms':>9}   ratio")
    for kind in KINDS:
        keys = most_keys(kind, args.size)
        msg = message(payload(kind, keys, args.size))
        plain = message(pickle.dumps([0.5] * (len(msg.array.values) // 9), protocol=4))
        spent, plain_spent = float("inf"), float("inf")
        for _ in range(args.repeats):  # alternated, so that drifts of the machine hit both
            spent = min(spent, best(msg, 1))
            plain_spent = min(plain_spent, best(plain, 1))
        print(f"{kind:<36} {keys:>8} {spent * 1e3:>8.2f} {plain_spent * 1e3:>9.2f}   {spent / plain_spent:5.1f}")


if __name__ == "__main__":
    main()
