"""The seeded synthetic corpus every benchmark runs on, and its queries.

Exponential document lengths, Zipf(1.1) term ranks over a fixed vocabulary,
queries of 2-5 tokens taken from random documents, and a title field for
BM25F. The defaults are the README's workload.
"""

import time
from dataclasses import dataclass

import numpy as np

ZIPF_EXPONENT = 1.1
QUERY_LEN_RANGE = (2, 5)  # inclusive
TITLE_LEN_RANGE = (3, 10)  # inclusive

VOCAB, MEAN_LEN, N_QUERIES, SEED, TOPK = 300_000, 50.0, 1000, 12345, 10


@dataclass
class Workload:
    corpus: list
    queries: list
    titles: list
    total_tokens: int
    title_tokens: int
    empty_docs: int
    distinct_terms: int
    seconds: float


def add_options(parser, titles=False):
    """--vocab, --mean-len, --queries and --seed, with the defaults above; with titles, --titles too."""
    for flag, kind, default, what in (("--vocab", int, VOCAB, "vocabulary size"),
                                      ("--mean-len", float, MEAN_LEN, "mean document length"),
                                      ("--queries", int, N_QUERIES, "number of queries"),
                                      ("--seed", int, SEED, "RNG seed")):
        parser.add_argument(flag, type=kind, default=default, help=f"{what} (default {default:g})")
    if titles:
        parser.add_argument("--titles", choices=("zipf", "prefix"), default="zipf",
                            help="BM25F title field: 3-10 tokens drawn from the same Zipf vocabulary "
                                 "(default), or the first 3-10 tokens of the body")


def zipf_ids(rng, cdf, size):
    ids = np.searchsorted(cdf, rng.random(size), side="right")
    np.minimum(ids, len(cdf) - 1, out=ids)  # u that rounds onto cdf[-1]
    return ids


def split_runs(flat, lengths):
    ends = np.cumsum(lengths).tolist()
    starts = [0] + ends[:-1]
    return [flat[s:e] for s, e in zip(starts, ends)]


def make_workload(n_docs, vocab_size=VOCAB, mean_len=MEAN_LEN, n_queries=N_QUERIES, seed=SEED,
                  title_source="zipf"):
    t0 = time.perf_counter()
    rng = np.random.default_rng(seed)

    lengths = np.rint(rng.exponential(mean_len, size=n_docs)).astype(np.int64)
    total = int(lengths.sum())

    # Truncated Zipf over ranks 1..vocab_size. numpy's own zipf sampler is
    # unbounded, and rejecting the tail would skew the head.
    cdf = np.cumsum(np.arange(1, vocab_size + 1, dtype=np.float64) ** -ZIPF_EXPONENT)
    cdf /= cdf[-1]
    ids = zipf_ids(rng, cdf, total)
    distinct = int(np.count_nonzero(np.bincount(ids, minlength=vocab_size)))

    # One str object per term, shared by every occurrence: 10M tokens then cost
    # a pointer each instead of a fresh string each.
    vocab = np.empty(vocab_size, dtype=object)
    vocab[:] = [f"t{i + 1}" for i in range(vocab_size)]
    flat = vocab[ids].tolist()
    del ids
    corpus = split_runs(flat, lengths)
    del flat

    lo, hi = QUERY_LEN_RANGE
    qlens = rng.integers(lo, hi + 1, size=n_queries)
    # Docs long enough for a query of each length, so every query really has
    # 2..5 tokens; all of them are non-empty.
    eligible = {q: np.flatnonzero(lengths >= q) for q in range(lo, hi + 1)}
    queries = []
    for q in qlens.tolist():
        pool = eligible[q]
        if pool.size == 0:
            pool = np.flatnonzero(lengths > 0)
            q = min(q, int(lengths[pool].max())) if pool.size else 0
        if q == 0:
            queries.append([])
            continue
        doc = corpus[int(pool[rng.integers(pool.size)])]
        picks = rng.choice(len(doc), size=q, replace=False)
        queries.append([doc[i] for i in picks.tolist()])

    # Titles come from their own stream so that the bodies and the queries are
    # the same lists whether or not BM25F is measured. By default they are
    # drawn afresh from the same Zipf vocabulary rather than cut from the body:
    # a prefix title adds no (term, document) pair the body lacks, so the merge
    # of the two fields would cost next to nothing, while independent titles
    # add their own postings and vocabulary, the expensive and more general
    # case. Every document then has a title of 3-10 tokens, even one whose body
    # is empty.
    trng = np.random.default_rng([seed, 1])
    tlo, thi = TITLE_LEN_RANGE
    tlens = trng.integers(tlo, thi + 1, size=n_docs)
    if title_source == "prefix":
        titles = [doc[:t] for doc, t in zip(corpus, tlens.tolist())]
    else:
        titles = split_runs(vocab[zipf_ids(trng, cdf, int(tlens.sum()))].tolist(), tlens)

    return Workload(
        corpus=corpus,
        queries=queries,
        titles=titles,
        total_tokens=total,
        title_tokens=sum(map(len, titles)),
        empty_docs=int(np.count_nonzero(lengths == 0)),
        distinct_terms=distinct,
        seconds=time.perf_counter() - t0,
    )


def count_postings(*fields):
    """Distinct (document, term) pairs: per document, the distinct tokens of all its fields."""
    return sum(len(set().union(*doc)) for doc in zip(*fields))
