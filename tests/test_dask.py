"""quillrank.dask.ShardedModel: shards held by Dask workers answer as one
model of the whole corpus, bit for bit, through worker loss and files."""

import functools
import itertools
import json
import logging
import os
import re
import shutil
import signal
import struct
import threading

import pytest

distributed = pytest.importorskip("distributed")

import quillrank  # noqa: E402
from corpora import CORPORA, queries_for  # noqa: E402
from quillrank.dask import ShardedModel, save_shard  # noqa: E402

# Empty documents (NaN under TFIDF), terms in most documents (negative idf),
# a long tail of rare ones; queries with repeated and unknown tokens.
CORPUS = CORPORA["tenth_empty"] + CORPORA["skewed"]
TITLES = [doc[:2] for doc in CORPORA["skewed"]] + [[] for _ in CORPORA["tenth_empty"]]
QUERIES = queries_for(CORPUS, seed=5, count=30) + [["zz-unknown", "a", "a"], ["t19", "t18", "t19"]]
N = len(CORPUS)

MODELS = {
    "TFIDF": (quillrank.TFIDF, {}),
    "BM25": (quillrank.BM25, {"k": 1.2, "b": 0.75}),
    "BM11": (quillrank.BM11, {"k": 1.5}),
    "BM15": (quillrank.BM15, {"k": 1.5, "tf": "count"}),
    "BM25L": (quillrank.BM25L, {"k": 1.5, "b": 0.75, "delta": 0.5}),
    "BM25Plus": (quillrank.BM25Plus, {"k": 1.5, "b": 0.75, "delta": 1.0}),
    "BM25T": (quillrank.BM25T, {"k": 1.5, "b": 0.6, "eps": 0.05, "max_iter": 100, "tf": "count"}),
    "BM25F": (quillrank.BM25F, {"k": 1.5, "b": [0.75, 0.5], "w": [2.0, 1.0]}),
}

# Shard boundaries: one shard, two, three, and seven with a one-document
# shard and one without documents.
CUTS = {
    "1": [0, N],
    "2": [0, 55, N],
    "3": [0, 1, 40, N],
    "7": [0, 9, 10, 10, 31, 70, N - 1, N],
}
TIMEOUT = 60


def documents(cls, lo=0, hi=N):
    return [CORPUS[lo:hi], TITLES[lo:hi]] if cls is quillrank.BM25F else CORPUS[lo:hi]


def shards_of(cls, cuts):
    return [documents(cls, lo, hi) for lo, hi in zip(cuts, cuts[1:])]


def records(cls):
    """What get_topk_docs(docs=None) gives for each document."""
    if cls is quillrank.BM25F:
        return [[body, title] for body, title in zip(CORPUS, TITLES)]
    return CORPUS


def texts(cls):
    if cls is quillrank.BM25F:
        return [{"body": " ".join(b), "title": " ".join(t)} for b, t in zip(CORPUS, TITLES)]
    return [" ".join(doc) for doc in CORPUS]


@functools.cache
def whole(name):
    cls, params = MODELS[name]
    model = cls()
    model.set_model(documents(cls), **params)
    return model


def bits(rows):
    """Each row's floats as their IEEE bytes, so NaNs and signed zeros compare too."""
    return [struct.pack(f"<{len(row)}d", *row) for row in rows]


def assert_answers_as_whole(sharded, name, ns=(1, 5, N)):
    one = whole(name)
    assert bits(sharded.get_scores(QUERIES)) == bits(one.get_scores(QUERIES))
    for n in ns:
        scores, positions = sharded.get_topk(QUERIES, n)
        expected_scores, expected_positions = one.get_topk(QUERIES, n)
        assert positions == expected_positions
        assert bits(scores) == bits(expected_scores)


def quiet_cluster(**kwargs):
    # The scheduler serves HTTP even without a dashboard; a port of its own
    # keeps clusters of one run (or of other processes) from colliding.
    kwargs = {"n_workers": 2, "threads_per_worker": 1, "dashboard_address": "127.0.0.1:0",
              "silence_logs": logging.CRITICAL, **kwargs}
    return distributed.LocalCluster(**kwargs)


@pytest.fixture(scope="module")
def cluster():
    with quiet_cluster(processes=False) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as client:
        yield client


def sharded(client, name, shards, **extra):
    cls, params = MODELS[name]
    return ShardedModel(client, cls, shards, timeout=TIMEOUT, **params, **extra)


