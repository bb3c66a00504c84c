/*
 * Gathers a query's allowed documents and turns them into the bits the scorer reads. Positions
 * come through add, mask entries through add_entry, and both fill the same AllowedDocs. check must
 * accept it before DocFilter::assign, which indexes words by position without testing the range.
 */
#include "core/scoring/doc_filter.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillrank {

void AllowedDocs::add(uint64_t d, uint64_t n_docs) {
    end = std::max(end, d + 1);
    if (!as_bits) {
        positions.push_back(d);
        // With 6,400 documents the list holds up to 100 positions; the 101st moves them all into
        // 100 words. Below 64 documents the first position already does.
        if (positions.size() <= n_docs / 64) return;
        // The list would outgrow the bitmap of the documents.
        bits.assign(static_cast<size_t>((n_docs + 63) / 64), 0);
        for (uint64_t p : positions) bits[p / 64] |= uint64_t{1} << (p % 64);
        // Swapping with an empty temporary frees the list's storage, which clear() would keep.
        std::vector<uint64_t>().swap(positions);
        as_bits = true;
        return;
    }
    bits[d / 64] |= uint64_t{1} << (d % 64);
}

void AllowedDocs::add_entry(bool allowed) {
    is_mask = as_bits = true;
    // Entry 64 opens a second word, so bits.back() is the word of the current entry.
    if (mask_size % 64 == 0) bits.push_back(0);
    if (allowed) bits.back() |= uint64_t{1} << (mask_size % 64);
    ++mask_size;
}

void AllowedDocs::check(uint64_t n_docs, const std::string& which) const {
    const std::string name = "allowed" + which;
    if (is_mask && mask_size != n_docs) {
        throw std::invalid_argument(name + " is a mask of " + std::to_string(mask_size) + " entries but there are " +
                                    std::to_string(n_docs) + " documents");
    }
    if (!is_mask && end > n_docs) {
        throw std::out_of_range(name + " holds position " + std::to_string(end - 1) + ", out of range for " +
                                std::to_string(n_docs) + " documents");
    }
}

void DocFilter::assign(const AllowedDocs& allowed, uint64_t n_docs) {
    const size_t n_words = static_cast<size_t>((n_docs + 63) / 64);
    n_docs_ = n_docs;
    if (allowed.as_bits) {
        // Positions were made bits for the document count of their call, which
        // a writer may have changed since: check() holds them below this one.
        const size_t kept = std::min(n_words, allowed.bits.size());
        words_.assign(allowed.bits.begin(), allowed.bits.begin() + static_cast<std::ptrdiff_t>(kept));
        words_.resize(n_words, 0);
    } else {
        words_.assign(n_words, 0);
        for (uint64_t d : allowed.positions) words_[d / 64] |= uint64_t{1} << (d % 64);
    }
    count_ = 0;
    // Counted from the bits, so a position given twice counts once.
    for (uint64_t w : words_) count_ += static_cast<uint64_t>(__builtin_popcountll(w));
}

}  // namespace quillrank
