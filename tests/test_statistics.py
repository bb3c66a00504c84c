"""Corpus statistics of Base (init, set_idf) and how its members read and write."""

import collections
import math

import pytest

import quillrank
import reference as ref
from corpora import CORPORA
from reference import exact, same, state_of

NAN = float("nan")
INF = float("inf")


def built_base(*corpora):
    model = quillrank.Base()
    for corpus in corpora:
        model.init(corpus)
    return model


def test_statistics_of_small_corpus():
    model = built_base([["a", "b", "a"], ["b"]])
    model.set_idf()
    assert model.doc_n == 2
    assert model.dl == [3, 1]
    assert model.freq == [{"a": 2, "b": 1}, {"b": 1}]
    assert exact(model.df) == exact({"a": 1.0, "b": 2.0})
    assert same(model.avgdl, 2.0)
    assert model.idf == pytest.approx({"a": 0.693147, "b": 0.182322}, abs=1e-6)
    assert same(model.idf["a"], ref.ln(3.0) - ref.ln(1.5))
    assert same(model.idf["b"], ref.ln(3.0) - ref.ln(2.5))


@pytest.mark.parametrize(
    "corpus, dl, freq, df, avgdl",
    [
        ([], [], [], {}, NAN),
        ([[], ["a"]], [0, 1], [{}, {"a": 1}], {"a": 1.0}, 0.5),
        ([[], [], []], [0, 0, 0], [{}, {}, {}], {}, 0.0),
        ([["", "", "x"]], [3], [{"": 2, "x": 1}], {"": 1.0, "x": 1.0}, 3.0),
        ([["a", "a", "a"], ["a"]], [3, 1], [{"a": 3}, {"a": 1}], {"a": 2.0}, 2.0),
        # No normalisation: case, trailing space and accent forms are all distinct terms.
        (
            [["a", "A", "a ", "é", "e\u0301"]],
            [5],
            [{"a": 1, "A": 1, "a ": 1, "é": 1, "e\u0301": 1}],
            {"a": 1.0, "A": 1.0, "a ": 1.0, "é": 1.0, "e\u0301": 1.0},
            5.0,
        ),
    ],
    ids=["empty", "empty-doc", "only-empty-docs", "empty-string-term", "repeats", "no-normalising"],
)
def test_statistics_edge_cases(corpus, dl, freq, df, avgdl):
    model = built_base(corpus)
    assert model.doc_n == len(corpus)
    assert model.dl == dl
    assert model.freq == freq
    assert exact(model.df) == exact(df)
    assert same(model.avgdl, avgdl)


@pytest.mark.parametrize("threads", [1, 2])
def test_counts_past_a_byte_read_back_exactly(threads, tmp_path):
    """Counts are kept in a byte with an escape for large ones: counts on
    both sides of the escape, in any order within a document, counted on one
    thread or in pieces that are merged, assigned, and saved, read back as
    counted."""
    repeats = [1, 254, 255, 256, 1000, 254, 70000]
    doc = [t for i, n in enumerate(repeats) for t in [f"t{i}"] * n]
    doc = doc[::-1] + ["t1"]  # t1 reaches 255 last, after others overflowed
    # Long enough to be counted in several pieces on two threads.
    corpus = [["x"]] * 300_000 + [doc, ["t0"] * 300, []] + [["y", "y"]] * 300_000
    middle = slice(300_000, 300_003)
    old = quillrank.get_num_threads()
    quillrank.set_num_threads(threads)
    try:
        model = quillrank.BM25()
        model.set_model(corpus)
    finally:
        quillrank.set_num_threads(old)
    freq = model.freq
    assert freq[middle] == [dict(collections.Counter(d)) for d in corpus[middle]]
    assert freq[:1] == [{"x": 1}] and freq[-1:] == [{"y": 2}] and len(freq) == len(corpus)
    small = quillrank.BM25()
    small.set_model(corpus[middle])
    small.save_model(tmp_path / "m")
    again = quillrank.BM25()
    again.load_model(tmp_path / "m")
    assert again.freq == small.freq == freq[middle]
    huge = [{"a": 2**64 - 1, "b": 255, "c": 254}, {"c": 2**40}]
    model.freq = huge
    assert model.freq == huge


