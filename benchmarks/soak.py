#!/usr/bin/env python3
"""Leak soak: many small cycles over every class, with resident memory
measured after a warm-up and at the end.

Two variants, each measured on its own:

  fresh   every cycle makes a new object of the next class and runs it through
          its whole surface: set_model on a tiny random corpus, the three
          queries, reading every attribute and assigning each one back,
          save_model and load_model (into another new object), save_corpus and
          load_corpus, then a round of calls that must raise (each caught).
  reused  one object per class lives through the whole run; every cycle
          assigns df, idf, tf and freq (and the class's own term maps) with
          terms never seen before, queries them, re-weights, and saves and
          reloads the model in place. The model interns every term it is
          given, so this is the variant in which forgotten terms would pile up.
          It forgets them in batches of a few thousand, so its memory climbs
          over the first several thousand cycles and stays flat after that:
          short runs (well under 50,000 cycles) end their warm-up too early.

Memory is VmRSS from /proc/self/status after a full garbage collection, taken
once the warm-up (the first 10% of the cycles) is over and again at the end.
The script exits with status 1 when either variant grew by more than the
allowed percentage (5% by default) between the two, and with 0 otherwise.
It also prints how many more blocks the interpreter's allocator holds at the
end than after the warm-up, and (with glibc) how many more bytes the C
allocator has handed out: a few objects or bytes leaked per cycle show there
well before they move RSS, and RSS growth with both flat is fragmentation.

    python benchmarks/soak.py                   # 100,000 cycles per variant
    python benchmarks/soak.py --cycles 20000 --variant reused
"""

import argparse
import ctypes
import gc
import os
import pickle
import random
import shutil
import sys
import tempfile
import time

import quillrank

NAMES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
SHARED = ("dl", "freq", "df", "idf", "tf", "doc_n", "avgdl")
OWN = {
    "Base": (),
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter", "optk_set"),
    "BM25F": ("k", "b", "w", "field_dl", "field_avgdl", "total_df", "field_freq"),
}
VOCABULARY = ["a", "b", "c", "d", "e", "", "café", "日本語", "x" * 30, "ß"]
NOT_UTF8 = b"\xff"


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def settled_rss_kib():
    gc.collect()
    return rss_kib()


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _mallinfo2():
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _MallInfo2
        return libc.mallinfo2
    except (OSError, AttributeError):
        return None  # not glibc 2.33 or later


_MALLINFO2 = _mallinfo2()


def settled_malloc_bytes():
    # Bytes the C allocator has handed out and not had back: native memory
    # that leaks shows here, while RSS also moves with heap fragmentation.
    if _MALLINFO2 is None:
        return None
    gc.collect()
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def settled_blocks():
    # Blocks the interpreter's allocator holds: a leaked Python object, however
    # small, shows here long before it shows in RSS.
    gc.collect()
    return sys.getallocatedblocks()


# ---------------------------------------------------------------------------
# Inputs


def params(name, rng, field_n=2):
    k, b = rng.uniform(0.5, 2.5), rng.uniform(0.0, 1.0)
    return {
        "Base": (k, b),
        "TFIDF": (),
        "BM25": (k, b),
        "BM11": (k,),
        "BM15": (k,),
        "BM25L": (k, b, rng.uniform(0.0, 2.0)),
        "BM25Plus": (k, b, rng.uniform(0.0, 2.0)),
        "BM25T": (k, b, rng.choice([0.05, 0.01, 0.0]), rng.randint(0, 30)),
        "BM25F": (k, [rng.uniform(0.0, 1.0) for _ in range(field_n)], [rng.uniform(0.5, 3.0) for _ in range(field_n)]),
    }[name]


def tiny_corpus(rng, docs):
    # Mostly a shared vocabulary, now and then a term of its own, so that
    # both repeated and one-off terms pass through the interning.
    pool = VOCABULARY + [f"r{rng.randrange(10**9)}"]
    return [rng.choices(pool, k=rng.randint(0, 6)) for _ in range(docs)]


def tiny_fields(rng, docs):
    return [tiny_corpus(rng, docs) for _ in range(rng.randint(1, 3))]


def queries_for(rng, terms):
    pool = list(terms) + ["zz-unknown", ""]
    return [rng.choices(pool, k=rng.randint(1, 4)) for _ in range(3)] + [[]]


