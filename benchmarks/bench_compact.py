#!/usr/bin/env python3
"""Compact model files of quillrank against bm25s's saved indexes, in one run.

On the seeded Zipf corpus of the other benchmarks (common/workload.py; 200,000 documents of about 50
tokens by default, 1,000 queries of 2-5 tokens), for each corpus size given:

  * quillrank: every class at the sizes up to --all-classes-max-docs (BM25F
    with the workload's title field), BM25 alone above it. Each model is
    built, then saved with save_model(path, format="compact") and pickled;
    each load runs in a fresh process (see below): load_model(path) and
    load_model(path, mmap=True), the first get_topk(queries[:1], 10) after the
    mapped load, and every reloaded model's top-10 on all the queries compared
    bit for bit with the built model's. The plain load's peak RSS growth is
    set against the RSS growth that stays once it is done (the loaded model).
  * bm25s (ATIRE tf, the settings bench_bm25.py compares against) on the same
    token lists: index, save(dir), BM25.load(dir, mmap=False / True), the
    first retrieve after the mapped load, and the same checks.

File sizes are also given per posting: a posting is a distinct (document,
term) pair, so a corpus has the sum over its documents of their distinct
tokens. Seconds are the fastest of --repeat runs: every model is saved
--repeat times to a new file and each time once more over it (replacing a
file costs more on ext4, see build_and_save), then the loads go in --repeat rounds that each load every
file once in every mode, so that a busy spell slows all the libraries alike.
Builds and saves run in children forked from the benchmark's process, which
holds the corpus. Loads don't: a small loader process, forked at the start
before any corpus is generated and after bm25s's numba scorer was compiled for
both in-memory and mapped arrays, forks a fresh child for every load (both
libraries, plain and mmap, warm and cold); the queries and the built models'
answers are sent to it pickled, so no load shares a process with the corpus's
heap. Each save and load starts after an os.sync(), so that no earlier save's
dirty pages throttle it or are written back meanwhile. Loads are timed with the
files warm in the page cache, as a program that has just saved or read them
sees them, and, with --cold (the default), once more after the files' pages
have been evicted from the page cache with posix_fadvise(DONTNEED) after an
fsync: only this run's own files are evicted, and the share of their pages
still resident is checked with mincore.

    PYTHONPATH=/work/bd python benchmarks/bench_compact.py                        # 200,000 docs
    PYTHONPATH=/work/bd python benchmarks/bench_compact.py --docs 200000 1000000  # both sizes
    PYTHONPATH=/work/bd python benchmarks/bench_compact.py --docs 20000 --no-cold # quick run

It prints markdown tables ready for the README, the ratios against bm25s and
the figures against their targets.
"""

import argparse
import ctypes
import gc
import mmap as mmap_module
import multiprocessing
import os
import pickle
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import Any, Callable

from common import peers, workload
from common.measure import (address_budget, anon_rss, die_with_parent, fastest, load_note, measured, proc_status,
                            run_isolated, same_answers, trim_heap)
from common.report import (fmt_mb, fmt_mib, fmt_num, fmt_size, fmt_x, machine_line, markdown_table, print_checks,
                           ratio, write_markdown)
from common.workload import QUERY_LEN_RANGE, count_postings

TARGET_BYTES_PER_POSTING = 12.0  # BM25 compact file, at most
TARGET_SAVE_SPEEDUP = 3.0  # bm25s save seconds / quillrank save seconds, at least
TARGET_LOAD_SPEEDUP = 3.0  # bm25s load seconds / quillrank load seconds, at least
TARGET_MMAP_LOAD_S = 0.1  # mapped load of BM25 on TARGET_MMAP_DOCS documents, at most
TARGET_MMAP_DOCS = 1_000_000
TARGET_LOAD_PEAK_RATIO = 1.1  # plain load peak RSS growth / loaded model's RSS growth, at most

COLD_RESIDENT_MAX = 0.02  # a file counts as evicted when at most this share of its pages stays cached


# --------------------------------------------------------------------------
# Files and the page cache


