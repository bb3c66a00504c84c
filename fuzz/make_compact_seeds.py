"""Writes the compact harness's seeds to fuzz/compact_seeds/: a small model of
every class as a compact file, loaded plainly, mapped, and resealed, plus a
few that must be refused. Seeds named v1-* hold files of version 1 of the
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
            for flags, kind in [(0, "plain"), (compactcheck.MAP, "mapped"), (compactcheck.RESEAL, "resealed")]:
                with open(os.path.join(OUT, f"{name}-{kind}.bin"), "wb") as f:
                    f.write(bytes([index | flags]) + raw)
            if name == "BM25":
                # Rows of more than one block, with gaps of several widths.
                long = quillrank.BM25()
                long.set_model([["a"] + ["b"] * (d % 3 == 0) + ["c"] * (d % 37 == 0) for d in range(300)])
                long.save_model(path, format="compact")
                with open(path, "rb") as f:
                    long_raw = f.read()
                for flags, kind in [(0, "plain"), (compactcheck.RESEAL, "resealed")]:
                    with open(os.path.join(OUT, f"BM25-blocks-{kind}.bin"), "wb") as f:
                        f.write(bytes([index | flags]) + long_raw)
                cut = raw[: len(raw) // 2]
                with open(os.path.join(OUT, "BM25-cut.bin"), "wb") as f:
                    f.write(bytes([index]) + cut)
                with open(os.path.join(OUT, "BM25-as-BM25T.bin"), "wb") as f:
                    f.write(bytes([compactcheck.CLASSES.index("BM25T")]) + raw)


if __name__ == "__main__":
    main()
