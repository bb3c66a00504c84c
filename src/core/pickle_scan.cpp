#include "core/pickle_scan.h"

#include <cstdint>
#include <cstring>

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
        case 'X': case 'B':
            out = {Arg::len4u, nullptr};
            return true;
        case 'T': case 0x8b:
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

uint64_t little_endian(const unsigned char* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::string find_code_opcode(const char* data, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < n) {
        const unsigned char op = p[i];
        const size_t at = i++;
        Opcode code;
        if (!lookup(op, code)) return {};
        if (code.refused) {
            return std::string(code.refused) + " at byte " + std::to_string(at);
        }
        if (op == '.') return {};
        auto skip = [&](uint64_t count) {
            if (count > n - i) return false;
            i += static_cast<size_t>(count);
            return true;
        };
        auto skip_line = [&]() {
            const void* nl = std::memchr(p + i, '\n', n - i);
            if (!nl) return false;
            i = static_cast<size_t>(static_cast<const unsigned char*>(nl) - p) + 1;
            return true;
        };
        bool ok = true;
        switch (code.arg) {
            case Arg::none: break;
            case Arg::line: ok = skip_line(); break;
            case Arg::two_lines: ok = skip_line() && skip_line(); break;
            case Arg::u1: ok = skip(1); break;
            case Arg::u2: ok = skip(2); break;
            case Arg::u4: case Arg::s4: ok = skip(4); break;
            case Arg::u8: ok = skip(8); break;
            case Arg::len1:
                ok = i < n && (++i, skip(p[i - 1]));
                break;
            case Arg::len4u:
            case Arg::len4s: {
                if (n - i < 4) return {};
                uint64_t len = little_endian(p + i, 4);
                i += 4;
                if (code.arg == Arg::len4s && (len & 0x80000000u)) return {};  // negative: refused later
                ok = skip(len);
                break;
            }
            case Arg::len8: {
                if (n - i < 8) return {};
                const uint64_t len = little_endian(p + i, 8);
                i += 8;
                ok = skip(len);
                break;
            }
        }
        if (!ok) return {};
    }
    return {};
}

}  // namespace quillrank
