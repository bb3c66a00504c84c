"""Model and corpus files: what a save writes, what a load restores, and what
a bad file or a failed save leaves behind."""

import builtins
import copyreg
import datetime
import errno
import math
import os
import pickle
import pickletools
import random
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import quillrank
from corpora import CORPORA, queries_for
from reference import exact

NAN = float("nan")
PICKLES = Path(__file__).parent / "pickles"

# Written once by hand rather than derived from anything in the module: the
# key order is part of the file format.
COMMON = ("dl", "avgdl", "doc_n", "freq", "df", "tf", "idf")
KEYS = {
    "TFIDF": ("dl", "doc_n", "freq", "df", "tf", "idf"),
    "BM25": ("k", "b") + COMMON,
    "BM11": ("k",) + COMMON,
    "BM15": ("k",) + COMMON,
    "BM25L": ("k", "b", "delta") + COMMON,
    "BM25Plus": ("k", "b", "delta") + COMMON,
    "BM25T": ("k", "b", "eps", "max_iter", "optk_set") + COMMON,
}
NAMES = list(KEYS)

# set_model parameters per class: the defaults, and a set that puts NaN or
# infinite weights into tf on corpora with empty documents.
BUILDS = {
    "TFIDF": [()],
    "BM25": [(1.5, 0.75), (0.0, 0.75)],
    "BM11": [(1.5,), (-1.0,)],
    "BM15": [(1.5,), (0.0,)],
    "BM25L": [(1.5, 0.75, 1.0), (0.5, 1.0, -0.5)],
    "BM25Plus": [(1.5, 0.75, 1.0), (NAN, 0.75, 1.0)],
    "BM25T": [(1.5, 0.75, 0.05, 100), (1.5, 1.0, 0.0, 30)],
}
# Distinctive parameters, so a member taken from a file never equals the
# one it replaced by accident.
WRITER_PARAMS = {"k": 2.5, "b": 0.25, "delta": 0.5, "eps": 0.1, "max_iter": 7}


def members(name):
    # Base holds the statistics alone, as TFIDF does; both have an avgdl
    # that no file carries.
    keys = KEYS.get(name, KEYS["TFIDF"])
    return keys + (() if "avgdl" in keys else ("avgdl",))


def build(name, corpus, params=None):
    model = getattr(quillrank, name)()
    if params is None:
        params = [WRITER_PARAMS[key] for key in KEYS[name] if key in WRITER_PARAMS]
    model.set_model(corpus, *params)
    return model


def state(model, name):
    return exact({attr: getattr(model, attr) for attr in members(name)})


def answers(model, corpus):
    queries = queries_for(corpus)
    return exact((model.get_scores(queries), model.get_topk(queries, len(corpus))))


def dump(path, obj, protocol=None):
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol=protocol)
    return path


def read(path):
    with open(path, "rb") as f:
        return pickle.load(f)


@pytest.fixture
def model_path(tmp_path):
    return tmp_path / "model.pkl"


# ---------------------------------------------------------------------------
# Round trip and layout


@pytest.mark.parametrize("corpus_name", ["empty", "single_empty_doc", "mixed", "tenth_empty"])
@pytest.mark.parametrize(
    "name, params", [(n, p) for n in NAMES for p in BUILDS[n]], ids=[f"{n}-{p}" for n in NAMES for p in BUILDS[n]]
)
def test_round_trip_restores_every_member_bit_for_bit(name, params, corpus_name, model_path):
    corpus = CORPORA[corpus_name]
    model = build(name, corpus, params)
    before = state(model, name)
    model.save_model(str(model_path))
    assert state(model, name) == before

    loaded = getattr(quillrank, name)()
    loaded.load_model(str(model_path))
    if name == "TFIDF":
        before["avgdl"] = exact(0.0)  # not in the file: the fresh object's own value stays
    elif not corpus:
        assert math.isnan(loaded.avgdl)
    assert state(loaded, name) == before
    assert answers(loaded, corpus) == answers(model, corpus)


