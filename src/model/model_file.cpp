/*
 * Saves a model as a pickle and loads one back, driven by the members the model describes. A save
 * gathers one writer per entry it will hold, orders them by save place and runs them into an
 * output file that is committed last. A load describes a fresh object to learn which entries to
 * expect, reads the whole pickle into a Document whose containers take the shapes those entries
 * call for, then converts the entries in load order. The string ids of the file double as term
 * ids, so its string table becomes the fresh object's vocabulary. The caller's model is touched by
 * the final swap alone, so a failed load leaves it as it was. Corpus files share the reading of
 * the top-level dict but keep their containers plain.
 */
#include "model/model_file.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <functional>
#include <utility>

#include "core/files/file_errors.h"
#include "core/files/file_io.h"
#include "core/files/pickle_writer.h"
#include "core/threads/interrupt.h"
#include "core/util/text.h"
#include "model/Base.h"
#include "model/member_shapes.h"
#include "model/members.h"

namespace quillrank::files {

using plain::Document;
using plain::Kind;
using plain::Value;

// ---------------------------------------------------------------- Save

namespace {

// Collects the entries a pickle holds, each with the writer of its value,
// then writes them in the order of their save places.
class Save : public SavedMembers {
public:
    // One flag per term id of the model's vocabulary, all clear at first. Members that name terms
    // set theirs while they are described, and write() reads the flags afterwards.
    explicit Save(const Base& model) : model_(model), used_(model.vocab.size(), 0) {}

    // Single numbers are copied into their writer, while the visits of containers below capture a
    // reference. The writers run in write(), so the model has to stay alive and unchanged between
    // describe() and then.
    void number(const char* key, double& v, Pickled p) override {
        entry(key, p, [v](PickleWriter& w) { w.number(v); });
    }
    void count(const char* key, uint64_t& v, Pickled p) override {
        entry(key, p, [v](PickleWriter& w) { w.count(v); });
    }
    void count32(const char* key, uint32_t& v, Pickled p) override {
        entry(key, p, [v](PickleWriter& w) { w.count(v); });
    }
    void numbers(const char* key, std::vector<double>& v, Pickled p) override {
        entry(key, p, [&v](PickleWriter& w) { w.numbers(v.data(), v.size()); });
    }
    void counts(const char* key, std::vector<uint64_t>& v, Pickled p) override {
        entry(key, p, [this, &v](PickleWriter& w) { write_counts(w, v); });
    }
    // The outer list has one inner list per field, and a field without counts still gets an empty
    // one, so that positions keep standing for fields.
    void field_counts(const char* key, std::vector<std::vector<uint64_t>>& fields, Pickled p) override {
        entry(key, p, [this, &fields](PickleWriter& w) {
            w.begin_list(fields.size());
            for (const auto& f : fields) write_counts(w, f);
            w.end_list();
        });
    }
    // Terms are marked only when the entry was accepted: a member the file leaves out does not
    // have its terms checked in write().
    void terms(const char* key, TermTable<double>& table, Pickled p) override {
        if (!entry(key, p, [this, &table](PickleWriter& w) {
                write_terms(w, table.size(), [&](size_t i) { return table.key(i); },
                            [&](size_t i) { return table.value(i); });
            })) {
            return;
        }
        table.mark(used_);
    }
    void field_terms(const char* key, FieldTerms& fields, Pickled p) override {
        if (!entry(key, p, [this, &fields](PickleWriter& w) {
                w.begin_list(fields.fields());
                for (size_t f = 0; f < fields.fields(); ++f) {
                    // The fields share one run of entries, so item i of field f is found at first
                    // + i and not at i.
                    const uint64_t first = fields.begin(f);
                    write_terms(w, fields.size_of(f), [&](size_t i) { return fields.key(first + i); },
                                [&](size_t i) { return fields.value(first + i); });
                }
                w.end_list();
            })) {
            return;
        }
        fields.mark(used_);
    }
    void doc_terms(const char* key, PackedDocTerms& counts, Pickled p) override {
        if (entry(key, p, [this, &counts](PickleWriter& w) { write_doc_terms(w, counts); })) counts.mark(used_);
    }
    // Marking happens outside the writer, while the model is described, because write() needs the
    // flags complete before it runs the first writer.
    void field_doc_terms(const char* key, std::vector<PackedDocTerms>& fields, Pickled p) override {
        if (!entry(key, p, [this, &fields](PickleWriter& w) {
                w.begin_list(fields.size());
                for (const auto& f : fields) write_doc_terms(w, f);
                w.end_list();
            })) {
            return;
        }
        for (const auto& f : fields) f.mark(used_);
    }
    void rows(const char* key, WeightTable& table, Pickled p) override {
        if (!entry(key, p, [this, &table](PickleWriter& w) {
                // One buffer serves all the rows of the table: it is resized to the row's length
                // and filled with the expanded values, so the file holds plain lists of floats
                // whatever form the table keeps them in.
                std::vector<double> row;
                w.begin_dict(table.size());
                for (size_t i = 0; i < table.size(); ++i) {
                    w.str_term(table.key(i), model_.vocab.term(table.key(i)));
                    const WeightRow v = table.row(i);
                    row.resize(v.size);
                    v.materialize(row.data());
                    w.numbers(row.data(), row.size());
                }
                w.end_dict();
            })) {
            return;
        }
        table.mark(used_);
    }
    void tf_mode(const char* key, TfMode& v, Pickled p) override {
        // Nothing is added for the other mode, and Load::tf_mode treats the entry as optional to
        // match.
        if (v == TfMode::count) entry(key, p, [](PickleWriter& w) { w.str("count"); });
    }

