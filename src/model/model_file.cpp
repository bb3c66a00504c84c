#include "model/model_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/pickle_scan.h"
#include "core/file_io.h"
#include "core/text.h"

namespace quillrank::file {

namespace {

pyb::str path_str(const std::string& filepath) {
    PyObject* s = PyUnicode_DecodeUTF8(filepath.data(), static_cast<Py_ssize_t>(filepath.size()), "strict");
    if (!s) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::str>(s);
}

// Re-raises an OSError about our temporary file as the same error about the
// caller's path, which is the file the caller knows.
[[noreturn]] void rethrow_for(pyb::error_already_set& e, const pyb::str& target) {
    if (e.matches(PyExc_OSError)) {
        pyb::object value = e.value();
        pyb::object err = value.attr("errno");
        if (!err.is_none()) {
            pyb::object replacement = pyb::type::handle_of(value)(err, value.attr("strerror"), target);
            replacement.attr("__cause__") = value;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.ptr())), replacement.ptr());
            throw pyb::error_already_set();
        }
    }
    throw;
}

std::atomic<uint64_t> temp_counter{0};

// Runs f, closing `file` before any error leaves, without masking that error:
// a file left to the garbage collector would warn about itself later.
template <class F>
auto closing_on_error(const pyb::object& file, F f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr)) Py_DECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        throw;
    }
}

}  // namespace

void cast_failure(pyb::handle value) {
    throw pyb::cast_error("Unable to cast Python instance of type " +
                          pyb::str(pyb::type::handle_of(value)).cast<std::string>() +
                          " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile "
                          "in debug mode for details)");
}

void write_file(const std::string& filepath, const pyb::dict& data) {
    pyb::module_ pickle = pyb::module_::import("pickle");
    pyb::module_ builtins = pyb::module_::import("builtins");
    pyb::module_ os = pyb::module_::import("os");
    const pyb::str target = path_str(filepath);
    pyb::object os_path = os.attr("path");
    pyb::module_ errno_codes = pyb::module_::import("errno");
    // Refuse what opening the target for writing would refuse, with the same
    // error: renaming onto a directory or a read-only file would fail
    // differently or, worse, succeed.
    auto refuse = [&](PyObject* type, const char* code) {
        pyb::object error = errno_codes.attr(code);
        pyb::object exc = pyb::handle(type)(error, os.attr("strerror")(error), target);
        PyErr_SetObject(type, exc.ptr());
        throw pyb::error_already_set();
    };
    if (os_path.attr("isdir")(target).cast<bool>()) refuse(PyExc_IsADirectoryError, "EISDIR");
    // A link keeps pointing at the file it names; that file is replaced.
    const pyb::object real = os_path.attr("realpath")(target);
    const bool exists = os_path.attr("exists")(real).cast<bool>();
    if (exists && !os.attr("access")(real, os.attr("W_OK")).cast<bool>()) refuse(PyExc_PermissionError, "EACCES");
    const pyb::object dir = os_path.attr("dirname")(real);
    const std::string base = pyb::str(os_path.attr("basename")(real)).cast<std::string>();
    const std::string pid = pyb::str(os.attr("getpid")()).cast<std::string>();

    // Exclusive creation: never follow or clobber something already there.
    pyb::object tmp;
    pyb::object file;
    for (int attempt = 0;; ++attempt) {
        tmp = os_path.attr("join")(dir, "." + base + "." + pid + "." + std::to_string(temp_counter++) + ".tmp");
        try {
            file = builtins.attr("open")(tmp, "xb");
            break;
        } catch (pyb::error_already_set& e) {
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            rethrow_for(e, target);
        }
    }
    try {
        pickle.attr("dump")(data, file);
        file.attr("close")();
        if (exists) {
            // Keep the permissions of the file being replaced.
            pyb::object mode = pyb::module_::import("stat").attr("S_IMODE")(os.attr("stat")(real).attr("st_mode"));
            os.attr("chmod")(tmp, mode);
        }
        try {
            os.attr("replace")(tmp, real);
        } catch (pyb::error_already_set& e) {
            rethrow_for(e, target);
        }
    } catch (...) {
        // The partial file goes; clean-up failures must not mask the error.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr)) Py_DECREF(r);
        PyErr_Clear();
        if (PyObject* r = PyObject_CallMethod(os.ptr(), "remove", "O", tmp.ptr())) Py_DECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
        throw;
    }
}

