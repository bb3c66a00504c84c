"""add_documents and remove_documents: after any sequence of changes a model
equals, bit for bit, a fresh set_model of its current corpus with the same
parameters and tf= (the rebuild is the oracle): every attribute in its order,
every score and ranking, the bytes of its pickle-format file, and what its
compact file loads into. A refused change leaves the model as it was.
"""

import math
import random

import pytest

import quillrank
from test_pruning import zipf_corpus

# class, set_model parameters, members beyond the shared ones
CLASSES = [
    ("TFIDF", {}, ()),
    ("BM25", dict(k=1.2, b=0.7), ("k", "b")),
    ("BM11", dict(k=0.9), ("k",)),
    ("BM15", dict(k=2.0), ("k",)),
    ("BM25L", dict(k=1.5, b=0.75, delta=0.5), ("k", "b", "delta")),
    ("BM25Plus", dict(k=1.5, b=0.75, delta=1.0), ("k", "b", "delta")),
    ("BM25T", dict(k=1.5, b=0.75, eps=0.05, max_iter=100), ("k", "b", "eps", "max_iter", "optk_set")),
]
CLASS_IDS = [c[0] for c in CLASSES]
MEMBERS = ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "tf_mode")

# Repeated terms, an empty document, a term held by one document alone
# ("only"), a term in every non-empty document ("x").
CORPUS = [
    ["a", "a", "b", "x"],
    ["b", "c", "x"],
    [],
    ["only", "a", "a", "a", "c", "c", "x"],
    ["d", "x"],
    ["x", "x", "x", "b"],
]
QUERIES = [["a"], ["a", "c", "a"], ["x", "d", "zz"], ["only", "new"], ["new", "b"], []]


def ordered(value):
    """`value` with every dict as its list of items (so that order counts)
    and every float as its hex spelling (so that the sign of zero and NaN
    count)."""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [ordered(v) for v in value]
    return value


def state(model, extra):
    return {name: ordered(getattr(model, name)) for name in MEMBERS + tuple(extra)}


def answers(model):
    n = model.doc_n
    return ordered([model.get_scores(QUERIES), model.get_topk(QUERIES, n)])


def file_bytes(model, path, fmt="pickle"):
    model.save_model(str(path), format=fmt)
    return path.read_bytes()


def assert_rebuilt(model, corpus, name, params, extra, tf, tmp_path):
    """`model` equals a fresh build of `corpus` in every way a caller sees."""
    fresh = getattr(quillrank, name)()
    fresh.set_model(corpus, **params, tf=tf)
    assert state(model, extra) == state(fresh, extra)
    assert answers(model) == answers(fresh)
    assert file_bytes(model, tmp_path / "changed") == file_bytes(fresh, tmp_path / "fresh")
    loaded = getattr(quillrank, name)()
    file_bytes(model, tmp_path / "changed.qr", "compact")
    loaded.load_model(str(tmp_path / "changed.qr"))
    assert state(loaded, extra) == state(fresh, extra)
    assert answers(loaded) == answers(fresh)


def built(name, params, corpus, tf):
    model = getattr(quillrank, name)()
    model.set_model(corpus, **params, tf=tf)
    return model


# Each case: the corpus built first, then the changes: ("add", documents) or
# ("remove", positions).
CASES = {
    "add to an empty model": ([], [("add", CORPUS)]),
    "add nothing": (CORPUS, [("add", [])]),
    "add new and old terms": (CORPUS[:3], [("add", CORPUS[3:]), ("add", [["new", "a"], ["new"]])]),
    "add only empty documents": (CORPUS, [("add", [[], []])]),
    "remove the first": (CORPUS, [("remove", [0])]),
    "remove the last": (CORPUS, [("remove", [5])]),
    "remove a middle one": (CORPUS, [("remove", [2])]),
    "remove a term's last document": (CORPUS, [("remove", [3])]),
    "remove in any order": (CORPUS, [("remove", [4, 0, 3])]),
    "remove nothing": (CORPUS, [("remove", [])]),
    "remove all": (CORPUS, [("remove", range(6))]),
    "remove all, then add": (CORPUS, [("remove", range(6)), ("add", CORPUS[::-1])]),
    # "a" first occurs in document 0 before "b": once document 0 goes, "b"
    # (document 1) comes first, and "c" before "a".
    "first occurrence moves": (CORPUS, [("remove", [0]), ("add", [["a", "zz"]])]),
}


