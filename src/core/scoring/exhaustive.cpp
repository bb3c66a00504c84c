// Scoring every document a query reaches: dense rows, and top-k over a
// dense row or over the set of documents the query's postings touch.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/scoring/scorer.h"
#include "core/scoring/top_heap.h"
#include "core/scoring/walk.h"
#include "core/threads/interrupt.h"
#include "core/util/checked_size.h"

namespace quillrank {

using namespace walk;

// The scratch buffer lives for this call alone; top_k_dense passes saved_ instead, which keeps its
// storage between queries.
void Scorer::score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row) {
    std::vector<double> saved;
    score_row(query, n_docs, row, saved);
}

// Nothing here clears row: top_k_dense passes it zeroed, with n_docs entries. Tokens are taken in
// query order within each block, which fixes the order of the rounded additions; the pruned path
// counts on the same order for equal scores.
void Scorer::score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row,
                       std::vector<double>& saved) {
    std::vector<Cursor> cursors(query.size());
    for (size_t k = 0; k < query.size(); ++k) {
        const WeightRow& w = query[k].weights;
        if (w.dense) continue;
        cursors[k].p = DocBlocks::Cursor(w.docs, w.docs.count_below(n_docs));
        if (const Exceptions* ex = w.background->exceptions.get()) cursors[k].ne = below(ex->docs, n_docs);
    }
    saved.resize(kBlock);
    PollBudget poll;
    // Cursors carry over from one block to the next, so blocks must be taken in ascending order.
    for (uint64_t begin = 0; begin < n_docs; begin += kBlock) {
        const uint64_t end = std::min(begin + kBlock, n_docs);
        for (size_t k = 0; k < query.size(); ++k) {
            add_term(query[k], cursors[k], begin, end, row + begin, saved.data());
            poll.spend(end - begin);
        }
    }
}

namespace {

// The best n of the allowed documents of a scored row. Out of line, so that
// the unfiltered loop below is compiled as it would be without filters.
[[gnu::noinline]] Ranked best_allowed(const std::vector<double>& row, uint64_t n, const DocFilter& allowed) {
    const uint64_t n_docs = row.size();
    // Everything is collected once n reaches an eighth of the documents: with n = 10, 80 documents
    // are collected and 81 go through the heap. The saturating product keeps a huge n from
    // wrapping to a small one.
    if (saturating_multiply(n, 8) >= n_docs) {
        std::vector<Candidate> c;
        c.reserve(static_cast<size_t>(allowed.count()));
        allowed.for_each(0, n_docs, [&](uint64_t i) { c.push_back({row[i], i}); });
        return finish(c, n);
    }
    TopHeap heap(n);
    allowed.for_each(0, n_docs, [&](uint64_t i) { heap.offer(row[i], i); });
    return heap.finish();
}

}  // namespace

Ranked Scorer::top_k_dense(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n,
                           const DocFilter* allowed) {
    row_.assign(n_docs, 0.0);
    score_row(query, n_docs, row_.data(), saved_);
    if (allowed) return best_allowed(row_, n, *allowed);
    if (saturating_multiply(n, 8) >= n_docs) {
        std::vector<Candidate> c;
        c.reserve(n_docs);
        for (uint64_t i = 0; i < n_docs; ++i) c.push_back({row_[i], i});
        return finish(c, n);
    }
    TopHeap heap(n);
    for (uint64_t i = 0; i < n_docs; ++i) heap.offer(row_[i], i);
    return heap.finish();
}

uint32_t Scorer::next_mark() {
    // Raising the epoch unmarks every document without touching mark_. When it wraps to 0 the old
    // marks are cleared, or they could match again, and 0 is skipped because new entries hold it.
    if (++epoch_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        epoch_ = 1;
    }
    return epoch_;
}

uint32_t Scorer::next_posting_mark() {
    // Advances once per token rather than once per query, hence a counter apart from epoch_.
    if (++posting_epoch_ == 0) {
        std::fill(posting_mark_.begin(), posting_mark_.end(), 0);
        posting_epoch_ = 1;
    }
    return posting_epoch_;
}

