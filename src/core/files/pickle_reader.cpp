#include "core/files/pickle_reader.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdexcept>

#include "core/files/file_errors.h"
#include "core/files/file_io.h"
#include "core/threads/interrupt.h"
#include "core/util/text.h"

namespace quillrank::plain {

namespace {

#ifndef QUILLRANK_READ_CHUNK
#define QUILLRANK_READ_CHUNK (1 << 17)
#endif
// Reads start small and double up to read_limit: a small file costs little,
// and loading many small files does not leave big holes in the heap. One
// opcode that needs more (a long str) may read up to largest_read at once.
constexpr size_t read_limit = QUILLRANK_READ_CHUNK;
static_assert(read_limit > 0, "reads must make progress");
constexpr size_t first_read = read_limit < 4096 ? read_limit : 4096;
constexpr size_t largest_read = size_t{1} << 26;

// The memo is an array up to about twice the entries it holds; indices
// beyond go to a sorted map, so that a few bytes naming index 2^31 cost
// nothing.
constexpr uint64_t dense_memo_slack = 1024;

// The interpreter refuses longer decimal ints.
constexpr size_t max_int_digits = 4300;

const char* refused_opcode(unsigned char op) {
    switch (op) {
        case 'c': return "GLOBAL";
        case 'i': return "INST";
        case 0x93: return "STACK_GLOBAL";
        case 'o': return "OBJ";
        case 'R': return "REDUCE";
        case 'b': return "BUILD";
        case 0x81: return "NEWOBJ";
        case 0x92: return "NEWOBJ_EX";
        case 0x82: return "EXT1";
        case 0x83: return "EXT2";
        case 0x84: return "EXT4";
        case 'P': return "PERSID";
        case 'Q': return "BINPERSID";
        case 0x97: return "NEXT_BUFFER";
        case 0x98: return "READONLY_BUFFER";
        case 0x8f: return "EMPTY_SET";
        case 0x90: return "ADDITEMS";
        case 0x91: return "FROZENSET";
        default: return nullptr;
    }
}

std::string past_end(uint64_t length, uint64_t at) {
    return "a length of " + std::to_string(length) + " bytes at byte " + std::to_string(at) +
           " that runs past the end of the file";
}

uint64_t little_endian(const char* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, uint32_t cp) {
    // Surrogates are encoded like any other code point, as "surrogatepass" does.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Two's complement, little-endian, in as few bytes as hold the sign.
std::string minimal(std::string bytes) {
    while (bytes.size() > 1) {
        const auto last = static_cast<unsigned char>(bytes.back());
        const auto next = static_cast<unsigned char>(bytes[bytes.size() - 2]);
        if ((last == 0 && !(next & 0x80)) || (last == 0xff && (next & 0x80))) {
            bytes.pop_back();
        } else {
            break;
        }
    }
    return bytes;
}

}  // namespace

PickleReader::PickleReader(files::InputFile& in, Document& doc, Sink& sink) : in_(in), doc_(doc), sink_(sink) {
    doc_.shapes = &sink_;
}

// ---------------------------------------------------------------- input

bool PickleReader::fill(size_t n) {
    while (end_ - pos_ < n) {
        if (eof_) return false;
        if (pos_ > 0 && (pos_ >= first_read || 2 * pos_ >= end_)) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            base_ += pos_;
            end_ -= pos_;
            pos_ = 0;
        }
        next_read_ = next_read_ == 0 ? first_read : std::min(next_read_ * 2, read_limit);
        const size_t missing = n - (end_ - pos_);
        const size_t chunk = std::max(next_read_, std::min(missing, largest_read));
        if (buf_.size() < end_ + chunk) buf_.resize(end_ + chunk);
        const size_t got = in_.read(buf_.data() + end_, chunk);
        end_ += got;
        if (got == 0) eof_ = true;
        poll_interrupt();
    }
    return true;
}

std::string_view PickleReader::take(size_t n) {
    std::string_view v(buf_.data() + pos_, n);
    pos_ += n;
    return v;
}

void PickleReader::truncated() { throw FileFormatError("pickle data was truncated"); }

void PickleReader::refuse(const std::string& why) { throw FileFormatError("not a plain-data model file: " + why); }

std::string_view PickleReader::line(const char* opcode) {
    (void)opcode;
    size_t searched = 0;
    for (;;) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start + searched, '\n', end_ - pos_ - searched);
        if (nl) {
            const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start);
            check_frame(op_at_, 1 + n + 1);
            std::string_view text(start, n);
            pos_ += n + 1;
            return text;
        }
        searched = end_ - pos_;
        if (!fill(searched + 1)) truncated();
    }
}

