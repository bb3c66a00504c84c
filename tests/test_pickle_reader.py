"""The pickle reader behind load_corpus, checked against pickle.loads.

Whatever plain data pickle.dumps writes (protocols 0 to 5), and the
opcodes pickle uses written out by hand, must load to
exactly what pickle.loads gives: same types (bool is not int, tuple is not
list), same float bits (NaN sign and payload, -0.0), same dict order.
Anything else is refused with the error named in the refusal table.

Every value goes through a file holding {"corpus": [value]}, whose "corpus"
list load_corpus returns as is.
"""

import math
import os
import pickle
import pickletools
import random
import struct
import subprocess
import sys
import textwrap

import pytest

import quillrank
from reference import IMPORT_DIR

PROTOCOLS = range(6)
# The outermost dict of a file counts as the first level.
MAX_DEPTH = 100


def load(tmp_path, raw):
    path = tmp_path / "corpus.pkl"
    path.write_bytes(raw)
    return quillrank.Base().load_corpus(str(path))


def expected_corpus(raw):
    """What load_corpus must return for `raw`, according to pickle.loads."""
    return list(dict(pickle.loads(raw))["corpus"])


def same(a, b, proven=None):
    """Equal in type and value all the way down, floats bit for bit, dicts in order,
    and containers and bytearrays shared alike.

    pickle.loads makes one object for every reference its memo makes to a
    container or a bytearray and a new one otherwise, so `a` and `b` must
    pair those objects one to one (a list shared in one is shared in the
    other; two equal bytearrays apart in one are apart in the other). Equal
    str, bytes and ints may share an object or not: no one can tell.

    Pairs already found equal are not walked again, so values shared many
    times over compare in time linear in the file.
    """
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return struct.pack("<d", a) == struct.pack("<d", b)
    proven = {} if proven is None else proven
    if type(a) not in (list, tuple, dict, bytearray):
        if a is b:
            return True
        key = ("=", id(a), id(b))
        if key not in proven:
            proven[key] = a == b
        return proven[key]
    if ("a", id(a)) in proven or ("b", id(b)) in proven:
        return proven.get(("a", id(a))) == id(b) and proven.get(("b", id(b))) == id(a)
    if len(a) != len(b):
        return False
    if type(a) is bytearray:
        if a != b:
            return False
    else:
        if type(a) is dict:
            pairs = zip((x for item in a.items() for x in item), (y for item in b.items() for y in item))
        else:
            pairs = zip(a, b)
        if not all(same(x, y, proven) for x, y in pairs):
            return False
    proven[("a", id(a))] = id(b)
    proven[("b", id(b))] = id(a)
    return True


def bits(text):
    return struct.unpack(">d", bytes.fromhex(text))[0]


NAN = float("nan")
NEG_NAN = -NAN
PAYLOAD_NAN = bits("7ff0000000000001")
NEG_PAYLOAD_NAN = bits("fff8000000000abc")


@pytest.mark.parametrize(
    "a, b",
    [
        (True, 1),
        (1, 1.0),
        (0.0, -0.0),
        (NAN, NEG_NAN),
        (NAN, PAYLOAD_NAN),
        ((1,), [1]),
        ("a", b"a"),
        (b"a", bytearray(b"a")),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
        ([{"k": (0, [False])}], [{"k": (0, [0])}]),
        ([1, 2], [1, 2, 3]),
        ([[1]] * 2, [[1], [1]]),
        ([bytearray(b"q")] * 2, [bytearray(b"q"), bytearray(b"q")]),
    ],
)
def test_same_tells_apart(a, b):
    # The comparison every test below relies on must not let these through.
    assert not same(a, b) and not same(b, a)
    assert same(a, a) and same(b, b)


# ---------------------------------------------------------------------------
# Values written by pickle.dumps


