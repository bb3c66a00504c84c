"""Shards built on the whole corpus's statistics: corpus_stats, merge_stats,
set_model(stats=...) and BM25T.fold_log_c.

A corpus cut into shards, each built with the merged statistics, must score
exactly as one model of the whole corpus: every score row is the
concatenation of the shards' rows, bit for bit, and their top-k lists merge
into the whole model's."""

import copy
import pickle

import pytest

import quillrank
from corpora import CORPORA, queries_for
from reference import exact, state_of

# Empty documents (NaN under TFIDF and k = 0), terms in most documents
# (negative idf), a long tail of rare ones, and copies of the first
# documents at the end, whose scores tie with the originals' across shards.
CORPUS = CORPORA["tenth_empty"] + CORPORA["skewed"] + CORPORA["tenth_empty"][:12]
TITLES = [doc[:2] for doc in CORPORA["skewed"]] + [[] for _ in CORPORA["tenth_empty"]] + [doc[:2] for doc in CORPORA["skewed"][:12]]
QUERIES = queries_for(CORPUS, seed=3, count=40) + [["zz-unknown", "a", "a"], ["t19", "t18", "t17"]]

MODELS = [
    pytest.param(quillrank.TFIDF, {}, id="TFIDF"),
    pytest.param(quillrank.BM25, {"k": 1.2, "b": 0.75}, id="BM25"),
    pytest.param(quillrank.BM25, {"k": 0.0, "b": 1.0}, id="BM25-k0"),
    pytest.param(quillrank.BM11, {"k": 1.5}, id="BM11"),
    pytest.param(quillrank.BM15, {"k": 1.5}, id="BM15"),
    pytest.param(quillrank.BM25L, {"k": 1.5, "b": 0.75, "delta": 0.5}, id="BM25L"),
    pytest.param(quillrank.BM25Plus, {"k": 1.5, "b": 0.75, "delta": 1.0}, id="BM25Plus"),
    pytest.param(quillrank.BM25T, {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}, id="BM25T"),
    # k = 0 and no search: every optk is 0, so absent terms weigh NaN.
    pytest.param(quillrank.BM25T, {"k": 0.0, "b": 0.75, "eps": 0.05, "max_iter": 0}, id="BM25T-k0"),
    pytest.param(quillrank.BM25F, {"k": 1.5, "b": [0.75, 0.5], "w": [2.0, 1.0]}, id="BM25F"),
]

# Shard boundaries over the whole corpus: one shard, two, three, and seven
# with one-document shards.
N = len(CORPUS)
CUTS = {
    "1": [0, N],
    "2": [0, 55, N],
    "3": [0, 1, 40, N],
    "7": [0, 9, 10, 30, 31, 70, N - 1, N],
}


def documents(cls, lo=0, hi=N):
    return [CORPUS[lo:hi], TITLES[lo:hi]] if cls is quillrank.BM25F else CORPUS[lo:hi]


def whole_model(cls, params, tf="presence"):
    model = cls()
    model.set_model(documents(cls), **params, tf=tf)
    return model


def merged_stats(cls, bounds, params, tf="presence"):
    shards = [documents(cls, lo, hi) for lo, hi in zip(bounds, bounds[1:])]
    stats = quillrank.merge_stats(quillrank.corpus_stats(s, fields=cls is quillrank.BM25F) for s in shards)
    if cls is quillrank.BM25T:
        for s in shards:
            stats = quillrank.BM25T.fold_log_c(s, stats, b=params["b"], tf=tf)
    return stats


def shard_models(cls, bounds, params, tf="presence"):
    stats = merged_stats(cls, bounds, params, tf)
    shards = []
    for lo, hi in zip(bounds, bounds[1:]):
        model = cls()
        model.set_model(documents(cls, lo, hi), **params, tf=tf, stats=stats)
        shards.append((model, lo, hi))
    return shards


def local_terms(cls, lo, hi):
    return {t for field in (documents(cls, lo, hi) if cls is quillrank.BM25F else [CORPUS[lo:hi]]) for doc in field for t in doc}


