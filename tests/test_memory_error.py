"""Running out of memory inside a call: MemoryError, a live interpreter, and an
object that still works afterwards.

Each case runs in a child interpreter whose address space is capped a little
above what it already uses, so an allocation fails for real, fast, and without
pressing on the rest of the machine. A crash there shows up here as a dead
child instead of killing the test run.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = str(Path(__file__).parent)

pytestmark = pytest.mark.skipif(
    not os.path.exists("/proc/self/status"), reason="needs /proc/self/status to size the address-space cap"
)

# Shared by the children: the cap, and reporting one JSON line.
PRELUDE = r"""
import json, resource, sys

sys.path.insert(0, sys.argv[1])
import quillrank
from reference import exact, state_of

HEADROOM = 300 * 2**20

# The native thread pool's threads, with their stacks and allocation arenas,
# exist before the cap: it is meant for what one call allocates.
quillrank.BM25().set_model([["warm", "up"]] * 2**18)


def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


def report(**fields):
    print(json.dumps(fields))
    sys.exit(0)


def lower_cap():
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = vm_size() + HEADROOM
    if hard != resource.RLIM_INFINITY and hard < cap:
        report(skip=f"the hard RLIMIT_AS ({hard} bytes) is below the cap this test needs ({cap} bytes)")
    try:
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    except (ValueError, OSError) as e:
        report(skip=f"RLIMIT_AS cannot be lowered here: {e}")
    return soft, hard
"""

BUILD = PRELUDE + r"""
name, shape, docs_per_field, threads = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
quillrank.set_num_threads(threads)
OWN = {"BM25": ("k", "b"), "BM25F": ("k", "b", "w", "field_dl", "field_avgdl", "total_df", "field_freq")}[name]
SMALL = [["a", "b", "a"], ["b", "c"], [], ["c", "d", "a"]]
PARAMS = (2.5, 0.25)
if name == "BM25F":
    SMALL = [SMALL, [["c"], ["a", "d"], ["b"], []]]
    PARAMS = (2.5, [0.25, 0.5], [2.0, 3.0])
QUERIES = [["a", "c"], ["b", "zz", "b"], []]


def state(model):
    return exact([state_of(model, OWN), model.get_topk(QUERIES, model.doc_n)])


# Every document is the same list of 1000 distinct short strings, so the
# Python side stays a few MB whatever the document count. The native side
# copies every token of every document when it converts the corpus, and keeps
# a count and a weight for every (document, term) pair once it builds.
terms = [f"t{i}" for i in range(1000)]
docs = [terms] * docs_per_field
corpus = [docs, docs] if name == "BM25F" else docs

model = getattr(quillrank, name)()
model.set_model(SMALL, *PARAMS)
before = state(model)

soft, hard = lower_cap()
try:
    model.set_model(corpus)
    raised = None
except MemoryError:
    raised = "MemoryError"
except Exception as e:
    raised = f"{type(e).__name__}: {e}"[:500]
del corpus, docs
doc_n = model.doc_n
# Still under the cap: whatever the failed call took has to be back, so the
# same object rebuilds a small model right here.
after = state(model)
model.set_model(SMALL)
new = getattr(quillrank, name)()
new.set_model(SMALL)
rebuilt, fresh = state(model), state(new)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
report(raised=raised, doc_n=doc_n, before=before, after=after, rebuilt=rebuilt, new=fresh)
"""

REFUSED = PRELUDE + r"""
# Tokens whose repr is four times their size: "\x01" prints as four characters.
terms = ["\x01" * 40 + str(i) for i in range(1000)]
model = quillrank.BM25()
model.set_model([["a", "b"], ["b"]])
before = exact(state_of(model, ("k", "b")))
soft, hard = lower_cap()
# The argument types are refused, so the binding layer builds a TypeError
# text holding the repr of every argument. From a message that fits easily
# to one whose repr alone does not fit: some size in between leaves room for
# the repr but not for the text built from it. Methods and property setters
# go through the same path.
calls = {
    "method": lambda docs: model.set_model([terms] * docs, k="not a float"),
    "setter": lambda docs: setattr(model, "idf", [terms] * docs),
}
raised = {}
for kind, call in calls.items():
    for docs in range(300, 1500, 100):
        try:
            call(docs)
            raised.setdefault(kind, set()).add("nothing")
        except (TypeError, MemoryError) as e:
            raised.setdefault(kind, set()).add(type(e).__name__)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# Outside the squeeze, the refusal is the usual TypeError with its text.
try:
    model.set_model([["a"]], k="not a float")
    text = None
except TypeError as e:
    text = str(e)
report(raised={k: sorted(v) for k, v in raised.items()}, text=text,
       unchanged=exact(state_of(model, ("k", "b"))) == before)
