// Conversions between interpreter values and native members.
//
// Loading follows the binding library's standard rules (a list accepts any
// sequence but str and bytes; a str accepts str, bytes and bytearray; a float
// accepts anything convertible; a count accepts what Unsigned below does) but
// works in bulk, straight on the interpreter's objects. Every loader copies
// what it keeps, so no native value points into an interpreter object.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/corpus.h"
#include "core/index/counting.h"
#include "core/index/doc_terms.h"
#include "core/index/packed_terms.h"
#include "core/index/term_table.h"
#include "core/index/vocabulary.h"
#include "core/scoring/weighting.h"
#include "core/index/weights.h"

namespace quillrank::py {

namespace pyb = pybind11;

// Texts handed to a ranking call: views of the caller's strings, which the
// list keeps alive until the call returns.
struct TextList {
    std::vector<std::string_view> views;
    std::vector<pyb::object> keep;
    std::deque<std::string> copies;  // bytearray contents, which may move
};

// One str per term, made on first use and shared by every container built
// with it, so a model file writes each term once and refers back to it.
class TermStrings {
public:
    explicit TermStrings(const Vocabulary& vocab) : vocab_(vocab), cache_(vocab.size()) {}
    ~TermStrings();
    TermStrings(const TermStrings&) = delete;
    TermStrings& operator=(const TermStrings&) = delete;

    // Borrowed: the cache holds the reference. A term that is not valid
    // UTF-8 raises UnicodeDecodeError.
    PyObject* get(uint32_t id);

private:
    const Vocabulary& vocab_;
    std::vector<PyObject*> cache_;
};

// The corpus of a build, counted piece by piece as it is converted (on the
// pool while the next piece converts, or at once on one thread); ready()
// waits for the counting, without the interpreter lock.
struct BuildCorpus {
    Corpus corpus;
    std::unique_ptr<CorpusCounter> counter;

    const Corpus& ready() {
        if (counter) {
            corpus.counted = std::make_shared<MergedCounts>(counter->finish());
            counter.reset();
        }
        return corpus;
    }
};

// The field-major corpus of a BM25F build, each field counted as its
// pieces convert (as BuildCorpus), and each finished before the next field
// starts, so that the pool serves one field at a time.
struct BuildFields {
    FieldCorpus fields;

