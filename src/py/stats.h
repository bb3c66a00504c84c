// Corpus statistics as plain values, for building the shards of a corpus
// with the statistics of the whole of it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "core/index/corpus.h"
#include "core/index/shard_stats.h"
#include "py/convert.h"

namespace quillrank::py {

namespace pyb = pybind11;

// The stats= of set_model: None, or a dict that corpus_stats and merge_stats
// make ("doc_n", "total_len", "df", and "sum_log_c", "folded_docs",
// "folded_b" and "folded_tf" once BM25T.fold_log_c has folded them). A dict
// of the wrong form raises ValueError naming the entry.
struct StatsArg {
    std::shared_ptr<const ShardStats> stats;
};
bool load_stats(pyb::handle src, StatsArg& out);

// quillrank.corpus_stats: a dict of plain values. `fields` None tells a
// corpus of fields from one of documents by its first token.
pyb::dict corpus_stats(pyb::handle corpus, std::optional<bool> fields);
// BM25T.fold_log_c: a copy of `stats` with the shard's sums folded in.
pyb::dict fold_log_c(BuildCorpus& corpus, pyb::dict stats, double b, const TfChoice& tf);

}  // namespace quillrank::py

namespace pybind11::detail {
template <>
struct type_caster<quillrank::py::StatsArg> {
    PYBIND11_TYPE_CASTER(quillrank::py::StatsArg, const_name("dict[str, object] | None"));
    bool load(handle src, bool) { return ::quillrank::py::load_stats(src, value); }
};
}  // namespace pybind11::detail
