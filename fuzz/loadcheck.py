"""What loading one model or corpus file must do, worked out independently of
the module, and the checks that compare it with what the module did.

Shared by the fuzz harness (fuzz_load.py) and the regression tests, which
replay every seed through check_input().

An input is one selector byte followed by the file's bytes. The selector
picks the class whose load_model reads the file, or load_corpus. For each
input the file is predicted in plain Python: a walk of its opcodes that
refuses what the module's reader refuses and fails where the interpreter's
unpickler fails, in the order they come (the values of scalars are the
interpreter's own); the value it builds is checked against the restricted
unpickler's; then dict() on the top level, each key of the class's read
order converted by the file rules, and the consistency checks. The module
must then raise exactly the predicted error and leave exactly the predicted
state, on a fresh object and on one that already holds a built model.
"""

import io
import math
import os
import pickle
import pickletools
import re
import struct
import warnings

import quillrank


class Finding(AssertionError):
    """The module did something other than what the file calls for."""


class OracleError(AssertionError):
    """The walk and the interpreter's unpickler disagree on a file the walk
    accepts: a fault of this harness, not of the module."""


# ---------------------------------------------------------------------------
# Classes, their file keys and the attributes the keys land in

COMMON_READ = [
    ("dl", "counts", "dl"),
    ("avgdl", "double", "avgdl"),
    ("doc_n", "count", "doc_n"),
    ("freq", "doc_terms", "freq"),
    ("df", "term_doubles", "df"),
    ("tf", "term_vectors", "tf"),
    ("idf", "term_doubles", "idf"),
]
NO_AVGDL = [entry for entry in COMMON_READ if entry[0] != "avgdl"]

# (key, kind, attribute) in the order load_model reads them. BM25F's field_df
# is no attribute: only the re-saved file shows it.
READ = {
    "Base": [],
    "TFIDF": NO_AVGDL,
    "BM25": [("k", "double", "k"), ("b", "double", "b")] + COMMON_READ,
    "BM11": [("k", "double", "k")] + COMMON_READ,
    "BM15": [("k", "double", "k")] + COMMON_READ,
    "BM25L": [("k", "double", "k"), ("b", "double", "b"), ("delta", "double", "delta")] + COMMON_READ,
    "BM25Plus": [("k", "double", "k"), ("b", "double", "b"), ("delta", "double", "delta")] + COMMON_READ,
    "BM25T": [
        ("k", "double", "k"),
        ("b", "double", "b"),
        ("eps", "double", "eps"),
        ("max_iter", "u32", "max_iter"),
        ("optk_set", "term_doubles", "optk_set"),
    ]
    + COMMON_READ,
    "BM25F": [
        ("k", "double", "k"),
        ("b", "doubles", "b"),
        ("w", "doubles", "w"),
        ("field_dl", "field_counts", "field_dl"),
        ("field_avgdl", "doubles", "field_avgdl"),
        ("doc_n", "count", "doc_n"),
        ("field_freq", "field_doc_terms", "field_freq"),
        ("total_df", "term_doubles", "total_df"),
        ("field_df", "field_term_doubles", None),
        ("tf", "term_vectors", "tf"),
        ("idf", "term_doubles", "idf"),
    ],
}

# The order save_model writes the keys in.
WRITE = {name: [key for key, _, _ in read] for name, read in READ.items()}
WRITE["BM25F"] = ["k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq", "field_df",
                  "total_df", "tf", "idf"]

BASE_ATTRS = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
ATTRS = {
    name: BASE_ATTRS + [attr for _, _, attr in READ[name] if attr and attr not in BASE_ATTRS]
    for name in READ
}

# The selector byte modulo this list's length picks the target.
TARGETS = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F", "corpus"]

CORPUS = [["a", "b", "c"], ["b", "b", "d"], ["c", "e"], ["a", "d", "é"]]
FIELD_CORPUS = [CORPUS, [["x"], ["y", "a"], [], ["x", "x"]]]


def prebuilt(name):
    """An object that already holds a model of its own, so a load that
    should change nothing has something to change."""
    cls = quillrank.Base if name == "corpus" else getattr(quillrank, name)
    model = cls()
    if name == "BM25F":
        model.set_model(FIELD_CORPUS)
    elif name in ("Base", "corpus"):
        model.init(CORPUS)
        model.set_idf()
        model.tf = {"a": [1.0, 0.0, 0.0, 1.0]}
    else:
        model.set_model(CORPUS)
    return model


# ---------------------------------------------------------------------------
# Predicted outcomes

REFUSAL = "not a plain-data model file: "
BUDGET = REFUSAL + "it refers to the same values so often"


