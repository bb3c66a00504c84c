#include "py/convert.h"

#include "core/threads/parallel.h"

#include <pybind11/stl.h>

namespace quillrank::py {

namespace {

// The elements of a sequence that is not a str or bytes: lists and tuples
// are read in place, other sequences through one materialised copy.
class Items {
public:
    // With `iterables`, also the other iterables the binding library's own
    // lists take (a generator, a set, dict views, map and zip), read once
    // into a list.
    bool open(PyObject* o, bool iterables = false) {
        if (iterables && !PySequence_Check(o) && pyb::detail::object_is_convertible_to_std_vector(o)) {
            return fast(o);
        }
        if (!PySequence_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o)) return false;
        if (PyList_Check(o) || PyTuple_Check(o)) {
            seq_ = pyb::reinterpret_borrow<pyb::object>(o);
            return true;
        }
        return fast(o);
    }
    // Read afresh on every use: converting an element may run code that
    // shrinks a list.
    Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(seq_.ptr()); }
    PyObject* operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(seq_.ptr(), i); }

private:
    bool fast(PyObject* o) {
        PyObject* list = PySequence_Fast(o, "");
        if (!list) {
            PyErr_Clear();
            return false;
        }
        seq_ = pyb::reinterpret_steal<pyb::object>(list);
        return true;
    }

    pyb::object seq_;
};

// A str as its UTF-8 bytes, bytes and bytearray as they are. Runs no
// interpreter code, so the view is good until the next call that may.
bool text_view(PyObject* o, std::string_view& out) {
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(o, &n);
        if (!p) {
            PyErr_Clear();
            return false;
        }
        out = {p, static_cast<size_t>(n)};
        return true;
    }
    if (PyBytes_Check(o)) {
        out = {PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))};
        return true;
    }
    if (PyByteArray_Check(o)) {
        out = {PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o))};
        return true;
    }
    return false;
}

bool double_of(PyObject* o, double& out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    pyb::detail::make_caster<double> c;
    if (!c.load(o, true)) {
        PyErr_Clear();
        return false;
    }
    out = pyb::detail::cast_op<double>(c);
    return true;
}

// How a value reads as a count.
enum class IntRead { ok, out_of_range, not_int };

// An int that is already one, as a count up to `max`; an out-of-range one is
// described in `*value`, when asked for.
IntRead count_in_range(PyObject* n, uint64_t max, uint64_t& out, std::string* value) {
    if (_PyLong_Sign(n) >= 0) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(n);
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) && v <= max) {
            out = v;
            return IntRead::ok;
        }
        PyErr_Clear();
    }
    if (value) {
        // Short, whatever the int: its digits are not all worth showing.
        const size_t bits = _PyLong_NumBits(n);
        pyb::object text = pyb::reinterpret_steal<pyb::object>(bits <= 128 ? PyObject_Str(n) : nullptr);
        const char* digits = text ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
        if (digits) {
            *value = digits;
        } else {
            *value = std::string(_PyLong_Sign(n) < 0 ? "a negative int" : "an int") + " of " + std::to_string(bits) +
                     " bits";
        }
        PyErr_Clear();
    }
    return IntRead::out_of_range;
}

// An int, or an object with __index__, as a count up to `max`. A float is
// never one, nor is anything only __int__ or __float__ would turn into one.
IntRead read_count(PyObject* o, uint64_t max, uint64_t& out, std::string* value = nullptr) {
    if (PyLong_CheckExact(o)) return count_in_range(o, max, out, value);
    if (PyFloat_Check(o)) return IntRead::not_int;
    pyb::object n = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(o));
    if (!n) {
        PyErr_Clear();
        return IntRead::not_int;
    }
    return count_in_range(n.ptr(), max, out, value);
}

bool count_of(PyObject* o, uint64_t& out) { return read_count(o, UINT64_MAX, out) == IntRead::ok; }

// Reads a sequence of floats into buf.
bool doubles_of(PyObject* o, std::vector<double>& buf, bool iterables = false) {
    Items items;
    if (!items.open(o, iterables)) return false;
    buf.clear();
    buf.reserve(static_cast<size_t>(items.size()));
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            buf.push_back(PyFloat_AS_DOUBLE(item));
            continue;
        }
        pyb::object hold = pyb::reinterpret_borrow<pyb::object>(item);
        double v;
        if (!double_of(hold.ptr(), v)) return false;
        buf.push_back(v);
    }
    return true;
}

