"""TFIDF, BM11, BM15, BM25L, BM25Plus and BM25T against the dense reference.

BM25 has its own file; the six classes here share its shape (statistics in,
one weight per term and document out) but each has its own parameter list,
so one table describes them and every test runs over it.
"""

from dataclasses import dataclass
from typing import Callable

import pytest

import quillrank
import reference as ref
from corpora import CORPORA, queries_for
from reference import exact, same, state_of

NAN = float("nan")
INF = float("inf")


@dataclass(frozen=True)
class Family:
    cls: type
    params: tuple  # set_model's parameters after the corpus, in order
    defaults: tuple
    # Parameter sets held against the reference on every corpus.
    grid: tuple
    # The reference's set_tf: (model, *params).
    weigh: Callable
    idf_step: Callable = ref.set_idf
    extra: tuple = ()  # members beyond the parameters

    @property
    def name(self):
        return self.cls.__name__

    @property
    def attrs(self):
        return self.params + self.extra

    def build(self, corpus, *params):
        model = self.cls()
        model.set_model(corpus, *params)
        return model

    def fit(self, corpus, *params):
        model = ref.Model()
        ref.init(model, corpus)
        self.idf_step(model)
        self.weigh(model, *params)
        return model

    def expected_state(self, model, params):
        """What state_of(obj, attrs) should read for the reference ``model``."""
        state = {**model.state(), **dict(zip(self.params, params))}
        if "optk_set" in self.extra:
            state["optk_set"] = model.optk_set
        return state


def _bm25t_weigh(model, k, b, eps, max_iter):
    ref.bm25t_set_tf(model, k=k, b=b, eps=eps, max_iter=max_iter)


FAMILIES = {
    "TFIDF": Family(
        quillrank.TFIDF, (), (), ((),),
        weigh=lambda m: ref.set_tf(m, ref.tfidf),
        idf_step=ref.tfidf_set_idf,
    ),
    "BM11": Family(
        quillrank.BM11, ("k",), (1.5,),
        ((1.5,), (0.0,), (-1.0,), (0.4,), (1e-300,), (INF,), (NAN,)),
        weigh=lambda m, k: ref.set_tf(m, ref.bm11, k=k),
    ),
    "BM15": Family(
        quillrank.BM15, ("k",), (1.5,),
        ((1.5,), (0.0,), (-1.0,), (10.0,), (1e-300,), (-INF,), (NAN,)),
        weigh=lambda m, k: ref.set_tf(m, ref.bm15, k=k),
    ),
    "BM25L": Family(
        quillrank.BM25L, ("k", "b", "delta"), (1.5, 0.75, 1.0),
        (
            (1.5, 0.75, 1.0),
            (1.5, 1.0, 1.0),  # empty documents: c = 0 / 0
            (1.2, 0.75, 0.0),
            (1.5, 0.75, -0.5),
            (0.5, 0.75, -0.5),  # k = -delta: absent documents divide by zero
            (2.0, 1.0, -2.0),
            (0.0, 0.3, 1.0),
            (1.5, 0.0, 1.0),
            (1e-300, 2.0, INF),
            (NAN, 0.75, 1.0),
        ),
        weigh=lambda m, k, b, delta: ref.set_tf(m, ref.bm25l, k=k, b=b, delta=delta),
    ),
    "BM25Plus": Family(
        quillrank.BM25Plus, ("k", "b", "delta"), (1.5, 0.75, 1.0),
        (
            (1.5, 0.75, 1.0),
            (1.5, 1.0, 1.0),
            (1.2, 0.75, 0.0),
            (1.5, 0.75, -0.5),
            (0.5, 0.75, -0.5),
            (2.0, 1.0, -2.0),
            (0.0, 0.3, 1.0),
            (1.5, 0.0, 1.0),
            (1e-300, 2.0, INF),
            (NAN, 0.75, 1.0),
        ),
        weigh=lambda m, k, b, delta: ref.set_tf(m, ref.bm25plus, k=k, b=b, delta=delta),
    ),
    "BM25T": Family(
        quillrank.BM25T, ("k", "b", "eps", "max_iter"), (1.5, 0.75, 0.05, 100),
        (
            (1.5, 0.75, 0.05, 100),
            (1.5, 0.75, 0.0, 30),  # eps <= 0: nothing stops the search early
            (1.5, 0.75, -0.1, 30),
            (1.5, 0.75, 0.05, 0),
            (0.9, 0.75, 0.05, 100),  # k <= 1 ends every search at once
            (0.0, 0.75, 0.05, 100),
            (1e-300, 0.75, 0.05, 100),
            (1.5, 1.0, 0.05, 100),  # empty documents: L = 0
            (-1.0, 0.75, 0.05, 100),  # optk + 1 = 0
            (5e-324, 0.75, 0.05, 100),  # optk * L underflows
            (1.5, 2.0, 0.05, 100),  # L of either sign, and 0
            (4.0, 0.3, 1e-9, 100),
            (2.5, 0.0, 0.01, 5),
            (INF, 0.75, 0.05, 10),
        ),
        weigh=_bm25t_weigh,
        extra=("optk_set",),
    ),
}