    // Has to run after describe(), which fills entries_ and used_. The sort is stable, so entries
    // given the same place stay in the order they were described.
    void write(const std::string& filepath) {
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.place < b.place; });
        // The check comes before the output file is opened, so a term that is refused stops the
        // save before there is a file to write to. Terms that no entry names are not looked at.
        for (uint32_t id = 0; id < used_.size(); ++id) {
            if (used_[id]) check_utf8(model_.vocab.term(id));
        }
        files::OutputFile out(filepath);
        PickleWriter w(out, model_.vocab.size());
        w.begin();
        // The number of entries is known here because they were gathered first; those turned down
        // by entry() are not counted.
        w.begin_dict(entries_.size());
        for (auto& e : entries_) {
            w.str(e.key);
            e.write(w);
        }
        w.end_dict();
        w.finish();
        // Reached only when all the writers have returned. An exception from one of them leaves
        // with the output uncommitted.
        out.commit();
    }

private:
    using Writer = std::function<void(PickleWriter&)>;
    // The key is kept as a pointer, not as a copy, so the names passed to describe() must outlive
    // write(); string literals do.
    struct Entry {
        int place;
        const char* key;
        Writer write;
    };

    // Adds the entry when a pickle holds it; says whether it did.
    bool entry(const char* key, Pickled p, Writer write) {
        // Two separate reasons to leave a member out: it has no save place, or its condition is
        // false. For example, at(3).only_if(false) still has place 3 and is held, but its `when`
        // is false, so nothing is added and false is returned.
        if (!p.held() || !p.when) return false;
        entries_.push_back({p.save, key, std::move(write)});
        return true;
    }

    // A dict of n terms to floats: term key(i) to value(i).
    template <class Key, class Value>
    void write_terms(PickleWriter& w, size_t n, Key key, Value value) const {
        // The text of each term comes from the model's vocabulary, so the ids that key(i) returns
        // must be ids of that vocabulary and not of another one.
        w.begin_dict(n);
        for (size_t i = 0; i < n; ++i) {
            w.str_term(key(i), model_.vocab.term(key(i)));
            w.number(value(i));
        }
        w.end_dict();
    }

    void write_doc_terms(PickleWriter& w, const PackedDocTerms& counts) const {
        // A document without terms is written as an empty dict and not skipped, because a document
        // is known by its position in the list.
        w.begin_list(counts.size());
        for (size_t d = 0; d < counts.size(); ++d) {
            w.begin_dict(counts.entries_of(d));
            counts.for_each(d, [&](uint32_t term, uint64_t count) {
                w.str_term(term, model_.vocab.term(term));
                w.count(count);
            });
            w.end_dict();
        }
        w.end_list();
    }

    void write_counts(PickleWriter& w, const std::vector<uint64_t>& v) const {
        w.begin_list(v.size());
        for (uint64_t c : v) w.count(c);
        w.end_list();
    }

    const Base& model_;
    std::vector<char> used_;  // terms the file names, by id
    std::vector<Entry> entries_;
};

}  // namespace

// Describing only collects the writers; the file is made in write(). The cast is needed because
// visitors take members by mutable reference, and Save's visits do not change them.
void save_pickle(const Base& model, const std::string& filepath) {
    Save save(model);
    const_cast<Base&>(model).describe(save);  // visiting only reads
    save.write(filepath);
}

void save_corpus(const std::string& filepath, const std::vector<std::string_view>& corpus) {
    // A pass of its own ahead of the output file, so that a text that is refused stops the save
    // before the file is opened.
    for (std::string_view text : corpus) check_utf8(text);
    files::OutputFile out(filepath);
    // The texts go out as ordinary strings and not by term id, so the writer is given a vocabulary
    // of 0 terms.
    PickleWriter w(out, 0);
    w.begin();
    w.begin_dict(1);
    w.str("corpus");
    w.begin_list(corpus.size());
    for (std::string_view text : corpus) w.str(text);
    w.end_list();
    w.end_dict();
    w.finish();
    out.commit();
}

// ---------------------------------------------------------------- reading

namespace {

using Entries = std::vector<std::pair<Value, Value>>;

// The entries of one dict as the interpreter would hold them: a key set
// again keeps its first place and takes the last value. str and bytes keys
// never equal each other.
class DictView {
public:
    explicit DictView(Document& doc) : doc_(doc) {}

    // The value has to be a mapping. Its entries are fetched through the document, so a dict in a
    // compact shape and a plain one are read alike.
    Entries entries(Value v) { return dedupe(v, doc_.mapping_size(v), [&](size_t i) { return doc_.entry(v, i); }); }

    // Calls entry(i) once for each i, in order. Entries a=1, b=2, a=3 come out as a=3, b=2. Keys
    // have to be str or bytes, because both paths below compare or index them by string id. Up to
    // 32 entries are searched one by one; larger dicts use a table indexed by string, which keeps
    // the work in step with n.
    template <class Entry>
    Entries dedupe(Value, size_t n, Entry entry) {
        Entries out;
        out.reserve(n);
        if (n <= 32) {
            // A file's own dict and other small ones: no table needed.
            for (size_t i = 0; i < n; ++i) {
                const std::pair<Value, Value> e = entry(i);
                const Value key = e.first;
                // Strings are interned, so two keys of the same kind have equal text just when
                // their ids are equal. The kind is compared as well, which keeps "a" and b"a"
                // apart.
                auto same = std::find_if(out.begin(), out.end(), [key](const auto& seen) {
                    return seen.first.kind == key.kind && seen.first.id() == key.id();
                });
                if (same != out.end()) {
                    same->second = e.second;
                } else {
                    out.push_back(e);
                }
            }
            return out;
        }
        // A stamp counts only if it carries the current epoch, so starting a new dict costs one
        // increment instead of clearing the table. When the counter wraps to 0, the value of an
        // untouched stamp, the table is cleared once and counting restarts at 1.
        if (++epoch_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), Stamp{});
            epoch_ = 1;
        }
        // The document may have gained strings since the last call (characters() interns new
        // ones), so the table grows to match. New stamps have epoch 0 and so count as unseen.
        if (stamps_.size() < 2 * size_t{doc_.strings.size()}) stamps_.resize(2 * size_t{doc_.strings.size()});
        for (size_t i = 0; i < n; ++i) {
            const auto [k, v] = entry(i);
            // Each string has two neighbouring slots, one per kind: the str with id 7 uses slot 14
            // and the bytes with id 7 uses slot 15.
            Stamp& s = stamps_[2 * size_t{k.id()} + (k.kind == Kind::bytes ? 1 : 0)];
            if (s.epoch == epoch_) {
                out[s.position].second = v;
            } else {
                // Remembers where the key went in `out`, so a repeat can overwrite the value there
                // without a search.
                s = {epoch_, static_cast<uint32_t>(out.size())};
                out.emplace_back(k, v);
            }
        }
        return out;
    }

