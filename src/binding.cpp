// The module entry: what the module is called and holds, registered one
// concern at a time (src/py/register*.cpp).
#include <pybind11/pybind11.h>

#include "py/call_guard.h"
#include "py/errors.h"
#include "py/register.h"

namespace pyb = pybind11;

// The native half of the package quillrank, which re-exports everything
// registered here. The classes and functions are registered under the
// package's name, so that reprs, pickles and help() call them quillrank.BM25
// and so on, as users import them.
PYBIND11_MODULE(_core, m) {
    quillrank::py::register_errors();
    m.doc() = "The native classes and functions of quillrank; import them from quillrank.";
    m.attr("__version__") = QUILLRANK_VERSION;
    pyb::object own_name = m.attr("__name__");
    m.attr("__name__") = "quillrank";

    quillrank::py::register_threads(m);
    quillrank::py::register_stats(m);
    quillrank::py::register_models(m);

    quillrank::py::guard_calls(m);
    m.attr("__name__") = own_name;
}
