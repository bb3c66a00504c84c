// The thread pool, the model lock and a model read and rebuilt from several
// threads at once. CI also runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/index/counting.h"
#include "core/threads/interrupt.h"
#include "core/threads/model_lock.h"
#include "core/threads/parallel.h"
#include "core/scoring/scorer.h"
#include "core/index/weights.h"
#include "model/BM25.h"
#include "model/BM25F.h"

namespace quillrank {
namespace {

class Threads : public ::testing::Test {
protected:
    void TearDown() override { set_num_threads(saved_); }
    size_t saved_ = num_threads();
};

TEST_F(Threads, EveryItemRunsOnceWhateverTheThreadCount) {
    for (size_t threads : {1, 2, 3, 8}) {
        set_num_threads(threads);
        for (size_t n : {0, 1, 2, 7, 1000}) {
            std::vector<std::atomic<int>> runs(n);
            std::atomic<size_t> bad_worker{0};
            parallel_for(n, [&](size_t worker, size_t i) {
                if (worker >= workers_for(n)) ++bad_worker;
                ++runs[i];
            });
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, item " << i;
            EXPECT_EQ(bad_worker.load(), 0u);
        }
    }
}

TEST_F(Threads, AFailureStopsTheLoopAndComesBackToTheCaller) {
    set_num_threads(4);
    std::atomic<size_t> started{0};
    EXPECT_THROW(parallel_for(100000,
                              [&](size_t, size_t i) {
                                  ++started;
                                  if (i == 10) throw std::length_error("item 10");
                              }),
                 std::length_error);
    EXPECT_LT(started.load(), 100000u);
    // The pool is still whole.
    std::atomic<size_t> done{0};
    parallel_for(1000, [&](size_t, size_t) { ++done; });
    EXPECT_EQ(done.load(), 1000u);
}

// A long item polls; once another item fails, its poll throws and the loop
// ends without waiting for the long item's end. Counted, not timed: the
// long items would poll 10^10 times if nothing stopped them.
TEST_F(Threads, LongItemsOnOtherThreadsStopAtTheirNextPoll) {
    constexpr uint64_t kEndless = 10'000'000'000;
    for (size_t threads : {2, 3, 4}) {
        set_num_threads(threads);
        std::atomic<uint64_t> polls{0};
        std::atomic<bool> long_started{false};
        EXPECT_THROW(parallel_for(threads,
                                  [&](size_t, size_t i) {
                                      if (i == 0) {
                                          // Fails once another item is well under way.
                                          while (!long_started.load()) std::this_thread::yield();
                                          throw std::length_error("item 0");
                                      }
                                      long_started = true;
                                      for (uint64_t k = 0; k < kEndless; ++k) {
                                          poll_interrupt();
                                          ++polls;
                                      }
                                  }),
                     std::length_error);
        EXPECT_LT(polls.load(), kEndless);
    }
}

// The same for the items of a pipeline: a failed item gives up the others.
TEST_F(Threads, PipelineItemsStopAtTheirNextPollOnceOneFails) {
    constexpr uint64_t kEndless = 10'000'000'000;
    set_num_threads(3);
    std::atomic<uint64_t> polls{0};
    std::atomic<bool> long_started{false};
    TaskQueue queue;
    for (int i = 0; i < 2; ++i) {
        queue.push([&] {
            long_started = true;
            for (uint64_t k = 0; k < kEndless; ++k) {
                poll_interrupt();
                ++polls;
            }
        });
    }
    queue.push([&] {
        while (!long_started.load()) std::this_thread::yield();
        throw std::length_error("the last item");
    });
    EXPECT_THROW(queue.finish(), std::length_error);
    EXPECT_LT(polls.load(), kEndless);
}

TEST_F(Threads, CallersShareThePoolWhileItIsResized) {
    set_num_threads(3);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                std::vector<uint64_t> out(257, 0);
                // Scratch sized before the loop: a resize in between must
                // not hand out a worker past it.
                const size_t slots = workers_for(out.size());
                parallel_for(
                    out.size(),
                    [&](size_t worker, size_t i) {
                        if (worker >= slots) wrong = true;
                        out[i] = i * i;
                    },
                    slots);
                for (size_t i = 0; i < out.size(); ++i) {
                    if (out[i] != i * i) wrong = true;
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) set_num_threads(1 + round % 4);
    for (auto& t : callers) t.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_THROW(set_num_threads(0), std::invalid_argument);
}

TEST(ModelLockRules, ReadersShareWritersExcludeAndNothingWaitsOnItself) {
    ModelLock lock;
    {
        ModelLock::Read outer(lock);
        ModelLock::Read again(lock);  // a reader inside a reader: no second hold
        EXPECT_THROW(ModelLock::Write w(lock), BusyError);
        // Another thread may read at the same time.
        std::thread other([&] { ModelLock::Read r(lock); });
        other.join();
    }
    const uint64_t before = lock.version();
    {
        ModelLock::Write w(lock);
        EXPECT_THROW(ModelLock::Read r(lock), BusyError);
        EXPECT_THROW(ModelLock::Write w2(lock), BusyError);
    }
    EXPECT_EQ(lock.version(), before + 1);
    // Everything was let go.
    ModelLock::Write w(lock);
}

Corpus corpus_of(const std::vector<std::vector<std::string>>& docs) {
    Corpus c;
    for (const auto& d : docs) {
        for (const auto& t : d) c.add_token(t);
        c.end_document();
    }
    return c;
}

std::vector<std::vector<std::string>> generated_docs(uint32_t seed, size_t n_docs) {
    std::vector<std::vector<std::string>> docs(n_docs);
    uint32_t x = seed;
    for (auto& d : docs) {
        x = x * 1103515245u + 12345u;
        const size_t len = (x >> 16) % 12;
        for (size_t j = 0; j < len; ++j) {
            x = x * 1103515245u + 12345u;
            d.push_back("t" + std::to_string((x >> 16) % 300));
        }
    }
    return docs;
}

Corpus generated(uint32_t seed, size_t n_docs) { return corpus_of(generated_docs(seed, n_docs)); }

std::vector<Ranked> top(const Base& model, const Corpus& queries) {
    return model.rank(model.plan(queries), 5, UINT64_MAX);
}

bool same(const std::vector<Ranked>& a, const std::vector<Ranked>& b) {
    if (a.size() != b.size()) return false;
    for (size_t q = 0; q < a.size(); ++q) {
        if (a[q].docs != b[q].docs || a[q].scores.size() != b[q].scores.size()) return false;
        for (size_t i = 0; i < a[q].scores.size(); ++i) {
            if (!same_bits(a[q].scores[i], b[q].scores[i])) return false;
        }
    }
    return true;
}

// Three readers rank `model` under the shared hold while a writer swaps in
// 30 models that build(fresh, round is odd) makes on new objects: true when
// every answer was want_a's or want_b's, never a mix.
template <class M, class Build>
bool readers_see_whole_models(M& model, const Corpus& queries, const std::vector<Ranked>& want_a,
                              const std::vector<Ranked>& want_b, Build build) {
    std::atomic<bool> stop{false}, torn{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                ModelLock::Read hold(model.lock());
                const auto got = top(model, queries);
                if (!same(got, want_a) && !same(got, want_b)) torn = true;
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        M fresh;
        build(fresh, round % 2 == 1);
        ModelLock::Write hold(model.lock());
        model.swap_model(fresh);
    }
    stop = true;
    for (auto& t : readers) t.join();
    return !torn;
}

// A model with a row of tf of two weights for each of `rows` (in that order
// of term ids) and idf only for `with_idf`.
void fill_model(Base& model, const std::vector<std::string>& rows, const std::string& with_idf) {
    TermEntries<OwnedWeightRow> tf;
    const double weights[] = {1.0, 2.0};
    for (const std::string& term : rows) {
        tf.terms.push_back(term);
        tf.values.push_back(pack_weights(compress_weights(weights, 2)));
    }
    TermEntries<double> idf;
    idf.terms.push_back(with_idf);
    idf.values.push_back(1.0);
    model.assign_tf(std::move(tf));
    model.assign_idf(idf);
    model.doc_n = 2;
}

std::vector<std::string> idf_terms(const Base& model) {
    std::vector<std::string> out;
    for (size_t i = 0; i < model.idf.size(); ++i) out.emplace_back(model.vocab.term(model.idf.key(i)));
    return out;
}

// A plan lists its terms without idf once each, in query order; they are
// entered by id, or looked up again once another writer replaced the model
// (whose ids name other terms: by id, "b" would come before "c").
TEST(ModelLockRules, MissingIdfIsEnteredForThePlannedTermsOfTheModelAsItIs) {
    const Corpus queries = corpus_of({{"c", "zz", "b", "c"}, {"a", "b"}});
    for (const bool replaced : {false, true}) {
        Base model;
        fill_model(model, {"a", "b", "c"}, "a");
        QueryPlan plan;
        {
            ModelLock::Read hold(model.lock());
            plan = model.plan(queries);
        }
        ASSERT_EQ(plan.missing_idf.tokens, (std::vector<std::string_view>{"c", "b"}));
        if (replaced) {
            Base other;
            fill_model(other, {"q", "c", "b"}, "q");
            ModelLock::Write hold(model.lock());
            model.swap_model(other);
        }
        {
            ModelLock::Write hold(model.lock());
            model.record_missing_idf(plan.missing_idf);
        }
        const std::string first = replaced ? "q" : "a";
        EXPECT_EQ(idf_terms(model), (std::vector<std::string>{first, "c", "b"})) << "replaced: " << replaced;
    }
}

// Readers rank under the shared hold while a writer rebuilds the model on a
// new object and swaps it in; every answer is one model's, never a mix.
TEST_F(Threads, ReadersSeeOneWholeModelWhileAWriterRebuilds) {
    set_num_threads(2);
    const Corpus a = generated(1, 3000), b = generated(2, 2000);
    const Corpus queries = corpus_of({{"t1", "t2"}, {"t7", "t7", "t250"}, {"zz"}, {"t3", "t5", "t8", "t13"}});
    BM25 ref_a, ref_b, model;
    ref_a.set_model(a, 1.5, 0.75);
    ref_b.set_model(b, 1.5, 0.75);
    const auto want_a = top(ref_a, queries), want_b = top(ref_b, queries);
    model.set_model(a, 1.5, 0.75);
    EXPECT_TRUE(readers_see_whole_models(model, queries, want_a, want_b,
                                         [&](BM25& fresh, bool odd) { fresh.set_model(odd ? a : b, 1.5, 0.75); }));
}

// Shards of one corpus, each lacking other terms: its absent rows by field
// set (absent_tf) sit in other places. Readers racing to index them by key
// find each term's row while a writer swaps one shard for the other (and
// drops the index, which no reader is using then).
TEST_F(Threads, ReadersIndexAbsentRowsWhileAWriterSwapsShards) {
    set_num_threads(2);
    // An absent row is NaN where a field of its term with b = 1 is empty,
    // else -0.0 for a term only in field 2 (w < 0), else +0.0.
    std::vector<std::vector<std::vector<std::string>>> fields;
    FieldCorpus whole;
    for (uint32_t seed : {6u, 7u, 8u, 9u}) {
        fields.push_back(generated_docs(seed, 20));
        whole.push_back(corpus_of(fields.back()));
    }
    const ShardStats stats = corpus_statistics(whole);
    auto half = [&](size_t first) {
        FieldCorpus out;
        for (const auto& docs : fields) {
            const std::vector<std::vector<std::string>> part(docs.begin() + first, docs.begin() + first + 10);
            out.push_back(corpus_of(part));
        }
        return out;
    };
    const FieldCorpus a = half(0), b = half(10);
    auto build = [&](BM25F& model, const FieldCorpus& corpus) {
        model.set_model(corpus, 1.2, {1.0, 0.75, 0.5, 1.0}, {2.0, 1.0, -1.0, 0.5}, BuildOptions{TfMode::presence, &stats});
    };
    std::vector<std::vector<std::string>> one_term_each;
    for (int t = 0; t < 300; ++t) one_term_each.push_back({"t" + std::to_string(t)});
    const Corpus queries = corpus_of(one_term_each);
    BM25F ref_a, ref_b, model;
    build(ref_a, a);
    build(ref_b, b);
    ASSERT_FALSE(ref_a.absent_tf.empty());
    const auto want_a = top(ref_a, queries), want_b = top(ref_b, queries);
    ASSERT_FALSE(same(want_a, want_b));
    build(model, a);
    EXPECT_TRUE(readers_see_whole_models(model, queries, want_a, want_b,
                                         [&](BM25F& fresh, bool odd) { build(fresh, odd ? a : b); }));
}

// Rows loaded from a file find their pruning bounds on first use, from
// whichever readers get there first; every reader ranks as if they had been
// found when the rows were made.
TEST_F(Threads, BoundsFoundOnFirstUseAgreeAcrossRacingReaders) {
    const uint64_t n_docs = 20000;
    WeightTable::Builder eager_rows, deferred_rows;
    for (uint32_t step : {3u, 7u, 40u}) {
        RawWeightRow raw;
        raw.size = n_docs;
        raw.background.fill = 0.25;
        for (uint32_t d = step % 5; d < n_docs; d += step) {
            raw.docs.push_back(d);
            raw.values.push_back(static_cast<double>((d * 2654435761u) % 997) / 97.0);
        }
        OwnedWeightRow row = pack_weights(std::move(raw));
        deferred_rows.add(step, OwnedWeightRow(row));
        eager_rows.add(step, std::move(row));
    }
    const WeightTable eager = eager_rows.finish(true);
    const WeightTable deferred = deferred_rows.finish(false);
    auto query_of = [](const WeightTable& rows) {
        return std::vector<QueryTerm>{{rows.row(0), 1.0}, {rows.row(2), 2.5}, {rows.row(1), 0.5}};
    };
    Scorer::set_pruning(Scorer::Pruning::always);
    Scorer ref;
    const Ranked want = ref.top_k(query_of(eager), n_docs, 10);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            Scorer scorer;
            const Ranked got = scorer.top_k(query_of(deferred), n_docs, 10);
            if (got.docs != want.docs) wrong = true;
            for (size_t i = 0; i < got.scores.size(); ++i) wrong = wrong || !same_bits(got.scores[i], want.scores[i]);
        });
    }
    for (auto& t : readers) t.join();
    Scorer::set_pruning(Scorer::Pruning::automatic);
    EXPECT_FALSE(wrong.load());
    for (size_t i = 0; i < eager.size(); ++i) {
        const float* a = eager.row(i).run_bounds();
        const float* b = deferred.row(i).run_bounds();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(0, std::memcmp(a, b, 2 * eager.row(i).runs() * sizeof(float)));
    }
}

