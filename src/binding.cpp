// The module entry: registers the model classes and nothing else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "model/TfIdf.h"
#include "model/compact_model.h"
#include "model/model_file.h"
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/files/file_errors.h"
#include "core/threads/parallel.h"
#include "core/scoring/merge.h"
#include "py/call_guard.h"
#include "py/calls.h"
#include "py/convert.h"
#include "py/docs.h"
#include "py/errors.h"
#include "py/plain_objects.h"

namespace pyb = pybind11;
using namespace quillrank;
using py::TextList;
using py::changing;
using py::reading;
using py::rebuild;
using py::replacing;
using py::with_tf_mode;

namespace {

// The records at each ranked position, best first.
template <class Record>
std::vector<std::vector<Record>> pick(const std::vector<Ranked>& ranked, const std::vector<Record>& records) {
    std::vector<std::vector<Record>> out(ranked.size());
    for (size_t q = 0; q < ranked.size(); ++q) {
        out[q].reserve(ranked[q].docs.size());
        for (uint64_t d : ranked[q].docs) out[q].push_back(records[d]);
    }
    return out;
}

pyb::tuple topk_lists(const std::vector<Ranked>& ranked) {
    pyb::list scores(ranked.size());
    pyb::list docs(ranked.size());
    for (size_t q = 0; q < ranked.size(); ++q) {
        scores[q] = py::float_list(ranked[q].scores.data(), ranked[q].scores.size());
        docs[q] = py::int_list(ranked[q].docs.data(), ranked[q].docs.size());
    }
    return pyb::make_tuple(std::move(scores), std::move(docs));
}

// A plain member as a property: read as a reader, assigned as a writer.
// The keyword-only tf= of set_model (`fallback` "presence") and set_tf (None:
// the weighting the model has).
pyb::arg_v tf_arg(const char* fallback = nullptr) {
    if (fallback) return pyb::arg("tf") = std::string(fallback);
    return pyb::arg("tf") = pyb::none();
}

// The keyword-only stats= of set_model: the statistics of a whole corpus
// this one is a shard of, or None.
pyb::arg_v stats_arg() { return pyb::arg("stats") = pyb::none(); }

// Int members are assigned as int arguments are passed (py::Unsigned).
template <class M, class... Options, class T>
void member(pyb::class_<M, Options...>& cls, const char* name, T M::*field, const char* doc) {
    using Assigned = typename py::AssignedFrom<T>::type;
    cls.def_property(
        name, [field](const M& self) { return reading(self, [&] { return T(self.*field); }); },
        [field](M& self, Assigned value) {
            T v = py::value_of(std::move(value));
            changing(self, [&] { self.*field = std::move(v); });
        },
        doc);
}

// A per-term table as a property: a copy taken under the hold, converted
// after it.
template <class M, class Table>
pyb::dict term_doubles(const M& self, const Table M::*table) {
    std::pair<Vocabulary, Table> copy = reading(self, [&] { return std::make_pair(self.vocab, self.*table); });
    return py::term_doubles(copy.first, copy.second);
}

// "BM25(k=1.5, b=0.75, doc_n=200000, terms=269466)": the class as Python
// knows it, the parameters, the documents and the terms the model weighs.
template <class M>
void add_repr(pyb::class_<M, Base>& cls, std::vector<std::pair<const char*, std::function<pyb::object(const M&)>>> params) {
    cls.def("__repr__", [params](pyb::object self_object) {
        const M& self = self_object.cast<const M&>();
        std::string out = pyb::str(pyb::type::handle_of(self_object).attr("__name__"));
        out += "(";
        for (const auto& [name, value] : params) {
            out += name;
            out += "=";
            out += std::string(pyb::str(pyb::repr(value(self))));
            out += ", ";
        }
        const auto counts = reading(self, [&] { return std::make_pair(self.doc_n, self.tf.size()); });
        out += "doc_n=" + std::to_string(counts.first) + ", terms=" + std::to_string(counts.second) + ")";
        return out;
    });
}

// A parameter for add_repr, read under the model's lock.
template <class M, class T>
std::pair<const char*, std::function<pyb::object(const M&)>> param(const char* name, T M::*field) {
    return {name, [field](const M& self) { return pyb::cast(reading(self, [&] { return T(self.*field); })); }};
}

// A pickled state's bytes, copied into a block aligned for a compact load.
compact::Block state_block(const pyb::bytes& state) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(state.ptr(), &data, &size) != 0) throw pyb::error_already_set();
    compact::Block block = compact::heap_block(static_cast<size_t>(size));
    std::memcpy(block.data, data, static_cast<size_t>(size));
    return block;
}

