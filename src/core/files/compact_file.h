// The container of compact model files: a versioned header, a table of named
// sections with XXH3 checksums, then the sections' flat little-endian arrays,
// each aligned to 64 bytes so that a mapped or read-in file is used in place.
// docs/compact-format.md describes the layout for other readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillrank {
namespace files {
class InputFile;
}

namespace compact {

inline constexpr char kMagic[8] = {'\x89', 'Q', 'R', 'K', '\r', '\n', '\x1a', '\n'};
inline constexpr uint32_t kVersion = 2;
// Files of versions kOldestVersion .. kVersion are read. Version 2 packs
// per-document term counts into varint bytes and each row's documents into
// blocks of bit-packed gaps.
inline constexpr uint32_t kOldestVersion = 1;
inline constexpr uint32_t kByteOrderMark = 0x01020304;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kEntrySize = 64;
inline constexpr size_t kNameSize = 32;
inline constexpr size_t kAlign = 64;
inline constexpr size_t kClassNameSize = 16;

bool has_magic(const char* p, size_t n);
// The file size a header at p (kHeaderSize bytes) claims, not yet checked.
uint64_t declared_size(const char* p);
// The start of the signature, cut off before its end: a compact file that
// lost the rest.
bool has_cut_magic(const char* p, size_t n);

// A flipped bit or two in the signature (a storage fault, a bad copy) turns
// a compact file into something read as a pickle, whose refusal would say
// nothing of the cause. The bits by which the first 8 bytes differ from the
// signature (-1 when there are fewer), and the words a refusal adds when
// they are at most kNearMagicBits (a pickle that pickle.dump writes starts
// at least 6 bits away: PROTO and its number, or MARK and an opcode).
inline constexpr int kNearMagicBits = 3;
int magic_distance(const char* p, size_t n);
bool near_magic(const char* p, size_t n);
std::string near_magic_note(const char* p, size_t n);

// A block of file bytes that something keeps alive: a private mapping or an
// aligned heap block. Arrays borrow from it (PodArray::borrow).
struct Block {
    char* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;
};

// An aligned heap block of n bytes.
Block heap_block(size_t n);
// The whole file at `fd` (a regular file of `size` bytes), mapped privately:
// pages are shared with every process that maps the file until one of them
// writes to its copy, and nothing is ever written back.
Block map_file(int fd, size_t size, const std::string& path);

// The rest of a compact file whose first bytes `in` has peeked: privately
// mapped when `map` and the file is a regular one, else read into one block.
// Never holds more than the bytes the file really has.
Block read_block(files::InputFile& in, bool map);

// Where the bytes of a save go.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const char* data, size_t n) = 0;
    // A sink that can write its first bytes again lets a save write the
    // file in one pass and its header last.
    virtual bool rewritable() const { return false; }
    virtual void write_at(uint64_t, const char*, size_t) {}
};

// Writes into a fixed buffer of the file's size (Writer::size()).
class BufferSink : public Sink {
public:
    BufferSink(char* data, size_t size) : data_(data), size_(size) {}
    void write(const char* data, size_t n) override;
    bool rewritable() const override { return true; }
    void write_at(uint64_t offset, const char* data, size_t n) override;
    size_t written() const { return at_; }

private:
    char* data_;
    size_t size_;
    size_t at_ = 0;
};

class StringSink : public Sink {
public:
    void write(const char* data, size_t n) override { out.append(data, n); }
    bool rewritable() const override { return true; }
    void write_at(uint64_t offset, const char* data, size_t n) override { out.replace(offset, n, data, n); }
    std::string out;
};

// A section's bytes, produced piece by piece: a save runs each producer
// twice, once to measure and checksum it and once to write it.
using Producer = std::function<void(Sink&)>;

class Writer {
public:
    explicit Writer(std::string class_name) : class_name_(std::move(class_name)) {}

    // A section named `name` (at most 31 bytes) of elements of elem_size
    // bytes.
    void section(std::string name, uint32_t elem_size, Producer produce);
    template <class T>
    void array(std::string name, const T* data, size_t n) {
        section(std::move(name), sizeof(T), [data, n](Sink& s) {
            if (n) s.write(reinterpret_cast<const char*>(data), n * sizeof(T));
        });
    }
    template <class T>
    void value(std::string name, T v) {
        section(std::move(name), sizeof(T), [v](Sink& s) { s.write(reinterpret_cast<const char*>(&v), sizeof v); });
    }

    void write(Sink& out);
    // The bytes write() gives, found by running every producer once.
    uint64_t size() const;

private:
    struct Section {
        std::string name;
        uint32_t elem_size;
        Producer produce;
    };
    std::string header(const std::string& table, uint64_t file_size) const;

    std::string class_name_;
    std::vector<Section> sections_;
};

// A checked file: the header, the table and every section's checksum are
// verified on open, before anything is read from it.
class Reader {
public:
    // Throws EndOfFileError when the block is shorter than the file says,
    // and std::invalid_argument for anything else that is wrong.
    explicit Reader(Block block);

    const std::string& class_name() const { return class_name_; }
    uint32_t version() const { return version_; }
    const Block& block() const { return block_; }

    struct Span {
        char* data = nullptr;
        size_t size = 0;  // bytes
        uint32_t elem_size = 0;
    };
    // The section `name`, or nullptr.
    const Span* find(std::string_view name) const;

private:
    Block block_;
    uint32_t version_ = 0;
    std::string class_name_;
    std::vector<std::pair<std::string, Span>> sections_;
};

}  // namespace compact
}  // namespace quillrank