// Finds the union of touched documents, sums their scores token by token, then ranks them with
// enough untouched ones. limit must exceed every posting or exception position below n_docs, as
// these index the arrays sized by it.
Ranked Scorer::top_k_sparse(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, uint64_t limit,
                            const DocFilter* allowed) {
    if (mark_.size() < limit) {
        mark_.resize(limit, 0);
        posting_mark_.resize(limit, 0);
        posting_index_.resize(limit, 0);
        acc_.resize(limit, 0.0);
    }
    const uint32_t epoch = next_mark();
    touched_.clear();
    auto touch = [&](uint32_t d) {
        if (mark_[d] != epoch) {
            mark_[d] = epoch;
            acc_[d] = 0.0;
            touched_.push_back(d);
        }
    };
    PollBudget poll;
    // The whole union is needed before any addition: a document first touched by the last token
    // still takes the earlier tokens' background.
    for (const QueryTerm& t : query) {
        const WeightRow& w = t.weights;
        poll.spend(w.docs.count_below(n_docs));
        w.docs.for_each(w.docs.count_below(n_docs), [&](size_t, uint32_t d) { touch(d); });
        if (const Exceptions* ex = w.background->exceptions.get()) {
            for (size_t j = 0, ne = below(ex->docs, n_docs); j < ne; ++j) touch(ex->docs[j]);
        }
    }

    double shared = 0.0;  // the score of every untouched document
    for (const QueryTerm& t : query) {
        const WeightRow& w = t.weights;
        poll.spend(w.docs.count_below(n_docs) + touched_.size());
        const double idf = t.idf;
        const double cf = w.background->fill * idf;
        shared += cf;
        const size_t np = w.docs.count_below(n_docs);
        // A zero background leaves the other sums as they are, so only postings are visited: 10
        // additions for 10 postings, even with 5,000 documents touched. A NaN cf fails this test
        // and takes the full path.
        if (cf == 0.0 && !w.background->exceptions) {
            if (w.present) {
                const double* present = w.present;
                w.docs.for_each(np, [&](size_t, uint32_t d) { acc_[d] += present[d] * idf; });
            } else {
                const double* values = w.values;
                w.docs.for_each(np, [&](size_t j, uint32_t d) { acc_[d] += values[j] * idf; });
            }
            continue;
        }
        // Every touched document takes exactly one addition for this token.
        const uint32_t pe = next_posting_mark();
        w.docs.for_each(np, [&](size_t j, uint32_t d) {
            posting_mark_[d] = pe;
            posting_index_[d] = static_cast<uint32_t>(j);
        });
        for (uint32_t d : touched_) {
            // Marks left by earlier tokens differ from pe, so their stale posting indexes are not
            // read.
            const double v = posting_mark_[d] == pe ? w.value(posting_index_[d], d) : w.background->at(d);
            acc_[d] += v * idf;
        }
    }

    std::vector<Candidate> c;
    c.reserve(touched_.size() + static_cast<size_t>(std::min<uint64_t>(n, n_docs)));
    // Untouched documents are interchangeable: the first n of them suffice.
    uint64_t added = 0;
    if (allowed) {
        for (uint32_t d : touched_)
            if (allowed->allows(d)) c.push_back({acc_[d], d});
        allowed->for_each(0, n_docs, [&](uint64_t d) {
            // Returning ends this one call, not the walk. The test d < limit comes first because
            // mark_ may end there; documents past it are untouched.
            if (added == n || (d < limit && mark_[d] == epoch)) return;
            c.push_back({shared, d});
            ++added;
        });
        return finish(c, n);
    }
    for (uint32_t d : touched_) c.push_back({acc_[d], d});
    // Ascending order picks the lowest positions, which win ties: with n = 3 and documents 0 and 2
    // touched, 1, 3 and 4 are added.
    for (uint64_t d = 0; d < n_docs && added < n; ++d) {
        if (d < limit && mark_[d] == epoch) continue;
        c.push_back({shared, d});
        ++added;
    }
    return finish(c, n);
}

}  // namespace quillrank
