"""One model of a corpus split into shards over a Dask cluster.

ShardedModel builds one quillrank model per shard on the workers of a
dask.distributed Client and answers queries as one model of the whole corpus
(the shards concatenated in order) would, bit for bit:

    import quillrank
    from distributed import Client, LocalCluster
    from quillrank.dask import ShardedModel

    if __name__ == "__main__":
        corpus = [["a", "cat"], ["a", "dog"], ["the", "cat", "sat"], [], ["dog", "days"]]
        with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster) as client:
            with ShardedModel(client, quillrank.BM25, [corpus[:2], corpus[2:]], k=1.2) as model:
                print(model.get_topk([["cat"], ["dog", "dog"]], n=2))
                # the same as quillrank.BM25().set_model(corpus, k=1.2) then get_topk

A shard's source, in corpus order, is one of:

  * a list of token lists (for BM25F, a list of fields, each a list of the
    shard's documents' token lists). It travels inside the shard's first
    task and the scheduler keeps it to rebuild from; for anything large give a path
    or a callable so that the workers read their own documents;
  * a path to a file every worker can read: a ".json" file holding the list
    above, or a corpus file of quillrank's own (a pickle of {"corpus": [...]},
    as save_shard writes it and Base.load_corpus reads it, running no code
    from the file). Relative paths are taken from the client's working
    directory;
  * a callable taking no arguments that returns the list above. It is
    pickled to the workers and called there: once for a build, again for a
    rebuild and for get_topk_docs(docs=None).

The build follows the statistics of the whole corpus: every worker reads
and counts its shards (quillrank.corpus_stats), the client adds the counts
up (quillrank.merge_stats), BM25T then carries its per-term sums from shard
to shard in order (BM25T.fold_log_c, each step where its shard is), and
every shard is built with set_model(..., stats=...) on the worker it was
given, round robin over the workers. A worker holds the documents it read
until its shards are built, then only their models. A built model stays on
its worker as a future; each query call sends one task per shard, pinned to
the worker that holds the shard, and merges the answers on the client. Only
statistics, queries and results cross the network.

When a worker is lost, Dask rebuilds its shards from their tasks on the
workers left (the source is read again, and the statistics are recomputed
if they are gone too); a build depends only on its source and the
statistics, so the rebuilt model is the same bit for bit and answers do not
change. The sources must therefore stay readable, and give the same
documents, for as long as the model is in use.

Workers should keep their models in memory: Dask cannot see a model's size
(it counts a few bytes), and spilling one to disk pickles the whole shard.
Start the workers with spilling off, e.g. before making the cluster:

    dask.config.set({"distributed.worker.memory.target": False,
                     "distributed.worker.memory.spill": False})

and a memory_limit per worker above the models it will hold plus one
build's peak (or memory_limit=0 for none). A worker over its pause fraction
(80% of memory_limit by default) runs no query until it falls below it,
and one over its terminate fraction is restarted and its shards rebuilt
elsewhere. A worker process uses quillrank's default thread count, one per
core; with several workers on one machine set it with
client.run(quillrank.set_num_threads, n).
"""

from __future__ import annotations

import bisect
import contextlib
import gc
import itertools
import json
import os
import pickle
import stat
import tempfile
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Literal, Union

try:
    from distributed import Client, Future, wait
except ImportError:  # the original error stays attached as the context
    raise ImportError("quillrank.dask needs dask.distributed: pip install 'quillrank[dask]'")

import quillrank

__all__ = ["ShardedModel", "save_shard"]

# A shard's documents, or where a worker finds them.
ShardSource = Union[Sequence[Any], str, "os.PathLike[str]", Callable[[], Any]]

_MODEL_CLASSES: dict[str, type[quillrank.Base]] = {
    cls.__name__: cls
    for cls in (
        quillrank.TFIDF,
        quillrank.BM25,
        quillrank.BM11,
        quillrank.BM15,
        quillrank.BM25L,
        quillrank.BM25Plus,
        quillrank.BM25T,
        quillrank.BM25F,
    )
}

MANIFEST = "manifest.json"
_MANIFEST_FORMAT = "quillrank sharded model"
_MANIFEST_VERSION = 1
# A manifest lists a few numbers per shard; anything this large is not one.
_MANIFEST_MAX_BYTES = 16 * 2**20
# How often a call waiting on its tasks checks that the workers they were
# pinned to are still there.
_POLL_SECONDS = 1.0


