#!/usr/bin/env python3
"""Build-time, memory, query-throughput and model-file benchmark for quillrank.

Generates a seeded synthetic corpus (exponential document lengths, Zipf(1.1)
term ranks, 200,000 documents by default) and, in one run on the same token
lists and queries:

  * every single-field class (TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T,
    each with its default parameters), bm25s and rank_bm25: set_model / index
    seconds, tokens per second and peak RSS growth, then get_topk(queries, 10) /
    retrieve(k=10) queries per second and the peak RSS growth of the batch;
  * BM25F on a two-field version of the corpus (a title field, then the
    original document as the body);
  * save_model / load_model seconds, MB/s, file size and peak RSS growth of
    BM25 and BM25F on a prefix of the corpus small enough for the dense file
    format, beside the RSS of the model saved and of the model loaded.

It prints plain tables, then markdown tables ready for the README, the ratios
of every class against bm25s and BM25's model file against its figures from
before the native reader and writer; with --chart it also draws the build and
query throughput of every class and peer as a PNG bar chart.

    python benchmarks/bench_bm25.py                     # everything, full size
    python benchmarks/bench_bm25.py --docs 20000        # quick run
    python benchmarks/bench_bm25.py --chart docs/benchmark.png
    python benchmarks/bench_bm25.py --models BM25 --no-peers --no-files

Every measured step runs in a forked child (see run_isolated) so that its peak
memory is its own, and under an address-space cap so that a model that wants
more memory than the machine has fails with MemoryError instead of waking the
OOM killer.
"""

import argparse
import ctypes
import dataclasses
import gc
import importlib.metadata
import os
import pickle
import platform
import resource
import select
import shutil
import signal
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass
from itertools import chain
from typing import Any, Callable, Optional

import numpy as np

ZIPF_EXPONENT = 1.1
QUERY_LEN_RANGE = (2, 5)  # inclusive
TITLE_LEN_RANGE = (3, 10)  # inclusive

# (label, class name in quillrank, set_model keyword arguments). Empty keyword
# arguments mean the class's own defaults, which is what a README reader gets
# from a bare set_model(corpus). Adding a weighting to the run is one more row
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

# What the README promises against bm25s, per single-field class.
TARGET_BUILD_SPEEDUP = 3.0  # bm25s index seconds / set_model seconds, at least
TARGET_QPS_RATIO = 2.0  # get_topk q/s / bm25s retrieve q/s, at least
TARGET_RSS_RATIO = 2.0  # set_model peak RSS growth / bm25s index peak, at most

# Model files store one float per term per document. pickle writes a float as
# an opcode plus 8 bytes.
FILE_BYTES_PER_CELL = 9
# What saving and loading cost in memory depends on the build: loading through
# the interpreter's unpickler made a fresh 24-byte float object and an 8-byte
# list slot per value, with the lists over-allocating while filled (40 to 49
# bytes per value at the peak, at 2,000 and 5,000 documents), and saving built
# those lists first; a streaming reader or writer needs next to nothing per
# value. So the run measures its module on the smallest prefix and scales that
# up (a fixed cost then counts per value, which errs on the safe side). These
# figures stand in only when that measurement fails.
LOAD_BYTES_PER_CELL = 48
SAVE_BYTES_PER_CELL = 8
FILE_DOC_STEPS = (20_000, 10_000, 5_000, 2_000, 1_000, 500)

# save_model / load_model as measured before the native reader and writer:
# BM25 on the first 5,000 documents of the default corpus, a 1.69 GiB file.
BASELINE_FILE_DOCS = 5_000
BASELINE_FILE_BYTES = int(1.69 * 2**30)
BASELINE_SAVE_S = 5.95
BASELINE_LOAD_S = 16.41
# What the rewrite promises against that. A load may peak a little above the
# model it leaves behind, a save at most one model's worth plus a buffer above
# the model it writes.
TARGET_LOAD_SPEEDUP = 5.0  # BASELINE_LOAD_S / load seconds, at least
TARGET_LOAD_PEAK_RATIO = 1.2  # load peak RSS growth / loaded model's RSS growth, at most
TARGET_SAVE_SPEEDUP = 3.0  # BASELINE_SAVE_S / save seconds, at least
TARGET_SAVE_HEADROOM = 64 * 2**20  # save peak RSS growth - built model's RSS growth, at most


# --------------------------------------------------------------------------
# Synthetic corpus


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


def zipf_ids(rng, cdf, size):
    ids = np.searchsorted(cdf, rng.random(size), side="right")
    np.minimum(ids, len(cdf) - 1, out=ids)  # u that rounds onto cdf[-1]
    return ids


def split_runs(flat, lengths):
    ends = np.cumsum(lengths).tolist()
    starts = [0] + ends[:-1]
    return [flat[s:e] for s, e in zip(starts, ends)]


def make_workload(n_docs, vocab_size, mean_len, n_queries, seed, title_source="zipf"):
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


def query_reach(work):
    """How many documents the queries' terms occur in.

    Zipf queries mix rare terms with head terms found in a large share of the
    corpus; a scorer whose cost follows the postings pays for that share.
    """
    df = Counter(chain.from_iterable(map(set, work.corpus)))
    n_docs = max(1, len(work.corpus))
    reach = np.array([sum(df[t] for t in q) for q in work.queries], dtype=np.float64) / n_docs
    if reach.size == 0:
        return "query reach: no queries"
    pct = np.percentile(reach, [50, 90]) * 100
    return (f"query reach (sum of the tokens' document frequencies / docs): median {pct[0]:.1f}%, "
            f"p90 {pct[1]:.1f}%, mean {reach.mean() * 100:.1f}%; "
            f"{np.count_nonzero(reach >= 0.05) / reach.size * 100:.0f}% of queries reach at least 5% of the docs")


def prefix_workload(work, n_docs):
    corpus = work.corpus[:n_docs]
    titles = work.titles[:n_docs]
    return dataclasses.replace(
        work,
        corpus=corpus,
        titles=titles,
        total_tokens=sum(map(len, corpus)),
        title_tokens=sum(map(len, titles)),
        empty_docs=sum(1 for d in corpus if not d),
        distinct_terms=len(set().union(*corpus)),
    )


