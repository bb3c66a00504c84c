// Token lists as the native code sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillrank {

// Strings packed back to back in one buffer. Conversions copy the caller's
// bytes in here, so nothing native ever points into an interpreter object
// whose lifetime it does not control.
class StringList {
public:
    size_t size() const { return ends_.size(); }
    std::string_view operator[](size_t i) const {
        const uint64_t begin = i == 0 ? 0 : ends_[i - 1];
        return {text_.data() + begin, static_cast<size_t>(ends_[i] - begin)};
    }
    void push_back(std::string_view s) {
        text_.append(s.data(), s.size());
        ends_.push_back(text_.size());
    }
    void reserve(size_t strings, size_t bytes) {
        ends_.reserve(strings);
        text_.reserve(bytes);
    }

private:
    std::string text_;
    std::vector<uint64_t> ends_;
};

struct CountedPart;
struct MergedCounts;

// A list of documents (or queries), each a list of tokens.
struct Corpus {
    StringList tokens;
    std::vector<uint64_t> doc_ends;  // document i holds tokens [doc_ends[i-1], doc_ends[i])
    // A corpus for a build may come counted already (CorpusCounter): then
    // `tokens` is empty and doc_ends only gives the lengths.
    std::shared_ptr<MergedCounts> counted;

    size_t size() const { return doc_ends.size(); }
    uint64_t begin_of(size_t doc) const { return doc == 0 ? 0 : doc_ends[doc - 1]; }
    uint64_t end_of(size_t doc) const { return doc_ends[doc]; }
    uint64_t length(size_t doc) const { return end_of(doc) - begin_of(doc); }

    void add_token(std::string_view token) { tokens.push_back(token); }
    void end_document() { doc_ends.push_back(tokens.size()); }
};

// Field-major multi-field corpus: fields[i] lists field i of every document.
using FieldCorpus = std::vector<Corpus>;

// Score rows: one row per query, one column per document.
using ScoreMatrix = std::vector<std::vector<double>>;

// Values for a per-term member, as they arrive from outside. A term may
// repeat; the first occurrence wins.
template <class T>
struct TermEntries {
    StringList terms;
    std::vector<T> values;
};

// Per-document term counts as they arrive from outside (the `freq` member).
struct DocTermEntries {
    StringList terms;
    std::vector<uint64_t> counts;
    std::vector<uint64_t> doc_ends;  // like Corpus::doc_ends
};

}  // namespace quillrank