// `length` bytes that follow an opcode's argument: they may be far more than
// a read, and the file may not hold them all, so nothing is set aside for
// them before they have arrived.
std::string_view PickleReader::counted(uint64_t length, uint64_t at, std::string& scratch) {
    if (length > std::numeric_limits<uint64_t>::max() - offset()) refuse(past_end(length, at));
    check_frame(at, offset() + length - at);
    if (length <= read_limit) {
        if (!fill(static_cast<size_t>(length))) refuse(past_end(length, at));
        return take(static_cast<size_t>(length));
    }
    scratch.clear();
    while (scratch.size() < length) {
        if (!fill(1)) refuse(past_end(length, at));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - scratch.size(), end_ - pos_));
        scratch.append(buf_.data() + pos_, n);
        pos_ += n;
    }
    return scratch;
}

// ---------------------------------------------------------------- frames

void PickleReader::enter_frame(uint64_t at) {
    if (frame_end_) refuse("FRAME inside a frame at byte " + std::to_string(at));
    if (!fill(8)) truncated();
    const uint64_t length = little_endian(buf_.data() + pos_, 8);
    pos_ += 8;
    if (length > std::numeric_limits<uint64_t>::max() - offset()) refuse(past_end(length, at));
    // The interpreter's unpickler reads a frame whole when it meets it: a
    // frame the file cannot hold is refused however early the pickle stops.
    // Nothing is set aside for it beyond the bytes that do arrive.
    if (length > largest_read) {
        uint64_t have = end_ - pos_;
        while (have < length) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(length - have, largest_read));
            if (!fill(static_cast<size_t>(have) + step)) refuse(past_end(length, at));
            have = end_ - pos_;
        }
    } else if (!fill(static_cast<size_t>(length))) {
        refuse(past_end(length, at));
    }
    if (length > 0) frame_end_ = offset() + length;
}

void PickleReader::check_frame(uint64_t at, uint64_t extent) {
    // The interpreter's unpickler does not follow an opcode across the end
    // of its frame the way a plain reading would; writers end frames between
    // opcodes only, so a crossing is refused rather than read one of the two
    // ways.
    if (frame_end_ && at + extent > frame_end_) {
        refuse("opcode at byte " + std::to_string(at) + " crossing the end of its frame");
    }
}

// ---------------------------------------------------------------- stack

void PickleReader::underflow() {
    throw FileFormatError(marks_.empty() ? "unpickling stack underflow" : "unpickling stack underflow (a MARK is in the way)");
}

void PickleReader::push(Value v) { stack_.push_back(v); }

Value PickleReader::pop() {
    if (stack_.size() <= fence()) underflow();
    const Value v = stack_.back();
    stack_.pop_back();
    return v;
}

Value& PickleReader::top() {
    if (stack_.size() <= fence()) underflow();
    return stack_.back();
}

size_t PickleReader::pop_mark() {
    if (marks_.empty()) throw FileFormatError("could not find MARK");
    const size_t m = marks_.back();
    marks_.pop_back();
    return m;
}

// ---------------------------------------------------------------- scalars

Value PickleReader::intern(Kind kind, std::string_view bytes) { return Value::text(kind, doc_.strings.intern(bytes)); }

Value PickleReader::new_bytearray(std::string_view bytes) {
    if (doc_.bytearrays.size() >= std::numeric_limits<uint32_t>::max()) refuse("more than 2^32 - 1 bytearrays");
    doc_.bytearrays.push_back(doc_.strings.intern(bytes));
    return Value::text(Kind::bytearray, static_cast<uint32_t>(doc_.bytearrays.size() - 1));
}

Value PickleReader::decode_str(std::string_view utf8) {
    check_utf8(utf8, /*surrogates=*/true);
    return intern(Kind::str, utf8);
}

