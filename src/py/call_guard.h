// Keeps C++ exceptions that escape pybind11's own call machinery from
// reaching the interpreter, and objects that no constructor made from
// reaching a method.
#pragma once

#include <pybind11/pybind11.h>

namespace quillrank::py {

// pybind11 builds its "incompatible function arguments" message, with the
// repr() of every argument, outside any handler of its own: when that text
// cannot be allocated, std::bad_alloc would leave the call and terminate the
// process. After this, every function, method and property accessor bound in
// `module` raises MemoryError instead (any other escaping C++ exception
// becomes SystemError). Calls that succeed or fail normally are unchanged.
//
// Every method and property accessor of a class (all but __init__ and
// __setstate__, which make the object) also refuses, with TypeError, an
// object that no constructor has made: one that __new__ alone made
// (BM25.__new__(BM25), as unpickling makes it before __setstate__), whose
// memory pybind11 would otherwise hand the method as it found it.
void guard_calls(pybind11::module_& module);

}  // namespace quillrank::py
