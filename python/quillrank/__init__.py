"""Exact, fast lexical ranking of tokenised documents.

Models: TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T and the multi-field
BM25F. Build one from a corpus (a list of token lists), then rank token-list
queries against it:

    model = quillrank.BM25()
    model.set_model([["a", "cat"], ["a", "dog"]])
    scores, positions = model.get_topk([["cat"]], n=1)

Every score is the plain double-precision evaluation of the model's formula,
bit for bit: the weight of each query token in the document times its idf,
summed in query order. By default a term weighs by its presence in a
document, so a repeated document token counts once (set_model(..., tf="count")
weighs its count instead); a repeated query token counts each time.
Calls release the interpreter lock, split batches over
set_num_threads(n) native threads, and may share one model between threads.
"""

from ._core import set_num_threads, get_num_threads, merge_topk, corpus_stats
from ._stats import merge_stats
from ._core import (
    Base,
    TFIDF,
    BM25,
    BM11,
    BM15,
    BM25L,
    BM25Plus,
    BM25T,
    BM25F,
)

__all__ = [
    "set_num_threads",
    "get_num_threads",
    "merge_topk",
    "corpus_stats",
    "merge_stats",
    "Base",
    "TFIDF",
    "BM25",
    "BM11",
    "BM15",
    "BM25L",
    "BM25Plus",
    "BM25T",
    "BM25F",
]


def _package_version() -> str:
    """The version in the metadata of the installed distribution that holds
    this package; the version compiled into the module when quillrank runs
    from a build directory instead."""
    import importlib.metadata
    import os

    from . import _core

    try:
        distribution = importlib.metadata.distribution("quillrank")
    except importlib.metadata.PackageNotFoundError:
        return str(_core.__version__)
    installed = os.path.realpath(distribution.locate_file("quillrank/__init__.py"))
    if installed != os.path.realpath(__file__):
        return str(_core.__version__)
    return distribution.version


__version__ = _package_version()
del _package_version