def test_empty_corpus_leaves_idf_alone():
    model = quillrank.Base()
    model.idf = {"kept": 1.5}
    model.init([])
    model.set_idf()
    assert exact(model.idf) == exact({"kept": 1.5})


def test_init_appends_while_count_and_average_describe_last_corpus():
    model = built_base([["a", "b", "a"], ["b"]], [["b", "c"]])
    assert model.doc_n == 1
    assert model.dl == [3, 1, 2]
    assert model.freq == [{"a": 2, "b": 1}, {"b": 1}, {"b": 1, "c": 1}]
    assert exact(model.df) == exact({"a": 1.0, "b": 3.0, "c": 1.0})
    assert same(model.avgdl, 2.0)
    model.set_idf()
    # df now exceeds the count, so idf goes negative: ln 2 - ln 3.5.
    assert same(model.idf["b"], ref.ln(2.0) - ref.ln(3.5))

    model.init([])
    assert model.doc_n == 0
    assert math.isnan(model.avgdl)
    assert model.dl == [3, 1, 2]


CORPUS_SEQUENCES = [
    ["mixed"],
    ["mostly_empty"],
    ["skewed"],
    ["single"],
    ["mixed", "single"],
    ["single_empty_doc", "equal_lengths"],
    ["skewed", "empty"],
    ["empty", "mixed", "mostly_empty"],
]


@pytest.mark.parametrize("names", CORPUS_SEQUENCES, ids=["+".join(n) for n in CORPUS_SEQUENCES])
def test_statistics_match_reference(names):
    model = quillrank.Base()
    expected = ref.Model()
    for name in names:
        model.init(CORPORA[name])
        ref.init(expected, CORPORA[name])
    model.set_idf()
    ref.set_idf(expected)
    assert exact(state_of(model)) == exact(expected.state())


@pytest.mark.parametrize(
    "doc_n",
    [0, 1, 3, 2**53 + 1, 2**64 - 1],
    ids=["0", "1", "3", "2^53+1", "max"],
)
def test_set_idf_from_assigned_counts(doc_n):
    model = quillrank.Base()
    model.df = {"one": 1.0, "zero": 0.0, "minus-half": -0.5, "neg": -1.0, "inf": INF, "nan": NAN,
                "frac": 2.5, "huge": 1e308, "": 3.0}
    model.idf = {"not-in-df": -0.0, "one": 123.0}
    model.doc_n = doc_n
    expected = ref.Model.of(model)
    model.set_idf()
    ref.set_idf(expected)
    assert exact(model.idf) == exact(expected.idf)
    assert exact(model.df) == exact(expected.df)


def test_base_weighting_and_file_operations_do_nothing(tmp_path):
    model = built_base([["a", "b"], ["b"]])
    model.set_idf()
    before = exact(state_of(model))
    path = tmp_path / "model.pkl"
    assert model.set_model([["x", "y"]], 1.2, 0.5) is None
    assert model.set_tf(1.2, 0.5) is None
    assert model.save_model(str(path)) is None
    assert not path.exists()
    assert model.load_model(str(path)) is None
    path.write_bytes(b"not a model")
    assert model.load_model(str(path)) is None
    assert exact(state_of(model)) == before
    assert list(tmp_path.iterdir()) == [path]


def test_base_without_weights_scores_zero():
    model = built_base([["a", "b"], ["b"], []])
    model.set_idf()
    assert exact(model.get_scores([["a", "b"], []])) == exact([[0.0] * 3, [0.0] * 3])


def test_bytes_tokens_are_their_bytes():
    model = built_base([[b"a", "a", "é".encode(), bytearray(b"z")]])
    assert model.freq == [{"a": 2, "é": 1, "z": 1}]


def test_non_utf8_term_fails_only_when_returned():
    model = built_base([[b"\xff", "a"]])
    assert model.dl == [2]
    with pytest.raises(UnicodeDecodeError):
        model.df


# ---------------------------------------------------------------------------
# Attributes: copies out, whole replacement in


@pytest.fixture
def model():
    built = built_base([["a", "b", "a"], ["b", "c"], []])
    built.set_idf()
    built.tf = {"a": [1.0, 0.0, 0.0], "b": [0.5, 0.5, 0.0]}
    return built