private:
    struct Stamp {
        uint32_t epoch = 0;
        uint32_t position = 0;
    };
    Document& doc_;
    std::vector<Stamp> stamps_;
    uint32_t epoch_ = 0;
};

// Code points of a str, each as a str of its own.
std::vector<Value> characters(Document& doc, Value s) {
    // A copy, because the loop interns into doc.strings while it is still reading the text, and
    // the view may point into that same storage.
    const std::string text(doc.text(s));
    std::vector<Value> out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The length follows from the lead byte: 0x41 takes 1 byte, 0xc3 takes 2, 0xe2 takes 3 and
        // 0xf0 takes 4. If the text ends inside a character, substr returns the shorter rest and
        // the loop ends.
        const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        out.push_back(Value::text(Kind::str, doc.strings.intern(std::string_view(text).substr(i, n))));
        i += n;
    }
    return out;
}

[[noreturn]] void refuse_key(const Document& doc, Value key) {
    throw FileFormatError(std::string("not a plain-data model file: a dict key of type ") + doc.type_name(key) +
                          "; keys must be str or bytes");
}

// dict(top): the file's dict itself, or what dict() makes of another value
// (a list of key-value pairs), with dict()'s own errors.
Entries top_entries(Document& doc, DictView& view, Value top) {
    // The usual case. What follows serves files whose top value is something else that dict()
    // would iterate over.
    if (doc.is_mapping(top)) return view.entries(top);
    std::vector<Value> items;
    if (doc.is_sequence(top)) {
        for (size_t i = 0, n = doc.sequence_size(top); i < n; ++i) items.push_back(doc.item(top, i));
    } else if (top.kind == Kind::str) {
        // Each character is an item of length 1, so a str that is not empty fails the length test
        // below at element #0, while an empty one gives no entries.
        items = characters(doc, top);
    } else if (top.kind == Kind::bytes || top.kind == Kind::bytearray) {
        // Iterating bytes gives ints, which cannot be turned into pairs, so the loop below refuses
        // the first of them; empty bytes give no entries.
        for (char c : doc.text(top)) items.push_back(Value::integer(static_cast<unsigned char>(c)));
    } else {
        throw WrongTypeError(std::string("'") + doc.type_name(top) + "' object is not iterable");
    }
    Entries pairs;
    for (size_t i = 0; i < items.size(); ++i) {
        const Value item = items[i];
        std::vector<Value> pair;
        if (doc.is_sequence(item)) {
            for (size_t j = 0, n = doc.sequence_size(item); j < n; ++j) pair.push_back(doc.item(item, j));
        } else if (doc.is_mapping(item)) {
            // Iterating a dict gives its keys, so an item {"x": 1, "y": 2} stands for the pair x,
            // y. Going through the view counts a repeated key once, as the length test below
            // requires.
            for (const auto& [k, v] : view.entries(item)) pair.push_back(k);
        } else if (item.kind == Kind::str) {
            // A str of two characters is a pair too: the list ["ab"] gives one entry with key "a"
            // and value "b".
            pair = characters(doc, item);
        } else if (item.kind == Kind::bytes || item.kind == Kind::bytearray) {
            // Two bytes pass the length test, but the first is an int and is then refused as a
            // key.
            for (char c : doc.text(item)) pair.push_back(Value::integer(static_cast<unsigned char>(c)));
        } else {
            throw WrongTypeError("cannot convert dictionary update sequence element #" + std::to_string(i) +
                                 " to a sequence");
        }
        // The length is tested before the key is looked at, which also makes pair[0] and pair[1]
        // valid to read below.
        if (pair.size() != 2) {
            throw std::invalid_argument("dictionary update sequence element #" + std::to_string(i) + " has length " +
                                        std::to_string(pair.size()) + "; 2 is required");
        }
        // Checked before the pair is kept, because dedupe() uses the key's string id.
        if (pair[0].kind != Kind::str && pair[0].kind != Kind::bytes) refuse_key(doc, pair[0]);
        pairs.emplace_back(pair[0], pair[1]);
    }
    // Repeats are resolved after all the pairs have been collected, by the same rule as for the
    // entries of a dict.
    return view.dedupe(top, pairs.size(), [&](size_t i) { return pairs[i]; });
}

// The value of the str key `key`, if the file has it.
bool find_entry(const Document& doc, const Entries& entries, std::string_view key, Value& out) {
    // The lookup does not add the key. If the file has no such string anywhere, it cannot have the
    // entry; if it does, the string may still be just a value or a bytes key, so the entries are
    // searched for a str key with that id.
    const uint32_t id = doc.strings.find(key);
    if (id == Vocabulary::npos) return false;
    for (const auto& [k, v] : entries) {
        if (k.kind == Kind::str && k.id() == id) {
            out = v;
            return true;
        }
    }
    return false;
}

// The model's form of a row read in: compressed if it came in dense, and
// without the slack it kept while growing.
OwnedWeightRow finish_row(RawWeightRow&& w) {
    // Rows of 0 or 1 values are passed on as they are. The compressed row is built in full before
    // it replaces w, whose values are its input.
    if (w.dense && w.size > 1) w = compress_weights(w.values.data(), w.size);
    return pack_weights(std::move(w));
}

}  // namespace

// Turns the file's values into members, with messages that name the entry.
class Converter {
public:
    // The budget is 8 bytes for each byte of the file plus 64 MiB, so a file of 1 MiB may cause up
    // to 72 MiB of copies. The fixed part keeps small files from being refused for modest sharing.
    Converter(Document& doc, MemberShapes& shapes, uint64_t file_bytes)
        : doc_(doc), shapes_(shapes), view_(doc), budget_(8 * file_bytes + (uint64_t{64} << 20)) {}

