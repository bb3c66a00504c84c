"""Compact model files (save_model(format="compact"), load_model(mmap=...)) and
pickling, which carries a model as a compact file's bytes."""

import copy
import hashlib
import multiprocessing
import os
import pickle
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest
import xxhash

import quillrank
from corpora import CORPORA, queries_for
from reference import IMPORT_DIR

NAN = float("nan")

# set_model arguments per class: defaults, and parameters that put NaN,
# infinite or negative weights into tf on corpora with empty documents.
BUILDS = {
    "TFIDF": [()],
    "BM25": [(), (0.0, 0.75)],
    "BM11": [(), (-1.0,)],
    "BM15": [(), (0.0,)],
    "BM25L": [(), (0.5, 1.0, -0.5)],
    "BM25Plus": [(), (NAN, 0.75, 1.0)],
    "BM25T": [(), (1.5, 1.0, 0.0, 30)],
    "BM25F": [(), (0.0, [1.0, NAN], [-1.0, 2.0])],
}
CORPUS_NAMES = ["empty", "all_empty_docs", "tenth_empty", "skewed"]


def corpus_for(name, corpus):
    if name == "BM25F":
        # A title field beside the body: the same documents, fewer tokens.
        return [[doc[:2] for doc in corpus], corpus]
    return corpus


def build(name, corpus_name, params=()):
    model = getattr(quillrank, name)()
    model.set_model(corpus_for(name, CORPORA[corpus_name]), *params)
    return model


def snapshot(model):
    """Every attribute, and the answers to a few queries (or the error they
    raise), as bytes: floats compare bit for bit, NaN included."""
    names = sorted(n for n in dir(model) if not n.startswith("_") and not callable(getattr(model, n)))
    queries = queries_for([list(model.idf)])
    try:
        answers = (model.get_scores(queries), model.get_topk(queries, model.doc_n))
    except (ValueError, IndexError) as e:
        answers = repr(e)
    return pickle.dumps(([(n, getattr(model, n)) for n in names], answers))


def assign_by_hand(model):
    """Members as a user may set them: tf rows dense, sparse and longer than
    the corpus, a negative idf, counts past a byte, lengths of its own."""
    terms = list(model.tf) or ["a"]
    n = model.doc_n
    model.tf = {
        terms[0]: [float(i % 3) - 0.5 for i in range(n + 2)],
        "hand": [0.0] * n + [NAN] * (n > 0),
    }
    model.idf = {**model.idf, "hand": -2.5, "zero": -0.0}
    model.freq = [{"hand": 300, terms[0]: 2**40}] + model.freq[1:] if n else []
    model.dl = [7] * n
    return model


def disagree(model):
    """Members that disagree with doc_n, as assignments may leave them."""
    model.tf = {**model.tf, "short": [1.0]}
    model.dl = model.dl[:-1]
    return model


SETUPS = [(n, c, p) for n in BUILDS for c in CORPUS_NAMES for p in BUILDS[n]]


@pytest.mark.parametrize("by_hand", [False, True], ids=["built", "assigned"])
@pytest.mark.parametrize("name, corpus_name, params", SETUPS, ids=[f"{n}-{c}-{p}" for n, c, p in SETUPS])
def test_round_trip_through_files_and_pickles_is_exact(name, corpus_name, params, by_hand, tmp_path):
    model = build(name, corpus_name, params)
    if by_hand:
        assign_by_hand(model)
    expected = snapshot(model)
    path = tmp_path / "model.qrk"
    model.save_model(path, format="compact")
    for mmap in (False, True):
        loaded = getattr(quillrank, name)()
        loaded.set_model(corpus_for(name, CORPORA["mixed"]))  # replaced whole by the load
        loaded.load_model(path, mmap=mmap)
        assert snapshot(loaded) == expected, f"mmap={mmap}"
    for copied in (pickle.loads(pickle.dumps(model)), copy.copy(model), copy.deepcopy(model)):
        assert type(copied) is type(model) and snapshot(copied) == expected
    assert snapshot(model) == expected


def vocabulary_of(n):
    model = quillrank.BM25()
    model.idf = {f"t{i}": 1.0 for i in range(n)}
    return model


def test_term_counts_of_every_entry_length_round_trip(tmp_path):
    # An entry of freq is the term id (times two, plus a flag) in one to
    # four bytes or more, then a count when it is not 1. Ids up past 2^20
    # reach every length, and pairs of them differ only in their high bits;
    # the documents end on entries of each length, so that the reader meets
    # them both with bytes to spare and at the very end of the array.
    model = vocabulary_of(2**20 + 8)
    ids = [0, 63, 64, 8191, 8192, 2**19 - 1, 2**20 - 1, 2**20, 2**20 + 7, 2**13 + 7]
    docs = []
    for first in range(len(ids)):
        order = ids[first:] + ids[:first]
        docs.append({f"t{i}": (1 if j % 2 else 2**j + j) for j, i in enumerate(order)})
        docs.append({f"t{order[-1]}": 1})
    model.freq = docs
    path = tmp_path / "m.qrk"
    model.save_model(path, format="compact")
    for mmap in (False, True):
        loaded = quillrank.BM25()
        loaded.load_model(path, mmap=mmap)
        assert loaded.freq == docs and list(loaded.freq[0]) == list(docs[0])


