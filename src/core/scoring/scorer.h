// Query scoring and top-k selection over compact weight vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/index/weights.h"
#include "core/scoring/doc_filter.h"
#include "core/scoring/top_heap.h"

namespace quillrank {

// One known query token: its weight vector and its idf, in query order.
struct QueryTerm {
    WeightRow weights;
    double idf;
};

// Every result equals the plain dense loop bit for bit: for each document,
// start at +0.0 and add weight × idf for each token in query order. Two facts
// let the work follow the postings instead of the documents:
//  * a sum that starts at +0.0 never becomes -0.0, so adding a ±0.0
//    contribution changes nothing and may be skipped;
//  * documents outside every posting and exception list receive the same
//    sequence of additions, so they share one score, computed once.
class Scorer {
public:
    // Adds the query's contributions to row[0 .. n_docs), which the caller
    // has set to +0.0.
    static void score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row);
    static void score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row,
                          std::vector<double>& saved);

    // The best n documents: score descending, NaN below every number, equal
    // scores (and NaNs) by ascending position. Requires n <= n_docs.
    // `automatic` false keeps the automatic mode from pruning. With
    // `allowed`, the best n of the allowed documents alone, fewer when fewer
    // are allowed: the others are never offered, so the n-th score, and
    // every bound held against it, counts allowed documents only.
    Ranked top_k(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, bool automatic = true,
                 const DocFilter* allowed = nullptr);

    // When top_k skips documents whose score cannot reach the best n:
    // where it pays (automatic, the default), never (every query takes an
    // exhaustive path), or whenever it can stay exact. Results are the same
    // in every mode; tests hold each against the others.
    enum class Pruning { automatic, never, always };
    static void set_pruning(Pruning mode);
    static Pruning pruning();

    // Tokens a pruned query may have: its windows take at most 16 MiB.
    static constexpr size_t kMostPrunedTokens = 1024;

private:
    Ranked top_k_dense(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, const DocFilter* allowed);
    Ranked top_k_pruned(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, const DocFilter* allowed);
    Ranked top_k_sparse(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, uint64_t limit,
                        const DocFilter* allowed);
    // Pruning over the allowed documents alone, each bounded by the blocks
    // that may hold it: for filters far sparser than the postings.
    Ranked top_k_allowed(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, const DocFilter& allowed);
    uint32_t next_mark();
    uint32_t next_posting_mark();

    // Scratch reused across queries; only the entries of touched documents
    // are meaningful, recognised by the epoch stamp.
    std::vector<uint32_t> mark_;
    std::vector<uint32_t> posting_mark_;
    std::vector<uint32_t> posting_index_;
    std::vector<double> acc_;
    std::vector<uint32_t> touched_;
    std::vector<double> row_;
    std::vector<double> saved_;
    std::vector<double> window_;
    std::vector<float> own_runs_;
    uint32_t epoch_ = 0;
    uint32_t posting_epoch_ = 0;
};

}  // namespace quillrank