def evict(paths):
    """Drop these files' pages from the page cache (their dirty pages are written first)."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def resident_share(paths):
    """Share of the files' pages in the page cache (mincore), or None where it can't be told."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
    page = mmap_module.PAGESIZE
    resident = total = 0
    for path in paths:
        size = os.path.getsize(path)
        if size == 0:
            continue
        with open(path, "rb") as f:
            mapped = mmap_module.mmap(f.fileno(), size, access=mmap_module.ACCESS_COPY)
        try:
            pages = (size + page - 1) // page
            vec = (ctypes.c_ubyte * pages)()
            anchor = ctypes.c_char.from_buffer(mapped)
            rc = libc.mincore(ctypes.addressof(anchor), size, vec)
            del anchor
            if rc != 0:
                return None
            resident += sum(b & 1 for b in vec)
            total += pages
        finally:
            mapped.close()
    return resident / total if total else None


def files_of(path):
    if os.path.isdir(path):
        return [os.path.join(path, name) for name in sorted(os.listdir(path))]
    return [path]


# --------------------------------------------------------------------------
# What is saved and loaded


@dataclass
class Library:
    """One model kind: how to build it, save it, load it and ask it."""

    name: str
    build: Callable[[Any], Any]  # workload -> built model
    save: Callable[[Any, str], None]
    load: Callable[[str, bool], Any]  # (path, mmap) -> loaded model
    answers: Callable[[Any, list, int], tuple]  # (model, queries, n) -> (scores, positions)
    is_dir: bool = False
    picklable: bool = False
    label: str = ""  # class label for the quillrank rows, "" for a peer
    multi_field: bool = False


def quillrank_library(subject):
    def save(model, path):
        model.save_model(path, format="compact")

    def load(path, mapped):
        model = subject.cls()
        model.load_model(path, mmap=mapped)
        return model

    def answers(model, queries, n):
        return model.get_topk(queries, n, as_numpy=True)

    return Library(f"quillrank.{subject.name}", subject.build, save, load, answers, picklable=True,
                   label=subject.name, multi_field=subject.multi_field)


def bm25s_library():
    # The reference peer: ATIRE tf with the idf closest to quillrank's BM25,
    # on numba where installed. Making it also compiles bm25s's scorer for
    # in-memory arrays in this process.
    peer = peers.bm25s_subject()
    if peer is None:
        return None
    import bm25s

    def save(model, path):
        model.save(path, show_progress=False)

    def load(path, mapped):
        return bm25s.BM25.load(path, mmap=mapped, show_progress=False)

    def answers(model, queries, n):
        res = model.retrieve(queries, k=n, show_progress=False)
        return res.scores, res.documents

    # numba compiles its scorer again for the read-only arrays of a mapped
    # index (over half a second). Compile it here once, before the Loader is
    # forked, so that the first retrieve of a load's child times the index,
    # not the compiler.
    warm = tempfile.mkdtemp(prefix="bm25s-warm-")
    try:
        tiny = bm25s.BM25(method="atire", backend="numba" if bm25s.NUMBA_AVAILABLE else "numpy")
        tiny.index([["a", "b"], ["b", "c"], ["c"]], show_progress=False)
        save(tiny, warm)
        for mapped in (False, True):
            answers(load(warm, mapped), [["a", "b"]], 1)
    finally:
        shutil.rmtree(warm, ignore_errors=True)
    return Library(peer.name, peer.build, save, load, answers, is_dir=True)


# --------------------------------------------------------------------------
# Measurement (every step in a forked child, see bench_bm25.run_isolated:
# builds and saves forked from this process, loads from the Loader)


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.remove(path)


