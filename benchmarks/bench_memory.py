#!/usr/bin/env python3
"""Memory of a built index: quillrank against bm25s, tantivy and PISA, in one run.

On the seeded Zipf corpus of bench_bm25.py (1,000,000 documents of about 50
tokens by default, 1,000 queries of 2-5 tokens), for each corpus size given,
every subject is measured in a child process of its own, forked from the
process that holds the corpus:

  * quillrank: every class with set_model(corpus) at its default parameters
    (BM25F on bench_bm25.py's title field plus the body), at each --threads
    count;
  * bm25s (method="atire", numba backend where installed, as bench_bm25.py
    builds it): index(...) on the same token lists;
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
    after resetting it through /proc/self/clear_refs; see bench_bm25.measured);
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
import contextlib
import gc
import importlib.metadata
import os
import shlex
import shutil
import sys
import tempfile
from dataclasses import dataclass
from typing import Any, Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_bm25 as bb  # noqa: E402  (workload, memory and isolation helpers)
import bench_compact as bc  # noqa: E402  (postings and private RSS)

BUDGETS_GIB = (16, 24)
PEERS = ("bm25s", "tantivy", "pisa")
# bench_bm25.py's workload: 300,000-term Zipf vocabulary, documents of 50
# tokens on average, 1,000 queries, answered top-10.
VOCAB, MEAN_LEN, N_QUERIES, SEED, TOPK = 300_000, 50.0, 1000, 12345, 10
# pyterrier-pisa runs threads + 1 workers in its forward index and inversion:
# 2 at threads=1, as many as the machine has cores.
PISA_THREADS = 1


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
        bb.trim_heap()
        return bb.proc_status()["VmRSS"], bc.anon_rss()

    def step(self, name, phase, fn):
        """Run fn() through bb.measured; record its peak and what stays, both over the baseline.

        phase is "build", "open" or "query". Returns fn's value; a failure raises.
        """
        offset = self._rss()[0] - self.base
        value, st = bb.measured(fn, settle=True)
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


def joined(work):
    """The documents as text, tokens joined by spaces, made one at a time."""
    return (" ".join(doc) for doc in work.corpus)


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

    subjects = bb.quillrank_subjects(selected, selected == ["all"] or "BM25F" in selected)
    entries = []
    for t in threads:
        for s in subjects:
            entries.append(Entry(f"quillrank.{s.name}", str(t),
                                 in_memory(s, lambda t=t: quillrank.set_num_threads(t)),
                                 label=s.name, multi_field=s.multi_field))
    return entries


def bm25s_entry():
    # bench_bm25.py's reference peer, numba's scorer compiled here once for
    # every child (see bb.peer_subjects).
    peer = next((s for s in bb.peer_subjects(0) if s.reference), None)
    return None if peer is None else Entry(peer.name, "1", in_memory(peer))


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


def importable(module, label):
    try:
        __import__(module)
    except Exception as exc:  # a peer that can't be imported is left out, not fatal
        print(f"note: {label} not usable here ({type(exc).__name__}: {exc}); skipping it")
        return False
    return True


def peer_entries(names):
    entries = []
    if "bm25s" in names and importable("bm25s", "bm25s"):
        entry = bm25s_entry()
        if entry:
            entries.append(entry)
    if "tantivy" in names and importable("tantivy", "tantivy"):
        entries.append(Entry("tantivy", f"{min(os.cpu_count() or 1, 8)} (writer default)", measure_tantivy))
    if "pisa" in names and importable("pyterrier_pisa", "PISA (pyterrier-pisa)"):
        entries.append(Entry("PISA (pyterrier-pisa)", f"{PISA_THREADS + 1}", measure_pisa))
    return entries


# --------------------------------------------------------------------------
# The run


def address_limit(limit_gb):
    """(VmSize cap for a child, the room it leaves): --mem-limit-gb, else 80% of MemAvailable, over this process."""
    room = int(limit_gb * 2**30) if limit_gb is not None else int(0.8 * (bb.mem_available_bytes() or 0))
    return (bb.proc_status()["VmSize"] + room if room else None), room


def run_entry(entry, work, directory, args, as_limit):
    scratch = tempfile.mkdtemp(prefix="bench-memory-", dir=directory)
    try:
        return bb.run_isolated(lambda: entry.measure(work, scratch, TOPK), args.timeout, as_limit)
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
    work = bb.make_workload(docs, VOCAB, MEAN_LEN, N_QUERIES, args.seed)
    postings = bc.count_postings(work.corpus)
    postings_f = bc.count_postings(work.titles, work.corpus) if any(e.multi_field for e in entries) else None
    gc.collect()
    as_limit, room = address_limit(args.mem_limit_gb)
    print(f"\n{docs:,} documents: {postings:,} postings of {work.distinct_terms:,} terms in "
          f"{work.total_tokens:,} tokens, made in {work.seconds:.1f} s; this process holds "
          f"{bb.fmt_size(bb.proc_status()['VmRSS'])}, each child may map "
          + (f"{bb.fmt_size(room)} more" if as_limit else "without limit"))
    print(bb.load_note("start"), flush=True)
    rows = []
    for entry in entries:
        print(f"  {entry.name}, threads {entry.threads} ...", flush=True)
        s = summarize(run_entry(entry, work, directory, args, as_limit))
        if s["error"]:
            print(f"    ! {s['error']}", flush=True)
        else:
            print("    " + "; ".join(f"{st['name']} {st['seconds']:.1f} s, peak {bb.fmt_mib(st['peak'])} MiB, "
                                     f"then {bb.fmt_mib(st['rss'])} MiB" for st in s["steps"]), flush=True)
        rows.append((entry, s))
    print(bb.load_note("end"), flush=True)
    return {"docs": docs, "work": work, "postings": postings, "postings_f": postings_f, "rows": rows}


# --------------------------------------------------------------------------
# Reporting


def per(nbytes, count):
    return None if nbytes is None or not count else nbytes / count


def mib_pair(total, anon):
    if total is None:
        return "-"
    return f"{bb.fmt_mib(total)} ({bb.fmt_mib(anon)})" if anon is not None else bb.fmt_mib(total)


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
                          bb.fmt_num(s["build_s"], ".2f"), bb.fmt_mib(s["build_peak"], s["exact"]),
                          bb.fmt_mib(model), bb.fmt_num(per(model, postings_of(size, entry)), ".2f"),
                          bb.fmt_num(per(model, size["docs"]), ",.0f"),
                          bb.fmt_x(per(s["build_peak"], model)), bb.fmt_mib(s["queried"])])
    return bb.markdown_table(header, lines)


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
            lines.append([entry.name, entry.threads, f"{size['docs']:,}", bb.fmt_num(s["build_s"], ".2f"),
                          bb.fmt_mib(s["build_peak"], s["exact"]), mib_pair(s["after_build"], s["after_build_anon"]),
                          mib_pair(s["opened"], s["opened_anon"]), mib_pair(s["queried"], s["queried_anon"]),
                          bc.fmt_bytes(s["disk"]), bb.fmt_num(per(s["queried"], size["postings"]), ".2f"),
                          "-" if mine or ref is None else bb.fmt_x(per(s["build_peak"], ref["build_peak"])),
                          "-" if mine or ref is None else bb.fmt_x(per(s["queried"], ref["queried"]))])
    return bb.markdown_table(header, lines)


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
            lines.append([f"{docs:,} docs", f"{per(ref['after_build'], postings):.2f}",
                          f"{per(ref['after_build'], docs):,.0f}", f"{gib} GiB",
                          f"{budget / per(ref['after_build'], postings) / 1e9:,.2f} billion",
                          f"{budget / per(ref['after_build'], docs) / 1e6:,.0f} million",
                          f"{budget / per(ref['build_peak'], postings) / 1e9:,.2f} billion",
                          f"{budget / per(ref['build_peak'], docs) / 1e6:,.0f} million"])
    return bb.markdown_table(header, lines) if lines else None


def notes(sizes):
    out = []
    for size in sizes:
        for entry, s in size["rows"]:
            if s["error"]:
                out.append(f"{entry.name} ({entry.threads} threads), {size['docs']:,} docs: not measured: {s['error']}")
            elif not entry.label and len([st for st in s["steps"] if st["phase"] == "build"]) > 1:
                out.append(f"{entry.name}, {size['docs']:,} docs: build steps " + "; ".join(
                    f"{st['name']} {st['seconds']:.1f} s, peak {bb.fmt_mib(st['peak'], st['exact'])} MiB, then "
                    f"{bb.fmt_mib(st['rss'])} MiB" for st in s["steps"] if st["phase"] == "build")
                    + (f"; of the index on disk, the files its retriever maps (compressed index, WAND data, "
                       f"lexicons) take {bc.fmt_bytes(s['served_disk'])}" if s["served_disk"] else ""))
    return out


def peer_versions():
    """Versions of the peers bench_bm25.environment_line does not name."""
    found = []
    for dist in ("tantivy", "pyterrier-pisa"):
        with contextlib.suppress(importlib.metadata.PackageNotFoundError):
            found.append(f"{dist} {importlib.metadata.version(dist)}")
    return found


def environment_line(size, args):
    import quillrank

    work = size["work"]
    shape = argparse.Namespace(docs=size["docs"], seed=args.seed, topk=TOPK, rounds=1, repeat=1)
    machine = bb.environment_line(shape, work).split("; one thread; ", 1)[-1]
    return (f"{size['docs']:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
            f"{size['postings']:,} postings ({size['postings'] / size['docs']:.1f} per document), "
            f"{len(work.queries):,} queries of {bb.QUERY_LEN_RANGE[0]}-{bb.QUERY_LEN_RANGE[1]} tokens, seed "
            f"{args.seed}; {machine}; " + ", ".join(peer_versions() + [f"quillrank {quillrank.__version__}"]))


def command_line():
    env = f"PYTHONPATH={shlex.quote(os.environ['PYTHONPATH'])} " if os.environ.get("PYTHONPATH") else ""
    return env + "python " + shlex.join(sys.argv)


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
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
