#include "model/BM25T.h"

#include "model/compact_model.h"

#include "core/interrupt.h"
#include "model/model_file.h"

#include <cmath>
#include <map>
#include <unordered_map>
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

}  // namespace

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

void BM25T::set_tf(double k_, double b_, double eps_, uint32_t max_iter_) {
    const WeightingInput in = weighting_input();
    const uint64_t n = in.n_docs;
    const double avg = avgdl;
    auto norm = [&](uint64_t doc) { return static_cast<double>(in.dl[doc]) * b_ / avg + (1 - b_); };
    auto weight = [&](double optk, double v, uint64_t doc) {
        return v * (optk + 1) / (optk * norm(doc) + v);
    };

    // A missing term weighs 0 * (optk + 1) / (optk * L + 0). For a finite,
    // non-zero optk whose product with the smallest finite non-zero |L| does
    // not underflow, that value depends on optk only through the numerator's
    // bits and optk's sign: every other factor is decided by L alone. Terms
    // agreeing on those share one background; any other optk gets its own,
    // evaluated in full.
    double min_norm = INFINITY;
    for (uint64_t d = 0; d < n; ++d) {
        const double l = std::fabs(norm(d));
        if (l != 0 && std::isfinite(l) && l < min_norm) min_norm = l;
    }
    std::map<std::pair<uint64_t, bool>, Background> by_sign;
    std::unordered_map<uint64_t, Background> by_value;
    auto background_for = [&](double optk) -> const Background& {
        auto build = [&]() {
            return make_background(n, [&](uint64_t d) { return weight(optk, 0.0, d); });
        };
        const bool regular = std::isfinite(optk) && optk != 0 && std::fabs(optk) * min_norm != 0;
        if (regular) {
            const std::pair<uint64_t, bool> key{bits_of(0.0 * (optk + 1)), std::signbit(optk)};
            auto it = by_sign.find(key);
            if (it == by_sign.end()) it = by_sign.emplace(key, build()).first;
            return it->second;
        }
        auto it = by_value.find(bits_of(optk));
        if (it == by_value.end()) it = by_value.emplace(bits_of(optk), build()).first;
        return it->second;
    };

    // Every term is searched and weighed before any member changes, so an
    // interrupted search (max_iter may be large) leaves the model as it was.
    const Postings postings = in.freq.transpose(n, in.vocab_size, in.mode == TfMode::count);
    auto frequency = [&](size_t at) {
        return term_frequency(in.mode, in.mode == TfMode::count ? postings.counts[at] : 1);
    };
    std::vector<double> optks(df.size());
    std::vector<WeightVector> weighed(df.size());
    for (size_t i = 0; i < df.size(); ++i) {
        const uint32_t term = df.key(i);
        const size_t count = postings.count(term);
        const uint32_t* docs = count ? postings.begin(term) : nullptr;
        double sum_log_c = 0.0;
        const size_t first = count ? postings.start(term) : 0;
        for (size_t j = 0; j < count; ++j) {
            const double c = frequency(first + j) / ((static_cast<double>(in.dl[docs[j]]) / avg) * b_ + (1 - b_));
            if (c > 0) sum_log_c += std::log(c);
        }
        const double optk = optimal_k(k_, sum_log_c, eps_, max_iter_, [&]() { return df.value(i); });
        optks[i] = optk;
        WeightVector& w = weighed[i];
        w.size = n;
        w.background = background_for(optk);
        w.docs = DocBlocks::encode(docs, count);
        w.values.resize(count);
        for (size_t j = 0; j < count; ++j) w.values[j] = weight(optk, frequency(first + j), docs[j]);
        w.set_bounds();
        if (i % 1024 == 1023) poll_interrupt();
    }
    for (size_t i = 0; i < df.size(); ++i) optk_set.assign(df.key(i), optks[i]);
    for (size_t i = 0; i < df.size(); ++i) tf.assign(df.key(i), std::move(weighed[i]));
}

void BM25T::assign_optk_set(const TermEntries<double>& entries) {
    TermTable<double> table = term_table(entries);
    optk_set.swap(table);
    release_unused_terms();
}

void BM25T::mark_terms(std::vector<char>& live) const {
    Base::mark_terms(live);
    optk_set.mark(live);
}

void BM25T::renumber_terms(const std::vector<uint32_t>& new_id) {
    Base::renumber_terms(new_id);
    optk_set.renumber(new_id);
}

void BM25T::set_model(const Corpus& corpus, double k_, double b_, double eps_, uint32_t max_iter_) {
    clear_model();
    optk_set.clear();
    k = k_;
    b = b_;
    eps = eps_;
    max_iter = max_iter_;
    init(corpus);
    set_idf();
    set_tf(k_, b_, eps_, max_iter_);
}

void BM25T::save_model(const std::string& filepath) {
    file::Save(*this).number("k", k).number("b", b).number("eps", eps).count("max_iter", max_iter).terms("optk_set", optk_set).statistics().write(filepath);
}

void BM25T::load_pickle(io::InputFile& in) {
    file::Load(*this).number("k", k).number("b", b).number("eps", eps).count32("max_iter", max_iter).terms("optk_set", optk_set).statistics().run(in);
}

void BM25T::compact_members(file::CompactMembers& m) {
    Base::compact_members(m);
    m.number("k", k);
    m.number("b", b);
    m.number("eps", eps);
    m.count32("max_iter", max_iter);
    m.terms("optk_set", optk_set);
}

}  // namespace quillrank
