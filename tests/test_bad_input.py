"""Bad input across the whole surface of every class, in one table.

Each row names the object a call starts from, the call, the error it must
raise and what the object must hold afterwards: exactly what it held before,
or, for a model file that fails part way, the entries read before the failure
and nothing else. Then the same object must still build a model exactly as a
new one does, so a refusal never leaves it half broken.

The rows run in this process on purpose: a native crash takes the whole test
run down with it, which is the loudest failure there is.
"""

import gc
import os
import pickle
import re
import sys
from collections import namedtuple

import pytest

import quillrank
from reference import exact, ln

CORPUS = [["a", "b", "a"], ["b", "c"], ["c", "d", "e", "a"]]
FIELDS = [[["a"], ["b"], ["c", "a"]], [["a", "b"], ["c"], ["d", "e"]]]
# A model file source that differs from CORPUS in every member, so an entry
# taken from the file can never equal the one it replaced by accident.
OTHER_CORPUS = [["x", "y"], ["y"], ["a", "x", "x"], ["z"]]
OTHER_FIELDS = [[["x"], ["y", "y"], [], ["a"]], [["z"], ["x"], ["y"], ["a", "z"]]]
OTHER_PARAMS = {
    "TFIDF": (),
    "BM25": (2.5, 0.25),
    "BM11": (2.5,),
    "BM15": (2.5,),
    "BM25L": (2.5, 0.25, 0.5),
    "BM25Plus": (2.5, 0.25, 0.5),
    "BM25T": (2.5, 0.25, 0.1, 7),
    "BM25F": (1.1, [0.2, 0.4], [5.0, 2.0]),
}
# Tokens that are not UTF-8 can only arrive as bytes.
NOT_UTF8 = b"\xff"

SHARED = ("dl", "freq", "df", "idf", "tf", "doc_n", "avgdl")
OWN = {
    "Base": (),
    "TFIDF": (),
    "BM25": ("k", "b"),
    "BM11": ("k",),
    "BM15": ("k",),
    "BM25L": ("k", "b", "delta"),
    "BM25Plus": ("k", "b", "delta"),
    "BM25T": ("k", "b", "eps", "max_iter", "optk_set"),
    "BM25F": ("k", "b", "w", "field_dl", "field_avgdl", "total_df", "field_freq"),
}
SINGLE_FIELD = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
# Arguments of each class's own set_tf.
SET_TF = {
    "TFIDF": (),
    "BM25": (1.5, 0.75),
    "BM11": (1.5,),
    "BM15": (1.5,),
    "BM25L": (1.5, 0.75, 1.0),
    "BM25Plus": (1.5, 0.75, 1.0),
    "BM25T": (1.5, 0.75, 0.05, 100),
    "BM25F": (2, 1.5, [0.75, 0.75], [3.0, 1.0]),
}


def snapshot(model):
    """Every attribute of the model, in the form that compares NaN and -0.0 bit for bit."""
    state = {}
    for name in SHARED + OWN[type(model).__name__]:
        try:
            state[name] = exact(getattr(model, name))
        except UnicodeDecodeError:
            # A member holding a term that is not UTF-8 cannot be read; its
            # scores still show whether the member changed.
            state[name] = "not UTF-8"
            state["scores"] = exact(model.get_scores([[NOT_UTF8], ["a"], ["x"]]))
    return state


# ---------------------------------------------------------------------------
# Starting points. Each takes the path a row may use for a file and returns
# the object the row calls.


def build(name, corpus=None, params=()):
    model = getattr(quillrank, name)()
    if name == "Base":
        model.init(CORPUS if corpus is None else corpus)
        model.set_idf()
        model.tf = {"a": [1.0, 0.0, 2.0], "c": [0.0, 0.5, -0.0]}
    else:
        model.set_model((FIELDS if name == "BM25F" else CORPUS) if corpus is None else corpus, *params)
    return model


def built(name, **changes):
    def make(path):
        model = build(name)
        for attr, value in changes.items():
            setattr(model, attr, value)
        return model

    return make


def new(name):
    return lambda path: getattr(quillrank, name)()


def non_utf8(name):
    """A model holding a term that is not UTF-8, and an existing file at the path."""

    def make(path):
        path.write_bytes(b"an earlier file")
        if name == "BM25F":
            return build(name, [[[NOT_UTF8, "a"], ["a"]], [["b"], ["a", NOT_UTF8]]])
        return build(name, [[NOT_UTF8, "a"], ["a", "b"]])

    return make


def with_file(content, make_model):
    def make(path):
        path.write_bytes(content)
        return make_model(path)

    return make


def model_file(name, change):
    """A model built on CORPUS, and at the path a file of another model, passed through `change`."""

    def make(path):
        source = build(name, OTHER_FIELDS if name == "BM25F" else OTHER_CORPUS, OTHER_PARAMS[name])
        source.save_model(str(path))
        with open(path, "rb") as f:
            data = pickle.load(f)
        data = change(data)
        write(path, data)
        return build(name)

    return make


