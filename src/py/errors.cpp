/*
 * Turns the core's C++ exceptions into Python ones and lets native loops notice signals.
 * register_errors() installs a translator, which picks a Python exception for each core error
 * type, and then the hooks through which the core polls for signals and gives up the interpreter
 * lock around blocking waits. The helpers that raise leave the Python error indicator set and
 * return normally, so they need the interpreter lock.
 */
#include "py/errors.h"

#include <cerrno>
#include <chrono>

#include "core/util/checked_size.h"
#include "core/files/file_errors.h"
#include "core/threads/interrupt.h"
#include "core/threads/model_lock.h"
#include "model/Base.h"

namespace quillrank::py {

namespace pyb = pybind11;

namespace {

// Set once by register_errors() before the hook that reads it is installed.
unsigned long main_thread = 0;

// Long native work polls often; without the interpreter lock, taking it to
// look costs more than the look, so a poll goes through at most this often.
// Only the main thread ever runs signal handlers, so other threads never look.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
thread_local std::chrono::steady_clock::time_point last_poll{};

// A caller holding the interpreter lock looks on every call; the time limit and the thread test
// apply only without it. A handler's exception leaves as a C++ exception, which unwinds the native
// loop.
void check_signals() {
    if (PyGILState_Check()) {
        if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
        return;
    }
    if (PyThread_get_thread_ident() != main_thread) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll < kPollInterval) return;
    last_poll = now;
    const PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() == 0) {
        PyGILState_Release(state);
        return;
    }
    // Fetched while the interpreter lock is held; the exception object takes
    // that lock again itself when it is finally destroyed.
    pyb::error_already_set error;
    // Released by hand before the throw, so the stack unwinds with the lock in the state the
    // caller had.
    PyGILState_Release(state);
    throw error;
}

// Asks threading rather than taking the current thread, since the module may be imported from
// another one.
unsigned long main_thread_ident() {
    pyb::module_ threading = pyb::module_::import("threading");
    return threading.attr("main_thread")().attr("ident").cast<unsigned long>();
}

// Null means the calling thread did not hold the lock, so there is nothing to take back.
void* release_lock() { return PyGILState_Check() ? PyEval_SaveThread() : nullptr; }

// Needs the non-null state that release_lock() returned, on the same thread.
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
    // Set only after the path is decoded, since that call could change errno. The code selects the
    // subclass: ENOENT gives FileNotFoundError.
    errno = e.code;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    Py_DECREF(path);
}

// Built as an object because UnicodeDecodeError takes five arguments, not just a message. If
// building it fails, that failure's own error stands.
void raise_decode_error(const TextDecodeError& e) {
    PyObject* error = PyUnicodeDecodeError_Create(e.encoding.c_str(), e.object.data(),
                                                  static_cast<Py_ssize_t>(e.object.size()),
                                                  static_cast<Py_ssize_t>(e.start),
                                                  static_cast<Py_ssize_t>(e.end), e.reason.c_str());
    if (!error) return;
    PyErr_SetObject(PyExc_UnicodeDecodeError, error);
    Py_DECREF(error);
}

// The key itself becomes the exception's argument. A key that is not UTF-8 leaves the decoding
// error set instead.
void raise_key_error(const MissingEntryError& e) {
    PyObject* key = PyUnicode_FromStringAndSize(e.key.data(), static_cast<Py_ssize_t>(e.key.size()));
    if (!key) return;
    PyErr_SetObject(PyExc_KeyError, key);
    Py_DECREF(key);
}

}  // namespace

// An exception that matches no clause leaves the lambda, and pybind11 passes it to the next
// translator.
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
        } catch (const BusyError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const SizeError& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const NotImplemented& e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what());
        }
    });
    // Must come before the hook: with the ident still 0, polls made without the interpreter lock
    // would return without looking.
    main_thread = main_thread_ident();
    set_interrupt_hook(check_signals);
    set_blocking_hooks(release_lock, reacquire_lock);
}

}  // namespace quillrank::py
