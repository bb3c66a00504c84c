#include "py/errors.h"

#include <cerrno>

#include "core/errors.h"
#include "core/interrupt.h"

namespace quillrank::py {

namespace pyb = pybind11;

namespace {

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
}

void* release_lock() { return PyGILState_Check() ? PyEval_SaveThread() : nullptr; }

void reacquire_lock(void* state) { PyEval_RestoreThread(static_cast<PyThreadState*>(state)); }

void raise_unpickling_error(const char* message) {
    PyObject* pickle = PyImport_ImportModule("pickle");
    PyObject* error = pickle ? PyObject_GetAttrString(pickle, "UnpicklingError") : nullptr;
    Py_XDECREF(pickle);
    if (!error) return;  // the import's own error stands
    PyErr_SetString(error, message);
    Py_DECREF(error);
}

void raise_os_error(const OsError& e) {
    PyObject* path = PyUnicode_DecodeUTF8(e.path.data(), static_cast<Py_ssize_t>(e.path.size()), "surrogateescape");
    if (!path) return;
    errno = e.code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    Py_DECREF(path);
}

void raise_decode_error(const TextDecodeError& e) {
    PyObject* error = PyUnicodeDecodeError_Create(e.encoding.c_str(), e.object.data(),
                                                  static_cast<Py_ssize_t>(e.object.size()),
                                                  static_cast<Py_ssize_t>(e.start),
                                                  static_cast<Py_ssize_t>(e.end), e.reason.c_str());
    if (!error) return;
    PyErr_SetObject(PyExc_UnicodeDecodeError, error);
    Py_DECREF(error);
}

void raise_key_error(const MissingEntryError& e) {
    PyObject* key = PyUnicode_FromStringAndSize(e.key.data(), static_cast<Py_ssize_t>(e.key.size()));
    if (!key) return;
    PyErr_SetObject(PyExc_KeyError, key);
    Py_DECREF(key);
}

}  // namespace

void register_errors() {
    pyb::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const FileFormatError& e) {
            raise_unpickling_error(e.what());
        } catch (const EndOfFileError& e) {
            PyErr_SetString(PyExc_EOFError, e.what());
        } catch (const OsError& e) {
            raise_os_error(e);
        } catch (const TextDecodeError& e) {
            raise_decode_error(e);
        } catch (const MissingEntryError& e) {
            raise_key_error(e);
        } catch (const EntryTypeError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const WrongTypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        }
    });
    set_interrupt_hook(check_signals);
    set_blocking_hooks(release_lock, reacquire_lock);
}

}  // namespace quillrank::py