def three_bytes(term):
    v = 2 * term  # counted once
    return bytes([v & 0x7F | 0x80, v >> 7 & 0x7F | 0x80, v >> 14])


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("first, refusal", [
    (2**20 - 8, "beyond the vocabulary"),
    (2**19 - 1, "twice"),
])
def test_three_byte_terms_beyond_the_vocabulary_or_twice_are_refused(first, refusal, mmap, tmp_path):
    # Entries of three bytes, with more of the document after them: ids
    # just under 2^20 that differ from others only in their highest bits.
    n = 2**20 - 8
    model = vocabulary_of(n)
    model.freq = [{f"t{n - 1}": 1, f"t{2**19 - 1}": 1, f"t{2**18 + 5}": 1, "t0": 1}]
    path = tmp_path / "m.qrk"
    model.save_model(path, format="compact")
    raw = bytearray(path.read_bytes())
    at = table(raw)["freq.bytes"]["offset"]
    assert raw[at : at + 3] == three_bytes(n - 1)
    raw[at : at + 3] = three_bytes(first)
    path.write_bytes(reseal(raw))
    loaded = quillrank.BM25()
    with pytest.raises(ValueError, match=refusal):
        loaded.load_model(path, mmap=mmap)
    assert loaded.doc_n == 0 and loaded.freq == []


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_members_that_disagree_travel_in_pickles_but_a_file_of_them_is_refused(name, tmp_path):
    model = disagree(build(name, "tenth_empty"))
    expected = snapshot(model)
    assert snapshot(copy.deepcopy(model)) == snapshot(pickle.loads(pickle.dumps(model))) == expected
    model.save_model(tmp_path / "m.qrk", format="compact")
    other = build(name, "mixed")
    before = snapshot(other)
    with pytest.raises(ValueError, match="inconsistent model file: "):
        other.load_model(tmp_path / "m.qrk")
    assert snapshot(other) == before


def test_a_hand_filled_base_travels_in_pickles_but_has_no_file(tmp_path):
    model = quillrank.Base()
    model.tf, model.idf, model.doc_n = {"cat": [1.0, 0.0]}, {"cat": 2.0}, 2
    assert snapshot(pickle.loads(pickle.dumps(model))) == snapshot(model) == snapshot(copy.deepcopy(model))
    model.save_model(tmp_path / "base.qrk", format="compact")
    assert not (tmp_path / "base.qrk").exists()


def test_a_copy_shares_nothing_with_its_original(tmp_path):
    model = build("BM25", "skewed")
    mapped = quillrank.BM25()
    model.save_model(tmp_path / "m.qrk", format="compact")
    mapped.load_model(tmp_path / "m.qrk", mmap=True)
    for original in (model, mapped):
        twin = copy.deepcopy(original)
        before = snapshot(twin)
        original.set_tf(0.1, 0.9)
        original.tf = {"a": [1.0] * original.doc_n}
        original.freq = [{}]
        assert snapshot(twin) == before


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_a_mapped_model_never_writes_its_file(tmp_path):
    """Whatever changes the model, the file stays as saved: the mapping is
    private, and members borrowed from it are copied before they grow."""
    path = tmp_path / "m.qrk"
    build("BM25", "skewed").save_model(path, format="compact")
    before = digest(path)
    model = quillrank.BM25()
    model.load_model(path, mmap=True)
    model.set_tf(0.5, 0.5)
    model.idf = {"a": 1.0}
    model.dl = [1] * model.doc_n
    model.freq = model.freq + [{"new": 300}]
    assert digest(path) == before
    # init appends to the counts the mapped model borrows.
    counted = quillrank.BM25()
    counted.load_model(path, mmap=True)
    counted.init([["a"] * 300, ["b"]])
    assert counted.freq[-2:] == [{"a": 300}, {"b": 1}]
    assert digest(path) == before


def test_pickle_files_load_as_before_and_map_is_ignored_for_them(tmp_path):
    model = build("BM25", "tenth_empty")
    model.save_model(tmp_path / "m.pkl")
    with open(tmp_path / "m.pkl", "rb") as f:
        assert f.read(1) == b"\x80"  # a pickle, as the default has always written
    loaded = quillrank.BM25()
    loaded.load_model(tmp_path / "m.pkl", mmap=True)
    assert snapshot(loaded) == snapshot(model)


def test_unknown_format_is_refused(tmp_path):
    with pytest.raises(ValueError, match="format must be 'pickle' or 'compact', got 'zip'"):
        quillrank.BM25().save_model(tmp_path / "m", format="zip")
    assert not (tmp_path / "m").exists()


@pytest.mark.parametrize("other", ["BM25F", "BM25T", "TFIDF"])
def test_a_file_of_another_class_is_refused_by_name(other, tmp_path):
    path = tmp_path / "m.qrk"
    build("BM25", "mixed").save_model(path, format="compact")
    model = getattr(quillrank, other)()
    before = snapshot(model)
    with pytest.raises(ValueError, match="file holds a BM25 model"):
        model.load_model(path)
    assert snapshot(model) == before


def _child_ranks(model, queries):
    return model.get_topk(queries, 3)


def test_models_travel_to_other_processes():
    model = build("BM25L", "skewed")
    queries = queries_for(CORPORA["skewed"])
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(_child_ranks, (model, queries)) == model.get_topk(queries, 3)