FAMILY_IDS = list(FAMILIES)
ALL = pytest.mark.parametrize("family", FAMILIES.values(), ids=FAMILY_IDS)
WITH_PARAMS = pytest.mark.parametrize(
    "family", [f for f in FAMILIES.values() if f.params], ids=[n for n, f in FAMILIES.items() if f.params]
)


def full_state(family, model):
    return exact(state_of(model, family.attrs))


def answers(model, corpus):
    queries = queries_for(corpus)
    return exact((model.get_scores(queries), model.get_topk(queries, len(corpus))))


def _ids(values):
    return "-".join(repr(v) for v in values) or "none"


GRID = [(f, p) for f in FAMILIES.values() for p in f.grid]


# ---------------------------------------------------------------------------
# Bit-exact agreement with the reference


@pytest.mark.parametrize("corpus_name", CORPORA)
@pytest.mark.parametrize("family, params", GRID, ids=[f"{f.name}-{_ids(p)}" for f, p in GRID])
def test_matches_reference(family, params, corpus_name):
    corpus = CORPORA[corpus_name]
    model = family.build(corpus, *params)
    expected = family.fit(corpus, *params)
    assert full_state(family, model) == exact(family.expected_state(expected, params))

    queries = queries_for(corpus)
    assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))
    doc_n = len(corpus)
    for n in sorted({0, min(1, doc_n), doc_n // 2, doc_n}):
        assert exact(model.get_topk(queries, n)) == exact(ref.get_topk(expected, queries, n)), n
    docs = [f"text of {i}" for i in range(doc_n)]
    assert model.get_topk_docs(queries, docs, doc_n) == ref.get_topk_docs(expected, queries, docs, doc_n)


# Lengths 3, 3, 0, 4, 2 -> avgdl 2.4; "a" twice in document 0, once in document 1.
SMALL = [["a", "a", "b"], ["a", "c", "d"], [], ["c", "e", "f", "f"], ["b", "e"]]


@pytest.mark.parametrize(
    "family_name, params",
    [
        ("TFIDF", ()),
        ("BM11", (1.5,)),
        ("BM11", (0.0,)),
    ],
)
def test_empty_document_weighs_nan_for_every_term(family_name, params):
    tf = FAMILIES[family_name].build(SMALL, *params).tf
    assert tf and all(same(weights[2], NAN) for weights in tf.values())


@pytest.mark.parametrize(
    "family_name, params, present, absent",
    [
        # Closed forms: BM15 ignores the length, so presence alone decides.
        ("BM15", (1.5,), 1.0, 0.0),
        ("BM15", (10.0,), 1.0, 0.0),
        ("BM15", (0.0,), 1.0, NAN),
        ("BM15", (-1.0,), NAN, -0.0),
        ("BM25Plus", (1.5, 0.0, 1.0), 2.0, 1.0),
        ("BM25Plus", (1.5, 0.0, -0.5), 0.5, -0.5),
        ("BM25L", (1.5, 0.0, 1.0), 2.0 * 2.5 / 3.5, 1.0),
        ("BM25L", (0.5, 0.0, -0.5), 0.5 * 1.5 / 1.0, -INF),
    ],
)
def test_closed_forms_without_length(family_name, params, present, absent):
    tf = FAMILIES[family_name].build(SMALL, *params).tf
    for term, weights in tf.items():
        for i, doc in enumerate(SMALL):
            assert same(weights[i], present if term in doc else absent), (term, i)


@pytest.mark.parametrize("family", [FAMILIES["BM25L"], FAMILIES["BM25Plus"]], ids=["BM25L", "BM25Plus"])
def test_b_one_makes_empty_documents_nan(family):
    tf = family.build(SMALL, 1.5, 1.0, 1.0).tf
    assert all(same(weights[2], NAN) for weights in tf.values())
    # Every other document still carries delta's lift.
    assert all(w > 0 for weights in tf.values() for w in weights[:2] + weights[3:])


def test_bm25plus_without_delta_is_bm25():
    bm25 = quillrank.BM25()
    bm25.set_model(CORPORA["tenth_empty"], 1.2, 0.6)
    plus = FAMILIES["BM25Plus"].build(CORPORA["tenth_empty"], 1.2, 0.6, 0.0)
    assert exact(plus.tf) == exact(bm25.tf)


@pytest.mark.parametrize("params", [(1.5, 0.75, 0.05, 0), (0.9, 0.75, 0.05, 100), (-2.0, 0.3, 0.05, 100)])
def test_bm25t_that_keeps_k_is_bm25(params):
    k, b = params[:2]
    corpus = CORPORA["tenth_empty"]
    bm25 = quillrank.BM25()
    bm25.set_model(corpus, k, b)
    model = FAMILIES["BM25T"].build(corpus, *params)
    assert exact(model.optk_set) == exact({t: k for t in model.df})
    assert exact(model.tf) == exact(bm25.tf)


def test_tfidf_weight_is_presence_over_length():
    model = FAMILIES["TFIDF"].build(SMALL)
    assert exact(model.tf["a"]) == exact([1 / 3, 1 / 3, NAN, 0.0, 0.0])
    assert exact(model.tf["f"]) == exact([0.0, 0.0, NAN, 0.25, 0.0])


# ---------------------------------------------------------------------------
# set_tf reads whatever the statistics are now


MUTATIONS = {
    "avgdl-nan": lambda m: setattr(m, "avgdl", NAN),
    "avgdl-zero": lambda m: setattr(m, "avgdl", 0.0),
    "avgdl-negative-zero": lambda m: setattr(m, "avgdl", -0.0),
    "dl-reversed": lambda m: setattr(m, "dl", m.dl[::-1]),
    "dl-longer": lambda m: setattr(m, "dl", m.dl + [100]),
    "freq-first-emptied": lambda m: setattr(m, "freq", [{}] + m.freq[1:]),
    "freq-everywhere-a": lambda m: setattr(m, "freq", [dict(f, a=1) for f in m.freq]),
    # Presence is having the key, whatever the count says.
    "freq-counts-zero": lambda m: setattr(m, "freq", [{t: 0 for t in f} for f in m.freq]),
    "dl-huge": lambda m: setattr(m, "dl", [2**64 - 1 if i % 4 == 0 else d for i, d in enumerate(m.dl)]),
    "df-ghost-term": lambda m: setattr(m, "df", dict(m.df, ghost=5.0)),
    "df-drops-a": lambda m: setattr(m, "df", {t: v for t, v in m.df.items() if t != "a"}),
    # BM25T's search divides by the df value.
    "df-values-odd": lambda m: setattr(m, "df", {t: [0.0, -1.0, 0.5, INF, NAN][i % 5] for i, t in enumerate(m.df)}),
    "tf-extra-term": lambda m: setattr(m, "tf", dict(m.tf, extra=[9.0] * m.doc_n)),
    "doc_n-smaller": lambda m: setattr(m, "doc_n", 3),
    "doc_n-zero": lambda m: setattr(m, "doc_n", 0),
    "init-appended": lambda m: m.init(CORPORA["single"]),
}


@pytest.mark.parametrize("mutation", MUTATIONS)
@pytest.mark.parametrize("family", FAMILIES.values(), ids=FAMILY_IDS)
def test_set_tf_uses_current_statistics(family, mutation):
    corpus = CORPORA["tenth_empty"]
    model = family.build(corpus)
    if family.extra:
        model.optk_set = {"kept": -3.0, "a": 123.0}
    MUTATIONS[mutation](model)
    expected = ref.Model.of(model)
    parameters_before = exact({name: getattr(model, name) for name in family.params})
    reweigh = family.grid[1] if len(family.grid) > 1 else ()
    model.set_tf(*reweigh)
    family.weigh(expected, *reweigh)
    assert exact(state_of(model, family.extra)) == exact(
        {**expected.state(), **({"optk_set": expected.optk_set} if family.extra else {})}
    )
    assert exact({name: getattr(model, name) for name in family.params}) == parameters_before
    queries = queries_for(corpus) + [["ghost", "extra", "a"]]
    assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))
    assert exact(model.idf) == exact(expected.idf)


