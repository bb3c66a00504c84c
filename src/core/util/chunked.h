// An array that grows in fixed chunks, for values read from a file whose
// number is not known in advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quillrank {

// A std::vector that doubles holds the old and the new copy at once while
// it grows, half again of what it holds; chunks never move. take() hands
// the values over as one exact-sized vector, freeing each chunk as soon as
// it is copied, so that the hand-over costs one chunk beyond the result.
template <class T>
class Chunked {
public:
    static constexpr size_t chunk_size = sizeof(T) >= 65536 ? 1 : 65536 / sizeof(T);

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    T& operator[](size_t i) { return chunks_[i / chunk_size][i % chunk_size]; }
    const T& operator[](size_t i) const { return chunks_[i / chunk_size][i % chunk_size]; }
    T& back() { return (*this)[size_ - 1]; }

    void push_back(T v) {
        if (size_ % chunk_size == 0) {
            // The first chunk grows as a vector does, so that a small array
            // costs no more than one.
            chunks_.emplace_back();
            if (size_ > 0) chunks_.back().reserve(chunk_size);
        }
        chunks_.back().push_back(std::move(v));
        ++size_;
    }

    // Grows to n values, the new ones copies of `fill`.
    void grow(size_t n, const T& fill) {
        while (size_ < n) push_back(fill);
    }

    std::vector<T> take() {
        std::vector<T> out;
        out.reserve(size_);
        for (auto& chunk : chunks_) {
            for (auto& v : chunk) out.push_back(std::move(v));
            std::vector<T>().swap(chunk);
        }
        chunks_.clear();
        size_ = 0;
        return out;
    }

private:
    std::vector<std::vector<T>> chunks_;
    size_t size_ = 0;
};

}  // namespace quillrank
