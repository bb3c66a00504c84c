// The rows of a per-term weight member (`tf`, `absent_tf`), kept flat.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/util/pod_array.h"
#include "core/index/weights.h"

namespace quillrank {

// A map from term id to a row (WeightRow), in insertion order like
// TermTable, whose rows live in a few arrays instead of an object each:
// per row three offsets, a flag byte and a bounds slot (41 bytes with its
// key and index entry), and the documents and values of all rows in one
// array each. They are the
// arrays of a compact model file (see docs/compact-format.md), so that a
// mapped file's arrays are used as they lie.
//
// A table never changes once made: writers build a new one (Builder) and
// put it in place whole.
class WeightTable {
public:
    static constexpr uint8_t kDense = 1;    // the row's values hold all `size` entries
    static constexpr uint8_t kPresent = 2;  // its postings' values come from `present`

    // The arrays, n rows. Every *_ends array is cumulative, row i's
    // elements running from entry i - 1 (0 for the first row) to entry i.
    struct Columns {
        PodArray<uint64_t> ends;            // postings
        PodArray<uint64_t> doc_bytes_ends;  // bytes of doc_bytes
        PodArray<uint64_t> value_ends;      // entries of values
        PodArray<uint8_t> flags;            // kDense, kPresent
        PodArray<uint64_t> sizes;           // one per row, or one for all rows
        PodArray<uint32_t> background_of;   // likewise, into backgrounds
        PodArray<uint8_t> doc_bytes;        // each row's documents (DocList)
        PodArray<double> values;            // dense rows' entries, other rows' postings' values
        std::vector<Background> backgrounds;
        std::shared_ptr<const DocWeights> present;  // the rows' one table of present weights
    };

    class Builder;

    WeightTable() = default;
    ~WeightTable() { forget_bounds(); }
    // A copy finds its bounds again on first use.
    WeightTable(const WeightTable& other);
    WeightTable& operator=(const WeightTable& other);
    WeightTable(WeightTable&& other) noexcept { swap(other); }
    WeightTable& operator=(WeightTable&& other) noexcept {
        WeightTable gone(std::move(other));
        swap(gone);
        return *this;
    }

    // Takes rows under distinct keys whose arrays a compact file's checks
    // accepted; their bounds are found on first use.
    static WeightTable adopt(std::vector<uint32_t>&& keys, Columns&& columns);
    // Rows in `rows`' order, each released as it moves in.
    static WeightTable pack(std::vector<uint32_t>&& keys, std::vector<OwnedWeightRow>&& rows);
    // What entering `rows` one by one into a copy of `old` gives: old's rows
    // in their order, each replaced by the new row of its key if there is
    // one, then the new rows of other keys. `keys` (of `rows`) are distinct.
    static WeightTable assigned(const WeightTable& old, std::vector<uint32_t>&& keys, std::vector<OwnedWeightRow>&& rows);

    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    uint32_t key(size_t i) const { return keys_[i]; }
    uint64_t size_of(size_t i) const { return c_.sizes[c_.sizes.size() == 1 ? 0 : i]; }
    WeightRow row(size_t i) const;
    std::optional<WeightRow> find(uint32_t id) const {
        if (id >= index_.size() || index_[id] == 0) return std::nullopt;
        return row(index_[id] - 1);
    }
    bool contains(uint32_t id) const { return id < index_.size() && index_[id] != 0; }
    const Columns& columns() const { return c_; }

    void clear() { WeightTable().swap(*this); }
    void swap(WeightTable& other) noexcept;

    // Marks every key in live (indexed by term id).
    void mark(std::vector<char>& live) const {
        for (uint32_t id : keys_) live[id] = 1;
    }
    // Rewrites every key k as new_id[k]; the keys stay distinct.
    void renumber(const std::vector<uint32_t>& new_id);

private:
    // Takes `keys` as the table's, its index built anew.
    void set_keys(std::vector<uint32_t>&& keys);
    // Finds the bounds of every row that keeps them, into found_.
    void find_bounds();
    void forget_bounds() noexcept;

    std::vector<uint32_t> index_;  // by term id: 0 when absent, else position + 1
    std::vector<uint32_t> keys_;
    Columns c_;
    std::unique_ptr<RunBounds[]> bounds_;  // a slot per row
    PodArray<float> found_;                // the bounds found when the table was built
};

// Keeps a column once when all its rows hold one value (sizes,
// background_of).
template <class Column>
void keep_once_if_uniform(Column& column) {
    if (!column.empty() && std::all_of(column.begin(), column.end(), [&](auto v) { return v == column[0]; })) {
        column.resize(1);
    }
}

// Drops the rows without postings (a shard's absent terms) and their keys,
// keeping the order of the rest.
void drop_rows_without_postings(std::vector<uint32_t>& keys, std::vector<OwnedWeightRow>& rows);

// Makes a table one row at a time, each row's arrays appended to the
// table's. Rows that share a background or a table of present weights (by
// identity) share it in the table too; a row whose present table is not
// the table's one keeps its postings' values instead.
class WeightTable::Builder {
public:
    void reserve(size_t rows);
    // Appends `w` under `key`, a key not added before, and releases w.
    void add(uint32_t key, OwnedWeightRow&& w);
    // Appends a copy of row i of `from`.
    void add(uint32_t key, const WeightTable& from, size_t i);
    // Appends a copy of the row `r` views, whose present table (if any) is
    // `present`'s.
    void add(uint32_t key, const WeightRow& r, const std::shared_ptr<const DocWeights>& present) {
        add_row(key, r, present);
    }
    // The table, with its pruning bounds found now or on first use.
    WeightTable finish(bool bounds_now = true);

private:
    void add_row(uint32_t key, const WeightRow& r, const std::shared_ptr<const DocWeights>& present);

    std::vector<uint32_t> keys_;
    Columns c_;
    std::map<std::pair<uint64_t, const Exceptions*>, uint32_t> backgrounds_;
};

}  // namespace quillrank
