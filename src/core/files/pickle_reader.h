// Reads a pickle of plain data (protocols 0 to 5) into a Document, in one
// pass over the file, without the interpreter; a Sink may keep the
// containers it reads in shapes of its own as they are read.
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

// Where pickle.dump() would put a container made now: among the items of
// an open list being filled (key none), or under a str key into an open
// dict being filled. -1: nowhere the reader can tell.
struct Landing {
    int64_t parent = -1;
    Value key;
};

// Receives the containers a pickle builds, as the reader builds them, and
// may keep them in a shape of its own: a list of floats as a compressed row,
// say, instead of as values. A shape is only ever a way to hold the same
// items in less memory; the document's views read it as the plain container.
//
// The reader keeps the stack, the memo, the marks and the frames, and checks
// each event before it passes it on: the target is a list (or a dict) that
// nothing else refers to yet, and no item nests too deep. The default sink
// keeps every container plain.
class Sink : public Shapes {
public:
    virtual ~Sink() = default;

    // A new, empty list or dict, node `id`; `likely` are up to two guesses
    // of where it will land, the likelier first. The sink may set the node's
    // shape (with its index) and its mark. A node left with shape 0 is given
    // its plain store.
    virtual void opened(Document&, uint32_t /*id*/, Node&, const Landing (&/*likely*/)[2]) {}
    // Items (pairs, for a dict: key, value, ...) into shaped node `id`. The
    // sink takes them in order, as many as its shape holds, and returns how
    // many it took; the reader then makes the node plain and adds the rest.
    virtual size_t add(Document&, uint32_t /*id*/, const Value* /*items*/, size_t /*n*/) { return 0; }
    // Whether a run of floats appended to shaped node `id` may come as
    // their bits (add_floats) instead of as values on the stack.
    virtual bool takes_floats(const Node&) const { return false; }
    virtual size_t add_floats(Document&, uint32_t /*id*/, const uint64_t* /*bits*/, size_t /*n*/) { return 0; }
    // Turns shaped node `id` into the plain container it reads as.
    virtual void make_plain(Document&, uint32_t /*id*/) {}
    // After the last opcode.
    virtual void finish(Document&) {}

    size_t size(const Document&, const Node&) const override { return 0; }
    Value item(const Document&, const Node&, size_t) const override { return {}; }
    std::pair<Value, Value> entry(const Document&, const Node&, size_t) const override { return {}; }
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

    // `doc` reads the containers `sink` shapes through it: the sink lives
    // as long as the document.
    PickleReader(files::InputFile& in, Document& doc, Sink& sink);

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
    void guess_landing(Landing (&likely)[2]) const;
    Value make_container(bool dict);
    void give_plain_store(Node& n);
    void make_plain(uint32_t id);
    void fill_container(Value target, size_t from, bool dict);
    void add_plain(uint32_t id, size_t from);
    bool row_run();
    Value make_tuple(size_t from);
    Node& mutable_node(Value target, const char* opcode);
    void deepen(Node& n, Value item);

    // Memo
    uint64_t memo_word(Value v);
    Value memo_value(uint64_t word) const;
    void memo_put(uint64_t index);
    void memo_get(uint64_t index);
    uint64_t memo_index_line(std::string_view digits, uint64_t at);

    files::InputFile& in_;
    Document& doc_;
    Sink& sink_;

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