namespace {

[[noreturn]] void raise_refused(const pyb::object& error, const PlainDataStream& stream) {
    PyErr_SetObject(error.ptr(), pyb::str("not a plain-data model file: " + stream.refusal()).ptr());
    throw pyb::error_already_set();
}

// The file's bytes, read by its own read().
ChunkSource chunks_of(const pyb::object& file) {
    return [read = file.attr("read"), chunk = pyb::object()](size_t cap) mutable {
        chunk = read(cap);
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw pyb::error_already_set();
        return std::string_view(data, static_cast<size_t>(size));
    };
}

// The unpickler's view of a file: bytes pass only once the plain-data check
// has walked them, so what is unpickled is exactly what was checked, even if
// the file changes while it is read.
pyb::object checked_reader(const std::shared_ptr<PlainDataStream>& stream, const pyb::object& error) {
    // Up to `want` checked bytes; refuses the file once the walk has (the
    // unpickler may turn that into EOFError between opcodes: the caller
    // restores it).
    auto ready = [stream, error](Py_ssize_t want) -> size_t {
        const size_t n = stream->fill(want < 0 ? SIZE_MAX : static_cast<size_t>(want));
        if (!stream->refusal().empty()) raise_refused(error, *stream);
        return n;
    };
    auto take = [stream](size_t n, bool consume) {
        pyb::bytes out(stream->data(), n);
        if (consume) stream->consume(n);
        return out;
    };
    pyb::module_ types = pyb::module_::import("types");
    return types.attr("SimpleNamespace")(
        pyb::arg("read") = pyb::cpp_function([ready, take](Py_ssize_t n) { return take(ready(n), true); },
                                             pyb::arg("size") = -1),
        pyb::arg("peek") = pyb::cpp_function([ready, take](Py_ssize_t n) { return take(ready(std::max<Py_ssize_t>(n, 1)), false); },
                                             pyb::arg("size") = 0),
        pyb::arg("readline") = pyb::cpp_function(
            [stream, ready, take](Py_ssize_t limit) {
                const size_t most = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
                size_t n = 0;
                for (size_t have = ready(1);; have = ready(static_cast<Py_ssize_t>(std::min<size_t>(have * 2, PY_SSIZE_T_MAX)))) {
                    const void* nl = std::memchr(stream->data() + n, '\n', have - n);
                    if (nl) {
                        n = static_cast<size_t>(static_cast<const char*>(nl) - stream->data()) + 1;
                        break;
                    }
                    const bool more = have > n;
                    n = have;
                    if (n >= most || !more) break;
                }
                return take(std::min(n, most), true);
            },
            pyb::arg("size") = -1),
        pyb::arg("readinto") = pyb::cpp_function(
            [stream, ready](const pyb::buffer& target) {
                pyb::buffer_info info = target.request(true);
                const size_t n = ready(static_cast<Py_ssize_t>(info.size * info.itemsize));
                std::memcpy(info.ptr, stream->data(), n);
                stream->consume(n);
                return n;
            },
            pyb::arg("buffer")));
}

}  // namespace

pyb::dict read_file(const std::string& filepath) {
    pyb::module_ pickle = pyb::module_::import("pickle");
    pyb::module_ builtins = pyb::module_::import("builtins");
    pyb::object file = builtins.attr("open")(path_str(filepath), "rb");
    pyb::object error = pickle.attr("UnpicklingError");
    pyb::cpp_function refuse([error](pyb::object module, pyb::object name) -> pyb::object {
        PyErr_SetObject(error.ptr(),
                        pyb::str("global '{}.{}' is forbidden: model files hold plain data only")
                            .format(module, name)
                            .ptr());
        throw pyb::error_already_set();
    });
    pyb::dict attrs;
    attrs["find_class"] = refuse;
    pyb::object reader_type = builtins.attr("type")("PlainDataUnpickler", pyb::make_tuple(pickle.attr("Unpickler")), attrs);
    // The unpickler resolves extension codes that copyreg has cached without
    // asking find_class, so anything that could build more than plain data is
    // refused on sight by the reader it reads through, before a single object
    // is made from it.
    pyb::dict data = closing_on_error(file, [&] {
        auto stream = std::make_shared<PlainDataStream>(chunks_of(file));
        pyb::object obj;
        try {
            obj = reader_type(checked_reader(stream, error)).attr("load")();
        } catch (pyb::error_already_set&) {
            if (stream->refusal().empty()) throw;
            raise_refused(error, *stream);
        }
        return PyDict_Check(obj.ptr()) ? pyb::reinterpret_borrow<pyb::dict>(obj)
                                       : pyb::dict(builtins.attr("dict")(obj));
    });
    file.attr("close")();
    return data;
}

pyb::list load_corpus(const std::string& filepath) {
    pyb::dict data = read_file(filepath);
    pyb::object corpus = data[pyb::str("corpus")];
    if (PyList_Check(corpus.ptr())) return pyb::reinterpret_borrow<pyb::list>(corpus);
    return pyb::list(pyb::module_::import("builtins").attr("list")(corpus));
}

// ---------------------------------------------------------------- Save

