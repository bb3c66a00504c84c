/*
 * Counts a corpus into document lengths, document frequencies and per-document term counts, and
 * resolves and ranks queries against the weight rows a model holds. init() fills dl, df and freq,
 * set_idf() derives idf from df, plan() turns query tokens into row and idf pairs, and
 * score_rows() or rank() runs that plan over the thread pool. Term ids handed out by vocab tie the
 * tables together, so a change of vocabulary has to renumber the tables with it. A nonzero stats_n
 * marks a shard, whose df, avgdl and idf come from a larger corpus. The assign functions build a
 * replacement aside, swap it in and then let unused terms go.
 */
#include "model/Base.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "core/util/checked_size.h"
#include "core/index/counting.h"
#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"
#include "core/util/text.h"

namespace quillrank {

namespace {

// df += 1.0, count times. One addition gives the same bits when every
// partial sum is an exact integer.
void add_documents(double& df, uint64_t count) {
    constexpr double kExact = 9007199254740992.0;  // 2^53
    // A df of 3.0 with count 4 becomes 7.0 in one addition. A fractional df, or a sum that reaches
    // 2^53, takes the loop below, because there each step may round and a single addition could
    // end on different bits.
    if (df == std::floor(df) && std::fabs(df) + static_cast<double>(count) < kExact) {
        df += static_cast<double>(count);
        return;
    }
    for (uint64_t i = 0; i < count; ++i) df += 1.0;
}

// Parts need this many tokens each for counting on several threads to pay.
constexpr uint64_t kParallelTokens = 1 << 17;

}  // namespace

// Lengths are appended to dl first, then the terms are counted one of two ways: ready or large
// corpora go through count_alone() and merge_counts(), smaller ones are counted straight into this
// model's vocab and df.
void Base::init(const Corpus& corpus, const ShardStats* shard) {
    const size_t n = corpus.size();
    doc_n = n;
    uint64_t suml = 0;
    dl.reserve(dl.size() + n);
    for (size_t d = 0; d < n; ++d) {
        dl.push_back(corpus.length(d));
        suml += corpus.length(d);
    }
    // The limit is two parts' worth, 2 * 131072 = 262144 tokens, so splitting starts only where
    // there is work for at least two parts.
    if (corpus.counted || corpus.tokens.size() >= 2 * kParallelTokens) {
        MergedCounts counts = count_alone(corpus);
        merge_counts(counts);
    } else {
        DocTermCounts counts;
        counts.reserve(n, corpus.tokens.size());
        count_documents(corpus, 0, n, vocab, counts, [&](uint32_t t) { df[t] += 1.0; });
        freq.append(counts);
    }
    // suml and n cover this call alone, so avgdl ignores the lengths dl held before it.
    avgdl = average_length(suml, n);
    // This has to come last: the check against the shard statistics reads the dl and df just
    // counted, and then df and avgdl are replaced.
    if (shard) use_shard_stats(*shard);
}

MergedCounts Base::count_alone(const Corpus& corpus) {
    MergedCounts counts;
    if (corpus.counted) {
        // The swap leaves an empty MergedCounts behind the corpus's pointer although the corpus is
        // const, so ready counts can be taken only once.
        std::swap(counts, *corpus.counted);
    } else if (corpus.tokens.size() >= 2 * kParallelTokens) {
        // In parts, even on one thread: each part's counts are packed and
        // freed in turn, so the build never holds all of them unpacked
        // beside the packed ones.
        const size_t threads = std::max<size_t>(1, workers_for(corpus.tokens.size() / kParallelTokens));
        // Holds one boundary more than there are parts: part p covers documents starts[p] up to,
        // but not including, starts[p + 1].
        const std::vector<size_t> starts = part_starts(corpus, threads);
        std::vector<CountedPart> parts(starts.size() - 1);
        parallel_for(parts.size(), [&](size_t, size_t p) { count_part(corpus, starts[p], starts[p + 1], parts[p]); });
        counts.add_all(parts);
    } else {
        // A part's terms are already in order of first occurrence.
        CountedPart part;
        count_part(corpus, 0, corpus.size(), part);
        counts.vocab.swap(part.vocab);
        counts.df.swap(part.df);
        counts.freq = PackedDocTerms::pack(part.freq);
    }
    return counts;
}

// Copies df into parallel key and value arrays, lets shard_df() check and replace them, and adopts
// the result as the new df.
void Base::use_shard_stats(const ShardStats& s) {
    // This corpus's lengths are the last doc_n entries of dl. With 10 entries and doc_n = 4 the
    // sum starts at index 6. The subtraction is unsigned, so dl must hold at least doc_n entries,
    // which init() has seen to.
    const uint64_t total = total_length(dl, dl.size() - doc_n);
    std::vector<uint32_t> keys(df.size());
    std::vector<double> values(df.size());
    for (size_t i = 0; i < df.size(); ++i) {
        keys[i] = df.key(i);
        values[i] = df.value(i);
    }
    std::vector<uint64_t> scratch;
    shard_df(s, 0, 1, total, keys, values, scratch);
    df.adopt(std::move(keys), std::move(values));
    // Must follow shard_df(), which sets stats_n and has refused statistics without exactly one
    // field, so index 0 exists.
    avgdl = average_length(s.total_len[0], stats_n);
}

// Runs its checks before it touches keys, values or stats_n, so a refusal leaves those three as
// they were. The vocabulary may still have gained terms by then, since the statistics' terms are
// interned along the way.
void Base::shard_df(const ShardStats& s, size_t field, size_t fields, uint64_t tokens, std::vector<uint32_t>& keys,
                    std::vector<double>& values, std::vector<uint64_t>& at) {
    // Checked first because s.total_len and s.df are indexed by field further down.
    if (s.fields() != fields) {
        throw std::invalid_argument("the statistics describe " + std::to_string(s.fields()) +
                                    " field(s), but the corpus has " + std::to_string(fields));
    }
    auto uncovered = [&](const std::string& what) {
        return std::invalid_argument("the statistics do not cover this corpus: " + what);
    };
    if (s.doc_n < doc_n) {
        throw uncovered("they count " + std::to_string(s.doc_n) + " documents, and this corpus alone has " +
                        std::to_string(doc_n));
    }
    if (s.total_len[field] < tokens) {
        throw uncovered("they count " + std::to_string(s.total_len[field]) + " tokens, and this corpus alone has " +
                        std::to_string(tokens));
    }
    // at[t] is 1 + the place of term t among the whole corpus's terms while
    // this runs, and 0 again once it ends (a repeated term keeps its first
    // place).
    const TermEntries<uint64_t>& counts = s.df[field];
    std::vector<uint32_t> global_keys;
    std::vector<double> global_values;
    global_keys.reserve(counts.values.size());
    global_values.reserve(counts.values.size());
    // Zeroes only the entries that were set, so the cost follows the number of terms and not the
    // size of the scratch table. As a destructor it also runs when a check below throws, which
    // keeps the caller's table all zero for the next field.
    struct Reset {
        std::vector<uint64_t>& at;
        const std::vector<uint32_t>& keys;
        ~Reset() {
            for (uint32_t t : keys) at[t] = 0;
        }
    };
    // Declared after global_keys, so it is destroyed before it and can still read the keys it
    // holds by reference.
    const Reset reset{at, global_keys};
    for (size_t i = 0; i < counts.values.size(); ++i) {
        const uint32_t t = vocab.intern(counts.terms[i]);
        // At least doubles the table so that rising ids do not resize it each time: from size 6,
        // id 6 grows it to max(12, 7) = 12.
        if (t >= at.size()) at.resize(std::max<size_t>(2 * at.size(), size_t{t} + 1), 0);
        // A repeated term is skipped before its count is looked at, so only the first count is
        // checked and kept.
        if (at[t]) continue;
        if (counts.values[i] > s.doc_n) {
            throw std::invalid_argument("the statistics give term " + quote_term(counts.terms[i]) + " " +
                                        std::to_string(counts.values[i]) + " documents of " +
                                        std::to_string(s.doc_n));
        }
        global_keys.push_back(t);
        global_values.push_back(static_cast<double>(counts.values[i]));
        // Places count from 1, which leaves 0 to mean that the term was not seen. The key is
        // pushed before its place is set, so the reset knows of each entry that becomes nonzero.
        at[t] = global_keys.size();
        if (i % 4096 == 4095) poll_interrupt();
    }
    // Each of this corpus's terms must occur in the statistics with at least as high a count. An
    // own count of 3 against 2 in the statistics is refused, 3 against 3 passes, and a missing
    // term is reported as 0.
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t place = keys[i] < at.size() ? at[keys[i]] : 0;
        if (!place || global_values[place - 1] < values[i]) {
            throw uncovered("term " + quote_term(vocab.term(keys[i])) + " is in " +
                            std::to_string(static_cast<uint64_t>(values[i])) + " of its documents but in " +
                            std::to_string(place ? static_cast<uint64_t>(global_values[place - 1]) : 0) +
                            " of the whole corpus's");
        }
    }
    keys = global_keys;  // global_keys stays until `reset` clears its terms
    values.swap(global_values);
    // From here on idf_docs() returns the whole corpus's document count, and weigh() fills
    // absent_tf as well as tf.
    stats_n = s.doc_n;
}

