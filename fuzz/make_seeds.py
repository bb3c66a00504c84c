"""Writes the seed inputs in fuzz/seeds/: files written by the module itself
from a small corpus, the same dicts pickled at other protocols, odd
parameters, and hostile files that must be refused. Each seed is one
selector byte (the index of its target in loadcheck.TARGETS) followed by
the file's bytes.

    python fuzz/make_seeds.py   # with the installed quillrank
"""

import os
import pickle
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import quillrank  # noqa: E402
from loadcheck import CORPUS, FIELD_CORPUS, MAX_DEPTH, TARGETS  # noqa: E402

SEEDS = os.path.join(HERE, "seeds")
NAN, INF = float("nan"), float("inf")

# set_model arguments per class: defaults, and parameters that put NaN or
# infinite values into the weights.
BUILDS = {
    "TFIDF": [()],
    "BM25": [(), (NAN, 0.75), (1.5, INF)],
    "BM11": [(), (INF,)],
    "BM15": [(), (0.0,)],
    "BM25L": [(), (1.5, NAN, 1.0)],
    "BM25Plus": [(), (1.5, 0.75, -INF)],
    "BM25T": [(), (1.5, 0.75, NAN, 3)],
    "BM25F": [(), (NAN, [0.75, INF], [3.0, 1.0])],
}


