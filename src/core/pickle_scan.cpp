#include "core/pickle_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quillrank {

namespace {

enum class Arg { none, line, u1, u2, u4, u8, len1, len4u, len4s, len8 };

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
        // Refused opcodes are refused before their arguments are read.
        case 'c': out = {Arg::none, "GLOBAL"}; return true;
        case 'i': out = {Arg::none, "INST"}; return true;
        case 0x93: out = {Arg::none, "STACK_GLOBAL"}; return true;
        case 'o': out = {Arg::none, "OBJ"}; return true;
        case 'R': out = {Arg::none, "REDUCE"}; return true;
        case 'b': out = {Arg::none, "BUILD"}; return true;
        case 0x81: out = {Arg::none, "NEWOBJ"}; return true;
        case 0x92: out = {Arg::none, "NEWOBJ_EX"}; return true;
        case 0x82: out = {Arg::none, "EXT1"}; return true;
        case 0x83: out = {Arg::none, "EXT2"}; return true;
        case 0x84: out = {Arg::none, "EXT4"}; return true;
        case 'P': out = {Arg::none, "PERSID"}; return true;
        case 'Q': out = {Arg::none, "BINPERSID"}; return true;
        case 0x97: out = {Arg::none, "NEXT_BUFFER"}; return true;
        case 0x98: out = {Arg::none, "READONLY_BUFFER"}; return true;
        default: return false;
    }
}

std::string past_end(uint64_t len, uint64_t at) {
    return "a length of " + std::to_string(len) + " bytes at byte " + std::to_string(at) +
           " that runs past the end of the file";
}

std::string memo_index(uint64_t index, uint64_t at) {
    return "a memo index of " + std::to_string(index) + " at byte " + std::to_string(at) +
           " beyond what the file can hold";
}

#ifndef QUILLRANK_READ_CHUNK
#define QUILLRANK_READ_CHUNK (1 << 20)
#endif
// Routine reads start at 4 KiB and double up to this; one opcode that needs
// more may read up to largest_read at once. Small reads matter: big
// short-lived buffers between a model's long-lived ones fragment the heap
// when many small files are loaded.
constexpr uint64_t read_limit = QUILLRANK_READ_CHUNK;
static_assert(read_limit > 0, "reads must make progress");
constexpr uint64_t first_read = read_limit < 4096 ? read_limit : 4096;
constexpr uint64_t largest_read = uint64_t{1} << 26;

}  // namespace

uint64_t PlainDataStream::little_endian(uint64_t at, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{byte(at + i)} << (8 * i);
    return v;
}

void PlainDataStream::refuse(std::string why) {
    state_ = State::refused;
    refusal_ = std::move(why);
}

// The interpreter's unpickler reads a frame whole as soon as it meets it,
// so wherever the walk stops, an open frame must still fit in the file.
void PlainDataStream::stop() { state_ = in_frame_ ? State::closing_frame : State::passing; }