// Calls f(key, value) for every entry of a dict; false when src is no dict or
// f refuses an entry. Entries are held while f runs, which may run code.
template <class F>
bool for_each_entry(pyb::handle src, F f) {
    if (!PyDict_Check(src.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(src.ptr(), &pos, &k, &v)) {
        pyb::object key = pyb::reinterpret_borrow<pyb::object>(k);
        pyb::object value = pyb::reinterpret_borrow<pyb::object>(v);
        if (!f(key.ptr(), value.ptr())) return false;
    }
    return true;
}

[[noreturn]] void throw_python_error() { throw pyb::error_already_set(); }

PyObject* checked(PyObject* o) {
    if (!o) throw_python_error();
    return o;
}

}  // namespace

Mismatch& last_mismatch() {
    thread_local Mismatch m;
    return m;
}

namespace {

// Type names come from outside too: a class may be named anything.
std::string type_name(PyObject* o) {
    std::string name = Py_TYPE(o)->tp_name;
    if (name.size() > 80) name = name.substr(0, 77) + "...";
    return name;
}

// Records the first failure inside `top`: the deepest loader that fails
// tells where.
bool mismatch(PyObject* top, std::string where, const char* expected, PyObject* got) {
    Mismatch& m = last_mismatch();
    if (m.top) return false;
    m.top = top;
    m.where = std::move(where);
    m.expected = expected;
    m.got = type_name(got);
    return false;
}

std::string at(Py_ssize_t i) { return "[" + std::to_string(i) + "]"; }
std::string at(Py_ssize_t i, Py_ssize_t j) { return at(i) + at(j); }

// What an int argument must be, for refusals.
std::string count_range(uint64_t max) {
    if (max == UINT64_MAX) return "an int from 0 to 2**64 - 1";
    if (max == UINT32_MAX) return "an int from 0 to 2**32 - 1";
    return "an int from 0 to " + std::to_string(max);
}

// `o` as a count up to `max`, or false with the refusal recorded at where()
// in `top`: an int out of range is shown by its value, anything else by its
// type. where() is only worked out for a refusal.
template <class Where>
bool count_at(PyObject* top, Where where, PyObject* o, uint64_t max, uint64_t& out, const std::string& expected) {
    std::string value;
    const IntRead read = read_count(o, max, out, &value);
    if (read == IntRead::ok) return true;
    const Mismatch& m = last_mismatch();
    const bool first = m.top == nullptr;
    mismatch(top, where(), expected.c_str(), o);
    if (first && read == IntRead::out_of_range) last_mismatch().got = value;
    return false;
}

std::string here() { return {}; }

// Converting a large corpus takes a while: Ctrl-C raises there too. The
// interpreter's error propagates out of the argument conversion.
class SignalCheck {
public:
    void after(Py_ssize_t tokens) {
        since_ += static_cast<uint64_t>(tokens) + 1;
        if (since_ < (uint64_t{1} << 16)) return;
        since_ = 0;
        if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    }

private:
    uint64_t since_ = 0;
};

// The corpus shape, document by document, with the position of a mistake.
// Documents come from a sequence, or from any other iterable (a generator
// is consumed once, as it streams).
template <class Token>
bool load_documents(pyb::handle src, Token& token) {
    SignalCheck signals;
    auto document = [&](Py_ssize_t d, PyObject* doc) {
        Items tokens;
        if (!tokens.open(doc)) {
            mismatch(src.ptr(), at(d), "a list of str", doc);
            if (PyUnicode_Check(doc) || PyBytes_Check(doc)) last_mismatch().flat = true;
            return false;
        }
        for (Py_ssize_t j = 0; j < tokens.size(); ++j) {
            std::string_view t;
            if (!text_view(tokens[j], t)) return mismatch(src.ptr(), at(d, j), "str", tokens[j]);
            token(t);
        }
        if (!token.end_document(static_cast<uint64_t>(tokens.size()))) return false;
        signals.after(tokens.size());
        return true;
    };
    Items docs;
    if (docs.open(src.ptr())) {
        for (Py_ssize_t d = 0; d < docs.size(); ++d) {
            pyb::object doc = pyb::reinterpret_borrow<pyb::object>(docs[d]);
            if (!document(d, doc.ptr())) return false;
        }
        return true;
    }
    const bool text = PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyByteArray_Check(src.ptr());
    pyb::object iterator = pyb::reinterpret_steal<pyb::object>(text ? nullptr : PyObject_GetIter(src.ptr()));
    if (!iterator) {
        PyErr_Clear();
        return mismatch(src.ptr(), "", "a list of token lists", src.ptr());
    }
    for (Py_ssize_t d = 0;; ++d) {
        pyb::object doc = pyb::reinterpret_steal<pyb::object>(PyIter_Next(iterator.ptr()));
        if (!doc) {
            if (PyErr_Occurred()) throw pyb::error_already_set();  // the iterable's own failure
            return true;
        }
        if (!document(d, doc.ptr())) return false;
    }
}

}  // namespace

