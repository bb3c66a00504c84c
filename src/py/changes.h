// add_documents and remove_documents, registered on every model class: the
// corpus changed in place, exactly as a build of the new corpus would make
// the model (Base::with_documents, Base::without_documents).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "model/BM25F.h"
#include "model/Base.h"
#include "py/calls.h"
#include "py/convert.h"

namespace quillrank::py {

namespace pyb = pybind11;

// Document positions from any iterable of ints, in its order: TypeError for
// an item that is not an int, IndexError for a negative one.
std::vector<uint64_t> document_positions(pyb::handle src);

extern const char* const kAddDocumentsDoc;
extern const char* const kRemoveDocumentsDoc;

// `Input` is what the class's set_model takes (BuildInput).
template <class M, class Input>
void add_changes(pyb::class_<M, Base>& cls) {
    cls.def(
        "add_documents",
        [](M& self, Input& corpus) {
            {
                // The new documents' counting ends before the model is held.
                pyb::gil_scoped_release unlocked;
                ready(corpus);
            }
            if constexpr (std::is_same_v<M, BM25F>) {
                changing_aside(self, [&] { return self.with_field_documents(ready(corpus)); });
            } else {
                changing_aside(self, [&] { return self.with_documents(ready(corpus)); });
            }
        },
        pyb::arg("corpus"), kAddDocumentsDoc);
    cls.def(
        "remove_documents",
        [](M& self, pyb::object positions) {
            const std::vector<uint64_t> at = document_positions(positions);
            changing_aside(self, [&] { return self.without_documents(at); });
        },
        pyb::arg("positions"), kRemoveDocumentsDoc);
}

}  // namespace quillrank::py
