"""BM25F: field statistics, merged weights, record ranking and the model file."""

import math
import pickle
import random
import re
import struct
import subprocess
import sys
import textwrap
from collections import Counter, OrderedDict

import pytest

import quillrank
import reference as ref
import reference_bm25f as rf
from reference import exact, same, state_of

NAN = float("nan")
INF = float("inf")


def _random_fields(seed, n_docs, field_n, p_empty=0.2, empty_field=None):
    """Fields sharing a core vocabulary, each with terms of its own."""
    rng = random.Random(seed)
    shared = ["a", "A", "", "café", "b"]
    fields = []
    for i in range(field_n):
        vocabulary = shared + [f"f{i}-{t}" for t in range(4)]
        docs = []
        for _ in range(n_docs):
            if i == empty_field or rng.random() < p_empty:
                docs.append([])
            else:
                # Repeats are common: presence, not the count, must matter.
                docs.append(rng.choices(vocabulary, k=rng.randint(1, 7)))
        fields.append(docs)
    return fields


EXAMPLE = [[["red"], ["green"]], [["red", "blue"], ["red", "red", "green"]]]

CORPORA = {
    "example": EXAMPLE,
    "two_fields": _random_fields(1, 30, 2),
    "three_fields": _random_fields(2, 25, 3),
    "empty_middle_field": _random_fields(3, 20, 3, empty_field=1),
    "mostly_empty": _random_fields(4, 15, 2, p_empty=0.8),
    "one_document": [[["a", "a", "a"]], [["a", "b"]], [[]]],
    "no_documents": [[], []],
    "no_fields": [],
}

# (k, b, w): the defaults, and the corners where the arithmetic degenerates.
GRID = [
    (1.5, [0.75, 0.75], [3.0, 1.0]),
    (1.2, [1.0, 1.0, 1.0], [2.0, 1.0, 0.5]),  # an empty field gives 0 / 0
    (1.5, [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]),  # no length normalisation
    (0.0, [0.75], [3.0]),  # NaN at pseudo-frequency 0; padded b and w
    (1.5, [0.75, 0.5, 0.3], [-1.0, 2.0, -0.5]),  # -0.0 from the first field
    (-1.0, [0.6, 0.9], [1.0, 1.0, 4.0, 4.0]),  # k + v = 0 for v = 1; w cut
    (2.0, [2.0, -0.5, 0.4], [INF, 1.0, 0.0]),
]


def bm25f(corpus, *params):
    model = quillrank.BM25F()
    model.set_model(corpus, *params)
    return model


def saved(model, path):
    """The dict save_model writes."""
    model.save_model(str(path))
    with open(path, "rb") as f:
        return pickle.load(f)


def snapshot(model, path):
    """Every attribute plus field_df, which only the model file shows."""
    return exact((rf.attributes_of(model), saved(model, path)))


def queries_for(corpus, seed=0):
    rng = random.Random(seed)
    known = sorted({t for field in corpus for doc in field for t in doc}) or ["a"]
    pool = known + ["zz-unknown"]
    return [[], [known[0], known[0]]] + [rng.choices(pool, k=rng.randint(1, 5)) for _ in range(6)]


def records(doc_n):
    return [{"title": f"doc {j}", "body": f"text {j}"} for j in range(doc_n)]


def _ids(params):
    k, b, w = params
    return f"k{k}-b{b}-w{w}"


# ---------------------------------------------------------------------------
# Bit-exact agreement with the reference


