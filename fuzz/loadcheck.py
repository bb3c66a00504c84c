"""What loading one model or corpus file must do, worked out independently of
the module, and the checks that compare it with what the module did.

Shared by the fuzz harness (fuzz_load.py) and the regression tests, which
replay every seed through check_input().

An input is one selector byte followed by the file's bytes. The selector
picks the class whose load_model reads the file, or load_corpus. For each
input the file is predicted in plain Python: the opcode scan that refuses
anything beyond plain data, the unpickling with a reader that resolves no
global, dict() on the top level, then each key of the class's read order
converted by the binding's rules, and the consistency checks. The module
must then raise exactly the predicted error and leave exactly the predicted
state, on a fresh object and on one that already holds a built model.
"""

import math
import os
import pickle
import pickletools
import struct

import quillrank


class Finding(AssertionError):
    """The module did something other than what the file calls for."""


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
# The opcode scan, from the pickle module's own opcode table

REFUSED = {"GLOBAL", "INST", "STACK_GLOBAL", "OBJ", "REDUCE", "BUILD", "NEWOBJ", "NEWOBJ_EX",
           "EXT1", "EXT2", "EXT4", "PERSID", "BINPERSID", "NEXT_BUFFER", "READONLY_BUFFER"}
REFUSAL = "not a plain-data model file: "

# The interpreter's unpickler grows (and zeroes) its memo to twice the index
# of a PUT or LONG_BINPUT, whatever the size of the file: ten bytes can make
# it write gigabytes. The check refuses an index at or past the opcode's own
# offset, and a PUT whose line is not a short run of plain digits (the
# unpickler would also read a sign, spaces, underscores or stop at a NUL).

_WIDTH = {pickletools.TAKEN_FROM_ARGUMENT1: 1, pickletools.TAKEN_FROM_ARGUMENT4: 4,
          pickletools.TAKEN_FROM_ARGUMENT4U: 4, pickletools.TAKEN_FROM_ARGUMENT8U: 8}


def _layout(op):
    """(name, refused, lines, fixed size, length width, signed length)."""
    arg = op.arg
    lines = fixed = width = 0
    if arg is not None:
        if arg.n >= 0:
            fixed = arg.n
        elif arg.n == pickletools.UP_TO_NEWLINE:
            lines = 2 if arg.name == "stringnl_noescape_pair" else 1
        else:
            width = _WIDTH[arg.n]
    return (op.name, op.name in REFUSED, lines, fixed, width, arg is not None and arg.n == pickletools.TAKEN_FROM_ARGUMENT4)


_TABLE = [None] * 256
for _op in pickletools.opcodes:
    _TABLE[_op.code.encode("latin-1")[0]] = _layout(_op)
# The interpreter's C unpickler reads BINSTRING's length unsigned (pickletools
# documents it signed), and so does the check; LONG4's stays signed.
_TABLE[ord("T")] = _TABLE[ord("T")][:5] + (False,)


def _memo_index(at, index):
    return f"a memo index of {index} at byte {at} beyond what the file can hold"


def _past_end(length, at):
    return f"a length of {length} bytes at byte {at} that runs past the end of the file"