// Python 2 strings, read with the unpickler's default encoding.
Value PickleReader::ascii_str(std::string_view bytes, uint64_t at) {
    (void)at;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            throw TextDecodeError("ascii", std::string(bytes), i, i + 1, "ordinal not in range(128)");
        }
    }
    return intern(Kind::str, bytes);
}

Value PickleReader::big_int(std::string_view twos_complement) {
    const std::string b = minimal(std::string(twos_complement.empty() ? std::string_view("\0", 1) : twos_complement));
    if (b.size() <= 8) {
        uint64_t v = little_endian(b.data(), b.size());
        if (b.size() < 8 && (static_cast<unsigned char>(b.back()) & 0x80)) v |= ~uint64_t{0} << (8 * b.size());
        return Value::integer(static_cast<int64_t>(v));
    }
    return intern(Kind::big_integer, b);
}

// Decimal digits, with an optional sign, as pickle writes ints in text.
// Other spellings the unpickler reads (spaces, underscores, octal and hex,
// leading zeros) are refused rather than second-guessed.
Value PickleReader::int_line(std::string_view text, bool bool_spelling, uint64_t at) {
    const bool minus = !text.empty() && text[0] == '-';
    const std::string_view digits = text.substr(!text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0);
    bool plain = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
    if (plain && digits.size() > 1 && digits[0] == '0') {
        // To the unpickler a leading zero means octal, except in "I00" and
        // "I01" (False and True) and in a LONG of zeros.
        const bool zeros = digits.find_first_not_of('0') == std::string_view::npos;
        plain = bool_spelling ? text == "00" || text == "01" : zeros;
    }
    if (!plain) refuse("a number at byte " + std::to_string(at) + " that is not plain decimal digits");
    if (digits.size() > max_int_digits) throw std::invalid_argument("could not convert string to int");
    // INT's own test for a bool: two characters that read as 0 or 1.
    if (bool_spelling && text.size() == 2 && digits.size() <= 2) {
        const int value = digits.size() == 2 ? (digits[0] - '0') * 10 + (digits[1] - '0') : digits[0] - '0';
        if (!minus && (value == 0 || value == 1)) return Value::boolean(value == 1);
        if (minus && value == 0) return Value::boolean(false);
    }
    // Base 2^32 limbs, then two's complement bytes.
    std::vector<uint32_t> limbs;
    for (char c : digits) {
        uint64_t carry = static_cast<uint64_t>(c - '0');
        for (uint32_t& limb : limbs) {
            const uint64_t v = uint64_t{limb} * 10 + carry;
            limb = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        if (carry) limbs.push_back(static_cast<uint32_t>(carry));
    }
    std::string bytes;
    for (uint32_t limb : limbs) {
        for (int k = 0; k < 4; ++k) bytes += static_cast<char>((limb >> (8 * k)) & 0xff);
    }
    bytes += '\0';  // room for the sign
    if (minus) {
        unsigned carry = 1;
        for (char& byte : bytes) {
            const unsigned v = static_cast<unsigned char>(~static_cast<unsigned char>(byte)) + carry;
            byte = static_cast<char>(v & 0xff);
            carry = v >> 8;
        }
    }
    return big_int(bytes);
}

// What repr() writes for a float, and the other forms the unpickler's
// float parser reads: no spaces, underscores or hex.
Value PickleReader::float_line(std::string_view text, uint64_t at) {
    std::string_view body = text;
    bool minus = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        minus = body[0] == '-';
        body.remove_prefix(1);
    }
    auto lower_equals = [&](std::string_view word) {
        if (body.size() != word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            if ((body[i] | 0x20) != word[i]) return false;
        }
        return true;
    };
    double v;
    if (lower_equals("inf") || lower_equals("infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else if (lower_equals("nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else {
        size_t i = 0;
        size_t mantissa_digits = 0;
        while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
        }
        bool ok = mantissa_digits > 0;
        if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
            const size_t from = i;
            while (i < body.size() && is_digit(body[i])) ++i;
            ok = i > from;
        }
        if (!ok || i != body.size()) refuse("a float at byte " + std::to_string(at) + " that is not a plain decimal number");
        // strtod in the C locale rounds correctly; the grammar above has
        // already kept out everything else it would read.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
        const std::string number(body);
        errno = 0;
        v = strtod_l(number.c_str(), nullptr, c_locale);
        // Underflow reads as the nearest value (zero); overflow is the
        // unpickler's OverflowError.
        if (errno == ERANGE && std::isinf(v)) throw std::overflow_error("could not convert string to float");
    }
    return Value::floating(minus ? -v : v);
}

