#!/usr/bin/env python3
"""Top-10 query speed: quillrank against bm25s, PISA and tantivy, in one run.

On the seeded Zipf corpus of the other benchmarks (common/workload.py; 200,000 documents of about 50
tokens by default, 1,000 queries of 2-5 tokens), for each corpus size given,
every library answers the same queries over the same token lists, top-10, on
one query thread:

  * quillrank: each class of --classes (BM25 by default) built with
    set_model(corpus) at the default thread count, then, with
    set_num_threads(1), get_topk(queries, 10) over all the queries in one
    batch. Twice per class: with top-k pruning at its default ("auto": the
    scorer skips documents that cannot reach the best 10 where that pays) and
    with pruning off ("never": every query takes the exhaustive path). Every
    answer of either mode is compared with the class's first one, scores as
    bytes and positions, and the report says whether they all agreed;
  * bm25s (method="atire", numba backend where installed, as bench_bm25.py
    runs it; see common/peers.py): index(corpus), then retrieve(queries, k=10), one batch on one
    thread;
  * PISA through pyterrier-pisa: the tokens joined by spaces, no stemming and
    no stopwords, indexed with threads=1 (2 workers), the WAND data and the
    compressed index built by a first retriever (as bench_memory.py builds
    them); a retriever at pyterrier-pisa's defaults (BM25 with its k1 and b,
    block_max_wand) answers a frame of all the queries with threads=1, that
    is one query after another on one thread;
  * tantivy: the same joined text in a field with the "whitespace" tokenizer,
    term frequencies without positions, written at tantivy-py's writer
    defaults (as bench_memory.py builds it); each query is parsed and searched
    on its own for its top 10 by one searcher on one thread, without a hit
    count.

Every timed call starts from the token lists: joining them into the text that
PISA and tantivy parse is part of their time. PISA's and tantivy's indexes are
built in a child process each, so that what their builds allocate goes with
the child; the index stays on disk and this process opens it. Build seconds
are printed but are not what is compared here (bench_bm25.py and
bench_memory.py measure builds).

Every library answers all the queries once untimed, then --repeat rounds
(default 5) each time every library once in turn, so that a busy spell on the
machine slows them alike; a library's figure is its fastest round, in queries
per second.

    PYTHONPATH=/work/bd python benchmarks/bench_topk.py                           # 200,000 docs, BM25
    PYTHONPATH=/work/bd python benchmarks/bench_topk.py --docs 200000 1000000
    PYTHONPATH=/work/bd python benchmarks/bench_topk.py --classes BM25,BM25L,BM25Plus,TFIDF,BM25T
    PYTHONPATH=/work/bd python benchmarks/bench_topk.py --docs 20000 --repeat 2   # quick run

It prints one markdown table per corpus size (queries per second and the
ratio to quillrank.BM25 at its default), then the ratios of each class with
pruning against every peer and against itself without pruning, the check of
the two modes' answers, and the machine and versions. A peer that is not
installed, or fails, is left out with a note.
"""

import argparse
import contextlib
import gc
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np

from common import workload
from common.measure import load_note, run_isolated, same_answers, timed, trim_heap
from common.peers import (PISA_THREADS, SINGLE_FIELD, bm25s_subject, importable, joined, output_to, pisa_index,
                          pisa_queries, quillrank_subjects, write_tantivy_index)
from common.report import (command_line, fmt_num, fmt_x, installed, machine_line, markdown_table, ratio,
                           write_markdown)
from common.workload import QUERY_LEN_RANGE, SEED, TOPK

# Peer name on the command line -> the module it needs.
PEERS = {"bm25s": "bm25s", "pisa": "pyterrier_pisa", "tantivy": "tantivy"}
# (row suffix, quillrank._core._set_pruning mode)
MODES = (("pruning auto (default)", "auto"), ("pruning never (exhaustive)", "never"))


@dataclass
class Runner:
    """One row of the table: a library, or a quillrank class in one pruning mode."""

    name: str
    short: str  # for the progress lines and the ratio table's header
    answer: Callable[[], Any]  # every query once, top-10
    build_note: str  # what the build cost, for the report
    label: str = ""  # quillrank class label, "" for a peer
    pruning: Optional[str] = None  # quillrank's pruning mode during the call
    best: Optional[float] = None  # fastest round, seconds
    error: Optional[str] = None


@dataclass
class Setup:
    """What every corpus size measures."""

    subjects: list  # quillrank classes, common.peers.Subject each
    build_threads: int  # quillrank's thread count for set_model
    peers: list  # names from PEERS whose module imports
    bm25s: Any  # the bm25s subject, None when bm25s is left out
    notes: list  # on the peers left out