def build(name, rng, docs):
    """A new object of `name` built on a tiny random corpus; returns it with its document texts."""
    model = getattr(quillrank, name)()
    if name == "BM25F":
        fields = tiny_fields(rng, docs)
        model.set_model(fields, *params(name, rng, len(fields)))
        texts = [{f"f{i}": " ".join(field[d]) for i, field in enumerate(fields)} for d in range(docs)]
        return model, texts
    corpus = tiny_corpus(rng, docs)
    if name == "Base":
        # Base's set_model and set_tf do nothing; its statistics come from
        # init and its weights only from outside.
        model.set_model(corpus, *params(name, rng))
        model.init(corpus)
        model.set_idf()
        model.tf = {t: [rng.random() for _ in range(docs)] for t in model.df}
        model.set_tf(1.5, 0.75)
    else:
        model.set_model(corpus, *params(name, rng))
    return model, [" ".join(doc) for doc in corpus]


def set_tf_args(name, rng, model):
    p = params(name, rng, len(getattr(model, "field_dl", [])))
    if name == "BM25F":
        return (len(model.field_dl),) + p
    return p


# ---------------------------------------------------------------------------
# Calls that must raise


class Files:
    """Fixed bad files, written once: each class's loader meets all of them every cycle."""

    def __init__(self, root):
        self.root = root
        self.model = os.path.join(root, "model.pkl")
        self.loaded = os.path.join(root, "loaded.pkl")
        self.corpus = os.path.join(root, "corpus.pkl")
        self.missing = os.path.join(root, "missing.pkl")
        self.globals = os.path.join(root, "globals.pkl")
        with open(self.globals, "wb") as f:
            # Names a global: refused before anything is built from it.
            pickle.dump({"k": random.Random, "doc_n": 1}, f)
        self.broken = {}
        corpus = [["a", "b"], ["b", "c"], ["a"], ["c", "d", "a"]]
        for name in NAMES[1:]:
            model = getattr(quillrank, name)()
            model.set_model([corpus, corpus[::-1]] if name == "BM25F" else corpus)
            model.save_model(self.model)
            with open(self.model, "rb") as f:
                data = pickle.load(f)
            first = next(iter(data))
            self.broken[name] = []
            for label, change in [
                # "x" fits neither a number nor a list: the first entry fails to convert.
                ("wrong-type", lambda d: d.update({first: "x"})),
                ("missing-key", lambda d: d.pop("idf")),
                ("short-tf", lambda d: d.update(tf={t: v[:-1] for t, v in d["tf"].items()})),
                ("doc_n-past", lambda d: d.update(doc_n=d["doc_n"] + 3)),
            ]:
                broken = dict(data)
                change(broken)
                path = os.path.join(root, f"{name}-{label}.pkl")
                with open(path, "wb") as f:
                    pickle.dump(broken, f)
                self.broken[name].append(path)