def apply(model, corpus, changes):
    corpus = list(corpus)
    for kind, arg in changes:
        if kind == "add":
            model.add_documents(arg)
            corpus += [list(d) for d in arg]
        else:
            gone = set(arg)
            model.remove_documents(arg)
            corpus = [d for i, d in enumerate(corpus) if i not in gone]
    return corpus


@pytest.mark.parametrize("tf", ["presence", "count"])
@pytest.mark.parametrize("name,params,extra", CLASSES, ids=CLASS_IDS)
@pytest.mark.parametrize("case", list(CASES))
def test_changes_equal_a_rebuild(case, name, params, extra, tf, tmp_path):
    start, changes = CASES[case]
    model = built(name, params, start, tf)
    corpus = apply(model, start, changes)
    assert_rebuilt(model, corpus, name, params, extra, tf, tmp_path)


@pytest.mark.parametrize("tf", ["presence", "count"])
@pytest.mark.parametrize("name,params,extra", CLASSES, ids=CLASS_IDS)
def test_a_random_sequence_equals_a_rebuild_after_every_step(name, params, extra, tf, tmp_path):
    rng = random.Random(f"{name}-{tf}")
    pool = zipf_corpus(7, 60, 40, 9, p_empty=0.1, p_copy=0.1)
    model = built(name, params, pool[:10], tf)
    corpus = [list(d) for d in pool[:10]]
    for _ in range(14):
        if corpus and rng.random() < 0.45:
            k = rng.choice([1, 1, 2, len(corpus)])
            gone = rng.sample(range(len(corpus)), min(k, len(corpus)))
            changes = [("remove", gone)]
        else:
            changes = [("add", [list(rng.choice(pool)) for _ in range(rng.choice([0, 1, 3, 6]))])]
        corpus = apply(model, corpus, changes)
        assert_rebuilt(model, corpus, name, params, extra, tf, tmp_path)


@pytest.mark.parametrize("tf", ["presence", "count"])
def test_large_changes_count_in_parts_and_equal_a_rebuild(tf, tmp_path):
    # Over 2**18 tokens: the added corpus is counted in parts, then merged
    # into the model's counts.
    corpus = zipf_corpus(3, 3000, 5000, 200)
    model = built("BM25", {}, corpus[:500], tf)
    model.add_documents(iter(corpus[500:]))
    gone = list(range(0, 3000, 7))
    model.remove_documents(iter(gone))
    rest = [d for i, d in enumerate(corpus) if i % 7]
    fresh = built("BM25", {}, rest, tf)
    assert state(model, ()) == state(fresh, ())
    assert file_bytes(model, tmp_path / "a") == file_bytes(fresh, tmp_path / "b")


@pytest.mark.parametrize("mode", ["never", "always", "auto"])
@pytest.mark.parametrize("tf", ["presence", "count"])
def test_filtered_queries_on_a_changed_model_equal_its_scores_restricted(tf, mode):
    # A changed model's rows are appended to or renumbered in place; the
    # filtered paths read them (and the shared present weights) directly.
    from test_filter import restricted, topk

    rng = random.Random(11)
    corpus = zipf_corpus(5, 4000, 400, 12)
    model = built("BM25", {}, corpus[:3000], tf)
    model.add_documents(corpus[3000:])
    model.remove_documents(range(0, 4000, 9))
    n_docs = model.doc_n
    queries = [[f"t{rng.randrange(60)}" for _ in range(3)] for _ in range(30)]
    for share in (0.01, 0.5):
        allowed = set(rng.sample(range(n_docs), int(n_docs * share)))
        expected = restricted(model, queries, 10, [allowed] * len(queries))
        assert topk(model, queries, 10, sorted(allowed), mode) == expected


@pytest.mark.parametrize("tf", ["presence", "count"])
def test_a_mapped_model_changes_a_copy_and_leaves_its_file(tf, tmp_path):
    path = tmp_path / "m.qr"
    built("BM25", {}, CORPUS, tf).save_model(str(path), format="compact")
    before = path.read_bytes()
    model = quillrank.BM25()
    model.load_model(str(path), mmap=True)
    corpus = apply(model, CORPUS, [("add", [["a", "q"]]), ("remove", [0, 3]), ("add", [["b"]])])
    assert_rebuilt(model, corpus, "BM25", {}, ("k", "b"), tf, tmp_path)
    assert path.read_bytes() == before


