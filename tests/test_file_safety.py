"""Model files as an attacker or a careless user would use them: files that
cost far more than their size, targets that are not plain files, saves that
die half way, names at the length limit, endless input and Ctrl-C."""

import errno
import os
import pickle
import socket
import stat
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import quillrank
from reference import exact

CORPUS = [["a", "b", "c"], ["b", "c"], [], ["c", "d", "a", "a"]]


def built(cls=quillrank.BM25):
    model = cls()
    model.set_model(CORPUS)
    return model


def state(model):
    return exact({key: getattr(model, key) for key in ("k", "b", "doc_n", "avgdl", "dl", "freq", "df", "tf", "idf")})


def model_dict(**changes):
    """A BM25 file's entries for a model of no documents, with changes."""
    data = {"k": 1.5, "b": 0.75, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [], "df": {}, "tf": {}, "idf": {}}
    data.update(changes)
    return data


def run_child(code, *args, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


# ---------------------------------------------------------------------------
# Files that would cost far more than their size


def nested_tuple_key(depth):
    # An empty tuple wrapped `depth` times, as a dict key: hashing it
    # recursed without a limit in the interpreter's unpickler.
    return b"\x80\x04}(\x8c\x04deep" + b")" + b"\x85" * depth + b"N" + b"u."


def colliding_int_keys(n):
    # Multiples of 2**61 - 1 all hash to 0 in the interpreter: a dict of
    # them is built in quadratic time.
    body = b"".join(b"\x8a\x10" + (i * (2**61 - 1)).to_bytes(16, "little") + b"N" for i in range(1, n + 1))
    return b"\x80\x04}(" + body + b"u."


@pytest.mark.parametrize(
    "make, message",
    [
        pytest.param(lambda: nested_tuple_key(135_000), "nested more than 100 deep", id="nested-tuple-key"),
        pytest.param(lambda: b"\x80\x04]" + b"]" * 101 + b"a" * 101 + b".", "nested more than 100 deep",
                     id="nested-lists"),
        pytest.param(lambda: colliding_int_keys(40_000), "a dict key of type int", id="colliding-int-keys"),
        pytest.param(lambda: pickle.dumps({"corpus": [], 7: 1}), "a dict key of type int", id="int-key-at-top"),
        pytest.param(lambda: pickle.dumps({"corpus": [{(1, 2): 3}]}), "a dict key of type tuple", id="tuple-key"),
    ],
)
@pytest.mark.parametrize("target", ["load_model", "load_corpus"])
def test_keys_and_nesting_are_refused_before_anything_is_built(tmp_path, make, message, target):
    path = tmp_path / "file.pkl"
    path.write_bytes(make())
    model = built()
    before = state(model)
    with pytest.raises(pickle.UnpicklingError, match=message):
        getattr(model, target)(str(path))
    assert state(model) == before


# One stored list referred to by every term: the interpreter's reader made
# each reference its own list of floats (3 GiB from 1.8 MB). A child with
# 1 GiB of headroom shows the load stays within a small multiple of the file.
SHARED_ROW = """
    import pickle, random, resource, sys
    import quillrank
    row = [float(x) for x in range(200_000)] if sys.argv[2] == "distinct" else [0.0] * 200_000
    data = {"k": 1.5, "b": 0.75, "dl": [1] * 200_000, "avgdl": 1.0, "doc_n": 200_000,
            "freq": [{}] * 200_000, "df": {}, "tf": {f"t{i}": row for i in range(2000)}, "idf": {}}
    with open(sys.argv[1], "wb") as f:
        pickle.dump(data, f)
    del data, row
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    model = quillrank.BM25()
    try:
        model.load_model(sys.argv[1])
        print("loaded", len(model.idf) + len(model.df), model.doc_n)
    except Exception as e:
        print(type(e).__name__, model.doc_n)
"""


@pytest.mark.parametrize("row, outcome", [("distinct", ["UnpicklingError", "0"]), ("zeros", ["loaded", "0", "200000"])])
def test_a_list_shared_by_every_term_is_bounded_by_the_file(tmp_path, row, outcome):
    # Shared rows that compress to nothing load; shared rows that would
    # expand far beyond the file are refused.
    assert run_child(SHARED_ROW, tmp_path / "model.pkl", row) == outcome


# ---------------------------------------------------------------------------
# Save targets that are not plain files


@pytest.mark.skipif(os.geteuid() != 0, reason="making a device node needs root")
def test_save_writes_through_a_device_node(tmp_path):
    null = tmp_path / "null"
    os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    built().save_model(str(null))
    assert stat.S_ISCHR(null.stat().st_mode)
    assert os.listdir(tmp_path) == ["null"]


@pytest.mark.parametrize("kind", ["model", "corpus"])
def test_save_writes_through_a_fifo(tmp_path, kind):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = tmp_path / "copy"
    with open(out, "wb") as copy:
        reader = subprocess.Popen(["cat", str(fifo)], stdout=copy)
    model = built()
    try:
        if kind == "model":
            model.save_model(str(fifo))
            model.save_model(str(tmp_path / "plain"))
        else:
            model.save_corpus(str(fifo), ["one", "two"])
            model.save_corpus(str(tmp_path / "plain"), ["one", "two"])
    finally:
        assert reader.wait(timeout=60) == 0
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert out.read_bytes() == (tmp_path / "plain").read_bytes()


def test_save_refuses_what_open_refuses(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = built()
    server = socket.socket(socket.AF_UNIX)
    server.bind("sock")
    os.symlink("loop-b", "loop-a")
    os.symlink("loop-a", "loop-b")
    try:
        for target, code in [("sock", errno.ENXIO), ("loop-a", errno.ELOOP), ("loop-a/x", errno.ELOOP)]:
            with pytest.raises(OSError) as info:
                model.save_model(target)
            assert (info.value.errno, info.value.filename) == (code, target)
    finally:
        server.close()
    assert sorted(os.listdir(tmp_path)) == ["loop-a", "loop-b", "sock"]
    assert stat.S_ISSOCK(os.lstat("sock").st_mode)


def test_save_through_a_dangling_link_creates_its_target(tmp_path):
    link = tmp_path / "link.pkl"
    link.symlink_to("made.pkl")
    built().save_model(str(link))
    assert link.is_symlink() and (tmp_path / "made.pkl").is_file()
    again = quillrank.BM25()
    again.load_model(str(link))
    assert state(again) == state(built())


@pytest.mark.skipif(os.geteuid() != 0, reason="handing a file to another owner needs root")
def test_replaced_file_keeps_owner_group_and_mode(tmp_path):
    target = tmp_path / "model.pkl"
    target.write_bytes(b"old")
    os.chown(target, 12345, 23456)
    target.chmod(0o640)
    built().save_model(str(target))
    st = target.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o640)


@pytest.mark.parametrize("existing", [False, True], ids=["new", "replacing"])
def test_a_name_of_255_bytes_saves(tmp_path, existing):
    target = tmp_path / ("m" * 251 + ".pkl")
    if existing:
        target.write_bytes(b"old")
    model = built()
    model.save_model(str(target))
    again = quillrank.BM25()
    again.load_model(str(target))
    assert state(again) == state(model)
    assert os.listdir(tmp_path) == [target.name]


# ---------------------------------------------------------------------------
# Saves that die, and Ctrl-C


SAVES_FOREVER = """
    import sys
    import quillrank
    model = quillrank.BM25()
    model.set_model([[f"t{i}" for i in range(j % 50, 3000, 7)] for j in range(2000)])
    print("ready", flush=True)
    while True:
        model.save_model(sys.argv[1])
"""


def test_a_save_killed_mid_write_leaves_nothing_behind(tmp_path):
    target = tmp_path / "model.pkl"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVES_FOREVER), str(target)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        # Kill it while it holds the file it is writing: an unnamed file in
        # the target's directory, which /proc shows as "#<inode> (deleted)".
        fds = f"/proc/{child.pid}/fd"
        deadline = time.monotonic() + 60
        writing = False
        while not writing and time.monotonic() < deadline:
            for fd in os.listdir(fds):
                try:
                    link = os.readlink(os.path.join(fds, fd))
                except OSError:
                    continue
                if link.startswith(str(tmp_path) + "/") and link.endswith("(deleted)"):
                    writing = True
        assert writing
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    assert os.listdir(tmp_path) in ([], ["model.pkl"])
    if target.exists():
        quillrank.BM25().load_model(str(target))  # whole, from an earlier save


