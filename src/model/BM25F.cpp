#include "model/BM25F.h"

#include "model/compact_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include "core/index/counting.h"
#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"
#include "core/util/text.h"
#include "model/model_file.h"

namespace quillrank {

void BM25F::set_model(const FieldCorpus& corpus, double k_, std::vector<double> b_, std::vector<double> w_,
                      const BuildOptions& options) {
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
        double field_avg = average_length(suml, n);
        if (const ShardStats* s = options.shard_stats) {
            shard_df(*s, i, field_n, suml, keys, values, scratch);
            field_avg = average_length(s->total_len[i], stats_n);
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
    set_tf(field_n, k_, b_, w_, options.tf);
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

// What set_tf spends of a PollBudget for each document or posting it
// weighs, merges or folds: about as many additions or comparisons.
constexpr uint64_t kEntryUnits = 16;

// What a run of zero-frequency contributions adds to a weight. Each such
// contribution, (0.0 * w) / d, is +0.0, -0.0 or NaN (0.0 * w is a zero or
// NaN, and so is a zero divided by anything), and a run of them adds
// exactly what one value adds, whatever the weight before it: the run's
// first NaN if it has one (a number plus a NaN is that NaN; a NaN plus
// anything stays that NaN); else +0.0 if it has one (adding +0.0 turns -0.0
// into +0.0 and keeps every other value, and doing so twice is doing it
// once, before or after other additions); else -0.0, which keeps every
// value; else, for no contribution at all, nothing. A run that starts a
// weight is that one value too. So a weight folded over such runs, each
// summed to its one value, has the bits of the fold over every
// contribution.
struct ZeroRun {
    // A later kind takes over from an earlier one in a run, but for the
    // first NaN, which stays.
    enum Kind : uint8_t { kEmpty, kMinus, kPlus, kNaN };
    Kind kind = kEmpty;
    double nan = 0.0;

    // One zero-frequency contribution.
    static ZeroRun of(double z) {
        if (std::isnan(z)) return {kNaN, z};
        return {std::signbit(z) ? kMinus : kPlus, 0.0};
    }
    void then(const ZeroRun& next) {
        if (kind != kNaN && next.kind > kind) *this = next;
    }
    double value() const { return kind == kNaN ? nan : kind == kMinus ? -0.0 : 0.0; }
};

// A weight folded in field order: from the earlier weight when there is
// one, else from the first value added. Of two NaNs added the sum is the
// first (as x + v gives with x the first operand): the order a compiler
// picks for an addition, which it may turn round, must not pick the NaN,
// as the weights would then depend on how each place that adds was built.
struct Fold {
    double x = 0.0;
    bool started = false;

    explicit Fold(const double* earlier) : x(earlier ? *earlier : 0.0), started(earlier != nullptr) {}
    void add(double v) {
        x = !started ? v : std::isnan(x) ? x + 0.0 : x + v;
        started = true;
    }
    void add(const ZeroRun& run) {
        if (run.kind != ZeroRun::kEmpty) add(run.value());
    }
};

// The zero-frequency contribution of each field [0, field_n) in each
// document: the one it has in most documents (`usual`), and the documents
// where it has another, listed by field and again by document. Usually
// there are none; 0 / 0 in the empty documents of a field with b = 1, or a
// sign flipped where b > 1 makes the divisor negative, make some.
struct FieldZeros {
    std::vector<double> usual;
    // Field f's documents: field_docs[field_ends[f - 1] (0 for field 0), field_ends[f]).
    std::vector<uint64_t> field_ends;
    std::vector<uint32_t> field_docs;
    // Document j's fields, ascending: doc_fields[doc_ends[j], doc_ends[j + 1]);
    // both empty when no field has such documents.
    std::vector<uint64_t> doc_ends;
    std::vector<uint32_t> doc_fields;

    // zero(f, j) is field f's contribution at document j for frequency 0.0.
    template <class Zero>
    FieldZeros(size_t field_n, uint64_t n, Zero zero, PollBudget& budget) : usual(field_n), field_ends(field_n) {
        for (size_t f = 0; f < field_n; ++f) {
            const Background values = make_background(n, [&](uint64_t j) {
                budget.spend(kEntryUnits);
                return zero(f, j);
            });
            usual[f] = values.fill;
            if (values.exceptions) {
                const std::vector<uint32_t>& docs = values.exceptions->docs;
                field_docs.insert(field_docs.end(), docs.begin(), docs.end());
            }
            field_ends[f] = field_docs.size();
        }
        if (field_docs.empty()) return;
        doc_ends.assign(n + 1, 0);
        for (uint32_t j : field_docs) ++doc_ends[size_t{j} + 1];
        for (uint64_t j = 0; j < n; ++j) doc_ends[j + 1] += doc_ends[j];
        doc_fields.resize(field_docs.size());
        std::vector<uint64_t> next(doc_ends.begin(), doc_ends.end() - 1);
        for (size_t f = 0; f < field_n; ++f) {
            for (uint64_t e = f ? field_ends[f - 1] : 0; e < field_ends[f]; ++e) {
                doc_fields[next[field_docs[e]]++] = static_cast<uint32_t>(f);
            }
        }
        budget.spend(kEntryUnits * (n + field_docs.size()));
    }

    const uint32_t* docs_begin(size_t f) const { return field_docs.data() + (f ? field_ends[f - 1] : 0); }
    const uint32_t* docs_end(size_t f) const { return field_docs.data() + field_ends[f]; }
};

// The fields of one term, by position: fields[0, size()) ascending. Sums
// any range of positions at their usual zero contributions at once, and
// finds the positions whose contribution in a document is not the usual one.
class TermFields {
public:
    TermFields(const FieldZeros& zeros, size_t field_n)
        : zeros_(zeros), position_(zeros.doc_fields.empty() ? 0 : field_n, 0) {}

    void reset(const uint32_t* fields, size_t m) {
        if (!position_.empty()) {
            for (size_t i = 0; i < m_; ++i) position_[fields_[i]] = 0;
            for (size_t i = 0; i < m; ++i) position_[fields[i]] = static_cast<uint32_t>(i + 1);
        }
        fields_ = fields;
        m_ = m;
        plus_.assign(m + 1, 0);
        nan_from_.assign(m + 1, m);
        for (size_t i = 0; i < m; ++i) plus_[i + 1] = plus_[i] + (bits_of(usual(i)) == 0);
        for (size_t i = m; i-- > 0;) nan_from_[i] = std::isnan(usual(i)) ? i : nan_from_[i + 1];
    }
    const uint32_t* fields() const { return fields_; }
    size_t size() const { return m_; }
    uint32_t field(size_t i) const { return fields_[i]; }

    // Positions [a, b) at their usual zero contributions.
    ZeroRun usual_run(size_t a, size_t b) const {
        if (a >= b) return {};
        if (nan_from_[a] < b) return {ZeroRun::kNaN, usual(nan_from_[a])};
        return {plus_[b] > plus_[a] ? ZeroRun::kPlus : ZeroRun::kMinus, 0.0};
    }
    // Appends to `out` the positions, ascending, whose zero contribution
    // in document j is not their field's usual one: a walk over the fewer
    // of the document's such fields and the term's.
    void unusual_at(uint32_t j, std::vector<uint32_t>& out) const {
        if (position_.empty()) return;
        const uint32_t* begin = zeros_.doc_fields.data() + zeros_.doc_ends[j];
        const uint32_t* end = zeros_.doc_fields.data() + zeros_.doc_ends[size_t{j} + 1];
        if (static_cast<size_t>(end - begin) <= m_) {
            for (const uint32_t* f = begin; f != end; ++f) {
                if (position_[*f]) out.push_back(position_[*f] - 1);
            }
        } else {
            for (size_t i = 0; i < m_; ++i) {
                if (std::binary_search(begin, end, fields_[i])) out.push_back(static_cast<uint32_t>(i));
            }
        }
    }

private:
    double usual(size_t i) const { return zeros_.usual[fields_[i]]; }

    const FieldZeros& zeros_;
    std::vector<uint32_t> position_;  // by field: its position + 1 for the term at hand, else 0
    const uint32_t* fields_ = nullptr;
    size_t m_ = 0;
    std::vector<uint64_t> plus_;     // +0.0 among positions [0, i)
    std::vector<size_t> nan_from_;   // the first position from i on that is NaN, or m
};

// Visits the entries of `m` ascending lists of documents, list(i) giving
// the i-th as a [begin, end) pair, by document and then list: a merge that
// costs log m per entry and spends the budget as it goes, where a sort of
// all of them would not answer Ctrl-C until it is done. Keeps its scratch
// from one merge to the next.
class DocumentMerge {
public:
    template <class List, class Visit>
    void run(size_t m, List list, PollBudget& budget, Visit visit) {
        if (m == 1) {
            for (auto [d, end] = list(0); d != end; ++d) {
                visit(0, d);
                budget.spend(kEntryUnits);
            }
            return;
        }
        at_.resize(m);
        heap_.clear();
        for (size_t i = 0; i < m; ++i) {
            at_[i] = list(i);
            if (at_[i].first != at_[i].second) heap_.push_back(uint64_t{*at_[i].first} << 32 | i);
        }
        std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
            const uint32_t i = static_cast<uint32_t>(heap_.back());
            visit(i, at_[i].first);
            if (++at_[i].first != at_[i].second) {
                heap_.back() = uint64_t{*at_[i].first} << 32 | i;
                std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
            } else {
                heap_.pop_back();
            }
            budget.spend(kEntryUnits);
        }
    }

private:
    std::vector<std::pair<const uint32_t*, const uint32_t*>> at_;
    std::vector<uint64_t> heap_;  // (document << 32) | list, smallest first
};

// A term's contribution at one of its postings.
struct FieldPosting {
    uint32_t doc;
    uint32_t position;  // of the field among the term's
    double value;
};

}  // namespace

void BM25F::set_tf(uint64_t field_n, double k_, std::vector<double> b_, std::vector<double> w_, TfMode mode) {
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
    // With k NaN the weight is k's NaN, as the formula gives in its
    // written order; said outright so that a compiler turning a product or
    // sum round cannot pick v's NaN instead (see Fold).
    auto saturate = [k_](double v) { return std::isnan(k_) ? k_ + 0.0 : ((1.0 + k_) * v) / (k_ + v); };

    // A document's weight is saturate(x), x folded in field order over the
    // term's earlier weight (if it had one) and each field's contribution.
    // Most of those are the field's zero-frequency contribution, mostly
    // the same in every document; a document costs its postings and its
    // unusual zero contributions, and the rest is summed a run at a time
    // (ZeroRun), which keeps every bit.
    PollBudget budget;
    const FieldZeros zeros(
        field_n, n, [&](size_t f, uint64_t j) { return contribution(f, 0.0, j); }, budget);
    TermFields term(zeros, field_n);

    const uint32_t vocab_size = vocab.size();
    const bool counts = mode == TfMode::count;
    const FieldPostings postings(field_df, field_freq, field_n, n, vocab_size, counts);
    // The fields of term t that take part: the first of field_df's fields
    // for it, in field order, and the number of its first pair.
    auto fields_of = [&](uint32_t t, size_t& count) {
        const FieldTerms::Span all = field_df.fields_of(t);
        count = std::lower_bound(all.begin(), all.end(), static_cast<uint32_t>(field_n)) - all.begin();
        return all.first;
    };

    // Document `doc`'s weight for the term at hand: `earlier` (if any), then
    // its fields' contributions: its postings at `doc` (from `at` on; `at`
    // moves past them), the zero contributions at the positions
    // [unusual, unusual_end) (ascending), which are not their fields' usual
    // ones, and the usual ones at the other positions.
    auto weigh = [&](uint32_t doc, const double* earlier, const FieldPosting*& at, const FieldPosting* end,
                     const uint32_t* unusual, const uint32_t* unusual_end) {
        Fold fold(earlier);
        ZeroRun run;
        size_t from = 0;
        // The zero contributions of the positions [from, position).
        auto zeros_up_to = [&](size_t position) {
            for (; unusual != unusual_end && *unusual < position; ++unusual) {
                run.then(term.usual_run(from, *unusual));
                run.then(ZeroRun::of(contribution(term.field(*unusual), 0.0, doc)));
                from = *unusual + 1;
            }
            run.then(term.usual_run(from, position));
        };
        for (; at != end && at->doc == doc; ++at) {
            zeros_up_to(at->position);
            if (unusual != unusual_end && *unusual == at->position) ++unusual;  // the posting's own field
            fold.add(run);
            run = ZeroRun();
            fold.add(at->value);
            from = at->position + 1;
        }
        zeros_up_to(term.size());
        fold.add(run);
        return saturate(fold.x);
    };

    // Documents where the term is absent from all of its fields weigh
    // saturate(earlier weight + the fields' zero contributions): a value
    // that depends on the term only through its field set and the
    // background it had before, so terms agreeing on both share it. The
    // documents it costs are the earlier background's exceptions and those
    // where one of the fields' zero contributions is unusual.
    using Key = std::tuple<std::vector<uint32_t>, const void*, uint64_t, bool>;
    std::map<Key, Background> backgrounds;
    DocumentMerge merge;
    // The unusual zero contributions of the term's fields: documents, and
    // the positions of their fields, by document then position.
    std::vector<uint32_t> events;
    std::vector<uint32_t> event_positions;
    auto background_for = [&](const WeightRow* before) -> const Background& {
        const Background* earlier = before ? before->background : nullptr;
        Key key{std::vector<uint32_t>(term.fields(), term.fields() + term.size()),
                earlier ? earlier->exceptions.get() : nullptr, earlier ? bits_of(earlier->fill) : 0, earlier != nullptr};
        auto it = backgrounds.find(key);
        if (it != backgrounds.end()) return it->second;
        events.clear();
        event_positions.clear();
        auto unusual_docs = [&](size_t i) {
            return std::make_pair(zeros.docs_begin(term.field(i)), zeros.docs_end(term.field(i)));
        };
        merge.run(term.size(), unusual_docs, budget, [&](uint32_t i, const uint32_t* d) {
            events.push_back(*d);
            event_positions.push_back(i);
        });
        const Exceptions* exceptions = earlier ? earlier->exceptions.get() : nullptr;
        const size_t listed =
            exceptions ? std::lower_bound(exceptions->docs.begin(), exceptions->docs.end(), n) - exceptions->docs.begin() : 0;
        std::vector<uint32_t> docs;
        std::vector<double> values;
        const FieldPosting* none = nullptr;
        for (size_t e = 0, x = 0; e < events.size() || x < listed;) {
            const uint32_t j = std::min(e < events.size() ? events[e] : UINT32_MAX,
                                        x < listed ? exceptions->docs[x] : UINT32_MAX);
            size_t e_end = e;
            while (e_end < events.size() && events[e_end] == j) ++e_end;
            double value = 0.0;
            if (earlier) value = x < listed && exceptions->docs[x] == j ? exceptions->values[x++] : earlier->fill;
            docs.push_back(j);
            values.push_back(weigh(j, earlier ? &value : nullptr, none, none, event_positions.data() + e,
                                   event_positions.data() + e_end));
            e = e_end;
            budget.spend(kEntryUnits);
        }
        Fold usual(earlier ? &earlier->fill : nullptr);
        usual.add(term.usual_run(0, term.size()));
        budget.spend(term.size());
        Background bg = sparse_background(n, saturate(usual.x), docs, values);
        return backgrounds.emplace(std::move(key), std::move(bg)).first->second;
    };

    // The row of the term at hand (term.reset() to its fields), whose
    // postings in its i-th field are those of pair `first + i`.
    std::vector<FieldPosting> at_postings;
    std::vector<uint32_t> unusual;
    auto build = [&](uint64_t first, const WeightRow* before) {
        // By document, then field: each pair lists a document once.
        at_postings.clear();
        merge.run(
            term.size(),
            [&](size_t i) {
                return std::make_pair(postings.begin(first + i), postings.begin(first + i) + postings.count(first + i));
            },
            budget, [&](uint32_t i, const uint32_t* d) {
                const size_t p = d - postings.docs.data();
                const double frequency = term_frequency(mode, counts ? postings.counts[p] : 1);
                at_postings.push_back({*d, i, contribution(term.field(i), frequency, *d)});
            });
        const FieldPosting* at = at_postings.data();
        const FieldPosting* end = at + at_postings.size();
        auto weigh_at = [&](uint32_t j, const double* earlier) {
            unusual.clear();
            term.unusual_at(j, unusual);
            return weigh(j, earlier, at, end, unusual.data(), unusual.data() + unusual.size());
        };
        OwnedWeightRow out;
        if (before && (before->dense || before->size > n)) {
            // Kept dense or longer than the corpus: entries past doc_n stay
            // as they are, so work on the plain vector.
            std::vector<double> v(before->size);
            before->materialize(v.data());
            for (uint64_t j = 0; j < n; ++j) {
                v[j] = weigh_at(static_cast<uint32_t>(j), &v[j]);
                budget.spend(kEntryUnits);
            }
            out = pack_weights(compress_weights(v.data(), v.size()));
        } else {
            // The documents of the term's postings and of its earlier ones
            // (both ascending), each once.
            out.size = n;
            out.background = background_for(before);
            std::vector<uint32_t> earlier_docs;
            if (before) before->docs.for_each(before->docs.size(), [&](size_t, uint32_t d) { earlier_docs.push_back(d); });
            std::vector<uint32_t> docs;
            docs.reserve(at_postings.size() + earlier_docs.size());
            out.values.reserve(docs.capacity());
            for (size_t e = 0; at != end || e < earlier_docs.size();) {
                const uint32_t j = std::min(at != end ? at->doc : UINT32_MAX, e < earlier_docs.size() ? earlier_docs[e] : UINT32_MAX);
                double earlier = 0.0;
                if (before) earlier = e < earlier_docs.size() && earlier_docs[e] == j ? before->value(e++, j) : before->background->at(j);
                docs.push_back(j);
                out.values.push_back(weigh_at(j, before ? &earlier : nullptr));
                budget.spend(kEntryUnits);
            }
            out.docs = DocBlocks::encode(docs.data(), docs.size());
        }
        budget.spend(term.size());
        return out;
    };

    std::vector<uint32_t> result_keys;
    std::vector<OwnedWeightRow> results;
    // A shard weighs the terms it lacks once for each key (absent_key), on
    // what the first of them had before.
    const bool shard = stats_n != 0;
    std::vector<uint32_t> absent_terms;
    std::vector<OwnedWeightRow> absent;
    std::set<std::string> absent_keys;
    // The earlier row of each key (absent_row's, found once for all keys:
    // a model of many fields may have as many keys as terms).
    std::unordered_map<std::string, size_t> earlier_absent;
    if (shard) earlier_absent = absent_rows_by_key();
    for (uint32_t t = 0; t < vocab_size; ++t) {
        size_t count;
        const uint32_t* fields = fields_of(t, count);
        if (!count) continue;
        term.reset(fields, count);
        const uint64_t first = field_df.pair_of(t);
        const std::optional<WeightRow> before = tf.find(t);
        bool lacking = shard && !before;
        for (size_t f = 0; f < count && lacking; ++f) lacking = postings.count(first + f) == 0;
        if (!lacking) {
            result_keys.push_back(t);
            results.push_back(build(first, before ? &*before : nullptr));
        } else if (const std::optional<std::string> key = absent_key(t); absent_keys.insert(key.value_or("")).second) {
            const auto earlier = key ? earlier_absent.find(*key) : earlier_absent.end();
            const std::optional<WeightRow> row =
                earlier != earlier_absent.end() ? std::optional<WeightRow>(absent_tf.row(earlier->second)) : std::nullopt;
            absent_terms.push_back(t);
            absent.push_back(build(first, row ? &*row : nullptr));
        }
        budget.spend(1);
    }
    term.reset(nullptr, 0);
    for (size_t e = 0; e < tf.size(); ++e) {
        const uint32_t t = tf.key(e);
        size_t count = 0;
        if (t < vocab_size) fields_of(t, count);
        if (count == 0) {
            const WeightRow before = tf.row(e);
            result_keys.push_back(t);
            results.push_back(build(0, &before));
        }
        budget.spend(1);
    }
    // So are a shard's absent rows of the keys of no field weighed (each
    // key's first row, the one absent_row finds), as the whole corpus's rows
    // of those terms are: left out, they would score nothing.
    for (size_t i = 0; shard && i < absent_tf.size(); ++i) {
        const uint32_t t = absent_tf.key(i);
        size_t count = 0;
        if (t < vocab_size) fields_of(t, count);
        const std::optional<std::string> key = count == 0 ? absent_key(t) : std::nullopt;
        if (key && earlier_absent.at(*key) == i) {
            const WeightRow before = absent_tf.row(i);
            absent_terms.push_back(t);
            absent.push_back(build(0, &before));
        }
        budget.spend(1);
    }
    WeightTable table = WeightTable::assigned(tf, std::move(result_keys), std::move(results));
    WeightTable absent_table;
    if (shard) absent_table = WeightTable::pack(std::move(absent_terms), std::move(absent));
    tf.swap(table);
    if (shard) absent_tf.swap(absent_table);
    tf_mode = mode;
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

void BM25F::describe(Members& m) {
    describe_base(m, PickleLayout::fields);
    m.number("k", k, at(0));
    m.numbers("b", b, at(1));
    m.numbers("w", w, at(2));
    m.field_counts("field_dl", field_dl, at(4, 3));
    m.numbers("field_avgdl", field_avgdl, at(5, 4));
    m.terms("total_df", total_df, at(8, 7));
    m.field_terms("field_df", field_df, at(7, 8));
    m.field_doc_terms("field_freq", field_freq, at(6));
}

std::string BM25F::check_consistency(FileFormat from) const {
    // The fields hold the lengths and counts; Base's own stay empty.
    std::string error = check_rows(from);
    if (error.empty()) error = field_consistency(doc_n, field_dl, field_avgdl, field_freq, field_df);
    return error;
}

void BM25F::check_changeable() const {
    if (stats_n != 0) {
        throw NotImplemented("a shard (built with stats=) cannot add or remove documents: its statistics are "
                             "the whole corpus's");
    }
    for (size_t f = 0; f < field_freq.size(); ++f) {
        if (f >= field_dl.size() || field_dl[f].size() != doc_n || field_freq[f].size() != doc_n) {
            throw std::invalid_argument("adding or removing documents needs one 'field_dl' and one 'field_freq' "
                                        "entry for each of the " + std::to_string(doc_n) +
                                        " documents in every field, but field " + std::to_string(f) +
                                        " lacks some");
        }
    }
}

std::unique_ptr<Base> BM25F::with_field_documents(const FieldCorpus& corpus) const {
    check_changeable();
    check_same_documents(corpus);
    if (corpus.size() != field_freq.size()) {
        throw std::invalid_argument("the model has " + std::to_string(field_freq.size()) +
                                    " field(s), but the documents have " + std::to_string(corpus.size()));
    }
    // Each field's new documents counted alone, their terms entered after
    // the model's own; the build's numbering comes from recounted().
    Vocabulary terms = vocab;
    std::vector<PackedDocTerms> counted = field_freq;
    std::vector<std::vector<uint64_t>> lengths = field_dl;
    for (size_t f = 0; f < corpus.size(); ++f) {
        poll_interrupt();
        MergedCounts counts = count_alone(corpus[f]);
        std::vector<uint32_t> keys(counts.vocab.size());
        for (uint32_t t = 0; t < keys.size(); ++t) keys[t] = terms.intern(counts.vocab.term(t));
        counts.freq.renumber(keys);
        counted[f].append(counts.freq);
        for (size_t d = 0; d < corpus[f].size(); ++d) lengths[f].push_back(corpus[f].length(d));
    }
    return recounted(terms, counted, lengths, {});
}

std::unique_ptr<Base> BM25F::without_documents(const std::vector<uint64_t>& positions) const {
    check_changeable();
    return recounted(vocab, field_freq, field_dl, removed_places(positions));
}

std::unique_ptr<Base> BM25F::recounted(const Vocabulary& terms, const std::vector<PackedDocTerms>& counted,
                                       const std::vector<std::vector<uint64_t>>& lengths,
                                       const std::vector<char>& removed) const {
    auto next = std::make_unique<BM25F>();
    next->k = k;
    next->b = b;
    next->w = w;
    const size_t field_n = counted.size();
    // A build numbers field 0's terms in order of first occurrence, then
    // field 1's new ones, and so on; each field's df lists its own terms
    // in its own order. `seen` and `place` are by term id, `seen` holding
    // the field's stamp once the field has met the term.
    std::vector<uint32_t> new_id(terms.size(), Vocabulary::npos);
    std::vector<uint32_t> seen(terms.size(), 0);
    std::vector<uint32_t> place(terms.size(), 0);
    FieldTerms dfs;
    uint64_t kept_docs = 0;
    for (size_t f = 0; f < field_n; ++f) {
        const uint32_t stamp = static_cast<uint32_t>(f + 1);
        std::vector<uint32_t> keys;
        std::vector<uint64_t> docs_with;
        std::vector<uint64_t> kept_lengths;
        uint64_t suml = 0;
        for (uint64_t d = 0; d < counted[f].size(); ++d) {
            if (d < removed.size() && removed[d]) continue;
            kept_lengths.push_back(lengths[f][d]);
            suml += lengths[f][d];
            counted[f].for_each(d, [&](uint32_t t, uint64_t) {
                if (seen[t] != stamp) {
                    seen[t] = stamp;
                    place[t] = static_cast<uint32_t>(keys.size());
                    keys.push_back(t);
                    docs_with.push_back(0);
                }
                ++docs_with[place[t]];
            });
            if (d % 4096 == 4095) poll_interrupt();
        }
        std::vector<uint32_t> ids(keys.size());
        std::vector<double> values(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            if (new_id[keys[i]] == Vocabulary::npos) new_id[keys[i]] = next->vocab.intern(terms.term(keys[i]));
            ids[i] = new_id[keys[i]];
            values[i] = static_cast<double>(docs_with[i]);
        }
        dfs.add_field(ids.data(), values.data(), ids.size());
        for (uint32_t t : ids) next->total_df[t] += 1.0;
        kept_docs = kept_lengths.size();
        next->field_avgdl.push_back(average_length(suml, kept_docs));
        next->field_dl.push_back(std::move(kept_lengths));
        next->field_freq.push_back(counted[f].kept(removed, new_id));
    }
    dfs.finish();
    next->field_df.swap(dfs);
    next->doc_n = kept_docs;
    next->set_tf(field_n, k, b, w, tf_mode);
    next->set_idf();
    return next;
}

}  // namespace quillrank
