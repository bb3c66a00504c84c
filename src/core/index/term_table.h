// A map from term id to a value, for the per-term members (df, idf, tf, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <utility>
#include <vector>

namespace quillrank {

// Entries live in two compact arrays in insertion order; a per-id index finds
// them in O(1). Entries are never erased one by one: members are replaced
// whole or cleared.
template <class T>
class TermTable {
public:
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    uint32_t key(size_t i) const { return keys_[i]; }
    const T& value(size_t i) const { return values_[i]; }
    T& value(size_t i) { return values_[i]; }

    const T* find(uint32_t id) const {
        if (id >= index_.size() || index_[id] == 0) return nullptr;
        return &values_[index_[id] - 1];
    }
    T* find(uint32_t id) {
        if (id >= index_.size() || index_[id] == 0) return nullptr;
        return &values_[index_[id] - 1];
    }
    bool contains(uint32_t id) const { return find(id) != nullptr; }

    // The entry of `id`, value-initialised first when missing.
    T& operator[](uint32_t id) {
        if (T* v = find(id)) return *v;
        return insert_new(id, T{});
    }

    void assign(uint32_t id, T value) {
        if (T* v = find(id)) {
            *v = std::move(value);
        } else {
            insert_new(id, std::move(value));
        }
    }

    void reserve(size_t n) {
        keys_.reserve(n);
        values_.reserve(n);
    }

    void clear() {
        index_.clear();
        keys_.clear();
        values_.clear();
        index_.shrink_to_fit();
        keys_.shrink_to_fit();
        values_.shrink_to_fit();
    }

    // Marks every key in live (indexed by term id).
    void mark(std::vector<char>& live) const {
        for (uint32_t id : keys_) live[id] = 1;
    }

    // Rewrites every key k as new_id[k]; the keys stay distinct.
    void renumber(const std::vector<uint32_t>& new_id) {
        index_.clear();
        for (size_t i = 0; i < keys_.size(); ++i) {
            const uint32_t id = new_id[keys_[i]];
            if (id >= index_.size()) index_.resize(std::max<size_t>(2 * index_.size(), size_t{id} + 16), 0);
            keys_[i] = id;
            index_[id] = static_cast<uint32_t>(i + 1);
        }
    }

    // Takes distinct keys and their values, in order.
    void adopt(std::vector<uint32_t>&& keys, std::vector<T>&& values) {
        std::vector<uint32_t> index;
        uint32_t top = 0;
        for (uint32_t id : keys) top = std::max(top, id + 1);
        index.assign(top, 0);
        for (size_t i = 0; i < keys.size(); ++i) index[keys[i]] = static_cast<uint32_t>(i + 1);
        index_.swap(index);
        keys_.swap(keys);
        values_.swap(values);
    }

    void swap(TermTable& other) noexcept {
        index_.swap(other.index_);
        keys_.swap(other.keys_);
        values_.swap(other.values_);
    }

private:
    T& insert_new(uint32_t id, T value) {
        if (id >= index_.size()) {
            size_t n = index_.size() < 16 ? 16 : index_.size();
            while (n <= id) n *= 2;
            index_.resize(n, 0);
        }
        values_.push_back(std::move(value));
        try {
            keys_.push_back(id);
        } catch (...) {
            values_.pop_back();
            throw;
        }
        index_[id] = static_cast<uint32_t>(keys_.size());
        return values_.back();
    }

    std::vector<uint32_t> index_;  // by term id: 0 when absent, else position + 1
    std::vector<uint32_t> keys_;
    std::vector<T> values_;
};

}  // namespace quillrank