# Below protocol 2, pickle asked copyreg._reduce_ex, which made a bare
# pybind11 object of the model and so ended the process: a child runs it.
PROTOCOLS_CHILD = """
import pickle, sys
sys.path[:0] = sys.argv[1:3]
from test_compact import STATE_CLASSES, model_of, snapshot
for name in STATE_CLASSES:
    model = model_of(name, "skewed")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copied = pickle.loads(pickle.dumps(model, protocol=protocol))
        assert type(copied) is type(model) and snapshot(copied) == snapshot(model), (name, protocol)
print("same")
"""


def test_every_pickle_protocol_carries_every_class():
    out = subprocess.run([sys.executable, "-c", PROTOCOLS_CHILD, IMPORT_DIR, str(Path(__file__).parent)],
                         capture_output=True, text=True)
    assert (out.returncode, out.stdout, out.stderr[-2000:]) == (0, "same\n", "")


# ---------------------------------------------------------------------------
# Damaged and hostile files. A file is parsed here as docs/compact-format.md
# describes it; after a change, resealing recomputes the checksums, so that
# the reader's own checks of the contents are what refuses it.


def table(raw):
    count = struct.unpack_from("<I", raw, 16)[0]
    out = {}
    for i in range(count):
        at = 64 + 64 * i
        name = raw[at : at + 32].rstrip(b"\0").decode()
        elem, offset, size = struct.unpack_from("<I4xQQ", raw, at + 32)
        out[name] = {"index": i, "elem": elem, "offset": offset, "size": size, "entry": at}
    return out


def reseal(raw):
    raw = bytearray(raw)
    sections = table(raw)
    for s in sections.values():
        data = bytes(raw[s["offset"] : s["offset"] + s["size"]])
        struct.pack_into("<Q", raw, s["entry"] + 56, xxhash.xxh3_64_intdigest(data))
    header = bytes(raw[:56]) + bytes(raw[64 : 64 + 64 * len(sections)])
    struct.pack_into("<Q", raw, 56, xxhash.xxh3_64_intdigest(header))
    return bytes(raw)


def poke(section, index, fmt, value, at=0):
    """Writes `value` at byte `at` of element `index` of a section."""
    def change(raw):
        raw = bytearray(raw)
        s = table(raw)[section]
        struct.pack_into(fmt, raw, s["offset"] + index * s["elem"] + at, value)
        return reseal(raw)

    return change


def entry(section, field, value):
    """Changes a field of a section's table entry: name, elem, offset, size."""
    def change(raw):
        raw = bytearray(raw)
        s = table(raw)[section]
        at, fmt = {"name": (0, "32s"), "elem": (32, "<I"), "offset": (40, "<Q"), "size": (48, "<Q")}[field]
        struct.pack_into(fmt, raw, s["entry"] + at, value)
        return reseal(raw)

    return change


def header(at, fmt, value, sealed=True):
    def change(raw):
        raw = bytearray(raw)
        struct.pack_into(fmt, raw, at, value)
        return reseal(raw) if sealed else bytes(raw)

    return change