// raw-unicode-escape: bytes are code points below 256, and \uXXXX and
// \UXXXXXXXX escapes only where an odd run of backslashes precedes them.
Value PickleReader::unicode_line(std::string_view text, uint64_t at) {
    (void)at;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '\\') {
            append_utf8(out, c);
            ++i;
            continue;
        }
        const size_t run_start = i;
        while (i < n && text[i] == '\\') {
            out += '\\';
            ++i;
        }
        if (((i - run_start) & 1) == 0 || i >= n || (text[i] != 'u' && text[i] != 'U')) continue;
        out.pop_back();
        const size_t escape_start = i - 1;
        const int count = text[i] == 'u' ? 4 : 8;
        ++i;
        uint32_t cp = 0;
        int got = 0;
        for (; got < count && i < n; ++got, ++i) {
            const char h = text[i];
            int d;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            else break;
            cp = (cp << 4) | static_cast<uint32_t>(d);
        }
        if (got < count) {
            throw TextDecodeError("rawunicodeescape", std::string(text), escape_start, i,
                                  count == 4 ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape");
        }
        if (cp > 0x10ffff) {
            throw TextDecodeError("rawunicodeescape", std::string(text), escape_start, i, "\\Uxxxxxxxx out of range");
        }
        append_utf8(out, cp);
    }
    return intern(Kind::str, out);
}

// STRING: a quoted Python 2 string literal with backslash escapes, read as
// ASCII.
Value PickleReader::string_line(std::string_view text, uint64_t at) {
    if (text.size() < 2 || text.front() != text.back() || (text.front() != '\'' && text.front() != '"')) {
        throw FileFormatError("the STRING opcode argument must be quoted");
    }
    const std::string_view s = text.substr(1, text.size() - 2);
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) throw std::invalid_argument("Trailing \\ in string");
        const char c = s[i];
        switch (c) {
            case '\n': break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'a': out += '\a'; break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                unsigned v = static_cast<unsigned>(c - '0');
                for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
                    v = v * 8 + static_cast<unsigned>(s[++i] - '0');
                }
                out += static_cast<char>(v & 0xff);
                break;
            }
            case 'x': {
                auto hex = [](char h) {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                if (i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                    i += 2;
                    break;
                }
                throw std::invalid_argument("invalid \\x escape at position " + std::to_string(i - 1));
            }
            default:
                out += '\\';
                out += c;
        }
    }
    return ascii_str(out, at);
}

// ---------------------------------------------------------------- containers

// Where a new container will most likely end up, judged from the stack as
// pickle.dump() leaves it: right after its key in a dict being filled, or
// among the items of a list being filled, with or without a MARK between.
void PickleReader::guess_landing(Landing (&likely)[2]) const {
    auto open_node = [&](Value v) -> const Node* {
        if (v.kind != Kind::node) return nullptr;
        const Node& n = doc_.nodes[v.id()];
        return n.uses == 1 ? &n : nullptr;
    };
    const size_t f = fence();
    if (stack_.size() > f) {
        const Value t = stack_.back();
        if (const Node* n = open_node(t); n && n->kind == NodeKind::list) {
            likely[0].parent = t.id();
        } else if (t.kind == Kind::str && stack_.size() >= f + 2) {
            const Value d = stack_[stack_.size() - 2];
            if (const Node* m = open_node(d); m && m->kind == NodeKind::dict) likely[0] = {d.id(), t};
        }
    }
    if (!marks_.empty() && f >= 1) {
        const Value p = stack_[f - 1];
        if (const Node* n = open_node(p)) {
            const size_t items = stack_.size() - f;
            if (n->kind == NodeKind::list) {
                likely[1].parent = p.id();
            } else if (n->kind == NodeKind::dict && items % 2 == 1 && stack_.back().kind == Kind::str) {
                likely[1] = {p.id(), stack_.back()};
            }
        }
    }
}

void PickleReader::give_plain_store(Node& n) {
    n.shape = 0;
    if (n.kind == NodeKind::dict) {
        n.index = static_cast<uint32_t>(doc_.maps.size());
        doc_.maps.emplace_back();
    } else {
        n.index = static_cast<uint32_t>(doc_.seqs.size());
        doc_.seqs.emplace_back();
    }
}