    // Set by load_pickle before each entry is converted; the error messages below read it, so a
    // stale key would blame the wrong entry.
    std::string key;  // the entry being converted

    DictView& view() { return view_; }

    // A str entry's text.
    std::string_view text(Value v) {
        if (v.kind != Kind::str) wrong("a str", v);
        return doc_.text(v);
    }

    [[noreturn]] void wrong(const char* expected, Value got, const std::string& where = "") const {
        throw EntryTypeError("model file entry '" + key + "': expected " + expected + ", got " + doc_.type_name(got) +
                             (where.empty() ? "" : " " + where));
    }

    // A shared value is converted once for every place that refers to it;
    // the copies are bounded by the file's size, so that a small file that
    // refers to one big value many times is refused instead of taking all
    // memory.
    void charge(Value v, uint64_t items) {
        // A value with a single reference costs nothing. Otherwise each conversion is counted as
        // 16 bytes per item, so a shared list of 1000 items adds 16000 each time it is reached.
        // The sum runs over the whole file and is not reset between entries.
        if (!doc_.shared(v)) return;
        spent_ += items * 16;
        if (spent_ > budget_) {
            throw FileFormatError("not a plain-data model file: it refers to the same values so often that "
                                  "loading it would take more than " + std::to_string(budget_) + " bytes");
        }
    }

    // Accepts what converts to a float: a bool gives 0.0 or 1.0 and an int is converted. An int
    // beyond the range of a double gets a message of its own, since its type is acceptable and
    // only its size is not.
    double number(Value v, const char* expected = "a float", const std::string& where = "") {
        switch (v.kind) {
            case Kind::floating: return v.as_double();
            case Kind::boolean: return static_cast<double>(v.bits);
            case Kind::integer:
            case Kind::big_integer: {
                double d;
                if (plain::int_to_double(doc_, v, d)) return d;
                throw EntryTypeError("model file entry '" + key + "': expected " + expected +
                                     ", got an int too large to convert to float" + (where.empty() ? "" : " " + where));
            }
            default: wrong(expected, v, where);
        }
    }

    uint64_t count(Value v, uint64_t max, const char* expected = "an int", const std::string& where = "") {
        uint64_t c;
        // Returned before the range test, since 0 and 1 fit both limits in use here.
        if (v.kind == Kind::boolean) return v.bits;
        if (v.kind != Kind::integer && v.kind != Kind::big_integer) wrong(expected, v, where);
        // Two limits are tested: the conversion to 64 bits, then the caller's own. With a max of
        // 4294967295, the value 4294967296 passes the first and is refused by the second. An int
        // too big for the document's plain integer kind is described in words, not digits.
        if (!plain::int_to_count(doc_, v, c) || c > max) {
            const std::string value = v.kind == Kind::integer ? std::to_string(v.as_int()) : "an int out of that range";
            throw EntryTypeError("model file entry '" + key + "': expected an int from 0 to " + std::to_string(max) +
                                 ", got " + value + (where.empty() ? "" : " " + where));
        }
        return c;
    }

    // Gives the string's id back unchanged as the term id, which holds because the document's
    // strings later become the vocabulary. Its real work is the UTF-8 check, done once per string
    // however many members name it; a term that skips this call would enter the model unchecked.
    uint32_t term(Value k) {
        const uint32_t id = k.id();
        if (id >= utf8_checked_.size()) utf8_checked_.resize(doc_.strings.size(), 0);
        if (!utf8_checked_[id]) {
            check_utf8(doc_.text(k));
            utf8_checked_[id] = 1;
        }
        return id;
    }

    std::vector<double> numbers(Value v) {
        if (!doc_.is_sequence(v)) wrong("a list of float", v);
        const size_t n = doc_.sequence_size(v);
        std::vector<double> out(n);
        // Items are read through the document, so the list converts the same way whatever shape it
        // was given while reading.
        for (size_t i = 0; i < n; ++i) out[i] = number(doc_.item(v, i), "a list of float", at(i));
        charge(v, n);
        return out;
    }

    std::vector<uint64_t> counts(Value v, const std::string& where = "") {
        if (!doc_.is_sequence(v)) wrong("a list of int", v, where);
        const plain::Node& n = doc_.node(v);
        // The store itself becomes the member and the node is left with an empty one, hence the
        // test that nobody else will read it. The shape admits just ints from 0 to 2^64 - 1, so no
        // item needs checking. Lists that fail the test are copied below, item by item.
        if (MemberShapes::shape(n) == Shape::counts && movable(n)) return std::move(shapes_.counts[n.index]);
        const size_t size = doc_.sequence_size(v);
        std::vector<uint64_t> out(size);
        for (size_t i = 0; i < size; ++i) {
            out[i] = count(doc_.item(v, i), UINT64_MAX, "a list of int", join(where, at(i)));
        }
        charge(v, size);
        return out;
    }

    TermTable<double> terms(Value v, const std::string& where = "") {
        std::vector<uint32_t> keys;
        std::vector<double> values;
        // Leaves each term once, with keys and values running in parallel, which is the form the
        // table adopts.
        term_doubles(v, where, keys, values);
        TermTable<double> table;
        table.adopt(std::move(keys), std::move(values));
        return table;
    }

