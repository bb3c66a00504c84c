"""get_topk and get_topk_docs with allowed=: the top n of each query's
get_scores row restricted to the allowed documents, bit for bit, in the same
order (score descending, NaN last, ties by position), on every path.

Filters come as positions (any iterable of ints, a range, an integer array)
or as a mask (bools, a bool array), one for every query or one per query.
The paths are forced as in test_pruning.py; "auto" also takes the path that
walks the allowed documents alone when they are far fewer than the postings.
"""

import pickle
import random

import pytest

import quillrank
from quillrank import _core
from reference import N_TOO_LARGE, exact, ranking
# The corpora that break bounds (many windows, exact ties at the n-th place,
# a term in every document, empty documents), one per `corpus`.
from test_pruning import NAN, assign_rows, corpus, set_idf, zipf_corpus, zipf_queries  # noqa: F401

np = pytest.importorskip("numpy")

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
MODES = ["never", "always", "auto"]


def build(cls, docs, tf="presence"):
    model = getattr(quillrank, cls)()
    model.set_model(docs, tf=tf)
    return model


def restricted(model, queries, n, filters):
    """The oracle: each query's get_scores row, ranked, its allowed documents
    only (`filters` one set of positions per query)."""
    scores, positions = [], []
    for row, allowed in zip(model.get_scores(queries), filters):
        kept = [i for i in ranking(row) if i in allowed][:n]
        scores.append([row[i] for i in kept])
        positions.append(kept)
    return exact((scores, positions))


def topk(model, queries, n, allowed, mode="auto", **kwargs):
    _core._set_pruning(mode)
    try:
        return exact(model.get_topk(queries, n, allowed=allowed, **kwargs))
    finally:
        _core._set_pruning("auto")


def sample(rng, n_docs, share):
    return set(rng.sample(range(n_docs), max(1, int(n_docs * share))))


@pytest.mark.parametrize("cls", CLASSES)
def test_filtered_topk_is_the_restricted_ranking(cls, corpus):
    name, docs = corpus
    model = build(cls, docs)
    queries = zipf_queries(len(name), 3000, count=15)
    rng = random.Random(len(name))
    # 1% and half the documents, shared; a few documents (fewer than n);
    # one filter per query, of mixed densities.
    shared = {share: sample(rng, len(docs), share) for share in (0.01, 0.5)}
    # Whole windows without an allowed document, among windows full of them.
    shared["clustered"] = set(range(100, 130)) | set(range(2048 * 2 + 7, len(docs) - 700))
    per_query = [sample(rng, len(docs), rng.choice([0.0005, 0.01, 0.3])) for _ in queries]
    for n in (1, 10, 97):
        for allowed in shared.values():
            expected = restricted(model, queries, n, [allowed] * len(queries))
            for mode in MODES:
                assert topk(model, queries, n, sorted(allowed), mode) == expected, (n, mode)
        expected = restricted(model, queries, n, per_query)
        for mode in MODES:
            assert topk(model, queries, n, [sorted(a) for a in per_query], mode) == expected, (n, mode)


@pytest.mark.parametrize("cls", ["TFIDF", "BM25", "BM25L"])
def test_count_weighting(cls):
    docs = zipf_corpus(seed=4, n_docs=3000, vocab=400, max_len=12, p_empty=0.02)
    model = build(cls, docs, tf="count")
    queries = zipf_queries(4, 400, count=10)
    allowed = sample(random.Random(4), len(docs), 0.05)
    for mode in MODES:
        assert topk(model, queries, 10, allowed, mode) == restricted(model, queries, 10, [allowed] * len(queries))


