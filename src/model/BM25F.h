// BM25F: documents made of several token fields, merged into one weight per
// term and document before a single saturation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/Base.h"

namespace quillrank {

class BM25F : public Base {
public:
    // Every field must list the same number of documents.
    void set_model(const FieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w);
    // Adds the first field_n fields' contributions onto tf (creating missing
    // entries), then saturates every tf entry once.
    void set_tf(uint64_t field_n, double k, std::vector<double> b, std::vector<double> w);
    void set_idf();
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    // Copies of the records of each query's best n documents.
    template <class Record>
    std::vector<std::vector<Record>> get_topk_docs(const Corpus& queries, const std::vector<Record>& docs,
                                                   uint64_t n) {
        return pick(rank(queries, n, docs.size()), docs);
    }

    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<uint64_t>> field_dl;
    std::vector<double> field_avgdl;
    TermTable<double> total_df;
    std::vector<TermTable<double>> field_df;
    std::vector<DocTermCounts> field_freq;

    // Per-field members in this model's vocabulary, built from outside values.
    std::vector<DocTermCounts> field_term_counts(const std::vector<DocTermEntries>& fields);
    void assign_total_df(const TermEntries<double>& entries);
    void assign_field_freq(const std::vector<DocTermEntries>& fields);

protected:
    void mark_terms(std::vector<char>& live) const override;
    void renumber_terms(const std::vector<uint32_t>& new_id) override;
};

}  // namespace quillrank