def write(path, obj):
    with open(path, "wb") as f:
        pickle.dump(obj, f)


def inconsistent_file(name):
    """A new object, and at the path the file of a model whose doc_n runs past its data."""

    def make(path):
        model = build(name)
        model.doc_n = 5
        model.save_model(str(path))
        return getattr(quillrank, name)()

    return make


class Mkdir:
    """Unpickling this would create a directory: proof that code from the file ran."""

    def __init__(self, path):
        self.path = str(path)

    def __reduce__(self):
        return (os.mkdir, (self.path,))


def file_with_globals(name, shape):
    def make(path):
        write(path, shape(Mkdir(path.with_name("ran"))))
        return build(name)

    return make


def changed(**entries):
    def change(data):
        data.update(entries)
        return data

    return change


def without(key):
    def change(data):
        del data[key]
        return data

    return change


def shortened(key):
    """One entry of a list (or of each list of a dict) removed."""

    def change(data):
        value = data[key]
        if isinstance(value, dict):
            data[key] = {term: weights[:-1] for term, weights in value.items()}
        else:
            data[key] = value[:-1]
        return data

    return change


# ---------------------------------------------------------------------------
# What the object holds afterwards, worked out before the call: None for
# "unchanged", else a function giving the attributes the call replaces.


def idf_recomputed(model, path):
    n = model.doc_n
    if isinstance(model, quillrank.TFIDF):
        return {"idf": {t: ln(float(n)) - ln(d + 1.0) for t, d in model.df.items()}}
    counts = model.total_df if isinstance(model, quillrank.BM25F) else model.df
    return {"idf": {t: ln(float(n + 1)) - ln(0.5 + d) for t, d in counts.items()}}


# ---------------------------------------------------------------------------
# Checks beyond the object's own state.


def file_kept(model, path):
    assert path.read_bytes() == b"an earlier file"
    assert sorted(os.listdir(path.parent)) == [path.name], "a failed save left a file behind"


def nothing_ran(model, path):
    assert not path.with_name("ran").exists(), "loading ran code from the file"


def file_is_plain_data(model, path):
    # The file itself is a faithful copy of the broken model: pickle reads it.
    with open(path, "rb") as f:
        assert pickle.load(f)["doc_n"] == 5


# ---------------------------------------------------------------------------
# The table.

Case = namedtuple("Case", "id make act raises match expect after", defaults=(None, None, None))


def entry(key, expected, got):
    """The message for a stored value that does not convert: the entry, what it should hold, what it holds."""
    return "^" + re.escape(f"model file entry '{key}': expected {expected}, got {got}")


PAST = r"^Parameter 'n' exceeds the document length\.$"
# The error of a short tf vector names the term and both lengths.
SHORT_TF = r"'a'.*\b{have}\b.*\b{need}\b"

