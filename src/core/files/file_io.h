// Reading and writing files by path, as the interpreter's open() would,
// with saves that never leave a partial or stray file behind. Every failed
// system call throws OsError naming the caller's path; long waits (a FIFO
// with no writer) poll for interrupts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quillrank::files {

// open(path, "rb"): a directory is refused with EISDIR; FIFOs and devices
// are read as streams.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Up to n bytes; 0 at the end.
    size_t read(char* out, size_t n);
    // The first n bytes (fewer at the end of a short file), which read()
    // then returns again: a file's kind is told by its first bytes, even on
    // a FIFO. Only before the first read().
    std::string peek(size_t n);
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // The size of a regular file; false for a FIFO or a device.
    bool regular_size(uint64_t& size) const;

private:
    std::string path_;
    int fd_ = -1;
    std::string peeked_;
    size_t peeked_at_ = 0;
};

// open(path, "wb"), made atomic where the target allows it:
//  * an existing file that is not a regular file (a device, a FIFO) is
//    written through, as open() would; a socket or a symlink loop fails as
//    open() fails;
//  * otherwise the bytes go to a new file in the target's directory, which
//    replaces the target only at commit(). On Linux that file has no name
//    until then (O_TMPFILE), so a process killed mid-save leaves nothing;
//    elsewhere it has a short random name that no stale file can collide
//    with, removed on failure.
// A symlink keeps pointing at the file it names, and that file is replaced.
// A replaced file keeps its mode, and its owner and group where the process
// may set them.
class OutputFile {
public:
    // How the bytes of a regular file are kept until commit(): named_only
    // takes the path of systems without O_TMPFILE (for tests).
    enum class Temporary { unnamed_if_possible, named_only };

    explicit OutputFile(const std::string& path, Temporary temporary = Temporary::unnamed_if_possible);
    ~OutputFile();  // without commit(), the target is left as it was
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const char* data, size_t n);
    // Whether bytes already written can be written again (a file of our own
    // until commit(), not a FIFO or device written through), and doing so.
    bool rewritable() const { return !through_; }
    void write_at(uint64_t offset, const char* data, size_t n);
    void commit();
    const std::string& path() const { return path_; }

private:
    void open_unnamed();
    void open_named();
    void link_in();

    std::string path_;      // as the caller gave it, for errors
    std::string dir_;       // directory of the file to replace or create
    std::string name_;      // its name in dir_
    int dir_fd_ = -1;
    int fd_ = -1;
    bool through_ = false;  // writing to the target itself
    bool unnamed_ = false;
    std::string temp_name_; // the named temporary file, when there is one
    bool replace_ = false;  // the target exists
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mode_ = 0;
    bool committed_ = false;
};

}  // namespace quillrank::files
