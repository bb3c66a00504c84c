// Docstrings of the classes and their members. The one-line
// method docstrings are registered with the methods themselves.
#pragma once

namespace quillrank::py::docs {

// The raw string ends at the first closing parenthesis followed directly by a double quote, so no
// docstring written this way may contain that pair. In the example a score is weight times idf:
// 1.0 * 2.0 = 2.0 for the first document and 0.0 * 2.0 = 0.0 for the second.
inline constexpr const char* kBase = R"(The statistics every model is built on, and ranking.

Holds the document count (doc_n), the average and per-document lengths
(avgdl, dl), each document's term counts (freq), each term's document
frequency (df) and idf, and each term's weight in every document (tf).
Its set_model, set_tf, save_model and load_model do nothing: the model
classes define them. Filling tf and idf by hand gives a ranker of one's own:

    model = quillrank.Base()
    model.tf, model.idf, model.doc_n = {"cat": [1.0, 0.0]}, {"cat": 2.0}, 2
    model.get_scores([["cat"]])  # [[2.0, 0.0]])";

// By this idf a term in N - 1 documents counts for nothing and one in all N counts against a
// document. In the example N = 2, so "cat" (df 1) has ln 2 - ln 2 = 0 and both scores are 0, while
// "a" (df 2) has ln 2 - ln 3, about -0.405.
inline constexpr const char* kTFIDF = R"(TF-IDF: weight = presence / dl, idf = ln(N) - ln(df + 1).

No parameters. An empty document gives NaN weights (0 / 0).

    model = quillrank.TFIDF()
    model.set_model([["a", "cat"], ["a", "dog"]])
    model.get_scores([["cat"]]))";

// The idf stays above zero even for a term in every document, because df is at most N and N + 1
// exceeds N + 0.5. In the example both lengths equal avgdl, so the weight of "cat" in the first
// document is 2.2 / (1.2 + 1) = 1 and its idf is ln 3 - ln 1.5, about 0.693.
inline constexpr const char* kBM25 = R"(Okapi BM25 on term presence.

weight = v (k + 1) / (k (dl b / avgdl + 1 - b) + v) with v = 1 when the
document holds the term, else 0; idf = ln(N + 1) - ln(df + 0.5).
Parameters: k = 1.5 (saturation), b = 0.75 (length normalisation).

    model = quillrank.BM25()
    model.set_model([["a", "cat"], ["a", "dog"]], k=1.2, b=0.75)
    model.get_topk([["cat"]], n=1))";

// With k = 1.5, a document of average length weighs 2.5 / 2.5 = 1 for a term it holds, and one
// twice as long 2.5 / (3 + 1) = 0.625.
inline constexpr const char* kBM11 = R"(BM11: BM25 with full length normalisation (b = 1).

weight = v (k + 1) / (k dl / avgdl + v); idf as BM25. Parameter: k = 1.5.

    model = quillrank.BM11()
    model.set_model([["a", "cat"], ["a", "dog"]], k=1.5)
    model.get_topk([["cat"]], n=1))";

// With v = 1 the weight is 1 whatever k is, so k matters only when v can be a count: v = 3 and k =
// 1.5 give 7.5 / 4.5, about 1.667.
inline constexpr const char* kBM15 = R"(BM15: BM25 without length normalisation (b = 0).

weight = v (k + 1) / (v + k); idf as BM25. Parameter: k = 1.5.

    model = quillrank.BM15()
    model.set_model([["a", "cat"], ["a", "dog"]], k=1.5)
    model.get_topk([["cat"]], n=1))";

// Delta sits inside the saturation here, unlike in BM25+. With k = 1.5 and the example's delta of
// 0.5, a document of average length weighs 1.5 * 2.5 / 3 = 1.25 with the term and 0.5 * 2.5 / 2 =
// 0.625 without it.
inline constexpr const char* kBM25L = R"(BM25L: BM25 with a shifted, length-normalised presence.

c = v / (dl b / avgdl + 1 - b), weight = (c + delta)(k + 1) / (c + delta + k):
a document without the term still weighs delta (k + 1) / (delta + k).
Parameters: k = 1.5, b = 0.75, delta = 1.0.

    model = quillrank.BM25L()
    model.set_model([["a", "cat"], ["a", "dog"]], delta=0.5)
    model.get_topk([["cat"]], n=1))";

// Delta is added after saturation, so each query term lifts every document by the same delta * idf
// and the order is that of BM25. With delta = 1, a document of average length weighs 2 with the
// term and 1 without it.
inline constexpr const char* kBM25Plus = R"(BM25+: BM25 with delta added to every weight, present or not.

weight = v (k + 1) / (k (dl b / avgdl + 1 - b) + v) + delta.
Parameters: k = 1.5, b = 0.75, delta = 1.0.

    model = quillrank.BM25Plus()
    model.set_model([["a", "cat"], ["a", "dog"]], delta=1.0)
    model.get_topk([["cat"]], n=1))";

