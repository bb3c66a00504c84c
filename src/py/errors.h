// The native code's failures as the interpreter's own exceptions, and
// Ctrl-C reaching long native loops.
#pragma once

#include <pybind11/pybind11.h>

namespace quillrank::py {

// Registers the translation of the core's error types (UnpicklingError,
// EOFError, the OSError subclass of an errno, UnicodeDecodeError, KeyError,
// RuntimeError, TypeError, MemoryError for a SizeError) and installs the
// interrupt hook, which raises KeyboardInterrupt (or whatever a signal
// handler raises) inside a long read, write or load.
void register_errors();

}  // namespace quillrank::py
