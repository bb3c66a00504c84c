"""Native threads and the interpreter: thread counts, concurrent calls on one
object, Ctrl-C and signal handlers.

- Every class answers and builds bit for bit alike with 1, 2 or 3 threads,
  on corpora whose ties, NaN and signed zeros (and, through an assigned idf,
  negative, zero and infinite idf) fall in every chunk of a batch.
- Python threads mixing queries, attribute reads and writes, saves and
  rebuilds on one object (with finalizers running from the collector) only
  ever see one whole model or the other, also when a writer comes in between
  the batches of one get_scores.
- Ctrl-C stops a long call and leaves the object as it was; a signal handler
  that calls a writer of the object its interrupted call holds gets
  RuntimeError, while one that reads it works.
"""

import array
import contextlib
import faulthandler
import gc
import hashlib
import io
import itertools
import os
import pickle
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback

import pytest

import quillrank
from corpora import VOCABULARY
from reference import IMPORT_DIR, state_of



@pytest.fixture(autouse=True)
def restore_thread_count():
    before = quillrank.get_num_threads()
    yield
    quillrank.set_num_threads(before)


def bits(value):
    """Bytes that are equal exactly when the values are: floats bit for bit
    (NaN payloads and signed zeros included), dicts in their order, and no
    back-references, so two equal values built apart give the same bytes."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol=4)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()


def attributes(model):
    """Every data attribute the object shows, by name."""
    names = [n for n in dir(model) if not n.startswith("_") and not callable(getattr(model, n))]
    return {name: getattr(model, name) for name in names}


# ---------------------------------------------------------------------------
# Thread count


@pytest.mark.parametrize("value, error", [(0, ValueError), (4097, ValueError), (2**40, ValueError), (-1, TypeError),
                                          (2.0, TypeError), ("2", TypeError), (None, TypeError)])
def test_bad_thread_count_is_refused_and_changes_nothing(value, error):
    quillrank.set_num_threads(2)
    with pytest.raises(error):
        quillrank.set_num_threads(value)
    assert quillrank.get_num_threads() == 2


DEFAULT_COUNT = """
    import os, sys, threading
    if sys.argv[1] == "one-core":
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
    import quillrank
    print(quillrank.get_num_threads() == len(os.sched_getaffinity(0)))
    # One setting for the whole process, whichever thread makes it.
    setter = threading.Thread(target=quillrank.set_num_threads, args=(5,))
    setter.start()
    setter.join()
    print(quillrank.get_num_threads())
