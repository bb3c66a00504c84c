// One term table per field (BM25F's field_df), all kept in three flat
// arrays: a model of many fields, most of them holding few terms, then costs
// its entries and one index by term, never a table as long as the
// vocabulary for each field.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/threads/interrupt.h"

namespace quillrank {

class FieldTerms {
public:
    size_t fields() const { return ends_.size(); }
    uint64_t entries() const { return keys_.size(); }
    bool empty() const { return ends_.empty(); }

    // Field f's entries are [begin(f), end(f)) of key() and value(), in the
    // order they were added.
    uint64_t begin(size_t f) const { return f == 0 ? 0 : ends_[f - 1]; }
    uint64_t end(size_t f) const { return ends_[f]; }
    uint64_t size_of(size_t f) const { return end(f) - begin(f); }
    uint32_t key(uint64_t e) const { return keys_[e]; }
    double value(uint64_t e) const { return values_[e]; }

    const std::vector<uint64_t>& ends() const { return ends_; }
    const std::vector<uint32_t>& keys() const { return keys_; }
    const std::vector<double>& values() const { return values_; }

    // The fields holding `term`, ascending: [first, first + count).
    struct Span {
        const uint32_t* first;
        size_t count;
        const uint32_t* begin() const { return first; }
        const uint32_t* end() const { return first + count; }
    };
    Span fields_of(uint32_t term) const {
        if (size_t{term} + 1 >= term_ends_.size()) return {nullptr, 0};
        const uint64_t b = term_ends_[term], e = term_ends_[term + 1];
        return {term_fields_.data() + b, static_cast<size_t>(e - b)};
    }
    // Where fields_of(t) starts among all (term, field) pairs, the pairs
    // ordered by term and then field: an index for arrays kept beside them.
    uint64_t pair_of(uint32_t term) const { return size_t{term} + 1 < term_ends_.size() ? term_ends_[term] : 0; }
    uint64_t pairs() const { return term_fields_.size(); }

    // Appends a field of distinct keys.
    void add_field(const uint32_t* keys, const double* values, size_t n) {
        ends_.reserve(ends_.size() + 1);
        keys_.insert(keys_.end(), keys, keys + n);
        values_.insert(values_.end(), values, values + n);
        ends_.push_back(keys_.size());
    }
    // Builds the index by term; once every field is in.
    void finish() { index(keys_, term_ends_, term_fields_); }
    // Takes fields whose keys were checked (below the vocabulary, distinct
    // within each field); `ends` cumulative, the last one at keys.size().
    void adopt(std::vector<uint64_t>&& ends, std::vector<uint32_t>&& keys, std::vector<double>&& values) {
        FieldTerms t;
        t.ends_.swap(ends);
        t.keys_.swap(keys);
        t.values_.swap(values);
        t.finish();
        swap(t);
    }

    void clear() { FieldTerms().swap(*this); }
    void swap(FieldTerms& other) noexcept {
        ends_.swap(other.ends_);
        keys_.swap(other.keys_);
        values_.swap(other.values_);
        term_ends_.swap(other.term_ends_);
        term_fields_.swap(other.term_fields_);
    }

    // Marks every key in live (indexed by term id).
    void mark(std::vector<char>& live) const {
        for (uint32_t id : keys_) live[id] = 1;
    }
    // Rewrites every key k as new_id[k], which keeps the keys of each field
    // distinct.
    void renumber(const std::vector<uint32_t>& new_id) {
        std::vector<uint32_t> keys(keys_.size());
        for (size_t e = 0; e < keys.size(); ++e) keys[e] = new_id[keys_[e]];
        std::vector<uint64_t> term_ends;
        std::vector<uint32_t> term_fields;
        index(keys, term_ends, term_fields);
        keys_.swap(keys);
        term_ends_.swap(term_ends);
        term_fields_.swap(term_fields);
    }

private:
    // The index by term of `keys`, cut into fields by ends_; replaces the
    // outputs only once it is built.
    void index(const std::vector<uint32_t>& keys, std::vector<uint64_t>& term_ends_out,
               std::vector<uint32_t>& term_fields_out) const {
        size_t top = 0;
        for (uint32_t id : keys) top = std::max(top, size_t{id} + 1);
        std::vector<uint64_t> term_ends(keys.empty() ? 0 : top + 1, 0);
        for (uint32_t id : keys) ++term_ends[size_t{id} + 1];
        for (size_t t = 1; t < term_ends.size(); ++t) term_ends[t] += term_ends[t - 1];
        std::vector<uint32_t> term_fields(keys.size());
        std::vector<uint64_t> next(term_ends.begin(), term_ends.empty() ? term_ends.end() : term_ends.end() - 1);
        for (size_t f = 0; f < ends_.size(); ++f) {
            for (uint64_t e = begin(f); e < end(f); ++e) term_fields[next[keys[e]]++] = static_cast<uint32_t>(f);
            if (f % 4096 == 4095) poll_interrupt();
        }
        term_ends_out.swap(term_ends);
        term_fields_out.swap(term_fields);
    }

    std::vector<uint64_t> ends_;
    std::vector<uint32_t> keys_;
    std::vector<double> values_;
    // By term id: term_ends_[t] .. term_ends_[t + 1] index term_fields_.
    std::vector<uint64_t> term_ends_;
    std::vector<uint32_t> term_fields_;
};

}  // namespace quillrank