@pytest.mark.parametrize("name", NAMES)
def test_file_layout_and_value_types(name, model_path):
    model = build(name, CORPORA["mixed"])
    model.save_model(str(model_path))
    raw = model_path.read_bytes()
    data = pickle.loads(raw)

    assert list(data) == list(KEYS[name])
    # Default protocol, and nothing beyond what pickle itself writes for the dict.
    assert raw[:2] == b"\x80\x04"
    assert raw == pickle.dumps(data)
    assert exact(data) == exact({key: getattr(model, key) for key in KEYS[name]})

    floats = lambda d: all(type(t) is str and type(v) is float for t, v in d.items())
    checks = {
        "k": lambda v: type(v) is float,
        "b": lambda v: type(v) is float,
        "delta": lambda v: type(v) is float,
        "eps": lambda v: type(v) is float,
        "avgdl": lambda v: type(v) is float,
        "max_iter": lambda v: type(v) is int,
        "doc_n": lambda v: type(v) is int,
        "dl": lambda v: type(v) is list and all(type(x) is int for x in v),
        "freq": lambda v: type(v) is list
        and all(type(d) is dict and all(type(t) is str and type(c) is int for t, c in d.items()) for d in v),
        "df": lambda v: type(v) is dict and floats(v),
        "idf": lambda v: type(v) is dict and floats(v),
        "optk_set": lambda v: type(v) is dict and floats(v),
        "tf": lambda v: type(v) is dict
        and all(type(t) is str and type(w) is list and all(type(x) is float for x in w) for t, w in v.items()),
    }
    assert [key for key in data if not checks[key](data[key])] == []


@pytest.mark.parametrize("name", NAMES)
def test_fresh_model_file_and_tfidf_keeps_avgdl(name, model_path):
    getattr(quillrank, name)().save_model(str(model_path))
    # Parameters and avgdl are 0.0; everything else is empty or zero.
    empty = {"dl": [], "doc_n": 0, "freq": [], "df": {}, "tf": {}, "idf": {}, "optk_set": {}, "max_iter": 0}
    assert exact(read(model_path)) == exact({key: empty.get(key, 0.0) for key in KEYS[name]})

    # Loading the empty file empties a built model; TFIDF's avgdl is not in
    # the file and keeps the value it had.
    model = build(name, CORPORA["mixed"])
    avgdl = model.avgdl
    model.load_model(str(model_path))
    expected = state(getattr(quillrank, name)(), name)
    if name == "TFIDF":
        expected["avgdl"] = exact(avgdl)
    assert state(model, name) == expected


def test_base_methods_dispatch_to_the_class(model_path):
    model = build("BM25L", CORPORA["mixed"])
    quillrank.Base.save_model(model, str(model_path))
    assert list(read(model_path)) == list(KEYS["BM25L"])
    loaded = quillrank.BM25L()
    quillrank.Base.load_model(loaded, str(model_path))
    assert state(loaded, "BM25L") == state(model, "BM25L")


def test_plain_base_touches_no_file(tmp_path):
    base = quillrank.Base()
    base.init(CORPORA["mixed"])
    base.set_idf()
    before = state(base, "Base")
    assert base.save_model(str(tmp_path / "never.pkl")) is None
    (tmp_path / "garbage.pkl").write_bytes(b"not a pickle")
    assert base.load_model(str(tmp_path / "garbage.pkl")) is None
    assert base.load_model(str(tmp_path / "missing.pkl")) is None
    assert sorted(os.listdir(tmp_path)) == ["garbage.pkl"]
    assert state(base, "Base") == before


# ---------------------------------------------------------------------------
# A file read by another class

# Which key the reader misses in a file of the writer, by family; None is a
# complete load. Everything the reader reads before the missing key is taken
# from the file.
FAMILY = {"TFIDF": "T", "BM11": "K", "BM15": "K", "BM25": "B", "BM25L": "D", "BM25Plus": "D", "BM25T": "E"}
MISSING = {  # writer family -> reader family -> missing key
    "T": {"T": None, "K": "k", "B": "k", "D": "k", "E": "k"},
    "K": {"T": None, "K": None, "B": "b", "D": "b", "E": "b"},
    "B": {"T": None, "K": None, "B": None, "D": "delta", "E": "eps"},
    "D": {"T": None, "K": None, "B": None, "D": None, "E": "eps"},
    "E": {"T": None, "K": None, "B": None, "D": "delta", "E": None},
}


