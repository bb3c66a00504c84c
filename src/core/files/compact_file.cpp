#include "core/files/compact_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "core/files/file_errors.h"
#include "core/files/file_io.h"
#include "core/threads/interrupt.h"
#include "core/threads/parallel.h"

#define XXH_INLINE_ALL
#include "xxhash/xxhash.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "compact files are read and written in place: little-endian hosts only");

namespace quillrank::compact {

namespace {

template <class T>
void put(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <class T>
T get(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

size_t aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Where the header keeps the file's size.
constexpr size_t kFileSizeAt = 24;

// Measures and checksums what a producer writes.
class HashSink : public Sink {
public:
    HashSink() { XXH3_64bits_reset(&state_); }
    void write(const char* data, size_t n) override {
        XXH3_64bits_update(&state_, data, n);
        bytes += n;
        // Hashing runs at gigabytes a second; a poll per step is plenty.
        if ((bytes_since_poll_ += n) >= (64u << 20)) {
            bytes_since_poll_ = 0;
            poll_interrupt();
        }
    }
    uint64_t digest() { return XXH3_64bits_digest(&state_); }
    uint64_t bytes = 0;

private:
    XXH3_state_t state_;
    uint64_t bytes_since_poll_ = 0;
};

// Gathers small writes (a producer may write value by value) into large
// ones.
class Buffered : public Sink {
public:
    explicit Buffered(Sink& to) : to_(to) { buf_.reserve(kCapacity); }
    void write(const char* data, size_t n) override {
        if (buf_.size() + n > kCapacity) flush();
        if (n >= kCapacity) {
            to_.write(data, n);
        } else {
            buf_.append(data, n);
        }
    }
    void flush() {
        if (!buf_.empty()) to_.write(buf_.data(), buf_.size());
        buf_.clear();
    }

private:
    static constexpr size_t kCapacity = 1 << 18;
    Sink& to_;
    std::string buf_;
};

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("corrupt compact model file: " + what); }

uint64_t checksum(const char* p, size_t n) {
    // In steps, so that a large file answers Ctrl-C while it is checked.
    constexpr size_t kStep = 8u << 20;
    if (n <= kStep) return XXH3_64bits(p, n);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (size_t at = 0; at < n; at += kStep) {
        XXH3_64bits_update(&state, p + at, std::min(kStep, n - at));
        poll_interrupt();
    }
    return XXH3_64bits_digest(&state);
}

bool all_zero(const char* p, uint64_t n) {
    // Padding is under 64 bytes in a file this module writes; a crafted gap
    // may be as long as the file, so it is scanned in steps that poll.
    constexpr uint64_t kStep = 8u << 20;
    for (uint64_t at = 0; at < n; at += kStep) {
        const uint64_t len = std::min(kStep, n - at);
        if (std::any_of(p + at, p + at + len, [](char c) { return c != 0; })) return false;
        if (len == kStep) poll_interrupt();
    }
    return true;
}

}  // namespace

bool has_magic(const char* p, size_t n) { return n >= sizeof kMagic && std::memcmp(p, kMagic, sizeof kMagic) == 0; }

bool has_cut_magic(const char* p, size_t n) {
    return n > 0 && n < sizeof kMagic && std::memcmp(p, kMagic, n) == 0;
}

int magic_distance(const char* p, size_t n) {
    if (n < sizeof kMagic) return -1;
    int bits = 0;
    for (size_t i = 0; i < sizeof kMagic; ++i) {
        bits += __builtin_popcount(static_cast<unsigned char>(p[i] ^ kMagic[i]));
    }
    return bits;
}

bool near_magic(const char* p, size_t n) {
    const int bits = magic_distance(p, n);
    return bits > 0 && bits <= kNearMagicBits;
}

std::string near_magic_note(const char* p, size_t n) {
    const int bits = magic_distance(p, n);
    return "it looks like a damaged compact model file: its first 8 bytes are " + std::to_string(bits) +
           (bits == 1 ? " bit" : " bits") + " away from the compact file signature";
}

uint64_t declared_size(const char* p) { return get<uint64_t>(p + kFileSizeAt); }

Block heap_block(size_t n) {
    void* p = std::aligned_alloc(kAlign, aligned(std::max<size_t>(n, 1)));
    if (!p) throw std::bad_alloc();
    Block b;
    b.data = static_cast<char*>(p);
    b.size = n;
    b.owner = std::shared_ptr<const void>(p, [](const void* q) { std::free(const_cast<void*>(q)); });
    return b;
}

Block map_file(int fd, size_t size, const std::string& path) {
    if (size == 0) return heap_block(0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) throw OsError(errno, path);
    Block b;
    b.data = static_cast<char*>(p);
    b.size = size;
    b.owner = std::shared_ptr<const void>(p, [size](const void* q) { munmap(const_cast<void*>(q), size); });
    return b;
}

Block read_block(files::InputFile& in, bool map) {
    uint64_t size = 0;
    const bool regular = in.regular_size(size);
    if (map && regular) return map_file(in.fd(), static_cast<size_t>(size), in.path());
    // Read: into a block of the file's size, or for a stream, one that grows
    // with the bytes that really arrive, up to the size its header gives.
    if (regular) {
        Block b = heap_block(static_cast<size_t>(size));
        size_t have = 0;
        while (have < b.size) {
            const size_t got = in.read(b.data + have, b.size - have);
            if (got == 0) break;
            have += got;
        }
        b.size = have;  // a file that shrank meanwhile is cut off
        return b;
    }
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
        const size_t got = in.read(buf, sizeof buf);
        if (got == 0) break;
        bytes.append(buf, got);
        if (bytes.size() >= kHeaderSize && bytes.size() > declared_size(bytes.data())) {
            break;  // more than the file says it holds: refused below
        }
    }
    Block b = heap_block(bytes.size());
    std::memcpy(b.data, bytes.data(), bytes.size());
    return b;
}

void Writer::section(std::string name, uint32_t elem_size, Producer produce) {
    if (name.empty() || name.size() >= kNameSize) throw std::logic_error("bad compact section name " + name);
    sections_.push_back({std::move(name), elem_size, std::move(produce)});
}

std::string Writer::header(const std::string& table, uint64_t file_size) const {
    std::string h(kHeaderSize, '\0');
    char* header = h.data();
    std::memcpy(header, kMagic, sizeof kMagic);
    put<uint32_t>(header + 8, kVersion);
    put<uint32_t>(header + 12, kByteOrderMark);
    put<uint32_t>(header + 16, static_cast<uint32_t>(sections_.size()));
    put<uint64_t>(header + kFileSizeAt, file_size);
    std::memcpy(header + 32, class_name_.data(), std::min(class_name_.size(), kClassNameSize - 1));
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, header, 56);
    XXH3_64bits_update(&state, table.data(), table.size());
    put<uint64_t>(header + 56, XXH3_64bits_digest(&state));
    return h;
}

