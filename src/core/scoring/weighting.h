// The shared weighting pass: statistics in, one compact vector per term out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/index/packed_terms.h"
#include "core/threads/parallel.h"
#include "core/index/term_table.h"
#include "core/index/weight_table.h"
#include "core/index/weights.h"

namespace quillrank {

// What a weighting formula takes for a term in a document: its presence (1.0
// or 0.0, however often it occurs), or its count there.
enum class TfMode : uint8_t { presence, count };

// Read-only view of the statistics a weighting pass needs. `n_docs` entries
// of `dl` and `freq` are guaranteed to exist.
struct WeightingInput {
    const TermTable<double>& df;
    const PackedDocTerms& freq;
    const std::vector<uint64_t>& dl;
    uint64_t n_docs;
    uint32_t vocab_size;
    TfMode mode = TfMode::presence;
    // Corpora of more postings than this are transposed in two parts (see
    // weigh_terms); a test lowers it.
    uint64_t one_part = uint64_t{1} << 23;
};

// What the formula takes for a term occurring `count` times.
inline double term_frequency(TfMode mode, uint64_t count) {
    return mode == TfMode::count ? static_cast<double>(count) : 1.0;
}

// Writes tf[t] for every key t of df, with weight(v, dl) the model's formula
// for term frequency v (presence, 1.0 or 0.0, or the count) in a document of
// length dl. The formula is evaluated exactly as written for every document
// once absent (the shared background) and, under presence, once present (the
// shared table of present weights), so each entry has the bits of the dense
// evaluation while the postings store no values. Under counts each posting
// keeps its own value. Nothing is entered into tf until every term is
// weighed.
//
// With `absent` (a shard's), a term of df without postings here gets no row
// of its own: absent then holds the one row all such terms share, under the
// first of them, or nothing when there is none.
template <class Weight>
void weigh_terms(const WeightingInput& in, WeightTable& tf, WeightTable* absent,
                 Weight weight) {
    const uint64_t n = in.n_docs;
    const Background background = make_background(
        n, [&](uint64_t i) { return weight(0.0, static_cast<double>(in.dl[i])); });
    const bool counts = in.mode == TfMode::count;
    std::shared_ptr<DocWeights> present;
    if (!counts) {
        present = std::make_shared<DocWeights>();
        present->resize(n);
        for (uint64_t i = 0; i < n; ++i) (*present)[i] = weight(1.0, static_cast<double>(in.dl[i]));
    }
    // Terms are weighed in blocks over the thread pool, then entered in df's
    // order. The postings of a large corpus are transposed in two parts of
    // the vocabulary, so that they never all exist at once: they are the
    // largest thing a build holds beside the model (a 4-byte document per
    // posting) and cost one more pass over the corpus to halve.
    constexpr size_t kBlock = 512;
    const size_t n_terms = in.df.size();
    std::vector<OwnedWeightRow> weighed(n_terms);
    for (OwnedWeightRow& w : weighed) {
        w.size = n;
        w.background = background;
    }
    const PackedDocTerms::TermCounts per_term = in.freq.documents_per_term(n, in.vocab_size);
    uint64_t total = 0;
    for (uint64_t c : per_term.total) total += c;
    const uint64_t part_limit = std::max(total / 2 + 1, in.one_part);
    for (uint32_t first = 0, last = 0; first < in.vocab_size; first = last) {
        for (uint64_t in_part = 0; last < in.vocab_size && (last == first || in_part + per_term.total[last] <= part_limit);) {
            in_part += per_term.total[last++];
        }
        const Postings postings = in.freq.transpose(n, first, last, per_term, counts);
        parallel_for((n_terms + kBlock - 1) / kBlock, [&](size_t, size_t block) {
            for (size_t i = block * kBlock, end = std::min(n_terms, i + kBlock); i < end; ++i) {
                const uint32_t term = in.df.key(i);
                const size_t count = postings.count(term);
                if (count == 0) continue;
                OwnedWeightRow& w = weighed[i];
                const uint32_t* docs = postings.begin(term);
                w.docs = DocBlocks::encode(docs, count);
                if (counts) {
                    const uint64_t* c = postings.counts.data() + postings.start(term);
                    w.values.resize(count);
                    for (size_t j = 0; j < count; ++j) {
                        w.values[j] = weight(static_cast<double>(c[j]), static_cast<double>(in.dl[docs[j]]));
                    }
                } else {
                    w.present = present;
                }
            }
        });
    }
    std::vector<uint32_t> keys(n_terms);
    for (size_t i = 0; i < n_terms; ++i) keys[i] = in.df.key(i);
    WeightTable shared;
    if (absent) {
        // Rows without postings leave; the first of them is the shared one.
        for (size_t i = 0; i < n_terms; ++i) {
            if (weighed[i].docs.size() != 0) continue;
            std::vector<OwnedWeightRow> one(1);
            one[0] = std::move(weighed[i]);
            shared = WeightTable::pack({keys[i]}, std::move(one));
            break;
        }
        drop_rows_without_postings(keys, weighed);
    }
    WeightTable table = WeightTable::assigned(tf, std::move(keys), std::move(weighed));
    tf.swap(table);
    if (absent) absent->swap(shared);
}

}  // namespace quillrank