@pytest.mark.parametrize("reader", NAMES)
@pytest.mark.parametrize("writer", NAMES)
def test_loading_another_class_file(writer, reader, model_path):
    build(writer, CORPORA["mixed"]).save_model(str(model_path))
    data = read(model_path)
    model = build(reader, CORPORA["single"], BUILDS[reader][0])
    before = state(model, reader)

    missing = MISSING[FAMILY[writer]][FAMILY[reader]]
    if missing is None:
        model.load_model(str(model_path))
        expected = {**before, **exact({key: data[key] for key in KEYS[reader]})}
    else:
        # Loads are all or nothing: the reader keeps everything it had.
        with pytest.raises(KeyError) as info:
            model.load_model(str(model_path))
        assert info.value.args == (missing,)
        expected = before
    assert state(model, reader) == expected
    if missing is None:
        corpus = CORPORA["mixed"]
        assert answers(model, corpus) == answers(build(writer, corpus), corpus)


# ---------------------------------------------------------------------------
# Files that load, and files that fail part way


@pytest.fixture
def bm25t_file(tmp_path):
    """The content of a BM25T file (the longest read order), and a BM25T built from other data."""
    source = tmp_path / "source.pkl"
    build("BM25T", CORPORA["mixed"]).save_model(str(source))
    model = build("BM25T", CORPORA["single"], BUILDS["BM25T"][0])
    return read(source), model


DROP = object()


def edited(data, key, value):
    data = dict(data)
    if value is DROP:
        del data[key]
    else:
        data[key] = value
    return data


@pytest.mark.parametrize(
    "key, value, protocol, expected",
    [
        pytest.param(None, None, 0, {}, id="protocol-0"),
        pytest.param(None, None, 2, {}, id="protocol-2"),
        pytest.param(None, None, 5, {}, id="protocol-5"),
        pytest.param("k", 1, None, {"k": 1.0}, id="int-for-float"),
        pytest.param("k", True, None, {"k": 1.0}, id="bool-for-float"),
        pytest.param("max_iter", 2**32 - 1, None, {"max_iter": 2**32 - 1}, id="max_iter-largest"),
        pytest.param("optk_set", {}, None, {"optk_set": {}}, id="empty-optk_set"),
        pytest.param("dl", tuple, None, {"dl": list}, id="tuple-for-list"),
        pytest.param("dl", lambda dl: dl + [9], None, {"dl": lambda dl: dl + [9]}, id="dl-longer-than-doc_n"),
        pytest.param("idf", {"a": 1.0, b"a": 2.0, b"b": 3.0}, None, {"idf": {"a": 1.0, "b": 3.0}}, id="bytes-keys"),
        pytest.param("unknown", [1, {"x": 2}], None, {}, id="extra-key-ignored"),
    ],
)
def test_accepted_variants(bm25t_file, model_path, key, value, protocol, expected):
    """``value`` replaces the entry ``key``; a callable is applied to the entry's old value, and
    so is a callable in ``expected``, which lists the members that differ from the file's entries."""
    data, model = bm25t_file
    original = data.get(key)
    if key is not None:
        data = edited(data, key, value(original) if callable(value) else value)
    model.load_model(str(dump(model_path, data, protocol)))
    expected = {attr: v(original) if callable(v) else v for attr, v in expected.items()}
    assert state(model, "BM25T") == exact({**{k: data[k] for k in KEYS["BM25T"]}, **expected})


def test_list_of_pairs_loads_like_the_dict(bm25t_file, model_path):
    data, model = bm25t_file
    model.load_model(str(dump(model_path, list(data.items()))))
    assert state(model, "BM25T") == exact(data)


