#!/usr/bin/env python3
"""Build speed, query speed and memory of every quillrank class against bm25s and rank_bm25.

Generates a seeded synthetic corpus (exponential document lengths, Zipf(1.1)
term ranks, 200,000 documents by default; see common/workload.py) and, in one
run on the same token lists and queries:

  * every single-field class (TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T,
    each with its default parameters), bm25s and rank_bm25: set_model / index
    seconds, tokens per second and peak RSS growth, then get_topk(queries, 10) /
    retrieve(k=10) queries per second and the peak RSS growth of the batch;
  * BM25F on a two-field version of the corpus (a title field, then the
    original document as the body).

It prints plain tables, then markdown tables ready for the README and the
ratios of every class against bm25s; with --chart it also draws the build and
query throughput of every class and peer as a PNG bar chart.

    python benchmarks/bench_bm25.py                     # everything, full size
    python benchmarks/bench_bm25.py --docs 20000        # quick run
    python benchmarks/bench_bm25.py --chart docs/benchmark.png
    python benchmarks/bench_bm25.py --models BM25 --no-peers

Every measured step runs in a forked child (see common/measure.py) so that its
peak memory is its own, and under an address-space cap so that a model that
wants more memory than the machine has fails with MemoryError instead of
waking the OOM killer. bench_files.py measures the model files of the same
corpus.
"""

import argparse
import gc
import os
import sys
from collections import Counter
from itertools import chain

import numpy as np

from common import peers, workload
from common.measure import address_budget, best_of, load_note, measured, proc_status, reset_peak_rss, run_isolated
from common.report import fmt_mib, fmt_num, fmt_x, machine_line, markdown_table, plain_table, write_markdown
from common.workload import QUERY_LEN_RANGE, TITLE_LEN_RANGE

# What the README promises against bm25s, per single-field class.
TARGET_BUILD_SPEEDUP = 3.0  # bm25s index seconds / set_model seconds, at least
TARGET_QPS_RATIO = 2.0  # get_topk q/s / bm25s retrieve q/s, at least
TARGET_RSS_RATIO = 2.0  # set_model peak RSS growth / bm25s index peak, at most


# --------------------------------------------------------------------------
# Measurement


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

    # The queries run in a grandchild forked from the child that built the
    # model, so that their peak is theirs alone too.
    def build_step():
        model, st = measured(lambda: subject.build(work))
        out = {"build": st}
        if st["error"] is None:
            out["query"] = run_isolated(lambda: query_step(model), args.timeout)
        return out

    return run_isolated(build_step, args.timeout, as_limit)


# --------------------------------------------------------------------------
# Reporting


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


def environment_line(args, work):
    return (f"{args.docs:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"{len(work.queries):,} queries of {QUERY_LEN_RANGE[0]}-{QUERY_LEN_RANGE[1]} tokens, seed {args.seed}; "
            f"top-{args.topk}, fastest of {args.rounds * args.repeat} batches; one thread; {machine_line()}")


# --------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200_000, help="number of documents (default 200000)")
    workload.add_options(p, titles=True)
    p.add_argument("--topk", type=int, default=10, help="n for get_topk (default 10)")
    p.add_argument("--repeat", type=int, default=3, help="query batch runs, best is kept (default 3)")
    p.add_argument("--rounds", type=int, default=1,
                   help="measure every subject this many times, interleaved, keeping the fastest "
                        "(default 1; raise it on a busy machine)")
    p.add_argument("--models", default="all",
                   help="comma-separated labels from common.peers.QUILLRANK_MODELS, or 'all' (default all)")
    p.add_argument("--peers", action=argparse.BooleanOptionalAction, default=True,
                   help="also measure bm25s and rank_bm25 when importable (default on)")
    p.add_argument("--peer-queries", type=int, default=100,
                   help="queries given to rank_bm25, which scores in pure Python (default 100)")
    p.add_argument("--bm25f", action=argparse.BooleanOptionalAction, default=True,
                   help="also measure BM25F on titles + bodies (default on)")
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
    subjects = peers.quillrank_subjects(selected, args.bm25f)
    if args.peers:
        subjects += [s for s in (peers.bm25s_subject(), peers.rank_bm25_subject(args.peer_queries)) if s]
    if not subjects:
        sys.exit("nothing to measure")

    work = workload.make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed, args.titles)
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

    as_limit, budget = address_budget(args.mem_limit_gb)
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

    print()
    print(load_note("end"))
    print_plain(rows, work, args.topk)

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
    write_markdown(args.markdown, text)
    if args.chart:
        write_chart(plt, args.chart, rows, work, args)
        print(f"chart written to {args.chart}")


if __name__ == "__main__":
    main()
