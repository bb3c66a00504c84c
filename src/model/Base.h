// The corpus statistics every model is built on, and query ranking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/index/corpus.h"
#include "core/index/doc_terms.h"
#include "core/threads/model_lock.h"
#include "core/index/packed_terms.h"
#include "core/scoring/scorer.h"
#include "core/index/shard_stats.h"
#include "core/index/term_table.h"
#include "core/index/vocabulary.h"
#include "core/scoring/weighting.h"
#include "core/index/weights.h"
#include "model/members.h"

namespace quillrank {

// The query terms with a row of tf and no idf entry that a plan found, each
// once, in query order: they score with idf 0.0, and the call enters that
// entry afterwards (Base::record_missing_idf). `tokens` spells each term as
// the queries do (pointing into them); the ids hold while the model stays
// at `version`.
struct MissingIdf {
    std::vector<uint32_t> terms;
    std::vector<std::string_view> tokens;
    uint64_t version = 0;

    bool empty() const { return terms.empty(); }
};

// A batch of queries resolved against a model: each query's known tokens,
// in query order, pointing into the model's tf. Valid only while the model
// stays at `version` (see ModelLock).
struct QueryPlan {
    std::vector<std::vector<QueryTerm>> queries;
    uint64_t version = 0;
    MissingIdf missing_idf;
};

// How one build runs: arguments of set_model (the weighting alone of
// set_tf), never kept by the model beyond what it records of them
// (tf_mode).
struct BuildOptions {
    // What the weights take for a term in a document.
    TfMode tf = TfMode::presence;
    // The statistics of a whole corpus this build is one shard of, or null:
    // its df, idf, avgdl and weights are then the whole corpus's, while
    // doc_n, dl and freq stay its own. Read only while the build runs.
    const ShardStats* shard_stats = nullptr;
};

// What a class does not do yet (NotImplementedError).
struct NotImplemented : std::logic_error {
    using std::logic_error::logic_error;
};

// avgdl as a build finds it from the documents' total length.
inline double average_length(uint64_t total, uint64_t docs) {
    return static_cast<double>(total) / static_cast<double>(docs);
}
// The total length of documents [from, end) of `lengths`.
inline uint64_t total_length(const std::vector<uint64_t>& lengths, size_t from = 0) {
    uint64_t total = 0;
    for (size_t i = from; i < lengths.size(); ++i) total += lengths[i];
    return total;
}

class Base {
public:
    Base();
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // Appends the statistics of `corpus`; the document count and avgdl
    // describe only this corpus. A shard (`shard` given) then takes avgdl
    // and df from the whole corpus's statistics, which must describe one
    // field.
    void init(const Corpus& corpus, const ShardStats* shard = nullptr);
    void set_idf();
    // The document count idf is found from: the whole corpus's for a shard.
    uint64_t idf_docs() const { return stats_n != 0 ? stats_n : doc_n; }

    // A change of the corpus: a new object that equals a build of this
    // model's corpus with `corpus` appended (with_documents), or without the
    // documents at `positions` (without_documents), with this model's
    // parameters and weighting, bit for bit. Only reads this model, which
    // the caller swaps the result into. Throws before any work for a class
    // that cannot (NotImplemented), a shard, a model whose dl or freq do not
    // hold one entry per document, and a position out of range
    // (std::out_of_range) or given twice.
    std::unique_ptr<Base> with_documents(const Corpus& corpus) const;
    virtual std::unique_ptr<Base> without_documents(const std::vector<uint64_t>& positions) const;

    // Queries read the model under a shared hold of its lock, and split the
    // batch over the thread pool; every result is the same whatever the
    // thread count.
    //
    // Checks the queries against the model; throws before anything else
    // when a call must be refused.
    QueryPlan plan(const Corpus& queries) const;
    // Score rows [first, first + count) of the plan into out, count rows of
    // doc_n entries each.
    void score_rows(const QueryPlan& plan, size_t first, size_t count, double* out) const;
    // The best n positions of every query, after checking n, the number
    // of records a call will pick from, and the filters: none, one for every
    // query, or one per query.
    std::vector<Ranked> rank(const QueryPlan& plan, uint64_t n, uint64_t n_records,
                             const std::vector<AllowedDocs>& allowed = {}) const;
    // Enters idf 0.0 for each of a plan's terms that still has a row of tf
    // and no idf entry, in their order, as a lookup with insertion does. A
    // writer: the ids are used as they are when this hold is the next
    // version after the plan's, else the terms are looked up again.
    void record_missing_idf(const MissingIdf& missing);

    // The row a query term without its own row scores with: for a shard, the
    // one of the absent terms like it (absent_tf), when the whole corpus has
    // the term; else none. Found through an index of absent_tf by key, made
    // by the first reader that needs it after each change to the model.
    std::optional<WeightRow> absent_row(uint32_t term) const;

    // The lock readers and writers of this model take (see ModelLock).
    const ModelLock& lock() const { return lock_; }
    // Exchanges everything this model holds with `other`, an object of the
    // same class: a build done on a new object goes in at once.
    void swap_model(Base& other) noexcept;

