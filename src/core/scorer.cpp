#include "core/scorer.h"

#include "core/checked_size.h"
#include "core/interrupt.h"
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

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

}  // namespace

Ranked merge_ranked(const std::vector<RankedPart>& parts, uint64_t n) {
    std::vector<Candidate> c;
    for (const RankedPart& p : parts) {
        for (size_t i = 0; i < p.size; ++i) {
            if (p.docs[i] > std::numeric_limits<uint64_t>::max() - p.offset) {
                throw std::invalid_argument("position " + std::to_string(p.docs[i]) + " + offset " +
                                            std::to_string(p.offset) + " passes 2**64 - 1");
            }
            c.push_back({p.scores[i], p.docs[i] + p.offset});
        }
    }
    std::vector<uint64_t> seen(c.size());
    for (size_t i = 0; i < c.size(); ++i) seen[i] = c[i].doc;
    std::sort(seen.begin(), seen.end());
    const auto twice = std::adjacent_find(seen.begin(), seen.end());
    if (twice != seen.end()) {
        throw std::invalid_argument("position " + std::to_string(*twice) + " comes from two parts or twice from one");
    }
    return finish(c, n);
}

namespace {

// The best n of documents offered in ascending position: a bounded heap
// whose front is the worst of the best so far. An equal score never displaces
// an earlier document, and NaN enters only over NaN.
class TopHeap {
public:
    explicit TopHeap(uint64_t n) : n_(n) { c_.reserve(static_cast<size_t>(n)); }

    void offer(double s, uint64_t doc) {
        if (c_.size() < n_) {
            c_.push_back({s, doc});
            if (c_.size() == n_) {
                std::make_heap(c_.begin(), c_.end(), better);
                update();
            }
            return;
        }
        // One comparison turns away almost every document.
        if (!(s > threshold_) && !(threshold_nan_ && !std::isnan(s))) return;
        std::pop_heap(c_.begin(), c_.end(), better);
        c_.back() = {s, doc};
        std::push_heap(c_.begin(), c_.end(), better);
        update();
    }
    // Whether every later document must score above threshold() to enter:
    // the heap is full and its worst score is a number.
    bool bounded() const { return c_.size() == n_ && !threshold_nan_; }
    double threshold() const { return threshold_; }
    Ranked finish() { return quillrank::finish(c_, n_); }

private:
    void update() {
        threshold_ = c_.front().score;
        threshold_nan_ = std::isnan(threshold_);
    }
    uint64_t n_;
    std::vector<Candidate> c_;
    double threshold_ = 0.0;
    bool threshold_nan_ = false;
};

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

// Documents per block: the block's part of the row stays in the first-level
// cache while every token of the query passes over it.
constexpr uint64_t kBlock = 2048;
static_assert(kBlock <= 65536, "offsets within a block fit 16 bits");

// Adds one token's contributions to documents [begin, end), whose sums are
// row[0, end - begin).
void add_term(const QueryTerm& t, Cursor& c, uint64_t begin, uint64_t end, double* row, double* saved) {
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

// ------------------------------------------------------------ pruned top-k
//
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
// Tokens a pruned query may have: its windows take at most 16 MiB.
constexpr size_t kMostPrunedTokens = 1024;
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

// The token's contribution to document d, at or past where its walk stands.
inline double contribution(BoundedTerm& t, uint64_t d) {
    DocBlocks::Cursor& p = t.c.p;
    p.seek(d);
    const WeightRow& w = *t.w;
    const double v = !p.done() && p.doc() == d ? w.value(p.index(), static_cast<uint32_t>(d)) : w.background->at(d);
    return v * t.idf;
}

}  // namespace

Ranked Scorer::top_k_pruned(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n) {
    const size_t q = query.size();
    std::vector<BoundedTerm> terms(q);
    window_.resize(q * kWindow);
    own_runs_.clear();
    // Rows of one run keep no bounds: theirs are found here (as are those of
    // any row without them), before pointers into own_runs_ are taken.
    std::vector<size_t> own_at(q, SIZE_MAX);
    for (size_t k = 0; k < q; ++k) {
        const WeightRow& w = query[k].weights;
        if (!w.bounds && !w.docs.empty()) {
            own_at[k] = own_runs_.size();
            own_runs_.resize(own_runs_.size() + 2 * w.runs());
            w.value_ranges(own_runs_.data() + own_at[k]);
        }
    }
    for (size_t k = 0; k < q; ++k) {
        BoundedTerm& t = terms[k];
        const WeightRow& w = query[k].weights;
        t.w = &w;
        t.idf = query[k].idf;
        t.cf = w.background->fill * t.idf;
        t.runs = own_at[k] == SIZE_MAX ? w.run_bounds() : own_runs_.data() + own_at[k];
        t.c.p = DocBlocks::Cursor(w.docs, w.docs.count_below(n_docs));
        // A NaN fill only makes NaN scores; a NaN bound of the exceptions
        // (∞ × 0) bounds nothing.
        t.absent = std::isnan(t.cf) ? -std::numeric_limits<double>::infinity() : t.cf;
        if (const Exceptions* ex = w.background->exceptions.get()) {
            t.c.ne = below(ex->docs, n_docs);
            if (!ex->values.empty()) t.absent = higher(t.absent, t.idf >= 0 ? ex->hi * t.idf : ex->lo * t.idf);
        }
        t.window = window_.data() + k * kWindow;
        const size_t np = t.c.p.end();
        t.blocks = (np + DocBlocks::kBlock - 1) / DocBlocks::kBlock;
        t.by_blocks = saturating_multiply(np, kWindow) >= saturating_multiply(4, n_docs);
    }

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
            for (size_t i = 0; i < width; ++i) heap.offer(row[i], begin + i);
        };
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

void Scorer::score_row(const std::vector<QueryTerm>& query, uint64_t n_docs, double* row) {
    std::vector<double> saved;
    score_row(query, n_docs, row, saved);
}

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
    for (uint64_t begin = 0; begin < n_docs; begin += kBlock) {
        const uint64_t end = std::min(begin + kBlock, n_docs);
        for (size_t k = 0; k < query.size(); ++k) {
            add_term(query[k], cursors[k], begin, end, row + begin, saved.data());
            poll.spend(end - begin);
        }
    }
}