@pytest.mark.parametrize("tf", ["presence", "count"])
@pytest.mark.parametrize("cuts", CUTS)
@pytest.mark.parametrize("cls, params", MODELS)
def test_shards_score_as_one_model_of_the_whole_corpus(cls, params, cuts, tf):
    whole = whole_model(cls, params, tf)
    shards = shard_models(cls, CUTS[cuts], params, tf)

    rows = [[] for _ in QUERIES]
    for model, lo, hi in shards:
        for row, part in zip(rows, model.get_scores(QUERIES)):
            row += part
    assert exact(rows) == exact(whole.get_scores(QUERIES))

    ties = [q for q, row in enumerate(whole.get_scores(QUERIES)) if exact(row[:12]) == exact(row[-12:]) and any(row)]
    assert ties  # the copies tie with their originals in other shards
    for n in (1, 5, N):
        parts = [(*model.get_topk(QUERIES, min(n, hi - lo)), lo) for model, lo, hi in shards]
        assert exact(quillrank.merge_topk(parts, n)) == exact(whole.get_topk(QUERIES, n))

    for model, lo, hi in shards:
        assert exact(model.idf) == exact(whole.idf)
        assert model.doc_n == hi - lo
        # Rows only for the shard's own terms, each the whole model's columns.
        assert set(model.tf) == local_terms(cls, lo, hi)
        assert all(exact(model.tf[t]) == exact(whole.tf[t][lo:hi]) for t in model.tf)
        if cls is quillrank.BM25F:
            assert exact(model.field_avgdl) == exact(whole.field_avgdl)
            assert model.total_df == whole.total_df
            assert [dl[lo:hi] for dl in whole.field_dl] == model.field_dl
        else:
            assert exact((model.avgdl, model.df)) == exact((whole.avgdl, whole.df))
            assert (model.dl, model.freq) == (whole.dl[lo:hi], whole.freq[lo:hi])
        if cls is quillrank.BM25T:
            assert exact(model.optk_set) == exact(whole.optk_set)


@pytest.mark.parametrize(
    "cls, params, reweigh",
    [
        (quillrank.TFIDF, {}, lambda m: m.set_tf()),
        (quillrank.BM25, {"k": 1.2, "b": 0.75}, lambda m: m.set_tf(0.9, 0.3)),
        (quillrank.BM25L, {"k": 1.5, "b": 0.75, "delta": 0.5}, lambda m: m.set_tf(1.1, 0.2, 2.0)),
        # BM25F adds each field's contributions onto the weights it has.
        (quillrank.BM25F, {"k": 1.5, "b": [0.75, 0.5], "w": [2.0, 1.0]}, lambda m: m.set_tf(2, 1.1, [0.3, 0.9], [1.0, 4.0])),
        (quillrank.BM25T, {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}, lambda m: m.set_tf(1.1, 0.75, 0.01, 50)),
    ],
)
def test_reweighed_shards_still_score_as_the_whole(cls, params, reweigh):
    whole = whole_model(cls, params)
    reweigh(whole)
    shards = shard_models(cls, CUTS["7"], params)
    rows = [[] for _ in QUERIES]
    for model, _, _ in shards:
        reweigh(model)
        for row, part in zip(rows, model.get_scores(QUERIES)):
            row += part
    assert exact(rows) == exact(whole.get_scores(QUERIES))


def test_corpus_stats_are_plain_counts_in_order_of_first_occurrence():
    stats = quillrank.corpus_stats([["b", "a", "b"], [], ["a", "c"]])
    assert stats == {"doc_n": 3, "total_len": 5, "df": {"b": 1, "a": 2, "c": 1}}
    assert list(stats["df"]) == ["b", "a", "c"]
    assert pickle.loads(pickle.dumps(stats)) == stats

    fields = [[["t"], ["t", "u"]], [[], ["v", "v"]]]
    expected = {"doc_n": 2, "total_len": [3, 2], "df": [{"t": 2, "u": 1}, {"v": 1}]}
    assert quillrank.corpus_stats(fields) == expected
    assert quillrank.corpus_stats(fields, fields=True) == expected
    # Nothing but empty lists reads as documents unless told otherwise.
    assert quillrank.corpus_stats([[], []]) == {"doc_n": 2, "total_len": 0, "df": {}}
    assert quillrank.corpus_stats([[], []], fields=True) == {"doc_n": 0, "total_len": [0, 0], "df": [{}, {}]}


@pytest.mark.parametrize("threads", [1, 2])
def test_corpus_stats_of_a_corpus_counted_in_pieces(threads):
    # Large corpora are counted piece by piece (about 2^18 tokens each) as
    # they convert: the pieces' counts join in corpus order, so terms keep
    # the order of their first occurrence.
    before = quillrank.get_num_threads()
    quillrank.set_num_threads(threads)
    try:
        docs = [[f"w{(d * d + 3 * j) % 9001}" for j in range(d % 97)] for d in range(12_000)]
        df = {}
        for doc in docs:
            for term in dict.fromkeys(doc):
                df[term] = df.get(term, 0) + 1
        expected = {"doc_n": len(docs), "total_len": sum(map(len, docs)), "df": df}
        stats = quillrank.corpus_stats(docs)
        assert stats == expected and list(stats["df"]) == list(df)
        fields = quillrank.corpus_stats([docs[::-1], docs])
        assert list(fields["df"][0]) == list(quillrank.corpus_stats(docs[::-1])["df"])
        assert fields["df"][1] == df and fields["total_len"] == [expected["total_len"]] * 2
    finally:
        quillrank.set_num_threads(before)