CASES = [
    # Wrong types for the corpus, its documents and its tokens.
    Case("BM25-corpus-is-str", built("BM25"), lambda m, p: m.set_model("a b c"), TypeError),
    Case("TFIDF-corpus-is-int", built("TFIDF"), lambda m, p: m.set_model(3), TypeError),
    Case("BM11-document-is-str", built("BM11"), lambda m, p: m.set_model(["ab", ["c"]]), TypeError),
    Case("BM15-token-is-int", built("BM15"), lambda m, p: m.set_model([["a", 1]]), TypeError),
    Case("BM25L-token-is-None", built("BM25L"), lambda m, p: m.set_model([["a"], [None]]), TypeError),
    Case("BM25T-token-lone-surrogate", built("BM25T"), lambda m, p: m.set_model([["\ud800"]]), TypeError),
    Case("Base-init-token-is-int", built("Base"), lambda m, p: m.init([["a"], [1]]), TypeError),
    Case("BM25F-corpus-one-level-short", built("BM25F"), lambda m, p: m.set_model(CORPUS), TypeError),
    Case("BM25F-token-is-float", built("BM25F"), lambda m, p: m.set_model([[["a"]], [[1.0]]]), TypeError),
    # Queries, docs and records.
    Case("BM25Plus-query-is-str", built("BM25Plus"), lambda m, p: m.get_scores(["a c"]), TypeError),
    Case("BM25-queries-is-str", built("BM25"), lambda m, p: m.get_topk("ac", 1), TypeError),
    Case("Base-query-token-is-int", built("Base"), lambda m, p: m.get_scores([["a", 7]]), TypeError),
    Case("BM11-docs-is-str", built("BM11"), lambda m, p: m.get_topk_docs([["a"]], "xyz", 1), TypeError),
    Case("TFIDF-docs-holds-int", built("TFIDF"), lambda m, p: m.get_topk_docs([["a"]], ["x", 2, "z"], 1), TypeError),
    Case(
        "BM25F-records-are-lists", built("BM25F"), lambda m, p: m.get_topk_docs([["a"]], [["t", "x"]] * 3, 1), TypeError
    ),
    Case(
        "BM25F-record-value-is-int",
        built("BM25F"),
        lambda m, p: m.get_topk_docs([["a"]], [{"t": "x"}, {"t": 2}, {"t": "z"}], 1),
        TypeError,
    ),
    Case(
        "BM25F-record-key-is-int", built("BM25F"), lambda m, p: m.get_topk_docs([["a"]], [{1: "x"}] * 3, 1), TypeError
    ),
    Case("BM25F-docs-are-str", built("BM25F"), lambda m, p: m.get_topk_docs([["a"]], ["x", "y", "z"], 1), TypeError),
    # Parameters.
    Case("BM25-k-is-str", built("BM25"), lambda m, p: m.set_model(CORPUS, k="1.5"), TypeError),
    Case("BM25-b-is-list", built("BM25"), lambda m, p: m.set_model(CORPUS, b=[0.75]), TypeError),
    Case("BM25F-b-is-float", built("BM25F"), lambda m, p: m.set_model(FIELDS, b=0.75), TypeError),
    Case("BM25F-w-is-str", built("BM25F"), lambda m, p: m.set_model(FIELDS, w="31"), TypeError),
    Case("BM25L-delta-is-None", built("BM25L"), lambda m, p: m.set_tf(1.5, 0.75, None), TypeError),
    Case("BM25T-eps-is-str", built("BM25T"), lambda m, p: m.set_model(CORPUS, eps="x"), TypeError),
    Case("BM25T-max_iter-2**32", built("BM25T"), lambda m, p: m.set_model(CORPUS, max_iter=2**32), TypeError),
    Case("BM25T-max_iter-negative", built("BM25T"), lambda m, p: m.set_tf(1.5, 0.75, 0.05, -1), TypeError),
    Case(
        "BM25T-search-max_iter-2**32",
        built("BM25T"),
        lambda m, p: m.compute_optimal_k("a", 1.5, 0.0, 0.05, 2**32),
        TypeError,
    ),
    Case("BM25T-search-word-is-int", built("BM25T"), lambda m, p: m.compute_optimal_k(1, 1.5, 0.0, 0.05, 9), TypeError),
    Case("BM25F-field_n-negative", built("BM25F"), lambda m, p: m.set_tf(-1, 1.5, [0.75], [1.0]), TypeError),
    Case("BM25F-field_n-float", built("BM25F"), lambda m, p: m.set_tf(2.0, 1.5, [0.75] * 2, [1.0] * 2), TypeError),
    Case("Base-set_tf-k-is-str", built("Base"), lambda m, p: m.set_tf("a", 1.0), TypeError),
    # A class's own set_tf and set_model hide Base's: Base's argument lists are refused.
    Case("BM11-set_tf-with-base-arguments", built("BM11"), lambda m, p: m.set_tf(1.5, 0.75), TypeError),
    Case("TFIDF-set_model-with-k", built("TFIDF"), lambda m, p: m.set_model(CORPUS, 1.5), TypeError),
    # A refused argument is named with the position of its first bad item,
    # in a message that stays short whatever the argument's size.
    Case("BM25-corpus-item-deep", built("BM25"), lambda m, p: m.set_model([["a"]] * 50_000 + [["x", None]]),
         TypeError, r"^set_model\(\): corpus\[50000\]\[1\]: expected str, got NoneType$"),
    Case("TFIDF-corpus-is-str", built("TFIDF"), lambda m, p: m.set_model("abc"), TypeError,
         r"^set_model\(\): corpus: expected a list of token lists, got str$"),
    Case("BM25L-query-flat", built("BM25L"), lambda m, p: m.get_scores(["a", "b"]), TypeError,
         r"^get_scores\(\): queries\[0\]: expected a list of str, got str; queries must be a list of token "
         r"lists; wrap a single query as \[tokens\]$"),
    Case("BM15-query-by-keyword", built("BM15"), lambda m, p: m.get_topk(queries=[["a"], ["b", 1]]), TypeError,
         r"^get_topk\(\): queries\[1\]\[1\]: expected str, got int$"),
    Case("BM25Plus-init-document-int", built("BM25Plus"), lambda m, p: m.init([["a"], 5]), TypeError,
         r"^init\(\): corpus\[1\]: expected a list of str, got int$"),
    Case("BM25T-docs-item", built("BM25T"), lambda m, p: m.get_topk_docs([["a"]], ["x", 2, "z"], 1), TypeError,
         r"^get_topk_docs\(\): docs\[1\]: expected str, got int$"),
    # Without a position to point at, the arguments are shown by type.
    Case("BM25-idf-huge-list", built("BM25"), lambda m, p: setattr(m, "idf", [1.0] * 100_000), TypeError,
         r"(?s)^idf: incompatible function arguments\..{,1000}Invoked with arguments of types: quillrank\.BM25, list$"),
    # n (every int argument is refused alike: see test_int_arguments_refuse_what_is_no_count).
    Case("BM25-n-negative", built("BM25"), lambda m, p: m.get_topk([["a"]], -1), TypeError,
         r"^get_topk\(\): n: expected an int from 0 to 2\*\*64 - 1 \(the number of results per query\), got -1$"),
    Case("BM11-n-float", built("BM11"), lambda m, p: m.get_topk([["a"]], 2.0), TypeError),
    Case("BM25F-n-2**64", built("BM25F"), lambda m, p: m.get_topk_docs([["a"]], [{}] * 3, 2**64), TypeError,
         r"^get_topk_docs\(\): n: .* got 18446744073709551616$"),
    Case("TFIDF-n-is-str", built("TFIDF"), lambda m, p: m.get_topk_docs([["a"]], ["x"] * 3, "1"), TypeError),
    Case("BM25T-n-one-past", built("BM25T"), lambda m, p: m.get_topk([["a"]], 4), IndexError, PAST),
    Case("Base-n-2**63-new", new("Base"), lambda m, p: m.get_topk([["a"]], 2**63), IndexError, PAST),
    Case("BM25-n-2**63-new", new("BM25"), lambda m, p: m.get_topk([], 2**63), IndexError, PAST),
    Case("BM25F-n-max-new", new("BM25F"), lambda m, p: m.get_topk_docs([["a"]], [], 2**64 - 1), IndexError, PAST),
    Case("TFIDF-default-n-new", new("TFIDF"), lambda m, p: m.get_topk_docs([["a"]], []), IndexError, PAST),
    # Attributes assigned with the wrong shape.
    Case("BM25-tf-values-not-lists", built("BM25"), lambda m, p: setattr(m, "tf", {"a": 1.0}), TypeError),
    Case("BM25L-tf-value-holds-str", built("BM25L"), lambda m, p: setattr(m, "tf", {"a": [1.0, "x", 0.0]}), TypeError),
    Case("TFIDF-tf-is-pairs", built("TFIDF"), lambda m, p: setattr(m, "tf", [("a", [1.0] * 3)]), TypeError),
    Case("Base-tf-key-is-int", built("Base"), lambda m, p: setattr(m, "tf", {1: [1.0] * 3}), TypeError),
    Case("BM11-freq-entries-not-dicts", built("BM11"), lambda m, p: setattr(m, "freq", [[("a", 1)]]), TypeError),
    Case("BM15-freq-count-negative", built("BM15"), lambda m, p: setattr(m, "freq", [{"a": 1}, {"a": -1}]), TypeError),
    Case("BM25Plus-freq-count-float", built("BM25Plus"), lambda m, p: setattr(m, "freq", [{"a": 1.0}]), TypeError),
    Case("BM25T-dl-negative", built("BM25T"), lambda m, p: setattr(m, "dl", [3, -2, 4]), TypeError),
    Case("TFIDF-dl-float", built("TFIDF"), lambda m, p: setattr(m, "dl", [3.0, 2, 4]), TypeError),
    Case("BM25-df-values-str", built("BM25"), lambda m, p: setattr(m, "df", {"a": "1"}), TypeError),
    Case("BM25F-idf-value-None", built("BM25F"), lambda m, p: setattr(m, "idf", {"a": None}), TypeError),
    Case("BM25-doc_n-negative", built("BM25"), lambda m, p: setattr(m, "doc_n", -1), TypeError),
    Case("BM11-doc_n-2**64", built("BM11"), lambda m, p: setattr(m, "doc_n", 2**64), TypeError),
    Case("Base-doc_n-float", built("Base"), lambda m, p: setattr(m, "doc_n", 2.0), TypeError),
    Case("BM15-avgdl-str", built("BM15"), lambda m, p: setattr(m, "avgdl", "x"), TypeError),
    Case("BM25L-k-str", built("BM25L"), lambda m, p: setattr(m, "k", "x"), TypeError),
    Case("BM25Plus-delta-list", built("BM25Plus"), lambda m, p: setattr(m, "delta", [1.0]), TypeError),
    Case("BM25T-max_iter-attr-2**32", built("BM25T"), lambda m, p: setattr(m, "max_iter", 2**32), TypeError),
    Case("BM25T-optk_set-value-str", built("BM25T"), lambda m, p: setattr(m, "optk_set", {"a": "x"}), TypeError),
    Case("BM25F-field_dl-not-nested", built("BM25F"), lambda m, p: setattr(m, "field_dl", [3, 3]), TypeError),
    Case(
        "BM25F-field_dl-negative",
        built("BM25F"),
        lambda m, p: setattr(m, "field_dl", [[1, -1, 2], [2, 1, 2]]),
        TypeError,
    ),
    Case("BM25F-field_freq-not-nested", built("BM25F"), lambda m, p: setattr(m, "field_freq", [{"a": 1}]), TypeError),
    Case("BM25F-field_avgdl-float", built("BM25F"), lambda m, p: setattr(m, "field_avgdl", 1.0), TypeError),
    Case("BM25F-total_df-list", built("BM25F"), lambda m, p: setattr(m, "total_df", ["a"]), TypeError),
    Case("BM25F-b-attr-float", built("BM25F"), lambda m, p: setattr(m, "b", 0.5), TypeError),
    Case("BM25F-w-attr-dict", built("BM25F"), lambda m, p: setattr(m, "w", {"a": 1.0}), TypeError),
    Case("BM25-unknown-attribute", built("BM25"), lambda m, p: setattr(m, "kk", 1.0), AttributeError),
    # doc_n assigned past the data: every method either refuses or still works.
    Case(
        "BM25-doc_n-past-get_scores",
        built("BM25", doc_n=5),
        lambda m, p: m.get_scores([["zz", "a"]]),
        ValueError,
        SHORT_TF.format(have=3, need=5),
    ),
    Case("BM25T-doc_n-past-get_topk", built("BM25T", doc_n=5), lambda m, p: m.get_topk([["a"]], 1), ValueError),
    Case("Base-doc_n-past-get_topk", built("Base", doc_n=5), lambda m, p: m.get_topk([["a"]], 5), ValueError),
    Case(
        "BM11-doc_n-past-get_topk_docs",
        built("BM11", doc_n=5),
        lambda m, p: m.get_topk_docs([["a"]], list("vwxyz"), 1),
        ValueError,
        SHORT_TF.format(have=3, need=5),
    ),
    Case("BM25F-doc_n-past-get_scores", built("BM25F", doc_n=5), lambda m, p: m.get_scores([["a"]]), ValueError),
    Case(
        "BM25F-doc_n-past-get_topk_docs",
        built("BM25F", doc_n=5),
        lambda m, p: m.get_topk_docs([["a"]], [{}] * 5, 0),
        ValueError,
    ),
    *[
        Case(f"{name}-doc_n-past-set_tf", built(name, doc_n=5), lambda m, p, a=SET_TF[name]: m.set_tf(*a), ValueError)
        for name in SET_TF
    ],
    *[
        Case(
            f"{name}-doc_n-past-set_idf-works",
            built(name, doc_n=5),
            lambda m, p: m.set_idf(),
            raises=None,
            expect=idf_recomputed,
        )
        for name in ["Base", "TFIDF", "BM25", "BM25F"]
    ],
    *[
        Case(
            f"{name}-doc_n-past-save-then-load",
            inconsistent_file(name),
            lambda m, p: m.load_model(str(p)),
            ValueError,
            after=file_is_plain_data,
        )
        for name in SINGLE_FIELD + ["BM25F"]
    ],
    # Other members too short for what reads them.
    Case(
        "BM25Plus-tf-shorter",
        built("BM25Plus", tf={"a": [1.0]}),
        lambda m, p: m.get_scores([["a"]]),
        ValueError,
        SHORT_TF.format(have=1, need=3),
    ),
    Case("BM25-docs-shorter", built("BM25"), lambda m, p: m.get_topk_docs([["a"]], ["x"], 1), ValueError),
    Case("BM25F-records-shorter", built("BM25F"), lambda m, p: m.get_topk_docs([["a"]], [{}], 0), ValueError),
    Case("BM25-set_tf-dl-shorter", built("BM25", dl=[3]), lambda m, p: m.set_tf(1.5, 0.75), ValueError),
    Case("BM25L-set_tf-freq-empty", built("BM25L", freq=[]), lambda m, p: m.set_tf(1.5, 0.75, 1.0), ValueError),
    Case("TFIDF-set_tf-dl-empty", built("TFIDF", dl=[]), lambda m, p: m.set_tf(), ValueError),
    Case("BM15-set_tf-freq-shorter", built("BM15", freq=[{"a": 2}]), lambda m, p: m.set_tf(1.5), ValueError),
    Case("BM25T-set_tf-dl-shorter", built("BM25T", dl=[3, 2]), lambda m, p: m.set_tf(1.5, 0.75, 0.05, 9), ValueError),
    Case(
        "BM25F-set_tf-field_n-too-large",
        built("BM25F"),
        lambda m, p: m.set_tf(3, 1.5, [0.75] * 3, [1.0] * 3),
        ValueError,
        r"field_n is 3 but the model holds 2 fields",
    ),
    Case("BM25F-set_tf-b-shorter", built("BM25F"), lambda m, p: m.set_tf(2, 1.5, [0.75], [1.0] * 2), ValueError),
    Case("BM25F-set_tf-w-shorter", built("BM25F"), lambda m, p: m.set_tf(2, 1.5, [0.75] * 2, []), ValueError),
    Case(
        "BM25F-set_tf-field_freq-shorter",
        built("BM25F", field_freq=[[{"a": 1}, {}, {}], [{}]]),
        lambda m, p: m.set_tf(2, 1.5, [0.75] * 2, [1.0] * 2),
        ValueError,
    ),
    Case(
        "BM25F-set_tf-field_dl-fewer-fields",
        built("BM25F", field_dl=[[1, 1, 2]]),
        lambda m, p: m.set_tf(2, 1.5, [0.75] * 2, [1.0] * 2),
        ValueError,
    ),
    Case(
        "BM25F-fields-of-different-lengths",
        built("BM25F"),
        lambda m, p: m.set_model([[["a"], ["b"]], [["a"]], [["c"], ["d"]]]),
        ValueError,
        r"field 1",
    ),
    # Model files that must not load; a refused load changes nothing.
    *[
        Case(
            f"{name}-file-with-globals",
            file_with_globals(name, lambda g: {"k": g, "doc_n": 3}),
            lambda m, p: m.load_model(str(p)),
            pickle.UnpicklingError,
            after=nothing_ran,
        )
        for name in ["BM25", "BM25F"]
    ],
    Case(
        "TFIDF-file-with-global-inside-tf",
        file_with_globals(
            "TFIDF", lambda g: {"dl": [1], "doc_n": 1, "freq": [{}], "df": {}, "tf": {"a": [g]}, "idf": {}}
        ),
        lambda m, p: m.load_model(str(p)),
        pickle.UnpicklingError,
        after=nothing_ran,
    ),
    Case(
        "Base-corpus-file-with-globals",
        file_with_globals("Base", lambda g: {"corpus": [g]}),
        lambda m, p: m.load_corpus(str(p)),
        pickle.UnpicklingError,
        after=nothing_ran,
    ),
    Case(
        "BM25-file-doc_n-float",
        model_file("BM25", changed(doc_n=4.0)),
        lambda m, p: m.load_model(str(p)),
        RuntimeError,
        entry("doc_n", "an int", "float"),
    ),
    Case(
        "BM11-file-k-str",
        model_file("BM11", changed(k="2.5")),
        lambda m, p: m.load_model(str(p)),
        RuntimeError,
        entry("k", "a float", "str"),
    ),
    Case(
        "BM25T-file-max_iter-2**32",
        model_file("BM25T", changed(max_iter=2**32)),
        lambda m, p: m.load_model(str(p)),
        RuntimeError,
        entry("max_iter", "an int from 0 to 4294967295", "4294967296"),
    ),
    Case(
        "TFIDF-file-freq-count-negative",
        model_file("TFIDF", changed(freq=[{"x": -1}] * 4)),
        lambda m, p: m.load_model(str(p)),
        RuntimeError,
        entry("freq", "an int from 0 to 18446744073709551615", "-1 for term 'x' in document 0"),
    ),
    Case(
        "BM25F-file-field_dl-not-nested",
        model_file("BM25F", changed(field_dl=[4, 4])),
        lambda m, p: m.load_model(str(p)),
        RuntimeError,
        entry("field_dl", "a list of int", "int in field 0"),
    ),
    Case(
        "BM25L-file-without-freq",
        model_file("BM25L", without("freq")),
        lambda m, p: m.load_model(str(p)),
        KeyError,
        "freq",
    ),
    Case("BM15-file-without-k", model_file("BM15", without("k")), lambda m, p: m.load_model(str(p)), KeyError, "k"),
    Case(
        "BM25F-file-without-field_df",
        model_file("BM25F", without("field_df")),
        lambda m, p: m.load_model(str(p)),
        KeyError,
        "field_df",
    ),
    Case(
        "BM25Plus-file-tf-shorter",
        model_file("BM25Plus", shortened("tf")),
        lambda m, p: m.load_model(str(p)),
        ValueError,
    ),
    Case("BM25-file-dl-shorter", model_file("BM25", shortened("dl")), lambda m, p: m.load_model(str(p)), ValueError),
    Case(
        "BM25T-file-freq-shorter", model_file("BM25T", shortened("freq")), lambda m, p: m.load_model(str(p)), ValueError
    ),
    Case(
        "BM25F-file-field_avgdl-fewer",
        model_file("BM25F", shortened("field_avgdl")),
        lambda m, p: m.load_model(str(p)),
        ValueError,
    ),
    Case(
        "BM11-file-is-list-of-ints",
        model_file("BM11", lambda data: [1, 2, 3]),
        lambda m, p: m.load_model(str(p)),
        TypeError,
    ),
    Case(
        "BM25-file-empty",
        with_file(b"", built("BM25")),
        lambda m, p: m.load_model(str(p)),
        EOFError,
    ),
    Case("BM25L-file-missing", built("BM25L"), lambda m, p: m.load_model(str(p)), FileNotFoundError),
    Case(
        "BM25-load_corpus-of-model-file",
        model_file("BM25", lambda data: data),
        lambda m, p: m.load_corpus(str(p)),
        KeyError,
        "corpus",
    ),
    Case(
        "BM25-load_corpus-corpus-is-int",
        model_file("BM25", lambda data: {"corpus": 5}),
        lambda m, p: m.load_corpus(str(p)),
        TypeError,
    ),
    # Saves that cannot complete leave an existing file as it was.
    *[
        Case(
            f"{name}-save-non-utf8-term",
            non_utf8(name),
            lambda m, p: m.save_model(str(p)),
            UnicodeDecodeError,
            after=file_kept,
        )
        for name in ["TFIDF", "BM25", "BM25T", "BM25F"]
    ],
    Case(
        "BM15-save_corpus-non-utf8-text",
        with_file(b"an earlier file", built("BM15")),
        lambda m, p: m.save_corpus(str(p), ["fine", NOT_UTF8]),
        UnicodeDecodeError,
        after=file_kept,
    ),
    Case(
        "BM25L-save_corpus-corpus-is-str",
        with_file(b"an earlier file", built("BM25L")),
        lambda m, p: m.save_corpus(str(p), "abc"),
        TypeError,
        after=file_kept,
    ),
    Case("BM25Plus-save_model-path-is-int", built("BM25Plus"), lambda m, p: m.save_model(42), TypeError),
]


