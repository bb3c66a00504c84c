#!/usr/bin/env python3
"""Memory of a built index: quillrank against bm25s, tantivy and PISA, in one run.

On the seeded Zipf corpus of the other benchmarks (common/workload.py; 1,000,000 documents of about 50
tokens by default, 1,000 queries of 2-5 tokens), for each corpus size given,
every subject is measured in a child process of its own, forked from the
process that holds the corpus:

  * quillrank: every class with set_model(corpus) at its default parameters
    (BM25F on the workload's title field plus the body), at each --threads
    count;
  * bm25s (method="atire", numba backend where installed, see
    common/peers.py): index(...) on the same token lists;
  * tantivy: the documents' tokens joined by spaces in a text field with the
    "whitespace" tokenizer (tokens stay as given), indexed with term
    frequencies and no positions by a writer at tantivy-py's defaults (128 MB
    heap, one indexing thread per core), committed, merges waited for; then the
    index is opened again and a searcher made;
  * PISA through pyterrier-pisa: the same joined text, no stemming and no
    stopwords, indexed with threads=1 (its forward-index and inversion stages
    then run 2 workers); the WAND data and the compressed index (block_simdbp)
    that its BM25 retriever needs are built by a first retriever, which is then
    dropped; a second one opens the index for querying.

In each child the baseline is its RSS just before the build, after
gc.collect() and trim_heap(): the corpus was resident at the fork and stays
counted there, so the corpus pages the child touches (copy-on-write) are not
counted against the subject, nor are the modules imported beforehand. Against
that baseline each child reports:

  * build peak: the highest RSS growth during the build/index steps (VmHWM
    after resetting it through /proc/self/clear_refs; see common/measure.py);
  * after build: the RSS growth that stays once the build is done and the C
    allocator has returned its free pages, i.e. the resident model (for
    tantivy and PISA, what their Python objects keep after the index is on
    disk);
  * opened (tantivy, PISA): the RSS growth once the index is opened for
    querying, and after the queries: once every query has been answered once
    (top-10). The mapped libraries' RSS includes the pages of their files that
    they touched, shared with the page cache; in brackets the private
    (anonymous) part;
  * for every row, bytes per posting of the RSS after the queries: a posting is
    a distinct (document, term) pair, so a corpus has sum(len(set(doc)))
    of them (BM25F: the distinct terms of title and body together);
  * the index size on disk (tantivy, PISA: the whole index directory).

Then, from quillrank.BM25's resident model, the largest corpus of the same
shape whose model fits in 16 GiB and in 24 GiB, extrapolated linearly from the
bytes per posting and per document (the report states the assumption), and the
same for the build peak.

    PYTHONPATH=/work/bd python benchmarks/bench_memory.py                   # 1,000,000 docs
    PYTHONPATH=/work/bd python benchmarks/bench_memory.py --docs 200000 1000000 --threads 1 2
    PYTHONPATH=/work/bd python benchmarks/bench_memory.py --docs 20000 --peers bm25s   # quick run

It prints the command line and markdown tables (--markdown FILE writes them to
a file too). A peer that is not installed, or fails, is left out with a note.
"""

import argparse
import gc
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass
from typing import Any, Callable

from common import peers, workload
from common.measure import address_budget, anon_rss, load_note, measured, proc_status, run_isolated, trim_heap
from common.peers import PISA_THREADS, joined, output_to, pisa_index, pisa_queries, write_tantivy_index
from common.report import (command_line, fmt_mb, fmt_mib, fmt_num, fmt_size, fmt_x, installed, machine_line,
                           markdown_table, ratio, write_markdown)
from common.workload import QUERY_LEN_RANGE, SEED, TOPK

BUDGETS_GIB = (16, 24)
PEERS = ("bm25s", "tantivy", "pisa")


# --------------------------------------------------------------------------
# Measurement, in the child