"""


def run(script, *args):
    proc = subprocess.run(
        [sys.executable, "-c", script, TESTS, *map(str, args)], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, f"the interpreter died (exit {proc.returncode}):\n{proc.stderr[-3000:]}"
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    if "skip" in result:
        pytest.skip(result["skip"])
    return result


# "copy": a million documents, 10^9 tokens: the native copy of the corpus
# cannot fit, so the call fails while converting its arguments, before it
# touches the object. "streamed": the corpus (each field of it) is counted
# piece by piece as it converts, on the pool or at once on one thread, so it
# takes more tokens to run out: more than the built model alone could hold
# (at about 7 bytes a posting, 4 * 10^7 postings fit the cap whole).
@pytest.mark.parametrize(
    "name, shape, docs_per_field, threads",
    [
        ("BM25", "copy", 10**6, 1),
        ("BM25F", "copy", 10**6, 1),
        ("BM25F", "streamed", 40_000, 1),
        ("BM25", "streamed", 80_000, 1),
        ("BM25", "streamed", 80_000, 2),
    ],
)
def test_allocation_failure_is_memory_error_and_the_object_recovers(name, shape, docs_per_field, threads):
    result = run(BUILD, name, shape, docs_per_field, threads)
    assert result["raised"] == "MemoryError"
    # A build goes on a new object and replaces the model only when it is
    # complete, so a failure at either stage leaves the object as it was.
    assert result["after"] == result["before"], f"a failed {shape} changed the object"
    assert result["rebuilt"] == result["new"]


def test_refused_call_survives_when_its_error_message_cannot_be_built():
    result = run(REFUSED)
    # Both outcomes happened: the squeeze really reached the message.
    assert result["raised"] == {"method": ["MemoryError", "TypeError"], "setter": ["MemoryError", "TypeError"]}
    assert result["unchanged"]
    assert result["text"].startswith("set_model(): incompatible function arguments.")
    assert "Invoked with: BM25(k=1.5, b=0.75, doc_n=2, terms=2), [['a']]" in result["text"]
    assert "kwargs: k='not a float'" in result["text"]


THREADS = PRELUDE + r"""
import os

QUERIES = [["t1", "t7"], ["t3"], ["t2", "t9", "t1"], ["zz"]] * 8
docs = [[f"t{(d * 7 + j) % 50}" for j in range(8)] for d in range(5000)]
quillrank.set_num_threads(1)
model = quillrank.BM25()
model.set_model(docs)
expected = exact(model.get_topk(QUERIES, 5))
quillrank.set_num_threads(2)

soft, hard = lower_cap()
# Each thread reserves its stack (8 MiB by default) of address space: far
# fewer than 4096 fit under the cap.
try:
    quillrank.set_num_threads(4096)
    refused = None
except RuntimeError as e:
    refused = str(e)
setting = quillrank.get_num_threads()
# The pool works on, with the threads it had.
answers = exact(model.get_topk(QUERIES, 5))
rebuilt = quillrank.BM25()
rebuilt.set_model(docs)
rebuilt_answers = exact(rebuilt.get_topk(QUERIES, 5))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

# A pool made on first use keeps the threads that could start: a forked
# child has no pool threads and makes its own, here under the cap.
quillrank.set_num_threads(512)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + HEADROOM, hard))
    ok = exact(model.get_topk(QUERIES, 5)) == expected and quillrank.get_num_threads() == 512
    os.write(write, b"1" if ok else b"0")
    os._exit(0)
os.close(write)
child_ok = os.read(read, 1) == b"1"
os.waitpid(pid, 0)
report(refused=refused, setting=setting, answers=answers == expected,
       rebuilt=rebuilt_answers == expected, child=child_ok)
"""


def test_threads_that_cannot_start_leave_a_working_pool():
    result = run(THREADS)
    assert result["refused"] is not None and "cannot start 4095 threads" in result["refused"]
    assert result["setting"] == 2
    assert result["answers"] and result["rebuilt"]
    assert result["child"]


CHANGE = PRELUDE + r"""
import hashlib, os, tempfile

kind, tf = sys.argv[2], sys.argv[3]
quillrank.set_num_threads(1)
# 30,000 documents of the same 1000 terms: 3 * 10^7 postings, whose counts a
# change copies and whose weights (one per posting, by count) it makes again
# beside the model's, beyond the cap's headroom.
terms = [f"t{i}" for i in range(1000)]
model = quillrank.BM25()
model.set_model([terms] * 30_000, tf=tf)
QUERIES = [["t1", "t7"], ["t3", "zz"]]
path = os.path.join(tempfile.mkdtemp(), "m.qr")


def state():
    model.save_model(path, format="compact")
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return [model.doc_n, digest, exact(model.get_topk(QUERIES, 3))]


before = state()
soft, hard = lower_cap()
try:
    if kind == "remove":
        model.remove_documents([0])
    else:
        model.add_documents([["t1", "new"]])
    raised = None
except MemoryError:
    raised = "MemoryError"
except Exception as e:
    raised = f"{type(e).__name__}: {e}"[:500]
after = state()
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
os.unlink(path)
report(raised=raised, before=before, after=after)
"""


@pytest.mark.parametrize("kind, tf", [("remove", "count"), ("add", "count")])
def test_a_change_that_runs_out_of_memory_leaves_the_model_as_it_was(kind, tf):
    result = run(CHANGE, kind, tf)
    assert result["raised"] == "MemoryError"
    assert result["after"] == result["before"]