def scan(data):
    """Walks the first pickle in data as the module's plain-data check does.
    Returns the check's verdict after its prefix ("NAME at byte N", ...) or
    None.

    The check walks opcode after opcode, each with its argument, up to STOP.
    It refuses an opcode beyond plain data before looking at its argument; a
    length (or a FRAME) that runs past the end of the file; an opcode that
    crosses the end of its FRAME, whose remainder the unpickler would drop
    and read on from the next bytes; and a FRAME inside a frame. An opcode it
    cannot follow (unknown, truncated, negative length) ends the walk with
    nothing refused, and the unpickler reports it. A PUT or LONG_BINPUT
    index at or past the opcode's own offset is refused too, as is a PUT
    whose index is not plain digits: the unpickler would size its memo by it.
    """
    n = len(data)
    i = 0
    in_frame = False
    frame_at = frame_end = 0
    table = _TABLE

    def done():
        # Wherever the walk stops, an open frame must fit in the file.
        if in_frame and frame_end > n:
            return _past_end(frame_end - frame_at - 9, frame_at)
        return None

    while True:
        at = i
        if in_frame and at == frame_end:
            in_frame = False
        if i >= n:
            return done()
        layout = table[data[i]]
        i += 1
        if layout is None:
            return done()
        name, refused, lines, fixed, width, signed = layout
        if refused:
            return f"{name} at byte {at}"
        if name == "STOP":
            return done()
        if name == "FRAME" and in_frame:
            return f"FRAME inside a frame at byte {at}"
        length = 0
        if name == "LONG_BINPUT":
            # A file can only have memoised fewer objects than it has bytes.
            if n - i < 4:
                i = n
                return done()
            index = int.from_bytes(data[i:i + 4], "little")
            if index >= at:
                return _memo_index(at, index)
            i += 4
        elif lines:
            start = i
            for _ in range(lines):
                nl = data.find(b"\n", i)
                if nl < 0:
                    i = n
                    return done()
                i = nl + 1
            if name == "PUT":
                line = data[start:i - 1]
                if not (0 < len(line) < 20 and all(48 <= ch <= 57 for ch in line)):
                    return f"a PUT memo index at byte {at} that is not a plain number"
                index = int(line)
                if index >= at:
                    return _memo_index(at, index)
        elif width:
            if n - i < width:
                i = n
                return done()
            length = int.from_bytes(data[i:i + width], "little")
            i += width
            if signed and length & 0x80000000:
                return done()  # a negative length: the unpickler refuses it
            if length > n - i:
                return _past_end(length, at)
            i += length
        elif fixed:
            if n - i < fixed:
                i = n
                return done()
            if name == "FRAME":
                length = int.from_bytes(data[i:i + 8], "little")
            i += fixed
        if in_frame and i > frame_end:
            return f"opcode at byte {at} crossing the end of its frame"
        if name == "FRAME":
            frame_at = at
            frame_end = i + length
            if frame_end >= 1 << 64:
                return _past_end(length, at)
            in_frame = True


class PlainUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden: model files hold plain data only")


# ---------------------------------------------------------------------------
# The binding's conversion rules

class Refused(Exception):
    """A value the binding refuses to convert."""


def _double(v):
    if type(v) is float:
        return v
    if isinstance(v, int):  # bool included
        try:
            return float(v)
        except OverflowError:
            raise Refused from None
    raise Refused


def _count(v, bits=64):
    if isinstance(v, int) and 0 <= v < 1 << bits:
        return int(v)
    raise Refused


def _term(v):
    if type(v) is str:
        try:
            return v.encode("utf-8")
        except UnicodeEncodeError:  # lone surrogates, which the unpickler lets through
            raise Refused from None
    if type(v) in (bytes, bytearray):
        return bytes(v)
    raise Refused


def _seq(v):
    # A sequence other than str and bytes: from plain data, a list, a tuple or
    # a bytearray (whose items are ints).
    if type(v) in (list, tuple, bytearray):
        return list(v)
    raise Refused


def _term_map(v, value):
    if type(v) is not dict:
        raise Refused
    out = {}
    for k, x in v.items():
        converted = value(x)
        key = _term(k)
        out.setdefault(key, converted)  # a repeated term keeps its first value
    return out


CONVERT = {
    "double": _double,
    "count": _count,
    "u32": lambda v: _count(v, 32),
    "counts": lambda v: [_count(x) for x in _seq(v)],
    "doubles": lambda v: [_double(x) for x in _seq(v)],
    "term_doubles": lambda v: _term_map(v, _double),
    "term_vectors": lambda v: _term_map(v, lambda x: [_double(y) for y in _seq(x)]),
    "doc_terms": lambda v: [_term_map(d, _count) for d in _seq(v)],
}
CONVERT["field_counts"] = lambda v: [CONVERT["counts"](f) for f in _seq(v)]
CONVERT["field_doc_terms"] = lambda v: [CONVERT["doc_terms"](f) for f in _seq(v)]
CONVERT["field_term_doubles"] = lambda v: [CONVERT["term_doubles"](f) for f in _seq(v)]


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