# --------------------------------------------------------------------------
# Memory accounting


def proc_status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "VmSize"):
                out[key] = int(rest.split()[0]) * 1024
    return out


def reset_peak_rss():
    """Reset VmHWM to the current RSS; False where the kernel won't let us."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def ru_maxrss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def mem_available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


def trim_heap():
    """Hand the C allocator's free pages back to the system (glibc only).

    RSS that stays after a step then counts what the step keeps, not the
    scratch it freed but the allocator held on to.
    """
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measured(fn, settle=False):
    """Run fn() once; return (value, stats). Exceptions end up in stats.

    stats["rss_growth"] is the RSS the step leaves behind; with `settle` the
    heap is trimmed before and after, so that it is the size of what the step
    built (a model, say) rather than of what the allocator kept.
    """
    gc.collect()
    if settle:
        trim_heap()
    cleared = reset_peak_rss()
    before = proc_status()
    ru_before = ru_maxrss_bytes()
    t0 = time.perf_counter()
    value, error = None, None
    try:
        value = fn()
    except Exception as exc:  # report the failure, keep the timing
        error = f"{type(exc).__name__}: {exc}"[:120]
    seconds = time.perf_counter() - t0
    after = proc_status()
    if settle:
        gc.collect()
        trim_heap()
    rss_after = proc_status()["VmRSS"]
    if cleared:
        peak, exact = after["VmHWM"], True
    else:
        # getrusage can't be reset: the difference is only the step's own peak
        # when nothing earlier in this process went higher, which holds in a
        # freshly forked child (its high-water mark starts at its RSS at fork).
        peak = max(ru_maxrss_bytes(), after["VmHWM"])
        exact = ru_before <= before["VmRSS"]
    return value, {
        "seconds": seconds,
        "peak_growth": max(0, peak - before["VmRSS"]),
        "rss_growth": max(0, rss_after - before["VmRSS"]),
        "exact_peak": exact,
        "error": error,
    }


# --------------------------------------------------------------------------
# Process isolation
#
# Peak RSS is a per-process high-water mark. Measuring several steps in one
# process means each step's peak is polluted by whatever earlier steps left
# behind (allocator caches, a previous model still alive, numpy temporaries of
# corpus generation). So every step runs in a forked child: the corpus is
# shared copy-on-write and already counted in the child's RSS at fork, and the
# child's high-water mark starts at that RSS, so peak - baseline is the step's
# own growth even where clear_refs is not available. Queries run in a
# grandchild forked from the child that built the model, for the same reason.
# Refcount writes turn shared pages private without changing RSS; the only
# skew is a few MB of shared-library pages faulted back in.


def _die_with_parent():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _cap_address_space(limit_bytes):
    if not limit_bytes:
        return
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = limit_bytes if hard == resource.RLIM_INFINITY else min(limit_bytes, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def run_isolated(fn, timeout, as_limit=None):
    """Run fn() in a forked child and return the dict it returns.

    The child is killed after `timeout` seconds; `as_limit` caps its address
    space (absolute VmSize, bytes).
    """
    sys.stdout.flush()
    sys.stderr.flush()
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rfd)
        try:
            _die_with_parent()
            _cap_address_space(as_limit)
            try:
                result = fn()
            except BaseException as exc:
                result = {"error": f"{type(exc).__name__}: {exc}"[:120]}
            payload = pickle.dumps(result)
            view = memoryview(payload)
            while view:
                view = view[os.write(wfd, view):]
        finally:
            os._exit(0)  # skip atexit and buffered output inherited from the parent

    os.close(wfd)
    chunks = []
    deadline = time.monotonic() + timeout
    timed_out = False
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            timed_out = True
            break
        ready, _, _ = select.select([rfd], [], [], remaining)
        if ready:
            chunk = os.read(rfd, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    os.close(rfd)
    if timed_out:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return {"error": f"timed out after {timeout:.0f} s"}
    _, status = os.waitpid(pid, 0)
    if not chunks:
        if os.WIFSIGNALED(status):
            return {"error": f"child killed by signal {os.WTERMSIG(status)}"}
        return {"error": f"child exited with status {os.waitstatus_to_exitcode(status)}"}
    return pickle.loads(b"".join(chunks))


# --------------------------------------------------------------------------
# Subjects


@dataclass
class Subject:
    name: str
    build: Callable[[Workload], Any]
    query: Callable[[Any, list, int], Any]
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
    import quillrank

    subjects = []
    for label, cls_name, kwargs in QUILLRANK_MODELS:
        if selected != ["all"] and label not in selected:
            continue
        cls = getattr(quillrank, cls_name, None)
        if cls is None:
            print(f"note: quillrank.{cls_name} not available, skipping {label}")
            continue

        def build(work, cls=cls, kwargs=kwargs):
            model = cls()
            model.set_model(work.corpus, **kwargs)
            return model

        subjects.append(Subject(label, build, quillrank_query, cls=cls))

    if with_bm25f:
        cls = getattr(quillrank, "BM25F", None)
        if cls is None:
            print("note: quillrank.BM25F not available, skipping it")
        else:

            def build_fields(work):
                model = cls()
                model.set_model([work.titles, work.corpus])  # field 0 title, field 1 body
                return model

            subjects.append(Subject("BM25F", build_fields, quillrank_query, multi_field=True, cls=cls))
    return subjects


def peer_subjects(peer_queries):
    subjects = []
    try:
        import bm25s
    except ImportError:
        print("note: bm25s not installed, skipping it")
    else:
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
        subjects.append(Subject(f"bm25s atire {backend}", build_bm25s, query_bm25s, is_peer=True,
                                reference=True))

    try:
        import rank_bm25
    except ImportError:
        print("note: rank_bm25 not installed, skipping it")
    else:

        def build_rank(work):
            return rank_bm25.BM25Okapi(work.corpus, k1=1.5, b=0.75)

        def query_rank(model, queries, n):
            out = []
            for q in queries:
                scores = model.get_scores(q)
                top = np.argpartition(-scores, n - 1)[:n]
                out.append(top[np.argsort(-scores[top])])
            return out

        subjects.append(
            Subject("rank_bm25 Okapi", build_rank, query_rank, query_limit=peer_queries, is_peer=True)
        )
    return subjects


# --------------------------------------------------------------------------
# Measurement


def bench_subject(subject, work, args, as_limit):
    queries = work.queries
    if subject.query_limit is not None:
        queries = queries[: subject.query_limit]

    def query_step(model):
        best, peak, exact, error = None, 0, True, None
        for _ in range(args.repeat):
            _, st = measured(lambda: subject.query(model, queries, args.topk))
            if st["error"]:
                error = st["error"]
                break
            best = st["seconds"] if best is None else min(best, st["seconds"])
            peak = max(peak, st["peak_growth"])
            exact = exact and st["exact_peak"]
        return {"seconds": best, "peak_growth": peak, "exact_peak": exact,
                "n_queries": len(queries), "error": error}

    def build_step():
        model, st = measured(lambda: subject.build(work))
        out = {"build": st}
        if st["error"] is None:
            out["query"] = run_isolated(lambda: query_step(model), args.timeout)
        return out

    return run_isolated(build_step, args.timeout, as_limit)


def best_of(old, new, steps=("build", "query")):
    """Merge two rounds of one subject: fastest seconds, highest peak.

    On a shared machine a slow round says more about the neighbours than about
    the code; rounds interleave every subject, so each one gets its quiet spell.
    Memory is not noisy that way, so the merge keeps the worst of it: the
    highest peak, the smallest RSS left behind (the denominator of the peak
    ratios) and the worst round trip of a reloaded model.
    """
    if old is None:
        return new
    if not new.get("build") or (new.get("error") and not old.get("error")):
        return old
    if not old.get("build") or old.get("error"):
        return new
    out = dict(old)
    for step in steps:
        a, b = old.get(step), new.get(step)
        if not b or b.get("error") or b.get("seconds") is None:
            continue
        if not a or a.get("error") or a.get("seconds") is None:
            out[step] = b
            continue
        merged = dict(a if a["seconds"] <= b["seconds"] else b)
        merged["peak_growth"] = max(a["peak_growth"], b["peak_growth"])
        merged["exact_peak"] = a["exact_peak"] and b["exact_peak"]
        if "rss_growth" in a and "rss_growth" in b:
            merged["rss_growth"] = min(a["rss_growth"], b["rss_growth"])
        if "roundtrip" in a or "roundtrip" in b:
            merged["roundtrip"] = max(a.get("roundtrip", "-"), b.get("roundtrip", "-"), key=roundtrip_rank)
        out[step] = merged
    return out


def roundtrip_rank(verdict):
    if verdict.startswith("same top"):
        return 0
    if verdict.startswith("same scores"):
        return 1
    return 2


def dense_cells(subject, work):
    terms = set().union(*work.corpus)
    if subject.multi_field:
        terms.update(*work.titles)
    return len(terms) * len(work.corpus), len(terms)


def file_memory_per_cell(work, subjects, args, as_limit, directory):
    """Peak RSS growth per cell of (load, save), measured on the smallest prefix.

    Returns (load bytes per cell, save bytes per cell, how they were had).
    """
    if args.files_load_bytes_per_cell is not None:
        return args.files_load_bytes_per_cell, SAVE_BYTES_PER_CELL, "given"
    docs = min(min(FILE_DOC_STEPS), args.docs)
    sub = prefix_workload(work, docs)
    tmpdir = tempfile.mkdtemp(prefix="quillrank-probe-", dir=directory)
    load_cell = save_cell = 0.0
    try:
        for subject in subjects:
            cells, _ = dense_cells(subject, sub)
            res = bench_files(subject, sub, os.path.join(tmpdir, f"{subject.name}.pkl"), args, as_limit)
            save, load = res.get("save") or {}, res.get("load") or {}
            err = res.get("error") or save.get("error") or load.get("error")
            if err or not cells:
                print(f"  ! sizing probe of {subject.name} failed ({err or 'empty prefix'}); "
                      f"assuming {LOAD_BYTES_PER_CELL} bytes per value to load")
                return LOAD_BYTES_PER_CELL, SAVE_BYTES_PER_CELL, "assumed"
            load_cell = max(load_cell, load["peak_growth"] / cells)
            save_cell = max(save_cell, save["peak_growth"] / cells)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    return load_cell, save_cell, f"measured on {docs:,} documents"


def choose_file_docs(work, subjects, args, budget, directory, load_per_cell):
    """Largest prefix of the corpus whose dense model files fit on disk and in memory.

    Returns (n_docs or None, rows of (docs, subject name, terms, cells)).
    """
    disk_cap = shutil.disk_usage(directory).free // 2
    if args.files_max_gib:
        disk_cap = min(disk_cap, int(args.files_max_gib * 2**30))
    mem_cap = int(budget * 0.8) if budget else None
    steps = sorted({d for d in FILE_DOC_STEPS + (args.files_docs,) if d <= min(args.files_docs, args.docs)},
                   reverse=True)
    rows = []
    for docs in steps:
        sub = prefix_workload(work, docs)
        fits = True
        for s in subjects:
            cells, terms = dense_cells(s, sub)
            rows.append((docs, s.name, terms, cells))
            if cells * FILE_BYTES_PER_CELL > disk_cap:
                fits = False
            if mem_cap and cells * load_per_cell > mem_cap:
                fits = False
        if fits:
            return docs, rows, disk_cap, mem_cap
    return None, rows, disk_cap, mem_cap


def bench_files(subject, sub, path, args, as_limit):
    """Build on `sub`, save to `path`, then load into a fresh object in another process."""
    n_check = min(100, len(sub.queries))
    n = min(args.topk, len(sub.corpus))

    # Every step here settles the heap around it: the build's RSS growth is
    # then the model that the save writes out, and the load's the model it
    # leaves behind.
    def build_and_save():
        model, st = measured(lambda: subject.build(sub), settle=True)
        if st["error"]:
            return {"error": f"build: {st['error']}"}
        expected = model.get_topk(sub.queries[:n_check], n)

        def save_step():
            _, s = measured(lambda: model.save_model(path), settle=True)
            return s

        saved = run_isolated(save_step, args.timeout)
        size = os.path.getsize(path) if os.path.exists(path) else None
        return {"build": st, "save": saved, "size": size, "expected": expected}

    out = run_isolated(build_and_save, args.timeout, as_limit)
    if out.get("error") or (out.get("save") or {}).get("error"):
        return out

    def load_step():
        model = subject.cls()
        _, st = measured(lambda: model.load_model(path), settle=True)
        if st["error"] is None:
            got = model.get_topk(sub.queries[:n_check], n)
            if got == out["expected"]:
                st["roundtrip"] = "same top-%d" % n
            elif got[0] == out["expected"][0]:
                st["roundtrip"] = "same scores, tie order differs"
            else:
                st["roundtrip"] = "DIFFERENT top-%d" % n
        return st

    out["load"] = run_isolated(load_step, args.timeout, as_limit)
    out.pop("expected", None)
    return out


# --------------------------------------------------------------------------
# Reporting


def fmt_mib(nbytes, exact=True):
    if nbytes is None:
        return "-"
    return f"{nbytes / 2**20:,.0f}" + ("" if exact else "*")


def fmt_size(nbytes):
    if nbytes is None:
        return "-"
    if nbytes >= 2**30:
        return f"{nbytes / 2**30:,.2f} GiB"
    return f"{nbytes / 2**20:,.0f} MiB"


def summary(res, tokens):
    """Flatten one subject's result into the figures the tables show."""
    b = res.get("build") or {}
    q = res.get("query") or {}
    ok_b = b.get("seconds") is not None and not b.get("error") and not res.get("error")
    ok_q = bool(q.get("seconds")) and not q.get("error")
    return {
        "build_s": b["seconds"] if ok_b else None,
        "mtok_s": tokens / b["seconds"] / 1e6 if ok_b and b["seconds"] else None,
        "build_peak": b.get("peak_growth") if ok_b else None,
        "build_exact": b.get("exact_peak", True),
        "query_s": q["seconds"] if ok_q else None,
        "n_queries": q.get("n_queries"),
        "qps": q["n_queries"] / q["seconds"] if ok_q else None,
        "query_peak": q.get("peak_growth") if ok_q else None,
        "query_exact": q.get("exact_peak", True),
        "error": res.get("error") or b.get("error") or q.get("error"),
    }


