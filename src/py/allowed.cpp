/*
 * Turns a Python object into filters the core can use, holding it to the document count as it
 * goes. The entry point first decides whether the object is one filter or a list with one per
 * query, then hands each filter to a single converter. That converter tries forms in a fixed
 * order: text is refused, then come ranges, lists of bools, buffers and at last plain iteration.
 * Each form fills a fresh AllowedDocs, and bad input leaves as a C++ exception that pybind11
 * raises in Python.
 */
#include "py/allowed.h"

#include <cstring>
#include <string>

#include "py/calls.h"

namespace quillrank::py {

namespace {

// Python's bool, and NumPy's, whose scalars are not ints.
bool is_bool(PyObject* o) {
    if (PyBool_Check(o)) return true;
    // Comparing type names avoids importing NumPy; its bool scalar has gone by both names across
    // releases.
    const char* name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

std::string type_of(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Takes the position as text, so that a value too large for 64 bits can be described in words.
[[noreturn]] void refuse_position(const std::string& name, const std::string& position, uint64_t n_docs) {
    throw pyb::index_error(name + " holds position " + position + ", out of range for " + std::to_string(n_docs) +
                           " documents");
}

void add_position(AllowedDocs& out, int64_t v, const std::string& name, uint64_t n_docs) {
    // Negative positions do not count from the end as Python indexes do: -1 is refused, and with
    // no documents every position is.
    if (v < 0 || static_cast<uint64_t>(v) >= n_docs) refuse_position(name, std::to_string(v), n_docs);
    out.add(static_cast<uint64_t>(v), n_docs);
}

// An item of an iterable of positions: an int, or anything with __index__
// but a bool.
void add_item(AllowedDocs& out, PyObject* item, const std::string& name, uint64_t n_docs) {
    // Python's bool has __index__, so without this test True would pass as position 1.
    if (is_bool(item)) throw pyb::type_error(name + " mixes bools with positions; a mask is a list of bools alone");
    pyb::object index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(item));
    if (!index) {
        PyErr_Clear();
        throw pyb::type_error(name + " holds a " + type_of(item) + "; positions are ints");
    }
    // Overflow is reported through the flag with no exception set, so it is tested first. A result
    // of -1 is also a legitimate value, and only PyErr_Occurred tells it from a failure.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) refuse_position(name, overflow < 0 ? "below -2**63" : "past 2**63 - 1", n_docs);
    if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    add_position(out, v, name, n_docs);
}

void check_mask_length(uint64_t length, const std::string& name, uint64_t n_docs) {
    if (length != n_docs) {
        throw pyb::value_error(name + " is a mask of " + std::to_string(length) + " entries but there are " +
                               std::to_string(n_docs) + " documents");
    }
}

// An array (anything with the buffer interface) of one dimension: bools
// are a mask, ints positions. False when `o` has no buffer.
bool from_buffer(PyObject* o, AllowedDocs& out, const std::string& name, uint64_t n_docs) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    // Releases the view on every way out below, the throws included.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    if (view.ndim != 1) {
        throw pyb::value_error(name + " is an array of " + std::to_string(view.ndim) +
                               " dimensions; a filter has one");
    }
    // The buffer protocol reads a missing format as unsigned bytes.
    std::string format = view.format ? view.format : "B";
    // Native order and sizes only ("@", "=", or "<" on this little-endian
    // machine's terms, which NumPy's native arrays use).
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.erase(0, 1);
    const char* bytes = static_cast<const char*>(view.buf);
    const Py_ssize_t n = view.shape[0], stride = view.strides[0], size = view.itemsize;
    if (format == "?") {
        // The length is checked before the bit words are allocated.
        check_mask_length(static_cast<uint64_t>(n), name, n_docs);
        out.is_mask = out.as_bits = true;
        out.mask_size = static_cast<uint64_t>(n);
        // One bit per document, rounded up to whole words: 130 entries take 3 words, and entry 70
        // is bit 6 of word 1.
        out.bits.assign(static_cast<size_t>((n + 63) / 64), 0);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (bytes[i * stride]) out.bits[static_cast<size_t>(i / 64)] |= uint64_t{1} << (i % 64);
        }
        return true;
    }
    // The letter gives only the signedness. The width comes from itemsize, since "l" is 4 or 8
    // bytes depending on the platform.
    const bool is_signed = format.size() == 1 && std::strchr("bhilqn", format[0]) != nullptr;
    const bool is_unsigned = format.size() == 1 && std::strchr("BHILQN", format[0]) != nullptr;
    // A big-endian ">i" keeps its prefix, so it is two characters long and refused here, as are
    // floats and records. An array of floats is refused even when it is empty.
    if ((!is_signed && !is_unsigned) || size < 1 || size > 8) {
        throw pyb::type_error(name + " is an array of \"" + format +
                              "\" items; a filter holds int positions or is a mask of bools");
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint64_t raw = 0;
        // Copied bytewise because a strided item may be unaligned; narrow items land in the low
        // bytes of raw.
        std::memcpy(&raw, bytes + i * stride, static_cast<size_t>(size));
        // Extends the sign of narrow items: an int8 of -1 arrives as 0xFF, has bit 7 set, and
        // gains ones from bit 8 up to become -1 in 64 bits.
        if (is_signed && size < 8 && (raw >> (8 * size - 1) & 1)) raw |= ~uint64_t{0} << (8 * size);
        // Checked while still unsigned, as a value of 2**63 or more would turn negative in the
        // cast below and be reported wrongly.
        if (!is_signed && raw >= n_docs) refuse_position(name, std::to_string(raw), n_docs);
        add_position(out, static_cast<int64_t>(raw), name, n_docs);
    }
    return true;
}

