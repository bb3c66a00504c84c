"""BM25T's per-term search (compute_optimal_k) and its optk_set member.

The search is checked twice over: hand-worked values pin both the extension
and the reference, and a seeded sweep holds the two to the same bits on
inputs nobody worked by hand.  Weighting over whole corpora is in
test_single_field.py.
"""

import random

import pytest

import quillrank
import reference as ref
from corpora import CORPORA
from reference import exact, same, state_of

NAN = float("nan")
INF = float("inf")

ATTRS = ("k", "b", "eps", "max_iter", "optk_set")


def module_search(df, word, k, sum_log_c, eps, max_iter):
    model = quillrank.BM25T()
    model.df = df
    return model.compute_optimal_k(word, k, sum_log_c, eps, max_iter), model.df


def reference_search(df, word, k, sum_log_c, eps, max_iter):
    model = ref.Model()
    model.df = dict(df)
    return ref.compute_optimal_k(model, word, k, sum_log_c, eps, max_iter), model.df


SEARCHES = pytest.mark.parametrize("search", [module_search, reference_search], ids=["module", "reference"])


# ---------------------------------------------------------------------------
# Worked searches: sum_log_c, df, k, eps, max_iter -> result


@SEARCHES
@pytest.mark.parametrize(
    "sum_log_c, df, k, eps, max_iter, expected",
    [
        # T = 1: full steps 1.5 -> 1.21387 -> 1.09980, then f' ~ 0.04533 < eps.
        (0.0, 1.0, 1.5, 0.05, 1, 1.213868),
        (0.0, 1.0, 1.5, 0.05, 2, 1.099800),
        (0.0, 1.0, 1.5, 0.05, 100, 1.099800),
        # T = 0.5: the first full step lands below 1 and is kept.
        (0.0, 2.0, 1.5, 0.05, 1, 0.552737),
        (0.0, 2.0, 1.5, 0.05, 100, 0.552737),
        # A Newton step of ~3.06 is not shorter than the starting k: damped by
        # half, it overshoots below 0, and k <= 1 returns it next time round.
        (-2.1, 1.0, 1.5, 0.05, 100, -0.031442),
        # Rounding just above k = 1 lifts g' over 1/2, so a step can be shorter
        # than eps while f' is not: the step's end is returned.
        (-0.001, 1.0, 1.00000000001, 1e-3, 100, 0.999000),
    ],
)
def test_worked_searches(search, sum_log_c, df, k, eps, max_iter, expected):
    result, _ = search({"w": df}, "w", k, sum_log_c, eps, max_iter)
    assert result == pytest.approx(expected, abs=1e-6)


@SEARCHES
def test_search_stops_once_f_prime_falls_below_eps(search):
    # The third iteration returns the second one's k unchanged.
    two, _ = search({"w": 1.0}, "w", 1.5, 0.0, 0.05, 2)
    assert same(search({"w": 1.0}, "w", 1.5, 0.0, 0.05, 3)[0], two)
    assert same(search({"w": 1.0}, "w", 1.5, 0.0, 0.05, 100)[0], two)


@SEARCHES
@pytest.mark.parametrize(
    "sum_log_c, df, k, eps, max_iter",
    [
        (0.0, 1.0, 7.25, 0.05, 0),  # max_iter = 0: no iteration at all
        (0.0, 1.0, NAN, -1.0, 0),
        (-5.0, 1.0, -0.0, 0.0, 0),
        (0.5, 1.0, 1.5, 0.05, 100),  # target above the curve: f' < 0 at once
        (0.0, 1.0, 1.0, 0.05, 100),  # k <= 1 with eps > 0: g' = 0 < eps
        (0.0, 1.0, 0.9, 0.05, 100),
        (0.0, 1.0, 1e-300, 0.05, 100),
        (0.0, 1.0, -0.0, 0.05, 100),
        (-3.0, 1.0, -3.0, 0.05, 100),
        (0.0, 1.0, 1.5, 10.0, 100),  # |g'(1.5)| ~ 0.378 < eps
    ],
)
def test_searches_that_return_the_starting_k(search, sum_log_c, df, k, eps, max_iter):
    result, _ = search({"w": df}, "w", k, sum_log_c, eps, max_iter)
    assert same(result, k)


