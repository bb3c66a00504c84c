#include "core/scorer.h"

#include "core/interrupt.h"
#include <algorithm>
#include <cmath>
#include <limits>

namespace quillrank {

namespace {

struct Candidate {
    double score;
    uint64_t doc;
};

// Strict total order: higher score first, NaN after every number, then the
// lower position.
inline bool better(const Candidate& a, const Candidate& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan || b_nan) return a_nan == b_nan ? a.doc < b.doc : b_nan;
    if (a.score != b.score) return a.score > b.score;
    return a.doc < b.doc;
}

Ranked finish(std::vector<Candidate>& c, uint64_t n) {
    if (c.size() > n) {
        std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), c.end(), better);
        c.resize(n);
    }
    std::sort(c.begin(), c.end(), better);
    Ranked r;
    r.scores.reserve(c.size());
    r.docs.reserve(c.size());
    for (const Candidate& x : c) {
        r.scores.push_back(x.score);
        r.docs.push_back(x.doc);
    }
    return r;
}

// Number of listed documents below n_docs in an ascending list.
inline size_t below(const std::vector<uint32_t>& docs, uint64_t n_docs) {
    if (docs.empty() || docs.back() < n_docs) return docs.size();
    return static_cast<size_t>(
        std::lower_bound(docs.begin(), docs.end(), n_docs,
                         [](uint32_t d, uint64_t x) { return d < x; }) -
        docs.begin());
}

// Where a token's walk through its special documents stands: the postings
// below the document count, and the background's exceptions outside them,
// ascending.
struct Cursor {
    DocBlocks::Cursor p;
    size_t e = 0;
    size_t ne = 0;  // exceptions below the document count
};

// Calls f(doc, value) for the token's postings below `stop`, whole runs of
// decoded documents at a time, and moves the cursor past them.
template <class F>
void for_each_posting(const WeightVector& w, DocBlocks::Cursor& p, uint64_t stop, F f) {
    const double* present = w.present ? w.present->data() : nullptr;
    const double* values = w.values.data();
    while (!p.done()) {
        const uint32_t* docs = p.docs();
        const size_t left = p.left();
        const size_t first = p.index();
        // Documents ascend: the run covers all of them, or ends at `stop`
        // (often soon: exceptions lie between postings).
        size_t k = left;
        if (docs[left - 1] >= stop) {
            k = 0;
            while (docs[k] < stop) ++k;
        }
        if (present) {
            for (size_t i = 0; i < k; ++i) f(docs[i], present[docs[i]]);
        } else {
            for (size_t i = 0; i < k; ++i) f(docs[i], values[first + i]);
        }
        p.skip(k);
        if (k < left) return;
    }
}

// Calls f(doc, value) for the token's special documents below `end`, in
// ascending order, and moves the cursor past them: the postings in runs up
// to each of the background's exceptions, which are few.
template <class F>
void for_each_special(const WeightVector& w, Cursor& c, uint64_t end, F f) {
    if (c.e >= c.ne) {
        for_each_posting(w, c.p, end, f);
        return;
    }
    const Exceptions& ex = *w.background.exceptions;
    for (;;) {
        const uint64_t de = c.e < c.ne ? ex.docs[c.e] : std::numeric_limits<uint64_t>::max();
        for_each_posting(w, c.p, std::min<uint64_t>(de, end), f);
        if (de >= end) return;
        // A posting at the exception's document takes its place.
        if (!c.p.done() && c.p.doc() == de) {
            f(de, w.value(c.p.index(), static_cast<uint32_t>(de)));
            c.p.next();
        } else {
            f(de, ex.values[c.e]);
        }
        ++c.e;
    }
}

// Documents per block: the block's part of the row stays in the first-level
// cache while every token of the query passes over it.
constexpr uint64_t kBlock = 2048;
static_assert(kBlock <= 65536, "offsets within a block fit 16 bits");

// Adds one token's contributions to row[begin, end).
void add_term(const QueryTerm& t, Cursor& c, uint64_t begin, uint64_t end, double* row, double* saved) {
    const WeightVector& w = *t.weights;
    const double idf = t.idf;
    if (w.dense) {
        for (uint64_t i = begin; i < end; ++i) row[i] += w.values[i] * idf;
        return;
    }
    const double cf = w.background.fill * idf;
    if (cf == 0.0) {
        // A ±0.0 fill contribution leaves every plain document as it is.
        for_each_special(w, c, end, [&](uint64_t d, double v) { row[d] += v * idf; });
        return;
    }
    // Every document takes the fill except the special ones. Their sums are
    // formed first from the values they have now; then the fill goes onto
    // the whole block in one streaming pass, and the special sums overwrite it.
    uint16_t where[kBlock];  // the special documents, from `begin`
    uint16_t* at = where;
    double* sum = saved;
    const double* in = row;
    for_each_special(w, c, end, [at_ = &at, sum_ = &sum, in, idf, begin](uint64_t d, double v) {
        *(*at_)++ = static_cast<uint16_t>(d - begin);
        *(*sum_)++ = in[d] + v * idf;
    });
    for (uint64_t i = begin; i < end; ++i) row[i] += cf;
    for (size_t i = 0, n = static_cast<size_t>(at - where); i < n; ++i) row[begin + where[i]] = saved[i];
}

}  // namespace

void Scorer::score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row) {
    std::vector<double> saved;
    score_row(query, n_docs, row, saved);
}

