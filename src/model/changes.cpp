// Adding and removing documents: a model changed into what a build of its
// new corpus would make, from the counts it holds (no token of its old
// corpus is converted or hashed again).
//
// The counts (doc_n, dl, freq, df and the total length) change by adding and
// subtracting; everything a build derives from them (avgdl, idf, the
// weights, BM25T's k per term) is then derived by the build's own code
// (weigh_counts), so it has the build's bits.
#include <string>

#include "core/threads/interrupt.h"
#include "model/Base.h"

namespace quillrank {

std::unique_ptr<Base> Base::empty_alike() const {
    throw NotImplemented(std::string(class_name()) + " cannot add or remove documents yet");
}

namespace {

// The checks every change makes before any work, and a new empty object of
// the model's class with its parameters and weighting.
std::unique_ptr<Base> change_of(const Base& model, std::unique_ptr<Base> next) {
    if (model.stats_n != 0) {
        throw NotImplemented("a shard (built with stats=) cannot add or remove documents: its statistics are "
                             "the whole corpus's");
    }
    if (model.dl.size() != model.doc_n || model.freq.size() != model.doc_n) {
        throw std::invalid_argument("adding or removing documents needs one 'dl' and one 'freq' entry for each of the " +
                                    std::to_string(model.doc_n) + " documents, but dl has " +
                                    std::to_string(model.dl.size()) + " and freq " +
                                    std::to_string(model.freq.size()));
    }
    next->tf_mode = model.tf_mode;
    return next;
}

}  // namespace

std::unique_ptr<Base> Base::with_documents(const Corpus& corpus) const {
    std::unique_ptr<Base> next = change_of(*this, empty_alike());
    // The old documents' counts as they are: a build of the whole corpus
    // numbers their terms first, in the same order, and the new documents'
    // new terms after them, as init() appends them.
    next->vocab = vocab;
    next->dl = dl;
    next->freq = freq;
    next->df = df;
    next->terms_after_release_ = terms_after_release_;
    next->init(corpus);
    next->doc_n = doc_n + corpus.size();
    next->avgdl = average_length(total_length(next->dl), next->doc_n);
    next->change_source = {&tf, doc_n};
    next->weigh_counts();
    next->change_source = {};
    return next;
}

std::vector<char> Base::removed_places(const std::vector<uint64_t>& positions) const {
    std::vector<char> removed(doc_n, 0);
    for (uint64_t p : positions) {
        if (p >= doc_n) {
            throw std::out_of_range("position " + std::to_string(p) + " is out of range for " +
                                    std::to_string(doc_n) + " documents");
        }
        if (removed[p]) throw std::invalid_argument("position " + std::to_string(p) + " is given twice");
        removed[p] = 1;
    }
    return removed;
}

std::unique_ptr<Base> Base::without_documents(const std::vector<uint64_t>& positions) const {
    std::unique_ptr<Base> next = change_of(*this, empty_alike());
    const std::vector<char> removed = removed_places(positions);
    // The remaining terms numbered in order of first remaining occurrence
    // (first document, then place in its term list), as a build of the
    // remaining documents numbers them; their df counted alongside.
    std::vector<uint32_t> new_id(vocab.size(), Vocabulary::npos);
    std::vector<uint32_t> old_id;
    std::vector<uint64_t> docs_with;
    next->dl.reserve(doc_n - positions.size());
    for (uint64_t d = 0; d < doc_n; ++d) {
        if (removed[d]) continue;
        next->dl.push_back(dl[d]);
        freq.for_each(d, [&](uint32_t t, uint64_t) {
            if (new_id[t] == Vocabulary::npos) {
                new_id[t] = static_cast<uint32_t>(old_id.size());
                old_id.push_back(t);
                docs_with.push_back(0);
            }
            ++docs_with[new_id[t]];
        });
        if (d % 4096 == 4095) poll_interrupt();
    }
    for (uint32_t t : old_id) next->vocab.intern(vocab.term(t));
    next->terms_after_release_ = next->vocab.size();
    next->df.reserve(old_id.size());
    for (uint32_t t = 0; t < old_id.size(); ++t) next->df.assign(t, static_cast<double>(docs_with[t]));
    next->freq = freq.kept(removed, new_id);
    next->doc_n = next->dl.size();
    next->avgdl = average_length(total_length(next->dl), next->doc_n);
    next->change_source = {&tf, doc_n, &removed, &old_id};
    next->weigh_counts();
    next->change_source = {};
    return next;
}

}  // namespace quillrank
