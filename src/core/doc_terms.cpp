#include "core/doc_terms.h"

namespace quillrank {

void DocTermCounts::clear() {
    ends_.release();
    terms_.release();
    counts_.release();
}

void DocTermCounts::append_renumbered(const DocTermCounts& part, const std::vector<uint32_t>& new_id) {
    reserve(part.size(), part.entries());
    const uint64_t base = terms_.size();
    for (size_t e = 0; e < part.terms_.size(); ++e) {
        terms_.push_back(new_id[part.terms_[e]]);
        counts_.push_back(part.counts_[e]);
    }
    for (size_t d = 0; d < part.ends_.size(); ++d) ends_.push_back(base + part.ends_[d]);
}

Postings DocTermCounts::transpose(uint64_t n_docs, uint32_t vocab_size) const {
    Postings p;
    p.offsets.assign(static_cast<size_t>(vocab_size) + 1, 0);
    const uint64_t end = n_docs == 0 ? 0 : end_of(n_docs - 1);
    for (uint64_t e = 0; e < end; ++e) ++p.offsets[terms_[e] + 1];
    for (size_t t = 1; t < p.offsets.size(); ++t) p.offsets[t] += p.offsets[t - 1];
    p.docs.resize(end);
    std::vector<uint64_t> next(p.offsets.begin(), p.offsets.end() - 1);
    for (uint64_t d = 0; d < n_docs; ++d) {
        for (uint64_t e = begin_of(d), stop = end_of(d); e < stop; ++e) {
            p.docs[next[terms_[e]]++] = static_cast<uint32_t>(d);
        }
    }
    return p;
}

}  // namespace quillrank