@pytest.mark.parametrize(
    "key, value, error, detail",
    [
        ("k", DROP, KeyError, "k"),
        ("avgdl", DROP, KeyError, "avgdl"),
        ("idf", DROP, KeyError, "idf"),
        ("k", "1.5", RuntimeError, "expected a float, got str"),
        ("eps", None, RuntimeError, "expected a float, got NoneType"),
        ("k", 2**1024, RuntimeError, "expected a float, got an int too large to convert to float"),
        ("max_iter", 2**32, RuntimeError, "expected an int from 0 to 4294967295, got 4294967296"),
        ("max_iter", -1, RuntimeError, "expected an int from 0 to 4294967295, got -1"),
        ("max_iter", 5.0, RuntimeError, "expected an int, got float"),
        ("optk_set", [("a", 1.0)], RuntimeError, "expected a dict of str to float, got list"),
        ("dl", "abc", RuntimeError, "expected a list of int, got str"),
        ("dl", [1, -2], RuntimeError, "got -2 at position 1"),
        ("dl", [1, 2.0], RuntimeError, "expected a list of int, got float at position 1"),
        ("doc_n", 3.0, RuntimeError, "expected an int, got float"),
        ("doc_n", 2**64, RuntimeError, "expected an int from 0 to 18446744073709551615, got an int out of that range"),
        ("freq", [{"a": 1.5}], RuntimeError, "got float for term 'a' in document 0"),
        ("df", {"a": "x"}, RuntimeError, "expected a dict of str to float, got str for term 'a'"),
        ("tf", {"a": [1.0, None]}, RuntimeError, "got NoneType at position 1 for term 'a'"),
        ("idf", 0.5, RuntimeError, "expected a dict of str to float, got float"),
        ("idf", {1: 0.5}, pickle.UnpicklingError, "a dict key of type int"),
        ("idf", {b"\xff": 0.5}, UnicodeDecodeError, "invalid start byte"),
        ("idf", {"\ud800": 0.5}, UnicodeDecodeError, "invalid continuation byte"),
    ],
)
def test_refused_entry_leaves_the_model_as_it_was(bm25t_file, model_path, key, value, error, detail):
    data, model = bm25t_file
    before = state(model, "BM25T")
    with pytest.raises(error) as info:
        model.load_model(str(dump(model_path, edited(data, key, value))))
    if error is KeyError:
        assert info.value.args == (detail,)
    elif error is RuntimeError:
        # The message names the entry and what it should hold.
        assert str(info.value).startswith(f"model file entry '{key}': expected ")
        assert detail in str(info.value)
    else:
        assert detail in str(info.value)
    assert state(model, "BM25T") == before


# ---------------------------------------------------------------------------
# Files that are refused and leave the model as it was


class _Runs:
    """Pickles as a call of ``func(*args)``: the reader must never make it."""

    def __init__(self, func, *args):
        self.call = (func, args)

    def __reduce__(self):
        return self.call


def _writes(obj, protocol=None):
    return lambda path, data: dump(path, obj, protocol)


def _edit(key, cut):
    return lambda path, data: dump(path, {**data, key: data[key][:cut]})


def _shorten_tf(path, data):
    term = next(iter(data["tf"]))
    return dump(path, {**data, "tf": {**data["tf"], term: data["tf"][term][:-1]}})


# A failed load must also close its file: one left to the garbage collector
# warns, and warnings fail the suite.
REFUSED = [
    pytest.param(lambda path, data: path, FileNotFoundError, id="missing-file"),
    pytest.param(lambda path, data: path.parent, IsADirectoryError, id="directory"),
    pytest.param(lambda path, data: (path.write_bytes(b""), path)[1], EOFError, id="empty-file"),
    pytest.param(lambda path, data: (path.write_bytes(b"not a pickle"), path)[1], pickle.UnpicklingError, id="garbage"),
    pytest.param(
        lambda path, data: (path.write_bytes(pickle.dumps(data)[:-20]), path)[1], pickle.UnpicklingError, id="truncated"
    ),
    pytest.param(_writes(5), TypeError, id="int-at-top"),
    pytest.param(_writes([1, 2]), TypeError, id="list-of-non-pairs"),
    # Protocol 4 writes an empty set without naming a global; model files
    # hold no sets.
    pytest.param(_writes(set()), pickle.UnpicklingError, id="empty-set"),
    pytest.param(_writes(set(), protocol=2), pickle.UnpicklingError, id="set-protocol-2"),
    pytest.param(_writes({"k": 1j}), pickle.UnpicklingError, id="complex"),
    pytest.param(_writes({"k": datetime.date(2020, 1, 2)}), pickle.UnpicklingError, id="datetime"),
    pytest.param(_writes({"k": _Runs(print, "ran")}), pickle.UnpicklingError, id="reduce-print"),
    pytest.param(_shorten_tf, ValueError, id="tf-shorter-than-doc_n"),
    pytest.param(_edit("dl", -1), ValueError, id="dl-shorter-than-doc_n"),
    pytest.param(_edit("freq", -1), ValueError, id="freq-shorter-than-doc_n"),
    pytest.param(lambda path, data: dump(path, {**data, "doc_n": data["doc_n"] + 1}), ValueError, id="doc_n-too-large"),
]


@pytest.mark.parametrize("make, error", REFUSED)
def test_refused_file_leaves_model_unchanged(bm25t_file, model_path, make, error, capsys):
    data, model = bm25t_file
    before = state(model, "BM25T")
    path = make(model_path, data)
    with pytest.raises(error) as info:
        model.load_model(str(path))
    if isinstance(info.value, OSError):
        assert info.value.filename == str(path)
    assert state(model, "BM25T") == before
    assert capsys.readouterr().out == ""


