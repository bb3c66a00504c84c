#include "core/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "core/files/file_errors.h"
#include "core/threads/interrupt.h"
#include "core/util/random.h"
#include "core/util/text.h"

namespace quillrank::files {

namespace {

// A system call that a signal may interrupt: the interrupt hook runs (and
// may abandon the call by throwing) before it is tried again.
template <class Call>
auto retrying(Call call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
        poll_interrupt();
    }
}

// The same, letting other threads run while it waits: reading a FIFO may
// wait for a writer that is a thread of this very process.
template <class Call>
auto waiting(Call call) -> decltype(call()) {
    return retrying([&] {
        int code;
        decltype(call()) r;
        {
            Blocking blocking;
            r = call();
            code = errno;
        }
        errno = code;
        return r;
    });
}

[[noreturn]] void fail(int code, const std::string& path) { throw OsError(code, path); }

std::string dirname_of(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string basename_of(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string read_link(const std::string& link, const std::string& path) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) fail(errno, path);
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// A short name that nothing else chooses: hidden, random, well within
// NAME_MAX whatever the target's own name.
std::string temporary_name() {
    char name[32];
    std::snprintf(name, sizeof name, ".%016llx.tmp", static_cast<unsigned long long>(random_u64()));
    return name;
}

void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---------------------------------------------------------------- InputFile

InputFile::InputFile(const std::string& path) : path_(path) {
    check_utf8(path);
    fd_ = waiting([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd_ < 0) fail(errno, path_);
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        const int code = errno;
        close_quietly(fd_);
        fail(code, path_);
    }
    if (S_ISDIR(st.st_mode)) {
        close_quietly(fd_);
        fail(EISDIR, path_);
    }
}

InputFile::~InputFile() { close_quietly(fd_); }

size_t InputFile::read(char* out, size_t n) {
    if (peeked_at_ < peeked_.size()) {
        const size_t k = std::min(n, peeked_.size() - peeked_at_);
        std::memcpy(out, peeked_.data() + peeked_at_, k);
        peeked_at_ += k;
        return k;
    }
    const ssize_t got = waiting([&] { return ::read(fd_, out, n); });
    if (got < 0) fail(errno, path_);
    return static_cast<size_t>(got);
}

std::string InputFile::peek(size_t n) {
    std::string head(n, '\0');
    size_t have = 0;
    while (have < n) {
        const ssize_t got = waiting([&] { return ::read(fd_, &head[have], n - have); });
        if (got < 0) fail(errno, path_);
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    head.resize(have);
    peeked_ = head;
    peeked_at_ = 0;
    return head;
}

bool InputFile::regular_size(uint64_t& size) const {
    struct stat st;
    if (fstat(fd_, &st) != 0) fail(errno, path_);
    if (!S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// ---------------------------------------------------------------- OutputFile

OutputFile::OutputFile(const std::string& path, Temporary temporary) : path_(path) {
    check_utf8(path);
    if (path.empty()) fail(ENOENT, path_);
    if (path.back() == '/') {
        // Only a directory can be named so, and open() will not write one.
        struct stat st;
        if (stat(path.c_str(), &st) == 0) fail(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR, path_);
        fail(errno == ENOENT ? EISDIR : errno, path_);
    }

    // Follow the links that name the target, as open() does.
    std::string target = path;
    struct stat st;
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) fail(errno, path_);
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (hops == 40) fail(ELOOP, path_);
        const std::string link = read_link(target, path_);
        target = link[0] == '/' ? link : dirname_of(target) + "/" + link;
    }

    if (exists) {
        if (S_ISDIR(st.st_mode)) fail(EISDIR, path_);
        if (!S_ISREG(st.st_mode)) {
            fd_ = retrying([&] { return ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); });
            if (fd_ < 0) fail(errno, path_);
            through_ = true;
            return;
        }
        // Replacing needs no write permission on the file itself, but
        // writing it would: refuse as open() would.
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(errno, path_);
        replace_ = true;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
        mode_ = st.st_mode;
    }

    dir_ = dirname_of(target);
    name_ = basename_of(target);
    dir_fd_ = retrying([&] { return ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (dir_fd_ < 0) fail(errno, path_);
    if (temporary == Temporary::unnamed_if_possible) open_unnamed();
    if (fd_ < 0) open_named();
}

void OutputFile::open_unnamed() {
#ifdef O_TMPFILE
    fd_ = retrying([&] { return ::openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666); });
    if (fd_ < 0) {
        // Kernels and file systems without O_TMPFILE say so in several ways.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOTDIR) return;
        fail(errno, path_);
    }
    // Giving the file a name later goes through /proc.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    if (access(proc.c_str(), F_OK) != 0) {
        close_quietly(fd_);
        return;
    }
    unnamed_ = true;
#endif
}

void OutputFile::open_named() {
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name();
        fd_ = retrying([&] { return ::openat(dir_fd_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666); });
        if (fd_ >= 0) {
            temp_name_ = name;
            return;
        }
        if (errno != EEXIST || attempt == 100) fail(errno, path_);
    }
}

OutputFile::~OutputFile() {
    close_quietly(fd_);
    if (!committed_ && !temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
    close_quietly(dir_fd_);
}

void OutputFile::write(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t put = retrying([&] { return ::write(fd_, data, n); });
        if (put < 0) fail(errno, path_);
        data += put;
        n -= static_cast<size_t>(put);
        // A signal that cuts a write short (a FIFO drained slowly) ends it
        // with what was written rather than with EINTR.
        if (n > 0) poll_interrupt();
    }
}

void OutputFile::write_at(uint64_t offset, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t put = retrying([&] { return ::pwrite(fd_, data, n, static_cast<off_t>(offset)); });
        if (put < 0) fail(errno, path_);
        data += put;
        offset += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
}

void OutputFile::link_in() {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    if (!replace_) {
        if (linkat(AT_FDCWD, proc.c_str(), dir_fd_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
        if (errno != EEXIST) fail(errno, path_);
        // Created meanwhile by someone else: replace it like any other.
    }
    // No call links a file over another, so it gets a name of its own first;
    // only a kill between these two calls can leave that name behind.
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name();
        if (linkat(AT_FDCWD, proc.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_name_ = name;
            break;
        }
        if (errno != EEXIST || attempt == 100) fail(errno, path_);
    }
}

void OutputFile::commit() {
    if (through_) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) fail(errno, path_);
        committed_ = true;
        return;
    }
    if (replace_) {
        // A process may hand a file to another owner only where it is
        // privileged, and to another group only among its own: keep what
        // can be kept. The mode goes last, as changing the owner clears
        // set-id bits.
        if (fchown(fd_, uid_, gid_) != 0) (void)!fchown(fd_, static_cast<uid_t>(-1), gid_);
        if (fchmod(fd_, mode_ & 07777) != 0) fail(errno, path_);
    }
    if (unnamed_) link_in();
    if (!temp_name_.empty() && renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
        fail(errno, path_);  // the destructor removes the temporary name
    }
    committed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail(errno, path_);
}

}  // namespace quillrank::files
