"""Replays the fuzz seeds, and the files the fuzzer found, through the
harness's checks (fuzz/loadcheck.py): every file must load, or be refused,
exactly as predicted from its bytes, on a new and on a built object."""

import copyreg
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quillrank

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
sys.path.insert(0, str(FUZZ))
import loadcheck  # noqa: E402

SEEDS = sorted((FUZZ / "seeds").iterdir())


@pytest.mark.parametrize("seed", SEEDS, ids=[p.name for p in SEEDS])
def test_seed_loads_as_predicted(seed, tmp_path):
    loadcheck.check_input(seed.read_bytes(), str(tmp_path))


def test_seeds_reach_every_target():
    # A selector byte per target, so that no class goes unfuzzed.
    targets = {loadcheck.TARGETS[p.read_bytes()[0] % len(loadcheck.TARGETS)] for p in SEEDS}
    assert targets == set(loadcheck.TARGETS)


REFUSAL = "not a plain-data model file: "
DAMAGED_COMPACT = ("it looks like a damaged compact model file: its first 8 bytes are 1 bit away from the compact "
                   "file signature; read as a pickle: ")

# What each kind of seed must do, checked without the harness's prediction.
REFUSED = [
    ("hostile-global.bin", pickle.UnpicklingError, REFUSAL + "GLOBAL at byte 0"),
    ("hostile-stack-global.bin", pickle.UnpicklingError, REFUSAL + "STACK_GLOBAL at byte 30"),
    ("hostile-reduce.bin", pickle.UnpicklingError, REFUSAL + "GLOBAL at byte 2"),
    ("hostile-reduce-only.bin", pickle.UnpicklingError, REFUSAL + "REDUCE at byte 6"),
    ("hostile-build.bin", pickle.UnpicklingError, REFUSAL + "BUILD at byte 4"),
    ("hostile-ext1.bin", pickle.UnpicklingError, REFUSAL + "EXT1 at byte 9"),
    ("hostile-ext4.bin", pickle.UnpicklingError, REFUSAL + "EXT4 at byte 2"),
    ("hostile-persid.bin", pickle.UnpicklingError, REFUSAL + "PERSID at byte 1"),
    ("hostile-buffer.bin", pickle.UnpicklingError, REFUSAL + "NEXT_BUFFER at byte 2"),
    ("set.bin", pickle.UnpicklingError, REFUSAL + "EMPTY_SET at byte 24"),
    ("frozenset.bin", pickle.UnpicklingError, REFUSAL + "FROZENSET at byte 29"),
    ("int-key.bin", pickle.UnpicklingError, REFUSAL + "a dict key of type int at byte 227"),
    ("int-key-in-pairs.bin", pickle.UnpicklingError, REFUSAL + "a dict key of type int;"),
    ("too-deep.bin", pickle.UnpicklingError, REFUSAL + "containers nested more than 100 deep"),
    ("recursive.bin", pickle.UnpicklingError, REFUSAL + "a list modified after it was referenced again"),
    ("changed-after-get.bin", pickle.UnpicklingError, REFUSAL + "a list modified after it was referenced again"),
    ("int-hex.bin", pickle.UnpicklingError, REFUSAL + "a number at byte 12 that is not plain decimal digits"),
    ("float-spaced.bin", pickle.UnpicklingError, REFUSAL + "a float at byte 5 that is not a plain decimal"),
    ("put-signed.bin", pickle.UnpicklingError, REFUSAL + "a memo index at byte 12 that is not a plain number"),
    ("truncated.bin", pickle.UnpicklingError, REFUSAL + "a length of 674 bytes at byte 2 that runs past the end"),
    ("frame-crossing.bin", pickle.UnpicklingError, REFUSAL + "opcode at byte 11 crossing the end of its frame"),
    ("frame-nested.bin", pickle.UnpicklingError, REFUSAL + "FRAME inside a frame at byte 11"),
    ("frame-past-end.bin", pickle.UnpicklingError, REFUSAL + "a length of 1000 bytes at byte 2 that runs past"),
    ("length-past-end.bin", pickle.UnpicklingError, REFUSAL + "a length of 4294967295 bytes at byte 2"),
    ("not-pickle.bin", pickle.UnpicklingError, "could not find MARK"),
    ("empty.bin", EOFError, "Ran out of input"),
    ("truncated-p2.bin", EOFError, "Ran out of input"),
    ("top-int.bin", TypeError, "'int' object is not iterable"),
    ("top-pair-of-one.bin", ValueError, "dictionary update sequence element #0 has length 1; 2 is required"),
    ("BM11-as-BM25.bin", KeyError, "'b'"),
    ("BM25F-as-BM25T.bin", RuntimeError, "model file entry 'b': expected"),
    ("BM25T-max-iter-over.bin", RuntimeError, "model file entry 'max_iter': expected"),
    ("BM25-bytearray-dl.bin", RuntimeError, "model file entry 'dl': expected"),
    ("BM25-bad-utf8-term.bin", UnicodeDecodeError, "can't decode byte 0xff in position 0"),
    ("BM25-surrogate-term.bin", UnicodeDecodeError, "can't decode byte 0xed in position 0"),
    ("BM25L-short-tf.bin", ValueError, "inconsistent model file"),
    ("BM25F-fields-disagree.bin", ValueError, "inconsistent model file"),
    # A compact file with one bit of its signature flipped, read as a pickle.
    ("compact-signature-flipped-persid.bin", pickle.UnpicklingError,
     REFUSAL + DAMAGED_COMPACT + REFUSAL + "PERSID at byte 1"),
    ("compact-signature-flipped-ascii.bin", pickle.UnpicklingError,
     REFUSAL + DAMAGED_COMPACT + "a string the 'ascii' codec cannot decode (ordinal not in range(128))"),
    ("compact-signature-flipped-corpus.bin", pickle.UnpicklingError, REFUSAL + "PERSID at byte 1"),
]