    // A list of dicts of str to float, one per field.
    FieldTerms field_terms(Value v) {
        const char* expected = "a list of dict of str to float";
        if (!doc_.is_sequence(v)) wrong(expected, v);
        // Held while the fields are converted: if the list itself is shared, it will be converted
        // again, and its dicts must not be emptied the first time.
        const Inside inside(*this, v);
        const size_t n = doc_.sequence_size(v);
        std::vector<uint64_t> ends;
        std::vector<uint32_t> keys;
        std::vector<double> values;
        ends.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            term_doubles(doc_.item(v, i), "in field " + std::to_string(i), keys, values);
            // Fields are laid end to end in one pair of arrays, and each records where it stops:
            // fields of 2 and 3 terms give ends 2 and 5. An empty field repeats the previous end.
            ends.push_back(keys.size());
            if (i % 4096 == 4095) poll_interrupt();
        }
        charge(v, n);
        FieldTerms out;
        out.adopt(std::move(ends), std::move(keys), std::move(values));
        return out;
    }

    TermTable<OwnedWeightRow> rows(Value v) {
        // Scratch space for rows that are converted number by number, kept here so that it is not
        // allocated again for each row.
        std::vector<double> buf;
        std::vector<uint32_t> keys;
        std::vector<OwnedWeightRow> values;
        // Each row is taken over on its own (see row()).
        term_entries<OwnedWeightRow>(
            v, "a dict of str to list of float", "", keys, values,
            [&](Value x, const std::string& at) { return row(x, buf, at); });
        TermTable<OwnedWeightRow> table;
        table.adopt(std::move(keys), std::move(values));
        return table;
    }

    DocTermCounts doc_terms(Value v, const std::string& where = "") {
        const char* expected = "a list of dict of str to int";
        if (!doc_.is_sequence(v)) wrong(expected, v, where);
        const plain::Node& n = doc_.node(v);
        // A list that was read straight into a table, is not shared and passes aligned() hands
        // over the whole table. In the other cases the documents are rebuilt one at a time below,
        // with the same result.
        if (MemberShapes::shape(n) == Shape::doc_terms && movable(n) && aligned(n.index)) {
            return std::move(shapes_.doc_terms[n.index].table);
        }
        const Inside inside(*this, v);
        DocTermCounts out;
        const size_t docs = doc_.sequence_size(v);
        for (size_t d = 0; d < docs; ++d) {
            const Value item = doc_.item(v, d);
            const std::string in_doc = join(where, "in document " + std::to_string(d));
            if (!doc_.is_mapping(item)) wrong(expected, item, in_doc);
            // Repeats are settled in two steps. entries() merges keys of one kind, the last value
            // winning; seen_ then merges a str and a bytes key of the same text, the first
            // winning. So {"a": 1, b"a": 2, "a": 3} becomes "a" with 3, then b"a" with 2, and the
            // document counts 3.
            const Entries entries = view_.entries(item);
            const uint32_t epoch = fresh_epoch();
            for (const auto& [k, value] : entries) {
                const uint32_t id = term(k);
                // Converted before the test for a repeat, so an ill-typed value is reported even
                // when its key would be dropped.
                const uint64_t c = count(value, UINT64_MAX, expected, join(in_doc, for_term(k)));
                if (seen_[id] == epoch) continue;
                seen_[id] = epoch;
                out.add_entry(id, c);
            }
            // Closes the document even if it has no terms, so that the number of documents matches
            // the length of the list.
            out.end_document();
            charge(item, entries.size());
            if (d % 4096 == 0) poll_interrupt();
        }
        charge(v, docs);
        return out;
    }

    template <class T, class Convert>
    std::vector<T> fields(Value v, const char* expected, Convert convert) {
        if (!doc_.is_sequence(v)) wrong(expected, v);
        const Inside inside(*this, v);
        std::vector<T> out;
        const size_t n = doc_.sequence_size(v);
        for (size_t i = 0; i < n; ++i) {
            // The place is handed down as text and ends up at the tail of messages raised deeper
            // inside.
            out.push_back(convert(doc_.item(v, i), "in field " + std::to_string(i)));
            if (i % 4096 == 4095) poll_interrupt();
        }
        charge(v, n);
        return out;
    }