@pytest.mark.parametrize("cuts", CUTS)
@pytest.mark.parametrize("name", MODELS)
def test_shards_answer_as_one_model_of_the_whole_corpus(client, name, cuts):
    cls = MODELS[name][0]
    with sharded(client, name, shards_of(cls, CUTS[cuts])) as model:
        assert (model.doc_n, model.offsets) == (N, CUTS[cuts][:-1])
        assert_answers_as_whole(model, name)

        one = whole(name)
        arrays = model.get_scores(QUERIES, as_numpy=True)
        assert arrays.shape == (len(QUERIES), N)
        assert arrays.tobytes() == one.get_scores(QUERIES, as_numpy=True).tobytes()
        scores, positions = model.get_topk(QUERIES, 5, as_numpy=True)
        expected = one.get_topk(QUERIES, 5, as_numpy=True)
        assert (scores.tobytes(), positions.tobytes()) == (expected[0].tobytes(), expected[1].tobytes())

        assert model.get_topk_docs(QUERIES, texts(cls), n=5) == one.get_topk_docs(QUERIES, texts(cls), n=5)
        top = one.get_topk(QUERIES, 5)[1]
        assert model.get_topk_docs(QUERIES, None, n=5) == [[records(cls)[p] for p in row] for row in top]
        idf = model.idf
        assert list(idf) == list(one.idf) and bits([idf.values()]) == bits([one.idf.values()])


# allowed= in each form, by positions in the whole corpus: one filter for
# every query, or one per query; fewer allowed documents than n.
FILTERS = {
    "positions": lambda: [3, 9, 10, 40, 41, 77, 100, 109, 3],
    "range": lambda: range(5, N, 3),
    "mask": lambda: [i % 4 == 1 for i in range(N)],
    "numpy mask": lambda: __import__("numpy").arange(N) % 5 != 0,
    "generator": lambda: (p for p in range(0, N, 7)),
    "fewer than n": lambda: [31, 70],
    "none allowed": lambda: [],
    "per query": lambda: [range(q, N, q + 2) if q % 3 else [q, N - 1 - q] for q in range(len(QUERIES))],
}


@pytest.mark.parametrize("cuts", ["1", "7"])
@pytest.mark.parametrize("name", ["BM25", "TFIDF", "BM25F"])
def test_filtered_shards_answer_as_one_model(client, name, cuts):
    cls = MODELS[name][0]
    one = whole(name)
    with sharded(client, name, shards_of(cls, CUTS[cuts])) as model:
        for form, make in FILTERS.items():
            scores, positions = one.get_topk(QUERIES, 5, allowed=make())
            got = model.get_topk(QUERIES, 5, allowed=make())
            assert (bits(got[0]), got[1]) == (bits(scores), positions), form
            arrays = model.get_topk(QUERIES, 5, as_numpy=True, allowed=make())
            expected_arrays = one.get_topk(QUERIES, 5, as_numpy=True, allowed=make())
            assert [a.tobytes() for a in arrays] == [a.tobytes() for a in expected_arrays], form
            assert model.get_topk_docs(QUERIES, texts(cls), n=5, allowed=make()) == one.get_topk_docs(
                QUERIES, texts(cls), n=5, allowed=make()), form
        top = one.get_topk(QUERIES, 5, allowed=FILTERS["range"]())[1]
        assert model.get_topk_docs(QUERIES, None, n=5, allowed=FILTERS["range"]()) == [
            [records(cls)[p] for p in row] for row in top
        ]


def test_queries_run_where_the_models_are(client):
    """No model moves to answer a query: pinned tasks fetch nothing."""
    with sharded(client, "BM25", shards_of(quillrank.BM25, CUTS["7"])) as model:
        placed = model.workers
        assert len(set(placed)) == 2

        def transfers(dask_worker):
            return dask_worker.state.transfer_incoming_count_total

        before = client.run(transfers)
        for _ in range(5):
            model.get_topk(QUERIES, 3)
            model.get_scores(QUERIES[:2])
        assert client.run(transfers) == before
        assert model.workers == placed


def write_sources(kind, shards, directory):
    """The same shards as files of one kind, or as callables."""
    if kind == "callable":
        return [functools.partial(list, shard) for shard in shards]
    paths = []
    for i, shard in enumerate(shards):
        path = directory / f"shard-{i}.{kind}"
        if kind == "json":
            path.write_text(json.dumps(shard))
        else:
            save_shard(path, shard)
        paths.append(path if i % 2 else str(path))  # os.PathLike and str
    return paths


