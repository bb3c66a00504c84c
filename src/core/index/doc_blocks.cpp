#include "core/index/doc_blocks.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/threads/interrupt.h"

namespace quillrank {

namespace {

unsigned bit_width(uint32_t v) {
    unsigned w = 0;
    while (v) {
        ++w;
        v >>= 1;
    }
    return w;
}

size_t gap_bytes(size_t m, unsigned width) { return ((m - 1) * width + 7) / 8; }

// Documents in the block `b` of n.
size_t block_size(uint64_t n, size_t b) {
    return static_cast<size_t>(std::min<uint64_t>(DocBlocks::kBlock, n - b * DocBlocks::kBlock));
}

}  // namespace

DocBlocks DocBlocks::encode(const uint32_t* docs, size_t n) { return encode_after(docs, n, 0); }

DocBlocks DocBlocks::encode_after(const uint32_t* docs, size_t n, uint32_t base) {
    DocBlocks d;
    d.n_ = n;
    const size_t nb = d.list().blocks();
    std::vector<unsigned> widths(nb);
    size_t total = 5 * nb;
    for (size_t b = 0; b < nb; ++b) {
        const size_t start = b * kBlock, m = block_size(n, b);
        uint32_t prev = b == 0 ? base : docs[start - 1];
        uint32_t widest = 0;
        for (size_t i = 0; i + 1 < m; ++i) {
            widest |= docs[start + i] - prev;
            prev = docs[start + i];
        }
        widths[b] = bit_width(widest);
        total += gap_bytes(m, widths[b]);
    }
    d.bytes_.resize(total);
    uint8_t* out = d.bytes_.data();
    uint8_t* payload = out + 5 * nb;
    for (size_t b = 0; b < nb; ++b) {
        const size_t start = b * kBlock, m = block_size(n, b);
        std::memcpy(out + 4 * b, &docs[start + m - 1], 4);
        out[4 * nb + b] = static_cast<uint8_t>(widths[b]);
        const unsigned w = widths[b];
        uint64_t acc = 0;
        unsigned have = 0;
        uint32_t prev = b == 0 ? base : docs[start - 1];
        for (size_t i = 0; i + 1 < m; ++i) {
            acc |= static_cast<uint64_t>(docs[start + i] - prev) << have;
            prev = docs[start + i];
            have += w;
            while (have >= 8) {
                *payload++ = static_cast<uint8_t>(acc);
                acc >>= 8;
                have -= 8;
            }
        }
        if (have) *payload++ = static_cast<uint8_t>(acc);
    }
    return d;
}

DocBlocks DocBlocks::appended(DocList old, const uint32_t* docs, size_t n) {
    // A block's bytes depend on its documents and the last document of the
    // block before alone: the old whole blocks stay as they are, and the
    // old last block, if partly filled, is encoded again with the new
    // documents after it.
    const size_t kept = old.size() / kBlock;
    const size_t kept_payload = old.payload_of(kept);
    std::vector<uint32_t> tail(old.size() - kept * kBlock);
    size_t payload = kept_payload;
    if (!tail.empty()) old.decode(kept, payload, tail.data());
    tail.insert(tail.end(), docs, docs + n);
    const DocBlocks more = encode_after(tail.data(), tail.size(), kept == 0 ? 0 : old.last_of(kept - 1));
    const size_t more_blocks = more.list().blocks();
    const size_t old_blocks = old.blocks();
    DocBlocks d;
    d.n_ = kept * kBlock + tail.size();
    d.bytes_.resize(5 * (kept + more_blocks) + kept_payload + (more.bytes_.size() - 5 * more_blocks));
    uint8_t* out = d.bytes_.data();
    const uint8_t* in = old.bytes();
    // Each part of the layout: the old blocks' entries, then the new ones'.
    if (kept) std::memcpy(out, in, 4 * kept);
    std::memcpy(out + 4 * kept, more.bytes_.data(), 4 * more_blocks);
    out += 4 * (kept + more_blocks);
    if (kept) std::memcpy(out, in + 4 * old_blocks, kept);
    std::memcpy(out + kept, more.bytes_.data() + 4 * more_blocks, more_blocks);
    out += kept + more_blocks;
    if (kept_payload) std::memcpy(out, in + 5 * old_blocks, kept_payload);
    std::memcpy(out + kept_payload, more.bytes_.data() + 5 * more_blocks, more.bytes_.size() - 5 * more_blocks);
    return d;
}

DocBlocks DocBlocks::copy_of(DocList list) {
    DocBlocks d;
    if (list.n_bytes()) d.bytes_ = PodArray<uint8_t>(list.bytes(), list.bytes() + list.n_bytes());
    d.n_ = list.size();
    return d;
}

size_t DocList::gap_bytes_of(size_t block) const {
    return gap_bytes(block_size(n_, block), bytes_[4 * blocks() + block]);
}

size_t DocList::payload_of(size_t block) const {
    const uint8_t* widths = bytes_ + 4 * blocks();
    size_t at = 0;
    for (size_t b = 0; b < block; ++b) at += gap_bytes(block_size(n_, b), widths[b]);
    return at;
}

namespace {

// out[i] = gap i of width W, for i < count, from bytes that may be read up
// to 8 bytes past the last gap. The width is a constant, so the loop unrolls
// into fixed shifts and masks.
// Writes the documents out[i] = doc + gap 0 + ... + gap i, for i < count,
// from gaps of width W that may be read up to 8 bytes past the last one.
// Eight gaps take exactly W bytes, so each one's byte and shift within a
// group of eight are constants.
template <unsigned W>
void unpack(const uint8_t* p, size_t count, uint32_t doc, uint32_t* out) {
    constexpr uint64_t mask = (uint64_t{1} << W) - 1;
    size_t i = 0;
    for (; i + 8 <= count; i += 8, p += W) {
        if constexpr (W <= 8) {
            // The whole group lies in one word.
            uint64_t word;
            std::memcpy(&word, p, 8);
            for (unsigned k = 0; k < 8; ++k) out[i + k] = doc += static_cast<uint32_t>((word >> (k * W)) & mask);
        } else {
            for (unsigned k = 0; k < 8; ++k) {
                uint64_t word;
                std::memcpy(&word, p + ((k * W) >> 3), 8);
                out[i + k] = doc += static_cast<uint32_t>((word >> ((k * W) & 7)) & mask);
            }
        }
    }
    for (unsigned k = 0; i < count; ++i, ++k) {
        uint64_t word;
        std::memcpy(&word, p + ((k * W) >> 3), 8);
        out[i] = doc += static_cast<uint32_t>((word >> ((k * W) & 7)) & mask);
    }
}

using Unpack = void (*)(const uint8_t*, size_t, uint32_t, uint32_t*);

template <size_t... W>
constexpr std::array<Unpack, sizeof...(W)> unpackers(std::index_sequence<W...>) {
    return {&unpack<static_cast<unsigned>(W)>...};
}

// Index 0 is never used: a block of width 0 has no gap bytes.
constexpr auto kUnpack = unpackers(std::make_index_sequence<33>());

}  // namespace

namespace {

// out[i] = doc + the first i + 1 of `count` gaps of width w (sums modulo
// 2^32), from gap bytes with `avail` bytes readable from p on. Reads of
// eight bytes may run up to eight bytes past the gaps: near the end, the
// gaps go through a padded copy.
void unpack_gaps(const uint8_t* p, size_t avail, unsigned w, size_t count, uint32_t doc, uint32_t* out) {
    if (w == 0) {
        for (size_t i = 0; i < count; ++i) out[i] = doc;
        return;
    }
    const size_t used = (count * w + 7) / 8;
    if (used + 8 <= avail) {
        kUnpack[w](p, count, doc, out);
    } else {
        uint8_t local[DocBlocks::kBlock * 4 + 8];
        std::memcpy(local, p, used);
        std::memset(local + used, 0, 8);
        kUnpack[w](local, count, doc, out);
    }
}

}  // namespace

size_t DocList::decode(size_t block, size_t& payload, uint32_t* out) const {
    const size_t nb = blocks();
    const size_t m = block_size(n_, block);
    const unsigned w = bytes_[4 * nb + block];
    const size_t start = 5 * nb + payload;
    unpack_gaps(bytes_ + start, n_bytes_ - start, w, m - 1, block == 0 ? 0 : last_of(block - 1), out);
    payload += gap_bytes(m, w);
    out[m - 1] = last_of(block);
    return m;
}

size_t DocList::count_below(uint64_t limit) const {
    if (n_ == 0 || back() < limit) return size();
    // The first block whose last document reaches the limit holds the answer.
    size_t lo = 0, hi = blocks() - 1;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (last_of(mid) < limit) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    uint32_t buf[kBlock];
    size_t payload = payload_of(lo);
    const size_t m = decode(lo, payload, buf);
    return lo * kBlock + static_cast<size_t>(std::lower_bound(buf, buf + m, limit,
                                                               [](uint32_t d, uint64_t x) { return d < x; }) -
                                              buf);
}

uint32_t DocList::at(size_t j) const {
    // The last document of a block (the last of the list among them) is in
    // its header.
    if (j % kBlock == kBlock - 1 || j + 1 == n_) return last_of(j / kBlock);
    uint32_t buf[kBlock];
    size_t payload = payload_of(j / kBlock);
    decode(j / kBlock, payload, buf);
    return buf[j % kBlock];
}

std::string DocList::check(const uint8_t* bytes, size_t n_bytes, uint64_t n, uint64_t limit) {
    const uint64_t nb = n / kBlock + (n % kBlock != 0);
    if (nb > n_bytes / 5) return "holds " + std::to_string(n) + " documents in " + std::to_string(n_bytes) + " bytes";
    const uint8_t* widths = bytes + 4 * nb;
    uint64_t payload = 0;
    for (uint64_t b = 0; b < nb; ++b) {
        if (widths[b] > 32) return "block " + std::to_string(b) + " has bit width " + std::to_string(widths[b]);
        payload += gap_bytes(block_size(n, b), widths[b]);
    }
    if (payload != n_bytes - 5 * nb) return "its blocks do not fill its " + std::to_string(n_bytes) + " bytes";
    const uint8_t* p = bytes + 5 * nb;
    size_t avail = n_bytes - 5 * nb;
    uint32_t docs[kBlock + 1];
    for (uint64_t b = 0; b < nb; ++b) {
        const size_t m = block_size(n, b);
        const unsigned w = widths[b];
        // The block's documents after the last one before it: strictly
        // ascending throughout. Gaps that wrap past 2^32 show as a descent.
        // The very first document counts from 0 and may be 0 itself.
        docs[0] = 0;
        if (b > 0) std::memcpy(&docs[0], bytes + 4 * (b - 1), 4);
        unpack_gaps(p, avail, w, m - 1, docs[0], docs + 1);
        std::memcpy(&docs[m], bytes + 4 * b, 4);
        bool ascending = true;
        for (size_t i = b == 0 ? 2 : 1; i <= m; ++i) ascending &= docs[i] > docs[i - 1];
        if (!ascending) return "documents not strictly ascending in block " + std::to_string(b);
        if (docs[m] >= limit) return "document " + std::to_string(docs[m]) + " out of range";
        const size_t used = gap_bytes(m, w);
        p += used;
        avail -= used;
        if ((b & 0xffff) == 0xffff) poll_interrupt();
    }
    return {};
}

}  // namespace quillrank