# ---------------------------------------------------------------------------
# Predicting a load

class Outcome:
    """What a load must do: raise `error` (a type) with `message` (or any
    message when None), and leave the first `assigned` keys of the read
    order holding `values`, or succeed (error None) with all of them."""

    def __init__(self, error=None, message=None, assigned=0, values=None, data=None):
        self.error = error
        self.message = message
        self.assigned = assigned
        self.values = values or {}
        self.data = data

    def __repr__(self):
        return f"Outcome({self.error}, {self.message!r}, assigned={self.assigned})"


def read_data(path, refusal):
    """The dict a load works on, or the Outcome of a file refused before any
    key is read."""
    if refusal is not None:
        return Outcome(pickle.UnpicklingError, REFUSAL + refusal)
    try:
        with open(path, "rb") as f:  # the module unpickles from the file too
            obj = PlainUnpickler(f).load()
        return obj if type(obj) is dict else dict(obj)
    except RecursionError:
        raise
    except Exception as e:  # whatever the unpickler or dict() raises, the module must raise too
        return Outcome(type(e), str(e))


def predict(name, path, refusal):
    """What loading the file at path into a `name` (or load_corpus) must
    do, given the plain-data check's verdict on it."""
    data = read_data(path, refusal)
    if isinstance(data, Outcome):
        return data
    if name == "corpus":
        if "corpus" not in data:
            return Outcome(KeyError, repr("corpus"), data=data)
        value = data["corpus"]
        if type(value) is list:
            return Outcome(values={"corpus": value}, data=data)
        try:
            return Outcome(values={"corpus": list(value)}, data=data)
        except RecursionError:
            raise
        except Exception as e:
            return Outcome(type(e), str(e), data=data)
    values = {}
    for i, (key, kind, _) in enumerate(READ[name]):
        if key not in data:
            return Outcome(KeyError, repr(key), i, values, data)
        try:
            values[key] = CONVERT[kind](data[key])
        except Refused:
            cast = f"Unable to cast Python instance of type {type(data[key])!r} "
            return Outcome(RuntimeError, cast, i, values, data)
    if name != "Base" and disagreement(name, values):
        return Outcome(ValueError, "inconsistent model file: ", 0, {}, data)
    return Outcome(None, None, len(READ[name]), values, data)


# ---------------------------------------------------------------------------
# Comparing states

BAD_TEXT = "<not UTF-8>"


def as_attribute(kind, value):
    """A converted value as reading its attribute gives it: terms decoded,
    or BAD_TEXT when one of them does not decode (reading then fails)."""
    try:
        if kind in ("term_doubles", "term_vectors"):
            return {k.decode("utf-8"): v for k, v in value.items()}
        if kind == "doc_terms":
            return [{k.decode("utf-8"): c for k, c in d.items()} for d in value]
        if kind == "field_doc_terms":
            return [[{k.decode("utf-8"): c for k, c in d.items()} for d in f] for f in value]
        if kind == "field_term_doubles":
            return [{k.decode("utf-8"): v for k, v in d.items()} for d in value]
    except UnicodeDecodeError:
        return BAD_TEXT
    return value


def snapshot(model, name):
    state = {}
    for attr in ATTRS["Base" if name == "corpus" else name]:
        try:
            state[attr] = getattr(model, attr)
        except UnicodeDecodeError:
            state[attr] = BAD_TEXT
    return state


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


def same(a, b):
    """Structural equality in which floats compare by bits (any NaN equals
    any NaN) and ints never equal floats. Iterative, and safe on the deep or
    cyclic structures a hostile file can build."""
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
            if len(x) != len(y):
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
    kinds = {key: kind for key, kind, _ in READ.get(name, [])}
    for key, _, attr in READ.get(name, [])[: outcome.assigned]:
        if attr:
            state[attr] = as_attribute(kinds[key], outcome.values[key])
    return state