@pytest.mark.parametrize("params", GRID, ids=[_ids(p) for p in GRID])
@pytest.mark.parametrize("corpus_name", CORPORA)
def test_matches_reference(corpus_name, params, tmp_path):
    corpus = CORPORA[corpus_name]
    model = bm25f(corpus, *params)
    expected = rf.build(corpus, *params)
    assert exact(rf.attributes_of(model)) == exact(expected.attributes())
    assert exact(saved(model, tmp_path / "m")) == exact(expected.file_dict())

    queries = queries_for(corpus)
    assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))
    doc_n = expected.doc_n
    for n in sorted({0, min(1, doc_n), doc_n // 2, doc_n}):
        assert exact(model.get_topk(queries, n)) == exact(ref.get_topk(expected, queries, n)), n
    docs = records(doc_n)
    assert model.get_topk_docs(queries, docs, doc_n) == ref.get_topk_docs(expected, queries, docs, doc_n)


# Field 0: lengths 1, 0, 3 (avgdl 4/3); field 1: lengths 2, 1, 0 (avgdl 1).
SMALL = [[["a"], [], ["b", "b", "b"]], [["a", "c"], ["c"], []]]


def _sat(f, k=1.5):
    return (1.0 + k) * f / (k + f)


@pytest.mark.parametrize(
    "params, expected",
    [
        # b = 1 and an empty field: 0 / 0 for every term of that field's vocabulary.
        (
            (1.5, [1.0, 1.0], [3.0, 1.0]),
            {"a": [_sat(3.0 / 0.75 + 1.0 / 2.0), NAN, NAN], "b": [0.0, NAN, _sat(3.0 / 2.25)],
             "c": [_sat(1.0 / 2.0), _sat(1.0), NAN]},
        ),
        # b = 0: the weighted presence alone; three b's count as one.
        (
            (1.5, [0.0, 0.0], [3.0, 1.0]),
            {"a": [_sat(4.0), 0.0, 0.0], "b": [0.0, 0.0, _sat(3.0)], "c": [_sat(1.0), _sat(1.0), 0.0]},
        ),
        # k = 0: 1.0 wherever the term is, 0 / 0 wherever it is not.
        (
            (0.0, [0.0, 0.0], [3.0, 1.0]),
            {"a": [1.0, NAN, NAN], "b": [NAN, NAN, 1.0], "c": [1.0, 1.0, NAN]},
        ),
        # A negative first-field weight leaves -0.0 where the term is absent;
        # adding the second field's +0.0 turns it into +0.0.
        (
            (1.5, [0.0, 0.0], [-1.0, 1.0]),
            {"a": [_sat(0.0), 0.0, 0.0], "b": [-0.0, -0.0, _sat(-1.0)], "c": [_sat(1.0), _sat(1.0), 0.0]},
        ),
    ],
    ids=["b1-empty-field", "b0", "k0", "negative-w"],
)
def test_closed_forms(params, expected):
    tf = bm25f(SMALL, *params).tf
    assert tf.keys() == expected.keys()
    for term, weights in expected.items():
        for got, want in zip(tf[term], weights, strict=True):
            # NaN and the sign of zero exactly; other values up to rounding.
            if math.isnan(want) or want == 0.0:
                assert same(got, want), (term, tf[term])
            else:
                assert got == pytest.approx(want, rel=1e-12), (term, tf[term])


@pytest.mark.parametrize(
    "corpus, term, total_df, idf",
    [
        # Two of three fields, whatever the number of documents holding it.
        ([[["x"]] * 10, [["x"]] + [["y"]] * 9, [["y"]] * 10], "x", 2.0, ref.ln(11.0) - ref.ln(2.5)),
        # More fields than documents: a negative idf, not floored.
        ([[["x"]], [["x", "x"]]], "x", 2.0, ref.ln(2.0) - ref.ln(2.5)),
    ],
)
def test_idf_counts_fields_not_documents(corpus, term, total_df, idf):
    model = bm25f(corpus)
    assert exact((model.total_df[term], model.idf[term])) == exact((total_df, idf))


def test_worked_example():
    model = bm25f(EXAMPLE)
    assert model.doc_n == 2
    assert model.field_dl == [[1, 1], [2, 3]]
    assert exact(model.field_avgdl) == exact([1.0, 2.5])
    assert exact(model.total_df) == exact({"red": 2.0, "green": 2.0, "blue": 1.0})
    rounded = {t: [round(v, 6) for v in vs] for t, vs in model.tf.items()}
    assert rounded == {"red": [1.839378, 0.917431], "green": [0.0, 1.801619], "blue": [1.098901, 0.0]}
    assert exact(model.idf) == exact(
        {"red": ref.ln(3.0) - ref.ln(2.5), "green": ref.ln(3.0) - ref.ln(2.5), "blue": ref.ln(3.0) - ref.ln(1.5)}
    )
    [row] = model.get_scores([["red", "green"]])
    assert [round(s, 6) for s in row] == [0.335358, 0.495742]

    docs = [{"title": "zero"}, {"title": "one"}]
    assert model.get_topk_docs([["red", "green"]], docs, 1) == [[docs[1]]]
    assert model.get_topk_docs([["red", "green"]], docs, n=2) == [[docs[1], docs[0]]]
    for queries in ([["red", "green"]], []):
        with pytest.raises(IndexError, match=re.escape(ref.N_TOO_LARGE)):
            model.get_topk_docs(queries, docs, 3)


# ---------------------------------------------------------------------------
# Parameters


@pytest.mark.parametrize(
    "field_n, b, w, fitted_b, fitted_w",
    [
        (1, None, None, [0.75], [3.0]),
        (2, None, None, [0.75, 0.75], [3.0, 1.0]),
        (3, None, None, [0.75, 0.75, 0.75], [3.0, 1.0, 1.0]),
        (3, [0.5], None, [0.5, 0.75, 0.75], [3.0, 1.0, 1.0]),
        (2, None, [2.0, 1.0, 1.0, 9.0], [0.75, 0.75], [2.0, 1.0]),
        (2, [], [], [0.75, 0.75], [1.0, 1.0]),
    ],
)
def test_b_and_w_are_fitted_to_the_fields(field_n, b, w, fitted_b, fitted_w):
    corpus = CORPORA["three_fields"][:field_n]
    given = {name: value for name, value in (("b", b), ("w", w)) if value is not None}
    model = quillrank.BM25F()
    model.set_model(corpus, **given)
    assert exact((model.k, model.b, model.w)) == exact((1.5, fitted_b, fitted_w))
    # The fitted lists are the ones that weigh.
    assert exact(model.tf) == exact(bm25f(corpus, 1.5, fitted_b, fitted_w).tf)


def test_arguments_by_keyword():
    corpus = CORPORA["three_fields"]
    model = quillrank.BM25F()
    model.set_model(w=[1.0, 2.0, 3.0], corpus=corpus, k=0.5, b=[0.1, 0.2, 0.3])
    reweighed = bm25f(corpus, 0.5, [0.1, 0.2, 0.3], [1.0, 2.0, 3.0])
    assert exact(rf.attributes_of(model)) == exact(rf.attributes_of(reweighed))
    model.set_tf(b=[0.5] * 3, k=2.0, field_n=3, w=[1.0] * 3)
    reweighed.set_tf(3, 2.0, [0.5] * 3, [1.0] * 3)
    assert exact(model.tf) == exact(reweighed.tf)


def test_attribute_copies_are_independent():
    model = bm25f(CORPORA["two_fields"])
    before = exact(rf.attributes_of(model))
    model.field_freq.append([])
    model.field_freq[0][0]["new"] = 1
    model.field_dl[0].append(5)
    model.b.append(9.0)
    model.total_df["new"] = 1.0
    assert exact(rf.attributes_of(model)) == before


# ---------------------------------------------------------------------------
# set_tf and set_idf called directly work on whatever the members hold now


def _extra_weights(m):
    return [(-0.0, 2.0, NAN, -3.0, 0.5)[j % 5] for j in range(m.doc_n)]


MUTATIONS = {
    "none": lambda m: None,
    # Not in any field: it is only saturated again.
    "tf-extra-term": lambda m: setattr(m, "tf", dict(m.tf, extra=_extra_weights(m))),
    # Entries past doc_n are kept as they are.
    "tf-longer-vectors": lambda m: setattr(
        m, "tf", {t: v + [7.0, -0.0] for t, v in dict(m.tf, extra=_extra_weights(m)).items()}
    ),
    # A term missing from tf is created by its first field.
    "tf-emptied": lambda m: setattr(m, "tf", {}),
    "doc_n-smaller": lambda m: setattr(m, "doc_n", 3),
    "doc_n-zero": lambda m: setattr(m, "doc_n", 0),
    "field_avgdl-odd": lambda m: setattr(m, "field_avgdl", [0.0, NAN, -2.0]),
    "field_dl-changed": lambda m: setattr(m, "field_dl", [d[::-1] + [1] for d in m.field_dl]),
    # Presence is the key in field_freq; terms are those of field_df.
    "field_freq-changed": lambda m: setattr(
        m, "field_freq", [[{}] + [dict(f, ghost=0, a=0) for f in fd[1:]] for fd in m.field_freq]
    ),
}

SET_TF_ARGS = [
    (3, 1.5, [0.75, 0.75, 0.75], [3.0, 1.0, 1.0]),
    (3, 0.0, [1.0, 1.0, 1.0], [1.0, 1.0, 1.0]),
    (1, 2.0, [0.5], [-2.0]),
    (0, 1.5, [], []),
    (2, -1.0, [0.3, 0.9, 7.0], [1.0, 2.0, 5.0]),
]


@pytest.mark.parametrize("args", SET_TF_ARGS, ids=[f"fields{a[0]}-k{a[1]}" for a in SET_TF_ARGS])
@pytest.mark.parametrize("mutation", MUTATIONS)
def test_set_tf_adds_onto_current_weights(mutation, args):
    corpus = CORPORA["empty_middle_field"]
    model = bm25f(corpus)
    expected = rf.build(corpus)
    MUTATIONS[mutation](model)
    MUTATIONS[mutation](expected)
    model.set_tf(*args)
    expected.set_tf(*args)
    # Only tf changes; the parameters stay those of set_model.
    assert exact(rf.attributes_of(model)) == exact(expected.attributes())
    queries = queries_for(corpus) + [["extra", "a"]]
    assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))