class Outcome:
    """What a load must do: raise `error` (a type) with `message`, compared
    as `match` says ("exact", "prefix", "entry" for a conversion error, or
    "any"), or succeed (error None) with `values` (the converted entries,
    or {"corpus": ...})."""

    def __init__(self, error=None, message=None, match="exact", values=None, got=None):
        self.error = error
        self.message = message
        self.match = match
        self.values = values or {}
        self.got = got  # the ", got ..." of a conversion error
        self.budget = False  # converting might also meet the copy budget

    def __repr__(self):
        return f"Outcome({self.error}, {self.message!r}, {self.match})"


class Predicted(Exception):
    """Raised inside the walk and the conversion with the outcome."""

    def __init__(self, error, message, match="exact", got=None):
        super().__init__(message)
        self.outcome = Outcome(error, message, match, got=got)


def _refuse(why):
    raise Predicted(pickle.UnpicklingError, REFUSAL + why)


def _unpickling(message, match="exact"):
    raise Predicted(pickle.UnpicklingError, message, match)


# ---------------------------------------------------------------------------
# The reader, walked opcode by opcode from pickletools' table

OPS = {op.code.encode("latin-1")[0]: op.name for op in pickletools.opcodes}
# Everything that names a global, calls, builds or extends an object, reads
# a persistent id or an out-of-band buffer, or makes a set.
REFUSED = {"GLOBAL", "INST", "STACK_GLOBAL", "OBJ", "REDUCE", "BUILD", "NEWOBJ", "NEWOBJ_EX",
           "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID", "NEXT_BUFFER", "READONLY_BUFFER",
           "EMPTY_SET", "ADDITEMS", "FROZENSET"}
MAX_DEPTH = 100
MAX_INT_DIGITS = 4300
U64 = (1 << 64) - 1

_FLOAT_LINE = re.compile(rb"[+-]?(?:inf|infinity|nan|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)", re.IGNORECASE)
_MEMO_LINE = re.compile(rb"0|[1-9][0-9]{0,18}")
_CONTAINERS = (list, tuple, dict)


def _past_end(length, at):
    return f"a length of {length} bytes at byte {at} that runs past the end of the file"


