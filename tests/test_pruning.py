"""Pruned top-k against exhaustive scoring: the same results, bit for bit.

get_topk may skip documents whose score bounds keep them out of the best n.
The internal switch quillrank._core._set_pruning forces either path ("never"
scores every document the postings reach, "always" prunes wherever it can stay
exact), so each case is ranked both ways and compared exactly. The corpora are
built to break bounds: ties straddling the n-th place, NaN and infinite
weights, negative idf, empty documents (the background exceptions of BM11,
BM25L and BM25Plus), and rows long enough to span many runs and windows.
"""

import math
import random

import pytest

import quillrank
from quillrank import _core
from reference import exact

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]


def zipf_corpus(seed, n_docs, vocab, max_len, p_empty=0.0, p_copy=0.0, everywhere=False):
    """Zipf-distributed tokens. Copies of earlier documents tie with them
    exactly; `everywhere` puts one term in every non-empty document (TFIDF
    then gives it a negative idf)."""
    rng = random.Random(seed)
    terms = [f"t{r}" for r in range(vocab)]
    weights = [1.0 / (r + 1) for r in range(vocab)]
    docs = []
    for _ in range(n_docs):
        if rng.random() < p_empty:
            docs.append([])
        elif docs and rng.random() < p_copy:
            docs.append(list(rng.choice(docs)))
        else:
            doc = rng.choices(terms, weights, k=rng.randint(1, max_len))
            docs.append(doc + ["all"] if everywhere else doc)
    return docs


def zipf_queries(seed, vocab, count=40):
    """Common and rare tokens together, repeated tokens and unknown ones."""
    rng = random.Random(seed)
    queries = []
    for _ in range(count):
        q = [f"t{min(int(rng.paretovariate(0.7)) - 1, vocab - 1)}" for _ in range(rng.randint(1, 5))]
        if rng.random() < 0.2:
            q.append(q[0])
        if rng.random() < 0.1:
            q.append("unknown")
        queries.append(q)
    return queries + [["all"], ["all", "t0", "all"]]


def ranked(model, queries, n, mode):
    _core._set_pruning(mode)
    try:
        return exact(model.get_topk(queries, n))
    finally:
        _core._set_pruning("auto")


def assert_paths_agree(model, queries, sizes):
    for n in sizes:
        expected = ranked(model, queries, n, "never")
        assert ranked(model, queries, n, "always") == expected, n
        assert ranked(model, queries, n, "auto") == expected, n


CORPORA = {
    # Rows of many runs over several windows, a few empty documents.
    "zipf": dict(seed=1, n_docs=7000, vocab=3000, max_len=20, p_empty=0.02),
    # Half the documents copy an earlier one: ties at every place.
    "ties": dict(seed=2, n_docs=5000, vocab=200, max_len=4, p_copy=0.5),
    # One term in every document: a negative TFIDF idf.
    "everywhere": dict(seed=3, n_docs=4500, vocab=500, max_len=8, p_empty=0.05, everywhere=True),
}


@pytest.fixture(scope="module", params=sorted(CORPORA))
def corpus(request):
    return request.param, zipf_corpus(**CORPORA[request.param])


@pytest.mark.parametrize("cls", CLASSES)
def test_pruned_topk_equals_exhaustive(cls, corpus):
    name, docs = corpus
    model = getattr(quillrank, cls)()
    model.set_model(docs)
    queries = zipf_queries(len(name), 3000)
    assert_paths_agree(model, queries, [1, 3, 10, 97, len(docs) - 1, len(docs)])


def test_topk_docs_and_threads_follow_the_pruned_path():
    docs = zipf_corpus(**CORPORA["zipf"])
    model = quillrank.BM25L()
    model.set_model(docs)
    queries = zipf_queries(5, 3000)
    texts = [" ".join(d) for d in docs]
    _core._set_pruning("never")
    try:
        expected = model.get_topk_docs(queries, texts, 10)
    finally:
        _core._set_pruning("auto")
    threads = quillrank.get_num_threads()
    quillrank.set_num_threads(2)
    _core._set_pruning("always")
    try:
        assert model.get_topk_docs(queries, texts, 10) == expected
    finally:
        _core._set_pruning("auto")
        quillrank.set_num_threads(threads)


def test_bm25f_pruned_topk_equals_exhaustive():
    body = zipf_corpus(seed=4, n_docs=4000, vocab=1500, max_len=15, p_empty=0.03)
    titles = zipf_corpus(seed=5, n_docs=4000, vocab=1500, max_len=3, p_empty=0.3)
    model = quillrank.BM25F()
    model.set_model([titles, body])
    assert_paths_agree(model, zipf_queries(6, 1500), [1, 10, 50])


