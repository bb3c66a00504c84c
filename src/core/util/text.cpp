/*
 * Checks and classifies UTF-8 text, and renders terms readably for messages. Two decoders work
 * independently: quote_term uses utf8_length, which answers only valid or not, while check_utf8
 * uses decode_at, which also tells how many bytes are at fault and why. Both reject overlong forms
 * and values above U+10FFFF; only decode_at can be told to let encoded surrogates through. No
 * state is kept between calls.
 */
#include "core/util/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/files/file_errors.h"

namespace quillrank {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c < 0xe0) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c < 0xf0) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c < 0xf5) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    // Keeps the payload bits of the lead byte: 0x7f >> 3 is 0x0f for a three-byte sequence.
    unsigned cp = c & (0x7f >> n);
    for (size_t j = 1; j < n; ++j) {
        const auto d = static_cast<unsigned char>(s[i + j]);
        if ((d & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    // Lead and continuation bytes alone do not rule out overlong forms: E0 80 80 decodes to 0,
    // below min 0x800, and is refused here.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return 0;
    return n;
}

}  // namespace

// Quotes and backslashes are escaped as well as control bytes, so an escape in the result cannot
// be confused with the term's own text. An invalid byte is escaped alone and scanning resumes at
// the next one: FF 41 gives '\xffA'.
std::string quote_term(std::string_view term) {
    std::string out = "'";
    for (size_t i = 0; i < term.size();) {
        const auto c = static_cast<unsigned char>(term[i]);
        const size_t n = utf8_length(term, i);
        if (n == 1 && c >= 0x20 && c != 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else if (n > 1) {
            out.append(term.data() + i, n);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            i += 1;
            continue;
        }
        i += n;
    }
    out += "'";
    return out;
}


namespace {

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Where the interpreter's UTF-8 decoder (Objects/stringlib/codecs.h) stops
// at the sequence starting at s[i], as the length of the bytes it names in
// its error: 0 when the sequence is valid.
struct Stop {
    size_t length;  // 0: valid, with `size` bytes
    size_t size;
    const char* reason;
};

// Needs i < s.size(). The order of the tests decides the reported length and reason: E2 82 at the
// end of the input is unexpected end of data over 2 bytes, but E2 41 is an invalid continuation
// byte over 1.
Stop decode_at(std::string_view s, size_t i, bool surrogates) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t left = s.size() - i;
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c < 0x80) return {0, 1, nullptr};
    if (c < 0xc2) return {1, 0, "invalid start byte"};
    if (c < 0xe0) {
        if (left < 2) return {left, 0, "unexpected end of data"};
        if (!continuation(at(1))) return {1, 0, "invalid continuation byte"};
        return {0, 2, nullptr};
    }
    if (c < 0xf0) {
        // An encoded surrogate (ED A0..BF xx) is an error the handler may
        // pass, but only as a whole three-byte sequence.
        const bool surrogate_lead = c == 0xed && left >= 2 && at(1) >= 0xa0 && continuation(at(1));
        if (surrogates && surrogate_lead && left >= 3 && continuation(at(2))) return {0, 3, nullptr};
        if (left < 2) return {left, 0, "unexpected end of data"};
        const unsigned char c2 = at(1);
        if (!continuation(c2) || (c == 0xe0 && c2 < 0xa0) || (c == 0xed && c2 >= 0xa0)) {
            return {1, 0, "invalid continuation byte"};
        }
        if (left < 3) return {left, 0, "unexpected end of data"};
        if (!continuation(at(2))) return {2, 0, "invalid continuation byte"};
        return {0, 3, nullptr};
    }
    if (c < 0xf5) {
        if (left < 2) return {left, 0, "unexpected end of data"};
        const unsigned char c2 = at(1);
        // These second-byte limits stand in for decoding the value: F0 80..8F would be overlong,
        // F4 90..BF would pass U+10FFFF.
        if (!continuation(c2) || (c == 0xf0 && c2 < 0x90) || (c == 0xf4 && c2 >= 0x90)) {
            return {1, 0, "invalid continuation byte"};
        }
        if (left < 3) return {left, 0, "unexpected end of data"};
        if (!continuation(at(2))) return {2, 0, "invalid continuation byte"};
        if (left < 4) return {left, 0, "unexpected end of data"};
        if (!continuation(at(3))) return {3, 0, "invalid continuation byte"};
        return {0, 4, nullptr};
    }
    return {1, 0, "invalid start byte"};
}

}  // namespace

void check_utf8(std::string_view bytes, bool surrogates) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        // ASCII runs are the common case: eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            // A set top bit marks a non-ASCII byte; i stays at the word's start and the byte loop
            // below finds the exact place.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        if (i == n) return;
        const Stop stop = decode_at(bytes, i, surrogates);
        if (stop.length) {
            throw TextDecodeError("utf-8", std::string(bytes), i, i + stop.length, stop.reason);
        }
        i += stop.size;
    }
}

// True for the empty string and for one character up to U+00FF, which CPython keeps as shared
// objects. Expects valid UTF-8, since the second byte is not looked at: C3 A9 gives true, two
// ASCII letters false.
bool is_shared_str(std::string_view utf8) {
    if (utf8.size() <= 1) return true;
    const auto c = static_cast<unsigned char>(utf8[0]);
    return utf8.size() == 2 && (c == 0xc2 || c == 0xc3);
}

}  // namespace quillrank
