/*
 * Saves a model as named binary sections and loads it back, both by passing a visitor to the
 * model's describe(). Saving first plans the sections, through closures and pointers that refer to
 * the model, and writes the bytes afterwards, so the model must stay alive and unchanged until
 * then. Loading reads the vocabulary first, because term ids are checked against its size, then
 * checks each array before slicing it. Large arrays are borrowed from the loaded block where their
 * layout allows, and format version 1 is converted while it is read. Last comes a consistency
 * check or a budget on claimed documents.
 */
#include "model/compact_model.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/util/checked_size.h"
#include "core/files/file_errors.h"
#include "core/files/file_io.h"
#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"
#include "model/Base.h"

namespace quillrank::files {

namespace {

using compact::Sink;

// Writes the bytes as they lie in memory, so the machine's byte order and the struct's layout
// become part of the file. T must be trivially copyable and free of padding.
template <class T>
void write_pod(Sink& s, const T& v) {
    s.write(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
void write_all(Sink& s, const T* data, size_t n) {
    if (n) s.write(reinterpret_cast<const char*>(data), n * sizeof(T));
}

// What kind of row a weight table's row is (<name>.flags).
constexpr uint8_t kDense = WeightTable::kDense;      // values hold all `size` entries
// Excludes kDense: the loader rejects a row that has both bits, and a row with any further bit
// set.
constexpr uint8_t kPresent = WeightTable::kPresent;  // values come from <name>.present

// The ends are running totals, so an entry's exceptions start where the previous entry's stop.
// Backgrounds with 3, 0 and 2 exceptions store 3, 3 and 5; an end equal to the one before means no
// exceptions.
struct BackgroundEntry {
    double fill;
    uint64_t exceptions_end;  // into <name>.exception_docs and _values
};
// The loader views the section's bytes as an array of this struct, so its size is part of the file
// format and must not change.
static_assert(sizeof(BackgroundEntry) == 16);

// Where each field's part of a field_doc_terms member ends.
struct FieldEntry {
    // Both ends are running totals over the fields; a field starts at the ends of the entry before
    // it, the first at 0.
    uint64_t docs_end;
    uint64_t bytes_end;
    // Written as zeros and not looked at on load.
    uint64_t reserved[2];
};
static_assert(sizeof(FieldEntry) == 32);

// The same in files of version 1, whose documents keep fixed-width term ids
// and counts.
struct FieldEntryV1 {
    uint64_t docs_end;
    // Counts term ids and count bytes alike, since the two arrays run in parallel with one element
    // each per entry.
    uint64_t entries_end;
    uint64_t escapes_end;
    uint64_t reserved;
};
static_assert(sizeof(FieldEntryV1) == 32);
static_assert(sizeof(CountEscape) == 16);

// Checks of long arrays poll for Ctrl-C once per this many elements, and
// loops over fields once per this many fields.
constexpr uint64_t kChunk = 1 << 20;
constexpr size_t kFields = 4096;

// Names one array of a member: part("tf", "ends") gives "tf.ends". Saving and loading must use the
// same suffixes, or the loader reports a missing section.
std::string part(const char* name, const char* suffix) { return std::string(name) + "." + suffix; }

// ------------------------------------------------------------------ saving

class SaveMembers : public SavedMembers {
public:
    explicit SaveMembers(compact::Writer& w) : w_(w) {}

    void number(const char* name, double& v, Pickled) override { w_.value(name, v); }
    void count(const char* name, uint64_t& v, Pickled) override { w_.value(name, v); }
    // Widened to 64 bits in the file; the loader reads it back as 64 bits and rejects what does
    // not fit 32.
    void count32(const char* name, uint32_t& v, Pickled) override { w_.value(name, uint64_t{v}); }
    void tf_mode(const char* name, TfMode& v, Pickled) override {
        // Only the count mode leaves a section. Its absence is how the loader recognises presence,
        // so a new mode needs a value of its own here and a case in the loader.
        if (v == TfMode::count) w_.value(name, uint64_t{1});
    }
    void numbers(const char* name, std::vector<double>& v, Pickled) override { w_.array(name, v.data(), v.size()); }
    void counts(const char* name, std::vector<uint64_t>& v, Pickled) override { w_.array(name, v.data(), v.size()); }

    void field_counts(const char* name, std::vector<std::vector<uint64_t>>& v, Pickled) override {
        // Lists of 2, 0 and 3 values give the ends 2, 2 and 5. The values follow in one flat
        // section, and an empty field survives as a repeated end.
        w_.section(part(name, "ends"), 8, [&v](Sink& s) {
            uint64_t end = 0;
            for (const auto& f : v) write_pod(s, end += f.size());
        });
        w_.section(part(name, "values"), 8, [&v](Sink& s) {
            for (const auto& f : v) write_all(s, f.data(), f.size());
        });
    }

    void terms(const char* name, TermTable<double>& t, Pickled) override {
        keys(name, t);
        w_.section(part(name, "values"), 8, [&t](Sink& s) {
            for (size_t i = 0; i < t.size(); ++i) write_pod(s, t.value(i));
        });
    }

    void field_terms(const char* name, FieldTerms& v, Pickled) override {
        w_.array(part(name, "ends"), v.ends().data(), v.ends().size());
        w_.array(part(name, "keys"), v.keys().data(), v.keys().size());
        w_.array(part(name, "values"), v.values().data(), v.values().size());
    }

    void doc_terms(const char* name, PackedDocTerms& c, Pickled) override {
        w_.array(part(name, "ends"), c.ends().data(), c.ends().size());
        w_.array(part(name, "bytes"), c.bytes().data(), c.bytes().size());
    }

    void field_doc_terms(const char* name, std::vector<PackedDocTerms>& v, Pickled) override {
        // Two fields with document ends {3, 7} over 7 bytes and {4, 9} over 9 bytes give the
        // entries (2, 7) and (4, 16).
        w_.section(part(name, "fields"), sizeof(FieldEntry), [&v](Sink& s) {
            FieldEntry e{0, 0, 0, 0};
            for (const auto& c : v) {
                e.docs_end += c.ends().size();
                e.bytes_end += c.bytes().size();
                write_pod(s, e);
            }
        });
        // Each field's ends are written unchanged, counted from that field's own first byte, so
        // they start again at every field: 3, 7, 4, 9 in the example above. The loader therefore
        // checks them field by field.
        w_.section(part(name, "ends"), 8, [&v](Sink& s) {
            for (const auto& c : v) write_all(s, c.ends().data(), c.ends().size());
        });
        w_.section(part(name, "bytes"), 1, [&v](Sink& s) {
            for (const auto& c : v) write_all(s, c.bytes().data(), c.bytes().size());
        });
    }

    void rows(const char* name, WeightTable& t, Pickled) override {
        // The table's arrays are the file's, but for two things kept once
        // where rows agree: the backgrounds, numbered here in the order rows
        // first use them (one per fill and exceptions), and a column whose
        // rows all hold one value.
        const WeightTable::Columns& c = t.columns();
        const size_t n = t.size();
        // Shared, because the sections are written after this call has returned and still read the
        // plan then.
        auto plan = std::make_shared<RowPlan>();
        // Keyed by the bits of the fill, not its value: a NaN compares unequal to itself and would
        // break the map's order, and 0.0 and -0.0 must stay apart. Exceptions are compared by
        // address, so equal lists held in two objects are stored twice.
        std::map<std::pair<uint64_t, const Exceptions*>, uint32_t> seen;
        // Remembers the file number of each background already met, so that the map is searched
        // once per background and not once per row. UINT32_MAX marks one not met yet.
        std::vector<uint32_t> number_of(c.backgrounds.size(), UINT32_MAX);
        // Sized by the column, not by the number of rows: a table loaded from a file may hold a
        // single entry here that stands for all its rows.
        plan->background_of.resize(c.background_of.size());
        for (size_t i = 0; i < c.background_of.size(); ++i) {
            uint32_t& number = number_of[c.background_of[i]];
            if (number == UINT32_MAX) {
                const Background& b = c.backgrounds[c.background_of[i]];
                // The number offered is the next free one. If the pair is known already, nothing
                // is inserted and the earlier number is used. Rows with backgrounds 5, 2, 5 become
                // 0, 1, 0, or 0, 0, 0 when 5 and 2 agree in fill and exceptions.
                auto [it, added] = seen.emplace(std::make_pair(bits_of(b.fill), b.exceptions.get()),
                                                static_cast<uint32_t>(plan->backgrounds.size()));
                if (added) plan->backgrounds.push_back(&b);
                number = it->second;
            }
            plan->background_of[i] = number;
        }
        plan->sizes.assign(c.sizes.begin(), c.sizes.end());
        // The loader takes a column of one entry as the value of every row. This has to follow the
        // renumbering, which is what can make background_of uniform.
        keep_once_if_uniform(plan->sizes);
        keep_once_if_uniform(plan->background_of);
        // The present weights, when a row reads them.
        bool present = false;
        // Stops at the first row that reads the present weights. If there is none, the section is
        // written empty and the loader makes no present table.
        for (size_t i = 0; i < n && !present; ++i) present = c.flags[i] & kPresent;
        const DocWeights* present_table = present ? c.present.get() : nullptr;
        // The closures and arrays below use this plain pointer; the copy of plan captured for the
        // backgrounds section is what keeps it valid.
        const RowPlan* p = plan.get();
        keys(name, t);
        w_.array(part(name, "ends"), c.ends.data(), c.ends.size());
        w_.array(part(name, "flags"), c.flags.data(), c.flags.size());
        w_.array(part(name, "sizes"), p->sizes.data(), p->sizes.size());
        w_.array(part(name, "background_of"), p->background_of.data(), p->background_of.size());
        w_.array(part(name, "doc_bytes_ends"), c.doc_bytes_ends.data(), c.doc_bytes_ends.size());
        w_.array(part(name, "docs"), c.doc_bytes.data(), c.doc_bytes.size());
        w_.array(part(name, "values"), c.values.data(), c.values.size());
        w_.section(part(name, "present"), 8, [present_table](Sink& s) {
            if (present_table) write_all(s, present_table->data(), present_table->size());
        });
        // Captures plan as well as p on purpose: this copy owns the arrays handed to the writer
        // above and the list that the two exception sections walk. Without it they would dangle
        // once this call returns.
        w_.section(part(name, "backgrounds"), sizeof(BackgroundEntry), [p, plan](Sink& s) {
            BackgroundEntry e{0.0, 0};
            for (const Background* b : p->backgrounds) {
                e.fill = b->fill;
                // A background without exceptions repeats the previous end, which the loader reads
                // as an empty range.
                if (b->exceptions) e.exceptions_end += b->exceptions->docs.size();
                write_pod(s, e);
            }
        });
        // Walks the backgrounds in the same order as the entries and the values section, so that
        // one set of ends cuts both arrays.
        w_.section(part(name, "exception_docs"), 4, [p](Sink& s) {
            for (const Background* b : p->backgrounds)
                if (b->exceptions) write_all(s, b->exceptions->docs.data(), b->exceptions->docs.size());
        });
        w_.section(part(name, "exception_values"), 8, [p](Sink& s) {
            for (const Background* b : p->backgrounds)
                if (b->exceptions) write_all(s, b->exceptions->values.data(), b->exceptions->values.size());
        });
    }

private:
    struct RowPlan {
        std::vector<const Background*> backgrounds;
        std::vector<uint32_t> background_of;
        std::vector<uint64_t> sizes;
    };

    // A table's keys; none when they are 0, 1, 2, ... in order, as a build
    // makes them.
    template <class Table>
    void keys(const char* name, const Table& t) {
        // Keys 0, 1, 2 store nothing; keys 0, 2, 1 store all three, because key 1 differs from its
        // index. An empty table stores nothing either, and loads as empty.
        bool counting = true;
        for (size_t i = 0; i < t.size() && counting; ++i) counting = t.key(i) == i;
        w_.section(part(name, "keys"), 4, [&t, counting](Sink& s) {
            if (!counting)
                for (size_t i = 0; i < t.size(); ++i) write_pod(s, t.key(i));
        });
    }
    compact::Writer& w_;
};

// ------------------------------------------------------------------ loading

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("corrupt compact model file: " + what); }

// A view into the loaded block that owns nothing and checks no index. Whoever takes one must
// compare its size with the other arrays before indexing.
template <class T>
struct Array {
    T* data = nullptr;
    // In elements, not bytes.
    size_t size = 0;
    T& operator[](size_t i) const { return data[i]; }
};

class LoadMembers : public Members {
public:
    // Keeps a reference to the reader, which must outlive this object. A vocab_size of 0 serves
    // for reading the vocabulary's own sections, before any term id is checked.
    LoadMembers(const compact::Reader& r, uint32_t vocab_size) : r_(r), vocab_size_(vocab_size) {}

    template <class T>
    Array<T> array(const std::string& name) const {
        const compact::Reader::Span* s = r_.find(name);
        if (!s) bad("section " + name + " is missing");
        // The element size stored in the file has to match before the cast below; it is also what
        // tells apart sections that share a name but differ in type between format versions.
        if (s->elem_size != sizeof(T)) bad("section " + name + ": element size " + std::to_string(s->elem_size));
        return {reinterpret_cast<T*>(s->data), s->size / sizeof(T)};
    }
    template <class T>
    T scalar(const char* name) const {
        const Array<T> a = array<T>(name);
        // An empty section is an error too, so the read of a[0] below has an element.
        if (a.size != 1) bad("section " + std::string(name) + " holds " + std::to_string(a.size) + " values");
        return a[0];
    }
    template <class T>
    PodArray<T> borrow(const Array<T>& a, size_t begin, size_t end) const {
        // The block's owner goes along with the pointer, which ties the block's lifetime to the
        // arrays that lie in it; that is why they need no copy.
        return PodArray<T>::borrow(a.data + begin, end - begin, r_.block().owner);
    }

    // Cumulative ends ends[begin, end): ascending, the last one at `total`
    // (every element of the array they cut belongs to one of them).
    void ascending_ends(const Array<uint64_t>& ends, size_t begin, size_t end, uint64_t total,
                        const std::string& name) const {
        // Ends count from the start of their own range, so each range begins at 0. With a total of
        // 5, ends 2, 2, 5 pass and 2, 1, 5 fail. No ends at all pass only when the total is 0.
        uint64_t last = 0;
        for (size_t i = begin; i < end; ++i) {
            if (ends[i] < last) bad(name + " is not ascending");
            last = ends[i];
            if (i % kChunk == kChunk - 1) poll_interrupt();
        }
        if (last != total) bad(name + " does not end at its array's end");
    }
    void ascending_ends(const Array<uint64_t>& ends, uint64_t total, const std::string& name) const {
        ascending_ends(ends, 0, ends.size, total, name);
    }

    void number(const char* name, double& v, Pickled) override { v = scalar<double>(name); }
    void count(const char* name, uint64_t& v, Pickled) override { v = scalar<uint64_t>(name); }
    void count32(const char* name, uint32_t& v, Pickled) override {
        const uint64_t c = scalar<uint64_t>(name);
        if (c > std::numeric_limits<uint32_t>::max()) bad(std::string(name) + " = " + std::to_string(c));
        v = static_cast<uint32_t>(c);
    }
    void numbers(const char* name, std::vector<double>& v, Pickled) override {
        const Array<double> a = array<double>(name);
        v.assign(a.data, a.data + a.size);
    }
    void tf_mode(const char* name, TfMode& v, Pickled) override {
        // Set first, because a file without the section means presence. A stored value has to be
        // 1; even 0 is an error.
        v = TfMode::presence;
        if (!r_.find(name)) return;
        if (scalar<uint64_t>(name) != 1) bad(std::string(name) + " = " + std::to_string(scalar<uint64_t>(name)));
        v = TfMode::count;
    }
    void optional_count(const char* name, uint64_t& v, Pickled p) override {
        // Cleared first, so that a missing section leaves 0 and not what the object held before.
        v = 0;
        if (r_.find(name)) count(name, v, p);
    }
    void optional_number(const char* name, double& v, bool, Pickled p) override {
        v = 0.0;
        if (r_.find(name)) number(name, v, p);
    }
    void optional_terms(const char* name, TermTable<double>& t, Pickled p) override {
        // A missing member leaves the table as it came in. The values section marks the member as
        // there, since saving writes it even for an empty table, while an empty keys section has a
        // meaning of its own.
        if (r_.find(part(name, "values"))) terms(name, t, p);
    }
    void optional_rows(const char* name, WeightTable& t, Pickled p) override {
        if (r_.find(part(name, "ends"))) rows(name, t, p);
    }
    void counts(const char* name, std::vector<uint64_t>& v, Pickled) override {
        const Array<uint64_t> a = array<uint64_t>(name);
        v.assign(a.data, a.data + a.size);
        hold(v.size());
    }

    void field_counts(const char* name, std::vector<std::vector<uint64_t>>& v, Pickled) override {
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint64_t> values = array<uint64_t>(part(name, "values"));
        // Must come before the loop, which turns the ends into pointers without further checks.
        ascending_ends(ends, values.size, part(name, "ends"));
        uint64_t begin = 0;
        v.reserve(ends.size);
        for (size_t f = 0; f < ends.size; ++f) {
            // Appended, so v has to come in empty.
            v.emplace_back(values.data + begin, values.data + ends[f]);
            hold(v.back().size());
            begin = ends[f];
            if (f % kFields == kFields - 1) poll_interrupt();
        }
    }

    // The most documents one member read so far holds an entry for (lengths
    // or term counts, a field's included). Every entry takes 8 bytes of the
    // file at least, so they are paid for.
    uint64_t documents_held() const { return documents_held_; }

    void terms(const char* name, TermTable<double>& t, Pickled) override {
        const Array<double> values = array<double>(part(name, "values"));
        // Also settles that there are as many keys as values, which adopting the two arrays relies
        // on.
        std::vector<uint32_t> ids = keys(name, values.size);
        t.adopt(std::move(ids), std::vector<double>(values.data, values.data + values.size));
    }

    void field_terms(const char* name, FieldTerms& v, Pickled) override {
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint32_t> keys = array<uint32_t>(part(name, "keys"));
        const Array<double> values = array<double>(part(name, "values"));
        // The same ends cut both arrays, so checking the ends against keys alone is enough only
        // once the lengths are known to agree.
        if (keys.size != values.size) bad(std::string(name) + ": keys and values differ in number");
        ascending_ends(ends, keys.size, part(name, "ends"));
        // Each field's keys are checked against the others of that field
        // alone, through one table by term id for all the fields.
        uint64_t begin = 0;
        for (size_t f = 0; f < ends.size; ++f) {
            check_keys(keys.data + begin, ends[f] - begin, name);
            begin = ends[f];
            if (f % kFields == kFields - 1) poll_interrupt();
        }
        v.adopt(std::vector<uint64_t>(ends.data, ends.data + ends.size),
                std::vector<uint32_t>(keys.data, keys.data + keys.size),
                std::vector<double>(values.data, values.data + values.size));
    }

    void doc_terms(const char* name, PackedDocTerms& c, Pickled) override {
        // Version 1 stores the member under other section names, so the branch has to come before
        // any section is looked up.
        if (r_.version() == 1) return doc_terms_v1(name, c);
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint8_t> bytes = array<uint8_t>(part(name, "bytes"));
        packed(name, ends, 0, ends.size, bytes, 0, bytes.size, c);
    }

    void field_doc_terms(const char* name, std::vector<PackedDocTerms>& v, Pickled) override {
        if (r_.version() == 1) return field_doc_terms_v1(name, v);
        const Array<FieldEntry> fields = array<FieldEntry>(part(name, "fields"));
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint8_t> bytes = array<uint8_t>(part(name, "bytes"));
        // Holds the previous field's ends, which are this field's begins. It moves on only after
        // the field has been checked.
        FieldEntry begin{0, 0, {0, 0}};
        for (size_t f = 0; f < fields.size; ++f) {
            const FieldEntry& e = fields[f];
            // Ends that do not fall and stay within their arrays make both slices valid, and keep
            // the subtractions in packed() from wrapping round.
            if (e.docs_end < begin.docs_end || e.docs_end > ends.size || e.bytes_end < begin.bytes_end ||
                e.bytes_end > bytes.size) {
                bad(std::string(name) + ": field " + std::to_string(f) + " lies outside its arrays");
            }
            v.emplace_back();
            packed(name, ends, begin.docs_end, e.docs_end, bytes, begin.bytes_end, e.bytes_end, v.back());
            begin = e;
            if (f % kFields == kFields - 1) poll_interrupt();
        }
        // After the loop this is the last field's entry, or zeros when there are no fields; then
        // both arrays have to be empty too.
        if (begin.docs_end != ends.size || begin.bytes_end != bytes.size) {
            bad(std::string(name) + ": arrays longer than their fields");
        }
    }

    void rows(const char* name, WeightTable& t, Pickled) override {
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint8_t> flags = array<uint8_t>(part(name, "flags"));
        const Array<uint64_t> sizes = array<uint64_t>(part(name, "sizes"));
        const Array<uint32_t> background_of = array<uint32_t>(part(name, "background_of"));
        // Version 1 keeps each row's documents as plain u32, version 2 in
        // blocks (DocBlocks), whose bytes end where doc_bytes_ends says.
        const bool v1 = r_.version() == 1;
        const Array<uint32_t> plain_docs = v1 ? array<uint32_t>(part(name, "docs")) : Array<uint32_t>();
        // Both versions call this section docs but differ in element size, so asking for the wrong
        // type would be rejected as corrupt.
        const Array<uint8_t> doc_bytes = v1 ? Array<uint8_t>() : array<uint8_t>(part(name, "docs"));
        const Array<uint64_t> doc_bytes_ends = v1 ? Array<uint64_t>() : array<uint64_t>(part(name, "doc_bytes_ends"));
        const Array<double> values = array<double>(part(name, "values"));
        const Array<double> present_values = array<double>(part(name, "present"));
        const Array<BackgroundEntry> backgrounds = array<BackgroundEntry>(part(name, "backgrounds"));
        const Array<uint32_t> exception_docs = array<uint32_t>(part(name, "exception_docs"));
        const Array<double> exception_values = array<double>(part(name, "exception_values"));
        // The row count comes from ends; every other column is measured against it.
        const size_t n = ends.size;
        auto column = [&](size_t size, const char* what) {
            // One entry may stand for all rows, except in a table without rows, where there is
            // nothing to stand for.
            if (size != n && !(size == 1 && n > 0)) bad(std::string(name) + "." + what + " does not fit its rows");
        };
        if (flags.size != n) bad(std::string(name) + ".flags does not fit its rows");
        column(sizes.size, "sizes");
        column(background_of.size, "background_of");
        if (exception_docs.size != exception_values.size) bad(std::string(name) + ": exception docs and values differ");
        if (v1) {
            ascending_ends(ends, plain_docs.size, part(name, "ends"));
        } else {
            // In version 2 the ends count documents while the docs section holds bytes, so there
            // is no array length to compare with. Passing the last end as the total leaves only
            // the ascending check in force.
            ascending_ends(ends, 0, n, ends.size ? ends[n - 1] : 0, part(name, "ends"));
            if (doc_bytes_ends.size != n) bad(std::string(name) + ".doc_bytes_ends does not fit its rows");
            ascending_ends(doc_bytes_ends, doc_bytes.size, part(name, "doc_bytes_ends"));
        }

        std::vector<Background> shared(backgrounds.size);
        uint64_t begin = 0;
        for (size_t i = 0; i < backgrounds.size; ++i) {
            const BackgroundEntry& e = backgrounds[i];
            if (e.exceptions_end < begin || e.exceptions_end > exception_docs.size) {
                bad(std::string(name) + ": background " + std::to_string(i) + " lies outside its exceptions");
            }
            shared[i].fill = e.fill;
            // A background with an empty range keeps a null exceptions pointer, which saving tests
            // for.
            if (e.exceptions_end > begin) {
                // No upper limit, since a background is shared by rows that may differ in size;
                // only the order is checked.
                strictly_ascending(exception_docs.data + begin, e.exceptions_end - begin, UINT64_MAX, name);
                auto ex = std::make_shared<Exceptions>();
                ex->docs.assign(exception_docs.data + begin, exception_docs.data + e.exceptions_end);
                ex->values.assign(exception_values.data + begin, exception_values.data + e.exceptions_end);
                ex->find_range();
                shared[i].exceptions = std::move(ex);
            }
            begin = e.exceptions_end;
        }
        if (begin != exception_docs.size) bad(std::string(name) + ": exceptions past the last background");
        std::shared_ptr<const DocWeights> present;
        if (present_values.size) {
            present = std::make_shared<const DocWeights>(borrow(present_values, 0, present_values.size));
        }

        std::vector<uint32_t> ids = keys(name, n);
        // Version 2 rows are used where they lie; version 1 rows are coded
        // into blocks as they are read.
        WeightTable::Columns c;
        WeightTable::Builder v1_rows;
        if (v1) {
            v1_rows.reserve(n);
        } else {
            // The file does not store where each row's values end; the pass below works it out
            // from the row kinds.
            c.value_ends.resize(n);
        }
        // One pass over the rows checks their layout; a fault stops it at its
        // row. The documents of version 2 rows are then checked on the pool,
        // and the first fault in row order is the one reported, as a single
        // pass would report it.
        const char* fault = nullptr;
        // doc_rows counts the leading rows whose documents are still to be checked after the pass,
        // so that a bad document in an earlier row is reported ahead of a later layout fault.
        size_t fault_row = n, doc_rows = 0;
        uint64_t docs_begin = 0, values_begin = 0, bytes_begin = 0;
        for (size_t i = 0; i < n; ++i) {
            // A column of one entry is read at index 0 for every row.
            const uint64_t size = sizes[sizes.size == 1 ? 0 : i];
            const uint32_t background = background_of[background_of.size == 1 ? 0 : i];
            const uint8_t kind = flags[i];
            const uint64_t n_docs = ends[i] - docs_begin;
            // Dense rows take size values and sparse rows one per document. Rows that read the
            // present weights take none of their own and keep 0.
            uint64_t n_values = 0;
            if (background >= shared.size() || (kind & ~(kDense | kPresent)) != 0) {
                fault = " is malformed";
            } else if (kind & kDense) {
                // A dense row lists no documents, so its document range must be empty, and in
                // version 2 its byte range as well.
                if (n_docs != 0 || (kind & kPresent) || (!v1 && doc_bytes_ends[i] != bytes_begin)) fault = " is malformed";
                n_values = size;
            } else if (size > std::numeric_limits<uint32_t>::max() + uint64_t{1}) {
                // Document numbers are 32 bits wide. A size of exactly 2^32 still passes, since
                // the largest number, 2^32 - 1, lies below it.
                fault = " is too long";
            } else {
                // Version 1 documents are checked here, because they are about to be encoded.
                // Earlier rows have passed by now, so throwing at once still reports the first bad
                // row.
                if (v1) strictly_ascending(plain_docs.data + docs_begin, n_docs, row_limit(kind, size, present_values), name);
                if (!(kind & kPresent)) n_values = n_docs;
            }
            // Written as a subtraction because a dense size comes straight from the file and
            // values_begin + n_values could wrap. The difference cannot, as values_begin moves on
            // only after this test has passed.
            if (!fault && n_values > values.size - values_begin) {
                fault = " reaches past its values";
                // A row's documents are checked before its values.
                if (!(kind & kDense)) doc_rows = i + 1;
            }
            if (fault) {
                fault_row = i;
                break;
            }
            doc_rows = i + 1;
            if (v1) {
                OwnedWeightRow w;
                w.size = size;
                w.background = shared[background];
                w.dense = kind & kDense;
                w.docs = DocBlocks::encode(plain_docs.data + docs_begin, n_docs);
                if (kind & kPresent) w.present = present;
                // Only the documents change their form; the values stay where they lie in the
                // block, in version 1 too.
                w.values = borrow(values, values_begin, values_begin + n_values);
                v1_rows.add(ids[i], std::move(w));
            }
            docs_begin = ends[i];
            if (!v1) bytes_begin = doc_bytes_ends[i];
            values_begin += n_values;
            if (!v1) c.value_ends[i] = values_begin;
            if (i % 4096 == 4095) poll_interrupt();
        }
        if (!v1) {
            // Runs before the fault is thrown: the rows it covers come no later than the faulty
            // one, so their errors take precedence.
            check_row_documents(name, doc_rows, ends, flags, sizes, doc_bytes, doc_bytes_ends, present_values);
        }
        if (fault) bad(std::string(name) + ": row " + std::to_string(fault_row) + fault);
        // With this, each stored value belongs to exactly one row.
        if (values_begin != values.size) bad(std::string(name) + ": values past the last row");
        if (v1) {
            t = v1_rows.finish(false);
            return;
        }
        c.ends = borrow(ends, 0, n);
        c.doc_bytes_ends = borrow(doc_bytes_ends, 0, n);
        c.flags = borrow(flags, 0, n);
        // Handed over as stored, so a column of one entry stays one entry in the table.
        c.sizes = borrow(sizes, 0, sizes.size);
        c.background_of = borrow(background_of, 0, background_of.size);
        c.doc_bytes = borrow(doc_bytes, 0, doc_bytes.size);
        c.values = borrow(values, 0, values.size);
        c.backgrounds = std::move(shared);
        c.present = std::move(present);
        t = WeightTable::adopt(std::move(ids), std::move(c));
    }

private:
    // What the documents of a sparse row must stay below: its size, and for
    // a row that reads the present weights, their number too.
    static uint64_t row_limit(uint8_t kind, uint64_t size, const Array<double>& present_values) {
        // A row of size 10 over 6 present weights may name documents 0 to 5. With no present
        // weights at all the limit is 0, so such a row passes only if it names no documents.
        return kind & kPresent ? std::min<uint64_t>(size, present_values.size) : size;
    }

    // The documents of the sparse rows before `rows`, in blocks of rows on
    // the pool; throws for the first row in order that fails.
    void check_row_documents(const char* name, size_t rows, const Array<uint64_t>& ends, const Array<uint8_t>& flags,
                             const Array<uint64_t>& sizes, const Array<uint8_t>& doc_bytes,
                             const Array<uint64_t>& doc_bytes_ends, const Array<double>& present_values) const {
        // SIZE_MAX in row means that the block found nothing wrong.
        struct Fault {
            size_t row = SIZE_MAX;
            std::string error;
        };
        constexpr size_t kRows = 256;
        // Rounded up: 600 rows make 3 blocks, the last with 88 rows. No rows make no blocks.
        std::vector<Fault> found((rows + kRows - 1) / kRows);
        // Each block writes to its own slot, so no lock is needed. Errors are kept and not thrown
        // here, because the block that fails first in time need not hold the first bad row.
        parallel_for(found.size(), [&](size_t, size_t block) {
            for (size_t i = block * kRows, stop = std::min(rows, i + kRows); i < stop; ++i) {
                if (flags[i] & kDense) continue;
                // Relies on the ends having passed ascending_ends(); otherwise these differences
                // could wrap.
                const uint64_t begin = i == 0 ? 0 : doc_bytes_ends[i - 1];
                const uint64_t n_docs = ends[i] - (i == 0 ? 0 : ends[i - 1]);
                const uint64_t limit = row_limit(flags[i], sizes[sizes.size == 1 ? 0 : i], present_values);
                std::string error = DocBlocks::check(doc_bytes.data + begin, doc_bytes_ends[i] - begin, n_docs, limit);
                if (!error.empty()) {
                    found[block] = {i, std::move(error)};
                    return;
                }
            }
        });
        // Blocks lie in row order and each stops at its first fault, so the first slot filled
        // holds the earliest bad row.
        for (const Fault& f : found) {
            if (f.row != SIZE_MAX) bad(std::string(name) + ": row " + std::to_string(f.row) + ": " + f.error);
        }
    }

    void strictly_ascending(const uint32_t* d, uint64_t n, uint64_t limit, const char* name) const {
        if (n == 0) return;
        // Branch-free over each chunk, so that it vectorises; the last
        // document bounds all the others once the order holds.
        bool ordered = d[n - 1] < limit;
        // Starts at 1 because each document is compared with the one before it, across chunk
        // borders too. Equal neighbours fail, so 4, 9, 9 is rejected as a duplicate.
        for (uint64_t at = 1; at < n; at += kChunk) {
            const uint64_t stop = std::min<uint64_t>(n, at + kChunk);
            bool chunk = true;
            for (uint64_t j = at; j < stop; ++j) chunk &= d[j] > d[j - 1];
            ordered &= chunk;
            if (stop < n) poll_interrupt();
        }
        if (!ordered) bad(std::string(name) + ": documents out of order or range");
    }

    // A table's keys: <name>.keys, or 0, 1, 2, ... when it is empty.
    std::vector<uint32_t> keys(const char* name, size_t n) {
        const Array<uint32_t> stored = array<uint32_t>(part(name, "keys"));
        std::vector<uint32_t> ids;
        if (stored.size == 0) {
            ids.resize(n);
            for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
        } else if (stored.size == n) {
            ids.assign(stored.data, stored.data + n);
        } else {
            bad(std::string(name) + ": " + std::to_string(stored.size) + " keys for " + std::to_string(n) + " values");
        }
        // Generated keys are checked as well, which limits a table without stored keys to the
        // vocabulary's size: 5 values under a vocabulary of 3 terms fail at id 3.
        check_keys(ids.data(), ids.size(), name);
        return ids;
    }

    // Term ids below the vocabulary size, none twice. seen_ marks the ids of
    // each call with a number of its own, so that it is cleared only when
    // those numbers wrap: a file of many small tables (fields) costs their
    // keys, not the vocabulary's size each.
    void check_keys(const uint32_t* ids, size_t n, const char* name) {
        // The first call for a vocabulary with terms finds the wrong size and fills the table.
        // After a wrap the stamp restarts at 1, since 0 means that an id was not seen.
        if (seen_.size() != vocab_size_ || ++stamp_ == 0) {
            seen_.assign(vocab_size_, 0);
            stamp_ = 1;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint32_t id = ids[i];
            // Has to come before the lookup, which uses id as an index.
            if (id >= vocab_size_) bad(std::string(name) + ": term id " + std::to_string(id) + " beyond the vocabulary");
            if (seen_[id] == stamp_) bad(std::string(name) + ": term id " + std::to_string(id) + " twice");
            seen_[id] = stamp_;
            if (i % kChunk == kChunk - 1) poll_interrupt();
        }
    }

    // Documents [docs_begin, docs_end) of packed term counts over bytes
    // [bytes_begin, bytes_end), their ends counted from bytes_begin.
    void packed(const char* name, const Array<uint64_t>& ends, size_t docs_begin, size_t docs_end,
                const Array<uint8_t>& bytes, size_t bytes_begin, size_t bytes_end, PackedDocTerms& c) {
        // Filled in by the check and passed on to adopt(), so the check must run first.
        uint64_t entries = 0;
        const std::string error = PackedDocTerms::check(ends.data + docs_begin, docs_end - docs_begin,
                                                        bytes.data + bytes_begin, bytes_end - bytes_begin, vocab_size_,
                                                        entries);
        if (!error.empty()) bad(std::string(name) + ": " + error);
        c.adopt(borrow(ends, docs_begin, docs_end), borrow(bytes, bytes_begin, bytes_end), entries);
        hold(c.size());
    }

    void doc_terms_v1(const char* name, PackedDocTerms& c) {
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint32_t> terms = array<uint32_t>(part(name, "terms"));
        const Array<uint8_t> counts = array<uint8_t>(part(name, "counts"));
        const Array<CountEscape> escapes = array<CountEscape>(part(name, "escapes"));
        DocTermCounts raw;
        doc_counts(name, ends, 0, ends.size, terms, counts, 0, terms.size, escapes, 0, escapes.size, raw);
        // Converted at once, so that the rest of the program meets only the packed form, whatever
        // the file's version.
        c = repacked(name, raw);
    }

    // Counts of a version 1 file, packed and then held to the checks of
    // packed counts.
    PackedDocTerms repacked(const char* name, const DocTermCounts& raw) {
        PackedDocTerms c = PackedDocTerms::pack(raw);
        uint64_t entries = 0;
        const std::string error = PackedDocTerms::check(c.ends().data(), c.size(), c.bytes().data(), c.bytes().size(),
                                                        vocab_size_, entries);
        if (!error.empty()) bad(std::string(name) + ": " + error);
        hold(c.size());
        return c;
    }

    void field_doc_terms_v1(const char* name, std::vector<PackedDocTerms>& v) {
        const Array<FieldEntryV1> fields = array<FieldEntryV1>(part(name, "fields"));
        const Array<uint64_t> ends = array<uint64_t>(part(name, "ends"));
        const Array<uint32_t> terms = array<uint32_t>(part(name, "terms"));
        const Array<uint8_t> counts = array<uint8_t>(part(name, "counts"));
        const Array<CountEscape> escapes = array<CountEscape>(part(name, "escapes"));
        FieldEntryV1 begin{0, 0, 0, 0};
        for (size_t f = 0; f < fields.size; ++f) {
            const FieldEntryV1& e = fields[f];
            if (e.docs_end < begin.docs_end || e.docs_end > ends.size || e.entries_end < begin.entries_end ||
                e.entries_end > terms.size || e.escapes_end < begin.escapes_end || e.escapes_end > escapes.size) {
                bad(std::string(name) + ": field " + std::to_string(f) + " lies outside its arrays");
            }
            // Built anew for each field; it borrows the file's arrays and is dropped once the
            // field is packed.
            DocTermCounts raw;
            doc_counts(name, ends, begin.docs_end, e.docs_end, terms, counts, begin.entries_end, e.entries_end, escapes,
                       begin.escapes_end, e.escapes_end, raw);
            v.push_back(repacked(name, raw));
            begin = e;
            if (f % kFields == kFields - 1) poll_interrupt();
        }
        if (begin.docs_end != ends.size || begin.entries_end != terms.size || begin.escapes_end != escapes.size) {
            bad(std::string(name) + ": arrays longer than their fields");
        }
    }

    void doc_counts(const char* name, const Array<uint64_t>& ends, size_t docs_begin, size_t docs_end,
                    const Array<uint32_t>& terms, const Array<uint8_t>& counts, size_t entries_begin,
                    size_t entries_end, const Array<CountEscape>& escapes, size_t escapes_begin, size_t escapes_end,
                    DocTermCounts& c) {
        if (terms.size != counts.size) bad(std::string(name) + ": terms and counts differ in number");
        // The ends and the escape positions both count from entries_begin, so they are held
        // against this number and not against the whole array's length.
        const uint64_t entries = entries_end - entries_begin;
        ascending_ends(ends, docs_begin, docs_end, entries, part(name, "ends"));
        uint32_t top = 0;
        uint64_t escaped = 0;
        for (size_t at = entries_begin; at < entries_end; at += kChunk) {
            const size_t stop = std::min<size_t>(entries_end, at + kChunk);
            uint32_t chunk_top = 0;
            // The largest id settles the range check for all of them, so the loop needs no branch
            // per entry.
            for (size_t e = at; e < stop; ++e) chunk_top = std::max(chunk_top, terms[e]);
            uint64_t chunk_escaped = 0;
            for (size_t e = at; e < stop; ++e) chunk_escaped += counts[e] == DocTermCounts::kEscaped;
            top = std::max(top, chunk_top);
            escaped += chunk_escaped;
            if (stop < entries_end) poll_interrupt();
        }
        // The first test matters for a range without entries: top stays 0 then, and an empty
        // vocabulary would make 0 >= 0 fail.
        if (entries_end > entries_begin && top >= vocab_size_) {
            bad(std::string(name) + ": term id " + std::to_string(top) + " beyond the vocabulary");
        }
        // Equal numbers, together with the checks below, pair every escaped byte with exactly one
        // list entry.
        if (escaped != escapes_end - escapes_begin) bad(std::string(name) + ": escaped counts and their list differ");
        for (size_t x = escapes_begin; x < escapes_end; ++x) {
            const CountEscape& esc = escapes[x];
            // Positions must rise strictly and point at escaped bytes: bytes escaped at 2 and 5
            // need the list 2, 5. The bounds test comes first because it protects the index into
            // counts. A count below kEscaped would have fitted its byte, so it is malformed here.
            if (esc.entry >= entries || (x > escapes_begin && esc.entry <= escapes[x - 1].entry) ||
                counts[entries_begin + esc.entry] != DocTermCounts::kEscaped || esc.count < DocTermCounts::kEscaped) {
                bad(std::string(name) + ": escaped count " + std::to_string(x - escapes_begin) + " is malformed");
            }
        }
        c.adopt(borrow(ends, docs_begin, docs_end), borrow(terms, entries_begin, entries_end),
                borrow(counts, entries_begin, entries_end), borrow(escapes, escapes_begin, escapes_end));
    }

    // Takes the largest and not the sum, because fields and members describe the same documents
    // and would otherwise count them several times.
    void hold(uint64_t documents) { documents_held_ = std::max(documents_held_, documents); }

    const compact::Reader& r_;
    uint32_t vocab_size_;
    std::vector<uint32_t> seen_;
    // The number of the current check_keys() call; an id in seen_ counts as used only if it
    // carries this number.
    uint32_t stamp_ = 0;
    uint64_t documents_held_ = 0;
};

// claimed + past, or 2^64 - 1 once that passes `budget`.
uint64_t claim(uint64_t claimed, uint64_t past, uint64_t budget) {
    // Compares before adding, so nothing wraps. With a budget of 100 and 90 claimed, 10 more give
    // 100, while 20 more give 2^64 - 1.
    return claimed > budget || past > budget - claimed ? UINT64_MAX : claimed + past;
}

// claimed + the weights the rows of `rows` hold past `covered` documents, or
// 2^64 - 1 once that passes `budget`: rows of 2^32 weights that hold one
// posting stand for gigabytes the moment something reads them whole.
uint64_t rows_past(const WeightTable& rows, uint64_t covered, uint64_t budget, uint64_t claimed = 0) {
    // Stops as soon as the budget is passed. With 100 documents covered, rows of 80, 150 and 300
    // claim 0 + 50 + 200 = 250.
    for (size_t i = 0; i < rows.size() && claimed <= budget; ++i) {
        const uint64_t size = rows.size_of(i);
        if (size > covered) claimed = claim(claimed, size - covered, budget);
    }
    return claimed;
}

// A pickled state may hold what an object held, members that disagree
// included (doc_n = 3 beside two documents' lengths, a Base filled by hand
// with no lengths at all), but it claims no more documents than it pays
// for. The documents `held` (lengths or term counts) are paid; doc_n past
// them, and the weights of each tf and absent_tf row past both, come out of
// one budget of 8 documents per byte of the state. (Rows up to doc_n only
// describe the documents doc_n already claims.) Queries set aside scratch
// by doc_n and reading a row whole costs its size, so without the budget a
// few hundred bytes could claim 2^32 documents.
void check_state_claims(const Base& model, uint64_t held, uint64_t bytes) {
    const uint64_t budget = saturating_multiply(8, bytes);
    const uint64_t covered = std::max(held, model.doc_n);
    // A state of 200 bytes has a budget of 1600. Holding 10 documents with doc_n = 1000 claims
    // 990; one row of 1500 adds 500 and still passes at 1490, a second one does not.
    uint64_t claimed = model.doc_n > held ? claim(0, model.doc_n - held, budget) : 0;
    claimed = rows_past(model.tf, covered, budget, claimed);
    claimed = rows_past(model.absent_tf, covered, budget, claimed);
    if (claimed <= budget) return;
    // Needed only for the message, so the rows are searched for the longest one after the state
    // has already failed.
    uint64_t longest = 0;
    for (const WeightTable* rows : {&model.tf, &model.absent_tf}) {
        for (size_t i = 0; i < rows->size(); ++i) longest = std::max<uint64_t>(longest, rows->size_of(i));
    }
    throw std::invalid_argument(
        "model state claims more documents than it holds: 'doc_n' = " + std::to_string(model.doc_n) +
        " and weight rows of up to " + std::to_string(longest) + " documents, while it holds the lengths or term counts of " +
        std::to_string(held) + " documents; its " + std::to_string(bytes) + " bytes pay for at most " +
        std::to_string(budget) + " documents more, in doc_n and in rows past it");
}

}  // namespace

namespace {

compact::Writer planned(const Base& model) {
    compact::Writer w(model.class_name());
    const Vocabulary& vocab = model.vocab;
    // The vocabulary is written here because describe() does not visit it; load_compact() likewise
    // reads these two sections by itself.
    w.array("terms.ends", vocab.ends().data(), vocab.ends().size());
    w.array("terms.bytes", vocab.chars().data(), vocab.chars().size());
    SaveMembers members(w);
    // Visiting only reads the members.
    const_cast<Base&>(model).describe(members);
    // The writer still refers to the model's arrays, so it must be used up before the model
    // changes or goes away.
    return w;
}

}  // namespace

void save_compact(const Base& model, Sink& out) { planned(model).write(out); }

void save_compact(const Base& model, const std::function<Sink&(uint64_t size)>& open) {
    compact::Writer w = planned(model);
    // The plan gives the full size before a byte is written, so the caller can prepare a sink of
    // exactly that size.
    w.write(open(w.size()));
}

void save_compact(const Base& model, const std::string& filepath) {
    files::OutputFile file(filepath);
    struct FileSink : Sink {
        files::OutputFile& f;
        explicit FileSink(files::OutputFile& f_) : f(f_) {}
        void write(const char* data, size_t n) override { f.write(data, n); }
        // Passed on along with write_at(), so that the writer knows whether this file lets it go
        // back to bytes already written.
        bool rewritable() const override { return f.rewritable(); }
        void write_at(uint64_t offset, const char* data, size_t n) override { f.write_at(offset, data, n); }
    } sink(file);
    save_compact(model, sink);
    // Reached only when the whole model has been written; an exception from save_compact() skips
    // it.
    file.commit();
}

// fresh should be a new, empty object of the class stored in the file. Members are filled as their
// sections pass, so after an exception it may be partly filled and has to be dropped.
void load_compact(Base& fresh, compact::Block block, bool consistent) {
    const compact::Reader r(std::move(block));
    if (r.class_name() != fresh.class_name()) {
        throw std::invalid_argument("file holds a " + r.class_name() + " model, not a " + fresh.class_name() + " one");
    }
    // Used for the vocabulary's sections alone, which hold no term ids; the second loader below
    // gets the real size.
    LoadMembers load(r, 0);
    const Array<uint64_t> ends = load.array<uint64_t>("terms.ends");
    const Array<char> bytes = load.array<char>("terms.bytes");
    // Ids run from 0 to the count less one, and npos is reserved to mean no id.
    if (ends.size >= Vocabulary::npos) bad("too many terms");
    // Has to precede adopt(), which cuts the terms out of the bytes by these ends.
    load.ascending_ends(ends, bytes.size, "terms.ends");
    Vocabulary vocab;
    if (!vocab.adopt(load.borrow(bytes, 0, bytes.size), load.borrow(ends, 0, ends.size))) bad("a term appears twice");
    LoadMembers members(r, vocab.size());
    fresh.describe(members);
    fresh.replace_vocabulary(vocab);
    // A state that need not be consistent skips the check below, but the documents and row lengths
    // it claims still have to be paid for by its size.
    if (!consistent) return check_state_claims(fresh, members.documents_held(), r.block().size);
    const std::string error = fresh.check_consistency(FileFormat::compact);
    if (!error.empty()) throw std::invalid_argument("inconsistent model file: " + error);
    // A sparse row may be longer than the corpus (an assigned tf); what lies
    // past doc_n must be paid for by the file, or a small file could stand
    // for rows that read as gigabytes (a shard's set_tf reads its absent_tf
    // rows whole).
    const uint64_t budget = saturating_multiply(8, r.block().size);
    // The inner call's total over tf is carried into the outer one over absent_tf, so both draw on
    // one budget. A 500-byte file has 4000; with doc_n = 1000, a single tf row of 6000 lies 5000
    // past it and is rejected.
    if (rows_past(fresh.absent_tf, fresh.doc_n, budget, rows_past(fresh.tf, fresh.doc_n, budget)) > budget) {
        bad("tf and absent_tf rows reach far past 'doc_n' = " + std::to_string(fresh.doc_n) + " documents");
    }
}

}  // namespace quillrank::files
