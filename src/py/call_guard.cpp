#include "py/call_guard.h"

#include <cxxabi.h>

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "py/convert.h"

namespace quillrank::py {

namespace pyb = pybind11;

namespace {

// pybind11's dispatcher, and so the guard, are METH_FASTCALL | METH_KEYWORDS.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11 routes every bound function through one dispatcher.
FastCall dispatcher = nullptr;

// The type every pybind11 instance is one of.
PyTypeObject* instance_base = nullptr;

// What a refusal names: the function, and its arguments in order.
struct Signature {
    std::string function;
    std::vector<std::string> args;
};
std::unordered_map<PyObject*, Signature>& signatures() {
    static auto* map = new std::unordered_map<PyObject*, Signature>();
    return *map;
}

// The argument names of pybind11's signature line, "f(self: T, corpus:
// list[list[str]], k: float = 1.5) -> None".
Signature parse_signature(const std::string& doc) {
    Signature sig;
    const size_t open = doc.find('(');
    if (open == std::string::npos) return sig;
    sig.function = doc.substr(0, open);
    int depth = 0;
    std::string piece;
    auto flush = [&] {
        const size_t start = piece.find_first_not_of(' ');
        const size_t colon = piece.find(':');
        sig.args.push_back(start == std::string::npos ? "" : piece.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        piece.clear();
    };
    for (size_t i = open + 1; i < doc.size() && doc[i] != '\n'; ++i) {
        const char c = doc[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}' || (c == ')' && depth > 0)) --depth;
        if (c == ')' && depth < 0) break;
        if (c == ',' && depth == 0) {
            flush();
            continue;
        }
        piece += c;
    }
    if (!piece.empty()) flush();
    return sig;
}

// The name of the argument `top` was passed as.
std::string argument_name(const Signature& sig, PyObject* top, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < positional; ++i) {
        if (args[i] != top) continue;
        if (static_cast<size_t>(i) < sig.args.size() && !sig.args[i].empty()) return sig.args[i];
        return "argument " + std::to_string(i);
    }
    if (kwnames) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (args[positional + i] != top) continue;
            const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, i));
            if (name) return name;
            PyErr_Clear();
        }
    }
    return "";
}

// A refused argument whose loader said where it went wrong gets a short
// TypeError that says so, instead of the repr of every argument.
// Otherwise pybind11's message stays, but its repr() of the arguments is
// cut down to their types once it grows past a screenful.
void shorten_message(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    constexpr Py_ssize_t kLongest = 1000;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Py_ssize_t size = 0;
    const char* text = value && PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &size) : nullptr;
    const char* invoked = text && size > kLongest ? std::strstr(text, "\n\nInvoked with: ") : nullptr;
    if (!invoked) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    std::string out(text, static_cast<size_t>(invoked - text));
    out += "\n\nInvoked with arguments of types: ";
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string name = Py_TYPE(args[i])->tp_name;
        if (name.size() > 80) name = name.substr(0, 77) + "...";
        out += (i ? ", " : "") + name;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_TypeError, out.c_str());
}

// pybind11 names a property's setter "()": the property's name says more.
void name_property(const std::string& property) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    const char* text = value && PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (property.empty() || !text || std::strncmp(text, "(): ", 4) != 0) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        return;
    }
    const std::string out = property + ": " + (text + 4);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_TypeError, out.c_str());
}

void point_at_mismatch(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Mismatch& m = last_mismatch();
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    const auto found = signatures().find(self);
    if (!m.top) {
        shorten_message(args, nargsf, kwnames);
        if (found != signatures().end()) name_property(found->second.function);
        return;
    }
    if (found == signatures().end()) return;
    const Signature& sig = found->second;
    const std::string name = argument_name(sig, m.top, args, nargsf, kwnames);
    if (name.empty()) return;
    std::string text = sig.function.empty() || sig.function == name ? "" : sig.function + "(): ";
    text += name + m.where + ": expected " + m.expected + ", got " + m.got;
    if (m.flat) {
        text += "; " + name + " must be a list of token lists; wrap a single " +
                (name == "queries" ? "query" : "document") + " as [tokens]";
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, text.c_str());
}

