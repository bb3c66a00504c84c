"""What a type checker sees of quillrank's API: mypy --strict checks this file
against the stub (assert_type fails the check when a type differs), and the
test suite runs it, so every call here also works."""

import copy
import pathlib
import tempfile
from collections.abc import Iterator
from typing import Any, Literal, assert_type

import numpy as np
import numpy.typing as npt

import quillrank

corpus = [["a", "cat"], ["a", "dog"], ["dog", "bites"]]
queries = [["cat"], ["dog", "a"]]


def streamed() -> Iterator[tuple[str, ...]]:
    yield from (tuple(doc) for doc in corpus)


model = quillrank.BM25()
assert_type(model.set_model(streamed(), k=1.2), None)
counted = quillrank.BM25()
counted.set_model(corpus, tf="count")
counted.set_tf(1.2, 0.75, tf=None)
assert_type(counted.tf_mode, Literal["presence", "count"])
assert_type(model.get_scores(queries), list[list[float]])
assert_type(model.get_scores(queries, as_numpy=True), npt.NDArray[np.float64])
assert_type(model.get_topk(queries, 2), tuple[list[list[float]], list[list[int]]])
assert_type(model.get_topk(queries, np.int64(2), as_numpy=True), tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]])
flag: bool = len(queries) > 5
assert_type(model.get_scores(queries, as_numpy=flag), list[list[float]] | npt.NDArray[np.float64])
assert_type(model.get_topk_docs(queries, ["t1", "t2", b"t3"], n=1), list[list[str]])
assert_type(model.k, float)
assert_type(model.dl, list[int])
assert_type(model.tf, dict[str, list[float]])
assert_type(model.freq, list[dict[str, int]])
model.idf = {t: -v for t, v in model.idf.items()}
model.dl = (2, 2, 2)

with tempfile.TemporaryDirectory() as tmp:
    path = pathlib.Path(tmp) / "model.pkl"
    model.save_model(path)
    assert_type(quillrank.BM25().load_model(str(path)), None)
    model.save_model(path, format="compact")
    assert_type(quillrank.BM25().load_model(path, mmap=True), None)
    model.save_corpus(path, ["t1", "t2", "t3"])
    assert_type(model.load_corpus(path), list[Any])

fields = quillrank.BM25F()
fields.set_model([[["cat"], ["dog"], []], corpus], b=[0.5, 0.75], w=(2.0, 1.0))
assert_type(fields.get_topk_docs(queries, [{"title": "t"}] * 3, 1), list[list[dict[str, str]]])
assert_type(fields.field_dl, list[list[int]])
assert_type(fields.b, list[float])

terms = quillrank.BM25T()
terms.set_model(corpus, max_iter=20)
assert_type(terms.optk_set, dict[str, float])
assert_type(terms.compute_optimal_k("cat", 1.5, 0.0, 0.05, 10), float)

quillrank.TFIDF().set_model(corpus)
assert_type(copy.deepcopy(terms), quillrank.BM25T)
quillrank.BM25L().set_model(corpus, delta=0.5)
quillrank.set_num_threads(quillrank.get_num_threads())
assert_type(quillrank.__version__, str)