// Compares each field with field 0, so an empty list or a single field passes.
void check_same_documents(const FieldCorpus& fields) {
    for (size_t i = 1; i < fields.size(); ++i) {
        if (fields[i].size() != fields[0].size()) {
            throw std::invalid_argument("every field must list the same documents: field " + std::to_string(i) +
                                        " has " + std::to_string(fields[i].size()) + " but field 0 has " +
                                        std::to_string(fields[0].size()));
        }
    }
}

// Counts each field in a temporary Base with its own vocabulary and no shard statistics, then
// spells the terms out, because ids from one field mean nothing in another.
ShardStats corpus_statistics(const FieldCorpus& fields) {
    check_same_documents(fields);
    ShardStats out;
    for (size_t i = 0; i < fields.size(); ++i) {
        Base counted;
        counted.init(fields[i]);
        // Rewritten for each field with the same number, since the check above has made the
        // document counts equal.
        out.doc_n = counted.doc_n;
        out.total_len.push_back(total_length(counted.dl));
        TermEntries<uint64_t>& df = out.df.emplace_back();
        df.values.reserve(counted.df.size());
        for (size_t j = 0; j < counted.df.size(); ++j) {
            df.terms.push_back(counted.vocab.term(counted.df.key(j)));
            // The counts were built from whole additions, so turning them back into integers drops
            // no fraction.
            df.values.push_back(static_cast<uint64_t>(counted.df.value(j)));
        }
    }
    return out;
}

