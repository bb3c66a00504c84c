#!/usr/bin/env python3
"""Thread scaling benchmark for quillrank: the native pool and the GIL.

Runs on the seeded workload of the other benchmarks (common/workload.py;
200,000 Zipf documents,
1,000 queries of 2-5 tokens by default) and measures, in one run:

  * get_topk(queries, n=10) queries per second with the native pool at 1, 2
    and (oversubscribed) more threads than cores;
  * BM25 set_model seconds and peak RSS growth at the same thread counts, each
    build in its own forked child so that every peak is its own;
  * two Python threads, each querying its own model object in get_topk
    batches, against the same work done one after the other, with the native
    pool at 1 thread (so all the parallelism comes from releasing the GIL);
  * get_scores of the whole query batch: the size of the returned lists
    against the peak RSS growth of the call, at two batch sizes, so that a
    buffer that grows with the batch shows;
  * get_scores throughput at 1 and 2 threads.

Every timing is the fastest of several runs, thread counts interleaved, and
the CPU time the process used over the same run is shown as "cores busy".
It prints a markdown table of the figures with the targets, a scaling table
and an Amdahl estimate of how the figures carry over to more cores.

    PYTHONPATH=/work/bd python benchmarks/bench_threads.py            # full size
    PYTHONPATH=/work/bd python benchmarks/bench_threads.py --quick    # smoke run
    PYTHONPATH=/work/bd python benchmarks/bench_threads.py --docs 50000 --no-scores-memory
"""

import argparse
import gc
import os
import sys
import threading
import time

from common import workload
from common.measure import address_budget, best_of, load_note, measured, run_isolated, timed
from common.report import fmt_mib, fmt_num, fmt_x, markdown_table, ratio, write_markdown

TARGET_TOPK_SPEEDUP = 1.8  # get_topk q/s at 2 threads / at 1 thread, at least
TARGET_BUILD_SPEEDUP = 1.5  # set_model seconds at 1 thread / at 2 threads, at least
TARGET_BUILD_RSS = 1.10  # set_model peak RSS growth at 2 threads / at 1 thread, at most
TARGET_PYTHREADS = 1.8  # one-after-the-other seconds / two Python threads' seconds, at least
# get_scores: peak RSS growth is the result plus a buffer that does not grow
# with the batch. The buffer of the full batch may exceed the quarter batch's
# by at most this much, and the peak may be at most this multiple of the result.
TARGET_SCORES_BUFFER_GROWTH = 32 * 2**20
TARGET_SCORES_PEAK_RATIO = 1.10
FLAT_BAND = 0.10  # oversubscribed q/s within this share of the 2-thread figure counts as flat

# A float object is 24 bytes, and pymalloc hands out blocks in multiples of 16
# bytes on 64-bit builds (CPython 3.8 and later), so each one takes 32.
PYMALLOC_ALIGNMENT = 16
FLOAT_BLOCK = -(-sys.getsizeof(1.0) // PYMALLOC_ALIGNMENT) * PYMALLOC_ALIGNMENT


# --------------------------------------------------------------------------
# The native pool


def affinity_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def use_threads(n):
    """Set the native pool to n threads; returns the count in force."""
    import quillrank

    quillrank.set_num_threads(n)
    return quillrank.get_num_threads()


def _spin(seconds):
    """Count loop turns for `seconds` of wall time: a pure CPU load."""
    n, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        for _ in range(1000):
            pass
        n += 1
    return n


def machine_ceiling(seconds=0.5, rounds=3):
    """How much more work two busy processes get done than one, right now.

    2.0 is an idle 2-core machine; other jobs push it down. Each count's
    best of `rounds` tries, one process and then two at once, alternating.
    """
    def run(k):
        pipes, pids = [], []
        for _ in range(k):
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                os.write(w, str(_spin(seconds)).encode())
                os._exit(0)
            os.close(w)
            pipes.append(r)
            pids.append(pid)
        total = 0
        for r, pid in zip(pipes, pids):
            with os.fdopen(r) as f:
                total += int(f.read() or 0)
            os.waitpid(pid, 0)
        return total

    one = two = 0
    for _ in range(rounds):
        one = max(one, run(1))
        two = max(two, run(2))
    return two / one if one else 0.0


def pin_module():
    """Copy the quillrank package found on sys.path to a private directory searched first.

    Returns where its native module came from and when it was built. The copy
    is removed when the run ends.
    """
    import atexit
    import glob
    import shutil
    import tempfile

    # The first quillrank package on sys.path with its native module, as
    # import would find it (without loading it).
    origin = next((found[0] for d in sys.path
                   for found in [glob.glob(os.path.join(d or ".", "quillrank", "_core.*.so"))] if found), None)
    if origin is None:
        sys.exit("quillrank package not found on sys.path (set PYTHONPATH to the build directory)")
    origin = os.path.abspath(origin)
    st = os.stat(origin)
    tmp = tempfile.mkdtemp(prefix="quillrank-threads-")
    atexit.register(shutil.rmtree, tmp, True)
    shutil.copytree(os.path.dirname(origin), os.path.join(tmp, "quillrank"))
    if os.stat(origin).st_mtime_ns != st.st_mtime_ns:
        sys.exit(f"{origin} changed while being copied; run again once the build is done")
    sys.path.insert(0, tmp)
    return {"origin": origin, "built": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(st.st_mtime))}


