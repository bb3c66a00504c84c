"""quillrank's classes and the peer libraries, as the benchmarks build and ask them.

bm25s (the reference the ratios are taken against) and rank_bm25 keep their
model in memory like quillrank; tantivy and PISA (through pyterrier-pisa)
index the tokens joined by spaces into a directory. A peer that is not
installed is left out with a note.
"""

import contextlib
import os
import sys
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

# (label, class name in quillrank, set_model keyword arguments). Empty keyword
# arguments mean the class's own defaults, which is what a README reader gets
# from a bare set_model(corpus). Adding a weighting to the runs is one more row
# here; --models picks rows by label.
QUILLRANK_MODELS = [
    ("TFIDF", "TFIDF", {}),
    ("BM25", "BM25", {}),
    ("BM11", "BM11", {}),
    ("BM15", "BM15", {}),
    ("BM25L", "BM25L", {}),
    ("BM25Plus", "BM25Plus", {}),
    ("BM25T", "BM25T", {}),
]
SINGLE_FIELD = [label for label, _, _ in QUILLRANK_MODELS]

# pyterrier-pisa runs threads + 1 workers in its forward index and inversion:
# 2 at threads=1, as many as the machine has cores.
PISA_THREADS = 1


@dataclass
class Subject:
    name: str
    build: Callable[[Any], Any]  # workload -> model
    query: Callable[[Any, list, int], Any]  # (model, queries, n) -> answers
    query_limit: Optional[int] = None  # slow peers answer only the first N queries
    is_peer: bool = False
    reference: bool = False  # the peer that the ratios are taken against
    multi_field: bool = False
    cls: Any = None  # quillrank class, for loading a model file into a fresh object

    def tokens(self, work):
        return work.total_tokens + (work.title_tokens if self.multi_field else 0)


def quillrank_query(model, queries, n):
    return model.get_topk(queries, n)


def quillrank_subjects(selected, with_bm25f):
    """The classes of QUILLRANK_MODELS whose labels are selected (["all"]: every one), then BM25F."""
    import quillrank

    subjects = []
    for label, cls_name, kwargs in QUILLRANK_MODELS:
        if selected != ["all"] and label not in selected:
            continue
        cls = getattr(quillrank, cls_name)

        def build(work, cls=cls, kwargs=kwargs):
            model = cls()
            model.set_model(work.corpus, **kwargs)
            return model

        subjects.append(Subject(label, build, quillrank_query, cls=cls))

    if with_bm25f:

        def build_fields(work):
            model = quillrank.BM25F()
            model.set_model([work.titles, work.corpus])  # field 0 title, field 1 body
            return model

        subjects.append(Subject("BM25F", build_fields, quillrank_query, multi_field=True, cls=quillrank.BM25F))
    return subjects


def bm25s_subject():
    """bm25s set as close to quillrank's BM25 as it goes, or None when it is not installed.

    Making it compiles numba's scorer once, in this process, so that every
    step forked afterwards has the compiled code.
    """
    try:
        import bm25s
    except ImportError:
        print("note: bm25s not installed, skipping it")
        return None
    # ATIRE tf with the ln((N+1)/(df+0.5)) idf is the closest bm25s setting
    # to quillrank's BM25. Both sides run on one thread: bm25s retrieve
    # defaults to n_threads=0, which its numba backend runs serially, and
    # quillrank runs at --threads (default 1).
    backend = "numba" if bm25s.NUMBA_AVAILABLE else "numpy"

    def index_bm25s(corpus):
        model = bm25s.BM25(method="atire", idf_method="bm25l", k1=1.5, b=0.75, backend=backend)
        model.index(corpus, show_progress=False)
        return model

    def build_bm25s(work):
        return index_bm25s(work.corpus)

    def query_bm25s(model, queries, n):
        return model.retrieve(queries, k=n, show_progress=False)

    if backend == "numba":
        # numba compiles the scorer on the first retrieve (seconds). Doing
        # it here, once, leaves the compiled code to every forked step, so
        # neither a batch's time nor its peak RSS counts the compiler.
        query_bm25s(index_bm25s([["a", "b"], ["b"]]), [["a", "b"]], 1)
    else:
        print("note: numba not installed, bm25s runs on its slower numpy backend")
    return Subject(f"bm25s atire {backend}", build_bm25s, query_bm25s, is_peer=True, reference=True)


def rank_bm25_subject(peer_queries):
    """rank_bm25's BM25Okapi, answering only the first peer_queries queries, or None."""
    try:
        import rank_bm25
    except ImportError:
        print("note: rank_bm25 not installed, skipping it")
        return None

    def build_rank(work):
        return rank_bm25.BM25Okapi(work.corpus, k1=1.5, b=0.75)

    def query_rank(model, queries, n):
        out = []
        for q in queries:
            scores = model.get_scores(q)
            top = np.argpartition(-scores, n - 1)[:n]
            out.append(top[np.argsort(-scores[top])])
        return out

    return Subject("rank_bm25 Okapi", build_rank, query_rank, query_limit=peer_queries, is_peer=True)


def importable(module, label):
    try:
        __import__(module)
    except Exception as exc:  # a peer that can't be imported is left out, not fatal
        print(f"note: {label} not usable here ({type(exc).__name__}: {exc}); skipping it")
        return False
    return True


# --------------------------------------------------------------------------
# tantivy and PISA: the tokens joined by spaces, indexed into a directory


def joined(work):
    """The documents as text, tokens joined by spaces, made one at a time."""
    return (" ".join(doc) for doc in work.corpus)


def write_tantivy_index(work, path):
    """tantivy's index of the joined tokens in the new directory `path`: a
    text field with the whitespace tokenizer, term frequencies without
    positions, written at the writer's defaults."""
    import tantivy

    os.makedirs(path)
    schema = tantivy.SchemaBuilder()
    schema.add_text_field("body", stored=False, tokenizer_name="whitespace", index_option="freq")
    index = tantivy.Index(schema.build(), path=path)
    writer = index.writer()
    for text in joined(work):
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()


def pisa_index(path):
    """PISA's index at `path`, over the joined tokens without stemming or stopwords."""
    import pyterrier_pisa

    return pyterrier_pisa.PisaIndex(path, text_field="text", stemmer="none", stops="none", threads=PISA_THREADS)


def pisa_queries(queries):
    """The queries as the frame a PISA retriever answers."""
    import pandas as pd

    return pd.DataFrame({"qid": [str(i) for i in range(len(queries))], "query": [" ".join(q) for q in queries]})


@contextlib.contextmanager
def output_to(path):
    """Send this process's stdout and stderr (file descriptors 1 and 2) to `path` for a while.

    PISA logs every batch and draws progress bars from C++; in a child, whose
    figures go back through a pipe, that text would only clutter the report.
    On failure the last line of the log joins the error.
    """
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    try:
        with open(path, "w") as log:
            os.dup2(log.fileno(), 1)
            os.dup2(log.fileno(), 2)
        try:
            yield
        except Exception as exc:
            with open(path, errors="replace") as log:
                tail = [line.strip() for line in log if line.strip()][-1:]
            raise RuntimeError(f"{exc}" + (f" (PISA's log ends: {tail[0][:200]})" if tail else "")) from exc
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        for fd, old in zip((1, 2), saved):
            os.dup2(old, fd)
            os.close(old)
