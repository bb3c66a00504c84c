// The module entry: registers the model classes and nothing else.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "model/BM25.h"
#include "model/Base.h"
#include "py/convert.h"

namespace pyb = pybind11;
using namespace quillrank;
using py::TextList;

PYBIND11_MODULE(quillrank, m) {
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

    pyb::class_<BM25, Base>(m, "BM25")
        .def(pyb::init<>())
        .def("set_tf", &BM25::set_tf, pyb::arg("k"), pyb::arg("b"), "Set term frequency values")
        .def("set_model", &BM25::set_model, pyb::arg("corpus"), pyb::arg("k") = 1.5,
             pyb::arg("b") = 0.75, "Set a BM25 model")
        .def("save_model", &BM25::save_model, pyb::arg("filepath"), "Save a BM25 model")
        .def("load_model", &BM25::load_model, pyb::arg("filepath"), "Load a BM25 model")
        .def_readwrite("k", &BM25::k)
        .def_readwrite("b", &BM25::b);
}