def load(target, path):
    if target == "corpus":
        return quillrank.Base().load_corpus(str(path))
    return getattr(quillrank, target)().load_model(str(path))


@pytest.mark.parametrize("name, error, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_seed(name, error, message, tmp_path):
    data = (FUZZ / "seeds" / name).read_bytes()
    path = tmp_path / "file.pkl"
    path.write_bytes(data[1:])
    with pytest.raises(error) as info:
        load(loadcheck.TARGETS[data[0]], path)
    assert message in str(info.value)


# ---------------------------------------------------------------------------
# Files the fuzzer found.

# The interpreter's unpickler, reading from a file, drops the rest of a FRAME
# when an argument runs past its end and reads on from the next bytes. Here
# the frame ends one byte into a BINFLOAT: a plain walk sees the float and 48
# bytes of SHORT_BINBYTES data ("C0"), while the unpickler takes the float
# from the next eight bytes (ending in "C"), then POP ("0"), and executes the
# "data": EXT1 240, a str, TUPLE1, REDUCE. An extension code that copyreg has
# cached is called without find_class.
HIDDEN = b"\x82\xf0" + b"X\x05\x00\x00\x00hello" + b"\x85R0" + b"N0" * 16 + b"N"
FRAME_CROSSING = (b"\x80\x04\x95" + (2).to_bytes(8, "little") + b"G\x00" + b"\x00" * 7
                  + b"C0" + HIDDEN + b"}.")


@pytest.mark.parametrize("target", ["BM25", "BM25F", "corpus"])
def test_a_frame_cut_short_hides_nothing(target, tmp_path, monkeypatch):
    assert len(HIDDEN) == 0x30 and FRAME_CROSSING[20:22] == b"C0"
    calls = []
    monkeypatch.setitem(copyreg._extension_cache, 240, calls.append)
    path = tmp_path / "model.pkl"
    path.write_bytes(FRAME_CROSSING)
    try:
        with pytest.raises(pickle.UnpicklingError, match="crossing the end of its frame"):
            load(target, path)
    finally:
        assert calls == []


# Run in a child whose address space has 1 GiB of headroom, so that the
# outcome does not depend on the machine's memory, and with a few seconds of
# CPU time, far beyond what loading a few bytes takes, so that a reader that
# spins is killed instead of hanging the tests.
CHILD = textwrap.dedent("""
    import resource, sys
    import quillrank
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    resource.setrlimit(resource.RLIMIT_CPU, (5, 6))
    try:
        quillrank.BM25().load_model(sys.argv[1])
    except Exception as e:
        print(type(e).__name__, e)
""")


def load_in_child(data, tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    out = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                         env=dict(os.environ))
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    return out.stdout.strip()


# Declared lengths are never allocated before the bytes arrive.
DECLARED_LENGTHS = [
    pytest.param(b"\x80\x03B\xff\xff\xff\xff.", id="BINBYTES of 4 GiB - 1"),
    pytest.param(b"\x80\x04\x8e\x00\x00\x00\x00\x00\x01\x00\x00.", id="BINBYTES8 of 2^40"),
    pytest.param(b"\x80\x05\x96\x00\x00\x00\x00\x00\x01\x00\x00.", id="BYTEARRAY8 of 2^40"),
    pytest.param(b"\x80\x04\x95\x00\x00\x00\x00\x00\x01\x00\x00}.", id="FRAME of 2^40"),
    # BINSTRING's length is unsigned: a "negative" one is 2 GiB or more.
    pytest.param(b"T\xff\xff\xff\xff.", id="BINSTRING of 4 GiB - 1"),
]


# The interpreter's unpickler grows and zeroes its memo to twice the largest
# index, so ten bytes could make it write gigabytes; the reader's memo is
# sparse, so a far index costs one entry. Spellings the unpickler would
# also read (a sign, spaces, underscores, leading zeros, a NUL) are refused.
MEMO_INDICES = [
    pytest.param(b"\x80\x02}r\x00\x00\x00\x10.", id="LONG_BINPUT at 2^28"),
    pytest.param(b"\x80\x02}r\xff\xff\xff\xff0j\xff\xff\xff\xff.", id="LONG_BINPUT and LONG_BINGET at 2^32 - 1"),
    pytest.param(b"\x80\x04]r\x00\x00\x00\x10}\x94.", id="MEMOIZE after a PUT at 2^28"),
    pytest.param(b"(dp268435456\n.", id="PUT at 2^28"),
    pytest.param(b"(dp9999999999999999999\n0g9999999999999999999\n.", id="PUT and GET at 10^19 - 1"),
    pytest.param(b"(dp 268435456\n.", id="PUT at ' 2^28'"),
    pytest.param(b"(dp+268435456\n.", id="PUT at '+2^28'"),
    pytest.param(b"(dp268_435_456\n.", id="PUT at '2^28' with underscores"),
    pytest.param(b"(dp268435456\x00\n.", id="PUT at '2^28' then a NUL"),
    pytest.param(b"(dp" + b"0" * 30 + b"268435456\n.", id="PUT at '2^28' after 30 zeros"),
    pytest.param(b"(dp\n.", id="PUT with no index"),
]


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm to size the cap")
@pytest.mark.parametrize("data", DECLARED_LENGTHS + MEMO_INDICES)
def test_a_few_bytes_cannot_ask_for_gigabytes(data, tmp_path):
    assert load_in_child(data, tmp_path).split()[0] in ("UnpicklingError", "KeyError")


# A BM25F file with no fields: nothing bounds doc_n, so a 140-byte file makes
# every get_scores call allocate doc_n doubles per query (here 8 GB per row).
NO_FIELDS = {"k": 1.5, "b": [], "w": [], "field_dl": [], "field_avgdl": [], "doc_n": 10**9,
             "field_freq": [], "total_df": {}, "field_df": [], "tf": {}, "idf": {}}


def test_bm25f_without_fields_cannot_claim_documents(tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(NO_FIELDS))
    model = quillrank.BM25F()
    with pytest.raises(ValueError):
        model.load_model(str(path))
    assert model.doc_n == 0


# ---------------------------------------------------------------------------
# Compact model files: every seed of the compact harness loads or is refused
# cleanly, leaving the object as it was.

import compactcheck  # noqa: E402

COMPACT_SEEDS = sorted((FUZZ / "compact_seeds").iterdir())


@pytest.mark.parametrize("seed", COMPACT_SEEDS, ids=[p.name for p in COMPACT_SEEDS])
def test_compact_seed_loads_or_is_refused_cleanly(seed, tmp_path):
    compactcheck.check_input(seed.read_bytes(), str(tmp_path))