def save_shard(path: str | os.PathLike[str], corpus: Iterable[Any]) -> None:
    """Write a shard's documents to a corpus file that ShardedModel reads

    corpus is a list of token lists, or for BM25F a list of fields, each a
    list of token lists. The file is a pickle of {"corpus": [...]} of plain
    lists and str, what Base.load_corpus reads; it is replaced atomically.
    """
    _write_atomically(os.fspath(path), pickle.dumps({"corpus": list(corpus)}, protocol=4))


def _write_atomically(path: str, data: bytes) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-", suffix="-" + os.path.basename(path))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


# --------------------------------------------------------------------------
# Tasks: these run on the workers.


_gc_lock = threading.Lock()
_gc_pauses = 0
_gc_was_enabled = False


@contextlib.contextmanager
def _gc_paused() -> Iterator[None]:
    """The cyclic garbage collector off while a shard is read, however many
    tasks of the worker read at once. A shard is millions of lists without
    cycles, and each collection of the young generations while they pile up
    walks them all again: with it on, reading 250,000 documents takes about
    twice as long, more still beside another shard already read."""
    global _gc_pauses, _gc_was_enabled
    with _gc_lock:
        if _gc_pauses == 0:
            _gc_was_enabled = gc.isenabled()
            gc.disable()
        _gc_pauses += 1
    try:
        yield
    finally:
        with _gc_lock:
            _gc_pauses -= 1
            if _gc_pauses == 0 and _gc_was_enabled:
                gc.enable()


def _read_source(source: Any) -> Any:
    with _gc_paused():
        if isinstance(source, str):
            if source.lower().endswith(".json"):
                with open(source, "rb") as f:
                    corpus = json.load(f)
                if not isinstance(corpus, list):
                    raise ValueError(f"{source}: a JSON shard must hold a list, got {type(corpus).__name__}")
                return corpus
            return quillrank.Base().load_corpus(source)
        if callable(source):
            return source()
        return source


def _shard_stats(corpus: Any, index: int, fields: bool) -> dict[str, Any]:
    try:
        return quillrank.corpus_stats(corpus, fields=fields)
    except TypeError as error:
        raise TypeError(f"shard {index}: {error}") from error
    except ValueError as error:
        raise ValueError(f"shard {index}: {error}") from error


def _same(value: Any) -> Any:
    return value


def _fold_log_c(corpus: Any, stats: dict[str, Any], b: float, tf: Literal["presence", "count"]) -> dict[str, Any]:
    return quillrank.BM25T.fold_log_c(corpus, stats, b=b, tf=tf)


def _build(cls: type[quillrank.Base], corpus: Any, stats: dict[str, Any], params: dict[str, Any]) -> quillrank.Base:
    model = cls()
    model.set_model(corpus, **params, stats=stats)  # type: ignore[call-arg]  # every model class takes stats=
    return model


def _load(cls: type[quillrank.Base], path: str, mmap: bool) -> quillrank.Base:
    model = cls()
    model.load_model(path, mmap=mmap)
    return model


def _topk(model: quillrank.Base, queries: list[Any], n: int, allowed: Any = None) -> Any:
    return model.get_topk(queries, n, allowed=allowed)


def _per_query(allowed: Any) -> bool:
    """Whether allowed= is a list of filters, one per query, by the single
    model's rule: a list or tuple whose first item is itself an iterable (not
    an int, a bool or text), or an array of two dimensions."""
    if isinstance(allowed, (list, tuple)):
        if not allowed:
            return False
        first = allowed[0]
        return isinstance(first, Iterable) and not isinstance(first, (str, bytes, bytearray))
    return getattr(allowed, "ndim", None) == 2


def _positions(allowed: Any) -> Any:
    """One filter's positions, ascending and distinct, as an int64 array."""
    import numpy as np

    if isinstance(allowed, range):
        found = np.arange(allowed.start, allowed.stop, allowed.step, dtype=np.int64)
    elif isinstance(allowed, (list, tuple, np.ndarray)):
        found = np.asarray(allowed)
    else:
        found = np.fromiter(allowed, dtype=np.int64)
    if found.dtype == np.bool_:
        found = np.flatnonzero(found)
    return np.unique(found.astype(np.int64))


def _scores(model: quillrank.Base, queries: list[Any], as_numpy: bool) -> Any:
    return model.get_scores(queries, as_numpy=as_numpy)


def _doc_n(model: quillrank.Base) -> int:
    return model.doc_n


def _idf(model: quillrank.Base) -> dict[str, float]:
    return model.idf


def _save(model: quillrank.Base, path: str) -> None:
    model.save_model(path, format="compact")


def _records(corpus: Any, positions: list[int], fields: bool) -> list[Any]:
    """The documents of a shard at local positions: token lists, or for
    BM25F one token list per field."""
    if not isinstance(corpus, Sequence):
        corpus = [list(field) for field in corpus] if fields else list(corpus)
    if fields:
        return [[list(field[p]) for field in corpus] for p in positions]
    return [list(corpus[p]) for p in positions]


