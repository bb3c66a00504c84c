// Unit tests of the native core, away from the interpreter.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/util/chunked.h"
#include "core/files/file_errors.h"
#include "core/index/doc_blocks.h"
#include "core/files/file_io.h"
#include "core/index/field_terms.h"
#include "core/index/packed_terms.h"
#include "core/threads/parallel.h"
#include "core/util/pod_array.h"
#include "core/scoring/scorer.h"
#include "core/index/term_table.h"
#include "core/scoring/weighting.h"
#include "core/util/text.h"
#include "core/index/vocabulary.h"
#include "core/index/weights.h"

namespace quillrank {
namespace {

// 16-byte terms whose first and third 32-bit words spell the secret of the
// term hash as it once was, with no per-process seed: every one of them
// hashed alike, so interning n of them took n^2 / 2 probes.
std::vector<std::string> crafted(size_t n) {
    const uint32_t hi = 0xe7037ed1, lo = 0xa0b428db;
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t words[4] = {hi, i, lo, i * 7919u};
        out.emplace_back(reinterpret_cast<const char*>(words), sizeof words);
    }
    return out;
}

std::vector<std::string> random_terms(size_t n) {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t words[2] = {rng(), rng()};
        out.emplace_back(reinterpret_cast<const char*>(words), sizeof words);
    }
    return out;
}

// The longest run of keys landing in one slot of a table of 2^bits slots.
size_t worst_slot(const std::vector<std::string>& keys, int bits) {
    std::vector<uint32_t> load(size_t{1} << bits, 0);
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    for (const auto& k : keys) ++load[detail::hash_bytes(k.data(), k.size()) & mask];
    return *std::max_element(load.begin(), load.end());
}

TEST(TermHash, CraftedTermsSpreadLikeRandomOnes) {
    const auto bad = crafted(100000);
    const auto good = random_terms(100000);
    // 100,000 keys in 2^18 slots: a sound hash puts at most a handful in
    // any slot, whatever the keys; the old one put all of them in one.
    EXPECT_LE(worst_slot(bad, 18), 4 * worst_slot(good, 18) + 8);
    EXPECT_LE(worst_slot(bad, 18), 20u);
}