def rebuilds_like_new(model):
    """After any refusal the object still builds exactly the model a new one builds."""
    name = type(model).__name__
    if name == "Base":  # its set_model does nothing; init appends by design
        return
    corpus = [[["b", "q"], ["q"]], [["a"], []]] if name == "BM25F" else [["b", "q", "q"], [], ["a", "b"]]
    new_model = type(model)()
    for m in (model, new_model):
        m.set_model(corpus)
    assert snapshot(model) == snapshot(new_model)
    queries = [["a", "q"], ["b", "zz"], []]
    n = new_model.doc_n
    assert exact(model.get_topk(queries, n)) == exact(new_model.get_topk(queries, n))


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_bad_input_raises_and_keeps_state(case, tmp_path):
    path = tmp_path / "f.pkl"
    model = case.make(path)
    before = snapshot(model)
    replaced = case.expect(model, path) if case.expect else {}

    if case.raises is None:
        case.act(model, path)
    else:
        with pytest.raises(case.raises, match=case.match):
            case.act(model, path)

    assert snapshot(model) == {**before, **exact(replaced)}
    if case.after:
        case.after(model, path)
    rebuilds_like_new(model)


@pytest.mark.parametrize(
    "fail",
    [
        pytest.param(lambda m, path: m.df, id="read-df"),
        pytest.param(lambda m, path: m.idf, id="read-idf"),
        pytest.param(lambda m, path: m.freq, id="read-freq"),
        pytest.param(lambda m, path: m.save_model(path), id="save"),
    ],
)
def test_failed_conversions_leave_nothing_behind(tmp_path, fail):
    # A term that is not valid UTF-8 fails while a dict is being filled; the
    # value made for it must not outlive the failure.
    m = quillrank.BM25()
    m.set_model([[b"\xff"] * 300, [b"\xff"]])
    path = str(tmp_path / "m.pkl")

    def run(times):
        for _ in range(times):
            with pytest.raises(UnicodeDecodeError):
                fail(m, path)

    run(100)
    gc.collect()
    before = sys.getallocatedblocks()
    run(2000)
    gc.collect()
    assert sys.getallocatedblocks() - before < 500


