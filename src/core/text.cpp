/*
 * Renders a term for a message one UTF-8 sequence at a time: a helper measures the sequence at
 * each position, and the loop copies it or escapes a single byte in hex.
 */
#include "core/text.h"

#include <cstdio>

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
    // Payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for n of 2, 3 or 4.
    unsigned cp = c & (0x7f >> n);
    for (size_t j = 1; j < n; ++j) {
        const auto d = static_cast<unsigned char>(s[i + j]);
        if ((d & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms get this far: e0 80 80 decodes to 0, below its min of 0x800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) return 0;
    return n;
}

}  // namespace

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
            // n is 0 for an invalid byte, so advancing by n would never end.
            i += 1;
            continue;
        }
        i += n;
    }
    out += "'";
    return out;
}

}  // namespace quillrank