def _fetch_records(source: Any, positions: list[int], fields: bool) -> list[Any]:
    return _records(_read_source(source), positions, fields)


# --------------------------------------------------------------------------
# The client's side.


def _shard_source(source: Any, index: int) -> Any:
    if isinstance(source, (str, os.PathLike)):
        return os.path.abspath(os.fsdecode(source))
    if isinstance(source, (bytes, bytearray)):
        raise TypeError(f"shard {index}: give a path as str or os.PathLike, got {type(source).__name__}")
    if isinstance(source, (list, tuple)):
        return source
    if callable(source):
        return source
    raise TypeError(
        f"shard {index}: a shard is a list of token lists, a path or a callable returning one, "
        f"got {type(source).__name__}"
    )


def _model_class(model_class: Any) -> type[quillrank.Base]:
    cls = _MODEL_CLASSES.get(getattr(model_class, "__name__", None) or "")
    if cls is None or cls is not model_class:
        raise TypeError(f"model_class must be one of quillrank.{', quillrank.'.join(_MODEL_CLASSES)}, got {model_class!r}")
    return cls


def _probe(cls: type[quillrank.Base], params: dict[str, Any]) -> quillrank.Base:
    """An empty model of cls built with params: set_model's own checks of the
    parameters, before any task is sent."""
    if "stats" in params:
        raise TypeError("ShardedModel computes the statistics itself: 'stats' is not a parameter here")
    probe = cls()
    probe.set_model([], **params)
    return probe


