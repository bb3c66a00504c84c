"""tf="count": every formula takes the term's count where it takes presence.

The dense reference evaluates the same formulas with counts; the extension
must agree bit for bit, keep the choice through set_tf and every file, and
leave the default weighting (and its files) exactly as they were.
"""

import pickle

import pytest

import quillrank
import reference as ref
import reference_bm25f as ref_f
from reference import exact
from test_pruning import assert_paths_agree, zipf_corpus, zipf_queries

# Repeated terms (a count of 2**40 too), an empty document, a term in every
# non-empty document (TFIDF's idf is then negative).
CORPUS = [["a", "a", "b", "x"], ["b", "c", "x"], [], ["a"] * 5 + ["c", "c", "x"], ["d", "x"], ["x"] * 3]
QUERIES = [["a"], ["a", "c", "a"], ["x", "d", "zz"], []]

# class, reference builder, set_model parameters
SINGLE_FIELD = [
    ("TFIDF", lambda c, tf: ref.fit(c, ref.tfidf, ref.tfidf_set_idf, tf), {}),
    ("BM25", lambda c, tf: ref.fit(c, ref.bm25, tf=tf, k=1.2, b=0.7), dict(k=1.2, b=0.7)),
    ("BM11", lambda c, tf: ref.fit(c, ref.bm11, tf=tf, k=0.9), dict(k=0.9)),
    ("BM15", lambda c, tf: ref.fit(c, ref.bm15, tf=tf, k=2.0), dict(k=2.0)),
    ("BM25L", lambda c, tf: ref.fit(c, ref.bm25l, tf=tf, k=1.5, b=0.75, delta=0.5), dict(k=1.5, b=0.75, delta=0.5)),
    ("BM25Plus", lambda c, tf: ref.fit(c, ref.bm25plus, tf=tf, k=1.5, b=0.75, delta=1.0),
     dict(k=1.5, b=0.75, delta=1.0)),
    ("BM25T", lambda c, tf: ref.fit_bm25t(c, tf=tf, k=1.5, b=0.75, eps=0.05, max_iter=100),
     dict(k=1.5, b=0.75, eps=0.05, max_iter=100)),
]
EXTRA = {"BM25T": ("optk_set",)}


def members(model, extra=()):
    return exact(ref.state_of(model, extra))


def saved_state(model):
    return members(model), model.tf_mode


@pytest.mark.parametrize("tf", ["count", "presence"])
@pytest.mark.parametrize("name, fit, params", SINGLE_FIELD, ids=[s[0] for s in SINGLE_FIELD])
def test_weights_and_scores_equal_the_dense_reference(name, fit, params, tf):
    model = getattr(quillrank, name)()
    model.set_model(CORPUS, **params, tf=tf)
    expected = fit(CORPUS, tf)
    assert model.tf_mode == tf
    extra = EXTRA.get(name, ())
    assert members(model, extra) == exact({**expected.state(), **{e: getattr(expected, e) for e in extra}})
    assert exact(model.get_scores(QUERIES)) == exact(ref.get_scores(expected, QUERIES))
    assert exact(model.get_topk(QUERIES, 3)) == exact(ref.get_topk(expected, QUERIES, 3))


def test_bm25_counts_are_the_textbook_formula():
    k, b = 1.2, 0.75
    docs = [["a", "a", "a", "b"], ["a", "c"], ["b", "b"]]
    model = quillrank.BM25()
    model.set_model(docs, k=k, b=b, tf="count")
    avgdl = sum(map(len, docs)) / len(docs)
    for d, doc in enumerate(docs):
        count = doc.count("a")
        L = len(doc) * b / avgdl + (1 - b)
        assert ref.same(model.tf["a"][d], count * (k + 1) / (count + k * L))


def test_bm25f_counts_in_each_field():
    fields = [[["a", "a"], ["b"], []], CORPUS[:3]]
    model = quillrank.BM25F()
    model.set_model(fields, tf="count")
    expected = ref_f.BM25F()
    expected.set_model(fields, tf="count")
    assert model.tf_mode == "count"
    assert exact(ref_f.attributes_of(model)) == exact(expected.attributes())


