/*
 * Builds flat tables of weight rows and serves views into them. Rows enter through Builder, which
 * appends them to shared columns; finish() collapses uniform columns and passes the rest to
 * adopt(), which indexes the keys and allocates a bounds slot per row. row() finds its way back
 * through the cumulative end offsets. A bounds slot may point into the shared array found_ or to
 * an array of its own, and forget_bounds() has to tell the two apart.
 */
#include "core/index/weight_table.h"

#include <algorithm>
#include <stdexcept>

#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"

namespace quillrank {

namespace {

// Where row i starts in a cumulative array: ends of 3, 3, 7 give row 0 the range [0, 3), row 1 an
// empty range and row 2 [3, 7).
template <class T>
T begin_of(const PodArray<T>& ends, size_t i) {
    return i == 0 ? T{0} : ends[i - 1];
}

}  // namespace

WeightTable::WeightTable(const WeightTable& other) : index_(other.index_), keys_(other.keys_), c_(other.c_) {
    // The slots start empty because those of `other` may point into its found_ or to arrays that
    // its destructor deletes.
    bounds_.reset(new RunBounds[keys_.size()]);
}

WeightTable& WeightTable::operator=(const WeightTable& other) {
    // Copying first leaves this table untouched if an allocation throws, and makes self-assignment
    // work; the old rows go with `copy`.
    WeightTable copy(other);
    swap(copy);
    return *this;
}

void WeightTable::swap(WeightTable& other) noexcept {
    index_.swap(other.index_);
    keys_.swap(other.keys_);
    c_.ends.swap(other.c_.ends);
    c_.doc_bytes_ends.swap(other.c_.doc_bytes_ends);
    c_.value_ends.swap(other.c_.value_ends);
    c_.flags.swap(other.c_.flags);
    c_.sizes.swap(other.c_.sizes);
    c_.background_of.swap(other.c_.background_of);
    c_.doc_bytes.swap(other.c_.doc_bytes);
    c_.values.swap(other.c_.values);
    c_.backgrounds.swap(other.c_.backgrounds);
    c_.present.swap(other.c_.present);
    // Slots can point into found_, so the two move together; otherwise forget_bounds() would take
    // shared bounds for arrays to delete.
    bounds_.swap(other.bounds_);
    found_.swap(other.found_);
}

WeightRow WeightTable::row(size_t i) const {
    WeightRow r;
    r.size = size_of(i);
    // A uniform column was cut to one entry, so its length decides whether the row number or 0 is
    // the index.
    r.background = &c_.backgrounds[c_.background_of[c_.background_of.size() == 1 ? 0 : i]];
    const uint8_t flags = c_.flags[i];
    r.dense = flags & kDense;
    const uint64_t bytes = begin_of(c_.doc_bytes_ends, i);
    r.docs = DocList(c_.doc_bytes.data() + bytes, c_.doc_bytes_ends[i] - bytes, c_.ends[i] - begin_of(c_.ends, i));
    r.values = c_.values.data() + begin_of(c_.value_ends, i);
    if ((flags & kPresent) && c_.present) r.present = c_.present->data();
    // For other rows r.bounds is left unset, which find_bounds() relies on to skip them.
    if (WeightRow::keeps_bounds(r.dense, r.docs.size())) r.bounds = &bounds_[i];
    return r;
}

// Keys 5, 2 give an index of six entries with index[5] = 1 and index[2] = 2. Both arrays are
// complete before they replace the old ones.
void WeightTable::set_keys(std::vector<uint32_t>&& keys) {
    uint32_t top = 0;
    for (uint32_t id : keys) top = std::max(top, id + 1);
    std::vector<uint32_t> index(top, 0);
    for (size_t i = 0; i < keys.size(); ++i) index[keys[i]] = static_cast<uint32_t>(i + 1);
    index_.swap(index);
    keys_.swap(keys);
}

// Rows keep their positions, so columns and bounds stay valid and just the keys and index change.
void WeightTable::renumber(const std::vector<uint32_t>& new_id) {
    std::vector<uint32_t> keys(keys_.size());
    for (size_t i = 0; i < keys_.size(); ++i) keys[i] = new_id[keys_[i]];
    set_keys(std::move(keys));
}

// Leaves the deleted pointers in their slots, so it suits a table that is being destroyed.
void WeightTable::forget_bounds() noexcept {
    if (!bounds_) return;
    const float* first = found_.data();
    const float* last = first + found_.size();
    for (size_t i = 0; i < keys_.size(); ++i) {
        float* p = bounds_[i].peek();
        // Bounds inside found_ are freed with that array; the others were allocated singly.
        if (p && !(p >= first && p < last)) delete[] p;
    }
}

void WeightTable::find_bounds() {
    const size_t n = keys_.size();
    // Two floats per run: rows of 3, 0 and 2 runs give at = 0, 6, 6, 10. Fixing the offsets first
    // lets blocks fill separate ranges in parallel.
    std::vector<uint64_t> at(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const WeightRow r = row(i);
        at[i + 1] = at[i] + (r.bounds ? 2 * r.runs() : 0);
    }
    found_.resize(at[n]);
    constexpr size_t kRows = 256;
    // The block count rounds up: 600 rows make three blocks, the last of 88 rows.
    parallel_for((n + kRows - 1) / kRows, [&](size_t, size_t block) {
        for (size_t i = block * kRows, end = std::min(n, i + kRows); i < end; ++i) {
            if (at[i + 1] == at[i]) continue;
            row(i).value_ranges(found_.data() + at[i]);
        }
    });
    // Slots are set after the parallel loop, so none points to bounds that are still unfilled.
    for (size_t i = 0; i < n; ++i) {
        if (at[i + 1] != at[i]) bounds_[i].set(found_.data() + at[i]);
    }
}

WeightTable WeightTable::adopt(std::vector<uint32_t>&& keys, Columns&& columns) {
    WeightTable t;
    t.c_ = std::move(columns);
    t.set_keys(std::move(keys));
    t.bounds_.reset(new RunBounds[t.keys_.size()]);
    return t;
}

WeightTable WeightTable::pack(std::vector<uint32_t>&& keys, std::vector<OwnedWeightRow>&& rows) {
    Builder b;
    b.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        b.add(keys[i], std::move(rows[i]));
        if (i % 4096 == 4095) poll_interrupt();
    }
    // Swapping with empty vectors gives back their memory before finish() finds the bounds.
    std::vector<OwnedWeightRow>().swap(rows);
    std::vector<uint32_t>().swap(keys);
    return b.finish();
}