def test_file_that_runs_a_command_is_refused(bm25t_file, model_path, tmp_path):
    data, model = bm25t_file
    before = state(model, "BM25T")
    marker = tmp_path / "marker"
    dump(model_path, {**data, "k": _Runs(os.system, f"touch {marker}")})
    with pytest.raises(pickle.UnpicklingError):
        model.load_model(str(model_path))
    assert not marker.exists()
    assert state(model, "BM25T") == before


def test_extension_codes_resolve_no_global(bm25t_file, model_path):
    data, model = bm25t_file
    code = 0x5A3C
    copyreg.add_extension("builtins", "len", code)
    try:
        raw = pickle.dumps({**data, "k": _Runs(len, "abc")}, protocol=2)
        # The ordinary reader resolves the code and caches what it names.
        assert pickle.loads(raw)["k"] == 3
        model_path.write_bytes(raw)
        with pytest.raises(pickle.UnpicklingError):
            model.load_model(str(model_path))
    finally:
        copyreg.remove_extension("builtins", "len", code)


# A file rewritten while it loads: the unpickler must get exactly the bytes
# that were checked. This one turns hostile once it has been read to its
# end; read from the start again, it calls the object that copyreg has
# cached for extension code 240.
HOSTILE = b"\x80\x02\x82\xf0X\x05\x00\x00\x00hello\x85R."


class _TurnsHostile:
    def __init__(self, benign):
        self.content, self.pos = benign, 0

    def read(self, n=-1):
        end = len(self.content) if n is None or n < 0 else self.pos + n
        out = self.content[self.pos:end]
        self.pos += len(out)
        if self.pos >= len(self.content):
            self.content = HOSTILE
        return out

    def readline(self):
        end = self.content.find(b"\n", self.pos) + 1 or len(self.content)
        return self.read(end - self.pos)

    def seek(self, pos, whence=0):
        self.pos = pos if whence == 0 else self.pos + pos if whence == 1 else len(self.content) + pos
        return self.pos

    def tell(self):
        return self.pos

    def close(self):
        pass


def test_a_file_rewritten_while_it_loads_is_read_once(bm25t_file, model_path, monkeypatch):
    data, model = bm25t_file
    dump(model_path, data)
    benign = model_path.read_bytes()
    expected = quillrank.BM25T()
    expected.load_model(str(model_path))
    calls = []
    monkeypatch.setitem(copyreg._extension_cache, 240, calls.append)
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda path, *a, **k: _TurnsHostile(benign)
                        if path == str(model_path) else real_open(path, *a, **k))
    model.load_model(str(model_path))
    assert calls == []
    assert state(model, "BM25T") == state(expected, "BM25T")


# Files of many read chunks, in every protocol: opcodes, lines (protocol 0
# writes str as raw-unicode-escape lines) and frames straddle the chunk
# boundaries, and single values span several chunks.
def _large_corpus():
    rng = random.Random(7)
    words = ["w%d" % i for i in range(3000)] + ["é", "日本", "a\nb", "back\\slash", ""]
    corpus = [" ".join(rng.choice(words) for _ in range(rng.randrange(0, 40))) for _ in range(20000)]
    corpus[5000] = "long " * 60000 + "\n\u1234" * 1000
    corpus[15000] = "x" * 300000
    return corpus


@pytest.mark.parametrize("protocol", range(6))
def test_large_files_load_in_every_protocol(tmp_path, protocol):
    corpus = _large_corpus()
    path = dump(tmp_path / "corpus.pkl", {"corpus": corpus}, protocol)
    assert path.stat().st_size > 1 << 20
    assert quillrank.Base().load_corpus(str(path)) == corpus


@pytest.mark.parametrize("protocol", range(6))
def test_a_call_deep_in_a_large_file_is_refused_where_it_stands(tmp_path, protocol):
    raw = pickle.dumps({"corpus": _large_corpus(), "k": _Runs(print, "ran")}, protocol=protocol)
    refused = {"GLOBAL", "STACK_GLOBAL", "REDUCE"}
    op, _, at = next(found for found in pickletools.genops(raw) if found[0].name in refused)
    assert at > 1 << 20
    path = tmp_path / "corpus.pkl"
    path.write_bytes(raw)
    with pytest.raises(pickle.UnpicklingError, match=f"^not a plain-data model file: {op.name} at byte {at}$"):
        quillrank.Base().load_corpus(str(path))


