"""get_scores, get_topk and get_topk_docs over hand-written tf/idf tables."""

import random
import re

import pytest

import quillrank
import reference as ref
from reference import N_TOO_LARGE, exact, state_of

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def example(table_model):
    return table_model({"a": [1.0, 0.0, 2.0]}, {"a": 0.5}, 3)


def test_worked_example(example):
    queries = [["a", "a", "z"]]
    assert exact(example.get_scores(queries)) == exact([[1.0, 0.0, 2.0]])
    assert exact(example.get_topk(queries, 2)) == exact(([[2.0, 1.0]], [[2, 0]]))
    assert example.get_topk_docs(queries, ["x", "y", "z"], 2) == [["z", "x"]]


@pytest.mark.parametrize(
    "n, scores, positions",
    [
        (0, [[], []], [[], []]),
        (1, [[1.0], [0.0]], [[2], [0]]),
        (3, [[1.0, 0.5, 0.0], [0.0, 0.0, 0.0]], [[2, 0, 1], [0, 1, 2]]),
    ],
)
def test_topk_sizes(example, n, scores, positions):
    queries = [["a"], ["zz"]]
    assert exact(example.get_topk(queries, n)) == exact((scores, positions))
    docs = ["x", "y", "z"]
    assert example.get_topk_docs(queries, docs, n) == [[docs[i] for i in p] for p in positions]


@pytest.mark.parametrize("queries", [[["a"]], []], ids=["one-query", "no-queries"])
@pytest.mark.parametrize("n", [4, 5, 2**64 - 1])
def test_n_above_document_count_is_index_error(example, queries, n):
    before = exact(state_of(example))
    with pytest.raises(IndexError) as topk:
        example.get_topk(queries, n)
    with pytest.raises(IndexError) as docs:
        example.get_topk_docs(queries, ["x", "y", "z"], n)
    assert str(topk.value) == str(docs.value) == N_TOO_LARGE
    assert exact(state_of(example)) == before


def test_default_n_is_five(table_model):
    small = table_model({"a": [1.0] * 4}, {"a": 1.0}, 4)
    with pytest.raises(IndexError, match=re.escape(N_TOO_LARGE)):
        small.get_topk([["a"]])
    with pytest.raises(IndexError, match=re.escape(N_TOO_LARGE)):
        small.get_topk_docs([["a"]], ["w", "x", "y", "z"])
    five = table_model({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}, {"a": 1.0}, 6)
    assert five.get_topk([["a"]])[1] == [[5, 4, 3, 2, 1]]
    assert five.get_topk_docs([["a"]], list("uvwxyz")) == [list("zyxwv")]


def test_no_queries_give_empty_results(example):
    assert example.get_scores([]) == []
    assert example.get_topk([], 2) == ([], [])
    assert example.get_topk_docs([], ["x", "y", "z"], 3) == []


@pytest.mark.parametrize("cls_name", ["Base", "BM25"])
def test_model_without_documents(table_model, cls_name):
    fresh = getattr(quillrank, cls_name)()
    queries = [["a"], []]
    assert fresh.get_scores(queries) == [[], []]
    assert fresh.get_topk(queries, 0) == ([[], []], [[], []])
    assert fresh.get_topk_docs(queries, [], 0) == [[], []]
    with pytest.raises(IndexError, match=re.escape(N_TOO_LARGE)):
        fresh.get_topk(queries, 1)
    with pytest.raises(IndexError, match=re.escape(N_TOO_LARGE)):
        fresh.get_topk(queries)

    empty_vectors = table_model({"a": []}, {"a": 1.0}, 0)
    assert empty_vectors.get_scores(queries) == [[], []]


@pytest.mark.parametrize(
    "run",
    [
        lambda m, q: m.get_scores(q),
        lambda m, q: m.get_topk(q, 2),
        lambda m, q: m.get_topk_docs(q, ["x", "y"], 2),
    ],
    ids=["get_scores", "get_topk", "get_topk_docs"],
)
def test_term_without_idf_enters_idf_as_zero(table_model, run):
    model = table_model({"a": [1.0, 2.0], "b": [3.0, 4.0]}, {"a": 0.5}, 2)
    run(model, [["zz", "a", "b"], ["zz"]])
    assert exact(model.idf) == exact({"a": 0.5, "b": 0.0})
    assert exact(model.get_scores([["a", "b"]])) == exact([[0.5, 1.0]])
    assert exact(model.tf) == exact({"a": [1.0, 2.0], "b": [3.0, 4.0]})


