// A growable array of plain values whose growth does not copy: realloc
// moves a large block by remapping its pages, so an array of a billion
// entries grows without holding two copies at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace quillrank {

template <class T>
class PodArray {
    static_assert(std::is_trivially_copyable_v<T>, "PodArray holds plain values only");

public:
    PodArray() = default;
    ~PodArray() { std::free(data_); }
    PodArray(const PodArray& other) {
        reserve(other.size_);
        if (other.size_) std::memcpy(data_, other.data_, other.size_ * sizeof(T));
        size_ = other.size_;
    }
    PodArray& operator=(const PodArray& other) {
        PodArray copy(other);
        swap(copy);
        return *this;
    }
    PodArray(PodArray&& other) noexcept { swap(other); }
    PodArray& operator=(PodArray&& other) noexcept {
        PodArray gone(std::move(other));
        swap(gone);
        return *this;
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    void push_back(T v) {
        if (size_ == capacity_) reallocate(capacity_ < 8 ? 16 : capacity_ * 2);
        data_[size_++] = v;
    }
    void append(const T* p, size_t n) {
        if (n > capacity_ - size_) {
            const size_t need = size_ + n;
            reallocate(need < 2 * capacity_ ? 2 * capacity_ : need < 16 ? 16 : need);
        }
        if (n) std::memcpy(data_ + size_, p, n * sizeof(T));
        size_ += n;
    }
    void reserve(size_t n) {
        if (n > capacity_) reallocate(n);
    }
    void clear() { size_ = 0; }
    // Gives the memory back, as clear() and shrink_to_fit() would.
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(PodArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    void reallocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = std::realloc(static_cast<void*>(data_), n * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = n;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace quillrank
