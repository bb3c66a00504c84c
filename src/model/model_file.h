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

void save_corpus(const std::string& filepath, const std::vector<std::string_view>& corpus);
pyb::list load_corpus(const std::string& filepath);

// Builds a model file's dict, entry by entry, in the order of the calls.
class Save {
public:
    explicit Save(const Base& model) : model_(model), terms_(model.vocab) {}

    Save& number(const char* key, double v);
    Save& count(const char* key, uint64_t v);
    Save& terms(const char* key, const TermTable<double>& table);
    // "dl", "avgdl" (unless left out), "doc_n", "freq", "df", "tf", "idf".
    Save& statistics(bool with_avgdl = true);
    Save& entry(const char* key, pyb::object value);
    py::TermStrings& term_strings() { return terms_; }

    void write(const std::string& filepath) { write_file(filepath, data_); }

private:
    const Base& model_;
    py::TermStrings terms_;
    pyb::dict data_;
};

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
