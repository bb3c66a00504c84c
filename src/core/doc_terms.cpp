/*
 * Packs the term counts of all documents back to back, keeps oversized counts in a side list keyed
 * by entry index, and inverts the table into postings. A document's entries must be closed by
 * end_document() before escaped_count() or transpose() can rely on them.
 */
#include "core/doc_terms.h"

#include <algorithm>

namespace quillrank {

void DocTermCounts::clear() {
    ends_.release();
    terms_.release();
    counts_.release();
    escapes_.release();
}

uint64_t DocTermCounts::escaped_count(uint64_t entry) const {
    // Binary search needs escapes_ ascending by entry, which holds only for closed documents.
    const CountEscape* it = std::lower_bound(escapes_.begin(), escapes_.end(), entry,
                                             [](const CountEscape& e, uint64_t x) { return e.entry < x; });
    return it != escapes_.end() && it->entry == entry ? it->count : kEscaped;
}

// Escapes of the open document sit at the end of the list, in the order
// their counts overflowed; end_document() sorts them.
CountEscape& DocTermCounts::open_escape(uint64_t entry) {
    for (size_t i = escapes_.size(); i-- > 0;) {
        if (escapes_[i].entry == entry) return escapes_[i];
    }
    escapes_.push_back({entry, kEscaped});  // unreachable for a consistent table
    return escapes_.back();
}

void DocTermCounts::end_document() {
    const uint64_t begin = ends_.empty() ? 0 : ends_.back();
    // Earlier documents' escapes all have entries below begin, so only this document's tail needs
    // sorting.
    size_t first = escapes_.size();
    while (first > 0 && escapes_[first - 1].entry >= begin) --first;
    std::sort(escapes_.begin() + first, escapes_.end(),
              [](const CountEscape& a, const CountEscape& b) { return a.entry < b.entry; });
    ends_.push_back(terms_.size());
}

void DocTermCounts::append_renumbered(const DocTermCounts& part, const std::vector<uint32_t>& new_id) {
    reserve(part.size(), part.entries());
    // Taken before any term is appended, since part's entry indexes and ends shift by the old
    // length.
    const uint64_t base = terms_.size();
    for (size_t e = 0; e < part.terms_.size(); ++e) terms_.push_back(new_id[part.terms_[e]]);
    counts_.append(part.counts_.data(), part.counts_.size());
    for (const CountEscape& e : part.escapes_) escapes_.push_back({base + e.entry, e.count});
    for (size_t d = 0; d < part.ends_.size(); ++d) ends_.push_back(base + part.ends_[d]);
}

Postings DocTermCounts::transpose(uint64_t n_docs, uint32_t vocab_size) const {
    Postings p;
    p.offsets.assign(static_cast<size_t>(vocab_size) + 1, 0);
    const uint64_t end = n_docs == 0 ? 0 : end_of(n_docs - 1);
    // Counting sort, each count one slot up so the prefix sum gives starts: terms 2,0 | 2 with
    // vocab_size 3 give offsets 0,1,1,3 and docs 0,0,1.
    for (uint64_t e = 0; e < end; ++e) ++p.offsets[terms_[e] + 1];
    for (size_t t = 1; t < p.offsets.size(); ++t) p.offsets[t] += p.offsets[t - 1];
    p.docs.resize(end);
    std::vector<uint64_t> next(p.offsets.begin(), p.offsets.end() - 1);
    // Visiting documents in order leaves each term's list ascending.
    for (uint64_t d = 0; d < n_docs; ++d) {
        for (uint64_t e = begin_of(d), stop = end_of(d); e < stop; ++e) {
            p.docs[next[terms_[e]]++] = static_cast<uint32_t>(d);
        }
    }
    return p;
}

}  // namespace quillrank