# ---------------------------------------------------------------------------
# Int arguments. Each takes an int from 0 to 2**64 - 1 (max_iter: to
# 2**32 - 1), or an object with __index__ that gives one, and a bool as 0 or
# 1; anything else is refused with TypeError naming the argument and the
# range before any native work runs. An n past the documents is IndexError.

TOPK_PART = ([[1.0]], [[0]], 0)

# (id, what a refusal names, the object called or None, the call with the int
# in question as v).
INT_ARGUMENTS = [
    ("get_topk-n", "get_topk(): n", "BM25", lambda m, v: m.get_topk([["a"]], v)),
    ("get_topk-n-as_numpy", "get_topk(): n", "BM25L",
     lambda m, v: tuple(a.tolist() for a in m.get_topk([["a"]], n=v, as_numpy=True))),
    ("get_topk_docs-n", "get_topk_docs(): n", "TFIDF", lambda m, v: m.get_topk_docs([["a"]], ["x"] * 3, v)),
    ("BM25F-get_topk_docs-n", "get_topk_docs(): n", "BM25F", lambda m, v: m.get_topk_docs([["a"]], [{}] * 3, v)),
    ("merge_topk-n", "merge_topk(): n", None, lambda m, v: quillrank.merge_topk([TOPK_PART], v)),
    ("merge_topk-offset", "merge_topk(): parts[0][2]", None, lambda m, v: quillrank.merge_topk([([[1.0]], [[0]], v)], 1)),
    ("merge_topk-position", "merge_topk(): parts[0][1][0][0]", None,
     lambda m, v: quillrank.merge_topk([([[1.0]], [[v]], 0)], 1)),
    ("doc_n", "doc_n", "BM25", lambda m, v: setattr(m, "doc_n", v)),
    ("dl-entry", "dl[1]", "BM11", lambda m, v: setattr(m, "dl", [3, v, 4])),
    ("freq-count", "freq[1]['b']", "BM15", lambda m, v: setattr(m, "freq", [{"a": 1}, {"b": v}])),
    ("max_iter", "max_iter", "BM25T", lambda m, v: setattr(m, "max_iter", v)),
    ("set_tf-max_iter", "set_tf(): max_iter", "BM25T", lambda m, v: m.set_tf(1.5, 0.75, 0.05, v)),
    ("set_model-max_iter", "set_model(): max_iter", "BM25T", lambda m, v: m.set_model(CORPUS, max_iter=v)),
    ("compute_optimal_k-max_iter", "compute_optimal_k(): max_iter", "BM25T",
     lambda m, v: m.compute_optimal_k("a", 1.5, 0.0, 0.05, v)),
    ("set_tf-field_n", "set_tf(): field_n", "BM25F", lambda m, v: m.set_tf(v, 1.5, [0.75] * 2, [1.0] * 2)),
    ("field_dl-entry", "field_dl[1][2]", "BM25F", lambda m, v: setattr(m, "field_dl", [[1, 1, 2], [2, 1, v]])),
    ("field_freq-count", "field_freq[0][0]['a']", "BM25F", lambda m, v: setattr(m, "field_freq", [[{"a": v}], [{}]])),
    ("set_num_threads", "set_num_threads(): n", None, lambda m, v: quillrank.set_num_threads(v)),
]