def timed_cpu(fn):
    """(value, wall seconds, process CPU seconds over all threads) of one call."""
    gc.collect()
    c0 = time.process_time()
    value, wall = timed(fn)
    return value, wall, time.process_time() - c0


def build_bm25(corpus):
    import quillrank

    model = quillrank.BM25()
    model.set_model(corpus)
    return model


# --------------------------------------------------------------------------
# Steps; each runs in a forked child (run_isolated)


def probe_step(work, topk):
    """The pool's default size, and whether it still works in a child forked after use."""
    import quillrank

    out = {"affinity": affinity_cores(), "file": quillrank.__file__, "default": quillrank.get_num_threads()}
    small = work.corpus[:2000]
    queries = work.queries[:50]
    model = build_bm25(small)
    use_threads(2)
    expected = model.get_topk(queries, min(topk, len(small)))

    def after_fork():
        use_threads(2)
        again = build_bm25(small)
        return {"same": again.get_topk(queries, min(topk, len(small))) == expected}

    res = run_isolated(after_fork, 60)
    out["fork"] = "ok" if res.get("same") else ("DIFFERENT results" if "same" in res else res.get("error", "?"))
    return out


def query_step(work, args, counts):
    """get_topk at every thread count and get_scores at 1 and 2, one model, interleaved."""
    model = build_bm25(work.corpus)
    queries = work.queries
    sub = work.queries[: args.scores_queries]
    topk = {t: None for t in counts}
    scores = {t: None for t in (1, 2)}
    same = {}
    usable = [t for t in counts if use_threads(t) == t]

    # Warm-up at every count (the pool may start its threads lazily), and the
    # results at every count checked against one thread's.
    use_threads(1)
    ref_topk = model.get_topk(queries, args.topk)
    ref_scores = model.get_scores(sub[:5]) if args.scores_throughput else None
    for t in usable:
        use_threads(t)
        same[t] = model.get_topk(queries, args.topk) == ref_topk
        if args.scores_throughput and t in scores:
            same[t] = same[t] and model.get_scores(sub[:5]) == ref_scores

    for rep in range(args.repeat):
        order = usable if rep % 2 == 0 else usable[::-1]
        for t in order:
            use_threads(t)
            res, wall, cpu = timed_cpu(lambda: model.get_topk(queries, args.topk))
            same[t] = same[t] and res == ref_topk
            if topk[t] is None or wall < topk[t][0]:
                topk[t] = (wall, cpu)
        if not args.scores_throughput:
            continue
        for t in (order if rep % 2 == 0 else order[::-1]):
            if t not in scores:
                continue
            use_threads(t)
            res, wall, cpu = timed_cpu(lambda: model.get_scores(sub))
            same[t] = same[t] and res[:5] == ref_scores
            del res
            if scores[t] is None or wall < scores[t][0]:
                scores[t] = (wall, cpu)
    return {"topk": topk, "scores": scores, "same": same,
            "n_queries": len(queries), "n_scores": len(sub)}