def fingerprint(state):
    # An unchanged member reads back in the same order with the same bits,
    # so its pickle is the same bytes; anything else goes through same().
    return {attr: pickle.dumps(value, protocol=5) for attr, value in state.items()}


def check_state(model, name, before, outcome, who, before_prints=None):
    after = snapshot(model, name)
    want = expected_state(name, before, outcome)
    assigned = {attr for _, _, attr in READ.get(name, [])[: outcome.assigned] if attr}
    for attr in want:
        if before_prints and attr not in assigned and pickle.dumps(after[attr], protocol=5) == before_prints[attr]:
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
    if outcome.error is None:
        expect(error is None, f"{who}: the load should succeed but raised", type(error), str(error))
        return
    expect(error is not None, f"{who}: the load should raise {outcome.error.__name__}", outcome)
    expect(type(error) is outcome.error, f"{who}: wrong exception", type(error), str(error), outcome)
    text = repr(error.args[0]) if isinstance(error, KeyError) and error.args else str(error)
    if outcome.error in (RuntimeError, ValueError) and outcome.message and outcome.message.startswith(
            ("Unable to cast", "inconsistent")):
        expect(text.startswith(outcome.message), f"{who}: wrong message", text, outcome)
    elif outcome.message is not None:
        expect(text == outcome.message, f"{who}: wrong message", text, outcome)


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


def has_bad_text(name, values):
    kinds = {key: kind for key, kind, _ in READ[name]}
    return any(as_attribute(kinds[key], v) is BAD_TEXT for key, v in values.items())


def check_resave(model, name, values, paths, who):
    """save_model writes the loaded values back, and its file loads into an
    equal model."""
    try:
        model.save_model(paths[1])
    except UnicodeDecodeError:
        expect(has_bad_text(name, values), f"{who}: save_model refused a model whose terms are all UTF-8")
        return
    expect(not has_bad_text(name, values), f"{who}: save_model wrote a term that is not UTF-8")
    with open(paths[1], "rb") as f:
        saved = f.read()
    data = pickle.loads(saved)
    expect(list(data) == WRITE[name], f"{who}: re-saved keys", list(data))
    for key, kind, _ in READ[name]:
        want = as_attribute(kind, values[key])
        expect(same(data[key], want), f"{who}: re-saved {key} differs from the file's", data[key], want)
    again = getattr(quillrank, name)()
    again.load_model(paths[1])
    expect(same(snapshot(again, name), snapshot(model, name)), f"{who}: the re-saved file loads differently")


# ---------------------------------------------------------------------------
# One input

# Objects whose load failed before any entry was converted are exactly as
# they were, which check_state has just confirmed; the next input reuses
# them instead of building new ones.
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
    successful load."""
    if not data:
        return
    name = TARGETS[data[0] % len(TARGETS)]
    payload = data[1:]
    paths = (os.path.join(workdir, "model.pkl"), os.path.join(workdir, "resaved.pkl"))
    if name == "Base":
        outcome = Outcome()  # Base's load_model reads nothing
    else:
        refusal = scan(payload)
    with open(paths[0], "wb") as f:
        f.write(payload)
    if name != "Base":
        outcome = predict(name, paths[0], refusal)
    untouched = outcome.data is None or name in ("Base", "corpus")

    reusable = {}
    for role, model in _objects(name):
        who = f"{name} {role}"
        before, prints = _before[name][role]
        result, error = run_load(model, name, paths[0])
        if name == "Base":
            # Base's load_model opens nothing and does nothing.
            expect(error is None, f"{who}: Base.load_model raised", error)
        else:
            check_error(error, outcome, who)
        if name in ("Base", "corpus"):
            expect(same(snapshot(model, name), before), f"{who}: the load changed the object")
            if name == "corpus" and error is None:
                expect(same(result, outcome.values["corpus"]), f"{who}: load_corpus returned other items")
        else:
            check_state(model, name, before, outcome, who, prints)
            if error is None and thorough:
                if role == "fresh":
                    check_resave(model, name, outcome.values, paths, who)
                check_queries(model, outcome.values, who)
        if untouched:
            reusable[role] = model
    _spare[name] = reusable
