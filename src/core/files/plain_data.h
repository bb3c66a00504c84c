// Plain data read from a pickle (None, bool, int, float, str, bytes,
// bytearray, list, tuple, dict), held natively.
//
// A container is plain (its items as values) or kept in a shape of its own
// by the sink that read it (see plain::Sink); every container reads
// back through the same views, as the list or dict it was in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/chunked.h"
#include "core/index/vocabulary.h"

namespace quillrank::plain {

enum class Kind : uint8_t {
    none,
    boolean,
    integer,      // fits int64
    big_integer,  // any other int: little-endian two's complement bytes
    floating,
    str,          // UTF-8 bytes, encoded surrogates allowed
    bytes,
    bytearray,
    node,         // a container
};

struct Value {
    Kind kind = Kind::none;
    // The bool, the int64, the double's bits, a string id, a bytearray's
    // place in Document::bytearrays or a node id.
    uint64_t bits = 0;

    static Value boolean(bool b) { return {Kind::boolean, b ? 1u : 0u}; }
    static Value integer(int64_t i) { return {Kind::integer, static_cast<uint64_t>(i)}; }
    static Value floating(double d) {
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return {Kind::floating, b};
    }
    static Value text(Kind k, uint32_t id) { return {k, id}; }
    static Value node(uint32_t id) { return {Kind::node, id}; }

    double as_double() const {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    int64_t as_int() const { return static_cast<int64_t>(bits); }
    uint32_t id() const { return static_cast<uint32_t>(bits); }
    bool is_text() const { return kind == Kind::str || kind == Kind::bytes || kind == Kind::bytearray; }
};

// The interpreter's type of a container.
enum class NodeKind : uint8_t { list, tuple, dict };

struct Node {
    NodeKind kind;
    // 0: a plain container, its items in Document::seqs or maps at `index`.
    // Any other value: a shape its Shapes keeps (at `index` of its store).
    uint8_t shape;
    // The reader's sink may mark what the container's items are expected
    // to be; the reader only keeps the mark.
    uint8_t mark;
    uint8_t depth;   // 1 + the depth of its deepest container item
    uint32_t uses;   // times it was put on the stack: more than once means shared
    uint32_t index;
};

class Document;

// Containers kept in a shape of their own (a row of floats, a table of term
// counts) read back through these as the plain list or dict they were in
// the file.
class Shapes {
public:
    virtual size_t size(const Document& doc, const Node& n) const = 0;
    virtual Value item(const Document& doc, const Node& n, size_t i) const = 0;                  // a list
    virtual std::pair<Value, Value> entry(const Document& doc, const Node& n, size_t i) const = 0;  // a dict

protected:
    ~Shapes() = default;
};

class Document {
public:
    // Every str, bytes and big int of the file, interned. Term ids of the
    // members read from the file are ids in here.
    Vocabulary strings;
    // The contents (string ids) of each bytearray the file makes, in order.
    // A bytearray value is its place in here, not its contents: two equal
    // bytearrays the file makes apart are two objects, as they are to the
    // interpreter's unpickler, while the references the memo makes to one
    // of them are that one object.
    std::vector<uint32_t> bytearrays;

    Chunked<Node> nodes;
    std::vector<std::vector<Value>> seqs;  // list, tuple
    std::vector<std::vector<Value>> maps;  // dict: key, value, key, value, ...
    // Reads the containers that are not plain (none without one).
    const Shapes* shapes = nullptr;

    const Node& node(Value v) const { return nodes[v.id()]; }
    std::string_view text(Value v) const {
        return strings.term(v.kind == Kind::bytearray ? bytearrays[v.id()] : v.id());
    }
    bool is_sequence(Value v) const { return v.kind == Kind::node && node(v).kind != NodeKind::dict; }
    bool is_mapping(Value v) const { return v.kind == Kind::node && node(v).kind == NodeKind::dict; }
    bool shared(Value v) const { return v.kind == Kind::node && nodes[v.id()].uses > 1; }

    // Views that read every container as the list or dict it was in the file.
    size_t sequence_size(Value v) const;
    Value item(Value v, size_t i) const;
    // A dict's entries in the order the file set them, repeats included.
    size_t mapping_size(Value v) const;
    std::pair<Value, Value> entry(Value v, size_t i) const;

    // The interpreter's name of the value's type.
    const char* type_name(Value v) const;
};

// Exact conversion of an int (integer or big_integer) to a double, rounded
// to nearest as the interpreter's float() does. False when it overflows.
bool int_to_double(const Document& doc, Value v, double& out);
// An int from 0 to 2^64 - 1 (big_integer included); false otherwise.
bool int_to_count(const Document& doc, Value v, uint64_t& out);

}  // namespace quillrank::plain
