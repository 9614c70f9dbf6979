"""Protocol buffers wire bytes written by hand: messages that no encoder
writes but a peer may send."""


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def key(field, wire):
    return varint(field << 3 | wire)


def ld(field, body):
    return key(field, 2) + varint(len(body)) + body


# ---------------------------------------------------------------------------
# Map entries
# ---------------------------------------------------------------------------
#
# A map entry holds its key (field 1) and its value (field 2), both
# length-delimited. A parser keeps an entry holding anything else out of the
# map (among the map message's unknown fields), whatever else it holds.

def entry(*fields):
    return ld(1, b"".join(fields))


K = ld(1, b"k")


def value(n):
    """An entry's value: the DataType of the int32 `n`."""
    return ld(2, key(3, 0) + varint(n))


UNKNOWN = key(5, 0) + varint(7)

# The body of a DataTypeMap (the `map` member of a DataType is field 12).
MAP_ENTRIES = {
    "k with an unknown field and no value, then k=2": entry(K, UNKNOWN) + entry(K, value(2)),
    "k=2 with an unknown field": entry(K, value(2), UNKNOWN),
    "k=2, then k=3 with an unknown field": entry(K, value(2)) + entry(K, value(3), UNKNOWN),
    "unknown field before the key": entry(UNKNOWN, K, value(2)),
    "unknown field between key and value": entry(K, UNKNOWN, value(2)),
    "unknown length-delimited field": entry(K, value(2), ld(5, b"zz")),
    "unknown 32-bit field": entry(K, value(2), key(5, 5) + b"\0" * 4),
    "unknown 64-bit field": entry(K, value(2), key(5, 1) + b"\0" * 8),
    "unknown empty group": entry(K, value(2), key(5, 3) + key(5, 4)),
    "unknown field 3, next to the value's number": entry(K, value(2), ld(3, b"")),
    "only an unknown field, then k=1": entry(UNKNOWN) + entry(K, value(1)),
    "key as a varint": entry(key(1, 0) + varint(1), value(2)),
    "key as a 32-bit field": entry(key(1, 5) + b"\0" * 4, value(2)),
    "value as a varint": entry(K, key(2, 0) + varint(1)),
    "value twice, then an unknown field": entry(K, value(2), value(3), UNKNOWN),
    "unknown field, and another key kept": entry(ld(1, b"a"), value(1), UNKNOWN) + entry(ld(1, b"b"), value(2)),
    "unknown field in the value, not the entry": entry(K, ld(2, key(3, 0) + varint(2) + UNKNOWN)),
    "same key twice": entry(K, value(1)) + entry(K, value(2)),
    "empty entry": entry(),
    "key only": entry(K),
}