"""


@pytest.mark.parametrize("cores", ["all-cores", "one-core"])
def test_default_is_the_affinity_mask_and_the_setting_is_process_wide(cores):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(DEFAULT_COUNT), cores], capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": IMPORT_DIR}, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "5"]


# ---------------------------------------------------------------------------
# The same answers with any number of threads


def _corpus(seed, n_docs, max_len=12):
    """Zipf-distributed terms, 5% empty documents and 10% copies of earlier ones."""
    rng = random.Random(seed)
    vocabulary = VOCABULARY + [f"w{i}" for i in range(400)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    docs = []
    for _ in range(n_docs):
        roll = rng.random()
        if roll < 0.05:
            docs.append([])
        elif roll < 0.15 and docs:
            docs.append(list(rng.choice(docs)))
        else:
            docs.append(rng.choices(vocabulary, weights, k=rng.randint(1, max_len)))
    return docs


def _queries(corpus, seed, count):
    """Tokens drawn as often as the corpus uses them, so head terms tie in many
    documents; with empty queries, unknown and repeated tokens among them."""
    rng = random.Random(seed)
    tokens = [t for doc in corpus for t in doc]
    queries = []
    for i in range(count):
        query = rng.choices(tokens, k=rng.randint(0, 6))
        if i % 7 == 0:
            query += ["zz-unknown"]
        if i % 5 == 0 and query:
            query += query[:1] * 2
        queries.append(query)
    return queries


N_DOCS = 2500
CORPUS = _corpus(1, N_DOCS)
# Field-major: titles, bodies and a field that is mostly empty.
FIELDS = [
    _corpus(2, N_DOCS, max_len=4),
    CORPUS,
    [doc if i % 9 == 0 else [] for i, doc in enumerate(_corpus(3, N_DOCS))],
]
QUERIES = _queries(CORPUS, 4, 300)
DOCS = [f"doc {i}" for i in range(N_DOCS)]
RECORDS = [{"title": f"doc {i}"} for i in range(N_DOCS)]

# Each class with its defaults and with parameters under which empty
# documents (or fields) divide by zero: NaN, or -0.0 from a negative weight.
CASES = [
    (quillrank.TFIDF, ()),
    (quillrank.BM25, ()),
    (quillrank.BM25, (1.2, 1.0)),
    (quillrank.BM11, ()),
    (quillrank.BM15, ()),
    (quillrank.BM15, (0.0,)),
    (quillrank.BM25L, ()),
    (quillrank.BM25L, (1.5, 1.0, 0.5)),
    (quillrank.BM25Plus, ()),
    (quillrank.BM25Plus, (1.5, 1.0, 1.0)),
    (quillrank.BM25T, ()),
    (quillrank.BM25T, (1.5, 1.0, 0.05, 100)),
    (quillrank.BM25F, ()),
    (quillrank.BM25F, (1.2, [1.0, 1.0, 1.0], [2.0, -1.0, 0.5])),
]


def signed(idf):
    """idf with every third value negated, then -0.0 and inf in two places."""
    values = {t: -v if i % 3 == 0 else v for i, (t, v) in enumerate(idf.items())}
    terms = list(values)
    values[terms[1]] = -0.0
    values[terms[2]] = float("inf")
    return values


def everything(cls, params, path):
    """A model built with the current thread count, and all it answers."""
    model = cls()
    model.set_model(FIELDS if cls is quillrank.BM25F else CORPUS, *params)
    model.save_model(str(path))
    with open(path, "rb") as f:
        out = {"attributes": attributes(model), "file": f.read()}
    docs = RECORDS if cls is quillrank.BM25F else DOCS
    for idf in ("built", "signed"):
        if idf == "signed":
            model.idf = signed(model.idf)
        out[idf, "get_scores"] = model.get_scores(QUERIES)
        out[idf, "get_topk"] = model.get_topk(QUERIES, N_DOCS if idf == "signed" else 10)
        out[idf, "get_topk_docs"] = model.get_topk_docs(QUERIES, docs, 10)
    return {name: bits(value) for name, value in out.items()}


@pytest.mark.parametrize("cls, params", CASES, ids=[f"{c.__name__}-{p}" for c, p in CASES])
def test_thread_count_does_not_change_any_bit(cls, params, tmp_path):
    quillrank.set_num_threads(1)
    alone = everything(cls, params, tmp_path / "1")
    for threads in (2, 3):
        quillrank.set_num_threads(threads)
        split = everything(cls, params, tmp_path / str(threads))
        differ = [name for name in alone if split[name] != alone[name]]
        assert not differ, f"with {threads} threads: {differ}"


# ---------------------------------------------------------------------------
# Many Python threads on one object

# B holds A's documents, each non-empty one lengthened by repeating its first
# term three times: the same df and idf (in the same order) but other
# lengths and tf.
# Assigning idf is then a whole-model write whichever model is current.
HAMMER_A = _corpus(5, 300, max_len=10)
HAMMER_B = [doc + doc[:1] * 3 for doc in HAMMER_A]
HAMMER_QUERIES = _queries(HAMMER_A, 6, 48)
HAMMER_DOCS = [f"doc {i}" for i in range(len(HAMMER_A))]
SMALL_QUERY = [["w0", "a"]]
HAMMER_SECONDS = 2.0

QUERY_CALLS = {
    "get_scores": lambda m: m.get_scores(HAMMER_QUERIES),
    "get_topk": lambda m: m.get_topk(HAMMER_QUERIES, 7),
    "get_topk_docs": lambda m: m.get_topk_docs(HAMMER_QUERIES, HAMMER_DOCS, 7),
    "small": lambda m: m.get_topk(SMALL_QUERY, 3),
}


@contextlib.contextmanager
def hang_guard():
    """A deadlock ends the whole run with every thread's traceback."""
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


