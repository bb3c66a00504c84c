// BM25T: BM25 with a saturation constant k found for each term.
#pragma once

#include <cstdint>
#include <string_view>

#include <utility>

#include "model/Base.h"

namespace quillrank {

class BM25T : public Base {
public:
    const char* class_name() const override { return "BM25T"; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM25T>(); }
    void describe(Members& m) override;
    // Refused, as check_shard_weighting refuses, for a shard.
    void set_tf(double k, double b, double eps, uint32_t max_iter, TfMode mode);
    // A shard's sums of ln c hold only for the b and the weighting they were
    // folded with (its build's): throws std::invalid_argument when a
    // re-weighting asks for another b or switches to weighting `mode`.
    void check_shard_weighting(double b, TfMode mode) const;
    void set_model(const Corpus& corpus, double k, double b, double eps, uint32_t max_iter,
                   const BuildOptions& options = {});
    // Damped Newton search for the k where k ln k / (k - 1) meets
    // (1 + sum_log_c) / df[word]; reading df[word] enters a missing word with
    // 0.0.
    double compute_optimal_k(std::string_view word, double k, double sum_log_c, double eps,
                             uint32_t max_iter);

    void assign_optk_set(const TermEntries<double>& entries);

    // Adds the sum of log c of each term over `corpus`, the next shard of a
    // corpus with statistics `stats`, onto `carry` (terms new to it start at
    // 0.0), in the order a model of the whole corpus sums them; counts the
    // shard's documents into `folded_docs`.
    static void fold_log_c(const Corpus& corpus, const ShardStats& stats, double b, TfMode mode,
                           TermEntries<double>& carry, uint64_t& folded_docs);

    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    uint32_t max_iter = 0;
    TermTable<double> optk_set;
    // A shard's sums of log c over the whole corpus, which its own postings
    // cannot give, and the smallest non-zero |L| of its last weighting, which
    // tells which terms it lacks share a row (absent_key).
    TermTable<double> shard_log_c;
    double absent_norm = 0.0;

protected:
    std::optional<std::string> absent_key(uint32_t term) const override;
    // Takes a shard's sums of log c from the whole corpus's statistics,
    // which must have been folded with this model's b and weighting `mode`.
    void take_log_c_sums(const ShardStats& s, TfMode mode);
    // set_tf without the shard's check: a build weighs with what it folded.
    void weigh_optimal_k(double k, double b, double eps, uint32_t max_iter, TfMode mode);

    std::unique_ptr<Base> empty_alike() const override;
    void weigh_counts() override {
        set_idf();
        weigh_optimal_k(k, b, eps, max_iter, tf_mode);
    }
};

}  // namespace quillrank
