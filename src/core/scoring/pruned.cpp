// Top-k that skips the documents whose score cannot reach the best n.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/scoring/scorer.h"
#include "core/scoring/top_heap.h"
#include "core/scoring/walk.h"
#include "core/threads/interrupt.h"
#include "core/util/checked_size.h"

namespace quillrank {

using namespace walk;

namespace {

// Documents are visited in windows of kWindow, ascending. Once the heap
// holds n numbers, a document enters only with a score above the n-th, θ, so
// a window, or a document in it, whose scores are bounded by θ is passed
// over. Bounds need no margin: rounding to nearest is monotone, so
//  * fl(v × idf) rises with v when idf >= 0 and falls when idf < 0: the
//    product of a run's largest (or smallest) value bounds those of its
//    postings;
//  * adding bounds in query order from +0.0 bounds the sum of what they
//    bound, unless that sum is NaN: a NaN bound never passes a test, and a
//    NaN contribution makes a NaN score, which never enters over a number.
// Window bounds follow the block-max MaxScore scheme: the tokens with the
// lowest bounds are "non-essential" while the bounds of all of them, with the
// others at their largest contribution outside their postings, stay at or
// below θ. Only documents with a posting (or an exception) of an essential
// token can then enter; each is bounded once more with the exact
// contributions of the essential tokens before it is scored in full. Every
// score is the same query-order sum as score_row's, so the heap sees exactly
// the documents that would change it, in the same order.

constexpr uint64_t kWindow = 2048;
static_assert(kWindow <= kBlock, "add_term fills windows of at most kBlock");
constexpr size_t kRun = WeightRow::kBoundSpan;

struct BoundedTerm {
    const WeightRow* w = nullptr;
    double idf = 0.0;
    double cf = 0.0;      // fill × idf
    double absent = 0.0;  // the largest contribution off the postings, NaN aside
    const float* runs = nullptr;
    Cursor c;
    // Tokens found in most windows are bounded by the headers of their
    // blocks alone, never decoded for it; `block` is the first block that
    // ends at or past the window.
    bool by_blocks = false;
    size_t block = 0;
    size_t blocks = 0;
    double upper = 0.0;  // bound in the current window
    bool essential = true;
    // An essential token's special documents in the window, and their
    // contributions (the others take cf).
    uint64_t special[kWindow / 64] = {};
    double* window = nullptr;

