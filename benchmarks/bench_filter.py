#!/usr/bin/env python3
"""Filtered top-10 query speed: get_topk with allowed= against without it.

On the seeded Zipf corpus of the other benchmarks (common/workload.py),
quillrank.BM25 built once, then on one query thread get_topk(queries, 10)
over all the queries in one batch: without a filter, and with one random
filter for every query allowing 1% and 50% of the documents (a sorted
int64 array of positions, and the same filter as a bool mask). Each
filtered answer is checked against the unfiltered scores: every position
allowed, and the best allowed scores of get_scores for a sample of queries.

Every subject answers once untimed, then --repeat rounds each time every
subject once in turn; a subject's figure is its fastest round, in queries
per second, with its ratio to the unfiltered one.

    PYTHONPATH=/tmp/build python benchmarks/bench_filter.py                 # 200,000 docs
    PYTHONPATH=/tmp/build python benchmarks/bench_filter.py --docs 1000000
"""

import argparse

import numpy as np

import quillrank
from common import workload
from common.measure import timed
from common.report import fmt_num, fmt_x, machine_line, plain_table, ratio
from common.workload import TOPK

SHARES = (0.01, 0.5)


def check(model, queries, allowed, got, sample=20):
    """Every position allowed; for `sample` queries, the best allowed scores
    of get_scores, in order."""
    mask = np.zeros(model.doc_n, dtype=bool)
    mask[allowed] = True
    scores, positions = got
    if not all(mask[p].all() for p in map(np.array, positions) if len(p)):
        return False
    rows = model.get_scores(queries[:sample], as_numpy=True)
    for q, row in enumerate(rows):
        kept = np.flatnonzero(mask)
        best = kept[np.lexsort((kept, -row[kept]))][:TOPK]
        if positions[q] != best.tolist() or scores[q] != row[best].tolist():
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=200_000, help="documents (default 200,000)")
    parser.add_argument("--repeat", type=int, default=5, help="timed rounds (default 5)")
    workload.add_options(parser)
    args = parser.parse_args()

    work = workload.make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed)
    model = quillrank.BM25()
    model.set_model(work.corpus)
    queries = work.queries
    rng = np.random.default_rng(args.seed)
    subjects = {"unfiltered": None}
    for share in SHARES:
        allowed = np.sort(rng.choice(model.doc_n, size=max(1, int(model.doc_n * share)), replace=False))
        mask = np.zeros(model.doc_n, dtype=bool)
        mask[allowed] = True
        subjects[f"{share:.0%} allowed, positions"] = allowed
        subjects[f"{share:.0%} allowed, mask"] = mask
    quillrank.set_num_threads(1)
    checks = {}
    for name, allowed in subjects.items():
        got = model.get_topk(queries, TOPK, allowed=allowed)
        if allowed is not None:
            checks[name] = check(model, queries, np.flatnonzero(allowed) if allowed.dtype == bool else allowed, got)
    best = {name: None for name in subjects}
    for _ in range(args.repeat):
        for name, allowed in subjects.items():
            _, seconds = timed(lambda: model.get_topk(queries, TOPK, allowed=allowed))
            best[name] = seconds if best[name] is None else min(best[name], seconds)
    qps = {name: len(queries) / s for name, s in best.items()}
    lines = [[name, fmt_num(qps[name], ",.0f"), fmt_x(ratio(qps[name], qps["unfiltered"])),
              {True: "yes", False: "NO"}.get(checks.get(name), "-")] for name in subjects]
    print(f"BM25, {args.docs:,} documents, {len(queries):,} queries, top-{TOPK}, one thread")
    print(plain_table(["subject", "queries/s", "vs unfiltered", "exact"], lines))
    print(machine_line())


if __name__ == "__main__":
    main()
