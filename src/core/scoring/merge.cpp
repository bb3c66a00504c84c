/*
 * Pools the entries of all parts at their shifted positions, rejects overflowing or repeated
 * positions, and leaves the ranking to finish().
 */
#include "core/scoring/merge.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillrank {

Ranked merge_ranked(const std::vector<RankedPart>& parts, uint64_t n) {
    std::vector<Candidate> c;
    for (const RankedPart& p : parts) {
        for (size_t i = 0; i < p.size; ++i) {
            // Compared before adding, since the sum itself would wrap: with offset 2^64 - 10, doc
            // 9 fits and doc 10 throws.
            if (p.docs[i] > std::numeric_limits<uint64_t>::max() - p.offset) {
                throw std::invalid_argument("position " + std::to_string(p.docs[i]) + " + offset " +
                                            std::to_string(p.offset) + " passes 2**64 - 1");
            }
            c.push_back({p.scores[i], p.docs[i] + p.offset});
        }
    }
    // Sorting a copy of the positions puts equal ones side by side; the smallest repeated one is
    // reported.
    std::vector<uint64_t> seen(c.size());
    for (size_t i = 0; i < c.size(); ++i) seen[i] = c[i].doc;
    std::sort(seen.begin(), seen.end());
    const auto twice = std::adjacent_find(seen.begin(), seen.end());
    if (twice != seen.end()) {
        throw std::invalid_argument("position " + std::to_string(*twice) + " comes from two parts or twice from one");
    }
    return finish(c, n);
}

}  // namespace quillrank
