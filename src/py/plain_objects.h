// Plain data read from a file, as the interpreter's own objects.
#pragma once

#include <pybind11/pybind11.h>

#include "core/files/plain_data.h"

namespace quillrank::py {

// The object the interpreter's unpickler would have made: a value referred
// to from several places (a container, a str, bytes, a bytearray, a big int)
// becomes one object shared by all of them, so the result costs memory in
// proportion to the file however often the file refers to one value.
pybind11::object to_python(const plain::Document& doc, plain::Value v);

}  // namespace quillrank::py
