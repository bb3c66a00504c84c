#include "py/call_guard.h"

#include <cxxabi.h>

#include <new>

namespace quillrank::py {

namespace pyb = pybind11;

namespace {

// pybind11's dispatcher, and so the guard, are METH_FASTCALL | METH_KEYWORDS.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

// pybind11 routes every bound function through one dispatcher.
FastCall dispatcher = nullptr;

PyObject* guarded(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        return dispatcher(self, args, nargsf, kwnames);
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must go on unwinding
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception while converting a call's arguments");
    }
    return nullptr;
}

void guard(PyObject* function) {
    if (!function || !PyCFunction_Check(function)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    if (def->ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatcher))) {
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded));
    }
}

// A class attribute holds a bound function as an instance method, a static
// method or a property's accessors.
void guard_attribute(pyb::handle value) {
    PyObject* v = value.ptr();
    if (PyInstanceMethod_Check(v)) {
        guard(PyInstanceMethod_GET_FUNCTION(v));
    } else if (PyObject_TypeCheck(v, &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset", "fdel"}) guard(value.attr(accessor).ptr());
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
    }
    for (auto item : pyb::reinterpret_borrow<pyb::dict>(module.attr("__dict__"))) {
        pyb::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            for (auto attr : pyb::reinterpret_borrow<pyb::dict>(value.attr("__dict__").attr("copy")())) {
                guard_attribute(attr.second);
            }
        } else {
            guard_attribute(value);
        }
    }
}

}  // namespace quillrank::py