def repeating_threads(bodies, seconds, errors):
    """A thread for each body, calling it again and again for `seconds`; a
    failure's traceback goes to `errors`."""
    deadline = time.monotonic() + seconds

    def repeat(body):
        try:
            while time.monotonic() < deadline:
                body()
        except BaseException:
            errors.append(traceback.format_exc())

    return [threading.Thread(target=repeat, args=(body,), daemon=True) for body in bodies]


class Finalized:
    """Garbage in a reference cycle whose finalizer lets other threads run and
    then queries the shared object, from whichever thread the collector runs in."""

    def __init__(self, model, allowed, errors):
        self.cycle = self
        self.model, self.allowed, self.errors = model, allowed, errors

    def __del__(self):
        time.sleep(0)
        if bits(QUERY_CALLS["small"](self.model)) not in self.allowed:
            self.errors.append("finalizer saw a torn result")


@pytest.mark.serial
def test_concurrent_calls_on_one_object_see_whole_models(tmp_path):
    models = []
    for corpus in (HAMMER_A, HAMMER_B):
        model = quillrank.BM25()
        model.set_model(corpus)
        models.append(model)
    assert bits(models[0].idf) == bits(models[1].idf)
    idfs = [m.idf for m in models]
    answers = {name: [bits(call(m)) for m in models] for name, call in QUERY_CALLS.items()}
    states = [bits(state_of(m, ["k", "b"])) for m in models]
    read_back = {name: [bits(getattr(m, name)) for m in models] for name in ("tf", "idf", "freq", "dl", "doc_n")}

    shared = quillrank.BM25()
    shared.set_model(HAMMER_A)
    errors = []
    saves = itertools.count()

    def queries():
        for name, call in QUERY_CALLS.items():
            if bits(call(shared)) not in answers[name]:
                errors.append(f"torn {name}")

    def reads():
        for name, allowed in read_back.items():
            if bits(getattr(shared, name)) not in allowed:
                errors.append(f"torn attribute {name}")

    def save_and_load():
        path = tmp_path / f"saved-{next(saves)}.pkl"
        shared.save_model(str(path))
        loaded = quillrank.BM25()
        loaded.load_model(str(path))
        if bits(state_of(loaded, ["k", "b"])) not in states:
            errors.append("torn save")
        path.unlink()

    def rebuild():
        shared.set_model(HAMMER_B)
        shared.set_model(HAMMER_A)

    compact = []
    for i, m in enumerate(models):
        compact.append(tmp_path / f"compact-{i}.qrk")
        m.save_model(compact[-1], format="compact")

    def compact_files():
        # Compact saves and pickles read the shared model; a mapped load
        # replaces it whole, with A or B.
        path = tmp_path / f"saved-{next(saves)}.qrk"
        shared.save_model(path, format="compact")
        loaded = quillrank.BM25()
        loaded.load_model(path, mmap=True)
        for copied in (loaded, pickle.loads(pickle.dumps(shared))):
            if bits(state_of(copied, ["k", "b"])) not in states:
                errors.append("torn compact copy")
        path.unlink()
        shared.load_model(compact[next(saves) % 2], mmap=True)

    def assign_idf():
        shared.idf = idfs[0]
        shared.idf = idfs[1]

    def make_garbage():
        # Left for the collector, which runs in whichever thread allocates.
        Finalized(shared, answers["small"], errors)
        time.sleep(0.005)

    bodies = (queries, queries, reads, save_and_load, rebuild, compact_files, assign_idf, make_garbage)
    workers = repeating_threads(bodies, HAMMER_SECONDS, errors)
    quillrank.set_num_threads(3)
    thresholds, interval = gc.get_threshold(), sys.getswitchinterval()
    # Collections (and so finalizers) in every thread, often; frequent switches.
    gc.set_threshold(50, 5, 5)
    sys.setswitchinterval(1e-4)
    try:
        with hang_guard():
            for w in workers:
                w.start()
            for w in workers:
                w.join()
    finally:
        gc.set_threshold(*thresholds)
        sys.setswitchinterval(interval)
    gc.collect()
    assert errors == []
    assert bits(QUERY_CALLS["get_scores"](shared)) in answers["get_scores"]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("cls", [quillrank.BM25, quillrank.BM25F])
