// Per-document term counts as they are counted or read in, before a model
// packs them (core/index/packed_terms.h), and the term-major transpose of counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/util/pod_array.h"

namespace quillrank {

// Documents of a term, ascending, for every term id from `first` on (CSR
// layout).
struct Postings {
    uint32_t first = 0;
    std::vector<uint64_t> offsets;  // offsets[t - first] .. offsets[t - first + 1] index into docs
    std::vector<uint32_t> docs;
    std::vector<uint64_t> counts;  // beside docs, when asked for

    size_t count(uint32_t term) const {
        if (term < first) return 0;
        const size_t t = term - first;
        return t + 1 < offsets.size() ? offsets[t + 1] - offsets[t] : 0;
    }
    const uint32_t* begin(uint32_t term) const { return docs.data() + offsets[term - first]; }
    // Where the term's postings start in docs (and counts).
    uint64_t start(uint32_t term) const { return offsets[term - first]; }
};

// A count too large for its byte: the entry it belongs to and the count.
struct CountEscape {
    uint64_t entry;
    uint64_t count;
};

// One compact run of (term, count) entries per document, in first-occurrence
// order, all documents packed back to back. Counts take one byte each; a
// count of kEscaped or more keeps kEscaped there and its value in an escape
// list ordered by entry.
class DocTermCounts {
public:
    static constexpr uint8_t kEscaped = 255;

    size_t size() const { return ends_.size(); }
    size_t entries() const { return terms_.size(); }

    uint64_t begin_of(size_t doc) const { return doc == 0 ? 0 : ends_[doc - 1]; }
    uint64_t end_of(size_t doc) const { return ends_[doc]; }
    uint32_t term(uint64_t entry) const { return terms_[entry]; }
    uint64_t count(uint64_t entry) const {
        const uint8_t c = counts_[entry];
        return c < kEscaped ? c : escaped_count(entry);
    }

    void add_entry(uint32_t term, uint64_t count) {
        terms_.push_back(term);
        if (count < kEscaped) {
            counts_.push_back(static_cast<uint8_t>(count));
        } else {
            counts_.push_back(kEscaped);
            escapes_.push_back({terms_.size() - 1, count});
        }
    }
    // Adds one to the count of an entry of the document being added.
    void increment(uint64_t entry) {
        uint8_t& c = counts_[entry];
        if (c < kEscaped - 1) {
            ++c;
        } else if (c == kEscaped - 1) {
            c = kEscaped;
            escapes_.push_back({entry, kEscaped});
        } else {
            ++open_escape(entry).count;
        }
    }
    void end_document();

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
        escapes_.swap(other.escapes_);
    }

    // The arrays as they are kept, for model files, and taking over arrays
    // that a model file holds (checked by the caller).
    const PodArray<uint64_t>& ends() const { return ends_; }
    const PodArray<uint32_t>& terms() const { return terms_; }
    const PodArray<uint8_t>& counts() const { return counts_; }
    const PodArray<CountEscape>& escapes() const { return escapes_; }
    void adopt(PodArray<uint64_t>&& ends, PodArray<uint32_t>&& terms, PodArray<uint8_t>&& counts,
               PodArray<CountEscape>&& escapes) {
        ends_ = std::move(ends);
        terms_ = std::move(terms);
        counts_ = std::move(counts);
        escapes_ = std::move(escapes);
    }

private:
    uint64_t escaped_count(uint64_t entry) const;
    CountEscape& open_escape(uint64_t entry);

    // Growing by realloc: a table read from a file of unknown length never
    // holds two copies of itself.
    PodArray<uint64_t> ends_;
    PodArray<uint32_t> terms_;
    PodArray<uint8_t> counts_;
    PodArray<CountEscape> escapes_;
};

}  // namespace quillrank