@pytest.mark.parametrize("kind", ["json", "pkl", "callable"])
@pytest.mark.parametrize("name", ["BM25T", "BM25F"])
def test_sources_from_files_and_callables(client, tmp_path, name, kind):
    cls = MODELS[name][0]
    sources = write_sources(kind, shards_of(cls, CUTS["3"]), tmp_path)
    with sharded(client, name, sources) as model:
        assert_answers_as_whole(model, name, ns=(5,))
        top = whole(name).get_topk(QUERIES, 3)[1]
        assert model.get_topk_docs(QUERIES, None, n=3) == [[records(cls)[p] for p in row] for row in top]


def bad_token_shard():
    return [["a"], ["b", 7]]


@pytest.mark.parametrize(
    "model_class, shards, params, error, message",
    [
        (quillrank.BM25, [], {}, ValueError, "at least one shard"),
        (quillrank.BM25, "shard.json", {}, TypeError, "list of shard sources"),
        (quillrank.BM25, [CORPUS[:3], 42], {}, TypeError, "shard 1: a shard is"),
        (quillrank.BM25, [b"shard.json"], {}, TypeError, "shard 0: give a path as str"),
        (quillrank.Base, [CORPUS[:3]], {}, TypeError, "model_class must be one of"),
        (quillrank.BM25, [CORPUS[:3]], {"kk": 1.0}, TypeError, "incompatible function arguments"),
        (quillrank.BM25, [CORPUS[:3]], {"stats": {}}, TypeError, "'stats' is not a parameter"),
        (quillrank.BM25, [CORPUS[:3]], {"tf": "often"}, ValueError, "tf must be"),
        (quillrank.BM25, [CORPUS[:3], bad_token_shard], {}, TypeError, r"shard 1: corpus_stats\(\): corpus\[1\]\[1\]"),
        (quillrank.BM25F, [[CORPUS[:2], TITLES[:2]], [CORPUS[2:4]]], {}, ValueError, "shard 1 has 1 field"),
        (quillrank.BM25F, [CORPUS[:3]], {}, TypeError, "shard 0: corpus_stats"),
    ],
)
def test_bad_shards_and_parameters_are_refused(client, model_class, shards, params, error, message):
    with pytest.raises(error, match=message):
        ShardedModel(client, model_class, shards, timeout=TIMEOUT, **params)


def test_unreadable_sources_are_refused(client, tmp_path):
    (tmp_path / "object.json").write_text('{"corpus": []}')
    with pytest.raises(ValueError, match="a JSON shard must hold a list"):
        ShardedModel(client, quillrank.BM25, [tmp_path / "object.json"], timeout=TIMEOUT)
    with pytest.raises(FileNotFoundError):
        ShardedModel(client, quillrank.BM25, [CORPUS[:2], tmp_path / "missing.pkl"], timeout=TIMEOUT)


@pytest.fixture(scope="module")
def bm25_shards(client):
    with sharded(client, "BM25", shards_of(quillrank.BM25, CUTS["3"])) as model:
        yield model


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return info.type, re.escape(str(info.value))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda m: m.get_topk(QUERIES, N + 1), id="n over doc_n"),
        pytest.param(lambda m: m.get_topk(QUERIES, -1), id="negative n"),
        pytest.param(lambda m: m.get_topk("cat", 1), id="str queries"),
        pytest.param(lambda m: m.get_scores([["a", 3]]), id="bad token"),
        pytest.param(lambda m: m.get_topk_docs(QUERIES, texts(quillrank.BM25)[:-1], 1), id="docs short"),
        pytest.param(lambda m: m.get_topk_docs(QUERIES, texts(quillrank.BM25), N + 1), id="docs n over"),
        pytest.param(lambda m: m.get_topk(QUERIES, 1, allowed=[N]), id="allowed position over"),
        pytest.param(lambda m: m.get_topk(QUERIES, 1, allowed=[True] * (N - 1)), id="allowed mask short"),
        pytest.param(lambda m: m.get_topk(QUERIES, 1, allowed=[[1]] * 3), id="allowed per query count"),
        pytest.param(lambda m: m.get_topk(QUERIES, 1, allowed=[0.5]), id="allowed float"),
    ],
)
def test_query_errors_are_the_single_models(bm25_shards, call):
    error, message = raised(lambda: call(whole("BM25")))
    with pytest.raises(error, match=message):
        call(bm25_shards)