// A range's positions: its first and last decide whether all are in range.
void from_range(PyObject* o, AllowedDocs& out, const std::string& name, uint64_t n_docs) {
    auto field = [&](const char* attr) {
        pyb::object v = pyb::reinterpret_borrow<pyb::object>(o).attr(attr);
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow) refuse_position(name, "of a range past 2**63", n_docs);
        return static_cast<int64_t>(x);
    };
    const int64_t start = field("start"), step = field("step");
    const Py_ssize_t length = PyObject_Length(o);
    if (length < 0) throw pyb::error_already_set();
    if (length == 0) return;
    // |step| x (length - 1) stays within the range's own ends.
    const int64_t last = start + step * static_cast<int64_t>(length - 1);
    // The largest position goes first, then the smallest: range(10, 0, -3) has 4 items and last =
    // 1, so 10 is checked before 1.
    add_position(out, step > 0 ? last : start, name, n_docs);
    add_position(out, step > 0 ? start : last, name, n_docs);
    // Needs no checks, as everything lies between the two ends. Both ends are added again here, so
    // this relies on add accepting a repeated position.
    for (Py_ssize_t i = 0; i < length; ++i) out.add(static_cast<uint64_t>(start + step * i), n_docs);
}

AllowedDocs one_filter(PyObject* o, const std::string& name, uint64_t n_docs) {
    AllowedDocs out;
    // Must come first: bytes and bytearray have a buffer of unsigned bytes, which would otherwise
    // be read as positions.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) {
        throw pyb::type_error(name + " is a " + type_of(o) + "; a filter holds int positions or is a mask of bools");
    }
    if (PyRange_Check(o)) {
        from_range(o, out, name, n_docs);
        return out;
    }
    // The first item alone decides between mask and positions; a later item of the other kind is
    // refused. An empty list falls through and becomes a filter with no positions.
    if ((PyList_Check(o) || PyTuple_Check(o)) && PySequence_Fast_GET_SIZE(o) > 0 &&
        is_bool(PySequence_Fast_GET_ITEM(o, 0))) {
        check_mask_length(static_cast<uint64_t>(PySequence_Fast_GET_SIZE(o)), name, n_docs);
        // Bools run no code as they are read: the list keeps its length.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(o, i);
            if (!is_bool(item)) {
                throw pyb::type_error(name + " mixes a " + type_of(item) + " with bools; a mask is bools alone");
            }
            out.add_entry(PyObject_IsTrue(item) == 1);
        }
        return out;
    }
    if (from_buffer(o, out, name, n_docs)) return out;
    pyb::object items = pyb::reinterpret_steal<pyb::object>(PyObject_GetIter(o));
    if (!items) {
        PyErr_Clear();
        throw pyb::type_error(name + " is a " + type_of(o) + "; a filter holds int positions or is a mask of bools");
    }
    // PyIter_Next returns null both at the end and on an error, hence the check after the loop.
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        pyb::object item = pyb::reinterpret_steal<pyb::object>(raw);
        add_item(out, item.ptr(), name, n_docs);
    }
    if (PyErr_Occurred()) throw pyb::error_already_set();
    return out;
}