// The counting of a build split over threads gives the model one pass gives.
TEST_F(Threads, ABuildIsTheSameWhateverTheThreadCount) {
    const Corpus big = generated(3, 40000);
    set_num_threads(1);
    BM25 one;
    one.set_model(big, 1.2, 0.5);
    set_num_threads(3);
    BM25 three;
    three.set_model(big, 1.2, 0.5);
    ASSERT_EQ(one.vocab.size(), three.vocab.size());
    for (uint32_t t = 0; t < one.vocab.size(); ++t) ASSERT_EQ(one.vocab.term(t), three.vocab.term(t));
    ASSERT_EQ(one.df.size(), three.df.size());
    for (size_t i = 0; i < one.df.size(); ++i) {
        ASSERT_EQ(one.df.key(i), three.df.key(i));
        ASSERT_TRUE(same_bits(one.df.value(i), three.df.value(i)));
    }
    ASSERT_EQ(one.freq.entries(), three.freq.entries());
    ASSERT_TRUE(std::equal(one.freq.ends().begin(), one.freq.ends().end(), three.freq.ends().begin(),
                           three.freq.ends().end()));
    ASSERT_TRUE(std::equal(one.freq.bytes().begin(), one.freq.bytes().end(), three.freq.bytes().begin(),
                           three.freq.bytes().end()));
    EXPECT_EQ(one.dl, three.dl);
    EXPECT_TRUE(same_bits(one.avgdl, three.avgdl));
    const Corpus queries = corpus_of({{"t1", "t2"}, {"t299", "t0", "t0"}});
    EXPECT_TRUE(same(top(one, queries), top(three, queries)));
}

