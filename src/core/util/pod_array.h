// A growable array of plain values whose growth does not copy: realloc
// moves a large block by remapping its pages, so an array of a billion
// entries grows without holding two copies at once.
//
// An array may also borrow its entries from a block that something else
// owns (a mapped or read-in model file): it then keeps that owner alive,
// never frees or reallocates the block, and makes a copy of its own the
// first time it has to grow. Copying an array always copies the entries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace quillrank {

template <class T>
class PodArray {
    static_assert(std::is_trivially_copyable_v<T>, "PodArray holds plain values only");

public:
    PodArray() = default;
    ~PodArray() { release(); }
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
    PodArray(const T* first, const T* last) { append(first, static_cast<size_t>(last - first)); }

    // Entries [data, data + n) of a block that `owner` keeps alive. The
    // block must stay unchanged for as long as the owner lives, and must be
    // writable (a private mapping): entries are changed in place.
    static PodArray borrow(T* data, size_t n, std::shared_ptr<const void> owner) {
        PodArray a;
        a.data_ = n ? data : nullptr;
        a.size_ = n;
        a.capacity_ = n;
        if (n) a.owner_ = std::move(owner);
        return a;
    }
    bool borrowed() const { return owner_ != nullptr; }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }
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
    void assign(const T* first, const T* last) {
        clear();
        append(first, static_cast<size_t>(last - first));
    }
    // New entries are zero.
    void resize(size_t n) {
        reserve(n);
        if (n > size_) std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
        size_ = n;
    }
    void reserve(size_t n) {
        if (n > capacity_) reallocate(n);
    }
    void shrink_to_fit() {
        if (!owner_ && size_ < capacity_) {
            if (size_ == 0) {
                release();
            } else {
                reallocate(size_);
            }
        }
    }
    void clear() { size_ = 0; }
    // Gives the memory back, as clear() and shrink_to_fit() would.
    void release() {
        if (!owner_) std::free(data_);
        owner_.reset();
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    void swap(PodArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        owner_.swap(other.owner_);
    }

private:
    void reallocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        if (owner_) {
            // A borrowed block is never resized: the entries move to a block
            // of this array's own.
            T* p = static_cast<T*>(std::malloc(std::max<size_t>(n, 1) * sizeof(T)));
            if (!p) throw std::bad_alloc();
            if (size_) std::memcpy(static_cast<void*>(p), data_, std::min(size_, n) * sizeof(T));
            owner_.reset();
            data_ = p;
            capacity_ = n;
            return;
        }
        void* p = std::realloc(static_cast<void*>(data_), n * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = n;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::shared_ptr<const void> owner_;  // set while the entries are borrowed
};

}  // namespace quillrank