@pytest.mark.parametrize("case", ["NaN weights", "negative idf", "infinite weights"])
def test_assigned_values(case):
    docs = zipf_corpus(seed=8, n_docs=12000, vocab=800, max_len=6, p_empty=0.01)
    model = build("BM25", docs)
    mid = ["t2", "t5", "t11", "t30"]
    if case == "NaN weights":
        assign_rows(model, mid, [NAN, 4.0])
    elif case == "infinite weights":
        assign_rows(model, mid, [float("inf"), -float("inf"), 3.0])
    else:
        assign_rows(model, mid, [-5.0, -1e-3, 3.0])
        set_idf(model, mid, lambda v: -abs(v) - 0.25)
    queries = zipf_queries(9, 800, count=10) + [mid, mid[:2] + ["t0"]]
    rng = random.Random(9)
    for share in (0.002, 0.3):
        allowed = sample(rng, len(docs), share)
        expected = restricted(model, queries, 5, [allowed] * len(queries))
        for mode in MODES:
            assert topk(model, queries, 5, np.array(sorted(allowed)), mode) == expected, (share, mode)


@pytest.mark.parametrize("mmap", [False, True])
def test_loaded_models(tmp_path, mmap):
    # A loaded model's rows read their weights from the file's table.
    docs = zipf_corpus(seed=14, n_docs=6000, vocab=600, max_len=10, p_empty=0.02)
    model = build("BM25Plus", docs)
    model.save_model(str(tmp_path / "m.qrk"), format="compact")
    loaded = quillrank.BM25Plus()
    loaded.load_model(str(tmp_path / "m.qrk"), mmap=mmap)
    queries = zipf_queries(14, 600, count=15)
    allowed = sample(random.Random(14), len(docs), 0.01)
    expected = restricted(model, queries, 10, [allowed] * len(queries))
    for mode in MODES:
        assert topk(loaded, queries, 10, allowed, mode) == expected


def test_bm25f():
    body = zipf_corpus(seed=4, n_docs=4000, vocab=1500, max_len=15, p_empty=0.03)
    titles = zipf_corpus(seed=5, n_docs=4000, vocab=1500, max_len=3, p_empty=0.3)
    model = quillrank.BM25F()
    model.set_model([titles, body])
    queries = zipf_queries(6, 1500, count=10)
    allowed = sample(random.Random(6), 4000, 0.02)
    records = [{"title": str(i)} for i in range(4000)]
    for mode in MODES:
        expected = restricted(model, queries, 10, [allowed] * len(queries))
        assert topk(model, queries, 10, allowed, mode) == expected
    _, positions = restricted(model, queries, 10, [allowed] * len(queries))
    assert model.get_topk_docs(queries, records, 10, allowed=allowed) == [
        [records[p] for p in row] for row in positions
    ]


# ---------------------------------------------------------------------------
# The forms of a filter


@pytest.fixture(scope="module")
def small():
    docs = zipf_corpus(seed=20, n_docs=300, vocab=60, max_len=6, p_empty=0.05)
    return build("BM25", docs), zipf_queries(20, 60, count=6)


ALLOWED = [3, 17, 17, 42, 99, 150, 151, 299, 0]
MASK = [i in ALLOWED for i in range(300)]

FORMS = {
    "list of ints": lambda: list(ALLOWED),
    "tuple": lambda: tuple(ALLOWED),
    "set": lambda: set(ALLOWED),
    "generator": lambda: (p for p in ALLOWED),
    "numpy int64": lambda: np.array(ALLOWED, dtype=np.int64),
    "numpy uint16": lambda: np.array(ALLOWED, dtype=np.uint16),
    "numpy int8 is no mask": lambda: np.array([p for p in ALLOWED if p < 128], dtype=np.int8),
    "numpy strided": lambda: np.repeat(np.array(ALLOWED, dtype=np.int32), 2)[::2],
    "list of numpy ints": lambda: [np.int64(p) for p in ALLOWED],
    "numpy bool mask": lambda: np.array(MASK),
    "list of bools": lambda: list(MASK),
    "list of numpy bools": lambda: [np.bool_(b) for b in MASK],
}