ENDLESS_FIFO = """
    import os, signal, subprocess, sys
    import quillrank
    fifo = sys.argv[1]
    os.mkfifo(fifo)
    # A valid start, then rows that never end: the load must stop on Ctrl-C.
    feed = ("import sys\\nout = open(sys.argv[1], 'wb')\\n"
            "out.write(b'\\\\x80\\\\x04}(\\\\x8c\\\\x02tf}(\\\\x8c\\\\x01a](')\\n"
            "block = (b'G' + bytes(8)) * 1000 + b'e('\\n"
            "while True:\\n    out.write(block)\\n")
    writer = subprocess.Popen([sys.executable, "-c", feed, fifo])
    model = quillrank.BM25()
    model.set_model([["a", "b"], ["b"]])
    before = (model.doc_n, model.tf, model.idf)
    def alarm(*args):
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        model.load_model(fifo)
        print("returned")
    except KeyboardInterrupt:
        print("interrupted", (model.doc_n, model.tf, model.idf) == before)
    writer.kill()
"""


def test_ctrl_c_stops_a_load_from_an_endless_fifo(tmp_path):
    assert run_child(ENDLESS_FIFO, tmp_path / "fifo", timeout=60) == ["interrupted", "True"]


INTERRUPTED_SAVE = """
    import os, signal, sys
    import quillrank
    target = sys.argv[1]
    with open(target, "wb") as f:
        f.write(b"old")
    model = quillrank.BM25()
    model.set_model([[f"t{i}" for i in range(j % 50, 3000, 7)] for j in range(3000)])
    saving = False
    def tick(*args):
        if saving:
            raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, tick)
    # Ticks every millisecond: the save takes far longer, so one lands in it.
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        saving = True
        model.save_model(target)
        print("finished")
    except KeyboardInterrupt:
        saving = False
        print("interrupted")
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(open(target, "rb").read() == b"old", sorted(os.listdir(os.path.dirname(target))) == ["model.pkl"])
"""