Value PickleReader::make_container(bool dict) {
    Landing likely[2];
    guess_landing(likely);
    if (doc_.nodes.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("too many containers in the file");
    const auto id = static_cast<uint32_t>(doc_.nodes.size());
    Node n{dict ? NodeKind::dict : NodeKind::list, 0, 0, 1, 1, 0};
    sink_.opened(doc_, id, n, likely);
    if (!n.shape) give_plain_store(n);
    doc_.nodes.push_back(n);
    return Value::node(id);
}

// A shaped container becomes the plain list or dict it reads as.
void PickleReader::make_plain(uint32_t id) {
    const Value self = Value::node(id);
    std::vector<Value> items;
    if (doc_.nodes[id].kind == NodeKind::dict) {
        const size_t size = doc_.mapping_size(self);
        items.reserve(2 * size);
        for (size_t i = 0; i < size; ++i) {
            const auto [k, v] = doc_.entry(self, i);
            items.push_back(k);
            items.push_back(v);
        }
    } else {
        const size_t size = doc_.sequence_size(self);
        items.reserve(size);
        for (size_t i = 0; i < size; ++i) items.push_back(doc_.item(self, i));
    }
    sink_.make_plain(doc_, id);
    Node& n = doc_.nodes[id];
    give_plain_store(n);
    (n.kind == NodeKind::dict ? doc_.maps : doc_.seqs)[n.index] = std::move(items);
}

Node& PickleReader::mutable_node(Value target, const char* opcode) {
    if (target.kind != Kind::node || doc_.nodes[target.id()].kind == NodeKind::tuple) {
        refuse(std::string(opcode) + " into a " + doc_.type_name(target) + " at byte " + std::to_string(op_at_));
    }
    Node& n = doc_.nodes[target.id()];
    // Modifying a container that is referenced from elsewhere is how a
    // pickle makes one that contains itself; pickle.dump() writes every
    // container whole before it refers to it again.
    if (n.uses > 1) {
        refuse("a " + std::string(doc_.type_name(target)) + " modified after it was referenced again, at byte " +
               std::to_string(op_at_));
    }
    return n;
}

void PickleReader::deepen(Node& n, Value item) {
    if (item.kind != Kind::node) return;
    const uint8_t d = doc_.nodes[item.id()].depth;
    if (d >= max_depth) {
        refuse("containers nested more than " + std::to_string(max_depth) + " deep at byte " + std::to_string(op_at_));
    }
    if (d + 1 > n.depth) n.depth = static_cast<uint8_t>(d + 1);
}

// pickle.dump() writes a list of floats as MARK, BINFLOAT..., APPENDS in
// batches of a thousand; where the sink takes such a batch as it is, it goes
// to the sink straight instead of through the stack. Anything else ends the
// run, and the floats read so far go on the stack as usual.
bool PickleReader::row_run() {
    if (marks_.empty() || marks_.back() != stack_.size() || stack_.empty()) return false;
    const Value target = stack_.back();
    if (target.kind != Kind::node) return false;
    const Node& n = doc_.nodes[target.id()];
    if (!n.shape || n.uses != 1 || !sink_.takes_floats(n)) return false;
    run_.clear();
    for (;;) {
        if (end_ - pos_ < 9 && !fill(9)) break;
        if (frame_end_ && offset() >= frame_end_) frame_end_ = 0;
        // Whole BINFLOATs in the buffer, and inside the frame.
        const size_t limit = frame_end_ ? static_cast<size_t>(std::min<uint64_t>(end_, frame_end_ - base_)) : end_;
        const char* p = buf_.data() + pos_;
        const char* const stop = buf_.data() + limit;
        while (stop - p >= 9 && *p == 'G') {
            uint64_t bits;
            std::memcpy(&bits, p + 1, 8);
            run_.push_back(__builtin_bswap64(bits));
            p += 9;
        }
        const bool progressed = p != buf_.data() + pos_;
        pos_ = static_cast<size_t>(p - buf_.data());
        // Anything but a float (or one that crosses the frame's end) is the
        // main loop's to read.
        if (!progressed || (p < stop && *p != 'G') || (p < stop && stop - p < 9 && frame_end_ && limit < end_)) break;
    }
    // Not even one whole float (the file or its frame ends inside it): the
    // main loop reads the opcode and says what is wrong with it.
    if (run_.empty()) return false;
    const size_t m = marks_.back();
    const bool appends = fill(1) && buf_[pos_] == 'e' && (marks_.size() < 2 || marks_[marks_.size() - 2] < m);
    if (appends) {
        op_at_ = offset();
        if (frame_end_ && op_at_ >= frame_end_) frame_end_ = 0;
        ++pos_;
        marks_.pop_back();
        const size_t taken = sink_.add_floats(doc_, target.id(), run_.data(), run_.size());
        if (taken < run_.size()) {
            // The rest goes the plain way.
            make_plain(target.id());
            for (size_t j = taken; j < run_.size(); ++j) push({Kind::floating, run_[j]});
            fill_container(target, m, false);
        }
    } else {
        for (uint64_t bits : run_) push({Kind::floating, bits});
    }
    return true;
}

// Adds stack items [from, end) to a list, or key-value pairs to a dict, and
// takes them off the stack.
void PickleReader::fill_container(Value target, size_t from, bool dict) {
    const uint32_t id = target.id();
    const Node& n = mutable_node(target, dict ? "SETITEM" : "APPEND");
    if (dict != (n.kind == NodeKind::dict)) {
        refuse(std::string(dict ? "SETITEM into a list" : "APPEND into a dict") + " at byte " + std::to_string(op_at_));
    }
    const size_t count = stack_.size() - from;
    if (dict) {
        if (count % 2 != 0) throw FileFormatError("odd number of items for SETITEMS");
        // Keys are checked first, so that nothing is added when one is refused.
        for (size_t i = from; i < stack_.size(); i += 2) {
            const Value k = stack_[i];
            if (k.kind != Kind::str && k.kind != Kind::bytes) {
                refuse("a dict key of type " + std::string(doc_.type_name(k)) + " at byte " + std::to_string(op_at_) +
                       "; keys must be str or bytes");
            }
        }
    }
    for (size_t i = from; i < stack_.size(); ++i) deepen(doc_.nodes[id], stack_[i]);
    const size_t taken = n.shape ? sink_.add(doc_, id, stack_.data() + from, count) : 0;
    if (taken < count) {
        if (doc_.nodes[id].shape) make_plain(id);
        const Node& plain = doc_.nodes[id];
        std::vector<Value>& items = (dict ? doc_.maps : doc_.seqs)[plain.index];
        items.insert(items.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from + taken), stack_.end());
    }
    stack_.resize(from);
}