    const FieldCorpus& ready() const { return fields; }
};

// A file path as open() takes it: str, bytes or any os.PathLike; a str is
// encoded as the file system does (UTF-8, undecodable bytes kept through
// surrogate escapes).
struct FilePath {
    std::string path;
};

// An int argument or member: an int from 0 to the largest T, or an object
// with __index__ (NumPy's integers) whose index is one; a bool counts as 0
// or 1. Anything else, a float, a str, a negative or a larger int, is
// refused with TypeError naming the argument and the range, before any
// native work runs.
template <class T>
struct Unsigned {
    T value = 0;
};
// Lists of them, as an assigned dl and BM25F's field_dl take them.
struct Counts {
    std::vector<uint64_t> value;
};
struct FieldCounts {
    std::vector<std::vector<uint64_t>> value;
};

// The n of a top-k call: an Unsigned<uint64_t> whose refusal says what it
// counts. One larger than the document count raises IndexError later.
struct TopN {
    uint64_t value = 0;
};

// merge_topk's parts: each shard's get_topk answer and the position of its
// first document, their ints held to the rules of Unsigned.
struct TopkPart {
    std::vector<std::vector<double>> scores;
    std::vector<std::vector<uint64_t>> positions;
    uint64_t offset = 0;
};
struct TopkParts {
    std::vector<TopkPart> parts;
};

// The type a member of type T is assigned from: its int kinds as Unsigned,
// every other as itself; value_of() gives the member's value back.
template <class T>
struct AssignedFrom {
    using type = T;
};
template <>
struct AssignedFrom<uint64_t> {
    using type = Unsigned<uint64_t>;
};
template <>
struct AssignedFrom<uint32_t> {
    using type = Unsigned<uint32_t>;
};
template <>
struct AssignedFrom<std::vector<uint64_t>> {
    using type = Counts;
};
template <>
struct AssignedFrom<std::vector<std::vector<uint64_t>>> {
    using type = FieldCounts;
};
template <class T>
T value_of(T&& v) {
    return std::forward<T>(v);
}
template <class T>
T value_of(Unsigned<T>&& v) {
    return v.value;
}
inline std::vector<uint64_t> value_of(Counts&& v) { return std::move(v.value); }
inline std::vector<std::vector<uint64_t>> value_of(FieldCounts&& v) { return std::move(v.value); }

// The tf= of set_model and set_tf: "presence" or "count", or None (set_tf:
// the model's own). Another str raises ValueError.
struct TfChoice {
    std::optional<TfMode> mode;
};
const char* tf_mode_name(TfMode mode);

// Document records (dicts of str to str) handed to a ranking call, held
// until the call returns.
struct RecordList {
    std::vector<pyb::object> records;
};

// Where the last refused argument of this thread went wrong, for a message
// that points at the mistake instead of repeating the whole argument:
// `top` is the argument itself (compared by identity only), `where` the
// position inside it ("[50000][1]").
struct Mismatch {
    PyObject* top = nullptr;
    std::string where;
    std::string expected;
    std::string got;
    bool flat = false;  // a list of str where a list of token lists belongs
};
Mismatch& last_mismatch();

// Loaders return false when the value has the wrong shape, leaving no
// interpreter error set.
bool load_corpus(pyb::handle src, Corpus& out);
bool load_build_corpus(pyb::handle src, BuildCorpus& out);
bool load_path(pyb::handle src, FilePath& out);
bool load_top_n(pyb::handle src, TopN& out);
bool load_unsigned(pyb::handle src, uint64_t max, uint64_t& out);
bool load_topk_parts(pyb::handle src, TopkParts& out);
bool load_tf_choice(pyb::handle src, TfChoice& out);
bool load_texts(pyb::handle src, TextList& out);
bool load_term_doubles(pyb::handle src, TermEntries<double>& out);
bool load_term_counts(pyb::handle src, TermEntries<uint64_t>& out);
bool load_term_vectors(pyb::handle src, TermEntries<OwnedWeightRow>& out);
bool load_doc_terms(pyb::handle src, DocTermEntries& out);
bool load_count(pyb::handle src, uint64_t& out);
bool load_double(pyb::handle src, double& out);
bool load_counts(pyb::handle src, std::vector<uint64_t>& out);
bool load_doubles(pyb::handle src, std::vector<double>& out);
// One field more for `out`: `src` converted and counted (as BuildCorpus), the
// counting finished without the interpreter lock.
bool load_build_field(pyb::handle src, BuildFields& out);
bool load_build_fields(pyb::handle src, BuildFields& out);
bool load_records(pyb::handle src, RecordList& out);
bool load_field_doc_terms(pyb::handle src, std::vector<DocTermEntries>& out);
bool load_field_counts(pyb::handle src, std::vector<std::vector<uint64_t>>& out);
inline bool load_counts(pyb::handle src, Counts& out) { return load_counts(src, out.value); }
inline bool load_field_counts(pyb::handle src, FieldCounts& out) { return load_field_counts(src, out.value); }
bool load_field_term_doubles(pyb::handle src, std::vector<TermEntries<double>>& out);

// New interpreter objects for native values. A term that is not valid UTF-8
// raises UnicodeDecodeError.
pyb::list float_rows(const std::vector<std::vector<double>>& rows);
pyb::list count_rows(const std::vector<std::vector<uint64_t>>& rows);
pyb::list text_rows(const std::vector<std::vector<std::string_view>>& rows);
pyb::list float_list(const double* v, size_t n);
pyb::list int_list(const uint64_t* v, size_t n);
pyb::dict term_doubles(TermStrings& terms, const TermTable<double>& table);
pyb::dict term_vectors(TermStrings& terms, const WeightTable& table);
pyb::list doc_terms(TermStrings& terms, const PackedDocTerms& counts);
pyb::list text_list(const std::vector<std::string_view>& texts);
// A new str of UTF-8 text (a new reference); text that is not UTF-8 raises
// UnicodeDecodeError.
PyObject* decode(std::string_view t);
// New dicts with the items of each record, str keys and values.
pyb::list record_rows(const std::vector<std::vector<pyb::object>>& rows);

template <class Table>
pyb::dict term_doubles(const Vocabulary& vocab, const Table& table) {
    TermStrings terms(vocab);
    return term_doubles(terms, table);
}
template <class Table>
pyb::dict term_vectors(const Vocabulary& vocab, const Table& table) {
    TermStrings terms(vocab);
    return term_vectors(terms, table);
}
inline pyb::list doc_terms(const Vocabulary& vocab, const PackedDocTerms& counts) {
    TermStrings terms(vocab);
    return doc_terms(terms, counts);
}

}  // namespace quillrank::py

