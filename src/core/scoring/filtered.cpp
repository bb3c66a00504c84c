// Top-k driven from the allowed documents: each is looked up in every
// token's postings, so a sparse filter costs its own size, not the postings'.
#include <cstdint>
#include <vector>

#include "core/scoring/doc_filter.h"
#include "core/scoring/scorer.h"
#include "core/scoring/top_heap.h"
#include "core/scoring/walk.h"
#include "core/threads/interrupt.h"

namespace quillrank {

Ranked Scorer::top_k_allowed(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n,
                             const DocFilter& allowed) {
    const size_t q = query.size();
    std::vector<DocBlocks::Cursor> cursors(q);
    for (size_t k = 0; k < q; ++k) {
        const WeightRow& w = query[k].weights;
        if (!w.dense) cursors[k] = DocBlocks::Cursor(w.docs, w.docs.count_below(n_docs));
    }
    TopHeap heap(n);
    PollBudget poll;
    // The same query-order sum from +0.0 as score_row's: a ±0.0 fill that
    // add_term skips leaves a sum that is never -0.0 as it was.
    allowed.for_each(0, n_docs, [&](uint64_t d) {
        double s = 0.0;
        for (size_t k = 0; k < q; ++k) s += walk::value_at(query[k].weights, cursors[k], d) * query[k].idf;
        heap.offer(s, d);
        poll.spend(q + 1);
    });
    return heap.finish();
}

}  // namespace quillrank