def pythreads_step(work, args):
    """Two Python threads, each with its own model, against the same work in turn."""
    import quillrank

    if use_threads(1) != 1:
        return {"error": "could not set the native pool to 1 thread"}
    models = [build_bm25(work.corpus), build_bm25(work.corpus)]
    batches = [work.queries[i:i + args.batch] for i in range(0, len(work.queries), args.batch)] * args.passes
    expected = models[0].get_topk(batches[-1], args.topk)

    def run(model, sink):
        last = None
        for batch in batches:
            last = model.get_topk(batch, args.topk)
        sink.append(last)

    def sequential():
        sink = []
        for m in models:
            run(m, sink)
        return sink

    def concurrent():
        sink, errors = [], []
        barrier = threading.Barrier(len(models) + 1)

        def worker(m):
            try:
                barrier.wait()
                run(m, sink)
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=worker, args=(m,)) for m in models]
        for th in threads:
            th.start()
        gc.collect()
        c0 = time.process_time()
        barrier.wait()
        t0 = time.perf_counter()
        for th in threads:
            th.join()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        if errors:
            raise errors[0]
        return sink, wall, cpu

    seq = conc = None
    same = True
    for rep in range(args.repeat):
        for which in (("seq", "conc") if rep % 2 == 0 else ("conc", "seq")):
            if which == "seq":
                sink, wall, cpu = timed_cpu(sequential)
                if seq is None or wall < seq[0]:
                    seq = (wall, cpu)
            else:
                sink, wall, cpu = concurrent()
                if conc is None or wall < conc[0]:
                    conc = (wall, cpu)
            same = same and all(s == expected for s in sink)
    return {"seq": seq, "conc": conc, "same": same, "calls": len(batches),
            "queries": sum(map(len, batches)), "pool": quillrank.get_num_threads()}


def build_step(work, t, topk):
    """One BM25 set_model at t native threads: seconds, CPU seconds and peak RSS growth."""
    got = use_threads(t)
    if got != t:
        return {"skipped": True}
    cpu = []

    def build():
        c0 = time.process_time()
        model = build_bm25(work.corpus)
        cpu.append(time.process_time() - c0)
        return model

    model, st = measured(build, settle=True)
    if st["error"] is None:
        st["cpu"] = cpu[0]
        st["check"] = model.get_topk(work.queries[:100], topk)
    return st


def result_bytes(rows):
    """(bytes, values, distinct float objects) of a list of lists of floats.

    Counted as sys.getsizeof of the outer list and of every row (header plus
    the pointer slots it holds), plus FLOAT_BLOCK bytes for every distinct
    float object within a row (the float's 24 bytes in pymalloc's 32-byte
    block). A float shared between rows would be counted once per row.
    """
    total, values, distinct = sys.getsizeof(rows), 0, 0
    for row in rows:
        total += sys.getsizeof(row)
        values += len(row)
        distinct += len(set(map(id, row)))
    return total + distinct * FLOAT_BLOCK, values, distinct


def scores_memory_step(work, t, n_queries):
    """Peak RSS growth of one get_scores call against the result it returns."""
    model = build_bm25(work.corpus)
    if use_threads(t) != t:
        return {"skipped": True}
    queries = work.queries[:n_queries]
    cpu = []

    def call():
        c0 = time.process_time()
        rows = model.get_scores(queries)
        cpu.append(time.process_time() - c0)
        return rows

    rows, st = measured(call, settle=True)
    if st["error"] is None:
        st["cpu"] = cpu[0]
        st["counted"], st["values"], st["distinct"] = result_bytes(rows)
    return st


# --------------------------------------------------------------------------
# Reporting


def plural(t):
    return f"{t} thread" + ("" if t == 1 else "s")


def verdict(ok):
    return "-" if ok is None else ("met" if ok else "MISSED")


def amdahl_fraction(speedup, n=2):
    """Parallel fraction f with 1 / ((1 - f) + f / n) = speedup, clipped to [0, 1]."""
    if not speedup:
        return None
    f = (1 - 1 / speedup) / (1 - 1 / n)
    return min(1.0, max(0.0, f))


def amdahl_speedup(f, cores):
    return 1 / ((1 - f) + f / cores)


def scaling_sentence(name, speedup, flat, cores):
    if speedup is None:
        return f"{name}: not measured at 2 threads."
    f = amdahl_fraction(speedup)
    proj = ", ".join(f"{c} cores {amdahl_speedup(f, c):.1f}×" for c in (4, 8, 16))
    line = (f"{name}: 1→2 threads {speedup:.2f}× ⇒ parallel fraction (Amdahl, f = 2·(1 − 1/S)) "
            f"{f * 100:.0f}%; projected {proj}")
    if speedup > 2:
        line += " (above 2× on 2 cores is noise in the 1-thread figure, so f is clipped and the projection is a ceiling)"
    if flat:
        parts = [f"{t} threads {x:.2f}×" for t, x in flat]
        ok = all(abs(x - 1) <= FLAT_BAND for _, x in flat)
        line += (f"; oversubscribed on {cores} cores, against 2 threads: " + ", ".join(parts)
                 + (" (flat)" if ok else f" (NOT flat: beyond ±{FLAT_BAND:.0%})"))
    return line + "."


