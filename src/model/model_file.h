// Model and corpus files: one pickled dict of plain data, written and read
// natively (core/files/pickle_writer, core/files/pickle_reader).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/index/field_terms.h"
#include "core/files/file_io.h"
#include "core/files/pickle_reader.h"
#include "core/files/pickle_writer.h"
#include "model/Base.h"

namespace quillrank::file {

// Writes a model file: one dict, entry by entry in the order of the calls,
// streamed row by row, so no dense table is ever held. Every term is
// checked before the file is opened: one that is not valid UTF-8 fails the
// save (UnicodeDecodeError) with nothing written.
class Save {
public:
    explicit Save(const Base& model) : model_(model), used_(model.vocab.size(), 0) {}

    Save& number(const char* key, double v);
    Save& count(const char* key, uint64_t v);
    Save& numbers(const char* key, const std::vector<double>& v);
    Save& counts(const char* key, const std::vector<uint64_t>& v);
    Save& terms(const char* key, const TermTable<double>& table);
    Save& rows(const char* key, const WeightTable& table);
    Save& doc_terms(const char* key, const PackedDocTerms& counts);
    Save& field_counts(const char* key, const std::vector<std::vector<uint64_t>>& fields);
    Save& field_doc_terms(const char* key, const std::vector<PackedDocTerms>& fields);
    Save& field_terms(const char* key, const FieldTerms& fields);
    // "dl", "avgdl" (unless left out), "doc_n", "freq", "df", "tf", "idf".
    Save& statistics(bool with_avgdl = true);
    // "tf_mode": "count" for a model weighted by counts; nothing otherwise, so
    // that a file of the default weighting stays as it always was.
    Save& tf_mode();
    // "stats_n" and "absent_tf" for a shard of a larger corpus; nothing
    // otherwise.
    Save& shard();
    // Entries only some models hold: written when `set`.
    Save& optional_number(const char* key, double v, bool set);
    Save& optional_terms(const char* key, const TermTable<double>& table);

    void write(const std::string& filepath);

private:
    using Writer = std::function<void(PickleWriter&)>;
    Save& entry(const char* key, Writer write);
    // A dict of n terms to floats: term key(i) to value(i).
    template <class Key, class Value>
    void write_terms(PickleWriter& w, size_t n, Key key, Value value) const;
    void write_doc_terms(PickleWriter& w, const PackedDocTerms& counts) const;
    void write_counts(PickleWriter& w, const std::vector<uint64_t>& v) const;

    const Base& model_;
    std::vector<char> used_;  // terms the file names, by id
    std::vector<std::pair<const char*, Writer>> entries_;
};

class Converter;

// Reads a model file into the members named by the calls, which also give
// the order in which entries are looked up and converted.
//
// Loading is all or nothing. The whole file is read and every entry
// converted into new values first; a missing entry (MissingEntryError, the
// first in the order of the calls), a value of the wrong type or range
// (EntryTypeError naming the entry), entries that disagree (a check,
// std::invalid_argument) or any failure of the file itself leave the model
// exactly as it was. Only then are the members replaced, in one step that
// cannot fail. The model's vocabulary becomes the file's, so members the
// file does not hold that refer to terms must be named with keep().
class Load {
public:
    explicit Load(Base& model);
    ~Load();

    Load& number(const char* key, double& member);
    Load& count32(const char* key, uint32_t& member);
    Load& doc_count(const char* key);  // the model's doc_n
    Load& numbers(const char* key, std::vector<double>& member);
    Load& counts(const char* key, std::vector<uint64_t>& member);
    Load& terms(const char* key, TermTable<double>& member);
    Load& rows(const char* key, WeightTable& member);
    // Rows of the model's (tf, absent_tf), checked to hold a weight for
    // every document.
    Load& weights(const char* key, WeightTable& member);
    Load& doc_terms(const char* key, PackedDocTerms& member);
    Load& field_counts(const char* key, std::vector<std::vector<uint64_t>>& member);
    Load& field_doc_terms(const char* key, std::vector<PackedDocTerms>& member);
    Load& field_terms(const char* key, FieldTerms& member);
    // "dl", "avgdl" (unless left out), "doc_n", "freq", "df", "tf", "idf",
    // and the checks that keep scoring and re-weighting within bounds.
    Load& statistics(bool with_avgdl = true);
    // The optional "tf_mode" entry; its absence means presence.
    Load& tf_mode();
    // The optional "stats_n" and "absent_tf" entries of a shard.
    Load& shard();
    // The entry last named may be missing: the member then takes its default.
    Load& optional();

    Load& keep(TermTable<double>& member);
    Load& keep(PackedDocTerms& member);

    // A check on the converted values, run before anything is assigned: an
    // error message, or "" when all is well.
    void check(std::function<std::string()> c) { checks_.push_back(std::move(c)); }

    void run(io::InputFile& in);

    // What a member will hold once the load is committed (inside checks).
    template <class T>
    const T& staged(const T& member) const {
        for (const auto& [address, value] : staged_) {
            if (address == &member) return *static_cast<const T*>(value.get());
        }
        return member;
    }
    uint64_t doc_n() const { return doc_n_ ? *doc_n_ : model_.doc_n; }

private:
    struct Entry;
    template <class T, class Convert>
    Load& add(const char* key, plain::Role role, T& member, Convert convert);

    Base& model_;
    std::vector<Entry> entries_;
    std::vector<std::function<std::string()>> checks_;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> staged_;
    std::shared_ptr<uint64_t> doc_n_;
    std::vector<std::function<void(Vocabulary&)>> keep_prepare_;
    std::vector<std::function<void()>> keep_assign_;
    std::vector<std::function<void(std::vector<char>&)>> kept_mark_;
    std::vector<std::function<void(const std::vector<uint32_t>&)>> kept_renumber_;
    const Vocabulary* staged_terms_ = nullptr;  // the file's terms, while checks run
};

void save_corpus(const std::string& filepath, const std::vector<std::string_view>& corpus);

// A corpus file's "corpus" entry, as read; the binding layer makes the
// interpreter's objects from it.
struct CorpusFile {
    plain::Document doc;
    plain::Value corpus;
};
std::unique_ptr<CorpusFile> load_corpus(const std::string& filepath);

}  // namespace quillrank::file
