#include "model/BM25F.h"

#include "model/compact_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/text.h"
#include "model/model_file.h"

namespace quillrank {

void BM25F::set_model(const FieldCorpus& corpus, double k_, std::vector<double> b_, std::vector<double> w_) {
    check_same_documents(corpus);
    const size_t field_n = corpus.size();
    b_.resize(field_n, 0.75);
    w_.resize(field_n, 1.0);

    clear_model();
    field_dl.clear();
    field_avgdl.clear();
    total_df.clear();
    field_df.clear();
    field_freq.clear();
    k = k_;
    b = b_;
    w = w_;
    for (size_t i = 0; i < field_n; ++i) {
        const Corpus& field = corpus[i];
        init(field, i, field_n);
        field_dl.emplace_back();
        field_dl.back().swap(dl);
        field_avgdl.push_back(avgdl);
        field_df.emplace_back();
        field_df.back().swap(df);
        field_freq.emplace_back();
        field_freq.back().swap(freq);
        const TermTable<double>& terms = field_df.back();
        for (size_t j = 0; j < terms.size(); ++j) total_df[terms.key(j)] += 1.0;
        avgdl = 0.0;
    }
    set_tf(field_n, k_, b_, w_);
    set_idf();
}

void BM25F::set_tf(uint64_t field_n, double k_, std::vector<double> b_, std::vector<double> w_) {
    const uint64_t n = doc_n;
    const size_t stored = std::min({field_df.size(), field_freq.size(), field_dl.size(), field_avgdl.size()});
    if (field_n > stored) {
        throw std::invalid_argument("field_n is " + std::to_string(field_n) + " but the model holds " +
                                    std::to_string(stored) + " fields");
    }
    if (b_.size() < field_n || w_.size() < field_n) {
        throw std::invalid_argument("b and w need one entry per field: field_n is " + std::to_string(field_n) +
                                    ", b has " + std::to_string(b_.size()) + " and w has " +
                                    std::to_string(w_.size()));
    }
    for (size_t i = 0; i < field_n; ++i) {
        if (field_dl[i].size() < n || field_freq[i].size() < n) {
            throw std::invalid_argument("field " + std::to_string(i) + " has " + std::to_string(field_dl[i].size()) +
                                        " lengths and " + std::to_string(field_freq[i].size()) +
                                        " term counts for " + std::to_string(n) + " documents");
        }
    }
    for (size_t t = 0; t < tf.size(); ++t) {
        if (tf.size_of(t) < n) {
            throw std::invalid_argument("tf vector of term " + quote_term(vocab.term(tf.key(t))) + " has " +
                                        std::to_string(tf.size_of(t)) + " entries but there are " +
                                        std::to_string(n) + " documents");
        }
    }
    if (n > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("too many documents to weight: " + std::to_string(n));
    }

    auto contribution = [&](size_t i, double frequency, uint64_t j) {
        return frequency * w_[i] / ((static_cast<double>(field_dl[i][j]) * b_[i]) / field_avgdl[i] + (1.0 - b_[i]));
    };
    auto saturate = [k_](double v) { return ((1.0 + k_) * v) / (k_ + v); };

    // The fields of each term, in field order (CSR by term id).
    const uint32_t vocab_size = vocab.size();
    std::vector<uint32_t> field_offsets(static_cast<size_t>(vocab_size) + 1, 0);
    for (size_t i = 0; i < field_n; ++i) {
        for (size_t j = 0; j < field_df[i].size(); ++j) ++field_offsets[field_df[i].key(j) + 1];
    }
    for (size_t t = 1; t < field_offsets.size(); ++t) field_offsets[t] += field_offsets[t - 1];
    std::vector<uint32_t> fields_of(field_offsets.back());
    {
        std::vector<uint32_t> next(field_offsets.begin(), field_offsets.end() - 1);
        for (size_t i = 0; i < field_n; ++i) {
            for (size_t j = 0; j < field_df[i].size(); ++j) fields_of[next[field_df[i].key(j)]++] = static_cast<uint32_t>(i);
        }
    }
    std::vector<Postings> postings;
    postings.reserve(field_n);
    const bool counts = tf_mode == TfMode::count;
    for (size_t i = 0; i < field_n; ++i) postings.push_back(field_freq[i].transpose(n, vocab_size, counts));

    // Documents where a term is absent from all of its fields weigh
    // saturate(earlier weight + the fields' zero-presence contributions): a
    // value that depends on the term only through its field set and the
    // background it had before, so terms agreeing on both share it.
    using Key = std::tuple<std::vector<uint32_t>, const void*, uint64_t, bool>;
    std::map<Key, Background> backgrounds;
    auto background_for = [&](const uint32_t* fields, size_t count, const WeightRow* before) -> const Background& {
        Key key{std::vector<uint32_t>(fields, fields + count), before ? before->background->exceptions.get() : nullptr,
                before ? bits_of(before->background->fill) : 0, before != nullptr};
        auto it = backgrounds.find(key);
        if (it != backgrounds.end()) return it->second;
        Background bg = make_background(n, [&](uint64_t j) {
            bool started = before != nullptr;
            double x = started ? before->background->at(j) : 0.0;
            for (size_t f = 0; f < count; ++f) {
                const double v = contribution(fields[f], 0.0, j);
                x = started ? x + v : v;
                started = true;
            }
            return saturate(x);
        });
        return backgrounds.emplace(std::move(key), std::move(bg)).first->second;
    };

    // Weight of one document: the earlier value (if the term had one), then
    // each field's contribution in field order, then the saturation.
    auto weigh = [&](uint32_t term, const uint32_t* fields, size_t count, const WeightRow* before, uint64_t j,
                     double earlier) {
        bool started = before != nullptr;
        double x = earlier;
        for (size_t f = 0; f < count; ++f) {
            const Postings& p = postings[fields[f]];
            const uint32_t* begin = p.begin(term);
            const uint32_t* end = begin + p.count(term);
            const uint32_t* at = std::lower_bound(begin, end, static_cast<uint32_t>(j));
            const bool found = at != end && *at == j;
            const double frequency = !found ? 0.0 : term_frequency(tf_mode, counts ? p.counts[at - p.docs.data()] : 1);
            const double v = contribution(fields[f], frequency, j);
            x = started ? x + v : v;
            started = true;
        }
        return saturate(x);
    };

    std::vector<uint32_t> result_keys;
    std::vector<WeightVector> results;
    auto build = [&](uint32_t term, const uint32_t* fields, size_t count, const WeightRow* before) {
        WeightVector out;
        if (before && (before->dense || before->size > n)) {
            // Kept dense or longer than the corpus: entries past doc_n stay
            // as they are, so work on the plain vector.
            std::vector<double> v(before->size);
            before->materialize(v.data());
            for (uint64_t j = 0; j < n; ++j) v[j] = weigh(term, fields, count, before, j, v[j]);
            out = pack_weights(compress_weights(v.data(), v.size()));
        } else {
            out.size = n;
            out.background = background_for(fields, count, before);
            std::vector<uint32_t> docs;
            for (size_t f = 0; f < count; ++f) {
                const Postings& p = postings[fields[f]];
                docs.insert(docs.end(), p.begin(term), p.begin(term) + p.count(term));
            }
            std::vector<uint32_t> earlier_docs;
            if (before) before->docs.for_each(before->docs.size(), [&](size_t, uint32_t d) { earlier_docs.push_back(d); });
            docs.insert(docs.end(), earlier_docs.begin(), earlier_docs.end());
            std::sort(docs.begin(), docs.end());
            docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
            out.values.reserve(docs.size());
            size_t e = 0;  // the earlier postings, walked beside docs
            for (uint32_t j : docs) {
                double earlier = 0.0;
                if (before) {
                    while (e < earlier_docs.size() && earlier_docs[e] < j) ++e;
                    earlier = e < earlier_docs.size() && earlier_docs[e] == j ? before->value(e, j) : before->background->at(j);
                }
                out.values.push_back(weigh(term, fields, count, before, j, earlier));
            }
            out.docs = DocBlocks::encode(docs.data(), docs.size());
        }
        return out;
    };

    // A shard weighs the terms it lacks once for each key (absent_key), on
    // what the first of them had before.
    const bool shard = stats_n != 0;
    std::vector<uint32_t> absent_terms;
    std::vector<WeightVector> absent;
    std::set<std::string> absent_keys;
    for (uint32_t t = 0; t < vocab_size; ++t) {
        const size_t count = field_offsets[t + 1] - field_offsets[t];
        if (!count) continue;
        const uint32_t* fields = fields_of.data() + field_offsets[t];
        const std::optional<WeightRow> before = tf.find(t);
        bool lacking = shard && !before;
        for (size_t f = 0; f < count && lacking; ++f) lacking = postings[fields[f]].count(t) == 0;
        if (!lacking) {
            result_keys.push_back(t);
            results.push_back(build(t, fields, count, before ? &*before : nullptr));
        } else if (absent_keys.insert(absent_key(t).value_or("")).second) {
            const std::optional<WeightRow> row = absent_row(t);
            absent_terms.push_back(t);
            absent.push_back(build(t, fields, count, row ? &*row : nullptr));
        }
    }
    for (size_t e = 0; e < tf.size(); ++e) {
        const uint32_t t = tf.key(e);
        if (t >= vocab_size || field_offsets[t + 1] == field_offsets[t]) {
            const WeightRow before = tf.row(e);
            result_keys.push_back(t);
            results.push_back(build(t, nullptr, 0, &before));
        }
    }
    WeightTable table = WeightTable::assigned(tf, std::move(result_keys), std::move(results));
    WeightTable absent_table;
    if (shard) absent_table = WeightTable::pack(std::move(absent_terms), std::move(absent));
    tf.swap(table);
    if (shard) absent_tf.swap(absent_table);
}

std::optional<std::string> BM25F::absent_key(uint32_t term) const {
    if (!total_df.contains(term)) return std::nullopt;
    std::string key;
    for (size_t i = 0; i < field_df.size(); ++i) key.push_back(field_df[i].contains(term) ? '1' : '0');
    return key;
}

void BM25F::set_idf() {
    const double log_n1 = std::log(static_cast<double>(idf_docs() + 1));
    for (size_t i = 0; i < total_df.size(); ++i) {
        idf.assign(total_df.key(i), log_n1 - std::log(total_df.value(i) + 0.5));
    }
}

std::vector<PackedDocTerms> BM25F::field_term_counts(const std::vector<DocTermEntries>& fields) {
    std::vector<PackedDocTerms> out;
    out.reserve(fields.size());
    for (const DocTermEntries& f : fields) out.push_back(PackedDocTerms::pack(doc_term_counts(f)));
    return out;
}

void BM25F::assign_total_df(const TermEntries<double>& entries) {
    TermTable<double> table = term_table(entries);
    total_df.swap(table);
    release_unused_terms();
}

void BM25F::assign_field_freq(const std::vector<DocTermEntries>& fields) {
    std::vector<PackedDocTerms> counts = field_term_counts(fields);
    field_freq.swap(counts);
    release_unused_terms();
}

void BM25F::mark_terms(std::vector<char>& live) const {
    Base::mark_terms(live);
    total_df.mark(live);
    for (const auto& t : field_df) t.mark(live);
    for (const auto& c : field_freq) c.mark(live);
}

void BM25F::renumber_terms(const std::vector<uint32_t>& new_id) {
    Base::renumber_terms(new_id);
    total_df.renumber(new_id);
    for (auto& t : field_df) t.renumber(new_id);
    for (auto& c : field_freq) c.renumber(new_id);
}

}  // namespace quillrank

