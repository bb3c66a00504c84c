"""Scores of tf="count" against bm25s, which weights term counts too.

quillrank's default weighting takes a term's presence; with tf="count" its
formulas take the count, as other BM25 libraries do. This compares, on the
same token lists and queries:

  * BM25(tf="count") with bm25s method="atire", idf_method="bm25l" (the
    same tf saturation and the idf ln((N + 1) / (df + 0.5)));
  * BM25L(tf="count") with bm25s "bm25l";
  * BM25Plus(tf="count") with bm25s "bm25+" (whose idf is ln((N + 1) / df):
    scores differ by design, rankings mostly not);
  * and BM25 with the default presence weighting beside them, for scale.

For each pair it reports the largest relative difference of the scores
quillrank gives its own top 10 (bm25s computes in float32: about 1e-7 is
agreement) and the mean top-10 overlap, where places whose scores tie with
the 10th count as shared (ties may be broken either way).

Corpora: the Zipf corpus of the other benchmarks (common/workload.py) and, when the Debian package
wordnet-base is installed (/usr/share/wordnet), the glosses of WordNet 3.0
lower-cased and split on non-letters.

    python benchmarks/bench_agreement.py [--docs 20000] [--queries 300]
"""

import argparse
import glob
import re
import sys

import numpy as np

import quillrank
from common import peers, workload

K1, B, DELTA = 1.5, 0.75, 0.5
N = 10

PAIRS = [
    # label, quillrank class and arguments, bm25s method and idf
    ("BM25 tf=count / bm25s atire + bm25l idf", "BM25", dict(k=K1, b=B, tf="count"), "atire", "bm25l"),
    ("BM25L tf=count / bm25s bm25l", "BM25L", dict(k=K1, b=B, delta=DELTA, tf="count"), "bm25l", None),
    ("BM25Plus tf=count / bm25s bm25+", "BM25Plus", dict(k=K1, b=B, delta=DELTA, tf="count"), "bm25+", None),
    ("BM25 presence (default) / bm25s atire + bm25l idf", "BM25", dict(k=K1, b=B), "atire", "bm25l"),
]


def wordnet_glosses():
    paths = sorted(glob.glob("/usr/share/wordnet/data.*"))
    if not paths:
        return None
    docs = []
    for path in paths:
        with open(path, encoding="latin-1") as f:
            for line in f:
                if line.startswith("  ") or "|" not in line:
                    continue  # the licence header
                gloss = line.split("|", 1)[1]
                tokens = re.findall(r"[a-z]+", gloss.lower())
                if tokens:
                    docs.append(tokens)
    return docs


def queries_from(corpus, count, seed):
    """Two to four tokens drawn from one document each: queries that match."""
    rng = np.random.default_rng(seed)
    out = []
    for d in rng.integers(0, len(corpus), size=count * 3):
        doc = corpus[int(d)]
        if len(doc) >= 2:
            k = int(rng.integers(2, min(4, len(doc)) + 1))
            out.append([doc[int(i)] for i in rng.choice(len(doc), size=k, replace=False)])
        if len(out) == count:
            break
    return out


def compare(corpus, queries, cls, params, method, idf_method):
    import bm25s

    model = getattr(quillrank, cls)()
    model.set_model(corpus, **params)
    peer = bm25s.BM25(k1=K1, b=B, delta=DELTA, method=method, idf_method=idf_method)
    peer.index(corpus, show_progress=False)
    worst, overlap = 0.0, []
    scores, positions = model.get_topk(queries, N, as_numpy=True)
    for q, query in enumerate(queries):
        theirs = peer.get_scores(query).astype(np.float64)
        ours = scores[q]
        mine = positions[q]
        valid = ours > 0
        if valid.any():
            rel = np.abs(theirs[mine[valid]] - ours[valid]) / np.abs(ours[valid])
            worst = max(worst, float(rel.max()))
        # bm25s's top 10 by its own scores; a place tied with its 10th may be
        # any of the tied documents.
        cut = np.sort(theirs)[-N]
        their_top = set(np.flatnonzero(theirs > cut).tolist())
        tied = set(np.flatnonzero(theirs == cut).tolist())
        shared = sum(1 for p in mine.tolist() if p in their_top or p in tied)
        overlap.append(min(shared, N))
    return worst, float(np.mean(overlap))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docs", type=int, default=20000, help="Zipf corpus size (default 20000)")
    parser.add_argument("--queries", type=int, default=300, help="queries per corpus (default 300)")
    parser.add_argument("--seed", type=int, default=12345)
    args = parser.parse_args()
    if not peers.importable("bm25s", "bm25s"):
        sys.exit("bench_agreement.py compares quillrank's scores with bm25s's: install bm25s to run it")

    corpora = [(f"Zipf, {args.docs:,} docs", workload.make_workload(args.docs, n_queries=1, seed=args.seed).corpus)]
    glosses = wordnet_glosses()
    if glosses is None:
        print("note: wordnet-base is not installed (apt-get install wordnet-base); Zipf corpus only")
    else:
        corpora.append((f"WordNet 3.0 glosses, {len(glosses):,} docs", glosses))

    print("| corpus | pair | largest relative score difference | mean top-10 overlap |")
    print("| --- | --- | ---: | ---: |")
    for name, corpus in corpora:
        queries = queries_from(corpus, args.queries, args.seed)
        for label, cls, params, method, idf_method in PAIRS:
            worst, overlap = compare(corpus, queries, cls, params, method, idf_method)
            print(f"| {name} | {label} | {worst:.1e} | {overlap:.2f} / {N} |", flush=True)


if __name__ == "__main__":
    main()