def test_a_model_loads_from_a_pipe(tmp_path):
    built = build("BM25", CORPORA["mixed"])
    path = tmp_path / "model.pkl"
    built.save_model(str(path))
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    writer = threading.Thread(target=lambda: pipe.write_bytes(path.read_bytes()))
    writer.start()
    try:
        loaded = quillrank.BM25()
        loaded.load_model(str(pipe))
    finally:
        writer.join()
    assert state(loaded, "BM25") == state(built, "BM25")


# ---------------------------------------------------------------------------
# Saves that fail


def test_save_that_cannot_encode_a_term_keeps_the_old_file(tmp_path):
    target = tmp_path / "target.pkl"
    target.write_bytes(b"previous content")
    model = build("BM25", [["a", b"\xff"], []])
    # A term that is not UTF-8 cannot be read back through the attributes.
    snapshot = lambda: exact((model.k, model.b, model.doc_n, model.dl, model.get_scores([["a"], [b"\xff"]])))
    before = snapshot()
    for save in (lambda: model.save_model(str(target)), lambda: model.save_corpus(str(target), ["first", b"\xff"])):
        with pytest.raises(UnicodeDecodeError):
            save()
        assert target.read_bytes() == b"previous content"
        assert os.listdir(tmp_path) == ["target.pkl"]
    assert snapshot() == before


# A write that fails part way (a full disk, a file size limit): run in a child
# whose file size limit the save runs into.
WRITE_FAILS = textwrap.dedent("""
    import resource, signal, sys
    import quillrank
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    model = quillrank.BM25()
    model.set_model([["a", "b"], ["c"]] * 200)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.RLIM_INFINITY))
    try:
        if sys.argv[2] == "model":
            model.save_model(sys.argv[1])
        else:
            model.save_corpus(sys.argv[1], ["some text"] * 1000)
    except OSError as e:
        print(e.errno, e.filename == sys.argv[1], model.doc_n)
""")