def test_set_tf_twice_saturates_twice():
    model = bm25f(EXAMPLE)
    model.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    # red, document 1: only in field 1 (length 3, average 2.5).
    field_1 = 1.0 / ((3.0 * 0.75) / 2.5 + (1.0 - 0.75))
    assert same(model.tf["red"][1], _sat(_sat(field_1) + field_1))
    # blue, document 1: absent from both fields, so 0 saturated twice.
    assert same(model.tf["blue"][1], 0.0)


@pytest.mark.parametrize("doc_n", [0, 1, 5, 2**64 - 1], ids=["0", "1", "5", "max"])
def test_set_idf_follows_assigned_statistics(doc_n):
    model = bm25f(CORPORA["three_fields"])
    expected = rf.build(CORPORA["three_fields"])
    for m in (model, expected):
        m.total_df = {"a": 0.0, "b": -1.0, "café": INF, "new": NAN, "x": 2.5, "y": -0.5}
        m.idf = {"kept": -0.0, "a": 99.0}
        m.doc_n = doc_n
        m.set_idf()
    assert exact(rf.attributes_of(model)) == exact(expected.attributes())


# ---------------------------------------------------------------------------
# Refusals leave the model as it was


@pytest.mark.parametrize(
    "corpus, field, count, first",
    [
        ([[["a"], ["b"], []], [["a"]]], 1, 1, 3),
        ([[["a"]] * 4, [["a"]] * 4, [["b"]] * 7], 2, 7, 4),
        ([[], [["a"]] * 5], 1, 5, 0),
    ],
)
def test_fields_with_different_document_counts_are_refused(corpus, field, count, first, tmp_path):
    for model in (quillrank.BM25F(), bm25f(CORPORA["two_fields"], 1.2, [0.3], [2.0])):
        before = snapshot(model, tmp_path / "m")
        with pytest.raises(ValueError) as error:
            model.set_model(corpus)
        message = str(error.value)
        assert f"field {field}" in message
        # Both counts, beside the field's own number.
        numbers = Counter(int(x) for x in re.findall(r"\d+", message))
        assert not Counter([field, count, first]) - numbers, message
        assert snapshot(model, tmp_path / "m") == before


def _loaded(model, path):
    bm25f(CORPORA["three_fields"], *GRID[4]).save_model(path)
    model.load_model(path)


def _refused(model, path):
    model.set_model(CORPORA["two_fields"])
    with pytest.raises(ValueError):
        model.set_model([[["a"]], []])


HISTORIES = {
    "built": lambda m, path: m.set_model(CORPORA["two_fields"]),
    "built-degenerate": lambda m, path: m.set_model(CORPORA["empty_middle_field"], *GRID[1]),
    "reweighed": lambda m, path: (m.set_model(CORPORA["three_fields"]), m.set_tf(2, 0.0, [1.0] * 2, [1.0] * 2)),
    "loaded": _loaded,
    "refused": _refused,
    "no-fields": lambda m, path: (m.set_model(CORPORA["two_fields"]), m.set_model([])),
    # The single-field statistics are scratch of a BM25F build.
    "base-init": lambda m, path: m.init([["a", "b"], ["zz"]]),
    "members-assigned": lambda m, path: (
        m.set_model(CORPORA["one_document"]),
        setattr(m, "tf", {"extra": [1.0]}),
        setattr(m, "idf", {"extra": 2.0}),
        setattr(m, "total_df", {"extra": 3.0}),
        setattr(m, "field_freq", [[{"extra": 1}]]),
        setattr(m, "doc_n", 7),
    ),
}


@pytest.mark.parametrize("corpus_name", ["three_fields", "one_document", "no_fields"])
@pytest.mark.parametrize("history", HISTORIES)
def test_rebuilding_equals_building_fresh(history, corpus_name, tmp_path):
    corpus = CORPORA[corpus_name]
    params = GRID[2]
    reused = quillrank.BM25F()
    HISTORIES[history](reused, str(tmp_path / "old"))
    reused.set_model(corpus, *params)
    fresh = bm25f(corpus, *params)
    assert snapshot(reused, tmp_path / "a") == snapshot(fresh, tmp_path / "b")
    queries = queries_for(corpus)
    assert exact(reused.get_topk(queries, fresh.doc_n)) == exact(fresh.get_topk(queries, fresh.doc_n))


DEFAULT_TF = (3, 1.5, [0.75] * 3, [3.0, 1.0, 1.0])


def _shorten(per_field, field):
    """One document fewer in one field."""
    return [entry[:-1] if i == field else entry for i, entry in enumerate(per_field)]


BROKEN_SET_TF = {
    "field_n-too-large": (lambda m: None, (4, 1.5, [0.75] * 4, [1.0] * 4)),
    "b-shorter": (lambda m: None, (3, 1.5, [0.75] * 2, [1.0] * 3)),
    "w-shorter": (lambda m: None, (3, 1.5, [0.75] * 3, [])),
    "field_dl-entry-shorter": (lambda m: setattr(m, "field_dl", _shorten(m.field_dl, 1)), DEFAULT_TF),
    "field_freq-entry-shorter": (lambda m: setattr(m, "field_freq", _shorten(m.field_freq, 2)), DEFAULT_TF),
    "field_dl-fewer-fields": (lambda m: setattr(m, "field_dl", m.field_dl[:2]), DEFAULT_TF),
    "field_avgdl-fewer-fields": (lambda m: setattr(m, "field_avgdl", m.field_avgdl[:1]), DEFAULT_TF),
    "field_freq-fewer-fields": (lambda m: setattr(m, "field_freq", []), DEFAULT_TF),
    "doc_n-larger": (lambda m: setattr(m, "doc_n", m.doc_n + 1), DEFAULT_TF),
    "tf-vector-shorter": (lambda m: setattr(m, "tf", dict(m.tf, a=[1.0])), DEFAULT_TF),
}