private:
    // A value's own containers may be taken over (moved into the model
    // instead of copied) only when nothing else refers to it or to any
    // container it sits in: a list referenced twice is converted twice, and
    // what the first conversion took would be missing from the second.
    bool movable(const plain::Node& n) const { return n.uses == 1 && shared_depth_ == 0; }
    class Inside {
    public:
        // Adds 1 for a shared container and 0 for others, so nested guards add up and the
        // destructor takes back exactly what was added, on an exception too. A dict referred to
        // once inside a list referred to twice sees a depth of 1 and is copied, not moved.
        Inside(Converter& c, Value v) : c_(c), shared_(c.doc_.shared(v)) { c_.shared_depth_ += shared_; }
        ~Inside() { c_.shared_depth_ -= shared_; }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        Converter& c_;
        bool shared_;
    };

    // A dict of str to values, its entries appended to keys and values
    // entry by entry, a term listed twice (as str and as bytes) keeping its
    // first value.
    template <class T, class Convert>
    void term_entries(Value v, const char* expected, const std::string& where, std::vector<uint32_t>& keys,
                      std::vector<T>& values, Convert convert) {
        if (!doc_.is_mapping(v)) wrong(expected, v, where);
        const Inside inside(*this, v);
        // Repeated keys of one kind are already merged here, which makes this size an upper limit
        // for what is appended.
        const Entries entries = view_.entries(v);
        keys.reserve(keys.size() + entries.size());
        values.reserve(values.size() + entries.size());
        // One epoch covers this dict, so a term may occur again in the next dict appended to the
        // same arrays. The convert callback must not call fresh_epoch() or distinct(): they write
        // their marks to the same seen_ table, and terms met so far would be forgotten.
        const uint32_t epoch = fresh_epoch();
        size_t done = 0;
        for (const auto& [k, value] : entries) {
            const uint32_t id = term(k);
            // Runs ahead of the repeat test, so the value of a dropped key is still checked and
            // can still fail the load.
            T x = convert(value, join(where, for_term(k)));
            if (seen_[id] != epoch) {
                seen_[id] = epoch;
                keys.push_back(id);
                values.push_back(std::move(x));
            }
            if (++done % 4096 == 0) poll_interrupt();
        }
        charge(v, entries.size());
    }

    // A dict of str to float, appended to keys and values.
    void term_doubles(Value v, const std::string& where, std::vector<uint32_t>& keys, std::vector<double>& values) {
        const char* expected = "a dict of str to float";
        if (doc_.is_mapping(v)) {
            // The fast path needs three things: the compact shape, no other reference, and no
            // repeated term. Without the last one the arrays would hold a term twice, where the
            // slow path merges the repeats.
            const plain::Node& n = doc_.node(v);
            TermDoubles* store =
                MemberShapes::shape(n) == Shape::term_doubles ? &shapes_.term_doubles[n.index] : nullptr;
            // Its store, when it names each term once, is the member's.
            if (store && movable(n) && distinct(store->keys)) {
                TermDoubles& t = *store;
                // Called for its UTF-8 check; the ids are already the right ones.
                for (uint32_t id : t.keys) term(Value::text(Kind::str, id));
                // With nothing gathered yet, the store's arrays become the result without a copy.
                // That covers a lone dict and the first field of a list that has entries; later
                // fields are appended behind it.
                if (keys.empty()) {
                    keys.swap(t.keys);
                    values.swap(t.values);
                } else {
                    keys.insert(keys.end(), t.keys.begin(), t.keys.end());
                    values.insert(values.end(), t.values.begin(), t.values.end());
                }
                return;
            }
        }
        // Values that are not dicts arrive here too, and term_entries() refuses them with the
        // expected type.
        term_entries<double>(v, expected, where, keys, values,
                             [&](Value x, const std::string& at) { return number(x, expected, at); });
    }

    static std::string at(size_t i) { return "at position " + std::to_string(i); }
    // Puts the inner place before the outer one: join("in field 2", "at position 3") gives "at
    // position 3 in field 2". An empty side leaves no stray space.
    static std::string join(const std::string& a, const std::string& b) {
        return a.empty() ? b : b.empty() ? a : b + " " + a;
    }
    std::string for_term(Value k) const { return "for term " + quote_term(doc_.text(k)); }

    OwnedWeightRow row(Value v, std::vector<double>& buf, const std::string& where) {
        const char* expected = "a dict of str to list of float";
        if (!doc_.is_sequence(v)) wrong(expected, v, where);
        const plain::Node& n = doc_.node(v);
        // A row already read as weights skips the conversion of single numbers. It is moved if
        // nothing else refers to it; otherwise it is copied, and the copy stays in the row form.
        if (MemberShapes::shape(n) == Shape::row) {
            RawWeightRow& w = shapes_.rows[n.index];
            if (movable(n)) return finish_row(std::move(w));
            // Charged before the copy is made, so that the limit stops it in time. The size is
            // that of the stored values, which a compressed row may have fewer of than its length;
            // the extra 1 makes empty rows count as well.
            charge(v, w.values.size() + 1);
            return finish_row(RawWeightRow(w));
        }
        const size_t size = doc_.sequence_size(v);
        buf.resize(size);
        // Lists of other shapes are checked and converted number by number into the shared buffer,
        // then compressed from there.
        for (size_t i = 0; i < size; ++i) buf[i] = number(doc_.item(v, i), expected, join(where, at(i)));
        charge(v, size);
        return pack_weights(compress_weights(buf.data(), size));
    }

    // A number that marks nothing in seen_ yet, which covers every string.
    uint32_t fresh_epoch() {
        // Strings may have been added since the last call, and callers index seen_ by string id
        // without a bounds check, so the table is grown here first.
        if (seen_.size() < doc_.strings.size()) seen_.resize(doc_.strings.size(), 0);
        // A term has been met when its mark equals the current epoch, so one increment forgets all
        // earlier marks. At the wrap to 0 the marks are cleared, since 0 means never marked.
        if (++epoch_ == 0) {
            std::fill(seen_.begin(), seen_.end(), 0);
            epoch_ = 1;
        }
        return epoch_;
    }

    // No key twice (a repeat needs the interpreter's dict rules).
    bool distinct(const std::vector<uint32_t>& keys) {
        // Starts an epoch of its own, so it must not be called while another loop still relies on
        // its marks.
        fresh_epoch();
        for (uint32_t id : keys) {
            if (seen_[id] == epoch_) return false;
            seen_[id] = epoch_;
        }
        return true;
    }

    // A "freq" list read as the file wrote it: its items are the documents
    // of its own table, in order, each listing a term once.
    bool aligned(uint32_t store) {
        DocTerms& d = shapes_.doc_terms[store];
        // The checks run from cheap to costly, and each failure just sends the caller to the slow
        // path. A dict that landed elsewhere, or an item that never got a document, usually shows
        // up here as a difference in length.
        if (d.items.size() != d.table.size()) return false;
        for (size_t i = 0; i < d.items.size(); ++i) {
            const Value v = d.items[i];
            if (v.kind != Kind::node) return false;
            const plain::Node& n = doc_.node(v);
            // The document must have kept its compact shape and be referred to by this list alone,
            // since its counts leave with the table.
            if (MemberShapes::shape(n) != Shape::term_counts || n.uses != 1) return false;
            const TermCountsRef& r = shapes_.term_counts[n.index];
            // Position in the list and position in the table must agree. If two dicts were created
            // in one order and listed in the other, item 0 refers to document 1 and the table
            // cannot be taken as it is.
            if (r.owner != store || r.doc != i) return false;
        }
        for (size_t i = 0; i < d.table.size(); ++i) {
            // A new epoch per document: a term may recur across documents, but not within one.
            fresh_epoch();
            for (uint64_t e = d.table.begin_of(i); e < d.table.end_of(i); ++e) {
                const uint32_t id = d.table.term(e);
                if (seen_[id] == epoch_) return false;
                seen_[id] = epoch_;
            }
        }
        // Every entry belongs to a listed document.
        if (d.table.entries() != (d.table.size() ? d.table.end_of(d.table.size() - 1) : 0)) return false;
        // Comes last, once the table is known to be usable, so the UTF-8 check is not spent on a
        // table that the slow path will check again.
        for (size_t e = 0; e < d.table.entries(); ++e) term(Value::text(Kind::str, d.table.term(e)));
        return true;
    }

    Document& doc_;
    MemberShapes& shapes_;
    // Kept for the whole load, so that its table of stamps is reused from one dict to the next.
    DictView view_;
    uint64_t budget_;
    uint64_t spent_ = 0;
    std::vector<uint8_t> utf8_checked_;
    std::vector<uint32_t> seen_;
    uint32_t epoch_ = 0;
    int shared_depth_ = 0;  // shared containers around the value being converted
};

// ---------------------------------------------------------------- Load

