/*
 * Keeps a model's members in typed storage while a document is being read, so that weight rows,
 * count lists and term tables need not be held as generic values. opened() gives a container its
 * role from where it is likely to land, and leaves the role, the shape and an index into the
 * storage on the node. add() and add_floats() then take items in order until one does not fit, and
 * make_plain() frees what a container held. finish() ends the tables' last documents, and size(),
 * item() and entry() turn the storage back into values.
 */
#include "model/member_shapes.h"

#include <limits>

namespace quillrank::files {

using plain::Document;
using plain::Kind;
using plain::Landing;
using plain::Node;
using plain::NodeKind;
using plain::Value;

namespace {

// Whether containers in this role are dicts (else lists).
bool role_is_dict(Role r) {
    return r == Role::top || r == Role::term_doubles || r == Role::term_counts || r == Role::term_rows;
}

// The mark is written by opened(), so a container's parent has to be opened before the container
// can be given a role.
Role role(const Node& n) { return static_cast<Role>(n.mark); }

// A list's items take their role from the list alone: a list of role field_doc_terms holds
// doc_terms lists, whose dicts are term_counts.
Role item_role(const Node& parent) {
    switch (role(parent)) {
        case Role::doc_terms: return Role::term_counts;
        case Role::field_counts: return Role::counts;
        case Role::field_doc_terms: return Role::doc_terms;
        case Role::field_term_doubles: return Role::term_doubles;
        default: return Role::none;
    }
}

}  // namespace

// The keys are interned in the document's own strings, so role_of() compares ids instead of text.
// The ids mean nothing in another document.
MemberShapes::MemberShapes(Document& doc, const std::vector<std::pair<std::string, Role>>& schema) {
    for (const auto& [key, r] : schema) schema_.emplace_back(doc.strings.intern(key), r);
}

// Under the top dict the key decides, and it must be a str named in the schema; in a term_rows
// dict every key leads to a row.
Role MemberShapes::role_of(const Document& doc, const Landing& at) const {
    if (at.parent < 0) return Role::none;
    const Node& parent = doc.nodes[static_cast<size_t>(at.parent)];
    if (parent.kind == NodeKind::list) return item_role(parent);
    if (role(parent) == Role::term_rows) return Role::row;
    if (role(parent) != Role::top || at.key.kind != Kind::str) return Role::none;
    for (const auto& [id, r] : schema_) {
        if (id == at.key.id()) return r;
    }
    return Role::none;
}

// Takes the first likely landing whose role agrees with the container's kind. A dict found where
// the schema expects counts, a list, gets no role from that landing, and with no other match it
// has no shape. The root has no landing: it is top when it is a dict and there is a schema.
void MemberShapes::opened(Document& doc, uint32_t id, Node& n, const Landing (&likely)[2]) {
    const bool dict = n.kind == NodeKind::dict;
    Role r = Role::none;
    int64_t parent = -1;
    if (id == 0) {
        r = dict && !schema_.empty() ? Role::top : Role::none;
    } else {
        for (const Landing& at : likely) {
            const Role candidate = role_of(doc, at);
            if (candidate != Role::none && role_is_dict(candidate) == dict) {
                r = candidate;
                parent = at.parent;
                break;
            }
        }
    }
    // Kept even for roles that get no shape, such as top and the field lists, because their
    // children find their own role through it.
    n.mark = static_cast<uint8_t>(r);
    auto give = [&n](Shape s, size_t index) {
        n.shape = static_cast<uint8_t>(s);
        n.index = static_cast<uint32_t>(index);
    };
    switch (r) {
        case Role::row:
            // The rows of a file's tf dict are all of its terms, which the
            // file has named by now (in freq and df): room for them all at
            // once spares the table its growth, which would briefly need
            // half again of its size.
            if (rows.empty()) rows.reserve(doc.strings.size());
            // The size before the push is the index of the new element, here and in the cases
            // below.
            give(Shape::row, rows.size());
            rows.emplace_back();
            // A row starts as plain values; add_to_row() needs 64 of them before it tries to
            // compress.
            rows.back().dense = true;
            break;
        case Role::counts:
            give(Shape::counts, counts.size());
            counts.emplace_back();
            break;
        case Role::doc_terms:
            give(Shape::doc_terms, doc_terms.size());
            doc_terms.emplace_back();
            break;
        case Role::term_doubles:
            give(Shape::term_doubles, term_doubles.size());
            term_doubles.emplace_back();
            // Like the rows: a model's few term tables each name most terms.
            if (term_doubles.size() <= 8) {
                term_doubles.back().keys.reserve(doc.strings.size());
                term_doubles.back().values.reserve(doc.strings.size());
            }
            break;
        case Role::term_rows:
            give(Shape::term_rows, term_rows.size());
            term_rows.emplace_back();
            if (term_rows.size() == 1) {
                term_rows.back().keys.reserve(doc.strings.size());
                term_rows.back().values.reserve(doc.strings.size());
            }
            break;
        case Role::term_counts: {
            // The next document of its list's table.
            const Node& owner_node = doc.nodes[static_cast<size_t>(parent)];
            if (shape(owner_node) != Shape::doc_terms) break;
            DocTerms& owner = doc_terms[owner_node.index];
            // Ending the previous document first makes the table's size the number of the new one:
            // the third dict of a list gets 2.
            if (owner.open >= 0) owner.table.end_document();
            owner.open = id;
            give(Shape::term_counts, term_counts.size());
            term_counts.push_back({owner_node.index, owner.table.size()});
            break;
        }
        default: break;
    }
}

// Adds x to a row being read, keeping it compressed as it grows: once the
// row shows its common value, only the documents that differ are kept, and
// a row with too many of them goes back to plain values. False when the row
// grows past what a compressed vector can index.
bool MemberShapes::add_to_row(RawWeightRow& w, double x) {
    if (w.dense) {
        w.values.push_back(x);
        ++w.size;
        // Tried once only: a shorter row stays plain, and a row that later goes back to plain
        // values is already past this size.
        if (w.size == 64) {
            RawWeightRow c = compress_weights(w.values.data(), w.size);
            if (!c.dense) w = std::move(c);
        }
        return true;
    }
    // Bits are compared, not values, so that 0.0 and -0.0 stay distinct and a NaN can match the
    // common value.
    if (bits_of(x) == bits_of(w.background.fill)) {
        ++w.size;
        return true;
    }
    // Only a value that differs needs its position stored, in 32 bits, so the common value is
    // still taken beyond this limit.
    if (w.size >= std::numeric_limits<uint32_t>::max()) return false;
    // A quarter more at a time: a row read whole keeps little slack.
    if (w.docs.size() == w.docs.capacity()) {
        const size_t more = w.docs.size() / 4 + 4;
        w.docs.reserve(w.docs.size() + more);
        w.values.reserve(w.docs.size() + more);
    }
    w.docs.push_back(static_cast<uint32_t>(w.size));
    w.values.push_back(x);
    ++w.size;
    // A kept document costs 12 bytes, 4 for its number and 8 for its value, against 8 for a plain
    // value; 96 is slack that keeps short rows from switching early. At size 300 the bound is 696,
    // so 232 kept documents stay compressed and 233 do not.
    if (w.docs.size() * 3 > w.size * 2 + 96) {
        RawWeightRow d;
        d.size = w.size;
        d.dense = true;
        d.values.resize(w.size);
        w.materialize(d.values.data());
        w = std::move(d);
    }
    return true;
}

namespace {

// Items into a shape, in order, for as long as each fits it.
template <class Fits, class Put>
size_t take_items(const Value* items, size_t n, Fits fits, Put put) {
    for (size_t i = 0; i < n; ++i) {
        if (!fits(items[i])) return i;
        put(items[i]);
    }
    return n;
}

// Key-value pairs into a shape whose keys are str.
template <class Fits, class Put>
size_t take_pairs(const Value* items, size_t n, Fits fits, Put put) {
    // Stops at a pair's key, never between key and value: if the third pair does not fit, 4 is
    // returned. n must be even.
    for (size_t i = 0; i < n; i += 2) {
        if (items[i].kind != Kind::str || !fits(items[i + 1])) return i;
        put(items[i].id(), items[i + 1]);
    }
    return n;
}

// Counts are stored unsigned, so a negative integer is refused here; those accepted convert back
// unchanged in item().
bool is_count(Value v) { return v.kind == Kind::integer && v.as_int() >= 0; }

}  // namespace

// Returns how many items were taken, a key and its value counting as two. When that is less than
// n, the items before it are already stored and the one at that index is not.
size_t MemberShapes::add(Document& doc, uint32_t id, const Value* items, size_t n) {
    const Node& node = doc.nodes[id];
    switch (shape(node)) {
        case Shape::row: {
            RawWeightRow& w = rows[node.index];
            for (size_t i = 0; i < n; ++i) {
                if (items[i].kind != Kind::floating || !add_to_row(w, items[i].as_double())) return i;
            }
            return n;
        }
        case Shape::counts: {
            std::vector<uint64_t>& c = counts[node.index];
            return take_items(items, n, is_count, [&](Value v) { c.push_back(static_cast<uint64_t>(v.as_int())); });
        }
        case Shape::doc_terms: {
            std::vector<Value>& d = doc_terms[node.index].items;
            // Items of any kind are taken here; the entries of the count dicts among them go to
            // the table beside this list.
            d.insert(d.end(), items, items + n);
            return n;
        }
        case Shape::term_doubles: {
            TermDoubles& t = term_doubles[node.index];
            return take_pairs(items, n, [](Value v) { return v.kind == Kind::floating; }, [&](uint32_t key, Value v) {
                t.keys.push_back(key);
                t.values.push_back(v.as_double());
            });
        }
        case Shape::term_counts: {
            DocTerms& owner = doc_terms[term_counts[node.index].owner];
            // Only the table's last document can grow.
            if (owner.open != static_cast<int64_t>(id)) return 0;
            return take_pairs(items, n, is_count, [&](uint32_t key, Value v) {
                owner.table.add_entry(key, static_cast<uint64_t>(v.as_int()));
            });
        }
        case Shape::term_rows: {
            TermRows& t = term_rows[node.index];
            return take_pairs(items, n, [](Value v) { return v.kind == Kind::node; }, [&](uint32_t key, Value v) {
                t.keys.push_back(key);
                t.values.push_back(v.id());
            });
        }
        case Shape::plain: break;
    }
    return 0;
}

// The same as add() for a run of doubles given as their bits. The node must have the row shape,
// which is not checked here.
size_t MemberShapes::add_floats(Document& doc, uint32_t id, const uint64_t* bits, size_t n) {
    RawWeightRow& w = rows[doc.nodes[id].index];
    for (size_t i = 0; i < n; ++i) {
        // Most of a row is its common value.
        if (!w.dense && bits[i] == bits_of(w.background.fill)) {
            ++w.size;
            continue;
        }
        if (!add_to_row(w, Value{Kind::floating, bits[i]}.as_double())) return i;
    }
    return n;
}

// Frees the storage but leaves its slot in place, so the indexes held by other nodes stay right.
// Anything still needed has to be read out before. For doc_terms only the items go: the table
// stays, as its count dicts read their entries from it.
void MemberShapes::make_plain(Document& doc, uint32_t id) {
    const Node& n = doc.nodes[id];
    switch (shape(n)) {
        case Shape::row: rows[n.index] = RawWeightRow(); break;
        // Swapping with an empty vector gives the memory back, which clear() need not do.
        case Shape::counts: std::vector<uint64_t>().swap(counts[n.index]); break;
        case Shape::doc_terms: std::vector<Value>().swap(doc_terms[n.index].items); break;
        case Shape::term_doubles: term_doubles[n.index] = TermDoubles(); break;
        case Shape::term_rows: term_rows[n.index] = TermRows(); break;
        case Shape::term_counts: {
            // Its entries are the last document of the table; they stay
            // there, unused, and the table takes no more for it.
            DocTerms& owner = doc_terms[term_counts[n.index].owner];
            if (owner.open == static_cast<int64_t>(id)) {
                owner.table.end_document();
                // Without this the next dict to open, or finish(), would end the same document
                // again.
                owner.open = -1;
            }
            break;
        }
        case Shape::plain: break;
    }
}

// A document is otherwise ended by the next dict of its list, which the last one lacks. Resetting
// open makes a second call do nothing.
void MemberShapes::finish(Document&) {
    for (DocTerms& d : doc_terms) {
        if (d.open >= 0) d.table.end_document();
        d.open = -1;
    }
}

// The entries of a count dict as a half-open range in its owner's table. A document still being
// read runs to the table's end: begun at entry 7 with 10 entries in the table, it gives 7 to 10.
std::pair<uint64_t, uint64_t> MemberShapes::document(const Node& n) const {
    const TermCountsRef& r = term_counts[n.index];
    const DocTerms& owner = doc_terms[r.owner];
    const DocTermCounts& t = owner.table;
    // The open document is the table's last one, not ended yet.
    const bool open = r.doc == t.size();
    return {t.begin_of(r.doc), open ? t.entries() : t.end_of(r.doc)};
}

// Dicts are counted in pairs, unlike in add(): three pairs taken as 6 items have size 3.
size_t MemberShapes::size(const Document&, const Node& n) const {
    switch (shape(n)) {
        case Shape::row: return rows[n.index].size;
        case Shape::counts: return counts[n.index].size();
        case Shape::doc_terms: return doc_terms[n.index].items.size();
        case Shape::term_doubles: return term_doubles[n.index].keys.size();
        case Shape::term_rows: return term_rows[n.index].keys.size();
        case Shape::term_counts: {
            const auto [begin, end] = document(n);
            return end - begin;
        }
        case Shape::plain: break;
    }
    return 0;
}

// For lists only; a dict's shape gives an empty Value. The index is not checked against size()
// here.
Value MemberShapes::item(const Document&, const Node& n, size_t i) const {
    switch (shape(n)) {
        case Shape::row: return Value::floating(rows[n.index].at(i));
        case Shape::counts: return Value::integer(static_cast<int64_t>(counts[n.index][i]));
        case Shape::doc_terms: return doc_terms[n.index].items[i];
        default: return {};
    }
}

// Pairs come in the order they were read. A key repeated in a term_doubles or term_rows dict comes
// up each time, since add() appends without looking it up.
std::pair<Value, Value> MemberShapes::entry(const Document&, const Node& n, size_t i) const {
    switch (shape(n)) {
        case Shape::term_doubles: {
            const TermDoubles& t = term_doubles[n.index];
            return {Value::text(Kind::str, t.keys[i]), Value::floating(t.values[i])};
        }
        case Shape::term_rows: {
            const TermRows& t = term_rows[n.index];
            return {Value::text(Kind::str, t.keys[i]), Value::node(t.values[i])};
        }
        case Shape::term_counts: {
            const DocTermCounts& t = doc_terms[term_counts[n.index].owner].table;
            const uint64_t e = document(n).first + i;
            return {Value::text(Kind::str, t.term(e)), Value::integer(static_cast<int64_t>(t.count(e)))};
        }
        default: return {};
    }
}

}  // namespace quillrank::files
