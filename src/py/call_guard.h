// Keeps C++ exceptions that escape pybind11's own call machinery from
// reaching the interpreter.
#pragma once

#include <pybind11/pybind11.h>

namespace quillrank::py {

// pybind11 builds its "incompatible function arguments" message, with the
// repr() of every argument, outside any handler of its own: when that text
// cannot be allocated, std::bad_alloc would leave the call and terminate the
// process. After this, every function, method and property accessor bound in
// `module` raises MemoryError instead (any other escaping C++ exception
// becomes SystemError). Calls that succeed or fail normally are unchanged.
void guard_calls(pybind11::module_& module);

}  // namespace quillrank::py