Value PickleReader::make_tuple(size_t from) {
    Node n{NodeKind::tuple, 0, 0, 1, 1, static_cast<uint32_t>(doc_.seqs.size())};
    for (size_t i = from; i < stack_.size(); ++i) deepen(n, stack_[i]);
    doc_.seqs.emplace_back(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
    stack_.resize(from);
    doc_.nodes.push_back(n);
    return Value::node(static_cast<uint32_t>(doc_.nodes.size() - 1));
}

// ---------------------------------------------------------------- memo

// Memo entries take 8 bytes: the kind in the top four bits (0 for an empty
// slot), an id or a small int below; a float or a large int goes to a side
// array.
uint64_t PickleReader::memo_word(Value v) {
    const uint64_t tag = static_cast<uint64_t>(v.kind) + 1;
    const bool narrow = (v.kind == Kind::integer && v.as_int() >= 0 && v.bits < (uint64_t{1} << 59)) ||
                        (v.kind != Kind::integer && v.kind != Kind::floating);
    if (narrow) return tag << 60 | v.bits;
    memo_wide_.push_back(v);
    return uint64_t{0xf} << 60 | (memo_wide_.size() - 1);
}

Value PickleReader::memo_value(uint64_t word) const {
    const uint64_t tag = word >> 60;
    const uint64_t payload = word & ((uint64_t{1} << 60) - 1);
    if (tag == 0xf) return memo_wide_[payload];
    return {static_cast<Kind>(tag - 1), payload};
}

void PickleReader::memo_put(uint64_t index) {
    const uint64_t word = memo_word(top());
    if (index < memo_.size() || index < 2 * memo_len_ + dense_memo_slack) {
        if (index >= memo_.size()) memo_.grow(index + 1, 0);
        if (memo_[index] == 0) ++memo_len_;
        memo_[index] = word;
        return;
    }
    if (far_memo_.insert_or_assign(index, word).second) ++memo_len_;
}

void PickleReader::memo_get(uint64_t index) {
    uint64_t word = index < memo_.size() ? memo_[index] : 0;
    if (word == 0) {
        const auto it = far_memo_.find(index);
        if (it == far_memo_.end()) throw FileFormatError("Memo value not found at index " + std::to_string(index));
        word = it->second;
    }
    const Value v = memo_value(word);
    if (v.kind == Kind::node) {
        Node& n = doc_.nodes[v.id()];
        if (n.uses < std::numeric_limits<uint32_t>::max()) ++n.uses;
    }
    push(v);
}

// Writers spell a PUT or GET index as plain decimal digits; the unpickler
// would also take a sign, spaces, underscores or leading zeros.
uint64_t PickleReader::memo_index_line(std::string_view digits, uint64_t at) {
    const bool plain = !digits.empty() && digits.size() < 20 && std::all_of(digits.begin(), digits.end(), is_digit) &&
                       (digits.size() == 1 || digits[0] != '0');
    if (!plain) refuse("a memo index at byte " + std::to_string(at) + " that is not a plain number");
    uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

// ---------------------------------------------------------------- the loop

Value PickleReader::read() {
    std::string scratch;
    for (;;) {
        if (!fill(1)) {
            // The unpickler's words for a file that ends between opcodes.
            throw EndOfFileError("Ran out of input");
        }
        op_at_ = offset();
        if (frame_end_ && op_at_ >= frame_end_) frame_end_ = 0;
        const auto op = static_cast<unsigned char>(buf_[pos_]);
        if (op == 'G' && row_run()) continue;
        if (const char* name = refused_opcode(op)) refuse(std::string(name) + " at byte " + std::to_string(op_at_));
        ++pos_;
        // A fixed-size argument: all of it, inside the frame.
        auto arg = [&](size_t n) -> const char* {
            check_frame(op_at_, 1 + n);
            if (!fill(n)) truncated();
            const char* p = buf_.data() + pos_;
            pos_ += n;
            return p;
        };
        auto length_of = [&](size_t width) -> uint64_t { return little_endian(arg(width), width); };
        switch (op) {
            case '(': marks_.push_back(stack_.size()); break;
            case '.': {
                check_frame(op_at_, 1);
                const Value top = pop();
                sink_.finish(doc_);
                return top;
            }
            case '0':
                if (!marks_.empty() && marks_.back() == stack_.size()) {
                    marks_.pop_back();
                } else {
                    pop();
                }
                break;
            case '1': stack_.resize(pop_mark()); break;
            case '2': {
                const Value v = top();
                if (v.kind == Kind::node) {
                    Node& n = doc_.nodes[v.id()];
                    if (n.uses < std::numeric_limits<uint32_t>::max()) ++n.uses;
                }
                push(v);
                break;
            }
            case 'N': push({}); break;
            case 0x88: push(Value::boolean(true)); break;
            case 0x89: push(Value::boolean(false)); break;
            case 'I': push(int_line(line("INT"), true, op_at_)); break;
            case 'L': {
                std::string_view text = line("LONG");
                if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
                push(int_line(text, false, op_at_));
                break;
            }
            case 'F': push(float_line(line("FLOAT"), op_at_)); break;
            case 'J': push(Value::integer(static_cast<int32_t>(static_cast<uint32_t>(length_of(4))))); break;
            case 'K': push(Value::integer(static_cast<int64_t>(length_of(1)))); break;
            case 'M': push(Value::integer(static_cast<int64_t>(length_of(2)))); break;
            case 0x8a: {
                const uint64_t n = length_of(1);
                push(big_int(counted(n, op_at_, scratch)));
                break;
            }
            case 0x8b: {
                const uint64_t n = length_of(4);
                if (n & 0x80000000u) throw FileFormatError("LONG pickle has negative byte count");
                push(big_int(counted(n, op_at_, scratch)));
                break;
            }
            case 'G': {
                uint64_t bits;
                std::memcpy(&bits, arg(8), 8);
                push({Kind::floating, __builtin_bswap64(bits)});
                break;
            }
            case 'S': push(string_line(line("STRING"), op_at_)); break;
            case 'V': push(unicode_line(line("UNICODE"), op_at_)); break;
            case 'T': {
                const uint64_t n = length_of(4);
                push(ascii_str(counted(n, op_at_, scratch), op_at_));
                break;
            }
            case 'U': {
                const uint64_t n = length_of(1);
                push(ascii_str(counted(n, op_at_, scratch), op_at_));
                break;
            }
            case 'X': {
                const uint64_t n = length_of(4);
                push(decode_str(counted(n, op_at_, scratch)));
                break;
            }
            case 0x8c: {
                const uint64_t n = length_of(1);
                push(decode_str(counted(n, op_at_, scratch)));
                break;
            }
            case 0x8d: {
                const uint64_t n = length_of(8);
                push(decode_str(counted(n, op_at_, scratch)));
                break;
            }
            case 'B': {
                const uint64_t n = length_of(4);
                push(intern(Kind::bytes, counted(n, op_at_, scratch)));
                break;
            }
            case 'C': {
                const uint64_t n = length_of(1);
                push(intern(Kind::bytes, counted(n, op_at_, scratch)));
                break;
            }
            case 0x8e: {
                const uint64_t n = length_of(8);
                push(intern(Kind::bytes, counted(n, op_at_, scratch)));
                break;
            }
            case 0x96: {
                const uint64_t n = length_of(8);
                push(new_bytearray(counted(n, op_at_, scratch)));
                break;
            }
            case ')': push(make_tuple(stack_.size())); break;
            case 't': {
                const size_t m = pop_mark();
                push(make_tuple(m));
                break;
            }
            case 0x85:
            case 0x86:
            case 0x87: {
                const size_t n = op - 0x84u;
                if (stack_.size() < fence() + n) underflow();
                push(make_tuple(stack_.size() - n));
                break;
            }
            case ']': push(make_container(false)); break;
            case '}': push(make_container(true)); break;
            case 'l':
            case 'd': {
                const size_t m = pop_mark();
                if (op == 'd' && (stack_.size() - m) % 2 != 0) throw FileFormatError("odd number of items for DICT");
                // The container is judged by where it lands, below its items.
                std::vector<Value> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
                stack_.resize(m);
                const Value c = make_container(op == 'd');
                const size_t from = stack_.size();
                stack_.insert(stack_.end(), items.begin(), items.end());
                fill_container(c, from, op == 'd');
                push(c);
                break;
            }
            case 'a': {
                if (stack_.size() < fence() + 2) underflow();
                fill_container(stack_[stack_.size() - 2], stack_.size() - 1, false);
                break;
            }
            case 'e': {
                const size_t m = pop_mark();
                if (m <= fence() || m == 0) underflow();
                fill_container(stack_[m - 1], m, false);
                break;
            }
            case 's': {
                if (stack_.size() < fence() + 3) underflow();
                fill_container(stack_[stack_.size() - 3], stack_.size() - 2, true);
                break;
            }
            case 'u': {
                const size_t m = pop_mark();
                if (m <= fence() || m == 0) underflow();
                fill_container(stack_[m - 1], m, true);
                break;
            }
            case 'p': memo_put(memo_index_line(line("PUT"), op_at_)); break;
            case 'q': memo_put(length_of(1)); break;
            case 'r': memo_put(length_of(4)); break;
            case 0x94: memo_put(memo_len_); break;
            case 'g': memo_get(memo_index_line(line("GET"), op_at_)); break;
            case 'h': memo_get(length_of(1)); break;
            case 'j': memo_get(length_of(4)); break;
            case 0x80: {
                const uint64_t proto = length_of(1);
                if (proto > 5) throw std::invalid_argument("unsupported pickle protocol: " + std::to_string(proto));
                break;
            }
            case 0x95: enter_frame(op_at_); break;
            default: {
                char key[8];
                if (op >= 0x20 && op <= 0x7e && op != '\'' && op != '\\') {
                    std::snprintf(key, sizeof key, "%c", op);
                } else {
                    std::snprintf(key, sizeof key, "\\x%02x", op);
                }
                throw FileFormatError(std::string("invalid load key, '") + key + "'.");
            }
        }
    }
}

}  // namespace quillrank::plain