def test_corpus_changed_by_another_thread_while_a_build_converts_it(cls, threads):
    # A build lets other threads run while it counts each converted piece
    # (about 2^18 tokens). One of them shrinks, regrows and rewrites the very
    # list (BM25F: its last field): the build reads the documents afresh
    # after each piece, so it sees some mix of old and new documents, never
    # freed ones. The model it makes is whole: it answers exactly as a model
    # built from its own documents (read back from freq) does.
    quillrank.set_num_threads(threads)
    docs = [[f"w{(7 * d + j) % 5003}" for j in range(60)] for d in range(30_000)]
    fields = cls is quillrank.BM25F
    corpus = [[["t"] for _ in docs], docs] if fields else docs
    started, done = threading.Event(), threading.Event()

    def meddle():
        started.wait()
        while not done.is_set():
            del docs[-300:]
            docs.extend(["new", "doc", str(i)] for i in range(300))
            docs[len(docs) // 2] = ["swapped"]
            time.sleep(0)

    meddler = threading.Thread(target=meddle, daemon=True)
    meddler.start()
    model = cls()
    with hang_guard():
        started.set()
        try:
            model.set_model(corpus)
        except ValueError as e:
            # BM25F: the fields no longer hold the same number of documents.
            assert fields and "documents" in str(e)
            return
        finally:
            done.set()
            meddler.join()
    assert 0 < model.doc_n

    def tokens(freq):
        return [[term for term, count in doc.items() for _ in range(count)] for doc in freq]

    seen = [tokens(f) for f in model.field_freq] if fields else tokens(model.freq)
    rebuilt = cls()
    rebuilt.set_model(seen)
    queries = [["w1", "new", "swapped"], ["w8", "w15", "t"]]
    assert bits(model.get_scores(queries)) == bits(rebuilt.get_scores(queries))
    assert bits(model.idf) == bits(rebuilt.idf)


def digest(rows):
    h = hashlib.sha256()
    for row in rows:
        h.update(array.array("d", row).tobytes())
    return h.digest()


def test_scores_held_over_several_holds_come_from_one_model():
    # get_scores converts rows 32 MiB at a time and lets writers in between;
    # a result of 300 rows of 16,384 documents spans two such batches.
    a = _corpus(7, 16_384)
    b = [doc + doc[:1] for doc in a]
    queries = _queries(a, 8, 300)
    expected = set()
    for corpus in (a, b):
        model = quillrank.BM25()
        model.set_model(corpus)
        expected.add(digest(model.get_scores(queries)))
    shared = quillrank.BM25()
    shared.set_model(a)
    done = threading.Event()

    def rebuild():
        while not done.is_set():
            shared.set_model(b)
            shared.set_model(a)

    writer = threading.Thread(target=rebuild, daemon=True)
    with hang_guard():
        writer.start()
        try:
            for _ in range(3):
                got = digest(shared.get_scores(queries))
                assert got in expected, "rows of two models"
        finally:
            done.set()
            writer.join()


# ---------------------------------------------------------------------------
# Ctrl-C and signal handlers, in a child interpreter

CHILD = """
    import pickle, signal, sys
    import quillrank

    call, how = sys.argv[1], sys.argv[3]
    cls = getattr(quillrank, sys.argv[2])

    def corpus(n_docs):
        # 'a' in every document and 'b' in most: long postings.
        docs = [["a", f"u{j % 13}"] + ["b"] * (j % 5) for j in range(n_docs)]
        return [docs, docs] if cls is quillrank.BM25F else docs

    SMALL = corpus(40)
    PROBE = [["a", "u3"], ["u1", "b", "zz"], []]
    # Many short items, each quick to stop after: 20,000 queries of 100
    # tokens on 20,000 documents (4e10 multiply-adds) run long enough for
    # the parent's SIGINT to land in the call.
    queries = [["a", "b"] * 50] * (20_000 if how == "sigint" else 200)
    quillrank.set_num_threads(2)

    def snapshot(model):
        names = [n for n in dir(model) if not n.startswith("_") and not callable(getattr(model, n))]
        return pickle.dumps(({n: getattr(model, n) for n in names}, model.get_scores(PROBE)))

    model = cls()
    if call == "set_model":
        model.set_model(SMALL)
        if cls is quillrank.BM25T:
            # With eps < 0 nothing ends a term's search before max_iter steps.
            args = (corpus(1000), 1.5, 0.75, -0.1, 2**32 - 1)
        else:
            args = (corpus(200_000),)
    elif call == "load_model":
        # A large compact file, mapped: the checks of its contents take a
        # while, and must answer Ctrl-C.
        import os, tempfile
        # Ten million postings over 5,000 terms, so that the checks take long
        # past the interrupt poll's rate limit.
        terms = [f"w{i}" for i in range(5_000)]
        big = cls()
        big.set_model([terms[j % 4_980 : j % 4_980 + 20] for j in range(500_000)])
        path = os.path.join(tempfile.mkdtemp(), "big.qrk")
        big.save_model(path, format="compact")
        del big
        model.set_model(SMALL)
        args = (path, True)
        method = lambda path, mmap: model.load_model(path, mmap=mmap)
    elif call == "set_tf":
        # Weighs 200,000 documents of two fields again: the new weights are
        # put in place only once every term is done.
        model.set_model(corpus(200_000))
        args = (2, 1.2, [0.5, 1.0], [2.0, 1.0])
    elif call == "remove_documents":
        # A quarter of 200,000 documents goes: the counts are numbered and
        # every row weighed again beside the model, which stays in place
        # until all of it is done. (Fewer positions than the conversion
        # converts between two checks for signals: the handler runs in the
        # native change.)
        model.set_model(corpus(200_000))
        args = (range(0, 200_000, 4),)
    elif call == "long batch":
        # One query of a million tokens over 200,000 documents for each
        # thread: every thread is inside a query that alone would run for
        # minutes when the interrupt comes.
        threads = int(sys.argv[4])
        quillrank.set_num_threads(threads)
        model.set_model(corpus(200_000))
        args = ([["a", "b"] * 500_000] * threads, 5)
        method = model.get_topk
    else:
        model.set_model(corpus(20_000))
        docs = [{"id": str(i)} if cls is quillrank.BM25F else str(i) for i in range(20_000)]
        args = {
            "get_scores": (queries,),
            "get_topk": (queries, 5),
            "get_topk_docs": (queries, docs, 5),
        }[call]
    if call not in ("load_model", "long batch"):
        method = getattr(model, call)
    before = snapshot(model)
    expected_read = pickle.dumps((model.doc_n, model.get_topk(PROBE, 2)))

    class Stop(Exception):
        pass

    inside = False

    def handler(*args):
        if not inside:
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
        if how == "ctrl-c":
            raise KeyboardInterrupt
        if how == "set_model":
            model.set_model(corpus(3))
        elif how == "assign idf":
            model.idf = {"a": 1.0}
        elif how == "read":
            raise Stop(pickle.dumps((model.doc_n, model.get_topk(PROBE, 2))) == expected_read)

    print("calling", flush=True)
    if how == "sigint":
        signal.signal(signal.SIGINT, signal.default_int_handler)
    else:
        # Ticks until the handler has run inside the call.
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        # No check for signals between these two lines: the handler runs in the call.
        inside = True
        method(*args)
        print("finished")
    except (KeyboardInterrupt, RuntimeError) as error:
        print(type(error).__name__)
    except Stop as stop:
        print("read", stop.args[0])
    inside = False
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("unchanged", snapshot(model) == before)
    # The interrupted call let go of the object: writers get through.
    model.set_model(corpus(3))
    print("usable", model.doc_n == 3)
"""


def child(*args):
    # Unbuffered, so that readline() takes no more than its line: output
    # read ahead into a buffer would never reach communicate().
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0, env={**os.environ, "PYTHONPATH": IMPORT_DIR})


