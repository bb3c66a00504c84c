"""Writes the compact harness's seeds to fuzz/compact_seeds/: a small model of
every class as a compact file, loaded plainly, mapped, and resealed, BM25F
models of hundreds of mostly empty fields, plus a few that must be refused. Seeds named v1-* hold files of version 1 of the
format, written before version 2; they stay, so that the reader of old files
keeps being fuzzed.

    PYTHONPATH=<build dir> python fuzz/make_compact_seeds.py
"""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import compactcheck  # noqa: E402
import quillrank  # noqa: E402

OUT = os.path.join(HERE, "compact_seeds")
KINDS = [(0, "plain"), (compactcheck.MAP, "mapped"), (compactcheck.RESEAL, "resealed")]


def write_seeds(name, index, raw, kinds=KINDS):
    """The file raw, for class `index`, once for each of `kinds`."""
    for flags, kind in kinds:
        with open(os.path.join(OUT, f"{name}-{kind}.bin"), "wb") as f:
            f.write(bytes([index | flags]) + raw)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for index, name in enumerate(compactcheck.CLASSES):
            model = compactcheck.built(name)
            if name == "BM25":
                model.freq = [{"a": 300, "b": 2**40}] + model.freq[1:]  # escaped counts
                model.idf = {"c": 1.0, "a": -2.0}  # keys of their own order
            path = os.path.join(tmp, "m.qrk")
            model.save_model(path, format="compact")
            with open(path, "rb") as f:
                raw = f.read()
            write_seeds(name, index, raw)
            if name == "BM25":
                # Rows of more than one block, with gaps of several widths.
                long = quillrank.BM25()
                long.set_model([["a"] + ["b"] * (d % 3 == 0) + ["c"] * (d % 37 == 0) for d in range(300)])
                long.save_model(path, format="compact")
                with open(path, "rb") as f:
                    long_raw = f.read()
                write_seeds("BM25-blocks", index, long_raw, [KINDS[0], KINDS[2]])
                cut = raw[: len(raw) // 2]
                with open(os.path.join(OUT, "BM25-cut.bin"), "wb") as f:
                    f.write(bytes([index]) + cut)
                with open(os.path.join(OUT, "BM25-as-BM25T.bin"), "wb") as f:
                    f.write(bytes([compactcheck.CLASSES.index("BM25T")]) + raw)
        # BM25F files of hundreds of fields, nearly all of them empty.
        write_many_fields(tmp)


def many_fields(field_n=300, n_docs=2, tf="presence", stats=False):
    """A BM25F model of field_n fields, most of them empty: fields 0 and 1
    hold a few terms in every document, every 37th field one or two, some of
    them its own."""
    fields = []
    for i in range(field_n):
        docs = [[] for _ in range(n_docs)]
        if i < 2:
            docs = [["a", "b", "a"][d % 3 :] + [f"t{d}"] for d in range(n_docs)]
        elif i % 37 == 0:
            docs[i % n_docs] = ["b", f"only{i}"][: 1 + i % 2]
        fields.append(docs)
    model = quillrank.BM25F()
    b, w = [0.75] * field_n, [1.0] * field_n
    if stats:
        # A shard of the first document: terms it lacks share rows by the
        # fields that hold them (absent_tf).
        whole = quillrank.corpus_stats(fields)
        model.set_model([f[:1] for f in fields], 1.5, b, w, tf=tf, stats=whole)
    else:
        model.set_model(fields, 1.5, b, w, tf=tf)
    return model


def write_many_fields(tmp):
    index = compactcheck.CLASSES.index("BM25F")
    path = os.path.join(tmp, "many.qrk")
    for name, model in [("BM25F-fields300", many_fields()), ("BM25F-fields300-count", many_fields(tf="count")),
                        ("BM25F-fields300-shard", many_fields(stats=True))]:
        model.save_model(path, format="compact")
        with open(path, "rb") as f:
            write_seeds(name, index, f.read())


if __name__ == "__main__":
    main()
