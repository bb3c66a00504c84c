// The module entry: registers the model classes and nothing else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "model/TfIdf.h"
#include "model/model_file.h"
#include "py/call_guard.h"
#include "py/convert.h"
#include "py/errors.h"
#include "py/plain_objects.h"

namespace pyb = pybind11;
using namespace quillrank;
using py::TextList;


PYBIND11_MODULE(quillrank, m) {
    py::register_errors();

    pyb::class_<Base>(m, "Base")
        .def(pyb::init<>())
        .def("init", &Base::init, pyb::arg("corpus"), "Initialize the corpus")
        .def("set_idf", &Base::set_idf, "Calculate the IDF values")
        .def(
            "get_scores",
            [](Base& self, const Corpus& queries) { return py::float_rows(self.get_scores(queries)); },
            pyb::arg("queries"), "Get scores for queries")
        .def(
            "get_topk",
            [](Base& self, const Corpus& queries, uint64_t n) {
                TopK top = self.get_topk(queries, n);
                return pyb::make_tuple(py::float_rows(top.first), py::count_rows(top.second));
            },
            pyb::arg("queries"), pyb::arg("n") = 5, "Get top-k scores and indices")
        .def(
            "get_topk_docs",
            [](Base& self, const Corpus& queries, const TextList& docs, uint64_t n) {
                return py::text_rows(self.get_topk_docs(queries, docs.views, n));
            },
            pyb::arg("queries"), pyb::arg("docs"), pyb::arg("n") = 5, "Get top-k documents")
        .def(
            "save_corpus",
            [](Base&, const std::string& filepath, const TextList& corpus) {
                file::save_corpus(filepath, corpus.views);
            },
            pyb::arg("filepath"), pyb::arg("corpus"), "Save a corpus")
        .def(
            "load_corpus",
            [](Base&, const std::string& filepath) {
                const auto file = file::load_corpus(filepath);
                pyb::object corpus = py::to_python(file->doc, file->corpus);
                if (PyList_Check(corpus.ptr())) return corpus;
                PyObject* list = PySequence_List(corpus.ptr());
                if (!list) throw pyb::error_already_set();
                return pyb::reinterpret_steal<pyb::object>(list);
            },
            pyb::arg("filepath"), "Load a corpus")
        .def("set_tf", &Base::set_tf, pyb::arg("k"), pyb::arg("b"), "Set term frequency values")
        .def("set_model", &Base::set_model, pyb::arg("corpus"), pyb::arg("k"), pyb::arg("b"),
             "Set a model")
        .def("save_model", &Base::save_model, pyb::arg("filepath"), "Save a model")
        .def("load_model", &Base::load_model, pyb::arg("filepath"), "Load a model")
        .def_property(
            "doc_n", [](const Base& self) { return self.doc_n; },
            [](Base& self, uint64_t n) { self.doc_n = n; })
        .def_readwrite("avgdl", &Base::avgdl)
        .def_property(
            "dl", [](const Base& self) { return self.dl; },
            [](Base& self, std::vector<uint64_t> dl) { self.dl = std::move(dl); })
        .def_property(
            "df", [](const Base& self) { return py::term_doubles(self.vocab, self.df); },
            [](Base& self, const TermEntries<double>& v) { self.assign_df(v); })
        .def_property(
            "idf", [](const Base& self) { return py::term_doubles(self.vocab, self.idf); },
            [](Base& self, const TermEntries<double>& v) { self.assign_idf(v); })
        .def_property(
            "tf", [](const Base& self) { return py::term_vectors(self.vocab, self.tf); },
            [](Base& self, TermEntries<WeightVector> v) { self.assign_tf(std::move(v)); })
        .def_property(
            "freq", [](const Base& self) { return py::doc_terms(self.vocab, self.freq); },
            [](Base& self, const DocTermEntries& v) { self.assign_freq(v); });

    pyb::class_<TFIDF, Base>(m, "TFIDF")
        .def(pyb::init<>())
        .def("set_tf", &TFIDF::set_tf, "Set term frequency values")
        .def("set_idf", &TFIDF::set_idf, "Calculate the IDF values")
        .def("set_model", &TFIDF::set_model, pyb::arg("corpus"), "Set a TF-IDF model")
        .def("save_model", &TFIDF::save_model, pyb::arg("filepath"), "Save a TF-IDF model")
        .def("load_model", &TFIDF::load_model, pyb::arg("filepath"), "Load a TF-IDF model");

    pyb::class_<BM25, Base>(m, "BM25")
        .def(pyb::init<>())
        .def("set_tf", &BM25::set_tf, pyb::arg("k"), pyb::arg("b"), "Set term frequency values")
        .def("set_model", &BM25::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             pyb::arg("b") = 0.75, "Set a BM25 model")
        .def("save_model", &BM25::save_model, pyb::arg("filepath"), "Save a BM25 model")
        .def("load_model", &BM25::load_model, pyb::arg("filepath"), "Load a BM25 model")
        .def_readwrite("k", &BM25::k)
        .def_readwrite("b", &BM25::b);

    pyb::class_<BM11, Base>(m, "BM11")
        .def(pyb::init<>())
        .def("set_tf", &BM11::set_tf, pyb::arg("k"), "Set term frequency values")
        .def("set_model", &BM11::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             "Set a BM11 model")
        .def("save_model", &BM11::save_model, pyb::arg("filepath"), "Save a BM11 model")
        .def("load_model", &BM11::load_model, pyb::arg("filepath"), "Load a BM11 model")
        .def_readwrite("k", &BM11::k);

    pyb::class_<BM15, Base>(m, "BM15")
        .def(pyb::init<>())
        .def("set_tf", &BM15::set_tf, pyb::arg("k"), "Set term frequency values")
        .def("set_model", &BM15::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             "Set a BM15 model")
        .def("save_model", &BM15::save_model, pyb::arg("filepath"), "Save a BM15 model")
        .def("load_model", &BM15::load_model, pyb::arg("filepath"), "Load a BM15 model")
        .def_readwrite("k", &BM15::k);

    pyb::class_<BM25L, Base>(m, "BM25L")
        .def(pyb::init<>())
        .def("set_tf", &BM25L::set_tf, pyb::arg("k"), pyb::arg("b"), pyb::arg("delta"),
             "Set term frequency values")
        .def("set_model", &BM25L::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             pyb::arg("b") = 0.75, pyb::arg("delta") = 1.0, "Set a BM25L model")
        .def("save_model", &BM25L::save_model, pyb::arg("filepath"), "Save a BM25L model")
        .def("load_model", &BM25L::load_model, pyb::arg("filepath"), "Load a BM25L model")
        .def_readwrite("k", &BM25L::k)
        .def_readwrite("b", &BM25L::b)
        .def_readwrite("delta", &BM25L::delta);

    pyb::class_<BM25Plus, Base>(m, "BM25Plus")
        .def(pyb::init<>())
        .def("set_tf", &BM25Plus::set_tf, pyb::arg("k"), pyb::arg("b"), pyb::arg("delta"),
             "Set term frequency values")
        .def("set_model", &BM25Plus::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             pyb::arg("b") = 0.75, pyb::arg("delta") = 1.0, "Set a BM25Plus model")
        .def("save_model", &BM25Plus::save_model, pyb::arg("filepath"), "Save a BM25Plus model")
        .def("load_model", &BM25Plus::load_model, pyb::arg("filepath"), "Load a BM25Plus model")
        .def_readwrite("k", &BM25Plus::k)
        .def_readwrite("b", &BM25Plus::b)
        .def_readwrite("delta", &BM25Plus::delta);

    pyb::class_<BM25T, Base>(m, "BM25T")
        .def(pyb::init<>())
        .def("set_tf", &BM25T::set_tf, pyb::arg("k"), pyb::arg("b"), pyb::arg("eps"),
             pyb::arg("max_iter"), "Set term frequency values")
        .def("compute_optimal_k", &BM25T::compute_optimal_k, pyb::arg("word"), pyb::arg("k"),
             pyb::arg("sum_log_c"), pyb::arg("eps"), pyb::arg("max_iter"), "Compute the optimal k")
        .def("set_model", &BM25T::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             pyb::arg("b") = 0.75, pyb::arg("eps") = 0.05, pyb::arg("max_iter") = 100,
             "Set a BM25T model")
        .def("save_model", &BM25T::save_model, pyb::arg("filepath"), "Save a BM25T model")
        .def("load_model", &BM25T::load_model, pyb::arg("filepath"), "Load a BM25T model")
        .def_readwrite("k", &BM25T::k)
        .def_readwrite("b", &BM25T::b)
        .def_readwrite("eps", &BM25T::eps)
        .def_readwrite("max_iter", &BM25T::max_iter)
        .def_property(
            "optk_set", [](const BM25T& self) { return py::term_doubles(self.vocab, self.optk_set); },
        [](BM25T& self, const TermEntries<double>& v) { self.assign_optk_set(v); });

    pyb::class_<BM25F, Base>(m, "BM25F")
        .def(pyb::init<>())
        .def("set_tf", &BM25F::set_tf, pyb::arg("field_n"), pyb::arg("k"), pyb::arg("b"), pyb::arg("w"),
             "Set term frequency values")
        .def("set_idf", &BM25F::set_idf, "Calculate the IDF values")
        .def("set_model", &BM25F::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             pyb::arg("b") = std::vector<double>{0.75, 0.75}, pyb::arg("w") = std::vector<double>{3.0, 1.0},
             "Set a BM25F model")
        .def("save_model", &BM25F::save_model, pyb::arg("filepath"), "Save a BM25F model")
        .def("load_model", &BM25F::load_model, pyb::arg("filepath"), "Load a BM25F model")
        .def(
            "get_topk_docs",
            [](BM25F& self, const Corpus& queries, const py::RecordList& docs, uint64_t n) {
                return py::record_rows(self.get_topk_docs(queries, docs.records, n));
            },
            pyb::arg("queries"), pyb::arg("docs"), pyb::arg("n") = 5, "Get top-k documents")
        .def_readwrite("k", &BM25F::k)
        .def_readwrite("b", &BM25F::b)
        .def_readwrite("w", &BM25F::w)
        .def_readwrite("field_avgdl", &BM25F::field_avgdl)
        .def_readwrite("field_dl", &BM25F::field_dl)
        .def_property(
            "total_df", [](const BM25F& self) { return py::term_doubles(self.vocab, self.total_df); },
            [](BM25F& self, const TermEntries<double>& v) { self.assign_total_df(v); })
        .def_property(
            "field_freq",
            [](const BM25F& self) {
                py::TermStrings terms(self.vocab);
                pyb::list out(self.field_freq.size());
                for (size_t i = 0; i < self.field_freq.size(); ++i) out[i] = py::doc_terms(terms, self.field_freq[i]);
                return out;
            },
            [](BM25F& self, const std::vector<DocTermEntries>& v) { self.assign_field_freq(v); });

    py::guard_calls(m);
}