@SEARCHES
@pytest.mark.parametrize(
    "sum_log_c, k, eps, max_iter, expected",
    [
        # eps <= 0 lets a k <= 1 through: f' is a signed zero and the step infinite.
        (0.0, 0.5, 0.0, 1, INF),
        (-1.0, 0.5, 0.0, 1, -INF),
        (0.0, 0.5, -1.0, 1, INF),
        # From an infinite k the next iteration has nothing finite left.
        (0.0, 0.5, 0.0, 2, NAN),
        (-1.0, 0.5, 0.0, 5, NAN),
    ],
)
def test_non_positive_eps_runs_off_to_infinity_or_nan(search, sum_log_c, k, eps, max_iter, expected):
    result, _ = search({"w": 1.0}, "w", k, sum_log_c, eps, max_iter)
    assert same(result, expected)


# ---------------------------------------------------------------------------
# The inserting df lookup


@SEARCHES
@pytest.mark.parametrize(
    "k, sum_log_c, eps, max_iter, expected, inserted",
    [
        # Searches that end before the target is computed leave df alone.
        (1.5, 0.0, 0.05, 0, 1.5, False),
        (0.9, 0.0, 0.05, 100, 0.9, False),
        (1.0, -4.0, 0.05, 100, 1.0, False),
        (1.5, 0.0, 10.0, 100, 1.5, False),
        # Reaching the target enters the word with 0.0; T = +inf gives f' = -inf.
        (1.5, 0.0, 0.05, 100, 1.5, True),
        (1.5, 3.0, 0.05, 1, 1.5, True),
        # sum_log_c <= -1: T is NaN or -inf, and so is everything after it.
        (1.5, -1.0, 0.05, 100, NAN, True),
        (1.5, -2.0, 0.05, 100, NAN, True),
        # eps <= 0 reaches the target even from k <= 1.
        (0.5, 0.0, 0.0, 3, NAN, True),
    ],
)
def test_missing_word_enters_df_only_when_the_target_is_computed(
    search, k, sum_log_c, eps, max_iter, expected, inserted
):
    df = {"w": 1.0, "": 2.0}
    result, after = search(df, "absent", k, sum_log_c, eps, max_iter)
    assert same(result, expected)
    assert exact(after) == exact({**df, "absent": 0.0} if inserted else df)


@pytest.mark.parametrize(
    "word, inserted",
    [("", ""), (b"caf\xc3\xa9", None), ("cafe\u0301", "cafe\u0301"), ("CAFÉ", "CAFÉ")],
    ids=["empty-string", "utf8-bytes", "decomposed", "upper-case"],
)
def test_search_matches_the_word_exactly(word, inserted):
    # "café" has df 2 (T = 0.5); any other spelling is a missing word.
    model = quillrank.BM25T()
    model.df = {"café": 2.0}
    result = model.compute_optimal_k(word, 1.5, 0.0, 0.05, 100)
    if inserted is None:
        assert result == pytest.approx(0.552737, abs=1e-6)
        assert exact(model.df) == exact({"café": 2.0})
    else:
        assert same(result, 1.5)
        assert exact(model.df) == exact({"café": 2.0, inserted: 0.0})


def test_search_changes_nothing_but_df():
    model = quillrank.BM25T()
    model.set_model(CORPORA["mixed"], 2.0, 0.5, 0.01, 50)
    before = state_of(model, ATTRS)
    model.compute_optimal_k("a", 3.0, -0.2, 0.01, 50)
    assert exact(state_of(model, ATTRS)) == exact(before)
    model.compute_optimal_k("absent", 3.0, -0.2, 0.01, 50)
    before["df"]["absent"] = 0.0
    assert exact(state_of(model, ATTRS)) == exact(before)


