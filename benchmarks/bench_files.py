#!/usr/bin/env python3
"""save_model / load_model of the model files in their default format: seconds, MB/s and memory.

The default format keeps one float per term per document, so the files of the
seeded Zipf corpus (see common/workload.py; 200,000 documents by default)
are measured on the largest prefix of it whose file fits on disk and whose
load fits in memory (see choose_file_docs). For BM25 and BM25F (BM25F on
titles + bodies, as bench_bm25.py builds it) it reports save_model /
load_model seconds, MB/s, file size and peak RSS growth, beside the RSS of
the model saved and of the model loaded, and holds BM25's figures against
those from before the native reader and writer.

    python benchmarks/bench_files.py --models BM25 --rounds 3
    python benchmarks/bench_files.py --docs 2000 --files-docs 1000    # quick run

Every step runs in a forked child (see common/measure.py): a build and save in
one, each load in a fresh one, so that every peak is the step's own.
"""

import argparse
import dataclasses
import gc
import os
import shutil
import sys
import tempfile

from common import peers, workload
from common.measure import (address_budget, best_of, load_note, measured, proc_status, reset_peak_rss,
                            run_isolated)
from common.report import (fmt_mib, fmt_num, fmt_size, fmt_x, machine_line, markdown_table, plain_table, print_checks,
                           write_markdown)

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
# Measurement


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


def worst_roundtrip(a, b, merged):
    """best_of's merge of two rounds of a load: the worse round trip of the reloaded model."""
    if "roundtrip" in a or "roundtrip" in b:
        merged["roundtrip"] = max(a.get("roundtrip", "-"), b.get("roundtrip", "-"), key=roundtrip_rank)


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


# --------------------------------------------------------------------------


def run_files(work, subjects, args, budget, as_limit):
    """Measure the model files; returns (markdown lines, plain table, target checks) or None."""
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
                results[i] = best_of(results[i], res, steps=("build", "save", "load"), merge=worst_roundtrip)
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


def environment_line(args, work):
    threads = "one thread" if args.threads == 1 else f"{args.threads} quillrank threads"
    return (f"{args.docs:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"seed {args.seed}; fastest of {args.rounds} rounds; {threads}; {machine_line()}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200_000,
                   help="documents of the corpus whose prefixes are tried (default 200000)")
    workload.add_options(p, titles=True)
    p.add_argument("--topk", type=int, default=10, help="n of the reloaded model's top-n check (default 10)")
    p.add_argument("--rounds", type=int, default=1,
                   help="measure every model file this many times, interleaved, keeping the fastest "
                        "(default 1; raise it on a busy machine)")
    p.add_argument("--models", default="BM25,BM25F",
                   help="comma-separated labels of common.peers.QUILLRANK_MODELS and BM25F, or 'all' "
                        "(default BM25,BM25F)")
    p.add_argument("--files-docs", type=int, default=20_000,
                   help="largest corpus prefix tried for the model files; smaller ones are tried "
                        "while the dense file would not fit (default 20000)")
    p.add_argument("--files-max-gib", type=float, default=4.0,
                   help="largest model file to write, GiB (default 4; 0 = half the free disk)")
    p.add_argument("--files-dir", default=None, help="where model files are written (default: temp dir)")
    p.add_argument("--files-load-bytes-per-cell", type=float, default=None,
                   help="peak memory a load needs per stored value, to size the prefix (default: measured "
                        f"on the first {min(FILE_DOC_STEPS):,} documents)")
    p.add_argument("--threads", type=int, default=1, help="native threads per quillrank call (default 1)")
    p.add_argument("--markdown", default=None, help="also write the markdown table to this file")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed per step (default 3600)")
    p.add_argument("--mem-limit-gb", type=float, default=None,
                   help="address-space budget per measured step, GiB (default 80%% of MemAvailable; 0 = none)")
    args = p.parse_args()
    import quillrank

    # Forked steps inherit the setting.
    quillrank.set_num_threads(args.threads)
    selected = [s.strip() for s in args.models.split(",") if s.strip()]
    subjects = peers.quillrank_subjects(selected, selected == ["all"] or "BM25F" in selected)
    if not subjects:
        sys.exit("no quillrank class to measure")

    work = workload.make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed, args.titles)
    gc.collect()
    status = proc_status()
    print(f"corpus: {args.docs:,} docs, {work.total_tokens:,} tokens, {work.empty_docs:,} empty, "
          f"{work.distinct_terms:,} distinct terms of {args.vocab:,} (seed {args.seed}, {work.seconds:.1f} s)")
    as_limit, budget = address_budget(args.mem_limit_gb)
    peak_mode = "VmHWM after clear_refs" if reset_peak_rss() else "getrusage maxrss in a fresh fork"
    print(load_note("start"))
    print(f"parent RSS {status['VmRSS'] / 2**20:,.0f} MiB; peak growth via {peak_mode}; "
          f"per-step budget {'none' if not budget else f'{budget / 2**30:.1f} GiB'}; timeout {args.timeout:.0f} s")

    section = run_files(work, subjects, args, budget, as_limit)
    print()
    print(load_note("end"))
    if section is None:
        sys.exit(1)
    md_lines, plain, checks = section
    print(plain)
    text = "\n".join([f"Benchmark: {environment_line(args, work)}.", ""] + md_lines)
    print("\n" + text)
    print(f"Targets against the model files before the native reader and writer (BM25, "
          f"{BASELINE_FILE_DOCS:,} documents, {fmt_size(BASELINE_FILE_BYTES)}: save {BASELINE_SAVE_S:.2f} s, "
          f"load {BASELINE_LOAD_S:.2f} s): load ≥{TARGET_LOAD_SPEEDUP:.0f}× faster with a peak ≤"
          f"{TARGET_LOAD_PEAK_RATIO:.1f}× the loaded model, save ≥{TARGET_SAVE_SPEEDUP:.0f}× faster with a "
          f"peak ≤ the built model + {TARGET_SAVE_HEADROOM // 2**20} MiB.")
    print_checks(checks)
    write_markdown(args.markdown, text)


if __name__ == "__main__":
    main()
