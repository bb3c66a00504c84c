"""Merging the statistics of a corpus's shards (see quillrank.corpus_stats)."""

from __future__ import annotations

from typing import Any, Iterable, Mapping


def _count(value: Any, where: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError(f"stats {where} must be an int >= 0, got {value!r}")
    return value


# The native statistics hold 64-bit counts: a sum past this describes no corpus.
_LARGEST_COUNT = 2**64 - 1


def _summed(value: int, where: str) -> int:
    if value > _LARGEST_COUNT:
        raise ValueError(f"stats {where} adds up to {value}, past 2**64 - 1")
    return value


def _df(value: Any, where: str) -> Mapping[str, int]:
    if not isinstance(value, Mapping):
        raise ValueError(f"stats {where} must be a dict of str to int, got {type(value).__name__}")
    return value


def _add_counts(merged: dict[str, int], counts: Mapping[str, int], where: str) -> None:
    """merged[term] += n for every entry, after checking them all: the
    common case (str keys, plain int counts) in one pass at C speed."""
    keys, values = counts.keys(), counts.values()
    if not (all(type(t) is str for t in keys) and all(type(n) is int for n in values) and min(values, default=0) >= 0):
        for term, n in counts.items():
            if not isinstance(term, str):
                raise ValueError(f"stats {where} 'df' must have str keys, got {term!r}")
            _count(n, f"{where} 'df'[{term!r}]")
    if not merged:
        merged.update(counts)
        return
    get = merged.get
    for term, n in counts.items():
        merged[term] = get(term, 0) + n


def merge_stats(parts: Iterable[Mapping[str, Any]]) -> dict[str, Any]:
    """Combine the statistics of a corpus's shards into the whole corpus's

    Each part is what quillrank.corpus_stats returned for one shard; all of
    them describe documents alike (plain, or the same number of fields).
    Document counts, total lengths and document frequencies are added as
    exact integers; terms keep their order of first occurrence, the shards
    taken in the order given. Statistics folded by BM25T.fold_log_c cannot be
    merged: fold after merging.
    """
    doc_n = 0
    fields: int | None = None  # None: plain documents
    total: list[int] = []
    dfs: list[dict[str, int]] = []
    count = 0
    for i, part in enumerate(parts):
        count += 1
        if not isinstance(part, Mapping):
            raise ValueError(f"stats part {i} must be a dict from quillrank.corpus_stats, got {type(part).__name__}")
        for key in ("doc_n", "total_len", "df"):
            if key not in part:
                raise ValueError(f"stats part {i} has no {key!r} entry")
        if "sum_log_c" in part:
            raise ValueError(f"stats part {i} is folded already: merge first, then fold with BM25T.fold_log_c")
        lengths, df = part["total_len"], part["df"]
        per_field = isinstance(lengths, (list, tuple))
        if per_field != isinstance(df, (list, tuple)) or (per_field and len(lengths) != len(df)):
            raise ValueError(f"stats part {i}: 'total_len' and 'df' must both be one value, or both one per field")
        these = len(df) if per_field else None
        if i == 0:
            fields = these
            total = [0] * (these if these is not None else 1)
            dfs = [{} for _ in total]
        elif these != fields:
            raise ValueError(
                f"stats part {i} describes {'plain documents' if these is None else f'{these} field(s)'}, "
                f"part 0 {'plain documents' if fields is None else f'{fields} field(s)'}"
            )
        doc_n += _count(part["doc_n"], f"part {i} 'doc_n'")
        for f, (length, terms) in enumerate(zip(lengths if per_field else [lengths], df if per_field else [df])):
            where = f"part {i} field {f}" if per_field else f"part {i}"
            total[f] += _count(length, f"{where} 'total_len'")
            _add_counts(dfs[f], _df(terms, f"{where} 'df'"), where)
    if count == 0:
        raise ValueError("merge_stats needs the statistics of at least one shard")
    _summed(doc_n, "'doc_n'")
    for f, (length, terms) in enumerate(zip(total, dfs)):
        where = f"field {f} " if fields is not None else ""
        _summed(length, f"{where}'total_len'")
        _summed(max(terms.values(), default=0), f"{where}'df'")
    if fields is None:
        return {"doc_n": doc_n, "total_len": total[0], "df": dfs[0]}
    return {"doc_n": doc_n, "total_len": total, "df": dfs}


merge_stats.__module__ = "quillrank"