// Registers the callback that discards the absent-term index when a writer takes the lock;
// absent_index() builds a new one when it is next needed.
Base::Base() { lock_.on_write(&Base::drop_absent_index, this); }

Base::~Base() { drop_absent_index(this); }

std::unordered_map<std::string, size_t> Base::absent_rows_by_key() const {
    std::unordered_map<std::string, size_t> rows;
    for (size_t i = 0; i < absent_tf.size(); ++i) {
        // emplace() leaves an existing entry alone, so the lowest row wins when two rows share a
        // key. Rows whose term has no key are left out.
        if (std::optional<std::string> key = absent_key(absent_tf.key(i))) rows.emplace(std::move(*key), i);
        if (i % 4096 == 4095) poll_interrupt();
    }
    return rows;
}

// Readers may get here together under a shared hold. Each one that finds no index builds its own
// without blocking the others, and a single exchange decides which is published. The acquire load
// pairs with the publishing exchange, so a reader that sees the pointer also sees the finished
// map.
const Base::AbsentIndex& Base::absent_index() const {
    if (const AbsentIndex* found = absent_index_.load(std::memory_order_acquire)) return *found;
    auto mine = std::make_unique<AbsentIndex>();
    mine->rows = absent_rows_by_key();
    const AbsentIndex* expected = nullptr;
    // On success the atomic pointer takes ownership, and drop_absent_index() deletes the index
    // later. On failure `expected` has been set to the winner's pointer, and this thread's copy is
    // freed by its unique_ptr on return.
    if (absent_index_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel)) return *mine.release();
    return *expected;
}

// Swaps in null before deleting, so the pointer is never left on freed memory. Deleting null does
// nothing, which covers a model whose index was not built.
void Base::drop_absent_index(void* self) noexcept {
    delete static_cast<Base*>(self)->absent_index_.exchange(nullptr, std::memory_order_acq_rel);
}