def build_and_save(lib, work, path, args):
    """Child: build, answer the queries, save --repeat times, pickle --repeat times."""
    model, st = measured(lambda: lib.build(work), settle=True)
    if st["error"]:
        return {"error": f"build: {st['error']}"}
    expected = lib.answers(model, work.queries, args.topk)
    saves, replaces = [], []
    for _ in range(args.repeat):
        # Every save starts with nothing waiting to be written back: otherwise
        # the previous saves' dirty pages throttle it, by seconds at 1M docs.
        # Each round saves to a new file, then over that file: replacing a
        # file costs more on ext4, which starts writing the new one back
        # when it takes the old one's name (auto_da_alloc), for a rename
        # over it as for a truncation of it alike.
        remove(path)
        for into in (saves, replaces):
            os.sync()
            _, s = measured(lambda: lib.save(model, path))
            into.append(s)
            if s["error"]:
                return {"error": f"save: {s['error']}"}
    out = {"build": st, "saves": saves, "replaces": replaces, "size": sum(map(os.path.getsize, files_of(path))),
           "expected": expected}
    if lib.picklable:
        dumps, loads, blob, again = [], [], None, None
        for _ in range(args.repeat):
            blob, s = measured(lambda: pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL))
            dumps.append(s)
            again = None
            again, s = measured(lambda: pickle.loads(blob))
            loads.append(s)
        out["pickle"] = {"bytes": len(blob) if blob is not None else None, "dumps_s": fastest(dumps),
                         "loads_s": fastest(loads),
                         "same": again is not None and same_answers(lib.answers(again, work.queries, args.topk),
                                                                   expected)}
    return out


def load_step(lib, queries, topk, path, mapped, cold, expected):
    """Child of the loader: one load, the first query after it, then the check of every answer."""
    paths = files_of(path)
    resident = None
    os.sync()  # no writeback of the saves under way while the load is timed
    if cold:
        evict(paths)
        resident = resident_share(paths)
    holder = {}

    def load():
        cpu = time.process_time()
        holder["model"] = lib.load(path, mapped)
        holder["cpu"] = time.process_time() - cpu

    gc.collect()
    trim_heap()  # as measured() does before it reads the RSS: the parent's free pages are not the load's
    anon = anon_rss()
    _, st = measured(load, settle=True)
    after = anon_rss()
    st["anon_growth"] = max(0, after - anon) if anon is not None and after is not None else None
    st["resident_before"] = resident
    st["cpu"] = holder.pop("cpu", None)
    if st["error"]:
        return st
    model = holder.pop("model")
    t0 = time.perf_counter()
    lib.answers(model, queries[:1], topk)
    st["first_query"] = time.perf_counter() - t0
    st["same"] = same_answers(lib.answers(model, queries, topk), expected)
    return st


def serve_loads(conn, parent_end, libs, timeout):
    """The loader's loop: run each load it is sent in a child of its own, send back its figures.

    A request is (library name, path, mapped, cold, queries, n, expected
    answers, memory budget in bytes or None); None ends the loop.
    """
    die_with_parent()
    parent_end.close()  # so that recv() ends when the parent's end is closed
    try:
        while True:
            request = conn.recv()
            if request is None:
                return
            name, path, mapped, cold, queries, topk, expected, budget = request
            # The budget is the parent's, counted from this process's own size.
            as_limit = proc_status()["VmSize"] + budget if budget else None
            conn.send(run_isolated(lambda: load_step(libs[name], queries, topk, path, mapped, cold, expected),
                                      timeout, as_limit))
    except (EOFError, KeyboardInterrupt):
        return


class Loader:
    """A small process that does every timed load, each in a fresh child of its own.

    A child forked from the benchmark's parent inherits the corpus, at 1M
    documents hundreds of MB of Python objects, and bm25s's plain load timed
    there took several times as long as in a small process (the cyclic GC
    walking that heap and the copy-on-write faults it causes, most likely).
    This process is forked before any corpus exists, once bm25s's numba scorer
    has been compiled for both kinds of arrays (see bm25s_library), so its
    children have the compiled code and a heap of a few modules.
    """

    def __init__(self, libs, timeout):
        ctx = multiprocessing.get_context("fork")
        self.conn, theirs = ctx.Pipe()
        by_name = {lib.name: lib for lib in libs}
        self.process = ctx.Process(target=serve_loads, args=(theirs, self.conn, by_name, timeout),
                                   name="quillrank-bench-loader", daemon=True)
        sys.stdout.flush()
        sys.stderr.flush()
        self.process.start()
        theirs.close()

    def load(self, lib, queries, topk, path, mapped, cold, expected, budget):
        """One load_step in a fresh child of the loader; its figures, or {"error": ...}."""
        try:
            self.conn.send((lib.name, path, mapped, cold, queries, topk, expected, budget))
            return self.conn.recv()
        except (EOFError, OSError) as exc:
            return {"error": f"loader gone (exit code {self.process.exitcode}): {type(exc).__name__}"}

    def close(self):
        try:
            self.conn.send(None)
        except OSError:
            pass
        self.conn.close()
        self.process.join(10)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


