#!/usr/bin/env python3
"""Build-time, memory and query-throughput benchmark for quillrank.

Generates a seeded synthetic corpus (exponential document lengths, Zipf(1.1)
term ranks), then for every selected model measures

  * set_model(corpus): wall seconds, tokens per second, peak RSS growth;
  * get_topk(queries, n): queries per second over the whole batch (best of
    --repeat calls) and the peak RSS growth of the call.

    python benchmarks/bench_bm25.py                   # full size
    python benchmarks/bench_bm25.py --docs 20000      # quick run
    python benchmarks/bench_bm25.py --models all --peers

Every measured step runs in a forked child (see run_isolated) so that its peak
memory is its own, and under an address-space cap so that a model that wants
more memory than the machine has fails with MemoryError instead of waking the
OOM killer.
"""

import argparse
import ctypes
import gc
import os
import pickle
import resource
import select
import signal
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

ZIPF_EXPONENT = 1.1
QUERY_LEN_RANGE = (2, 5)  # inclusive

# (label, class name in quillrank, set_model keyword arguments).
# Adding a weighting to the run is one more row here; --models picks rows by label.
QUILLRANK_MODELS = [
    ("BM25", "BM25", {"k": 1.5, "b": 0.75}),
    ("BM11", "BM11", {"k": 1.5}),
    ("BM15", "BM15", {"k": 1.5}),
    ("BM25L", "BM25L", {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25Plus", "BM25Plus", {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25T", "BM25T", {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}),
    ("TFIDF", "TFIDF", {}),
]


# --------------------------------------------------------------------------
# Synthetic corpus


@dataclass
class Workload:
    corpus: list
    queries: list
    total_tokens: int
    empty_docs: int
    distinct_terms: int
    seconds: float


def make_workload(n_docs, vocab_size, mean_len, n_queries, seed):
    t0 = time.perf_counter()
    rng = np.random.default_rng(seed)

    lengths = np.rint(rng.exponential(mean_len, size=n_docs)).astype(np.int64)
    total = int(lengths.sum())

    # Truncated Zipf over ranks 1..vocab_size. numpy's own zipf sampler is
    # unbounded, and rejecting the tail would skew the head.
    cdf = np.cumsum(np.arange(1, vocab_size + 1, dtype=np.float64) ** -ZIPF_EXPONENT)
    cdf /= cdf[-1]
    ids = np.searchsorted(cdf, rng.random(total), side="right")
    np.minimum(ids, vocab_size - 1, out=ids)  # u that rounds onto cdf[-1]
    distinct = int(np.count_nonzero(np.bincount(ids, minlength=vocab_size)))

    # One str object per term, shared by every occurrence: 10M tokens then cost
    # a pointer each instead of a fresh string each.
    vocab = np.empty(vocab_size, dtype=object)
    vocab[:] = [f"t{i + 1}" for i in range(vocab_size)]
    flat = vocab[ids].tolist()
    del ids
    ends = np.cumsum(lengths).tolist()
    starts = [0] + ends[:-1]
    corpus = [flat[s:e] for s, e in zip(starts, ends)]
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

    return Workload(
        corpus=corpus,
        queries=queries,
        total_tokens=total,
        empty_docs=int(np.count_nonzero(lengths == 0)),
        distinct_terms=distinct,
        seconds=time.perf_counter() - t0,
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


def measured(fn):
    """Run fn() once; return (value, stats). Exceptions end up in stats."""
    gc.collect()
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
    build: Callable[[list], Any]
    query: Callable[[Any, list, int], Any]
    query_limit: Optional[int] = None  # slow peers answer only the first N queries
    is_peer: bool = False


def quillrank_subjects(selected):
    import quillrank

    subjects = []
    for label, cls_name, kwargs in QUILLRANK_MODELS:
        if selected != ["all"] and label not in selected:
            continue
        cls = getattr(quillrank, cls_name, None)
        if cls is None:
            print(f"note: quillrank.{cls_name} not available, skipping {label}")
            continue

        def build(corpus, cls=cls, kwargs=kwargs):
            model = cls()
            model.set_model(corpus, **kwargs)
            return model

        def query(model, queries, n):
            return model.get_topk(queries, n)

        subjects.append(Subject(label, build, query))
    return subjects


def peer_subjects(peer_queries):
    subjects = []
    try:
        import bm25s
    except ImportError:
        print("note: bm25s not installed, skipping it")
    else:
        # ATIRE tf with the ln((N+1)/(df+0.5)) idf is the closest bm25s setting
        # to quillrank's BM25.
        def build_bm25s(corpus):
            model = bm25s.BM25(method="atire", idf_method="bm25l", k1=1.5, b=0.75)
            model.index(corpus, show_progress=False)
            return model

        def query_bm25s(model, queries, n):
            return model.retrieve(queries, k=n, show_progress=False)

        subjects.append(Subject("bm25s atire", build_bm25s, query_bm25s, is_peer=True))

    try:
        import rank_bm25
    except ImportError:
        print("note: rank_bm25 not installed, skipping it")
    else:

        def build_rank(corpus):
            return rank_bm25.BM25Okapi(corpus, k1=1.5, b=0.75)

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
        model, st = measured(lambda: subject.build(work.corpus))
        out = {"build": st}
        if st["error"] is None:
            out["query"] = run_isolated(lambda: query_step(model), args.timeout)
        return out

    return run_isolated(build_step, args.timeout, as_limit)


def fmt_mib(nbytes, exact=True):
    if nbytes is None:
        return "-"
    return f"{nbytes / 2**20:,.0f}" + ("" if exact else "*")


def print_table(rows, total_tokens, topk):
    header = ("model", "build s", "Mtok/s", "build MiB", f"top{topk} s", "queries", "q/s", "query MiB")
    lines = []
    notes = []
    for name, res in rows:
        b = res.get("build") or {}
        q = res.get("query") or {}
        err = res.get("error") or b.get("error") or q.get("error")
        bs = b.get("seconds")
        qs = q.get("seconds")
        lines.append((
            name,
            f"{bs:.2f}" if bs is not None else "-",
            f"{total_tokens / bs / 1e6:.2f}" if bs and not b.get("error") else "-",
            fmt_mib(b.get("peak_growth"), b.get("exact_peak", True)),
            f"{qs:.3f}" if qs else "-",
            str(q.get("n_queries", "-")),
            f"{q['n_queries'] / qs:,.1f}" if qs else "-",
            fmt_mib(q.get("peak_growth") if qs else None, q.get("exact_peak", True)),
        ))
        if err:
            notes.append(f"{name}: {err}")
    widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]
    fmt = "  ".join(("{:<%d}" if i == 0 else "{:>%d}") % w for i, w in enumerate(widths))
    print(fmt.format(*header))
    print(fmt.format(*("-" * w for w in widths)))
    for line in lines:
        print(fmt.format(*line))
    for note in notes:
        print(f"  ! {note}")


def print_ratios(rows):
    ours = [(n, r) for n, r, peer in rows if not peer]
    peers = [(n, r) for n, r, peer in rows if peer]
    if not ours or not peers:
        return
    ref_name, ref = ours[0]
    rb = (ref.get("build") or {}).get("seconds") if not (ref.get("build") or {}).get("error") else None
    rq = ref.get("query") or {}
    ref_qps = rq["n_queries"] / rq["seconds"] if rq.get("seconds") else None
    print(f"\nRatios against quillrank {ref_name} (>1 means quillrank is faster):")
    for name, res in peers:
        b = res.get("build") or {}
        q = res.get("query") or {}
        parts = []
        if rb and b.get("seconds") and not b.get("error"):
            parts.append(f"build {b['seconds'] / rb:.2f}x")
        if ref_qps and q.get("seconds"):
            parts.append(f"queries/s {ref_qps / (q['n_queries'] / q['seconds']):.2f}x")
        print(f"  vs {name}: " + (", ".join(parts) if parts else "n/a"))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200_000, help="number of documents (default 200000)")
    p.add_argument("--vocab", type=int, default=300_000, help="vocabulary size (default 300000)")
    p.add_argument("--mean-len", type=float, default=50.0, help="mean document length (default 50)")
    p.add_argument("--queries", type=int, default=1000, help="number of queries (default 1000)")
    p.add_argument("--seed", type=int, default=12345, help="RNG seed (default 12345)")
    p.add_argument("--topk", type=int, default=10, help="n for get_topk (default 10)")
    p.add_argument("--repeat", type=int, default=3, help="query batch runs, best is kept (default 3)")
    p.add_argument("--models", default="BM25",
                   help="comma-separated labels from QUILLRANK_MODELS, or 'all' (default BM25)")
    p.add_argument("--peers", action="store_true", help="also measure bm25s and rank_bm25 when importable")
    p.add_argument("--peer-queries", type=int, default=100,
                   help="queries given to rank_bm25, which scores in pure Python (default 100)")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed per step (default 3600)")
    p.add_argument("--mem-limit-gb", type=float, default=None,
                   help="address-space budget per measured step, GiB (default 80%% of MemAvailable; 0 = none)")
    args = p.parse_args()

    selected = [s.strip() for s in args.models.split(",") if s.strip()]
    subjects = quillrank_subjects(selected)
    if args.peers:
        subjects += peer_subjects(args.peer_queries)
    if not subjects:
        sys.exit("nothing to measure")

    work = make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed)
    gc.collect()
    status = proc_status()
    cells = work.distinct_terms * args.docs
    print(f"corpus: {args.docs:,} docs, {work.total_tokens:,} tokens, {work.empty_docs:,} empty, "
          f"{work.distinct_terms:,} distinct terms of {args.vocab:,} (seed {args.seed}, {work.seconds:.1f} s)")
    print(f"queries: {len(work.queries):,}, {sum(map(len, work.queries)) / max(1, len(work.queries)):.2f} tokens "
          f"on average; top-{args.topk}, best of {args.repeat}")
    print(f"terms x docs = {cells:,.0f} (a dense float64 table of that shape: {cells * 8 / 2**30:,.1f} GiB)")

    if args.mem_limit_gb is None:
        avail = mem_available_bytes()
        budget = int(avail * 0.8) if avail else None
    else:
        budget = int(args.mem_limit_gb * 2**30) or None
    as_limit = status["VmSize"] + budget if budget else None
    peak_mode = "VmHWM after clear_refs" if reset_peak_rss() else "getrusage maxrss in a fresh fork"
    print(f"parent RSS {status['VmRSS'] / 2**20:,.0f} MiB; peak growth via {peak_mode}; "
          f"per-step budget {'none' if not budget else f'{budget / 2**30:.1f} GiB'}; timeout {args.timeout:.0f} s\n")

    rows = []
    for subject in subjects:
        print(f"measuring {subject.name} ...", flush=True)
        rows.append((subject.name, bench_subject(subject, work, args, as_limit), subject.is_peer))

    print()
    print_table([(n, r) for n, r, _ in rows], work.total_tokens, args.topk)
    if any(not (r.get("build") or {}).get("exact_peak", True) for _, r, _ in rows):
        print("  * peak may be understated: this process had peaked higher before the step")
    print_ratios(rows)


if __name__ == "__main__":
    main()
