#include "model/BM25F.h"

#include "model/compact_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/counting.h"
#include "core/interrupt.h"
#include "core/parallel.h"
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
    // Each field is counted in a vocabulary of its own and then entered into
    // the model's, in its order of first occurrence: the ids, counts and
    // tables are those of counting the fields one after the other, while
    // nothing per field is as long as the vocabulary. A shard's fields share
    // one scratch table by term id.
    FieldTerms dfs;
    std::vector<uint64_t> scratch;
    for (size_t i = 0; i < field_n; ++i) {
        poll_interrupt();
        const Corpus& field = corpus[i];
        const uint64_t n = field.size();
        doc_n = n;
        std::vector<uint64_t> lengths(n);
        uint64_t suml = 0;
        for (uint64_t d = 0; d < n; ++d) suml += lengths[d] = field.length(d);
        MergedCounts counts = count_alone(field);
        const uint32_t terms = counts.vocab.size();
        std::vector<uint32_t> keys(terms);
        std::vector<double> values(terms);
        bool same_ids = true;
        for (uint32_t t = 0; t < terms; ++t) {
            keys[t] = vocab.intern(counts.vocab.term(t));
            values[t] = static_cast<double>(counts.df[t]);
            same_ids &= keys[t] == t;
        }
        counts.vocab = Vocabulary();
        if (!same_ids) counts.freq.renumber(keys);
        double field_avg = static_cast<double>(suml) / static_cast<double>(n);
        if (shard_stats) {
            shard_df(i, field_n, suml, keys, values, scratch);
            field_avg = static_cast<double>(shard_stats->total_len[i]) / static_cast<double>(stats_n);
        }
        dfs.add_field(keys.data(), values.data(), keys.size());
        for (uint32_t t : keys) total_df[t] += 1.0;
        field_dl.push_back(std::move(lengths));
        field_avgdl.push_back(field_avg);
        field_freq.emplace_back();
        field_freq.back().swap(counts.freq);
    }
    dfs.finish();
    field_df.swap(dfs);
    set_tf(field_n, k_, b_, w_);
    set_idf();
}

namespace {

// The documents [0, n) of every (term, field) pair of field_df among its
// first field_n fields, numbered as FieldTerms::pair_of() numbers them:
// built field by field, each field costing its own terms and postings.
struct FieldPostings {
    std::vector<uint64_t> offsets;  // by pair: offsets[p] .. offsets[p + 1] index docs
    std::vector<uint32_t> docs;
    std::vector<uint64_t> counts;  // beside docs, when asked for

    size_t count(uint64_t pair) const { return offsets[pair + 1] - offsets[pair]; }
    const uint32_t* begin(uint64_t pair) const { return docs.data() + offsets[pair]; }

    FieldPostings(const FieldTerms& df, const std::vector<PackedDocTerms>& freq, size_t field_n, uint64_t n,
                  uint32_t vocab_size, bool with_counts) {
        // Each worker marks the terms of the field at hand in a table by
        // term id (the pair's number + 1), cleared again after the field.
        const size_t workers = workers_for(field_n);
        std::vector<std::vector<uint64_t>> marks(workers);
        auto each_field = [&](auto visit) {
            parallel_for(field_n, [&](size_t worker, size_t f) {
                std::vector<uint64_t>& mark = marks[worker];
                if (mark.size() < vocab_size) mark.assign(vocab_size, 0);
                for (uint64_t e = df.begin(f); e < df.end(f); ++e) {
                    const uint32_t t = df.key(e);
                    const FieldTerms::Span fields = df.fields_of(t);
                    mark[t] = df.pair_of(t) + (std::lower_bound(fields.begin(), fields.end(), f) - fields.begin()) + 1;
                }
                const PackedDocTerms& p = freq[f];
                for (uint64_t d = 0; d < n; ++d) {
                    p.for_each(d, [&](uint32_t t, uint64_t c) {
                        if (t < vocab_size && mark[t]) visit(mark[t] - 1, static_cast<uint32_t>(d), c);
                    });
                    if (d % 65536 == 65535 && worker == 0) poll_interrupt();
                }
                for (uint64_t e = df.begin(f); e < df.end(f); ++e) mark[df.key(e)] = 0;
            }, workers);
        };
        // Pairs of one field are that field's alone, so fields fill their
        // counts and places side by side.
        offsets.assign(df.pairs() + 1, 0);
        each_field([&](uint64_t pair, uint32_t, uint64_t) { ++offsets[pair + 1]; });
        for (size_t p = 1; p < offsets.size(); ++p) offsets[p] += offsets[p - 1];
        docs.resize(offsets.back());
        if (with_counts) counts.resize(docs.size());
        std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
        each_field([&](uint64_t pair, uint32_t d, uint64_t c) {
            const uint64_t at = next[pair]++;
            docs[at] = d;
            if (with_counts) counts[at] = c;
        });
    }
};

}  // namespace

