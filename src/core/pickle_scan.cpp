#include "core/pickle_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quillrank {

namespace {

enum class Arg { none, line, two_lines, u1, u2, u4, s4, u8, len1, len4u, len4s, len8 };

struct Opcode {
    Arg arg;
    const char* refused;  // why the opcode is refused, or nullptr
};

// The pickle opcodes of protocols 0 to 5 and how their arguments are laid out.
bool lookup(unsigned char op, Opcode& out) {
    switch (op) {
        case '(': case '.': case '0': case '1': case '2': case 'N': case 'a': case 'd':
        case '}': case 'e': case 'l': case ']': case 's': case 't': case ')': case 'u':
        case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90:
        case 0x91: case 0x94:
            out = {Arg::none, nullptr};
            return true;
        case 'F': case 'I': case 'L': case 'S': case 'V': case 'g': case 'p':
            out = {Arg::line, nullptr};
            return true;
        case 'K': case 'h': case 'q': case 0x80:
            out = {Arg::u1, nullptr};
            return true;
        case 'M':
            out = {Arg::u2, nullptr};
            return true;
        case 'J': case 'j': case 'r':
            out = {Arg::u4, nullptr};
            return true;
        case 'G': case 0x95:
            out = {Arg::u8, nullptr};
            return true;
        case 'U': case 'C': case 0x8c: case 0x8a:
            out = {Arg::len1, nullptr};
            return true;
        // BINSTRING's length is read unsigned, LONG4's signed.
        case 'X': case 'B': case 'T':
            out = {Arg::len4u, nullptr};
            return true;
        case 0x8b:
            out = {Arg::len4s, nullptr};
            return true;
        case 0x8d: case 0x8e: case 0x96:
            out = {Arg::len8, nullptr};
            return true;
        case 'c': out = {Arg::two_lines, "GLOBAL"}; return true;
        case 'i': out = {Arg::two_lines, "INST"}; return true;
        case 0x93: out = {Arg::none, "STACK_GLOBAL"}; return true;
        case 'o': out = {Arg::none, "OBJ"}; return true;
        case 'R': out = {Arg::none, "REDUCE"}; return true;
        case 'b': out = {Arg::none, "BUILD"}; return true;
        case 0x81: out = {Arg::none, "NEWOBJ"}; return true;
        case 0x92: out = {Arg::none, "NEWOBJ_EX"}; return true;
        case 0x82: out = {Arg::u1, "EXT1"}; return true;
        case 0x83: out = {Arg::u2, "EXT2"}; return true;
        case 0x84: out = {Arg::u4, "EXT4"}; return true;
        case 'P': out = {Arg::line, "PERSID"}; return true;
        case 'Q': out = {Arg::none, "BINPERSID"}; return true;
        case 0x97: out = {Arg::none, "NEXT_BUFFER"}; return true;
        case 0x98: out = {Arg::none, "READONLY_BUFFER"}; return true;
        default: return false;
    }
}

// Buffered reading from a chunk source, with the few moves the walk needs.
class Reader {
public:
    // 64 KiB: small files, the common case when loading often, stay cheap.
    explicit Reader(const ChunkSource& source) : source_(source), buf_(1 << 16) {}

    bool byte(unsigned char& c) {
        if (pos_ == len_ && !refill()) return false;
        c = static_cast<unsigned char>(buf_[pos_++]);
        return true;
    }
    bool little_endian(size_t bytes, uint64_t& v) {
        v = 0;
        for (size_t i = 0; i < bytes; ++i) {
            unsigned char c;
            if (!byte(c)) return false;
            v |= uint64_t{c} << (8 * i);
        }
        return true;
    }
    bool skip(uint64_t n) {
        while (n > 0) {
            if (pos_ == len_ && !refill()) return false;
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
            pos_ += k;
            n -= k;
        }
        return true;
    }
    bool skip_line() {
        for (;;) {
            if (pos_ == len_ && !refill()) return false;
            const void* nl = std::memchr(buf_.data() + pos_, '\n', len_ - pos_);
            if (nl) {
                pos_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
                return true;
            }
            pos_ = len_;
        }
    }
    uint64_t offset() const { return consumed_ + pos_; }
    // Reads a line without its newline; a longer line is consumed but only
    // its first `limit` bytes kept.
    bool line(std::string& out, size_t limit) {
        for (;;) {
            unsigned char c;
            if (!byte(c)) return false;
            if (c == '\n') return true;
            if (out.size() < limit) out.push_back(static_cast<char>(c));
        }
    }
private:
    bool refill() {
        consumed_ += len_;
        pos_ = 0;
        len_ = source_(buf_.data(), buf_.size());
        return len_ > 0;
    }