def file_path(lib, directory):
    return os.path.join(directory, lib.name + (".d" if lib.is_dir else ".qrk"))


def bench_libraries(libs, work, directory, args, as_limit, loader, budget):
    """Build and save each library's model, then load them all, round after round.

    Builds and saves run in children of this process (they need the corpus);
    loads run in children of the loader (they need only the queries).

    A round loads every file in every mode, one library after the other, so a
    busy spell of the machine slows every library alike rather than one of them.
    """
    modes = [("load", False, False), ("mmap", True, False)]
    if args.cold:
        modes += [("cold_load", False, True), ("cold_mmap", True, True)]
    saved = []  # (library, results, path, expected answers)
    try:
        for lib in libs:
            path = file_path(lib, directory)
            print(f"  {lib.name}: build and save ...", flush=True)
            saved.append((lib, None, path, None))  # removed in the end even if the child fails
            out = run_isolated(lambda: build_and_save(lib, work, path, args), args.timeout, as_limit)
            if out.get("error"):
                print(f"    ! {out['error']}")
            saved[-1] = (lib, out, path, out.pop("expected", None))
        for r in range(args.repeat):
            print(f"  loads, round {r + 1} of {args.repeat} ...", flush=True)
            for key, mapped, cold in modes:
                for lib, out, path, expected in saved:
                    if out.get("error"):
                        continue
                    step = loader.load(lib, work.queries, args.topk, path, mapped, cold, expected, budget)
                    out.setdefault(key, []).append(step)
    finally:
        for _, _, path, _ in saved:
            remove(path)
    for lib, out, _, _ in saved:
        s = summarize(out)
        print(f"  {lib.name}: {fmt_size(s['size'])}, same results: {s['same']}; seconds, fastest to slowest: "
              f"save {spread(out.get('saves'))}, load {spread(out.get('load'))}, "
              f"mmap load {spread(out.get('mmap'))}, first query {spread(out.get('mmap'), 'first_query')}; "
              f"CPU seconds of the load {spread(out.get('load'), 'cpu')}, of the mmap load "
              f"{spread(out.get('mmap'), 'cpu')}",
              flush=True)
    return [(lib, out) for lib, out, _, _ in saved]


def spread(runs, key="seconds"):
    got = sorted(r[key] for r in runs or [] if r.get(key) is not None and not r.get("error"))
    return "-" if not got else f"{got[0]:.4f}" if len(got) == 1 else f"{got[0]:.4f}-{got[-1]:.4f}"


