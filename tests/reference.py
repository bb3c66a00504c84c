"""Dense, deliberately naive model of quillrank's arithmetic.

Everything here is written the slow, literal way: one loop per definition,
every vector stored in full, every formula evaluated in the operation order
the C++ uses.  The extension is free to store and score sparsely; its results
must still match these bit for bit.

Arithmetic is IEEE double throughout.  Python's own ``/`` raises on a zero
divisor and ``math.log`` raises on 0 and negatives, so divisions go through
numpy scalars with floating-point errors ignored, and logarithms go through
the C library's ``log`` -- the very function the extension calls, so the two
agree to the last bit.
"""

import ctypes
import functools
import math
import os
import struct

import numpy as np

import quillrank

_libc_log = ctypes.CDLL(None).log
_libc_log.restype = ctypes.c_double
_libc_log.argtypes = [ctypes.c_double]

U64 = 2**64


def ln(x):
    """Natural logarithm with C semantics: ln(0) = -inf, ln(negative) = NaN."""
    return _libc_log(x)


def ieee(formula):
    """Evaluate ``formula`` on float64 scalars with IEEE results instead of errors."""

    @functools.wraps(formula)
    def wrapper(*args, **params):
        with np.errstate(all="ignore"):
            args = [np.float64(a) for a in args]
            params = {name: np.float64(p) for name, p in params.items()}
            return float(formula(*args, **params))

    return wrapper


@ieee
def div(a, b):
    return a / b


# ---------------------------------------------------------------------------
# Float comparison


def same(a, b):
    """True when both are NaN or both have the same bit pattern (+0.0 != -0.0)."""
    if not (isinstance(a, float) and isinstance(b, float)):
        return False
    if math.isnan(a) and math.isnan(b):
        return True
    return struct.pack("<d", a) == struct.pack("<d", b)


def exact(value):
    """A form of ``value`` whose ``==`` is ``same`` on every float inside it.

    Floats become their hex spelling (which keeps the sign of zero and of
    infinity), every NaN becomes "nan", and ints stay ints, so a count that
    comes back as a float (or the reverse) also shows up as a difference.
    Containers keep their kind, so a tuple never equals a list.
    """
    if isinstance(value, float):
        return "nan" if math.isnan(value) else value.hex()
    if isinstance(value, list):
        return [exact(v) for v in value]
    if isinstance(value, tuple):
        return tuple(exact(v) for v in value)
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items()}
    return value


# ---------------------------------------------------------------------------
# Model state


class Model:
    """The members every model class shares, held densely."""

    MEMBERS = ("doc_n", "avgdl", "dl", "df", "idf", "tf", "freq")

    def __init__(self):
        self.doc_n = 0
        self.avgdl = 0.0
        self.dl = []
        self.df = {}
        self.idf = {}
        self.tf = {}
        self.freq = []
        # BM25T's per-term k; not one of the shared members.
        self.optk_set = {}

    @classmethod
    def of(cls, obj):
        """Copy of the shared members of ``obj`` (an extension object or a Model)."""
        model = cls()
        model.doc_n = obj.doc_n
        model.avgdl = obj.avgdl
        model.dl = list(obj.dl)
        model.df = dict(obj.df)
        model.idf = dict(obj.idf)
        model.tf = {t: list(v) for t, v in obj.tf.items()}
        model.freq = [dict(f) for f in obj.freq]
        model.optk_set = dict(getattr(obj, "optk_set", {}))
        return model

    def state(self):
        return {name: getattr(self, name) for name in self.MEMBERS}


def state_of(obj, extra=()):
    """Every shared member of an extension object, plus the named ``extra`` ones."""
    return {name: getattr(obj, name) for name in Model.MEMBERS + tuple(extra)}


# ---------------------------------------------------------------------------
# Statistics


def init(model, corpus):
    """Append the statistics of ``corpus``; doc_n and avgdl describe it alone."""
    model.doc_n = len(corpus)
    suml = 0
    for doc in corpus:
        suml += len(doc)
        model.dl.append(len(doc))
        counts = {}
        for token in doc:
            counts[token] = counts.get(token, 0) + 1
        model.freq.append(counts)
        for term in counts:
            model.df[term] = model.df.get(term, 0.0) + 1.0
    model.avgdl = div(float(suml), float(len(corpus)))


def set_idf(model):
    # N + 1 is an unsigned 64-bit sum, so it wraps before the conversion.
    n_plus_1 = float((model.doc_n + 1) % U64)
    for term, d in model.df.items():
        model.idf[term] = ln(n_plus_1) - ln(0.5 + d)


def tfidf_set_idf(model):
    n = float(model.doc_n)
    for term, d in model.df.items():
        model.idf[term] = ln(n) - ln(d + 1.0)


# ---------------------------------------------------------------------------
# Weighting: one function per formula, v is the term frequency: presence (1.0
# or 0.0), or with tf="count" the term's count in the document


@ieee
def bm25(v, dl, avgdl, *, k, b):
    return v * (k + 1) / (k * ((dl * b / avgdl) + (1 - b)) + v)


@ieee
def bm11(v, dl, avgdl, *, k):
    return v * (k + 1) / (k * (dl / avgdl) + v)


@ieee
def bm15(v, dl, avgdl, *, k):
    return v * (k + 1) / (v + k)


@ieee
def bm25l(v, dl, avgdl, *, k, b, delta):
    c = v / ((dl * b / avgdl) + (1 - b))
    x = c + delta
    return x * (k + 1) / (x + k)


