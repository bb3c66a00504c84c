"""merge_topk: shards' top-k lists merged in get_topk's own order."""

import math

import pytest

import quillrank
import reference as ref
from reference import exact

NAN = float("nan")


def shard_answers(scores, bounds, queries_n):
    """Each shard's top n, ranked as get_topk ranks (reference.ranking),
    from the whole model's score rows cut at `bounds`."""
    parts = []
    for lo, hi in zip(bounds, bounds[1:]):
        s_lists, p_lists = [], []
        for row in scores:
            order = ref.ranking(row[lo:hi])[:queries_n]
            s_lists.append([row[lo + i] for i in order])
            p_lists.append(order)
        parts.append((s_lists, p_lists, lo))
    return parts


# Copies of documents tie; BM25 with k=0 gives NaN to empty documents' absent
# terms; a shard of one document and an empty shard.
DOCS = [["a", "b"], ["a"], [], ["b", "c", "a"], ["a", "b"], ["c"], ["a"], [], ["a", "b"], ["d"]] * 3


@pytest.mark.parametrize("k", [1.5, 0.0])
@pytest.mark.parametrize("n", [1, 3, 10, len(DOCS)])
@pytest.mark.parametrize("bounds", [[0, 1, 1, 13, 30], [0, 30], [0, 7, 8, 22, 30]])
def test_merged_shards_equal_one_model(k, n, bounds):
    model = quillrank.BM25()
    model.set_model(DOCS, k=k, b=0.75)
    queries = [["a"], ["a", "b", "a"], ["c", "zz"], ["d"], []]
    scores = model.get_scores(queries)
    assert any(math.isnan(v) for row in scores for v in row) == (k == 0.0)
    merged = quillrank.merge_topk(shard_answers(scores, bounds, n), n)
    assert exact(merged) == exact(model.get_topk(queries, n))


def test_numpy_answers_merge_alike():
    np = pytest.importorskip("numpy")
    model = quillrank.BM25()
    model.set_model(DOCS)
    queries = [["a", "c"], ["b"]]
    halves = [DOCS[:12], DOCS[12:]]
    parts = []
    for offset, docs in zip([0, 12], halves):
        shard = quillrank.Base()
        shard.tf = {t: model.tf[t][offset : offset + len(docs)] for t in model.tf}
        shard.idf, shard.doc_n = model.idf, len(docs)
        s, p = shard.get_topk(queries, 4, as_numpy=True)
        parts.append((s, p, np.int64(offset)))
    assert exact(quillrank.merge_topk(parts, 4)) == exact(model.get_topk(queries, 4))


@pytest.mark.parametrize(
    "parts, n, message",
    [
        ([([[1.0]], [[0]], 0), ([], [], 5)], 1, "part 1 has 0 score lists"),
        ([([[1.0, 2.0]], [[0]], 0)], 1, "2 scores but 1 positions"),
        ([([[1.0]], [[3]], 0), ([[2.0]], [[1]], 2)], 2, "position 3 comes from two parts"),
        ([([[1.0]], [[2**63]], 2**63)], 1, r"passes 2\*\*64 - 1"),
    ],
)
def test_inconsistent_parts_are_refused(parts, n, message):
    with pytest.raises(ValueError, match=message):
        quillrank.merge_topk(parts, n)


@pytest.mark.parametrize(
    "parts, n, message",
    [
        ([([[1.0]], [[0]], 0)], -1, r"^merge_topk\(\): n: expected an int from 0 to 2\*\*64 - 1 .*, got -1$"),
        ([([[1.0]], [[0]], 0)], 2**64, r"^merge_topk\(\): n: .*, got 18446744073709551616$"),
        ([([[0.5], [1.0]], [[4], [-2]], 0)], 1, r"^merge_topk\(\): parts\[0\]\[1\]\[1\]\[0\]: .*, got -2$"),
    ],
)
def test_ints_that_are_no_count_are_type_errors(parts, n, message):
    with pytest.raises(TypeError, match=message):
        quillrank.merge_topk(parts, n)


def test_parts_may_be_any_iterables_and_n_any_count():
    parts = (([s], [p], offset) for s, p, offset in [([0.5], [4], 10), ([0.75], [1], 0)])
    assert quillrank.merge_topk(parts, 2**64 - 1) == ([[0.75, 0.5]], [[1, 14]])


def test_fewer_entries_than_n_and_no_parts():
    assert quillrank.merge_topk([([[0.5], []], [[4], []], 10)], 3) == ([[0.5], []], [[14], []])
    assert quillrank.merge_topk([], 3) == ([], [])
    with pytest.raises(TypeError):
        quillrank.merge_topk([([[0.5]], [[-1]], 0)], 1)