@contextlib.contextmanager
def pruning(mode):
    """quillrank's top-k pruning set to `mode` for a while, then back to "auto"."""
    if mode is None:
        yield
        return
    from quillrank import _core

    _core._set_pruning(mode)
    try:
        yield
    finally:
        _core._set_pruning("auto")


# --------------------------------------------------------------------------
# Building, one library at a time


def quillrank_runners(subjects, work, build_threads):
    import quillrank

    runners = []
    for subject in subjects:
        quillrank.set_num_threads(build_threads)
        model, seconds = timed(lambda: subject.build(work))
        gc.collect()
        trim_heap()
        note = f"quillrank.{subject.name} set_model {seconds:.1f} s ({build_threads} threads)"
        for suffix, mode in MODES:
            runners.append(Runner(f"quillrank.{subject.name}, {suffix}", f"quillrank.{subject.name} {mode}",
                                  lambda model=model: model.get_topk(work.queries, TOPK),
                                  note, label=subject.name, pruning=mode))
    quillrank.set_num_threads(1)
    return runners


def bm25s_runner(peer, work):
    model, seconds = timed(lambda: peer.build(work))
    gc.collect()
    trim_heap()
    return Runner(peer.name, peer.name, lambda: peer.query(model, work.queries, TOPK),
                  f"{peer.name} index {seconds:.1f} s")


def built_in_child(build, work, path, args):
    """Run build(work, path) in a forked child; returns its seconds, or raises with its error."""

    def child():
        _, seconds = timed(lambda: build(work, path))
        return {"seconds": seconds}

    res = run_isolated(child, args.timeout)
    if res.get("error"):
        raise RuntimeError(res["error"])
    return res["seconds"]


def build_pisa(work, path):
    log = os.path.join(os.path.dirname(path), "pisa.log")
    with output_to(log):
        index = pisa_index(path)
        index.index({"docno": str(i), "text": text} for i, text in enumerate(joined(work)))
        index.bm25(num_results=TOPK, threads=1)  # builds the WAND data and the compressed index


def pisa_runner(work, scratch, args):
    path = os.path.join(scratch, "pisa")
    seconds = built_in_child(build_pisa, work, path, args)
    index = pisa_index(path)
    with output_to(os.path.join(scratch, "pisa.log")):
        retriever = index.bm25(num_results=TOPK, threads=1)
    params = ", ".join(f"{k.removeprefix('bm25_')} {v}" for k, v in retriever.retr_args.items())

    def answer():
        return retriever(pisa_queries(work.queries))

    algorithm = retriever.query_algorithm.value
    return Runner(f"PISA {algorithm} (pyterrier-pisa; BM25 {params}, {index.index_encoding.value})",
                  f"PISA {algorithm}", answer,
                  f"PISA parse, invert, WAND data and compression {seconds:.1f} s "
                  f"({PISA_THREADS + 1} workers)")


def tantivy_runner(work, scratch, args):
    import tantivy

    path = os.path.join(scratch, "tantivy")
    seconds = built_in_child(write_tantivy_index, work, path, args)
    index = tantivy.Index.open(path)
    searcher = index.searcher()

    def answer():
        # No hit count: tantivy can count the matches only by visiting every
        # one of them, which a top-10 search does not need.
        return [searcher.search(index.parse_query(" ".join(q), ["body"]), TOPK, count=False).hits
                for q in work.queries]

    return Runner("tantivy (BM25 k1 1.2, b 0.75)", "tantivy", answer,
                  f"tantivy index {seconds:.1f} s (writer defaults, {searcher.num_segments} segments)")


def peer_runners(names, bm25s_peer, work, scratch, args):
    """The runners of the peers named, built one after the other, and notes on those that failed."""
    makers = {"bm25s": lambda: bm25s_runner(bm25s_peer, work),
              "pisa": lambda: pisa_runner(work, scratch, args),
              "tantivy": lambda: tantivy_runner(work, scratch, args)}
    runners, notes = [], []
    for name in names:
        print(f"  building {name} ...", flush=True)
        try:
            runners.append(makers[name]())
        except Exception as exc:  # a peer that fails to build is left out, not fatal
            notes.append(f"{name}: build failed, left out ({type(exc).__name__}: {exc})"[:300])
            print(f"    ! {notes[-1]}", flush=True)
            continue
        print(f"    {runners[-1].build_note}", flush=True)
    return runners, notes


# --------------------------------------------------------------------------
# Timing


def as_arrays(answer):
    scores, positions = answer
    return np.asarray(scores, dtype=np.float64), np.asarray(positions, dtype=np.int64)