BROKEN = {
    "doc_n-larger": lambda m: setattr(m, "doc_n", m.doc_n + 1),
    "dl-shorter": lambda m: setattr(m, "dl", m.dl[:-1]),
    "freq-shorter": lambda m: setattr(m, "freq", m.freq[:-1]),
    "dl-empty": lambda m: setattr(m, "dl", []),
}


@pytest.mark.parametrize("breakage", BROKEN)
@pytest.mark.parametrize("family", FAMILIES.values(), ids=FAMILY_IDS)
def test_set_tf_refuses_too_few_statistics(family, breakage):
    model = family.build(CORPORA["mixed"])
    BROKEN[breakage](model)
    before = full_state(family, model)
    with pytest.raises(ValueError):
        model.set_tf(*family.defaults)
    assert full_state(family, model) == before


# ---------------------------------------------------------------------------
# Host surface


@ALL
def test_new_object_is_empty(family):
    zeros = {name: 0 if name == "max_iter" else 0.0 for name in family.params}
    if family.extra:
        zeros["optk_set"] = {}
    assert full_state(family, family.cls()) == exact(
        {"doc_n": 0, "avgdl": 0.0, "dl": [], "df": {}, "idf": {}, "tf": {}, "freq": [], **zeros}
    )


@ALL
def test_default_parameters(family):
    corpus = CORPORA["mixed"]
    model = family.build(corpus)
    assert exact(tuple(getattr(model, name) for name in family.params)) == exact(family.defaults)
    assert full_state(family, model) == full_state(family, family.build(corpus, *family.defaults))