def summarize(res):
    """The figures the tables show, from one library's runs."""
    def runs(key):
        return [r for r in res.get(key) or [] if not r.get("error")]

    loads = runs("load")
    # The peak ratio of the worst run, with that run's own figures.
    worst = max(loads, key=lambda r: r["peak_growth"] / max(1, r["rss_growth"]), default=None)
    errors = [res.get("error")] + [r.get("error") for k in ("load", "mmap", "cold_load", "cold_mmap")
                                   for r in res.get(k) or []]
    checked = {k: all(r.get("same") for r in runs(k)) and bool(runs(k))
               for k in ("load", "mmap") if res.get(k) is not None}
    pick = res.get("pickle") or {}
    if pick:
        checked["pickle"] = bool(pick.get("same"))
    cold = runs("cold_load") + runs("cold_mmap")
    resident = [r["resident_before"] for r in cold if r.get("resident_before") is not None]
    return {
        "size": res.get("size"),
        "build_s": (res.get("build") or {}).get("seconds"),
        "save_s": fastest(res.get("saves") or []),
        "replace_s": fastest(res.get("replaces") or []),
        "save_peak": max((s["peak_growth"] for s in res.get("saves") or []), default=None),
        "load_s": fastest(loads),
        "mmap_s": fastest(runs("mmap")),
        "mmap_first": fastest(runs("mmap"), "first_query"),
        "mmap_rss": min((r["rss_growth"] for r in runs("mmap")), default=None),
        "mmap_anon": min((r["anon_growth"] for r in runs("mmap") if r.get("anon_growth") is not None),
                         default=None),
        "cold_load_s": fastest(runs("cold_load")),
        "cold_mmap_s": fastest(runs("cold_mmap")),
        "cold_mmap_first": fastest(runs("cold_mmap"), "first_query"),
        "cold_resident": max(resident) if resident else None,
        "load_peak": worst["peak_growth"] if worst else None,
        "loaded": worst["rss_growth"] if worst else None,
        "peak_exact": all(r.get("exact_peak", True) for r in loads),
        "peak_ratio": worst["peak_growth"] / worst["rss_growth"] if worst and worst["rss_growth"] else None,
        "pickle_bytes": pick.get("bytes"),
        "dumps_s": pick.get("dumps_s"),
        "loads_s": pick.get("loads_s"),
        "checked": checked,
        "same": all(checked.values()) and bool(checked),
        "error": next((e for e in errors if e), None),
    }


# --------------------------------------------------------------------------
# Reporting


def fmt_s(seconds):
    return "-" if seconds is None else f"{seconds:.3f} s"


def fmt_sec(seconds):
    return fmt_num(seconds, ".3f")


def checks_cell(checked):
    if not checked:
        return "-"
    return ", ".join(f"{k} {'same' if ok else 'DIFFERENT'}" for k, ok in checked.items())


def quillrank_table(sizes):
    header = ["model", "docs", "postings", "file", "bytes / posting", "save s (new file)", "save s (replacing)",
              "load s", "mmap load s",
              "first top-10 after mmap load ms", "load peak RSS MiB", "loaded model RSS MiB",
              "peak / loaded", "RSS after mmap load MiB (private)", "pickle dumps s", "pickle loads s",
              "top-10 of 1,000 queries after load, mmap load, pickle"]
    lines = []
    for size in sizes:
        for lib, res in size["quillrank"]:
            s = summarize(res)
            postings = size["postings_f"] if lib.multi_field else size["postings"]
            lines.append([lib.name, f"{size['docs']:,}", f"{postings:,}", fmt_mb(s["size"]),
                          fmt_num(ratio(s["size"], postings), ".2f"),
                          fmt_sec(s["save_s"]), fmt_sec(s["replace_s"]), fmt_sec(s["load_s"]), fmt_sec(s["mmap_s"]),
                          fmt_num(s["mmap_first"] and s["mmap_first"] * 1e3, ".2f"),
                          fmt_mib(s["load_peak"], s["peak_exact"]), fmt_mib(s["loaded"]),
                          fmt_x(s["peak_ratio"]), f"{fmt_mib(s['mmap_rss'])} ({fmt_mib(s['mmap_anon'])})",
                          fmt_sec(s["dumps_s"]), fmt_sec(s["loads_s"]), checks_cell(s["checked"])])
    return markdown_table(header, lines)


