"""What the module shows to Python: classes, docstrings, arguments, conversions."""

import os
import pathlib
import pickle
import subprocess
import sys
import types

import pytest

import quillrank
from reference import IMPORT_DIR, exact, state_of

# Registration order of every class the module will eventually hold.
REGISTRATION_ORDER = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
# Module-level functions, registered before the classes.
FUNCTIONS = ["set_num_threads", "get_num_threads", "merge_topk", "corpus_stats", "merge_stats"]


def module_names():
    """The module's public names: not its submodules (quillrank.dask), which
    an import of them adds to it."""
    return [name for name, value in vars(quillrank).items() if not name.startswith("_") and not isinstance(value, types.ModuleType)]


PUBLIC_NAMES = [name for name in module_names() if name not in FUNCTIONS]
CLASSES = [getattr(quillrank, name) for name in PUBLIC_NAMES]


def test_module_holds_its_functions_and_the_model_classes_in_registration_order():
    names = module_names()
    assert {"Base", "BM25"} <= set(PUBLIC_NAMES)
    assert names == FUNCTIONS + [name for name in REGISTRATION_ORDER if name in PUBLIC_NAMES]
    assert quillrank.__all__ == names


def test_names_are_the_packages_although_the_native_module_defines_them():
    """The classes live in quillrank._core but are quillrank.X to users, to
    pickle and to help()."""
    assert quillrank._core.__name__ == "quillrank._core"
    for obj in CLASSES + [getattr(quillrank, name) for name in FUNCTIONS]:
        assert obj.__module__ == "quillrank", obj
        assert pickle.loads(pickle.dumps(obj)) is obj
    assert repr(quillrank.BM25) == "<class 'quillrank.BM25'>"
    assert "quillrank.BM25F" in quillrank.BM25F.get_topk_docs.__doc__


def examples(doc):
    """The indented example lines of a docstring."""
    return [line[4:] for line in doc.splitlines() if line.startswith("    ")]


@pytest.mark.parametrize("obj", [quillrank] + CLASSES, ids=["module"] + PUBLIC_NAMES)
def test_docstrings_explain_and_their_examples_run(obj):
    lines = examples(obj.__doc__)
    assert len(obj.__doc__.splitlines()) > 3 and lines
    exec("\n".join(lines), {"quillrank": quillrank})


@pytest.mark.parametrize("cls", CLASSES, ids=PUBLIC_NAMES)
def test_every_property_says_what_it_holds(cls):
    properties = {name: value for name, value in vars(cls).items() if isinstance(value, property)}
    assert all(value.__doc__ for value in properties.values()), [n for n, v in properties.items() if not v.__doc__]


@pytest.mark.parametrize("cls", CLASSES, ids=PUBLIC_NAMES)
def test_class_shape(cls):
    assert isinstance(cls, type)
    assert issubclass(cls, quillrank.Base)
    with pytest.raises(TypeError):
        cls(1)


def doc_text(function):
    """The docstring without pybind11's leading signature line(s)."""
    lines = [line.strip() for line in (function.__doc__ or "").splitlines() if line.strip()]
    return lines[-1] if lines else ""


@pytest.mark.parametrize(
    "cls, method, text",
    [
        ("Base", "init", "Initialize the corpus"),
        ("Base", "set_idf", "Calculate the IDF values"),
        ("Base", "get_scores", "Get scores for queries"),
        ("Base", "get_topk", "Get top-k scores and indices"),
        ("Base", "get_topk_docs", "Get top-k documents"),
        ("Base", "set_tf", "Set term frequency values"),
        ("Base", "set_model", "Set a model"),
        ("Base", "save_model", "Save a model"),
        ("Base", "load_model", "Load a model"),
        ("BM25", "set_tf", "Set term frequency values"),
        ("BM25", "set_model", "Set a BM25 model"),
        ("BM25", "save_model", "Save a BM25 model"),
        ("BM25", "load_model", "Load a BM25 model"),
        # Inherited, not registered again.
        ("BM25", "get_topk", "Get top-k scores and indices"),
        ("BM25", "init", "Initialize the corpus"),
    ],
)
def test_docstrings(cls, method, text):
    assert doc_text(getattr(getattr(quillrank, cls), method)) == text


@pytest.mark.parametrize("cls", CLASSES, ids=PUBLIC_NAMES)
def test_constructor_has_no_docstring(cls):
    lines = [line for line in (cls.__init__.__doc__ or "").splitlines() if line.strip()]
    assert all(line.startswith("__init__(") for line in lines)