@pytest.mark.parametrize(
    "tf, idf, query, row",
    [
        ({"t": [0.0, 2.0]}, {"t": INF}, ["t"], [NAN, INF]),
        ({"t": [0.0, 2.0]}, {"t": NAN}, ["t"], [NAN, NAN]),
        ({"t": [-0.0, 1.0]}, {"t": 1.0}, ["t"], [0.0, 1.0]),
        ({"t": [1.0, -3.0]}, {"t": -0.0}, ["t"], [0.0, 0.0]),
        ({"t": [NAN, 0.0]}, {"t": 0.0}, ["t"], [NAN, 0.0]),
        ({"t": [-0.0, -0.0]}, {"t": -INF}, ["t"], [NAN, NAN]),
        ({"t": [INF, 1.0]}, {}, ["t"], [NAN, 0.0]),
        ({"p": [INF, 1.0], "m": [-INF, 1.0]}, {"p": 1.0, "m": 1.0}, ["p", "m"], [NAN, 2.0]),
        ({"t": [1e308, 1.0]}, {"t": 10.0}, ["t"], [INF, 10.0]),
        # Summed in query order: the large terms cancel after the small one is absorbed.
        ({"s": [1.0], "p": [1e100], "m": [-1e100]}, {"s": 1.0, "p": 1.0, "m": 1.0}, ["s", "p", "m"], [0.0]),
        ({"s": [1.0], "p": [1e100], "m": [-1e100]}, {"s": 1.0, "p": 1.0, "m": 1.0}, ["p", "m", "s"], [1.0]),
        # Each product is rounded before it is added; a fused multiply-add gives 2.78e-17.
        ({"n": [1.0], "a": [0.1]}, {"n": -0.3, "a": 3.0}, ["n", "a"], [5.551115123125783e-17]),
        ({"a": [0.1, 0.0]}, {"a": 3.0}, ["a", "a", "a"], [(0.1 * 3.0 + 0.1 * 3.0) + 0.1 * 3.0, 0.0]),
    ],
)
def test_scores_follow_ieee_arithmetic(table_model, tf, idf, query, row):
    model = table_model(tf, idf, len(row))
    assert exact(model.get_scores([query])) == exact([row])