def test_word_entered_by_a_search_is_weighed_by_the_next_set_tf():
    corpus = CORPORA["mixed"]
    model = quillrank.BM25T()
    model.set_model(corpus)
    model.compute_optimal_k("absent", 1.5, 0.0, 0.05, 100)
    expected = ref.Model.of(model)
    model.set_tf(2.0, 0.5, 0.05, 100)
    ref.bm25t_set_tf(expected, k=2.0, b=0.5, eps=0.05, max_iter=100)
    # df 0 makes the target infinite, so the search keeps the starting k.
    assert same(model.optk_set["absent"], 2.0)
    assert exact(state_of(model, ["optk_set"])) == exact({**expected.state(), "optk_set": expected.optk_set})


def test_search_arguments_can_be_named():
    model = quillrank.BM25T()
    model.df = {"w": 1.0}
    named = model.compute_optimal_k(word="w", k=1.5, sum_log_c=0.0, eps=0.05, max_iter=100)
    assert same(named, model.compute_optimal_k("w", 1.5, 0.0, 0.05, 100))


# ---------------------------------------------------------------------------
# Module and reference over a seeded sweep


def _sweep(seed, count):
    rng = random.Random(seed)
    ks = [1.5, 0.9, 1.0, 2.0, 10.0, 1 + 1e-12, 1.00000000001, 1e-300, 0.0, -0.0, -2.0, INF, NAN]
    sums = [0.0, 0.5, -0.5, -1.0, -2.1, -0.001, 3.0, 12.0, INF, -INF, NAN]
    dfs = [1.0, 2.0, 3.0, 0.5, 0.0, -1.0, INF, NAN]
    # A negative eps lets f' < 0 through, so the search climbs and the damping
    # (alpha halving, upper_bound kept) decides where it goes.
    epss = [0.05, 0.01, 1e-3, 1e-9, 0.0, -0.1, -10.0, 1.0, NAN]
    iters = [0, 1, 2, 3, 7, 100]
    for _ in range(count):
        yield (
            rng.choice(ks + [rng.uniform(1, 20)] * 4),
            rng.choice(sums + [rng.gauss(0, 3)] * 4),
            rng.choice(dfs + [float(rng.randint(1, 50))] * 4),
            rng.choice(epss),
            rng.choice(iters),
            rng.random() < 0.2,  # word absent from df
        )


def test_search_matches_reference():
    for k, sum_log_c, d, eps, max_iter, absent in _sweep(7, 600):
        df = {"w": d, "other": 4.0}
        word = "missing" if absent else "w"
        args = (word, k, sum_log_c, eps, max_iter)
        assert exact(module_search(df, *args)) == exact(reference_search(df, *args)), (d, args)


# ---------------------------------------------------------------------------
# Searches inside set_tf


def test_optk_set_holds_each_terms_search():
    # Both documents have length avgdl, so every present c is 1 and sum_log_c 0:
    # "x" (df 1) searches T = 1, "y" (df 2) searches T = 0.5.
    model = quillrank.BM25T()
    model.set_model([["x", "y"], ["y", "z"]])
    assert model.optk_set == pytest.approx({"x": 1.099800, "y": 0.552737, "z": 1.099800}, abs=1e-6)
    assert same(model.optk_set["y"], model.compute_optimal_k("y", 1.5, 0.0, 0.05, 100))
    optk = model.optk_set["y"]
    # Weight of a present term at average length: (optk + 1) / (optk + 1).
    assert exact(model.tf["y"]) == exact([ref.bm25(1.0, 2.0, 2.0, k=optk, b=0.75)] * 2)


def test_set_tf_refreshes_optk_set_without_clearing_it():
    corpus = CORPORA["mixed"]
    model = quillrank.BM25T()
    model.set_model(corpus)
    stale = model.optk_set["a"]
    model.optk_set = dict(model.optk_set, ghost=3.0)
    model.df = {t: v for t, v in model.df.items() if t != "a"}
    model.set_tf(3.0, 0.4, 0.01, 100)

    expected = ref.fit_bm25t(corpus, k=3.0, b=0.4, eps=0.01, max_iter=100)
    del expected.optk_set["a"]
    assert exact(model.optk_set) == exact({**expected.optk_set, "a": stale, "ghost": 3.0})
    assert exact((model.k, model.b, model.eps, model.max_iter)) == exact((1.5, 0.75, 0.05, 100))


