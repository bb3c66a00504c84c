"""Arithmetic over sizes a user can assign.

Assigning doc_n resizes no other member, so a model may count 2**64 - 1
documents beside rows of two. Every call that sizes a result or scratch from
such counts must either answer as the counts say, where that answer can
exist, or refuse at once with MemoryError, ValueError or IndexError: never
wrap a size around, crash, or loop without end. A pickled state of such a
model is refused when it is unpickled: it claims far more documents than
its bytes pay for. A size that wraps kills the process (a division by
zero, a write past a buffer), so each model's calls run in a child
interpreter, where a crash fails its rows instead of the whole run. The
child's timeout only guards against a hang; nothing here is timed.
"""

import copy
import json
import os
import pickle
import subprocess
import sys
from collections import namedtuple

import pytest

import quillrank
from reference import IMPORT_DIR, U64, exact, ln

TESTS = os.path.dirname(os.path.abspath(__file__))

SIZES = [2**61, 2**61 + 1, 2**63, 2**64 - 1]
CLASSES = ["BM25", "BM25T", "BM25F"]

CORPUS = [["a", "b"], ["b"]]
FIELDS = [[["a"], ["b"]], [["b"], []]]
# Terms no model knows: the rows of a batch hold nothing but zeros.
QUERIES = [["zz"], [], ["zz", "yy"], ["yy"]] * 2
SET_TF = {"BM25": (1.5, 0.75), "BM25T": (1.5, 0.75, 0.05, 100), "BM25F": (2, 1.5, [0.75] * 2, [1.0] * 2)}


def build(name):
    model = getattr(quillrank, name)()
    model.set_model(FIELDS if name == "BM25F" else CORPUS)
    return model


def docs(name):
    return [{"t": "x"}, {"t": "y"}] if name == "BM25F" else ["x", "y"]


def idf_of(model, n):
    """As the reference has it: N + 1 is a 64-bit sum, which wraps for 2**64 - 1."""
    counts = model.total_df if isinstance(model, quillrank.BM25F) else model.df
    return {t: ln(float((n + 1) % U64)) - ln(0.5 + d) for t, d in counts.items()}


def saved_and_loaded(fmt):
    """Saving works; loading the file refuses it, as its doc_n outruns its data."""

    def act(m, n):
        path = os.path.join(os.environ["SIZES_TMP"], f"m-{fmt}")
        m.save_model(path, format=fmt)
        assert os.path.getsize(path) > 0
        type(m)().load_model(path)

    return act


def refused_at_unpickling(make_copy):
    """The state pickles, and its copy is refused, naming what it claims."""

    def act(m, n):
        assert len(pickle.dumps(m)) < 10_000
        try:
            make_copy(m)
        except ValueError as e:
            assert f"'doc_n' = {n} " in str(e) and "holds the lengths or term counts of 2 documents" in str(e), e
            raise

    return act


def top_one(n_queries):
    return ([[0.0]] * n_queries, [[0]] * n_queries)


def as_lists(arrays):
    return tuple(a.tolist() for a in arrays)


def with_stats(m, n):
    """A shard built with statistics that count n documents."""
    name = type(m).__name__
    corpus = FIELDS if name == "BM25F" else CORPUS
    stats = quillrank.corpus_stats(corpus)
    stats["doc_n"] = n
    m.set_model(corpus, stats=stats)
    return m.idf


# expect: an exception class the call must raise, or answer(model, n), the
# value it must return. `only`: the classes the row applies to.
Row = namedtuple("Row", "id act expect only", defaults=(None,))