class ShardedModel:
    """A quillrank model of a corpus split into shards held by Dask workers

    ShardedModel(client, quillrank.BM25, shards, k=1.2, b=0.75) builds
    one BM25 per shard, shards being the shards' sources in corpus order (see
    the module's documentation), with the keyword parameters of that class's
    set_model (tf= included). get_topk, get_scores and get_topk_docs answer
    as one model of the concatenated shards, bit for bit, with positions in
    the whole corpus.

    timeout bounds, in seconds, how long the build and each later call wait
    for their tasks (TimeoutError past it); None waits as long as it takes.
    close() (or leaving a with block) releases the shards' models.
    """

    def __init__(
        self,
        client: Client,
        model_class: type[quillrank.Base],
        shards: Sequence[ShardSource],
        *,
        timeout: float | None = None,
        **params: Any,
    ) -> None:
        cls = _model_class(model_class)
        if isinstance(shards, (str, bytes, os.PathLike)) or not isinstance(shards, Iterable):
            raise TypeError(f"shards must be a list of shard sources, got {type(shards).__name__}")
        sources = [_shard_source(source, i) for i, source in enumerate(shards)]
        if not sources:
            raise ValueError("ShardedModel needs at least one shard")
        probe = _probe(cls, params)
        fields = cls is quillrank.BM25F
        self._setup(client, cls, dict(params), probe, timeout)
        deadline = self._deadline()
        token = uuid.uuid4().hex
        workers = self._cluster_workers()
        placed = [workers[i % len(workers)] for i in range(len(sources))]

        # Each worker reads its shards once: the documents stay there, as
        # futures, from the count until the build, and are then dropped.
        # A shard rebuilt later reads its source again. Every task of a
        # shard may run elsewhere only when its worker is gone: that is how
        # Dask rebuilds a lost shard.
        corpora = [
            client.submit(_read_source, source, key=f"quillrank-corpus-{token}-{i}",
                          workers=[w], allow_other_workers=True)
            for i, (source, w) in enumerate(zip(sources, placed))
        ]
        # Statistics: one task per shard, added up here.
        counted = [
            client.submit(_shard_stats, corpus, i, fields, key=f"quillrank-stats-{token}-{i}",
                          workers=[w], allow_other_workers=True)
            for i, (corpus, w) in enumerate(zip(corpora, placed))
        ]
        parts = self._results(counted, deadline)
        del counted
        if fields:
            for i, part in enumerate(parts):
                if len(part["total_len"]) != len(parts[0]["total_len"]):
                    raise ValueError(
                        f"shard {i} has {len(part['total_len'])} field(s) but shard 0 has {len(parts[0]['total_len'])}"
                    )
        merged = quillrank.merge_stats(parts)

        # The statistics stay on the cluster as a task of their own, so that
        # a shard rebuilt after losing its worker finds them (or recomputes
        # them) there. BM25T's sums are folded shard after shard, in corpus
        # order, each step on its shard's worker.
        stats: Future[Any] = client.submit(_same, merged, key=f"quillrank-merged-{token}")
        if cls is quillrank.BM25T:
            b, tf = probe.b, probe.tf_mode  # type: ignore[attr-defined]
            for i, (corpus, w) in enumerate(zip(corpora, placed)):
                stats = client.submit(_fold_log_c, corpus, stats, b, tf, key=f"quillrank-fold-{token}-{i}",
                                      workers=[w], allow_other_workers=True)

        models = [
            client.submit(_build, cls, corpus, stats, self._params, key=f"quillrank-{cls.__name__}-{token}-{i}",
                          workers=[w], allow_other_workers=True)
            for i, (corpus, w) in enumerate(zip(corpora, placed))
        ]
        self._results(models, deadline, gather=False)
        del corpora, stats
        self._finish(models, [part["doc_n"] for part in parts], sources)

    def _setup(
        self, client: Client, cls: type[quillrank.Base], params: dict[str, Any], probe: quillrank.Base,
        timeout: float | None,
    ) -> None:
        self._client = client
        self._cls = cls
        self._params = params
        # Models without documents whose own methods check queries, n and
        # docs by the single model's rules before any task is sent: one
        # empty, one claiming the whole corpus's documents.
        self._empty = probe
        self._sized = _probe(cls, params)
        self._timeout = timeout
        self._models: list[Future[Any]] | None = None
        self._where: dict[int, str] = {}
        self._sources: list[Any] | None = None
        self._doc_counts: list[int] = []
        self._offsets: list[int] = []

    def _finish(self, models: list[Future[Any]], doc_counts: list[int], sources: list[Any] | None) -> None:
        self._models = models
        self._sources = sources
        self._doc_counts = list(doc_counts)
        self._offsets = [0, *itertools.accumulate(self._doc_counts)][:-1]
        self._sized.doc_n = sum(self._doc_counts)

    # ---------------------------------------------------------------------
    # Tasks and where they run

    def _deadline(self) -> float | None:
        return None if self._timeout is None else time.monotonic() + self._timeout

    @staticmethod
    def _left(deadline: float | None, most: float | None = None) -> float | None:
        if deadline is None:
            return most
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the shards' tasks did not finish within the timeout")
        return left if most is None else min(left, most)

    def _cluster_workers(self) -> list[str]:
        workers = sorted(self._client.scheduler_info(n_workers=-1)["workers"])
        if not workers:
            raise ValueError("the client's cluster has no workers (client.wait_for_workers waits for them)")
        return workers

    def _results(self, futures: list[Future[Any]], deadline: float | None, gather: bool = True) -> list[Any]:
        """Wait for futures; raise the first failure in shard order."""
        try:
            wait(futures, timeout=self._left(deadline))
        except TimeoutError:
            raise TimeoutError("the shards' tasks did not finish within the timeout") from None
        for f in futures:
            if f.status != "finished":
                f.result()  # raises the task's error
        return list(self._client.gather(futures)) if gather else []

    def _live_models(self) -> list[Future[Any]]:
        if self._models is None:
            raise ValueError("this ShardedModel is closed")
        return self._models

    def _holders(self, shards: list[int], deadline: float | None, look: bool) -> dict[int, str]:
        """The worker holding each shard's model, once every one of them is
        in memory (a lost one is rebuilt first). Known places are kept
        between calls; look=True asks the scheduler again."""
        models = self._live_models()
        if not look and all(i in self._where and models[i].status == "finished" for i in shards):
            return {i: self._where[i] for i in shards}
        while True:
            self._results([models[i] for i in shards], deadline, gather=False)
            who = self._client.who_has([models[i] for i in shards])
            holders = {i: sorted(who.get(models[i].key, ()))[:1] for i in shards}
            if all(holders.values()):
                self._where.update((i, h[0]) for i, h in holders.items())
                return {i: self._where[i] for i in shards}
            time.sleep(0.05)  # lost between the wait and the look-up: wait for the rebuild

    def _on_shards(self, function: Callable[..., Any], args: Callable[[int], tuple[Any, ...]],
                   shards: Iterable[int] | None = None) -> list[Any]:
        """function(model, *args(i)) for each shard i, run where the shard's
        model is, so that no model ever moves; results in shard order.

        A task is pinned to one worker. If that worker is lost before the
        task ends, the model is rebuilt elsewhere and the task sent again."""
        todo = list(range(len(self._live_models())) if shards is None else shards)
        results: dict[int, Any] = {}
        deadline = self._deadline()
        name = function.__name__.strip("_")
        look = False
        while todo:
            holders = self._holders(todo, deadline, look)
            look = True
            models = self._live_models()
            pending = {
                i: self._client.submit(function, models[i], *args(i), key=f"quillrank-{name}-{uuid.uuid4().hex}-{i}",
                                       workers=[holders[i]], allow_other_workers=False)
                for i in todo
            }
            todo = []
            while pending:
                try:
                    wait(list(pending.values()), timeout=self._left(deadline, _POLL_SECONDS))
                except TimeoutError:
                    pass
                for f in pending.values():
                    if f.status in ("error", "cancelled"):
                        f.result()  # raises the task's error
                done = [i for i, f in pending.items() if f.status == "finished"]
                # One gather for all: each result() would be a round trip.
                results.update(zip(done, self._client.gather([pending.pop(i) for i in done])))
                if pending:
                    alive = set(self._client.scheduler_info(n_workers=-1)["workers"])
                    for i in [i for i in pending if holders[i] not in alive]:
                        pending.pop(i).cancel()
                        todo.append(i)
        return [results[i] for i in sorted(results)]

    # ---------------------------------------------------------------------
    # Queries

    def _queries(self, queries: Any, check: Callable[[Any], object]) -> list[Any]:
        """The queries as a list, checked by check (the single model's own
        method on a model without documents) so that they fail as its do."""
        if not isinstance(queries, list):
            if isinstance(queries, (str, bytes, bytearray)) or not isinstance(queries, Iterable):
                check(queries)
            queries = list(queries)
        check(queries)
        return list(queries)

    def _filters(self, allowed: Any, count: int) -> Any:
        """allowed= as each shard takes it: None, or for each shard one array of
        its own positions (one filter) or a list of them (one per query).
        Refused as the single model refuses it, before any task is sent."""
        if allowed is None:
            return None
        # Read once here, and once more by the check.
        if isinstance(allowed, Iterator):
            allowed = list(allowed)
        per_query = _per_query(allowed)
        if per_query:
            allowed = [list(f) if isinstance(f, Iterator) else f for f in allowed]
        self._sized.get_topk([[] for _ in range(count)], 0, allowed=allowed)
        filters = [_positions(f) for f in (allowed if per_query else [allowed])]
        shards = []
        for offset, doc_count in zip(self._offsets, self._doc_counts):
            local = [f[f.searchsorted(offset):f.searchsorted(offset + doc_count)] - offset for f in filters]
            shards.append(local if per_query else local[0])
        return shards

    def _top(self, queries: list[Any], n: int, allowed: Any = None) -> tuple[list[list[float]], list[list[int]]]:
        filters = self._filters(allowed, len(queries))
        if filters is None:
            parts = self._on_shards(_topk, lambda i: (queries, min(n, self._doc_counts[i])))
        else:
            parts = self._on_shards(_topk, lambda i: (queries, min(n, self._doc_counts[i]), filters[i]))
        return quillrank.merge_topk([(s, p, offset) for (s, p), offset in zip(parts, self._offsets)], n)

    def get_topk(self, queries: Iterable[Sequence[Any]], n: int = 5, *, as_numpy: bool = False,
                 allowed: Any = None) -> Any:
        """Get top-k scores and indices

        For each query, its n best scores and their positions in the whole
        corpus, best first, as one model of the whole corpus ranks them:
        (scores, positions), one list of n per query; with as_numpy=True a
        float64 and an int64 array of shape (queries, n). Each shard sends
        its own best min(n, shard documents), merged here by
        quillrank.merge_topk.

        allowed restricts each query to some documents, by their positions
        in the whole corpus, in every form and by the rules of the single
        model's get_topk: one filter for every query, or a list of filters,
        one per query. A query with fewer than n allowed documents returns
        only those; with as_numpy=True the unused places of its rows hold
        the score NaN at position -1. A one-shot iterator is read once, into
        a list.

        Raises IndexError("Parameter 'n' exceeds the document length.") when
        n is larger than doc_n, and ValueError when n is negative; a bad
        filter as the single model raises it, before any task is sent.
        """
        self._live_models()
        self._sized.get_topk([], n)
        n = int(n)
        queries = self._queries(queries, lambda q: self._empty.get_topk(q, 0))
        scores, positions = self._top(queries, n, allowed)
        if not as_numpy:
            return scores, positions
        import numpy as np

        if allowed is None:
            return (
                np.array(scores, dtype=np.float64).reshape(len(queries), n),
                np.array(positions, dtype=np.int64).reshape(len(queries), n),
            )
        score_array = np.full((len(queries), n), np.nan, dtype=np.float64)
        position_array = np.full((len(queries), n), -1, dtype=np.int64)
        for q, (row_scores, row_positions) in enumerate(zip(scores, positions)):
            score_array[q, : len(row_scores)] = row_scores
            position_array[q, : len(row_positions)] = row_positions
        return score_array, position_array

    def get_scores(self, queries: Iterable[Sequence[Any]], *, as_numpy: bool = False) -> Any:
        """Get scores for queries

        One row per query, one score per document of the whole corpus in
        order: each shard's row, the shards in order. With as_numpy=True the
        shards send float64 arrays, joined here into one of shape (queries,
        doc_n).
        """
        self._live_models()
        queries = self._queries(queries, self._empty.get_scores)
        parts = self._on_shards(_scores, lambda i: (queries, bool(as_numpy)))
        if as_numpy:
            import numpy as np

            return np.concatenate(parts, axis=1)
        return [list(itertools.chain.from_iterable(part[q] for part in parts)) for q in range(len(queries))]

    def get_topk_docs(self, queries: Iterable[Sequence[Any]], docs: Sequence[Any] | None = None,
                      n: int = 5, *, allowed: Any = None) -> list[list[Any]]:
        """Get top-k documents

        For each query, the documents at its n best positions, best first.
        With docs, one entry per document of the whole corpus, they are taken
        from it as the single model takes them (bytes as str, BM25F's dicts
        copied). With docs=None each shard reads them from its own source:
        a document's token list, or for BM25F the list of its fields' token
        lists. That reads the shard's whole source again on each call; a
        model opened from saved files has no sources and needs docs.
        allowed restricts each query to some documents, as get_topk's does.

        Raises ValueError when docs has another length than doc_n, and
        IndexError("Parameter 'n' exceeds the document length.") when n is
        larger than it.
        """
        self._live_models()
        if docs is None:
            self._sized.get_topk([], n)
        else:
            self._sized.get_topk_docs([], docs, n)
        n = int(n)
        queries = self._queries(queries, lambda q: self._empty.get_topk_docs(q, [], 0))
        _, positions = self._top(queries, n, allowed)
        if docs is not None:
            return [[_copy_record(docs[p]) for p in row] for row in positions]
        if self._sources is None:
            raise ValueError("this model was opened from saved files, which hold no documents: pass docs")
        return self._fetch(positions)

    def _fetch(self, positions: list[list[int]]) -> list[list[Any]]:
        assert self._sources is not None
        fields = self._cls is quillrank.BM25F
        wanted: dict[int, list[int]] = {}
        for row in positions:
            for p in row:
                # A shard without documents shares its offset with the next
                # one, which bisect_right picks.
                shard = bisect.bisect_right(self._offsets, p) - 1
                wanted.setdefault(shard, []).append(p - self._offsets[shard])
        found: dict[int, Any] = {}
        remote = {}
        for shard, local in wanted.items():
            local = sorted(set(local))
            source = self._sources[shard]
            if isinstance(source, (list, tuple)):
                records = _records(source, local, fields)
            else:
                remote[shard] = local
                continue
            found.update(zip((self._offsets[shard] + p for p in local), records))
        if remote:
            shards = sorted(remote)
            sources = self._sources
            fetched = self._results([
                self._client.submit(_fetch_records, sources[s], remote[s], fields,
                                    key=f"quillrank-records-{uuid.uuid4().hex}-{s}")
                for s in shards
            ], self._deadline())
            for s, records in zip(shards, fetched):
                found.update(zip((self._offsets[s] + p for p in remote[s]), records))
        return [[found[p] for p in row] for row in positions]

    # ---------------------------------------------------------------------
    # The whole model

    @property
    def doc_n(self) -> int:
        """Number of documents of the whole corpus (int)."""
        return sum(self._doc_counts)

    @property
    def doc_counts(self) -> list[int]:
        """Number of documents of each shard (list[int], in corpus order)."""
        return list(self._doc_counts)

    @property
    def offsets(self) -> list[int]:
        """Position of each shard's first document in the whole corpus (list[int])."""
        return list(self._offsets)

    @property
    def model_class(self) -> type[quillrank.Base]:
        """The class of every shard's model."""
        return self._cls

    @property
    def params(self) -> dict[str, Any]:
        """The keyword parameters every shard was built with (dict)."""
        return dict(self._params)

    @property
    def idf(self) -> dict[str, float]:
        """Inverse document frequency of each term of the whole corpus
        (dict[str, float]), read from the first shard: every shard holds
        the whole corpus's."""
        idf: dict[str, float] = self._on_shards(_idf, lambda i: (), shards=[0])[0]
        return idf

    @property
    def workers(self) -> list[str]:
        """Address of the worker holding each shard's model (list[str])."""
        holders = self._holders(list(range(len(self._live_models()))), self._deadline(), look=True)
        return [holders[i] for i in sorted(holders)]

    @property
    def closed(self) -> bool:
        """Whether close() has released the shards."""
        return self._models is None

    def close(self) -> None:
        """Release the shards' models on the cluster; later calls raise ValueError."""
        if self._models is not None:
            for f in self._models:
                f.release()
            self._models = None

    def __enter__(self) -> ShardedModel:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        params = "".join(f", {k}={v!r}" for k, v in self._params.items())
        state = ", closed" if self.closed else ""
        return f"ShardedModel({self._cls.__name__}{params}, shards={len(self._doc_counts)}, doc_n={self.doc_n}{state})"

    # ---------------------------------------------------------------------
    # Files

    def save(self, directory: str | os.PathLike[str]) -> None:
        """Save every shard and a manifest to a directory

        Each worker writes its shards' compact model files (save_model(...,
        format="compact")) as shard-00000.qrk, shard-00001.qrk, ...; then
        manifest.json, replaced atomically, names the class, the parameters,
        the files and every shard's documents. The directory is made if
        needed and must be one that the workers and the client all see.
        """
        directory = os.path.abspath(os.fspath(directory))
        os.makedirs(directory, exist_ok=True)
        files = [f"shard-{i:05d}.qrk" for i in range(len(self._live_models()))]
        self._on_shards(_save, lambda i: (os.path.join(directory, files[i]),))
        manifest = {
            "format": _MANIFEST_FORMAT,
            "version": _MANIFEST_VERSION,
            "class": self._cls.__name__,
            "params": self._params,
            "doc_n": self.doc_n,
            "doc_counts": self._doc_counts,
            "offsets": self._offsets,
            "files": files,
        }
        _write_atomically(os.path.join(directory, MANIFEST), json.dumps(manifest, indent=1).encode())

    @classmethod
    def open(cls, client: Client, directory: str | os.PathLike[str], mmap: bool = False, *,
             timeout: float | None = None) -> ShardedModel:
        """Load a model saved by save(), each shard on a worker

        Nothing is rebuilt: each file holds its shard built on the whole
        corpus's statistics. With mmap=True each worker maps its files
        (load_model(..., mmap=True)). The manifest is checked before any
        shard file is read (a regular file of UTF-8 JSON of at most 16 MiB,
        no key twice, the class, parameters that are numbers, str or lists
        of numbers, plain names of regular files inside the directory,
        document counts and offsets that add up) and the loaded shards
        against it: ValueError otherwise. A missing manifest or shard file
        raises the OSError of opening it. As in a build, a shard whose
        worker is lost is loaded again elsewhere, so the files must stay in
        place.
        """
        directory = os.path.abspath(os.fspath(directory))
        model_class, params, files, doc_counts = _read_manifest(directory)
        self = cls.__new__(cls)
        try:
            probe = _probe(model_class, params)
        except (TypeError, ValueError, OverflowError) as error:
            shown = f"{params!r:.300}"
            raise ValueError(f"{MANIFEST}: parameters {shown} do not fit {model_class.__name__}: {error}") from None
        self._setup(client, model_class, params, probe, timeout)
        workers = self._cluster_workers()
        token = uuid.uuid4().hex
        models = [
            client.submit(_load, model_class, os.path.join(directory, name), bool(mmap),
                          key=f"quillrank-{model_class.__name__}-{token}-{i}",
                          workers=[workers[i % len(workers)]], allow_other_workers=True)
            for i, name in enumerate(files)
        ]
        self._results(models, self._deadline(), gather=False)
        self._finish(models, doc_counts, None)
        loaded = self._on_shards(_doc_n, lambda i: ())
        for name, found, listed in zip(files, loaded, doc_counts):
            if found != listed:
                self.close()
                raise ValueError(f"{MANIFEST}: {name} holds {found} documents, the manifest says {listed}")
        return self


