// Compact storage of one term's weight vector (a `tf` entry).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/index/doc_blocks.h"
#include "core/util/pod_array.h"

namespace quillrank {

inline uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline bool same_bits(double a, double b) { return bits_of(a) == bits_of(b); }

// Widens [lo, hi] to take v; comparisons are false for NaN, which thus never
// enters.
inline void widen(double v, double& hi, double& lo) {
    if (v > hi) hi = v;
    if (v < lo) lo = v;
}

// Positions, ascending, whose value differs from a background's fill.
struct Exceptions {
    std::vector<uint32_t> docs;
    std::vector<double> values;
    // The largest and smallest of the values, NaN left out (see
    // OwnedWeightRow's bounds); set by find_range() once the values are in.
    double hi = 0.0;
    double lo = 0.0;

    // Value at `doc`, or `fill` when `doc` is not listed.
    double at(uint64_t doc, double fill) const;
    void find_range();
};

// A term's weight in a document that lacks it depends on the document only
// through its length, so every term of a model shares one background: a fill
// value plus the few documents (often none) whose value differs. Models whose
// absent-term weight varies per term (per-term k, field sets) share one
// background among all terms with the same constants.
struct Background {
    double fill = 0.0;
    std::shared_ptr<const Exceptions> exceptions;  // null when uniform

    double at(uint64_t doc) const { return exceptions ? exceptions->at(doc, fill) : fill; }
};

// The weight of a present term in each document, for terms whose weight
// depends on the document alone: every term of a model built by such a
// formula shares one table, and its postings store no values.
using DocWeights = PodArray<double>;

// A weight vector as it is read in or assigned, before it joins a model: the
// background, overridden at the postings `docs` (ascending) by `values`; or
// dense, `values` holding all `size` entries and `docs` empty. It grows one
// entry at a time (model files) and may keep slack while it does.
struct RawWeightRow {
    uint64_t size = 0;
    Background background;
    PodArray<uint32_t> docs;
    PodArray<double> values;
    bool dense = false;

    double at(uint64_t doc) const;
    // Writes entries [0, size) into out.
    void materialize(double* out) const;
};

struct WeightRow;

// The bounds of a row's runs (see WeightRow), in the slot its table keeps
// for the row. A table built in memory finds them at once; one read from a
// file finds them on the first query that needs them, so that a load costs
// no pass over the values. Threads that race to find them find the same
// numbers, and the first to finish publishes its copy. The table frees what
// was found late (WeightTable).
class RunBounds {
public:
    RunBounds() = default;
    RunBounds(const RunBounds&) = delete;
    RunBounds& operator=(const RunBounds&) = delete;

    // The bounds of `row`, the row of this slot.
    const float* get(const WeightRow& row) const;
    // Bounds already in place (found when the table was built), or null.
    float* peek() const { return found_.load(std::memory_order_acquire); }
    void set(float* found) { found_.store(found, std::memory_order_release); }

private:
    mutable std::atomic<float*> found_{nullptr};
};

// A term's weight vector (a `tf` entry) of `size` entries, as readers see
// it: the background, overridden at the documents `docs` by their values:
// `values[j]` for the j-th document, or `present[doc]` when the row shares a
// table of present weights. Rows that compress badly are kept dense
// instead: then `values` holds all `size` entries and `docs` is empty.
//
// Postings come in runs of kBoundSpan, and a row of more than one run keeps
// the largest and the smallest value of each: a top-k query passes over
// documents whose score these bounds keep below the k-th. Run r's largest
// value is at 2r and its smallest at 2r + 1, NaN left out (-inf and +inf for
// a run of NaNs alone), rounded outwards to float: half the memory, and
// still bounds.
//
// A view of a row that a table keeps (WeightTable), or of a OwnedWeightRow,
// valid while that stays unchanged.
struct WeightRow {
    // Postings come in runs of kBoundSpan for the bounds of top-k pruning.
    static constexpr size_t kBoundSpan = 64;
    static_assert(DocList::kBlock % kBoundSpan == 0, "runs lie within one block");

    uint64_t size = 0;
    const Background* background = nullptr;
    DocList docs;
    const double* values = nullptr;   // all `size` when dense, else one per document, or none
    const double* present = nullptr;  // the table of present weights, or null
    bool dense = false;
    const RunBounds* bounds = nullptr;  // null when the row keeps none

    // The value of posting j, at document `doc`.
    double value(size_t j, uint32_t doc) const { return present ? present[doc] : values[j]; }
    size_t runs() const { return (docs.size() + kBoundSpan - 1) / kBoundSpan; }
    // Whether a row keeps the bounds of its runs: a row of postings in more
    // than one run.
    static bool keeps_bounds(bool dense, size_t n_docs) { return !dense && n_docs > kBoundSpan; }
    // The bounds of the row's runs, or null for a row that keeps none.
    const float* run_bounds() const { return bounds ? bounds->get(*this) : nullptr; }
    // Writes the bounds of every run to out[0, 2 runs()).
    void value_ranges(float* out) const;
    // Writes entries [0, size) into out.
    void materialize(double* out) const;
};

// A row as it is made, before it joins a table: the members of WeightRow,
// owned. A table keeps one copy of each background and present table its
// rows share, and the rest of every row in flat arrays.
struct OwnedWeightRow {
    uint64_t size = 0;
    Background background;
    DocBlocks docs;
    PodArray<double> values;                     // empty when `present` is set
    std::shared_ptr<const DocWeights> present;  // covers every listed document
    bool dense = false;

    // The row as readers see it; it keeps no bounds.
    WeightRow row() const {
        return {size, &background, docs.list(), values.data(), present ? present->data() : nullptr, dense, nullptr};
    }
    // The value of posting j, at document `doc`.
    double value(size_t j, uint32_t doc) const { return present ? (*present)[doc] : values[j]; }
    // Writes entries [0, size) into out.
    void materialize(double* out) const { row().materialize(out); }
};

// The model's form of a vector read in or assigned.
OwnedWeightRow pack_weights(RawWeightRow&& raw);

// Compresses a vector that arrives from outside (an assigned attribute or a
// model file): the most common value becomes the fill, the other positions
// become postings; kept dense when that is smaller.
RawWeightRow compress_weights(const double* v, uint64_t n);

// Background of `n` documents whose value at document i is value_at(i).
template <class F>
Background make_background(uint64_t n, F value_at);

// The same background for `n` documents valued `usual` but at `docs`
// (ascending, below n), valued `values`: the same fill and exceptions, at
// the cost of the listed documents (and of n when `usual` is not the most
// common value, so that n is at most twice the list).
Background sparse_background(uint64_t n, double usual, const std::vector<uint32_t>& docs,
                             const std::vector<double>& values);

// ---------------------------------------------------------------------------

namespace detail {
Background background_from_values(const std::vector<double>& values);
}

template <class F>
Background make_background(uint64_t n, F value_at) {
    std::vector<double> values(n);
    for (uint64_t i = 0; i < n; ++i) values[i] = value_at(i);
    return detail::background_from_values(values);
}

}  // namespace quillrank