def peer_table(sizes, cold):
    header = ["library", "docs", "on disk", "bytes / posting", "save s (new file)", "save s (replacing)", "load s",
              "mmap load s",
              "first query after mmap load ms"]
    if cold:
        header += ["cold load s", "cold mmap load s", "cold first query ms"]
    header += ["load peak RSS MiB", "loaded RSS MiB", "results after load, mmap load"]
    lines = []
    for size in sizes:
        for lib, res in size["pair"]:
            s = summarize(res)
            line = [lib.name, f"{size['docs']:,}", fmt_mb(s["size"]),
                    fmt_num(ratio(s["size"], size["postings"]), ".2f"),
                    fmt_sec(s["save_s"]), fmt_sec(s["replace_s"]), fmt_sec(s["load_s"]), fmt_sec(s["mmap_s"]),
                    fmt_num(s["mmap_first"] and s["mmap_first"] * 1e3, ".2f")]
            if cold:
                line += [fmt_sec(s["cold_load_s"]), fmt_sec(s["cold_mmap_s"]),
                         fmt_num(s["cold_mmap_first"] and s["cold_mmap_first"] * 1e3, ".2f")]
            line += [fmt_mib(s["load_peak"], s["peak_exact"]), fmt_mib(s["loaded"]),
                     checks_cell({k: v for k, v in s["checked"].items() if k != "pickle"})]
            lines.append(line)
    return markdown_table(header, lines)


RATIO_KEYS = [("save (new file)", "save_s"), ("save (replacing)", "replace_s"), ("load", "load_s"), ("mmap load", "mmap_s"),
              ("first query after mmap load", "mmap_first")]
COLD_RATIO_KEYS = [("cold load", "cold_load_s"), ("cold mmap load", "cold_mmap_s"),
                   ("cold first query", "cold_mmap_first")]


def ratio_table(sizes, cold):
    keys = RATIO_KEYS + (COLD_RATIO_KEYS if cold else [])
    header = ["docs", "file size"] + [name for name, _ in keys]
    lines = []
    for size in sizes:
        if len(size["pair"]) != 2:
            continue
        mine, peer = (summarize(res) for _, res in size["pair"])
        size_ratio = mine["size"] / peer["size"] if mine["size"] and peer["size"] else None
        lines.append([f"{size['docs']:,}", fmt_x(size_ratio)]
                     + [fmt_x(ratio(peer[k], mine[k])) for _, k in keys])
    return markdown_table(header, lines) if lines else None


def target_checks(sizes):
    """(met, text) of BM25 against the targets, per size."""
    out = []
    for size in sizes:
        docs = size["docs"]
        pair = dict((lib.label or "peer", summarize(res)) for lib, res in size["pair"])
        mine, peer = pair.get("BM25"), pair.get("peer")
        if mine is None:
            continue
        bpp = ratio(mine["size"], size["postings"])
        out.append((bpp is not None and bpp <= TARGET_BYTES_PER_POSTING,
                    f"{docs:,} docs: BM25 file {fmt_num(bpp, '.2f')} bytes per posting "
                    f"(target ≤{TARGET_BYTES_PER_POSTING:.0f})"))
        if peer is not None:
            for what, key, target in (("save (new file)", "save_s", TARGET_SAVE_SPEEDUP),
                                      ("save (replacing)", "replace_s", TARGET_SAVE_SPEEDUP),
                                      ("load", "load_s", TARGET_LOAD_SPEEDUP)):
                x = ratio(peer[key], mine[key])
                out.append((x is not None and x >= target,
                            f"{docs:,} docs: {what} speed-up over bm25s {fmt_x(x)} "
                            f"({fmt_s(mine[key])} against {fmt_s(peer[key])}; target ≥{target:.0f}×)"))
        if docs >= TARGET_MMAP_DOCS:
            m = mine["mmap_s"]
            out.append((m is not None and m < TARGET_MMAP_LOAD_S,
                        f"{docs:,} docs: mmap load {fmt_s(m)}, every check of the file included "
                        f"(target <{TARGET_MMAP_LOAD_S} s at {TARGET_MMAP_DOCS:,} docs)"))
        for lib, res in size["quillrank"]:
            s = summarize(res)
            if lib.label == "BM25" or s["peak_ratio"] is None or s["peak_ratio"] > TARGET_LOAD_PEAK_RATIO:
                out.append((s["peak_ratio"] is not None and s["peak_ratio"] <= TARGET_LOAD_PEAK_RATIO,
                            f"{docs:,} docs: {lib.name} load peak / loaded model {fmt_x(s['peak_ratio'])} "
                            f"({fmt_mib(s['load_peak'])} / {fmt_mib(s['loaded'])} MiB; "
                            f"target ≤{TARGET_LOAD_PEAK_RATIO}×)"))
            if not s["same"] or s["error"]:
                out.append((False, f"{docs:,} docs: {lib.name} {s['error'] or checks_cell(s['checked'])}"))
        if peer is not None and (not peer["same"] or peer["error"]):
            out.append((None, f"{docs:,} docs: bm25s {peer['error'] or checks_cell(peer['checked'])}"))
    return out


