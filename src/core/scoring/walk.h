// Walking one query token's weight vector through the documents: its
// postings and the background's exceptions in ascending order, and adding
// its contributions to a block of sums. Shared by the exhaustive and the
// pruned paths, so that both add the same values in the same order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/scoring/scorer.h"

namespace quillrank::walk {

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
void for_each_posting(const WeightRow& w, DocBlocks::Cursor& p, uint64_t stop, F f) {
    const double* present = w.present;
    const double* values = w.values;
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
void for_each_special(const WeightRow& w, Cursor& c, uint64_t end, F f) {
    if (c.e >= c.ne) {
        for_each_posting(w, c.p, end, f);
        return;
    }
    const Exceptions& ex = *w.background->exceptions;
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
// The token's value at document d, at or past where its postings' cursor
// stands, which moves to d: the same value add_term adds.
inline double value_at(const WeightRow& w, DocBlocks::Cursor& p, uint64_t d) {
    if (w.dense) return w.values[d];
    p.seek(d);
    return !p.done() && p.doc() == d ? w.value(p.index(), static_cast<uint32_t>(d)) : w.background->at(d);
}

// Documents per block: the block's part of the row stays in the first-level
// cache while every token of the query passes over it.
constexpr uint64_t kBlock = 2048;
static_assert(kBlock <= 65536, "offsets within a block fit 16 bits");

// Adds one token's contributions to documents [begin, end), whose sums are
// row[0, end - begin).
inline void add_term(const QueryTerm& t, Cursor& c, uint64_t begin, uint64_t end, double* row, double* saved) {
    const WeightRow& w = t.weights;
    const double idf = t.idf;
    if (w.dense) {
        for (uint64_t i = begin; i < end; ++i) row[i - begin] += w.values[i] * idf;
        return;
    }
    const double cf = w.background->fill * idf;
    if (cf == 0.0) {
        // A ±0.0 fill contribution leaves every plain document as it is.
        for_each_special(w, c, end, [&](uint64_t d, double v) { row[d - begin] += v * idf; });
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
        *(*sum_)++ = in[d - begin] + v * idf;
    });
    for (uint64_t i = 0; i < end - begin; ++i) row[i] += cf;
    for (size_t i = 0, n = static_cast<size_t>(at - where); i < n; ++i) row[where[i]] = saved[i];
}

}  // namespace quillrank::walk