def ratios(mine, ref):
    """(build speed-up, q/s ratio, RSS ratio) of `mine` against the reference peer."""
    if ref is None:
        return None, None, None
    speed = ref["build_s"] / mine["build_s"] if mine["build_s"] and ref["build_s"] else None
    qps = mine["qps"] / ref["qps"] if mine["qps"] and ref["qps"] else None
    rss = mine["build_peak"] / ref["build_peak"] if mine["build_peak"] is not None and ref["build_peak"] else None
    return speed, qps, rss


def fmt_x(value):
    return "-" if value is None else f"{value:.2f}×"


def fmt_num(value, pattern):
    return "-" if value is None else format(value, pattern)


def plain_table(header, lines):
    widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]
    fmt = "  ".join(("{:<%d}" if i == 0 else "{:>%d}") % w for i, w in enumerate(widths))
    out = [fmt.format(*header), fmt.format(*("-" * w for w in widths))]
    out += [fmt.format(*line) for line in lines]
    return "\n".join(out)


def markdown_table(header, lines):
    align = ["---"] + ["---:"] * (len(header) - 1)
    rows = [header, align] + lines
    return "\n".join("| " + " | ".join(r) + " |" for r in rows)


def print_plain(rows, work, topk):
    header = ("model", "build s", "Mtok/s", "build MiB", f"top{topk} s", "queries", "q/s", "query MiB")
    lines, notes = [], []
    for subject, res in rows:
        s = summary(res, subject.tokens(work))
        lines.append((
            subject.name,
            fmt_num(s["build_s"], ".2f"),
            fmt_num(s["mtok_s"], ".2f"),
            fmt_mib(s["build_peak"], s["build_exact"]),
            fmt_num(s["query_s"], ".3f"),
            str(s["n_queries"] or "-"),
            fmt_num(s["qps"], ",.1f"),
            fmt_mib(s["query_peak"], s["query_exact"]),
        ))
        if s["error"]:
            notes.append(f"{subject.name}: {s['error']}")
    print(plain_table(header, lines))
    for note in notes:
        print(f"  ! {note}")
    if any(not summary(r, 0)["build_exact"] for _, r in rows):
        print("  * peak may be understated: this process had peaked higher before the step")