@pytest.mark.parametrize("tf", ["presence", "count"])
def test_a_model_loaded_from_a_pickle_file_changes_exactly(tf, tmp_path):
    # Its rows come from dense lists, compressed afresh: they keep other
    # documents than a build's postings, and a change weighs them in full.
    path = tmp_path / "m.pkl"
    built("BM25L", dict(k=1.5, b=0.75, delta=0.5), CORPUS, tf).save_model(str(path))
    model = quillrank.BM25L()
    model.load_model(str(path))
    corpus = apply(model, CORPUS, [("add", [["a", "q"]]), ("remove", [1, 5])])
    assert_rebuilt(model, corpus, "BM25L", dict(k=1.5, b=0.75, delta=0.5), ("k", "b", "delta"), tf, tmp_path)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda m: m.add_documents([["a"], ["b", 3]]), TypeError),
        (lambda m: m.add_documents([["a"], None]), TypeError),
        (lambda m: m.add_documents(5), TypeError),
        (lambda m: m.remove_documents([6]), IndexError),
        (lambda m: m.remove_documents([0, 2**64]), IndexError),
        (lambda m: m.remove_documents([1, -1]), IndexError),
        (lambda m: m.remove_documents([1, 2, 1]), ValueError),
        (lambda m: m.remove_documents([0, "1"]), TypeError),
        (lambda m: m.remove_documents([0.0]), TypeError),
        (lambda m: m.remove_documents(3), TypeError),
    ],
)
def test_a_refused_change_leaves_the_model_as_it_was(call, error, tmp_path):
    model = built("BM25", {}, CORPUS, "count")
    before = file_bytes(model, tmp_path / "before")
    with pytest.raises(error):
        call(model)
    assert file_bytes(model, tmp_path / "after") == before
    assert_rebuilt(model, CORPUS, "BM25", {}, ("k", "b"), "count", tmp_path)


def test_messages_name_the_fault():
    model = built("BM25", {}, CORPUS, "presence")
    with pytest.raises(IndexError, match="position 6 is out of range for 6 documents"):
        model.remove_documents([6])
    with pytest.raises(IndexError, match="position -1 is out of range"):
        model.remove_documents([-1])
    with pytest.raises(ValueError, match="position 1 is given twice"):
        model.remove_documents([1, 1])


# BM25F: two fields of the same documents, the title's terms partly the
# body's. A term new to the title of an added document comes before the
# body's terms in a build's numbering: an add can move terms too.
TITLES = [["x", "t1"], [], ["only"], ["t2", "a"], ["t1"], ["b", "b"]]
BM25F_EXTRA = ("k", "b", "w", "field_dl", "field_avgdl", "total_df", "field_freq")
BM25F_PARAMS = dict(k=1.3, b=[0.7, 0.4], w=[2.0, 1.0])

BM25F_CASES = {
    "add to an empty model": ([], [("add", list(zip(CORPUS, TITLES)))]),
    "add nothing": (list(zip(CORPUS, TITLES)), [("add", [])]),
    "add a new title term": (list(zip(CORPUS, TITLES))[:3], [("add", [(["a"], ["new"]), (["q"], [])])]),
    "remove the first": (list(zip(CORPUS, TITLES)), [("remove", [0])]),
    "remove a term's last document": (list(zip(CORPUS, TITLES)), [("remove", [3, 2])]),
    "remove all, then add": (list(zip(CORPUS, TITLES)), [("remove", range(6)), ("add", list(zip(TITLES, CORPUS)))]),
}


def fields_of(docs):
    return [[list(body) for body, _ in docs], [list(title) for _, title in docs]]


def apply_fields(model, docs, changes):
    docs = list(docs)
    for kind, arg in changes:
        if kind == "add":
            model.add_documents(fields_of(arg))
            docs += list(arg)
        else:
            gone = set(arg)
            model.remove_documents(arg)
            docs = [d for i, d in enumerate(docs) if i not in gone]
    return docs


def assert_bm25f_rebuilt(model, docs, tf, tmp_path):
    fresh = quillrank.BM25F()
    fresh.set_model(fields_of(docs), **BM25F_PARAMS, tf=tf)
    assert state(model, BM25F_EXTRA) == state(fresh, BM25F_EXTRA)
    assert answers(model) == answers(fresh)
    assert file_bytes(model, tmp_path / "changed") == file_bytes(fresh, tmp_path / "fresh")
    file_bytes(model, tmp_path / "changed.qr", "compact")
    loaded = quillrank.BM25F()
    loaded.load_model(str(tmp_path / "changed.qr"))
    assert state(loaded, BM25F_EXTRA) == state(fresh, BM25F_EXTRA)


@pytest.mark.parametrize("tf", ["presence", "count"])
@pytest.mark.parametrize("case", list(BM25F_CASES))
def test_bm25f_changes_equal_a_rebuild(case, tf, tmp_path):
    start, changes = BM25F_CASES[case]
    model = quillrank.BM25F()
    model.set_model(fields_of(start), **BM25F_PARAMS, tf=tf)
    docs = apply_fields(model, start, changes)
    assert_bm25f_rebuilt(model, docs, tf, tmp_path)