@pytest.mark.parametrize("name", ["BM25", "BM25T", "TFIDF"])
def test_set_tf_keeps_the_weighting_until_told_otherwise(name):
    model, by_count, by_presence = (getattr(quillrank, name)() for _ in range(3))
    model.set_model(CORPUS, tf="count")
    by_count.set_model(CORPUS, tf="count")
    by_presence.set_model(CORPUS)
    args = {"TFIDF": (), "BM25": (1.5, 0.75), "BM25T": (1.5, 0.75, 0.05, 100)}[name]
    model.set_tf(*args)
    assert model.tf_mode == "count" and exact(model.tf) == exact(by_count.tf)
    model.set_tf(*args, tf="presence")
    assert model.tf_mode == "presence" and exact(model.tf) == exact(by_presence.tf)
    model.set_tf(*args, tf="count")
    assert exact(model.tf) == exact(by_count.tf)


@pytest.mark.parametrize("call", ["set_model", "set_tf"])
def test_an_unknown_weighting_is_refused_and_changes_nothing(call):
    model = quillrank.BM25()
    model.set_model(CORPUS, tf="count")
    before = pickle.dumps(model)
    with pytest.raises(ValueError, match='"presence" or "count"'):
        if call == "set_model":
            model.set_model(CORPUS, tf="counts")
        else:
            model.set_tf(1.5, 0.75, tf="Count")
    with pytest.raises(TypeError):
        model.set_model(CORPUS, 1.5, 0.75, "count")  # keyword only
    assert pickle.dumps(model) == before


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_files_record_counts_and_only_counts(name, tmp_path):
    corpus = [CORPUS, CORPUS[::-1]] if name == "BM25F" else CORPUS
    counted, plain = getattr(quillrank, name)(), getattr(quillrank, name)()
    counted.set_model(corpus, tf="count")
    plain.set_model(corpus)
    # The default file has no key for the weighting; a count model's has one.
    plain.save_model(tmp_path / "plain.pkl")
    counted.save_model(tmp_path / "counted.pkl")
    assert "tf_mode" not in pickle.loads((tmp_path / "plain.pkl").read_bytes())
    assert pickle.loads((tmp_path / "counted.pkl").read_bytes())["tf_mode"] == "count"
    counted.save_model(tmp_path / "counted.qrk", format="compact")
    expected = saved_state(counted)
    for path, mmap in [("counted.pkl", False), ("counted.qrk", False), ("counted.qrk", True)]:
        loaded = getattr(quillrank, name)()
        loaded.load_model(tmp_path / path, mmap=mmap)
        assert saved_state(loaded) == expected, path
    again = pickle.loads(pickle.dumps(counted))
    assert saved_state(again) == expected
    # A file of the default weighting puts it back.
    counted.load_model(tmp_path / "plain.pkl")
    assert counted.tf_mode == "presence" and exact(counted.tf) == exact(plain.tf)


@pytest.mark.parametrize("value, detail", [("often", "got 'often'"), (1, "expected a str, got int")])
def test_a_weighting_a_file_cannot_hold_is_refused(value, detail, tmp_path):
    # Entries of the wrong kind raise RuntimeError, as for every other key.
    model = quillrank.BM25()
    model.set_model(CORPUS)
    model.save_model(tmp_path / "m.pkl")
    state = pickle.loads((tmp_path / "m.pkl").read_bytes())
    state["tf_mode"] = value
    (tmp_path / "bad.pkl").write_bytes(pickle.dumps(state))
    before = pickle.dumps(model)
    with pytest.raises(RuntimeError, match=f"'tf_mode': .*{detail}"):
        model.load_model(tmp_path / "bad.pkl")
    assert pickle.dumps(model) == before


@pytest.mark.parametrize("name", ["BM25", "BM25L", "TFIDF", "BM25T"])
def test_pruned_topk_equals_exhaustive_under_counts(name):
    corpus = zipf_corpus(7, 6000, 300, 40, p_empty=0.02, p_copy=0.05)
    model = getattr(quillrank, name)()
    model.set_model(corpus, tf="count")
    assert_paths_agree(model, zipf_queries(8, 300), [1, 10, 97])


@pytest.mark.parametrize("mmap", [False, True])
def test_a_compact_file_with_another_weighting_value_is_refused(mmap, tmp_path):
    from test_compact import poke

    model = quillrank.BM25()
    model.set_model(CORPUS, tf="count")
    path = tmp_path / "m.qrk"
    model.save_model(path, format="compact")
    path.write_bytes(poke("tf_mode", 0, "<Q", 2)(path.read_bytes()))
    other = quillrank.BM25()
    other.set_model(CORPUS)
    before = pickle.dumps(other)
    with pytest.raises(ValueError, match="tf_mode = 2"):
        other.load_model(path, mmap=mmap)
    assert pickle.dumps(other) == before
