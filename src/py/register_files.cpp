/*
 * Binds the Python file methods to the code that reads and writes files. Saving a model runs under
 * reading and loading one under replacing, while the corpus methods ignore the model they are
 * called on and work from their arguments alone.
 */
#include "py/register_files.h"

#include <memory>

#include "model/model_file.h"
#include "model/model_io.h"
#include "py/calls.h"
#include "py/plain_objects.h"

namespace quillrank::py {

void save_model_file(Base& self, const FilePath& filepath, const std::string& format) {
    // Checked before the model is held or the file opened, so a wrong format raises ValueError and
    // changes nothing.
    if (format != "pickle" && format != "compact") {
        throw pyb::value_error("format must be 'pickle' or 'compact', got " +
                               std::string(pyb::str(pyb::repr(pyb::str(format)))));
    }
    const FileFormat f = format == "compact" ? FileFormat::compact : FileFormat::pickle;
    reading(self, [&] { files::save_model(self, filepath.path, f); });
}

void load_model_file(Base& self, const FilePath& filepath, bool mmap) {
    replacing(self, [&] { files::load_model(self, filepath.path, mmap); });
}

void add_corpus_files(pyb::class_<Base>& base) {
    base.def(
            "save_corpus",
            [](Base&, const FilePath& filepath, const TextList& corpus) {
                pyb::gil_scoped_release unlocked;
                files::save_corpus(filepath.path, corpus.views);
            },
            pyb::arg("filepath"), pyb::arg("corpus"), "Save a corpus")
        .def(
            "load_corpus",
            [](Base&, const FilePath& filepath) {
                // Declared outside the block because to_python still reads file->doc after it,
                // once the interpreter lock is held again for making objects.
                std::unique_ptr<files::CorpusFile> file;
                {
                    pyb::gil_scoped_release unlocked;
                    file = files::load_corpus(filepath.path);
                }
                pyb::object corpus = to_python(file->doc, file->corpus);
                if (PyList_Check(corpus.ptr())) return corpus;
                // A corpus stored as a tuple, say, is copied into a new list, so callers get a
                // list either way.
                PyObject* list = PySequence_List(corpus.ptr());
                if (!list) throw pyb::error_already_set();
                return pyb::reinterpret_steal<pyb::object>(list);
            },
            pyb::arg("filepath"), "Load a corpus");
}

}  // namespace quillrank::py