    const ChunkSource& source_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t len_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace

std::string find_code_opcode(const ChunkSource& source) {
    Reader r(source);
    // The interpreter's unpickler reads a frame as one block and does not
    // follow an opcode across its end the way a plain walk would; writers
    // end frames between opcodes only, so a crossing is refused outright
    // rather than letting the two readings part ways.
    bool in_frame = false;
    uint64_t frame_at = 0;
    uint64_t frame_end = 0;
    // Lengths the file cannot hold are refused before the unpickler would
    // set memory aside for them: a few bytes must not cost gigabytes.
    auto past_end = [](uint64_t len, uint64_t at) {
        return "a length of " + std::to_string(len) + " bytes at byte " + std::to_string(at) +
               " that runs past the end of the file";
    };
    auto crossing = [](uint64_t at) {
        return "opcode at byte " + std::to_string(at) + " crossing the end of its frame";
    };
    // Wherever the walk stops, an open frame must fit in the file: the
    // unpickler reads a frame whole as soon as it meets it.
    auto done = [&](std::string verdict) {
        if (verdict.empty() && in_frame && frame_end > r.offset() && !r.skip(frame_end - r.offset())) {
            return past_end(frame_end - frame_at - 9, frame_at);
        }
        return verdict;
    };
    for (;;) {
        const uint64_t at = r.offset();
        if (in_frame && at == frame_end) in_frame = false;
        unsigned char op;
        if (!r.byte(op)) return done({});
        Opcode code;
        if (!lookup(op, code)) return done({});
        if (code.refused) return std::string(code.refused) + " at byte " + std::to_string(at);
        if (op == '.') return done({});
        if (op == 0x95 && in_frame) return "FRAME inside a frame at byte " + std::to_string(at);
        uint64_t len = 0;
        bool ok = true;
        bool beyond = false;
        auto payload = [&](size_t width) {
            if (!r.little_endian(width, len)) return false;
            beyond = !r.skip(len);
            return !beyond;
        };
        // The unpickler sizes its memo by the largest index it is given; a
        // file can only have memoised fewer objects than it has bytes.
        if (op == 'r') {
            uint64_t index = 0;
            if (!r.little_endian(4, index)) return done({});
            if (index >= at) return "a memo index of " + std::to_string(index) + " at byte " + std::to_string(at) +
                                   " beyond what the file can hold";
            if (in_frame && r.offset() > frame_end) return crossing(at);
            continue;
        }
        if (op == 'p') {
            // Writers spell the index as plain decimal digits. The unpickler
            // would also take a sign, spaces, underscores, leading zeros past
            // any sensible length or stop at a NUL, so anything but a short
            // run of digits is refused rather than second-guessed.
            std::string digits;
            if (!r.line(digits, 20)) return done({});
            bool number = !digits.empty() && digits.size() < 20;
            uint64_t index = 0;
            for (char ch : digits) {
                if (ch < '0' || ch > '9') {
                    number = false;
                    break;
                }
                index = index * 10 + static_cast<uint64_t>(ch - '0');
            }
            if (!number) return "a PUT memo index at byte " + std::to_string(at) + " that is not a plain number";
            if (index >= at) {
                return "a memo index of " + std::to_string(index) + " at byte " + std::to_string(at) +
                       " beyond what the file can hold";
            }
            if (in_frame && r.offset() > frame_end) return crossing(at);
            continue;
        }
        switch (code.arg) {
            case Arg::none: break;
            case Arg::line: ok = r.skip_line(); break;
            case Arg::two_lines: ok = r.skip_line() && r.skip_line(); break;
            case Arg::u1: ok = r.skip(1); break;
            case Arg::u2: ok = r.skip(2); break;
            case Arg::u4: case Arg::s4: ok = r.skip(4); break;
            case Arg::u8: ok = op == 0x95 ? r.little_endian(8, len) : r.skip(8); break;
            case Arg::len1: ok = payload(1); break;
            case Arg::len4u: ok = payload(4); break;
            case Arg::len4s:
                // A negative length is refused by the unpickler itself.
                ok = r.little_endian(4, len) && !(len & 0x80000000u);
                if (ok) {
                    beyond = !r.skip(len);
                    ok = !beyond;
                }
                break;
            case Arg::len8: ok = payload(8); break;
        }
        if (beyond) return past_end(len, at);
        if (!ok) return done({});
        if (in_frame && r.offset() > frame_end) return crossing(at);
        if (op == 0x95) {
            frame_at = at;
            frame_end = r.offset() + len;
            if (frame_end < len) return past_end(len, at);
            in_frame = true;
        }
    }
}

std::string find_code_opcode(const char* data, size_t n) {
    size_t offset = 0;
    const ChunkSource memory = [&](char* buf, size_t cap) -> size_t {
        const size_t k = std::min(cap, n - offset);
        std::memcpy(buf, data + offset, k);
        offset += k;
        return k;
    };
    return find_code_opcode(memory);
}

}  // namespace quillrank