def single_field_report(rows, work, topk):
    """Markdown table of the single-field classes and peers, plus the target check."""
    ref = next((summary(r, s.tokens(work)) for s, r in rows if s.reference), None)
    header = ["model", "build s", "Mtok/s", "build peak RSS MiB", f"top-{topk} q/s",
              "build speed-up vs bm25s", "q/s vs bm25s", "peak RSS vs bm25s"]
    lines, misses = [], []
    for subject, res in rows:
        if subject.multi_field:
            continue
        s = summary(res, subject.tokens(work))
        speed, qps, rss = ratios(s, ref)
        qps_cell = fmt_num(s["qps"], ",.0f")
        if subject.query_limit is not None and s["n_queries"]:
            qps_cell += f" ({s['n_queries']} q)"
        name = f"quillrank.{subject.name}" if not subject.is_peer else subject.name
        lines.append([name, fmt_num(s["build_s"], ".2f"), fmt_num(s["mtok_s"], ".2f"),
                      fmt_mib(s["build_peak"], s["build_exact"]), qps_cell,
                      fmt_x(speed), fmt_x(qps), fmt_x(rss)])
        if subject.is_peer or ref is None:
            continue
        checks = [("build speed-up", speed, TARGET_BUILD_SPEEDUP, True),
                  ("q/s ratio", qps, TARGET_QPS_RATIO, True),
                  ("peak RSS ratio", rss, TARGET_RSS_RATIO, False)]
        for what, got, target, at_least in checks:
            if got is None:
                misses.append(f"{subject.name}: {what} not measured ({s['error'] or 'no figure'})")
            elif (got < target) if at_least else (got > target):
                misses.append(f"{subject.name}: {what} {got:.2f}× against a target of "
                              f"{'≥' if at_least else '≤'}{target:.0f}× "
                              f"({abs(got / target - 1) * 100:.0f}% {'short' if at_least else 'over'})")
    return markdown_table(header, lines), misses, ref is not None