// The left side is 0 / 0 at k = 1, where its limit is 1. In the example every c is 1, so "a" (df
// 2) has the target (1 + 0) / 2 = 0.5 and a root near k = 0.285, while "cat" (df 1) has the target
// 1, met only in that limit.
inline constexpr const char* kBM25T = R"(BM25T: BM25 with a saturation constant k found for each term.

Each term's k (optk_set) solves k ln k / (k - 1) = (1 + sum of ln c) / df by a
damped Newton search from k, stopping after max_iter steps or when a step is
below eps; c = 1 / (dl / avgdl * b + 1 - b) over the term's documents.
Parameters: k = 1.5, b = 0.75, eps = 0.05, max_iter = 100.

    model = quillrank.BM25T()
    model.set_model([["a", "cat"], ["a", "dog"]], eps=0.01)
    model.optk_set["cat"])";

// In the example "cat" is in both fields of the first document, each of average length, so x = 3 +
// 1 = 4 and the weight is 2.5 * 4 / 5.5, about 1.818. Its total_df is 2, one per field however
// many documents hold it, which gives an idf of ln 3 - ln 2.5, about 0.182.
inline constexpr const char* kBM25F = R"(BM25F: documents made of several token fields.

A corpus lists the fields, each a list of token lists over the same
documents. Field i adds w[i] * presence / (dl_i b[i] / avgdl_i + 1 - b[i]);
the sum x saturates once: weight = (1 + k) x / (k + x); idf =
ln(N + 1) - ln(total_df + 0.5), total_df counting the fields that hold the term. Parameters: k = 1.5,
b = [0.75, 0.75], w = [3.0, 1.0] (fitted to the field count: 0.75 and 1.0).

    model = quillrank.BM25F()
    model.set_model([[["cat"], ["dog"]], [["a", "cat"], ["a", "dog"]]])
    model.get_topk_docs([["cat"]], [{"title": "cat"}, {"title": "dog"}], n=1))";

// Members.
inline constexpr const char* kDocN = "Number of documents (int).";
// In the formulas above this decides v: a term occurring three times enters as 1.0 or as 3.
inline constexpr const char* kTfMode =
    "What the weights take for a term in a document (str, read-only): \"presence\", 1.0 however often it "
    "occurs, or \"count\", its number of occurrences; set by set_model(tf=...) and set_tf(tf=...).";
inline constexpr const char* kCorpusStats = "The statistics of one shard of a corpus";
// Sums of ln c add up across shards only if every c uses the avgdl of the whole corpus, not that
// of its shard.
inline constexpr const char* kFoldLogC = "Fold the next shard of a BM25T corpus into merged statistics";
inline constexpr const char* kAvgdl = "Average document length in tokens (float; NaN for no documents).";
inline constexpr const char* kDl = "Length of each document in tokens (list[int], in corpus order).";
inline constexpr const char* kDf = "Number of documents holding each term (dict[str, float], in order of first occurrence).";
inline constexpr const char* kIdf = "Inverse document frequency of each term (dict[str, float]).";
// The cost of a read grows with terms times documents: 1,000 terms over 100,000 documents make 100
// million floats.
inline constexpr const char* kTf =
    "Weight of each term in every document (dict[str, list[float]], doc_n floats per term).\n\n"
    "Reading it builds the dense lists; the model itself keeps only the postings.";
inline constexpr const char* kFreq =
    "Term counts of each document (list[dict[str, int]], one dict per document, terms in order of first "
    "occurrence).";
inline constexpr const char* kK = "Saturation parameter k (float).";
// At b = 0.5 a document twice the average length has the length factor 2 * 0.5 + 1 - 0.5 = 1.5.
inline constexpr const char* kB = "Length normalisation b (float; 0 none, 1 full).";
// One text serves both uses: BM25L adds delta to the presence before saturation, BM25+ to the
// finished weight.
inline constexpr const char* kDelta = "Shift delta added to the presence or the weight (float).";
// Works together with max_iter: whichever limit is reached first ends the search.
inline constexpr const char* kEps = "Step size below which the search for a term's k stops (float).";
inline constexpr const char* kMaxIter = "Most steps of the search for a term's k (int).";
inline constexpr const char* kOptkSet = "Saturation constant k found for each term (dict[str, float]).";
inline constexpr const char* kFieldB = "Length normalisation b of each field (list[float]).";
inline constexpr const char* kFieldW = "Weight w of each field (list[float]).";
inline constexpr const char* kFieldAvgdl = "Average length of each field (list[float]).";
// Field-major means the field index comes first, then the document: field_dl[i][d].
inline constexpr const char* kFieldDl = "Length of each field of each document (list[list[int]], field-major).";
inline constexpr const char* kTotalDf = "Number of fields in which each term occurs (dict[str, float]).";
inline constexpr const char* kFieldFreq = "Term counts of each field of each document (list[list[dict[str, int]]], field-major).";

}  // namespace quillrank::py::docs