@pytest.mark.parametrize("form", sorted(FORMS))
def test_filter_forms(small, form):
    model, queries = small
    allowed = FORMS[form]()
    positions = set(ALLOWED) if form != "numpy int8 is no mask" else {p for p in ALLOWED if p < 128}
    assert topk(model, queries, 5, allowed) == restricted(model, queries, 5, [positions] * len(queries))


def test_ranges_and_pyroaring(small):
    model, queries = small
    for r in (range(10, 200, 7), range(299, -1, -3), range(0)):
        assert topk(model, queries, 5, r) == restricted(model, queries, 5, [set(r)] * len(queries))
    try:
        from pyroaring import BitMap
    except ImportError:
        return
    assert topk(model, queries, 5, BitMap(ALLOWED)) == restricted(model, queries, 5, [set(ALLOWED)] * len(queries))


def test_one_filter_per_query(small):
    model, queries = small
    forms = [range(0, 300, 2), np.array(MASK), [5, 6, 7], set(), np.array([1, 2], dtype=np.int64),
             (p for p in ALLOWED), [True] * 300, range(0)]
    sets = [set(range(0, 300, 2)), set(ALLOWED), {5, 6, 7}, set(), {1, 2}, set(ALLOWED), set(range(300)), set()]
    assert len(forms) == len(queries)
    assert topk(model, queries, 5, forms) == restricted(model, queries, 5, sets)
    assert topk(model, queries, 5, tuple(list(s) for s in sets)) == restricted(model, queries, 5, sets)
    # Arrays have __index__ too: a list of them is still one filter per query.
    arrays = [np.array(sorted(s), dtype=np.int64) for s in sets]
    assert topk(model, queries, 5, arrays) == restricted(model, queries, 5, sets)
    # Rows of a two-dimensional array: a mask, or positions, per query.
    masks = np.array([[i % (q + 2) == 0 for i in range(300)] for q in range(len(queries))])
    expected = restricted(model, queries, 5, [set(np.flatnonzero(m).tolist()) for m in masks])
    assert topk(model, queries, 5, masks) == expected
    rows = np.array([[q, q + 10, 290] for q in range(len(queries))])
    assert topk(model, queries, 5, rows) == restricted(model, queries, 5, [set(r.tolist()) for r in rows])


def test_everything_allowed_is_unfiltered(small):
    model, queries = small
    for n in (1, 5, 300):
        plain = exact(model.get_topk(queries, n))
        for allowed in (range(300), [True] * 300, np.arange(300), np.ones(300, dtype=bool)):
            assert exact(model.get_topk(queries, n, allowed=allowed)) == plain
            assert exact(model.get_topk(queries, n, allowed=None)) == plain
        arrays = model.get_topk(queries, n, as_numpy=True)
        filtered = model.get_topk(queries, n, as_numpy=True, allowed=range(300))
        for a, b in zip(arrays, filtered):
            assert a.tobytes() == b.tobytes() and a.dtype == b.dtype and a.shape == b.shape


def test_fewer_allowed_than_n(small):
    model, queries = small
    for allowed in ([7, 3], [], np.zeros(300, dtype=bool)):
        positions = set(np.flatnonzero(allowed).tolist()) if isinstance(allowed, np.ndarray) else set(allowed)
        scores, found = restricted(model, queries, 10, [positions] * len(queries))
        assert topk(model, queries, 10, allowed) == (scores, found)
        assert all(len(row) == len(positions) for row in found)
        # Arrays keep their (queries, n) shape: unused places hold NaN at
        # position -1.
        s, p = model.get_topk(queries, 10, as_numpy=True, allowed=allowed)
        assert s.shape == p.shape == (len(queries), 10)
        assert exact(s[:, : len(positions)].tolist()) == scores and p[:, : len(positions)].tolist() == found
        assert np.isnan(s[:, len(positions):]).all() and (p[:, len(positions):] == -1).all()
    texts = [f"d{i}" for i in range(300)]
    assert model.get_topk_docs(queries, texts, 10, allowed=[7, 3]) == [
        [texts[p] for p in row] for row in restricted(model, queries, 10, [{3, 7}] * len(queries))[1]
    ]