def finish(proc):
    try:
        out, err = proc.communicate(timeout=120)  # hang guard
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err.decode()
    return out.decode().split()


@pytest.mark.serial
@pytest.mark.parametrize(
    "call, cls, how, threads",
    [
        ("get_topk", "BM25L", "sigint", None),
        ("get_topk_docs", "BM25F", "sigint", None),
        ("set_model", "BM25T", "sigint", None),
        # A handler that raises KeyboardInterrupt, as Ctrl-C's does, from a
        # timer that ticks until it lands in the call: for calls too short to
        # wait for the parent's signal, or whose result would be too large.
        ("get_scores", "BM25", "ctrl-c", None),
        ("set_model", "BM25", "ctrl-c", None),
        ("set_model", "BM25F", "ctrl-c", None),
        ("load_model", "BM25", "ctrl-c", None),
        ("set_tf", "BM25F", "ctrl-c", None),
        ("remove_documents", "BM25", "ctrl-c", None),
        ("remove_documents", "BM25F", "ctrl-c", None),
        # Every thread of the pool stops inside its own long item.
        ("long batch", "BM25L", "sigint", 1),
        ("long batch", "BM25L", "sigint", 2),
        ("long batch", "BM25L", "sigint", 3),
    ],
)
def test_ctrl_c_stops_a_long_call_and_changes_nothing(call, cls, how, threads):
    proc = child(call, cls, how, *([str(threads)] if threads else []))
    started = proc.stdout.readline().decode()
    if how == "sigint" and started == "calling\n":
        time.sleep(2.0 if threads else 0.5)
        proc.send_signal(signal.SIGINT)
    out = [started.strip()] + finish(proc)
    assert out == ["calling", "KeyboardInterrupt", "unchanged", "True", "usable", "True"]