TEST(TermHash, CraftedTermsInternDistinctly) {
    const auto terms = crafted(50000);
    Vocabulary v;
    for (size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(v.intern(terms[i]), i);
    for (size_t i = 0; i < terms.size(); ++i) ASSERT_EQ(v.find(terms[i]), i);
    EXPECT_EQ(v.find(std::string(16, 'x')), Vocabulary::npos);
}

TEST(TermHash, SecretsAreOddWithHalfTheirBitsSet) {
    for (uint64_t s : {detail::hash_key.s1, detail::hash_key.s2}) {
        EXPECT_EQ(s & 1, 1u);
        EXPECT_EQ(__builtin_popcountll(s), 32);
    }
}

TEST(Utf8, ErrorsSayWhereAndWhyAsTheInterpreterDoes) {
    struct Case {
        std::string bytes;
        bool surrogates;
        size_t start, end;
        const char* reason;
    };
    const Case cases[] = {
        {"ab\xff", false, 2, 3, "invalid start byte"},
        {"\xc3", false, 0, 1, "unexpected end of data"},
        {"\xe2\x82", false, 0, 2, "unexpected end of data"},
        {"\xe2\x28\xa1", false, 0, 1, "invalid continuation byte"},
        {"\xe2\x82\x28", false, 0, 2, "invalid continuation byte"},
        {"\xed\xa0\x80", false, 0, 1, "invalid continuation byte"},
        {"\xed\xa0", true, 0, 1, "invalid continuation byte"},
        {"\xf0\x90\x80", false, 0, 3, "unexpected end of data"},
        {"\xf4\x90\x80\x80", false, 0, 1, "invalid continuation byte"},
        {"\xc0\x80", false, 0, 1, "invalid start byte"},
    };
    for (const Case& c : cases) {
        try {
            check_utf8(c.bytes, c.surrogates);
            ADD_FAILURE() << "accepted " << quote_term(c.bytes);
        } catch (const TextDecodeError& e) {
            EXPECT_EQ(e.start, c.start) << quote_term(c.bytes);
            EXPECT_EQ(e.end, c.end) << quote_term(c.bytes);
            EXPECT_STREQ(e.reason.c_str(), c.reason) << quote_term(c.bytes);
        }
    }
    EXPECT_NO_THROW(check_utf8("\xed\xa0\x80", true));
    EXPECT_NO_THROW(check_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
}

// Packed term counts give back every entry as it went in, whatever the
// size of its id and count, and packing afresh under new ids (which may be
// longer or shorter) keeps the order.
TEST(PackedTerms, EntriesComeBackExactly) {
    const std::vector<std::vector<std::pair<uint32_t, uint64_t>>> docs = {
        {{0, 1}, {1, 0}, {127, 2}, {128, 1}},
        {},
        {{UINT32_MAX, UINT64_MAX}, {64, 255}, {16383, 1ull << 35}},
        {{5, 1}},
    };
    DocTermCounts raw;
    for (const auto& doc : docs) {
        for (const auto& [t, c] : doc) raw.add_entry(t, c);
        raw.end_document();
    }
    PackedDocTerms packed = PackedDocTerms::pack(raw);
    auto read = [](const PackedDocTerms& p) {
        std::vector<std::vector<std::pair<uint32_t, uint64_t>>> out(p.size());
        for (size_t d = 0; d < p.size(); ++d) p.for_each(d, [&](uint32_t t, uint64_t c) { out[d].emplace_back(t, c); });
        return out;
    };
    EXPECT_EQ(read(packed), docs);
    EXPECT_EQ(packed.entries(), 8u);
    EXPECT_EQ(packed.entries_of(2), 3u);
    uint64_t entries = 0;
    EXPECT_EQ(PackedDocTerms::check(packed.ends().data(), packed.size(), packed.bytes().data(), packed.bytes().size(),
                                    UINT32_MAX, entries),
              "document 2: term id 4294967295 beyond the vocabulary");
    EXPECT_EQ(PackedDocTerms::check(packed.ends().data(), packed.size(), packed.bytes().data(), packed.bytes().size(),
                                    uint32_t{1} << 31, entries),
              "document 2: term id 4294967295 beyond the vocabulary");

    std::vector<uint32_t> new_id(1u << 17, 0);
    new_id[0] = 200000, new_id[1] = 3, new_id[127] = 1, new_id[128] = 0, new_id[5] = 9;
    DocTermCounts small;
    for (const auto& doc : {docs[0], docs[1], docs[3]}) {
        for (const auto& [t, c] : doc) small.add_entry(t, c);
        small.end_document();
    }
    PackedDocTerms renumbered = PackedDocTerms::pack(small);
    renumbered.renumber(new_id);
    EXPECT_EQ(read(renumbered), (std::vector<std::vector<std::pair<uint32_t, uint64_t>>>{
                                    {{200000, 1}, {3, 0}, {1, 2}, {0, 1}}, {}, {{9, 1}}}));
}

// A weighting whose postings are transposed in parts of the vocabulary, and
// by runs of documents side by side, gives every row the bits of one serial
// transpose of the whole, under presence and under counts.
TEST(Weighting, PartsOfTheVocabularyWeighAsTheWhole) {
    const size_t saved_threads = num_threads();
    std::mt19937_64 rng(5);
    const uint32_t vocab = 300;
    DocTermCounts raw;
    std::vector<uint64_t> dl;
    for (int d = 0; d < 10000; ++d) {
        std::vector<uint32_t> terms;
        for (int k = static_cast<int>(rng() % 12); k > 0; --k) terms.push_back(static_cast<uint32_t>(rng() % vocab));
        std::sort(terms.begin(), terms.end());
        terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
        std::shuffle(terms.begin(), terms.end(), rng);
        uint64_t len = 0;
        for (uint32_t t : terms) {
            const uint64_t c = 1 + rng() % 3;
            raw.add_entry(t, c);
            len += c;
        }
        raw.end_document();
        dl.push_back(len);
    }
    const PackedDocTerms freq = PackedDocTerms::pack(raw);
    TermTable<double> df;
    for (uint32_t t = vocab; t-- > 0;) df.assign(t, 1.0);  // keys in descending order
    auto weigh = [&](TfMode mode, uint64_t one_part) {
        WeightingInput in{df, freq, dl, dl.size(), vocab, mode, one_part};
        WeightTable tf;
        weigh_terms(in, tf, nullptr, [](double v, double len) { return v * 2.5 / (v + len / 7.0); });
        return tf;
    };
    for (TfMode mode : {TfMode::presence, TfMode::count}) {
        set_num_threads(1);
        const WeightTable whole = weigh(mode, uint64_t{1} << 40);
        set_num_threads(3);
        const WeightTable parts = weigh(mode, 1);
        set_num_threads(saved_threads);
        ASSERT_EQ(whole.size(), parts.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ(whole.key(i), parts.key(i));
            std::vector<double> a(dl.size()), b(dl.size());
            whole.row(i).materialize(a.data());
            parts.row(i).materialize(b.data());
            for (size_t d = 0; d < a.size(); ++d) ASSERT_TRUE(same_bits(a[d], b[d])) << "term " << whole.key(i) << " doc " << d;
            ASSERT_EQ(whole.row(i).docs.size(), parts.row(i).docs.size());
        }
    }
}

// Bytes from a file: anything that does not decode within its document, or
// names a term past the vocabulary, is refused before use.
// A table made by entering rows into an older one keeps the older rows and
// their order, adds new keys after them, and reads every value as the rows
// entered held it: shared backgrounds, a present table of its own, and a
// row with another present table, whose values the table then keeps.
TEST(WeightTable, AssignedRowsReadAsTheyWereEntered) {
    const double nan = std::nan(""), inf = INFINITY;
    const uint64_t n = 300;
    auto present_table = [n, nan](double a) {
        auto p = std::make_shared<DocWeights>();
        p->resize(n);
        for (uint64_t d = 0; d < n; ++d) (*p)[d] = d % 7 == 0 ? -0.0 : d % 11 == 0 ? nan : a / (1.0 + d);
        return p;
    };
    const auto p1 = present_table(3.0), p2 = present_table(-5.0);
    Background shared;
    shared.fill = -0.0;
    auto row = [&](uint32_t step, std::shared_ptr<DocWeights> present) {
        OwnedWeightRow w;
        w.size = n;
        w.background = shared;
        std::vector<uint32_t> docs;
        for (uint32_t d = step % 3; d < n; d += step) docs.push_back(d);
        w.docs = DocBlocks::encode(docs.data(), docs.size());
        if (present) {
            w.present = present;
        } else {
            for (size_t j = 0; j < docs.size(); ++j) w.values.push_back(j % 5 == 0 ? inf : 0.5 * j);
        }
        return w;
    };
    auto dense_of = [n](const WeightRow& r) {
        std::vector<uint64_t> bits(n);
        std::vector<double> v(n);
        r.materialize(v.data());
        for (uint64_t d = 0; d < n; ++d) bits[d] = bits_of(v[d]);
        return bits;
    };
    std::vector<OwnedWeightRow> old_rows;
    old_rows.push_back(row(2, p1));
    old_rows.push_back(row(3, nullptr));
    old_rows.push_back(row(1, nullptr));
    const WeightTable old = WeightTable::pack({5, 2, 9}, std::vector<OwnedWeightRow>(old_rows));
    std::vector<OwnedWeightRow> new_rows;
    new_rows.push_back(row(4, p2));
    new_rows.push_back(row(5, p1));
    const std::vector<OwnedWeightRow> entered = new_rows;
    const WeightTable t = WeightTable::assigned(old, {9, 7}, std::move(new_rows));

    ASSERT_EQ(t.size(), 4u);
    const std::vector<std::pair<uint32_t, const OwnedWeightRow*>> want = {
        {5, &old_rows[0]}, {2, &old_rows[1]}, {9, &entered[0]}, {7, &entered[1]}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(t.key(i), want[i].first);
        EXPECT_EQ(dense_of(t.row(i)), dense_of(want[i].second->row())) << "row " << i;
        EXPECT_EQ(dense_of(*t.find(want[i].first)), dense_of(want[i].second->row()));
    }
    EXPECT_FALSE(t.find(3).has_value());
    EXPECT_EQ(t.columns().backgrounds.size(), 1u);
    EXPECT_EQ(t.columns().present, p1);
    EXPECT_EQ(t.row(2).present, nullptr);  // p2's values kept per posting
    EXPECT_EQ(t.row(3).present, p1->data());
    // The old table is untouched, and a copy reads the same.
    EXPECT_EQ(dense_of(old.row(2)), dense_of(old_rows[2].row()));
    const WeightTable copy = t;
    for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(dense_of(copy.row(i)), dense_of(t.row(i)));
}

TEST(PackedTerms, CheckRefusesMalformedBytes) {
    struct Case {
        std::vector<uint64_t> ends;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{2, 3}, {0x01, 0x02, 0x04}, ""},
        {{2, 1}, {0x01, 0x02, 0x04}, "document 1 lies outside its bytes"},
        {{2, 4}, {0x01, 0x02, 0x04}, "document 1 lies outside its bytes"},
        {{2}, {0x01, 0x02, 0x04}, "bytes past the last document"},
        {{1, 3}, {0x01, 0x02, 0x04}, "an entry of document 0 runs past its end"},
        {{3}, {0x80, 0x80, 0x80}, "an entry of document 0 runs past its end"},
        {{1}, {0x0a}, "document 0: term id 5 beyond the vocabulary"},
        {{2, 3}, {0x02, 0x06, 0x02}, ""},
        {{3}, {0x02, 0x06, 0x02}, "document 0 lists term id 1 twice"},
        // Eleven bytes, or a tenth byte with more than the 64th bit.
        {{11}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "an entry of document 0 runs past its end"},
        {{10}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, "an entry of document 0 runs past its end"},
        {{10}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "document 0: term id 4611686018427387904 beyond the vocabulary"},
    };
    for (const Case& c : cases) {
        uint64_t entries = 0;
        EXPECT_EQ(PackedDocTerms::check(c.ends.data(), c.ends.size(), c.bytes.data(), c.bytes.size(), 5, entries), c.error);
    }
}

// Documents few bytes long beside the vocabulary are checked by sorting
// their terms instead of marking them in a bitset of the vocabulary: the
// fault named is the same either way, a repeat before any later fault of its
// document.
TEST(PackedTerms, CheckNamesTheSameFaultWhateverTheVocabulary) {
    struct Case {
        std::vector<uint64_t> ends;
        std::vector<uint8_t> bytes;
        const char* error;
        uint64_t entries;
    };
    const std::vector<Case> cases = {
        {{4}, {0x06, 0x0a, 0x06, 0x0e}, "document 0 lists term id 3 twice", 0},
        {{4}, {0x06, 0x0a, 0x0a, 0x06}, "document 0 lists term id 5 twice", 0},
        {{4}, {0x06, 0x0a, 0x06, 0x80}, "document 0 lists term id 3 twice", 0},
        {{4}, {0x06, 0x0a, 0x0e, 0x80}, "an entry of document 0 runs past its end", 0},
        {{3}, {0x07, 0x02, 0x06}, "document 0 lists term id 3 twice", 0},
        {{1, 4}, {0x06, 0x06, 0x0a, 0x06}, "document 1 lists term id 3 twice", 0},
        {{2, 4}, {0x06, 0x0a, 0x0a, 0x06}, "", 4},
        {{0, 0}, {}, "", 0},
    };
    for (const Case& c : cases) {
        for (uint32_t vocab_size : {64u, 1u << 24}) {
            uint64_t entries = 0;
            EXPECT_EQ(PackedDocTerms::check(c.ends.data(), c.ends.size(), c.bytes.data(), c.bytes.size(), vocab_size,
                                            entries),
                      c.error)
                << vocab_size;
            if (!*c.error) {
                EXPECT_EQ(entries, c.entries);
            }
        }
    }
}

// Field tables keep each field's entries in order and find the fields of a
// term, before and after their ids are rewritten.
TEST(FieldTerms, KeepFieldsInOrderAndFindTheFieldsOfATerm) {
    FieldTerms t;
    const std::vector<uint32_t> keys0 = {7, 2}, keys2 = {2, 9, 0};
    const std::vector<double> values0 = {1.0, 2.0}, values2 = {3.0, -0.0, 4.0};
    t.add_field(keys0.data(), values0.data(), keys0.size());
    t.add_field(nullptr, nullptr, 0);
    t.add_field(keys2.data(), values2.data(), keys2.size());
    t.finish();
    auto fields = [&t](uint32_t term) {
        const FieldTerms::Span s = t.fields_of(term);
        return std::vector<uint32_t>(s.begin(), s.end());
    };
    ASSERT_EQ(t.fields(), 3u);
    EXPECT_EQ(t.ends(), (std::vector<uint64_t>{2, 2, 5}));
    EXPECT_EQ(t.keys(), (std::vector<uint32_t>{7, 2, 2, 9, 0}));
    EXPECT_EQ(t.size_of(1), 0u);
    EXPECT_EQ(fields(2), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(fields(7), (std::vector<uint32_t>{0}));
    EXPECT_EQ(fields(5), (std::vector<uint32_t>{}));
    EXPECT_EQ(fields(100), (std::vector<uint32_t>{}));
    EXPECT_EQ(t.pair_of(7), 3u);  // after 0 (one pair) and 2 (two)
    std::vector<uint32_t> new_id(10, 0);
    new_id[0] = 3, new_id[2] = 0, new_id[7] = 1, new_id[9] = 2;
    t.renumber(new_id);
    EXPECT_EQ(t.keys(), (std::vector<uint32_t>{1, 0, 0, 2, 3}));
    EXPECT_EQ(fields(0), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(fields(3), (std::vector<uint32_t>{2}));
    EXPECT_EQ(std::signbit(t.value(3)), true);
}

// A background made from the documents that differ from a usual value has
// the fill and exceptions of one made from every document's value: the
// same vote, with or without a majority, with the usual value the
// majority or not, +0.0 and -0.0 and NaNs of two payloads told apart.
TEST(Background, SparseEqualsDense) {
    std::mt19937_64 rng(11);
    double nan_b;
    const uint64_t nan_bits = 0x7ff8000000000123;
    std::memcpy(&nan_b, &nan_bits, sizeof nan_b);
    const std::vector<double> pool = {0.0, -0.0, 1.5, std::nan(""), nan_b, -2.0};
    for (int round = 0; round < 4000; ++round) {
        const uint64_t n = rng() % 40;
        const double usual = pool[rng() % pool.size()];
        const int listed_in = 1 + static_cast<int>(rng() % 4);  // about 1 in listed_in documents listed
        std::vector<double> dense(n, usual);
        std::vector<uint32_t> docs;
        std::vector<double> values;
        for (uint64_t j = 0; j < n; ++j) {
            if (rng() % listed_in != 0) continue;
            // A listed document may hold the usual value too.
            dense[j] = pool[rng() % pool.size()];
            docs.push_back(static_cast<uint32_t>(j));
            values.push_back(dense[j]);
        }
        const Background want = make_background(n, [&](uint64_t j) { return dense[j]; });
        const Background got = sparse_background(n, usual, docs, values);
        ASSERT_TRUE(same_bits(got.fill, want.fill)) << round;
        ASSERT_EQ(got.exceptions != nullptr, want.exceptions != nullptr) << round;
        if (!want.exceptions) continue;
        ASSERT_EQ(got.exceptions->docs, want.exceptions->docs) << round;
        for (size_t i = 0; i < want.exceptions->values.size(); ++i) {
            ASSERT_TRUE(same_bits(got.exceptions->values[i], want.exceptions->values[i])) << round;
        }
        ASSERT_TRUE(same_bits(got.exceptions->hi, want.exceptions->hi)) << round;
        ASSERT_TRUE(same_bits(got.exceptions->lo, want.exceptions->lo)) << round;
    }
}

// Document lists in blocks give back every document, whatever the gaps
// (none, one bit, the whole 32) and wherever the list ends against the
// block size; and the lookups agree with a plain search.
TEST(DocBlocks, ListsComeBackExactly) {
    std::mt19937_64 rng(7);
    std::vector<std::vector<uint32_t>> lists = {{}, {0}, {UINT32_MAX}, {0, UINT32_MAX}, {5, 6, 7}};
    for (size_t n : {127, 128, 129, 256, 1000}) {
        for (uint32_t spread : {1u, 2u, 1000u, 1u << 24}) {
            std::vector<uint32_t> v;
            uint64_t d = rng() % 3;
            for (size_t i = 0; i < n && d <= UINT32_MAX; ++i, d += 1 + rng() % spread) v.push_back(static_cast<uint32_t>(d));
            lists.push_back(v);
        }
    }
    for (const auto& v : lists) {
        const DocBlocks b = DocBlocks::encode(v.data(), v.size());
        ASSERT_EQ(b.size(), v.size());
        std::vector<uint32_t> walked, cursor;
        b.for_each(b.size(), [&](size_t j, uint32_t d) {
            ASSERT_EQ(j, walked.size());
            walked.push_back(d);
        });
        for (DocBlocks::Cursor c(b.list(), b.size()); !c.done(); c.next()) cursor.push_back(c.doc());
        ASSERT_EQ(walked, v);
        ASSERT_EQ(cursor, v);
        for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{500}, uint64_t{1} << 32}) {
            const size_t expect = static_cast<size_t>(std::lower_bound(v.begin(), v.end(), limit,
                                                                       [](uint32_t d, uint64_t x) { return d < x; }) -
                                                      v.begin());
            ASSERT_EQ(b.count_below(limit), expect);
        }
        for (size_t j = 0; j < v.size(); j += 37) ASSERT_EQ(b.at(j), v[j]);
        // Seeking forward by short steps (within a block) and long ones
        // (over whole blocks), also on a cursor over a prefix, lands where
        // a search of the plain list does.
        for (size_t prefix : {v.size(), v.size() / 2}) {
            for (uint64_t step : {uint64_t{1}, uint64_t{7}, uint64_t{3000}, uint64_t{1} << 26}) {
                DocBlocks::Cursor c(b.list(), prefix);
                for (uint64_t target = 0; target <= (uint64_t{1} << 32) + step; target += step + target / 3) {
                    c.seek(target);
                    const size_t expect = static_cast<size_t>(
                        std::lower_bound(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(prefix), target,
                                         [](uint32_t d, uint64_t x) { return d < x; }) -
                        v.begin());
                    ASSERT_EQ(c.done(), expect == prefix);
                    if (c.done()) break;
                    ASSERT_EQ(c.index(), expect);
                    ASSERT_EQ(c.doc(), v[expect]);
                }
            }
        }
        ASSERT_EQ(DocBlocks::check(b.bytes().data(), b.bytes().size(), v.size(), uint64_t{1} << 32), "");
        if (!v.empty()) {
            ASSERT_NE(DocBlocks::check(b.bytes().data(), b.bytes().size(), v.size(), v.back()), "");
        }
    }
}

// Appending to a list gives the bytes of encoding the whole list at once,
// wherever the old list ends against the block size.
TEST(DocBlocks, AppendingEqualsEncodingTheWhole) {
    std::mt19937_64 rng(11);
    for (size_t old_n : {0, 1, 127, 128, 129, 300}) {
        for (size_t more : {1, 2, 127, 128, 129, 400}) {
            for (uint32_t spread : {1u, 1000u, 1u << 20}) {
                std::vector<uint32_t> v;
                uint64_t d = rng() % 5;
                for (size_t i = 0; i < old_n + more; ++i, d += 1 + rng() % spread) v.push_back(static_cast<uint32_t>(d));
                const DocBlocks old = DocBlocks::encode(v.data(), old_n);
                const DocBlocks joined = DocBlocks::appended(old.list(), v.data() + old_n, more);
                const DocBlocks whole = DocBlocks::encode(v.data(), v.size());
                ASSERT_EQ(joined.size(), whole.size());
                ASSERT_EQ(std::vector<uint8_t>(joined.bytes().begin(), joined.bytes().end()),
                          std::vector<uint8_t>(whole.bytes().begin(), whole.bytes().end()))
                    << old_n << " + " << more;
                const DocBlocks copy = DocBlocks::copy_of(whole.list());
                ASSERT_EQ(std::vector<uint8_t>(copy.bytes().begin(), copy.bytes().end()),
                          std::vector<uint8_t>(whole.bytes().begin(), whole.bytes().end()));
            }
        }
    }
}

// Bytes from a file: the layout must fill them exactly, widths stay within
// 32 bits and documents strictly ascend below the limit.
TEST(DocBlocks, CheckRefusesMalformedBytes) {
    const uint32_t docs[] = {2, 3, 9};
    const DocBlocks ok = DocBlocks::encode(docs, 3);
    std::vector<uint8_t> good(ok.bytes().begin(), ok.bytes().end());
    ASSERT_EQ(good.size(), 6u);  // last 9, width 2, then the gaps 2 and 1 in four bits
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t n;
        uint64_t limit;
        std::string error;
    };
    auto with = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = good;
        b[at] = v;
        return b;
    };
    const std::vector<Case> cases = {
        {good, 3, 10, ""},
        {good, 3, 9, "document 9 out of range"},
        {good, 4, 10, "documents not strictly ascending in block 0"},
        {good, 6, 10, "its blocks do not fill its 6 bytes"},
        {good, 200, 10, "holds 200 documents in 6 bytes"},
        {good, 1000, 10, "holds 1000 documents in 6 bytes"},
        {with(4, 33), 3, 10, "block 0 has bit width 33"},
        {with(0, 3), 3, 10, "documents not strictly ascending in block 0"},
        {with(5, 0x02), 3, 10, "documents not strictly ascending in block 0"},
        {{}, 0, 0, ""},
        {{0}, 0, 0, "its blocks do not fill its 1 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(DocBlocks::check(c.bytes.data(), c.bytes.size(), c.n, c.limit), c.error);
}

TEST(Arrays, GrowWithoutLosingValues) {
    PodArray<uint64_t> pod;
    Chunked<uint64_t> chunked;
    const size_t n = 3 * Chunked<uint64_t>::chunk_size + 5;
    for (uint64_t i = 0; i < n; ++i) {
        pod.push_back(i * i);
        chunked.push_back(i * i);
    }
    PodArray<uint64_t> copy = pod;
    const std::vector<uint64_t> taken = chunked.take();
    ASSERT_EQ(taken.size(), n);
    ASSERT_EQ(copy.size(), n);
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(taken[i], i * i);
        ASSERT_EQ(copy[i], i * i);
    }
    EXPECT_TRUE(chunked.empty());
}

}  // namespace
}  // namespace quillrank