Save& Save::entry(const char* key, Writer write) {
    entries_.emplace_back(key, std::move(write));
    return *this;
}

Save& Save::number(const char* key, double v) {
    return entry(key, [v](PickleWriter& w) { w.number(v); });
}

Save& Save::count(const char* key, uint64_t v) {
    return entry(key, [v](PickleWriter& w) { w.count(v); });
}

Save& Save::numbers(const char* key, const std::vector<double>& v) {
    return entry(key, [&v](PickleWriter& w) { w.numbers(v.data(), v.size()); });
}

void Save::write_counts(PickleWriter& w, const std::vector<uint64_t>& v) const {
    w.begin_list(v.size());
    for (uint64_t c : v) w.count(c);
    w.end_list();
}

Save& Save::counts(const char* key, const std::vector<uint64_t>& v) {
    return entry(key, [this, &v](PickleWriter& w) { write_counts(w, v); });
}

void Save::write_terms(PickleWriter& w, const TermTable<double>& table) const {
    w.begin_dict(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        w.str_term(table.key(i), model_.vocab.term(table.key(i)));
        w.number(table.value(i));
    }
    w.end_dict();
}

Save& Save::terms(const char* key, const TermTable<double>& table) {
    table.mark(used_);
    return entry(key, [this, &table](PickleWriter& w) { write_terms(w, table); });
}

Save& Save::rows(const char* key, const TermTable<WeightVector>& table) {
    table.mark(used_);
    return entry(key, [this, &table](PickleWriter& w) {
        std::vector<double> row;
        w.begin_dict(table.size());
        for (size_t i = 0; i < table.size(); ++i) {
            w.str_term(table.key(i), model_.vocab.term(table.key(i)));
            const WeightVector& v = table.value(i);
            row.resize(v.size);
            v.materialize(row.data());
            w.numbers(row.data(), row.size());
        }
        w.end_dict();
    });
}

void Save::write_doc_terms(PickleWriter& w, const DocTermCounts& counts) const {
    w.begin_list(counts.size());
    for (size_t d = 0; d < counts.size(); ++d) {
        const uint64_t begin = counts.begin_of(d), end = counts.end_of(d);
        w.begin_dict(end - begin);
        for (uint64_t e = begin; e < end; ++e) {
            w.str_term(counts.term(e), model_.vocab.term(counts.term(e)));
            w.count(counts.count(e));
        }
        w.end_dict();
    }
    w.end_list();
}

Save& Save::doc_terms(const char* key, const DocTermCounts& counts) {
    counts.mark(used_);
    return entry(key, [this, &counts](PickleWriter& w) { write_doc_terms(w, counts); });
}

Save& Save::field_counts(const char* key, const std::vector<std::vector<uint64_t>>& fields) {
    return entry(key, [this, &fields](PickleWriter& w) {
        w.begin_list(fields.size());
        for (const auto& f : fields) write_counts(w, f);
        w.end_list();
    });
}

Save& Save::field_doc_terms(const char* key, const std::vector<DocTermCounts>& fields) {
    for (const auto& f : fields) f.mark(used_);
    return entry(key, [this, &fields](PickleWriter& w) {
        w.begin_list(fields.size());
        for (const auto& f : fields) write_doc_terms(w, f);
        w.end_list();
    });
}

Save& Save::field_terms(const char* key, const std::vector<TermTable<double>>& fields) {
    for (const auto& f : fields) f.mark(used_);
    return entry(key, [this, &fields](PickleWriter& w) {
        w.begin_list(fields.size());
        for (const auto& f : fields) write_terms(w, f);
        w.end_list();
    });
}

Save& Save::statistics(bool with_avgdl) {
    counts("dl", model_.dl);
    if (with_avgdl) number("avgdl", model_.avgdl);
    count("doc_n", model_.doc_n);
    doc_terms("freq", model_.freq);
    terms("df", model_.df);
    rows("tf", model_.tf);
    terms("idf", model_.idf);
    return *this;
}

void Save::write(const std::string& filepath) {
    for (uint32_t id = 0; id < used_.size(); ++id) {
        if (used_[id]) check_utf8(model_.vocab.term(id));
    }
    io::OutputFile out(filepath);
    PickleWriter w(out, model_.vocab.size());
    w.begin();
    w.begin_dict(entries_.size());
    for (auto& [key, write] : entries_) {
        w.str(key);
        write(w);
    }
    w.end_dict();
    w.finish();
    out.commit();
}