def _copy_record(record: Any) -> Any:
    if isinstance(record, (bytes, bytearray)):
        return bytes(record).decode("utf-8")
    if isinstance(record, dict):
        return dict(record)
    return record


def _plain_name(name: Any) -> bool:
    return (
        isinstance(name, str)
        and name not in ("", ".", "..")
        and not any(c in name for c in "/\\\0")
        and os.path.basename(name) == name
        and not os.path.isabs(name)
    )


def _count(value: Any) -> bool:
    return type(value) is int and value >= 0


# The largest document count a model holds.
_MAX_DOC_N = 2**64 - 1


def _param_value(value: Any) -> bool:
    """What a set_model parameter is in JSON: a number, a str (tf), null, or
    a list of numbers (BM25F's b and w), and so never deep."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return True
    return isinstance(value, list) and all(isinstance(x, (bool, int, float)) for x in value)


def _regular_file(path: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return True  # missing or unreadable: opening it says why


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # Readers differ on which of two equal keys counts; a manifest never has them.
    found: dict[str, Any] = {}
    for key, value in pairs:
        if key in found:
            raise ValueError(f"an object names {key[:40]!r} twice")
        found[key] = value
    return found


def _read_bounded(path: str) -> bytes:
    """The manifest's bytes. Opened without waiting (a FIFO or a device
    would block or never end) and read only if it is a regular file."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: not a regular file")
        with os.fdopen(fd, "rb", closefd=False) as f:
            raw = f.read(_MANIFEST_MAX_BYTES + 1)
    finally:
        os.close(fd)
    if len(raw) > _MANIFEST_MAX_BYTES:
        raise ValueError(f"{path}: larger than any manifest ({_MANIFEST_MAX_BYTES} bytes)")
    return raw


