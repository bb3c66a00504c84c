// What the module registers, one function per concern, called in turn by
// the module's entry (binding.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace quillrank::py {

// set_num_threads, get_num_threads, and the internal pruning switch.
void register_threads(pybind11::module_& m);
// corpus_stats, and merge_topk for answers of a sharded corpus.
void register_stats(pybind11::module_& m);
// Base and the model classes.
void register_models(pybind11::module_& m);

}  // namespace quillrank::py
