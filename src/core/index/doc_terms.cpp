#include "core/index/doc_terms.h"

#include <algorithm>

namespace quillrank {

void DocTermCounts::clear() {
    ends_.release();
    terms_.release();
    counts_.release();
    escapes_.release();
}

uint64_t DocTermCounts::escaped_count(uint64_t entry) const {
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
    size_t first = escapes_.size();
    while (first > 0 && escapes_[first - 1].entry >= begin) --first;
    std::sort(escapes_.begin() + first, escapes_.end(),
              [](const CountEscape& a, const CountEscape& b) { return a.entry < b.entry; });
    ends_.push_back(terms_.size());
}

}  // namespace quillrank
