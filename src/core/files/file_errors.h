// Failures of the native file code that the binding layer raises as the
// interpreter's own exception types. Everything else the core throws is a
// standard exception (std::invalid_argument for a file whose entries
// disagree, std::bad_alloc, ...).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillrank {

// A file that is not a plain-data pickle, or is a malformed one
// (pickle.UnpicklingError).
struct FileFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An empty file (EOFError).
struct EndOfFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A system call on `path` failed with `code` (the OSError subclass for
// that errno, naming the caller's path).
struct OsError : std::runtime_error {
    OsError(int code_, std::string path_)
        : std::runtime_error("OS error " + std::to_string(code_)), code(code_), path(std::move(path_)) {}
    int code;
    std::string path;
};

// Bytes that do not decode (UnicodeDecodeError), with the fields the
// interpreter's own decoder would give.
struct TextDecodeError : std::runtime_error {
    TextDecodeError(std::string encoding_, std::string object_, size_t start_, size_t end_, std::string reason_)
        : std::runtime_error(reason_), encoding(std::move(encoding_)), object(std::move(object_)),
          start(start_), end(end_), reason(std::move(reason_)) {}
    std::string encoding;
    std::string object;
    size_t start;
    size_t end;
    std::string reason;
};

// A model file without an entry the class reads (KeyError carrying the key).
struct MissingEntryError : std::runtime_error {
    explicit MissingEntryError(std::string key_) : std::runtime_error(key_), key(std::move(key_)) {}
    std::string key;
};

// A file entry of the wrong type or range (RuntimeError).
struct EntryTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value of the wrong kind where the interpreter's dict() or list() would
// refuse it (TypeError).
struct WrongTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace quillrank
