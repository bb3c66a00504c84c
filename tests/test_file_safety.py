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


@pytest.mark.serial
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


@pytest.mark.serial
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


@pytest.mark.serial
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


# ---------------------------------------------------------------------------
# BM25F files of many fields: each costs its entries, never the vocabulary's
# size once per field


def compact_sections(raw):
    """A compact file's sections by name: [element size, bytes], in order."""
    sections = {}
    for i in range(struct.unpack_from("<I", raw, 16)[0]):
        at = 64 + 64 * i
        offset, size = struct.unpack_from("<QQ", raw, at + 40)
        sections[raw[at : at + 32].rstrip(b"\0").decode()] = [struct.unpack_from("<I", raw, at + 32)[0],
                                                                raw[offset : offset + size]]
    return sections


def compact_file(raw, sections):
    """The file of `sections` under raw's header, laid out and sealed anew."""
    import xxhash

    table_end = 64 + 64 * len(sections)
    at = (table_end + 63) // 64 * 64
    table, body = b"", b""
    for name, (elem, data) in sections.items():
        table += name.encode().ljust(32, b"\0") + struct.pack("<IIQQQ", elem, 0, at, len(data),
                                                              xxhash.xxh3_64_intdigest(data))
        padded = (len(data) + 63) // 64 * 64
        body += data + bytes(padded - len(data))
        at += padded
    head = bytearray(raw[:64])
    struct.pack_into("<IIQ", head, 16, len(sections), 0, at)
    struct.pack_into("<Q", head, 56, xxhash.xxh3_64_intdigest(bytes(head[:56]) + table))
    return bytes(head) + table + bytes((table_end + 63) // 64 * 64 - table_end) + body


def u64s(values):
    return struct.pack(f"<{len(values)}Q", *values)


def many_terms_bm25f(path, n_terms):
    """The sections of a one-document, two-field BM25F file whose vocabulary
    holds n_terms more terms after its own 'a' (id 0), the last one of id
    n_terms."""
    model = quillrank.BM25F()
    model.set_model([[["a"]], [["a"]]])
    model.save_model(str(path), format="compact")
    raw = path.read_bytes()
    sections = compact_sections(raw)
    terms = b"a" + b"".join(b"x%x" % i for i in range(n_terms))
    ends, end = [1], 1
    for i in range(n_terms):
        end += len(b"x%x" % i)
        ends.append(end)
    sections["terms.ends"][1] = u64s(ends)
    sections["terms.bytes"][1] = terms
    return raw, sections


def fields_holding_the_last_term(path, n_terms, n_fields, fmt):
    """A BM25F file of one document and n_fields fields, each holding once the
    last of n_terms terms (which only total_df holds in order before them)."""
    last = f"x{n_terms - 1:x}"
    if fmt == "pickle":
        data = {"total_df": {**{f"x{i:x}": 1.0 for i in range(n_terms - 1)}, last: float(n_fields)},
                "k": 1.5, "b": [0.75] * n_fields, "w": [1.0] * n_fields, "doc_n": 1,
                "field_dl": [[1]] * n_fields, "field_avgdl": [1.0] * n_fields,
                "field_freq": [[{last: 1}] for _ in range(n_fields)],
                "field_df": [{last: 1.0} for _ in range(n_fields)], "tf": {}, "idf": {}}
        path.write_bytes(pickle.dumps(data))
        return
    raw, sections = many_terms_bm25f(path, n_terms)
    entry = n_terms * 2  # the varint of (id n_terms, count 1)
    entry = bytes([entry & 0x7F | 0x80, entry >> 7 & 0x7F | 0x80, entry >> 14]) if entry >= 1 << 14 else None
    assert entry is not None and len(entry) == 3 and entry[-1] < 0x80
    doubles = lambda v: struct.pack(f"<{n_fields}d", *[v] * n_fields)
    sections["b"][1], sections["w"][1], sections["field_avgdl"][1] = doubles(0.75), doubles(1.0), doubles(1.0)
    sections["field_dl.ends"][1] = u64s(range(1, n_fields + 1))
    sections["field_dl.values"][1] = u64s([1] * n_fields)
    sections["total_df.keys"][1] = struct.pack("<I", n_terms)
    sections["total_df.values"][1] = struct.pack("<d", n_fields)
    sections["field_df.ends"][1] = u64s(range(1, n_fields + 1))
    sections["field_df.keys"][1] = struct.pack(f"<{n_fields}I", *[n_terms] * n_fields)
    sections["field_df.values"][1] = doubles(1.0)
    sections["field_freq.fields"][1] = b"".join(u64s([f + 1, 3 * (f + 1), 0, 0]) for f in range(n_fields))
    sections["field_freq.ends"][1] = u64s([3] * n_fields)
    sections["field_freq.bytes"][1] = entry * n_fields
    path.write_bytes(compact_file(raw, sections))


# 3,000 fields each holding the last of 200,000 terms: a table by term id per
# field would take 2.4 GB; the child has 1 GiB of headroom.
MANY_FIELDS_LOAD = """
    import resource, sys
    import quillrank
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    model = quillrank.BM25F()
    try:
        model.load_model(sys.argv[1])
        model.set_tf(len(model.field_dl), 1.2, model.b, model.w)
        last = f"x{int(sys.argv[2]) - 1:x}"
        print("loaded", len(model.field_dl), model.total_df[last], model.tf[last][0] > 0)
    except MemoryError:
        print("MemoryError")
"""


@pytest.mark.parametrize("fmt", ["pickle", "compact"])
def test_a_file_of_many_fields_costs_its_entries(tmp_path, fmt):
    path = tmp_path / "model"
    fields_holding_the_last_term(path, 200_000, 3_000, fmt)
    assert run_child(MANY_FIELDS_LOAD, path, 200_000) == ["loaded", "3000", "3000.0", "True"]


# A load and refusal that answers Ctrl-C: a timer that keeps raising
# KeyboardInterrupt starts a tenth of the way into the refusal, as long as
# it takes uninterrupted; the refusal must stop there, not run on to its end
# and refuse the file.
INTERRUPTED_REFUSAL = """
    import signal, sys, time
    import quillrank
    model = quillrank.BM25F()
    model.set_model([[["a"], ["b"]], [["a", "c"], []]])
    before = (model.field_dl, model.field_freq, model.tf, model.idf)
    start = time.perf_counter()
    try:
        model.load_model(sys.argv[1])
    except ValueError as e:
        print("refused", "twice" in str(e))
    full = time.perf_counter() - start
    inside = False

    def tick(*args):
        if inside:
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise KeyboardInterrupt

    signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, full / 10, 0.001)
    try:
        inside = True
        model.load_model(sys.argv[1])
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    except ValueError:
        print("ValueError")
    inside = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("unchanged", (model.field_dl, model.field_freq, model.tf, model.idf) == before)
"""


def test_ctrl_c_stops_the_refusal_of_a_file_of_many_empty_fields(tmp_path):
    # 200,000 terms and 600,000 fields in field_df (7.2 MiB), every one
    # empty but the last, which lists a term twice: the file is refused only
    # at its last field, and each field's check once cleared a table of the
    # vocabulary's size without ever polling for Ctrl-C (5 s for this file).
    path = tmp_path / "model.qrk"
    raw, sections = many_terms_bm25f(path, 200_000)
    sections["field_df.ends"][1] = bytes(8 * (600_000 - 1)) + u64s([2])
    sections["field_df.keys"][1] = struct.pack("<II", 0, 0)
    sections["field_df.values"][1] = struct.pack("<dd", 1.0, 1.0)
    path.write_bytes(compact_file(raw, sections))
    assert run_child(INTERRUPTED_REFUSAL, path) == ["refused", "True", "KeyboardInterrupt", "unchanged", "True"]
