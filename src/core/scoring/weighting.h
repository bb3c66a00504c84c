// The shared weighting pass: statistics in, one compact vector per term out.
#pragma once

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/index/packed_terms.h"
#include "core/threads/interrupt.h"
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
// What every row of a weighting pass shares: the background (the formula
// for an absent term), and under presence the table of present weights.
struct SharedWeights {
    Background background;
    std::shared_ptr<DocWeights> present;
};
template <class Weight>
SharedWeights shared_weights(const WeightingInput& in, Weight weight) {
    const uint64_t n = in.n_docs;
    SharedWeights out;
    out.background = make_background(n, [&](uint64_t i) { return weight(0.0, static_cast<double>(in.dl[i])); });
    if (in.mode != TfMode::count) {
        out.present = std::make_shared<DocWeights>();
        out.present->resize(n);
        for (uint64_t i = 0; i < n; ++i) (*out.present)[i] = weight(1.0, static_cast<double>(in.dl[i]));
    }
    return out;
}

template <class Weight>
void weigh_terms(const WeightingInput& in, WeightTable& tf, WeightTable* absent,
                 Weight weight) {
    const uint64_t n = in.n_docs;
    const bool counts = in.mode == TfMode::count;
    SharedWeights shared_rows = shared_weights(in, weight);
    const Background& background = shared_rows.background;
    const std::shared_ptr<DocWeights>& present = shared_rows.present;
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

// The table weigh_terms() makes by presence from the rows' documents,
// docs_of(i) for row i (of term df.key(i)), called in order: every row with
// documents shares the present table, and every row the background.
template <class DocsOf>
WeightTable presence_table(const WeightingInput& in, const SharedWeights& shared, DocsOf docs_of) {
    const size_t n_terms = in.df.size();
    WeightTable::Builder b;
    b.reserve(n_terms);
    for (size_t i = 0; i < n_terms; ++i) {
        const DocList docs = docs_of(i);
        const WeightRow r{in.n_docs, &shared.background, docs, nullptr,
                          docs.empty() ? nullptr : shared.present->data(), false, nullptr};
        b.add(in.df.key(i), r, shared.present);
        if (i % 4096 == 4095) poll_interrupt();
    }
    return b.finish();
}

// weigh_terms() by presence, without a shard, for a corpus that is the
// corpus of `old` with documents [old_n, n_docs) appended, where `old` holds
// the rows a presence weighting gave its first old_n documents: the same
// table, with each old row's documents kept as they are encoded and the new
// documents' postings appended (DocBlocks::appended); the rows share the
// background and present table, evaluated as weigh_terms evaluates them.
// `tf` is empty before (a new object's). False, with tf as it was, when
// `old` is not such a table (one row per key of df in df's order, each
// sharing a present table and listing as many documents below old_n as df
// counts there): a table read from a pickle or assigned may keep other
// documents, and a full pass weighs it.
template <class Weight>
bool weigh_appended(const WeightingInput& in, const WeightTable& old, uint64_t old_n, WeightTable& tf,
                    Weight weight) {
    if (in.mode != TfMode::presence || old.size() > in.df.size()) return false;
    for (size_t i = 0; i < old.size(); ++i) {
        if (old.key(i) != in.df.key(i)) return false;
    }
    const uint64_t n = in.n_docs;
    // The new documents' postings by term (CSR), ascending.
    std::vector<uint64_t> offsets(size_t{in.vocab_size} + 1, 0);
    for (uint64_t d = old_n; d < n; ++d) in.freq.for_each(d, [&](uint32_t t, uint64_t) { ++offsets[t + 1]; });
    for (size_t t = 0; t < in.vocab_size; ++t) offsets[t + 1] += offsets[t];
    std::vector<uint32_t> docs(offsets.back());
    {
        std::vector<uint64_t> at(offsets.begin(), offsets.end() - 1);
        for (uint64_t d = old_n; d < n; ++d) {
            in.freq.for_each(d, [&](uint32_t t, uint64_t) { docs[at[t]++] = static_cast<uint32_t>(d); });
        }
    }
    const size_t n_terms = in.df.size();
    for (size_t i = 0; i < n_terms; ++i) {
        if (i >= old.size()) continue;
        const uint32_t term = in.df.key(i);
        const WeightRow r = old.row(i);
        const size_t added = offsets[term + 1] - offsets[term];
        if (r.size != old_n || r.dense || (!r.present && !r.docs.empty()) ||
            (!r.docs.empty() && r.docs.back() >= old_n) ||
            static_cast<double>(r.docs.size() + added) != in.df.value(i)) {
            return false;
        }
    }
    const SharedWeights shared = shared_weights(in, weight);
    // The rows that grow are encoded again (their old whole blocks copied),
    // over the thread pool; the others keep their bytes.
    std::vector<size_t> growing;
    for (size_t i = 0; i < n_terms; ++i) {
        const uint32_t term = in.df.key(i);
        if (offsets[term + 1] != offsets[term]) growing.push_back(i);
    }
    std::vector<DocBlocks> grown(growing.size());
    constexpr size_t kBlock = 512;
    parallel_for((growing.size() + kBlock - 1) / kBlock, [&](size_t, size_t block) {
        for (size_t g = block * kBlock, end = std::min(growing.size(), g + kBlock); g < end; ++g) {
            const size_t i = growing[g];
            const uint32_t term = in.df.key(i);
            const DocList before = i < old.size() ? old.row(i).docs : DocList();
            grown[g] = DocBlocks::appended(before, docs.data() + offsets[term], offsets[term + 1] - offsets[term]);
        }
    });
    size_t g = 0;
    WeightTable table = presence_table(in, shared, [&](size_t i) {
        const bool grows = g < growing.size() && growing[g] == i;
        return grows ? grown[g++].list() : i < old.size() ? old.row(i).docs : DocList();
    });
    tf.swap(table);
    return true;
}

// weigh_terms() by presence, without a shard, for the corpus of `old` (as
// weigh_appended() takes it, of old_n documents) less the documents that
// `removed` marks: row i, of term df.key(i), is old's row of term
// old_term[i], its documents that remain renumbered as they now stand.
// False, with tf as it was, when `old` is not such a table.
template <class Weight>
bool weigh_kept(const WeightingInput& in, const WeightTable& old, uint64_t old_n, const std::vector<char>& removed,
                const std::vector<uint32_t>& old_term, WeightTable& tf, Weight weight) {
    if (in.mode != TfMode::presence) return false;
    std::vector<uint32_t> now_at(old_n);
    uint64_t first_removed = old_n;
    for (uint64_t d = 0, kept = 0; d < old_n; ++d) {
        if (removed[d]) {
            first_removed = std::min(first_removed, d);
        } else {
            now_at[d] = static_cast<uint32_t>(kept++);
        }
    }
    const size_t n_terms = in.df.size();
    std::vector<DocBlocks> kept_docs(n_terms);
    std::atomic<bool> unlike{false};
    constexpr size_t kBlock = 512;
    parallel_for((n_terms + kBlock - 1) / kBlock, [&](size_t, size_t block) {
        std::vector<uint32_t> docs;
        for (size_t i = block * kBlock, end = std::min(n_terms, i + kBlock); i < end && !unlike; ++i) {
            const std::optional<WeightRow> r = old.find(old_term[i]);
            if (!r || r->size != old_n || r->dense || (!r->present && !r->docs.empty())) {
                unlike = true;
                return;
            }
            docs.clear();
            if (!r->docs.empty() && r->docs.back() < first_removed) {
                if (static_cast<double>(r->docs.size()) != in.df.value(i)) unlike = true;
                kept_docs[i] = DocBlocks::copy_of(r->docs);
                continue;
            }
            r->docs.for_each(r->docs.size(), [&](size_t, uint32_t d) {
                if (d < old_n && !removed[d]) docs.push_back(now_at[d]);
            });
            if (static_cast<double>(docs.size()) != in.df.value(i)) unlike = true;
            kept_docs[i] = DocBlocks::encode(docs.data(), docs.size());
        }
    });
    if (unlike) return false;
    const SharedWeights shared = shared_weights(in, weight);
    WeightTable table = presence_table(in, shared, [&](size_t i) { return kept_docs[i].list(); });
    tf.swap(table);
    return true;
}

}  // namespace quillrank
