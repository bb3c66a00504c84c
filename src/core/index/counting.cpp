#include "core/index/counting.h"

#include <algorithm>

namespace quillrank {

namespace {

// Parts of at least this many tokens, so that each amortises its own
// vocabulary, and at most kMaxPartTokens, so that they keep the threads
// evenly busy and interrupts are noticed between them.
constexpr uint64_t kPartTokens = 1 << 16;
constexpr uint64_t kMaxPartTokens = 1 << 20;

}  // namespace

void count_part(const Corpus& corpus, size_t begin, size_t end, CountedPart& part) {
    if (begin < end) part.freq.reserve(end - begin, corpus.end_of(end - 1) - corpus.begin_of(begin));
    count_documents(corpus, begin, end, part.vocab, part.freq, [&](uint32_t t) {
        if (t >= part.df.size()) part.df.resize(std::max<size_t>(2 * part.df.size(), size_t{t} + 1), 0);
        ++part.df[t];
    });
    part.df.resize(part.vocab.size());
}

std::vector<size_t> part_starts(const Corpus& corpus, size_t threads) {
    const size_t n = corpus.size();
    const uint64_t target = std::clamp<uint64_t>(corpus.tokens.size() / (threads * 16), kPartTokens, kMaxPartTokens);
    std::vector<size_t> starts{0};
    for (size_t d = 0; d + 1 < n; ++d) {
        if (corpus.end_of(d) - corpus.begin_of(starts.back()) >= target) starts.push_back(d + 1);
    }
    starts.push_back(n);
    return starts;
}

// A part's terms come in order of first occurrence, so interning them part
// by part, in corpus order, gives every term the id that one pass over the
// corpus would give.
std::vector<uint32_t> MergedCounts::enter_terms(const CountedPart& part) {
    std::vector<uint32_t> new_id(part.vocab.size());
    for (uint32_t t = 0; t < part.vocab.size(); ++t) {
        new_id[t] = vocab.intern(part.vocab.term(t));
        if (new_id[t] >= df.size()) df.resize(std::max<size_t>(2 * df.size(), size_t{new_id[t]} + 1), 0);
        df[new_id[t]] += part.df[t];
    }
    return new_id;
}

void MergedCounts::add(const CountedPart& part) { freq.append_renumbered(part.freq, enter_terms(part)); }

void MergedCounts::add_all(std::vector<CountedPart>& parts) {
    std::vector<std::vector<uint32_t>> new_ids(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
        poll_interrupt();
        new_ids[p] = enter_terms(parts[p]);
        parts[p].vocab = Vocabulary();
    }
    df.resize(vocab.size());
    // Packing takes most of the time: the parts are packed on the pool, in
    // the merged term ids, then joined in corpus order.
    std::vector<PackedDocTerms> packed(parts.size());
    parallel_for(parts.size(), [&](size_t, size_t p) {
        packed[p].append_renumbered(parts[p].freq, new_ids[p]);
        parts[p] = CountedPart();
        std::vector<uint32_t>().swap(new_ids[p]);
    });
    uint64_t docs = 0;
    uint64_t bytes = 0;
    for (const PackedDocTerms& p : packed) {
        docs += p.size();
        bytes += p.bytes().size();
    }
    freq.reserve(docs, bytes);
    for (PackedDocTerms& p : packed) {
        freq.append(p);
        p.clear();
    }
}

void CorpusCounter::add(Corpus&& piece) {
    size_t index;
    CountedPart* part;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parts_.push_back(std::make_unique<CountedPart>());
        counted_.push_back(0);
        index = parts_.size() - 1;
        part = parts_.back().get();
    }
    auto owned = std::make_shared<Corpus>(std::move(piece));
    queue_.push([this, owned, part, index] {
        count_part(*owned, 0, owned->size(), *part);
        *owned = Corpus();  // the tokens go as soon as they are counted
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counted_[index] = 1;
        }
        merge_ready();
    });
    queue_.work_off(1);
}

bool CorpusCounter::next_ready() {
    std::lock_guard<std::mutex> lock(mutex_);
    return merged_ < counted_.size() && counted_[merged_];
}

void CorpusCounter::merge_ready() {
    while (next_ready()) {
        std::unique_lock<std::mutex> merging(merging_, std::try_to_lock);
        // Another thread merges; it looks again for ready parts once it
        // lets go, and so does this loop.
        if (!merging) return;
        while (next_ready()) {
            CountedPart* part;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                part = parts_[merged_].get();
            }
            counts_.add(*part);
            *part = CountedPart();
            std::lock_guard<std::mutex> lock(mutex_);
            ++merged_;
        }
    }
}

MergedCounts CorpusCounter::finish() {
    queue_.finish();
    merge_ready();
    std::lock_guard<std::mutex> lock(merging_);
    counts_.df.resize(counts_.vocab.size());
    parts_.clear();
    return std::move(counts_);
}

}  // namespace quillrank