    // A class's re-weighting weighs by `mode`, and a build by `options`; each
    // records the weighting in tf_mode once it is done.
    virtual void set_tf(double k, double b, TfMode mode);
    virtual void set_model(const Corpus& corpus, double k, double b, const BuildOptions& options = {});

    // Whether top-k queries skip documents where the scorer finds it pays
    // (Scorer::Pruning::automatic); a class whose bounds were measured to
    // skip too little to pay for themselves says no.
    virtual bool prunes_by_default() const { return true; }

    // The class as files name it, and a new empty object of it.
    virtual const char* class_name() const { return "Base"; }
    // Base itself reads and writes no model file, in either format; its
    // state still travels in pickles.
    bool has_files() const { return std::string_view(class_name()) != "Base"; }
    virtual std::unique_ptr<Base> fresh() const { return std::make_unique<Base>(); }
    // Every member the model keeps, in the order of a compact file, with
    // its places in a pickle: the one list that saves, loads, swap_model
    // and the vocabulary's upkeep go through. A class describes Base's
    // members first (Base::describe, or describe_base), then its own.
    virtual void describe(Members& m);
    // What keeps scoring and re-weighting within bounds and a file's cost in
    // proportion to its size: dl, freq and every tf row cover doc_n
    // documents. An error message, or "" (checked on loaded files, in the
    // order and words of the format they were read from).
    virtual std::string check_consistency(FileFormat from) const;

    // Whole-member replacement from outside. A repeated term keeps its first
    // value.
    void assign_df(const TermEntries<double>& entries);
    void assign_idf(const TermEntries<double>& entries);
    void assign_tf(TermEntries<OwnedWeightRow>&& entries);
    void assign_freq(const DocTermEntries& entries);
    // Forgets terms no member refers to any more, once they make up most of
    // the vocabulary: replacing members from outside again and again must not
    // grow the model.
    void release_unused_terms();
    // Every term id a member refers to, and rewriting them all.
    void mark_terms(std::vector<char>& live) const;
    void renumber_terms(const std::vector<uint32_t>& new_id);
    // Takes over `v` as the vocabulary (a load whose members all refer to it).
    void replace_vocabulary(Vocabulary& v) noexcept {
        vocab.swap(v);
        terms_after_release_ = vocab.size();
    }

    // Members in this model's vocabulary, built from outside values.
    TermTable<double> term_table(const TermEntries<double>& entries);
    WeightTable weight_table(TermEntries<OwnedWeightRow>&& entries);
    DocTermCounts doc_term_counts(const DocTermEntries& entries);
    // The same with the table of the document that last listed each term
    // (seen, by term id, holding stamps below `stamp`) kept by a caller that
    // converts many lists, so that each costs its entries alone.
    DocTermCounts doc_term_counts(const DocTermEntries& entries, std::vector<uint64_t>& seen, uint64_t& stamp);

    uint64_t doc_n = 0;
    double avgdl = 0.0;
    // What the weights take for a term in a document: the weighting the
    // model was last weighted with (BuildOptions::tf), kept in its files.
    TfMode tf_mode = TfMode::presence;
    // The whole corpus's document count for a shard, 0 otherwise.
    uint64_t stats_n = 0;
    // A shard keeps rows only for its own terms. A term that the whole
    // corpus has and the shard lacks weighs the same in every document of
    // the shard as every other such term with the same constants (the same
    // absent_key()): one row for each, listed under one of those terms.
    WeightTable absent_tf;
    std::vector<uint64_t> dl;
    TermTable<double> df;
    TermTable<double> idf;
    WeightTable tf;
    PackedDocTerms freq;
    // Interns every term any member mentions. Only grows, until a model
    // starts afresh.
    Vocabulary vocab;

protected:
    // Where Base's members stand in a class's pickles (see Pickled): as the
    // statistics most classes pickle, after their own leading members
    // (places 0 to 8) and before their trailing ones (20 on); the same
    // without avgdl (TFIDF); or among the fields' members (BM25F).
    enum class PickleLayout { statistics, statistics_without_avgdl, fields };
    void describe_base(Members& m, PickleLayout layout);
    // The parts of check_consistency: tf and absent_tf rows cover doc_n
    // documents; dl and freq hold an entry for each.
    std::string check_rows(FileFormat from) const;
    std::string check_lengths() const;

