"""The dense reference itself, checked against hand-worked values.

Everything else trusts reference.py, so a slip here would hide a slip in the
extension; these cases pin it to numbers worked out independently.
"""

import math

import pytest

import reference as ref

NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (0.0, -0.0, False),
        (NAN, -NAN, True),
        (INF, INF, True),
        (1.0, 1.0 + 2**-52, False),
        (1, 1.0, False),
    ],
)
def test_same_is_bitwise(a, b, equal):
    assert ref.same(a, b) is equal
    assert (ref.exact(a) == ref.exact(b)) is equal


def test_libc_log_has_ieee_edges():
    assert ref.ln(0.0) == -INF
    assert math.isnan(ref.ln(-1.0))
    assert ref.ln(1.0) == 0.0


def test_statistics_of_small_corpus():
    model = ref.Model()
    ref.init(model, [["a", "b", "a"], ["b"]])
    ref.set_idf(model)
    assert model.doc_n == 2
    assert model.dl == [3, 1]
    assert model.freq == [{"a": 2, "b": 1}, {"b": 1}]
    assert model.df == {"a": 1.0, "b": 2.0}
    assert model.avgdl == 2.0
    assert model.idf["a"] == pytest.approx(0.693147, abs=1e-6)
    assert model.idf["b"] == pytest.approx(0.182322, abs=1e-6)


def test_empty_corpus_has_nan_average():
    model = ref.Model()
    ref.init(model, [])
    assert math.isnan(model.avgdl)


def test_doc_count_wraps_before_conversion():
    model = ref.Model()
    model.df = {"a": 1.0}
    model.doc_n = 2**64 - 1
    ref.set_idf(model)
    assert model.idf["a"] == -INF


@pytest.mark.parametrize(
    "weight, v, dl, avgdl, params, expected",
    [
        (ref.bm25, 1.0, 7.0, 3.0, dict(k=1.5, b=0.0), 1.0),
        (ref.bm25, 0.0, 7.0, 3.0, dict(k=0.0, b=0.75), NAN),
        (ref.bm25, 0.0, 7.0, 3.0, dict(k=1.5, b=0.75), 0.0),
        (ref.bm11, 0.0, 0.0, 2.0, dict(k=1.5), NAN),
        (ref.bm15, 0.0, 5.0, 2.0, dict(k=-1.0), -0.0),
        (ref.bm15, 1.0, 5.0, 2.0, dict(k=10.0), 1.0),
        (ref.bm25l, 0.0, 5.0, 2.0, dict(k=1.5, b=0.75, delta=1.0), 1.0),
        (ref.bm25plus, 0.0, 5.0, 2.0, dict(k=1.5, b=0.75, delta=1.0), 1.0),
        (ref.bm25plus, 1.0, 2.0, 2.0, dict(k=1.5, b=0.75, delta=1.0), 2.0),
        (ref.tfidf, 0.0, 0.0, 1.0, dict(), NAN),
    ],
)
def test_weight_formulas_at_worked_points(weight, v, dl, avgdl, params, expected):
    assert ref.same(weight(v, dl, avgdl, **params), expected)


def test_bm25l_present_at_average_length():
    weight = ref.bm25l(1.0, 2.0, 2.0, k=1.5, b=0.75, delta=1.0)
    assert weight == pytest.approx(2.0 * 2.5 / 3.5)


def test_tfidf_idf_signs():
    model = ref.Model()
    ref.init(model, [["a", "b", "c"], ["a", "b"], ["a"]])
    ref.tfidf_set_idf(model)
    assert model.idf["a"] == pytest.approx(-0.287682, abs=1e-6)
    assert model.idf["b"] == 0.0
    assert model.idf["c"] == pytest.approx(0.405465, abs=1e-6)


def test_scoring_and_topk_of_worked_tables():
    model = ref.Model()
    model.doc_n = 3
    model.tf = {"a": [1.0, 0.0, 2.0]}
    model.idf = {"a": 0.5}
    assert ref.get_scores(model, [["a", "a", "z"]]) == [[1.0, 0.0, 2.0]]
    assert ref.get_topk(model, [["a", "a", "z"]], 2) == ([[2.0, 1.0]], [[2, 0]])
    assert ref.get_topk_docs(model, [["a"]], ["x", "y", "z"], 2) == [["z", "x"]]


def test_ranking_puts_nan_last_and_ties_by_position():
    assert ref.ranking([NAN, 1.0, NAN, -INF, 0.0, 1.0]) == [1, 5, 4, 3, 0, 2]
