#include "core/files/pickle_writer.h"

#include <cstring>
#include <stdexcept>

#include "core/files/file_io.h"
#include "core/threads/interrupt.h"
#include "core/util/text.h"

namespace quillrank {

namespace {

// The pickler's constants (Modules/_pickle.c).
constexpr size_t frame_target = 64 * 1024;  // a frame ends at the first value past this
constexpr size_t frame_min = 4;             // shorter frames go without a header
constexpr size_t frame_header = 9;
constexpr uint64_t batch = 1000;            // items per APPENDS / SETITEMS
// Buffered bytes go out once there are this many.
constexpr size_t flush_at = 1 << 20;

constexpr char MARK = '(';
constexpr char STOP = '.';
constexpr char BINFLOAT = 'G';
constexpr char BININT = 'J';
constexpr char BININT1 = 'K';
constexpr char BININT2 = 'M';
constexpr char LONG1 = '\x8a';
constexpr char EMPTY_LIST = ']';
constexpr char EMPTY_DICT = '}';
constexpr char APPEND = 'a';
constexpr char APPENDS = 'e';
constexpr char SETITEM = 's';
constexpr char SETITEMS = 'u';
constexpr char BINGET = 'h';
constexpr char LONG_BINGET = 'j';
constexpr char MEMOIZE = '\x94';
constexpr char FRAME = '\x95';
constexpr char SHORT_BINUNICODE = '\x8c';
constexpr char BINUNICODE = 'X';
constexpr char BINUNICODE8 = '\x8d';

void little_endian(char* out, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Index of a shared str in shared_memo_: 0 for "", 1 + code point otherwise.
size_t shared_slot(std::string_view utf8) {
    if (utf8.empty()) return 0;
    if (utf8.size() == 1) return 1 + static_cast<unsigned char>(utf8[0]);
    return 1 + (((static_cast<unsigned char>(utf8[0]) & 0x1f) << 6) | (static_cast<unsigned char>(utf8[1]) & 0x3f));
}

}  // namespace

PickleWriter::PickleWriter(files::OutputFile& out, size_t terms)
    : out_(out), term_memo_(terms, 0), shared_memo_(257, 0) {
    buf_.resize(flush_at + 2 * frame_target);
}

char* PickleWriter::room(size_t n) {
    if (len_ + n > buf_.size()) buf_.resize(len_ + n);
    char* at = buf_.data() + len_;
    len_ += n;
    return at;
}

void PickleWriter::raw(const char* p, size_t n) {
    if (framing_ && frame_start_ < 0) {
        frame_start_ = static_cast<int64_t>(len_);
        room(frame_header);
    }
    std::memcpy(room(n), p, n);
}

void PickleWriter::commit_frame() {
    if (frame_start_ < 0) return;
    const size_t start = static_cast<size_t>(frame_start_);
    const size_t length = len_ - start - frame_header;
    if (length >= frame_min) {
        buf_[start] = FRAME;
        little_endian(&buf_[start + 1], length, 8);
    } else {
        std::memmove(&buf_[start], &buf_[start + frame_header], length);
        len_ -= frame_header;
    }
    frame_start_ = -1;
    if (len_ >= flush_at) flush();
}

void PickleWriter::flush() {
    out_.write(buf_.data(), len_);
    len_ = 0;
    poll_interrupt();
}

void PickleWriter::boundary() {
    if (frame_start_ >= 0 && len_ - static_cast<size_t>(frame_start_) - frame_header >= frame_target) {
        commit_frame();
    }
}

void PickleWriter::begin() {
    raw("\x80\x04", 2);
    framing_ = true;
}

void PickleWriter::finish() {
    raw(STOP);
    commit_frame();
    flush();
}

void PickleWriter::memoize() {
    raw(MEMOIZE);
    ++memo_size_;
}

void PickleWriter::get(uint32_t index) {
    if (index < 256) {
        const char op[2] = {BINGET, static_cast<char>(index)};
        raw(op, 2);
    } else {
        char op[5] = {LONG_BINGET};
        little_endian(op + 1, index, 4);
        raw(op, 5);
    }
}

void PickleWriter::item() {
    if (open_.empty()) {
        boundary();
        return;
    }
    Open& o = open_.back();
    if (!o.value_next && o.size > 1 && o.done % batch == 0) raw(MARK);
    boundary();
}

void PickleWriter::after_value() {
    if (open_.empty()) return;
    Open& o = open_.back();
    if (o.dict && !o.value_next) {
        o.value_next = true;  // that was a key
        return;
    }
    o.value_next = false;
    ++o.done;
    if (o.size == 1) {
        raw(o.dict ? SETITEM : APPEND);
    } else if (o.done % batch == 0 || o.done == o.size) {
        raw(o.dict ? SETITEMS : APPENDS);
    }
}

void PickleWriter::put_float(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    bits = __builtin_bswap64(bits);  // big-endian
    char op[9] = {BINFLOAT};
    std::memcpy(op + 1, &bits, 8);
    raw(op, 9);
}

void PickleWriter::number(double v) {
    item();
    put_float(v);
    after_value();
}

void PickleWriter::count(uint64_t v) {
    item();
    if (v <= 0xff) {
        const char op[2] = {BININT1, static_cast<char>(v)};
        raw(op, 2);
    } else if (v <= 0xffff) {
        char op[3] = {BININT2};
        little_endian(op + 1, v, 2);
        raw(op, 3);
    } else if (v <= 0x7fffffff) {
        char op[5] = {BININT};
        little_endian(op + 1, v, 4);
        raw(op, 5);
    } else {
        // Two's complement, little-endian, with room for the sign bit.
        const size_t bits = 64 - static_cast<size_t>(__builtin_clzll(v));
        const size_t bytes = bits / 8 + 1;
        char op[11] = {LONG1, static_cast<char>(bytes)};
        little_endian(op + 2, v, bytes < 8 ? bytes : 8);
        for (size_t i = 8; i < bytes; ++i) op[2 + i] = 0;
        raw(op, 2 + bytes);
    }
    after_value();
}

void PickleWriter::write_str(std::string_view utf8) {
    const size_t n = utf8.size();
    char header[9];
    size_t header_size;
    if (n <= 0xff) {
        header[0] = SHORT_BINUNICODE;
        header[1] = static_cast<char>(n);
        header_size = 2;
    } else if (n <= 0xffffffffu) {
        header[0] = BINUNICODE;
        little_endian(header + 1, n, 4);
        header_size = 5;
    } else {
        header[0] = BINUNICODE8;
        little_endian(header + 1, n, 8);
        header_size = 9;
    }
    if (n < frame_target) {
        raw(header, header_size);
        raw(utf8.data(), n);
    } else {
        // Large data goes outside any frame, straight to the file.
        commit_frame();
        framing_ = false;
        raw(header, header_size);
        flush();
        out_.write(utf8.data(), n);
        poll_interrupt();
        framing_ = true;
    }
    memoize();
}

void PickleWriter::str_term(uint32_t id, std::string_view utf8) {
    item();
    uint32_t& memo = is_shared_str(utf8) ? shared_memo_[shared_slot(utf8)] : term_memo_.at(id);
    if (memo) {
        get(memo - 1);
    } else {
        write_str(utf8);
        memo = memo_size_;
    }
    after_value();
}

void PickleWriter::str(std::string_view utf8) {
    item();
    if (is_shared_str(utf8)) {
        uint32_t& memo = shared_memo_[shared_slot(utf8)];
        if (memo) {
            get(memo - 1);
        } else {
            write_str(utf8);
            memo = memo_size_;
        }
    } else {
        write_str(utf8);
    }
    after_value();
}

void PickleWriter::begin_list(uint64_t size) {
    item();
    raw(EMPTY_LIST);
    memoize();
    open_.push_back({false, size});
}

void PickleWriter::end_list() {
    if (open_.back().done != open_.back().size) throw std::logic_error("list ended early");
    open_.pop_back();
    after_value();
}

void PickleWriter::begin_dict(uint64_t size) {
    item();
    raw(EMPTY_DICT);
    memoize();
    open_.push_back({true, size});
}

void PickleWriter::end_dict() {
    const Open o = open_.back();
    if (o.done != o.size) throw std::logic_error("dict ended early");
    // The pickler starts a new batch after every full one, even when no
    // items are left for it.
    if (o.size > 1 && o.size % batch == 0) {
        raw(MARK);
        raw(SETITEMS);
    }
    open_.pop_back();
    after_value();
}

void PickleWriter::numbers(const double* v, uint64_t n) {
    begin_list(n);
    if (n <= 1) {
        if (n) number(v[0]);
        end_list();
        return;
    }
    for (uint64_t start = 0; start < n; start += batch) {
        const uint64_t stop = n - start < batch ? n : start + batch;
        raw(MARK);
        for (uint64_t i = start; i < stop; ++i) {
            boundary();
            if (frame_start_ < 0) {
                put_float(v[i]);
                continue;
            }
            // Inside a frame: straight into the buffer.
            uint64_t bits;
            std::memcpy(&bits, &v[i], 8);
            bits = __builtin_bswap64(bits);
            char* at = room(9);
            at[0] = BINFLOAT;
            std::memcpy(at + 1, &bits, 8);
        }
        raw(APPENDS);
    }
    open_.back().done = n;
    end_list();
}

}  // namespace quillrank