class Footprint:
    """RSS growth of this process over its RSS at creation, step after step.

    Made in the child right before the build, after gc.collect() and
    trim_heap(), so that what was resident before (the corpus, inherited at the
    fork; the modules) is not counted against the subject.
    """

    def __init__(self):
        self.base, self.base_anon = self._rss()
        self.steps = []

    @staticmethod
    def _rss():
        gc.collect()
        trim_heap()
        return proc_status()["VmRSS"], anon_rss()

    def step(self, name, phase, fn):
        """Run fn() through measured; record its peak and what stays, both over the baseline.

        phase is "build", "open" or "query". Returns fn's value; a failure raises.
        """
        offset = self._rss()[0] - self.base
        value, st = measured(fn, settle=True)
        if st["error"]:
            raise RuntimeError(f"{name}: {st['error']}")
        rss, anon = self._rss()
        self.steps.append({"name": name, "phase": phase, "seconds": st["seconds"],
                           "peak": st["peak_growth"] + offset, "exact": st["exact_peak"],
                           "rss": rss - self.base,
                           "anon": anon - self.base_anon if anon is not None and self.base_anon is not None
                           else None})
        return value


def dir_size(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


# --------------------------------------------------------------------------
# Subjects


@dataclass
class Entry:
    """One row of the run: a quillrank class at a thread count, or a peer."""

    name: str
    threads: str  # as the tables show it
    measure: Callable[[Any, str, int], dict]  # (workload, scratch dir, top-k) -> {"steps": ..., ...}
    label: str = ""  # quillrank class label, "" for a peer
    multi_field: bool = False


def in_memory(subject, setup=None):
    """Measure a model built in memory (a quillrank class, bm25s): build, then the queries once."""

    def measure(work, scratch, topk):
        if setup:
            setup()
        fp = Footprint()
        model = fp.step("build", "build", lambda: subject.build(work))

        def ask():
            subject.query(model, work.queries, topk)

        fp.step("queries", "query", ask)
        return {"steps": fp.steps}

    return measure


def quillrank_entries(selected, threads):
    import quillrank

    subjects = peers.quillrank_subjects(selected, selected == ["all"] or "BM25F" in selected)
    entries = []
    for t in threads:
        for s in subjects:
            entries.append(Entry(f"quillrank.{s.name}", str(t),
                                 in_memory(s, lambda t=t: quillrank.set_num_threads(t)),
                                 label=s.name, multi_field=s.multi_field))
    return entries


def bm25s_entry():
    # The reference peer, numba's scorer compiled here once for every child.
    peer = peers.bm25s_subject()
    return None if peer is None else Entry(peer.name, "1", in_memory(peer))


def measure_tantivy(work, scratch, topk):
    import tantivy

    path = os.path.join(scratch, "tantivy")
    fp = Footprint()
    fp.step("index", "build", lambda: write_tantivy_index(work, path))
    held = {}

    def open_index():
        held["index"] = tantivy.Index.open(path)
        held["searcher"] = held["index"].searcher()

    fp.step("open", "open", open_index)

    def ask():
        index, searcher = held["index"], held["searcher"]
        for q in work.queries:
            searcher.search(index.parse_query(" ".join(q), ["body"]), topk)

    fp.step("queries", "query", ask)
    return {"steps": fp.steps, "disk": dir_size(path)}


def measure_pisa(work, scratch, topk):
    with output_to(os.path.join(scratch, "pisa.log")):
        return measure_pisa_quietly(work, scratch, topk)


def measure_pisa_quietly(work, scratch, topk):
    path = os.path.join(scratch, "pisa")
    fp = Footprint()
    index = pisa_index(path)

    def build():
        index.index({"docno": str(i), "text": text} for i, text in enumerate(joined(work)))

    def retriever():
        return index.bm25(num_results=topk, threads=1)

    def compress():
        retriever()  # builds the WAND data and the compressed index, then is dropped

    fp.step("parse and invert", "build", build)
    fp.step("WAND data and compression", "build", compress)
    held = {}

    def open_index():
        held["retriever"] = retriever()

    fp.step("open", "open", open_index)

    def ask():
        held["retriever"](pisa_queries(work.queries))

    fp.step("queries", "query", ask)
    # What a retriever maps: the compressed index, the WAND data, the two lexicons.
    served = [name for name in os.listdir(path) if name.startswith("bm25.") or name in ("fwd.termlex", "fwd.doclex")]
    return {"steps": fp.steps, "disk": dir_size(path),
            "served_disk": sum(os.path.getsize(os.path.join(path, name)) for name in served)}


def peer_entries(names):
    entries = []
    if "bm25s" in names and peers.importable("bm25s", "bm25s"):
        entry = bm25s_entry()
        if entry:
            entries.append(entry)
    if "tantivy" in names and peers.importable("tantivy", "tantivy"):
        entries.append(Entry("tantivy", f"{min(os.cpu_count() or 1, 8)} (writer default)", measure_tantivy))
    if "pisa" in names and peers.importable("pyterrier_pisa", "PISA (pyterrier-pisa)"):
        entries.append(Entry("PISA (pyterrier-pisa)", f"{PISA_THREADS + 1}", measure_pisa))
    return entries


# --------------------------------------------------------------------------
# The run


def run_entry(entry, work, directory, args, as_limit):
    scratch = tempfile.mkdtemp(prefix="bench-memory-", dir=directory)
    try:
        return run_isolated(lambda: entry.measure(work, scratch, TOPK), args.timeout, as_limit)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def summarize(res):
    """The figures the tables show, from one child's steps."""
    steps = res.get("steps") or []

    def last(phase):
        got = [s for s in steps if s["phase"] == phase]
        return got[-1] if got else {}

    build = [s for s in steps if s["phase"] == "build"]
    return {
        "build_s": sum(s["seconds"] for s in build) if build else None,
        "build_peak": max((s["peak"] for s in build), default=None),
        "exact": all(s["exact"] for s in steps),
        "after_build": last("build").get("rss"),
        "after_build_anon": last("build").get("anon"),
        "opened": last("open").get("rss"),
        "opened_anon": last("open").get("anon"),
        "queried": last("query").get("rss"),
        "queried_anon": last("query").get("anon"),
        "disk": res.get("disk"),
        "served_disk": res.get("served_disk"),
        "steps": steps,
        "error": res.get("error"),
    }


def bench_size(docs, entries, args, directory):
    work = workload.make_workload(docs, seed=args.seed)
    postings = workload.count_postings(work.corpus)
    postings_f = workload.count_postings(work.titles, work.corpus) if any(e.multi_field for e in entries) else None
    gc.collect()
    as_limit, room = address_budget(args.mem_limit_gb)
    print(f"\n{docs:,} documents: {postings:,} postings of {work.distinct_terms:,} terms in "
          f"{work.total_tokens:,} tokens, made in {work.seconds:.1f} s; this process holds "
          f"{fmt_size(proc_status()['VmRSS'])}, each child may map "
          + (f"{fmt_size(room)} more" if as_limit else "without limit"))
    print(load_note("start"), flush=True)
    rows = []
    for entry in entries:
        print(f"  {entry.name}, threads {entry.threads} ...", flush=True)
        s = summarize(run_entry(entry, work, directory, args, as_limit))
        if s["error"]:
            print(f"    ! {s['error']}", flush=True)
        else:
            print("    " + "; ".join(f"{st['name']} {st['seconds']:.1f} s, peak {fmt_mib(st['peak'])} MiB, "
                                     f"then {fmt_mib(st['rss'])} MiB" for st in s["steps"]), flush=True)
        rows.append((entry, s))
    print(load_note("end"), flush=True)
    return {"docs": docs, "work": work, "postings": postings, "postings_f": postings_f, "rows": rows}


# --------------------------------------------------------------------------
# Reporting


def mib_pair(total, anon):
    if total is None:
        return "-"
    return f"{fmt_mib(total)} ({fmt_mib(anon)})" if anon is not None else fmt_mib(total)


def postings_of(size, entry):
    return size["postings_f"] if entry.multi_field else size["postings"]


def quillrank_table(sizes, topk, n_queries):
    header = ["model", "threads", "docs", "postings", "set_model s", "build peak RSS MiB", "resident model MiB",
              "bytes / posting", "bytes / document", "peak / resident",
              f"RSS after {n_queries:,} top-{topk} queries MiB"]
    lines = []
    for size in sizes:
        for entry, s in size["rows"]:
            if not entry.label:
                continue
            model = s["after_build"]
            lines.append([entry.name, entry.threads, f"{size['docs']:,}", f"{postings_of(size, entry):,}",
                          fmt_num(s["build_s"], ".2f"), fmt_mib(s["build_peak"], s["exact"]),
                          fmt_mib(model), fmt_num(ratio(model, postings_of(size, entry)), ".2f"),
                          fmt_num(ratio(model, size["docs"]), ",.0f"),
                          fmt_x(ratio(s["build_peak"], model)), fmt_mib(s["queried"])])
    return markdown_table(header, lines)


def reference(size):
    """quillrank.BM25's row at the first --threads count, or None."""
    return next((s for e, s in size["rows"] if e.label == "BM25" and not s["error"]), None)


def peer_table(sizes, topk, n_queries):
    header = ["library", "threads", "docs", "build s", "build peak RSS MiB", "after build RSS MiB (private)",
              "opened for queries RSS MiB (private)", f"after {n_queries:,} top-{topk} queries RSS MiB (private)",
              "on disk", "bytes / posting (after queries)", "build peak / quillrank.BM25's",
              "after queries / quillrank.BM25's"]
    lines = []
    for size in sizes:
        ref = reference(size)
        shown = [(e, s) for e, s in size["rows"] if not e.label]
        if ref is not None:
            shown.insert(0, next((e, s) for e, s in size["rows"] if s is ref))
        for entry, s in shown:
            mine = s is ref
            lines.append([entry.name, entry.threads, f"{size['docs']:,}", fmt_num(s["build_s"], ".2f"),
                          fmt_mib(s["build_peak"], s["exact"]), mib_pair(s["after_build"], s["after_build_anon"]),
                          mib_pair(s["opened"], s["opened_anon"]), mib_pair(s["queried"], s["queried_anon"]),
                          fmt_mb(s["disk"]), fmt_num(ratio(s["queried"], size["postings"]), ".2f"),
                          "-" if mine or ref is None else fmt_x(ratio(s["build_peak"], ref["build_peak"])),
                          "-" if mine or ref is None else fmt_x(ratio(s["queried"], ref["queried"]))])
    return markdown_table(header, lines)


def capacity_table(sizes):
    """Largest corpus of the measured shape whose BM25 model (or build peak) fits each budget."""
    header = ["measured on", "resident bytes / posting", "resident bytes / document", "budget",
              "postings (resident model)", "documents (resident model)", "postings (build peak)",
              "documents (build peak)"]
    lines = []
    for size in sizes:
        ref = reference(size)
        if ref is None or not ref["after_build"] or not ref["build_peak"]:
            continue
        docs, postings = size["docs"], size["postings"]
        for gib in BUDGETS_GIB:
            budget = gib * 2**30
            lines.append([f"{docs:,} docs", f"{ratio(ref['after_build'], postings):.2f}",
                          f"{ratio(ref['after_build'], docs):,.0f}", f"{gib} GiB",
                          f"{budget / ratio(ref['after_build'], postings) / 1e9:,.2f} billion",
                          f"{budget / ratio(ref['after_build'], docs) / 1e6:,.0f} million",
                          f"{budget / ratio(ref['build_peak'], postings) / 1e9:,.2f} billion",
                          f"{budget / ratio(ref['build_peak'], docs) / 1e6:,.0f} million"])
    return markdown_table(header, lines) if lines else None


def notes(sizes):
    out = []
    for size in sizes:
        for entry, s in size["rows"]:
            if s["error"]:
                out.append(f"{entry.name} ({entry.threads} threads), {size['docs']:,} docs: not measured: {s['error']}")
            elif not entry.label and len([st for st in s["steps"] if st["phase"] == "build"]) > 1:
                out.append(f"{entry.name}, {size['docs']:,} docs: build steps " + "; ".join(
                    f"{st['name']} {st['seconds']:.1f} s, peak {fmt_mib(st['peak'], st['exact'])} MiB, then "
                    f"{fmt_mib(st['rss'])} MiB" for st in s["steps"] if st["phase"] == "build")
                    + (f"; of the index on disk, the files its retriever maps (compressed index, WAND data, "
                       f"lexicons) take {fmt_mb(s['served_disk'])}" if s["served_disk"] else ""))
    return out


def environment_line(size, args):
    import quillrank

    work = size["work"]
    return (f"{size['docs']:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"{size['postings']:,} postings ({size['postings'] / size['docs']:.1f} per document), "
            f"{len(work.queries):,} queries of {QUERY_LEN_RANGE[0]}-{QUERY_LEN_RANGE[1]} tokens, seed "
            f"{args.seed}; {machine_line()}; " + ", ".join(installed(("tantivy", "pyterrier-pisa")) + [f"quillrank {quillrank.__version__}"]))


def report(sizes, args):
    md = [f"Command: `{command_line()}`", ""]
    for size in sizes:
        md += [f"Benchmark: {environment_line(size, args)}.", ""]
    n_queries = len(sizes[0]["work"].queries) if sizes else 0
    md += ["Every figure is RSS growth over the child's RSS just before the build (after gc.collect() and "
           "malloc_trim), in a child of its own forked from the process that holds the corpus, so the corpus "
           "is not counted. Build peak: VmHWM reset through /proc/self/clear_refs before each step (* where "
           "it could not be reset). Resident model: what stays once the build is done and the C allocator has "
           "returned its free pages. A posting is a distinct (document, term) pair; BM25F counts the distinct "
           "terms of title and body together.", "",
           quillrank_table(sizes, TOPK, n_queries), ""]
    if any(not e.label for size in sizes for e, _ in size["rows"]):
        md += ["quillrank.BM25 against the peers on the same tokens. bm25s and quillrank keep their model in "
               "memory, so they have no separate opening. tantivy and PISA write their index to disk and map "
               "its files to query it: their RSS counts the file pages they touched, which are shared with the "
               "page cache; in brackets the private (anonymous) part. tantivy indexes the tokens joined by "
               "spaces with its whitespace tokenizer, term frequencies without positions; PISA the same text "
               "without stemming or stopwords, its build including the WAND data and the compressed index "
               "(block_simdbp) that its BM25 retriever needs. On disk: the whole index directory. Ratios are "
               "the peer's figure over quillrank.BM25's.", "",
               peer_table(sizes, TOPK, n_queries), ""]
    capacity = capacity_table(sizes)
    if capacity:
        md += [f"Largest corpus of this shape whose quillrank.BM25 model fits in {' and '.join(map(str, BUDGETS_GIB))} "
               "GiB (2^30 bytes), extrapolated linearly: postings = budget / bytes per posting, documents = "
               "budget / bytes per document, both measured on the corpus named. It assumes the model grows in "
               "proportion to its postings and documents, with the same postings per document and the same Zipf "
               "terms; the per-term costs are spread over the postings, and as the vocabulary grows more slowly "
               "than the postings that makes the estimate cautious, while the gaps between documents in a rare "
               "term's row widen with the log of the corpus size, which makes it a little optimistic. It counts the model alone: not the corpus held in "
               "Python while set_model runs, nor the interpreter. The build-peak columns do the same with the "
               "build's peak RSS growth, the memory set_model needs on top of the corpus.", "",
               capacity, ""]
    md += [f"! {n}" for n in notes(sizes)]
    return "\n".join(md).rstrip() + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, nargs="+", default=[1_000_000],
                   help="corpus sizes, one run each (default 1000000)")
    p.add_argument("--seed", type=int, default=SEED, help=f"corpus and query seed (default {SEED})")
    p.add_argument("--threads", type=int, nargs="+", default=[1],
                   help="quillrank thread counts, every class at each (default 1)")
    p.add_argument("--models", default="all",
                   help="comma-separated quillrank labels (TFIDF, BM25, ..., BM25F) or 'all' (default all)")
    p.add_argument("--peers", nargs="*", default=list(PEERS), choices=PEERS,
                   help="peers to measure (default: all of them; none with a bare --peers)")
    p.add_argument("--dir", default=None, help="where tantivy and PISA write their indexes (default: a temp dir)")
    p.add_argument("--markdown", default=None, help="also write the markdown tables to this file")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed per child (default 3600)")
    p.add_argument("--mem-limit-gb", type=float, default=None,
                   help="address-space budget per child, GiB (default 80%% of MemAvailable; 0 = none)")
    args = p.parse_args()

    selected = [s.strip() for s in args.models.split(",") if s.strip()]
    entries = quillrank_entries(selected, args.threads) + peer_entries(args.peers)
    if not entries:
        sys.exit("nothing to measure")
    print(f"command: {command_line()}")
    directory = tempfile.mkdtemp(prefix="quillrank-memory-", dir=args.dir)
    try:
        sizes = [bench_size(docs, entries, args, directory) for docs in args.docs]
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    text = report(sizes, args)
    print("\n" + text)
    write_markdown(args.markdown, text)


if __name__ == "__main__":
    main()
