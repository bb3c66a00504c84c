# template: the source of the package's type stub. python/stub/generate.py
# template: writes quillrank/__init__.pyi from it at build time, with the
# template: docstrings of the module just built; its own docstring names the
# template: lines it replaces. Lines like these are the template's alone.
"""@doc@"""

import os
from collections.abc import Iterable, Sequence
from typing import Any, Literal, SupportsIndex, TypeAlias, overload, type_check_only

import numpy as np
import numpy.typing as npt

__version__: str

# stub: __all__

# A token: an exact term, compared byte for byte (str as UTF-8).
_Token: TypeAlias = str | bytes | bytearray
# A document or a query: its tokens in order. A bare str is refused.
_Tokens: TypeAlias = Sequence[_Token]
# A corpus or a batch of queries: any iterable of token lists (a generator is
# read once, as it streams).
_TokenLists: TypeAlias = Iterable[_Tokens]
# A file path as open() takes it.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Format: TypeAlias = Literal["pickle", "compact"]
_Tf: TypeAlias = Literal["presence", "count"]
# Statistics of a corpus or a shard of one, as corpus_stats, merge_stats and
# BM25T.fold_log_c make them: "doc_n" (int), "total_len" (int, or a list of
# one per field), "df" (dict[str, int], or a list of one per field), and,
# once folded, "sum_log_c" (dict[str, float]), "folded_docs" (int),
# "folded_b" (float) and "folded_tf" (str).
_Stats: TypeAlias = dict[str, Any]
_TopLists: TypeAlias = tuple[list[list[float]], list[list[int]]]
_TopArrays: TypeAlias = tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]
# get_topk's allowed=: one filter (positions, or a mask of doc_n bools) for
# every query, or a list of them, one per query.
_Filter: TypeAlias = Iterable[SupportsIndex] | Sequence[bool] | npt.NDArray[np.integer[Any]] | npt.NDArray[np.bool_]
_Allowed: TypeAlias = _Filter | Sequence[_Filter] | None

def set_num_threads(n: int) -> None:
    """Set the number of native threads a call may use.

    Applies to every later call of every model in the process: batches of
    queries and the counting and weighting of a build are split over this
    many threads. Results do not depend on it, bit for bit. The default is the
    number of cores the process may run on.

    Raises TypeError when n is not an int from 0 to 2**64 - 1 (a negative
    one included), and ValueError when it is 0 or more than 4096. The new
    threads start before anything changes: RuntimeError, with the setting
    unchanged, when the system cannot start them all. Calls already running
    keep the threads they started with.
    """

def get_num_threads() -> int:
    """The number of native threads a call may use.

    See set_num_threads.
    """

def merge_topk(
    parts: Iterable[tuple[Sequence[Sequence[float]], Sequence[Sequence[SupportsIndex]], SupportsIndex]],
    n: SupportsIndex,
) -> _TopLists:
    """Merge the top-k lists of shards into the top n of them all

    Each part is one shard's get_topk answer to the same queries, (scores,
    positions), with the offset of the shard's first document in the whole
    corpus. For each query, returns its n best entries over all parts, at
    positions offset + position, in get_topk's order: score descending, NaN
    after every number, equal scores in ascending position. When every shard
    ranks with the whole corpus's statistics, the result equals one model's
    get_topk over the concatenated shards, bit for bit.

    Raises ValueError when the parts answer different numbers of queries,
    a query's scores and positions differ in length, two entries share a
    position, or a position plus its offset passes 2**64 - 1, and TypeError
    when n, a position or an offset is not an int from 0 to 2**64 - 1.
    """