def bm25f_report(rows, work, topk):
    header = ["model", "fields", "build s", "Mtok/s", "build peak RSS MiB", f"top-{topk} q/s",
              "query peak RSS MiB"]
    lines = []
    for subject, res in rows:
        if not subject.multi_field:
            continue
        s = summary(res, subject.tokens(work))
        lines.append([f"quillrank.{subject.name}", "title + body", fmt_num(s["build_s"], ".2f"),
                      fmt_num(s["mtok_s"], ".2f"), fmt_mib(s["build_peak"], s["build_exact"]),
                      fmt_num(s["qps"], ",.0f"), fmt_mib(s["query_peak"], s["query_exact"])])
    return markdown_table(header, lines) if lines else None


def chart_pyplot():
    """matplotlib's pyplot on the Agg backend, or exit saying how to get it.

    Called before the run, so that a missing matplotlib costs no measuring.
    """
    try:
        import matplotlib
    except ImportError:
        sys.exit("--chart needs matplotlib, which is not installed: pip install matplotlib "
                 "(or install quillrank with its 'bench' extra)")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


QUILLRANK_COLOR = "#2b6cb0"
PEER_COLOR = "#a0aec0"


def bar_panel(ax, labels, values, notes, colors, fmt, xlabel):
    """Horizontal bars with their figures written past the ends, top row first.

    Log scale once the largest bar is over 20 times the smallest, so that a
    slow peer's bar is still visible next to the fast ones.
    """
    y = np.arange(len(labels))
    shown = [v for v in values if v]
    log = bool(shown) and max(shown) / min(shown) > 20
    ax.barh(y, [v or 0 for v in values], color=colors, height=0.7)
    if log:
        ax.set_xscale("log")
        left, right = min(shown) / 2, max(shown) * 6
    else:
        left, right = 0, max(shown, default=1) * 1.35
    ax.set_xlim(left, right)
    for i, (v, note) in enumerate(zip(values, notes)):
        text = "not measured" if not v else format(v, fmt) + (f" {note}" if note else "")
        ax.text(v * 1.08 if v and log else (v or left) + (right - left) * 0.01, i, text,
                va="center", fontsize=8)
    ax.set_yticks(y, labels)
    if not ax.yaxis_inverted():  # the panels share their y axis: invert it once
        ax.invert_yaxis()
    ax.set_xlabel(xlabel + (" (log scale)" if log else ""), fontsize=9)
    ax.tick_params(labelsize=8)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)


def write_chart(plt, path, rows, work, args):
    """PNG of build M tokens/s and get_topk q/s, every subject of the run.

    The figures are the ones the tables print (summary of each row); the
    single-field classes' bars also carry their ratio against the reference peer.
    """
    stats = [(subject, summary(res, subject.tokens(work))) for subject, res in rows]
    ref_subject, ref = next(((subject, s) for subject, s in stats if subject.reference), (None, None))
    labels, colors, build, build_notes, qps, qps_notes = [], [], [], [], [], []
    for subject, s in stats:
        # BM25F runs on more tokens than the peers, so its tables give no
        # ratios and neither does the chart.
        speed, qps_x, _ = ratios(s, None if subject.is_peer or subject.multi_field else ref)
        label = subject.name
        if subject.multi_field:
            label += " (title + body)"
        labels.append(label)
        colors.append(PEER_COLOR if subject.is_peer else QUILLRANK_COLOR)
        build.append(s["mtok_s"])
        build_notes.append(f"({fmt_x(speed)})" if speed else "")
        qps.append(s["qps"])
        note = f"({fmt_x(qps_x)})" if qps_x else ""
        if subject.query_limit is not None and s["n_queries"]:
            note = f"({s['n_queries']} queries)"
        qps_notes.append(note)

    fig, (left, right) = plt.subplots(1, 2, sharey=True, figsize=(9, 5), dpi=100)
    bar_panel(left, labels, build, build_notes, colors, ".2f", "build: M tokens/s")
    bar_panel(right, labels, qps, qps_notes, colors, ",.0f", f"get_topk / retrieve, top {args.topk}: queries/s")
    threads = ("one thread" if args.threads == 1
               else f"quillrank on {args.threads} threads, the peers on one")
    fig.suptitle(f"quillrank (blue) against its peers (grey): {args.docs:,} documents, "
                 f"{work.total_tokens / 1e6:.2f} M tokens, {threads}", fontsize=10)
    ratio_note = f"(×: against {ref_subject.name})" if ref else ""
    fig.text(0.01, 0.01, f"{len(work.queries):,} queries of {QUERY_LEN_RANGE[0]}-{QUERY_LEN_RANGE[1]} tokens; "
             f"fastest of {args.rounds} round{'s' if args.rounds > 1 else ''}; higher is better {ratio_note}",
             fontsize=7, color="#4a5568")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def file_summary(res):
    """Flatten one model file's result into the figures the tables show."""
    build = res.get("build") or {}
    save = res.get("save") or {}
    load = res.get("load") or {}
    size = res.get("size")
    ok_s = save.get("seconds") is not None and not save.get("error") and not res.get("error")
    ok_l = load.get("seconds") is not None and not load.get("error") and ok_s
    loaded = load.get("rss_growth") if ok_l else None
    return {
        "size": size,
        "model": build.get("rss_growth") if ok_s else None,
        "save_s": save["seconds"] if ok_s else None,
        "save_mbs": size / save["seconds"] / 1e6 if ok_s and size and save["seconds"] else None,
        "save_peak": save.get("peak_growth") if ok_s else None,
        "save_exact": save.get("exact_peak", True),
        "load_s": load["seconds"] if ok_l else None,
        "load_mbs": size / load["seconds"] / 1e6 if ok_l and size and load["seconds"] else None,
        "load_peak": load.get("peak_growth") if ok_l else None,
        "load_exact": load.get("exact_peak", True),
        "loaded": loaded,
        "peak_ratio": load["peak_growth"] / loaded if loaded else None,
        "roundtrip": load.get("roundtrip", "-"),
        "error": res.get("error") or save.get("error") or load.get("error"),
    }


