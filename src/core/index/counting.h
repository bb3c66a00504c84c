// Counting a corpus into per-document term counts, in one pass or in parts
// counted on several threads and merged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/index/corpus.h"
#include "core/index/doc_terms.h"
#include "core/index/packed_terms.h"
#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"
#include "core/index/vocabulary.h"

namespace quillrank {

// The counts of some consecutive documents, with term ids of their own,
// given in order of first occurrence.
struct CountedPart {
    Vocabulary vocab;
    std::vector<uint64_t> df;  // documents holding each term, by the part's id
    DocTermCounts freq;
};

// Counts documents [begin, end) of `corpus` into `freq`, interning into
// `vocab`; calls new_term(t) when a document meets term t for the first time.
template <class NewTerm>
void count_documents(const Corpus& corpus, size_t begin, size_t end, Vocabulary& vocab,
                     DocTermCounts& freq, NewTerm new_term);

// Counts documents [begin, end) into a part of their own.
void count_part(const Corpus& corpus, size_t begin, size_t end, CountedPart& part);

// Parts of documents that make about even work for `threads` threads:
// the first document of each part, and corpus.size() last.
std::vector<size_t> part_starts(const Corpus& corpus, size_t threads);

// Counted parts joined in corpus order: the vocabulary, document
// frequencies and packed term counts that one pass over the corpus gives.
struct MergedCounts {
    Vocabulary vocab;
    std::vector<uint64_t> df;  // by term id
    PackedDocTerms freq;

    // Enters `part`, the next one in corpus order.
    void add(const CountedPart& part);
    // Enters `parts`, in corpus order, freeing each: their terms one after
    // the other, their counts packed on the thread pool.
    void add_all(std::vector<CountedPart>& parts);

private:
    // Interns the part's terms and adds its document frequencies; the
    // part's term ids in this vocabulary.
    std::vector<uint32_t> enter_terms(const CountedPart& part);
};

// Counts a corpus that arrives in consecutive pieces, each counted on the
// thread pool as soon as it is added, while the caller converts the next.
// Counted parts are merged as soon as every earlier one is, so that only
// the parts in flight are held apart, each with a vocabulary of its own.
class CorpusCounter {
public:
    // Takes `piece` (its doc_ends relative to its own tokens). The caller
    // counts pieces itself, at once with one thread, or when more than one
    // waits for the pool: so at most the pieces in flight are held apart.
    void add(Corpus&& piece);
    // Waits for every piece; rethrows the first failure.
    MergedCounts finish();

    // Parts should hold about this many tokens.
    static constexpr uint64_t kPieceTokens = 1 << 18;

private:
    // Merges the counted parts that are next in order; one thread at a time.
    void merge_ready();
    bool next_ready();

    std::mutex mutex_;  // parts_, counted_, merged_
    std::vector<std::unique_ptr<CountedPart>> parts_;
    std::vector<char> counted_;
    size_t merged_ = 0;
    std::mutex merging_;  // counts_
    MergedCounts counts_;
    TaskQueue queue_;
};

// ---------------------------------------------------------------------------

// Tokens counted between two interrupt polls.
constexpr uint64_t kPollTokens = 1 << 16;

// seen[t] is 1 + the document that last met term t, and where[t] the entry
// that counts it there: each document builds its counts in one pass
// without a hash table of its own.
template <class NewTerm>
void count_documents(const Corpus& corpus, size_t begin, size_t end, Vocabulary& vocab,
                     DocTermCounts& freq, NewTerm new_term) {
    std::vector<uint64_t> seen;
    std::vector<uint64_t> where;
    uint64_t polled = corpus.begin_of(begin);
    for (size_t d = begin; d < end; ++d) {
        const uint64_t stamp = d + 1;
        for (uint64_t j = corpus.begin_of(d), stop = corpus.end_of(d); j < stop; ++j) {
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
                new_term(t);
            } else {
                freq.increment(where[t]);
            }
        }
        freq.end_document();
        if (corpus.end_of(d) - polled >= kPollTokens) {
            poll_interrupt();
            polled = corpus.end_of(d);
        }
    }
}

}  // namespace quillrank
