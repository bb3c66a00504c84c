// The corpus statistics every model is built on, and query ranking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corpus.h"
#include "core/doc_terms.h"
#include "core/scorer.h"
#include "core/term_table.h"
#include "core/vocabulary.h"
#include "core/weighting.h"
#include "core/weights.h"

namespace quillrank {

using TopK = std::pair<std::vector<std::vector<double>>, std::vector<std::vector<uint64_t>>>;

class Base {
public:
    Base() = default;
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // Appends the statistics of `corpus`; the document count and avgdl
    // describe only this corpus.
    void init(const Corpus& corpus);
    void set_idf();

    ScoreMatrix get_scores(const Corpus& queries);
    TopK get_topk(const Corpus& queries, uint64_t n);
    std::vector<std::vector<std::string_view>> get_topk_docs(
        const Corpus& queries, const std::vector<std::string_view>& docs, uint64_t n);

    virtual void set_tf(double k, double b);
    virtual void set_model(const Corpus& corpus, double k, double b);
    virtual void save_model(const std::string& filepath);
    virtual void load_model(const std::string& filepath);

    // Whole-member replacement from outside. A repeated term keeps its first
    // value.
    void assign_df(const TermEntries<double>& entries);
    void assign_idf(const TermEntries<double>& entries);
    void assign_tf(TermEntries<WeightVector>&& entries);
    void assign_freq(const DocTermEntries& entries);
    // Forgets terms no member refers to any more, once they make up most of
    // the vocabulary: replacing members from outside again and again must not
    // grow the model.
    void release_unused_terms();
    // Takes over `v` as the vocabulary (a load whose members all refer to it).
    void replace_vocabulary(Vocabulary& v) noexcept {
        vocab.swap(v);
        terms_after_release_ = vocab.size();
    }

    // Members in this model's vocabulary, built from outside values.
    TermTable<double> term_table(const TermEntries<double>& entries);
    TermTable<WeightVector> weight_table(TermEntries<WeightVector>&& entries);
    DocTermCounts doc_term_counts(const DocTermEntries& entries);

    uint64_t doc_n = 0;
    double avgdl = 0.0;
    std::vector<uint64_t> dl;
    TermTable<double> df;
    TermTable<double> idf;
    TermTable<WeightVector> tf;
    DocTermCounts freq;
    // Interns every term any member mentions. Only grows, until a model
    // starts afresh.
    Vocabulary vocab;

protected:
    // Every term id a member refers to, and rewriting them all; classes with
    // per-term members of their own extend both.
    virtual void mark_terms(std::vector<char>& live) const;
    virtual void renumber_terms(const std::vector<uint32_t>& new_id);

    // Back to the state of a new object: a fresh build must not see anything
    // of an earlier one.
    void clear_model();
    // The statistics a weighting pass reads, after checking that `dl` and
    // `freq` hold an entry for every document.
    WeightingInput weighting_input() const;
    // Top-k positions per query, after every check that ranking makes.
    std::vector<Ranked> rank(const Corpus& queries, uint64_t n, uint64_t n_records);
    // The records at each ranked position, best first.
    template <class Record>
    static std::vector<std::vector<Record>> pick(const std::vector<Ranked>& ranked,
                                                 const std::vector<Record>& records) {
        std::vector<std::vector<Record>> out(ranked.size());
        for (size_t q = 0; q < ranked.size(); ++q) {
            out[q].reserve(ranked[q].docs.size());
            for (uint64_t d : ranked[q].docs) out[q].push_back(records[d]);
        }
        return out;
    }

private:
    std::vector<std::vector<QueryTerm>> resolve(const Corpus& queries);

    Scorer scorer_;
    uint32_t terms_after_release_ = 0;
};

}  // namespace quillrank