def corpus_stats(corpus: _TokenLists | Sequence[_TokenLists], *, fields: bool | None = None) -> _Stats:
    """The statistics of one shard of a corpus

    Returns plain, picklable values: {"doc_n": documents, "total_len":
    tokens, "df": {term: documents holding it}}, terms in order of first
    occurrence. For a corpus of fields (BM25F's: a list of fields, each a
    list of the same documents) "total_len" and "df" are lists with one
    entry per field. fields=None tells the two apart by the first token
    found; a corpus of nothing but empty lists counts as documents unless
    fields=True.

    Merge the statistics of every shard with merge_stats, then build each
    shard with set_model(shard, ..., stats=merged): its idf, avgdl and
    weights are then the whole corpus's, and its scores, bit for bit, the
    columns of one model of the whole corpus.
    """

def merge_stats(parts: Iterable[_Stats]) -> _Stats:
    """@doc@

    Raises ValueError for parts of different forms or values that are not
    counts.
    """

class Base:
    """@doc@"""

    def __init__(self) -> None: ...
    def init(self, corpus: _TokenLists) -> None:
        """Initialize the corpus

        Counts the corpus: doc_n, dl, avgdl, freq and df. Weights and idf
        are left as they were; set_model does all of a model's steps at once.

        Raises TypeError naming the first item of the wrong type, e.g.
        "corpus[50000][1]: expected str, got NoneType". The model is left
        unchanged on any error.
        """
    def set_idf(self) -> None:
        """Calculate the IDF values

        idf = ln(doc_n + 1) - ln(df + 0.5) for every term in df.
        """
    @overload
    def get_scores(self, queries: _TokenLists, *, as_numpy: Literal[False] = False) -> list[list[float]]:
        """Get scores for queries

        One row per query, one score per document in corpus order: the sum,
        over the query's tokens in order, of the term's weight in the document
        times its idf. Tokens the model does not know add nothing.

        With as_numpy=True the rows come as one float64 array of shape
        (queries, documents), equal bit for bit to the lists. NumPy is
        imported only then; without it, the call raises ImportError.

        Raises MemoryError, before any work, when the rows could not be held:
        doc_n counts whatever was assigned to it.
        """
    @overload
    def get_scores(self, queries: _TokenLists, *, as_numpy: Literal[True]) -> npt.NDArray[np.float64]: ...
    @overload
    def get_scores(self, queries: _TokenLists, *, as_numpy: bool) -> list[list[float]] | npt.NDArray[np.float64]: ...
    @overload
    def get_topk(
        self, queries: _TokenLists, n: SupportsIndex = 5, *, as_numpy: Literal[False] = False, allowed: _Allowed = None
    ) -> _TopLists:
        """Get top-k scores and indices

        For each query, its n best scores and their document positions, best
        first. Equal scores come in ascending position; NaN scores rank below
        every number. Returns (scores, positions), one list of n per query.

        With as_numpy=True, a float64 score array and an int64 position
        array of shape (queries, n), equal bit for bit to the lists.

        With allowed, each query ranks the allowed documents alone: its n
        best are those of its get_scores row restricted to them, the same
        scores bit for bit in the same order. A filter is a collection of
        positions (any iterable of ints: a list, a range, a set, an integer
        array, a pyroaring BitMap; repeats are harmless) or a mask of doc_n
        bools (a list of bools, a bool array). allowed is one filter for
        every query, or a list or tuple of filters with one per query (as
        is a two-dimensional array, one row per query): a list whose first
        item is itself an iterable, not an int or a bool, is a list of
        filters. A query with fewer than n allowed documents returns only
        those: shorter lists, and with as_numpy=True the unused places of
        its rows hold the score NaN at position -1.

        Raises IndexError("Parameter 'n' exceeds the document length.") when
        n is larger than doc_n, TypeError when n is not an int from 0 to
        2**64 - 1 (a negative one included), and MemoryError, before any work,
        when n results for every query could not be held. A filter with a
        position out of range raises IndexError, a mask of another length
        than doc_n or a list with another number of filters than queries
        ValueError, and anything but ints or bools TypeError, before any
        work and leaving the model as it was.
        """
    @overload
    def get_topk(
        self, queries: _TokenLists, n: SupportsIndex = 5, *, as_numpy: Literal[True], allowed: _Allowed = None
    ) -> _TopArrays: ...
    @overload
    def get_topk(
        self, queries: _TokenLists, n: SupportsIndex = 5, *, as_numpy: bool, allowed: _Allowed = None
    ) -> _TopLists | _TopArrays: ...
    def get_topk_docs(
        self, queries: _TokenLists, docs: Sequence[_Token], n: SupportsIndex = 5, *, allowed: _Allowed = None
    ) -> list[list[str]]:
        """Get top-k documents

        For each query, the entries of docs at its n best positions, best
        first, in get_topk's order. docs holds one entry per document (the
        raw texts, say); bytes entries come back as str.

        allowed restricts each query to some documents, as get_topk's does.

        Raises ValueError when docs has another length than doc_n, and
        IndexError("Parameter 'n' exceeds the document length.") when n is
        larger than it.
        """
    def save_corpus(self, filepath: _Path, corpus: Sequence[_Token]) -> None:
        """Save a corpus

        Writes a list of texts (the raw documents, say) to a corpus file: a
        pickle of {"corpus": [...]}, replaced atomically.
        """
    def load_corpus(self, filepath: _Path) -> list[Any]:
        """Load a corpus

        Reads a corpus file back: the list saved by save_corpus (str items
        when saved from this module). Refuses files that hold anything but
        plain data with pickle.UnpicklingError, and a cut-off file with
        EOFError.
        """
    def set_tf(self, k: float, b: float, *, tf: _Tf | None = None) -> None:
        """Set term frequency values

        Does nothing on Base: every model class defines its own weighting.
        """
    def set_model(self, corpus: _TokenLists, k: float, b: float, *, tf: _Tf = "presence") -> None:
        """Set a model

        Does nothing on Base: every model class defines its own.
        """
    def save_model(self, filepath: _Path, *, format: _Format = "pickle") -> None:
        """Save a model

        Does nothing on Base, in either format: every model class defines
        its own file. A Base still travels in pickles (copy, pickle,
        multiprocessing).
        """
    def load_model(self, filepath: _Path, *, mmap: bool = False) -> None:
        """Load a model

        Does nothing on Base: every model class defines its own file.
        """
    @property
    def doc_n(self) -> int:
        """Number of documents (int)."""
    @doc_n.setter
    def doc_n(self, value: int) -> None: ...
    @property
    def tf_mode(self) -> _Tf:
        """What the weights take for a term in a document (str, read-only): "presence", 1.0 however often it occurs, or "count", its number of occurrences; set by set_model(tf=...) and set_tf(tf=...)."""
    @property
    def avgdl(self) -> float:
        """Average document length in tokens (float; NaN for no documents)."""
    @avgdl.setter
    def avgdl(self, value: float) -> None: ...
    @property
    def dl(self) -> list[int]:
        """Length of each document in tokens (list[int], in corpus order)."""
    @dl.setter
    def dl(self, value: Sequence[int]) -> None: ...
    @property
    def df(self) -> dict[str, float]:
        """Number of documents holding each term (dict[str, float], in order of first occurrence)."""
    @df.setter
    def df(self, value: dict[str, float]) -> None: ...
    @property
    def idf(self) -> dict[str, float]:
        """Inverse document frequency of each term (dict[str, float])."""
    @idf.setter
    def idf(self, value: dict[str, float]) -> None: ...
    @property
    def tf(self) -> dict[str, list[float]]:
        """Weight of each term in every document (dict[str, list[float]], doc_n floats per term).

        Reading it builds the dense lists; the model itself keeps only the postings.
        """
    @tf.setter
    def tf(self, value: dict[str, list[float]]) -> None: ...
    @property
    def freq(self) -> list[dict[str, int]]:
        """Term counts of each document (list[dict[str, int]], one dict per document, terms in order of first occurrence)."""
    @freq.setter
    def freq(self, value: Sequence[dict[str, int]]) -> None: ...