def test_merge_stats_adds_exact_integers_in_shard_order():
    parts = [
        {"doc_n": 2, "total_len": 2**60, "df": {"x": 1, "y": 2}},
        {"doc_n": 3, "total_len": 2**60 + 1, "df": {"z": 3, "x": 2}},
    ]
    merged = quillrank.merge_stats(parts)
    assert merged == {"doc_n": 5, "total_len": 2**61 + 1, "df": {"x": 3, "y": 2, "z": 3}}
    assert list(merged["df"]) == ["x", "y", "z"]
    by_field = quillrank.merge_stats(
        [{"doc_n": 1, "total_len": [1, 0], "df": [{"a": 1}, {}]}, {"doc_n": 1, "total_len": [2, 1], "df": [{"a": 1}, {"b": 1}]}]
    )
    assert by_field == {"doc_n": 2, "total_len": [3, 1], "df": [{"a": 2}, {"b": 1}]}


PLAIN = {"doc_n": 1, "total_len": 1, "df": {"a": 1}}


@pytest.mark.parametrize(
    "parts, message",
    [
        ([], "at least one shard"),
        ([PLAIN, {"doc_n": 1, "total_len": [1], "df": [{"a": 1}]}], "describes 1 field"),
        ([{"doc_n": -1, "total_len": 1, "df": {}}], "'doc_n' must be an int"),
        ([{"doc_n": True, "total_len": 1, "df": {}}], "'doc_n' must be an int"),
        ([{"doc_n": 1, "total_len": 1, "df": {"a": 0.5}}], "'df'\\['a'\\]"),
        ([{"doc_n": 1, "total_len": 1}], "no 'df' entry"),
        ([{"doc_n": 1, "total_len": [1, 1], "df": [{}]}], "both one per field"),
        ([{**PLAIN, "sum_log_c": {}, "folded_docs": 1}], "folded already"),
        # Sums past what the native statistics count are refused here, not at a build.
        ([{**PLAIN, "doc_n": 2**63}] * 2, r"'doc_n' adds up to 18446744073709551616, past 2\*\*64 - 1"),
        ([{"doc_n": 1, "total_len": [1, 2**64 - 1], "df": [{}, {}]}] * 2, r"field 1 'total_len' adds up to"),
        ([{**PLAIN, "df": {"a": 2**63}}] * 2, r"'df' adds up to 18446744073709551616"),
    ],
)
def test_merge_stats_refuses_parts_that_are_not_shard_counts(parts, message):
    with pytest.raises(ValueError, match=message):
        quillrank.merge_stats(parts)


DOCS = [["a", "b"], ["b"], []]
COVERING = quillrank.corpus_stats(DOCS)


@pytest.mark.parametrize(
    "cls, stats, error, message",
    [
        (quillrank.BM25, {**COVERING, "doc_n": 2}, ValueError, "count 2 documents"),
        (quillrank.BM25, {**COVERING, "total_len": 2}, ValueError, "count 2 tokens"),
        (quillrank.BM25, {**COVERING, "df": {"a": 1}}, ValueError, "term 'b' is in 2 of its documents but in 0"),
        (quillrank.BM25, {**COVERING, "df": {"a": 1, "b": 1}}, ValueError, "term 'b' is in 2 of its documents but in 1"),
        (quillrank.BM25, {**COVERING, "df": {"a": 1, "b": 2, "c": 9}}, ValueError, "'c' 9 documents of 3"),
        (quillrank.BM25, {"doc_n": 3, "df": {}}, ValueError, "no 'total_len' entry"),
        (quillrank.BM25, {**COVERING, "df": ["a"]}, ValueError, "'df\\[0\\]' must be a dict"),
        (quillrank.BM25, {**COVERING, "doc_n": "3"}, ValueError, "'doc_n' must be an int"),
        (quillrank.BM25, [COVERING], TypeError, "stats"),
        (quillrank.BM25, quillrank.corpus_stats([DOCS, DOCS]), ValueError, "describe 2 field"),
        (quillrank.BM25F, COVERING, ValueError, "describe 1 field"),
        (quillrank.BM25T, COVERING, ValueError, "fold the statistics"),
        (quillrank.BM25T, quillrank.BM25T.fold_log_c(DOCS[:1], quillrank.merge_stats([COVERING])), ValueError, "1 of 3"),
        # Sums folded with another b or weighting than the build's.
        (quillrank.BM25T, quillrank.BM25T.fold_log_c(DOCS, COVERING, b=0.5), ValueError, "folded with b = 0.500000"),
        (quillrank.BM25T, quillrank.BM25T.fold_log_c(DOCS, COVERING, tf="count"), ValueError, 'tf="count"'),
    ],
)
def test_statistics_that_do_not_cover_the_corpus_are_refused(cls, stats, error, message):
    model = cls()
    model.set_model([DOCS, DOCS] if cls is quillrank.BM25F else DOCS)
    before = exact(state_of(model))
    with pytest.raises(error, match=message):
        model.set_model([DOCS, DOCS] if cls is quillrank.BM25F else DOCS, stats=stats)
    assert exact(state_of(model)) == before