def test_close_releases_the_shards(client, tmp_path):
    model = sharded(client, "BM25", shards_of(quillrank.BM25, CUTS["2"]))
    assert repr(model) == "ShardedModel(BM25, k=1.2, b=0.75, shards=2, doc_n=110)"
    with model:
        pass
    assert model.closed and repr(model).endswith(", closed)")
    for call in (lambda: model.get_topk(QUERIES, 1), lambda: model.get_scores(QUERIES),
                 lambda: model.get_topk_docs(QUERIES, None, 1), lambda: model.save(tmp_path)):
        with pytest.raises(ValueError, match="closed"):
            call()


def close_worker(cluster, address):
    """Stop an in-process worker at once: what it held is lost, not handed over."""
    worker = next(w for w in cluster.workers.values() if w.address == address)
    cluster.sync(worker.close)


READS = []


def counted_read(shard, i):
    READS.append(i)
    return shard


@pytest.mark.parametrize("name", ["BM25", "BM25T"])
def test_a_lost_worker_is_rebuilt_from_the_sources(name):
    """Shards lost with their worker are read and built again on the other
    one and answer as before. BM25T's fold needs every shard again."""
    shards = shards_of(MODELS[name][0], CUTS["7"])
    sources = [functools.partial(counted_read, shard, i) for i, shard in enumerate(shards)]
    with quiet_cluster(processes=False) as cluster, distributed.Client(cluster) as client:
        with sharded(client, name, sources) as model:
            assert_answers_as_whole(model, name, ns=(5,))
            placed = model.workers
            READS.clear()
            close_worker(cluster, placed[0])
            assert_answers_as_whole(model, name, ns=(5,))
            assert placed[0] not in model.workers
            lost = [i for i, w in enumerate(placed) if w == placed[0]]
            assert sorted(READS) == (list(range(len(shards))) if name == "BM25T" else lost)


@pytest.mark.serial
@pytest.mark.processes
def test_worker_processes_and_a_killed_one(tmp_path):
    """Statistics, queries and answers cross process boundaries; a worker
    process killed outright is replaced and its shards rebuilt."""
    sources = write_sources("json", shards_of(quillrank.BM25F, CUTS["7"]), tmp_path)
    with quiet_cluster(processes=True) as cluster, distributed.Client(cluster) as client:
        with sharded(client, "BM25F", sources) as model:
            assert_answers_as_whole(model, "BM25F", ns=(5,))
            lost = model.workers[0]
            os.kill(client.run(os.getpid, workers=[lost])[lost], signal.SIGKILL)
            assert_answers_as_whole(model, "BM25F", ns=(5,))
            assert lost not in model.workers


@pytest.mark.parametrize("mmap", [False, True])
def test_save_and_open(client, tmp_path, mmap):
    with sharded(client, "BM25T", shards_of(quillrank.BM25T, CUTS["7"])) as model:
        model.save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert manifest["doc_counts"] == [9, 1, 0, 21, 39, N - 71, 1]
    with ShardedModel.open(client, tmp_path, mmap=mmap, timeout=TIMEOUT) as opened:
        assert (opened.model_class, opened.params) == MODELS["BM25T"]
        assert opened.offsets == CUTS["7"][:-1]
        assert_answers_as_whole(opened, "BM25T")
        assert opened.get_topk_docs(QUERIES, texts(quillrank.BM25T), 2) == whole("BM25T").get_topk_docs(
            QUERIES, texts(quillrank.BM25T), 2
        )
        with pytest.raises(ValueError, match="pass docs"):
            opened.get_topk_docs(QUERIES, None, 2)


@pytest.fixture(scope="module")
def saved(client, tmp_path_factory):
    directory = tmp_path_factory.mktemp("saved")
    with sharded(client, "BM25", shards_of(quillrank.BM25, [0, 9, 20, N])) as model:
        model.save(directory)
    return directory


def edit(key, value):
    return lambda manifest: manifest.update({key: value})


def text_with(key, raw):
    """The saved manifest as JSON text whose value for `key` is `raw`, as written."""
    def change(manifest):
        text = json.dumps({**manifest, key: "HOLE"})
        return text.replace('"HOLE"', raw).encode()
    return change