def first_difference(got, expected):
    """Index of the first query whose top-10 differs (scores as bytes, or positions)."""
    for i, (gs, gp, es, ep) in enumerate(zip(*got, *expected)):
        if gs.tobytes() != es.tobytes() or not np.array_equal(gp, ep):
            return i
    return min(len(got[0]), len(expected[0]))


class ModeCheck:
    """Every answer of one quillrank class, in either mode, against its first answer."""

    def __init__(self):
        self.expected = None  # (mode, (scores, positions)) of the first answer
        self.runs = 0
        self.differing = []  # (mode, round, first differing query)

    def add(self, mode, round_name, answer):
        arrays = as_arrays(answer)
        self.runs += 1
        if self.expected is None:
            self.expected = (mode, arrays)
        elif not same_answers(arrays, self.expected[1]):
            self.differing.append((mode, round_name, first_difference(arrays, self.expected[1])))

    def verdict(self, label, n_queries):
        if not self.differing:
            return (f"quillrank.{label}: pruning auto and never gave the same top-{TOPK} for all "
                    f"{n_queries:,} queries in all {self.runs} runs (scores compared as bytes, and positions)")
        shown = "; ".join(f"{mode} in the {where}, first at query {q}" for mode, where, q in self.differing[:5])
        return (f"quillrank.{label}: DIFFERENT top-{TOPK} in {len(self.differing)} of {self.runs} runs "
                f"against the first answer (pruning {self.expected[0]}, untimed round): {shown}")


def run_round(runners, checks, round_name):
    """Every runner once; returns its seconds per runner (None where it failed)."""
    out = []
    for r in runners:
        if r.error:
            out.append(None)
            continue
        gc.collect()
        try:
            with pruning(r.pruning):
                answer, seconds = timed(r.answer)
        except Exception as exc:  # a peer that fails is reported, the others go on
            r.error = f"{type(exc).__name__}: {exc}"[:200]
            out.append(None)
            continue
        if r.label:
            checks[r.label].add(r.pruning, round_name, answer)
        del answer
        out.append(seconds)
    return out


def bench_size(docs, setup, args, directory):
    work = workload.make_workload(docs, seed=args.seed)
    gc.collect()
    print(f"\n{docs:,} documents: {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
          f"{len(work.queries):,} queries, made in {work.seconds:.1f} s", flush=True)
    print(load_note("start"), flush=True)
    scratch = tempfile.mkdtemp(prefix="bench-topk-", dir=directory)
    try:
        peer_rows, notes = peer_runners(setup.peers, setup.bm25s, work, scratch, args)
        notes = setup.notes + notes
        print("  building quillrank ...", flush=True)
        runners = quillrank_runners(setup.subjects, work, setup.build_threads) + peer_rows
        for note in dict.fromkeys(r.build_note for r in runners if r.label):
            print(f"    {note}", flush=True)
        checks = {s.name: ModeCheck() for s in setup.subjects}

        run_round(runners, checks, "untimed round")
        for i in range(args.repeat):
            seconds = run_round(runners, checks, f"round {i + 1}")
            for r, s in zip(runners, seconds):
                if s is not None and (r.best is None or s < r.best):
                    r.best = s
            print(f"  round {i + 1} of {args.repeat}: " + ", ".join(
                f"{r.short} {fmt_num(s, '.3f')} s" for r, s in zip(runners, seconds)), flush=True)
        print(load_note("end"), flush=True)
        rows = [{"name": r.name, "short": r.short, "label": r.label, "pruning": r.pruning,
                 "build": r.build_note, "error": r.error,
                 "qps": len(work.queries) / r.best if r.best and not r.error else None} for r in runners]
        verdicts = [checks[s.name].verdict(s.name, len(work.queries)) for s in setup.subjects]
        for line in verdicts:
            print(f"  {line}", flush=True)
        notes += [f"{r.name}: failed while querying, left out ({r.error})" for r in runners if r.error]
        environment = environment_line(docs, work, args)
        del runners, peer_rows, checks
    finally:
        gc.collect()
        trim_heap()
        shutil.rmtree(scratch, ignore_errors=True)
    return {"docs": docs, "rows": rows, "verdicts": verdicts, "notes": notes, "environment": environment}


# --------------------------------------------------------------------------
# Reporting


def environment_line(docs, work, args):
    import quillrank

    return (f"{docs:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"{len(work.queries):,} queries of {QUERY_LEN_RANGE[0]}-{QUERY_LEN_RANGE[1]} tokens, seed "
            f"{args.seed}; top-{TOPK}, fastest of {args.repeat} interleaved rounds after an untimed one; "
            f"one query thread; {machine_line()}; "
            + ", ".join(installed(("tantivy", "pyterrier-pisa")) + [f"quillrank {quillrank.__version__}"]))