// A list of n floats; runs of equal bits share one float object.
pyb::list float_list(const double* v, size_t n) {
    pyb::list out = pyb::reinterpret_steal<pyb::list>(checked(PyList_New(static_cast<Py_ssize_t>(n))));
    PyObject* last = nullptr;
    uint64_t last_bits = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t b = bits_of(v[i]);
        if (last && b == last_bits) {
            Py_INCREF(last);
        } else {
            last = checked(PyFloat_FromDouble(v[i]));
            last_bits = b;
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), last);
    }
    return out;
}

pyb::list int_list(const uint64_t* v, size_t n) {
    pyb::list out = pyb::reinterpret_steal<pyb::list>(checked(PyList_New(static_cast<Py_ssize_t>(n))));
    for (size_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), checked(PyLong_FromUnsignedLongLong(v[i])));
    }
    return out;
}

TermStrings::~TermStrings() {
    for (PyObject* o : cache_) Py_XDECREF(o);
}

PyObject* TermStrings::get(uint32_t id) {
    PyObject*& slot = cache_[id];
    if (!slot) {
        const std::string_view t = vocab_.term(id);
        slot = checked(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict"));
    }
    return slot;
}

namespace {

// Takes the key before making the value: a key that fails to decode must
// not strand a value nobody owns.
template <class MakeValue>
void set_item(PyObject* dict, PyObject* key, MakeValue make_value) {
    pyb::object value = pyb::reinterpret_steal<pyb::object>(checked(make_value()));
    if (PyDict_SetItem(dict, key, value.ptr()) != 0) throw_python_error();
}

}  // namespace

PyObject* decode(std::string_view t) {
    return checked(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict"));
}

bool load_count(pyb::handle src, uint64_t& out) { return count_of(src.ptr(), out); }
bool load_double(pyb::handle src, double& out) { return double_of(src.ptr(), out); }
bool load_doubles(pyb::handle src, std::vector<double>& out) { return doubles_of(src.ptr(), out); }

namespace {

// A list of counts inside argument `top`, at `where` in it.
bool counts_at(PyObject* top, const std::string& where, PyObject* src, std::vector<uint64_t>& out) {
    Items items;
    if (!items.open(src, /*iterables=*/true)) return mismatch(top, where, "a list of int", src);
    out.clear();
    out.reserve(static_cast<size_t>(items.size()));
    const std::string expected = count_range(UINT64_MAX);
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        pyb::object item = pyb::reinterpret_borrow<pyb::object>(items[i]);
        uint64_t c;
        if (!count_at(top, [&] { return where + at(i); }, item.ptr(), UINT64_MAX, c, expected)) return false;
        out.push_back(c);
    }
    return true;
}

}  // namespace

bool load_counts(pyb::handle src, std::vector<uint64_t>& out) { return counts_at(src.ptr(), "", src.ptr(), out); }

bool load_unsigned(pyb::handle src, uint64_t max, uint64_t& out) {
    return count_at(src.ptr(), here, src.ptr(), max, out, count_range(max));
}

bool load_corpus(pyb::handle src, Corpus& out) {
    struct Into {
        Corpus& out;
        void operator()(std::string_view t) { out.add_token(t); }
        bool end_document(uint64_t) {
            out.end_document();
            return true;
        }
    };
    Into into{out};
    return load_documents(src, into);
}

// Each piece is counted as soon as it is converted, so that the token copy
// of the whole corpus never exists: on the pool while this thread converts
// the next, or by this thread (on one thread, or when the pool falls
// behind), which lets other Python threads run meanwhile. Only references
// of our own are held across that: the documents are read afresh afterwards.
bool load_build_corpus(pyb::handle src, BuildCorpus& out) {
    struct Into {
        BuildCorpus& out;
        CorpusCounter& counter;
        Corpus piece;
        uint64_t tokens_before = 0;
        void operator()(std::string_view t) { piece.add_token(t); }
        bool end_document(uint64_t) {
            piece.end_document();
            out.corpus.doc_ends.push_back(tokens_before + piece.tokens.size());
            if (piece.tokens.size() >= CorpusCounter::kPieceTokens) hand_over();
            return true;
        }
        void hand_over() {
            tokens_before += piece.tokens.size();
            {
                pyb::gil_scoped_release unlocked;
                counter.add(std::move(piece));
            }
            piece = Corpus();
        }
    };
    auto counter = std::make_unique<CorpusCounter>();
    Into into{out, *counter, Corpus(), 0};
    if (!load_documents(src, into)) return false;
    if (into.piece.size()) into.hand_over();
    out.counter = std::move(counter);
    return true;
}

bool load_path(pyb::handle src, FilePath& out) {
    pyb::object path = pyb::reinterpret_steal<pyb::object>(PyOS_FSPath(src.ptr()));
    if (!path) {
        PyErr_Clear();
        return false;
    }
    if (PyUnicode_Check(path.ptr())) {
        path = pyb::reinterpret_steal<pyb::object>(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!path) {
            PyErr_Clear();
            return false;
        }
    }
    out.path.assign(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    return true;
}

bool load_top_n(pyb::handle src, TopN& out) {
    return count_at(src.ptr(), here, src.ptr(), UINT64_MAX, out.value,
                    count_range(UINT64_MAX) + " (the number of results per query)");
}

bool load_topk_parts(pyb::handle src, TopkParts& out) {
    PyObject* top = src.ptr();
    Items parts;
    if (!parts.open(top, /*iterables=*/true)) return mismatch(top, "", "a list of (scores, positions, offset)", top);
    const std::string expected = count_range(UINT64_MAX);
    for (Py_ssize_t p = 0; p < parts.size(); ++p) {
        pyb::object part = pyb::reinterpret_borrow<pyb::object>(parts[p]);
        Items fields;
        if (!fields.open(part.ptr()) || fields.size() != 3) {
            return mismatch(top, at(p), "a tuple of (scores, positions, offset)", part.ptr());
        }
        pyb::object scores = pyb::reinterpret_borrow<pyb::object>(fields[0]);
        pyb::object positions = pyb::reinterpret_borrow<pyb::object>(fields[1]);
        pyb::object offset = pyb::reinterpret_borrow<pyb::object>(fields[2]);
        TopkPart& into = out.parts.emplace_back();
        Items rows;
        if (!rows.open(scores.ptr(), true)) return mismatch(top, at(p, 0), "a list of score lists", scores.ptr());
        for (Py_ssize_t q = 0; q < rows.size(); ++q) {
            pyb::object row = pyb::reinterpret_borrow<pyb::object>(rows[q]);
            if (!doubles_of(row.ptr(), into.scores.emplace_back(), true)) {
                return mismatch(top, at(p, 0) + at(q), "a list of float", row.ptr());
            }
        }
        if (!rows.open(positions.ptr(), true)) {
            return mismatch(top, at(p, 1), "a list of position lists", positions.ptr());
        }
        for (Py_ssize_t q = 0; q < rows.size(); ++q) {
            pyb::object row = pyb::reinterpret_borrow<pyb::object>(rows[q]);
            if (!counts_at(top, at(p, 1) + at(q), row.ptr(), into.positions.emplace_back())) return false;
        }
        if (!count_at(top, [&] { return at(p, 2); }, offset.ptr(), UINT64_MAX, into.offset, expected)) return false;
    }
    return true;
}

const char* tf_mode_name(TfMode mode) { return mode == TfMode::count ? "count" : "presence"; }

bool load_tf_choice(pyb::handle src, TfChoice& out) {
    if (src.is_none()) {
        out.mode.reset();
        return true;
    }
    if (!PyUnicode_Check(src.ptr())) return false;
    const std::string s = pyb::str(src);
    if (s == "presence") {
        out.mode = TfMode::presence;
    } else if (s == "count") {
        out.mode = TfMode::count;
    } else {
        throw pyb::value_error("tf must be \"presence\" or \"count\", got " + std::string(pyb::repr(src)));
    }
    return true;
}

// Calls f(item) for each element of a sequence that is not str or bytes.
template <class F>
bool for_each_item(pyb::handle src, F f) {
    Items items;
    if (!items.open(src.ptr())) return false;
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        pyb::object item = pyb::reinterpret_borrow<pyb::object>(items[i]);
        if (!f(item)) return false;
    }
    return true;
}

bool load_build_field(pyb::handle src, BuildFields& out) {
    BuildCorpus counted;
    if (!load_build_corpus(src, counted)) return false;
    pyb::gil_scoped_release unlocked;
    counted.ready();
    out.fields.push_back(std::move(counted.corpus));
    return true;
}

bool load_build_fields(pyb::handle src, BuildFields& out) {
    return for_each_item(src, [&](pyb::handle field) { return load_build_field(field, out); });
}

bool load_records(pyb::handle src, RecordList& out) {
    return for_each_item(src, [&](pyb::handle record) {
        std::string_view unused;
        const bool ok = for_each_entry(record, [&](PyObject* k, PyObject* v) {
            return text_view(k, unused) && text_view(v, unused);
        });
        if (ok) out.records.push_back(pyb::reinterpret_borrow<pyb::object>(record));
        return ok;
    });
}

namespace {

// The per-document term counts inside argument `top`, at `where` in it; a
// count is refused with the document and the term it is for.
bool doc_terms_at(PyObject* top, const std::string& where, PyObject* src, DocTermEntries& out) {
    Items docs;
    if (!docs.open(src)) return false;
    const std::string expected = count_range(UINT64_MAX);
    for (Py_ssize_t d = 0; d < docs.size(); ++d) {
        pyb::object doc = pyb::reinterpret_borrow<pyb::object>(docs[d]);
        const bool ok = for_each_entry(doc, [&](PyObject* k, PyObject* v) {
            // The key is held, and text: its view outlives any code the
            // count's __index__ runs.
            std::string_view t;
            if (!text_view(k, t)) return false;
            // The repr of a str or bytes key runs no code of the caller's.
            auto entry = [&] {
                pyb::object key = pyb::reinterpret_steal<pyb::object>(PyObject_Repr(k));
                const char* text = key ? PyUnicode_AsUTF8(key.ptr()) : nullptr;
                PyErr_Clear();
                std::string name = text ? text : "?";
                if (name.size() > 40) name = name.substr(0, 37) + "...";
                return where + at(d) + "[" + name + "]";
            };
            uint64_t c;
            if (!count_at(top, entry, v, UINT64_MAX, c, expected)) return false;
            out.terms.push_back(t);
            out.counts.push_back(c);
            return true;
        });
        if (!ok) return false;
        out.doc_ends.push_back(out.terms.size());
    }
    return true;
}

}  // namespace

bool load_field_doc_terms(pyb::handle src, std::vector<DocTermEntries>& out) {
    Items fields;
    if (!fields.open(src.ptr())) return false;
    for (Py_ssize_t f = 0; f < fields.size(); ++f) {
        pyb::object field = pyb::reinterpret_borrow<pyb::object>(fields[f]);
        if (!doc_terms_at(src.ptr(), at(f), field.ptr(), out.emplace_back())) return false;
    }
    return true;
}

bool load_field_counts(pyb::handle src, std::vector<std::vector<uint64_t>>& out) {
    Items fields;
    if (!fields.open(src.ptr(), /*iterables=*/true)) return false;
    for (Py_ssize_t f = 0; f < fields.size(); ++f) {
        pyb::object field = pyb::reinterpret_borrow<pyb::object>(fields[f]);
        if (!counts_at(src.ptr(), at(f), field.ptr(), out.emplace_back())) return false;
    }
    return true;
}

bool load_field_term_doubles(pyb::handle src, std::vector<TermEntries<double>>& out) {
    return for_each_item(src, [&](pyb::handle field) {
        out.emplace_back();
        return load_term_doubles(field, out.back());
    });
}

bool load_texts(pyb::handle src, TextList& out) {
    Items items;
    if (!items.open(src.ptr())) return mismatch(src.ptr(), "", "a list of str", src.ptr());
    out.views.reserve(static_cast<size_t>(items.size()));
    out.keep.reserve(static_cast<size_t>(items.size()));
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        PyObject* item = items[i];
        std::string_view t;
        if (!text_view(item, t)) return mismatch(src.ptr(), at(i), "str", item);
        if (PyByteArray_Check(item)) {
            out.copies.emplace_back(t);
            t = out.copies.back();
        } else {
            out.keep.push_back(pyb::reinterpret_borrow<pyb::object>(item));
        }
        out.views.push_back(t);
    }
    return true;
}

