// Sizes worked out from counts that come from outside: an assigned doc_n or
// dl, a loaded state's members, the number of queries in a batch, a top-k n.
// Assigning one member resizes no other, so such counts may disagree with
// what the model holds, and a product of them may pass 2^64 - 1. Every size
// made from them goes through these helpers before anything is allocated or
// looped over: a result that no process could hold is refused at once
// instead of wrapping around to a small, wrong size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace quillrank {

// A result or scratch larger than any object can be. The binding raises it
// as MemoryError with its message; code that catches std::bad_alloc treats
// it as one.
class SizeError : public std::bad_alloc {
public:
    explicit SizeError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The most bytes one object can span: what the interpreter (Py_ssize_t),
// NumPy and the standard containers (ptrdiff_t) can address.
inline constexpr uint64_t kMaxObjectBytes = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// out = a * b; false when the product passes 2^64 - 1.
inline bool multiply(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// a * b, or 2^64 - 1 when the product passes it: compared with any count, it
// gives the answer the exact product would.
inline uint64_t saturating_multiply(uint64_t a, uint64_t b) {
    uint64_t out = 0;
    return multiply(a, b, out) ? out : std::numeric_limits<uint64_t>::max();
}

// The bytes of `rows` × `cols` elements of `elem_bytes` each. Throws
// SizeError, saying "<what> would need more than 2**63 - 1 bytes", when they
// pass kMaxObjectBytes.
inline uint64_t checked_bytes(uint64_t rows, uint64_t cols, uint64_t elem_bytes, const std::string& what) {
    uint64_t cells = 0;
    uint64_t bytes = 0;
    if (!multiply(rows, cols, cells) || !multiply(cells, elem_bytes, bytes) || bytes > kMaxObjectBytes) {
        throw SizeError(what + " would need more than 2**63 - 1 bytes");
    }
    return bytes;
}

}  // namespace quillrank