// Whether `o` is a list of filters: a list or tuple whose first item is an
// iterable (neither an int, a bool nor text), or an array of two dimensions.
bool per_query(PyObject* o, Py_ssize_t& count) {
    if (PyList_Check(o) || PyTuple_Check(o)) {
        count = PySequence_Fast_GET_SIZE(o);
        // An empty list is one filter without positions, not a list of zero filters.
        if (count == 0) return false;
        PyObject* first = PySequence_Fast_GET_ITEM(o, 0);
        const bool text = PyUnicode_Check(first) || PyBytes_Check(first) || PyByteArray_Check(first);
        // An array has __index__ too, but is iterable, as no int is.
        return !is_bool(first) && !text && (Py_TYPE(first)->tp_iter != nullptr || PySequence_Check(first));
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    // Arrays of other dimensions count as one filter, and from_buffer refuses those that are not
    // one-dimensional.
    const bool rows = view.ndim == 2;
    if (rows) count = view.shape[0];
    PyBuffer_Release(&view);
    return rows;
}

}  // namespace

std::vector<AllowedDocs> allowed_filters(pyb::handle allowed, size_t n_queries, uint64_t n_docs) {
    std::vector<AllowedDocs> out;
    PyObject* o = allowed.ptr();
    if (o == Py_None) return out;
    Py_ssize_t count = 0;
    if (!per_query(o, count)) {
        out.push_back(one_filter(o, "allowed", n_docs));
        return out;
    }
    // Compared before any filter is converted, so a wrong count fails early.
    if (static_cast<size_t>(count) != n_queries) {
        throw pyb::value_error("allowed has " + std::to_string(count) + " filters but there are " +
                               std::to_string(n_queries) + " queries");
    }
    pyb::object items = pyb::reinterpret_steal<pyb::object>(PyObject_GetIter(o));
    if (!items) throw pyb::error_already_set();
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        pyb::object item = pyb::reinterpret_steal<pyb::object>(raw);
        // The size before the push is this filter's index, so errors name it, as in allowed[2]. A
        // None in the list is a TypeError, not an absent filter.
        out.push_back(one_filter(item.ptr(), "allowed[" + std::to_string(out.size()) + "]", n_docs));
    }
    if (PyErr_Occurred()) throw pyb::error_already_set();
    // A list that changed length as its filters were read.
    if (out.size() != n_queries) {
        throw pyb::value_error("allowed has " + std::to_string(out.size()) + " filters but there are " +
                               std::to_string(n_queries) + " queries");
    }
    return out;
}

std::vector<AllowedDocs> allowed_filters(const Base& model, pyb::handle allowed, size_t n_queries) {
    if (allowed.is_none()) return {};
    // Only the count is taken inside reading(); the conversion, which may run Python code, comes
    // after it.
    const uint64_t n_docs = reading(model, [&] { return model.doc_n; });
    return allowed_filters(allowed, n_queries, n_docs);
}

}  // namespace quillrank::py