bool load_term_doubles(pyb::handle src, TermEntries<double>& out) {
    return for_each_entry(src, [&](PyObject* k, PyObject* v) {
        double d;
        std::string_view t;
        if (!double_of(v, d) || !text_view(k, t)) return false;
        out.terms.push_back(t);
        out.values.push_back(d);
        return true;
    });
}

bool load_term_counts(pyb::handle src, TermEntries<uint64_t>& out) {
    return for_each_entry(src, [&](PyObject* k, PyObject* v) {
        uint64_t c;
        std::string_view t;
        if (!count_of(v, c) || !text_view(k, t)) return false;
        out.terms.push_back(t);
        out.values.push_back(c);
        return true;
    });
}

bool load_term_vectors(pyb::handle src, TermEntries<OwnedWeightRow>& out) {
    std::vector<double> buf;
    return for_each_entry(src, [&](PyObject* k, PyObject* v) {
        std::string_view t;
        if (!doubles_of(v, buf) || !text_view(k, t)) return false;
        out.terms.push_back(t);
        out.values.push_back(pack_weights(compress_weights(buf.data(), buf.size())));
        return true;
    });
}

bool load_doc_terms(pyb::handle src, DocTermEntries& out) { return doc_terms_at(src.ptr(), "", src.ptr(), out); }