def test_n_past_doc_n_still_raises(small):
    model, queries = small
    with pytest.raises(IndexError, match=N_TOO_LARGE):
        model.get_topk(queries, 301, allowed=[1, 2])


BAD = {
    "position past doc_n": ([300], IndexError, "position 300, out of range for 300 documents"),
    "negative position": ([4, -1], IndexError, "position -1"),
    "huge position": ([2**70], IndexError, "out of range"),
    "numpy position past doc_n": (np.array([1, 300]), IndexError, "position 300"),
    "numpy negative position": (np.array([-2], dtype=np.int8), IndexError, "position -2"),
    "range past doc_n": (range(250, 301), IndexError, "position 300"),
    "negative range": (range(-1, 5), IndexError, "position -1"),
    "short mask": ([True] * 299, ValueError, "mask of 299 entries but there are 300 documents"),
    "long numpy mask": (np.ones(301, dtype=bool), ValueError, "mask of 301 entries"),
    "float position": ([1.0], TypeError, "holds a float"),
    "float array": (np.array([1.0]), TypeError, "array of \"d\" items"),
    "str": ("12", TypeError, "is a str"),
    "int": (12, TypeError, "is a int"),
    "bool among positions": ([1, True], TypeError, "mixes bools"),
    "int among bools": ([True] + [1] * 299, TypeError, "mixes a int with bools"),
    "too few filters": ([[1]] * 7, ValueError, "has 7 filters but there are 8 queries"),
    "too many filters": ([[1]] * 9, ValueError, "has 9 filters but there are 8 queries"),
    "bad filter of several": ([[1]] * 7 + [[300]], IndexError, r"allowed\[7\] holds position 300"),
    "bad mask of several": ([[True]] * 8, ValueError, r"allowed\[0\] is a mask of 1 entries"),
    "three dimensions": (np.zeros((8, 1, 300), dtype=bool), ValueError, "3 dimensions"),
}


@pytest.mark.parametrize("case", sorted(BAD))
def test_bad_filters_are_refused(small, case):
    model, queries = small
    allowed, error, message = BAD[case]
    before = pickle.dumps(model)
    for call in (
        lambda: model.get_topk(queries, 5, allowed=allowed),
        lambda: model.get_topk_docs(queries, [str(i) for i in range(300)], 5, allowed=allowed),
    ):
        with pytest.raises(error, match=message):
            call()
        assert pickle.dumps(model) == before


def test_threads_share_filters():
    docs = zipf_corpus(seed=30, n_docs=6000, vocab=1000, max_len=10)
    model = build("BM25", docs)
    queries = zipf_queries(30, 1000, count=60)
    rng = random.Random(30)
    per_query = [sample(rng, len(docs), rng.choice([0.001, 0.05, 0.5])) for _ in queries]
    shared = sample(rng, len(docs), 0.02)
    threads = quillrank.get_num_threads()
    expected = [topk(model, queries, 10, [sorted(a) for a in per_query]), topk(model, queries, 10, shared)]
    quillrank.set_num_threads(2)
    try:
        assert topk(model, queries, 10, [sorted(a) for a in per_query]) == expected[0]
        assert topk(model, queries, 10, shared) == expected[1]
    finally:
        quillrank.set_num_threads(threads)
    assert expected == [
        restricted(model, queries, 10, per_query),
        restricted(model, queries, 10, [shared] * len(queries)),
    ]


def test_base_and_empty_models():
    base = quillrank.Base()
    base.init([["a"], [], ["b", "a"]])
    assert exact(base.get_topk([["a"]], 2, allowed=[2, 1])) == exact(([[0.0, 0.0]], [[1, 2]]))
    empty = quillrank.BM25()
    empty.set_model([])
    assert empty.get_topk([["a"]], 0, allowed=[]) == ([[]], [[]])
    with pytest.raises(IndexError, match="position 0"):
        empty.get_topk([["a"]], 0, allowed=[0])