std::optional<WeightRow> Base::absent_row(uint32_t term) const {
    // Leaves early for a model that is not a shard or has no absent rows, so such models do not
    // pay for building the index.
    if (stats_n == 0 || absent_tf.empty()) return std::nullopt;
    const std::optional<std::string> key = absent_key(term);
    if (!key) return std::nullopt;
    const AbsentIndex& index = absent_index();
    const auto it = index.rows.find(*key);
    if (it == index.rows.end()) return std::nullopt;
    return absent_tf.row(it->second);
}

// Brings counts made in a separate vocabulary into this model. Unless the model is empty, the ids
// differ between the two, and both df and freq have to go through a translation table.
void Base::merge_counts(MergedCounts& counts) {
    if (vocab.size() == 0 && df.empty() && freq.size() == 0) {
        // A new model takes the counts as they are.
        vocab.swap(counts.vocab);
        df.reserve(counts.df.size());
        // The counts are indexed by term id and the vocabulary was taken over whole, so the ids
        // stay valid unchanged.
        for (uint32_t t = 0; t < counts.df.size(); ++t) df.assign(t, static_cast<double>(counts.df[t]));
        freq.swap(counts.freq);
        return;
    }
    // Maps a merged id to this model's id. If merged term 0 is already term 7 here, new_id[0] is
    // 7, its documents are added to df[7], and its entries in freq are rewritten to 7.
    std::vector<uint32_t> new_id(counts.vocab.size());
    for (uint32_t t = 0; t < counts.vocab.size(); ++t) {
        new_id[t] = vocab.intern(counts.vocab.term(t));
        add_documents(df[new_id[t]], counts.df[t]);
    }
    // Renumbering must come before the append, or the appended documents would refer to ids of the
    // other vocabulary.
    counts.freq.renumber(new_id);
    freq.append(counts.freq);
    counts = MergedCounts();
}

// idf is log(N + 1) - log(df + 0.5), with N from idf_docs(). For N = 9 and df = 1 that is log 10 -
// log 1.5, about 1.897. It stays above zero as long as df does not exceed N.
void Base::set_idf() {
    const double log_n1 = std::log(static_cast<double>(idf_docs() + 1));
    for (size_t i = 0; i < df.size(); ++i) {
        idf.assign(df.key(i), log_n1 - std::log(0.5 + df.value(i)));
    }
}

// Takes what spare scorers there are and creates the rest, so calls running at the same time each
// hold scorers of their own.
Base::Scorers::Scorers(const Base& model, size_t n) : model_(model) {
    model.spare_scorers_.take(n, held_);
    while (held_.size() < n) held_.push_back(std::make_unique<Scorer>());
}

Base::Scorers::~Scorers() { model_.spare_scorers_.give_back(held_); }

void Base::SpareScorers::take(size_t n, std::vector<std::unique_ptr<Scorer>>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // May hand out fewer than n; the caller makes up the difference outside this lock.
    while (out.size() < n && !kept_.empty()) {
        out.push_back(std::move(kept_.back()));
        kept_.pop_back();
    }
}

// Runs from the Scorers destructor, so a failed push_back must not escape. Scorers not yet moved
// stay with the caller's vector, which frees them.
void Base::SpareScorers::give_back(std::vector<std::unique_ptr<Scorer>>& scorers) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : scorers) {
        try {
            kept_.push_back(std::move(s));
        } catch (...) {
            return;  // the rest is freed
        }
    }
}

void Base::SpareScorers::reset_in_child(void* self) noexcept {
    SpareScorers& spare = *static_cast<SpareScorers*>(self);
    // Getting the lock shows that no thread held it at the fork, so the list is whole and can be
    // kept. Otherwise its owner does not exist in the child and would never unlock it, so both
    // objects are built anew in place, without running their destructors.
    if (spare.mutex_.try_lock()) {
        spare.mutex_.unlock();
        return;
    }
    new (&spare.mutex_) std::mutex();
    // What the list held is left behind, not freed: it may be half changed.
    new (&spare.kept_) std::vector<std::unique_ptr<Scorer>>();
}