    double in_window(size_t i) const { return special[i / 64] >> (i % 64) & 1 ? window[i] : cf; }
};

// The bound of run r's contributions.
inline double run_bound(const BoundedTerm& t, size_t r) {
    return t.idf >= 0 ? double{t.runs[2 * r]} * t.idf : double{t.runs[2 * r + 1]} * t.idf;
}

// The larger bound; a NaN one (∞ × 0) stays NaN.
inline double higher(double a, double b) { return b > a || std::isnan(b) ? b : a; }

// `u` raised to the bound of every run of block b of the token's walk.
inline double with_block(const BoundedTerm& t, size_t b, double u) {
    const size_t first = b * DocBlocks::kBlock, last = std::min(t.c.p.end(), first + DocBlocks::kBlock) - 1;
    for (size_t r = first / kRun; r <= last / kRun; ++r) u = higher(u, run_bound(t, r));
    return u;
}

// Moves the token's walk to the documents from `begin` on.
void seek(BoundedTerm& t, uint64_t begin) {
    t.c.p.seek(begin);
    if (t.c.e < t.c.ne) {
        const Exceptions& ex = *t.w->background->exceptions;
        while (t.c.e < t.c.ne && ex.docs[t.c.e] < begin) ++t.c.e;
    }
}

// A bound of the token's contributions to the documents of the window
// [begin, end), from its blocks' headers: every run of each block the window
// may reach.
double block_bound(BoundedTerm& t, uint64_t begin, uint64_t end) {
    const DocList& d = t.w->docs;
    while (t.block < t.blocks && d.last_of(t.block) < begin) ++t.block;
    double u = t.absent;
    // Block b holds documents past the last of block b - 1 only.
    if (t.block == t.blocks || (t.block > 0 && d.last_of(t.block - 1) + uint64_t{1} >= end)) return u;
    for (size_t b = t.block; b < t.blocks; ++b) {
        u = with_block(t, b, u);
        if (d.last_of(b) + uint64_t{1} >= end) break;
    }
    return u;
}

// The same from the token's documents, where its walk stands (seek()).
double window_bound(const BoundedTerm& t, uint64_t end) {
    const DocBlocks::Cursor& p = t.c.p;
    double u = t.absent;
    if (p.done() || p.doc() >= end) return u;
    const uint32_t* docs = p.docs();
    const size_t left = p.left(), j = p.index();
    size_t k = 1;
    while (k < left && docs[k] < end) ++k;
    for (size_t r = j / kRun; r <= (j + k - 1) / kRun; ++r) u = higher(u, run_bound(t, r));
    if (k < left) return u;
    // Later blocks start past the last document of the one before them.
    const DocList& d = t.w->docs;
    for (size_t b = p.block(); (b + 1) * DocBlocks::kBlock < p.end() && d.last_of(b) + uint64_t{1} < end; ++b) {
        u = with_block(t, b + 1, u);
    }
    return u;
}

// A bound of the token's contribution to document d, from the header of the
// one block that may hold it; d ascends from call to call. A row whose
// postings share a table of present weights has its value at d without a
// look at its blocks: the product itself, if d is a posting. (The table may
// be shorter than the documents in a file, but never ends before the last
// posting.)
double doc_bound(BoundedTerm& t, uint64_t d) {
    const DocList& list = t.w->docs;
    if (t.w->present) {
        if (list.empty() || d > list.back()) return t.absent;
        return higher(t.absent, t.w->present[d] * t.idf);
    }
    while (t.block < t.blocks && list.last_of(t.block) < d) ++t.block;
    return t.block == t.blocks ? t.absent : with_block(t, t.block, t.absent);
}

// The token's contribution to document d, at or past where its walk stands.
inline double contribution(BoundedTerm& t, uint64_t d) {
    DocBlocks::Cursor& p = t.c.p;
    p.seek(d);
    const WeightRow& w = *t.w;
    const double v = !p.done() && p.doc() == d ? w.value(p.index(), static_cast<uint32_t>(d)) : w.background->at(d);
    return v * t.idf;
}

// The query's tokens with what bounds them: their runs' bounds (found
// into `own_runs` for rows that keep none) and their largest contribution
// off the postings.
std::vector<BoundedTerm> bounded_terms(const std::vector<QueryTerm>& query, uint64_t n_docs,
                                       std::vector<float>& own_runs) {
    const size_t q = query.size();
    std::vector<BoundedTerm> terms(q);
    own_runs.clear();
    // Rows of one run keep no bounds: theirs are found here (as are those of
    // any row without them), before pointers into own_runs are taken.
    std::vector<size_t> own_at(q, SIZE_MAX);
    for (size_t k = 0; k < q; ++k) {
        const WeightRow& w = query[k].weights;
        if (!w.bounds && !w.docs.empty()) {
            own_at[k] = own_runs.size();
            own_runs.resize(own_runs.size() + 2 * w.runs());
            w.value_ranges(own_runs.data() + own_at[k]);
        }
    }
    for (size_t k = 0; k < q; ++k) {
        BoundedTerm& t = terms[k];
        const WeightRow& w = query[k].weights;
        t.w = &w;
        t.idf = query[k].idf;
        t.cf = w.background->fill * t.idf;
        t.runs = own_at[k] == SIZE_MAX ? w.run_bounds() : own_runs.data() + own_at[k];
        t.c.p = DocBlocks::Cursor(w.docs, w.docs.count_below(n_docs));
        // A NaN fill only makes NaN scores; a NaN bound of the exceptions
        // (∞ × 0) bounds nothing.
        t.absent = std::isnan(t.cf) ? -std::numeric_limits<double>::infinity() : t.cf;
        if (const Exceptions* ex = w.background->exceptions.get()) {
            t.c.ne = below(ex->docs, n_docs);
            if (!ex->values.empty()) t.absent = higher(t.absent, t.idf >= 0 ? ex->hi * t.idf : ex->lo * t.idf);
        }
        const size_t np = t.c.p.end();
        t.blocks = (np + DocBlocks::kBlock - 1) / DocBlocks::kBlock;
        t.by_blocks = saturating_multiply(np, kWindow) >= saturating_multiply(4, n_docs);
    }

    return terms;
}

}  // namespace

Ranked Scorer::top_k_pruned(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n,
                            const DocFilter* allowed) {
    const size_t q = query.size();
    std::vector<BoundedTerm> terms = bounded_terms(query, n_docs, own_runs_);
    window_.resize(q * kWindow);
    for (size_t k = 0; k < q; ++k) terms[k].window = window_.data() + k * kWindow;

    TopHeap heap(n);
    double row[kWindow];
    double saved[kWindow];
    std::vector<size_t> order(q), essentials;
    // Per token: its bound at the document at hand, or its contribution
    // once that is known; summed in query order.
    std::vector<double> at(q);
    auto sum = [&at] {
        double b = 0.0;
        for (double v : at) b += v;
        return b;
    };
    // Windows whose candidates were walked, their candidates, and the
    // contributions looked up for them: once candidates, with four for each
    // lookup, reach half the documents walked, scoring whole windows is
    // cheaper (measured on TFIDF, whose short documents weigh most, and on
    // BM25 at 200,000 and 1,000,000 documents).
    uint64_t walked = 0, candidates = 0, lookups = 0;
    PollBudget poll;
    for (uint64_t begin = 0; begin < n_docs; begin += kWindow) {
        const uint64_t end = std::min(begin + kWindow, n_docs);
        const size_t width = static_cast<size_t>(end - begin);
        poll.spend(q * 16 + width);
        // The window's scores in full, each token's in query order.
        auto score_all = [&] {
            for (BoundedTerm& t : terms) seek(t, begin);
            std::fill(row, row + width, 0.0);
            for (size_t k = 0; k < q; ++k) add_term(query[k], terms[k].c, begin, end, row, saved);
            if (allowed) {
                allowed->for_each(begin, end, [&](uint64_t d) { heap.offer(row[d - begin], d); });
            } else {
                for (size_t i = 0; i < width; ++i) heap.offer(row[i], begin + i);
            }
        };
        // A window without an allowed document changes nothing; its bounds
        // are not even read.
        if (allowed && !allowed->any(begin, end)) continue;
        if (!heap.bounded()) {
            score_all();
            continue;
        }
        double theta = heap.threshold();
        double bound = 0.0;
        for (BoundedTerm& t : terms) {
            if (t.by_blocks) {
                t.upper = block_bound(t, begin, end);
            } else {
                seek(t, begin);
                t.upper = window_bound(t, end);
            }
            bound += t.upper;
        }
        if (bound <= theta) continue;
        if (walked >= 4 && (candidates + 4 * lookups) * 2 > walked * kWindow) {
            score_all();
            continue;
        }
        ++walked;

        // The non-essential tokens: the longest run of the lowest bounds
        // that cannot lift a document past θ on their own.
        for (size_t k = 0; k < q; ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const double x = terms[a].upper, y = terms[b].upper;
            if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
            return x < y;
        });
        for (BoundedTerm& t : terms) t.essential = true;
        size_t lesser = 0;  // order[0, lesser) are the non-essential tokens
        for (; lesser < q; ++lesser) {
            BoundedTerm& t = terms[order[lesser]];
            t.essential = false;
            double rest = 0.0;
            for (const BoundedTerm& u : terms) rest += u.essential ? u.absent : u.upper;
            if (!(rest <= theta)) {
                t.essential = true;
                break;
            }
        }

        essentials.clear();
        for (size_t k = 0; k < q; ++k) {
            at[k] = terms[k].upper;
            if (terms[k].essential) essentials.push_back(k);
        }

        // Candidates: the special documents of the essential tokens.
        uint64_t marks[kWindow / 64] = {};
        for (size_t k : essentials) {
            BoundedTerm& t = terms[k];
            seek(t, begin);
            double* v = t.window;
            uint64_t* special = t.special;
            std::fill(special, special + kWindow / 64, 0);
            const double idf = t.idf;
            for_each_special(*t.w, t.c, end, [v, idf, begin, special](uint64_t d, double x) {
                const uint64_t i = d - begin;
                v[i] = x * idf;
                special[i / 64] |= uint64_t{1} << (i % 64);
            });
            for (size_t m = 0; m < kWindow / 64; ++m) marks[m] |= special[m];
        }
        if (allowed) {
            for (size_t m = 0; m < kWindow / 64 && begin + 64 * m < end; ++m) marks[m] &= allowed->word(begin / 64 + m);
        }
        for (size_t m = 0; m < kWindow / 64; ++m) candidates += static_cast<uint64_t>(__builtin_popcountll(marks[m]));
        for (size_t m = 0; m < kWindow / 64; ++m) {
            for (uint64_t bits = marks[m]; bits; bits &= bits - 1) {
                const size_t i = m * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                // Each token's bound is its exact contribution once known.
                // The non-essential ones are looked up largest bound first,
                // and the document is dropped as soon as the bounds allow.
                for (size_t k : essentials) at[k] = terms[k].in_window(i);
                poll.spend(q * (lesser + 1));
                double s = sum();
                size_t r = lesser;
                while (r > 0 && !(s <= theta)) {
                    const size_t k = order[--r];
                    at[k] = contribution(terms[k], begin + i);
                    ++lookups;
                    s = sum();
                }
                if (r == 0) {
                    heap.offer(s, begin + i);
                    theta = heap.threshold();
                }
                while (r < lesser) at[order[r]] = terms[order[r]].upper, ++r;
            }
        }
    }
    return heap.finish();
}

