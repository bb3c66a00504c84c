"""BM25 weighting: parameters, closed-form corners and bit-exact agreement with the dense reference."""

import math

import pytest

import quillrank
import reference as ref
from corpora import CORPORA, queries_for
from reference import exact, same, state_of

NAN = float("nan")
INF = float("inf")

K_VALUES = [1.5, 0.0, -1.0, 1e-300, INF, NAN, -2.5]
B_VALUES = [0.75, 0.0, 1.0, -0.5, 2.0, NAN]


def bm25(corpus, *params):
    model = quillrank.BM25()
    model.set_model(corpus, *params)
    return model


def full_state(model):
    return exact(state_of(model, ["k", "b"]))


def answers(model, corpus):
    """Everything the model answers for the corpus's queries, as comparable values."""
    queries = queries_for(corpus)
    return exact((model.get_scores(queries), model.get_topk(queries, len(corpus))))


def test_new_object_is_empty():
    assert full_state(quillrank.BM25()) == exact(
        {"doc_n": 0, "avgdl": 0.0, "dl": [], "df": {}, "idf": {}, "tf": {}, "freq": [], "k": 0.0, "b": 0.0}
    )


def test_default_parameters():
    corpus = CORPORA["mixed"]
    model = bm25(corpus)
    assert exact((model.k, model.b)) == exact((1.5, 0.75))
    assert full_state(model) == full_state(bm25(corpus, 1.5, 0.75))


def test_set_tf_reweights_without_storing_parameters():
    corpus = CORPORA["mixed"]
    model = bm25(corpus)
    before = state_of(model, ["k", "b"])
    model.set_tf(2.0, 0.5)
    after = state_of(model, ["k", "b"])
    assert exact(after["tf"]) != exact(before["tf"])
    assert exact(after["tf"]) == exact(bm25(corpus, 2.0, 0.5).tf)
    assert answers(model, corpus) == answers(bm25(corpus, 2.0, 0.5), corpus)
    del before["tf"], after["tf"]
    assert exact(after) == exact(before)


def test_assigning_parameters_recomputes_nothing():
    model = bm25(CORPORA["mixed"])
    tf = exact(model.tf)
    model.k = 0.0
    model.b = NAN
    assert exact((model.k, model.b)) == exact((0.0, NAN))
    assert exact(model.tf) == tf


# Lengths 3, 3, 2, 4 -> avgdl 3.0; "a" is twice in document 0 and once in document 1.
CORNER_CORPUS = [["a", "a", "b"], ["a", "c", "d"], ["b", "e"], ["c", "e", "f", "f"]]


@pytest.mark.parametrize("k, b", [(1.5, 0.75), (0.5, 2.0), (7.0, 0.0), (-2.5, 1.0), (1e-300, 0.3)])
def test_weight_depends_on_presence_not_count(k, b):
    weights = bm25(CORNER_CORPUS, k, b).tf["a"]
    assert same(weights[0], weights[1])


@pytest.mark.parametrize("k, b", [(1.5, 0.75), (0.5, 2.0), (7.0, 0.0), (-2.5, 1.0), (1e-300, -0.5)])
def test_absent_term_weighs_positive_zero(k, b):
    tf = bm25(CORNER_CORPUS, k, b).tf
    assert same(tf["c"][0], 0.0) and same(tf["a"][2], 0.0) and same(tf["f"][1], 0.0)


@pytest.mark.parametrize("k", [1.5, 0.0, 7.0, -2.5, 1e-300])
@pytest.mark.parametrize("b", [0.75, 0.0, 1.0, 2.0, -0.5])
def test_document_of_average_length_weighs_one(k, b):
    # Documents 0 and 1 have length 3 == avgdl.
    assert bm25(CORNER_CORPUS, k, b).tf["a"][:2] == pytest.approx([1.0, 1.0])


@pytest.mark.parametrize("k", [1.5, 0.3, 7.0, -2.5, 1e-300])
def test_without_length_normalisation_present_terms_weigh_exactly_one(k):
    tf = bm25(CORNER_CORPUS, k, 0.0).tf
    for term, weights in tf.items():
        for i, doc in enumerate(CORNER_CORPUS):
            assert same(weights[i], 1.0 if term in doc else 0.0), (term, i)


def test_zero_saturation_gives_one_or_nan():
    tf = bm25(CORNER_CORPUS, 0.0, 0.75).tf
    assert exact(tf["e"]) == exact([NAN, NAN, 1.0, 1.0])


def test_empty_corpus():
    model = bm25([])
    assert model.doc_n == 0 and math.isnan(model.avgdl)
    assert model.df == {} and model.tf == {} and model.idf == {}


def test_base_methods_reach_bm25_weighting():
    corpus = CORPORA["mixed"]
    through_base = quillrank.BM25()
    quillrank.Base.set_model(through_base, corpus, 1.2, 0.5)
    assert full_state(through_base) == full_state(bm25(corpus, 1.2, 0.5))
    quillrank.Base.set_tf(through_base, 0.7, 0.9)
    assert exact(through_base.tf) == exact(bm25(corpus, 0.7, 0.9).tf)
    assert answers(through_base, corpus) == answers(bm25(corpus, 0.7, 0.9), corpus)