def nested(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def consistent_counts(counts):
    """doc_counts, offsets and doc_n that agree with one another (if not with the files)."""
    def change(manifest):
        manifest.update(doc_counts=counts, offsets=[0, *itertools.accumulate(counts)][:-1], doc_n=sum(counts))
    return change


def renamed(index, name):
    def change(manifest):
        manifest["files"][index] = name
    return change


DEEP = 100_000
NOT_MANIFEST = "not the manifest"
NOT_JSON = "not a JSON manifest"
NOT_PLAIN = "not a plain file name"
COUNTS = "one count"
OFFSETS = "'offsets' do not follow"
VERSION = "format version"


# Every manifest here is malformed; each must give ValueError naming what is
# wrong, before any shard file is read.
@pytest.mark.parametrize(
    "change, message",
    [
        # Paths: only plain names of files inside the directory.
        (renamed(0, "../shard-00000.qrk"), NOT_PLAIN),
        (renamed(0, "/etc/passwd"), NOT_PLAIN),
        (renamed(0, "sub/x.qrk"), NOT_PLAIN),
        (renamed(0, "sub\\x.qrk"), NOT_PLAIN),
        (renamed(0, ".."), NOT_PLAIN),
        (renamed(0, "."), NOT_PLAIN),
        (renamed(0, ""), NOT_PLAIN),
        (renamed(0, "x\0.qrk"), NOT_PLAIN),
        (renamed(0, "manifest.json"), NOT_PLAIN),
        (renamed(0, "\ud800.qrk"), "not a name the file system can hold"),
        (renamed(1, "shard-00000.qrk"), "names a file twice"),
        # Wrong types, level by level.
        (lambda m: m.clear(), NOT_MANIFEST),
        (lambda m: b"[]", NOT_MANIFEST),
        (lambda m: b'"manifest"', NOT_MANIFEST),
        (lambda m: b"null", NOT_MANIFEST),
        (edit("format", 1), NOT_MANIFEST),
        (edit("version", 2), "format version 2"),
        (edit("version", "1"), VERSION),
        (edit("version", 1.0), VERSION),
        (edit("version", True), VERSION),
        (edit("class", "Base"), "'class' must name"),
        (edit("class", ["BM25"]), "'class' must name"),
        (edit("class", None), "'class' must name"),
        (edit("params", ["k"]), "'params' must be"),
        (edit("params", None), "'params' must be"),
        (edit("params", {"k": 1.2, "depth": 3}), "do not fit BM25"),
        (edit("params", {"k": "x"}), "do not fit BM25"),
        (edit("params", {"k": None}), "do not fit BM25"),
        (edit("params", {"k": {"x": 1}}), "parameter 'k' must be"),
        (edit("params", {"b": [[0.5]]}), "parameter 'b' must be"),
        (edit("params", {"stats": 1}), "do not fit BM25"),
        (edit("files", "shard-00000.qrk"), "'files' must list"),
        (edit("files", {}), "'files' must list"),
        (edit("files", []), "'files' must list"),
        (renamed(0, None), NOT_PLAIN),
        (renamed(0, 7), NOT_PLAIN),
        (renamed(0, ["shard-00000.qrk"]), NOT_PLAIN),
        (edit("doc_counts", [9, 12, 89]), OFFSETS),
        (edit("doc_counts", [9, 11]), COUNTS),
        (edit("doc_counts", [9, 11, -1]), COUNTS),
        (edit("doc_counts", [9, True, 89]), COUNTS),
        (edit("doc_counts", [9, 11.0, 89]), COUNTS),
        (edit("doc_counts", [9, None, 89]), COUNTS),
        (edit("doc_counts", "9"), COUNTS),
        (edit("offsets", None), OFFSETS),
        (edit("offsets", [0, 9.0, 20]), OFFSETS),
        (edit("doc_n", 111), "'doc_n' 111 is not the sum"),
        (edit("doc_n", "111"), "'doc_n' str is not the sum"),
        (edit("doc_n", None), "'doc_n' NoneType"),
        # Deep nesting: past the interpreter's recursion limit, and at a
        # depth the JSON reader takes but nothing in a manifest has.
        (lambda m: b"[" * DEEP + b"]" * DEEP, NOT_JSON),
        (lambda m: b'{"format": ' + b"{" * DEEP, NOT_JSON),
        (text_with("params", '{"k": ' + "[" * DEEP + "]" * DEEP + "}"), NOT_JSON),
        (edit("params", {"k": nested(200)}), "parameter 'k' must be"),
        (edit("files", nested(200, "shard-00000.qrk")), NOT_PLAIN),
        (edit("doc_counts", nested(200)), COUNTS),
        (edit("offsets", nested(200)), OFFSETS),
        (edit("class", nested(200, "BM25")), "'class' must name"),
        # Not UTF-8 JSON.
        (lambda m: b"\xff" + json.dumps(m).encode(), NOT_JSON),
        (lambda m: json.dumps({**m, "class": "BM25\xe9"}, ensure_ascii=False).encode("latin-1"), NOT_JSON),
        (lambda m: json.dumps(m).encode("utf-16"), NOT_JSON),
        (lambda m: b"", NOT_JSON),
        (lambda m: b" " * (16 * 2**20 + 1), "larger than any manifest"),
        # Huge numbers, NaN and infinities.
        (consistent_counts([9, 11, 2**64]), "more documents than a model holds"),
        (text_with("doc_n", "1" * 5000), NOT_JSON),
        (text_with("doc_n", "1e400"), "'doc_n' inf"),
        (text_with("doc_n", "NaN"), "'doc_n' nan"),
        (text_with("doc_counts", "[NaN, 11, 89]"), COUNTS),
        (text_with("offsets", "[0, Infinity, 20]"), OFFSETS),
        (text_with("version", "-Infinity"), "format version -inf"),
        (text_with("params", '{"k": ' + "9" * 400 + "}"), "do not fit BM25"),
        # A key twice: readers differ on which one counts.
        (text_with("files", '["shard-00000.qrk"], "files": ["a"]'), "names 'files' twice"),
        (text_with("params", '{"k": 1.2, "k": 1.5}'), "names 'k' twice"),
        # Consistent in itself, but not what the files hold.
        (lambda m: m.update(doc_counts=[11, 9, 90], offsets=[0, 11, 20]), "shard-00000.qrk holds 9 documents"),
    ],
)
def test_open_refuses_a_bad_manifest(client, saved, tmp_path, change, message):
    for name in os.listdir(saved):
        shutil.copy(saved / name, tmp_path / name)
    manifest = json.loads((saved / "manifest.json").read_text())
    raw = change(manifest)
    (tmp_path / "manifest.json").write_bytes(json.dumps(manifest).encode() if raw is None else raw)
    with pytest.raises(ValueError, match=re.escape(message)):
        ShardedModel.open(client, tmp_path, timeout=TIMEOUT)


def fifo_feeding(path, data):
    """A FIFO at path that a thread fills with data once a reader opens it;
    returns a function that ends the thread whether or not one did."""
    os.mkfifo(path)

    def feed():
        try:
            with open(path, "wb") as f:
                f.write(data)
        except BrokenPipeError:  # the reader refused it unread, as it should
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()

    def end():
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        feeder.join()
        os.close(fd)

    return end


def fifo_reader_released(path):
    """A FIFO at path; returns a function that gives whoever reads it an end of file."""
    os.mkfifo(path)

    def end():
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:  # nobody reads it
            pass

    return end


# The manifest and the files it names must be regular files: a FIFO would
# hold the client (the manifest) or a worker (a shard) for good, a device
# give endless bytes, and a directory an OSError of its own.
@pytest.mark.parametrize("target", ["manifest.json", "shard-00001.qrk"])
@pytest.mark.parametrize("kind", ["directory", "fifo", "device"])
def test_open_refuses_a_manifest_or_shard_that_is_not_a_regular_file(client, saved, tmp_path, target, kind):
    for name in os.listdir(saved):
        shutil.copy(saved / name, tmp_path / name)
    path = tmp_path / target
    contents = path.read_bytes()
    path.unlink()
    end = lambda: None  # noqa: E731
    if kind == "directory":
        path.mkdir()
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif target == "manifest.json":
        # Fed the real manifest, so that a reader that waits for it loads
        # the model instead of hanging the test.
        end = fifo_feeding(path, contents)
    else:
        end = fifo_reader_released(path)
    try:
        with pytest.raises(ValueError, match="not a regular file"):
            ShardedModel.open(client, tmp_path, timeout=TIMEOUT)
    finally:
        end()


def test_open_refuses_a_manifest_that_is_not_json(client, tmp_path):
    (tmp_path / "manifest.json").write_bytes(b"\x80\x04}")
    with pytest.raises(ValueError, match="not a JSON manifest"):
        ShardedModel.open(client, tmp_path, timeout=TIMEOUT)