def environment_line(args, work, postings):
    """The workload, then the machine and versions."""
    import quillrank

    docs = len(work.corpus)
    threads = "one thread" if args.threads == 1 else f"{args.threads} quillrank threads"
    return (f"{docs:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"{postings:,} postings, {len(work.queries):,} queries of {QUERY_LEN_RANGE[0]}-"
            f"{QUERY_LEN_RANGE[1]} tokens, seed {args.seed}; fastest of {args.repeat}, every load in a fresh "
            f"process without the corpus; {threads}; {machine_line()}; quillrank {quillrank.__version__}")


def cache_note(sizes, args):
    saves = "Every save and load starts after os.sync(), with no dirty pages waiting to be written back. "
    if not args.cold:
        return (saves + "Files warm in the page cache for both libraries (each is loaded right after it was "
                "saved); nothing was evicted.")
    shares = [summarize(res)["cold_resident"] for size in sizes for _, res in size["pair"] + size["quillrank"]]
    shares = [s for s in shares if s is not None]
    worst = max(shares) if shares else None
    told = ("" if worst is None else
            f" (at most {worst * 100:.1f}% of their pages still cached)" if worst <= COLD_RESIDENT_MAX else
            f" (BUT up to {worst * 100:.0f}% of their pages stayed cached: the cold figures are not cold)")
    return (saves + "Load, mmap load and first query are timed with the files warm in the page cache, as after a "
            "save; the cold columns time them again after the files' own pages were evicted with "
            f"posix_fadvise(DONTNEED){told}. The disk is virtual, so a cold read may still come from the "
            "host's cache.")