@pytest.mark.parametrize("breakage", BROKEN_SET_TF)
def test_set_tf_refuses_what_it_cannot_read(breakage, tmp_path):
    mutate, args = BROKEN_SET_TF[breakage]
    model = bm25f(CORPORA["three_fields"])
    mutate(model)
    before = snapshot(model, tmp_path / "m")
    with pytest.raises(ValueError):
        model.set_tf(*args)
    assert snapshot(model, tmp_path / "m") == before


def test_set_tf_on_a_new_object_is_refused(tmp_path):
    model = quillrank.BM25F()
    before = snapshot(model, tmp_path / "m")
    with pytest.raises(ValueError):
        model.set_tf(1, 1.5, [0.75], [1.0])
    model.set_tf(0, 1.5, [], [])
    assert snapshot(model, tmp_path / "m") == before


# ---------------------------------------------------------------------------
# Many fields, most of them empty


def _many_fields(seed, field_n=300, n_docs=12):
    """Fields 0 and 1 hold most terms; of the others most are empty, and
    every 23rd holds a term or two, some of them terms no other field has."""
    rng = random.Random(seed)
    shared = [f"w{t}" for t in range(40)]
    fields = []
    for i in range(field_n):
        docs = [[] for _ in range(n_docs)]
        if i < 2:
            docs = [rng.choices(shared, k=rng.randint(0, 6)) for _ in range(n_docs)]
        elif i % 23 == 0:
            for _ in range(rng.randint(1, 2)):
                docs[rng.randrange(n_docs)] += [rng.choice(["w1", "w7", f"only{i}"])] * rng.randint(1, 3)
        fields.append(docs)
    return fields


MANY = _many_fields(7)


def _in_order(model, path):
    """The model file's per-term entries, in the order it writes them."""
    data = saved(model, path) if not isinstance(model, rf.BM25F) else model.file_dict()
    return [list(d) for d in data["field_df"]], list(data["total_df"]), list(data["tf"]), list(data["idf"])


@pytest.mark.parametrize("tf", ["presence", "count"])
def test_many_mostly_empty_fields_match_reference(tf, tmp_path):
    field_n = len(MANY)
    # b = 1 makes an empty field's zero presence 0 / 0; w < 0 gives -0.0.
    b = [1.0 if i % 3 == 0 else 0.75 for i in range(field_n)]
    w = [-1.0 if i % 5 == 0 else 2.0 for i in range(field_n)]
    model = quillrank.BM25F()
    model.set_model(MANY, 1.2, b, w, tf=tf)
    expected = rf.BM25F()
    expected.set_model(MANY, 1.2, b, w, tf=tf)

    def agree():
        attributes, data = snapshot(model, tmp_path / "m")
        assert data.pop("tf_mode", "presence") == tf
        assert (attributes, data) == exact((expected.attributes(), expected.file_dict()))
        assert _in_order(model, tmp_path / "m") == _in_order(expected, None)

    agree()
    # Weighing again over the first fields only adds onto the weights.
    model.set_tf(150, 0.7, b[::-1], w)
    expected.set_tf(150, 0.7, b[::-1], w)
    agree()
    for fmt in ("pickle", "compact"):
        path = tmp_path / f"model.{fmt}"
        model.save_model(str(path), format=fmt)
        other = quillrank.BM25F()
        other.load_model(str(path))
        assert snapshot(other, tmp_path / "o") == snapshot(model, tmp_path / "m")
        assert _in_order(other, tmp_path / "o") == _in_order(model, tmp_path / "m")
        other.save_model(str(tmp_path / "again"), format=fmt)
        assert (tmp_path / "again").read_bytes() == path.read_bytes()
        queries = queries_for(MANY)
        assert exact(other.get_scores(queries)) == exact(ref.get_scores(expected, queries))


# 3,000 fields, all but the first holding the last of 200,000 terms: a table
# by term id for each field (or a transposition of each field over the
# whole vocabulary) takes gigabytes, the postings a few megabytes; the child
# has 1 GiB of headroom.
MANY_FIELDS_BUILD = """
    import resource
    import quillrank
    vocab = [f"t{i}" for i in range(200_000)]
    corpus = [[vocab]] + [[[vocab[-1]]] for _ in range(2_999)]
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    model = quillrank.BM25F()
    try:
        model.set_model(corpus, 1.5, [0.75] * 3_000, [1.0] * 3_000)
        print("built", model.total_df[vocab[-1]], model.total_df[vocab[0]], len(model.idf))
        model.set_tf(3_000, 1.2, [0.5] * 3_000, [2.0] * 3_000)
        print("weighed", model.tf[vocab[-1]][0] > model.tf[vocab[0]][0])
    except MemoryError:
        print("MemoryError")
"""


def test_a_build_of_many_fields_costs_its_postings():
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(MANY_FIELDS_BUILD)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["built", "3000.0", "1.0", "200000", "weighed", "True"]


# ---------------------------------------------------------------------------
# Field sets and the zero contributions that are not +0.0


def _field_sets(seed, field_n=9, n_docs=36):
    """Terms in many distinct sets of fields, a posting or two in each;
    every ninth document empty in all fields, the others empty in about
    half the fields; field 0 full but for those, field 1 wholly empty."""
    rng = random.Random(seed)
    fields = [[[] for _ in range(n_docs)] for _ in range(field_n)]
    for d in range(n_docs):
        fields[0][d] = [f"w{rng.randrange(5)}" for _ in range(rng.randint(1, 3))]
    for mask in range(1, 2 ** (field_n - 2)):
        for i in range(2, field_n):
            if mask >> (i - 2) & 1:
                for _ in range(rng.randint(1, 2)):
                    fields[i][rng.randrange(n_docs)].append(f"s{mask}")
        if mask % 5 == 0:
            fields[0][rng.randrange(n_docs)].append(f"s{mask}")
    for d in range(0, n_docs, 9):
        for field in fields:
            field[d] = []
    return fields