NAN = float("nan")
INF = float("inf")


def assign_rows(model, terms, values, share=0.03):
    """Sets a share of the documents of each listed term's row to values
    drawn from `values`, keeping the row sparse (a dense row is never
    pruned)."""
    rng = random.Random(7)
    tf = model.tf
    for term in terms:
        row = tf[term]
        for i in rng.sample(range(len(row)), int(len(row) * share)):
            row[i] = rng.choice(values)
        tf[term] = row
    model.tf = tf


def set_idf(model, terms, value):
    model.idf = {**model.idf, **{t: value(model.idf[t]) for t in terms}}


MID = ["t2", "t5", "t11", "t30"]  # in many windows, in few documents of each

ASSIGNED = {
    "NaN weights": lambda m: assign_rows(m, MID, [NAN, 4.0]),
    "huge and tiny weights": lambda m: assign_rows(m, MID, [1e308, -1e308, 5e-324, -0.0, 1e-300]),
    "infinite weights": lambda m: assign_rows(m, MID, [INF, -INF, 3.0]),
    # The best documents are those whose weights are lowest: bounds must
    # take the smallest weight of a run where idf is negative.
    "negative weights, negative idf": lambda m: (
        assign_rows(m, MID, [-5.0, -1e-3, 3.0]),
        set_idf(m, MID, lambda v: -abs(v) - 0.25),
    ),
    "mixed idf signs": lambda m: set_idf(m, MID + ["t0", "t1"], lambda v: -v if int(v * 1e6) % 2 else v),
    # ∞ × 0 makes a NaN bound, which must never let a window be skipped.
    "zero idf over infinite weights": lambda m: (assign_rows(m, MID[:2], [INF, 2.0]), set_idf(m, MID[:2], lambda v: 0.0)),
}


@pytest.mark.parametrize("case", sorted(ASSIGNED))
@pytest.mark.parametrize("cls", ["BM25", "BM25Plus"])
def test_assigned_values_keep_paths_equal(cls, case, tmp_path):
    docs = zipf_corpus(seed=8, n_docs=20000, vocab=800, max_len=6, p_empty=0.01)
    model = getattr(quillrank, cls)()
    model.set_model(docs)
    ASSIGNED[case](model)
    queries = zipf_queries(9, 800) + [MID, MID[:2] + ["t0"], [MID[3], "t1", MID[3]]]
    assert_paths_agree(model, queries, [1, 5, 20])
    # A loaded model finds its bounds again, from the file's values.
    model.save_model(str(tmp_path / "m.qrk"), format="compact")
    for mmap in (False, True):
        loaded = getattr(quillrank, cls)()
        loaded.load_model(str(tmp_path / "m.qrk"), mmap=mmap)
        assert ranked(loaded, queries, 5, "always") == ranked(model, queries, 5, "never")


def test_bounds_follow_reweighting():
    # Bounds left from tiny assigned weights would skip every document that
    # the re-weighted rows rank first.
    docs = zipf_corpus(seed=12, n_docs=3000, vocab=500, max_len=10)
    model = quillrank.BM25()
    model.set_model(docs)
    model.tf = {t: [1e-300] * len(docs) for t in ["t0", "t1", "t2", "t5"]}
    model.set_tf(1.2, 0.75)
    assert_paths_agree(model, zipf_queries(13, 500), [1, 10])


def test_non_finite_idf_is_ranked_exhaustively():
    docs = zipf_corpus(seed=10, n_docs=3000, vocab=400, max_len=8)
    model = quillrank.BM25()
    model.set_model(docs)
    model.idf = {**model.idf, "t0": math.inf, "t2": NAN}
    assert_paths_agree(model, zipf_queries(11, 400), [1, 10])


def test_pruning_switch():
    assert _core._get_pruning() == "auto"
    with pytest.raises(ValueError, match="pruning must be"):
        _core._set_pruning("sometimes")
    assert _core._get_pruning() == "auto"


def test_bounds_round_outwards(table_model):
    # One weight a little above 1.0, which float rounds down to 1.0, in a
    # window after the first ten documents fill the top with 1.0: a bound
    # rounded to nearest would skip the one document that belongs first.
    above = 1.0 + 2.0**-30
    row = [0.0] * 6000
    row[:20] = [1.0] * 20
    row[5000] = above
    model = table_model({"a": row, "b": [-x for x in row]}, {"a": 1.0, "b": -1.0}, 6000)
    for query in (["a"], ["b"]):
        expected = ranked(model, [query], 10, "never")
        assert ranked(model, [query], 10, "always") == expected
        assert expected[1][0][0] == 5000
