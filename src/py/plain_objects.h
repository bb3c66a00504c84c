// Plain data read from a file, as the interpreter's own objects.
#pragma once

#include <pybind11/pybind11.h>

#include "core/plain_data.h"

namespace quillrank::py {

// The object the interpreter's unpickler would have made: a container
// referred to from several places becomes one object shared by all of them.
pybind11::object to_python(const plain::Document& doc, plain::Value v);

}  // namespace quillrank::py