// Looks each token up once, so that scoring works on rows and idf values alone. Tokens the
// vocabulary lacks, and terms with neither a row of their own nor an absent row, add nothing. A
// token repeated in a query is entered each time it stands there and so counts each time.
QueryPlan Base::plan(const Corpus& queries) const {
    QueryPlan plan;
    plan.version = lock_.version();
    MissingIdf& missing = plan.missing_idf;
    missing.version = plan.version;
    plan.queries.resize(queries.size());
    for (size_t q = 0; q < queries.size(); ++q) {
        for (uint64_t j = queries.begin_of(q), end = queries.end_of(q); j < end; ++j) {
            const std::string_view token = queries.tokens[j];
            const uint32_t t = vocab.find(token);
            if (t == Vocabulary::npos) continue;
            std::optional<WeightRow> w = tf.find(t);
            const bool own_row = w.has_value();
            if (!w) w = absent_row(t);
            if (!w) continue;
            // Scoring goes over doc_n documents, so a shorter row is refused here, before any
            // thread starts; a longer one is accepted.
            if (w->size < doc_n) {
                throw std::invalid_argument("tf vector of term " + quote_term(token) + " has " +
                                            std::to_string(w->size) + " entries but there are " +
                                            std::to_string(doc_n) + " documents");
            }
            // A weighted term without an idf scores with idf 0.0.
            const double* idf_value = idf.find(t);
            // Only terms with a row of their own are noted. A term scored through an absent row
            // also uses 0.0 when it has no idf, but no entry is made for it later.
            if (!idf_value && own_row) {
                missing.terms.push_back(t);
                missing.tokens.push_back(token);
            }
            plan.queries[q].push_back({*w, idf_value ? *idf_value : 0.0});
        }
    }
    // Each term once, where it first stands.
    if (missing.terms.size() > 1) {
        // Compacts both lists in place: terms 5, 2, 5, 9 become 5, 2, 9. `kept` never runs ahead
        // of i, so nothing is overwritten before it has been read.
        std::unordered_set<uint32_t> seen;
        size_t kept = 0;
        for (size_t i = 0; i < missing.terms.size(); ++i) {
            if (!seen.insert(missing.terms[i]).second) continue;
            missing.terms[kept] = missing.terms[i];
            missing.tokens[kept] = missing.tokens[i];
            ++kept;
        }
        missing.terms.resize(kept);
        missing.tokens.resize(kept);
    }
    return plan;
}

void Base::record_missing_idf(const MissingIdf& missing) {
    // Every writer starts a version: the next one after the plan's is this
    // hold, with no other writer in between to renumber or replace terms.
    const bool same_model = lock_.version() == missing.version + 1;
    for (size_t i = 0; i < missing.terms.size(); ++i) {
        // A plan from version 8 can use its ids if this hold is version 9. Otherwise the spelling
        // is looked up again, so the queries the tokens point into must still be alive.
        const uint32_t t = same_model ? missing.terms[i] : vocab.find(missing.tokens[i]);
        // Tested again because another writer may have removed the row or entered an idf since the
        // plan was made; an existing idf is not overwritten.
        if (t != Vocabulary::npos && tf.contains(t) && !idf.contains(t)) idf.assign(t, 0.0);
    }
}

// `first` shifts the plan but not the output. With first = 100, count = 2 and doc_n = 1000, query
// 100 fills out[0] to out[999] and query 101 the next thousand. Rows do not overlap, so threads
// write without a lock.
void Base::score_rows(const QueryPlan& plan, size_t first, size_t count, double* out) const {
    const uint64_t n_docs = doc_n;
    // One scratch vector per worker. Its size is also passed as the worker limit, which keeps
    // saved[worker] in range.
    std::vector<std::vector<double>> saved(workers_for(count));
    parallel_for(
        count,
        [&](size_t worker, size_t i) {
            double* row = out + i * n_docs;
            std::fill(row, row + n_docs, 0.0);
            Scorer::score_row(plan.queries[first + i], n_docs, row, saved[worker]);
        },
        saved.size());
}