uint64_t PlainDataStream::walk() {
    for (;;) {
        if (state_ == State::passing || state_ == State::refused) return 0;
        if (state_ == State::closing_frame) {
            if (end() >= frame_end_) {
                state_ = State::passing;
            } else if (eof_) {
                refuse(past_end(frame_end_ - frame_at_ - 9, frame_at_));
            } else {
                return frame_end_ - end();
            }
            continue;
        }
        const uint64_t at = at_;
        // The interpreter's unpickler does not follow an opcode across the
        // end of its frame the way a plain walk would; writers end frames
        // between opcodes only, so a crossing is refused outright rather
        // than letting the two readings part ways.
        if (in_frame_ && at == frame_end_) in_frame_ = false;
        const uint64_t avail = end() - at;
        if (avail == 0) {
            if (eof_) {
                stop();
                continue;
            }
            return 1;
        }
        const unsigned char op = byte(at);
        Opcode code;
        if (!lookup(op, code)) {
            stop();
            continue;
        }
        if (code.refused) {
            refuse(std::string(code.refused) + " at byte " + std::to_string(at));
            continue;
        }
        if (op == '.') {
            stop();
            continue;
        }
        if (op == 0x95 && in_frame_) {
            refuse("FRAME inside a frame at byte " + std::to_string(at));
            continue;
        }
        // The whole opcode, argument included, must be in the buffer.
        uint64_t extent = 1;
        size_t width = 0;
        switch (code.arg) {
            case Arg::none: break;
            case Arg::line: {
                const uint64_t from = std::max(at + 1, line_from_);
                const void* nl = std::memchr(buf_.data() + (from - base_), '\n', static_cast<size_t>(end() - from));
                if (!nl) {
                    if (eof_) {
                        stop();
                        continue;
                    }
                    line_from_ = end();
                    return 1;
                }
                extent = static_cast<uint64_t>(static_cast<const char*>(nl) - buf_.data()) + base_ + 1 - at;
                break;
            }
            case Arg::u1: extent = 2; break;
            case Arg::u2: extent = 3; break;
            case Arg::u4: extent = 5; break;
            case Arg::u8: extent = 9; break;
            case Arg::len1: width = 1; break;
            case Arg::len4u: case Arg::len4s: width = 4; break;
            case Arg::len8: width = 8; break;
        }
        uint64_t len = 0;
        if (width > 0) {
            if (avail < 1 + width) {
                if (eof_) {
                    stop();
                    continue;
                }
                return 1 + width - avail;
            }
            len = little_endian(at + 1, width);
            // LONG4's length is signed and the unpickler refuses a negative
            // one itself; BINSTRING's is read unsigned.
            if (code.arg == Arg::len4s && (len & 0x80000000u)) {
                stop();
                continue;
            }
            // Lengths the file cannot hold are refused before the unpickler
            // would set memory aside for them: a few bytes must not cost
            // gigabytes.
            if (len > UINT64_MAX - at - 1 - width) {
                refuse(past_end(len, at));
                continue;
            }
            extent = 1 + width + len;
        }
        if (avail < extent) {
            if (eof_) {
                if (width > 0) {
                    refuse(past_end(len, at));
                } else {
                    stop();
                }
                continue;
            }
            return extent - avail;
        }
        // The unpickler sizes its memo by the largest index it is given; a
        // file can only have memoised fewer objects than it has bytes.
        if (op == 'r') {
            const uint64_t index = little_endian(at + 1, 4);
            if (index >= at) {
                refuse(memo_index(index, at));
                continue;
            }
        } else if (op == 'p') {
            // Writers spell the index as plain decimal digits. The unpickler
            // would also take a sign, spaces, underscores, leading zeros past
            // any sensible length or stop at a NUL, so anything but a short
            // run of digits is refused rather than second-guessed.
            const uint64_t digits = extent - 2;
            bool number = digits > 0 && digits < 20;
            uint64_t index = 0;
            for (uint64_t i = 0; number && i < digits; ++i) {
                const unsigned char ch = byte(at + 1 + i);
                if (ch < '0' || ch > '9') number = false;
                index = index * 10 + static_cast<uint64_t>(ch - '0');
            }
            if (!number) {
                refuse("a PUT memo index at byte " + std::to_string(at) + " that is not a plain number");
                continue;
            }
            if (index >= at) {
                refuse(memo_index(index, at));
                continue;
            }
        }
        if (in_frame_ && at + extent > frame_end_) {
            refuse("opcode at byte " + std::to_string(at) + " crossing the end of its frame");
            continue;
        }
        if (op == 0x95) {
            len = little_endian(at + 1, 8);
            if (len > UINT64_MAX - at - extent) {
                refuse(past_end(len, at));
                continue;
            }
            frame_at_ = at;
            frame_end_ = at + extent + len;
            in_frame_ = true;
        }
        at_ = at + extent;
        line_from_ = 0;
    }
}

void PlainDataStream::read_more(uint64_t missing) {
    // Bytes already handed on are dropped once they are most of the buffer.
    const uint64_t spent = pos_ - base_;
    if (spent >= first_read && spent * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(spent));
        base_ = pos_;
    }
    // An opcode in hand that needs more is read in as few reads as its
    // length allows, and a long one is not searched again read after read;
    // a declared length is not trusted for more than one read.
    next_read_ = next_read_ == 0 ? first_read : std::min(next_read_ * 2, read_limit);
    const uint64_t partial = state_ == State::walking ? end() - at_ : 0;
    const uint64_t cap = std::min(std::max({missing, partial, next_read_}), largest_read);
    const std::string_view got = source_(static_cast<size_t>(cap));
    buf_.insert(buf_.end(), got.begin(), got.end());
    if (got.empty()) eof_ = true;
}

size_t PlainDataStream::fill(size_t want) {
    for (;;) {
        const uint64_t need = walk();
        if (state_ == State::refused) return 0;
        // Bytes up to the next unwalked opcode are checked; after the walk,
        // everything is the unpickler's to report.
        const uint64_t ready = (state_ == State::passing ? end() : at_) - pos_;
        if (ready >= want || (eof_ && state_ == State::passing)) {
            return static_cast<size_t>(std::min<uint64_t>(ready, want));
        }
        read_more(state_ == State::passing ? 0 : need);
    }
}

}  // namespace quillrank