@pytest.mark.serial
@pytest.mark.parametrize(
    "call, cls, how, outcome",
    [
        # A writer cannot wait for the call it interrupted.
        ("get_scores", "BM25", "set_model", ["RuntimeError"]),
        ("get_topk", "BM25", "assign idf", ["RuntimeError"]),
        # A change reads the model while it builds the changed one: it holds
        # it as a writer throughout.
        ("remove_documents", "BM25", "set_model", ["RuntimeError"]),
        # A build holds no lock until it puts its model in place: the
        # handler's build goes in, and the interrupted build replaces it.
        ("set_model", "BM25", "set_model", ["finished", "unchanged", "False"]),
        # Readers work (then the handler ends the call).
        ("get_scores", "BM25", "read", ["read", "True"]),
        ("get_topk_docs", "BM25F", "read", ["read", "True"]),
    ],
)
def test_signal_handler_may_read_but_not_write_the_object_its_call_holds(call, cls, how, outcome):
    if "unchanged" not in outcome:
        outcome = outcome + ["unchanged", "True"]
    assert finish(child(call, cls, how)) == ["calling"] + outcome + ["usable", "True"]


# ---------------------------------------------------------------------------
# The pool's lifecycle: resized under running calls, and across fork()


def run_child(script, *args, timeout=120):
    """Runs `script` in a child interpreter (a hang or crash there fails the
    test instead of the run) and returns its last line of output."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env={**os.environ, "PYTHONPATH": IMPORT_DIR})
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout.strip().splitlines()[-1]


RESIZED_WHILE_STREAMING = """
    import itertools, pickle, signal, sys
    import quillrank

    how = sys.argv[1]
    counts = itertools.cycle([1, 3, 2, 4])
    docs = [[f"w{(7 * d + j) % 5003}" for j in range(40)] for d in range(60_000)]
    QUERIES = [["w1", "w8", "zz"], ["w15"], []]

    def corpus():
        for i, doc in enumerate(docs):
            if how == "generator" and i % 2_000 == 0:
                quillrank.set_num_threads(next(counts))
            yield doc

    quillrank.set_num_threads(2)
    if how == "handler":
        signal.signal(signal.SIGALRM, lambda *_: quillrank.set_num_threads(next(counts)))
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    model = quillrank.BM25()
    model.set_model(corpus())
    signal.setitimer(signal.ITIMER_REAL, 0)
    quillrank.set_num_threads(1)
    alone = quillrank.BM25()
    alone.set_model(docs)
    same = pickle.dumps((model.get_scores(QUERIES), model.idf)) == pickle.dumps((alone.get_scores(QUERIES), alone.idf))
    print("same", same)