def nest(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


def seed(name, target, payload):
    path = os.path.join(SEEDS, name)
    with open(path, "wb") as f:
        f.write(bytes([TARGETS.index(target)]) + payload)
    assert os.path.getsize(path) < 4096, name


def main():
    os.makedirs(SEEDS, exist_ok=True)
    for old in os.listdir(SEEDS):
        os.remove(os.path.join(SEEDS, old))
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "file.pkl")
    dicts = {}
    for name, builds in BUILDS.items():
        for i, params in enumerate(builds):
            model = getattr(quillrank, name)()
            model.set_model(FIELD_CORPUS if name == "BM25F" else CORPUS, *params)
            model.save_model(path)
            with open(path, "rb") as f:
                raw = f.read()
            tag = "" if i == 0 else f"-odd{i}"
            seed(f"{name}{tag}.bin", name, raw)
            if i == 0:
                dicts[name] = pickle.loads(raw)
    # A model file of a fresh object: every list and dict empty.
    quillrank.BM25F().save_model(path)
    with open(path, "rb") as f:
        seed("BM25F-empty.bin", "BM25F", f.read())

    quillrank.Base().save_corpus(path, ["alpha beta", "gamma", "é"])
    with open(path, "rb") as f:
        raw = f.read()
    seed("corpus.bin", "corpus", raw)
    dicts["corpus"] = pickle.loads(raw)

    # The same content at the other protocols the reader must accept.
    for name in ("BM25", "BM25T", "BM25F", "TFIDF", "corpus"):
        for protocol in (0, 2, 3, 5):
            seed(f"{name}-p{protocol}.bin", name, pickle.dumps(dicts[name], protocol=protocol))
    # A top level that is a list of pairs, which dict() turns into the dict.
    seed("BM11-pairs.bin", "BM11", pickle.dumps(list(dicts["BM11"].items()), protocol=2))

    # Hostile files: each must be refused before anything is built.
    seed("hostile-global.bin", "BM25", pickle.dumps(print, protocol=0))
    seed("hostile-stack-global.bin", "BM25", pickle.dumps(print, protocol=4))
    seed("hostile-reduce.bin", "BM25", b"\x80\x02cos\nsystem\nX\x04\x00\x00\x00trueq\x00\x85R.")
    seed("hostile-reduce-only.bin", "TFIDF", b"\x80\x02]K\x01\x85R.")
    seed("hostile-build.bin", "BM11", b"\x80\x02}}b.")
    # An extension code as a dict value: {"k": <EXT1 240>}.
    ext = b"\x80\x02}X\x01\x00\x00\x00k\x82\xf0s."
    seed("hostile-ext1.bin", "BM15", ext)
    seed("hostile-ext4.bin", "corpus", b"\x80\x02\x84\x00\x00\x01\x00.")
    seed("hostile-persid.bin", "BM25L", b"(Pid\n.")
    seed("hostile-buffer.bin", "BM25Plus", b"\x80\x05\x97.")
    # Plain data the reader refuses all the same: sets, keys other than str
    # and bytes, nesting past 100, a container changed after a second
    # reference (how a pickle makes one that holds itself).
    seed("set.bin", "corpus", pickle.dumps({"corpus": [{1, 2}]}, protocol=4))
    seed("frozenset.bin", "corpus", pickle.dumps({"corpus": [frozenset("a")]}, protocol=4))
    seed("int-key.bin", "BM25", pickle.dumps(dict(dicts["BM25"], df={1: 2.0}), protocol=2))
    seed("int-key-in-pairs.bin", "corpus", pickle.dumps([("corpus", []), (5, 0)], protocol=2))
    seed("deepest.bin", "corpus", pickle.dumps({"corpus": [nest(MAX_DEPTH - 2)]}, protocol=2))
    seed("too-deep.bin", "corpus", pickle.dumps({"corpus": [nest(MAX_DEPTH - 1)]}, protocol=2))
    looped = []
    looped.append(looped)
    seed("recursive.bin", "corpus", pickle.dumps({"corpus": looped}, protocol=4))
    seed("changed-after-get.bin", "corpus", b"\x80\x02}X\x06\x00\x00\x00corpus]q\x01h\x01K\x05a\x86s.")
    # Numbers and memo indices in text: what pickle writes, and spellings
    # the unpickler reads but writers never use.
    seed("text-numbers.bin", "corpus", b"(dVcorpus\n(lI01\naI-7\naL12345678901234567890L\naF-1.5e+300\naFnan\np7\nag7\nas.")
    seed("int-hex.bin", "corpus", b"(dVcorpus\n(lI0x10\naas.")
    seed("float-spaced.bin", "BM11", b"(dVk\nF 1.5\ns.")
    seed("put-signed.bin", "corpus", b"(dVcorpus\n(lp+1\ns.")
    # Memo indices far beyond the file's size are fine: the memo is sparse.
    seed("memo-far.bin", "corpus", b"\x80\x02}X\x06\x00\x00\x00corpus]r\x00\x00\x00\x10j\x00\x00\x00\x10\x86s.")
    # Files that fail part way: a missing key, a value of the wrong shape,
    # entries that disagree, terms that are not UTF-8.
    seed("BM11-as-BM25.bin", "BM25", pickle.dumps(dicts["BM11"]))
    seed("BM25F-as-BM25T.bin", "BM25T", pickle.dumps(dicts["BM25F"]))
    short = dict(dicts["BM25L"], tf={"a": [1.0, 2.0]})
    seed("BM25L-short-tf.bin", "BM25L", pickle.dumps(short))
    fields = dict(dicts["BM25F"], field_avgdl=[1.0])
    seed("BM25F-fields-disagree.bin", "BM25F", pickle.dumps(fields))
    seed("BM25T-max-iter-over.bin", "BM25T", pickle.dumps(dict(dicts["BM25T"], max_iter=1 << 32)))
    seed("BM25-bytearray-dl.bin", "BM25", pickle.dumps(dict(dicts["BM25"], dl=bytearray(b"\x01\x02")), protocol=5))
    seed("BM25-bad-utf8-term.bin", "BM25", pickle.dumps(dict(dicts["BM25"], idf={b"\xff": 1.0}), protocol=3))
    seed("BM25-surrogate-term.bin", "BM25", pickle.dumps(dict(dicts["BM25"], df={"\ud800": 1.0})))
    # Accepted variants: bytes terms, the same term as str and bytes, ints
    # and bools for floats, tuples for lists, shared lists.
    variant = dict(dicts["BM25"], k=2, b=True, dl=tuple(dicts["BM25"]["dl"]),
                   idf={b"a": 1.0, "a": 2.0, "b": 0.5}, df={b"c": 1.0})
    seed("BM25-variants.bin", "BM25", pickle.dumps(variant, protocol=3))
    row = [0.5] * len(dicts["BM25"]["dl"])
    seed("BM25-shared-rows.bin", "BM25", pickle.dumps(dict(dicts["BM25"], tf={"a": row, "b": row})))
    # Finding 8 (README): field_dl and field_freq one shared list.
    fdl = dicts["BM25F"]["field_dl"]
    seed("BM25F-shared-fields.bin", "BM25F", pickle.dumps(dict(dicts["BM25F"], field_freq=fdl, doc_n=0)))
    # Finding 7 (README): the first BINFLOAT of a tf row cut by the end of
    # the file, or by the end of its frame.
    in_row = b"}\x8c\x02tf}\x8c\x01a](G\x00\x00"
    seed("cut-float-in-row.bin", "BM25", in_row)
    seed("cut-float-in-framed-row.bin", "BM25", b"\x80\x04\x95" + len(in_row).to_bytes(8, "little") + in_row
         + b"\x00" * 6 + b"ess.")
    # Base's load_model reads nothing, whatever the file.
    seed("Base.bin", "Base", pickle.dumps(dicts["BM25"]))
    # Files on which the unpickler and a plain opcode walk would part ways, or
    # that declare more bytes than they hold.
    hidden = b"\x82\xf0" + b"X\x05\x00\x00\x00hello" + b"\x85R0" + b"N0" * 16 + b"N"
    seed("frame-crossing.bin", "BM25", b"\x80\x04\x95" + (2).to_bytes(8, "little") + b"G\x00"
         + b"\x00" * 7 + b"C0" + hidden + b"}.")
    seed("frame-nested.bin", "BM25F", b"\x80\x04\x95" + (11).to_bytes(8, "little") + b"\x95"
         + (1).to_bytes(8, "little") + b"}.")
    seed("frame-past-end.bin", "TFIDF", b"\x80\x04\x95" + (1000).to_bytes(8, "little") + b"}.")
    seed("length-past-end.bin", "corpus", b"\x80\x03B\xff\xff\xff\xff.")
    # Broken files: empty, truncated, not a pickle, a top level dict() refuses.
    seed("empty.bin", "BM25", b"")
    seed("truncated.bin", "BM25T", pickle.dumps(dicts["BM25T"])[:40])
    seed("truncated-p2.bin", "BM25", pickle.dumps(dicts["BM25"], protocol=2)[:-3])
    seed("not-pickle.bin", "corpus", b"this is not a pickle\n")
    seed("top-int.bin", "BM15", pickle.dumps(7, protocol=2))
    seed("top-pair-of-one.bin", "corpus", pickle.dumps([("corpus",)], protocol=2))
    # A compact file with a bit of its signature flipped is read as a pickle:
    # load_model's refusal names it a damaged compact file, load_corpus's not.
    compact = quillrank.BM25()
    compact.set_model(CORPUS)
    compact.save_model(path, format="compact")
    with open(path, "rb") as f:
        raw = f.read()
    for byte, bit, name, target in [(1, 0, "persid", "BM25"), (1, 2, "ascii", "BM25T"), (1, 0, "corpus", "corpus")]:
        flipped = raw[:byte] + bytes([raw[byte] ^ (1 << bit)]) + raw[byte + 1:]
        seed(f"compact-signature-flipped-{name}.bin", target, flipped)


if __name__ == "__main__":
    main()