def _read_manifest(directory: str) -> tuple[type[quillrank.Base], dict[str, Any], list[str], list[int]]:
    """The class, parameters, file names and document counts of a saved
    ShardedModel, every one checked: the manifest comes from a file."""
    path = os.path.join(directory, MANIFEST)
    raw = _read_bounded(path)
    try:
        manifest = json.loads(raw.decode("utf-8"), object_pairs_hook=_unique_keys)
    except (ValueError, RecursionError) as error:
        # RecursionError: arrays or objects nested past the interpreter's limit.
        raise ValueError(f"{path}: not a JSON manifest: {error}") from None

    def bad(what: str) -> ValueError:
        return ValueError(f"{path}: {what}")

    if not isinstance(manifest, dict) or manifest.get("format") != _MANIFEST_FORMAT:
        raise bad("not the manifest of a saved quillrank.dask.ShardedModel")
    # Values of the wrong type are named by type only: one may be a long
    # string or a deep list.
    version = manifest.get("version")
    if type(version) is not int or version != _MANIFEST_VERSION:
        shown = repr(version)[:40] if type(version) in (int, float) else type(version).__name__
        raise bad(f"format version {shown}, this module reads {_MANIFEST_VERSION}")
    name = manifest.get("class")
    if not isinstance(name, str) or name not in _MODEL_CLASSES:
        shown = repr(name[:40]) if isinstance(name, str) else type(name).__name__
        raise bad(f"'class' must name one of {', '.join(_MODEL_CLASSES)}, got {shown}")
    params = manifest.get("params")
    if not isinstance(params, dict):
        raise bad("'params' must be an object of keyword parameters")
    for key, value in params.items():
        if not _param_value(value):
            raise bad(f"parameter {key[:40]!r} must be a number, a str or a list of numbers")
    files = manifest.get("files")
    if not isinstance(files, list) or not files:
        raise bad("'files' must list at least one shard file")
    for file in files:
        if not _plain_name(file) or file == MANIFEST:
            shown = repr(file[:80]) if isinstance(file, str) else type(file).__name__
            raise bad(f"shard file {shown} is not a plain file name inside the directory")
        try:
            os.fsencode(file)
        except UnicodeError:
            raise bad(f"shard file {file[:80]!r} is not a name the file system can hold") from None
    if len(set(files)) != len(files):
        raise bad("'files' names a file twice")
    counts, offsets, doc_n = manifest.get("doc_counts"), manifest.get("offsets"), manifest.get("doc_n")
    if not isinstance(counts, list) or not all(_count(c) for c in counts) or len(counts) != len(files):
        raise bad(f"'doc_counts' must hold one count (int >= 0) per file, {len(files)} in all")
    if sum(counts) > _MAX_DOC_N:
        raise bad(f"'doc_counts' add up to more documents than a model holds ({_MAX_DOC_N})")
    if not isinstance(offsets, list) or not all(_count(o) for o in offsets) or \
            offsets != [0, *itertools.accumulate(counts)][:-1]:
        raise bad("'offsets' do not follow from 'doc_counts'")
    if not _count(doc_n) or doc_n != sum(counts):
        shown = repr(doc_n)[:40] if type(doc_n) in (int, float) else type(doc_n).__name__
        raise bad(f"'doc_n' {shown} is not the sum of 'doc_counts' ({sum(counts)})")
    # A shard file is read by a worker that no one can interrupt: a FIFO or a
    # device there would hold it for good.
    for file in files:
        if not _regular_file(os.path.join(directory, file)):
            raise bad(f"shard file {file!r} is not a regular file")
    return _MODEL_CLASSES[name], params, files, counts