namespace {
std::atomic<Scorer::Pruning> pruning_mode{Scorer::Pruning::automatic};
}

void Scorer::set_pruning(Pruning mode) { pruning_mode.store(mode, std::memory_order_relaxed); }
Scorer::Pruning Scorer::pruning() { return pruning_mode.load(std::memory_order_relaxed); }

Ranked Scorer::top_k(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n, bool automatic) {
    if (n == 0) return {};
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
    if (!dense && finite && query.size() <= kMostPrunedTokens) {
        const Pruning mode = pruning();
        if (mode == Pruning::always) return top_k_pruned(query, n_docs, n);
        if (mode == Pruning::automatic && automatic && saturating_multiply(work, 128) >= n_docs &&
            saturating_multiply(n, 2500) < n_docs) {
            return top_k_pruned(query, n_docs, n);
        }
    }
    // Past a few percent of the documents a dense row is cheaper than the
    // bookkeeping of the touched set.
    if (dense || saturating_multiply(work, 16) >= n_docs) return top_k_dense(query, n_docs, n);
    return top_k_sparse(query, n_docs, n, limit);
}

Ranked Scorer::top_k_dense(const std::vector<QueryTerm>& query, uint64_t n_docs, uint64_t n) {
    row_.assign(n_docs, 0.0);
    score_row(query, n_docs, row_.data(), saved_);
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
    PollBudget poll;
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
            const double v = posting_mark_[d] == pe ? w.value(posting_index_[d], d) : w.background->at(d);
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