# Stub-only bases: what several model classes have alike, written once. They
# are type_check_only: nothing by these names exists at run time, where each
# model class derives from Base and has these members itself
# (tests/test_stub.py holds each class, with its stub-only bases, to the
# module). _KModel, _KBModel and _KBDeltaModel are named for their parameters:
# a property for each, and set_tf taking exactly them (a class with more
# parameters, BM25T or BM25F, has its own set_tf). The methods whose docstrings
# name the class (set_model, save_model, load_model) stay in each class.

@type_check_only
class _Changes(Base):
    def add_documents(self, corpus: _TokenLists) -> None:
        """Add documents

        Appends the documents of corpus (any iterable of token lists, streamed
        as set_model streams them) at positions doc_n, doc_n + 1, ... The model
        then equals, bit for bit, a set_model of its whole new corpus with its
        parameters (its attributes k, b, ...) and its tf_mode: every attribute,
        score, ranking and file. Terms new to the model follow the old ones in
        order of first occurrence.

        Costs the new documents' tokens, and what a build derives from its
        counts: idf per term and the weights, recomputed from the counts the
        model holds (no token of the old corpus is read again). A shard (built
        with stats=) raises NotImplementedError. On any error, or Ctrl-C, the
        model is left as it was.
        """
    def remove_documents(self, positions: Iterable[SupportsIndex]) -> None:
        """Remove documents

        Removes the documents at positions (any iterable of ints, in any
        order); the others keep their order and are numbered from 0 again. The
        model then equals, bit for bit, a set_model of the remaining documents
        with its parameters and tf_mode; a term whose last document goes leaves
        every attribute, and the terms are in order of first remaining
        occurrence.

        Costs one pass over the model's counts and what a build derives from
        them (idf, weights), with no token read again. Raises IndexError for a
        position out of range and ValueError for one given twice, before any
        change; a shard raises NotImplementedError. On any error, or Ctrl-C,
        the model is left as it was.
        """

