// get_topk's and get_topk_docs's allowed=: the Python forms of a filter
// converted, under the interpreter lock, to the core's AllowedDocs.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/scoring/doc_filter.h"
#include "model/Base.h"

namespace quillrank::py {

namespace pyb = pybind11;

// None gives no filter; one filter gives one entry, for every query; a list
// of filters gives one per query, and must have one for each of n_queries.
// A filter is an iterable of int positions (a range, an integer array, a
// set, a pyroaring BitMap...) or a mask (a list or tuple of bools, a bool
// array). A list or tuple whose first item is itself an iterable (not an
// int, a bool or text) is a list of filters, as is a two-dimensional array. Positions are held
// below n_docs (the model's, read before), and a mask to n_docs entries,
// before any work: IndexError, ValueError, TypeError otherwise.
std::vector<AllowedDocs> allowed_filters(pyb::handle allowed, size_t n_queries, uint64_t n_docs);
// The same against the model's document count; none, without a look at
// the model, for None.
std::vector<AllowedDocs> allowed_filters(const Base& model, pyb::handle allowed, size_t n_queries);

}  // namespace quillrank::py