pyb::list float_rows(const std::vector<std::vector<double>>& rows) {
    pyb::list out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) out[i] = float_list(rows[i].data(), rows[i].size());
    return out;
}

pyb::list count_rows(const std::vector<std::vector<uint64_t>>& rows) {
    pyb::list out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        pyb::list row(rows[i].size());
        for (size_t j = 0; j < rows[i].size(); ++j) {
            PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(j),
                            checked(PyLong_FromUnsignedLongLong(rows[i][j])));
        }
        out[i] = std::move(row);
    }
    return out;
}

pyb::list text_rows(const std::vector<std::vector<std::string_view>>& rows) {
    pyb::list out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        pyb::list row(rows[i].size());
        for (size_t j = 0; j < rows[i].size(); ++j) {
            PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(j), decode(rows[i][j]));
        }
        out[i] = std::move(row);
    }
    return out;
}

pyb::list text_list(const std::vector<std::string_view>& texts) {
    pyb::list out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), decode(texts[i]));
    }
    return out;
}

pyb::list record_rows(const std::vector<std::vector<pyb::object>>& rows) {
    pyb::list out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        pyb::list row(rows[i].size());
        for (size_t j = 0; j < rows[i].size(); ++j) {
            pyb::dict copy;
            const bool ok = for_each_entry(rows[i][j], [&](PyObject* k, PyObject* v) {
                std::string_view key, value;
                if (!text_view(k, key) || !text_view(v, value)) return false;
                pyb::object key_str = pyb::reinterpret_steal<pyb::object>(decode(key));
                set_item(copy.ptr(), key_str.ptr(), [&] { return decode(value); });
                return true;
            });
            if (!ok) throw pyb::type_error("document records must map str to str");
            row[j] = std::move(copy);
        }
        out[i] = std::move(row);
    }
    return out;
}