@type_check_only
class _KModel(_Changes):
    def set_tf(self, k: float, *, tf: _Tf | None = None) -> None:  # type: ignore[override]
        """Set term frequency values

        Recomputes every weight with a new k from the counted corpus.
        """
    @property
    def k(self) -> float:
        """Saturation parameter k (float)."""
    @k.setter
    def k(self, value: float) -> None: ...

@type_check_only
class _KBModel(_KModel):
    def set_tf(self, k: float, b: float, *, tf: _Tf | None = None) -> None:  # type: ignore[override]
        """Set term frequency values

        Recomputes every weight with new k and b from the counted corpus.
        """
    @property
    def b(self) -> float:
        """Length normalisation b (float; 0 none, 1 full)."""
    @b.setter
    def b(self, value: float) -> None: ...

@type_check_only
class _KBDeltaModel(_KBModel):
    def set_tf(self, k: float, b: float, delta: float, *, tf: _Tf | None = None) -> None:  # type: ignore[override]
        """Set term frequency values

        Recomputes every weight with new k, b and delta from the counted
        corpus.
        """
    @property
    def delta(self) -> float:
        """Shift delta added to the presence or the weight (float)."""
    @delta.setter
    def delta(self, value: float) -> None: ...

class TFIDF(_Changes):
    """@doc@"""

    def set_tf(self, *, tf: _Tf | None = None) -> None:  # type: ignore[override]
        """Set term frequency values

        tf[term][d] = presence / dl[d] from freq and dl.
        """
    def set_idf(self) -> None:
        """Calculate the IDF values

        idf = ln(doc_n) - ln(df + 1) for every term in df.
        """
    # stub: set_model, save_model, load_model as BM25's