// A corpus counted piece by piece on the pool, each piece merged as soon as
// the ones before it are, builds the model of one pass.
TEST_F(Threads, PiecesCountedAsTheyArriveBuildTheSameModel) {
    const std::vector<std::vector<std::string>> docs = generated_docs(4, 20000);
    set_num_threads(1);
    BM25 one;
    one.set_model(corpus_of(docs), 1.2, 0.5);
    set_num_threads(3);
    CorpusCounter counter;
    Corpus counted;
    for (size_t first = 0; first < docs.size(); first += 700) {
        const std::vector<std::vector<std::string>> piece(docs.begin() + first,
                                                           docs.begin() + std::min(docs.size(), first + 700));
        uint64_t tokens = counted.doc_ends.empty() ? 0 : counted.doc_ends.back();
        for (const auto& d : piece) counted.doc_ends.push_back(tokens += d.size());
        counter.add(corpus_of(piece));
    }
    counted.counted = std::make_shared<MergedCounts>(counter.finish());
    BM25 pieces;
    pieces.set_model(counted, 1.2, 0.5);
    ASSERT_EQ(one.vocab.size(), pieces.vocab.size());
    for (uint32_t t = 0; t < one.vocab.size(); ++t) ASSERT_EQ(one.vocab.term(t), pieces.vocab.term(t));
    ASSERT_EQ(one.df.size(), pieces.df.size());
    for (size_t i = 0; i < one.df.size(); ++i) {
        ASSERT_EQ(one.df.key(i), pieces.df.key(i));
        ASSERT_TRUE(same_bits(one.df.value(i), pieces.df.value(i)));
    }
    ASSERT_TRUE(std::equal(one.freq.bytes().begin(), one.freq.bytes().end(), pieces.freq.bytes().begin(),
                           pieces.freq.bytes().end()));
    ASSERT_TRUE(std::equal(one.freq.ends().begin(), one.freq.ends().end(), pieces.freq.ends().begin(),
                           pieces.freq.ends().end()));
    EXPECT_EQ(one.dl, pieces.dl);
    const Corpus queries = corpus_of({{"t1", "t2"}, {"t299", "t0", "t0"}});
    EXPECT_TRUE(same(top(one, queries), top(pieces, queries)));
}

}  // namespace
}  // namespace quillrank