// A sparse filter: its documents are visited one by one instead of the
// windows, each bounded by the headers of the blocks that may hold it, and
// scored only when that bound passes θ. The bound and the score are those of
// the windows' path, so the heap sees the same documents.
Ranked Scorer::top_k_allowed(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n,
                             const DocFilter& allowed) {
    const size_t q = query.size();
    std::vector<BoundedTerm> terms = bounded_terms(query, n_docs, own_runs_);
    TopHeap heap(n);
    PollBudget poll;
    // Per token: its bound at the document at hand, or its contribution
    // once that is known; summed in query order.
    std::vector<double> at(q);
    std::vector<size_t> order(q);
    auto sum = [&at] {
        double b = 0.0;
        for (double v : at) b += v;
        return b;
    };
    allowed.for_each(0, n_docs, [&](uint64_t d) {
        poll.spend(q);
        if (heap.bounded()) {
            for (size_t k = 0; k < q; ++k) at[k] = doc_bound(terms[k], d), order[k] = k;
            const double theta = heap.threshold();
            if (sum() <= theta) return;
            // Contributions replace bounds largest first (NaN first), until
            // the document drops below θ or every one is known.
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                if (std::isnan(at[a]) || std::isnan(at[b])) return std::isnan(at[a]) && !std::isnan(at[b]);
                return at[a] > at[b];
            });
            size_t r = 0;
            while (r < q && !(sum() <= theta)) {
                at[order[r]] = contribution(terms[order[r]], d);
                ++r;
            }
            if (r < q) return;
        } else {
            for (size_t k = 0; k < q; ++k) at[k] = contribution(terms[k], d);
        }
        heap.offer(sum(), d);
    });
    return heap.finish();
}

}  // namespace quillrank