WeightTable WeightTable::assigned(const WeightTable& old, std::vector<uint32_t>&& keys,
                                  std::vector<OwnedWeightRow>&& rows) {
    if (old.empty()) return pack(std::move(keys), std::move(rows));
    // Where each key's new row is, by term id.
    std::vector<uint32_t> new_at;
    for (size_t j = 0; j < keys.size(); ++j) {
        if (keys[j] >= new_at.size()) new_at.resize(std::max<size_t>(2 * new_at.size(), size_t{keys[j]} + 1), 0);
        // Stored as j + 1 so that 0 can mean no new row. With old keys 4, 7, 9 and new keys 7, 2,
        // the result is ordered 4, 7, 9, 2, with 7 taking its new row.
        new_at[keys[j]] = static_cast<uint32_t>(j + 1);
    }
    Builder b;
    b.reserve(old.size() + rows.size());
    std::vector<char> taken(rows.size(), 0);
    for (size_t i = 0; i < old.size(); ++i) {
        const uint32_t id = old.key(i);
        const uint32_t j = id < new_at.size() ? new_at[id] : 0;
        if (j) {
            b.add(id, std::move(rows[j - 1]));
            taken[j - 1] = 1;
        } else {
            b.add(id, old, i);
        }
        if (i % 4096 == 4095) poll_interrupt();
    }
    for (size_t j = 0; j < rows.size(); ++j) {
        // Rows marked taken were already moved from and released.
        if (!taken[j]) b.add(keys[j], std::move(rows[j]));
    }
    return b.finish();
}