def test_second_set_model_empties_optk_set():
    model = quillrank.BM25T()
    model.set_model([["p", "q"], ["q"]])
    model.optk_set = dict(model.optk_set, ghost=1.0)
    model.set_model([["x"], ["y", "x"]], 2.0)
    assert sorted(model.optk_set) == ["x", "y"]


# ---------------------------------------------------------------------------
# max_iter is an unsigned 32-bit count


MAX = 2**32 - 1


@pytest.mark.parametrize(
    "call, stored",
    [
        # k <= 1 with eps > 0 ends every search at once, so a huge limit costs nothing.
        (lambda m: m.set_model([["a"], ["b", "a"]], 0.5, 0.75, 0.05, MAX), MAX),
        (lambda m: m.set_model([["a"], ["b", "a"]], k=0.5, max_iter=MAX), MAX),
        (lambda m: (m.set_model([["a"]]), m.set_tf(0.5, 0.75, 0.05, MAX)), 100),
        (lambda m: m.compute_optimal_k("a", 0.5, 0.0, 0.05, MAX), 0),
        (lambda m: setattr(m, "max_iter", MAX), MAX),
    ],
    ids=["set_model", "set_model-named", "set_tf", "compute_optimal_k", "attribute"],
)
def test_max_iter_accepts_the_largest_unsigned_32_bit_value(call, stored):
    model = quillrank.BM25T()
    call(model)
    assert model.max_iter == stored


@pytest.mark.parametrize("value", [2**32, -1, 2.0, "3", None])
@pytest.mark.parametrize(
    "call",
    [
        lambda m, v: m.set_model([["a"]], 1.5, 0.75, 0.05, v),
        lambda m, v: m.set_tf(1.5, 0.75, 0.05, v),
        lambda m, v: m.compute_optimal_k("absent", 1.5, 0.0, 0.05, v),
        lambda m, v: setattr(m, "max_iter", v),
    ],
    ids=["set_model", "set_tf", "compute_optimal_k", "attribute"],
)
def test_max_iter_rejects_what_does_not_fit(call, value):
    model = quillrank.BM25T()
    model.set_model(CORPORA["single"])
    before = exact(state_of(model, ATTRS))
    with pytest.raises(TypeError):
        call(model, value)
    assert exact(state_of(model, ATTRS)) == before


# ---------------------------------------------------------------------------
# optk_set as an attribute: copies out, whole replacement in


@pytest.fixture
def built():
    model = quillrank.BM25T()
    model.set_model(CORPORA["mixed"])
    return model


def test_reading_optk_set_gives_a_copy(built):
    before = exact(state_of(built, ATTRS))
    built.optk_set["a"] = 99.0
    built.optk_set.pop("b")
    built.optk_set.clear()
    assert exact(state_of(built, ATTRS)) == before


SPECIAL = {"nan": NAN, "inf": INF, "-inf": -INF, "-0": -0.0, "tiny": 5e-324, "": 1.0}


@pytest.mark.parametrize("value", [SPECIAL, {}], ids=["special", "empty"])
def test_assigning_optk_set_replaces_it_and_recomputes_nothing(built, value):
    expected = state_of(built, ATTRS)
    expected["optk_set"] = value
    built.optk_set = value
    assert exact(state_of(built, ATTRS)) == exact(expected)


@pytest.mark.parametrize("value", [{"a": "x"}, {1: 1.0}, [("a", 1.0)], {"a": None}])
def test_unconvertible_optk_set_is_type_error(built, value):
    before = exact(state_of(built, ATTRS))
    with pytest.raises(TypeError):
        built.optk_set = value
    assert exact(state_of(built, ATTRS)) == before