// A new M from a pickled state, with the errors of a compact load.
template <class M>
std::unique_ptr<M> load_state(compact::Block block) {
    if (compact::has_cut_magic(block.data, block.size)) throw EndOfFileError("model state is cut off");
    if (!compact::has_magic(block.data, block.size)) {
        throw std::invalid_argument(
            "not the state of a quillrank model" +
            (compact::near_magic(block.data, block.size) ? "; " + compact::near_magic_note(block.data, block.size)
                                                          : std::string()));
    }
    auto model = std::make_unique<M>();
    file::load_compact(*model, std::move(block), /*consistent=*/false);
    return model;
}

template <class M>
std::unique_ptr<M> model_from_block(compact::Block block) {
    pyb::gil_scoped_release unlocked;
    return load_state<M>(std::move(block));
}

template <class M>
std::unique_ptr<M> model_from_state(const pyb::bytes& state) {
    return model_from_block<M>(state_block(state));
}

// save_model and load_model of class M, in either file format, and pickling
// through the compact format: copy, deepcopy, pickle and multiprocessing
// carry a model as the bytes of a compact file.
template <class M, class... Options>
void model_files(pyb::class_<M, Options...>& cls, const char* save_doc, const char* load_doc) {
    cls.def(
           "save_model",
           [](M& self, const py::FilePath& filepath, const std::string& format) {
               if (format != "pickle" && format != "compact") {
                   throw pyb::value_error("format must be 'pickle' or 'compact', got " +
                                          std::string(pyb::str(pyb::repr(pyb::str(format)))));
               }
               reading(self, [&] {
                   if (format == "compact") {
                       self.save_compact(filepath.path);
                   } else {
                       self.save_model(filepath.path);
                   }
               });
           },
           pyb::arg("filepath"), pyb::kw_only(), pyb::arg("format") = "pickle", save_doc)
        .def(
            "load_model",
            [](M& self, const py::FilePath& filepath, bool mmap) {
                replacing(self, [&] { self.load_model(filepath.path, mmap); });
            },
            pyb::arg("filepath"), pyb::kw_only(), pyb::arg("mmap") = false, load_doc)
        .def(pyb::pickle(
            [](const M& self) {
                // Written straight into the bytes object, sized first. The
                // interpreter lock is taken back only to create it; nothing
                // waits for a model's lock while holding the interpreter's.
                pyb::object state;
                reading(self, [&] {
                    std::unique_ptr<compact::BufferSink> sink;
                    file::save_compact(self, [&](uint64_t size) -> compact::Sink& {
                        pyb::gil_scoped_acquire locked;
                        state = pyb::reinterpret_steal<pyb::object>(
                            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
                        if (!state) throw pyb::error_already_set();
                        sink = std::make_unique<compact::BufferSink>(PyBytes_AS_STRING(state.ptr()), size);
                        return *sink;
                    });
                    if (sink->written() != static_cast<size_t>(PyBytes_GET_SIZE(state.ptr()))) {
                        throw std::logic_error("a compact state came out shorter than planned");
                    }
                });
                return state;
            },
            [](const pyb::bytes& state) { return model_from_state<M>(state); }));
    // pybind11 takes any __setstate__ for a constructor, which on an object
    // already made returns None and does nothing: obj.__setstate__(junk)
    // passed silently. This one, under another name, loads into an object
    // already made as load_model does (all or nothing), and makes the object
    // __new__ made for an unpickling itself. (pybind11's checks that the
    // object is unmade, then loads without the interpreter lock and makes
    // it: two threads unpickling into one object both made it, and the
    // process aborted.)
    const std::string name = pyb::str(cls.attr("__name__"));
    cls.attr("__setstate__") = pyb::cpp_function(
        [name](pyb::handle self, pyb::handle state) {
            if (!pyb::isinstance<M>(self)) {
                throw pyb::type_error("__setstate__() of " + name + " needs a " + name + " object, got " +
                                      Py_TYPE(self.ptr())->tp_name);
            }
            if (!PyBytes_Check(state.ptr())) {
                throw pyb::type_error(std::string("__setstate__(): a model's state is bytes, got ") +
                                      Py_TYPE(state.ptr())->tp_name);
            }
            auto* instance = reinterpret_cast<pyb::detail::instance*>(self.ptr());
            pyb::detail::value_and_holder part = instance->get_value_and_holder(pyb::detail::get_type_info(typeid(M)));
            compact::Block block = state_block(pyb::reinterpret_borrow<pyb::bytes>(state));
            if (!part.holder_constructed()) {
                std::unique_ptr<M> loaded = model_from_block<M>(std::move(block));
                // Another thread may have made the object meanwhile; from
                // here to the end of the construction the interpreter lock
                // is held.
                if (!part.holder_constructed()) {
                    pyb::detail::initimpl::construct<pyb::class_<M, Options...>>(part, std::move(loaded), false);
                    return;
                }
                M& model = self.cast<M&>();
                replacing(model, [&] { model.swap_model(*loaded); });
                return;
            }
            M& model = self.cast<M&>();
            replacing(model, [&] {
                std::unique_ptr<M> loaded = load_state<M>(std::move(block));
                model.swap_model(*loaded);
            });
        },
        pyb::name("load_state"), pyb::is_method(cls), pyb::arg("state"),
        "Load a pickled state (a compact file's bytes) into this object; refused as load_model refuses a file");
    // Below protocol 2, object.__reduce_ex__ goes through
    // copyreg._reduce_ex, which makes a bare pybind11 object of the model and
    // so ends the process. Every protocol gets what protocol 2 always gave:
    // the class's __new__, then the state (the same pickle, byte for byte).
    cls.def("__reduce__", [](pyb::object self) {
        return pyb::make_tuple(pyb::module_::import("copyreg").attr("__newobj__"),
                               pyb::make_tuple(pyb::type::of(self)), self.attr("__getstate__")(), pyb::none(),
                               pyb::none());
    });
}

}  // namespace