def bad_calls(name, model, texts, rng, files):
    """Calls every one of which must raise; returns how many did."""
    queries = queries_for(rng, model.tf)
    known = next(iter(model.tf), None)
    calls = [
        lambda: model.get_topk(queries, model.doc_n + 1),
        lambda: model.get_topk(queries, -1),
        lambda: model.get_scores("not a list of queries"),
        lambda: model.get_scores([["a", 1]]),
        lambda: model.get_topk_docs(queries, texts[:-1], 0),
        lambda: setattr(model, "tf", {"a": ["x"]}),
        lambda: setattr(model, "freq", [{"a": -1}]),
        lambda: setattr(model, "dl", [1, -1]),
        lambda: setattr(model, "doc_n", 2**64),
        lambda: model.save_corpus(files.corpus, ["fine", NOT_UTF8]),
        lambda: model.load_corpus(files.missing),
        lambda: model.load_corpus(files.globals),
    ]
    if name == "BM25F":
        calls += [
            lambda: model.set_model([[["a"], ["b"]], [["c"]]]),
            lambda: model.set_model([[["a", 1]]]),
            lambda: model.set_model([[["a"]]], b=0.75),
            lambda: model.get_topk_docs(queries, [{"t": 1}] * model.doc_n, 0),
            lambda: model.set_tf(len(model.field_dl) + 1, 1.5, [0.75] * 4, [1.0] * 4),
        ]
    elif name != "Base":
        calls += [lambda: model.set_model("not a corpus"), lambda: model.set_model([["a", None]])]
    if name != "Base":
        calls += [lambda: model.load_model(files.missing), lambda: model.load_model(files.globals)]
        # Non-UTF-8 terms cannot be written out.
        unsaveable = getattr(quillrank, name)()
        unsaveable.set_model([[[NOT_UTF8]]] if name == "BM25F" else [[NOT_UTF8, "a"]])
        calls.append(lambda: unsaveable.save_model(files.model))
    if known is not None and model.doc_n:
        # A document count past the data: scoring and re-weighting refuse.
        def past_the_data():
            n = model.doc_n
            model.doc_n = n + 2
            try:
                model.get_scores([[known]])
            finally:
                model.doc_n = n

        calls.append(past_the_data)
        if name != "Base":

            def set_tf_past_the_data():
                n = model.doc_n
                model.doc_n = n + 2
                try:
                    model.set_tf(*set_tf_args(name, rng, model))
                finally:
                    model.doc_n = n

            calls.append(set_tf_past_the_data)
    raised = 0
    for call in calls:
        try:
            call()
        except (TypeError, ValueError, IndexError, KeyError, RuntimeError, OSError, pickle.UnpicklingError):
            raised += 1
        else:
            raise AssertionError(f"{name}: a bad call did not raise")
    # Loads that fail part way: last, since they may leave the object half replaced.
    if name != "Base":
        for path in files.broken[name]:
            try:
                model.load_model(path)
            except (TypeError, ValueError, KeyError, RuntimeError):
                raised += 1
            else:
                raise AssertionError(f"{name}: {path} loaded")
    return raised


# ---------------------------------------------------------------------------
# The two variants


def fresh_cycle(i, rng, files, reused):
    name = NAMES[i % len(NAMES)]
    model, texts = build(name, rng, rng.randint(1, 5))
    queries = queries_for(rng, model.tf)
    model.get_scores(queries)
    model.get_topk(queries, rng.randint(0, model.doc_n))
    model.get_topk_docs(queries, texts, rng.randint(0, model.doc_n))
    for attr in SHARED + OWN[name]:
        setattr(model, attr, getattr(model, attr))
    if name != "Base":
        model.set_tf(*set_tf_args(name, rng, model))
    model.set_idf()
    model.save_model(files.model)
    again = getattr(quillrank, name)()
    again.load_model(files.model)
    again.get_scores(queries)
    flat = texts if name != "BM25F" else [" ".join(record.values()) for record in texts]
    model.save_corpus(files.corpus, flat)
    assert model.load_corpus(files.corpus) == flat
    return bad_calls(name, model, texts, rng, files)


REUSED_DOCS = 4


def make_reused(seed):
    rng = random.Random(seed)
    objects = {}
    for name in NAMES:
        model, texts = build(name, rng, REUSED_DOCS)
        objects[name] = (model, texts)
    return objects


def reused_cycle(i, rng, files, objects):
    name = NAMES[i % len(NAMES)]
    model, texts = objects[name]
    n = model.doc_n
    # Terms no earlier cycle used.
    terms = [f"c{i}.{j}.{rng.randrange(10**6)}" for j in range(rng.randint(5, 15))]
    model.df = {t: float(rng.randint(1, n)) for t in terms}
    model.idf = {t: rng.uniform(-1.0, 3.0) for t in terms}
    model.tf = {t: [rng.random() for _ in range(n)] for t in terms}
    model.freq = [{t: rng.randint(1, 3) for t in rng.sample(terms, rng.randint(0, len(terms)))} for _ in range(n)]
    if name == "BM25T":
        model.optk_set = {t: rng.uniform(0.5, 2.0) for t in terms}
        model.compute_optimal_k(f"search.{i}", 1.5, rng.uniform(-1.0, 1.0), 0.05, 10)
    if name == "BM25F":
        model.total_df = {t: float(rng.randint(1, 2)) for t in terms}
        model.field_freq = [
            [{t: 1 for t in rng.sample(terms, rng.randint(0, len(terms)))} for _ in range(n)]
            for _ in range(len(model.field_dl))
        ]
    queries = queries_for(rng, terms)
    model.get_scores(queries)
    model.get_topk(queries, n)
    model.get_topk_docs(queries, texts, rng.randint(0, n))
    if name != "Base":
        model.set_tf(*set_tf_args(name, rng, model))
    model.set_idf()
    model.get_scores(queries)
    for attr in OWN[name]:
        getattr(model, attr)
    model.save_model(files.loaded)
    model.load_model(files.loaded)
    return 0