@pytest.mark.parametrize(
    "row, order",
    [
        ([1.0, 2.0, 1.0, 2.0], [1, 3, 0, 2]),
        ([NAN, 1.0, NAN, -INF, 0.0, INF], [5, 1, 4, 3, 0, 2]),
        ([NAN, NAN, NAN], [0, 1, 2]),
        ([0.0] * 40, list(range(40))),
        # Long enough that an unstable sort would shuffle equal scores.
        ([NAN if i % 7 == 3 else float(i % 3) for i in range(100)], None),
        ([random.Random(5).choice([0.0, 1.0, NAN, -INF]) for _ in range(300)], None),
    ],
    ids=["ties", "nan-and-inf", "all-nan", "all-zero", "periodic", "random"],
)
def test_ranking_order(table_model, row, order):
    order = order or ref.ranking(row)
    model = table_model({"t": row}, {"t": 1.0}, len(row))
    docs = [f"d{i}" for i in range(len(row))]
    for n in sorted({0, 1, len(row) // 3, len(row)}):
        scores, positions = model.get_topk([["t"]], n)
        assert positions == [order[:n]]
        assert exact(scores) == exact([[row[i] for i in order[:n]]])
        assert model.get_topk_docs([["t"]], docs, n) == [[docs[i] for i in order[:n]]]


SPECIAL_WEIGHTS = [0.0, -0.0, 1.0, -1.0, 0.5, 3.25, 1e308, -1e308, INF, -INF, NAN, 5e-324]


def special_tables(seed):
    """Tables whose vectors are a repeated background value with scattered exceptions."""
    rng = random.Random(seed)
    doc_n = rng.randint(1, 24)
    tf = {}
    for term in ["a", "b", "", "é", "c"]:
        background = rng.choice([0.0, 0.0, -0.0, 1.0, NAN, INF])
        vector = [background] * (doc_n + rng.choice([0, 0, 2]))
        for i in rng.sample(range(len(vector)), k=rng.randint(0, len(vector))):
            vector[i] = rng.choice(SPECIAL_WEIGHTS)
        tf[term] = vector
    idf = {t: rng.choice(SPECIAL_WEIGHTS) for t in tf if rng.random() < 0.8}
    idf["not-in-tf"] = 1.0
    pool = list(tf) + ["zz"]
    queries = [[rng.choice(pool) for _ in range(rng.randint(0, 6))] for _ in range(5)]
    return doc_n, tf, idf, queries


@pytest.mark.parametrize("seed", range(40))
def test_special_tables_match_reference(table_model, seed):
    doc_n, tf, idf, queries = special_tables(seed)
    docs = [f"doc {i}" for i in range(doc_n)]
    for run, expected_run in [
        (lambda m: m.get_scores(queries), lambda r: ref.get_scores(r, queries)),
        (lambda m: m.get_topk(queries, doc_n), lambda r: ref.get_topk(r, queries, doc_n)),
        (lambda m: m.get_topk(queries, doc_n // 2), lambda r: ref.get_topk(r, queries, doc_n // 2)),
        (
            lambda m: m.get_topk_docs(queries, docs, doc_n),
            lambda r: ref.get_topk_docs(r, queries, docs, doc_n),
        ),
    ]:
        model = table_model(tf, idf, doc_n)
        expected = ref.Model.of(model)
        assert exact(run(model)) == exact(expected_run(expected))
        assert exact(state_of(model)) == exact(expected.state())


def test_scores_follow_each_assignment(table_model):
    model = table_model({"a": [1.0, 0.0, 2.0], "b": [0.0, 3.0, 0.0]}, {"a": 0.5, "b": 1.0}, 3)
    queries = [["a", "b"], ["b", "b"], ["c"]]
    steps = [
        ("idf", {"a": 2.0, "b": -1.0}),
        ("tf", {"a": [0.0, 0.0, 4.0], "c": [1.0, 1.0, 1.0]}),
        ("doc_n", 2),
        ("idf", {"a": INF}),
        ("tf", {}),
    ]
    for attr, value in steps:
        model.get_scores(queries)
        setattr(model, attr, value)
        expected = ref.Model.of(model)
        assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries)), attr
        assert exact(model.get_topk(queries, 2)) == exact(ref.get_topk(expected, queries, 2)), attr


def test_vectors_longer_than_document_count_use_their_prefix(table_model):
    model = table_model({"a": [1.0, 2.0, 3.0, 9.0]}, {"a": 1.0}, 3)
    assert exact(model.get_scores([["a"]])) == exact([[1.0, 2.0, 3.0]])
    assert exact(model.get_topk([["a"]], 3)) == exact(([[3.0, 2.0, 1.0]], [[2, 1, 0]]))


@pytest.mark.parametrize(
    "run",
    [
        lambda m, q: m.get_scores(q),
        lambda m, q: m.get_topk(q, 1),
        lambda m, q: m.get_topk_docs(q, [f"d{i}" for i in range(7)], 1),
    ],
    ids=["get_scores", "get_topk", "get_topk_docs"],
)
def test_short_vector_is_value_error_naming_term_and_lengths(table_model, run):
    # 'fresh' lacks an idf entry, so scoring that ran before the check would add one.
    model = table_model({"fresh": [1.0] * 7, "shorty": [1.0, 2.0, 3.0]}, {"shorty": 1.0}, 7)
    before = exact(state_of(model))
    with pytest.raises(ValueError) as error:
        run(model, [["fresh"], ["shorty"]])
    message = str(error.value)
    assert "shorty" in message and "3" in message and "7" in message
    assert exact(state_of(model)) == before


def test_shrinking_tf_after_scoring_is_still_caught(table_model):
    model = table_model({"a": [1.0, 2.0]}, {"a": 1.0}, 2)
    model.get_scores([["a"]])
    model.tf = {"a": [1.0]}
    with pytest.raises(ValueError):
        model.get_scores([["a"]])
    model.tf = {"a": [1.0, 2.0]}
    model.doc_n = 3
    with pytest.raises(ValueError):
        model.get_topk([["a"]], 1)


@pytest.mark.parametrize("n", [0, 1, 3])
def test_docs_shorter_than_document_count_is_value_error(example, n):
    # Document 2 ranks first; the list is short even when the kept positions fit in it.
    with pytest.raises(ValueError):
        example.get_topk_docs([["a"]], ["x", "y"], n)
    with pytest.raises(ValueError):
        example.get_topk_docs([["zz"]], ["x"], n)


def test_docs_beyond_document_count_are_never_returned(example):
    docs = ["x", "y", "z", "past-1", "past-2"]
    assert example.get_topk_docs([["a"], ["zz"]], docs, 3) == [["z", "x", "y"], ["x", "y", "z"]]


def test_bytes_query_tokens_match_their_text(table_model):
    model = table_model({"é": [1.0, 2.0], "a": [4.0, 0.0]}, {"é": 1.0, "a": 0.5}, 2)
    assert exact(model.get_scores([["é".encode(), b"a"]])) == exact(model.get_scores([["é", "a"]]))