def flip(section):
    def change(raw):
        raw = bytearray(raw)
        s = table(raw)[section] if section != "header" else {"offset": 24, "size": 8}
        raw[s["offset"] + s["size"] // 2] ^= 0x10
        return bytes(raw)

    return change


def cut(where):
    def change(raw):
        return raw[: where(raw)]

    return change


def both(first, second):
    return lambda raw: second(first(raw))


# The model: BM25 on a corpus with counts past a byte, with an idf assigned
# in an order of its own, so that every section is non-empty.
DAMAGE_CORPUS = [["a", "b", "a"], ["b"] * 300, [], ["c", "a"]]


def damage_source():
    model = quillrank.BM25()
    model.set_model(DAMAGE_CORPUS)
    model.idf = {"c": 1.0, "a": 2.0, "b": -3.0}
    return model

DAMAGE = {
    # cut-off files: EOFError
    "cut-in-magic": (cut(lambda raw: 4), EOFError),
    "cut-in-header": (cut(lambda raw: 40), EOFError),
    "cut-in-table": (cut(lambda raw: 100), EOFError),
    "cut-in-tf-docs": (cut(lambda raw: table(raw)["tf.docs"]["offset"] + 2), EOFError),
    "cut-last-byte": (cut(lambda raw: len(raw) - 1), EOFError),
    "size-says-more": (header(24, "<Q", 10**9), EOFError),
    # the container
    "size-says-less": (header(24, "<Q", 64 * 3), ValueError),
    "version-0": (header(8, "<I", 0), ValueError),
    "version-3": (header(8, "<I", 3), ValueError),
    "big-endian": (header(12, ">I", 0x01020304), ValueError),
    "other-class": (header(32, "16s", b"BM25F"), ValueError),
    "table-past-the-end-of-a-cut-file": (both(header(24, "<Q", 10**9), header(16, "<I", 2**32 - 1, sealed=False)),
                                         EOFError),
    # the container
    "table-past-the-end": (header(16, "<I", 2**32 - 1, sealed=False), ValueError),
    "header-unsealed": (header(24, "<Q", 0, sealed=False), ValueError),
    "flip-header": (flip("header"), ValueError),
    "flip-tf-docs": (flip("tf.docs"), ValueError),
    "flip-freq-bytes": (flip("freq.bytes"), ValueError),
    "flip-terms-bytes": (flip("terms.bytes"), ValueError),
    "flip-idf-values": (flip("idf.values"), ValueError),
    "section-renamed": (entry("tf.ends", "name", b"tf.endz"), ValueError),
    "section-elem-size": (entry("tf.docs", "elem", 8), ValueError),
    "section-elem-zero": (entry("tf.docs", "elem", 0), ValueError),
    "section-unaligned": (entry("tf.docs", "offset", 65), ValueError),
    "section-past-end": (entry("tf.docs", "offset", 2**63), ValueError),
    "section-size-huge": (entry("tf.docs", "size", 2**64 - 4), ValueError),
    "section-over-table": (entry("doc_n", "offset", 64), ValueError),
    "section-partial-element": (entry("tf.ends", "size", 6), ValueError),
    # the contents
    "term-beyond-vocabulary": (poke("freq.bytes", 6, "<B", 6), ValueError),
    "idf-key-beyond-vocabulary": (poke("idf.keys", 0, "<I", 2**32 - 1), ValueError),
    "idf-key-twice": (poke("idf.keys", 1, "<I", 2), ValueError),
    "idf-keys-for-fewer-values": (entry("idf.keys", "size", 8), ValueError),
    "duplicate-term": (poke("terms.bytes", 0, "<B", ord("b")), ValueError),
    "terms-ends-descending": (poke("terms.ends", 1, "<Q", 0), ValueError),
    "tf-docs-not-ascending": (poke("tf.docs", 0, "<I", 0), ValueError),
    "tf-doc-out-of-range": (poke("tf.docs", 10, "<I", 4), ValueError),
    "tf-block-width-past-32": (poke("tf.docs", 4, "<B", 33), ValueError),
    "tf-blocks-do-not-fill-their-bytes": (poke("tf.docs", 4, "<B", 8), ValueError),
    "tf-doc-bytes-ends-descending": (poke("tf.doc_bytes_ends", 0, "<Q", 11), ValueError),
    "tf-row-shorter-than-its-docs": (poke("tf.sizes", 0, "<Q", 1), ValueError),
    "tf-sizes-for-fewer-rows": (entry("tf.sizes", "size", 16), ValueError),
    "tf-ends-past-docs": (poke("tf.ends", 0, "<Q", 2**40), ValueError),
    "tf-row-values-it-lacks": (poke("tf.flags", 0, "<B", 0), ValueError),
    "tf-row-background": (poke("tf.background_of", 0, "<I", 99), ValueError),
    "tf-row-flags": (poke("tf.flags", 0, "<B", 8), ValueError),
    "tf-row-dense-with-docs": (poke("tf.flags", 0, "<B", 1), ValueError),
    "present-table-too-short": (entry("tf.present", "size", 8), ValueError),
    "freq-ends-past-entries": (poke("freq.ends", 0, "<Q", 9), ValueError),
    "freq-ends-descending": (poke("freq.ends", 1, "<Q", 2), ValueError),
    "freq-count-runs-into-next-document": (poke("freq.bytes", 5, "<B", 0x82), ValueError),
    "freq-term-runs-past-the-end": (poke("freq.bytes", 7, "<B", 0x80), ValueError),
    "freq-term-twice-in-a-document": (poke("freq.bytes", 7, "<B", 4), ValueError),
    "doc-n-two-values": (entry("doc_n", "size", 16), ValueError),
    # members that disagree: a tiny file must not stand for many documents
    "doc-n-one-past-the-lengths": (poke("doc_n", 0, "<Q", 5), ValueError),
    "doc-n-beyond-the-lengths": (poke("doc_n", 0, "<Q", 10**12), ValueError),
    "rows-far-past-doc-n": (poke("tf.sizes", 0, "<Q", 2**32), ValueError),
}


# Members that disagree by a document, as assignments may leave them: a state
# an object may have, while a file of them is refused. A state that claims
# 10**12 documents or rows of 2**32 in a few kilobytes is refused too.
STATES_AN_OBJECT_MAY_HAVE = {"doc-n-one-past-the-lengths"}


def _damage_ids():
    return list(DAMAGE)


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("case", _damage_ids())
def test_damaged_files_are_refused_and_change_nothing(case, mmap, tmp_path):
    change, error = DAMAGE[case]
    source = damage_source()
    path = tmp_path / "m.qrk"
    source.save_model(path, format="compact")
    raw = path.read_bytes()
    damaged = change(raw)
    assert damaged != raw
    path.write_bytes(damaged)
    model = build("BM25", "mixed")
    before = snapshot(model)
    with pytest.raises(error):
        model.load_model(path, mmap=mmap)
    assert snapshot(model) == before
    # The same bytes as a pickled model's state: damage is refused alike,
    # while members that disagree a little are a state an object may be in.
    fresh = quillrank.BM25.__new__(quillrank.BM25)
    if case in STATES_AN_OBJECT_MAY_HAVE:
        fresh.__setstate__(damaged)
        assert fresh.__getstate__() == damaged
    else:
        with pytest.raises(error):
            fresh.__setstate__(damaged)


# Files damaged in two places: the fault met first in the file's order is the
# one named, however the checks are spread over threads.
TWO_FAULTS = [
    (both(flip("freq.bytes"), flip("tf.docs")), "section freq.bytes checksum mismatch"),
    (both(flip("tf.docs"), flip("freq.bytes")), "section freq.bytes checksum mismatch"),
    (both(poke("tf.docs", 0, "<I", 0), poke("tf.flags", 2, "<B", 8)), "tf: row 0: "),
    (both(poke("tf.flags", 0, "<B", 8), poke("tf.docs", 10, "<I", 4)), "tf: row 0 is malformed"),
    # a row's documents are checked before its values
    (both(poke("tf.docs", 10, "<I", 4), poke("tf.flags", 2, "<B", 0)), "tf: row 2: document 4"),
    (poke("tf.flags", 2, "<B", 0), "tf: row 2 reaches past its values"),
]


@pytest.mark.parametrize("change, message", TWO_FAULTS)
def test_of_two_faults_the_first_is_named(change, message, tmp_path):
    path = tmp_path / "m.qrk"
    damage_source().save_model(path, format="compact")
    path.write_bytes(change(path.read_bytes()))
    with pytest.raises(ValueError, match=re.escape(message)):
        quillrank.BM25().load_model(path)


def padding(raw):
    """The offsets of the bytes after the table that no section holds."""
    held = set(range(64 + 64 * len(table(raw))))
    for s in table(raw).values():
        held.update(range(s["offset"], s["offset"] + s["size"]))
    return [at for at in range(len(raw)) if at not in held]


# Every bit of BM25's file; for the other classes one bit of every byte, a
# different one from byte to byte.
@pytest.mark.parametrize("name", list(BUILDS))
def test_every_single_bit_flip_is_refused_and_changes_nothing(name, tmp_path):
    """Bits of a small file, each flipped alone: the header and table are
    covered by the header's checksum, each section by its own, and the
    padding between and after the sections must be zero. A flip in the
    signature makes the file read as a pickle, refused as one, with the
    likely cause named."""
    path = tmp_path / "m.qrk"
    source = getattr(quillrank, name)()
    source.set_model(corpus_for(name, DAMAGE_CORPUS))
    source.save_model(path, format="compact")
    raw = path.read_bytes()
    assert len(padding(raw)) > 64 * 3  # every section ends in padding
    bits = range(8 * len(raw)) if name == "BM25" else [8 * at + at % 8 for at in range(len(raw))]
    model = build(name, "mixed")
    before = snapshot(model)
    loaded, wrong = [], []
    with open(path, "r+b", buffering=0) as f:
        for bit in bits:
            at = bit // 8
            f.seek(at)
            f.write(bytes([raw[at] ^ (1 << bit % 8)]))
            try:
                model.load_model(path, mmap=bool(bit & 1))
                loaded.append(bit)
            except (ValueError, pickle.UnpicklingError, EOFError, UnicodeDecodeError) as e:
                if at < 8:
                    right = type(e) is pickle.UnpicklingError and "damaged compact model file" in str(e)
                else:
                    right = type(e) is ValueError
                if not right:
                    wrong.append((bit, repr(e)))
            f.seek(at)
            f.write(raw[at : at + 1])
    assert not loaded, f"{len(loaded)} of {len(bits)} flips loaded, such as bits {loaded[:10]}"
    assert not wrong, f"{len(wrong)} flips refused otherwise, such as {wrong[:5]}"
    assert snapshot(model) == before


def flip_bit(raw, at, bit=4):
    return raw[:at] + bytes([raw[at] ^ (1 << bit)]) + raw[at + 1 :]


def first_section(raw):
    return min((s for s in table(raw).values() if s["size"]), key=lambda s: s["offset"])


# States that __setstate__ must refuse as a load refuses the same bytes,
# given the state of a model of the class and that of another class.
BAD_STATES = {
    "empty": (lambda raw, other: b"", ValueError, "not the state of a quillrank model"),
    "cut-in-signature": (lambda raw, other: raw[:4], EOFError, "cut off"),
    "cut-in-table": (lambda raw, other: raw[:100], EOFError, "cut off"),
    "cut-last-byte": (lambda raw, other: raw[:-1], EOFError, "cut off"),
    "flipped-signature": (lambda raw, other: flip_bit(raw, 1, 0), ValueError, "damaged compact model file"),
    "flipped-header": (lambda raw, other: flip_bit(raw, 24), ValueError, "header checksum mismatch"),
    "flipped-section": (lambda raw, other: flip_bit(raw, first_section(raw)["offset"]), ValueError,
                        "checksum mismatch"),
    "flipped-padding": (lambda raw, other: flip_bit(raw, padding(raw)[-1]), ValueError, "padding"),
    "other-class": (lambda raw, other: other, ValueError, "model, not a"),
    "not-a-model": (lambda raw, other: b"not a model" * 10, ValueError, "not the state of a quillrank model"),
    "bytearray": (lambda raw, other: bytearray(raw), TypeError, "a model's state is bytes, got bytearray"),
    "str": (lambda raw, other: raw.decode("latin-1"), TypeError, "a model's state is bytes, got str"),
    "none": (lambda raw, other: None, TypeError, "a model's state is bytes, got NoneType"),
}
STATE_CLASSES = ["Base", *BUILDS]


def model_of(name, corpus_name):
    if name == "Base":
        model = quillrank.Base()
        model.tf, model.idf, model.doc_n = {"cat": [1.0, 0.0]}, {"cat": 2.0}, 2
        return model
    return build(name, corpus_name)


@pytest.mark.parametrize("case", BAD_STATES)
@pytest.mark.parametrize("name", STATE_CLASSES)
def test_setstate_on_an_object_refuses_a_bad_state_and_changes_nothing(name, case):
    """obj.__setstate__(state) on an object already made loads the state
    into it (as pickle.loads would make it) or raises as a load of the same
    bytes does, leaving the object as it was."""
    make, error, message = BAD_STATES[case]
    raw = model_of(name, "tenth_empty").__getstate__()
    other = quillrank.BM25F() if name == "BM25" else quillrank.BM25()
    state = make(raw, other.__getstate__())
    model = model_of(name, "mixed")
    before = snapshot(model)
    with pytest.raises(error, match=re.escape(message)):
        model.__setstate__(state)
    assert snapshot(model) == before
    model.__setstate__(raw)
    assert snapshot(model) == snapshot(model_of(name, "tenth_empty"))


# An object that __new__ made and no __init__ or __setstate__ has: pybind11
# handed its methods memory no constructor ran on (a lock read as held, or a
# crash). Every operation must refuse it with TypeError; then __setstate__
# still makes it, as unpickling does, and __init__ too. A child process runs
# the table, where a crash fails it instead of the whole run.
UNMADE_CALLS = {
    "repr": repr,
    "pickle.dumps": pickle.dumps,
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
    "__getstate__": lambda m: m.__getstate__(),
    "__reduce_ex__": lambda m: m.__reduce_ex__(2),
    "get doc_n": lambda m: m.doc_n,
    "set doc_n": lambda m: setattr(m, "doc_n", 3),
    "get tf": lambda m: m.tf,
    "set idf": lambda m: setattr(m, "idf", {"a": 1.0}),
    "get_topk": lambda m: m.get_topk([["a"]], 1),
    "get_scores": lambda m: m.get_scores([["a"]]),
    "get_topk, self by name": lambda m: type(m).get_topk(self=m, queries=[["a"]], n=1),
    "Base.get_scores": lambda m: quillrank.Base.get_scores(m, [["a"]]),
    "set_idf": lambda m: m.set_idf(),
    "save_model": lambda m: m.save_model(os.devnull, format="compact"),
    "save_corpus": lambda m: m.save_corpus(os.devnull, [["a"]]),
}
UNMADE_OWN_CALLS = {
    "BM25": {"get k": lambda m: m.k, "set b": lambda m: setattr(m, "b", 0.5), "set_tf": lambda m: m.set_tf(1.0, 0.5)},
    "BM25T": {"compute_optimal_k": lambda m: m.compute_optimal_k("a", 1.5, 0.0, 0.05, 10), "get optk_set": lambda m: m.optk_set},
    "BM25F": {"get field_dl": lambda m: m.field_dl, "set w": lambda m: setattr(m, "w", [1.0])},
    "TFIDF": {"set_model": lambda m: m.set_model([["a"]])},
}


def run_unmade_calls(name):
    """In the child: every call on an object of class `name` (and of a
    Python subclass of it) that __new__ alone made, one JSON line each."""
    import json

    cls = getattr(quillrank, name)
    subclass = type("Sub" + name, (cls,), {"__init__": lambda self: None})
    calls = {**UNMADE_CALLS, **UNMADE_OWN_CALLS.get(name, {})}
    for kind in (cls, subclass):
        for call_id, call in calls.items():
            print(json.dumps({"started": f"{kind.__name__}: {call_id}"}), flush=True)
            obj = kind.__new__(kind)
            try:
                call(obj)
            except Exception as e:  # noqa: BLE001 - every outcome is reported
                outcome = f"{type(e).__name__}: {e}"
            else:
                outcome = "no error"
            print(json.dumps({"call": f"{kind.__name__}: {call_id}", "outcome": outcome}), flush=True)
    # pybind11 itself refuses a subclass whose __init__ skips the base's.
    try:
        subclass()
        outcome = "no error"
    except Exception as e:  # noqa: BLE001
        outcome = f"{type(e).__name__}: {e}"
    print(json.dumps({"call": "subclass()", "outcome": outcome}), flush=True)
    # Unpickling is __new__, then __setstate__; __init__ makes one too.
    source = model_of(name, "skewed")
    made = cls.__new__(cls)
    made.__setstate__(source.__getstate__())
    fresh = cls.__new__(cls)
    fresh.__init__()
    same = snapshot(made) == snapshot(source) and snapshot(fresh) == snapshot(cls())
    print(json.dumps({"call": "made", "outcome": same}), flush=True)


UNMADE_CHILD = """
import sys
sys.path[:0] = sys.argv[1:3]
import test_compact
test_compact.run_unmade_calls(sys.argv[3])
"""


@pytest.mark.parametrize("name", STATE_CLASSES)
def test_an_object_no_constructor_made_is_refused_by_every_call(name):
    import json

    # The timeout only stops a child that hangs (a lock read from garbage
    # may spin for ever); nothing here is timed.
    try:
        out = subprocess.run([sys.executable, "-c", UNMADE_CHILD, IMPORT_DIR, str(Path(__file__).parent), name],
                             capture_output=True, text=True, timeout=120)
        stdout, stderr, died = out.stdout, out.stderr, out.returncode != 0
    except subprocess.TimeoutExpired as e:
        stdout, stderr, died = (e.stdout or b"").decode(), "hung", True
    lines = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    started = [line["started"] for line in lines if "started" in line]
    assert not died, f"the child died in {started[-1] if started else None!r}:\n{stderr[-2000:]}"
    outcomes = {line["call"]: line["outcome"] for line in lines if "call" in line}
    assert outcomes.pop("made") is True
    assert re.fullmatch(rf"TypeError: quillrank.{name}.__init__\(\) must be called when overriding __init__",
                        outcomes.pop("subclass()"))
    wrong = {}
    for call, outcome in outcomes.items():
        kind = call.split(":")[0]
        if not outcome.startswith(f"TypeError: {kind} object is not initialized: it was made by {kind}.__new__ without "
                                  f"__init__. Make one with {kind}() "):
            wrong[call] = outcome
    assert not wrong
    assert len(outcomes) == 2 * (len(UNMADE_CALLS) + len(UNMADE_OWN_CALLS.get(name, {})))


# ---------------------------------------------------------------------------
# What a state claims beyond what it holds. A state may hold members that
# disagree, as assignments leave them, but the documents it claims past
# those it holds lengths or term counts for (doc_n past them, and weight
# rows past both) must be paid for by its bytes, 8 documents a byte: else a
# few hundred bytes could claim 2**32 documents, and the first query would
# set aside scratch for each.


def documents_held(model):
    lists = [model.dl, model.freq]
    if isinstance(model, quillrank.BM25F):
        lists += [*model.field_dl, *model.field_freq]
    return max(map(len, lists))


def covered(model):
    return max(documents_held(model), model.doc_n)


def shard(name):
    """A shard whose whole corpus has terms it lacks: its absent_tf has rows."""
    own, rest = CORPORA["tenth_empty"], [["absent", "elsewhere"], ["absent"]]
    stats = quillrank.corpus_stats(corpus_for(name, own + rest))
    if name == "BM25T":
        for part in (own, rest):
            stats = quillrank.BM25T.fold_log_c(part, stats)
    model = getattr(quillrank, name)()
    model.set_model(corpus_for(name, own), stats=stats)
    return model


def one_past_the_corpus(name):
    """Rows of a document past the corpus, each a single posting."""
    model = model_of(name, "tenth_empty")
    model.tf = {t: [0.0] * covered(model) + [1.5] for t in ("a", "b", "c")}
    return model


def one_past_the_lengths(name):
    """doc_n a document past the lengths and counts: doc_n = 3 on 2 documents."""
    model = model_of(name, "tenth_empty")
    model.doc_n = documents_held(model) + 1
    return model


def rows_claim(table_name):
    """Every row of `table_name` (of one size) covering `extra` documents
    more than the model covers: the claim grows by extra for each row."""

    def craft(model, raw, budget):
        rows = len(sections_values(raw, f"{table_name}.flags", "B"))
        assert len(sections_values(raw, f"{table_name}.sizes", "Q")) == 1, "rows of one size keep it once"
        room = budget - (covered(model) - documents_held(model))  # less what doc_n claims
        size = covered(model) + room // rows
        return [poke(f"{table_name}.sizes", 0, "<Q", size + more)(raw) for more in (0, 1)]

    return craft


def doc_n_claim(model, raw, budget):
    return [poke("doc_n", 0, "<Q", documents_held(model) + budget + more)(raw) for more in (0, 1)]


def sections_values(raw, name, fmt):
    s = table(raw)[name]
    return struct.unpack_from(f"<{s['size'] // struct.calcsize(fmt)}{fmt}", raw, s["offset"])


# source: a model whose members disagree as a user may leave them; craft:
# its state claiming the most the budget allows, and one document more.
CLAIMS = {
    "doc_n": (one_past_the_lengths, doc_n_claim),
    "tf-rows": (one_past_the_corpus, rows_claim("tf")),
    "absent_tf-rows": (shard, rows_claim("absent_tf")),
}
CLAIM_CASES = [(n, c) for c in CLAIMS for n in STATE_CLASSES if not (c == "absent_tf-rows" and n == "Base")]


def claim_refusal(model, raw):
    """The message of a refused state: what it claims, and what it holds."""
    loaded = type(model).__new__(type(model))
    with pytest.raises(ValueError) as refused:
        loaded.__setstate__(raw)
    return str(refused.value)


@pytest.mark.parametrize("name, claim", CLAIM_CASES, ids=[f"{n}-{c}" for n, c in CLAIM_CASES])
def test_a_state_claims_no_more_documents_than_its_bytes_pay_for(name, claim):
    make, craft = CLAIMS[claim]
    source = make(name)
    # The disagreeing members travel as they are.
    assert snapshot(copy.deepcopy(source)) == snapshot(pickle.loads(pickle.dumps(source))) == snapshot(source)
    raw = source.__getstate__()
    budget = 8 * len(raw)
    most, past = craft(source, raw, budget)
    assert len(most) == len(past) == len(raw)
    # The most the budget pays for loads, as unpickling makes it.
    loaded = pickle.loads(pickle.dumps(source).replace(raw, most))
    assert loaded.doc_n == struct.unpack_from("<Q", most, table(most)["doc_n"]["offset"])[0]
    # One document more is refused, naming what the state claims and holds,
    # and an object it is loaded into is left as it was.
    doc_n = struct.unpack_from("<Q", past, table(past)["doc_n"]["offset"])[0]
    longest = max([*sections_values(past, "tf.sizes", "Q"),
                   *(sections_values(past, "absent_tf.sizes", "Q") if "absent_tf.sizes" in table(past) else ())])
    expected = (f"model state claims more documents than it holds: 'doc_n' = {doc_n} and weight rows of up to "
                f"{longest} documents, while it holds the lengths or term counts of {documents_held(source)} "
                f"documents; its {len(past)} bytes pay for at most {budget} documents more, in doc_n and in rows "
                "past it")
    assert claim_refusal(source, past) == expected
    with pytest.raises(ValueError, match=re.escape(expected)):
        pickle.loads(pickle.dumps(source).replace(raw, past))
    model = model_of(name, "mixed")
    before = snapshot(model)
    with pytest.raises(ValueError, match=re.escape(expected)):
        model.__setstate__(past)
    assert snapshot(model) == before


@pytest.mark.parametrize("name", STATE_CLASSES)
def test_a_state_of_2_32_documents_in_a_few_kilobytes_is_refused(name):
    """doc_n = 2**32 beside rows of that size whose posting is the last
    document: a get_topk on it set aside scratch for every document, about
    80 GB, from a state of a few kilobytes."""
    source = one_past_the_corpus(name)
    raw = source.__getstate__()
    assert sections_values(raw, "tf.doc_bytes_ends", "Q") == (5, 10, 15)  # a u32 last document, a width of 0
    crafted = poke("doc_n", 0, "<Q", 2**32)(raw)
    crafted = poke("tf.sizes", 0, "<Q", 2**32)(crafted)
    for row in range(3):
        crafted = poke("tf.docs", 0, "<I", 2**32 - 1, at=5 * row)(crafted)
    message = claim_refusal(source, crafted)
    assert message.startswith("model state claims more documents than it holds: 'doc_n' = 4294967296 and weight "
                              "rows of up to 4294967296 documents, while it holds the lengths or term counts of "
                              f"{documents_held(source)} documents; its {len(raw)} bytes pay for at most"), message


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_a_shard_file_whose_absent_rows_reach_far_past_doc_n_is_refused(name, mmap, tmp_path):
    """A file pays for rows past doc_n, absent_tf's as well as tf's: a
    shard's set_tf reads its absent_tf rows whole (BM25F's asked for 32 GB
    from a file of 9 KB)."""
    path = tmp_path / "shard.qrk"
    shard(name).save_model(path, format="compact")
    raw = path.read_bytes()
    path.write_bytes(poke("absent_tf.sizes", 0, "<Q", 2**32)(raw))
    model = model_of(name, "mixed")
    before = snapshot(model)
    with pytest.raises(ValueError, match="tf and absent_tf rows reach far past 'doc_n' = 50 documents"):
        model.load_model(path, mmap=mmap)
    assert snapshot(model) == before
    # Within the budget, as an assigned row may be, the file loads.
    path.write_bytes(poke("absent_tf.sizes", 0, "<Q", 51)(raw))
    model.load_model(path, mmap=mmap)
    assert model.doc_n == 50


def test_the_layout_the_damage_table_assumes():
    """Where the table above pokes: rows of the weight table by column, and
    keys left out when a build numbered the terms in order."""
    raw = pickle.dumps(damage_source())
    raw = raw[raw.index(b"\x89QRK") :]
    sections = table(raw)

    def values(name, fmt):
        s = sections[name]
        return list(struct.unpack_from(f"<{s['size'] // struct.calcsize(fmt)}{fmt}", raw, s["offset"]))

    assert values("tf.ends", "Q") == [2, 4, 5]  # a: docs 0, 3; b: 0, 1; c: 3
    # Each row's documents in blocks: the last document of each block (u32),
    # its bit width, then the gaps before the last one; here every gap is 0.
    assert list(raw[sections["tf.docs"]["offset"] :][:15]) == [3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0]
    assert values("tf.doc_bytes_ends", "Q") == [5, 10, 15]
    assert values("tf.flags", "B") == [2, 2, 2]  # weights from the shared table of present weights
    assert values("tf.sizes", "Q") == [4]  # one size for every row
    assert values("tf.keys", "I") == values("df.keys", "I") == []
    assert values("idf.keys", "I") == [2, 0, 1]
    # Entries are varints of term * 2 + (count != 1), then the count when
    # it is not 1: a x2, b; b x300; (empty); c, a.
    assert values("freq.bytes", "B") == [1, 2, 2, 3, 0xAC, 0x02, 4, 0]
    assert values("freq.ends", "Q") == [3, 6, 6, 8]


def bm25f_v1_source():
    model = quillrank.BM25F()
    model.set_model([[["t", "a"], [], ["a"] * 2], [["a", "b", "a"], ["b"] * 300, []]], 1.2, [0.5, 0.75], [2.0, 1.0])
    model.idf = {"b": 1.0, "t": -2.0, "a": 0.5}
    return model


V1_SOURCES = {"BM25": damage_source, "BM25F": bm25f_v1_source}


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("name", V1_SOURCES)
def test_files_of_format_version_1_still_load(name, mmap, tmp_path):
    """tests/compact_v1/ holds files that quillrank wrote in version 1 of the
    format (term counts as fixed-width arrays), from the models above. They
    load into the same model, and saving it again writes the current
    version."""
    path = Path(__file__).parent / "compact_v1" / f"{name}.qrk"
    assert struct.unpack_from("<I", path.read_bytes(), 8) == (1,)
    model = getattr(quillrank, name)()
    model.load_model(path, mmap=mmap)
    assert snapshot(model) == snapshot(V1_SOURCES[name]())
    model.save_model(tmp_path / "again.qrk", format="compact")
    assert (tmp_path / "again.qrk").read_bytes() == V1_SOURCES[name]().__getstate__()


def test_every_way_of_writing_gives_the_same_bytes(tmp_path):
    """A file is written in one pass with its header last; a FIFO, which
    cannot be written twice, in two passes; a pickle into memory. The bytes
    are the same."""
    import threading

    model = build("BM25F", "skewed")
    model.save_model(tmp_path / "m.qrk", format="compact")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    model.save_model(fifo, format="compact")
    reader.join()
    state = model.__getstate__()
    assert received[0] == (tmp_path / "m.qrk").read_bytes() == state
