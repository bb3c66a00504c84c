/*
 * Adds the module functions that work without a model object, corpus_stats and merge_topk. Merging
 * first checks the shape of the parts, then merges query by query without the interpreter lock,
 * and builds the Python result once the lock is held again.
 */
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "core/scoring/merge.h"
#include "py/convert.h"
#include "py/docs.h"
#include "py/register.h"
#include "py/stats.h"

namespace quillrank::py {

namespace pyb = pybind11;

namespace {

// merge_topk: the parts' lists checked against each other, then merged
// without the interpreter lock.
auto merge_topk(const TopkParts& topk_parts, TopN n) {
    const std::vector<TopkPart>& parts = topk_parts.parts;
    // Part 0 sets the number of queries for the rest. With no parts it is 0, and both results come
    // out empty.
    const size_t queries = parts.empty() ? 0 : parts[0].scores.size();
    for (size_t p = 0; p < parts.size(); ++p) {
        const auto& [scores, positions, offset] = parts[p];
        // Part 0 goes through this check too, since only its score lists were counted above.
        if (scores.size() != queries || positions.size() != queries) {
            throw std::invalid_argument("part " + std::to_string(p) + " has " + std::to_string(scores.size()) +
                                        " score lists and " + std::to_string(positions.size()) +
                                        " position lists; part 0 has " + std::to_string(queries));
        }
        // The merge below passes one length for both lists, taken from the scores, so a shorter
        // position list would be read past its end.
        for (size_t q = 0; q < queries; ++q) {
            if (scores[q].size() != positions[q].size()) {
                throw std::invalid_argument("part " + std::to_string(p) + ", query " + std::to_string(q) + ": " +
                                            std::to_string(scores[q].size()) + " scores but " +
                                            std::to_string(positions[q].size()) + " positions");
            }
        }
    }
    std::vector<std::vector<double>> scores(queries);
    std::vector<std::vector<uint64_t>> positions(queries);
    {
        pyb::gil_scoped_release unlocked;
        for (size_t q = 0; q < queries; ++q) {
            std::vector<RankedPart> ranked;
            // The entries point into parts and copy no list, so parts must stay unchanged until
            // merge_ranked returns.
            for (const auto& [s, d, offset] : parts) ranked.push_back({s[q].data(), d[q].data(), s[q].size(), offset});
            Ranked r = merge_ranked(ranked, n.value);
            scores[q] = std::move(r.scores);
            positions[q] = std::move(r.docs);
        }
    }
    return pyb::make_tuple(float_rows(scores), count_rows(positions));
}

}  // namespace

void register_stats(pyb::module_& m) {
    m.def("corpus_stats", &corpus_stats, pyb::arg("corpus"), pyb::kw_only(), pyb::arg("fields") = pyb::none(),
          docs::kCorpusStats);
    m.def("merge_topk", &merge_topk, pyb::arg("parts"), pyb::arg("n"),
          "Merge the top-k lists of shards into the top n of them all");
}

}  // namespace quillrank::py
