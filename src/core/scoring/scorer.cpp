#include "core/scoring/scorer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/scoring/top_heap.h"
#include "core/scoring/walk.h"
#include "core/util/checked_size.h"

namespace quillrank {

using walk::below;

namespace {
std::atomic<Scorer::Pruning> pruning_mode{Scorer::Pruning::automatic};
// What bounding one allowed document for one token costs, in postings
// walked by the windows' path (measured on Zipf corpora of 200,000 and
// 1,000,000 documents: the windows win once the filter is denser).
constexpr uint64_t kLookupCost = 16;
}

void Scorer::set_pruning(Pruning mode) { pruning_mode.store(mode, std::memory_order_relaxed); }
Scorer::Pruning Scorer::pruning() { return pruning_mode.load(std::memory_order_relaxed); }

Ranked Scorer::top_k(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, bool automatic,
                     const DocFilter* allowed) {
    if (n == 0 || (allowed && allowed->count() == 0)) return {};
    uint64_t work = 0;
    uint64_t limit = 0;  // one past the last listed document below n_docs
    bool dense = false;
    bool finite = true;
    for (const QueryTerm& t : query) {
        const WeightRow& w = t.weights;
        finite = finite && std::isfinite(t.idf);
        if (w.dense) {
            dense = true;
            break;
        }
        const size_t np = w.docs.count_below(n_docs);
        work += np;
        if (np) limit = std::max<uint64_t>(limit, uint64_t{w.docs.at(np - 1)} + 1);
        if (const Exceptions* ex = w.background->exceptions.get()) {
            const size_t ne = below(ex->docs, n_docs);
            work += ne;
            if (ne) limit = std::max<uint64_t>(limit, uint64_t{ex->docs[ne - 1]} + 1);
        }
    }
    // Bounds need finite idfs. Skipping pays (measured on Zipf corpora of
    // 200,000 and 1,000,000 documents) from about one posting in 128
    // documents, below which the touched set is cheaper, and while the heap
    // holds less than about one document in 2,500: a lower n-th score skips
    // less, and beyond that the dense row wins. A query of very many tokens
    // is scored whole: its scratch (a window of values for each token)
    // would grow with its length, and finding which of its tokens are
    // essential costs more than skipping saves.
    const Pruning mode = pruning();
    if (!dense && finite && query.size() <= kMostPrunedTokens) {
        // A filter far sparser than the postings is cheaper to walk than
        // they are: each allowed document costs a bound per token.
        if (allowed && (mode == Pruning::always || (mode == Pruning::automatic && automatic)) &&
            saturating_multiply(saturating_multiply(allowed->count(), query.size()), kLookupCost) < work) {
            return top_k_allowed(query, n_docs, n, *allowed);
        }
        if (mode == Pruning::always) return top_k_pruned(query, n_docs, n, allowed);
        if (mode == Pruning::automatic && automatic && saturating_multiply(work, 128) >= n_docs &&
            saturating_multiply(n, 2500) < n_docs) {
            return top_k_pruned(query, n_docs, n, allowed);
        }
    }
    // Past a few percent of the documents a dense row is cheaper than the
    // bookkeeping of the touched set.
    if (dense || saturating_multiply(work, 16) >= n_docs) return top_k_dense(query, n_docs, n, allowed);
    return top_k_sparse(query, n_docs, n, limit, allowed);
}

}  // namespace quillrank