    // What a term that a shard lacks weighs by, beyond the shard's own
    // documents: terms with the same key share one row of absent_tf. None
    // for a term the whole corpus does not have.
    virtual std::optional<std::string> absent_key(uint32_t term) const {
        if (!df.contains(term)) return std::nullopt;
        return std::string();
    }
    // The first row of absent_tf for each key its rows have.
    std::unordered_map<std::string, size_t> absent_rows_by_key() const;
    // Takes avgdl and df from the shard statistics `s` of one field, after
    // checking that they cover this model's own documents.
    void use_shard_stats(const ShardStats& s);
    // The document frequencies of field `field` of the shard statistics `s`, in
    // their order, in place of `keys` and `values`, this corpus's own (its
    // doc_n documents holding `tokens` tokens), after checking that they
    // cover them; sets stats_n. `at` is scratch by term id, all zero before
    // and after, kept by a caller that does this for many fields.
    void shard_df(const ShardStats& s, size_t field, size_t fields, uint64_t tokens, std::vector<uint32_t>& keys,
                  std::vector<double>& values, std::vector<uint64_t>& at);
    // Counts `corpus` in a vocabulary of its own, its terms in order of
    // first occurrence; on the thread pool when it is large.
    static MergedCounts count_alone(const Corpus& corpus);
    // The shared weighting pass over this model's members by weighting
    // `mode`, a shard's absent terms going to absent_tf; records `mode` once
    // every term is weighed.
    // While a change weighs its new object: the old model's rows, whose
    // encoded documents a presence weighting takes over (weigh_appended,
    // weigh_kept) instead of a pass over every posting.
    struct ChangeSource {
        const WeightTable* tf = nullptr;
        uint64_t docs = 0;
        // For a removal: the removed documents, and each term's old id.
        const std::vector<char>* removed = nullptr;
        const std::vector<uint32_t>* old_term = nullptr;
    };
    ChangeSource change_source;
    template <class Weight>
    void weigh(Weight weight, TfMode mode) {
        const WeightingInput in = weighting_input(mode);
        const ChangeSource& c = change_source;
        const bool taken_over =
            c.tf && stats_n == 0 &&
            (c.removed ? weigh_kept(in, *c.tf, c.docs, *c.removed, *c.old_term, tf, weight)
                       : weigh_appended(in, *c.tf, c.docs, tf, weight));
        if (!taken_over) weigh_terms(in, tf, stats_n != 0 ? &absent_tf : nullptr, weight);
        tf_mode = mode;
    }

    // What a change asks of a class: a new empty object of it with this
    // model's parameters (NotImplemented by default), and the steps of its
    // build after init() (idf and weights from the counts held), by those
    // parameters and tf_mode.
    virtual std::unique_ptr<Base> empty_alike() const;
    virtual void weigh_counts() {}
    // The places of `positions` among doc_n documents, after checking each
    // (in range, not repeated).
    std::vector<char> removed_places(const std::vector<uint64_t>& positions) const;

    // Enters the merged counts of a corpus (whose document lengths init()
    // has entered).
    void merge_counts(MergedCounts& counts);
    // Back to the state of a new object: a fresh build must not see anything
    // of an earlier one.
    void clear_model();
    // The statistics a weighting pass by `mode` reads, after checking that
    // `dl` and `freq` hold an entry for every document.
    WeightingInput weighting_input(TfMode mode) const;

private:
    // Scratch of the scorers, kept between calls so that a query does not pay
    // for clearing arrays as long as the document count; one per thread a
    // call uses.
    class Scorers {
    public:
        explicit Scorers(const Base& model, size_t n);
        ~Scorers();
        Scorers(const Scorers&) = delete;
        Scorers& operator=(const Scorers&) = delete;
        Scorer& operator[](size_t i) { return *held_[i]; }
        size_t size() const { return held_.size(); }

    private:
        const Base& model_;
        std::vector<std::unique_ptr<Scorer>> held_;
    };

    // The scorers kept between calls, shared by the readers of the model.
    class SpareScorers {
    public:
        SpareScorers() { fork_hook_.attach(reset_in_child, this); }
        ~SpareScorers() { fork_hook_.detach(); }
        SpareScorers(const SpareScorers&) = delete;
        SpareScorers& operator=(const SpareScorers&) = delete;

        // Moves up to n kept scorers into `out`.
        void take(size_t n, std::vector<std::unique_ptr<Scorer>>& out);
        // Keeps `scorers` for the next call (those it cannot keep are freed).
        void give_back(std::vector<std::unique_ptr<Scorer>>& scorers) noexcept;

    private:
        // A thread that no longer exists may have held the mutex at a fork,
        // with the list half changed: the child starts both afresh.
        static void reset_in_child(void* self) noexcept;

        std::mutex mutex_;
        std::vector<std::unique_ptr<Scorer>> kept_;
        ForkHook fork_hook_;
    };

    // absent_rows_by_key() as readers find it: made by the first one that
    // needs it, and published once through the atomic pointer (readers that
    // race make the same index, and the first to finish puts its own in).
    // absent_key() reads other members than absent_tf, so every writer
    // drops it when it takes the lock (ModelLock::on_write): a model changes
    // only under that hold, with no reader looking.
    struct AbsentIndex {
        std::unordered_map<std::string, size_t> rows;
    };
    const AbsentIndex& absent_index() const;
    static void drop_absent_index(void* self) noexcept;
    mutable std::atomic<const AbsentIndex*> absent_index_{nullptr};

    uint32_t terms_after_release_ = 0;
    ModelLock lock_;
    mutable SpareScorers spare_scorers_;
};

// Throws std::invalid_argument unless every field lists as many documents
// as the first.
void check_same_documents(const FieldCorpus& fields);
// The statistics of a corpus of one or more fields, each a list of the same
// documents: what a shard of a larger corpus contributes to its statistics.
ShardStats corpus_statistics(const FieldCorpus& fields);

}  // namespace quillrank