// Makes its checks before any scoring. Each query then writes only its own slot of the result, so
// the order of the results follows the queries and not the threads.
std::vector<Ranked> Base::rank(const QueryPlan& plan, uint64_t n, uint64_t n_records,
                               const std::vector<AllowedDocs>& allowed) const {
    if (n > doc_n) throw std::out_of_range("Parameter 'n' exceeds the document length.");
    // More records than documents are accepted; fewer would let a returned position point past
    // their end.
    if (n_records < doc_n) {
        throw std::invalid_argument("docs has " + std::to_string(n_records) +
                                    " entries but there are " + std::to_string(doc_n) +
                                    " documents");
    }
    const size_t count = plan.queries.size();
    // Each query's n best, a score and a position apiece, before any query
    // sets aside room for them.
    checked_bytes(count, n, sizeof(double) + sizeof(uint64_t),
                  "the best " + std::to_string(n) + " of each of " + std::to_string(count) + " queries");
    // Accepts no filter, one filter or one per query. A single filter is treated as shared even
    // when there is just one query.
    if (allowed.size() > 1 && allowed.size() != count) {
        throw std::invalid_argument("allowed has " + std::to_string(allowed.size()) + " filters but there are " +
                                    std::to_string(count) + " queries");
    }
    // Checks the filters up front on the calling thread. The index, such as [2], goes into the
    // message only when there are several.
    for (size_t q = 0; q < allowed.size(); ++q) {
        allowed[q].check(doc_n, allowed.size() > 1 ? "[" + std::to_string(q) + "]" : "");
    }
    std::vector<Ranked> out(count);
    Scorers scorers(*this, workers_for(count));
    // One filter is made once and read by every thread; one per query is
    // made by the thread that scores it, in that thread's own bitmap.
    DocFilter shared;
    if (allowed.size() == 1) shared.assign(allowed[0], doc_n);
    std::vector<DocFilter> own(allowed.size() > 1 ? scorers.size() : 0);
    parallel_for(
        count,
        [&](size_t worker, size_t q) {
            const DocFilter* filter = nullptr;
            if (allowed.size() == 1) {
                filter = &shared;
            } else if (!allowed.empty()) {
                // The worker's bitmap is filled again for each query it takes, so the filter holds
                // only until that worker's next one.
                own[worker].assign(allowed[q], doc_n);
                filter = &own[worker];
            }
            out[q] = scorers[worker].top_k(plan.queries[q], doc_n, n, prunes_by_default(), filter);
        },
        scorers.size());
    return out;
}

// Base weighs nothing, and records the weighting asked for.
void Base::set_tf(double, double, TfMode mode) { tf_mode = mode; }
void Base::set_model(const Corpus&, double, double, const BuildOptions& options) { tf_mode = options.tf; }

std::string Base::check_consistency(FileFormat from) const {
    // A pickle's rows are checked before the lengths, a compact file's
    // after them: which of two faults a refusal names stays as it was.
    const bool pickle = from == FileFormat::pickle;
    std::string error = pickle ? check_rows(from) : check_lengths();
    if (error.empty()) error = pickle ? check_lengths() : check_rows(from);
    return error;
}

std::string Base::check_lengths() const {
    // More entries than doc_n pass, because init() appends to dl and freq while doc_n counts the
    // newest corpus alone.
    if (dl.size() < doc_n || freq.size() < doc_n) {
        return "'dl' has " + std::to_string(dl.size()) + " and 'freq' " + std::to_string(freq.size()) +
               " entries for 'doc_n' = " + std::to_string(doc_n) + " documents";
    }
    return {};
}

std::string Base::check_rows(FileFormat from) const {
    // A pickle's refusal names the entry.
    const std::string entry = from == FileFormat::pickle ? "entry " : "";
    for (const WeightTable* rows : {&tf, &absent_tf}) {
        for (size_t i = 0; i < rows->size(); ++i) {
            if (rows->size_of(i) < doc_n) {
                return entry + (rows == &tf ? "'tf'" : "'absent_tf'") + " disagrees with 'doc_n': term " +
                       quote_term(vocab.term(rows->key(i))) + " has " + std::to_string(rows->size_of(i)) +
                       " weights for " + std::to_string(doc_n) + " documents";
            }
        }
    }
    return {};
}

void Base::describe(Members& m) { describe_base(m, PickleLayout::statistics); }