@pytest.mark.parametrize("kind", ["model", "corpus"])
@pytest.mark.parametrize("existing", [True, False], ids=["replacing", "new"])
def test_failed_write_keeps_the_old_file(tmp_path, kind, existing):
    target = tmp_path / "target.pkl"
    if existing:
        target.write_bytes(b"previous content")
    out = subprocess.run([sys.executable, "-c", WRITE_FAILS, str(target), kind], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == [str(errno.EFBIG), "True", "400"]
    assert os.listdir(tmp_path) == (["target.pkl"] if existing else [])
    if existing:
        assert target.read_bytes() == b"previous content"


@pytest.mark.parametrize(
    "target, error",
    [
        pytest.param("missing/model.pkl", FileNotFoundError, id="missing-directory"),
        pytest.param("sub", IsADirectoryError, id="directory"),
        pytest.param("sub/", IsADirectoryError, id="directory-with-slash"),
        pytest.param(".", IsADirectoryError, id="working-directory"),
        pytest.param(b"\xff.pkl", UnicodeDecodeError, id="non-utf8-path"),
    ],
)
def test_save_open_errors_name_the_callers_path(tmp_path, monkeypatch, target, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    model = build("BM25", CORPORA["single"])
    with pytest.raises(error) as info:
        model.save_model(target)
    if isinstance(info.value, OSError):
        assert info.value.filename == target
    assert sorted(os.listdir(tmp_path)) == ["sub"]
    assert os.listdir(tmp_path / "sub") == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only directories")
def test_save_into_read_only_directory(tmp_path):
    target = tmp_path / "model.pkl"
    target.write_bytes(b"previous content")
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(PermissionError) as info:
            build("BM25", CORPORA["single"]).save_model(str(target))
    finally:
        tmp_path.chmod(0o700)
    assert info.value.filename == str(target)
    assert target.read_bytes() == b"previous content"
    assert os.listdir(tmp_path) == ["model.pkl"]


def test_save_keeps_link_and_permissions_of_the_target(tmp_path):
    # Replacing through a temporary file must still behave like writing the
    # target in place: a link keeps pointing at the file it names, and that
    # file keeps its permissions.
    real = tmp_path / "real.pkl"
    real.write_bytes(b"previous content")
    real.chmod(0o600)
    link = tmp_path / "link.pkl"
    link.symlink_to(real)
    model = build("BM25", CORPORA["single"])
    model.save_model(str(link))
    assert link.is_symlink()
    assert (real.stat().st_mode & 0o777) == 0o600
    again = quillrank.BM25()
    again.load_model(str(real))
    assert exact(again.get_scores([["a"]])) == exact(model.get_scores([["a"]]))
    assert sorted(os.listdir(tmp_path)) == ["link.pkl", "real.pkl"]


# ---------------------------------------------------------------------------
# Corpus files


@pytest.mark.parametrize(
    "docs, stored",
    [
        (["x", "y", "z"], ["x", "y", "z"]),
        ([], []),
        (["café au lait", "", "日本語 text", "x"], ["café au lait", "", "日本語 text", "x"]),
        ([b"bytes", bytearray(b"array")], ["bytes", "array"]),
    ],
)
def test_corpus_round_trip(tmp_path, docs, stored):
    path = tmp_path / "corpus.pkl"
    quillrank.Base().save_corpus(str(path), docs)
    raw = path.read_bytes()
    assert pickle.loads(raw) == {"corpus": stored}
    assert raw == pickle.dumps(pickle.loads(raw))
    loaded = quillrank.BM25().load_corpus(str(path))
    assert type(loaded) is list and loaded == stored


@pytest.mark.parametrize(
    "content, expected",
    [
        ({"corpus": ("a", "b")}, ["a", "b"]),
        ({"corpus": "abc"}, ["a", "b", "c"]),
        ({"corpus": [1, None, b"z", ["nested"]], "other": 0}, [1, None, b"z", ["nested"]]),
        ([("corpus", ["pairs"])], ["pairs"]),
    ],
)
def test_load_corpus_returns_what_the_file_holds(tmp_path, content, expected):
    loaded = quillrank.Base().load_corpus(str(dump(tmp_path / "corpus.pkl", content)))
    assert type(loaded) is list and loaded == expected


@pytest.mark.parametrize(
    "content, error",
    [
        ("model file", KeyError),
        ({"corpus": 5}, TypeError),
        ({"corpus": [_Runs(print, "ran")]}, pickle.UnpicklingError),
        (None, FileNotFoundError),
    ],
)
def test_load_corpus_failures(tmp_path, content, error, capsys):
    path = tmp_path / "corpus.pkl"
    if content == "model file":
        build("BM25", CORPORA["single"]).save_model(str(path))
    elif content is not None:
        dump(path, content)
    with pytest.raises(error) as info:
        quillrank.Base().load_corpus(str(path))
    if error is KeyError:
        assert info.value.args == ("corpus",)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", ["Base", "BM25T", "TFIDF"])
def test_corpus_files_leave_the_object_alone(tmp_path, name):
    model = quillrank.Base() if name == "Base" else build(name, CORPORA["mixed"])
    before = state(model, name)
    model.save_corpus(str(tmp_path / "corpus.pkl"), ["one", "two"])
    assert model.load_corpus(str(tmp_path / "corpus.pkl")) == ["one", "two"]
    assert state(model, name) == before


@pytest.mark.parametrize(
    "cls, method, text",
    [
        ("Base", "save_corpus", "Save a corpus"),
        ("Base", "load_corpus", "Load a corpus"),
        ("Base", "save_model", "Save a model"),
        ("Base", "load_model", "Load a model"),
        ("BM25", "save_model", "Save a BM25 model"),
        ("BM25", "load_model", "Load a BM25 model"),
    ],
)
def test_docstrings(cls, method, text):
    lines = [line.strip() for line in (getattr(getattr(quillrank, cls), method).__doc__ or "").splitlines()]
    assert [line for line in lines if line][-1] == text


# ---------------------------------------------------------------------------
# Frozen files (tests/pickles, written by make_pickles.py)

QUERIES = [["quick", "fox"], ["café"], ["the", "dog", "zebra"]]
FROZEN = {
    "TFIDF": ((), [
        [0.1438410362258904, 0.0, 0.0, 0.19178804830118718],
        [0.0, 0.0, 0.17328679513998632, 0.0],
        [0.0719205181129452, 0.24520731325293152, 0.0, 0.0],
    ]),
    "BM25": ((1.2, 0.6), [
        [1.356693769779252, 0.0, 0.0, 1.4833889078131122],
        [0.0, 0.0, 1.1782651999631044, 0.0],
        [0.678346884889626, 1.8566120848527303, 0.0, 0.0],
    ]),
    "BM11": ((1.2,), [
        [1.337652453712175, 0.0, 0.0, 1.5560446910529384],
        [0.0, 0.0, 1.1617281445250258, 0.0],
        [0.6688262268560875, 1.8305543713811132, 0.0, 0.0],
    ]),
    "BM15": ((1.2,), [
        [1.3862943611198904, 0.0, 0.0, 1.3862943611198904],
        [0.0, 0.0, 1.203972804325936, 0.0],
        [0.6931471805599452, 1.897119984885881, 0.0, 0.0],
    ]),
    "BM25L": ((1.2, 0.6, 0.5), [
        [1.6747718004280758, 0.8970139983716938, 0.8970139983716938, 1.7595274583444764],
        [0.7790412263285468, 0.7790412263285468, 1.4545104977116798, 0.7790412263285468],
        [1.6164271265425847, 2.2918963979257176, 1.2275482255143937, 1.2275482255143937],
    ]),
    "BM25Plus": ((1.2, 0.6, 0.5), [
        [2.049840950339197, 0.6931471805599452, 0.6931471805599452, 2.1765360883730573],
        [0.601986402162968, 0.601986402162968, 1.7802516021260724, 0.601986402162968],
        [1.6269068773325666, 2.805172077295671, 0.9485599924429405, 0.9485599924429405],
    ]),
    "BM25T": ((1.2, 0.6, 0.1, 50), [
        [1.3662720998052043, 0.0, 0.0, 1.4500440969853863],
        [0.0, 0.0, 1.1798082614521268, 0.0],
        [0.68422458967501, 1.8640328511271367, 0.0, 0.0],
    ]),
}
FROZEN_DOCS = ["the quick brown fox", "the lazy dog sleeps", "un café au lait", "quick quick fox"]


@pytest.mark.parametrize("name", NAMES)
def test_frozen_model_files(name):
    params, scores = FROZEN[name]
    model = getattr(quillrank, name)()
    model.load_model(str(PICKLES / f"{name}.pkl"))
    assert exact(tuple(getattr(model, key) for key in KEYS[name][: len(params)])) == exact(params)
    assert model.doc_n == 4
    assert exact(model.get_scores(QUERIES)) == exact(scores)

    docs = quillrank.Base().load_corpus(str(PICKLES / "corpus.pkl"))
    assert docs == FROZEN_DOCS
    expected_top = [[FROZEN_DOCS[max(range(4), key=lambda i: (row[i], -i))]] for row in scores]
    assert model.get_topk_docs(QUERIES, docs, 1) == expected_top


def test_frozen_files_are_written_again_byte_for_byte(tmp_path):
    # The writer is native: the files it makes must stay exactly what
    # pickle.dump made of the same models, and a loaded file saves again
    # unchanged.
    sys.path.insert(0, str(PICKLES))
    try:
        import make_pickles
    finally:
        sys.path.remove(str(PICKLES))
    for name, params in make_pickles.PARAMS.items():
        frozen = (PICKLES / f"{name}.pkl").read_bytes()
        model = getattr(quillrank, name)()
        model.set_model(make_pickles.CORPUS, *params)
        model.save_model(str(tmp_path / "built.pkl"))
        assert (tmp_path / "built.pkl").read_bytes() == frozen, name
        loaded = getattr(quillrank, name)()
        loaded.load_model(str(PICKLES / f"{name}.pkl"))
        loaded.save_model(str(tmp_path / "again.pkl"))
        assert (tmp_path / "again.pkl").read_bytes() == frozen, name
    quillrank.Base().save_corpus(str(tmp_path / "corpus.pkl"), make_pickles.DOCS)
    assert (tmp_path / "corpus.pkl").read_bytes() == (PICKLES / "corpus.pkl").read_bytes()


@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_large_files_are_what_pickle_writes(tmp_path, name):
    # Beyond a thousand items the pickler batches, beyond 64 KiB it starts
    # new frames, and it writes a str of 64 KiB or more outside any frame:
    # pickling what the file holds must give the file back.
    rng = random.Random(3)
    words = ["k", "b", "é", "ÿ", "", "dl", "x" * 70000] + [f"w{i}" for i in range(1200)]
    corpus = [rng.choices(words, k=rng.randrange(0, 600)) for _ in range(1100)]
    model = getattr(quillrank, name)()
    model.set_model([corpus, [doc[:3] for doc in corpus]] if name == "BM25F" else corpus)
    path = tmp_path / "model.pkl"
    model.save_model(str(path))
    raw = path.read_bytes()
    assert raw == pickle.dumps(pickle.loads(raw))
