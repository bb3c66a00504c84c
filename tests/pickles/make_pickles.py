"""Write the frozen model and corpus files that test_files.py reads back.

The files are committed: they pin the on-disk format, so a change to it
shows up as a failed load or as different scores instead of passing
silently. Regenerate only when the format is meant to change, and then
update the frozen scores in test_files.py with it:

    python tests/pickles/make_pickles.py
"""

import os

import quillrank

HERE = os.path.dirname(os.path.abspath(__file__))

DOCS = ["the quick brown fox", "the lazy dog sleeps", "un café au lait", "quick quick fox"]
CORPUS = [doc.split(" ") for doc in DOCS]

# Parameters away from the defaults, so a file that lost one would not
# score like the frozen values by accident.
PARAMS = {
    "TFIDF": (),
    "BM25": (1.2, 0.6),
    "BM11": (1.2,),
    "BM15": (1.2,),
    "BM25L": (1.2, 0.6, 0.5),
    "BM25Plus": (1.2, 0.6, 0.5),
    "BM25T": (1.2, 0.6, 0.1, 50),
}


def main():
    for name, params in PARAMS.items():
        model = getattr(quillrank, name)()
        model.set_model(CORPUS, *params)
        model.save_model(os.path.join(HERE, f"{name}.pkl"))
    quillrank.Base().save_corpus(os.path.join(HERE, "corpus.pkl"), DOCS)


if __name__ == "__main__":
    main()