void save_corpus(const std::string& filepath, const std::vector<std::string_view>& corpus) {
    for (std::string_view text : corpus) check_utf8(text);
    io::OutputFile out(filepath);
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

// ---------------------------------------------------------------- Load

pyb::object Load::lookup(const char* key) {
    try {
        return data_[pyb::str(key)];
    } catch (pyb::error_already_set&) {
        fail();
    }
}

void Load::fail() {
    // Assigning only moves converted values into place; it does not fail.
    for (auto& assign : assigns_) assign();
    assigns_.clear();
    model_.release_unused_terms();
    throw;
}

Load& Load::entry(const char* key,
                  const std::function<std::function<void()>(pyb::handle)>& convert) {
    pyb::object value = lookup(key);
    try {
        std::function<void()> assign = convert(value);
        if (!assign) cast_failure(value);
        pending(std::move(assign));
    } catch (...) {
        fail();
    }
    return *this;
}

Load& Load::number(const char* key, double& member) {
    return entry(key, [&member](pyb::handle v) -> std::function<void()> {
        double x;
        if (!py::load_double(v, x)) return nullptr;
        return [&member, x] { member = x; };
    });
}

Load& Load::count(const char* key, uint32_t& member) {
    return entry(key, [&member](pyb::handle v) -> std::function<void()> {
        pyb::detail::make_caster<uint32_t> c;
        if (!c.load(v, true)) {
            PyErr_Clear();
            return nullptr;
        }
        const uint32_t x = pyb::detail::cast_op<uint32_t>(c);
        return [&member, x] { member = x; };
    });
}

Load& Load::terms(const char* key, TermTable<double>& member) {
    return entry(key, [this, &member](pyb::handle v) -> std::function<void()> {
        TermEntries<double> entries;
        if (!py::load_term_doubles(v, entries)) return nullptr;
        auto table = std::make_shared<TermTable<double>>(model_.term_table(entries));
        return [&member, table] { member.swap(*table); };
    });
}

Load& Load::statistics(bool with_avgdl) {
    Base& m = model_;
    entry("dl", [this, &m](pyb::handle v) -> std::function<void()> {
        auto dl = std::make_shared<std::vector<uint64_t>>();
        if (!py::load_counts(v, *dl)) return nullptr;
        dl_ = dl;
        return [&m, dl] { m.dl.swap(*dl); };
    });
    if (with_avgdl) number("avgdl", m.avgdl);
    doc_count("doc_n");
    entry("freq", [this, &m](pyb::handle v) -> std::function<void()> {
        DocTermEntries entries;
        if (!py::load_doc_terms(v, entries)) return nullptr;
        auto counts = std::make_shared<DocTermCounts>(m.doc_term_counts(entries));
        freq_ = counts;
        return [&m, counts] { m.freq.swap(*counts); };
    });
    terms("df", m.df);
    weights("tf");
    terms("idf", m.idf);

    // Scoring reads every tf vector up to doc_n, and re-weighting reads dl
    // and freq: refuse what would make them read past the end.
    check([this, &m]() -> std::string {
        const uint64_t n = doc_n();
        const size_t dl_size = dl_ ? dl_->size() : m.dl.size();
        const size_t freq_size = freq_ ? freq_->size() : m.freq.size();
        if (dl_size < n || freq_size < n) {
            return "'dl' has " + std::to_string(dl_size) + " and 'freq' " + std::to_string(freq_size) +
                   " entries for 'doc_n' = " + std::to_string(n) + " documents";
        }
        return {};
    });
    return *this;
}

Load& Load::doc_count(const char* key) {
    Base& m = model_;
    return entry(key, [this, &m](pyb::handle v) -> std::function<void()> {
        auto n = std::make_shared<uint64_t>();
        if (!py::load_count(v, *n)) return nullptr;
        doc_n_ = n;
        return [&m, n] { m.doc_n = *n; };
    });
}

Load& Load::weights(const char* key) {
    Base& m = model_;
    entry(key, [this, &m](pyb::handle v) -> std::function<void()> {
        TermEntries<WeightVector> entries;
        if (!py::load_term_vectors(v, entries)) return nullptr;
        tf_ = std::make_shared<TermTable<WeightVector>>(m.weight_table(std::move(entries)));
        auto table = tf_;
        return [&m, table] { m.tf.swap(*table); };
    });
    check([this, &m]() -> std::string {
        const uint64_t n = doc_n();
        const TermTable<WeightVector>& weights = tf();
        for (size_t i = 0; i < weights.size(); ++i) {
            if (weights.value(i).size < n) {
                return "entry 'tf' disagrees with 'doc_n': term " + quote_term(m.vocab.term(weights.key(i))) +
                       " has " + std::to_string(weights.value(i).size) + " weights for " +
                       std::to_string(n) + " documents";
            }
        }
        return {};
    });
    return *this;
}

void Load::commit() {
    for (auto& c : checks_) {
        const std::string error = c();
        if (!error.empty()) throw std::invalid_argument("inconsistent model file: " + error);
    }
    for (auto& assign : assigns_) assign();
    assigns_.clear();
    model_.release_unused_terms();
}

}  // namespace quillrank::file