@pytest.mark.parametrize("tf", ["presence", "count"])
def test_bm25f_random_sequence_equals_a_rebuild_after_every_step(tf, tmp_path):
    rng = random.Random(f"BM25F-{tf}")
    bodies = zipf_corpus(5, 40, 30, 8, p_empty=0.1)
    titles = zipf_corpus(6, 40, 30, 3, p_empty=0.3)
    pool = list(zip(bodies, titles))
    model = quillrank.BM25F()
    model.set_model(fields_of(pool[:8]), **BM25F_PARAMS, tf=tf)
    docs = pool[:8]
    for _ in range(12):
        if docs and rng.random() < 0.45:
            gone = rng.sample(range(len(docs)), min(rng.choice([1, 2, len(docs)]), len(docs)))
            docs = apply_fields(model, docs, [("remove", gone)])
        else:
            docs = apply_fields(model, docs, [("add", [rng.choice(pool) for _ in range(rng.choice([0, 1, 4]))])])
        assert_bm25f_rebuilt(model, docs, tf, tmp_path)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda m: m.add_documents([CORPUS]), ValueError),
        (lambda m: m.add_documents([CORPUS, CORPUS[:2]]), ValueError),
        (lambda m: m.add_documents([CORPUS, [["a", None]] * 6]), TypeError),
        (lambda m: m.remove_documents([0, 0]), ValueError),
        (lambda m: m.remove_documents([6]), IndexError),
    ],
)
def test_bm25f_refused_changes_leave_the_model_as_it_was(call, error, tmp_path):
    model = quillrank.BM25F()
    model.set_model([CORPUS, TITLES])
    before = file_bytes(model, tmp_path / "before")
    with pytest.raises(error):
        call(model)
    assert file_bytes(model, tmp_path / "after") == before


def test_a_shard_refuses(tmp_path):
    stats = quillrank.corpus_stats(CORPUS)
    shard = quillrank.BM25()
    shard.set_model(CORPUS[:3], stats=stats)
    before = file_bytes(shard, tmp_path / "before")
    for call in (lambda: shard.add_documents([["a"]]), lambda: shard.remove_documents([0])):
        with pytest.raises(NotImplementedError, match="shard"):
            call()
    assert file_bytes(shard, tmp_path / "after") == before


hypothesis = pytest.importorskip("hypothesis")
from hypothesis import settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule  # noqa: E402

TOKENS = st.lists(st.sampled_from(["a", "b", "c", "d", "x", "y", "z", "w"]), max_size=6)


class Changes(RuleBasedStateMachine):
    """Adds, removes and re-weightings in any order, each class and weighting,
    held against a rebuild of the current corpus after every step."""

    def __init__(self):
        super().__init__()
        self.corpus = []
        self.model = None

    @rule(case=st.sampled_from(CLASSES), tf=st.sampled_from(["presence", "count"]), docs=st.lists(TOKENS, max_size=5))
    def build(self, case, tf, docs):
        self.name, self.params, self.extra = case
        self.tf = tf
        self.model = built(self.name, self.params, docs, tf)
        self.corpus = [list(d) for d in docs]

    @precondition(lambda self: self.model is not None)
    @rule(docs=st.lists(TOKENS, max_size=4))
    def add(self, docs):
        self.corpus = apply(self.model, self.corpus, [("add", docs)])

    @precondition(lambda self: self.model is not None and self.corpus)
    @rule(data=st.data())
    def remove(self, data):
        gone = data.draw(st.lists(st.integers(0, len(self.corpus) - 1), unique=True, max_size=len(self.corpus)))
        self.corpus = apply(self.model, self.corpus, [("remove", gone)])

    @precondition(lambda self: self.model is not None)
    @rule(tf=st.sampled_from(["presence", "count"]))
    def set_tf(self, tf):
        self.model.set_tf(*[self.params[p] for p in self.params], tf=tf)
        self.tf = tf

    @invariant()
    def equals_a_rebuild(self):
        if self.model is None:
            return
        fresh = built(self.name, self.params, self.corpus, self.tf)
        assert state(self.model, self.extra) == state(fresh, self.extra)
        assert answers(self.model) == answers(fresh)


Changes.TestCase.settings = settings(max_examples=40, stateful_step_count=12, deadline=None, derandomize=True)
test_changes_in_any_order = Changes.TestCase