# BM25's set_model, save_model and load_model say in full what every model
# class's do; the others' docstrings refer to them.
class BM25(_KBModel):
    """@doc@"""

    def set_model(
        self,
        corpus: _TokenLists,
        k: float = 1.5,
        b: float = 0.75,
        *,
        tf: _Tf = "presence",
        stats: _Stats | None = None,
    ) -> None:
        """Set a BM25 model

        Counts the corpus, then computes idf and every weight.
        With stats= (merge_stats of every shard's corpus_stats; on every
        class) the corpus is one shard of a larger one: idf, avgdl and the
        weights come from the whole corpus's statistics, while doc_n, dl and
        freq stay the shard's own, so that its scores are those columns of
        one model of the whole corpus, bit for bit. A term of the whole
        corpus that the shard lacks keeps no row of its own: it scores with
        the weight such terms share. Raises ValueError when the statistics
        do not cover the corpus.
        Raises TypeError naming the first bad item; the model is left
        unchanged on any error.
        """
    def save_model(self, filepath: _Path, *, format: _Format = "pickle") -> None:
        """Save a BM25 model

        Writes the model's parameters, statistics and weights to a model
        file, replaced atomically: a failed or interrupted save keeps the
        old file.

        format="pickle" (the default) writes a pickled dict of plain values,
        dense: one float per term and document. format="compact" writes
        every member as flat arrays, about 10 bytes per posting, which
        load_model can map in place.
        """
    def load_model(self, filepath: _Path, *, mmap: bool = False) -> None:
        """Load a BM25 model

        Reads a model file written by save_model, in either format (told
        by its first bytes), natively: no code from the file runs. A
        compact file replaces everything the model holds; with mmap=True it
        is mapped privately and used in place (pages shared between
        processes, the file never written). A file that is not plain data
        raises pickle.UnpicklingError, a cut-off one EOFError, a missing
        entry KeyError, an entry of the wrong type RuntimeError, a damaged
        compact file or one of another class ValueError; the model is left
        unchanged.
        """

# stub: classes BM11, BM15, BM25L, BM25Plus

class BM25T(_KBModel):
    """@doc@"""

    def set_tf(self, k: float, b: float, eps: float, max_iter: int, *, tf: _Tf | None = None) -> None:  # type: ignore[override]
        """Set term frequency values

        Searches every term's k again with new parameters, then recomputes
        every weight from the counted corpus.
        """
    @staticmethod
    def fold_log_c(
        corpus: _TokenLists, stats: _Stats, *, b: float = 0.75, tf: _Tf = "presence"
    ) -> _Stats:
        """Fold the next shard of a BM25T corpus into merged statistics

        Each term's k depends on its sum of ln c over the whole corpus,
        summed in corpus order, so the shards are folded one after the other:
        starting from merge_stats's result, pass each shard, in corpus order,
        with the stats the previous call returned. Returns a copy of stats
        carrying the sums so far ("sum_log_c"), the documents folded
        ("folded_docs") and the b and tf they were folded with ("folded_b",
        "folded_tf"). Fold every shard with the b and tf of the build:
        another b or tf than the earlier folds', and set_model(...,
        stats=folded) with another b or tf than the fold's, or on statistics
        that have not seen every document, raise ValueError. The shard keeps
        the folded sums: its set_tf refuses another b or tf.
        """
    def compute_optimal_k(self, word: str, k: float, sum_log_c: float, eps: float, max_iter: int) -> float:
        """Compute the optimal k

        The damped Newton search for one term: from k, for the term's
        df and the sum of ln c over its documents.
        """
    def set_model(  # type: ignore[override]
        self,
        corpus: _TokenLists,
        k: float = 1.5,
        b: float = 0.75,
        eps: float = 0.05,
        max_iter: int = 100,
        *,
        tf: _Tf = "presence",
        stats: _Stats | None = None,
    ) -> None:
        """Set a BM25T model

        Counts the corpus, searches every term's k, then computes idf and
        every weight. Raises TypeError naming the first bad item; the model
        is left unchanged on any error.
        """
    def save_model(self, filepath: _Path, *, format: _Format = "pickle") -> None:
        """Save a BM25T model

        Writes the model, optk_set included, to a model file, replaced
        atomically.
        """
    # stub: load_model as BM25's
    @property
    def eps(self) -> float:
        """Step size below which the search for a term's k stops (float)."""
    @eps.setter
    def eps(self, value: float) -> None: ...
    @property
    def max_iter(self) -> int:
        """Most steps of the search for a term's k (int)."""
    @max_iter.setter
    def max_iter(self, value: int) -> None: ...
    @property
    def optk_set(self) -> dict[str, float]:
        """Saturation constant k found for each term (dict[str, float])."""
    @optk_set.setter
    def optk_set(self, value: dict[str, float]) -> None: ...