pyb::dict term_doubles(TermStrings& terms, const TermTable<double>& table) {
    pyb::dict out;
    for (size_t i = 0; i < table.size(); ++i) {
        PyObject* key = terms.get(table.key(i));
        set_item(out.ptr(), key, [&] { return PyFloat_FromDouble(table.value(i)); });
    }
    return out;
}

pyb::dict term_vectors(TermStrings& terms, const WeightTable& table) {
    pyb::dict out;
    std::vector<double> buf;
    for (size_t i = 0; i < table.size(); ++i) {
        const WeightRow w = table.row(i);
        buf.resize(w.size);
        w.materialize(buf.data());
        pyb::list values = float_list(buf.data(), buf.size());
        if (PyDict_SetItem(out.ptr(), terms.get(table.key(i)), values.ptr()) != 0) throw_python_error();
    }
    return out;
}

pyb::list doc_terms(TermStrings& terms, const PackedDocTerms& counts) {
    pyb::list out(counts.size());
    for (size_t d = 0; d < counts.size(); ++d) {
        pyb::dict doc;
        counts.for_each(d, [&](uint32_t term, uint64_t count) {
            set_item(doc.ptr(), terms.get(term), [&] { return PyLong_FromUnsignedLongLong(count); });
        });
        out[d] = std::move(doc);
    }
    return out;
}

}  // namespace quillrank::py