def files_report(file_rows, n_docs):
    """(markdown table, plain table, notes) of the model files."""
    header = ["model", "docs", "terms", "file size", "save s", "save MB/s", "save peak RSS MiB",
              "built model RSS MiB", "load s", "load MB/s", "load peak RSS MiB", "loaded model RSS MiB",
              "load peak / loaded model", "reloaded model"]
    plain_header = ("model", "docs", "terms", "file", "save s", "save MB/s", "save MiB", "model MiB",
                    "load s", "load MB/s", "load MiB", "loaded MiB", "peak/loaded", "reloaded")
    lines, notes = [], []
    for subject, terms, res in file_rows:
        f = file_summary(res)
        lines.append([
            subject.name, f"{n_docs:,}", f"{terms:,}", fmt_size(f["size"]),
            fmt_num(f["save_s"], ".2f"), fmt_num(f["save_mbs"], ",.0f"),
            fmt_mib(f["save_peak"], f["save_exact"]), fmt_mib(f["model"]),
            fmt_num(f["load_s"], ".2f"), fmt_num(f["load_mbs"], ",.0f"),
            fmt_mib(f["load_peak"], f["load_exact"]), fmt_mib(f["loaded"]),
            fmt_x(f["peak_ratio"]), f["roundtrip"],
        ])
        if f["error"]:
            notes.append(f"{subject.name}: {f['error']}")
    md = markdown_table(header, [[f"quillrank.{line[0]}"] + line[1:] for line in lines])
    return md, plain_table(plain_header, lines), notes


def file_targets(file_rows, n_docs):
    """(met, text) of BM25's file figures against the pre-rewrite baseline.

    The baseline is one machine's seconds on one file, so the seconds compare
    only when this run wrote the same file; memory compares within the run.
    """
    res = next((r for s, _, r in file_rows if s.name == "BM25"), None)
    if res is None:
        return [(None, "not checked: BM25 was not measured")]
    f = file_summary(res)
    if f["error"]:
        return [(False, f"BM25 model file not measured: {f['error']}")]
    checks = []
    same_file = (n_docs == BASELINE_FILE_DOCS and f["size"]
                 and abs(f["size"] / BASELINE_FILE_BYTES - 1) <= 0.02)
    if same_file:
        load_x = BASELINE_LOAD_S / f["load_s"] if f["load_s"] else None
        save_x = BASELINE_SAVE_S / f["save_s"] if f["save_s"] else None
        checks.append((load_x is not None and load_x >= TARGET_LOAD_SPEEDUP,
                       f"load speed-up {fmt_x(load_x)} ({fmt_num(f['load_s'], '.2f')} s against "
                       f"{BASELINE_LOAD_S:.2f} s; target ≥{TARGET_LOAD_SPEEDUP:.0f}×)"))
        checks.append((save_x is not None and save_x >= TARGET_SAVE_SPEEDUP,
                       f"save speed-up {fmt_x(save_x)} ({fmt_num(f['save_s'], '.2f')} s against "
                       f"{BASELINE_SAVE_S:.2f} s; target ≥{TARGET_SAVE_SPEEDUP:.0f}×)"))
    else:
        checks.append((None, f"seconds not checked: the baseline file is BM25 on {BASELINE_FILE_DOCS:,} "
                             f"documents of the default corpus ({fmt_size(BASELINE_FILE_BYTES)}), this run's "
                             f"is {n_docs:,} documents ({fmt_size(f['size'])})"))
    ratio = f["peak_ratio"]
    star = "" if f["load_exact"] else " (peak may be understated)"
    checks.append((ratio is not None and ratio <= TARGET_LOAD_PEAK_RATIO,
                   f"load peak / loaded model {fmt_x(ratio)} ({fmt_mib(f['load_peak'])} MiB peak, "
                   f"{fmt_mib(f['loaded'])} MiB loaded model; target ≤{TARGET_LOAD_PEAK_RATIO:.1f}×){star}"))
    allowed = f["model"] + TARGET_SAVE_HEADROOM if f["model"] is not None else None
    star = "" if f["save_exact"] else " (peak may be understated)"
    checks.append((allowed is not None and f["save_peak"] <= allowed,
                   f"save peak RSS growth {fmt_mib(f['save_peak'])} MiB against a built model of "
                   f"{fmt_mib(f['model'])} MiB (target ≤ model + {TARGET_SAVE_HEADROOM // 2**20} MiB "
                   f"= {fmt_mib(allowed)} MiB){star}"))
    return checks