def numpy_int(value):
    return pytest.importorskip("numpy").int64(value)


# (id, the value, what the refusal says it got); values made when the row runs.
BAD_INTS = [
    ("-1", lambda: -1, "-1"),
    ("2**64", lambda: 2**64, "18446744073709551616"),
    ("2**70", lambda: 2**70, "1180591620717411303424"),
    ("float", lambda: 2.0, "float"),
    ("str", lambda: "3", "str"),
    ("numpy.int64(-1)", lambda: numpy_int(-1), "-1"),
    # __int__ without __index__ is no int argument.
    ("Decimal", lambda: __import__("decimal").Decimal(1), "decimal.Decimal"),
]


@pytest.fixture
def threads_kept():
    threads = quillrank.get_num_threads()
    yield
    quillrank.set_num_threads(threads)


def int_target(name):
    return None if name is None else build(name)


@pytest.mark.parametrize("bad_id, make_bad, got", BAD_INTS, ids=[b[0] for b in BAD_INTS])
@pytest.mark.parametrize("arg_id, named, name, call", INT_ARGUMENTS, ids=[a[0] for a in INT_ARGUMENTS])
def test_int_arguments_refuse_what_is_no_count(arg_id, named, name, call, bad_id, make_bad, got, threads_kept):
    model = int_target(name)
    before = None if model is None else snapshot(model)
    threads = quillrank.get_num_threads()
    top = "2**32 - 1" if "max_iter" in named else "2**64 - 1"
    message = rf"^{re.escape(named)}: expected an int from 0 to {re.escape(top)}( \(.*\))?, got {re.escape(got)}$"
    with pytest.raises(TypeError, match=message):
        call(model, make_bad())
    if model is not None:
        assert snapshot(model) == before
    assert quillrank.get_num_threads() == threads


@pytest.mark.parametrize("arg_id, named, name, call", INT_ARGUMENTS, ids=[a[0] for a in INT_ARGUMENTS])
def test_int_arguments_take_bools_and_index_objects_as_ints(arg_id, named, name, call, threads_kept):
    np = pytest.importorskip("numpy")
    answers = []
    for value in (1, True, np.uint8(1)):
        model = int_target(name)
        answer = call(model, value)
        answers.append(exact((answer, None if model is None else snapshot(model), quillrank.get_num_threads())))
    assert answers[1] == answers[0] and answers[2] == answers[0]
    if "max_iter" in named:
        with pytest.raises(TypeError, match=re.escape(f"{named}: expected an int from 0 to 2**32 - 1, got 4294967296")):
            call(int_target(name), 2**32)
