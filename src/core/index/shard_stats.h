// The statistics of a whole corpus that a shard of it is built with, so that
// the shard weighs its documents exactly as one model of the whole corpus
// would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/index/corpus.h"
#include "core/scoring/weighting.h"

namespace quillrank {

struct ShardStats {
    // Documents of the whole corpus.
    uint64_t doc_n = 0;
    // Tokens of the whole corpus, and the number of documents holding each
    // term, in order of first occurrence: one entry for a corpus of plain
    // documents, one per field for a corpus of fields.
    std::vector<uint64_t> total_len;
    std::vector<TermEntries<uint64_t>> df;
    // BM25T: each term's sum of log c over its postings, folded shard after
    // shard in corpus order, and the number of documents folded in.
    std::optional<TermEntries<double>> sum_log_c;
    uint64_t folded_docs = 0;
    // The b and the weighting the sums were folded with: a build must use
    // the same.
    double folded_b = 0.0;
    TfMode folded_tf = TfMode::presence;

    size_t fields() const { return df.size(); }
};

}  // namespace quillrank
