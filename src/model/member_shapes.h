// The shapes of a model file's members, as its pickle is read.
//
// Most containers of a model file are read straight into the shape of the
// member they are meant for: a "tf" row into a compressed weight vector, a
// "freq" document into one shared table of term counts, a "df" dict into
// parallel arrays of term ids and values. Which shape a container gets is a
// guess made when it is created, from where it will likely land (the key
// above it, the container around it); it only ever saves memory. A
// container that receives an item its shape cannot hold turns into a plain
// one first, and every shape reads back as the plain list or dict it was in
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/files/pickle_reader.h"
#include "core/index/doc_terms.h"
#include "core/index/weights.h"

namespace quillrank::files {

// What a container's items are expected to be, and so which shape the
// containers created among them get. Kept in a node's mark.
enum class Role : uint8_t {
    none,
    top,  // the file's dict: its entries' roles come from the schema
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

// A node's shape; 0 is plain.
enum class Shape : uint8_t {
    plain,
    row,           // list of float: a compressed weight vector
    counts,        // list of int from 0 to 2^64 - 1
    doc_terms,     // list whose items are mostly term_counts
    term_doubles,  // dict of str to float
    term_counts,   // dict of str to int, one document of a doc_terms' table
    term_rows,     // dict of str to containers (mostly rows)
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
    std::vector<plain::Value> items;
};

struct TermCountsRef {
    uint32_t owner;  // DocTerms store
    uint64_t doc;    // its document in the owner's table
};

class MemberShapes : public plain::Sink {
public:
    // `schema`: the file's entries, by key, with the role of each.
    MemberShapes(plain::Document& doc, const std::vector<std::pair<std::string, Role>>& schema);

    static Shape shape(const plain::Node& n) { return static_cast<Shape>(n.shape); }

    // Rows are read into place: this becomes the model's tf table as it is,
    // so it is sized up front rather than grown.
    std::vector<RawWeightRow> rows;
    std::vector<std::vector<uint64_t>> counts;
    std::vector<TermDoubles> term_doubles;
    std::vector<TermCountsRef> term_counts;
    std::vector<DocTerms> doc_terms;
    std::vector<TermRows> term_rows;

    void opened(plain::Document& doc, uint32_t id, plain::Node& n, const plain::Landing (&likely)[2]) override;
    size_t add(plain::Document& doc, uint32_t id, const plain::Value* items, size_t n) override;
    bool takes_floats(const plain::Node& n) const override { return shape(n) == Shape::row; }
    size_t add_floats(plain::Document& doc, uint32_t id, const uint64_t* bits, size_t n) override;
    void make_plain(plain::Document& doc, uint32_t id) override;
    void finish(plain::Document& doc) override;

    size_t size(const plain::Document& doc, const plain::Node& n) const override;
    plain::Value item(const plain::Document& doc, const plain::Node& n, size_t i) const override;
    std::pair<plain::Value, plain::Value> entry(const plain::Document& doc, const plain::Node& n,
                                                size_t i) const override;

private:
    Role role_of(const plain::Document& doc, const plain::Landing& at) const;
    bool add_to_row(RawWeightRow& w, double x);
    // The entries of a term_counts node's document: [begin, end) of its table.
    std::pair<uint64_t, uint64_t> document(const plain::Node& n) const;

    std::vector<std::pair<uint32_t, Role>> schema_;  // key string id, role
};

}  // namespace quillrank::files
