"""Seeded corpora that reach the awkward corners of the statistics.

Every corpus is rebuilt from its seed on import, so a failure names a corpus
that can be regenerated exactly.
"""

import random

# Terms that differ only in ways a normalising tokenizer would erase: case,
# a trailing space, the empty string, composed and decomposed accents.
VOCABULARY = ["a", "A", "a ", "", "b", "café", "cafe\u0301", "日本語", "ß", "x" * 40, "c", "d"]


def _random_corpus(seed, n_docs, max_len, vocabulary, min_len=0, p_empty=0.0, skew=1.0):
    rng = random.Random(seed)
    weights = [1.0 / (rank + 1) ** skew for rank in range(len(vocabulary))]
    corpus = []
    for _ in range(n_docs):
        if rng.random() < p_empty:
            corpus.append([])
        else:
            length = rng.randint(min_len, max_len)
            corpus.append(rng.choices(vocabulary, weights, k=length))
    return corpus


CORPORA = {
    "empty": [],
    "single": [["a", "b", "a", "", "a"]],
    "single_empty_doc": [[]],
    "all_empty_docs": [[], [], []],
    # Every length equals avgdl, so scores tie in large groups.
    "equal_lengths": _random_corpus(11, 20, 4, VOCABULARY[:5], min_len=4),
    "mixed": _random_corpus(1, 25, 9, VOCABULARY),
    "mostly_empty": _random_corpus(2, 40, 6, VOCABULARY, p_empty=0.85),
    # A few empty documents among ordinary ones: formulas that divide by the
    # length give NaN there while the other documents still rank.
    "tenth_empty": _random_corpus(5, 50, 8, VOCABULARY, min_len=1, p_empty=0.1),
    "skewed": _random_corpus(3, 60, 12, VOCABULARY + [f"t{i}" for i in range(20)], skew=1.5),
}


def queries_for(corpus, seed=0, count=6):
    """Queries mixing known, unknown and repeated tokens, plus an empty one."""
    rng = random.Random(seed)
    known = sorted({t for doc in corpus for t in doc}) or ["a"]
    pool = known + ["zz-unknown", ""]
    queries = [[], [known[0], known[0]]]
    for _ in range(count):
        queries.append(rng.choices(pool, k=rng.randint(1, 5)))
    return queries