@pytest.mark.parametrize(
    "attr, mutate",
    [
        ("dl", lambda v: v.append(9)),
        ("dl", lambda v: v.__setitem__(0, 9)),
        ("freq", lambda v: v.append({})),
        ("freq", lambda v: v[0].__setitem__("zz", 1)),
        ("df", lambda v: v.__setitem__("zz", 1.0)),
        ("idf", lambda v: v.pop("a")),
        ("tf", lambda v: v.__setitem__("zz", [1.0, 1.0, 1.0])),
        ("tf", lambda v: v["a"].__setitem__(1, 9.0)),
        ("tf", lambda v: v["b"].append(9.0)),
    ],
)
def test_reading_gives_an_independent_copy(model, attr, mutate):
    before = exact(state_of(model))
    mutate(getattr(model, attr))
    assert exact(state_of(model)) == before


@pytest.mark.parametrize(
    "attr, value",
    [
        ("doc_n", 10),
        ("doc_n", 0),
        ("doc_n", 2**64 - 1),
        ("avgdl", -0.0),
        ("avgdl", NAN),
        ("dl", [7]),
        ("freq", [{"q": 5}]),
        ("df", {"q": 0.5}),
        ("idf", {}),
        ("tf", {"q": [1.0]}),
    ],
)
def test_writing_replaces_that_member_only(model, attr, value):
    expected = state_of(model)
    expected[attr] = value
    setattr(model, attr, value)
    assert exact(state_of(model)) == exact(expected)


SPECIAL = [NAN, INF, -INF, -0.0, 0.0, 5e-324, -5e-324, 1.7976931348623157e308, 1.0]


@pytest.mark.parametrize(
    "attr, value",
    [
        ("tf", {"a": SPECIAL, "z": [-0.0] * 6, "n": [NAN] * 4, "": []}),
        ("idf", {f"t{i}": v for i, v in enumerate(SPECIAL)}),
        ("df", {f"t{i}": v for i, v in enumerate(SPECIAL)}),
    ],
)
def test_assigned_floats_read_back_bit_for_bit(model, attr, value):
    setattr(model, attr, value)
    assert exact(getattr(model, attr)) == exact(value)


@pytest.mark.parametrize("value", SPECIAL)
def test_assigned_avgdl_reads_back_bit_for_bit(model, value):
    model.avgdl = value
    assert same(model.avgdl, value)


@pytest.mark.parametrize(
    "attr, value, expected",
    [
        ("idf", {"a": 1.0, b"a": 2.0}, {"a": 1.0}),
        ("idf", {b"a": 2.0, "a": 1.0}, {"a": 2.0}),
        ("df", {"a": 1.0, b"a": 2.0}, {"a": 1.0}),
        ("tf", {"a": [1.0, 1.0, 1.0], b"a": [2.0, 2.0, 2.0]}, {"a": [1.0, 1.0, 1.0]}),
        ("tf", {b"a": [2.0, 2.0, 2.0], "a": [1.0, 1.0, 1.0]}, {"a": [2.0, 2.0, 2.0]}),
    ],
)
def test_first_of_equal_keys_wins(model, attr, value, expected):
    setattr(model, attr, value)
    assert exact(getattr(model, attr)) == exact(expected)


@pytest.mark.parametrize(
    "attr, value",
    [
        ("doc_n", -1),
        ("doc_n", 1.0),
        ("doc_n", 2**64),
        ("avgdl", "2.0"),
        ("dl", [1, -2]),
        ("dl", [1.0]),
        ("dl", "12"),
        ("freq", [{"a": -1}]),
        ("freq", [{"a": 1.5}]),
        ("df", {1: 1.0}),
        ("df", [("a", 1.0)]),
        ("idf", {"a": "x"}),
        ("tf", {"a": 1.0}),
        ("tf", {"a": ["x"]}),
    ],
)
def test_unconvertible_assignment_is_type_error(model, attr, value):
    before = exact(state_of(model))
    with pytest.raises(TypeError):
        setattr(model, attr, value)
    assert exact(state_of(model)) == before