def _scalar(opcode, text):
    """The interpreter's value for one text-line opcode (INT, LONG, FLOAT,
    STRING, UNICODE), or the error it raises for it."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # STRING's invalid escapes warn
            return pickle.loads(opcode + text + b"\n.")
    except (ValueError, OverflowError, pickle.UnpicklingError) as e:  # UnicodeDecodeError included
        raise Predicted(type(e), str(e)) from None


def _decode(data, encoding, errors="strict"):
    try:
        return data.decode(encoding, errors)
    except UnicodeDecodeError as e:
        raise Predicted(UnicodeDecodeError, str(e)) from None


class Walk:
    """The module's reader, step by step. `value` is what STOP returns;
    `uses[id]` counts the times a container was pushed (made, DUP, GET):
    one that was pushed twice can no longer change. `memo_max` is the
    largest memo index the file set."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.at = 0
        self.frame_end = 0
        self.stack = []
        self.marks = []
        self.memo = {}
        self.memo_max = 0
        self.uses = {}
        self.depth = {}
        self.made = []  # every container, so that ids stay unique
        self.value = self.run()

    # -- input
    def fixed(self, n):
        self.check_frame(self.at, 1 + n)
        if self.pos + n > len(self.data):
            _unpickling("pickle data was truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def number(self, n, signed=False):
        return int.from_bytes(self.fixed(n), "little", signed=signed)

    def line(self):
        nl = self.data.find(b"\n", self.pos)
        if nl < 0:
            _unpickling("pickle data was truncated")
        self.check_frame(self.at, nl - self.at + 1)
        text = self.data[self.pos:nl]
        self.pos = nl + 1
        return text

    def counted(self, length):
        if length > U64 - self.pos:
            _refuse(_past_end(length, self.at))
        self.check_frame(self.at, self.pos + length - self.at)
        if self.pos + length > len(self.data):
            _refuse(_past_end(length, self.at))
        out = self.data[self.pos:self.pos + length]
        self.pos += length
        return out

    def check_frame(self, at, extent):
        if self.frame_end and at + extent > self.frame_end:
            _refuse(f"opcode at byte {at} crossing the end of its frame")

    def enter_frame(self):
        if self.frame_end:
            _refuse(f"FRAME inside a frame at byte {self.at}")
        if self.pos + 8 > len(self.data):
            _unpickling("pickle data was truncated")
        length = int.from_bytes(self.data[self.pos:self.pos + 8], "little")
        self.pos += 8
        if length > U64 - self.pos or self.pos + length > len(self.data):
            _refuse(_past_end(length, self.at))
        if length:
            self.frame_end = self.pos + length

    # -- stack
    def fence(self):
        return self.marks[-1] if self.marks else 0

    def underflow(self):
        _unpickling("unpickling stack underflow", "prefix")

    def pop(self):
        if len(self.stack) <= self.fence():
            self.underflow()
        return self.stack.pop()

    def top(self):
        if len(self.stack) <= self.fence():
            self.underflow()
        return self.stack[-1]

    def pop_mark(self):
        if not self.marks:
            _unpickling("could not find MARK")
        return self.marks.pop()

    def pushed_again(self, v):
        if type(v) in _CONTAINERS:
            self.uses[id(v)] += 1
        self.stack.append(v)

    # -- containers
    def new(self, container):
        self.made.append(container)
        self.uses[id(container)] = 1
        self.depth[id(container)] = 1
        return container

    def deepen(self, parent, item):
        if type(item) in _CONTAINERS:
            d = self.depth[id(item)]
            if d >= MAX_DEPTH:
                _refuse(f"containers nested more than {MAX_DEPTH} deep at byte {self.at}")
            self.depth[id(parent)] = max(self.depth[id(parent)], d + 1)

    def changeable(self, target, opcode):
        t = type(target)
        if t not in (list, dict):
            _refuse(f"{opcode} into a {t.__name__} at byte {self.at}")
        if self.uses[id(target)] > 1:
            _refuse(f"a {t.__name__} modified after it was referenced again, at byte {self.at}")

    def append(self, target, items):
        self.changeable(target, "APPEND")
        if type(target) is dict:
            _refuse(f"APPEND into a dict at byte {self.at}")
        for item in items:
            self.deepen(target, item)
            target.append(item)

    def setitems(self, target, items, opcode="SETITEMS"):
        self.changeable(target, "SETITEM")
        if type(target) is list:
            _refuse(f"SETITEM into a list at byte {self.at}")
        if len(items) % 2:
            _unpickling(f"odd number of items for {opcode}")
        for key in items[::2]:
            if type(key) not in (str, bytes):
                _refuse(f"a dict key of type {type(key).__name__} at byte {self.at}; keys must be str or bytes")
        for key, value in zip(items[::2], items[1::2]):
            self.deepen(target, value)
            target[key] = value

    def tuple_from(self, start):
        depth = 1
        for item in self.stack[start:]:
            if type(item) in _CONTAINERS:
                d = self.depth[id(item)]
                if d >= MAX_DEPTH:
                    _refuse(f"containers nested more than {MAX_DEPTH} deep at byte {self.at}")
                depth = max(depth, d + 1)
        made = tuple(self.stack[start:])
        del self.stack[start:]
        # Every empty tuple is one object: its count of uses means nothing,
        # and tuples never change anyway.
        self.made.append(made)
        self.uses[id(made)] = 1
        self.depth[id(made)] = depth
        return made

    # -- numbers written as text
    def int_line(self, text, opcode):
        sign = text[:1] in (b"-", b"+")
        digits = text[1:] if sign else text
        plain = digits.isdigit()
        if plain and len(digits) > 1 and digits[:1] == b"0":
            # A leading zero is octal to the unpickler, except in INT's
            # "00" and "01" (False and True) and in a LONG of zeros.
            plain = text in (b"00", b"01") if opcode == b"I" else not digits.strip(b"0")
        if not plain:
            _refuse(f"a number at byte {self.at} that is not plain decimal digits")
        if len(digits) > MAX_INT_DIGITS:
            raise Predicted(ValueError, None, "any")
        return _scalar(opcode, text)

    def memo_index(self, text):
        if not _MEMO_LINE.fullmatch(text):
            _refuse(f"a memo index at byte {self.at} that is not a plain number")
        return int(text)

    def memo_put(self, index):
        self.memo[index] = self.top()
        self.memo_max = max(self.memo_max, index)

    def memo_get(self, index):
        if index not in self.memo:
            _unpickling(f"Memo value not found at index {index}")
        self.pushed_again(self.memo[index])

    # -- the loop
    def run(self):
        data = self.data
        push = self.stack.append
        while True:
            if self.pos >= len(data):
                raise Predicted(EOFError, "Ran out of input")
            self.at = at = self.pos
            if self.frame_end and at >= self.frame_end:
                self.frame_end = 0
            code = data[at]
            name = OPS.get(code)
            if name in REFUSED:
                _refuse(f"{name} at byte {at}")
            self.pos += 1
            if name == "MARK":
                self.marks.append(len(self.stack))
            elif name == "STOP":
                return self.pop()
            elif name == "POP":
                if self.marks and self.marks[-1] == len(self.stack):
                    self.marks.pop()
                else:
                    self.pop()
            elif name == "POP_MARK":
                del self.stack[self.pop_mark():]
            elif name == "DUP":
                self.pushed_again(self.top())
            elif name == "NONE":
                push(None)
            elif name in ("NEWTRUE", "NEWFALSE"):
                push(name == "NEWTRUE")
            elif name == "INT":
                push(self.int_line(self.line(), b"I"))
            elif name == "LONG":
                text = self.line()
                push(self.int_line(text[:-1] if text.endswith(b"L") else text, b"L"))
            elif name == "FLOAT":
                text = self.line()
                if not _FLOAT_LINE.fullmatch(text):
                    _refuse(f"a float at byte {at} that is not a plain decimal number")
                try:
                    push(_scalar(b"F", text))
                except Predicted as p:
                    p.outcome.match = "any"  # an overflow, in words of the module's own
                    raise
            elif name == "BININT":
                push(self.number(4, signed=True))
            elif name == "BININT1":
                push(self.number(1))
            elif name == "BININT2":
                push(self.number(2))
            elif name == "LONG1":
                push(int.from_bytes(self.counted(self.number(1)), "little", signed=True))
            elif name == "LONG4":
                n = self.number(4)
                if n & 0x80000000:
                    _unpickling("LONG pickle has negative byte count")
                push(int.from_bytes(self.counted(n), "little", signed=True))
            elif name == "BINFLOAT":
                push(struct.unpack(">d", self.fixed(8))[0])
            elif name == "STRING":
                push(_scalar(b"S", self.line()))
            elif name == "UNICODE":
                push(_scalar(b"V", self.line()))
            elif name in ("BINSTRING", "SHORT_BINSTRING"):
                push(_decode(self.counted(self.number(4 if name == "BINSTRING" else 1)), "ascii"))
            elif name in ("BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8"):
                width = {"BINUNICODE": 4, "SHORT_BINUNICODE": 1, "BINUNICODE8": 8}[name]
                push(_decode(self.counted(self.number(width)), "utf-8", "surrogatepass"))
            elif name in ("BINBYTES", "SHORT_BINBYTES", "BINBYTES8"):
                width = {"BINBYTES": 4, "SHORT_BINBYTES": 1, "BINBYTES8": 8}[name]
                push(bytes(self.counted(self.number(width))))
            elif name == "BYTEARRAY8":
                push(bytearray(self.counted(self.number(8))))
            elif name == "EMPTY_TUPLE":
                push(self.tuple_from(len(self.stack)))
            elif name == "TUPLE":
                push(self.tuple_from(self.pop_mark()))
            elif name in ("TUPLE1", "TUPLE2", "TUPLE3"):
                n = int(name[-1])
                if len(self.stack) < self.fence() + n:
                    self.underflow()
                push(self.tuple_from(len(self.stack) - n))
            elif name == "EMPTY_LIST":
                push(self.new([]))
            elif name == "EMPTY_DICT":
                push(self.new({}))
            elif name in ("LIST", "DICT"):
                m = self.pop_mark()
                items = self.stack[m:]
                del self.stack[m:]
                if name == "DICT":
                    if len(items) % 2:
                        _unpickling("odd number of items for DICT")
                    container = self.new({})
                    self.setitems(container, items, "DICT")
                else:
                    container = self.new([])
                    self.append(container, items)
                push(container)
            elif name == "APPEND":
                if len(self.stack) < self.fence() + 2:
                    self.underflow()
                self.append(self.stack[-2], self.stack[-1:])
                del self.stack[-1:]
            elif name in ("APPENDS", "SETITEMS"):
                m = self.pop_mark()
                if m <= self.fence() or m == 0:
                    self.underflow()
                if name == "APPENDS":
                    self.append(self.stack[m - 1], self.stack[m:])
                else:
                    self.setitems(self.stack[m - 1], self.stack[m:])
                del self.stack[m:]
            elif name == "SETITEM":
                if len(self.stack) < self.fence() + 3:
                    self.underflow()
                self.setitems(self.stack[-3], self.stack[-2:])
                del self.stack[-2:]
            elif name == "PUT":
                self.memo_put(self.memo_index(self.line()))
            elif name == "BINPUT":
                self.memo_put(self.number(1))
            elif name == "LONG_BINPUT":
                self.memo_put(self.number(4))
            elif name == "MEMOIZE":
                self.memo_put(len(self.memo))
            elif name == "GET":
                self.memo_get(self.memo_index(self.line()))
            elif name == "BINGET":
                self.memo_get(self.number(1))
            elif name == "LONG_BINGET":
                self.memo_get(self.number(4))
            elif name == "PROTO":
                proto = self.number(1)
                if proto > 5:
                    raise Predicted(ValueError, f"unsupported pickle protocol: {proto}")
            elif name == "FRAME":
                self.enter_frame()
            else:
                c = code
                key = chr(c) if 0x20 <= c <= 0x7E and c not in b"'\\" else f"\\x{c:02x}"
                _unpickling(f"invalid load key, '{key}'.")


class PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden: model files hold plain data only")


# The interpreter's unpickler sizes its memo by the largest index; past this
# the cross-check is skipped rather than made to allocate gigabytes.
CROSS_CHECK_MEMO = 1 << 16


def read_file(data):
    """The Walk of a file the reader accepts, or the Outcome of one it does
    not. An accepted file must unpickle to the same value."""
    try:
        walk = Walk(data)
    except Predicted as p:
        return p.outcome
    if walk.memo_max < CROSS_CHECK_MEMO:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                reference = PlainUnpickler(io.BytesIO(data)).load()
        except Exception as e:  # noqa: BLE001 -- reported as the harness's own fault
            raise OracleError(f"the walk accepts a file the unpickler refuses: {type(e).__name__}: {e}") from e
        if not same(walk.value, reference, ordered=True):
            raise OracleError("the walk and the unpickler read different values")
    return walk


# ---------------------------------------------------------------------------
# dict() on the top level, and the conversion rules

def _tname(v):
    return type(v).__name__


def top_entries(top):
    """dict(top), where a key of a pair must be str or bytes."""
    if type(top) is dict:
        return top
    if type(top) not in (list, tuple, str, bytes, bytearray):
        raise Predicted(TypeError, f"'{_tname(top)}' object is not iterable")
    out = {}
    for i, item in enumerate(top):
        if type(item) not in (list, tuple, dict, str, bytes, bytearray):
            raise Predicted(TypeError, f"cannot convert dictionary update sequence element #{i} to a sequence")
        pair = list(item)
        if len(pair) != 2:
            raise Predicted(ValueError, f"dictionary update sequence element #{i} has length {len(pair)}; 2 is required")
        if type(pair[0]) not in (str, bytes):
            _refuse(f"a dict key of type {_tname(pair[0])}; keys must be str or bytes")
        out[pair[0]] = pair[1]
    return out


class Converter:
    """The file rules for one entry at a time. Raises Predicted; counts the
    items copied out of containers pushed more than once (the module's
    copy budget) as an upper bound in `copied`."""

    def __init__(self, uses):
        self.uses = uses
        self.key = None
        self.copied = 0

    def wrong(self, got):
        raise Predicted(RuntimeError, f"model file entry '{self.key}': expected ", "entry", got=got)

    def charge(self, v, items):
        if self.uses.get(id(v), 1) > 1:
            self.copied += items + 1

    def number(self, v):
        t = type(v)
        if t is float:
            return v
        if t is bool or t is int:
            try:
                return float(v)
            except OverflowError:
                self.wrong("an int")
        self.wrong(_tname(v))

    def count(self, v, top=U64):
        if type(v) is bool:
            return int(v)
        if type(v) is not int:
            self.wrong(_tname(v))
        if not 0 <= v <= top:
            self.wrong(str(v) if -(1 << 63) <= v < 1 << 63 else "an int")
        return v

    @staticmethod
    def term(k):
        raw = k.encode("utf-8", "surrogatepass") if type(k) is str else k
        _decode(raw, "utf-8")
        return raw

    def seq(self, v):
        if type(v) not in (list, tuple):
            self.wrong(_tname(v))
        return v

    def mapping(self, v):
        if type(v) is not dict:
            self.wrong(_tname(v))
        return v

    def numbers(self, v):
        out = [self.number(x) for x in self.seq(v)]
        self.charge(v, len(out))
        return out

    def counts(self, v):
        out = [self.count(x) for x in self.seq(v)]
        self.charge(v, len(out))
        return out

    def term_map(self, v, value):
        # A term set twice by the dict keeps its last value; the same bytes
        # as str and as bytes keep the first.
        out = {}
        for k, x in self.mapping(v).items():
            raw = self.term(k)
            converted = value(x)
            out.setdefault(raw, converted)
        self.charge(v, len(v))
        return out

    doubles = numbers

    def term_doubles(self, v):
        return self.term_map(v, self.number)

    def term_vectors(self, v):
        return self.term_map(v, self.numbers)

    def doc_terms(self, v):
        out = [self.term_map(d, self.count) for d in self.seq(v)]
        self.charge(v, len(out))
        return out

    def fields(self, v, convert):
        out = [convert(f) for f in self.seq(v)]
        self.charge(v, len(out))
        return out

    def convert(self, kind, v):
        if kind == "double":
            return self.number(v)
        if kind == "count":
            return self.count(v)
        if kind == "u32":
            return self.count(v, (1 << 32) - 1)
        if kind.startswith("field_"):
            return self.fields(v, getattr(self, kind[len("field_"):]))
        return getattr(self, kind)(v)


def disagreement(name, values):
    """Why the converted entries of a complete file disagree, or None."""
    n = values["doc_n"]
    for key, weights in values["tf"].items():
        if len(weights) < n:
            return f"tf {key!r} has {len(weights)} weights for {n} documents"
    if name == "BM25F":
        fields = len(values["field_dl"])
        if fields == 0 and n > 0:
            return f"doc_n = {n} but no fields"
        others = [len(values[k]) for k in ("field_avgdl", "field_freq", "field_df")]
        if any(count != fields for count in others):
            return f"per-field counts {fields} and {others}"
        for i in range(fields):
            if len(values["field_dl"][i]) < n or len(values["field_freq"][i]) < n:
                return f"field {i} is short of {n} documents"
    elif len(values["dl"]) < n or len(values["freq"]) < n:
        return f"dl or freq is short of {n} documents"
    return None


# The module refuses a file whose shared containers would be copied into more
# than 8 x the file's size + 64 MiB, at 16 bytes an item; below the 64 MiB
# alone the refusal cannot come.
BUDGET_ITEMS = (64 << 20) // 16


# A file whose first 8 bytes are a few bits from the compact signature is
# still read as a pickle by load_model, and its refusal names the likely
# cause first (a damaged compact file); load_corpus is not told.
COMPACT_MAGIC = b"\x89QRK\r\n\x1a\n"
NEAR_MAGIC_BITS = 3
NEAR_MAGIC_ERRORS = (pickle.UnpicklingError, UnicodeDecodeError, EOFError, ValueError, OverflowError)


def near_magic_bits(data):
    if len(data) < len(COMPACT_MAGIC):
        return None
    bits = sum(bin(a ^ b).count("1") for a, b in zip(data, COMPACT_MAGIC))
    return bits if 0 < bits <= NEAR_MAGIC_BITS else None


def predict(name, data):
    """What loading the file `data` into a `name` (or load_corpus) must do."""
    outcome = predict_pickle(name, data)
    bits = near_magic_bits(data)
    if name == "corpus" or bits is None or outcome.error not in NEAR_MAGIC_ERRORS:
        return outcome
    note = (f"not a plain-data model file: it looks like a damaged compact model file: its first 8 bytes "
            f"are {bits} bit{'' if bits == 1 else 's'} away from the compact file signature; read as a pickle: ")
    return Outcome(pickle.UnpicklingError, note, "prefix")


def predict_pickle(name, data):
    """What reading `data` as a pickle into a `name` (or load_corpus) must do."""
    walk = read_file(data)
    if isinstance(walk, Outcome):
        return walk
    try:
        entries = top_entries(walk.value)
        if name == "corpus":
            if "corpus" not in entries:
                return Outcome(KeyError, repr("corpus"))
            value = entries["corpus"]
            if type(value) is not list:
                try:
                    value = list(value)
                except TypeError as e:
                    return Outcome(TypeError, str(e))
            return Outcome(values={"corpus": value})
        converter = Converter(walk.uses)
        values = {}
        outcome = None
        try:
            for key, kind, _ in READ[name]:
                if key not in entries:
                    raise Predicted(KeyError, repr(key))
                converter.key = key
                values[key] = converter.convert(kind, entries[key])
            if disagreement(name, values):
                raise Predicted(ValueError, "inconsistent model file: ", "prefix")
            outcome = Outcome(values=values)
        except Predicted as p:
            outcome = p.outcome
        outcome.budget = converter.copied > BUDGET_ITEMS
        return outcome
    except Predicted as p:
        return p.outcome


# ---------------------------------------------------------------------------
# Comparing states

def as_attribute(kind, value):
    """A converted value as reading its attribute gives it: terms decoded."""
    if kind in ("term_doubles", "term_vectors"):
        return {k.decode("utf-8"): v for k, v in value.items()}
    if kind == "doc_terms":
        return [{k.decode("utf-8"): c for k, c in d.items()} for d in value]
    if kind == "field_doc_terms":
        return [[{k.decode("utf-8"): c for k, c in d.items()} for d in f] for f in value]
    if kind == "field_term_doubles":
        return [{k.decode("utf-8"): v for k, v in d.items()} for d in value]
    return value


def snapshot(model, name):
    return {attr: getattr(model, attr) for attr in ATTRS["Base" if name == "corpus" else name]}


_FLOAT = {float}


def _floats_same(x, y):
    """For two lists of equal length: True or False when both hold floats
    only, None otherwise."""
    if set(map(type, x)) != _FLOAT or set(map(type, y)) != _FLOAT:
        return None
    fmt = f"<{len(x)}d"
    if struct.pack(fmt, *x) == struct.pack(fmt, *y):
        return True
    return all(a == b and math.copysign(1, a) == math.copysign(1, b) or a != a and b != b
               for a, b in zip(x, y))


def same(a, b, ordered=False):
    """Structural equality in which floats compare by bits (any NaN equals
    any NaN) and ints never equal floats; `ordered` compares the order of
    dict keys too. Iterative, and safe on the deep structures a hostile file
    can build."""
    stack = [(a, b)]
    seen = set()
    while stack:
        x, y = stack.pop()
        t = type(x)
        if t is not type(y):
            return False
        if t is float:
            if not (x != x and y != y) and struct.pack("<d", x) != struct.pack("<d", y):
                return False
        elif t is list or t is tuple:
            if len(x) != len(y):
                return False
            if not x:
                continue
            if type(x[0]) is float:
                verdict = _floats_same(x, y)
                if verdict is not None:
                    if not verdict:
                        return False
                    continue
            if (id(x), id(y)) in seen:
                continue
            seen.add((id(x), id(y)))
            stack.extend(zip(x, y))
        elif t is dict:
            if len(x) != len(y) or ordered and list(x) != list(y):
                return False
            if (id(x), id(y)) in seen:
                continue
            seen.add((id(x), id(y)))
            for k, v in x.items():
                if k not in y:
                    return False
                stack.append((v, y[k]))
        elif x != y:
            return False
    return True


def expect(cond, what, *details):
    if not cond:
        raise Finding(what + "".join(f"\n  {d!r}" for d in details))


def expected_state(name, before, outcome):
    state = dict(before)
    if outcome.error is None:
        for key, kind, attr in READ.get(name, []):
            if attr:
                state[attr] = as_attribute(kind, outcome.values[key])
    return state


def fingerprint(state):
    # An unchanged member reads back in the same order with the same bits,
    # so its pickle is the same bytes; anything else goes through same().
    return {attr: pickle.dumps(value, protocol=5) for attr, value in state.items()}


def check_state(model, name, before, outcome, who, before_prints=None):
    after = snapshot(model, name)
    want = expected_state(name, before, outcome)
    loaded = outcome.error is None
    for attr in want:
        if before_prints and not loaded and pickle.dumps(after[attr], protocol=5) == before_prints[attr]:
            continue
        expect(same(after[attr], want[attr]), f"{who}: {attr} is not as the load should leave it",
               outcome, after[attr], want[attr])
    return after


def run_load(model, name, path):
    try:
        if name == "corpus":
            return model.load_corpus(path), None
        model.load_model(path)
        return None, None
    except Exception as e:  # compared with the prediction by the caller
        return None, e


def check_error(error, outcome, who):
    if outcome.budget and type(error) is pickle.UnpicklingError and str(error).startswith(BUDGET):
        return
    if outcome.error is None:
        expect(error is None, f"{who}: the load should succeed but raised", type(error), str(error))
        return
    expect(error is not None, f"{who}: the load should raise {outcome.error.__name__}", outcome)
    expect(type(error) is outcome.error, f"{who}: wrong exception", type(error), str(error), outcome)
    text = repr(error.args[0]) if isinstance(error, KeyError) and error.args else str(error)
    if outcome.match == "exact":
        expect(text == outcome.message, f"{who}: wrong message", text, outcome)
    elif outcome.match == "prefix":
        expect(text.startswith(outcome.message), f"{who}: wrong message", text, outcome)
    elif outcome.match == "entry":
        # The words for what was expected, and where, are free; the entry
        # and what was found instead are not.
        found = re.search(", got " + re.escape(outcome.got) + "( |$)", text)
        expect(text.startswith(outcome.message) and found, f"{who}: wrong message", text, outcome, outcome.got)


# ---------------------------------------------------------------------------
# After a successful load

# Past this many documents a file of at most a few KB cannot hold one list
# entry per document; see check_queries.
MAX_QUERY_DOCS = 1 << 16


def reference_scores(values, queries, n):
    tf, idf = values["tf"], dict(values["idf"])
    rows = []
    for query in queries:
        row = [0.0] * n
        for token in query:
            if token not in tf:
                continue
            weight = idf.setdefault(token, 0.0)  # a looked-up term enters idf as 0.0
            w = tf[token]
            for i in range(n):
                row[i] += w[i] * weight
        rows.append(row)
    return rows


def _rank_key(score):
    return (1, 0.0) if math.isnan(score) else (0, -score)


def check_queries(model, values, who):
    n = values["doc_n"]
    # Every document has its entries in the file's lists, so a loaded doc_n
    # is bounded by the file's size; scoring allocates doc_n doubles per row.
    expect(n <= MAX_QUERY_DOCS, f"{who}: a small file loaded with doc_n = {n}")
    terms = list(values["tf"])[:2]
    queries = [terms + [b"\x00unknown"], terms[:1] * 2, []]
    want = reference_scores(values, queries, n)
    got = model.get_scores(queries)
    expect(same(got, want), f"{who}: get_scores differs from the sum of tf x idf", queries, got, want)
    k = min(n, 3)
    scores, docs = model.get_topk(queries, k)
    expect(len(scores) == len(docs) == len(queries), f"{who}: get_topk has the wrong number of rows")
    for row, top, pos in zip(want, scores, docs):
        expect(len(top) == len(pos) == k, f"{who}: get_topk row of the wrong length", top, pos)
        expect(len(set(pos)) == k and all(0 <= d < n for d in pos), f"{who}: get_topk positions", pos)
        expect(same(top, [row[d] for d in pos]), f"{who}: get_topk scores are not those of its positions",
               top, pos, row)
        best = sorted(row, key=_rank_key)[:k]
        expect([_rank_key(s) for s in top] == [_rank_key(s) for s in best], f"{who}: get_topk order", top, best)
    if n < (1 << 64) - 1:
        try:
            model.get_topk(queries, n + 1)
        except IndexError as e:
            expect(str(e) == "Parameter 'n' exceeds the document length.", f"{who}: message", str(e))
        else:
            raise Finding(f"{who}: get_topk with n above doc_n did not fail")


def expected_save(name, values):
    """The bytes pickle.dump writes for the dict save_model stands for: the
    keys in order, every term one str object wherever it appears."""
    terms = {}

    def shared(text):
        # The interpreter keeps one object for each character below U+0100,
        # but a str made another way (a constant loaded from a .pyc, say)
        # may be a copy.
        return chr(ord(text)) if len(text) == 1 and ord(text) < 256 else text

    def one(k):
        text = shared(k.decode("utf-8"))
        return terms.setdefault(text, text)

    kinds = {key: kind for key, kind, _ in READ[name]}
    out = {}
    for key in WRITE[name]:
        kind, v = kinds[key], values[key]
        if kind in ("term_doubles", "term_vectors"):
            v = {one(k): x for k, x in v.items()}
        elif kind == "doc_terms":
            v = [{one(k): c for k, c in d.items()} for d in v]
        elif kind == "field_doc_terms":
            v = [[{one(k): c for k, c in d.items()} for d in f] for f in v]
        elif kind == "field_term_doubles":
            v = [{one(k): x for k, x in d.items()} for d in v]
        out[shared(key)] = v
    return pickle.dumps(out)


def check_resave(model, name, values, paths, who):
    """save_model writes the loaded values back, byte for byte as pickle
    would, and its file loads into an equal model."""
    model.save_model(paths[1])
    with open(paths[1], "rb") as f:
        saved = f.read()
    data = pickle.loads(saved)
    expect(list(data) == WRITE[name], f"{who}: re-saved keys", list(data))
    for key, kind, _ in READ[name]:
        want = as_attribute(kind, values[key])
        expect(same(data[key], want), f"{who}: re-saved {key} differs from the file's", data[key], want)
    expect(saved == expected_save(name, values), f"{who}: the re-saved file is not what pickle writes")
    again = getattr(quillrank, name)()
    again.load_model(paths[1])
    expect(same(snapshot(again, name), snapshot(model, name)), f"{who}: the re-saved file loads differently")


# ---------------------------------------------------------------------------
# One input

# Objects whose load failed are exactly as they were, which check_state has
# just confirmed; the next input reuses them instead of building new ones.
_spare = {}
# Their states before a load: a new object and a prebuilt one always start
# from the same state.
_before = {}


def _objects(name):
    cls = quillrank.Base if name == "corpus" else getattr(quillrank, name)
    spare = _spare.pop(name, {})
    fresh = spare.get("fresh") or cls()
    built = spare.get("prebuilt") or prebuilt(name)
    if name not in _before:
        states = {"fresh": snapshot(fresh, name), "prebuilt": snapshot(built, name)}
        _before[name] = {role: (state, fingerprint(state)) for role, state in states.items()}
    return (("fresh", fresh), ("prebuilt", built))


def check_input(data, workdir, thorough=True):
    """Runs one fuzz input (selector byte + file bytes) through every check.
    `thorough` adds the queries and the re-save round trip after a
    successful load. Returns the Outcome, or None for an empty input."""
    if not data:
        return None
    name = TARGETS[data[0] % len(TARGETS)]
    payload = data[1:]
    paths = (os.path.join(workdir, "model.pkl"), os.path.join(workdir, "resaved.pkl"))
    # Base's load_model reads nothing.
    outcome = Outcome() if name == "Base" else predict(name, payload)
    with open(paths[0], "wb") as f:
        f.write(payload)

    reusable = {}
    for role, model in _objects(name):
        who = f"{name} {role}"
        before, prints = _before[name][role]
        result, error = run_load(model, name, paths[0])
        check_error(error, outcome, who)
        if name in ("Base", "corpus"):
            expect(same(snapshot(model, name), before), f"{who}: the load changed the object")
            if name == "corpus" and error is None:
                expect(same(result, outcome.values["corpus"], ordered=True),
                       f"{who}: load_corpus returned other items", result, outcome.values["corpus"])
        else:
            check_state(model, name, before, outcome if error is None else Outcome(error), who, prints)
            if error is None and thorough:
                if role == "fresh":
                    check_resave(model, name, outcome.values, paths, who)
                check_queries(model, outcome.values, who)
        if error is not None or name in ("Base", "corpus"):
            reusable[role] = model
    _spare[name] = reusable
    return outcome
