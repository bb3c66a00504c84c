// The file methods: save_model and load_model of every model class, in
// either file format, and Base's save_corpus and load_corpus.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "model/Base.h"
#include "py/convert.h"

namespace quillrank::py {

namespace pyb = pybind11;

// save_model: `format` "pickle" or "compact", as a reader.
void save_model_file(Base& self, const FilePath& filepath, const std::string& format);
// load_model: all or nothing, as a writer.
void load_model_file(Base& self, const FilePath& filepath, bool mmap);

// save_model and load_model of class M.
template <class M, class... Options>
void add_model_files(pyb::class_<M, Options...>& cls, const char* save_doc, const char* load_doc) {
    cls.def(
           "save_model",
           [](M& self, const FilePath& filepath, const std::string& format) { save_model_file(self, filepath, format); },
           pyb::arg("filepath"), pyb::kw_only(), pyb::arg("format") = "pickle", save_doc)
        .def(
            "load_model", [](M& self, const FilePath& filepath, bool mmap) { load_model_file(self, filepath, mmap); },
            pyb::arg("filepath"), pyb::kw_only(), pyb::arg("mmap") = false, load_doc);
}

// Base.save_corpus and Base.load_corpus.
void add_corpus_files(pyb::class_<Base>& base);

}  // namespace quillrank::py
