#!/usr/bin/env python3
"""Sharded BM25 on a Dask cluster (quillrank.dask) against one BM25 in one process.

On the seeded Zipf corpus of the other benchmarks (common/workload.py; 1,000,000 documents of about 50
tokens by default, 1,000 queries of 2-5 tokens):

  * one quillrank.BM25 in this process: set_model(corpus) on --threads
    native threads (by default as many as the cluster's workers use in
    all), then get_topk(queries, 10) over all the queries in batches of each
    size of --batches;
  * the corpus cut into --shards shards of consecutive documents, each
    written to a corpus file (quillrank.dask.save_shard; not timed), and a
    ShardedModel of BM25 over those files on a LocalCluster of --workers
    worker processes of one Dask thread and --worker-threads native threads
    each, spilling off: its build (every worker reads and counts its shards,
    the client merges the counts, every worker builds its shards), then the
    same batches of queries.

For each batch size it reports queries per second over all the queries
(fastest of --repeat runs), and for a batch of one query the median time of
a call: the fixed cost of a round trip through the scheduler and the
workers. The bytes a batch sends and receives are estimated from pickled
sizes: the batch's queries once to every shard, and from every shard a
top-10 answer of the batch (Dask's own task messages, a few hundred bytes a
task, not counted). Every top-10 answer of the sharded model is compared
with the single model's, scores as bytes and positions.

    PYTHONPATH=/work/bd python benchmarks/bench_shards.py                    # 1,000,000 docs, 4 shards, 2 workers
    PYTHONPATH=/work/bd python benchmarks/bench_shards.py --docs 200000
    PYTHONPATH=/work/bd python benchmarks/bench_shards.py --docs 20000 --repeat 1   # quick run

It prints markdown tables ready for the README, then the check of the
answers, the machine and the versions.
"""

import argparse
import gc
import logging
import os
import pickle
import statistics
import sys
import tempfile

from common import workload
from common.measure import load_note, same_answers, timed, trim_heap
from common.report import markdown_table, versions

TOPK = workload.TOPK


def batched(queries, size):
    return [queries[i:i + size] for i in range(0, len(queries), size)]


def throughput(model, queries, sizes, repeat):
    """Queries per second over all the queries, asked in batches of each size, fastest of repeat runs."""
    out = {}
    for size in sizes:
        batches = batched(queries, size)
        best = min(timed(lambda: [model.get_topk(b, TOPK) for b in batches])[1] for _ in range(repeat))
        out[size] = len(queries) / best
    return out


def one_query_seconds(model, queries, calls):
    """Median seconds of a call with a batch of one query, over different queries."""
    model.get_topk(queries[:1], TOPK)
    return statistics.median(timed(lambda: model.get_topk([q], TOPK))[1] for q in queries[:calls])


def wire_bytes(model, queries, sizes, shards):
    """Estimated bytes a batch sends to the shards and receives from them: the
    queries pickled once per shard, a top-10 answer of the batch from each."""
    out = {}
    for size in sizes:
        batch = queries[:size]
        answer = model.get_topk(batch, TOPK)
        out[size] = (shards * len(pickle.dumps(batch, protocol=5)), shards * len(pickle.dumps(answer, protocol=5)))
    return out


def worker_rss(client, trim=False):
    """RSS of every worker, bytes; with trim, after handing free heap pages back."""
    import psutil

    def rss():
        if trim:
            trim_heap()
        return psutil.Process().memory_info().rss

    return client.run(rss)


def task_seconds(stream):
    """Compute seconds of the build's tasks, summed by kind and worker, from
    Dask's task stream: reading the shards, counting them, building them."""
    kinds = {"corpus": "read", "stats": "count", "fold": "fold", "BM25": "build"}
    out = {}
    for record in stream:
        kind = kinds.get(record["key"].split("-")[1] if record["key"].count("-") >= 2 else "")
        for part in record["startstops"]:
            if kind and part["action"] == "compute":
                per_worker = out.setdefault(kind, {})
                per_worker[record["worker"]] = per_worker.get(record["worker"], 0.0) + part["stop"] - part["start"]
    return out


def fmt_qps(value):
    return f"{value:,.0f}"