INTS = [
    0, 1, -1, 127, 128, 255, 256, -255, -256, 65535, 65536, -65536,
    2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63 - 1, -(2**63), 2**64, -(2**64) - 1,
    2**1000, -(2**2100) + 1, 2**2040, -(2**2047),
]
FLOATS = [
    0.0, -0.0, 1.5, -2.25, 0.1, 1e300, -1e-300, 5e-324, -5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, math.inf, -math.inf, NAN, NEG_NAN, PAYLOAD_NAN, NEG_PAYLOAD_NAN, 1e16, 123456789.0,
]
STRS = [
    "", "a", "A", "corpus", " ", "'", '"', "é", "ÿ", "\u0100", "日本語", "\U0001f600", "\U0010ffff", "\uffff",
    "\ud800", "\udfff", "a\udc80b", "\ud83d\ude00", "\x00", "\n", "\r\n", "\x1a", "\x7f\x80\xff",
    "\\", "\\u0041", "\\\\u0041", "\\\\\\u0041", "\\U0001f600", "\\x41", "a\\", "x" * 255, "x" * 256, "é" * 128,
]
BYTES = [b"", b"a", b"corpus", b"\x00\xff\n", bytes(range(256)), b"x" * 255, b"x" * 256]
# Dict keys come from a small pool so that "a" and b"a" meet in one dict.
KEY_STRS = ["", "a", "b", "corpus", "é", "\ud800", "\U0001f600", "a\\u0062"]
KEY_BYTES = [b"", b"a", b"b", b"corpus", b"\xff"]
LONG = 1 << 16  # pickle writes data this long outside the frames


def depth(value):
    if type(value) in (list, tuple):
        return 1 + max(map(depth, value), default=0)
    if type(value) is dict:
        return 1 + max(map(depth, value.values()), default=0)
    return 0


class Maker:
    """Seeded plain data that the given protocol pickles without globals."""

    def __init__(self, seed, protocol):
        self.rng = random.Random(seed)
        self.protocol = protocol
        self.shared = []  # finished values, handed out again so pickle memoises them
        self.budget = 0

    def text(self):
        rng = self.rng
        if rng.random() < 0.4:
            return rng.choice(STRS)
        if rng.random() < 0.01:
            return "".join(rng.choice("ab\\u\n\u0100\ud800") for _ in range(LONG + rng.randint(-3, 3000)))
        ranges = [
            (0x20, 0x7E), (0, 0x1F), (0x80, 0xFF), (0x100, 0xD7FF), (0xD800, 0xDFFF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF),
        ]
        chars = []
        for _ in range(rng.choice([1, 2, 5, 20, 300])):
            low, high = rng.choice(ranges)
            chars.append(chr(rng.randint(low, high)))
        return "".join(chars)

    def data(self):
        rng = self.rng
        if rng.random() < 0.4:
            value = rng.choice(BYTES)
        elif rng.random() < 0.02:
            value = rng.randbytes(LONG + rng.randint(-3, 3000))
        else:
            value = rng.randbytes(rng.choice([1, 3, 40, 300]))
        if self.protocol >= 5 and rng.random() < 0.3:
            return bytearray(value)
        return value

    def scalar(self):
        rng = self.rng
        kind = rng.randrange(8)
        if kind == 0:
            return rng.choice([None, True, False])
        if kind == 1:
            return rng.choice(INTS)
        if kind == 2:
            return rng.randint(-(2 ** rng.randint(1, 3000)), 2 ** rng.randint(1, 3000))
        if kind == 3:
            return rng.choice(FLOATS)
        if kind == 4:
            return struct.unpack("<d", rng.randbytes(8))[0]
        if kind == 5 and self.protocol >= 3:
            return self.data()
        return self.text()

    def key(self):
        if self.protocol >= 3 and self.rng.random() < 0.3:
            return self.rng.choice(KEY_BYTES)
        if self.rng.random() < 0.8:
            return self.rng.choice(KEY_STRS)
        return self.text()

    def value(self, level):
        rng = self.rng
        if self.shared and rng.random() < 0.1:
            return rng.choice(self.shared)
        if level >= 6 or self.budget <= 0 or rng.random() < 0.45:
            value = self.scalar()
        else:
            kind = rng.choice([list, tuple, dict])
            # Now and then longer than pickle's batches of 1000 items.
            n = rng.choice([0, 1, 2, 3, 4, 7]) if rng.random() > 0.01 else rng.randint(1000, 2100)
            self.budget -= n
            if kind is dict:
                value = {self.key(): self.value(level + 1) for _ in range(n)}
            else:
                value = kind(self.value(level + 1) for _ in range(n))
        if type(value) not in (bool, type(None)):
            self.shared.append(value)
        return value

    def top(self):
        self.budget = self.rng.choice([3, 10, 40])
        value = self.value(0)
        if self.rng.random() < 0.1:
            # A chain that reaches the deepest nesting allowed, or nearly, and
            # holds some links twice (a few times only: each doubles the
            # paths through the value).
            room = MAX_DEPTH - 2 - depth(value)
            links = [lambda v: [v], lambda v: (v,), lambda v: {self.key(): v}]
            for level in range(self.rng.randint(max(0, room - 5), max(0, room))):
                link = (lambda v: [v, v]) if level % 10 == 0 else self.rng.choice(links)
                value = link(value)
        return value