class BM25F(_KModel):
    """@doc@"""

    def set_tf(  # type: ignore[override]
        self, field_n: int, k: float, b: Sequence[float], w: Sequence[float], *, tf: _Tf | None = None
    ) -> None:
        """Set term frequency values

        Recomputes every weight over the first field_n fields with new k and
        per-field b and w from the counted corpus.
        """
    def set_idf(self) -> None:
        """Calculate the IDF values

        idf = ln(doc_n + 1) - ln(total_df + 0.5) for every term.
        """
    def add_documents(self, corpus: Sequence[_TokenLists]) -> None:  # type: ignore[override]
        """Add documents

        As the other classes' add_documents, with corpus field-major as
        set_model takes it (the same number of fields as the model's). The
        terms are then numbered as a build numbers them, each field's in
        turn, which an added document can change too. Costs a pass over the model's counts
        of every field besides the new documents, and the weighting.
        """
    def set_model(  # type: ignore[override]
        self,
        corpus: Sequence[_TokenLists],
        k: float = 1.5,
        b: Sequence[float] = [0.75, 0.75],
        w: Sequence[float] = [3.0, 1.0],
        *,
        tf: _Tf = "presence",
        stats: _Stats | None = None,
    ) -> None:
        """Set a BM25F model

        corpus lists the fields, each a list of token lists with one entry
        per document. Counts every field, then computes idf and every
        weight. b and w are fitted to the field count (missing entries 0.75
        and 1.0). Raises TypeError naming the first bad item; the model is
        left unchanged on any error.
        """
    def get_topk_docs(  # type: ignore[override]
        self, queries: _TokenLists, docs: Sequence[dict[str, str]], n: SupportsIndex = 5, *, allowed: _Allowed = None
    ) -> list[list[dict[str, str]]]:
        """Get top-k documents

        For each query, copies of the records of docs (one dict of str to
        str per document, e.g. {"title": ..., "body": ...}) at its n best
        positions, best first; allowed restricts each query to some
        documents, as get_topk's does.
        """
    def save_model(self, filepath: _Path, *, format: _Format = "pickle") -> None:
        """Save a BM25F model

        Writes the model, its fields included, to a model file, replaced
        atomically.
        """
    # stub: load_model as BM25's
    @property
    def b(self) -> list[float]:
        """Length normalisation b of each field (list[float])."""
    @b.setter
    def b(self, value: Sequence[float]) -> None: ...
    @property
    def w(self) -> list[float]:
        """Weight w of each field (list[float])."""
    @w.setter
    def w(self, value: Sequence[float]) -> None: ...
    @property
    def field_avgdl(self) -> list[float]:
        """Average length of each field (list[float])."""
    @field_avgdl.setter
    def field_avgdl(self, value: Sequence[float]) -> None: ...
    @property
    def field_dl(self) -> list[list[int]]:
        """Length of each field of each document (list[list[int]], field-major)."""
    @field_dl.setter
    def field_dl(self, value: Sequence[Sequence[int]]) -> None: ...
    @property
    def total_df(self) -> dict[str, float]:
        """Number of fields in which each term occurs (dict[str, float])."""
    @total_df.setter
    def total_df(self, value: dict[str, float]) -> None: ...
    @property
    def field_freq(self) -> list[list[dict[str, int]]]:
        """Term counts of each field of each document (list[list[dict[str, int]]], field-major)."""
    @field_freq.setter
    def field_freq(self, value: Sequence[Sequence[dict[str, int]]]) -> None: ...