CORPUS = [["a", "b", "a"], ["b", "c"], ["d"]]
QUERIES = [["a", "b"], ["d", "zz"]]
DOCS = ["first", "second", "third"]


def test_every_argument_can_be_named(tmp_path):
    positional = quillrank.BM25()
    positional.set_model(CORPUS, 1.2, 0.6)
    positional.set_tf(0.9, 0.3)
    named = quillrank.BM25()
    named.set_model(corpus=CORPUS, k=1.2, b=0.6)
    named.set_tf(k=0.9, b=0.3)
    assert exact(state_of(named, ["k", "b"])) == exact(state_of(positional, ["k", "b"]))
    assert exact(named.get_scores(queries=QUERIES)) == exact(positional.get_scores(QUERIES))
    assert exact(named.get_topk(queries=QUERIES, n=2)) == exact(positional.get_topk(QUERIES, 2))
    assert named.get_topk_docs(queries=QUERIES, docs=DOCS, n=2) == positional.get_topk_docs(
        QUERIES, DOCS, 2
    )

    base = quillrank.Base()
    base.init(corpus=CORPUS)
    base.set_idf()
    assert base.set_tf(k=1.0, b=1.0) is None
    assert base.set_model(corpus=CORPUS, k=1.0, b=1.0) is None
    assert base.save_model(filepath=str(tmp_path / "m")) is None
    assert base.load_model(filepath=str(tmp_path / "m")) is None


@pytest.mark.parametrize("cls", CLASSES, ids=PUBLIC_NAMES)
def test_instances_reject_unknown_attributes(cls):
    model = cls()
    with pytest.raises(AttributeError):
        model.no_such_member = 1
    with pytest.raises(AttributeError):
        model.no_such_member


def test_parameters_belong_to_the_subclass():
    with pytest.raises(AttributeError):
        quillrank.Base().k = 1.0


@pytest.fixture
def built():
    """A BM25 model whose idf lacks 'b', so a scoring call that ran would add it."""
    model = quillrank.BM25()
    model.set_model(CORPUS)
    model.idf = {t: v for t, v in model.idf.items() if t != "b"}
    return model


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.get_scores("ab"),
        lambda m: m.get_scores(["ab"]),
        lambda m: m.get_scores([["b"], "ab"]),
        lambda m: m.get_scores([["b"], ["a", 1]]),
        lambda m: m.get_scores([["b", None]]),
        lambda m: m.get_topk([["b"]], 2.0),
        lambda m: m.get_topk([["b"]], "2"),
        lambda m: m.get_topk([["b"]], None),
        lambda m: m.get_topk_docs([["b"]], "xyz", 1),
        lambda m: m.get_topk_docs([["b"]], ["x", 2, "z"], 1),
        lambda m: m.init("abc"),
        lambda m: m.init(["abc"]),
        lambda m: m.init([["a"], ["b", 1]]),
        lambda m: m.set_model("abc"),
        lambda m: m.set_model([["a", 1]]),
        lambda m: m.set_model([["a"], "bc"]),
        lambda m: m.set_model(CORPUS, k="x"),
        lambda m: m.set_model(CORPUS, 1.5, None),
        lambda m: m.set_model(),
        lambda m: m.set_tf("x", 0.75),
        lambda m: m.set_tf(1.5),
        lambda m: quillrank.Base.init(m, [["a"], [2]]),
    ],
)
def test_bad_arguments_are_type_errors_that_change_nothing(built, call):
    before = exact(state_of(built, ["k", "b"]))
    with pytest.raises(TypeError):
        call(built)
    assert exact(state_of(built, ["k", "b"])) == before


def test_numbers_convertible_to_float_are_accepted():
    model = quillrank.BM25()
    model.set_model(CORPUS, 1, 0)
    assert exact((model.k, model.b)) == exact((1.0, 0.0))