def test_ctrl_c_stops_a_save_and_keeps_the_old_file(tmp_path):
    assert run_child(INTERRUPTED_SAVE, tmp_path / "model.pkl") == ["interrupted", "True", "True"]


# ---------------------------------------------------------------------------
# Terms crafted against a fixed hash


def crafted_terms(n):
    # 16-byte terms whose first and third words spell the secret of the hash
    # the term table once used with no per-process seed: under it, all of
    # them collide.
    hi, lo = 0xE7037ED1, 0xA0B428DB
    return [struct.pack("<IIII", hi, i, lo, i * 7919) for i in range(n)]


def test_crafted_terms_are_terms_like_any_others():
    # Distinct terms stay distinct and are found again, however they hash.
    terms = crafted_terms(20_000)
    model = quillrank.BM25()
    model.set_model([terms[:10_000], terms[5_000:]])
    scores = model.get_scores([[terms[0]], [terms[7_000]], [terms[19_999]]])
    assert [[s > 0 for s in row] for row in scores] == [[True, False], [True, True], [False, True]]


# ---------------------------------------------------------------------------
# Found by fuzzing the native reader


CUT_ROW = """
    import sys
    import quillrank
    try:
        quillrank.BM25().load_model(sys.argv[1])
    except Exception as e:
        print(type(e).__name__, str(e).replace(" ", "_"))
"""


@pytest.mark.parametrize(
    "data, message",
    [
        # The file ends inside a row's first float.
        (b"}\x8c\x02tf}\x8c\x01a](G\x00\x00", "pickle_data_was_truncated"),
        # Its frame ends there, and the file goes on.
        (b"\x80\x04\x95\x0f" + bytes(7) + b"}\x8c\x02tf}\x8c\x01a](G\x00\x00" + bytes(7) + b"e.",
         "not_a_plain-data_model_file:_opcode_at_byte_22_crossing_the_end_of_its_frame"),
    ],
)
def test_a_row_cut_inside_its_first_float_is_refused(tmp_path, data, message):
    # In a child, so that a reader that spins on it fails the test instead
    # of hanging it.
    path = tmp_path / "model.pkl"
    path.write_bytes(data)
    assert run_child(CUT_ROW, path, timeout=60) == ["UnpicklingError", message]


def test_a_list_the_file_uses_twice_is_read_whole_both_times(tmp_path):
    # field_freq is the very list field_dl holds: its items are lists of
    # ints, which field_freq cannot take, however field_dl was read.
    counts = [[1, 2]]
    data = {"k": 1.5, "b": [0.75], "w": [1.0], "doc_n": 2, "field_dl": counts, "field_avgdl": [1.5],
            "field_freq": counts, "field_df": [{}], "total_df": {}, "tf": {}, "idf": {}}
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(data))
    model = quillrank.BM25F()
    model.set_model([[["a"], ["b", "a"]]])
    before = exact((model.field_dl, model.field_freq, model.tf))
    with pytest.raises(RuntimeError, match="^model file entry 'field_freq': expected a list of dict of str to int"):
        model.load_model(str(path))
    assert exact((model.field_dl, model.field_freq, model.tf)) == before