namespace quillrank {

// The fields agree with each other and cover doc_n documents: an error
// message, or "".
static std::string field_consistency(uint64_t n, const std::vector<std::vector<uint64_t>>& dls,
                                     const std::vector<double>& avgdls, const std::vector<PackedDocTerms>& freqs,
                                     const std::vector<TermTable<double>>& dfs) {
    const size_t fields = dls.size();
    if (fields == 0 && n > 0) return "'doc_n' = " + std::to_string(n) + " documents but no fields hold them";
    if (avgdls.size() != fields || freqs.size() != fields || dfs.size() != fields) {
        return "per-field entries disagree: 'field_dl' has " + std::to_string(fields) + ", 'field_avgdl' " +
               std::to_string(avgdls.size()) + ", 'field_freq' " + std::to_string(freqs.size()) + " and 'field_df' " +
               std::to_string(dfs.size()) + " fields";
    }
    for (size_t i = 0; i < fields; ++i) {
        if (dls[i].size() < n || freqs[i].size() < n) {
            return "field " + std::to_string(i) + " has " + std::to_string(dls[i].size()) + " lengths and " +
                   std::to_string(freqs[i].size()) + " term counts for 'doc_n' = " + std::to_string(n) + " documents";
        }
    }
    return {};
}

void BM25F::save_model(const std::string& filepath) {
    file::Save(*this)
        .number("k", k)
        .numbers("b", b)
        .numbers("w", w)
        .count("doc_n", doc_n)
        .field_counts("field_dl", field_dl)
        .numbers("field_avgdl", field_avgdl)
        .field_doc_terms("field_freq", field_freq)
        .field_terms("field_df", field_df)
        .terms("total_df", total_df)
        .rows("tf", tf)
        .terms("idf", idf)
        .tf_mode()
        .shard()
        .write(filepath);
}

void BM25F::load_pickle(io::InputFile& in) {
    file::Load load(*this);
    load.number("k", k)
        .numbers("b", b)
        .numbers("w", w)
        .field_counts("field_dl", field_dl)
        .numbers("field_avgdl", field_avgdl)
        .doc_count("doc_n")
        .field_doc_terms("field_freq", field_freq)
        .terms("total_df", total_df)
        .field_terms("field_df", field_df)
        .weights("tf", tf)
        .terms("idf", idf)
        .tf_mode()
        .shard()
        .keep(df)
        .keep(freq);
    load.check([&]() -> std::string {
        return field_consistency(load.doc_n(), load.staged(field_dl), load.staged(field_avgdl), load.staged(field_freq),
                                 load.staged(field_df));
    });
    load.run(in);
}

void BM25F::compact_members(file::CompactMembers& m) {
    Base::compact_members(m);
    m.number("k", k);
    m.numbers("b", b);
    m.numbers("w", w);
    m.field_counts("field_dl", field_dl);
    m.numbers("field_avgdl", field_avgdl);
    m.terms("total_df", total_df);
    m.field_terms("field_df", field_df);
    m.field_doc_terms("field_freq", field_freq);
}

std::string BM25F::check_consistency() const {
    // The fields hold the lengths and counts; Base's own stay empty.
    std::string error = check_rows();
    if (error.empty()) error = field_consistency(doc_n, field_dl, field_avgdl, field_freq, field_df);
    return error;
}

}  // namespace quillrank
