#include "py/plain_objects.h"

#include <array>
#include <vector>

namespace quillrank::py {

namespace pyb = pybind11;
using plain::Kind;
using plain::NodeKind;
using plain::Value;

namespace {

PyObject* checked(PyObject* o) {
    if (!o) throw pyb::error_already_set();
    return o;
}

class Builder {
public:
    explicit Builder(const plain::Document& doc) : doc_(doc) {}

    // A new reference.
    PyObject* build(Value v) {
        switch (v.kind) {
            case Kind::none: Py_RETURN_NONE;
            case Kind::boolean: return checked(PyBool_FromLong(static_cast<long>(v.bits)));
            case Kind::integer: return checked(PyLong_FromLongLong(v.as_int()));
            case Kind::floating: return checked(PyFloat_FromDouble(v.as_double()));
            case Kind::big_integer:
            case Kind::str:
            case Kind::bytes:
            case Kind::bytearray: return once(v, [&] { return text(v); });
            case Kind::node: break;
        }
        if (doc_.shared(v)) return once(v, [&] { return container(v); });
        return container(v);
    }

private:
    // One object for every reference to the same value, as the
    // interpreter's unpickler makes through its memo: a few bytes that refer
    // to a long text (or a big container) many times then cost the memory
    // of one copy, not of one copy each. Texts are interned by their bytes,
    // so equal str, bytes and ints also share an object where the file
    // spelled them apart, which no one can tell from the unpickler's result
    // as they are immutable; a bytearray value is one BYTEARRAY of the file,
    // so equal ones made apart stay apart.
    template <class Make>
    PyObject* once(Value v, Make make) {
        std::vector<pyb::object>& cache = cache_[static_cast<size_t>(v.kind)];
        if (cache.empty()) cache.resize(v.kind == Kind::node ? doc_.nodes.size()
                                        : v.kind == Kind::bytearray ? doc_.bytearrays.size()
                                                                    : doc_.strings.size());
        pyb::object& cached = cache[v.id()];
        if (!cached) cached = pyb::reinterpret_steal<pyb::object>(make());
        return cached.inc_ref().ptr();
    }

    PyObject* text(Value v) {
        const std::string_view s = doc_.text(v);
        switch (v.kind) {
            case Kind::big_integer:
                return checked(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                                                     /*little_endian=*/1, /*is_signed=*/1));
            case Kind::str:
                return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
            case Kind::bytes: return checked(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
            default: return checked(PyByteArray_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        }
    }

    PyObject* container(Value v) {
        if (doc_.is_mapping(v)) {
            pyb::object dict = pyb::reinterpret_steal<pyb::object>(checked(PyDict_New()));
            for (size_t i = 0, n = doc_.mapping_size(v); i < n; ++i) {
                const auto [k, value] = doc_.entry(v, i);
                pyb::object key = pyb::reinterpret_steal<pyb::object>(build(k));
                pyb::object item = pyb::reinterpret_steal<pyb::object>(build(value));
                if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) != 0) throw pyb::error_already_set();
            }
            return dict.release().ptr();
        }
        const size_t n = doc_.sequence_size(v);
        const bool tuple = doc_.node(v).kind == NodeKind::tuple;
        pyb::object seq = pyb::reinterpret_steal<pyb::object>(
            checked(tuple ? PyTuple_New(static_cast<Py_ssize_t>(n)) : PyList_New(static_cast<Py_ssize_t>(n))));
        for (size_t i = 0; i < n; ++i) {
            PyObject* item = build(doc_.item(v, i));
            if (tuple) {
                PyTuple_SET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i), item);
            } else {
                PyList_SET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i), item);
            }
        }
        return seq.release().ptr();
    }

    const plain::Document& doc_;
    // By Kind: the objects made so far, by string, bytearray or node id.
    std::array<std::vector<pyb::object>, static_cast<size_t>(Kind::node) + 1> cache_;
};

}  // namespace

pyb::object to_python(const plain::Document& doc, Value v) {
    Builder builder(doc);
    return pyb::reinterpret_steal<pyb::object>(builder.build(v));
}

}  // namespace quillrank::py