def counted_step(fn, t, args, as_limit):
    """run_isolated(fn) of a step at t threads: its figures, or None (said why) when skipped or failed."""
    st = run_isolated(fn, args.timeout, as_limit)
    if st.get("skipped"):
        print(f"  skipped: the pool would not run {plural(t)}")
        return None
    if st.get("error"):
        print(f"  ! {st['error']}")
        return None
    return st


def same_check(a, b, merged):
    """best_of's merge of two builds: whether their answers (and the earlier rounds') agree."""
    merged["same"] = a.get("same", True) and a["check"] == b["check"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200_000, help="documents (default 200000)")
    workload.add_options(p)
    p.add_argument("--topk", type=int, default=10, help="n for get_topk (default 10)")
    p.add_argument("--threads", default=None,
                   help="native thread counts for get_topk and set_model, comma-separated (default 1,2 and "
                        "the oversubscribed cores+1 and 2×cores)")
    p.add_argument("--repeat", type=int, default=5, help="timed runs per query figure, fastest kept (default 5)")
    p.add_argument("--rounds", type=int, default=3,
                   help="set_model builds per thread count, each in its own process (default 3)")
    p.add_argument("--batch", type=int, default=100,
                   help="queries per get_topk call in the Python-threads figure (default 100)")
    p.add_argument("--passes", type=int, default=2,
                   help="times each Python thread goes through the queries (default 2)")
    p.add_argument("--scores-queries", type=int, default=100,
                   help="queries per get_scores call for the throughput figure (default 100)")
    p.add_argument("--scores-throughput", action=argparse.BooleanOptionalAction, default=True,
                   help="measure get_scores q/s at 1 and 2 threads (default on)")
    p.add_argument("--scores-memory", action=argparse.BooleanOptionalAction, default=True,
                   help="measure get_scores of every query: peak RSS growth against the result (default on)")
    p.add_argument("--quick", action="store_true",
                   help="smoke run: 20,000 documents, 200 queries, fewer repeats")
    p.add_argument("--timeout", type=float, default=1800.0, help="seconds allowed per step (default 1800)")
    p.add_argument("--mem-limit-gb", type=float, default=None,
                   help="address-space budget per step, GiB (default 80%% of MemAvailable; 0 = none)")
    p.add_argument("--markdown", default=None, help="also write the markdown report to this file")
    args = p.parse_args()
    if args.quick:
        args.docs = min(args.docs, 20_000)
        args.queries = min(args.queries, 200)
        args.repeat = min(args.repeat, 3)
        args.rounds = min(args.rounds, 2)
        args.scores_queries = min(args.scores_queries, 50)
        args.batch = min(args.batch, 50)

    cores = affinity_cores()
    counts = sorted({1, 2, cores + 1, 2 * cores} if args.threads is None
                    else {int(x) for x in args.threads.split(",") if x.strip()} | {1, 2})
    work = workload.make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed)
    gc.collect()
    as_limit, budget = address_budget(args.mem_limit_gb)
    print(f"corpus: {args.docs:,} docs, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms "
          f"(seed {args.seed}, {work.seconds:.1f} s); {len(work.queries):,} queries; top-{args.topk}")
    print(load_note("start"), flush=True)
    ceiling = [machine_ceiling()]
    print(f"machine ceiling now: two busy processes do {ceiling[0]:.2f}× the work of one", flush=True)

    # The parent never imports quillrank: every step forks from a process in
    # which the module (and so its pool) has not started, and imports it
    # afresh, so no step depends on the pool surviving a fork. The probe
    # checks that separately. Each step imports the same private copy of the
    # module, so a rebuild while the run goes on changes nothing in it.
    module = pin_module()
    probe = run_isolated(lambda: probe_step(work, args.topk), 300)
    if probe.get("error"):
        sys.exit(f"probe failed: {probe['error']}")
    probe["file"] = module["origin"]
    probe["built"] = module["built"]
    print(f"quillrank from {probe['file']} (built {probe['built']}; run on a copy); "
          f"{cores} cores in this process's affinity; thread counts {counts}")
    print(f"pool: default {probe['default']} threads (affinity {probe['affinity']}); "
          f"used, then forked, the child's results: {probe['fork']}")

    ceiling.append(machine_ceiling())
    print(f"measuring get_topk / get_scores at every thread count (machine ceiling {ceiling[-1]:.2f}×) ...",
          flush=True)
    q = run_isolated(lambda: query_step(work, args, counts), args.timeout, as_limit)
    if q.get("error"):
        print(f"  ! {q['error']}")
        q = {"topk": {}, "scores": {}, "same": {}}
    for t in counts:
        r = q["topk"].get(t)
        if r:
            print(f"  {plural(t)}: get_topk {len(work.queries) / r[0]:,.0f} q/s ({r[1] / r[0]:.2f} cores busy)"
                  f"{'' if q['same'].get(t, True) else '  RESULTS DIFFER FROM 1 THREAD'}")

    ceiling.append(machine_ceiling())
    print(f"measuring two Python threads, each with its own object (machine ceiling {ceiling[-1]:.2f}×) ...",
          flush=True)
    py = run_isolated(lambda: pythreads_step(work, args), args.timeout, as_limit)
    if py.get("error"):
        print(f"  ! {py['error']}")
    else:
        print(f"  one after the other {py['seq'][0]:.3f} s, concurrently {py['conc'][0]:.3f} s "
              f"({py['conc'][1] / py['conc'][0]:.2f} cores busy; native pool at {py['pool']})")

    ceiling.append(machine_ceiling())
    print(f"machine ceiling before the builds {ceiling[-1]:.2f}×")
    builds = {t: None for t in counts}
    for r in range(args.rounds):
        order = counts if r % 2 == 0 else counts[::-1]
        for t in order:
            print(f"measuring set_model at {plural(t)} (round {r + 1} of {args.rounds}) ...", flush=True)
            st = counted_step(lambda: build_step(work, t, args.topk), t, args, as_limit)
            if st is None:
                continue
            print(f"  {st['seconds']:.2f} s, {st['cpu'] / st['seconds']:.2f} cores busy, "
                  f"peak RSS growth {fmt_mib(st['peak_growth'], st['exact_peak'])} MiB")
            # Fastest build, worst peak; "same" holds while every round's answers agree.
            old = {"build": builds[t]} if builds[t] else None
            builds[t] = best_of(old, {"build": st}, steps=("build",), merge=same_check)["build"]
    ref_check = builds[1]["check"] if builds.get(1) else None
    for t, b in builds.items():
        if b:
            b["same"] = b.get("same", True) and b["check"] == ref_check

    mem = []
    if args.scores_memory:
        full = len(work.queries)
        sizes = sorted({max(1, full // 4), full})
        per_value = 8 + FLOAT_BLOCK
        need = full * args.docs * per_value * 1.3 + 1.5 * 2**30
        if budget and need > budget:
            print(f"get_scores memory: {full:,} queries × {args.docs:,} docs would need about "
                  f"{need / 2**30:.1f} GiB, over the {budget / 2**30:.1f} GiB budget; skipped "
                  f"(use --queries or --docs to shrink it)")
        else:
            for t in (1, 2):
                for n in sizes:
                    print(f"measuring get_scores memory: {n:,} queries × {args.docs:,} docs at {plural(t)} ...",
                          flush=True)
                    st = counted_step(lambda: scores_memory_step(work, t, n), t, args, as_limit)
                    if st is None:
                        continue
                    st["threads"], st["n"] = t, n
                    mem.append(st)
                    print(f"  {st['seconds']:.2f} s; result {st['counted'] / 2**20:,.0f} MiB counted, "
                          f"{st['rss_growth'] / 2**20:,.0f} MiB held; peak growth "
                          f"{fmt_mib(st['peak_growth'], st['exact_peak'])} MiB")

    ceiling.append(machine_ceiling())
    print()
    print(load_note("end"))
    print(f"machine ceiling at the end: {ceiling[-1]:.2f}×")
    report = make_report(args, work, cores, counts, probe, q, py, builds, mem, ceiling)
    print("\n" + report)
    write_markdown(args.markdown, report)


def make_report(args, work, cores, counts, probe, q, py, builds, mem, ceiling):
    nq = len(work.queries)
    topk = q.get("topk", {})
    qps = {t: nq / r[0] for t, r in topk.items() if r}
    busy = {t: r[1] / r[0] for t, r in topk.items() if r}
    bs = {t: b["seconds"] for t, b in builds.items() if b}
    bpeak = {t: b["peak_growth"] for t, b in builds.items() if b}
    sc = q.get("scores", {})
    sqps = {t: q["n_scores"] / r[0] for t, r in sc.items() if r}

    topk_x = ratio(qps.get(2), qps.get(1))
    build_x = ratio(bs.get(1), bs.get(2))
    rss_x = ratio(bpeak.get(2), bpeak.get(1))
    py_ok = py and not py.get("error") and py.get("seq") and py.get("conc")
    py_x = py["seq"][0] / py["conc"][0] if py_ok else None

    L = []
    L.append(f"Thread scaling on {args.docs:,} documents ({work.total_tokens:,} tokens, "
             f"{work.distinct_terms:,} distinct terms, seed {args.seed}), {nq:,} queries, top-{args.topk}; "
             f"{cores} cores; fastest of {args.repeat} runs per query figure and of {args.rounds} builds "
             f"(each in its own process, highest peak kept); native pool of "
             f"{probe['default']} threads by default; {probe['file']} built {probe['built']}."
             + " Machine ceiling (two busy processes' work / one's, about 2.0× when idle) at the start, before "
               "the query figures, the Python threads, the builds and at the end: "
             + ", ".join(f"{c:.2f}×" for c in ceiling)
             + "; under 1.9× other jobs took part of a core and the 2-thread figures are understated.")
    L.append("")
    L.append(markdown_table(
        ["figure", "1 thread", "2 threads", "2 vs 1", "target", "verdict"],
        [
            [f"`get_topk` n={args.topk}, {nq:,} queries: q/s", fmt_num(qps.get(1), ",.0f"),
             fmt_num(qps.get(2), ",.0f"), fmt_x(topk_x), f"≥ {TARGET_TOPK_SPEEDUP:.1f}×",
             verdict(None if topk_x is None else topk_x >= TARGET_TOPK_SPEEDUP)],
            ["`set_model` BM25: s", fmt_num(bs.get(1), ".2f"), fmt_num(bs.get(2), ".2f"),
             fmt_x(build_x) + (" faster" if build_x else ""), f"≥ {TARGET_BUILD_SPEEDUP:.1f}× faster",
             verdict(None if build_x is None else build_x >= TARGET_BUILD_SPEEDUP)],
            ["`set_model` BM25: peak RSS growth MiB", fmt_mib(bpeak.get(1)), fmt_mib(bpeak.get(2)),
             fmt_x(rss_x), f"≤ {TARGET_BUILD_RSS:.2f}×",
             verdict(None if rss_x is None else rss_x <= TARGET_BUILD_RSS)],
            [f"two Python threads, own object each, pool at 1 thread ({py['calls'] if py_ok else '-'} "
             f"`get_topk` calls of {args.batch} queries per thread): s",
             (f"{py['seq'][0]:.3f} in turn" if py_ok else "-"),
             (f"{py['conc'][0]:.3f} at once" if py_ok else "-"),
             fmt_x(py_x), f"≥ {TARGET_PYTHREADS:.1f}×",
             verdict(None if py_x is None else py_x >= TARGET_PYTHREADS)],
        ] + scores_memory_rows(mem) + [
            [f"`get_scores` {q.get('n_scores', '-')} queries: q/s (no target)", fmt_num(sqps.get(1), ",.1f"),
             fmt_num(sqps.get(2), ",.1f"), fmt_x(ratio(sqps.get(2), sqps.get(1))), "-", "-"],
        ]))
    L.append("")

    rows = []
    for t in counts:
        tag = f"{t}" + (" (oversubscribed)" if t > cores else "")
        same = [q.get("same", {}).get(t), builds.get(t, {}).get("same") if builds.get(t) else None]
        same = [s for s in same if s is not None]
        bt = builds.get(t)
        rows.append([tag, fmt_num(qps.get(t), ",.0f"), fmt_x(ratio(qps.get(t), qps.get(1))),
                     fmt_num(busy.get(t), ".2f"),
                     fmt_num(bs.get(t), ".2f"), fmt_x(ratio(bs.get(1), bs.get(t))),
                     fmt_num(bt["cpu"] / bt["seconds"] if bt else None, ".2f"),
                     fmt_mib(bpeak.get(t)),
                     "-" if not same else ("same as 1 thread" if all(same) else "DIFFERENT")])
    L.append(markdown_table(
        ["native threads", "`get_topk` q/s", "vs 1 thread", "cores busy", "`set_model` s", "vs 1 thread",
         "cores busy", "build peak MiB", "results"], rows))
    L.append("")
    L.append("Cores busy is the process's CPU seconds over the wall seconds of the same run. Results compare "
             "`get_topk` (and the first `get_scores` rows) of every count with one thread's, exactly.")
    L.append(f"The pool, used and then forked: the child's results {probe['fork']}.")
    if py_ok:
        L.append(f"Two Python threads: {py['queries']:,} queries each, {py['conc'][1] / py['conc'][0]:.2f} cores "
                 f"busy while concurrent; results {'same as' if py['same'] else 'DIFFERENT from'} one thread's.")
    if mem:
        L.append(f"`get_scores` result counted as sys.getsizeof of the outer list and of every row (56 bytes + "
                 f"8 per slot) plus {FLOAT_BLOCK} bytes per distinct float object within a row (24 bytes in a "
                 f"pymalloc block of {FLOAT_BLOCK}); held is the RSS still grown once the call is over and the C "
                 f"allocator trimmed, with the result alive; buffer = peak − held.")
        L.append("")
        L.append(markdown_table(
            ["threads", "queries", "values", "s", "result counted MiB", "held MiB", "peak growth MiB",
             "buffer MiB", "peak / counted", "dense float64 batch MiB"],
            [[str(m["threads"]), f"{m['n']:,}", f"{m['values']:,}", f"{m['seconds']:.2f}",
              fmt_mib(m["counted"]), fmt_mib(m["rss_growth"]),
              fmt_mib(m["peak_growth"], m["exact_peak"]),
              fmt_mib(max(0, m["peak_growth"] - m["rss_growth"])),
              fmt_x(m["peak_growth"] / m["counted"]), fmt_mib(m["values"] * 8)] for m in mem]))
    L.append("")
    flat = [(t, qps[t] / qps[2]) for t in counts if t > cores and t in qps and qps.get(2)]
    L.append("Scaling: " + scaling_sentence("get_topk", topk_x, flat, cores))
    bflat = [(t, bs[2] / bs[t]) for t in counts if t > cores and t in bs and bs.get(2)]
    L.append("Scaling: " + scaling_sentence("set_model", build_x, bflat, cores))
    if py_x is not None:
        L.append("Scaling: " + scaling_sentence("two Python threads", py_x, [], cores))
    L.append("Amdahl's projection assumes the machine's other jobs leave the cores free and memory bandwidth "
             "keeps up; with only 2 cores here, no figure beyond 2 is measured.")
    return "\n".join(L)


def scores_memory_rows(mem):
    if not mem:
        return [["`get_scores` all queries: peak RSS growth / result", "-", "-", "-",
                 "result + bounded buffer", "-"]]
    by = {(m["threads"], m["n"]): m for m in mem}
    full = max(m["n"] for m in mem)
    small = min(m["n"] for m in mem)
    cells, oks = [], []
    for t in (1, 2):
        m, s = by.get((t, full)), by.get((t, small))
        if not m:
            cells.append("-")
            continue
        buf = max(0, m["peak_growth"] - m["rss_growth"])
        r = m["peak_growth"] / m["counted"]
        ok = r <= TARGET_SCORES_PEAK_RATIO
        growth = None
        if s and s is not m:
            growth = buf - max(0, s["peak_growth"] - s["rss_growth"])
            ok = ok and growth <= TARGET_SCORES_BUFFER_GROWTH
        oks.append(ok)
        cells.append(f"{r:.2f}× ({m['counted'] / 2**20:,.0f} MiB result, buffer {buf / 2**20:,.0f} MiB"
                     + (f", {growth / 2**20:+,.0f} MiB vs {small:,} queries" if growth is not None else "") + ")")
    n_docs = by.get((1, full), mem[-1])["values"] // full
    return [[f"`get_scores` {full:,} × {n_docs:,}: peak RSS growth / result", cells[0], cells[1], "-",
             f"≤ {TARGET_SCORES_PEAK_RATIO:.2f}×, buffer grows ≤ {TARGET_SCORES_BUFFER_GROWTH // 2**20} MiB "
             f"from {small:,} to {full:,} queries", verdict(all(oks) if oks else None)]]


if __name__ == "__main__":
    main()