@WITH_PARAMS
def test_every_argument_can_be_named(family):
    corpus = CORPORA["mixed"]
    params = family.grid[-2]
    named = family.cls()
    named.set_model(corpus=corpus, **dict(zip(family.params, params)))
    assert full_state(family, named) == full_state(family, family.build(corpus, *params))
    named.set_tf(**dict(zip(family.params, family.defaults)))
    positional = family.build(corpus, *params)
    positional.set_tf(*family.defaults)
    assert full_state(family, named) == full_state(family, positional)


@WITH_PARAMS
def test_set_tf_reweights_without_storing_parameters(family):
    corpus = CORPORA["tenth_empty"]
    other = family.grid[-2]
    model = family.build(corpus)
    before = state_of(model, family.attrs)
    model.set_tf(*other)
    after = state_of(model, family.attrs)
    target = family.build(corpus, *other)
    assert exact(after["tf"]) != exact(before["tf"])
    assert exact(after["tf"]) == exact(target.tf)
    assert answers(model, corpus) == answers(target, corpus)
    changed = ("tf", "optk_set")
    if family.extra:
        assert exact(after["optk_set"]) == exact(target.optk_set)
    assert exact({a: v for a, v in after.items() if a not in changed}) == exact(
        {a: v for a, v in before.items() if a not in changed}
    )