void BM25F::set_tf(uint64_t field_n, double k_, std::vector<double> b_, std::vector<double> w_) {
    const uint64_t n = doc_n;
    const size_t stored = std::min({field_df.fields(), field_freq.size(), field_dl.size(), field_avgdl.size()});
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

    const uint32_t vocab_size = vocab.size();
    const bool counts = tf_mode == TfMode::count;
    const FieldPostings postings(field_df, field_freq, field_n, n, vocab_size, counts);
    // The fields of term t that take part: the first of field_df's fields
    // for it, in field order, and the number of its first pair.
    auto fields_of = [&](uint32_t t, size_t& count) {
        const FieldTerms::Span all = field_df.fields_of(t);
        count = std::lower_bound(all.begin(), all.end(), static_cast<uint32_t>(field_n)) - all.begin();
        return all.first;
    };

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
    // each field's contribution in field order, then the saturation. The
    // term's postings in its f-th field are those of pair `first + f`.
    auto weigh = [&](uint64_t first, const uint32_t* fields, size_t count, const WeightRow* before, uint64_t j,
                     double earlier) {
        bool started = before != nullptr;
        double x = earlier;
        for (size_t f = 0; f < count; ++f) {
            const uint32_t* begin = postings.begin(first + f);
            const uint32_t* end = begin + postings.count(first + f);
            const uint32_t* at = std::lower_bound(begin, end, static_cast<uint32_t>(j));
            const bool found = at != end && *at == j;
            const double frequency =
                !found ? 0.0 : term_frequency(tf_mode, counts ? postings.counts[at - postings.docs.data()] : 1);
            const double v = contribution(fields[f], frequency, j);
            x = started ? x + v : v;
            started = true;
        }
        return saturate(x);
    };

    std::vector<uint32_t> result_keys;
    std::vector<WeightVector> results;
    auto build = [&](uint64_t first, const uint32_t* fields, size_t count, const WeightRow* before) {
        WeightVector out;
        if (before && (before->dense || before->size > n)) {
            // Kept dense or longer than the corpus: entries past doc_n stay
            // as they are, so work on the plain vector.
            std::vector<double> v(before->size);
            before->materialize(v.data());
            for (uint64_t j = 0; j < n; ++j) v[j] = weigh(first, fields, count, before, j, v[j]);
            out = pack_weights(compress_weights(v.data(), v.size()));
        } else {
            out.size = n;
            out.background = background_for(fields, count, before);
            std::vector<uint32_t> docs;
            for (size_t f = 0; f < count; ++f) {
                docs.insert(docs.end(), postings.begin(first + f), postings.begin(first + f) + postings.count(first + f));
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
                out.values.push_back(weigh(first, fields, count, before, j, earlier));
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
    // The earlier row of each key (absent_row's, found once for all keys:
    // a model of many fields may have as many keys as terms).
    std::map<std::string, size_t> earlier_absent;
    if (shard) {
        for (size_t i = 0; i < absent_tf.size(); ++i) {
            if (const std::optional<std::string> key = absent_key(absent_tf.key(i))) earlier_absent.emplace(*key, i);
        }
    }
    for (uint32_t t = 0; t < vocab_size; ++t) {
        size_t count;
        const uint32_t* fields = fields_of(t, count);
        if (!count) continue;
        const uint64_t first = field_df.pair_of(t);
        const std::optional<WeightRow> before = tf.find(t);
        bool lacking = shard && !before;
        for (size_t f = 0; f < count && lacking; ++f) lacking = postings.count(first + f) == 0;
        if (!lacking) {
            result_keys.push_back(t);
            results.push_back(build(first, fields, count, before ? &*before : nullptr));
        } else if (const std::optional<std::string> key = absent_key(t); absent_keys.insert(key.value_or("")).second) {
            const auto earlier = key ? earlier_absent.find(*key) : earlier_absent.end();
            const std::optional<WeightRow> row =
                earlier != earlier_absent.end() ? std::optional<WeightRow>(absent_tf.row(earlier->second)) : std::nullopt;
            absent_terms.push_back(t);
            absent.push_back(build(first, fields, count, row ? &*row : nullptr));
        }
        if (t % 4096 == 4095) poll_interrupt();
    }
    for (size_t e = 0; e < tf.size(); ++e) {
        const uint32_t t = tf.key(e);
        size_t count = 0;
        if (t < vocab_size) fields_of(t, count);
        if (count == 0) {
            const WeightRow before = tf.row(e);
            result_keys.push_back(t);
            results.push_back(build(0, nullptr, 0, &before));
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
    // The fields holding the term, four bytes each.
    const FieldTerms::Span fields = field_df.fields_of(term);
    if (fields.count == 0) return std::string();
    return std::string(reinterpret_cast<const char*>(fields.first), fields.count * sizeof(uint32_t));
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
    std::vector<uint64_t> seen;
    uint64_t stamp = 0;
    for (const DocTermEntries& f : fields) out.push_back(PackedDocTerms::pack(doc_term_counts(f, seen, stamp)));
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
    field_df.mark(live);
    for (const auto& c : field_freq) c.mark(live);
}

void BM25F::renumber_terms(const std::vector<uint32_t>& new_id) {
    Base::renumber_terms(new_id);
    total_df.renumber(new_id);
    field_df.renumber(new_id);
    for (auto& c : field_freq) c.renumber(new_id);
}

}  // namespace quillrank

namespace quillrank {

// The fields agree with each other and cover doc_n documents: an error
// message, or "".
static std::string field_consistency(uint64_t n, const std::vector<std::vector<uint64_t>>& dls,
                                     const std::vector<double>& avgdls, const std::vector<PackedDocTerms>& freqs,
                                     const FieldTerms& dfs) {
    const size_t fields = dls.size();
    if (fields == 0 && n > 0) return "'doc_n' = " + std::to_string(n) + " documents but no fields hold them";
    if (avgdls.size() != fields || freqs.size() != fields || dfs.fields() != fields) {
        return "per-field entries disagree: 'field_dl' has " + std::to_string(fields) + ", 'field_avgdl' " +
               std::to_string(avgdls.size()) + ", 'field_freq' " + std::to_string(freqs.size()) + " and 'field_df' " +
               std::to_string(dfs.fields()) + " fields";
    }
    for (size_t i = 0; i < fields; ++i) {
        if (i % 65536 == 65535) poll_interrupt();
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
