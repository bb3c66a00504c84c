// BM25F: documents made of several token fields, merged into one weight per
// term and document before a single saturation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <utility>

#include "core/index/field_terms.h"
#include "model/Base.h"

namespace quillrank {

class BM25F : public Base {
public:
    // Every field must list the same number of documents.
    void set_model(const FieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w,
                   const BuildOptions& options = {});
    // Adds the first field_n fields' contributions onto tf (creating missing
    // entries), then saturates every tf entry once. Nothing changes until
    // every term is weighed, so an interrupt leaves the model as it was.
    void set_tf(uint64_t field_n, double k, std::vector<double> b, std::vector<double> w, TfMode mode);
    void set_idf();
    const char* class_name() const override { return "BM25F"; }
    // A term's weight leaps where it also stands in a short field, so a
    // run's bound is nearly always the highest weight there is: skipping
    // lost to scoring everything (0.88× on 200,000 documents with titles).
    bool prunes_by_default() const override { return false; }
    std::unique_ptr<Base> fresh() const override { return std::make_unique<BM25F>(); }
    void describe(Members& m) override;
    std::string check_consistency(FileFormat from) const override;

    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<uint64_t>> field_dl;
    std::vector<double> field_avgdl;
    TermTable<double> total_df;
    // Each field's document frequencies, in one set of arrays: a model of
    // many fields pays for their entries, not for the vocabulary per field.
    FieldTerms field_df;
    std::vector<PackedDocTerms> field_freq;

    // Per-field members in this model's vocabulary, built from outside values.
    std::vector<PackedDocTerms> field_term_counts(const std::vector<DocTermEntries>& fields);
    void assign_total_df(const TermEntries<double>& entries);
    void assign_field_freq(const std::vector<DocTermEntries>& fields);

    // add_documents and remove_documents (see Base::with_documents): the
    // documents of `corpus` (field-major, as set_model takes them) appended,
    // or those at `positions` left out. The terms are numbered again in a
    // build's order (each field's in turn, in order of first occurrence),
    // which an added document can change too.
    std::unique_ptr<Base> with_field_documents(const FieldCorpus& corpus) const;
    std::unique_ptr<Base> without_documents(const std::vector<uint64_t>& positions) const override;

protected:
    std::optional<std::string> absent_key(uint32_t term) const override;

private:
    // Checks that a change can be made (not a shard; a length and counts
    // per document in every field).
    void check_changeable() const;
    // A model with this one's parameters and weighting built from the
    // counts `counted` of each field (term ids of `terms`) and their lengths,
    // leaving out the documents `removed` marks.
    std::unique_ptr<Base> recounted(const Vocabulary& terms, const std::vector<PackedDocTerms>& counted,
                                    const std::vector<std::vector<uint64_t>>& lengths,
                                    const std::vector<char>& removed) const;
};

}  // namespace quillrank