@pytest.mark.parametrize("make_path", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_every_file_method_takes_a_path_like(make_path, tmp_path):
    model = quillrank.BM25()
    model.set_model(CORPUS)
    model.save_model(make_path(tmp_path / "model.pkl"))
    again = quillrank.BM25()
    again.load_model(make_path(tmp_path / "model.pkl"))
    assert exact(state_of(again, ("k", "b"))) == exact(state_of(model, ("k", "b")))
    model.save_corpus(make_path(tmp_path / "texts.pkl"), DOCS)
    assert model.load_corpus(make_path(tmp_path / "texts.pkl")) == DOCS


@pytest.mark.parametrize(
    "cls, args, text",
    [
        ("Base", None, "Base(doc_n=0, terms=0)"),
        ("TFIDF", (), "TFIDF(doc_n=3, terms=4)"),
        ("BM25", (), "BM25(k=1.5, b=0.75, doc_n=3, terms=4)"),
        ("BM25T", (1.2, 0.5, 0.05, 7), "BM25T(k=1.2, b=0.5, eps=0.05, max_iter=7, doc_n=3, terms=4)"),
        ("BM25F", None, "BM25F(k=0.0, b=[], w=[], doc_n=0, terms=0)"),
    ],
)
def test_repr_shows_the_parameters_and_the_size(cls, args, text):
    model = getattr(quillrank, cls)()
    if args is not None:
        model.set_model(CORPUS, *args)
    assert repr(model) == text


def test_repr_names_a_subclass():
    class Tuned(quillrank.BM11):
        pass

    assert repr(Tuned()) == "Tuned(k=0.0, doc_n=0, terms=0)"


@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM25T"])
@pytest.mark.parametrize(
    "shape",
    [
        lambda docs: (d for d in docs),
        lambda docs: tuple(tuple(d) for d in docs),
        lambda docs: iter(list(docs)),
    ],
    ids=["generator", "tuples", "iterator"],
)
def test_any_iterable_of_token_lists_builds_the_list_model(name, shape):
    docs = CORPUS * 40_000  # past one streamed piece
    from_list, streamed = getattr(quillrank, name)(), getattr(quillrank, name)()
    from_list.set_model(docs)
    streamed.set_model(shape(docs))
    assert exact(state_of(streamed, ())) == exact(state_of(from_list, ()))
    assert exact(streamed.get_topk((q for q in QUERIES), 2)) == exact(from_list.get_topk(QUERIES, 2))


def test_a_failing_generator_raises_its_own_error_and_changes_nothing():
    model = quillrank.BM25()
    model.set_model(CORPUS)
    before = exact(state_of(model, ("k", "b")))

    def documents():
        yield ["a"]
        raise LookupError("the source went away")

    with pytest.raises(LookupError, match="the source went away"):
        model.set_model(documents())
    assert exact(state_of(model, ("k", "b"))) == before


@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM25L", "BM25T"])
def test_numpy_results_equal_the_lists_bit_for_bit(name):
    np = pytest.importorskip("numpy")
    from corpora import CORPORA

    docs = CORPORA["tenth_empty"]  # empty documents: NaN where a formula divides by the length
    model = getattr(quillrank, name)()
    model.set_model(docs)
    model.idf = {term: -value for term, value in model.idf.items()}  # negative and -0.0 scores too
    queries = [docs[1], docs[3][:2], ["a", "zz", "a"], []]
    scores = model.get_scores(queries, as_numpy=True)
    assert scores.dtype == np.float64 and scores.shape == (len(queries), model.doc_n)
    assert exact(scores.tolist()) == exact(model.get_scores(queries))
    for n in (0, 3, model.doc_n):
        top_scores, top_docs = model.get_topk(queries, n, as_numpy=True)
        assert (top_scores.dtype, top_docs.dtype) == (np.float64, np.int64)
        assert top_scores.shape == top_docs.shape == (len(queries), n)
        assert exact((top_scores.tolist(), top_docs.tolist())) == exact(model.get_topk(queries, n))


def test_numpy_is_imported_only_when_asked_for():
    script = (
        "import sys; sys.modules['numpy'] = None; import quillrank\n"
        "m = quillrank.BM25(); m.set_model([['a']]); print(m.get_scores([['a']]))\n"
        "try:\n    m.get_scores([['a']], as_numpy=True)\nexcept ImportError as e:\n    print(e)\n"
    )
    env = {**os.environ, "PYTHONPATH": IMPORT_DIR}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True).stdout
    assert out.splitlines() == [
        "[[0.2876820724517809]]",  # log(2) - log(1.5): the lists need no NumPy
        "as_numpy=True needs NumPy, which is not installed (pip install numpy)",
    ]


def test_version_is_the_package_version():
    import re
    from pathlib import Path

    pyproject = (Path(__file__).parent.parent / "pyproject.toml").read_text()
    assert quillrank.__version__ == re.search(r'^version = "([^"]+)"', pyproject, re.M).group(1)