"""


@pytest.mark.parametrize("how", ["handler", "generator"])
def test_thread_count_changed_while_a_build_streams_to_the_pool(how):
    # The build's pool threads wait for pieces that only the calling thread
    # converts: a pool replaced meanwhile must not be waited for there.
    assert run_child(RESIZED_WHILE_STREAMING, how) == "same True"


def test_thread_count_changes_beside_queries_and_builds():
    docs = _corpus(3, 4_000)
    queries = _queries(docs, 5, 40)
    model = quillrank.BM25()
    model.set_model(docs)
    expected = bits(model.get_topk(queries, 5))
    fresh_expected = bits(model.get_scores(queries[:3]))
    errors = []

    def toggle(counts):
        return lambda: [quillrank.set_num_threads(n) for n in counts]

    def query():
        if bits(model.get_topk(queries, 5)) != expected:
            errors.append("wrong answer")

    def build():
        fresh = quillrank.BM25()
        fresh.set_model(iter(docs))
        if bits(fresh.get_scores(queries[:3])) != fresh_expected:
            errors.append("wrong build")

    workers = repeating_threads([toggle([1, 2, 3, 4]), toggle([4, 3, 2, 1]), query, query, build], 3, errors)
    with hang_guard():
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert errors == []


FORKED = """
    import os, pickle, sys, threading, time
    import quillrank

    other = sys.argv[1]
    quillrank.set_num_threads(2)
    docs = [[f"w{(7 * d + j) % 503}" for j in range(12)] for d in range(3_000)]
    small = [["a", "b"], ["b", "c"]]
    QUERIES = [["w1", "w8", "zz"], ["w15", "w2"]] * 4
    model = quillrank.BM25()
    model.set_model(docs)
    expected = pickle.dumps(model.get_topk(QUERIES, 3))
    reference = quillrank.BM25()
    reference.set_model(small)
    small_expected = pickle.dumps(reference.get_topk([["b"]], 2))
    done = threading.Event()

    def work():
        while not done.is_set():
            if other == "reads":
                model.get_topk(QUERIES, 3)
            elif other == "writes":
                model.idf = model.idf
                model.set_model(docs)

    worker = threading.Thread(target=work)
    worker.start()
    outcomes = set()
    for _ in range(30):
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            # Only this thread is left. A model that the other thread read
            # is whole; one that it was changing may not be: it says so.
            try:
                whole = pickle.dumps(model.get_topk(QUERIES, 3)) == expected
                model.idf = model.idf
                outcome = "whole" if whole else "wrong"
            except RuntimeError as e:
                outcome = "refused" if "forked" in str(e) else "other error"
            # A new build takes the object back, and the child's own pool works.
            model.set_model(small)
            ok = pickle.dumps(model.get_topk([["b"]], 2)) == small_expected
            os._exit({"whole": 10, "refused": 11}.get(outcome, 1) if ok else 2)
        deadline = time.monotonic() + 60
        while True:
            done_pid, status = os.waitpid(pid, os.WNOHANG)
            if done_pid:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                status = -1
                break
            time.sleep(0.005)
        outcomes.add(os.waitstatus_to_exitcode(status) if status != -1 else "hung")
    done.set()
    worker.join()
    print(sorted(map(str, outcomes)))