namespace quillrank {
namespace {

// Where O_TMPFILE is missing, saves go through a short random name instead:
// the same promises, checked here by forcing that path.
class NamedTemporary : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quillrank-io-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string read(const std::string& name) const {
        std::string out;
        FILE* f = std::fopen((dir_ + "/" + name).c_str(), "rb");
        char buf[64];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
    void write(const std::string& name, const std::string& text, bool commit) {
        files::OutputFile out(dir_ + "/" + name, files::OutputFile::Temporary::named_only);
        out.write(text.data(), text.size());
        if (commit) out.commit();
    }

    std::string dir_;
};

TEST_F(NamedTemporary, ReplacesOnlyOnCommitAndLeavesNothingElse) {
    write("model.pkl", "first", true);
    EXPECT_EQ(entries(), std::vector<std::string>{"model.pkl"});
    write("model.pkl", "abandoned", false);
    EXPECT_EQ(entries(), std::vector<std::string>{"model.pkl"});
    EXPECT_EQ(read("model.pkl"), "first");
    ASSERT_EQ(chmod((dir_ + "/model.pkl").c_str(), 0600), 0);
    write("model.pkl", "second", true);
    EXPECT_EQ(read("model.pkl"), "second");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/model.pkl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"model.pkl"});
}

TEST_F(NamedTemporary, KeepsWithinNameMax) {
    const std::string name(255, 'm');
    write(name, "long", true);
    write(name, "longer", true);
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_EQ(read(name), "longer");
}

}  // namespace
// Pruned top-k against the exhaustive paths on rows made by hand: shared
// backgrounds with exceptions above, below and beside every posting (the
// absent bound must take them), NaN and infinite values, idf of either sign
// and zero, repeated tokens.
TEST(Scorer, PrunedTopKEqualsExhaustive) {
    const double nan = std::nan(""), inf = INFINITY;
    const uint64_t n_docs = 9000;
    for (uint64_t seed = 0; seed < 12; ++seed) {
        std::mt19937_64 rng(seed);
        auto pick = [&](std::initializer_list<double> v) { return v.begin()[rng() % v.size()]; };
        auto ex = std::make_shared<Exceptions>();
        for (uint32_t d = static_cast<uint32_t>(rng() % 50); d < n_docs; d += 1 + static_cast<uint32_t>(rng() % 900)) {
            ex->docs.push_back(d);
            ex->values.push_back(pick({4.0, -3.0, nan, 0.25, seed % 3 ? 1.0 : inf}));
        }
        ex->find_range();
        WeightTable::Builder built;
        for (double density : {0.5, 0.05, 0.002}) {
            RawWeightRow raw;
            raw.size = n_docs;
            raw.background.fill = pick({0.0, 0.5, -0.25});
            if (rng() % 2) raw.background.exceptions = ex;
            for (uint32_t d = 0; d < n_docs; ++d) {
                if (static_cast<double>(rng() % 100000) >= density * 100000) continue;
                raw.docs.push_back(d);
                raw.values.push_back(rng() % 50 == 0 ? pick({nan, inf, -inf, 1e300})
                                                     : static_cast<double>(rng() % 1000) / 250.0);
            }
            built.add(static_cast<uint32_t>(density * 1000), pack_weights(std::move(raw)));
        }
        const WeightTable rows = built.finish();
        const double idf[] = {1.5, -0.75, 0.0, 2.0, -2.0};
        std::vector<QueryTerm> query;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k) {
            const QueryTerm t{rows.row(rng() % rows.size()), idf[rng() % (seed % 4 ? 2 : 5)]};
            query.push_back(t);
            if (rng() % 4 == 0) query.push_back(t);
        }
        for (uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{100}, n_docs}) {
            Scorer scorer;
            Scorer::set_pruning(Scorer::Pruning::never);
            const Ranked expected = scorer.top_k(query, n_docs, n);
            Scorer::set_pruning(Scorer::Pruning::always);
            const Ranked pruned = scorer.top_k(query, n_docs, n);
            Scorer::set_pruning(Scorer::Pruning::automatic);
            ASSERT_EQ(pruned.docs, expected.docs) << "seed " << seed << " n " << n;
            ASSERT_EQ(pruned.scores.size(), expected.scores.size());
            for (size_t i = 0; i < pruned.scores.size(); ++i) ASSERT_EQ(bits_of(pruned.scores[i]), bits_of(expected.scores[i]));
        }
    }
}

}  // namespace quillrank
