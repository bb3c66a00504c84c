/*
 * Turns vectors of doubles into a compact form and reads them back. A fill value is picked first,
 * then the positions that differ from it become ascending document numbers with a parallel array
 * of values; a vector that would not shrink stays dense. Values are matched by their bits, so -0.0
 * differs from +0.0 and a NaN matches its own pattern. Reading lays down the fill, then the
 * background's exceptions, then the row's own postings, each layer overriding the one before.
 */
#include "core/index/weights.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillrank {

namespace {

// The value with the most occurrences is usually +0.0 or the majority; a
// Boyer-Moore vote finds a majority in one pass, and +0.0 is counted beside
// it for vectors without one.
// The vote itself, over values' bits: a run of `times` equal values moves
// it as that many single votes in a row do.
struct MajorityVote {
    uint64_t candidate = 0;
    // The candidate's lead over the votes against it, not how often it occurs; at 0 the next value
    // added takes over.
    uint64_t votes = 0;

    void add(uint64_t bits, uint64_t times = 1) {
        if (times == 0) return;
        if (votes == 0) {
            candidate = bits;
            votes = times;
        } else if (bits == candidate) {
            votes += times;
        } else if (times <= votes) {
            votes -= times;
        } else {
            // The old candidate's votes are used up and the rest of the run goes to the new one: 3
            // votes for A, then B five times, leaves B with 2, as five single votes would.
            candidate = bits;
            votes = times - votes;
        }
    }
    // The fill: the candidate if it occurs (`count` times) more often than
    // +0.0 (`zeros` times), else +0.0.
    double fill(uint64_t count, uint64_t zeros) const {
        double fill = 0.0;
        if (count > zeros) std::memcpy(&fill, &candidate, sizeof fill);
        return fill;
    }
};

// The vote only names a candidate, so a second pass counts it. For {0, 0, 3, 5, 7} the vote ends
// on 7, which occurs once against two zeros, and the fill is 0.0. An empty vector gives 0.0 too.
double common_value(const double* v, uint64_t n) {
    MajorityVote vote;
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t b = bits_of(v[i]);
        if (b == 0) ++zeros;
        vote.add(b);
    }
    uint64_t count = 0;
    for (uint64_t i = 0; i < n; ++i) count += bits_of(v[i]) == vote.candidate;
    return vote.fill(count, zeros);
}

}  // namespace

double Exceptions::at(uint64_t doc, double fill) const {
    auto it = std::lower_bound(docs.begin(), docs.end(), doc,
                               [](uint32_t d, uint64_t x) { return d < x; });
    if (it != docs.end() && *it == doc) return values[static_cast<size_t>(it - docs.begin())];
    return fill;
}

void Exceptions::find_range() {
    hi = -std::numeric_limits<double>::infinity();
    lo = std::numeric_limits<double>::infinity();
    for (double v : values) widen(v, hi, lo);
}

double RawWeightRow::at(uint64_t doc) const {
    if (dense) return values[doc];
    auto it = std::lower_bound(docs.begin(), docs.end(), doc,
                               [](uint32_t d, uint64_t x) { return d < x; });
    if (it != docs.end() && *it == doc) return values[static_cast<size_t>(it - docs.begin())];
    return background.at(doc);
}

namespace {

void fill_background(const Background& background, uint64_t size, double* out) {
    std::fill(out, out + size, background.fill);
    if (const Exceptions* e = background.exceptions.get()) {
        // The numbers ascend, so the first one at or past `size` ends the loop and nothing is
        // written beyond the row.
        for (size_t j = 0; j < e->docs.size() && e->docs[j] < size; ++j) out[e->docs[j]] = e->values[j];
    }
}

// The least float at or above x (not NaN).
float float_at_least(double x) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Finite values beyond float's range are settled before the cast, which is undefined for them.
    // Below -kMax the least float not under x is -kMax itself.
    if (x > kMax) return kInf;
    if (x < -kMax) return std::isinf(x) ? -kInf : -kMax;
    const float f = static_cast<float>(x);
    // The cast may round down: 0.7 becomes about 0.69999999, below x, so the next float up, about
    // 0.70000005, is returned.
    return static_cast<double>(f) < x ? std::nextafter(f, kInf) : f;
}

}  // namespace

void RawWeightRow::materialize(double* out) const {
    if (dense) {
        std::copy(values.begin(), values.begin() + size, out);
        return;
    }
    fill_background(background, size, out);
    for (size_t j = 0; j < docs.size() && docs[j] < size; ++j) out[docs[j]] = values[j];
}

void WeightRow::materialize(double* out) const {
    if (dense) {
        std::copy(values, values + size, out);
        return;
    }
    fill_background(*background, size, out);
    docs.for_each(docs.count_below(size), [&](size_t j, uint32_t d) { out[d] = value(j, d); });
}

void WeightRow::value_ranges(float* out) const {
    const size_t n = runs();
    std::vector<double> range(2 * n);
    for (size_t r = 0; r < n; ++r) {
        range[2 * r] = -std::numeric_limits<double>::infinity();
        range[2 * r + 1] = std::numeric_limits<double>::infinity();
    }
    // Posting j belongs to run j / 64: posting 70 widens run 1, in slots 2 (largest) and 3
    // (smallest).
    auto enter = [&range](size_t j, double v) { widen(v, range[2 * (j / kBoundSpan)], range[2 * (j / kBoundSpan) + 1]); };
    if (present) {
        docs.for_each(docs.size(), [&](size_t j, uint32_t d) { enter(j, present[d]); });
    } else {
        for (size_t j = 0; j < docs.size(); ++j) enter(j, values[j]);
    }
    for (size_t r = 0; r < n; ++r) {
        out[2 * r] = float_at_least(range[2 * r]);
        // Negating twice turns rounding up into rounding down, which gives the greatest float at
        // or below the minimum.
        out[2 * r + 1] = -float_at_least(-range[2 * r + 1]);
    }
}