def environment_line(args, work):
    import quillrank

    versions = [f"Python {platform.python_version()}", f"numpy {np.__version__}"]
    for dist in ("bm25s", "numba", "rank-bm25"):
        try:
            versions.append(f"{dist} {importlib.metadata.version(dist)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (f"{args.docs:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"{len(work.queries):,} queries of {QUERY_LEN_RANGE[0]}-{QUERY_LEN_RANGE[1]} tokens, seed {args.seed}; "
            f"top-{args.topk}, fastest of {args.rounds * args.repeat} batches; one thread; {cpu}; " + ", ".join(versions) + f"; quillrank from {os.path.basename(quillrank._core.__file__)}")


def load_note(when):
    # Every step runs on one thread, but other jobs on the machine still take
    # cores, caches and memory bandwidth. This run counts for one; a load
    # average above the core count means its seconds are inflated and the
    # ratios noisier.
    one, five, _ = os.getloadavg()
    cores = os.cpu_count() or 1
    warn = "  (busy machine: timings are inflated)" if one > cores else ""
    return f"load average at {when}: {one:.2f} (1 min), {five:.2f} (5 min) on {cores} cores{warn}"


# --------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200_000, help="number of documents (default 200000)")
    p.add_argument("--vocab", type=int, default=300_000, help="vocabulary size (default 300000)")
    p.add_argument("--mean-len", type=float, default=50.0, help="mean document length (default 50)")
    p.add_argument("--queries", type=int, default=1000, help="number of queries (default 1000)")
    p.add_argument("--seed", type=int, default=12345, help="RNG seed (default 12345)")
    p.add_argument("--topk", type=int, default=10, help="n for get_topk (default 10)")
    p.add_argument("--repeat", type=int, default=3, help="query batch runs, best is kept (default 3)")
    p.add_argument("--rounds", type=int, default=1,
                   help="measure every subject and model file this many times, interleaved, keeping the "
                        "fastest (default 1; raise it on a busy machine)")
    p.add_argument("--models", default="all",
                   help="comma-separated labels from QUILLRANK_MODELS, or 'all' (default all)")
    p.add_argument("--peers", action=argparse.BooleanOptionalAction, default=True,
                   help="also measure bm25s and rank_bm25 when importable (default on)")
    p.add_argument("--peer-queries", type=int, default=100,
                   help="queries given to rank_bm25, which scores in pure Python (default 100)")
    p.add_argument("--bm25f", action=argparse.BooleanOptionalAction, default=True,
                   help="also measure BM25F on titles + bodies (default on)")
    p.add_argument("--titles", choices=("zipf", "prefix"), default="zipf",
                   help="BM25F title field: 3-10 tokens drawn from the same Zipf vocabulary (default), "
                        "or the first 3-10 tokens of the body")
    p.add_argument("--files", action=argparse.BooleanOptionalAction, default=True,
                   help="also measure save_model/load_model of BM25 and BM25F (default on)")
    p.add_argument("--files-docs", type=int, default=20_000,
                   help="largest corpus prefix tried for the model files; smaller ones are tried "
                        "while the dense file would not fit (default 20000)")
    p.add_argument("--files-max-gib", type=float, default=4.0,
                   help="largest model file to write, GiB (default 4; 0 = half the free disk)")
    p.add_argument("--files-dir", default=None, help="where model files are written (default: temp dir)")
    p.add_argument("--files-load-bytes-per-cell", type=float, default=None,
                   help="peak memory a load needs per stored value, to size the prefix (default: measured "
                        f"on the first {min(FILE_DOC_STEPS):,} documents)")
    p.add_argument("--threads", type=int, default=1,
                   help="native threads per quillrank call (default 1, as the peers run; "
                        "benchmarks/bench_threads.py measures more)")
    p.add_argument("--markdown", default=None, help="also write the markdown tables to this file")
    p.add_argument("--chart", default=None, metavar="PATH",
                   help="also write a PNG bar chart of build M tokens/s and top-n q/s of every class and "
                        "peer to PATH (needs matplotlib, in the 'bench' extra)")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed per step (default 3600)")
    p.add_argument("--mem-limit-gb", type=float, default=None,
                   help="address-space budget per measured step, GiB (default 80%% of MemAvailable; 0 = none)")
    args = p.parse_args()
    plt = chart_pyplot() if args.chart else None
    import quillrank

    # Forked steps inherit the setting.
    quillrank.set_num_threads(args.threads)

    selected = [s.strip() for s in args.models.split(",") if s.strip()]
    subjects = quillrank_subjects(selected, args.bm25f)
    if args.peers:
        subjects += peer_subjects(args.peer_queries)
    if not subjects:
        sys.exit("nothing to measure")

    work = make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed, args.titles)
    gc.collect()
    status = proc_status()
    cells = work.distinct_terms * args.docs
    print(f"corpus: {args.docs:,} docs, {work.total_tokens:,} tokens, {work.empty_docs:,} empty, "
          f"{work.distinct_terms:,} distinct terms of {args.vocab:,} (seed {args.seed}, {work.seconds:.1f} s)")
    print(f"queries: {len(work.queries):,}, {sum(map(len, work.queries)) / max(1, len(work.queries)):.2f} tokens "
          f"on average; top-{args.topk}, best of {args.repeat} batches"
          + (f" in each of {args.rounds} rounds (fastest build and batch kept)" if args.rounds > 1 else ""))
    print(query_reach(work))
    if args.bm25f:
        print(f"BM25F titles ({args.titles}): {work.title_tokens:,} tokens, "
              f"{TITLE_LEN_RANGE[0]}-{TITLE_LEN_RANGE[1]} per document"
              + (" (fewer where the body is shorter)" if args.titles == "prefix" else ""))
    print(f"terms x docs = {cells:,.0f} (a dense float64 table of that shape: {cells * 8 / 2**30:,.1f} GiB)")

    if args.mem_limit_gb is None:
        avail = mem_available_bytes()
        budget = int(avail * 0.8) if avail else None
    else:
        budget = int(args.mem_limit_gb * 2**30) or None
    as_limit = status["VmSize"] + budget if budget else None
    peak_mode = "VmHWM after clear_refs" if reset_peak_rss() else "getrusage maxrss in a fresh fork"
    print(load_note("start"))
    print(f"parent RSS {status['VmRSS'] / 2**20:,.0f} MiB; peak growth via {peak_mode}; "
          f"per-step budget {'none' if not budget else f'{budget / 2**30:.1f} GiB'}; timeout {args.timeout:.0f} s\n")

    results = [None] * len(subjects)
    for r in range(args.rounds):
        for i, subject in enumerate(subjects):
            tag = f" (round {r + 1} of {args.rounds})" if args.rounds > 1 else ""
            print(f"measuring {subject.name}{tag} ...", flush=True)
            results[i] = best_of(results[i], bench_subject(subject, work, args, as_limit))
    rows = list(zip(subjects, results))

    file_section = None
    if args.files:
        file_subjects = [s for s in subjects if s.name in ("BM25", "BM25F")]
        file_section = run_files(work, file_subjects, args, budget, as_limit)

    print()
    print(load_note("end"))
    print_plain(rows, work, args.topk)
    if file_section:
        print("\n" + file_section[1])

    md = [f"Benchmark: {environment_line(args, work)}.", ""]
    table, misses, have_ref = single_field_report(rows, work, args.topk)
    md += [table, ""]
    if any(s.query_limit for s, _ in rows):
        md += [f"rank_bm25 scores in pure Python, so it answers only the first {args.peer_queries} queries.", ""]
    fields = bm25f_report(rows, work, args.topk)
    if fields:
        how = ("drawn from the same Zipf vocabulary as the bodies" if args.titles == "zipf"
               else "the first tokens of the body")
        md += [f"BM25F on the same {args.docs:,} documents with a title field of "
               f"{TITLE_LEN_RANGE[0]}-{TITLE_LEN_RANGE[1]} tokens {how} ({work.title_tokens:,} title tokens), "
               f"the original document as the body, default b and w; same queries.", "", fields, ""]
    if file_section:
        md += file_section[0]
    text = "\n".join(md)
    print("\n" + text)

    if have_ref:
        print(f"Targets against bm25s: build speed-up ≥{TARGET_BUILD_SPEEDUP:.0f}×, "
              f"top-{args.topk} q/s ≥{TARGET_QPS_RATIO:.0f}×, peak RSS growth ≤{TARGET_RSS_RATIO:.0f}×.")
        if misses:
            for miss in misses:
                print(f"  MISSED  {miss}")
        else:
            print("  all met by every single-field class")
    if file_section:
        print(f"Targets against the model files before the native reader and writer (BM25, "
              f"{BASELINE_FILE_DOCS:,} documents, {fmt_size(BASELINE_FILE_BYTES)}: save {BASELINE_SAVE_S:.2f} s, "
              f"load {BASELINE_LOAD_S:.2f} s): load ≥{TARGET_LOAD_SPEEDUP:.0f}× faster with a peak ≤"
              f"{TARGET_LOAD_PEAK_RATIO:.1f}× the loaded model, save ≥{TARGET_SAVE_SPEEDUP:.0f}× faster with a "
              f"peak ≤ the built model + {TARGET_SAVE_HEADROOM // 2**20} MiB.")
        for met, text_line in file_section[2]:
            print(f"  {'-' if met is None else 'met' if met else 'MISSED':<6}  {text_line}")
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    if args.chart:
        write_chart(plt, args.chart, rows, work, args)
        print(f"chart written to {args.chart}")