@pytest.mark.parametrize("b, tf", [(0.5, None), (0.75, "count")])
def test_a_bm25t_shard_refuses_to_reweigh_with_another_b_or_tf(b, tf):
    """Its sums of ln c were folded with the build's b and tf."""
    params = {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}
    (model, _, _) = shard_models(quillrank.BM25T, CUTS["2"], params)[0]
    before = exact(state_of(model, ["optk_set", "tf_mode"]))
    with pytest.raises(ValueError, match='folded with b = 0.750000 and tf="presence"'):
        model.set_tf(1.5, b, 0.05, 100, tf=tf)
    assert exact(state_of(model, ["optk_set", "tf_mode"])) == before


def test_folding_more_documents_than_the_statistics_count_is_refused():
    folded = quillrank.BM25T.fold_log_c(DOCS, COVERING)
    assert folded["folded_docs"] == 3 and set(folded["sum_log_c"]) == {"a", "b"}
    assert "sum_log_c" not in COVERING
    with pytest.raises(ValueError, match="3 were folded before these 1"):
        quillrank.BM25T.fold_log_c(DOCS[:1], folded)
    half = quillrank.BM25T.fold_log_c(DOCS[:1], COVERING)
    assert (half["folded_b"], half["folded_tf"]) == (0.75, "presence")
    with pytest.raises(ValueError, match="fold every shard alike"):
        quillrank.BM25T.fold_log_c(DOCS[1:], half, b=0.5)


@pytest.mark.parametrize("cls, params", MODELS)
def test_shard_files_and_copies_keep_the_whole_corpus_statistics(cls, params, tmp_path):
    (model, lo, hi) = shard_models(cls, CUTS["7"], params)[1]
    expected = exact((model.get_scores(QUERIES), model.get_topk(QUERIES, 1), state_of(model)))
    copies = [pickle.loads(pickle.dumps(model)), copy.deepcopy(model)]
    for fmt, mmaps in (("pickle", [False]), ("compact", [False, True])):
        path = tmp_path / f"shard.{fmt}"
        model.save_model(path, format=fmt)
        for mmap in mmaps:
            loaded = cls()
            loaded.load_model(path, mmap=mmap)
            copies.append(loaded)
    if cls is quillrank.TFIDF:
        copies[2].avgdl = model.avgdl  # not in TFIDF's pickled file (it takes no part in the weights)
    for c in copies:
        assert exact((c.get_scores(QUERIES), c.get_topk(QUERIES, 1), state_of(c))) == expected


@pytest.mark.parametrize("fmt", ["pickle", "compact"])
def test_a_model_of_its_own_corpus_saves_as_before(fmt, tmp_path):
    """A build on statistics that are its own corpus's scores the same as a
    plain build; only the shard's file records the statistics."""
    plain, shard = quillrank.BM25L(), quillrank.BM25L()
    plain.set_model(CORPUS)
    shard.set_model(CORPUS, stats=quillrank.corpus_stats(CORPUS))
    assert exact(shard.get_scores(QUERIES)) == exact(plain.get_scores(QUERIES))
    plain.save_model(tmp_path / "plain", format=fmt)
    shard.save_model(tmp_path / "shard", format=fmt)
    assert b"stats_n" not in (tmp_path / "plain").read_bytes()
    assert b"stats_n" in (tmp_path / "shard").read_bytes()
    # Loading a plain file into a shard model makes it a plain model again.
    shard.load_model(tmp_path / "plain")
    assert exact(state_of(shard)) == exact(state_of(plain))
