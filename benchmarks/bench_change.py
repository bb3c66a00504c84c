#!/usr/bin/env python3
"""What add_documents and remove_documents cost against a build of the whole corpus.

On the seeded Zipf corpus of the other benchmarks (common/workload.py; N
documents of about 50 tokens), BM25 on one native thread, each weighting
(tf="presence" and "count"):

  * add: a model of the first 99% of the documents takes the last 1%
    (add_documents), against set_model of all N;
  * remove: a model of all N drops 1% of the documents spread over the
    corpus (remove_documents), against set_model of the remaining 99%.

Each time is the fastest of --repeat runs; each changed model is checked,
by the bytes of its compact file, against the build it stands for (a
pickle-format file holds every weight densely: too large here).

    PYTHONPATH=/tmp/build python benchmarks/bench_change.py 200000
    PYTHONPATH=/tmp/build python benchmarks/bench_change.py 20000 --repeat 1   # quick run
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quillrank  # noqa: E402
from common.measure import timed  # noqa: E402
from common.report import machine_line, plain_table  # noqa: E402
from common.workload import add_options, make_workload  # noqa: E402


def built(corpus, tf):
    model = quillrank.BM25()
    model.set_model(corpus, tf=tf)
    return model


def file_bytes(model, directory, name):
    path = os.path.join(directory, name)
    model.save_model(path, format="compact")
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def fastest(repeat, prepare, step):
    """The smallest wall time of `step(prepare())` over `repeat` runs, and its last result."""
    best, result = None, None
    for _ in range(repeat):
        subject = prepare()
        result, seconds = timed(lambda: step(subject))
        best = seconds if best is None else min(best, seconds)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("docs", type=int, nargs="?", default=200_000, help="documents N (default 200000)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each step; the fastest counts (default 3)")
    add_options(parser)
    args = parser.parse_args()
    quillrank.set_num_threads(1)

    corpus = make_workload(args.docs, args.vocab, args.mean_len, 1, args.seed).corpus
    n = len(corpus)
    cut = n - n // 100
    gone = list(range(0, n, 100))
    gone_set = set(gone)
    rest = [d for i, d in enumerate(corpus) if i not in gone_set]

    lines, checks = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for tf in ("presence", "count"):
            build_all, whole = fastest(args.repeat, lambda: None, lambda _: built(corpus, tf))
            add, added = fastest(args.repeat, lambda: built(corpus[:cut], tf),
                                 lambda m: (m.add_documents(corpus[cut:]), m)[1])
            checks.append((f"add, {tf}", file_bytes(added, tmp, "a") == file_bytes(whole, tmp, "b")))
            build_rest, rebuilt = fastest(args.repeat, lambda: None, lambda _: built(rest, tf))
            remove, removed = fastest(args.repeat, lambda: built(corpus, tf),
                                      lambda m: (m.remove_documents(gone), m)[1])
            checks.append((f"remove, {tf}", file_bytes(removed, tmp, "a") == file_bytes(rebuilt, tmp, "b")))
            lines.append([f"add 1%, {tf}", f"{add:.3f} s", f"build all {build_all:.3f} s", f"{build_all / add:.1f}x"])
            lines.append([f"remove 1%, {tf}", f"{remove:.3f} s", f"build the rest {build_rest:.3f} s",
                          f"{build_rest / remove:.1f}x"])
    print(f"BM25, one thread, {n} documents")
    print(plain_table(["change", "time", "the build it stands for", "faster"], lines))
    for what, ok in checks:
        print(f"{what}: {'equal to the build' if ok else 'DIFFERS from the build'}")
    print(machine_line())
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