"""


@pytest.mark.forks_beside_threads
@pytest.mark.parametrize("other, allowed", [("reads", {"10"}), ("writes", {"10", "11"})])
def test_a_forked_child_can_use_models_other_threads_held(other, allowed):
    outcomes = set(eval(run_child(FORKED, other)))
    assert outcomes <= allowed, outcomes


FORKED_IN_A_BUILD = """
    import os, pickle, sys
    import quillrank

    quillrank.set_num_threads(int(sys.argv[1]))
    docs = [[f"w{(7 * d + j) % 5003}" for j in range(40)] for d in range(60_000)]
    QUERIES = [["w1", "w8", "zz"], ["w15"]]
    forked = None

    def corpus():
        global forked
        for i, doc in enumerate(docs):
            if i == 30_000:
                forked = os.fork()
            yield doc

    model = quillrank.BM25()
    try:
        model.set_model(corpus())
        outcome = "built"
    except RuntimeError as e:
        outcome = "refused" if "forked" in str(e) else repr(e)
    alone = quillrank.BM25()
    alone.set_model(docs)
    right = outcome != "built" or pickle.dumps(model.get_scores(QUERIES)) == pickle.dumps(alone.get_scores(QUERIES))
    if forked == 0:
        # The child: its build could not finish on threads it no longer has,
        # or finished alone; either way it says which, and works on.
        os._exit({"built": 10, "refused": 11}.get(outcome, 1) if right else 2)
    _, status = os.waitpid(forked, 0)
    print(outcome, right, os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("threads, child", [(1, 10), pytest.param(2, 11, marks=pytest.mark.forks_beside_threads)])
def test_fork_in_the_middle_of_a_build(threads, child):
    assert run_child(FORKED_IN_A_BUILD, threads) == f"built True {child}"


@pytest.mark.forks_beside_threads
def test_fork_in_multiprocessing_beside_a_reading_thread():
    script = """
        import multiprocessing, pickle, threading
        import quillrank

        quillrank.set_num_threads(2)
        docs = [[f"w{(7 * d + j) % 503}" for j in range(12)] for d in range(3_000)]
        model = quillrank.BM25()
        model.set_model(docs)
        QUERIES = [["w1", "w8"], ["w15", "w2"]] * 4

        def rebuild_and_ask(i):
            model.set_model(docs[i:])
            return pickle.dumps(model.get_topk(QUERIES, 3))

        expected = []
        for i in range(4):
            m = quillrank.BM25()
            m.set_model(docs[i:])
            expected.append(pickle.dumps(m.get_topk(QUERIES, 3)))
        done = threading.Event()
        reader = threading.Thread(target=lambda: [model.get_topk(QUERIES, 3) for _ in iter(done.is_set, True)])
        reader.start()
        with multiprocessing.get_context("fork").Pool(2) as pool:
            got = pool.map(rebuild_and_ask, range(4))
        done.set()
        reader.join()
        print(got == expected)
    """
    assert run_child(script) == "True"


# Unpickling makes an object with __new__, then loads its state without the
# interpreter lock. Two threads loading states into one such object both
# made it (the process aborted: "Tried to deallocate unregistered
# instance"), and a thread reading it meanwhile read memory no constructor
# wrote. Now one load makes it and the other replaces it whole, and a reader
# meanwhile gets TypeError or the one model.
UNPICKLED_BY_TWO = """
    import pickle, sys, threading
    import quillrank

    cls = getattr(quillrank, sys.argv[1])
    docs = [[f"t{i % 500}", f"u{i}"] for i in range(4_000)]
    model = cls()
    if cls is quillrank.Base:
        model.init(docs)
    else:
        model.set_model([docs, docs] if cls is quillrank.BM25F else docs)
    state = model.__getstate__()
    seen = set()
    for trial in range(20):
        obj = cls.__new__(cls)
        start = threading.Barrier(3)
        loading = [True]

        def load():
            start.wait()
            obj.__setstate__(state)

        def read():
            start.wait()
            while loading[0]:
                try:
                    seen.add(obj.doc_n)
                except TypeError as e:
                    seen.add(str(e).split(":")[0])

        threads = [threading.Thread(target=f) for f in (load, load, read)]
        for t in threads:
            t.start()
        for t in threads[:2]:
            t.join()
        loading[0] = False
        threads[2].join()
        assert obj.__getstate__() == state
    print(sorted(map(str, seen)))
"""


@pytest.mark.parametrize("name", ["Base", "BM25", "BM25T", "BM25F"])
def test_two_threads_unpickling_into_one_object_make_it_once(name):
    seen = set(eval(run_child(UNPICKLED_BY_TWO, name)))
    assert seen <= {"4000", f"{name} object is not initialized"}, seen