void Scorer::score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row,
                       std::vector<double>& saved) {
    std::vector<Cursor> cursors(query.size());
    for (size_t k = 0; k < query.size(); ++k) {
        const WeightVector& w = *query[k].weights;
        if (w.dense) continue;
        cursors[k].p = DocBlocks::Cursor(w.docs, w.docs.count_below(n_docs));
        if (const Exceptions* ex = w.background.exceptions.get()) cursors[k].ne = below(ex->docs, n_docs);
    }
    saved.resize(kBlock);
    for (uint64_t begin = 0; begin < n_docs; begin += kBlock) {
        const uint64_t end = std::min(begin + kBlock, n_docs);
        for (size_t k = 0; k < query.size(); ++k) add_term(query[k], cursors[k], begin, end, row, saved.data());
        // A query of many long terms takes a while on its own.
        if (query.size() > 64 || (begin / kBlock) % 64 == 63) poll_interrupt();
    }
}

Ranked Scorer::top_k(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n) {
    if (n == 0) return {};
    uint64_t work = 0;
    uint64_t limit = 0;  // one past the last listed document below n_docs
    bool dense = false;
    for (const QueryTerm& t : query) {
        const WeightVector& w = *t.weights;
        if (w.dense) {
            dense = true;
            break;
        }
        const size_t np = w.docs.count_below(n_docs);
        work += np;
        if (np) limit = std::max<uint64_t>(limit, uint64_t{w.docs.at(np - 1)} + 1);
        if (const Exceptions* ex = w.background.exceptions.get()) {
            const size_t ne = below(ex->docs, n_docs);
            work += ne;
            if (ne) limit = std::max<uint64_t>(limit, uint64_t{ex->docs[ne - 1]} + 1);
        }
    }
    // Past a few percent of the documents a dense row is cheaper than the
    // bookkeeping of the touched set.
    if (dense || work * 16 >= n_docs) return top_k_dense(query, n_docs, n);
    return top_k_sparse(query, n_docs, n, limit);
}

Ranked Scorer::top_k_dense(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n) {
    row_.assign(n_docs, 0.0);
    score_row(query, n_docs, row_.data(), saved_);
    std::vector<Candidate> c;
    if (n * 8 >= n_docs) {
        c.reserve(n_docs);
        for (uint64_t i = 0; i < n_docs; ++i) c.push_back({row_[i], i});
        return finish(c, n);
    }
    // Bounded heap whose front is the worst of the best n so far. Documents
    // arrive in ascending position, so an equal score never displaces one.
    c.reserve(n);
    uint64_t i = 0;
    for (; i < n; ++i) c.push_back({row_[i], i});
    std::make_heap(c.begin(), c.end(), better);
    double threshold = c.front().score;
    bool threshold_nan = std::isnan(threshold);
    for (; i < n_docs; ++i) {
        const double s = row_[i];
        // One comparison turns away almost every document: a later position
        // with an equal score never enters, and NaN enters only over NaN.
        if (!(s > threshold) && !(threshold_nan && !std::isnan(s))) continue;
        std::pop_heap(c.begin(), c.end(), better);
        c.back() = {s, i};
        std::push_heap(c.begin(), c.end(), better);
        threshold = c.front().score;
        threshold_nan = std::isnan(threshold);
    }
    return finish(c, n);
}

uint32_t Scorer::next_mark() {
    if (++epoch_ == 0) {
        std::fill(mark_.begin(), mark_.end(), 0);
        epoch_ = 1;
    }
    return epoch_;
}

uint32_t Scorer::next_posting_mark() {
    if (++posting_epoch_ == 0) {
        std::fill(posting_mark_.begin(), posting_mark_.end(), 0);
        posting_epoch_ = 1;
    }
    return posting_epoch_;
}

Ranked Scorer::top_k_sparse(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n,
                            uint64_t limit) {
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
    for (const QueryTerm& t : query) {
        const WeightVector& w = *t.weights;
        w.docs.for_each(w.docs.count_below(n_docs), [&](size_t, uint32_t d) { touch(d); });
        if (const Exceptions* ex = w.background.exceptions.get()) {
            for (size_t j = 0, ne = below(ex->docs, n_docs); j < ne; ++j) touch(ex->docs[j]);
        }
    }

    double shared = 0.0;  // the score of every untouched document
    size_t terms_done = 0;
    for (const QueryTerm& t : query) {
        if (++terms_done % 64 == 0) poll_interrupt();
        const WeightVector& w = *t.weights;
        const double idf = t.idf;
        const double cf = w.background.fill * idf;
        shared += cf;
        const size_t np = w.docs.count_below(n_docs);
        if (cf == 0.0 && !w.background.exceptions) {
            if (w.present) {
                const double* present = w.present->data();
                w.docs.for_each(np, [&](size_t, uint32_t d) { acc_[d] += present[d] * idf; });
            } else {
                const double* values = w.values.data();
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
            const double v = posting_mark_[d] == pe ? w.value(posting_index_[d], d) : w.background.at(d);
            acc_[d] += v * idf;
        }
    }

    std::vector<Candidate> c;
    c.reserve(touched_.size() + static_cast<size_t>(std::min<uint64_t>(n, n_docs)));
    for (uint32_t d : touched_) c.push_back({acc_[d], d});
    // Untouched documents are interchangeable: the first n of them suffice.
    uint64_t added = 0;
    for (uint64_t d = 0; d < n_docs && added < n; ++d) {
        if (d < limit && mark_[d] == epoch) continue;
        c.push_back({shared, d});
        ++added;
    }
    return finish(c, n);
}

}  // namespace quillrank