def fmt_bytes(nbytes):
    return f"{nbytes / 1024:,.1f} KiB" if nbytes >= 1024 else f"{nbytes} B"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=1_000_000, help="number of documents (default 1000000)")
    p.add_argument("--shards", type=int, default=4, help="shards of consecutive documents (default 4)")
    p.add_argument("--workers", type=int, default=2, help="Dask worker processes (default 2)")
    p.add_argument("--worker-threads", type=int, default=1,
                   help="quillrank's native threads in each worker (default 1)")
    p.add_argument("--threads", type=int, default=None,
                   help="native threads of the single model (default: workers x worker threads)")
    workload.add_options(p)
    p.add_argument("--batches", default="100,1000", help="query batch sizes, comma-separated (default 100,1000)")
    p.add_argument("--one-query-calls", type=int, default=50,
                   help="calls with one query each, for the median time of a call (default 50)")
    p.add_argument("--repeat", type=int, default=3, help="runs of every batch size, fastest kept (default 3)")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed for a build or a call (default 3600)")
    p.add_argument("--dir", default=None, help="where the shard files are written (default: a temp dir)")
    args = p.parse_args()
    sizes = [int(s) for s in args.batches.split(",") if s.strip()]
    threads = args.threads or args.workers * args.worker_threads

    import dask
    import distributed

    import quillrank
    from quillrank.dask import ShardedModel, save_shard

    work = workload.make_workload(args.docs, args.vocab, args.mean_len, args.queries, args.seed)
    queries = work.queries
    print(f"corpus: {args.docs:,} documents, {work.total_tokens:,} tokens, {work.distinct_terms:,} distinct terms, "
          f"{len(queries):,} queries ({work.seconds:.1f} s)", flush=True)

    # One model in this process.
    quillrank.set_num_threads(threads)
    single = quillrank.BM25()
    _, single_build = timed(lambda: single.set_model(work.corpus))
    print(f"single: set_model {single_build:.2f} s on {threads} threads", flush=True)
    single_qps = throughput(single, queries, sizes, args.repeat)
    single_one = one_query_seconds(single, queries, args.one_query_calls)
    expected = single.get_topk(queries, TOPK, as_numpy=True)
    wire = wire_bytes(single, queries, sizes + [1], args.shards)
    print(f"single: {', '.join(f'batches of {s}: {fmt_qps(q)} q/s' for s, q in single_qps.items())}; "
          f"one query {single_one * 1e3:.2f} ms", flush=True)
    del single
    gc.collect()
    trim_heap()

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="bench-shards-") as directory:
        bounds = [round(i * args.docs / args.shards) for i in range(args.shards + 1)]
        paths = [os.path.join(directory, f"shard-{i}.pkl") for i in range(args.shards)]
        _, write_s = timed(lambda: [save_shard(path, work.corpus[lo:hi])
                                    for path, lo, hi in zip(paths, bounds, bounds[1:])])
        shard_bytes = sum(os.path.getsize(path) for path in paths)
        print(f"shards: {args.shards} files, {shard_bytes / 2**20:,.0f} MiB, written in {write_s:.1f} s", flush=True)
        del work.corpus[:]
        gc.collect()
        trim_heap()

        # Models stay in the workers' memory: no spilling to disk.
        dask.config.set({"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False})
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                      dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL) as cluster, \
                distributed.Client(cluster) as client:
            client.run(quillrank.set_num_threads, args.worker_threads)
            rss_before = worker_rss(client, trim=True)
            with distributed.get_task_stream(client) as stream:
                sharded, sharded_build = timed(
                    lambda: ShardedModel(client, quillrank.BM25, paths, timeout=args.timeout))
            phases = task_seconds(stream.data)
            rss_after = worker_rss(client)
            rss_trimmed = worker_rss(client, trim=True)
            print(f"sharded: build {sharded_build:.2f} s; {sharded!r}", flush=True)
            sharded_qps = throughput(sharded, queries, sizes, args.repeat)
            sharded_one = one_query_seconds(sharded, queries, args.one_query_calls)
            print(f"sharded: {', '.join(f'batches of {s}: {fmt_qps(q)} q/s' for s, q in sharded_qps.items())}; "
                  f"one query {sharded_one * 1e3:.2f} ms", flush=True)
            agree = same_answers(sharded.get_topk(queries, TOPK, as_numpy=True), expected)
            sharded.close()

    growth = [rss_after[w] - rss_before[w] for w in sorted(rss_after)]
    kept = [rss_trimmed[w] - rss_before[w] for w in sorted(rss_after)]
    spent = "; ".join(f"{kind} {', '.join(f'{s:.1f}' for _, s in sorted(by.items()))} s"
                      for kind, by in phases.items())
    setup = (f"{args.shards} shards on {args.workers} worker processes x {args.worker_threads} native thread(s)")
    print()
    print(f"### Build, {args.docs:,} documents\n")
    print(markdown_table(
        ["", "seconds", "note"],
        [
            [f"BM25, one process, {threads} threads", f"{single_build:.2f}", "set_model on the corpus in memory"],
            [f"ShardedModel(BM25), {setup}", f"{sharded_build:.2f}",
             f"read, count, merge and build; task seconds in each worker: {spent}; "
             f"worker RSS growth {', '.join(f'{g / 2**20:,.0f}' for g in growth)} MiB, "
             f"{', '.join(f'{g / 2**20:,.0f}' for g in kept)} MiB once free heap is trimmed"],
        ],
    ))
    print(f"\n### get_topk(n={TOPK}), {len(queries):,} queries\n")
    rows = []
    for size in sizes:
        sent, received = wire[size]
        rows.append([f"batches of {size:,}", fmt_qps(single_qps[size]), fmt_qps(sharded_qps[size]),
                     f"{sharded_qps[size] / single_qps[size]:.2f}x", fmt_bytes(sent), fmt_bytes(received)])
    sent, received = wire[1]
    rows.append(["one query, ms a call (median)", f"{single_one * 1e3:.2f}", f"{sharded_one * 1e3:.2f}",
                 f"+{(sharded_one - single_one) * 1e3:.2f} ms", fmt_bytes(sent), fmt_bytes(received)])
    print(markdown_table(["", "one BM25 (q/s)", "sharded (q/s)", "sharded / one", "sent per batch",
                             "received per batch"], rows))
    print()
    print(f"top-{TOPK} of every query, scores as bytes and positions: "
          f"{'identical to the single model' if agree else 'DIFFERENT from the single model'}")
    print(f"{setup}; single model on {threads} threads; fastest of {args.repeat} runs; "
          f"{os.cpu_count()} cores; {', '.join(versions(('dask', 'distributed')))}")
    print(load_note("the end"))
    if not agree:
        sys.exit(1)


if __name__ == "__main__":
    main()
