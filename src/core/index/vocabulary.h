// Term interning: every distinct term of a model gets a dense 32-bit id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/threads/interrupt.h"
#include "core/util/pod_array.h"

namespace quillrank {

namespace detail {

inline uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t mix(uint64_t a, uint64_t b) {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// The hash's secrets are drawn at random once per process, so nobody can
// compute in advance a set of terms that all land in one chain: a corpus or
// a model file of such terms would make interning quadratic. The secrets are
// odd with half their bits set, as the multiply-mix needs to spread well.
struct HashKey {
    uint64_t seed;
    uint64_t s1;
    uint64_t s2;
};

HashKey random_hash_key();
inline const HashKey hash_key = random_hash_key();

// A small multiply-mix hash (wyhash style) under the process's secrets:
// terms are short, so the short paths matter most.
inline uint64_t hash_bytes(const char* p, size_t n) {
    const HashKey& key = hash_key;
    uint64_t seed = key.seed ^ n;
    uint64_t a = 0;
    uint64_t b = 0;
    if (n <= 16) {
        if (n >= 4) {
            const size_t q = (n >> 3) << 2;
            a = (load32(p) << 32) | load32(p + q);
            b = (load32(p + n - 4) << 32) | load32(p + n - 4 - q);
        } else if (n > 0) {
            a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
                (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
                static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1]));
        }
    } else {
        size_t i = n;
        while (i > 16) {
            seed = mix(load64(p) ^ key.s1, load64(p + 8) ^ seed);
            p += 16;
            i -= 16;
        }
        a = load64(p + i - 16);
        b = load64(p + i - 8);
    }
    return mix(key.s2 ^ n, mix(a ^ key.s1, b ^ seed));
}

}  // namespace detail

class Vocabulary {
public:
    static constexpr uint32_t npos = UINT32_MAX;

    Vocabulary() { clear(); }

    uint32_t size() const { return static_cast<uint32_t>(ends_.size()); }

    std::string_view term(uint32_t id) const {
        const uint64_t begin = id == 0 ? 0 : ends_[id - 1];
        return {chars_.data() + begin, static_cast<size_t>(ends_[id] - begin)};
    }

    uint32_t find(std::string_view t) const {
        const uint64_t h = detail::hash_bytes(t.data(), t.size());
        for (uint64_t i = h >> shift_;; i = (i + 1) & mask_) {
            const uint64_t slot = slots_[i];
            if (slot == 0) return npos;
            if ((slot >> 32) == (h >> 32) && term(id_of(slot)) == t) return id_of(slot);
        }
    }

    uint32_t intern(std::string_view t) {
        const uint64_t h = detail::hash_bytes(t.data(), t.size());
        uint64_t i = h >> shift_;
        for (;; i = (i + 1) & mask_) {
            const uint64_t slot = slots_[i];
            if (slot == 0) break;
            if ((slot >> 32) == (h >> 32) && term(id_of(slot)) == t) return id_of(slot);
        }
        if (ends_.size() >= npos - 1) throw std::length_error("too many distinct terms");
        const uint32_t id = size();
        chars_.append(t.data(), t.size());
        ends_.push_back(chars_.size());
        slots_[i] = (h & 0xffffffff00000000ull) | (static_cast<uint64_t>(id) + 1);
        if (2 * ends_.size() > slots_.size()) grow();
        return id;
    }

    void swap(Vocabulary& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(mask_, other.mask_);
        std::swap(shift_, other.shift_);
        chars_.swap(other.chars_);
        ends_.swap(other.ends_);
    }

    // The terms as they are kept: their bytes back to back, and where each
    // ends.
    const PodArray<char>& chars() const { return chars_; }
    const PodArray<uint64_t>& ends() const { return ends_; }
    // Takes terms kept so (ends ascending, the last at chars' end: checked
    // by the caller) as this vocabulary, ids in order. False, leaving this
    // vocabulary as it was, when two of them are equal.
    bool adopt(PodArray<char>&& chars, PodArray<uint64_t>&& ends) {
        Vocabulary v;
        v.chars_ = std::move(chars);
        v.ends_ = std::move(ends);
        size_t slots = 16;
        while (slots < 2 * static_cast<size_t>(v.ends_.size()) + 2) slots *= 2;
        v.slots_.assign(slots, 0);
        v.mask_ = slots - 1;
        v.shift_ = 64 - __builtin_ctzll(slots);
        for (uint32_t id = 0; id < v.ends_.size(); ++id) {
            if ((id & 0xffff) == 0xffff) poll_interrupt();
            const std::string_view t = v.term(id);
            const uint64_t h = detail::hash_bytes(t.data(), t.size());
            uint64_t i = h >> v.shift_;
            for (;; i = (i + 1) & v.mask_) {
                const uint64_t slot = v.slots_[i];
                if (slot == 0) break;
                if ((slot >> 32) == (h >> 32) && v.term(id_of(slot)) == t) return false;
            }
            v.slots_[i] = (h & 0xffffffff00000000ull) | (static_cast<uint64_t>(id) + 1);
        }
        swap(v);
        return true;
    }

    void clear() {
        slots_.assign(16, 0);
        mask_ = 15;
        shift_ = 60;
        chars_.release();
        ends_.release();
    }

private:
    static uint32_t id_of(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }

    void grow() {
        std::vector<uint64_t> next(slots_.size() * 2, 0);
        const uint64_t mask = next.size() - 1;
        const int shift = shift_ - 1;
        for (uint64_t slot : slots_) {
            if (slot == 0) continue;
            // The slot keeps the hash's top 32 bits, which is all a table of
            // up to 2^32 slots needs to place it; only a larger one hashes
            // its terms again.
            uint64_t i;
            if (shift >= 32) {
                i = (slot & 0xffffffff00000000ull) >> shift;
            } else {
                const std::string_view t = term(id_of(slot));
                i = detail::hash_bytes(t.data(), t.size()) >> shift;
            }
            while (next[i] != 0) i = (i + 1) & mask;
            next[i] = slot;
        }
        slots_.swap(next);
        mask_ = mask;
        shift_ = shift;
    }

    // Open addressing, linear probing, load factor at most 1/2, indexed by
    // the hash's top bits. A slot holds the top 32 hash bits beside id + 1,
    // so that most misses never touch the term bytes and growing never
    // hashes a term again; 0 marks an empty slot.
    std::vector<uint64_t> slots_;
    uint64_t mask_ = 0;
    int shift_ = 60;  // 64 - log2(slots)
    // Grown by realloc: a vocabulary of long strings (a corpus file's texts)
    // does not hold two copies of itself while it grows.
    PodArray<char> chars_;
    PodArray<uint64_t> ends_;
};

}  // namespace quillrank
