// Ascending document ids in compressed blocks: the postings of a weight
// vector (a term's documents) in about a byte each instead of four.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/util/pod_array.h"

namespace quillrank {

// Documents in blocks of kBlock. Bytes, for nb blocks:
//   nb u32   the last document of each block;
//   nb u8    each block's bit width w (0..32);
//   then each block's m - 1 gaps, w bits each, packed low bits first into
//   ceil((m - 1) w / 8) bytes: the gap of its first document from the last
//   document of the block before (from 0 in the first block), then of each
//   next from the one before. The block's last document is its header's.
// A block holds kBlock documents, the last one the rest. A single document
// costs five bytes, a long list about log2 of its mean gap in bits each.
//
// DocList reads such bytes where they lie, kept by something else (a row's
// own DocBlocks, a table of rows, a mapped file); DocBlocks owns them.
class DocList {
public:
    static constexpr size_t kBlock = 128;

    DocList() = default;
    // n documents in bytes[0, n_bytes), as check() accepts them.
    DocList(const uint8_t* bytes, size_t n_bytes, uint64_t n) : bytes_(bytes), n_bytes_(n_bytes), n_(n) {}

    size_t size() const { return static_cast<size_t>(n_); }
    bool empty() const { return n_ == 0; }
    // The bytes the documents lie in.
    const uint8_t* bytes() const { return bytes_; }
    size_t n_bytes() const { return n_bytes_; }
    size_t blocks() const { return (n_ + kBlock - 1) / kBlock; }
    uint32_t last_of(size_t block) const { return load32(bytes_ + 4 * block); }
    uint32_t back() const { return last_of(blocks() - 1); }
    // The number of documents below `limit`.
    size_t count_below(uint64_t limit) const;
    // Document j (decodes its block).
    uint32_t at(size_t j) const;

    // Where the gaps of `block` start, past the headers: the sum of the
    // earlier blocks' gap bytes.
    size_t payload_of(size_t block) const;
    // The bytes of the gaps of `block`.
    size_t gap_bytes_of(size_t block) const;
    // Writes the documents of `block`, whose gaps start at `payload`, to
    // out[0, m); returns m and moves `payload` past the block's gaps.
    size_t decode(size_t block, size_t& payload, uint32_t* out) const;

    // Calls f(j, doc) for documents j in [0, n), in order; n <= size().
    template <class F>
    void for_each(size_t n, F f) const {
        uint32_t buf[kBlock];
        size_t payload = 0;
        for (size_t b = 0, j = 0; j < n; ++b) {
            const size_t m = decode(b, payload, buf);
            for (size_t i = 0; i < m && j < n; ++i, ++j) f(j, buf[i]);
        }
    }

    // Checks bytes from outside: the layout above for n documents, exactly
    // filling the bytes, strictly ascending and below `limit`. An error
    // message, or "".
    static std::string check(const uint8_t* bytes, size_t n_bytes, uint64_t n, uint64_t limit);

private:
    static uint32_t load32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    const uint8_t* bytes_ = nullptr;
    size_t n_bytes_ = 0;
    uint64_t n_ = 0;
};

// Walks the documents of a DocList in order, one block decoded at a time.
class DocCursor {
public:
    DocCursor() = default;
    // Documents [0, n) of `d`.
    DocCursor(DocList d, size_t n) : d_(d), n_(n) { load(); }
    bool done() const { return j_ >= n_; }
    uint32_t doc() const { return buf_[i_]; }
    size_t index() const { return j_; }
    void next() {
        ++j_;
        if (++i_ == m_ && j_ < n_) load();
    }
    // The documents left in the decoded block: docs()[0, left()), the
    // first at index(). skip(k) moves past k of them (k <= left()).
    const uint32_t* docs() const { return buf_ + i_; }
    size_t left() const { return std::min(m_ - i_, n_ - j_); }
    void skip(size_t k) {
        j_ += k;
        i_ += k;
        if (i_ == m_ && j_ < n_) load();
    }
    // Moves to the first document at or past `target` (or to the end).
    // Blocks that end below it are passed over by their headers, not
    // decoded.
    void seek(uint64_t target) {
        if (done() || buf_[i_] >= target) return;
        size_t b = j_ / DocList::kBlock;
        if (d_.last_of(b) < target) {
            const size_t nb = (n_ + DocList::kBlock - 1) / DocList::kBlock;
            while (++b < nb && d_.last_of(b) < target) payload_ += d_.gap_bytes_of(b);
            if (b >= nb) {
                j_ = n_;
                return;
            }
            j_ = b * DocList::kBlock;
            m_ = d_.decode(b, payload_, buf_);
            i_ = 0;
        }
        // The block ends at or past the target: a short step is walked,
        // a longer one searched.
        size_t i = i_;
        if (i + 8 < m_ && buf_[i + 8] < target) {
            i = static_cast<size_t>(std::lower_bound(buf_ + i + 9, buf_ + m_, target,
                                                     [](uint32_t d, uint64_t x) { return d < x; }) -
                                    buf_);
        } else {
            while (buf_[i] < target) ++i;
        }
        j_ += i - i_;
        i_ = i;
    }
    // The block the cursor stands in, and the documents it walks.
    size_t block() const { return j_ / DocList::kBlock; }
    size_t end() const { return n_; }

private:
    void load() {
        if (j_ >= n_) return;
        m_ = d_.decode(j_ / DocList::kBlock, payload_, buf_);
        i_ = 0;
    }
    DocList d_;
    size_t n_ = 0;
    size_t j_ = 0;
    size_t i_ = 0;
    size_t m_ = 0;
    size_t payload_ = 0;
    uint32_t buf_[DocList::kBlock];
};

// Documents in blocks (as DocList reads them) in bytes of their own: the
// postings of a weight vector (a term's documents) in about a byte each
// instead of four.
class DocBlocks {
public:
    static constexpr size_t kBlock = DocList::kBlock;
    using Cursor = DocCursor;

    // Documents docs[0, n), ascending (equal neighbours allowed).
    static DocBlocks encode(const uint32_t* docs, size_t n);
    // The documents of `old` followed by docs[0, n), all ascending: the bytes
    // encode() gives for them, with old's whole blocks copied, not encoded
    // again.
    static DocBlocks appended(DocList old, const uint32_t* docs, size_t n);
    // A copy of the documents `list` reads.
    static DocBlocks copy_of(DocList list);

    DocList list() const { return {bytes_.data(), bytes_.size(), n_}; }
    size_t size() const { return static_cast<size_t>(n_); }
    bool empty() const { return n_ == 0; }
    size_t count_below(uint64_t limit) const { return list().count_below(limit); }
    uint32_t at(size_t j) const { return list().at(j); }
    template <class F>
    void for_each(size_t n, F f) const {
        list().for_each(n, f);
    }

    const PodArray<uint8_t>& bytes() const { return bytes_; }
    // Takes over bytes that check() accepted for n documents.
    void adopt(PodArray<uint8_t>&& bytes, uint64_t n) {
        bytes_ = std::move(bytes);
        n_ = n;
    }
    void clear() {
        bytes_.release();
        n_ = 0;
    }
    static std::string check(const uint8_t* bytes, size_t n_bytes, uint64_t n, uint64_t limit) {
        return DocList::check(bytes, n_bytes, n, limit);
    }

private:
    // encode() with the first block's first gap taken from `base`: blocks
    // that follow a block ending at `base`.
    static DocBlocks encode_after(const uint32_t* docs, size_t n, uint32_t base);

    PodArray<uint8_t> bytes_;
    uint64_t n_ = 0;
};

}  // namespace quillrank