def run_files(work, subjects, args, budget, as_limit):
    """Measure the model files; returns (markdown lines, plain table, target checks) or None."""
    subjects = [s for s in subjects if s.cls is not None]
    if not subjects:
        return None
    directory = args.files_dir or tempfile.gettempdir()
    full_cells = work.distinct_terms * args.docs
    load_cell, save_cell, how = file_memory_per_cell(work, subjects, args, as_limit, directory)
    print(f"\nmodel files: one float per term per document; at {args.docs:,} docs x {work.distinct_terms:,} terms "
          f"a single-field file would be about {fmt_size(full_cells * FILE_BYTES_PER_CELL)} "
          f"and loading it would need about {fmt_size(full_cells * load_cell)} of memory "
          f"({load_cell:.2f} bytes per value to load, {save_cell:.2f} to save, {how})")
    n_docs, estimates, disk_cap, mem_cap = choose_file_docs(work, subjects, args, budget, directory, load_cell)
    print(plain_table(("prefix docs", "model", "terms", "cells", "expected file", "expected save RSS",
                       "expected load RSS"),
                      [(f"{d:,}", name, f"{t:,}", f"{c:,}", fmt_size(c * FILE_BYTES_PER_CELL),
                        fmt_size(c * save_cell), fmt_size(c * load_cell))
                       for d, name, t, c in estimates]))
    print(f"limits: file {fmt_size(disk_cap)}, load memory {fmt_size(mem_cap)}")
    if n_docs is None:
        print("no corpus prefix small enough for the model files; skipping them")
        return None
    print(f"-> model files measured on the first {n_docs:,} documents\n")

    sub = prefix_workload(work, n_docs)
    tmpdir = tempfile.mkdtemp(prefix="quillrank-bench-", dir=directory)
    results = [None] * len(subjects)
    try:
        # Rounds interleave the models as the other steps do, and every round
        # builds, saves and loads afresh, so only one file is on disk at a time.
        for r in range(args.rounds):
            for i, subject in enumerate(subjects):
                tag = f" (round {r + 1} of {args.rounds})" if args.rounds > 1 else ""
                print(f"measuring {subject.name} model file{tag} ...", flush=True)
                path = os.path.join(tmpdir, f"{subject.name}.pkl")
                res = bench_files(subject, sub, path, args, as_limit)
                f = file_summary(res)
                if f["error"]:
                    print(f"  ! {f['error']}")
                else:
                    print(f"  save {f['save_s']:.2f} s, load {f['load_s']:.2f} s, {f['roundtrip']}")
                results[i] = best_of(results[i], res, steps=("build", "save", "load"))
                if os.path.exists(path):
                    os.remove(path)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    file_rows = [(s, dense_cells(s, sub)[1], res) for s, res in zip(subjects, results)]

    table, plain, notes = files_report(file_rows, n_docs)
    best = f"fastest of {args.rounds} rounds, highest peak; " if args.rounds > 1 else ""
    lines = [f"Model files (save_model / load_model) on the first {n_docs:,} of the {args.docs:,} documents: "
             f"the file keeps one float per term per document, so at full size a single-field model file "
             f"would be about {fmt_size(full_cells * FILE_BYTES_PER_CELL)}. MB/s is file bytes (10^6) per "
             f"second. Peaks are RSS growth over the step: the save's over the process holding the built "
             f"model, whose own RSS is the built model column. The loaded model is the RSS growth left once "
             f"the load is done and the C allocator has returned its free pages; {best}the last column "
             f"compares the reloaded model's top-{min(args.topk, n_docs)} for the first 100 queries with the "
             f"built model's.",
             "", table, ""]
    lines += [f"! {n}" for n in notes]
    return lines, plain, file_targets(file_rows, n_docs)


if __name__ == "__main__":
    main()