def reference(rows):
    """quillrank.BM25's default row, else the first class's default row, else None."""
    defaults = [r for r in rows if r["label"] and r["pruning"] == "auto"]
    return next((r for r in defaults if r["label"] == "BM25"), defaults[0] if defaults else None)


def speed_table(rows):
    ref = reference(rows)
    ref_name = f"quillrank.{ref['label']}, default" if ref else "quillrank"
    header = ["library / mode", f"top-{TOPK} q/s", f"× {ref_name}"]
    lines = [[r["name"], fmt_num(r["qps"], ",.0f"), fmt_x(ratio(r["qps"], ref and ref["qps"]))]
             for r in rows if not r["error"]]
    return markdown_table(header, lines)


def pruning_table(rows):
    peers = [r for r in rows if not r["label"] and not r["error"]]
    header = ["quillrank class, pruning auto"] + [f"/ {p['short']}" for p in peers] + \
             ["/ itself, pruning never"]
    lines = []
    for r in rows:
        if not r["label"] or r["pruning"] != "auto":
            continue
        never = next((x for x in rows if x["label"] == r["label"] and x["pruning"] == "never"), None)
        lines.append([f"quillrank.{r['label']}"] + [fmt_x(ratio(r["qps"], p["qps"])) for p in peers]
                     + [fmt_x(ratio(r["qps"], never and never["qps"]))])
    return markdown_table(header, lines) if lines else None


def report(sizes):
    md = [f"Command: `{command_line()}`", ""]
    for size in sizes:
        rows = size["rows"]
        md += [f"### Top-{TOPK} queries per second, {size['docs']:,} documents", "",
               speed_table(rows), ""]
        table = pruning_table(rows)
        if table:
            md += ["Queries per second of each quillrank class with pruning over each peer's, and over its "
                   "own with pruning off:", "", table, ""]
        md += [f"Answers: {v}." for v in size["verdicts"]] + [""]
        builds = list(dict.fromkeys(r["build"] for r in rows))
        md += ["Builds (not timed in the tables): " + "; ".join(builds) + ".", ""]
        if size["notes"]:
            md += [f"! {n}" for n in size["notes"]] + [""]
        md += [f"Benchmark: {size['environment']}.", ""]
    return "\n".join(md).rstrip() + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, nargs="+", default=[200_000],
                   help="corpus sizes, one run each (default 200000)")
    p.add_argument("--classes", default="BM25",
                   help=f"comma-separated quillrank classes, of {', '.join(SINGLE_FIELD)} (default BM25)")
    p.add_argument("--repeat", type=int, default=5,
                   help="timed rounds, every library once in each; the fastest is kept (default 5)")
    p.add_argument("--peers", nargs="*", default=list(PEERS), choices=list(PEERS),
                   help="peers to measure (default: all of them; none with a bare --peers)")
    p.add_argument("--seed", type=int, default=SEED, help=f"corpus and query seed (default {SEED})")
    p.add_argument("--dir", default=None, help="where PISA and tantivy write their indexes (default: a temp dir)")
    p.add_argument("--markdown", default=None, help="also write the report to this file")
    p.add_argument("--timeout", type=float, default=3600.0,
                   help="seconds allowed to each PISA or tantivy build (default 3600)")
    args = p.parse_args()
    selected = list(dict.fromkeys(s.strip() for s in args.classes.split(",") if s.strip()))
    unknown = [s for s in selected if s not in SINGLE_FIELD]
    if unknown or not selected:
        p.error(f"--classes takes {', '.join(SINGLE_FIELD)}; got {args.classes!r}")
    if args.repeat < 1:
        p.error("--repeat must be at least 1")

    print(f"command: {command_line()}")
    import quillrank

    # In the order given, so that the table does too.
    subjects = sorted(quillrank_subjects(selected, False), key=lambda s: selected.index(s.name))
    if not subjects:
        sys.exit("none of the classes is available")
    names = [name for name in dict.fromkeys(args.peers) if importable(PEERS[name], name)]
    # The reference peer; making it compiles numba's scorer once, here.
    bm25s = bm25s_subject() if "bm25s" in names else None
    setup = Setup(subjects, quillrank.get_num_threads(), names, bm25s,
                  [f"{name}: not importable here, left out" for name in dict.fromkeys(args.peers)
                   if name not in names])
    directory = tempfile.mkdtemp(prefix="quillrank-topk-", dir=args.dir)
    try:
        sizes = [bench_size(docs, setup, args, directory) for docs in args.docs]
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    text = report(sizes)
    print("\n" + text)
    write_markdown(args.markdown, text)


if __name__ == "__main__":
    main()
