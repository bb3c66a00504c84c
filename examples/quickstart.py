"""Rank a handful of sentences with quillrank's BM25.

Run from anywhere:  python examples/quickstart.py
"""

import re
from pathlib import Path

import quillrank

CORPUS_FILE = Path(__file__).resolve().parent / "corpus.txt"


def tokenize(text: str) -> list[str]:
    # quillrank compares terms byte for byte, so all normalisation happens here.
    return [tok for tok in re.split(r"[^0-9a-z]+", text.lower()) if tok]


def main() -> None:
    docs = [line.strip() for line in CORPUS_FILE.read_text(encoding="utf-8").splitlines()]
    docs = [line for line in docs if line]

    model = quillrank.BM25()
    model.set_model([tokenize(d) for d in docs], k=1.5, b=0.75)
    print(f"Indexed {len(docs)} documents, average length {model.avgdl:.1f} tokens.\n")

    queries = [
        "largest planet moons",
        "bread yeast sugar",
        "race in paris",
        "search a sorted array",
    ]
    tokenized = [tokenize(q) for q in queries]

    # get_topk gives scores and document positions, best first.
    scores, positions = model.get_topk(tokenized, n=3)
    for query, row_scores, row_positions in zip(queries, scores, positions):
        print(f"query: {query!r}")
        for score, pos in zip(row_scores, row_positions):
            if score <= 0.0:
                break  # the rest share no term with the query; their order means nothing
            print(f"  {score:6.3f}  #{pos:<3d} {docs[pos]}")
        print()

    # get_topk_docs looks the texts up for us when we hand it the documents.
    print("Best match per query via get_topk_docs:")
    for query, best in zip(queries, model.get_topk_docs(tokenized, docs, n=1)):
        print(f"  {query!r:24} -> {best[0]}")


if __name__ == "__main__":
    main()