@WITH_PARAMS
def test_assigning_parameters_recomputes_nothing(family):
    model = family.build(CORPORA["mixed"])
    before = exact(state_of(model, family.extra))
    values = {name: 7 if name == "max_iter" else NAN for name in family.params}
    for name, value in values.items():
        setattr(model, name, value)
    assert exact({name: getattr(model, name) for name in family.params}) == exact(values)
    assert exact(state_of(model, family.extra)) == before


C = [["a", "b"], ["c"]]

# Each class's own set_tf and set_model take other arguments than Base's, and
# hide Base's rather than adding overloads to them.
OTHER_ARGUMENT_LISTS = [
    ("TFIDF", lambda m: m.set_tf(1.0, 0.75)),
    ("TFIDF", lambda m: m.set_model(C, 1.5)),
    ("TFIDF", lambda m: m.set_model(C, 1.5, 0.75)),
    ("TFIDF", lambda m: m.set_idf(1.0)),
    ("BM11", lambda m: m.set_tf(1.0, 0.75)),
    ("BM11", lambda m: m.set_tf()),
    ("BM11", lambda m: m.set_model(C, 1.5, 0.75)),
    ("BM11", lambda m: m.set_model(C, k=1.5, b=0.75)),
    ("BM15", lambda m: m.set_tf(1.0, 0.75)),
    ("BM15", lambda m: m.set_model(C, 1.5, 0.75)),
    ("BM25L", lambda m: m.set_tf(1.0, 0.75)),
    ("BM25L", lambda m: m.set_model(C, 1.5, 0.75, 1.0, 2.0)),
    ("BM25Plus", lambda m: m.set_tf(1.0, 0.75)),
    ("BM25Plus", lambda m: m.set_tf(1.0, 0.75, 1.0, 2.0)),
    ("BM25T", lambda m: m.set_tf(1.0, 0.75)),
    ("BM25T", lambda m: m.set_tf(1.0, 0.75, 0.05)),
    ("BM25T", lambda m: m.set_model(C, 1.5, 0.75, 0.05, 100, 1)),
    ("BM25T", lambda m: m.set_model(C, max_iter=2.0)),
    ("BM25T", lambda m: m.compute_optimal_k("a", 1.5, 0.0, 0.05)),
]


@pytest.mark.parametrize("family_name, call", OTHER_ARGUMENT_LISTS, ids=[n for n, _ in OTHER_ARGUMENT_LISTS])
def test_other_argument_lists_are_type_errors_that_change_nothing(family_name, call):
    family = FAMILIES[family_name]
    model = family.build(CORPORA["mixed"])
    before = full_state(family, model)
    with pytest.raises(TypeError):
        call(model)
    assert full_state(family, model) == before


@ALL
def test_base_weighting_slots_do_nothing_here(family):
    # Unlike BM25, these classes leave Base's virtual set_tf/set_model alone,
    # so calling them through Base reaches Base's empty versions.
    model = family.build(CORPORA["mixed"])
    before = full_state(family, model)
    assert quillrank.Base.set_tf(model, 2.0, 0.5) is None
    assert quillrank.Base.set_model(model, CORPORA["single"], 2.0, 0.5) is None
    assert full_state(family, model) == before


@pytest.mark.parametrize(
    "cls, method, text",
    [
        (cls, method, text)
        for cls, label in [
            ("TFIDF", "TF-IDF"),
            ("BM11", "BM11"),
            ("BM15", "BM15"),
            ("BM25L", "BM25L"),
            ("BM25Plus", "BM25Plus"),
            ("BM25T", "BM25T"),
        ]
        for method, text in [
            ("set_model", f"Set a {label} model"),
            ("save_model", f"Save a {label} model"),
            ("load_model", f"Load a {label} model"),
            ("set_tf", "Set term frequency values"),
        ]
    ]
    + [
        ("TFIDF", "set_idf", "Calculate the IDF values"),
        ("BM25T", "compute_optimal_k", "Compute the optimal k"),
    ],
)
def test_docstrings(cls, method, text):
    lines = [line.strip() for line in (getattr(getattr(quillrank, cls), method).__doc__ or "").splitlines()]
    assert [line for line in lines if line][-1] == text