// The native half of the package quillrank, which re-exports everything
// registered here. The classes and functions are registered under the
// package's name, so that reprs, pickles and help() call them quillrank.BM25
// and so on, as users import them.
PYBIND11_MODULE(_core, m) {
    py::register_errors();
    m.doc() = "The native classes and functions of quillrank; import them from quillrank.";
    m.attr("__version__") = QUILLRANK_VERSION;
    pyb::object own_name = m.attr("__name__");
    m.attr("__name__") = "quillrank";

    m.def(
        "set_num_threads",
        [](py::Unsigned<uint64_t> n) {
            pyb::gil_scoped_release unlocked;
            set_num_threads(static_cast<size_t>(n.value));
        },
        pyb::arg("n"), "Set the number of native threads a call may use");
    m.def("corpus_stats", &py::corpus_stats, pyb::arg("corpus"), pyb::kw_only(), pyb::arg("fields") = pyb::none(),
          py::docs::kCorpusStats);
    m.def("get_num_threads", [] { return num_threads(); }, "The number of native threads a call may use");
    m.def(
        "merge_topk",
        [](const py::TopkParts& topk_parts, py::TopN n) {
            const std::vector<py::TopkPart>& parts = topk_parts.parts;
            const size_t queries = parts.empty() ? 0 : parts[0].scores.size();
            for (size_t p = 0; p < parts.size(); ++p) {
                const auto& [scores, positions, offset] = parts[p];
                if (scores.size() != queries || positions.size() != queries) {
                    throw std::invalid_argument("part " + std::to_string(p) + " has " + std::to_string(scores.size()) +
                                                " score lists and " + std::to_string(positions.size()) +
                                                " position lists; part 0 has " + std::to_string(queries));
                }
                for (size_t q = 0; q < queries; ++q) {
                    if (scores[q].size() != positions[q].size()) {
                        throw std::invalid_argument("part " + std::to_string(p) + ", query " + std::to_string(q) +
                                                    ": " + std::to_string(scores[q].size()) + " scores but " +
                                                    std::to_string(positions[q].size()) + " positions");
                    }
                }
            }
            std::vector<std::vector<double>> scores(queries);
            std::vector<std::vector<uint64_t>> positions(queries);
            {
                pyb::gil_scoped_release unlocked;
                for (size_t q = 0; q < queries; ++q) {
                    std::vector<RankedPart> ranked;
                    for (const auto& [s, d, offset] : parts) ranked.push_back({s[q].data(), d[q].data(), s[q].size(), offset});
                    Ranked r = merge_ranked(ranked, n.value);
                    scores[q] = std::move(r.scores);
                    positions[q] = std::move(r.docs);
                }
            }
            return pyb::make_tuple(py::float_rows(scores), py::count_rows(positions));
        },
        pyb::arg("parts"), pyb::arg("n"), "Merge the top-k lists of shards into the top n of them all");
    // Internal: when top-k queries skip documents, "auto", "never" or
    // "always" (see Scorer::Pruning), for tests that compare the paths.
    // QUILLRANK_PRUNING in the environment sets it from the start.
    static const std::pair<const char*, Scorer::Pruning> kPruningModes[] = {
        {"auto", Scorer::Pruning::automatic}, {"never", Scorer::Pruning::never}, {"always", Scorer::Pruning::always}};
    auto set_pruning = [](const std::string& mode) {
        for (const auto& [name, value] : kPruningModes)
            if (mode == name) return Scorer::set_pruning(value);
        throw std::invalid_argument("pruning must be \"auto\", \"never\" or \"always\", got " + mode);
    };
    m.def("_set_pruning", set_pruning, pyb::arg("mode"));
    m.def("_get_pruning", [] {
        for (const auto& [name, value] : kPruningModes)
            if (Scorer::pruning() == value) return std::string(name);
        return std::string();
    });
    if (const char* v = std::getenv("QUILLRANK_PRUNING")) set_pruning(v);

    pyb::class_<Base> base(m, "Base", py::docs::kBase);
    base.def("__repr__", [](pyb::object self_object) {
        const Base& self = self_object.cast<const Base&>();
        const auto counts = reading(self, [&] { return std::make_pair(self.doc_n, self.tf.size()); });
        return pyb::str(pyb::type::handle_of(self_object).attr("__name__")).cast<std::string>() + "(doc_n=" +
               std::to_string(counts.first) + ", terms=" + std::to_string(counts.second) + ")";
    });
    base.def(pyb::init<>())
        .def(
            "init", [](Base& self, const Corpus& corpus) { changing(self, [&] { self.init(corpus); }); },
            pyb::arg("corpus"), "Initialize the corpus")
        .def(
            "set_idf", [](Base& self) { changing(self, [&] { self.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "get_scores",
            [](Base& self, const Corpus& queries, bool as_numpy) -> pyb::object {
                if (as_numpy) return py::score_array(self, queries);
                return py::score_rows(self, queries);
            },
            pyb::arg("queries"), pyb::kw_only(), pyb::arg("as_numpy") = false, "Get scores for queries")
        .def(
            "get_topk",
            [](Base& self, const Corpus& queries, py::TopN n, bool as_numpy) -> pyb::object {
                auto ranked = py::ranked(self, queries, n.value, std::numeric_limits<uint64_t>::max());
                if (as_numpy) return py::topk_arrays(ranked, n.value);
                return topk_lists(ranked);
            },
            pyb::arg("queries"), pyb::arg("n") = 5, pyb::kw_only(), pyb::arg("as_numpy") = false,
            "Get top-k scores and indices")
        .def(
            "get_topk_docs",
            [](Base& self, const Corpus& queries, const TextList& docs, py::TopN n) {
                return py::text_rows(pick(py::ranked(self, queries, n.value, docs.views.size()), docs.views));
            },
            pyb::arg("queries"), pyb::arg("docs"), pyb::arg("n") = 5, "Get top-k documents")
        .def(
            "save_corpus",
            [](Base&, const py::FilePath& filepath, const TextList& corpus) {
                pyb::gil_scoped_release unlocked;
                file::save_corpus(filepath.path, corpus.views);
            },
            pyb::arg("filepath"), pyb::arg("corpus"), "Save a corpus")
        .def(
            "load_corpus",
            [](Base&, const py::FilePath& filepath) {
                std::unique_ptr<file::CorpusFile> file;
                {
                    pyb::gil_scoped_release unlocked;
                    file = file::load_corpus(filepath.path);
                }
                pyb::object corpus = py::to_python(file->doc, file->corpus);
                if (PyList_Check(corpus.ptr())) return corpus;
                PyObject* list = PySequence_List(corpus.ptr());
                if (!list) throw pyb::error_already_set();
                return pyb::reinterpret_steal<pyb::object>(list);
            },
            pyb::arg("filepath"), "Load a corpus")
        .def(
            "set_tf",
            [](Base& self, double k, double b, const py::TfChoice& tf) {
                changing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(k, b); }); });
            },
            pyb::arg("k"), pyb::arg("b"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](Base& self, const Corpus& corpus, double k, double b, const py::TfChoice& tf) {
                changing(self, [&] { with_tf_mode(self, tf, [&] { self.set_model(corpus, k, b); }); });
            },
            pyb::arg("corpus"), pyb::arg("k"), pyb::arg("b"), pyb::kw_only(), tf_arg("presence"), "Set a model")
        ;
    model_files(base, "Save a model", "Load a model");
    member(base, "doc_n", &Base::doc_n, py::docs::kDocN);
    base.def_property_readonly(
        "tf_mode",
        [](const Base& self) { return std::string(py::tf_mode_name(reading(self, [&] { return self.tf_mode; }))); },
        py::docs::kTfMode);
    member(base, "avgdl", &Base::avgdl, py::docs::kAvgdl);
    member(base, "dl", &Base::dl, py::docs::kDl);
    base.def_property(
            "df", [](const Base& self) { return term_doubles(self, &Base::df); },
            [](Base& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_df(v); }); },
            py::docs::kDf)
        .def_property(
            "idf", [](const Base& self) { return term_doubles(self, &Base::idf); },
            [](Base& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_idf(v); }); },
            py::docs::kIdf)
        .def_property(
            "tf",
            [](const Base& self) {
                auto copy = reading(self, [&] { return std::make_pair(self.vocab, self.tf); });
                return py::term_vectors(copy.first, copy.second);
            },
            [](Base& self, TermEntries<WeightVector> v) {
                changing(self, [&] { self.assign_tf(std::move(v)); });
            },
            py::docs::kTf)
        .def_property(
            "freq",
            [](const Base& self) {
                auto copy = reading(self, [&] { return std::make_pair(self.vocab, self.freq); });
                return py::doc_terms(copy.first, copy.second);
            },
            [](Base& self, const DocTermEntries& v) { changing(self, [&] { self.assign_freq(v); }); },
            py::docs::kFreq);

    auto files = [](auto& cls, const char* save_doc, const char* load_doc) { model_files(cls, save_doc, load_doc); };

    pyb::class_<TFIDF, Base> tfidf(m, "TFIDF", py::docs::kTFIDF);
    tfidf.def(pyb::init<>())
        .def(
            "set_tf",
            [](TFIDF& self, const py::TfChoice& tf) {
                replacing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(); }); });
            },
            pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_idf", [](TFIDF& self) { changing(self, [&] { self.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "set_model", [](TFIDF& self, py::BuildCorpus& corpus, const py::TfChoice& tf, const py::StatsArg& stats) { rebuild(self, corpus, tf, stats); },
            pyb::arg("corpus"), pyb::kw_only(), tf_arg("presence"), stats_arg(), "Set a TF-IDF model");
    files(tfidf, "Save a TF-IDF model", "Load a TF-IDF model");
    add_repr(tfidf, {});

    pyb::class_<BM25, Base> bm25(m, "BM25", py::docs::kBM25);
    bm25.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM25& self, double k, double b, const py::TfChoice& tf) {
                replacing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(k, b); }); });
            },
            pyb::arg("k"), pyb::arg("b"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](BM25& self, py::BuildCorpus& corpus, double k, double b, const py::TfChoice& tf, const py::StatsArg& stats) {
                rebuild(self, corpus, tf, stats, k, b);
            },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::arg("b") = 0.75, pyb::kw_only(), tf_arg("presence"), stats_arg(),
            "Set a BM25 model");
    files(bm25, "Save a BM25 model", "Load a BM25 model");
    add_repr(bm25, {param("k", &BM25::k), param("b", &BM25::b)});
    member(bm25, "k", &BM25::k, py::docs::kK);
    member(bm25, "b", &BM25::b, py::docs::kB);

    pyb::class_<BM11, Base> bm11(m, "BM11", py::docs::kBM11);
    bm11.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM11& self, double k, const py::TfChoice& tf) {
                replacing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(k); }); });
            },
            pyb::arg("k"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](BM11& self, py::BuildCorpus& corpus, double k, const py::TfChoice& tf, const py::StatsArg& stats) { rebuild(self, corpus, tf, stats, k); },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::kw_only(), tf_arg("presence"), stats_arg(), "Set a BM11 model");
    files(bm11, "Save a BM11 model", "Load a BM11 model");
    add_repr(bm11, {param("k", &BM11::k)});
    member(bm11, "k", &BM11::k, py::docs::kK);

    pyb::class_<BM15, Base> bm15(m, "BM15", py::docs::kBM15);
    bm15.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM15& self, double k, const py::TfChoice& tf) {
                replacing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(k); }); });
            },
            pyb::arg("k"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](BM15& self, py::BuildCorpus& corpus, double k, const py::TfChoice& tf, const py::StatsArg& stats) { rebuild(self, corpus, tf, stats, k); },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::kw_only(), tf_arg("presence"), stats_arg(), "Set a BM15 model");
    files(bm15, "Save a BM15 model", "Load a BM15 model");
    add_repr(bm15, {param("k", &BM15::k)});
    member(bm15, "k", &BM15::k, py::docs::kK);

    pyb::class_<BM25L, Base> bm25l(m, "BM25L", py::docs::kBM25L);
    bm25l.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM25L& self, double k, double b, double delta, const py::TfChoice& tf) {
                replacing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(k, b, delta); }); });
            },
            pyb::arg("k"), pyb::arg("b"), pyb::arg("delta"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](BM25L& self, py::BuildCorpus& corpus, double k, double b, double delta, const py::TfChoice& tf, const py::StatsArg& stats) {
                rebuild(self, corpus, tf, stats, k, b, delta);
            },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::arg("b") = 0.75, pyb::arg("delta") = 1.0, pyb::kw_only(),
            tf_arg("presence"), stats_arg(), "Set a BM25L model");
    files(bm25l, "Save a BM25L model", "Load a BM25L model");
    add_repr(bm25l, {param("k", &BM25L::k), param("b", &BM25L::b), param("delta", &BM25L::delta)});
    member(bm25l, "k", &BM25L::k, py::docs::kK);
    member(bm25l, "b", &BM25L::b, py::docs::kB);
    member(bm25l, "delta", &BM25L::delta, py::docs::kDelta);

    pyb::class_<BM25Plus, Base> bm25plus(m, "BM25Plus", py::docs::kBM25Plus);
    bm25plus.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM25Plus& self, double k, double b, double delta, const py::TfChoice& tf) {
                replacing(self, [&] { with_tf_mode(self, tf, [&] { self.set_tf(k, b, delta); }); });
            },
            pyb::arg("k"), pyb::arg("b"), pyb::arg("delta"), pyb::kw_only(), tf_arg(), "Set term frequency values")
        .def(
            "set_model",
            [](BM25Plus& self, py::BuildCorpus& corpus, double k, double b, double delta, const py::TfChoice& tf, const py::StatsArg& stats) {
                rebuild(self, corpus, tf, stats, k, b, delta);
            },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::arg("b") = 0.75, pyb::arg("delta") = 1.0, pyb::kw_only(),
            tf_arg("presence"), stats_arg(), "Set a BM25Plus model");
    files(bm25plus, "Save a BM25Plus model", "Load a BM25Plus model");
    add_repr(bm25plus, {param("k", &BM25Plus::k), param("b", &BM25Plus::b), param("delta", &BM25Plus::delta)});
    member(bm25plus, "k", &BM25Plus::k, py::docs::kK);
    member(bm25plus, "b", &BM25Plus::b, py::docs::kB);
    member(bm25plus, "delta", &BM25Plus::delta, py::docs::kDelta);

    pyb::class_<BM25T, Base> bm25t(m, "BM25T", py::docs::kBM25T);
    bm25t.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM25T& self, double k, double b, double eps, py::Unsigned<uint32_t> max_iter, const py::TfChoice& tf) {
                replacing(self, [&] {
                    self.check_shard_weighting(b, tf.mode.value_or(self.tf_mode));
                    with_tf_mode(self, tf, [&] { self.set_tf(k, b, eps, max_iter.value); });
                });
            },
            pyb::arg("k"), pyb::arg("b"), pyb::arg("eps"), pyb::arg("max_iter"), pyb::kw_only(), tf_arg(),
            "Set term frequency values")
        .def(
            "compute_optimal_k",
            [](BM25T& self, const std::string& word, double k, double sum_log_c, double eps,
               py::Unsigned<uint32_t> max_iter) {
                return replacing(self, [&] { return self.compute_optimal_k(word, k, sum_log_c, eps, max_iter.value); });
            },
            pyb::arg("word"), pyb::arg("k"), pyb::arg("sum_log_c"), pyb::arg("eps"), pyb::arg("max_iter"),
            "Compute the optimal k")
        .def(
            "set_model",
            [](BM25T& self, py::BuildCorpus& corpus, double k, double b, double eps, py::Unsigned<uint32_t> max_iter,
               const py::TfChoice& tf, const py::StatsArg& stats) {
                rebuild(self, corpus, tf, stats, k, b, eps, max_iter.value);
            },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::arg("b") = 0.75, pyb::arg("eps") = 0.05,
            pyb::arg("max_iter") = 100, pyb::kw_only(), tf_arg("presence"), stats_arg(), "Set a BM25T model");
    files(bm25t, "Save a BM25T model", "Load a BM25T model");
    add_repr(bm25t, {param("k", &BM25T::k), param("b", &BM25T::b), param("eps", &BM25T::eps), param("max_iter", &BM25T::max_iter)});
    member(bm25t, "k", &BM25T::k, py::docs::kK);
    member(bm25t, "b", &BM25T::b, py::docs::kB);
    member(bm25t, "eps", &BM25T::eps, py::docs::kEps);
    member(bm25t, "max_iter", &BM25T::max_iter, py::docs::kMaxIter);
    bm25t.def_static("fold_log_c", &py::fold_log_c, pyb::arg("corpus"), pyb::arg("stats"), pyb::kw_only(),
                     pyb::arg("b") = 0.75, tf_arg("presence"), py::docs::kFoldLogC);
    bm25t.def_property(
        "optk_set", [](const BM25T& self) { return term_doubles(self, &BM25T::optk_set); },
        [](BM25T& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_optk_set(v); }); },
        py::docs::kOptkSet);

    pyb::class_<BM25F, Base> bm25f(m, "BM25F", py::docs::kBM25F);
    bm25f.def(pyb::init<>())
        .def(
            "set_tf",
            [](BM25F& self, py::Unsigned<uint64_t> field_n, double k, std::vector<double> b, std::vector<double> w,
               const py::TfChoice& tf) {
                replacing(self, [&] {
                    with_tf_mode(self, tf, [&] { self.set_tf(field_n.value, k, std::move(b), std::move(w)); });
                });
            },
            pyb::arg("field_n"), pyb::arg("k"), pyb::arg("b"), pyb::arg("w"), pyb::kw_only(), tf_arg(),
            "Set term frequency values")
        .def(
            "set_idf", [](BM25F& self) { changing(self, [&] { self.set_idf(); }); }, "Calculate the IDF values")
        .def(
            "set_model",
            [](BM25F& self, py::BuildFields& corpus, double k, std::vector<double> b, std::vector<double> w,
               const py::TfChoice& tf, const py::StatsArg& stats) { rebuild(self, corpus, tf, stats, k, std::move(b), std::move(w)); },
            pyb::arg("corpus"), pyb::arg("k") = 1.5, pyb::arg("b") = std::vector<double>{0.75, 0.75},
            pyb::arg("w") = std::vector<double>{3.0, 1.0}, pyb::kw_only(), tf_arg("presence"), stats_arg(), "Set a BM25F model")
        .def(
            "get_topk_docs",
            [](BM25F& self, const Corpus& queries, const py::RecordList& docs, py::TopN n) {
                return py::record_rows(pick(py::ranked(self, queries, n.value, docs.records.size()), docs.records));
            },
            pyb::arg("queries"), pyb::arg("docs"), pyb::arg("n") = 5, "Get top-k documents");
    files(bm25f, "Save a BM25F model", "Load a BM25F model");
    add_repr(bm25f, {param("k", &BM25F::k), param("b", &BM25F::b), param("w", &BM25F::w)});
    member(bm25f, "k", &BM25F::k, py::docs::kK);
    member(bm25f, "b", &BM25F::b, py::docs::kFieldB);
    member(bm25f, "w", &BM25F::w, py::docs::kFieldW);
    member(bm25f, "field_avgdl", &BM25F::field_avgdl, py::docs::kFieldAvgdl);
    member(bm25f, "field_dl", &BM25F::field_dl, py::docs::kFieldDl);
    bm25f
        .def_property(
            "total_df", [](const BM25F& self) { return term_doubles(self, &BM25F::total_df); },
            [](BM25F& self, const TermEntries<double>& v) { changing(self, [&] { self.assign_total_df(v); }); },
            py::docs::kTotalDf)
        .def_property(
            "field_freq",
            [](const BM25F& self) {
                auto copy = reading(self, [&] { return std::make_pair(self.vocab, self.field_freq); });
                py::TermStrings terms(copy.first);
                pyb::list out(copy.second.size());
                for (size_t i = 0; i < copy.second.size(); ++i) out[i] = py::doc_terms(terms, copy.second[i]);
                return out;
            },
            [](BM25F& self, const std::vector<DocTermEntries>& v) {
                changing(self, [&] { self.assign_field_freq(v); });
            },
            py::docs::kFieldFreq);

    py::guard_calls(m);
    m.attr("__name__") = own_name;
}
