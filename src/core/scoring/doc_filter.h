// The documents a top-k query may return: as a caller gives them
// (positions, or a mask), and as the scorer reads them (one bit each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillrank {

// A filter as it arrives: positions (any order, repeats harmless), or a
// mask of `mask_size` entries. Positions are kept as a list while that is
// smaller than a bitmap of the documents, then as bits, so that a filter
// costs at most doc_n / 8 bytes beyond a list of its own size. Checked
// against the model's document count when a query is about to use it.
struct AllowedDocs {
    std::vector<uint64_t> positions;
    std::vector<uint64_t> bits;  // document d is bit d % 64 of word d / 64
    bool as_bits = false;
    bool is_mask = false;
    uint64_t mask_size = 0;  // a mask's entries
    uint64_t end = 0;        // one past the largest position

    // Allows position d, below n_docs.
    void add(uint64_t d, uint64_t n_docs);
    // Appends a mask's next entry.
    void add_entry(bool allowed);
    // Throws std::out_of_range for a position at or past n_docs and
    // std::invalid_argument for a mask of another length; `which` names the
    // filter in the message ("" for the only one).
    void check(uint64_t n_docs, const std::string& which = "") const;
};

// One bit per document, set for the allowed ones: doc_n / 8 bytes, read
// without locks by every thread scoring with it.
class DocFilter {
public:
    DocFilter() = default;
    // The documents of `allowed`, which check(n_docs) accepted.
    void assign(const AllowedDocs& allowed, uint64_t n_docs);

    bool allows(uint64_t d) const { return words_[d / 64] >> (d % 64) & 1; }
    // Word w: documents [64 w, 64 w + 64).
    uint64_t word(size_t w) const { return words_[w]; }
    // The number of allowed documents.
    uint64_t count() const { return count_; }
    uint64_t size() const { return n_docs_; }
    // Whether a document in [begin, end) is allowed; begin is a multiple of 64.
    bool any(uint64_t begin, uint64_t end) const {
        for (uint64_t w = begin / 64; w * 64 < end; ++w)
            if (words_[w]) return true;
        return false;
    }
    // Calls f(d) for every allowed document in [begin, end), ascending;
    // begin is a multiple of 64.
    template <class F>
    void for_each(uint64_t begin, uint64_t end, F f) const {
        for (uint64_t w = begin / 64; w * 64 < end; ++w) {
            for (uint64_t bits = words_[w]; bits; bits &= bits - 1) {
                const uint64_t d = w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits));
                if (d >= end) return;
                f(d);
            }
        }
    }

private:
    std::vector<uint64_t> words_;  // bits past n_docs are clear
    uint64_t n_docs_ = 0;
    uint64_t count_ = 0;
};

}  // namespace quillrank
