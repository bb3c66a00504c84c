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


# What each kind of seed must do, checked without the harness's prediction.
REFUSED = [
    ("hostile-global.bin", pickle.UnpicklingError, "GLOBAL at byte 0"),
    ("hostile-stack-global.bin", pickle.UnpicklingError, "STACK_GLOBAL"),
    ("hostile-reduce.bin", pickle.UnpicklingError, "GLOBAL at byte 2"),
    ("hostile-reduce-only.bin", pickle.UnpicklingError, "REDUCE at byte 6"),
    ("hostile-build.bin", pickle.UnpicklingError, "BUILD at byte 4"),
    ("hostile-ext1.bin", pickle.UnpicklingError, "EXT1 at byte 9"),
    ("hostile-ext4.bin", pickle.UnpicklingError, "EXT4 at byte 2"),
    ("hostile-persid.bin", pickle.UnpicklingError, "PERSID at byte 1"),
    ("hostile-buffer.bin", pickle.UnpicklingError, "NEXT_BUFFER at byte 2"),
    ("empty.bin", EOFError, "Ran out of input"),
    ("truncated.bin", pickle.UnpicklingError, "a length of 674 bytes at byte 2 that runs past the end"),
    ("frame-crossing.bin", pickle.UnpicklingError, "opcode at byte 11 crossing the end of its frame"),
    ("frame-nested.bin", pickle.UnpicklingError, "FRAME inside a frame at byte 11"),
    ("frame-past-end.bin", pickle.UnpicklingError, "a length of 1000 bytes at byte 2 that runs past"),
    ("length-past-end.bin", pickle.UnpicklingError, "a length of 4294967295 bytes at byte 2"),
    ("not-pickle.bin", pickle.UnpicklingError, ""),
    ("BM11-as-BM25.bin", KeyError, "'b'"),
    ("BM25F-as-BM25T.bin", RuntimeError, "Unable to cast Python instance of type <class 'list'>"),
    ("BM25L-short-tf.bin", ValueError, "inconsistent model file"),
    ("BM25F-fields-disagree.bin", ValueError, "inconsistent model file"),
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


# The unpickler sizes buffers from the file's own words before reading: a
# few bytes ask for gigabytes. Run in a child whose address space has 1 GiB
# of headroom, so that the outcome does not depend on the machine's memory.
CHILD = textwrap.dedent("""
    import pickle, resource, sys
    import quillrank
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    try:
        quillrank.BM25().load_model(sys.argv[1])
    except Exception as e:
        print(type(e).__name__)
""")


def load_in_child(data, tmp_path):
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    out = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                         env=dict(os.environ), check=True)
    return out.stdout.strip()


DECLARED_LENGTHS = [
    pytest.param(b"\x80\x03B\xff\xff\xff\xff.", id="BINBYTES of 4 GiB - 1"),
    pytest.param(b"\x80\x04\x8e\x00\x00\x00\x00\x00\x01\x00\x00.", id="BINBYTES8 of 2^40"),
    pytest.param(b"\x80\x05\x96\x00\x00\x00\x00\x00\x01\x00\x00.", id="BYTEARRAY8 of 2^40"),
    pytest.param(b"\x80\x04\x95\x00\x00\x00\x00\x00\x01\x00\x00}.", id="FRAME of 2^40"),
    # The interpreter's C unpickler reads BINSTRING's length unsigned, so the
    # check must too: a "negative" length is 2 GiB or more to it.
    pytest.param(b"T\xff\xff\xff\xff.", id="BINSTRING of 4 GiB - 1"),
]


# PUT and LONG_BINPUT make the unpickler grow and zero its memo to twice the
# index: ten bytes write 1 GB at 2^26, 32 GB at 2^31. The unpickler reads
# PUT's line as a C string (up to a NUL) by the interpreter's int rules, so
# spaces, a sign, underscores and leading zeros spell the same index.
MEMO_INDICES = [
    pytest.param(b"\x80\x02}r\x00\x00\x00\x10.", id="LONG_BINPUT at 2^28"),
    pytest.param(b"(dp268435456\n.", id="PUT at 2^28"),
    pytest.param(b"(dp 268435456\n.", id="PUT at ' 2^28'"),
    pytest.param(b"(dp+268435456\n.", id="PUT at '+2^28'"),
    pytest.param(b"(dp268_435_456\n.", id="PUT at '2^28' with underscores"),
    pytest.param(b"(dp268435456\x00\n.", id="PUT at '2^28' then a NUL"),
    pytest.param(b"(dp" + b"0" * 30 + b"268435456\n.", id="PUT at '2^28' after 30 zeros"),
    pytest.param(b"(dp\n.", id="PUT with no index"),
]


@pytest.mark.parametrize("data", DECLARED_LENGTHS + MEMO_INDICES)
def test_a_few_bytes_cannot_ask_for_gigabytes(data, tmp_path):
    assert load_in_child(data, tmp_path) == "UnpicklingError"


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