void BufferSink::write(const char* data, size_t n) {
    if (n > size_ - at_) throw std::logic_error("a compact file outgrew the size it was planned at");
    if (n) std::memcpy(data_ + at_, data, n);
    at_ += n;
}

void BufferSink::write_at(uint64_t offset, const char* data, size_t n) {
    if (offset > at_ || n > at_ - offset) throw std::logic_error("a compact header written past its file");
    std::memcpy(data_ + offset, data, n);
}

uint64_t Writer::size() const {
    struct Count : Sink {
        uint64_t bytes = 0;
        void write(const char*, size_t n) override { bytes += n; }
    };
    uint64_t at = aligned(kHeaderSize + sections_.size() * kEntrySize);
    for (const Section& s : sections_) {
        Count c;
        s.produce(c);
        at = aligned(at + c.bytes);
    }
    return at;
}

void Writer::write(Sink& out) {
    static const char zeros[kAlign] = {};
    const size_t n = sections_.size();
    std::string table(n * kEntrySize, '\0');
    auto enter = [&](size_t i, uint64_t offset, uint64_t bytes, uint64_t digest) {
        char* e = &table[i * kEntrySize];
        std::memcpy(e, sections_[i].name.data(), sections_[i].name.size());
        put<uint32_t>(e + 32, sections_[i].elem_size);
        put<uint64_t>(e + 40, offset);
        put<uint64_t>(e + 48, bytes);
        put<uint64_t>(e + 56, digest);
    };
    // Writes section i at `at` (aligned), checksummed as it goes.
    auto emit = [&](size_t i, uint64_t at, Sink& to) {
        HashSink h;
        struct Tee : Sink {
            Sink& a;
            HashSink& b;
            Tee(Sink& a_, HashSink& b_) : a(a_), b(b_) {}
            void write(const char* data, size_t len) override {
                a.write(data, len);
                b.write(data, len);
            }
        } tee(to, h);
        Buffered buffered(tee);
        sections_[i].produce(buffered);
        buffered.flush();
        to.write(zeros, aligned(at + h.bytes) - (at + h.bytes));
        enter(i, at, h.bytes, h.digest());
        return aligned(at + h.bytes);
    };

    const uint64_t start = aligned(kHeaderSize + table.size());
    if (out.rewritable()) {
        // One pass: the sections, then the header and table over the zeros
        // that kept their place.
        std::string blank(start, '\0');
        out.write(blank.data(), blank.size());
        uint64_t at = start;
        for (size_t i = 0; i < n; ++i) at = emit(i, at, out);
        out.write_at(0, header(table, at).data(), kHeaderSize);
        out.write_at(kHeaderSize, table.data(), table.size());
        return;
    }

    // A stream: pass one measures and checksums every section for the table
    // that comes first, pass two writes them. A producer must give the same
    // bytes twice: the model is held unchanged while it is saved.
    struct Null : Sink {
        void write(const char*, size_t) override {}
    } null;
    uint64_t at = start;
    for (size_t i = 0; i < n; ++i) at = emit(i, at, null);
    const uint64_t file_size = at;
    const std::string planned = table;
    out.write(header(table, file_size).data(), kHeaderSize);
    out.write(table.data(), table.size());
    out.write(zeros, start - kHeaderSize - table.size());
    at = start;
    for (size_t i = 0; i < n; ++i) at = emit(i, at, out);
    if (table != planned) throw std::logic_error("a compact section changed while it was saved");
}