def _cycled(values, n):
    return [values[i % len(values)] for i in range(n)]


# (k, b, w), cycled over the fields: 0 / 0 where b = 1 meets an empty
# field, negative divisors where b > 1 meets a short one, -0.0 from
# negative w and w = -0.0, NaN from infinite or NaN w and b, and the
# saturation's own corners at k = 0 and k = -1.
ZERO_PARAMS = {
    "b=1": (1.2, [1.0], [2.0, -1.0]),
    "b>1": (1.5, [1.5, 0.75, 3.0], [1.0, -0.0, 0.5]),
    "nonfinite": (1.2, [NAN, 0.75, INF, 1.0], [1.0, INF, NAN, -INF, 2.0]),
    "k=0": (0.0, [0.75, 1.0], [1.0, -1.0]),
    "k=-1": (-1.0, [0.5, 1.0, 2.0], [1.0, 0.0, -2.0]),
}
FIELD_SETS = _field_sets(5)


def _zero_params(name, field_n):
    k, b, w = ZERO_PARAMS[name]
    return k, _cycled(b, field_n), _cycled(w, field_n)


@pytest.mark.parametrize("tf", ["presence", "count"])
@pytest.mark.parametrize("params", ZERO_PARAMS)
def test_unusual_zero_contributions_match_reference(params, tf, tmp_path):
    corpus = FIELD_SETS
    field_n, n_docs = len(corpus), len(corpus[0])
    names = list(ZERO_PARAMS)
    later = [_zero_params(names[(names.index(params) + s) % len(names)], field_n) for s in (1, 2)]
    model = quillrank.BM25F()
    model.set_model(corpus, *_zero_params(params, field_n), tf=tf)
    expected = rf.BM25F()
    expected.set_model(corpus, *_zero_params(params, field_n), tf=tf)
    queries = [[t] for t in sorted(expected.tf)] + queries_for(corpus)

    def agree():
        attributes, data = snapshot(model, tmp_path / "m")
        assert data.pop("tf_mode", "presence") == tf
        assert (attributes, data) == exact((expected.attributes(), expected.file_dict()))
        assert exact(model.get_scores(queries)) == exact(ref.get_scores(expected, queries))

    agree()
    # Over the first fields only, then all of them, adding onto the weights.
    for m in (model, expected):
        m.set_tf(field_n // 2, *later[0])
    agree()
    for m in (model, expected):
        m.set_tf(field_n, *later[1])
    agree()
    # Averages of no documents or below zero; rows kept dense, longer than
    # the corpus, of NaNs and -0.0, and of a term in no field.
    rows = {
        "w1": [[1.0, -0.0, NAN, 2.5][j % 4] for j in range(n_docs)],
        "s3": [NAN if j % 7 == 0 else -0.0 for j in range(n_docs + 4)],
        "s96": [NAN if j == 2 else -0.0 for j in range(n_docs)],
        "none": [-0.0] * n_docs,
    }
    for m in (model, expected):
        m.field_avgdl = _cycled([0.0, -1.0, NAN, 2.0, INF], field_n)
        m.tf = {**m.tf, **rows}
        m.set_tf(field_n, *_zero_params(params, field_n))
    agree()


def _nan(payload, sign=0):
    return struct.unpack("<d", struct.pack("<Q", sign << 63 | 0x7FF8 << 48 | payload))[0]


def _bits(values):
    return [struct.pack("<d", v).hex() for v in values]


NAN_A, NAN_B, NAN_K = _nan(0xA), _nan(0xB, sign=1), _nan(0xC)
# Field "b=1" is empty in documents 2 and 4, where its zero contribution is
# 0 / 0 (the default NaN) and +0.0 elsewhere; so is field "b=2" in
# documents 0 and 2 (of length 1: the divisor is 1 * 2 / 2 + (1 - 2)), where
# "t"'s posting weighs +inf. Field "w=A" has NaN_A's in every document,
# field "w=B" NaN_B's. "t" has postings in some of them.
PAYLOAD_FIELDS = {
    "b=1": ([["t"], ["u"], [], ["u"], [], ["t", "u"]], 1.0, 1.0),
    "b=2": ([["t"], ["u", "v", "v"], ["u"], ["t", "v", "v"], ["v", "v"], ["t", "u"]], 2.0, 1.0),
    "w=A": ([["u"], ["t"], ["t"], [], ["u"], ["u"]], 0.75, NAN_A),
    "w=B": ([["u"], [], ["u"], ["t"], ["u"], []], 0.5, NAN_B),
}


def _payload_weights(fields, term, k, earlier=None):
    """The weights of `term`, NaN payloads included: a sum keeps its first
    NaN, and with k NaN the weight is k's NaN."""
    n = len(fields[0][0])
    out = []
    for j in range(n):
        x = None if earlier is None else earlier[j]
        for docs, b, w in fields:
            if not any(term in d for d in docs):
                continue
            v = rf.contribution(float(term in docs[j]), w, float(len(docs[j])), b, sum(map(len, docs)) / n)
            x = v if x is None else x + 0.0 if math.isnan(x) else x + v
        out.append(NAN_K + 0.0 if math.isnan(k) else rf.saturate(x, k))
    return out


# Earlier rows: a background of NaN_B with two other values; too many
# values for one (kept dense); longer than the corpus (also dense).
EARLIER_ROWS = {
    "sparse": [NAN_B, 1.0, NAN_B, -0.0, NAN_B, NAN_B],
    "dense": [NAN_B, 1.0, NAN_A, -0.0, 2.0, NAN_B],
    "longer": [NAN_B, 1.0, NAN_B, -0.0, NAN_B, NAN_B, NAN_A, -0.0],
}


@pytest.mark.parametrize("order", [("b=1", "w=A"), ("w=A", "b=1"), ("w=A", "w=B", "b=1"), ("b=1", "w=B", "w=A"),
                                   ("b=2", "w=A"), ("w=B", "b=2", "b=1", "w=A")], ids="-".join)
@pytest.mark.parametrize("earlier", [None, *EARLIER_ROWS])
@pytest.mark.parametrize("k", [1.2, NAN_K], ids=["k=1.2", "k=NaN"])
def test_nan_payloads_of_zero_contributions(order, earlier, k):
    """A weight keeps the first NaN of its sum, however the zero
    contributions around a posting are summed (a run of usual ones at once,
    the unusual ones one by one), and a NaN k gives its own NaN, whichever
    way the row stores the document; "zz" is in no field."""
    fields = [PAYLOAD_FIELDS[name] for name in order]
    corpus = [docs for docs, _, _ in fields]
    b, w = [b for _, b, _ in fields], [w for _, _, w in fields]
    model = quillrank.BM25F()
    model.set_model(corpus, 1.5, b, w)
    rows = {t: list(EARLIER_ROWS[earlier]) for t in ("t", "u", "zz")} if earlier else {}
    model.tf = rows or model.tf
    model.set_tf(len(order), k, b, w)
    for term in rows or ("t", "u"):
        want = _payload_weights(fields, term, k, rows.get(term))
        assert _bits(model.tf[term]) == _bits(want + rows.get(term, [])[6:]), term


@pytest.mark.parametrize("tf", ["presence", "count"])
@pytest.mark.parametrize("params", ZERO_PARAMS)
def test_shards_of_unusual_zero_contributions_score_as_the_whole(params, tf):
    """Shards that lack terms of many field sets (one absent row each)
    score as the whole model, built and weighed again over the earlier
    rows: over every field, and over the first ones only, where the absent
    rows of terms in none of them are saturated again as the whole model's
    rows of those terms are."""
    corpus = FIELD_SETS
    field_n, n_docs = len(corpus), len(corpus[0])
    queries = [[t] for t in sorted({t for field in corpus for doc in field for t in doc})] + queries_for(corpus)
    whole = quillrank.BM25F()
    whole.set_model(corpus, *_zero_params(params, field_n), tf=tf)
    stats = quillrank.corpus_stats(corpus)
    shards = []
    for lo, hi in [(0, 5), (5, 6), (6, 20), (20, n_docs)]:
        shard = quillrank.BM25F()
        shard.set_model([field[lo:hi] for field in corpus], *_zero_params(params, field_n), tf=tf, stats=stats)
        shards.append(shard)
    names = list(ZERO_PARAMS)
    again = [(field_n, *_zero_params(names[(names.index(params) + 1) % len(names)], field_n)),
             (field_n // 3, *_zero_params(params, field_n))]
    for args in [None] + again:
        for m in [whole] + shards:
            if args:
                m.set_tf(*args)
        rows = [[] for _ in queries]
        for shard in shards:
            for row, part in zip(rows, shard.get_scores(queries)):
                row += part
        assert exact(rows) == exact(whole.get_scores(queries))


# Every writer drops the index of a shard's absent rows by key (which the
# first query after it makes again): a shard queried before each change
# scores afterwards as a fresh copy of it.
def _loaded(path):
    model = quillrank.BM25F()
    model.load_model(str(path))
    return model


def _fewer_total_df(model):
    model.total_df = {t: v for i, (t, v) in enumerate(sorted(model.total_df.items())) if i % 3}


SHARD_WRITERS = {
    "set_tf": lambda m, other: m.set_tf(9, 0.9, [1.0] * 9, [1.0, -2.0] * 5),
    "set_tf of fewer fields": lambda m, other: m.set_tf(4, 1.3, [0.5] * 9, [3.0] * 9),
    "total_df": lambda m, other: _fewer_total_df(m),
    "load_model": lambda m, other: m.load_model(str(other)),
    "__setstate__": lambda m, other: m.__setstate__(_loaded(other).__getstate__()),
    "set_model": lambda m, other: m.set_model([f[20:] for f in FIELD_SETS], stats=quillrank.corpus_stats(FIELD_SETS)),
}


@pytest.mark.parametrize("writer", SHARD_WRITERS)
def test_a_shard_scores_as_a_fresh_copy_after_every_change(writer, tmp_path):
    stats = quillrank.corpus_stats(FIELD_SETS)
    model = quillrank.BM25F()
    # An absent row is NaN where field 4 or 5 of its term (b = 1) is empty,
    # else -0.0 for a term only in fields 6 to 8 (w = -1), else +0.0: rows
    # found at another key's place score otherwise.
    model.set_model([f[:12] for f in FIELD_SETS], 1.2, [0.75] * 4 + [1.0] * 2 + [0.75] * 3, [1.0] * 6 + [-1.0] * 3,
                    stats=stats)
    other = quillrank.BM25F()
    other.set_model([f[12:] for f in FIELD_SETS], 1.5, [1.0] * 9, [2.0] * 9, stats=stats)
    other.save_model(str(tmp_path / "other"))
    queries = [[t] for t in sorted(model.total_df)]
    before = model.get_scores(queries)
    SHARD_WRITERS[writer](model, tmp_path / "other")
    after = model.get_scores(queries)
    assert exact(after) == exact(pickle.loads(pickle.dumps(model)).get_scores(queries))
    assert exact(after) != exact(before)


# 17 fields, 100,000 documents and as many terms, each in a set of fields of
# its own (the bits of its number) with a posting in each: 815,030
# postings. Weighing each field set's documents where its terms are absent
# once per set, and looking each posting up in every field of its term,
# took about 10^10 steps, growing with the square of the terms (at 20,000
# terms 15 s for the build and 13 s for set_tf); the postings take a
# second or two.
CRAFTED_FIELD_SETS = """
    import quillrank
    quillrank.set_num_threads(1)
    n, field_n = 100_000, 17
    fields = [[[] for _ in range(n)] for _ in range(field_n)]
    for t in range(1, n + 1):
        for i in range(field_n):
            if t >> i & 1:
                fields[i][(7 * t + 13 * i) % n].append(f"t{t}")
    model = quillrank.BM25F()
    model.set_model(fields, 1.2, [0.75] * field_n, [1.0] * field_n)
    model.set_tf(field_n, 1.5, [0.5] * field_n, [2.0] * field_n)
    row = model.get_scores([["t100000"]])[0]
    print(len(model.idf), sum(1 for v in row if v > 0))
"""

# A shard of 8 documents lacking all of those terms: one absent row for
# each field set, 100,000 of them. Each query term looked its row up by
# computing the key of every row: 10^10 keys for this one query.
CRAFTED_ABSENT_ROWS = """
    import quillrank
    quillrank.set_num_threads(1)
    n, field_n, shard_n = 100_000, 17, 8
    fields = [[["common"] for _ in range(shard_n)] + [[] for _ in range(n)] for _ in range(field_n)]
    for t in range(1, n + 1):
        for i in range(field_n):
            if t >> i & 1:
                fields[i][shard_n + (7 * t + 13 * i) % n].append(f"t{t}")
    shard = quillrank.BM25F()
    shard.set_model([field[:shard_n] for field in fields], stats=quillrank.corpus_stats(fields))
    print(len(shard.tf), len(shard.get_scores([[f"t{t}" for t in range(1, n + 1)]])[0]))
"""


@pytest.mark.parametrize("script, printed", [(CRAFTED_FIELD_SETS, ["100000", "6"]),
                                             (CRAFTED_ABSENT_ROWS, ["1", "8"])], ids=["set_tf", "absent rows"])
def test_many_field_sets_cost_their_postings(script, printed):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                         timeout=120)  # hang guard
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == printed


# ---------------------------------------------------------------------------
# Records


@pytest.mark.parametrize("n", [0, 1, 2])
def test_docs_shorter_than_document_count_is_value_error(n):
    model = bm25f(EXAMPLE)
    with pytest.raises(ValueError):
        model.get_topk_docs([["red"]], [{"t": "only one"}], n)


def test_docs_beyond_document_count_are_never_returned():
    model = bm25f(EXAMPLE)
    docs = records(2) + [{"title": "never"}] * 3
    ranked, unknown = model.get_topk_docs([["red", "green"], ["zz"]], docs, 2)
    assert ranked == [docs[1], docs[0]]
    assert sorted(unknown, key=str) == sorted(docs[:2], key=str)


@pytest.mark.parametrize(
    "bad",
    [
        "a string",
        None,
        ("title", "text"),
        [("title", "text")],
        {"title": 1},
        {1: "text"},
        {"title": None},
        {"title": ["text"]},
    ],
    ids=["str", "None", "tuple", "pairs", "int-value", "int-key", "None-value", "list-value"],
)
def test_records_must_map_str_to_str(bad):
    model = bm25f(EXAMPLE)
    with pytest.raises(TypeError):
        model.get_topk_docs([["red"]], [{"title": "fine"}, bad], 1)


def test_records_are_new_dicts():
    model = bm25f(EXAMPLE)
    docs = [OrderedDict(title="zero"), {b"title": b"one", "body": "caf\u00e9"}]
    result = model.get_topk_docs([["red", "green"], ["green"]], docs, 2)
    assert result == [[{"title": "one", "body": "café"}, {"title": "zero"}]] * 2
    assert all(type(r) is dict for row in result for r in row)
    # The same record in two rows is two dicts.
    assert result[0][0] is not result[1][0]
    result[0][0]["title"] = "changed"
    result[0][1]["new"] = "x"
    assert docs == [OrderedDict(title="zero"), {b"title": b"one", "body": "café"}]
    assert result[1] == [{"title": "one", "body": "café"}, {"title": "zero"}]
    docs[0]["title"] = "changed later"
    assert result[1][1] == {"title": "zero"}


# ---------------------------------------------------------------------------
# Model file

READ_ORDER = ["k", "b", "w", "field_dl", "field_avgdl", "doc_n", "field_freq", "total_df", "field_df", "tf", "idf"]


def write_dict(path, data):
    with open(path, "wb") as f:
        pickle.dump(data, f)
    return str(path)


SCRATCH = ("avgdl", "dl", "df", "freq")


def _with_init(model):
    model.init([["a", "b"], ["b"]])
    return model


@pytest.mark.parametrize("params", [GRID[0], GRID[1], GRID[4]], ids=["defaults", "nan", "negative-w"])
@pytest.mark.parametrize("target", ["new", "built", "init"])
def test_round_trip(params, target, tmp_path):
    corpus = CORPORA["empty_middle_field"]
    model = bm25f(corpus, *params)
    model.set_tf(2, 0.5, [0.1, 0.9], [1.0, -1.0])  # weights no set_model would give
    path = str(tmp_path / "m")
    data = saved(model, path)
    assert list(data) == list(rf.FILE_KEYS)

    other = {
        "new": quillrank.BM25F,
        "built": lambda: bm25f(CORPORA["two_fields"]),
        "init": lambda: _with_init(quillrank.BM25F()),
    }[target]()
    scratch = exact({name: getattr(other, name) for name in SCRATCH})
    other.load_model(path)
    def model_part(m, path):
        attributes, file = snapshot(m, path)
        return {a: v for a, v in attributes.items() if a not in SCRATCH}, file

    assert model_part(other, tmp_path / "again") == model_part(model, tmp_path / "m2")
    # The single-field statistics are not in the file and stay as they were.
    assert exact({name: getattr(other, name) for name in SCRATCH}) == scratch
    queries = queries_for(corpus)
    docs = records(model.doc_n)
    assert other.get_topk_docs(queries, docs, model.doc_n) == model.get_topk_docs(queries, docs, model.doc_n)
    # The field statistics came back too: reweighing gives the same weights.
    for m in (model, other):
        m.set_tf(3, 1.5, [0.75] * 3, [3.0, 1.0, 1.0])
    assert exact(other.tf) == exact(model.tf)


def test_file_value_types(tmp_path):
    data = saved(bm25f(CORPORA["three_fields"]), tmp_path / "m")
    assert type(data["doc_n"]) is int
    assert all(type(d) is int for field in data["field_dl"] for d in field)
    assert all(type(c) is int for field in data["field_freq"] for doc in field for c in doc.values())
    assert all(type(v) is float for field in data["field_df"] for v in field.values())
    # Fields, not documents.
    assert all(type(v) is float and 1.0 <= v <= 3.0 for v in data["total_df"].values())
    assert max(data["total_df"].values()) == 3.0


@pytest.mark.parametrize("missing", READ_ORDER)
def test_missing_key_changes_nothing(missing, tmp_path):
    source = bm25f(CORPORA["three_fields"], 1.1, [0.2], [5.0])
    data = saved(source, tmp_path / "src")
    del data[missing]
    target = bm25f(CORPORA["two_fields"])
    before = snapshot(target, tmp_path / "m")
    with pytest.raises(KeyError) as error:
        target.load_model(write_dict(tmp_path / "bad", data))
    assert error.value.args == (missing,)
    assert snapshot(target, tmp_path / "m") == before


@pytest.mark.parametrize(
    "key, value, message",
    [
        ("b", 0.75, "expected a list of float, got float"),
        ("field_dl", [[1.0, 2.0]], "expected a list of int, got float at position 0 in field 0"),
        ("field_freq", [[{"a": -1}]], "got -1 for term 'a' in document 0 in field 0"),
        ("tf", [[1.0]], "expected a dict of str to list of float, got list"),
    ],
)
def test_wrong_shape_names_the_entry_and_changes_nothing(key, value, message, tmp_path):
    source = bm25f(CORPORA["three_fields"], 1.1, [0.2], [5.0])
    data = saved(source, tmp_path / "src")
    data[key] = value
    target = bm25f(CORPORA["two_fields"])
    before = snapshot(target, tmp_path / "m")
    with pytest.raises(RuntimeError) as error:
        target.load_model(write_dict(tmp_path / "bad", data))
    assert str(error.value).startswith(f"model file entry '{key}': ")
    assert message in str(error.value)
    assert snapshot(target, tmp_path / "m") == before


INCONSISTENT = {
    "tf-shorter": lambda d: d.update(tf={t: v[:-1] for t, v in d["tf"].items()}),
    "one-tf-shorter": lambda d: d["tf"].update(a=[0.5]),
    "doc_n-larger": lambda d: d.update(doc_n=d["doc_n"] + 1),
    "field_dl-entry-shorter": lambda d: d["field_dl"][1].pop(),
    "field_freq-entry-shorter": lambda d: d["field_freq"][0].pop(),
    "field_avgdl-fewer": lambda d: d["field_avgdl"].pop(),
    "field_df-more": lambda d: d["field_df"].append({}),
    "field_freq-fewer": lambda d: d["field_freq"].pop(),
    "field_dl-more": lambda d: d["field_dl"].append([1] * d["doc_n"]),
}


@pytest.mark.parametrize("breakage", INCONSISTENT)
def test_inconsistent_file_is_value_error_and_changes_nothing(breakage, tmp_path):
    data = saved(bm25f(CORPORA["three_fields"]), tmp_path / "src")
    INCONSISTENT[breakage](data)
    target = bm25f(CORPORA["two_fields"], *GRID[4])
    before = snapshot(target, tmp_path / "m")
    with pytest.raises(ValueError):
        target.load_model(write_dict(tmp_path / "bad", data))
    assert snapshot(target, tmp_path / "m") == before


def test_extra_key_is_ignored(tmp_path):
    source = bm25f(CORPORA["three_fields"], *GRID[1])
    data = saved(source, tmp_path / "src")
    data["avgdl"] = 99.0
    data["comment"] = ["anything"]
    target = quillrank.BM25F()
    target.load_model(write_dict(tmp_path / "extra", data))
    assert snapshot(target, tmp_path / "a") == snapshot(source, tmp_path / "b")


def test_never_built_model_file(tmp_path):
    data = saved(quillrank.BM25F(), tmp_path / "empty")
    assert exact(data) == exact(
        {"k": 0.0, "b": [], "w": [], "doc_n": 0, "field_dl": [], "field_avgdl": [], "field_freq": [],
         "field_df": [], "total_df": {}, "tf": {}, "idf": {}}
    )
    model = bm25f(EXAMPLE)
    model.load_model(str(tmp_path / "empty"))
    assert model.doc_n == 0
    assert model.get_topk_docs([["red"], []], [], n=0) == [[], []]
    with pytest.raises(IndexError, match=re.escape(ref.N_TOO_LARGE)):
        model.get_topk_docs([["red"]], [])


SINGLE_FIELD_PARAMS = {
    "TFIDF": (), "BM25": (1.2, 0.6), "BM11": (1.2,), "BM15": (1.2,),
    "BM25L": (1.2, 0.6, 0.5), "BM25Plus": (1.2, 0.6, 0.5), "BM25T": (1.2, 0.6, 0.1, 50),
}


PARAM_NAMES = {
    "TFIDF": (), "BM25": ("k", "b"), "BM11": ("k",), "BM15": ("k",), "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"), "BM25T": ("k", "b", "eps", "max_iter", "optk_set"),
}


@pytest.mark.parametrize(
    "writer, error, key",
    [
        ("TFIDF", KeyError, "k"),
        ("BM11", KeyError, "b"),
        ("BM15", KeyError, "b"),
        ("BM25", RuntimeError, "b"),  # a float where a list is read
        ("BM25L", RuntimeError, "b"),
        ("BM25Plus", RuntimeError, "b"),
        ("BM25T", RuntimeError, "b"),
    ],
)
def test_single_field_file_read_by_bm25f(writer, error, key, tmp_path):
    path = str(tmp_path / "single")
    single = getattr(quillrank, writer)()
    single.set_model([["a", "b"], ["c"]], *SINGLE_FIELD_PARAMS[writer])
    single.save_model(path)
    model = bm25f(CORPORA["two_fields"])
    before = snapshot(model, tmp_path / "m")
    with pytest.raises(error) as raised:
        model.load_model(path)
    if error is KeyError:
        assert raised.value.args == (key,)
    else:
        assert str(raised.value) == f"model file entry '{key}': expected a list of float, got float"
    assert snapshot(model, tmp_path / "m") == before


@pytest.mark.parametrize(
    "reader, error, key",
    [
        ("TFIDF", KeyError, "dl"),
        ("BM11", KeyError, "dl"),
        ("BM15", KeyError, "dl"),
        ("BM25", RuntimeError, "b"),
        ("BM25L", RuntimeError, "b"),
        ("BM25Plus", RuntimeError, "b"),
        ("BM25T", RuntimeError, "b"),
    ],
)
def test_bm25f_file_read_by_single_field_class(reader, error, key, tmp_path):
    path = str(tmp_path / "bm25f")
    bm25f(CORPORA["two_fields"], 2.5).save_model(path)
    model = getattr(quillrank, reader)()
    params = SINGLE_FIELD_PARAMS[reader]
    model.set_model([["a", "b"], ["c"]], *params)
    names = PARAM_NAMES[reader]
    before = state_of(model, names)
    with pytest.raises(error) as raised:
        model.load_model(path)
    if error is KeyError:
        assert raised.value.args == (key,)
    else:
        assert str(raised.value) == f"model file entry '{key}': expected a float, got list"
    assert exact(state_of(model, names)) == exact(before)