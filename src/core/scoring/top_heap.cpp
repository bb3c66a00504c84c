/*
 * Partitions the candidates in place so that only the best n are sorted, then splits them into
 * parallel score and document lists.
 */
#include "core/scoring/top_heap.h"

namespace quillrank {

Ranked finish(std::vector<Candidate>& c, uint64_t n) {
    if (c.size() > n) {
        // Equal scores rank by position, so which ones survive the cut doesn't depend on input
        // order.
        std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), c.end(), better);
        c.resize(n);
    }
    std::sort(c.begin(), c.end(), better);
    Ranked r;
    r.scores.reserve(c.size());
    r.docs.reserve(c.size());
    for (const Candidate& x : c) {
        r.scores.push_back(x.score);
        r.docs.push_back(x.doc);
    }
    return r;
}

}  // namespace quillrank