# --------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, nargs="+", default=[200_000],
                   help="corpus sizes, one run each (default 200000)")
    workload.add_options(p)
    p.add_argument("--topk", type=int, default=10, help="n for get_topk, k for retrieve (default 10)")
    p.add_argument("--repeat", type=int, default=3, help="runs of each timed step, fastest kept (default 3)")
    p.add_argument("--models", default="all",
                   help="comma-separated quillrank labels (TFIDF, BM25, ..., BM25F) or 'all' (default all)")
    p.add_argument("--all-classes-max-docs", type=int, default=200_000,
                   help="above this many documents only BM25 is measured (default 200000)")
    for flag, what in (("--peers", "also measure bm25s"),
                       ("--cold", "also time the loads after evicting the files from the page cache")):
        p.add_argument(flag, action=argparse.BooleanOptionalAction, default=True, help=f"{what} (default on)")
    p.add_argument("--threads", type=int, default=1,
                   help="native threads of quillrank (default 1: bm25s saves, loads and retrieves on one)")
    p.add_argument("--dir", default=None, help="where the files are written (default: a temp dir)")
    p.add_argument("--markdown", default=None, help="also write the markdown tables to this file")
    p.add_argument("--timeout", type=float, default=1800.0, help="seconds allowed per step (default 1800)")
    p.add_argument("--mem-limit-gb", type=float, default=None,
                   help="address-space budget per step, GiB (default 80%% of MemAvailable; 0 = none)")
    args = p.parse_args()
    import quillrank

    quillrank.set_num_threads(args.threads)  # forked steps inherit it
    selected = [s.strip() for s in args.models.split(",") if s.strip()]
    subjects = peers.quillrank_subjects(selected, selected == ["all"] or "BM25F" in selected)
    if not subjects:
        sys.exit("no quillrank class to measure")
    peer = bm25s_library() if args.peers else None
    if args.peers and peer is None:
        print("note: bm25s not installed, measuring quillrank alone")

    # Forked now, while this process holds no corpus; it serves every size.
    loader = Loader([quillrank_library(s) for s in subjects] + ([peer] if peer is not None else []), args.timeout)
    directory = tempfile.mkdtemp(prefix="quillrank-compact-", dir=args.dir)
    sizes = []
    try:
        for docs in args.docs:
            sizes.append(bench_size(docs, subjects, peer, directory, args, loader))
    finally:
        loader.close()
        shutil.rmtree(directory, ignore_errors=True)

    print()
    print(load_note("end"))
    md = []
    for size in sizes:
        md += [f"Benchmark: {size['environment']}.", ""]
    md += [cache_note(sizes, args), "",
           "quillrank compact model files (save_model(path, format=\"compact\"), load_model(path) and "
           "load_model(path, mmap=True)). A posting is a distinct (document, term) pair; BM25F counts the "
           "distinct terms of title and body together. Peaks are RSS growth over the step; the loaded model "
           "is the RSS growth that stays once the load is done and the C allocator has returned its free "
           "pages (the worst run's figures). The mapped model's RSS counts the file pages it touched, shared "
           "with the page cache and every process that maps the file; in brackets its private (anonymous) "
           "part.", "",
           quillrank_table(sizes), ""]
    if any(len(size["pair"]) == 2 for size in sizes):
        md += ["quillrank.BM25 against bm25s on the same tokens (bm25s saves a float32 score and an int32 "
               "document per posting, its vocabulary as JSON; load and mmap load are BM25.load(dir, "
               "mmap=False / True), the first query a retrieve(k=10) of one query, numba compiled beforehand "
               "for both kinds of arrays).", "", peer_table(sizes, args.cold), "",
               "Speed-up of quillrank over bm25s (bm25s seconds / quillrank seconds; file size is quillrank's "
               "bytes / bm25s's):", "", ratio_table(sizes, args.cold), ""]
    text = "\n".join(md)
    print("\n" + text)
    print("Targets (BM25): file ≤12 bytes per posting; save and load each ≥3× faster than bm25s's; mmap load "
          f"of the {TARGET_MMAP_DOCS:,}-document model under {TARGET_MMAP_LOAD_S} s; plain load peak ≤"
          f"{TARGET_LOAD_PEAK_RATIO}× the loaded model; the same top-10 after every load.")
    print_checks(target_checks(sizes))
    write_markdown(args.markdown, text)


def bench_size(docs, subjects, peer, directory, args, loader):
    """Every library on one corpus size; returns the figures the report needs."""
    work = workload.make_workload(docs, args.vocab, args.mean_len, args.queries, args.seed)
    postings = count_postings(work.corpus)
    libs = [quillrank_library(s) for s in subjects
            if docs <= args.all_classes_max_docs or s.name == "BM25"]
    if any(lib.multi_field for lib in libs):
        postings_f = count_postings(work.titles, work.corpus)
    else:
        postings_f = None
    gc.collect()
    status = proc_status()
    as_limit, budget = address_budget(args.mem_limit_gb)
    print(f"\ncorpus: {docs:,} docs, {work.total_tokens:,} tokens, {postings:,} postings, "
          f"{work.distinct_terms:,} distinct terms ({work.seconds:.1f} s); parent RSS "
          f"{status['VmRSS'] / 2**20:,.0f} MiB; per-step budget "
          f"{'none' if not budget else f'{budget / 2**30:.1f} GiB'}")
    print(load_note("start"), flush=True)
    results = bench_libraries(libs + ([peer] if peer is not None else []), work, directory, args, as_limit,
                              loader, budget)
    quill = results[:len(libs)]
    pair = [(lib, res) for lib, res in quill if lib.label == "BM25"] + results[len(libs):]
    return {"docs": docs, "environment": environment_line(args, work, postings), "postings": postings,
            "postings_f": postings_f, "quillrank": quill, "pair": pair}


if __name__ == "__main__":
    main()