// Argument conversion for the native input types, so that a call with a
// value of the wrong shape is refused with the standard TypeError before any
// native code runs.
namespace pybind11::detail {

#define QUILLRANK_CASTER(Type, name, loader)                               \
    template <>                                                            \
    struct type_caster<Type> {                                             \
        PYBIND11_TYPE_CASTER(Type, const_name(name));                      \
        bool load(handle src, bool) { return ::quillrank::py::loader(src, value); } \
    }

QUILLRANK_CASTER(quillrank::Corpus, "list[list[str]]", load_corpus);
QUILLRANK_CASTER(quillrank::py::BuildCorpus, "list[list[str]]", load_build_corpus);
QUILLRANK_CASTER(quillrank::py::FilePath, "str | os.PathLike[str]", load_path);
QUILLRANK_CASTER(quillrank::py::TopN, "typing.SupportsIndex", load_top_n);
QUILLRANK_CASTER(quillrank::py::Counts, "list[typing.SupportsIndex]", load_counts);
QUILLRANK_CASTER(quillrank::py::FieldCounts, "list[list[typing.SupportsIndex]]", load_field_counts);
QUILLRANK_CASTER(quillrank::py::TopkParts,
                 "list[tuple[list[list[float]], list[list[typing.SupportsIndex]], typing.SupportsIndex]]",
                 load_topk_parts);
QUILLRANK_CASTER(quillrank::py::TfChoice, "str | None", load_tf_choice);
QUILLRANK_CASTER(quillrank::py::TextList, "list[str]", load_texts);
QUILLRANK_CASTER(quillrank::TermEntries<double>, "dict[str, float]", load_term_doubles);
QUILLRANK_CASTER(quillrank::TermEntries<quillrank::OwnedWeightRow>, "dict[str, list[float]]",
                 load_term_vectors);
QUILLRANK_CASTER(quillrank::DocTermEntries, "list[dict[str, int]]", load_doc_terms);
QUILLRANK_CASTER(quillrank::py::BuildFields, "list[list[list[str]]]", load_build_fields);
QUILLRANK_CASTER(quillrank::py::RecordList, "list[dict[str, str]]", load_records);
QUILLRANK_CASTER(std::vector<quillrank::DocTermEntries>, "list[list[dict[str, int]]]",
                 load_field_doc_terms);

#undef QUILLRANK_CASTER

template <class T>
struct type_caster<quillrank::py::Unsigned<T>> {
    PYBIND11_TYPE_CASTER(quillrank::py::Unsigned<T>, const_name("typing.SupportsIndex"));
    bool load(handle src, bool) {
        uint64_t v = 0;
        if (!::quillrank::py::load_unsigned(src, std::numeric_limits<T>::max(), v)) return false;
        value.value = static_cast<T>(v);
        return true;
    }
};

}  // namespace pybind11::detail
