// Per-document term counts (the `freq` member) and their term-major transpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pod_array.h"

namespace quillrank {

// Documents of a term, ascending, for every term id (CSR layout).
struct Postings {
    std::vector<uint64_t> offsets;  // offsets[t] .. offsets[t + 1] index into docs
    std::vector<uint32_t> docs;

    size_t count(uint32_t term) const {
        return term + 1 < offsets.size() ? offsets[term + 1] - offsets[term] : 0;
    }
    const uint32_t* begin(uint32_t term) const { return docs.data() + offsets[term]; }
};

// One compact run of (term, count) entries per document, in first-occurrence
// order, all documents packed back to back.
class DocTermCounts {
public:
    size_t size() const { return ends_.size(); }
    size_t entries() const { return terms_.size(); }

    uint64_t begin_of(size_t doc) const { return doc == 0 ? 0 : ends_[doc - 1]; }
    uint64_t end_of(size_t doc) const { return ends_[doc]; }
    uint32_t term(uint64_t entry) const { return terms_[entry]; }
    uint64_t count(uint64_t entry) const { return counts_[entry]; }

    void add_entry(uint32_t term, uint64_t count) {
        terms_.push_back(term);
        counts_.push_back(count);
    }
    uint64_t& last_count(uint64_t entry) { return counts_[entry]; }
    void end_document() { ends_.push_back(terms_.size()); }

    void reserve(size_t docs, size_t entries) {
        ends_.reserve(ends_.size() + docs);
        terms_.reserve(terms_.size() + entries);
        counts_.reserve(counts_.size() + entries);
    }
    void clear();
    void swap(DocTermCounts& other) noexcept {
        ends_.swap(other.ends_);
        terms_.swap(other.terms_);
        counts_.swap(other.counts_);
    }

    void mark(std::vector<char>& live) const {
        for (uint32_t id : terms_) live[id] = 1;
    }
    void renumber(const std::vector<uint32_t>& new_id) {
        for (uint32_t& id : terms_) id = new_id[id];
    }

    // Appends every document of `part`, its term ids rewritten as
    // new_id[id].
    void append_renumbered(const DocTermCounts& part, const std::vector<uint32_t>& new_id);

    // Documents [0, n_docs) of every term; `vocab_size` bounds the term ids.
    Postings transpose(uint64_t n_docs, uint32_t vocab_size) const;

private:
    // Growing by realloc: a table read from a file of unknown length never
    // holds two copies of itself.
    PodArray<uint64_t> ends_;
    PodArray<uint32_t> terms_;
    PodArray<uint64_t> counts_;
};

}  // namespace quillrank