Reader::Reader(Block block) : block_(std::move(block)) {
    const char* p = block_.data;
    const size_t size = block_.size;
    if (!has_magic(p, size)) bad("no compact file signature");
    if (size < kHeaderSize) throw EndOfFileError("compact model file is cut off: " + std::to_string(size) + " bytes");
    version_ = get<uint32_t>(p + 8);
    if (version_ < kOldestVersion || version_ > kVersion) {
        throw std::invalid_argument("compact model file of format version " + std::to_string(version_) +
                                    "; this quillrank reads versions " + std::to_string(kOldestVersion) + " to " +
                                    std::to_string(kVersion));
    }
    if (get<uint32_t>(p + 12) != kByteOrderMark) bad("byte order mark " + std::to_string(get<uint32_t>(p + 12)));
    const uint64_t n = get<uint32_t>(p + 16);
    if (n > (size - kHeaderSize) / kEntrySize) {
        // The header is not checked yet, but a file that is only cut off
        // still says it is longer than it is; one that is whole has a
        // damaged count.
        const std::string where = "its table of " + std::to_string(n) + " sections runs past the end (" +
                                  std::to_string(size) + " bytes)";
        if (declared_size(p) <= size) bad(where);
        throw EndOfFileError("compact model file is cut off: " + where);
    }
    const char* table = p + kHeaderSize;
    // The header is trusted only once its checksum holds.
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    XXH3_64bits_update(&state, p, 56);
    XXH3_64bits_update(&state, table, n * kEntrySize);
    if (XXH3_64bits_digest(&state) != get<uint64_t>(p + 56)) bad("header checksum mismatch");
    const uint64_t file_size = declared_size(p);
    if (file_size > size) {
        throw EndOfFileError("compact model file is cut off: " + std::to_string(size) + " of " +
                             std::to_string(file_size) + " bytes");
    }
    if (file_size < size) bad(std::to_string(size - file_size) + " bytes past its end");
    const char* name = p + 32;
    class_name_.assign(name, strnlen(name, kClassNameSize));

    // Sections lie after the table, aligned, in ascending order, apart. One
    // pass checks that layout and stops at the first fault; the checksums of
    // the sections before it are then taken on the pool, and the first fault
    // in table order is the one reported, as a single pass would report it.
    // The bytes outside the sections (the padding to each one's alignment
    // and after the last) are covered by no checksum: they must be zero, so
    // that no bit of the file can flip unnoticed.
    std::set<std::string> names;
    std::vector<uint64_t> expected;
    std::string fault;
    uint64_t end = kHeaderSize + n * kEntrySize;
    auto padding_fault = [&](uint64_t to, const std::string& where) {
        if (!all_zero(p + end, to - end)) fault = "the padding " + where + " is not zero";
    };
    for (uint64_t i = 0; i < n; ++i) {
        const char* e = table + i * kEntrySize;
        const size_t len = strnlen(e, kNameSize);
        if (len == 0 || len == kNameSize) {
            fault = "section " + std::to_string(i) + " has no name";
            break;
        }
        std::string section_name(e, len);
        Span s;
        s.elem_size = get<uint32_t>(e + 32);
        const uint64_t offset = get<uint64_t>(e + 40);
        const uint64_t bytes = get<uint64_t>(e + 48);
        if (s.elem_size == 0 || s.elem_size > 64) {
            fault = "section " + section_name + ": element size " + std::to_string(s.elem_size);
        } else if (offset % kAlign != 0 || offset < end || offset > file_size || bytes > file_size - offset) {
            fault = "section " + section_name + " lies outside the file or over another";
        } else if (bytes % s.elem_size != 0) {
            fault = "section " + section_name + " holds a partial element";
        }
        if (fault.empty()) padding_fault(offset, "before section " + section_name);
        if (!fault.empty()) break;
        // Its checksum comes before its name is compared with the others'.
        if (!names.insert(section_name).second) fault = "section " + section_name + " appears twice";
        s.data = block_.data + offset;
        s.size = bytes;
        sections_.emplace_back(std::move(section_name), s);
        expected.push_back(get<uint64_t>(e + 56));
        end = offset + bytes;
        if (!fault.empty()) break;
    }
    if (fault.empty()) padding_fault(file_size, "after the last section");
    // The largest sections first, so that the threads finish together.
    std::vector<size_t> order(sections_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return sections_[a].second.size > sections_[b].second.size; });
    std::vector<char> mismatch(sections_.size(), 0);
    parallel_for(order.size(), [&](size_t, size_t k) {
        const Span& s = sections_[order[k]].second;
        mismatch[order[k]] = checksum(s.data, s.size) != expected[order[k]];
    });
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (mismatch[i]) bad("section " + sections_[i].first + " checksum mismatch");
    }
    if (!fault.empty()) bad(fault);
}

const Reader::Span* Reader::find(std::string_view name) const {
    for (const auto& [n, s] : sections_) {
        if (n == name) return &s;
    }
    return nullptr;
}

}  // namespace quillrank::compact