ROWS = [
    Row("get_scores", lambda m, n: m.get_scores(QUERIES), MemoryError),
    Row("get_scores-as_numpy", lambda m, n: m.get_scores(QUERIES, as_numpy=True), MemoryError),
    Row("get_scores-no-queries", lambda m, n: m.get_scores([]), lambda m, n: []),
    Row("get_scores-known-term", lambda m, n: m.get_scores([["a"]]), ValueError),
    Row("get_topk-every-document", lambda m, n: m.get_topk(QUERIES, n), MemoryError),
    Row("get_topk-every-document-as_numpy", lambda m, n: m.get_topk(QUERIES, n, as_numpy=True), MemoryError),
    Row("get_topk-one", lambda m, n: m.get_topk(QUERIES, 1), lambda m, n: top_one(len(QUERIES))),
    Row("get_topk-one-as_numpy", lambda m, n: as_lists(m.get_topk(QUERIES, 1, as_numpy=True)),
        lambda m, n: top_one(len(QUERIES))),
    Row("get_topk-known-term", lambda m, n: m.get_topk([["a"]], 1), ValueError),
    Row("get_topk_docs", lambda m, n: m.get_topk_docs(QUERIES, docs(type(m).__name__), 1), ValueError),
    Row("get_topk_docs-every-document", lambda m, n: m.get_topk_docs(QUERIES, docs(type(m).__name__), n), ValueError),
    Row("merge_topk-n", lambda m, n: quillrank.merge_topk([(*m.get_topk(QUERIES, 1), 0)], n),
        lambda m, n: top_one(len(QUERIES))),
    Row("set_tf", lambda m, n: m.set_tf(*SET_TF[type(m).__name__]), ValueError),
    Row("set_idf", lambda m, n: (m.set_idf(), m.idf)[1], idf_of),
    Row("set_model-stats", with_stats, idf_of, only=("BM25", "BM25F")),
    Row("compute_optimal_k", lambda m, n: m.compute_optimal_k("a", 1.5, 0.0, 0.05, 100),
        lambda m, n: build("BM25T").compute_optimal_k("a", 1.5, 0.0, 0.05, 100), only=("BM25T",)),
    Row("save_model-pickle", saved_and_loaded("pickle"), ValueError),
    Row("save_model-compact", saved_and_loaded("compact"), ValueError),
    Row("pickled-state", refused_at_unpickling(lambda m: pickle.loads(pickle.dumps(m))), ValueError),
    Row("deepcopy", refused_at_unpickling(copy.deepcopy), ValueError),
    Row("repr", lambda m, n: f"doc_n={n}," in repr(m), lambda m, n: True),
]


def run_rows(name, n):
    """In the child: every row on a model of `name` whose doc_n is n, each
    outcome on its own line as soon as it is known."""
    for row in ROWS:
        if row.only and name not in row.only:
            continue
        print(json.dumps({"started": row.id}), flush=True)
        model = build(name)
        model.doc_n = n
        outcome = {"id": row.id}
        try:
            value = row.act(model, n)
        except Exception as e:  # noqa: BLE001 - every outcome is reported
            outcome["raised"] = type(e).__name__
            outcome["ok"] = isinstance(row.expect, type) and isinstance(e, row.expect)
            outcome["message"] = str(e)[:300]
        else:
            outcome["value"] = repr(value)[:300]
            outcome["ok"] = not isinstance(row.expect, type) and exact(value) == exact(row.expect(build(name), n))
        print(json.dumps(outcome), flush=True)


CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import test_assigned_sizes
test_assigned_sizes.run_rows(sys.argv[2], int(sys.argv[3]))
"""


@pytest.mark.parametrize("n", SIZES, ids=[f"doc_n={n:#x}" for n in SIZES])
@pytest.mark.parametrize("name", CLASSES)
def test_every_call_over_an_assigned_doc_n_answers_or_refuses(name, n, tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, TESTS, name, str(n)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONPATH": IMPORT_DIR, "SIZES_TMP": str(tmp_path)},
    )
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    started = [line["started"] for line in lines if "started" in line]
    assert proc.returncode == 0, (
        f"the child died (exit {proc.returncode}) in row {started[-1] if started else None!r}:\n{proc.stderr[-2000:]}"
    )
    outcomes = [line for line in lines if "id" in line]
    expected_ids = [row.id for row in ROWS if not row.only or name in row.only]
    assert [o["id"] for o in outcomes] == expected_ids
    failed = [o for o in outcomes if not o["ok"]]
    assert not failed, "\n".join(json.dumps(o) for o in failed)