namespace {

// The entries a pickle holds, each converting its value into a member of
// the new object, and the members it does not hold, each carrying the
// model's value over; both in the order of their load places.
class Load : public Members {
public:
    struct Entry {
        int place;
        const char* key;
        Role role;
        bool optional;  // when absent, the member keeps the new object's default
        std::function<void(Converter&, Value)> convert;
    };
    std::vector<Entry> entries;
    // Carries the model's member, by its place, into the new object's, whose
    // vocabulary is the file's.
    std::vector<std::pair<int, std::function<void(const Vocabulary& from, Vocabulary& into)>>> kept;

    // `staged` receives the converted values and `model` is only read from. Both must outlive the
    // callbacks gathered here, which hold references to their members.
    Load(Base& model, Base& staged) : model_(model), staged_(staged) {}

    // Here, as in the visits below, nothing is converted yet: add() stores the conversion along
    // with the role that tells the reader which shapes to choose.
    void number(const char* key, double& v, Pickled p) override {
        add(key, p, Role::none, v, [](Converter& c, Value x) { return c.number(x); });
    }
    void count(const char* key, uint64_t& v, Pickled p) override {
        add(key, p, Role::none, v, [](Converter& c, Value x) { return c.count(x, UINT64_MAX); });
    }
    void count32(const char* key, uint32_t& v, Pickled p) override {
        // The cast loses nothing, because larger values have been refused by count().
        add(key, p, Role::none, v, [](Converter& c, Value x) { return static_cast<uint32_t>(c.count(x, UINT32_MAX)); });
    }
    void numbers(const char* key, std::vector<double>& v, Pickled p) override {
        add(key, p, Role::doubles, v, [](Converter& c, Value x) { return c.numbers(x); });
    }
    void counts(const char* key, std::vector<uint64_t>& v, Pickled p) override {
        add(key, p, Role::counts, v, [](Converter& c, Value x) { return c.counts(x); });
    }
    void field_counts(const char* key, std::vector<std::vector<uint64_t>>& v, Pickled p) override {
        add(key, p, Role::field_counts, v, [](Converter& c, Value x) {
            return c.fields<std::vector<uint64_t>>(
                x, "a list of list of int", [&](Value f, const std::string& where) { return c.counts(f, where); });
        });
    }
    void terms(const char* key, TermTable<double>& v, Pickled p) override {
        add(key, p, Role::term_doubles, v, [](Converter& c, Value x) { return c.terms(x); });
    }
    void field_terms(const char* key, FieldTerms& v, Pickled p) override {
        add(key, p, Role::field_term_doubles, v, [](Converter& c, Value x) { return c.field_terms(x); });
    }
    void doc_terms(const char* key, PackedDocTerms& v, Pickled p) override {
        add(key, p, Role::doc_terms, v, [](Converter& c, Value x) { return PackedDocTerms::pack(c.doc_terms(x)); });
    }
    void field_doc_terms(const char* key, std::vector<PackedDocTerms>& v, Pickled p) override {
        add(key, p, Role::field_doc_terms, v, [](Converter& c, Value x) {
            return c.fields<PackedDocTerms>(x, "a list of list of dict of str to int",
                                            [&](Value f, const std::string& where) {
                                                return PackedDocTerms::pack(c.doc_terms(f, where));
                                            });
        });
    }
    void rows(const char* key, WeightTable& v, Pickled p) override {
        add(key, p, Role::term_rows, v, [](Converter& c, Value x) {
            TermTable<OwnedWeightRow> rows = c.rows(x);
            // The table's rows are moved, not copied, into two parallel arrays, the form that
            // pack() takes over.
            std::vector<uint32_t> keys(rows.size());
            std::vector<OwnedWeightRow> values(rows.size());
            for (size_t i = 0; i < rows.size(); ++i) {
                keys[i] = rows.key(i);
                values[i] = std::move(rows.value(i));
            }
            // The rows have been moved out, so what remains of the table is let go before packing
            // starts.
            rows.clear();
            return WeightTable::pack(std::move(keys), std::move(values));
        });
    }
    void tf_mode(const char* key, TfMode& v, Pickled p) override {
        optionally([&] {
            add(key, p, Role::none, v, [](Converter& c, Value x) {
                // A value that is not a str is refused by text(); a str other than the two known
                // ones is refused below. An absent entry leaves the new object's default.
                const std::string_view text = c.text(x);
                if (text == "count") return TfMode::count;
                if (text == "presence") return TfMode::presence;
                throw EntryTypeError("model file entry 'tf_mode': expected \"presence\" or \"count\", got '" +
                                     std::string(text) + "'");
            });
        });
    }
    void optional_count(const char* key, uint64_t& v, Pickled p) override { optionally([&] { count(key, v, p); }); }
    // The `set` flag of the description is ignored here: whether the file has the entry decides.
    void optional_number(const char* key, double& v, bool, Pickled p) override {
        optionally([&] { number(key, v, p); });
    }
    void optional_terms(const char* key, TermTable<double>& v, Pickled p) override {
        optionally([&] { terms(key, v, p); });
    }
    void optional_rows(const char* key, WeightTable& v, Pickled p) override {
        optionally([&] { rows(key, v, p); });
    }

private:
    template <class T, class Convert>
    void add(const char* key, Pickled p, Role role, T& member, Convert convert) {
        // The member is captured by reference and assigned when the entry is converted. optional_
        // is read now, during the description, which is why optionally() sets it around the call.
        if (p.held()) {
            entries.push_back({p.load, key, role, optional_, [&member, convert](Converter& c, Value v) {
                                   member = convert(c, v);
                               }});
            return;
        }
        // The model's own member, found at the same place of its description.
        T* theirs = nullptr;
        // Finds the counterpart by address: both objects are walked in step, and the pair whose
        // first half is `member` gives the model's own. The types are compared first, since
        // pointers to unlike members cannot be compared. This describes both objects again while
        // the staged one is still being described, so describe() has to allow nested calls.
        each_member_pair(staged_, model_, [&](const char*, auto& mine, auto& other, Pickled) {
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(mine)>, T>) {
                if (&mine == &member) theirs = &other;
            }
        });
        kept.emplace_back(p.load, [&member, theirs](const Vocabulary& from, Vocabulary& into) {
            // A copy, not a move, because the model must stay whole until the load has succeeded.
            member = *theirs;
            if constexpr (refers_to_terms<T>) {
                // The copied member still holds the model's term ids, so they are mapped by text.
                // If the model's term 5 is "cat" and the file has "cat" as 2, ids[5] is 2; a term
                // that the file lacks is added and gets a new id. Terms the member does not use
                // stay at npos and are not added.
                std::vector<char> live(from.size(), 0);
                mark_member(*theirs, live);
                std::vector<uint32_t> ids(from.size(), Vocabulary::npos);
                for (uint32_t id = 0; id < live.size(); ++id) {
                    if (live[id]) ids[id] = into.intern(from.term(id));
                }
                renumber_member(member, ids);
            }
        });
    }
    // Entries that `add` makes may be missing from a file.
    template <class F>
    void optionally(F add) {
        // The flag is on only while the wrapped visit runs, so the next plain member is required
        // again.
        optional_ = true;
        add();
        optional_ = false;
    }

