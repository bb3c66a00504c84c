// Merging the ranked lists of a corpus's shards into the one list a single
// model of the whole corpus gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scoring/top_heap.h"

namespace quillrank {

// One shard's ranked list of a query, its positions counted from `offset`.
struct RankedPart {
    const double* scores = nullptr;
    const uint64_t* docs = nullptr;
    size_t size = 0;
    uint64_t offset = 0;
};

// The best n of the parts' entries, in the order of a single model's top-k
// (score descending, NaN after every number, then ascending position), at
// positions offset + doc. Throws std::invalid_argument when a position
// passes 2^64 - 1 or two entries share one.
Ranked merge_ranked(const std::vector<RankedPart>& parts, uint64_t n);

}  // namespace quillrank