def check_round_trip(tmp_path, value, protocol):
    raw = pickle.dumps({"corpus": [value]}, protocol=protocol)
    expected = pickle.loads(raw)["corpus"]
    loaded = load(tmp_path, raw)
    assert same(loaded, expected)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_random_values(tmp_path, protocol):
    mismatched = []
    for seed in range(300):
        value = Maker(seed, protocol).top()
        raw = pickle.dumps({"corpus": [value]}, protocol=protocol)
        try:
            ok = same(load(tmp_path, raw), pickle.loads(raw)["corpus"])
        except Exception as error:  # reported with the seed below
            ok = f"{type(error).__name__}: {error}"
        if ok is not True:
            mismatched.append((seed, ok))
    assert not mismatched, f"seeds of Maker(seed, {protocol}).top() that load wrong: {mismatched[:10]}"


def nest(kind, levels, leaf):
    value = leaf
    for _ in range(levels):
        value = {"k": value} if kind is dict else kind([value])
    return value


def shared_list():
    inner = ["x", 1.5]
    return [inner, (inner, inner), {"a": inner}]


def shared_in_many_batches():
    inner = [None]
    return [inner] * 2500


EDGE_VALUES = {
    "ints": INTS,
    "floats": FLOATS,
    "strs": STRS,
    "str-one-below-long": "é" * (LONG // 2 - 1) + "x",
    "str-long": "\ud800" + "x" * LONG,
    "strs-long-repeated": ["a" * LONG] * 3,
    "list-in-batches": list(range(2500)),
    "dict-in-batches": {str(i): i for i in range(2500)},
    "tuple-long": tuple(range(1100)),
    "shared-list": shared_list(),
    "shared-in-many-batches": shared_in_many_batches(),
    "empties": [[], (), {}, "", [[]], ((),), {"": {}}],
    "bool-values": {"t": True, "f": False, "n": None, "one": 1, "zero": 0},
    "list-deepest": nest(list, MAX_DEPTH - 2, 0),
    "tuple-deepest": nest(tuple, MAX_DEPTH - 2, "x"),
    "dict-deepest": nest(dict, MAX_DEPTH - 2, None),
    "tuple-deepest-empty": nest(tuple, MAX_DEPTH - 3, ()),
}
EDGE_BYTES_VALUES = {
    "bytes": BYTES,
    "bytes-long": b"\x00" * LONG,
    "str-and-bytes-keys": {"a": 1, b"a": 2, "": 3, b"": 4},
    "bytes-shared": [b"same" * 20] * 3,
}
def bytearrays_shared_and_apart():
    shared = bytearray(b"xy")
    return [shared, bytearray(b"xy"), (shared, bytearray(b"xy")), {"a": shared}, shared]


EDGE_BYTEARRAY_VALUES = {
    "bytearrays": [bytearray(), bytearray(b"a"), bytearray(range(256)), bytearray(LONG)],
    "bytearray-shared": [bytearray(b"xy")] * 2,
    "bytearrays-shared-and-apart": bytearrays_shared_and_apart(),
}


@pytest.mark.parametrize(
    "value, protocol",
    [pytest.param(value, p, id=f"{name}-{p}") for name, value in EDGE_VALUES.items() for p in PROTOCOLS]
    + [pytest.param(value, p, id=f"{name}-{p}") for name, value in EDGE_BYTES_VALUES.items() for p in range(3, 6)]
    + [pytest.param(value, 5, id=f"{name}-5") for name, value in EDGE_BYTEARRAY_VALUES.items()],
)
def test_edge_values(tmp_path, value, protocol):
    check_round_trip(tmp_path, value, protocol)


# A value shared at every level: 2**60 paths through it, a few hundred bytes
# of file. It must load as pickle loads it, without a copy per path; the
# child has 1 GiB of address space to spare, so a reader that copies fails
# there instead of pressing on the machine.
DOUBLING_CHILD = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import quillrank
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    value = quillrank.Base().load_corpus(sys.argv[2])[0]
    for _ in range(int(sys.argv[3])):
        assert type(value) is list and len(value) == 2, value
        value = value[1]
    assert type(value) is str and value == "leaf", value
    print("loaded")
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm to size the cap")
@pytest.mark.parametrize("protocol", [0, 2, 4])
def test_shared_value_doubling_at_every_level(tmp_path, protocol):
    levels = 60
    value = "leaf"
    for _ in range(levels):
        value = [value, value]
    path = tmp_path / "corpus.pkl"
    path.write_bytes(pickle.dumps({"corpus": [value]}, protocol=protocol))
    out = subprocess.run(
        [sys.executable, "-c", DOUBLING_CHILD, IMPORT_DIR, str(path), str(levels)],
        capture_output=True, text=True,
    )
    assert (out.returncode, out.stdout, out.stderr[-2000:]) == (0, "loaded\n", "")


# One long value of every kind, referred to 20,000 times: about 1 MiB of
# file, 20 GiB if every reference were a copy. The interpreter's unpickler
# makes one object and hands it out again; so must load_corpus, within the
# same 1 GiB to spare, and give what pickle.loads gives.
SHARED_LONG_CHILD = textwrap.dedent("""
    import pickle, resource, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import quillrank
    from test_pickle_reader import same
    raw = open(sys.argv[3], "rb").read()
    expected = list(pickle.loads(raw)["corpus"])
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    try:
        loaded = quillrank.Base().load_corpus(sys.argv[3])
    except MemoryError:
        sys.exit("MemoryError")
    assert same(loaded, expected)
    print("loaded")
""")
MIB = 1 << 20
REFERENCES = 20_000


def shared_long_values():
    text, data, mutable = "é" + "x" * MIB, b"\xff" * MIB, bytearray(b"y" * MIB)
    row = (text, data, mutable)
    table = {"text": text, "row": row, "data": data}
    nested = [row, table, [text, [data, [mutable]]]]
    # Equal bytearrays made apart stay two objects, beside the shared one.
    apart = [bytearray(b"q"), bytearray(b"q"), mutable]
    value = [text, data, mutable, row, table, nested] * REFERENCES + apart
    return pickle.dumps({"corpus": value}, protocol=5)


def shared_long_int():
    # pickle.dumps never memoises an int, but a file may: LONG4, BINPUT,
    # then BINGET of it over and over.
    digits = b"\x01" * MIB
    body = b"(\x8b" + struct.pack("<I", len(digits)) + digits + b"q\x00" + b"h\x00" * REFERENCES + b"e"
    return b"\x80\x02}X\x06\x00\x00\x00corpus]" + body + b"s."


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm to size the cap")
@pytest.mark.parametrize("make", [shared_long_values, shared_long_int])
def test_long_value_referred_to_many_times_loads_once(tmp_path, make):
    path = tmp_path / "corpus.pkl"
    path.write_bytes(make())
    assert path.stat().st_size < 5 * MIB
    out = subprocess.run(
        [sys.executable, "-c", SHARED_LONG_CHILD, IMPORT_DIR, os.path.dirname(__file__), str(path)],
        capture_output=True, text=True,
    )
    assert (out.returncode, out.stdout, out.stderr[-2000:]) == (0, "loaded\n", "")


# ---------------------------------------------------------------------------
# Opcodes written by hand


def wrap(body, header=b""):
    """A file holding {"corpus": [X]}, where `body` pushes X."""
    return header + b"(dVcorpus\n(l" + body + b"as."


def u(text):
    """BINUNICODE of `text`."""
    data = text.encode("utf-8", "surrogatepass")
    return b"X" + struct.pack("<I", len(data)) + data


def framed(body):
    return b"\x95" + struct.pack("<Q", len(body)) + body


PAD = b"V" + b"p" * 400 + b"\n0"  # pushes and pops a string, so later memo indices fit in the file
P2 = b"\x80\x02"
P4 = b"\x80\x04"

HAND_WRITTEN = {
    # Protocol 0 numbers
    "int-true": wrap(b"I01\n"),
    "int-false": wrap(b"I00\n"),
    "int-one": wrap(b"I1\n"),
    "int-zero": wrap(b"I0\n"),
    "int-negative": wrap(b"I-7\n"),
    "int-past-32-bits": wrap(b"I2147483648\n"),
    "int-big": wrap(b"I-123456789012345678901234567890\n"),
    "long-with-l": wrap(b"L123L\n"),
    "long-without-l": wrap(b"L123\n"),
    "long-big-negative": wrap(b"L-99999999999999999999999L\n"),
    "long-zero": wrap(b"L0L\n"),
    "float": wrap(b"F1.5\n"),
    "float-nan": wrap(b"Fnan\n"),
    "float-negative-nan": wrap(b"F-nan\n"),
    "float-inf": wrap(b"Finf\n"),
    "float-negative-inf": wrap(b"F-inf\n"),
    "float-underflow": wrap(b"F1e-400\n"),
    "float-negative-zero": wrap(b"F-0.0\n"),
    "float-exponent": wrap(b"F-2.5E+10\n"),
    # Binary numbers and constants
    "binint-negative": wrap(b"J\xff\xff\xff\xff"),
    "binint1-binint2": wrap(b"(K\xffM\xff\xfft"),
    "long1": wrap(b"(\x8a\x00\x8a\x02\xff\x00\x8a\x01\x80t", P2),
    "long4": wrap(b"\x8b\x01\x00\x00\x00\x80", P2),
    "binfloat-nan-payload": wrap(b"G\xff\xf8\x00\x00\x00\x00\x00\x01"),
    "binfloat-negative-zero": wrap(b"G\x80\x00\x00\x00\x00\x00\x00\x00"),
    "none-true-false": wrap(b"(N\x88\x89t", P2),
    # Protocol 0 strings: raw-unicode-escape
    "unicode": wrap(b"Vabc\n"),
    "unicode-empty": wrap(b"V\n"),
    "unicode-escape": wrap(b"V\\u0041\n"),
    "unicode-two-backslashes": wrap(b"V\\\\u0041\n"),
    "unicode-three-backslashes": wrap(b"V\\\\\\u0041\n"),
    "unicode-four-backslashes": wrap(b"Va\\\\\\\\u0041\n"),
    "unicode-escape-8": wrap(b"V\\U0001F600\\U0010ffff\n"),
    "unicode-escape-surrogate": wrap(b"V\\ud800x\\udfff\n"),
    "unicode-no-x-escape": wrap(b"V\\x41\\n\n"),
    "unicode-latin-1": wrap(b"V\xe9\xff\x80\n"),
    "unicode-trailing-backslash": wrap(b"Va\\\n"),
    # Byte strings read as ASCII text
    "string": wrap(b"S'abc'\n"),
    "string-empty": wrap(b"S''\n"),
    "binstring": wrap(b"T\x03\x00\x00\x00abc"),
    "short-binstring": wrap(b"(U\x03abcU\x00t"),
    # UTF-8 with encoded surrogates
    "binunicode-surrogate": wrap(b"X\x03\x00\x00\x00\xed\xa0\x80"),
    "binunicode-surrogates-stay-apart": wrap(b"X\x06\x00\x00\x00\xed\xa0\xbd\xed\xb8\x80"),
    "short-binunicode": wrap(b"\x8c\x04\xf0\x9f\x98\x80", P4),
    "binunicode8": wrap(b"\x8d\x02\x00\x00\x00\x00\x00\x00\x00\xc3\xa9", P4),
    # Bytes
    "short-binbytes": wrap(b"(C\x00C\x02\x00\xfft", b"\x80\x03"),
    "binbytes": wrap(b"B\x03\x00\x00\x00abc", b"\x80\x03"),
    "binbytes8": wrap(b"\x8e\x01\x00\x00\x00\x00\x00\x00\x00z", P4),
    "bytearray8": wrap(b"\x96\x02\x00\x00\x00\x00\x00\x00\x00hi", b"\x80\x05"),
    # Tuples, lists, dicts
    "empty-tuple": wrap(b")"),
    "tuple-mark-empty": wrap(b"(t"),
    "tuple1-3": wrap(b"(K\x01\x85K\x01K\x02\x86K\x01K\x02K\x03\x87t", P2),
    "tuple-mark": wrap(b"(K\x01K\x02K\x03K\x04t"),
    "list-mark": wrap(b"(I1\nI2\nl"),
    "list-mark-empty": wrap(b"(l"),
    "dict-mark": wrap(b"(Va\nI1\nVb\nI2\nd"),
    "dict-mark-empty": wrap(b"(d"),
    "appends": wrap(b"](K\x01K\x02eK\x03a](e\x86", P2),
    "setitems": wrap(b"}(X\x01\x00\x00\x00aK\x01uX\x01\x00\x00\x00bK\x02s}(u\x86", P2),
    "dict-repeated-key": wrap(b"(Va\nI1\nVb\nI2\nVa\nI3\nd"),
    "dict-repeated-key-later-setitem": wrap(b"}(" + u("a") + b"K\x01" + u("b") + b"K\x02u" + u("a") + b"K\x03s", P2),
    "dict-str-and-bytes-key": wrap(b"}(" + u("a") + b"K\x01C\x01aK\x02" + u("a") + b"K\x03u", b"\x80\x03"),
    # Stack manipulation
    "pop": wrap(b"K\x05K\x060"),
    "pop-mark": wrap(b"K\x07(K\x01K\x02]1"),
    "dup-int": wrap(b"(K\x052t"),
    "dup-str": wrap(b"(Vab\n2t"),
    "dup-empty-list": wrap(b"]2\x86", P2),
    # Memo
    "put-get": wrap(b"(Vab\np0\ng0\nt"),
    "put-get-sparse": wrap(PAD + b"((lp300\nVa\np5\nag5\nag300\nt"),
    "put-overwritten": wrap(PAD + b"(Va\np7\nVb\np7\ng7\nt"),
    "binput-binget": wrap(PAD + b"(]q\xffX\x01\x00\x00\x00bq\x01ah\x01h\xfft", P2),
    "long-binput-binget": wrap(u("x" * 70000) + b"r\x00\x00\x01\x00j\x00\x00\x01\x00\x86", P2),
    "memoize-after-high-put": wrap(PAD + b"(]r\x80\x01\x00\x00" + u("a") + b"\x94ah\x01j\x80\x01\x00\x00t", P4),
    "memoize": wrap(b"(" + u("a") + b"\x94]\x94h\x00ah\x01h\x00t", P4),
    # Frames
    "frame-whole": P4 + framed(b"(dVcorpus\n(l" + u("a") + b"as."),
    "frame-body": wrap(framed(u("a") + b"\x94"), P4),
    "frames-in-a-row": wrap(framed(b"(" + u("a")) + framed(u("b") + b"t"), P4),
    "frame-then-long-str-outside": wrap(framed(b"(" + u("a") + b"\x94") + u("y" * LONG) + framed(b"h\x00\x94t"), P4),
}

PAIRS = {
    "pairs-list": b"(l(Vcorpus\n(lI1\naI2\natp1\na.",
    "pairs-tuple-repeated-key": b"((Vcorpus\n(lI1\nat(Vother\nI0\nt(Vcorpus\n(lI2\natt.",
    "pairs-as-lists": b"\x80\x02](](X\x06\x00\x00\x00corpus](K\x01eee.",
    "pairs-corpus-tuple": b"(l(Vcorpus\n(I1\nI2\nttp1\na.",
    "dict-corpus-string": b"(dVcorpus\nVabc\ns.",
    "pairs-deepest": pickle.dumps([("corpus", [nest(list, MAX_DEPTH - 3, 0)])], 2),
}


@pytest.mark.parametrize("raw", [pytest.param(raw, id=name) for name, raw in {**HAND_WRITTEN, **PAIRS}.items()])
def test_hand_written(tmp_path, raw):
    assert same(load(tmp_path, raw), expected_corpus(raw))


# ---------------------------------------------------------------------------
# Refusals


def recursive_list():
    value = []
    value.append(value)
    return value


def recursive_dict():
    value = {}
    value["self"] = [value]
    return value


def recursive_through_tuple():
    inner = []
    outer = (inner,)
    inner.append(outer)
    return outer


def pickled(value, protocols=PROTOCOLS):
    return {p: pickle.dumps({"corpus": [value]}, protocol=p) for p in protocols}


def per_protocol(name, values):
    return {f"{name}-{p}": raw for p, raw in values.items()}


REFUSED = {
    # Dict keys that are neither str nor bytes
    **per_protocol("int-key", pickled({1: 2})),
    **per_protocol("none-key-deep", pickled([[{"a": {None: 0}}]])),
    **per_protocol("tuple-key", pickled({("a",): 0})),
    "float-key": pickle.dumps({"corpus": [{1.5: 0}]}, 2),
    "bool-key": pickle.dumps({"corpus": [{True: 0}]}, 2),
    "int-key-outside-corpus": pickle.dumps({"corpus": [1], "other": {0: 1}}, 2),
    "int-key-top-level": pickle.dumps({"corpus": [1], 5: 0}, 4),
    "int-key-proto-0-setitem": wrap(b"(dI1\nI2\ns"),
    "bool-key-proto-0": wrap(b"(dI01\nI2\ns"),
    "list-key": wrap(b"}]K\x01s", P2),
    "bytearray-key": wrap(b"}\x96\x01\x00\x00\x00\x00\x00\x00\x00aK\x01s", b"\x80\x05"),
    # Sets and anything naming a global
    **per_protocol("set", pickled({1, 2}, range(2, 6))),
    **per_protocol("frozenset", pickled(frozenset(["a"]), range(2, 6))),
    "empty-set": wrap(b"\x8f", P4),
    "additems": wrap(b"](K\x01\x90", P4),
    "frozenset-op": wrap(b"(K\x01\x91", P4),
    "global": wrap(b"cbuiltins\nlen\n"),
    "stack-global": wrap(b"\x8c\x08builtins\x8c\x03len\x93", P4),
    "reduce": wrap(b"Vabc\n(Vx\ntR"),
    "build": wrap(b"(l(dVa\nI1\nsb"),
    "inst": wrap(b"(ibuiltins\nlist\n"),
    "obj": wrap(b"(Vabc\no"),
    "newobj": wrap(b"Vabc\n)\x81", P2),
    "newobj-ex": wrap(b"Vabc\n)}\x92", P4),
    "ext1": wrap(b"\x82\x01", P2),
    "ext2": wrap(b"\x83\x01\x00", P2),
    "ext4": wrap(b"\x84\x01\x00\x00\x00", P2),
    "persid": wrap(b"Pabc\n"),
    "binpersid": wrap(b"Vabc\nQ"),
    "next-buffer": wrap(b"\x97", b"\x80\x05"),
    "readonly-buffer": wrap(b"C\x01x\x98", b"\x80\x05"),
    # Nesting
    **{
        f"{kind.__name__}-too-deep": pickle.dumps({"corpus": [nest(kind, MAX_DEPTH - 1, 0)]}, 2)
        for kind in (list, tuple, dict)
    },
    "too-deep-proto-0": pickle.dumps({"corpus": [nest(list, MAX_DEPTH - 1, 0)]}, 0),
    # The list of pairs, the pair and the corpus list are three levels.
    "too-deep-pairs": pickle.dumps([("corpus", [nest(list, MAX_DEPTH - 2, 0)])], 2),
    # Recursion, and containers changed after the memo handed them out again
    **per_protocol("recursive-list", pickled(recursive_list())),
    **per_protocol("recursive-dict", pickled(recursive_dict())),
    **per_protocol("recursive-tuple", pickled(recursive_through_tuple())),
    "list-changed-after-get": wrap(b"(]q\x01h\x01K\x05at", P2),
    "dict-changed-after-get": wrap(b"(}q\x01h\x01X\x01\x00\x00\x00kK\x05st", P2),
    "list-changed-after-get-in-tuple": wrap(b"]q\x01\x85h\x01K\x05a\x86", P2),
    "list-appends-after-get": wrap(b"(]q\x01h\x01(K\x05K\x06et", P2),
    "list-changed-after-dup": wrap(b"]2K\x01a\x86", P2),
    "dict-changed-after-dup": wrap(b"}2" + u("a") + b"K\x01s\x86", P2),
    # Protocol 0 numbers and memo indices that are not plain decimal
    "int-hex": wrap(b"I0x10\n"),
    "int-space": wrap(b"I 5\n"),
    "int-underscore": wrap(b"I1_0\n"),
    "int-leading-zeros": wrap(b"I007\n"),
    "int-octal-looking": wrap(b"I010\n"),
    "int-false-trailing-space": wrap(b"I00 \n"),
    "int-empty": wrap(b"I\n"),
    "long-hex": wrap(b"L0x10L\n"),
    "long-space": wrap(b"L 5L\n"),
    "long-underscore": wrap(b"L1_0L\n"),
    "long-leading-zeros": wrap(b"L007L\n"),
    "long-empty": wrap(b"L\n"),
    "long-only-l": wrap(b"LL\n"),
    "float-space": wrap(b"F 1.5\n"),
    "float-hex": wrap(b"F0x1p3\n"),
    "float-underscore": wrap(b"F1_0.5\n"),
    "put-space": wrap(PAD + b"Vx\np 1\n"),
    "put-plus": wrap(PAD + b"Vx\np+1\n"),
    "put-negative": wrap(PAD + b"Vx\np-1\n"),
    "put-underscore": wrap(PAD + b"Vx\np1_0\n"),
    "get-space": wrap(b"Vx\np0\n0g 0\n"),
    "get-plus": wrap(b"Vx\np0\n0g+0\n"),
    "get-underscore": wrap(PAD + b"Vx\np10\n0g1_0\n"),
    "get-hex": wrap(b"Vx\np0\n0g0x0\n"),
    # Stacks that do not add up, and unknown opcodes
    "stop-on-empty-stack": b".",
    "pop-on-empty-stack": b"0.",
    "dup-on-empty-stack": b"2.",
    "put-on-mark": wrap(b"(p0\n0"),
    "mark-left-on-top": wrap(b"K\x01(", P2),
    "tuple-without-mark": wrap(b"K\x01t"),
    "appends-without-mark": wrap(b"]K\x01e", P2),
    "dict-odd-items": wrap(b"(Va\nd"),
    "setitems-odd-items": wrap(b"}(K\x01u", P2),
    "get-never-put": wrap(b"g5\n"),
    "binget-never-put": wrap(b"h\x05", P2),
    "append-into-tuple": wrap(b")K\x01a", P2),
    "appends-into-tuple": wrap(b")(K\x01e", P2),
    "append-into-dict": wrap(b"}K\x01a", P2),
    "setitem-into-list": wrap(b"]" + u("a") + b"K\x01s", P2),
    "setitems-into-tuple": wrap(b")(" + u("a") + b"K\x01u", P2),
    "unknown-opcode": wrap(b"\xff"),
}

# Errors pickle.loads, or dict() on a list of pairs, raises as well.
OTHER_ERRORS = {
    "unsupported-protocol": (wrap(b"K\x02", b"\x80\x06"), ValueError),
    "float-overflow": (wrap(b"F1e400\n"), OverflowError),
    "pairs-item-not-a-pair": (pickle.dumps([("corpus", [1]), 5], 0), TypeError),
    "pairs-item-of-one": (pickle.dumps([("corpus",)], 2), ValueError),
    "pairs-item-of-three": (pickle.dumps([("corpus", [1]), (1, 2, 3)], 2), ValueError),
}

UNICODE_ERRORS = {
    "binunicode-invalid-byte": wrap(b"X\x01\x00\x00\x00\xff"),
    "binunicode-overlong": wrap(b"X\x02\x00\x00\x00\xc0\x80"),
    "binunicode-past-max": wrap(b"X\x04\x00\x00\x00\xf4\x90\x80\x80"),
    "binunicode-cut-sequence": wrap(b"X\x03\x00\x00\x00a\xe6\x97"),
    "short-binunicode-lone-continuation": wrap(b"\x8c\x01\x80", P4),
    "binunicode8-invalid": wrap(b"\x8d\x01\x00\x00\x00\x00\x00\x00\x00\xfe", P4),
    "dict-key-invalid": wrap(b"}X\x01\x00\x00\x00\xffK\x01s", P2),
    "unicode-truncated-escape": wrap(b"V\\u00zz\n"),
    "unicode-escape-past-max": wrap(b"V\\U00110000\n"),
    "binstring-not-ascii": wrap(b"T\x01\x00\x00\x00\xff"),
    "short-binstring-not-ascii": wrap(b"U\x01\x80"),
}


@pytest.mark.parametrize(
    "raw, error",
    [pytest.param(raw, pickle.UnpicklingError, id=name) for name, raw in REFUSED.items()]
    + [pytest.param(raw, UnicodeDecodeError, id=name) for name, raw in UNICODE_ERRORS.items()]
    + [pytest.param(raw, error, id=name) for name, (raw, error) in OTHER_ERRORS.items()]
    + [pytest.param(b"", EOFError, id="empty")],
)
def test_refused(tmp_path, raw, error):
    with pytest.raises(error):
        load(tmp_path, raw)


TRUNCATED_SOURCE = {"corpus": [["abc", 1.5, -(2**70), "x" * 300, (1, 2), {"k": None, "l": [True]}]]}


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_truncated(tmp_path, protocol):
    raw = pickle.dumps(TRUNCATED_SOURCE, protocol=protocol)
    # A cut between two opcodes outside a frame leaves a whole pickle without
    # its STOP, which pickle reports as EOFError; every other cut is truncation.
    between = {pos for _, _, pos in pickletools.genops(raw)} if protocol < 4 else {2}
    wrong = []
    for cut in range(1, len(raw)):
        allowed = (EOFError, pickle.UnpicklingError) if cut in between else pickle.UnpicklingError
        try:
            load(tmp_path, raw[:cut])
        except allowed:
            continue
        except Exception as error:
            wrong.append((cut, f"{type(error).__name__}: {error}"))
        else:
            wrong.append((cut, "loaded"))
    assert not wrong
