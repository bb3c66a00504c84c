#include "model/BM25T.h"

#include "model/compact_model.h"

#include "core/threads/interrupt.h"
#include "core/util/text.h"
#include "model/model_file.h"

#include <cmath>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillrank {

namespace {

// The search itself. df_of() is called where the search reads the term's
// document frequency, so that a missing word is entered only when the search
// gets that far.
template <class DfOf>
double optimal_k(double k, double sum_log_c, double eps, uint32_t max_iter, DfOf df_of) {
    if (max_iter == 0) return k;
    double alpha = 1.0;
    double upper_bound = k;
    for (uint32_t it = 0; it < max_iter; ++it) {
        if ((it & 0xffff) == 0xffff) poll_interrupt();
        double g_value;
        double g_prime;
        if (k > 1) {
            g_value = (k / (k - 1)) * std::log(k);
            g_prime = ((k - 1) - std::log(k)) / ((k - 1) * (k - 1));
        } else {
            g_value = k;
            g_prime = 0.0;
        }
        if (std::fabs(g_prime) < eps) return k;
        const double target = (1.0 + sum_log_c) / df_of();
        const double f_value = (g_value - target) * (g_value - target);
        const double f_prime = 2 * (g_value - target) * g_prime;
        if (f_prime < eps) return k;
        const double k_new = k - f_value / f_prime;
        const double step = std::fabs(k_new - k);
        if (step < eps) return k_new;
        if (step < upper_bound) {
            upper_bound = step;
            k = k_new;
        } else {
            alpha = alpha * 0.5;
            k = k - alpha * (f_value / f_prime);
        }
    }
    return k;
}

// A missing term weighs 0 * (optk + 1) / (optk * L + 0). For a finite,
// non-zero optk whose product with the smallest finite non-zero |L|,
// `min_norm`, does not underflow, that value depends on optk only through the
// numerator's bits and optk's sign: every other factor is decided by L alone.
// Terms agreeing on those share one background; any other optk gets its own.
std::string background_key(double optk, double min_norm) {
    const bool regular = std::isfinite(optk) && optk != 0 && std::fabs(optk) * min_norm != 0;
    const uint64_t bits = regular ? bits_of(0.0 * (optk + 1)) : bits_of(optk);
    std::string key(1, regular ? (std::signbit(optk) ? '-' : '+') : '=');
    key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    return key;
}

// Adds the ln c of one posting, `frequency` in a document of length `dl`,
// onto `sum`: the one expression both a model of the whole corpus and the
// fold over its shards evaluate, so that their sums agree bit for bit.
inline void add_log_c(double& sum, double frequency, uint64_t dl, double avg, double b) {
    const double c = frequency / ((static_cast<double>(dl) / avg) * b + (1 - b));
    if (c > 0) sum += std::log(c);
}

// "b = 0.750000 and tf=\"presence\"", for messages about folded sums.
std::string weighting(double b, TfMode mode) {
    return "b = " + std::to_string(b) + " and tf=" + (mode == TfMode::count ? "\"count\"" : "\"presence\"");
}

// Whether the sums of `stats` were folded with b and weighting `mode`.
bool folded_alike(const ShardStats& stats, double b, TfMode mode) {
    return same_bits(stats.folded_b, b) && stats.folded_tf == mode;
}

}  // namespace

std::optional<std::string> BM25T::absent_key(uint32_t term) const {
    const double* optk = optk_set.find(term);
    if (!optk || !df.contains(term)) return std::nullopt;
    return background_key(*optk, absent_norm);
}

