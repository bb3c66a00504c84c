// Model and corpus files: one pickled dict, written and read through the
// interpreter's own pickle and open.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pickle_writer.h"
#include "model/Base.h"
#include "py/convert.h"

namespace quillrank::file {

namespace pyb = pybind11;

// Pickles `data` at the default protocol. The bytes go to a new file beside
// the target, which replaces the target only once the dump and the close
// succeeded: a failed save leaves an existing file as it was and no partial
// file behind.
void write_file(const std::string& filepath, const pyb::dict& data);

// Unpickles one object with a reader that resolves no global name, so
// loading a file never runs code from it; a file naming any class or
// function fails with pickle.UnpicklingError. The file is read once, front
// to back, and the unpickler gets only bytes the plain-data check has
// walked (see PlainDataStream). Anything but a dict goes through dict().
// The file is closed before this returns.
pyb::dict read_file(const std::string& filepath);

pyb::list load_corpus(const std::string& filepath);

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
    Save& rows(const char* key, const TermTable<WeightVector>& table);
    Save& doc_terms(const char* key, const DocTermCounts& counts);
    Save& field_counts(const char* key, const std::vector<std::vector<uint64_t>>& fields);
    Save& field_doc_terms(const char* key, const std::vector<DocTermCounts>& fields);
    Save& field_terms(const char* key, const std::vector<TermTable<double>>& fields);
    // "dl", "avgdl" (unless left out), "doc_n", "freq", "df", "tf", "idf".
    Save& statistics(bool with_avgdl = true);

    void write(const std::string& filepath);

private:
    using Writer = std::function<void(PickleWriter&)>;
    Save& entry(const char* key, Writer write);
    void write_terms(PickleWriter& w, const TermTable<double>& table) const;
    void write_doc_terms(PickleWriter& w, const DocTermCounts& counts) const;
    void write_counts(PickleWriter& w, const std::vector<uint64_t>& v) const;

    const Base& model_;
    std::vector<char> used_;  // terms the file names, by id
    std::vector<std::pair<const char*, Writer>> entries_;
};

void save_corpus(const std::string& filepath, const std::vector<std::string_view>& corpus);

// Reads a model file's entries in the order of the calls. Each call looks
// its key up and converts the value at once; assignments wait until
// commit(). A missing key (KeyError) or a value of the wrong type or range
// (RuntimeError) first assigns the entries read before it, then raises, so
// the object looks as if each entry had been assigned as soon as it was
// read. commit() refuses a file whose entries disagree with ValueError and
// assigns nothing.
class Load {
public:
    Load(const std::string& filepath, Base& model) : model_(model), data_(read_file(filepath)) {}

    Load& number(const char* key, double& member);
    Load& count(const char* key, uint32_t& member);
    Load& terms(const char* key, TermTable<double>& member);
    // "dl", "avgdl" (unless left out), "doc_n", "freq", "df", "tf", "idf".
    Load& statistics(bool with_avgdl = true);
    // The document count, and the tf table (checked against that count).
    Load& doc_count(const char* key);
    Load& weights(const char* key);
    // A custom entry: convert() turns the value into a pending assignment,
    // or returns nullptr when it has the wrong shape.
    Load& entry(const char* key, const std::function<std::function<void()>(pyb::handle)>& convert);

    // Checks run at commit, before anything is assigned; each returns an
    // error message or an empty string.
    void check(std::function<std::string()> c) { checks_.push_back(std::move(c)); }
    void commit();

    // What the model will hold once committed.
    uint64_t doc_n() const { return doc_n_ ? *doc_n_ : model_.doc_n; }
    const TermTable<WeightVector>& tf() const { return tf_ ? *tf_ : model_.tf; }
    Base& model() { return model_; }

private:
    pyb::object lookup(const char* key);
    void pending(std::function<void()> assign) { assigns_.push_back(std::move(assign)); }
    [[noreturn]] void fail();  // assigns what was read so far, then rethrows

    Base& model_;
    pyb::dict data_;
    std::vector<std::function<void()>> assigns_;
    std::vector<std::function<std::string()>> checks_;
    std::shared_ptr<uint64_t> doc_n_;
    std::shared_ptr<TermTable<WeightVector>> tf_;
    std::shared_ptr<std::vector<uint64_t>> dl_;
    std::shared_ptr<DocTermCounts> freq_;
};

// RuntimeError with the binding library's standard message for a value that
// does not convert.
[[noreturn]] void cast_failure(pyb::handle value);

}  // namespace quillrank::file