# ---------------------------------------------------------------------------
# Rebuilding starts afresh


def _degenerate(family):
    return family.grid[1] if len(family.grid) > 1 else ()


def _loaded(family, model, path):
    saved = family.build(CORPORA["skewed"], *_degenerate(family))
    saved.save_model(path)
    model.load_model(path)


HISTORIES = {
    "built": lambda f, m, path: m.set_model(CORPORA["mixed"]),
    "built-degenerate": lambda f, m, path: m.set_model(CORPORA["mostly_empty"], *_degenerate(f)),
    "init-only": lambda f, m, path: m.init(CORPORA["skewed"]),
    "reweighed": lambda f, m, path: (m.set_model(CORPORA["skewed"]), m.set_tf(*_degenerate(f))),
    "rebuilt-twice": lambda f, m, path: (m.set_model(CORPORA["single"]), m.set_model(CORPORA["equal_lengths"])),
    "loaded": _loaded,
    "members-assigned": lambda f, m, path: (
        m.set_model(CORPORA["single"]),
        setattr(m, "tf", {"extra": [1.0]}),
        setattr(m, "idf", {"extra": 2.0}),
        setattr(m, "df", {"extra": 1.0}),
        setattr(m, "doc_n", 7),
        f.extra and setattr(m, "optk_set", {"extra": 9.0, "a": -1.0}),
    ),
}


@pytest.mark.parametrize("corpus_name", ["tenth_empty", "single", "empty"])
@pytest.mark.parametrize("history", HISTORIES)
@ALL
def test_rebuilding_equals_building_fresh(family, history, corpus_name, tmp_path):
    corpus = CORPORA[corpus_name]
    params = family.grid[-1]
    reused = family.cls()
    HISTORIES[history](family, reused, str(tmp_path / "model"))
    reused.set_model(corpus, *params)
    fresh = family.build(corpus, *params)
    assert full_state(family, reused) == full_state(family, fresh)
    assert answers(reused, corpus) == answers(fresh, corpus)


# ---------------------------------------------------------------------------
# TFIDF's own idf


def test_tfidf_idf_by_document_count():
    # N = 3: a term in all three documents, in two, in one.
    model = FAMILIES["TFIDF"].build([["a", "b", "c"], ["a", "b"], ["a"]])
    assert exact(model.idf) == exact({"a": ref.ln(3.0) - ref.ln(4.0), "b": 0.0, "c": ref.ln(3.0) - ref.ln(2.0)})
    assert model.idf["a"] < 0


def test_tfidf_set_idf_is_chosen_by_the_class_it_is_called_through():
    corpus = CORPORA["tenth_empty"]
    model = FAMILIES["TFIDF"].build(corpus)
    own = exact(model.idf)
    expected = ref.fit(corpus, ref.tfidf, ref.set_idf)

    quillrank.Base.set_idf(model)
    assert exact(model.idf) == exact(expected.idf)
    assert exact(model.idf) != own

    model.set_idf()
    assert exact(model.idf) == own


@pytest.mark.parametrize("doc_n", [0, 1, 3, 2**64 - 1], ids=["0", "1", "3", "max"])
def test_tfidf_set_idf_follows_assigned_statistics(doc_n):
    model = FAMILIES["TFIDF"].build(CORPORA["mixed"])
    model.df = {"a": 0.0, "b": -1.0, "c": INF, "d": NAN, "e": 2.5, "f": -0.5}
    model.idf = {"kept": -0.0, "a": 99.0}
    model.doc_n = doc_n
    expected = ref.Model.of(model)
    model.set_idf()
    ref.tfidf_set_idf(expected)
    assert exact(model.idf) == exact(expected.idf)
