// Reads a pickle of plain data (protocols 0 to 5) into a Document, in one
// pass over the file, without the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/plain_data.h"

namespace quillrank {

namespace files {
class InputFile;
}

namespace plain {

// The shape expected of the file's top-level dict: which entries hold what.
struct Schema {
    std::vector<std::pair<std::string, Role>> entries;
};

// What the reader accepts is what the interpreter's unpickler builds from the
// opcodes that pickle.dump() writes for dict, list, tuple, str, bytes,
// bytearray, int, float, bool and None, with the same result. It refuses,
// with FileFormatError:
//  * every opcode that could build anything else (globals, calls, object
//    builds, extension codes, persistent ids, buffers, sets);
//  * dict keys other than str and bytes, before anything is hashed;
//  * containers nested more than max_depth deep, and a container modified
//    after it was referenced a second time (which is how a pickle makes a
//    container that holds itself);
//  * lengths and frames that run past the end of the file, opcodes that
//    cross the end of their frame, nested frames;
//  * number and memo index lines that are not spelled as pickle writes them.
// An empty file is EndOfFileError, a str whose bytes do not decode is
// TextDecodeError, an unknown protocol std::invalid_argument.
//
// Memory: the Document holds every container and every distinct text once,
// whatever the number of references to it, in a small multiple of the bytes
// the file spends on it.
// Reading polls for interrupts after every read from the file.
class PickleReader {
public:
    static constexpr int max_depth = 100;

    PickleReader(files::InputFile& in, Document& doc, const Schema& schema);

    // Reads up to STOP and returns the top-level value; bytes after STOP
    // are never read.
    Value read();

    uint64_t bytes_read() const { return base_ + end_; }

private:
    // Input
    bool fill(size_t n);  // makes n bytes ready at pos_, false at the end of the file
    uint64_t offset() const { return base_ + pos_; }
    std::string_view take(size_t n);  // n ready bytes
    std::string_view line(const char* opcode);  // up to and without '\n'
    std::string_view counted(uint64_t length, uint64_t at, std::string& scratch);
    [[noreturn]] void truncated();
    [[noreturn]] void refuse(const std::string& why);

    // Frames
    void enter_frame(uint64_t at);
    void check_frame(uint64_t at, uint64_t extent);

    // Stack
    void push(Value v);
    Value pop();
    Value& top();
    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    size_t pop_mark();
    void underflow();

    // Values
    Value intern(Kind kind, std::string_view bytes);
    Value new_bytearray(std::string_view bytes);
    Value decode_str(std::string_view utf8);
    Value ascii_str(std::string_view bytes, uint64_t at);
    Value big_int(std::string_view twos_complement);
    Value int_line(std::string_view digits, bool bool_spelling, uint64_t at);
    Value float_line(std::string_view text, uint64_t at);
    Value unicode_line(std::string_view text, uint64_t at);
    Value string_line(std::string_view text, uint64_t at);

    // Containers
    Role role_for(bool dict, int64_t& parent) const;
    Value make_container(bool dict);
    void fill_list(Value target, size_t from);  // appends stack items [from, end)
    bool append_to_row(RawWeightRow& w, double x);
    bool row_run();
    void fill_dict(Value target, size_t from);
    Value make_tuple(size_t from);
    Node& mutable_node(Value target, const char* opcode);
    void deepen(Node& n, Value item);
    void to_plain(uint32_t node_id);
    Role value_role(const Node& parent, Value key) const;
    Role item_role(const Node& parent) const;

    // Memo
    uint64_t memo_word(Value v);
    Value memo_value(uint64_t word) const;
    void memo_put(uint64_t index);
    void memo_get(uint64_t index);
    uint64_t memo_index_line(std::string_view digits, uint64_t at);

    files::InputFile& in_;
    Document& doc_;
    std::vector<std::pair<uint32_t, Role>> schema_;  // key string id, role

    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t base_ = 0;  // file offset of buf_[0]
    size_t next_read_ = 0;
    bool eof_ = false;
    uint64_t frame_end_ = 0;  // 0: not in a frame
    uint64_t op_at_ = 0;      // offset of the opcode being read

    std::vector<Value> stack_;
    std::vector<size_t> marks_;
    Chunked<uint64_t> memo_;  // by index: memo_word() of the value, 0 when empty
    std::map<uint64_t, uint64_t> far_memo_;  // sparse indices
    std::vector<Value> memo_wide_;
    uint64_t memo_len_ = 0;
    std::vector<uint64_t> run_;  // floats of a row batch, as bits
};

}  // namespace plain
}  // namespace quillrank