void BM25T::fold_log_c(const Corpus& corpus, const ShardStats& stats, double b_, TfMode mode,
                       TermEntries<double>& carry, uint64_t& folded_docs) {
    if (stats.fields() != 1) throw std::invalid_argument("BM25T needs the statistics of a corpus of one field");
    if (stats.sum_log_c && !folded_alike(stats, b_, mode)) {
        throw std::invalid_argument("the statistics were folded with " + weighting(stats.folded_b, stats.folded_tf) +
                                    "; fold every shard alike");
    }
    if (corpus.size() > stats.doc_n - std::min(folded_docs, stats.doc_n)) {
        throw std::invalid_argument("the statistics count " + std::to_string(stats.doc_n) + " documents, and " +
                                    std::to_string(folded_docs) + " were folded before these " +
                                    std::to_string(corpus.size()));
    }
    Base shard;
    shard.init(corpus);
    const double avg = average_length(stats.total_len[0], stats.doc_n);
    const uint32_t vocab_size = shard.vocab.size();
    std::vector<double> sums(vocab_size, 0.0);
    std::vector<char> carried(vocab_size, 0);
    TermEntries<double> out;
    for (size_t i = 0; i < carry.values.size(); ++i) {
        const uint32_t t = shard.vocab.find(carry.terms[i]);
        if (t != Vocabulary::npos && !carried[t]) {
            carried[t] = 1;
            sums[t] = carry.values[i];
        }
    }
    const Postings postings = shard.freq.transpose(corpus.size(), vocab_size, mode == TfMode::count);
    for (uint32_t t = 0; t < vocab_size; ++t) {
        const size_t count = postings.count(t);
        const uint32_t* docs = count ? postings.begin(t) : nullptr;
        const size_t first = count ? postings.start(t) : 0;
        for (size_t j = 0; j < count; ++j) {
            const double frequency = term_frequency(mode, mode == TfMode::count ? postings.counts[first + j] : 1);
            add_log_c(sums[t], frequency, shard.dl[docs[j]], avg, b_);
        }
        if (t % 1024 == 1023) poll_interrupt();
    }
    // The carried terms in their order, then this shard's new ones.
    out.terms.reserve(carry.values.size() + vocab_size, 0);
    out.values.reserve(carry.values.size() + vocab_size);
    for (size_t i = 0; i < carry.values.size(); ++i) {
        const uint32_t t = shard.vocab.find(carry.terms[i]);
        out.terms.push_back(carry.terms[i]);
        out.values.push_back(t != Vocabulary::npos && carried[t] == 1 ? sums[t] : carry.values[i]);
        if (t != Vocabulary::npos) carried[t] = 2;  // a repeated entry keeps its value
    }
    for (uint32_t t = 0; t < vocab_size; ++t) {
        if (carried[t]) continue;
        out.terms.push_back(shard.vocab.term(t));
        out.values.push_back(sums[t]);
    }
    carry = std::move(out);
    folded_docs += corpus.size();
}

double BM25T::compute_optimal_k(std::string_view word, double k_, double sum_log_c, double eps_,
                                uint32_t max_iter_) {
    // The search reads df[word] without entering it; a missing word is
    // entered once the search is done, so an interrupted one changes nothing.
    const uint32_t id = vocab.find(word);
    const double* value = id == Vocabulary::npos ? nullptr : df.find(id);
    bool df_read = false;
    const double found = optimal_k(k_, sum_log_c, eps_, max_iter_, [&]() {
        df_read = true;
        return value ? *value : 0.0;
    });
    if (df_read && !value) df[vocab.intern(word)];
    return found;
}

void BM25T::check_shard_weighting(double b_, TfMode mode) const {
    if (stats_n == 0 || (same_bits(b_, b) && mode == tf_mode)) return;
    throw std::invalid_argument("this shard's sums of ln c were folded with " + weighting(b, tf_mode) +
                                "; to weigh with " + weighting(b_, mode) +
                                ", fold the statistics again with BM25T.fold_log_c and build the shard anew");
}

void BM25T::set_tf(double k_, double b_, double eps_, uint32_t max_iter_, TfMode mode) {
    check_shard_weighting(b_, mode);
    weigh_optimal_k(k_, b_, eps_, max_iter_, mode);
}

