/*
 * Reads parsed plain data back as the containers and ints of the file. The container views look up
 * the value's node and branch on its shape: zero goes to the document's own vectors, any other
 * value to the Shapes object, which must then be set. The int conversions take small ints directly
 * and reduce big ones to sign and magnitude first. The views check neither the value's kind nor
 * the position, so callers test those beforehand.
 */
#include "core/files/plain_data.h"

#include <cmath>

namespace quillrank::plain {

namespace {

// Sign and magnitude (little-endian bytes) of a two's complement number.
bool negative(std::string_view b) { return !b.empty() && (static_cast<unsigned char>(b.back()) & 0x80); }

// High zero bytes are dropped, so zero gives an empty vector and otherwise the last byte is
// nonzero. Bytes 00 FF (-256) become 00 01.
std::vector<unsigned char> magnitude(std::string_view b) {
    std::vector<unsigned char> m(b.begin(), b.end());
    if (negative(b)) {
        // Two's complement negation: invert, add one.
        unsigned carry = 1;
        for (auto& byte : m) {
            const unsigned v = static_cast<unsigned char>(~byte) + carry;
            byte = static_cast<unsigned char>(v);
            carry = v >> 8;
        }
    }
    while (!m.empty() && m.back() == 0) m.pop_back();
    return m;
}

}  // namespace

size_t Document::sequence_size(Value v) const {
    const Node& n = node(v);
    return n.shape ? shapes->size(*this, n) : seqs[n.index].size();
}

Value Document::item(Value v, size_t i) const {
    const Node& n = node(v);
    return n.shape ? shapes->item(*this, n, i) : seqs[n.index][i];
}

size_t Document::mapping_size(Value v) const {
    const Node& n = node(v);
    return n.shape ? shapes->size(*this, n) : maps[n.index].size() / 2;
}

std::pair<Value, Value> Document::entry(Value v, size_t i) const {
    const Node& n = node(v);
    if (n.shape) return shapes->entry(*this, n, i);
    // Keys sit at even places and values right after them: entry 1 is slots 2 and 3.
    return {maps[n.index][2 * i], maps[n.index][2 * i + 1]};
}

const char* Document::type_name(Value v) const {
    switch (v.kind) {
        case Kind::none: return "NoneType";
        case Kind::boolean: return "bool";
        case Kind::integer:
        case Kind::big_integer: return "int";
        case Kind::floating: return "float";
        case Kind::str: return "str";
        case Kind::bytes: return "bytes";
        case Kind::bytearray: return "bytearray";
        case Kind::node: break;
    }
    switch (node(v).kind) {
        case NodeKind::list: return "list";
        case NodeKind::tuple: return "tuple";
        case NodeKind::dict: return "dict";
    }
    return "list";
}

bool int_to_double(const Document& doc, Value v, double& out) {
    if (v.kind == Kind::integer) {
        out = static_cast<double>(v.as_int());
        return true;
    }
    const std::string_view b = doc.text(v);
    const std::vector<unsigned char> m = magnitude(b);
    if (m.empty()) {
        out = 0.0;
        return true;
    }
    // Position of the highest set bit, plus one: 00 01 gives 8 + (32 - 31) = 9. The clz needs a
    // nonzero byte, hence the return above for zero.
    const size_t bits = 8 * (m.size() - 1) + (32 - static_cast<size_t>(__builtin_clz(m.back())));
    // The top 64 bits, with every lower bit folded into the last one so that
    // the conversion below rounds as the whole number would.
    uint64_t top = 0;
    bool sticky = false;
    const size_t shift = bits > 64 ? bits - 64 : 0;
    for (size_t i = 0; i < bits; ++i) {
        const bool bit = (m[i / 8] >> (i % 8)) & 1;
        if (i < shift) {
            sticky = sticky || bit;
        } else if (bit) {
            top |= uint64_t{1} << (i - shift);
        }
    }
    // For 2^64 + 2^11 + 1, shift is 1 and the lost low bit breaks the tie, rounding up to 2^64 +
    // 2^12; without it the tie would go to even, 2^64.
    if (sticky) top |= 1;
    out = std::ldexp(static_cast<double>(top), static_cast<int>(shift));
    if (std::isinf(out)) return false;
    if (negative(b)) out = -out;
    return true;
}

bool int_to_count(const Document& doc, Value v, uint64_t& out) {
    if (v.kind == Kind::integer) {
        if (v.as_int() < 0) return false;
        out = static_cast<uint64_t>(v.as_int());
        return true;
    }
    if (v.kind != Kind::big_integer) return false;
    const std::string_view b = doc.text(v);
    if (negative(b)) return false;
    const std::vector<unsigned char> m = magnitude(b);
    // The length is tested after stripping: 2^64 - 1 arrives as nine bytes, the ninth a zero for
    // the sign, and still fits.
    if (m.size() > 8) return false;
    out = 0;
    for (size_t i = 0; i < m.size(); ++i) out |= uint64_t{m[i]} << (8 * i);
    return true;
}

}  // namespace quillrank::plain
