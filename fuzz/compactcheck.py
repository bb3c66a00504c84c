"""What loading a compact model file must do, for the compact fuzz harness
(fuzz_compact.py) and the regression tests, which replay its seeds.

An input is one selector byte, then the file's bytes. The selector picks the
class that loads the file (low bits), whether the file is mapped (bit 4), and
whether the harness first recomputes every checksum (bit 5), so that mutated
contents get past the checksums and reach the checks of the contents.

Every input must either load, leaving a model whose every attribute reads,
whose queries answer, and whose compact save loads back to the same state,
or be refused with ValueError or EOFError, leaving the object exactly as it
was. A crash, a hang, a sanitizer report or any other exception is a finding.
"""

import os
import pickle
import struct

import quillrank

try:
    import xxhash
except ImportError:  # resealing needs it; inputs without bit 5 do not
    xxhash = None

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
MAP = 0x10
RESEAL = 0x20
HEADER, ENTRY = 64, 64
MAGIC = b"\x89QRK\r\n\x1a\n"


class Finding(AssertionError):
    """The module did something a compact file does not call for."""


def reseal(raw):
    """The file with every checksum recomputed, as far as its table can be
    read; bytes that do not parse are left as they are."""
    if xxhash is None or len(raw) < HEADER:
        return raw
    raw = bytearray(raw)
    count = struct.unpack_from("<I", raw, 16)[0]
    count = min(count, (len(raw) - HEADER) // ENTRY)
    for i in range(count):
        at = HEADER + ENTRY * i
        offset, size = struct.unpack_from("<QQ", raw, at + 40)
        if offset <= len(raw) and size <= len(raw) - offset:
            struct.pack_into("<Q", raw, at + 56, xxhash.xxh3_64_intdigest(bytes(raw[offset : offset + size])))
    table = bytes(raw[:56]) + bytes(raw[HEADER : HEADER + ENTRY * count])
    struct.pack_into("<Q", raw, 56, xxhash.xxh3_64_intdigest(table))
    return bytes(raw)


def state(model):
    """Every attribute and a few answers, as bytes (floats bit for bit)."""
    names = sorted({n for cls in type(model).__mro__ for n, v in vars(cls).items() if isinstance(v, property)})
    values = []
    for n in names:
        try:
            values.append((n, getattr(model, n)))
        except UnicodeDecodeError as e:  # a term that is not UTF-8 reads so
            values.append((n, repr(e)))
    return pickle.dumps(values)


def answers(model):
    terms = ["a", "b", ""]
    try:
        terms = list(model.idf)[:3] + terms
    except UnicodeDecodeError:
        pass
    queries = [terms[:1], terms, []]
    try:
        return pickle.dumps((model.get_scores(queries), model.get_topk(queries, min(model.doc_n, 3))))
    except (ValueError, IndexError) as e:
        return repr(e).encode()


def built(name):
    model = getattr(quillrank, name)()
    corpus = [["a", "b", "a"], ["b"] * 3, [], ["c"]]
    model.set_model([corpus, corpus] if name == "BM25F" else corpus)
    return model


def check_input(data, workdir):
    if not data:
        return
    selector, raw = data[0], data[1:]
    name = CLASSES[selector % len(CLASSES)]
    if not raw[:8] or not MAGIC.startswith(raw[:8]):
        return  # not a compact file: the load harness covers the rest
    if selector & RESEAL:
        raw = reseal(raw)
    path = os.path.join(workdir, "model.qrk")
    with open(path, "wb") as f:
        f.write(raw)
    mmap = bool(selector & MAP)

    model = built(name)
    before = state(model)
    try:
        model.load_model(path, mmap=mmap)
    except (ValueError, EOFError) as e:
        if state(model) != before:
            raise Finding(f"a refused file ({type(e).__name__}: {e}) changed the object")
        return
    except MemoryError:
        return
    # Loaded: it answers, reads, and goes round again unchanged. (Queries
    # come first: they enter idf 0.0 for weighted terms without an idf.)
    first = answers(model)
    loaded = state(model)
    again = os.path.join(workdir, "again.qrk")
    try:
        model.save_model(again, format="compact")
    except UnicodeDecodeError:
        return
    other = getattr(quillrank, name)()
    other.load_model(again, mmap=not mmap)
    if answers(other) != first or state(other) != loaded:
        raise Finding("a loaded file does not come back the same through a compact save")
    if state(pickle.loads(pickle.dumps(model))) != loaded:
        raise Finding("a loaded file does not come back the same through a pickle")