void BM25T::weigh_optimal_k(double k_, double b_, double eps_, uint32_t max_iter_, TfMode mode) {
    const WeightingInput in = weighting_input(mode);
    const uint64_t n = in.n_docs;
    const double avg = avgdl;
    auto norm = [&](uint64_t doc) { return static_cast<double>(in.dl[doc]) * b_ / avg + (1 - b_); };
    auto weight = [&](double optk, double v, uint64_t doc) {
        return v * (optk + 1) / (optk * norm(doc) + v);
    };

    // Terms with the same background_key share one background, evaluated in
    // full for the first of them.
    double min_norm = INFINITY;
    for (uint64_t d = 0; d < n; ++d) {
        const double l = std::fabs(norm(d));
        if (l != 0 && std::isfinite(l) && l < min_norm) min_norm = l;
    }
    std::unordered_map<std::string, Background> backgrounds;
    auto background_for = [&](double optk) -> const Background& {
        const std::string key = background_key(optk, min_norm);
        auto it = backgrounds.find(key);
        if (it == backgrounds.end()) {
            it = backgrounds.emplace(key, make_background(n, [&](uint64_t d) { return weight(optk, 0.0, d); })).first;
        }
        return it->second;
    };
    // A shard takes each term's sum from its statistics, and keeps one row
    // for each kind of term it lacks (absent_tf).
    const bool shard = stats_n != 0;
    std::vector<uint32_t> absent_terms;
    std::vector<OwnedWeightRow> absent;
    std::unordered_set<std::string> absent_seen;

    // Every term is searched and weighed before any member changes, so an
    // interrupted search (max_iter may be large) leaves the model as it was.
    const Postings postings = in.freq.transpose(n, in.vocab_size, in.mode == TfMode::count);
    auto frequency = [&](size_t at) {
        return term_frequency(in.mode, in.mode == TfMode::count ? postings.counts[at] : 1);
    };
    std::vector<double> optks(df.size());
    std::vector<OwnedWeightRow> weighed(df.size());
    for (size_t i = 0; i < df.size(); ++i) {
        const uint32_t term = df.key(i);
        const size_t count = postings.count(term);
        const uint32_t* docs = count ? postings.begin(term) : nullptr;
        double sum_log_c = 0.0;
        const size_t first = count ? postings.start(term) : 0;
        if (shard) {
            const double* whole = shard_log_c.find(term);
            if (!whole) {
                throw std::invalid_argument("the shard's statistics hold no sum of log c for term " +
                                            quote_term(vocab.term(term)));
            }
            sum_log_c = *whole;
        } else {
            for (size_t j = 0; j < count; ++j) add_log_c(sum_log_c, frequency(first + j), in.dl[docs[j]], avg, b_);
        }
        const double optk = optimal_k(k_, sum_log_c, eps_, max_iter_, [&]() { return df.value(i); });
        optks[i] = optk;
        OwnedWeightRow& w = weighed[i];
        w.size = n;
        w.background = background_for(optk);
        w.docs = DocBlocks::encode(docs, count);
        w.values.resize(count);
        for (size_t j = 0; j < count; ++j) w.values[j] = weight(optk, frequency(first + j), docs[j]);
        if (shard && count == 0 && absent_seen.insert(background_key(optk, min_norm)).second) {
            absent_terms.push_back(term);
            absent.push_back(std::move(w));
        }
        if (i % 1024 == 1023) poll_interrupt();
    }
    std::vector<uint32_t> keys(df.size());
    for (size_t i = 0; i < df.size(); ++i) keys[i] = df.key(i);
    if (shard) drop_rows_without_postings(keys, weighed);
    WeightTable table = WeightTable::assigned(tf, std::move(keys), std::move(weighed));
    WeightTable absent_table;
    if (shard) absent_table = WeightTable::pack(std::move(absent_terms), std::move(absent));
    for (size_t i = 0; i < df.size(); ++i) optk_set.assign(df.key(i), optks[i]);
    tf.swap(table);
    if (shard) {
        absent_tf.swap(absent_table);
        absent_norm = min_norm;
    }
    tf_mode = mode;
}

void BM25T::assign_optk_set(const TermEntries<double>& entries) {
    TermTable<double> table = term_table(entries);
    optk_set.swap(table);
    release_unused_terms();
}

void BM25T::set_model(const Corpus& corpus, double k_, double b_, double eps_, uint32_t max_iter_,
                      const BuildOptions& options) {
    clear_model();
    optk_set.clear();
    shard_log_c.clear();
    absent_norm = 0.0;
    k = k_;
    b = b_;
    eps = eps_;
    max_iter = max_iter_;
    init(corpus, options.shard_stats);
    if (options.shard_stats) take_log_c_sums(*options.shard_stats, options.tf);
    set_idf();
    weigh_optimal_k(k_, b_, eps_, max_iter_, options.tf);
}

std::unique_ptr<Base> BM25T::empty_alike() const {
    auto next = std::make_unique<BM25T>();
    next->k = k;
    next->b = b;
    next->eps = eps;
    next->max_iter = max_iter;
    return next;
}

void BM25T::take_log_c_sums(const ShardStats& s, TfMode mode) {
    if (!s.sum_log_c || s.folded_docs != s.doc_n) {
        throw std::invalid_argument("BM25T needs each term's sum of log c over the whole corpus: fold the "
                                    "statistics over every shard in order with BM25T.fold_log_c (" +
                                    std::to_string(s.folded_docs) + " of " + std::to_string(s.doc_n) +
                                    " documents folded)");
    }
    if (!folded_alike(s, b, mode)) {
        throw std::invalid_argument("the statistics were folded with " + weighting(s.folded_b, s.folded_tf) +
                                    "; build with the same, or fold them again");
    }
    shard_log_c.clear();
    shard_log_c.reserve(s.sum_log_c->values.size());
    for (size_t i = 0; i < s.sum_log_c->values.size(); ++i) {
        const uint32_t t = vocab.intern(s.sum_log_c->terms[i]);
        if (!shard_log_c.contains(t)) shard_log_c.assign(t, s.sum_log_c->values[i]);
    }
}

void BM25T::describe(Members& m) {
    Base::describe(m);
    m.number("k", k, at(0));
    m.number("b", b, at(1));
    m.number("eps", eps, at(2));
    m.count32("max_iter", max_iter, at(3));
    m.terms("optk_set", optk_set, at(4));
    m.optional_terms("sum_log_c", shard_log_c, at(20));
    m.optional_number("absent_norm", absent_norm, stats_n != 0, at(21));
}

}  // namespace quillrank