void drop_rows_without_postings(std::vector<uint32_t>& keys, std::vector<OwnedWeightRow>& rows) {
    size_t own = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].docs.size() == 0) continue;
        // Skips moving a row onto itself while nothing has been dropped yet.
        if (own != i) {
            keys[own] = keys[i];
            rows[own] = std::move(rows[i]);
        }
        ++own;
    }
    keys.resize(own);
    rows.resize(own);
}

// ---------------------------------------------------------------- Builder

void WeightTable::Builder::reserve(size_t rows) {
    keys_.reserve(rows);
    c_.ends.reserve(rows);
    c_.doc_bytes_ends.reserve(rows);
    c_.value_ends.reserve(rows);
    c_.flags.reserve(rows);
    c_.sizes.reserve(rows);
    c_.background_of.reserve(rows);
}

void WeightTable::Builder::add(uint32_t key, OwnedWeightRow&& w) {
    add_row(key, w.row(), w.present);
    // w.row() views w's own arrays, so w is released after add_row() has copied them.
    w = OwnedWeightRow();
}

void WeightTable::Builder::add(uint32_t key, const WeightTable& from, size_t i) {
    add_row(key, from.row(i), from.c_.present);
}

void WeightTable::Builder::add_row(uint32_t key, const WeightRow& r,
                                   const std::shared_ptr<const DocWeights>& present) {
    const Background& bg = *r.background;
    // Exceptions are compared by pointer, so equal contents held in two objects make two
    // backgrounds.
    const auto bg_key = std::make_pair(bits_of(bg.fill), bg.exceptions.get());
    auto [it, added] = backgrounds_.emplace(bg_key, static_cast<uint32_t>(c_.backgrounds.size()));
    if (added) {
        try {
            c_.backgrounds.push_back(bg);
        } catch (...) {
            // A leftover map entry would give later rows the number of a background that was never
            // stored.
            backgrounds_.erase(it);
            throw;
        }
    }
    uint8_t flags = r.dense ? kDense : 0;
    if (r.present && !r.dense) {
        // The first sparse row with a present table settles which one the whole table shares.
        if (!c_.present) c_.present = present;
        if (c_.present && c_.present->data() == r.present) flags |= kPresent;
    }
    const size_t n_docs = r.docs.size();
    c_.doc_bytes.append(r.docs.bytes(), r.docs.n_bytes());
    if (r.dense) {
        c_.values.append(r.values, r.size);
    } else if (!(flags & kPresent)) {
        if (r.present) {
            c_.values.reserve(c_.values.size() + n_docs);
            // This row's present table is not the shared one, so its values are worked out and
            // written per posting.
            r.docs.for_each(n_docs, [&](size_t j, uint32_t d) { c_.values.push_back(r.value(j, d)); });
        } else {
            c_.values.append(r.values, n_docs);
        }
    }
    keys_.push_back(key);
    // Adds to the previous total, or to 0 for the first row: after an end of 5, a row of 3
    // documents ends at 8.
    c_.ends.push_back(begin_of(c_.ends, c_.ends.size()) + n_docs);
    c_.doc_bytes_ends.push_back(c_.doc_bytes.size());
    c_.value_ends.push_back(c_.values.size());
    c_.flags.push_back(flags);
    c_.sizes.push_back(r.size);
    c_.background_of.push_back(it->second);
}

WeightTable WeightTable::Builder::finish(bool bounds_now) {
    // Collapsing waits until the last row is in, since add_row() appends one entry per row.
    keep_once_if_uniform(c_.sizes);
    keep_once_if_uniform(c_.background_of);
    c_.sizes.shrink_to_fit();
    c_.background_of.shrink_to_fit();
    c_.ends.shrink_to_fit();
    c_.doc_bytes_ends.shrink_to_fit();
    c_.value_ends.shrink_to_fit();
    c_.flags.shrink_to_fit();
    c_.doc_bytes.shrink_to_fit();
    c_.values.shrink_to_fit();
    backgrounds_.clear();
    WeightTable t = adopt(std::move(keys_), std::move(c_));
    // Resets the moved-from members so that the builder starts empty if it is used again.
    keys_.clear();
    c_ = Columns();
    if (bounds_now) t.find_bounds();
    return t;
}

}  // namespace quillrank
