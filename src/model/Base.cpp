#include "model/Base.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/text.h"

namespace quillrank {

void Base::init(const Corpus& corpus) {
    const size_t n = corpus.size();
    doc_n = n;
    uint64_t suml = 0;
    dl.reserve(dl.size() + n);
    freq.reserve(n, corpus.tokens.size());
    // seen[t] is 1 + the document (of this call) that last met term t, and
    // where[t] the entry that counts it there: each document builds its
    // counts in one pass without a hash table of its own.
    std::vector<uint64_t> seen;
    std::vector<uint64_t> where;
    for (size_t d = 0; d < n; ++d) {
        const uint64_t len = corpus.length(d);
        suml += len;
        dl.push_back(len);
        const uint64_t stamp = d + 1;
        for (uint64_t j = corpus.begin_of(d), end = corpus.end_of(d); j < end; ++j) {
            const uint32_t t = vocab.intern(corpus.tokens[j]);
            if (t >= seen.size()) {
                const size_t size = std::max<size_t>(2 * seen.size(), size_t{t} + 1024);
                seen.resize(size, 0);
                where.resize(size, 0);
            }
            if (seen[t] != stamp) {
                seen[t] = stamp;
                where[t] = freq.entries();
                freq.add_entry(t, 1);
                df[t] += 1.0;
            } else {
                ++freq.last_count(where[t]);
            }
        }
        freq.end_document();
    }
    avgdl = static_cast<double>(suml) / static_cast<double>(n);
}

void Base::set_idf() {
    const double log_n1 = std::log(static_cast<double>(doc_n + 1));
    for (size_t i = 0; i < df.size(); ++i) {
        idf.assign(df.key(i), log_n1 - std::log(0.5 + df.value(i)));
    }
}

std::vector<std::vector<QueryTerm>> Base::resolve(const Corpus& queries) {
    // First check everything, so that a refused call changes nothing.
    std::vector<uint32_t> ids(queries.tokens.size(), Vocabulary::npos);
    for (size_t j = 0; j < ids.size(); ++j) {
        const std::string_view token = queries.tokens[j];
        const uint32_t t = vocab.find(token);
        if (t == Vocabulary::npos) continue;
        const WeightVector* w = tf.find(t);
        if (!w) continue;
        if (w->size < doc_n) {
            throw std::invalid_argument("tf vector of term " + quote_term(token) + " has " +
                                        std::to_string(w->size) + " entries but there are " +
                                        std::to_string(doc_n) + " documents");
        }
        ids[j] = t;
    }
    // A weighted term without an idf scores with idf 0.0, and the lookup
    // records that entry, exactly as a map lookup with insertion would.
    for (uint32_t t : ids) {
        if (t != Vocabulary::npos && !idf.contains(t)) idf.assign(t, 0.0);
    }
    std::vector<std::vector<QueryTerm>> out(queries.size());
    for (size_t q = 0; q < queries.size(); ++q) {
        for (uint64_t j = queries.begin_of(q), end = queries.end_of(q); j < end; ++j) {
            if (ids[j] == Vocabulary::npos) continue;
            out[q].push_back({tf.find(ids[j]), *idf.find(ids[j])});
        }
    }
    return out;
}

ScoreMatrix Base::get_scores(const Corpus& queries) {
    const auto resolved = resolve(queries);
    ScoreMatrix rows(resolved.size());
    for (size_t q = 0; q < resolved.size(); ++q) {
        rows[q].assign(doc_n, 0.0);
        Scorer::score_row(resolved[q], doc_n, rows[q].data());
    }
    return rows;
}

std::vector<Ranked> Base::rank(const Corpus& queries, uint64_t n, uint64_t n_records) {
    const auto resolved = resolve(queries);
    if (n > doc_n) throw std::out_of_range("Parameter 'n' exceeds the document length.");
    if (n_records < doc_n) {
        throw std::invalid_argument("docs has " + std::to_string(n_records) +
                                    " entries but there are " + std::to_string(doc_n) +
                                    " documents");
    }
    std::vector<Ranked> out;
    out.reserve(resolved.size());
    for (const auto& q : resolved) out.push_back(scorer_.top_k(q, doc_n, n));
    return out;
}

TopK Base::get_topk(const Corpus& queries, uint64_t n) {
    auto ranked = rank(queries, n, std::numeric_limits<uint64_t>::max());
    TopK out;
    out.first.reserve(ranked.size());
    out.second.reserve(ranked.size());
    for (Ranked& r : ranked) {
        out.first.push_back(std::move(r.scores));
        out.second.push_back(std::move(r.docs));
    }
    return out;
}

std::vector<std::vector<std::string_view>> Base::get_topk_docs(
    const Corpus& queries, const std::vector<std::string_view>& docs, uint64_t n) {
    return pick(rank(queries, n, docs.size()), docs);
}

void Base::set_tf(double, double) {}
void Base::set_model(const Corpus&, double, double) {}
void Base::save_model(const std::string&) {}
void Base::load_model(const std::string&) {}

TermTable<double> Base::term_table(const TermEntries<double>& entries) {
    TermTable<double> table;
    table.reserve(entries.values.size());
    for (size_t i = 0; i < entries.values.size(); ++i) {
        const uint32_t t = vocab.intern(entries.terms[i]);
        if (!table.contains(t)) table.assign(t, entries.values[i]);
    }
    return table;
}

void Base::assign_df(const TermEntries<double>& entries) {
    TermTable<double> table = term_table(entries);
    df.swap(table);
    release_unused_terms();
}

void Base::assign_idf(const TermEntries<double>& entries) {
    TermTable<double> table = term_table(entries);
    idf.swap(table);
    release_unused_terms();
}

void Base::assign_tf(TermEntries<WeightVector>&& entries) {
    TermTable<WeightVector> table = weight_table(std::move(entries));
    tf.swap(table);
    release_unused_terms();
}

TermTable<WeightVector> Base::weight_table(TermEntries<WeightVector>&& entries) {
    TermTable<WeightVector> table;
    table.reserve(entries.values.size());
    for (size_t i = 0; i < entries.values.size(); ++i) {
        const uint32_t t = vocab.intern(entries.terms[i]);
        if (!table.contains(t)) table.assign(t, std::move(entries.values[i]));
    }
    return table;
}

void Base::assign_freq(const DocTermEntries& entries) {
    DocTermCounts counts = doc_term_counts(entries);
    freq.swap(counts);
    release_unused_terms();
}

DocTermCounts Base::doc_term_counts(const DocTermEntries& entries) {
    DocTermCounts counts;
    counts.reserve(entries.doc_ends.size(), entries.counts.size());
    std::vector<uint64_t> seen;  // 1 + the document that last listed a term
    uint64_t j = 0;
    for (size_t d = 0; d < entries.doc_ends.size(); ++d) {
        for (; j < entries.doc_ends[d]; ++j) {
            const uint32_t t = vocab.intern(entries.terms[j]);
            if (t >= seen.size()) seen.resize(std::max<size_t>(2 * seen.size(), size_t{t} + 1024), 0);
            if (seen[t] == d + 1) continue;
            seen[t] = d + 1;
            counts.add_entry(t, entries.counts[j]);
        }
        counts.end_document();
    }
    return counts;
}

void Base::mark_terms(std::vector<char>& live) const {
    df.mark(live);
    idf.mark(live);
    tf.mark(live);
    freq.mark(live);
}

void Base::renumber_terms(const std::vector<uint32_t>& new_id) {
    df.renumber(new_id);
    idf.renumber(new_id);
    tf.renumber(new_id);
    freq.renumber(new_id);
}

void Base::release_unused_terms() {
    const uint64_t size = vocab.size();
    if (size < 2 * uint64_t{terms_after_release_} + 4096) return;
    std::vector<char> live(size, 0);
    mark_terms(live);
    uint64_t used = 0;
    for (char c : live) used += c != 0;
    if (2 * used > size) {
        terms_after_release_ = static_cast<uint32_t>(used);
        return;
    }
    Vocabulary kept;
    std::vector<uint32_t> new_id(size, Vocabulary::npos);
    for (uint32_t id = 0; id < size; ++id) {
        if (live[id]) new_id[id] = kept.intern(vocab.term(id));
    }
    renumber_terms(new_id);
    vocab.swap(kept);
    terms_after_release_ = vocab.size();
}

void Base::clear_model() {
    doc_n = 0;
    avgdl = 0.0;
    dl.clear();
    dl.shrink_to_fit();
    df.clear();
    idf.clear();
    tf.clear();
    freq.clear();
    vocab.clear();
    terms_after_release_ = 0;
}

WeightingInput Base::weighting_input() const {
    if (dl.size() < doc_n || freq.size() < doc_n) {
        throw std::invalid_argument(
            "set_tf needs a 'dl' and a 'freq' entry for each of the " + std::to_string(doc_n) +
            " documents, but dl has " + std::to_string(dl.size()) + " and freq has " +
            std::to_string(freq.size()));
    }
    if (doc_n > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("too many documents to weight: " + std::to_string(doc_n));
    }
    return {df, freq, dl, doc_n, vocab.size()};
}

}  // namespace quillrank