@ieee
def bm25plus(v, dl, avgdl, *, k, b, delta):
    return v * (k + 1) / (k * ((dl * b / avgdl) + (1 - b)) + v) + delta


@ieee
def tfidf(v, dl, avgdl):
    return v / dl


def frequency(counts, term, tf):
    """What the formulas take for ``term`` in a document with these ``counts``."""
    if tf == "count":
        return float(counts.get(term, 0))
    return 1.0 if term in counts else 0.0


def set_tf(model, weight, tf="presence", **params):
    """Recompute tf for every term of df from the first doc_n documents."""
    for term in model.df:
        model.tf[term] = [
            weight(
                frequency(model.freq[i], term, tf),
                float(model.dl[i]),
                model.avgdl,
                **params,
            )
            for i in range(model.doc_n)
        ]


def fit(corpus, weight, idf_step=set_idf, tf="presence", **params):
    """A fresh model built from ``corpus`` with the given formula."""
    model = Model()
    init(model, corpus)
    idf_step(model)
    set_tf(model, weight, tf, **params)
    return model


# ---------------------------------------------------------------------------
# BM25T: BM25 with a k searched for each term


@ieee
def bm25t_c(v, dl, avgdl, *, b):
    # Note the grouping: (dl / avgdl) * b here, dl * b / avgdl in the weight.
    return v / ((dl / avgdl) * b + (1 - b))


def compute_optimal_k(model, word, k, sum_log_c, eps, max_iter):
    """The damped Newton search, step by step.

    ``df[word]`` is read only where the target is computed, and reading it
    enters a missing word with 0.0, so whether the search gets that far is
    visible in ``model.df``.
    """
    with np.errstate(all="ignore"):
        k = np.float64(k)
        sum_log_c = np.float64(sum_log_c)
        eps = np.float64(eps)
        if max_iter == 0:
            return float(k)
        alpha = np.float64(1.0)
        upper_bound = k
        for _ in range(max_iter):
            if k > 1:
                g_value = (k / (k - 1)) * np.float64(ln(float(k)))
                g_prime = ((k - 1) - np.float64(ln(float(k)))) / ((k - 1) * (k - 1))
            else:
                g_value = k
                g_prime = np.float64(0.0)
            if abs(g_prime) < eps:
                return float(k)
            target = (1.0 + sum_log_c) / np.float64(model.df.setdefault(word, 0.0))
            f_value = (g_value - target) * (g_value - target)
            f_prime = 2 * (g_value - target) * g_prime
            if f_prime < eps:
                return float(k)
            k_new = k - f_value / f_prime
            if abs(k_new - k) < eps:
                return float(k_new)
            if abs(k_new - k) < upper_bound:
                upper_bound = abs(k_new - k)
                k = k_new
            else:
                alpha = alpha * 0.5
                k = k - alpha * (f_value / f_prime)
        return float(k)


def bm25t_set_tf(model, *, k, b, eps, max_iter, tf="presence"):
    """Per term: sum the logs of the positive c over documents in order, search, weigh."""
    for term in list(model.df):
        presence = [frequency(model.freq[i], term, tf) for i in range(model.doc_n)]
        sum_log_c = 0.0
        for i in range(model.doc_n):
            c = bm25t_c(presence[i], float(model.dl[i]), model.avgdl, b=b)
            if c > 0:
                sum_log_c = sum_log_c + ln(c)
        optk = compute_optimal_k(model, term, k, sum_log_c, eps, max_iter)
        model.optk_set[term] = optk
        model.tf[term] = [
            bm25(presence[i], float(model.dl[i]), model.avgdl, k=optk, b=b) for i in range(model.doc_n)
        ]


def fit_bm25t(corpus, tf="presence", **params):
    model = Model()
    init(model, corpus)
    set_idf(model)
    bm25t_set_tf(model, tf=tf, **params)
    return model


# ---------------------------------------------------------------------------
# Scoring and ranking


def get_scores(model, queries):
    """Dense scoring; like the extension, it enters missing idf terms as 0.0."""
    rows = []
    for query in queries:
        row = [0.0] * model.doc_n
        for token in query:
            if token not in model.tf:
                continue
            weights = model.tf[token]
            idf = model.idf.setdefault(token, 0.0)
            for i in range(model.doc_n):
                product = weights[i] * idf
                row[i] = row[i] + product
        rows.append(row)
    return rows


def ranking(row):
    """Positions best first: score descending, NaN below every number, ties by position."""

    def key(i):
        score = row[i]
        if math.isnan(score):
            return (1, 0.0, i)
        return (0, -score, i)

    return sorted(range(len(row)), key=key)


# The directory to put on a child interpreter's path so that it imports the
# same quillrank as this one.
IMPORT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(quillrank.__file__)))

N_TOO_LARGE = "Parameter 'n' exceeds the document length."


def get_topk(model, queries, n):
    rows = get_scores(model, queries)
    if n > model.doc_n:
        raise IndexError(N_TOO_LARGE)
    scores, positions = [], []
    for row in rows:
        kept = ranking(row)[:n]
        scores.append([row[i] for i in kept])
        positions.append(kept)
    return scores, positions


def get_topk_docs(model, queries, docs, n):
    _, positions = get_topk(model, queries, n)
    return [[docs[i] for i in kept] for kept in positions]