PyObject* guarded(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        // Building pybind11's message calls repr() of the arguments, which
        // may be bound functions themselves: each call keeps its own record.
        Mismatch outer = std::move(last_mismatch());
        last_mismatch() = Mismatch();
        PyObject* result = dispatcher(self, args, nargsf, kwnames);
        if (!result) point_at_mismatch(self, args, nargsf, kwnames);
        last_mismatch() = std::move(outer);
        return result;
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must go on unwinding
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception while converting a call's arguments");
    }
    return nullptr;
}

// Whether `object` is a pybind11 instance that no constructor has made:
// BM25.__new__(BM25) alone, or an object that __setstate__ is still loading
// on another thread. (A Python subclass whose __init__ skips the base's is
// refused by pybind11 itself, once __init__ returns.) Its memory holds
// whatever was there before.
bool unmade(PyObject* object) {
    if (!PyObject_TypeCheck(object, instance_base)) return false;
    auto* inst = reinterpret_cast<pyb::detail::instance*>(object);
    if (inst->simple_layout) return !inst->simple_holder_constructed;
    pyb::detail::values_and_holders parts(inst);
    for (const auto& part : parts) {
        if (!part.holder_constructed() && !parts.is_redundant_value_and_holder(part)) return true;
    }
    return false;
}

// The object a method is called on: its first argument, or one passed as
// self= (pybind11 takes that too).
PyObject* method_self(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    if (positional > 0) return args[0];
    if (!kwnames) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "self") == 0) return args[i];
    }
    return nullptr;
}

// A method or property accessor of a class: pybind11 would hand the native
// function the memory of an object no constructor made, so such an object is
// refused before its arguments are even converted.
PyObject* guarded_method(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* object = method_self(args, nargsf, kwnames);
    if (object && unmade(object)) {
        const char* type = Py_TYPE(object)->tp_name;
        const char* dot = std::strrchr(type, '.');
        const std::string name = dot ? dot + 1 : type;
        PyErr_Format(PyExc_TypeError,
                     "%s object is not initialized: it was made by %s.__new__ without __init__. Make one with %s() "
                     "(a subclass's __init__ must call super().__init__()), or load a pickled state into it with "
                     "__setstate__",
                     name.c_str(), name.c_str(), name.c_str());
        return nullptr;
    }
    return guarded(self, args, nargsf, kwnames);
}

template <class F>
PyCFunction as_method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// `property` names a property's accessors, which have no name of their own.
// `method`: a function called on an object of a class, which must have been
// made (every one but those that make it: __init__ and __setstate__).
void guard(PyObject* function, const char* property = nullptr, bool method = false) {
    if (!function || !PyCFunction_Check(function)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    if (def->ml_meth == as_method(dispatcher)) def->ml_meth = method ? as_method(guarded_method) : as_method(guarded);
    PyObject* self = reinterpret_cast<PyCFunctionObject*>(function)->m_self;
    const char* doc = def->ml_doc;
    Signature sig = parse_signature(doc ? doc : "");
    if (property) {
        sig.function = property;
        if (sig.args.size() > 1) sig.args[1] = property;
    }
    if (self) signatures()[self] = std::move(sig);
}

// A class attribute holds a bound function as an instance method, a static
// method or a property's accessors.
void guard_attribute(const std::string& name, pyb::handle value) {
    PyObject* v = value.ptr();
    if (PyInstanceMethod_Check(v)) {
        guard(PyInstanceMethod_GET_FUNCTION(v), nullptr, name != "__init__" && name != "__setstate__");
    } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset", "fdel"}) guard(value.attr(accessor).ptr(), name.c_str(), true);
    } else if (PyObject_TypeCheck(v, &PyStaticMethod_Type)) {
        guard(value.attr("__func__").ptr());
    } else {
        guard(v);
    }
}

}  // namespace

void guard_calls(pyb::module_& module) {
    if (!dispatcher) {
        pyb::cpp_function probe([] {});
        PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(probe.ptr())->m_ml;
        dispatcher = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(def->ml_meth));
        instance_base = reinterpret_cast<PyTypeObject*>(pyb::detail::get_internals().instance_base);
    }
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(module.attr("__dict__"))) {
        pyb::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            for (auto attr : pyb::reinterpret_borrow<pyb::dict>(value.attr("__dict__").attr("copy")())) {
                guard_attribute(pyb::str(attr.first), attr.second);
            }
        } else {
            guard_attribute(pyb::str(item.first), value);
        }
    }
}

}  // namespace quillrank::py