// The order of these calls is the order of a compact file, and the place arguments are positions
// in a pickle, so moving a line or changing a place changes what can be read back.
void Base::describe_base(Members& m, PickleLayout layout) {
    // BM25F's pickles hold no document lengths or counts of Base's own (the
    // fields hold them; a load keeps the model's).
    const bool fields = layout == PickleLayout::fields;
    const bool avgdl_pickled = layout == PickleLayout::statistics;
    m.count("doc_n", doc_n, fields ? at(3, 5) : at(12));
    m.number("avgdl", avgdl, avgdl_pickled ? at(11) : unpickled);
    m.counts("dl", dl, fields ? unpickled : at(10));
    m.doc_terms("freq", freq, fields ? kept(15) : at(13));
    m.terms("df", df, fields ? kept(14) : at(14));
    m.terms("idf", idf, fields ? at(10) : at(16));
    m.rows("tf", tf, fields ? at(9) : at(15));
    // Looked up first in the statistics, but written after them.
    m.tf_mode("tf_mode", tf_mode, fields ? at(11) : at(17, 9));
    m.optional_count("stats_n", stats_n, fields ? at(12) : at(18));
    // A pickle holds a shard's rows only beside its stats_n.
    m.optional_rows("absent_tf", absent_tf, (fields ? at(13) : at(19)).only_if(stats_n != 0));
}

// Interns the terms into this model's vocabulary but leaves its tables alone, so the caller
// decides when the result goes in.
TermTable<double> Base::term_table(const TermEntries<double>& entries) {
    TermTable<double> table;
    table.reserve(entries.values.size());
    for (size_t i = 0; i < entries.values.size(); ++i) {
        const uint32_t t = vocab.intern(entries.terms[i]);
        if (!table.contains(t)) table.assign(t, entries.values[i]);
    }
    return table;
}

// The table is complete before the swap, so an exception while building it leaves df as it was.
// release_unused_terms() must come after the swap: it finds live terms through the members and
// would otherwise miss those known only to the new table. The other assign functions follow the
// same order.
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

void Base::assign_tf(TermEntries<OwnedWeightRow>&& entries) {
    WeightTable table = weight_table(std::move(entries));
    tf.swap(table);
    release_unused_terms();
}

// Collects the first row of each term in two parallel vectors and packs them at the end. The rows
// are moved out of `entries`, which should not be read afterwards.
WeightTable Base::weight_table(TermEntries<OwnedWeightRow>&& entries) {
    std::vector<uint32_t> keys;
    std::vector<OwnedWeightRow> rows;
    keys.reserve(entries.values.size());
    rows.reserve(entries.values.size());
    std::vector<char> seen;
    for (size_t i = 0; i < entries.values.size(); ++i) {
        const uint32_t t = vocab.intern(entries.terms[i]);
        // The extra 1024 slots spare an empty table many small resizes; after that it at least
        // doubles.
        if (t >= seen.size()) seen.resize(std::max<size_t>(2 * seen.size(), size_t{t} + 1024), 0);
        if (seen[t]) continue;
        seen[t] = 1;
        keys.push_back(t);
        rows.push_back(std::move(entries.values[i]));
    }
    return WeightTable::pack(std::move(keys), std::move(rows));
}

void Base::assign_freq(const DocTermEntries& entries) {
    PackedDocTerms counts = PackedDocTerms::pack(doc_term_counts(entries));
    freq.swap(counts);
    release_unused_terms();
}

// For a single list: starts with an empty table and stamp 0, which no document uses because the
// stamp is raised before the first one.
DocTermCounts Base::doc_term_counts(const DocTermEntries& entries) {
    std::vector<uint64_t> seen;
    uint64_t stamp = 0;
    return doc_term_counts(entries, seen, stamp);
}

// A term counts as repeated only if its stamp is the current document's, so the table needs no
// clearing between documents. Term 7 in document 1 leaves stamp 1; in document 2 the stamp is 2,
// so it is taken again, but a second 7 there is skipped.
DocTermCounts Base::doc_term_counts(const DocTermEntries& entries, std::vector<uint64_t>& seen, uint64_t& stamp) {
    DocTermCounts counts;
    counts.reserve(entries.doc_ends.size(), entries.counts.size());
    uint64_t j = 0;
    for (size_t d = 0; d < entries.doc_ends.size(); ++d) {
        ++stamp;
        // j runs on across documents because doc_ends holds running totals: ends of 2, 2 and 5
        // give documents of 2, 0 and 3 entries.
        for (; j < entries.doc_ends[d]; ++j) {
            const uint32_t t = vocab.intern(entries.terms[j]);
            if (t >= seen.size()) seen.resize(std::max<size_t>(2 * seen.size(), size_t{t} + 1024), 0);
            if (seen[t] == stamp) continue;
            seen[t] = stamp;
            counts.add_entry(t, entries.counts[j]);
        }
        counts.end_document();
    }
    return counts;
}

