#include "core/counting.h"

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

void CorpusCounter::add(Corpus&& piece) {
    parts_.push_back(std::make_unique<CountedPart>());
    CountedPart* part = parts_.back().get();
    auto owned = std::make_shared<Corpus>(std::move(piece));
    queue_.push([owned, part] {
        count_part(*owned, 0, owned->size(), *part);
        *owned = Corpus();  // the tokens go as soon as they are counted
    });
}

std::vector<CountedPart> CorpusCounter::finish() {
    queue_.finish();
    std::vector<CountedPart> out;
    out.reserve(parts_.size());
    for (auto& p : parts_) out.push_back(std::move(*p));
    parts_.clear();
    return out;
}

}  // namespace quillrank
