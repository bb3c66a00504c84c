// Plain data read from a pickle (None, bool, int, float, str, bytes,
// bytearray, list, tuple, dict), held natively.
//
// Most containers of a model file are read straight into the shape of the
// model member they are meant for: a "tf" row into a compressed weight
// vector, a "freq" document into one shared table of term counts, a "df"
// dict into parallel arrays of term ids and values. Which shape a container
// gets is a guess made when it is created, from where it sits (the key
// above it, the container around it); it only ever saves memory. Every
// container, whatever its shape, reads back through the same views as the
// plain list or dict it was in the file, and a container that receives an
// item its shape cannot hold turns into a plain one first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/chunked.h"
#include "core/index/doc_terms.h"
#include "core/index/vocabulary.h"
#include "core/index/weights.h"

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

enum class NodeKind : uint8_t {
    list,
    tuple,
    dict,
    // Specialised shapes; each reads back as a list or a dict.
    row,           // list of float: a compressed weight vector
    counts,        // list of int from 0 to 2^64 - 1
    doc_terms,     // list whose items are mostly term_counts
    term_doubles,  // dict of str to float
    term_counts,   // dict of str to int, one document of a doc_terms' table
    term_rows,     // dict of str to containers (mostly rows)
};

// What a container's items are expected to be, and so which shape the
// containers created among them get.
enum class Role : uint8_t {
    none,
    top,        // the file's dict: its entries' roles come from the schema
    row,
    counts,
    doubles,
    term_doubles,
    term_counts,
    doc_terms,
    term_rows,
    field_counts,
    field_doc_terms,
    field_term_doubles,
};

struct Node {
    NodeKind kind;
    Role role;
    uint8_t depth;   // 1 + the depth of its deepest container item
    uint32_t uses;   // times it was put on the stack: more than once means shared
    uint32_t index;  // into the store of its kind
};

struct TermDoubles {
    std::vector<uint32_t> keys;  // string ids
    std::vector<double> values;
};

// A dict of str to containers (rows, mostly).
struct TermRows {
    std::vector<uint32_t> keys;
    std::vector<uint32_t> values;  // node ids
};

// The term counts of a doc_terms list: each term_counts dict created among
// its items gets the next document of one shared table, so that a "freq"
// list reads into the very table the model keeps.
struct DocTerms {
    DocTermCounts table;
    int64_t open = -1;  // node whose document is the table's last, still growing
    std::vector<Value> items;
};

struct TermCountsRef {
    uint32_t owner;  // DocTerms store
    uint64_t doc;    // its document in the owner's table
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
    // Rows are read into place: this becomes the model's tf table as it is,
    // so it is sized up front (see PickleReader) rather than grown.
    std::vector<RawWeightRow> rows;
    std::vector<std::vector<uint64_t>> counts;
    std::vector<TermDoubles> term_doubles;
    std::vector<TermCountsRef> term_counts;
    std::vector<DocTerms> doc_terms;
    std::vector<TermRows> term_rows;

    const Node& node(Value v) const { return nodes[v.id()]; }
    std::string_view text(Value v) const {
        return strings.term(v.kind == Kind::bytearray ? bytearrays[v.id()] : v.id());
    }
    bool is_sequence(Value v) const;
    bool is_mapping(Value v) const;
    bool shared(Value v) const { return v.kind == Kind::node && nodes[v.id()].uses > 1; }

    // Views that read every shape as the list or dict it was in the file.
    size_t sequence_size(Value v) const;
    Value item(Value v, size_t i) const;
    // A dict's entries in the order the file set them, repeats included.
    size_t mapping_size(Value v) const;
    std::pair<Value, Value> entry(Value v, size_t i) const;

    // The interpreter's name of the value's type.
    const char* type_name(Value v) const;

    // Ends the last document of every doc_terms table (after reading).
    void close_documents();
};

// Exact conversion of an int (integer or big_integer) to a double, rounded
// to nearest as the interpreter's float() does. False when it overflows.
bool int_to_double(const Document& doc, Value v, double& out);
// An int from 0 to 2^64 - 1 (big_integer included); false otherwise.
bool int_to_count(const Document& doc, Value v, uint64_t& out);

}  // namespace quillrank::plain