def run(variant, cycles, warmup, seed, files):
    rng = random.Random(seed)
    objects = make_reused(seed) if variant == "reused" else None
    step = fresh_cycle if variant == "fresh" else reused_cycle
    samples = []
    raised = 0
    warm_rss = warm_blocks = warm_malloc = None
    start = time.perf_counter()
    report_every = max(1, cycles // 10)
    for i in range(cycles):
        raised += step(i, rng, files, objects)
        done = i + 1
        if done == warmup:
            warm_rss = settled_rss_kib()
            warm_blocks = settled_blocks()
            warm_malloc = settled_malloc_bytes()
        if done % report_every == 0 or done == cycles:
            rss = settled_rss_kib()
            samples.append((done, rss))
            print(f"  {variant:6} {done:>9,} cycles  RSS {rss / 1024:8.1f} MiB", flush=True)
    end_rss = settled_rss_kib()
    end_blocks = settled_blocks()
    end_malloc = settled_malloc_bytes()
    if warm_rss is None:
        warm_rss, warm_blocks, warm_malloc = samples[0][1], end_blocks, end_malloc
    return {
        "variant": variant,
        "cycles": cycles,
        "seconds": time.perf_counter() - start,
        "warm_rss": warm_rss,
        "end_rss": end_rss,
        "growth": 100.0 * (end_rss - warm_rss) / warm_rss,
        "blocks": end_blocks - warm_blocks,
        "malloc": None if end_malloc is None else (warm_malloc, end_malloc),
        "raised": raised,
    }


def scratch_dir(preferred):
    if preferred:
        os.makedirs(preferred, exist_ok=True)
        return tempfile.mkdtemp(prefix="quillrank-soak-", dir=preferred)
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        return tempfile.mkdtemp(prefix="quillrank-soak-", dir=shm)
    return tempfile.mkdtemp(prefix="quillrank-soak-")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=100_000, help="cycles per variant (default 100,000)")
    parser.add_argument("--variant", choices=["fresh", "reused", "both"], default="both")
    parser.add_argument("--warmup", type=float, default=0.10, help="share of the cycles before the first reading")
    parser.add_argument("--max-growth", type=float, default=5.0, help="allowed RSS growth in percent (default 5)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dir", help="where the model and corpus files go (default: a new folder in /dev/shm)")
    args = parser.parse_args(argv)
    if args.cycles < 1:
        parser.error("--cycles must be at least 1")

    warmup = max(1, int(args.cycles * args.warmup))
    root = scratch_dir(args.dir)
    variants = ["fresh", "reused"] if args.variant == "both" else [args.variant]
    print(f"quillrank soak: {args.cycles:,} cycles per variant, warm-up {warmup:,}, files in {root}", flush=True)
    try:
        files = Files(root)
        results = [run(v, args.cycles, warmup, args.seed, files) for v in variants]
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print()
    print(f"{'variant':8} {'cycles':>9} {'seconds':>8} {'RSS after warm-up':>18} {'RSS at end':>11} {'growth':>8}")
    failed = False
    for r in results:
        over = r["growth"] > args.max_growth
        failed |= over
        print(
            f"{r['variant']:8} {r['cycles']:>9,} {r['seconds']:>8.1f} {r['warm_rss'] / 1024:>14.1f} MiB"
            f" {r['end_rss'] / 1024:>7.1f} MiB {r['growth']:>+7.2f}%" + ("  OVER LIMIT" if over else "")
        )
        print(f"{'':8} Python allocator blocks after warm-up -> end: {r['blocks']:+,}")
        if r["malloc"]:
            warm, end = r["malloc"]
            print(f"{'':8} C allocator bytes in use after warm-up -> end: {warm / 1024:,.0f} -> {end / 1024:,.0f} KiB"
                  f" ({end - warm:+,} bytes)")
        if r["raised"]:
            print(f"{'':8} {r['raised']:,} bad calls raised and were caught")
    print(f"limit: {args.max_growth:.1f}% growth -> {'FAIL' if failed else 'ok'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