// `live` is indexed by term id, so it must have a slot for each id in the vocabulary.
void Base::mark_terms(std::vector<char>& live) const {
    EachMember mark([&live](const char*, auto& member, Pickled) { mark_member(member, live); });
    const_cast<Base*>(this)->describe(mark);  // visiting only reads
}

void Base::renumber_terms(const std::vector<uint32_t>& new_id) {
    EachMember renumber([&new_id](const char*, auto& member, Pickled) { renumber_member(member, new_id); });
    describe(renumber);
}

// Marks the terms in use and rebuilds the vocabulary if at most half of them are. The work is put
// off until the vocabulary has outgrown twice its last known size plus 4096, which keeps repeated
// assignments from scanning the model each time.
void Base::release_unused_terms() {
    const uint64_t size = vocab.size();
    // With 10000 terms after the last look, nothing happens below 24096.
    if (size < 2 * uint64_t{terms_after_release_} + 4096) return;
    std::vector<char> live(size, 0);
    mark_terms(live);
    uint64_t used = 0;
    for (char c : live) used += c != 0;
    // With 30000 terms and 16000 in use the vocabulary stays, and the next look comes at 36096.
    // With 10000 in use it is rebuilt.
    if (2 * used > size) {
        terms_after_release_ = static_cast<uint32_t>(used);
        return;
    }
    Vocabulary kept;
    std::vector<uint32_t> new_id(size, Vocabulary::npos);
    // Going up by id keeps the surviving terms in their old order; dropped ids stay npos, which no
    // member should refer to.
    for (uint32_t id = 0; id < size; ++id) {
        if (live[id]) new_id[id] = kept.intern(vocab.term(id));
    }
    // Members and vocabulary must change together: in between, the ids in one do not match the
    // other.
    renumber_terms(new_id);
    vocab.swap(kept);
    terms_after_release_ = vocab.size();
}

// Walks the described members of both objects in step, so a member missing from describe() has to
// be swapped by hand, as vocab is below. lock_, absent_index_ and spare_scorers_ stay with their
// objects, so the caller needs the write hold, whose taking drops the old index.
void Base::swap_model(Base& other) noexcept {
    each_member_pair(*this, other, [](const char*, auto& mine, auto& theirs, Pickled) {
        if constexpr (std::is_arithmetic_v<std::remove_reference_t<decltype(mine)>> ||
                      std::is_enum_v<std::remove_reference_t<decltype(mine)>>) {
            std::swap(mine, theirs);
        } else {
            mine.swap(theirs);
        }
    });
    vocab.swap(other.vocab);
    std::swap(terms_after_release_, other.terms_after_release_);
}

// Emptying vocab, df and freq together lets the next merge_counts() take its counts over whole.
// tf_mode is left alone, since weigh() records it when a weighting is done.
void Base::clear_model() {
    doc_n = 0;
    avgdl = 0.0;
    dl.clear();
    dl.shrink_to_fit();
    df.clear();
    idf.clear();
    tf.clear();
    stats_n = 0;
    absent_tf.clear();
    freq.clear();
    vocab.clear();
    terms_after_release_ = 0;
}

WeightingInput Base::weighting_input(TfMode mode) const {
    if (dl.size() < doc_n || freq.size() < doc_n) {
        throw std::invalid_argument(
            "set_tf needs a 'dl' and a 'freq' entry for each of the " + std::to_string(doc_n) +
            " documents, but dl has " + std::to_string(dl.size()) + " and freq has " +
            std::to_string(freq.size()));
    }
    // Document numbers have to fit 32 bits for weighting, so the largest count accepted is
    // 4294967295.
    if (doc_n > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("too many documents to weight: " + std::to_string(doc_n));
    }
    return {df, freq, dl, doc_n, vocab.size(), mode};
}

}  // namespace quillrank
