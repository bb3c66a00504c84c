/*
 * Turns the positions given to remove_documents into native integers while the interpreter lock is
 * held, so the removal can run without it.
 */
#include "py/changes.h"

#include <string>

namespace quillrank::py {

// One line each, as every method's: the type stub says the rest.
const char* const kAddDocumentsDoc = "Add documents";
const char* const kRemoveDocumentsDoc = "Remove documents";

std::vector<uint64_t> document_positions(pyb::handle src) {
    std::vector<uint64_t> out;
    size_t i = 0;
    for (pyb::handle item : pyb::iter(src)) {
        if (!PyIndex_Check(item.ptr())) {
            throw pyb::type_error("positions[" + std::to_string(i) + "]: expected int, got " +
                                  std::string(Py_TYPE(item.ptr())->tp_name));
        }
        const pyb::int_ value = pyb::reinterpret_steal<pyb::int_>(PyNumber_Index(item.ptr()));
        if (!value) throw pyb::error_already_set();
        const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
        // The all-ones value is also what 2**64 - 1 converts to, so only a pending error marks a
        // failure: -1 and 2**64 both end here.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw pyb::index_error("position " + std::string(pyb::str(value)) + " is out of range");
        }
        out.push_back(v);
        // Counts the item even when no check is due, since i also names the item in the TypeError.
        if (++i % 65536 == 0 && PyErr_CheckSignals() != 0) throw pyb::error_already_set();
    }
    return out;
}

}  // namespace quillrank::py