HISTORIES = {
    "built": lambda m: m.set_model(CORPORA["mixed"]),
    "built-degenerate": lambda m: m.set_model(CORPORA["mostly_empty"], 0.0, NAN),
    "init-only": lambda m: m.init(CORPORA["skewed"]),
    "rebuilt-twice": lambda m: (m.set_model(CORPORA["single"]), m.set_model(CORPORA["equal_lengths"])),
    "members-assigned": lambda m: (
        m.set_model(CORPORA["single"]),
        setattr(m, "tf", {"extra": [1.0]}),
        setattr(m, "idf", {"extra": 2.0}),
        setattr(m, "df", {"extra": 1.0}),
        setattr(m, "doc_n", 7),
    ),
}


@pytest.mark.parametrize("history", HISTORIES)
@pytest.mark.parametrize("corpus_name", ["mixed", "single", "empty"])
def test_rebuilding_equals_building_fresh(history, corpus_name):
    corpus = CORPORA[corpus_name]
    reused = quillrank.BM25()
    HISTORIES[history](reused)
    reused.set_model(corpus, 1.2, 0.5)
    fresh = bm25(corpus, 1.2, 0.5)
    assert full_state(reused) == full_state(fresh)
    assert answers(reused, corpus) == answers(fresh, corpus)


MUTATIONS = {
    "avgdl-nan": lambda m: setattr(m, "avgdl", NAN),
    "avgdl-zero": lambda m: setattr(m, "avgdl", 0.0),
    "avgdl-negative-zero": lambda m: setattr(m, "avgdl", -0.0),
    "dl-reversed": lambda m: setattr(m, "dl", m.dl[::-1]),
    "dl-longer": lambda m: setattr(m, "dl", m.dl + [100]),
    "freq-first-emptied": lambda m: setattr(m, "freq", [{}] + m.freq[1:]),
    "freq-everywhere-a": lambda m: setattr(m, "freq", [dict(f, a=1) for f in m.freq]),
    "df-ghost-term": lambda m: setattr(m, "df", dict(m.df, ghost=5.0)),
    "df-drops-a": lambda m: setattr(m, "df", {t: v for t, v in m.df.items() if t != "a"}),
    "tf-extra-term": lambda m: setattr(m, "tf", dict(m.tf, extra=[9.0] * m.doc_n)),
    "doc_n-smaller": lambda m: setattr(m, "doc_n", 3),
    "doc_n-zero": lambda m: setattr(m, "doc_n", 0),
    "init-appended": lambda m: m.init(CORPORA["single"]),
}


@pytest.mark.parametrize("k, b", [(2.0, 0.5), (0.0, 1.0)])
@pytest.mark.parametrize("mutation", MUTATIONS)
def test_set_tf_uses_current_statistics(mutation, k, b):
    model = bm25(CORPORA["mixed"])
    MUTATIONS[mutation](model)
    expected = ref.Model.of(model)
    model.set_tf(k, b)
    ref.set_tf(expected, ref.bm25, k=k, b=b)
    assert exact(state_of(model)) == exact(expected.state())
    assert exact((model.k, model.b)) == exact((1.5, 0.75))
    queries = queries_for(CORPORA["mixed"]) + [["ghost", "extra", "a"]]
    assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))
    assert exact(model.idf) == exact(expected.idf)


BROKEN = {
    "doc_n-larger": lambda m: setattr(m, "doc_n", m.doc_n + 1),
    "dl-shorter": lambda m: setattr(m, "dl", m.dl[:-1]),
    "freq-shorter": lambda m: setattr(m, "freq", m.freq[:-1]),
    "dl-empty": lambda m: setattr(m, "dl", []),
}


@pytest.mark.parametrize("breakage", BROKEN)
def test_set_tf_refuses_too_few_statistics(breakage):
    model = bm25(CORPORA["mixed"])
    BROKEN[breakage](model)
    before = full_state(model)
    with pytest.raises(ValueError):
        model.set_tf(2.0, 0.5)
    assert full_state(model) == before


def _ids(values):
    return [repr(v) for v in values]


@pytest.mark.parametrize("b", B_VALUES, ids=_ids(B_VALUES))
@pytest.mark.parametrize("k", K_VALUES, ids=_ids(K_VALUES))
@pytest.mark.parametrize("corpus_name", CORPORA)
def test_matches_reference(corpus_name, k, b):
    corpus = CORPORA[corpus_name]
    model = bm25(corpus, k, b)
    expected = ref.fit(corpus, ref.bm25, k=k, b=b)
    assert full_state(model) == exact({**expected.state(), "k": k, "b": b})

    queries = queries_for(corpus)
    assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))
    doc_n = len(corpus)
    for n in sorted({0, min(1, doc_n), doc_n // 2, doc_n}):
        assert exact(model.get_topk(queries, n)) == exact(ref.get_topk(expected, queries, n)), n
    docs = [f"text of {i}" for i in range(doc_n)]
    assert model.get_topk_docs(queries, docs, doc_n) == ref.get_topk_docs(expected, queries, docs, doc_n)