const float* RunBounds::get(const WeightRow& row) const {
    if (float* found = found_.load(std::memory_order_acquire)) return found;
    std::unique_ptr<float[]> mine(new float[2 * row.runs()]);
    row.value_ranges(mine.get());
    float* expected = nullptr;
    // Only the first thread's array enters the slot and is released to it. A loser finds the
    // winner's pointer in `expected`, and its own array is freed on return.
    if (found_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel)) return mine.release();
    return expected;
}

OwnedWeightRow pack_weights(RawWeightRow&& raw) {
    OwnedWeightRow w;
    w.size = raw.size;
    w.background = std::move(raw.background);
    w.dense = raw.dense;
    w.docs = DocBlocks::encode(raw.docs.data(), raw.docs.size());
    raw.docs.release();
    w.values = std::move(raw.values);
    w.values.shrink_to_fit();
    return w;
}

RawWeightRow compress_weights(const double* v, uint64_t n) {
    RawWeightRow w;
    w.size = n;
    const double fill = common_value(v, n);
    const uint64_t fill_bits = bits_of(fill);
    uint64_t differing = 0;
    for (uint64_t i = 0; i < n; ++i) differing += bits_of(v[i]) != fill_bits;
    // A posting costs 12 bytes against 8 for a dense entry. With n = 9, five differing values take
    // 60 bytes against 72 and go sparse; six take 72, no gain, and stay dense.
    const bool sparse_smaller = differing * (sizeof(uint32_t) + sizeof(double)) < n * sizeof(double);
    // Document numbers are stored in 32 bits, so longer vectors stay dense whatever they hold.
    if (!sparse_smaller || n > std::numeric_limits<uint32_t>::max()) {
        w.dense = true;
        w.values.assign(v, v + n);
        return w;
    }
    w.background.fill = fill;
    w.docs.reserve(differing);
    w.values.reserve(differing);
    for (uint64_t i = 0; i < n; ++i) {
        if (bits_of(v[i]) != fill_bits) {
            w.docs.push_back(static_cast<uint32_t>(i));
            w.values.push_back(v[i]);
        }
    }
    return w;
}

namespace {

// The background of fill `fill` whose other values are `e`.
Background with_exceptions(double fill, std::shared_ptr<Exceptions> e) {
    Background bg;
    bg.fill = fill;
    // A uniform background keeps a null pointer, which lets Background::at skip the search.
    if (!e->docs.empty()) {
        e->docs.shrink_to_fit();
        e->values.shrink_to_fit();
        e->find_range();
        bg.exceptions = std::move(e);
    }
    return bg;
}

}  // namespace

namespace detail {

Background background_from_values(const std::vector<double>& values) {
    const double fill = common_value(values.data(), values.size());
    const uint64_t fill_bits = bits_of(fill);
    auto exceptions = std::make_shared<Exceptions>();
    for (size_t i = 0; i < values.size(); ++i) {
        if (bits_of(values[i]) != fill_bits) {
            exceptions->docs.push_back(static_cast<uint32_t>(i));
            exceptions->values.push_back(values[i]);
        }
    }
    return with_exceptions(fill, std::move(exceptions));
}

}  // namespace detail

Background sparse_background(uint64_t n, double usual, const std::vector<uint32_t>& docs,
                             const std::vector<double>& values) {
    // common_value's vote, cast over runs of the usual value between the
    // listed documents.
    const uint64_t usual_bits = bits_of(usual);
    MajorityVote vote;
    uint64_t next = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        // `docs` must ascend without duplicates, since this unsigned subtraction would wrap
        // otherwise. With n = 6, `usual` 0.5 and 0.0 listed at document 2, the lead of 0.5 goes 2,
        // 1, then 4 after the trailing run; it is counted 5 times against one zero and becomes the
        // fill.
        vote.add(usual_bits, docs[i] - next);
        vote.add(bits_of(values[i]));
        next = uint64_t{docs[i]} + 1;
    }
    vote.add(usual_bits, n - next);
    uint64_t count = 0;
    uint64_t zeros = 0;
    for (double v : values) {
        count += bits_of(v) == vote.candidate;
        zeros += bits_of(v) == 0;
    }
    const uint64_t unlisted = n - docs.size();
    if (usual_bits == vote.candidate) count += unlisted;
    if (usual_bits == 0) zeros += unlisted;
    const double fill = vote.fill(count, zeros);
    const uint64_t fill_bits = bits_of(fill);

    auto exceptions = std::make_shared<Exceptions>();
    auto except = [&](uint64_t doc, double v) {
        exceptions->docs.push_back(static_cast<uint32_t>(doc));
        exceptions->values.push_back(v);
    };
    const bool usual_is_fill = usual_bits == fill_bits;
    next = 0;
    for (size_t i = 0; i < docs.size(); ++i) {
        // When another value is the fill, each unlisted document becomes an exception. A gap is
        // written before the listed document that ends it, which keeps the exceptions ascending
        // for the binary search in Exceptions::at.
        if (!usual_is_fill) {
            for (uint64_t d = next; d < docs[i]; ++d) except(d, usual);
        }
        if (bits_of(values[i]) != fill_bits) except(docs[i], values[i]);
        next = uint64_t{docs[i]} + 1;
    }
    if (!usual_is_fill) {
        for (uint64_t d = next; d < n; ++d) except(d, usual);
    }
    return with_exceptions(fill, std::move(exceptions));
}

}  // namespace quillrank
