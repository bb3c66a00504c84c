// Per-document term counts as a model keeps them (the `freq` member), packed
// into bytes: most term ids are small and most counts are 1, so an entry
// takes two or three bytes instead of a fixed-width id and count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/index/doc_terms.h"
#include "core/util/pod_array.h"

namespace quillrank {

// LEB128 varints: seven bits a byte, low bits first, the high bit set on
// every byte but the last.
namespace varint {

constexpr size_t kMaxBytes = 10;

inline size_t put(uint8_t* out, uint64_t v) {
    size_t n = 0;
    while (v >= 0x80) {
        out[n++] = static_cast<uint8_t>(v) | 0x80;
        v >>= 7;
    }
    out[n++] = static_cast<uint8_t>(v);
    return n;
}

// Reads a varint of bytes that were checked when they came in.
inline const uint8_t* get(const uint8_t* p, uint64_t& v) {
    uint64_t x = *p & 0x7f;
    unsigned shift = 7;
    while (*p++ & 0x80) {
        x |= static_cast<uint64_t>(*p & 0x7f) << shift;
        shift += 7;
    }
    v = x;
    return p;
}

// Reads a varint from [p, end); nullptr when it runs past `end` or does not
// fit 64 bits.
inline const uint8_t* get_checked(const uint8_t* p, const uint8_t* end, uint64_t& v) {
    uint64_t x = 0;
    for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
        const uint8_t b = *p++;
        if (shift == 63 && b > 1) return nullptr;
        x |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            v = x;
            return p;
        }
    }
    return nullptr;
}

}  // namespace varint

// Each document's (term, count) entries in first-occurrence order, the
// documents back to back. An entry is the varint term * 2 + (count != 1),
// followed by the varint count when that low bit is set; ends[d] is one
// past the last byte of document d.
class PackedDocTerms {
public:
    size_t size() const { return ends_.size(); }
    uint64_t entries() const { return entries_; }

    // Calls f(term, count) for every entry of `doc`, in order.
    template <class F>
    void for_each(size_t doc, F f) const {
        const uint8_t* p = bytes_.data() + (doc == 0 ? 0 : ends_[doc - 1]);
        const uint8_t* end = bytes_.data() + ends_[doc];
        while (p < end) {
            uint64_t v;
            p = varint::get(p, v);
            uint64_t count = 1;
            if (v & 1) p = varint::get(p, count);
            f(static_cast<uint32_t>(v >> 1), count);
        }
    }
    // The number of entries of `doc`.
    size_t entries_of(size_t doc) const;

    // Appends every document of `raw`, its term ids as they are or
    // rewritten as new_id[id].
    void append(const DocTermCounts& raw);
    void append_renumbered(const DocTermCounts& raw, const std::vector<uint32_t>& new_id);
    // Appends the documents of `other`.
    void append(const PackedDocTerms& other);
    static PackedDocTerms pack(const DocTermCounts& raw) {
        PackedDocTerms p;
        p.append(raw);
        return p;
    }

    void reserve(size_t docs, size_t bytes) {
        ends_.reserve(ends_.size() + docs);
        bytes_.reserve(bytes_.size() + bytes);
    }
    void clear();
    void swap(PackedDocTerms& other) noexcept {
        ends_.swap(other.ends_);
        bytes_.swap(other.bytes_);
        std::swap(entries_, other.entries_);
    }

    void mark(std::vector<char>& live) const;
    void renumber(const std::vector<uint32_t>& new_id);
    // The documents whose places `removed` does not mark (it may be shorter
    // than size(); empty: every document), their term ids rewritten as
    // new_id[id].
    PackedDocTerms kept(const std::vector<char>& removed, const std::vector<uint32_t>& new_id) const;

    // Documents [0, n_docs) of every term, and their counts `with_counts`;
    // `vocab_size` bounds the term ids.
    Postings transpose(uint64_t n_docs, uint32_t vocab_size, bool with_counts = false) const;
    // The number of documents [0, n_docs) that list each term below
    // vocab_size: in total, and in each of the runs of documents that a
    // transpose fills side by side.
    struct TermCounts {
        std::vector<uint64_t> total;
        std::vector<std::vector<uint64_t>> per_run;  // empty for a single run
    };
    TermCounts documents_per_term(uint64_t n_docs, uint32_t vocab_size) const;
    // The same as transpose() for the terms [first, last) alone, given
    // documents_per_term(): a transpose in parts never holds every posting.
    Postings transpose(uint64_t n_docs, uint32_t first, uint32_t last, const TermCounts& counts,
                       bool with_counts) const;

    // The arrays as they are kept, for model files, and taking over arrays
    // that check() accepted.
    const PodArray<uint64_t>& ends() const { return ends_; }
    const PodArray<uint8_t>& bytes() const { return bytes_; }
    void adopt(PodArray<uint64_t>&& ends, PodArray<uint8_t>&& bytes, uint64_t entries) {
        ends_ = std::move(ends);
        bytes_ = std::move(bytes);
        entries_ = entries;
    }
    // Checks packed documents from outside: `ends` ascending and ending at
    // n_bytes, every entry within its document, its term id below
    // vocab_size and not listed before in the document. Counts the entries;
    // returns an error message or "".
    static std::string check(const uint64_t* ends, size_t n_docs, const uint8_t* bytes, size_t n_bytes,
                             uint32_t vocab_size, uint64_t& entries);

private:
    template <class Id>
    void append_with(const DocTermCounts& raw, Id id);

    PodArray<uint64_t> ends_;
    PodArray<uint8_t> bytes_;
    uint64_t entries_ = 0;
};

}  // namespace quillrank