    Base& model_;
    Base& staged_;
    bool optional_ = false;
};

}  // namespace

void load_pickle(Base& model, files::InputFile& in) {
    // Everything is built in this separate object. It must describe the same members in the same
    // order as the model, because the two are later walked in pairs.
    std::unique_ptr<Base> staged = model.fresh();
    Load load(model, *staged);
    staged->describe(load);
    auto by_place = [](const auto& a, const auto& b) { return a.place < b.place; };
    // The order decides which entry a bad file is blamed for: if two are missing, the one with the
    // lower load place is named.
    std::stable_sort(load.entries.begin(), load.entries.end(), by_place);
    std::stable_sort(load.kept.begin(), load.kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Needed before reading starts, because containers get their shapes as they are created.
    // Optional entries are listed as well.
    std::vector<std::pair<std::string, Role>> schema;
    for (const auto& e : load.entries) schema.emplace_back(e.key, e.role);
    Document doc;
    MemberShapes shapes(doc, schema);
    uint64_t file_bytes;
    Value top;
    {
        // The reader is gone after this block; its byte count is kept because the converter's
        // budget is worked out from it.
        plain::PickleReader reader(in, doc, shapes);
        top = reader.read();
        file_bytes = reader.bytes_read();
    }

    {
        // The block ends the converter's use of the document before the strings are swapped away
        // below.
        Converter convert(doc, shapes, file_bytes);
        const Entries entries = top_entries(doc, convert.view(), top);
        for (auto& e : load.entries) {
            Value v;
            // Entries the class does not describe are never looked up, so they are ignored and do
            // not fail the load.
            if (!find_entry(doc, entries, e.key, v)) {
                if (e.optional) continue;
                throw MissingEntryError(e.key);
            }
            convert.key = e.key;
            e.convert(convert, v);
        }
    }
    Vocabulary& strings = staged->vocab;
    // The members were filled with string ids of the document, so its string table becomes the
    // vocabulary as it is, with no renumbering. From here on, values of the document can no longer
    // be turned into text.
    strings.swap(doc.strings);
    // Runs before the kept members are carried over, so it judges what came from the file, with
    // those members still at the fresh object's defaults.
    const std::string error = staged->check_consistency(FileFormat::pickle);
    if (!error.empty()) throw std::invalid_argument("inconsistent model file: " + error);
    // Translates ids from the model's vocabulary into the staged one and may add terms to it, so
    // it has to come before the flags below are sized.
    for (auto& [place, carry] : load.kept) carry(model.vocab, strings);

    // Strings of the file that no member refers to (its keys, values of
    // entries the class does not read) are dropped when they are many.
    std::vector<char> live(strings.size(), 0);
    staged->mark_terms(live);
    uint64_t unused = 0, unused_bytes = 0, bytes = 0;
    for (uint32_t id = 0; id < live.size(); ++id) {
        const size_t n = strings.term(id).size();
        bytes += n;
        if (!live[id]) {
            ++unused;
            unused_bytes += n;
        }
    }
    Vocabulary kept;
    // Trims when more than an eighth of the strings, or of their bytes, is unused. With 1000
    // strings, 125 unused ones are left in place (8 * 125 is not above 1000), while 126 lead to a
    // new vocabulary.
    if (8 * unused > live.size() || 8 * unused_bytes > bytes) {
        // Maps old ids to new ones; dropped strings stay at npos. Members that renumber_terms()
        // rewrites must therefore have been covered by mark_terms(), or they would end up with
        // npos.
        std::vector<uint32_t> ids(live.size(), Vocabulary::npos);
        for (uint32_t id = 0; id < live.size(); ++id) {
            if (live[id]) ids[id] = kept.intern(strings.term(id));
        }
        staged->renumber_terms(ids);
    } else {
        // Few enough strings are unused: the table moves over whole and the ids stay valid.
        kept.swap(strings);
    }
    // After either branch `kept` is the table that the members' ids refer to, and it takes the
    // place of the one left in the staged object.
    staged->replace_vocabulary(kept);

    // Nothing below can fail.
    model.swap_model(*staged);
}

// ---------------------------------------------------------------- corpus files

std::unique_ptr<CorpusFile> load_corpus(const std::string& filepath) {
    // The result owns the document as well as the corpus value, because the value refers to
    // containers and strings inside that document and means nothing without it.
    auto out = std::make_unique<CorpusFile>();
    Value top;
    {
        // The block closes the input file once the pickle is read; what follows works on the
        // document alone.
        files::InputFile in(filepath);
        // Every container of a corpus file is plain.
        static plain::Sink keep_plain;
        plain::PickleReader reader(in, out->doc, keep_plain);
        top = reader.read();
    }
    DictView view(out->doc);
    const Entries entries = top_entries(out->doc, view, top);
    // Other entries of the dict are ignored. The value is handed on as it was read, whatever its
    // type.
    if (!find_entry(out->doc, entries, "corpus", out->corpus)) throw MissingEntryError("corpus");
    return out;
}

}  // namespace quillrank::files
